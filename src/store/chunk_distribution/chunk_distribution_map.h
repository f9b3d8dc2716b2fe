// The chunk store client's in-memory copy of the chunk masters' maps of the
// pools it opened: per pool its settings, protect table and PG table (each PG
// with its shard sets), and one vdisk table for all pools.
//
// Lookups allocate nothing, except the empty vdisk entry that the shard
// lookups add for a vdisk no answer described. An answer of a master is
// checked whole before it is installed: a malformed one is refused, logged
// with the check it failed, and leaves the map as it was.
#pragma once

#include <absl/container/node_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "store/chunk_distribution/cdmap_interface.h"

namespace store {
class ChunkDistributionMap;
}  // namespace store

namespace zelbo::tolm::store {

struct ProtectLevelS {
  uint8_t level = 0;
  uint8_t wr_policy = 0;
  uint8_t protect_policy = 0;
  uint8_t data_shard_cnt = 0;
  uint8_t parity_shard_cnt = 0;
  uint8_t min_shard_cnt = 0;
  uint8_t degrade_shard_cnt = 0;
  uint8_t ec_type = 0;
  int8_t folding_size = 0;  // the wire's 32 bits cut to 8
  uint32_t stripe_unit_size = 0;
};

// The levels that together protect a PG's chunks.
struct ProtectInfoS {
  std::vector<ProtectLevelS> protect_info;
};

struct ShardIdInfS {
  uint64_t shard_gen = 1;
  uint32_t vdisk_id = 0;
  uint8_t shard_idx = 0xFF;
  uint8_t is_auth = 0;
};

struct PgEntryS {
  uint32_t pg_id = 0xFFFFFFFF;
  uint32_t pg_gen = 0;
  uint8_t pg_status = 0xFF;  // store.ChunkProtectGroupStatus
  uint8_t cur_protect_idx = 0xFF;
  uint8_t new_protect_idx = 0xFF;
  std::vector<ShardIdInfS> init_set;  // index = shard position
  std::vector<ShardIdInfS> recovery_set;
  std::vector<ShardIdInfS> migration_set;
};

struct PoolMapS {
  uint64_t cdmap_ver = 0;  // 0: no usable map
  uint64_t pool_ver = 0;
  uint8_t pool_id = 0;
  uint8_t uncertain_read_flag = 0;  // non-zero: UNCERTAIN PGs may be read
  uint8_t comp_alg = 0;
  uint32_t pg_cnt = 0;  // a power of two
  uint32_t available_pg_cnt = 0;
  uint32_t chunk_size = 0;
  uint32_t comp_uint_size = 0;
  std::vector<ProtectInfoS> protect_table;  // index = protect index
  std::vector<PgEntryS> pg_table;           // index = PG index, available_pg_cnt entries
};

struct VDiskEntryS {
  uint64_t session_id = 0;
  uint32_t vdisk_id = 0;
  std::string io_address;
  std::string cma_address;
};

struct ChunkDistMapS {
  std::array<std::unique_ptr<PoolMapS>, 256> pool_map;
  // Node-based: ShardInfoS points at the texts of its entries.
  absl::node_hash_map<uint32_t, VDiskEntryS> vdisk_map;
};

class ChunkDistributionMap final : public CDMAPInterface {
 public:
  ChunkDistributionMap();
  ~ChunkDistributionMap() override;
  ChunkDistributionMap(const ChunkDistributionMap&) = delete;
  ChunkDistributionMap& operator=(const ChunkDistributionMap&) = delete;

  bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& out) override;
  uint32_t GetProtectInfoByChunkId(uint64_t chunk_id, std::vector<ProtectLevel>** levels) override;
  uint32_t GetPGGenByPGId(uint32_t pg_id) override;
  uint32_t GetProtectInfoByPGId(uint64_t pg_id, std::vector<ProtectLevel>** levels) override;
  uint32_t GetChunkSizeByPoolId(uint8_t pool_id) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>** addrs) override;
  bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) override;
  void ClearPoolsCdmap(const std::set<uint8_t>& pool_ids) override;
  uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) override;
  uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& ids) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** shards) override;
  uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>* shards) override;
  uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<ShardInfoS>** shards) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>** shards, int32_t* error_no) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<const std::string*>* addrs) override;
  uint32_t GetAddrsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* shards) override;
  bool CanChunkBeWriten(uint64_t chunk_id) override;
  bool CanChunkBeReaded(uint64_t chunk_id) override;
  bool CanChunkBeDelete(uint64_t chunk_id) override;
  // 0 for a chunk whose pool has no map.
  uint32_t GetPGIdByChunkId(uint64_t chunk_id) override;
  // The io_address of each authoritative shard at the index of its position;
  // the caller's list grows when a position lies beyond it, and its other
  // entries are left as they were.
  uint32_t GetAddrsByPGId(uint32_t pg_id, std::vector<const std::string*>* addrs) override;
  // A refused answer is only logged; InstallCDMap says what happened.
  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) override;
  uint64_t GetCDMapVer(uint8_t pool_id) override;
  uint64_t GetPoolVerByPoolId(uint8_t pool_id) override;
  // These three never add a vdisk; the pool id is not used.
  uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
  const std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
  const std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
  uint8_t GetCompAlgByChunkId(uint64_t chunk_id) override;
  uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) override;
  // Sizes the result lists; true.
  bool Init() override;
  // Drops every pool and every vdisk; the map can be filled again.
  void Exit() override;
  uint32_t GetShardCntByChunkId(uint64_t chunk_id) override;
  uint32_t GetShardCntByPGId(uint64_t pg_id) override;
  // False for PG id 0 and for a chunk whose PG is not in the map.
  bool GetAllShardsByChunkId(uint64_t chunk_id, std::vector<ShardInfoS>* init, std::vector<ShardInfoS>* recov,
                             std::vector<ShardInfoS>* migra) override;

  // Installs the answer as NotifyCDMapChanged does. True when the pool's map
  // now is the answer's; false when the answer carried no map, named a pool
  // above 255, or was refused as malformed (the map then is unchanged).
  bool InstallCDMap(const ::store::ChunkDistributionMapResponse& response);

  // The PG's entry, or null when its pool has no map or the PG is not in it.
  // Valid until the next answer for that pool or until the pool is dropped.
  const PgEntryS* GetPgEntryByPGID(uint64_t pg_id) const;
  // Product over the levels of (data + parity) shards.
  uint32_t CalculateShardCnt(const ProtectInfoS* protect_info) const;
  // Drops the pool's map; the vdisk table stays.
  void FreePool(uint8_t pool_id);

  friend std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map);

 private:
  // Null when the answer may be installed, else the text of the check it
  // fails.
  const char* CheckAnswer(const ::store::ChunkDistributionMap& m);
  void Install(const ::store::ChunkDistributionMap& m);

  // A PG found in the map with the pool whose table holds it; both null
  // when not found.
  struct PgRef {
    const PoolMapS* pool = nullptr;
    const PgEntryS* pg = nullptr;
  };
  PgRef FindPg(uint64_t pg_id) const;
  // The PG of the chunk; not found when the chunk's pool has no map.
  PgRef FindPgOfChunk(uint64_t chunk_id) const;
  const PoolMapS* PoolOfChunk(uint64_t chunk_id) const { return cdmap_.pool_map[PoolIdOfChunk(chunk_id)].get(); }

  ShardInfoS ToShardInfo(const ShardIdInfS& shard);
  // The PG's authoritative shards, written from index 0 of `out` (which
  // grows when too short); count.
  uint32_t CollectAuthShards(const PgRef& ref, std::vector<ShardInfoS>& out);
  // Their io_address at the index of each one's position.
  uint32_t PlaceAddrs(const PgRef& ref, std::vector<const std::string*>& addrs);
  // The levels in force into level_buf_; count.
  uint32_t CopyLevels(const PgRef& ref, std::vector<ProtectLevel>** levels);
  uint32_t ShardCnt(const PgRef& ref) const;

  ChunkDistMapS cdmap_;
  std::vector<const std::string*> addr_buf_;
  std::vector<ShardInfoS> shard_buf_;
  std::vector<ProtectLevel> level_buf_;
  // Scratch of the answer check, reused from one answer to the next.
  std::vector<uint8_t> seen_pg_;
  std::vector<uint8_t> seen_pos_;
};

std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map);

// A byte count as the dump writes it: "500 B", "1 KiB", "1.50 KiB",
// "976.56 KiB", "64 MiB".
std::string CDMapSizeText(uint64_t bytes);

}  // namespace zelbo::tolm::store
