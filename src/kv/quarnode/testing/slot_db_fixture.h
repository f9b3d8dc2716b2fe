// A slot database opened on the local tree (through a switchable failing
// backend), with a settable steady clock and a recording index cache.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/testing/slot_db_env.h"

namespace zelbo::tolm::kv::qn::test {

// Records the calls the slot database forwards, one line each.
class RecordingCache : public indexcache::IndexCache {
 public:
  void InitCacheResource(int slot) override;
  void ReleaseCacheResource() override;
  int Put(int64_t region, int64_t version, const indexcache::BlockByLbaVersion& blocks) override;
  int Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, indexcache::VersionBlockByLba* out,
          bool flag1, bool flag2) override;
  int Update(int64_t region, const std::vector<indexcache::BlockChange>& changes) override;
  int InsertNew(int64_t region, int64_t version, const indexcache::VersionBlockByLba& blocks, bool flag) override;
  int DeleteRegionCache(int64_t region) override;
  void Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) override;
  void InvalidateCurrent(int64_t region, const std::vector<uint32_t>& lbas) override;
  void InvalidateVersion(int64_t region, int64_t a, int64_t b) override;
  void SetLruCapacity(unsigned capacity) override;

  std::vector<std::string> Calls();
  // The I/O worker each call of Calls() ran on (-1: off the workers): the
  // cache belongs to the slot's worker.
  std::vector<int> Workers();
  unsigned created_capacity = 0;

 private:
  void Record(std::string line);
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> workers_;
};

class SlotDbTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSlot = 3;
  static constexpr int32_t kPool = 2;

  void SetUp() override;
  void TearDown() override;

  // A handle of the slot, opened (read-only when asked); closed at the end.
  std::shared_ptr<MetaIndexDB> OpenHandle(bool read_only = false);
  // Raw access to the slot's database, byte-for-byte keys.
  common::Error RawPut(const std::string& key, const std::string& value);
  common::Error RawGet(const std::string& key, std::string* value);
  // Entries left in the active memtable (0 right after a flush).
  uint64_t MemtableEntries();
  // Heals the backend and lets a pending reopen run.
  void HealAndReopen();

  std::unique_ptr<SlotDbTestEnv> env_;
  std::shared_ptr<MetaIndexDB> handle_;
  std::shared_ptr<SlotDB> slotdb_;
  std::atomic<int64_t> now_ns_{1'000'000'000'000};
  std::vector<std::shared_ptr<RecordingCache>> caches_;
  std::vector<std::shared_ptr<MetaIndexDB>> handles_;
};

}  // namespace zelbo::tolm::kv::qn::test
