/*
 * Checks the thread, order and effect of the index's two bulk writes against a fake backend. The
 * fixture builds the index over that backend and notes the worker loop's thread id; the writes are
 * called on that loop, and the test thread waits on a promise that the callback fills. An Answer
 * thus holds the code, the thread and the cache call count at the moment of the callback, while
 * stored entries and total call counts are read from the backend afterwards.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::WalWorkerLoop;

using test::ChunkBlock;

// The answer of one call: its code, and whether it ran on the I/O worker.
struct Answer {
  // The defaults differ from what a successful move reports (0, true), so an Answer left unfilled
  // cannot pass for one.
  int code = 1;
  bool on_worker = false;
  int modify_cache_calls_before = -1;
};

class RegionIndexModifyTest : public ::testing::Test {
 protected:
  RegionIndexModifyTest() {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(7, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    index_->set_writer(0);
    loop_->Run([this] { worker_ = std::this_thread::get_id(); });
  }
  // The index is released on the worker loop, where it was used, while loop_ still exists.
  ~RegionIndexModifyTest() override {
    loop_->Run([this] { index_.reset(); });
  }

  Answer Modify(std::vector<IndexBackend::IndexRelocation> relocations) {
    std::promise<Answer> answered;
    loop_->Run([&] {
      index_->ModifyDataIndex(std::move(relocations), [&](const common::Error& err) {
        answered.set_value({err.Code(), std::this_thread::get_id() == worker_, backend_->CallCount("ModifyCache")});
      });
    });
    return answered.get_future().get();
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<RegionIndex> index_;
  std::thread::id worker_;
};

TEST_F(RegionIndexModifyTest, MovesAreWrittenThenCachedOnTheWorkerAndFailuresLeaveTheCache) {
  // The stored entry points elsewhere already: the move still overwrites it.
  backend_->StoreEntry(3, 5, ChunkBlock(90, 1));
  std::vector<IndexBackend::IndexRelocation> moves = {{3, 5, ChunkBlock(41, 8), ChunkBlock(40, 3)}};

  backend_->FailNext("ModifyDataIndex", {common::Error(-5)});
  Answer failed = Modify(moves);
  EXPECT_EQ(failed.code, -5);
  // A failed write is answered from the slot writer, before the hop to the worker, and the stored
  // entry keeps chunk 90.
  EXPECT_FALSE(failed.on_worker);
  EXPECT_EQ(backend_->CallCount("ModifyCache"), 0);
  EXPECT_EQ(backend_->Stored().at({3, 5}).chunk().chunk_id(), 90u);

  Answer done = Modify(moves);
  EXPECT_EQ(done.code, 0);
  EXPECT_TRUE(done.on_worker);
  EXPECT_EQ(done.modify_cache_calls_before, 1);  // the cache first, then the answer
  EXPECT_EQ(backend_->Stored().at({3, 5}).chunk().chunk_id(), 41u);

  // An empty list still goes through the write and the cache step.
  Answer empty = Modify({});
  EXPECT_EQ(empty.code, 0);
  EXPECT_TRUE(empty.on_worker);
  // Three writes: the failed one, the move and the empty list. The failed one did not reach the
  // cache, which leaves two cache calls.
  EXPECT_EQ(backend_->CallCount("ModifyDataIndex"), 3);
  EXPECT_EQ(backend_->CallCount("ModifyCache"), 2);
}

TEST_F(RegionIndexModifyTest, CopyBatchIsStoredAtTheGivenVersion) {
  object::VersionBlocks batch;
  // The pair's first value is a version, 2 here and 9 below. Both blocks must come out under
  // version 4, the one passed to the call, so the stored keys are {1, 4} and {2, 4}.
  batch.emplace(1, std::make_pair(int64_t{2}, ChunkBlock(50, 1)));
  batch.emplace(2, std::make_pair(int64_t{9}, ChunkBlock(50, 2)));
  std::promise<Answer> answered;
  loop_->Run([&] {
    index_->WriteCopyVersionDataIndex(4, batch, [&](const common::Error& err) {
      answered.set_value({err.Code(), std::this_thread::get_id() == worker_, backend_->CallCount("ModifyCache")});
    });
    batch.clear();  // the call took its own copy
  });
  Answer done = answered.get_future().get();
  EXPECT_EQ(done.code, 0);
  EXPECT_FALSE(done.on_worker);
  const auto stored = backend_->Stored();
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.count({1, 4}), 1u);
  EXPECT_EQ(stored.count({2, 4}), 1u);
  EXPECT_EQ(backend_->CallCount("InsertNewCache"), 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
