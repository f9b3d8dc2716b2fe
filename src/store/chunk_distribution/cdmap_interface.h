// The chunk distribution map as the chunk store client sees it: which
// placement group (PG) a chunk lies in, which shards of which vdisks hold a
// PG, how a PG is protected, and whether a chunk may be written, read or
// deleted now.
//
// Identifiers, valid for the whole system:
//   chunk id  64 bits: pool id in bits 63..56, the chunk's sequence number
//             within its pool in bits 55..0; 0 is no chunk.
//   PG id     32 bits: pool id in bits 31..24, PG index in bits 23..0. The
//             PG index of a chunk is its sequence modulo the pool's PG count
//             (a power of two).
//
// A map belongs to one chunk store client core and is used only on the
// thread that owns that core; it takes no lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The master's answer (chunk_distribution_map.pb.h); only implementations
// need its definition.
namespace store {
class ChunkDistributionMapResponse;
}  // namespace store

namespace zelbo::tolm::store {

inline constexpr uint64_t CM_INVALID_CHUNK_ID = 0;
// Every PG index of a map lies below this.
inline constexpr uint32_t CM_MAX_PG_IDX = 65536;
// The most authoritative shards of one PG, and their positions' bound.
inline constexpr uint32_t CM_MAX_AUTH_SHARDS = 128;
// The most protect levels of one protection.
inline constexpr uint32_t CM_MAX_PROTECT_LEVELS = 4;

inline constexpr uint8_t PoolIdOfChunk(uint64_t chunk_id) { return static_cast<uint8_t>(chunk_id >> 56); }
inline constexpr uint64_t ChunkSequence(uint64_t chunk_id) { return chunk_id & 0x00FFFFFFFFFFFFFFull; }
inline constexpr uint32_t PgIdOf(uint32_t pool_id, uint32_t pg_idx) { return (pool_id << 24) | (pg_idx & 0xFFFFFF); }

// One shard as handed to callers. The address pointers point into the map's
// vdisk table and stay valid until the map's Exit.
struct ShardInfoS {
  uint64_t shard_gen = 0;
  uint32_t vdisk_id = 0;
  uint8_t shard_idx = 0;  // position of the shard in its PG
  const std::string* io_address = nullptr;
  const std::string* cma_address = nullptr;
};

// One protect level as handed to callers.
struct ProtectLevel {
  uint8_t level = 0;
  uint8_t wr_policy = 0;       // store.WritePolicy
  uint8_t protect_policy = 0;  // store.ProtectPolicy: 1 erasure-coded, 2 replicated
  uint8_t data_shard_cnt = 0;
  uint8_t parity_shard_cnt = 0;
  uint8_t min_shard_cnt = 0;
  uint8_t degrade_shard_cnt = 0;
  uint8_t ec_type = 0;  // store.ECType
  uint32_t stripe_unit_size = 0;
  int8_t folding_size = 0;
};

// Lookups report a miss by a neutral result (0, false, null, an untouched
// out-parameter). Results handed out as a pointer to a list point at lists
// of the map: valid for the map's life, their contents replaced by the next
// call that fills the same list; read only as many entries as the result
// says.
class CDMAPInterface {
 public:
  // Fills `out` with the shard of the PG that the vdisk holds (recovery set
  // first, then migration set, then the PG's own shards).
  virtual bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& out) = 0;
  virtual ~CDMAPInterface() = default;
  // The protect levels in force for the chunk's PG; count of levels.
  virtual uint32_t GetProtectInfoByChunkId(uint64_t /*chunk_id*/, std::vector<ProtectLevel>** /*levels*/) { return 0; }
  virtual uint32_t GetPGGenByPGId(uint32_t pg_id) = 0;
  virtual uint32_t GetProtectInfoByPGId(uint64_t /*pg_id*/, std::vector<ProtectLevel>** /*levels*/) { return 0; }
  virtual uint32_t GetChunkSizeByPoolId(uint8_t /*pool_id*/) { return 0; }
  // The io_address of each authoritative shard, at the index of the shard's
  // position; count of shards.
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>** addrs) = 0;
  virtual bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) = 0;
  virtual void ClearPoolsCdmap(const std::set<uint8_t>& pool_ids) = 0;
  virtual uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) = 0;
  // `ids` becomes one entry per position of the PG: the vdisk id of an
  // authoritative shard, else 0; count of positions.
  virtual uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& ids) = 0;
  // The authoritative shards of the chunk's PG, from index 0; count.
  virtual uint32_t GetAddrsByChunkId(uint64_t /*chunk_id*/, std::vector<ShardInfoS>** /*shards*/) { return 0; }
  // Into the caller's list, which grows when it is too short.
  virtual uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>* shards) = 0;
  virtual uint32_t GetAddrsByPGId(uint32_t /*pg_id*/, std::vector<ShardInfoS>** /*shards*/) { return 0; }
  // As the form above; `*error_no` becomes 12205 ("pool is already deleted")
  // when the chunk's pool has no map or its PG is not in the map, else 0.
  virtual uint32_t GetAddrsByChunkId(uint64_t /*chunk_id*/, std::vector<ShardInfoS>** /*shards*/,
                                     int32_t* /*error_no*/) {
    return 0;
  }
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>* addrs) = 0;
  virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* shards) = 0;
  virtual bool CanChunkBeWriten(uint64_t chunk_id) = 0;
  virtual bool CanChunkBeReaded(uint64_t chunk_id) = 0;
  virtual bool CanChunkBeDelete(uint64_t chunk_id) = 0;
  virtual uint32_t GetPGIdByChunkId(uint64_t /*chunk_id*/) { return 0; }
  virtual uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<const std::string*>* addrs) = 0;
  // Installs the master's answer as the pool's whole current map.
  virtual void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) = 0;
  virtual uint64_t GetCDMapVer(uint8_t /*pool_id*/) { return 0; }
  virtual uint64_t GetPoolVerByPoolId(uint8_t /*pool_id*/) { return 0; }
  virtual uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
  virtual const std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
  virtual const std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
  virtual uint8_t GetCompAlgByChunkId(uint64_t chunk_id) = 0;
  virtual uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) = 0;
  virtual bool Init() = 0;
  virtual void Exit() = 0;
  virtual uint32_t GetShardCntByChunkId(uint64_t chunk_id) = 0;
  virtual uint32_t GetShardCntByPGId(uint64_t /*pg_id*/) { return 0; }
  // Every shard of the chunk's PG, authoritative or not.
  virtual bool GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init, std::vector<ShardInfoS>* recov,
                                     std::vector<ShardInfoS>* migra) = 0;
};

}  // namespace zelbo::tolm::store
