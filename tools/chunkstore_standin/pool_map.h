// The pools of the stand-in chunk store and the distribution maps built from
// them: which vdisks hold each placement group's shards, at which version.
// Every map handed out passes CheckMap, the invariants the chunk store
// client relies on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"

namespace zelbo::tolm::tools::chunkstore {

struct PoolSpec {
  uint32_t pool_id = 0;
  std::string name;
  uint32_t pool_type = 3;         // PoolSLAType, 1 to 5
  uint32_t protect_policy = 2;    // ProtectPolicy: 1 EC, 2 replication
  uint32_t data_shard_cnt = 1;    // k; 1 under replication
  uint32_t parity_shard_cnt = 2;  // m; replicas - 1 under replication
  uint32_t ec_type = 0;
  uint32_t stripe_unit_size = 4096;
  uint32_t chunk_size = 64u << 20;
  uint32_t total_pg_cnt = 16;
  uint32_t avail_pg_cnt = 16;
  uint32_t uncertain_read_flag = 0;
  uint64_t pool_ver = 1;
  // Chunk ids the pool hands out in all before allocations answer 12208;
  // 0: no cap.
  uint64_t alloc_cap = 0;
  // Percent of each vdisk that only this pool's shards fill, and all they
  // may fill; 0: the pool shares what such rooms leave (the GC reserve is
  // kept of that).
  uint32_t room_percent = 0;
  // The pool's capacities in MiB as its PoolInfo gives them (set by the
  // stand-in from its disks, not by a pool file).
  uint32_t capacity_mib = 0;

  uint32_t shard_cnt() const { return data_shard_cnt + parity_shard_cnt; }
  bool erasure_coded() const { return protect_policy == ::store::PROTECT_POLICY_EC; }
  uint32_t stripe_width() const { return erasure_coded() ? data_shard_cnt * stripe_unit_size : stripe_unit_size; }
};

// Pool 1: three replicas; pool 2: EC k=2 m=1 over a Vandermonde matrix; both
// with 4096-byte stripe units, 64 MiB chunks and 16 groups.
std::vector<PoolSpec> DefaultPools();

// Reads an INI pool file (one section "[pool N]" per pool; see
// pools.example.ini). The error names the file and what is wrong with it.
bool LoadPoolFile(const std::string& path, std::vector<PoolSpec>* pools, std::string* error);

// What the stand-in itself needs of a pool beyond the map's invariants: "" or
// the reason naming the pool.
std::string CheckPoolSpec(const PoolSpec& pool, uint32_t vdisk_count);

struct VdiskAddress {
  uint32_t vdisk_id = 0;
  std::string io_address;  // "ip:port", data path and control alike
};

// The pool's map over `vdisks`: group g puts shard i on vdisk (g + i) mod D.
// A group with a shard on a vdisk of `down` is degraded and leaves that shard
// out of its authoritative set.
::store::ChunkDistributionMap BuildMap(const PoolSpec& pool, const std::vector<VdiskAddress>& vdisks,
                                       const std::set<uint32_t>& down, uint64_t cdmap_ver);

// "" when the map keeps every invariant its readers rely on, else the first
// one broken, named ("invariant 3: ...").
std::string CheckMap(const ::store::ChunkDistributionMap& map);

}  // namespace zelbo::tolm::tools::chunkstore

namespace zelbo::tolm::tools::chunkstore {

// One pool as served at one moment: its settings and its current map.
struct PoolView {
  PoolSpec params;
  ::store::ChunkDistributionMap map;
};

// Every pool's view; the master and the chunk servers read one snapshot, so
// a version is never seen before its map.
using MapSet = std::map<uint32_t, std::shared_ptr<const PoolView>>;

// Where a chunk's shard on one vdisk sits in its pool's map.
struct ShardPlace {
  std::shared_ptr<const PoolView> pool;
  const ::store::ChunkProtectGroup* group = nullptr;
  uint32_t position = 0;  // shard_idx in the group's init_set
  uint64_t shard_gen = 0;

  bool erasure_coded() const { return pool->params.erasure_coded(); }
  bool code_shard() const { return erasure_coded() && position >= pool->params.data_shard_cnt; }
};

// The chunk's pool (top 8 bits of the id) and group (sequence modulo
// total_pg_cnt); false for a chunk no map reaches. With vdisk 0 only these
// two are looked up; otherwise the vdisk must hold a shard of the group.
bool FindShard(const MapSet& maps, uint64_t chunk_id, uint32_t vdisk, ShardPlace* place);

// Bytes of data that shard `position` holds when the chunk's logical size is
// `logical` (parity bytes for a code shard).
uint32_t ShardLength(const PoolSpec& pool, uint32_t position, uint32_t logical);

}  // namespace zelbo::tolm::tools::chunkstore
