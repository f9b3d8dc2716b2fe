// The fixture of the region load and transaction tests: loads over a real
// slot database and log chunks in memory, on one real I/O worker; the
// region's index runs over a fake backend holding the stored metadata and
// checkpoint. Slot-writer tasks wait until the test runs them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/wal_log_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn {
class SlotService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::test {

// The one answer of a load (or a transaction), waited for on the test thread.
class LoadOutcome {
 public:
  std::function<void(common::Error)> Callback();
  bool Wait();
  int calls();
  int code();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  common::Error err_;
};

class RegionLoadTest : public SlotDbTest {
 public:
  static constexpr int64_t kRegion = 21;
  static constexpr int32_t kSlot = SlotDbTest::kSlot;

 protected:
  void SetUp() override;
  void TearDown() override;

  // The region's log: these chunks (the last one left open), listed in the
  // slot database, with the checkpoint at the first.
  std::vector<uint64_t> StoreLog(const std::vector<LogChunkBuilder>& chunks);
  region::ReloadContext NewContext(bool full, int32_t state, LoadOutcome* outcome);
  // Opens on the worker, as Region::Open does, and waits for the answer.
  void Load(const region::ReloadContext& ctx, LoadOutcome* outcome);
  std::vector<std::pair<uint64_t, std::function<void()>>> TakeWriterTasks();
  // The index entry of one block at `version` on the worker: its kind, or
  // BLOCK_NOT_SET.
  int EntryKind(const std::shared_ptr<region::RegionCore>& core, uint32_t lba, int64_t version);
  // A slot service holding the fixture's slot on worker 0 and region `sn`
  // being deleted in the worker's map, its deletion stored.
  std::shared_ptr<SlotService> ServiceWithDeletedRegion(int64_t sn);

  std::unique_ptr<WalWorkerLoop> loop_;
  std::unique_ptr<LogChunkWriter> writer_;
  slotdbpb::CheckPoint checkpoint_;
  FakeIndexBackend* backend_ = nullptr;

 public:
  // What the next index backend holds and does.
  slotdbpb::RegionMeta stored_meta_;
  bool fail_checkpoint_ = false;
  bool refuse_general_ = false;

 protected:
  std::vector<std::shared_ptr<region::RegionCore>> cores_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::function<void()>>> writer_tasks_;  // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
