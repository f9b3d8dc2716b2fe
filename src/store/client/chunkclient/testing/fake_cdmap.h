// A distribution map whose one PG answers with the shard list a test gives,
// in the test's order (the real map places shards by index, so it cannot
// hand out unsorted or repeated entries).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store/chunk_distribution/cdmap_interface.h"

namespace zelbo::tolm::store::cc::test {

// The test fills the three public fields directly, and only the two lookups below that compare
// against pg_id read them. shard_cnt is kept apart from listed, so a test can claim 6 shards while
// listing 5, or list one twice. Everything else gives a fixed answer, mostly zero, false or null.
class ListedShardsMap : public CDMAPInterface {
 public:
  uint32_t pg_id = 0;
  uint32_t shard_cnt = 0;
  std::vector<ShardInfoS> listed;

  uint32_t GetShardCntByPGId(uint64_t pg) override { return pg == pg_id ? shard_cnt : 0; }
  // Hands out a pointer to listed itself, not a copy, so the map must outlive its callers' use of
  // it, and changing listed shows through to them. For another PG the result is 0 and *shards
  // stays as the caller left it, so the count has to be checked before the pointer is used.
  uint32_t GetAddrsByPGId(uint32_t pg, std::vector<ShardInfoS>** shards) override {
    if (pg != pg_id) return 0;
    *shards = &listed;
    return static_cast<uint32_t>(listed.size());
  }

  bool GetShardInfo(uint32_t, uint32_t, ShardInfoS&) override { return false; }
  uint32_t GetPGGenByPGId(uint32_t) override { return 0; }
  uint32_t GetAddrsByChunkId(uint64_t, std::vector<const std::string*>**) override { return 0; }
  bool IsPGIdStoredInVdiskId(uint32_t, uint32_t) override { return false; }
  void ClearPoolsCdmap(const std::set<uint8_t>&) override {}
  uint64_t GetCDMapVerByChunkId(uint64_t) override { return 0; }
  uint32_t GetVdiskIdSetByPGId(uint32_t, std::vector<uint32_t>&) override { return 0; }
  // This overload fills nothing, even for pg_id; the list is reachable only through the
  // pointer-to-pointer form above.
  uint32_t GetAddrsByPGId(uint32_t, std::vector<ShardInfoS>*) override { return 0; }
  uint32_t GetAddrsByChunkId(uint64_t, std::vector<const std::string*>*) override { return 0; }
  uint32_t GetAddrsByChunkId(uint64_t, std::vector<ShardInfoS>*) override { return 0; }
  bool CanChunkBeWriten(uint64_t) override { return false; }
  bool CanChunkBeReaded(uint64_t) override { return false; }
  bool CanChunkBeDelete(uint64_t) override { return false; }
  uint32_t GetAddrsByPGId(uint32_t, std::vector<const std::string*>*) override { return 0; }
  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse&) override {}
  uint64_t GetVdiskSessionByVdiskId(uint8_t, uint32_t) override { return 0; }
  const std::string* GetVdiskAddrByVdiskId(uint8_t, uint32_t) override { return nullptr; }
  const std::string* GetVdiskCMAAddrByVdiskId(uint8_t, uint32_t) override { return nullptr; }
  uint8_t GetCompAlgByChunkId(uint64_t) override { return 0; }
  uint32_t GetCompUintSizeChunkId(uint64_t) override { return 0; }
  bool Init() override { return true; }
  void Exit() override {}
  uint32_t GetShardCntByChunkId(uint64_t) override { return 0; }
  bool GetAllShardsByChunkId(uint64_t, std::vector<ShardInfoS>*, std::vector<ShardInfoS>*,
                             std::vector<ShardInfoS>*) override {
    return false;
  }
  using CDMAPInterface::GetAddrsByChunkId;
  using CDMAPInterface::GetAddrsByPGId;
};

}  // namespace zelbo::tolm::store::cc::test
