#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::WalWorkerLoop;

constexpr int64_t kFlushRegion = 7;

object::DataLocation At(uint32_t lba, int64_t version, uint64_t chunk) {
  object::DataLocation loc;
  loc.lba = lba;
  loc.length = 4096;
  loc.version = version;
  loc.block.mutable_chunk()->set_chunk_id(chunk);
  loc.block.mutable_chunk()->set_chunk_lba(lba);
  return loc;
}

// The answers flush waiters got, in order, with the number of layer writes
// the backend had seen at that moment.
class Answers {
 public:
  struct Answer {
    std::string name;
    int code;
    size_t written;
  };

  RegionIndex::FlushDone Waiter(std::string name, FakeIndexBackend* backend, std::function<void()> then = {}) {
    return [this, name = std::move(name), backend, then = std::move(then)](common::Error err) {
      {
        std::lock_guard<std::mutex> l(mu_);
        answers_.push_back({name, err.Code(), backend->WrittenLayers().size()});
      }
      if (then) then();
    };
  }
  std::vector<Answer> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
  }
  size_t Count() { return Get().size(); }

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
};

class RegionIndexFlushTest : public ::testing::Test {
 protected:
  RegionIndexFlushTest() {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kFlushRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    index_->set_writer(0);
  }
  ~RegionIndexFlushTest() override {
    if (index_) {
      backend_->ReleaseWrites();
      // The index goes on the worker, after any closure already posted for it.
      loop_->Run([this] { index_.reset(); });
    }
    // A layer write still out may hold the last reference: the index must be
    // gone before the process tears down the executors.
    DrainWriter(0);
  }

  // Returns once everything queued before on slot writer `writer` has run,
  // the references its jobs held released.
  static void DrainWriter(uint32_t writer) {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    ASSERT_EQ(common::threadpool::SubmitAsync(executor::GetSlotWriter(), writer, [&ran] { ran.set_value(); }), 0);
    done.wait();
  }

  void Flush(RegionIndex::FlushDone done) { index_->Flush(__FILE__, __LINE__, std::move(done)); }

  // Polls every 5 ms: a predicate run on the worker each millisecond kept
  // it from ever idling long enough to sleep, so a wait of seconds for the
  // slow retry cost a core.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<RegionIndex> index_;
  Answers answers_;
};

TEST_F(RegionIndexFlushTest, NothingQueuedIsAnsweredInline) {
  loop_->Run([&] {
    int calls = 0;
    auto done = [&](common::Error err) {
      ++calls;
      EXPECT_TRUE(err.ok());
    };
    Flush(done);
    EXPECT_EQ(calls, 1);  // no layers at all

    index_->SetLastFlushTimeForTest(0);
    index_->CheckImmutable(true);  // installs an empty mutable layer
    const RegionIndex::Point empty = index_->mutable_layer();
    ASSERT_TRUE(empty);
    Flush(done);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(index_->mutable_layer(), empty);  // left alone
    EXPECT_TRUE(index_->immutable_layers().empty());
  });
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 0);
}

TEST_F(RegionIndexFlushTest, WaitersAreAnsweredOnceInOrderAfterTheWholeCycle) {
  constexpr uint64_t kA = 41, kB = 42;
  backend_->HoldWrites();
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 3, kA), 5);
    // The first waiter writes again and flushes: that joins the next cycle.
    Flush(answers_.Waiter("first", backend_, [&] {
      index_->PutDataIndex(At(4, 4, kB), 9);
      Flush(answers_.Waiter("again", backend_));
    }));
    index_->PutDataIndex(At(2, 3, kA), 6);
    Flush(answers_.Waiter("second", backend_));
  });
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  loop_->Run([&] {  // the first layer is being written
    index_->PutDataIndex(At(3, 3, kA), 7);
    Flush(answers_.Waiter("third", backend_));
    EXPECT_EQ(index_->immutable_layers().size(), 3u);
    EXPECT_EQ(index_->immutable_layers().back()->blocks.begin()->first.first, 1u);  // oldest at the back
  });
  EXPECT_EQ(answers_.Count(), 0u);
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 4; }));

  const auto got = answers_.Get();
  const std::vector<std::pair<std::string, size_t>> want = {{"first", 3}, {"second", 3}, {"third", 3}, {"again", 4}};
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got[0].written, 3u);
  EXPECT_EQ(got[3].written, 4u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first);
    EXPECT_EQ(got[i].code, 0);
    // The next cycle may already write while the later waiters are called.
    EXPECT_GE(got[i].written, want[i].second) << got[i].name;
  }
  loop_->Run([&] {
    EXPECT_TRUE(index_->immutable_layers().empty());
    EXPECT_FALSE(index_->flushing());
  });
  const std::vector<std::pair<int64_t, size_t>> cache = {{3, 1}, {3, 1}, {3, 1}, {4, 1}};
  EXPECT_EQ(backend_->CacheUpdates(), cache);
  slotdbpb::CheckPoint cp;
  ASSERT_TRUE(index_->GetCheckPoint(&cp));
  EXPECT_EQ(cp.chunk_id(), kB);
  EXPECT_EQ(cp.lsn(), 9);
  int64_t version = 0;
  ASSERT_TRUE(index_->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 4);
  EXPECT_EQ(backend_->CallCount("ReadRegionVersion"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answers_.Count(), 4u);  // nobody twice
}

TEST_F(RegionIndexFlushTest, EmptyLayerIsPoppedWithAZeroCheckpoint) {
  loop_->Run([&] {
    index_->SetLastFlushTimeForTest(0);
    EXPECT_FALSE(index_->CheckImmutable(true));  // nothing to move: an empty layer is installed
    index_->SetLastFlushTimeForTest(0);
    EXPECT_TRUE(index_->CheckImmutable(true));  // the empty layer goes
  });
  ASSERT_TRUE(loop_->WaitUntil([&] { return !index_->flushing(); }));
  const auto written = backend_->WrittenLayers();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].entries, 0u);
  slotdbpb::CheckPoint cp;
  cp.set_chunk_id(99);
  ASSERT_TRUE(index_->GetCheckPoint(&cp));
  EXPECT_EQ(cp.chunk_id(), 0u);
  EXPECT_EQ(cp.lsn(), 0);
  EXPECT_EQ(backend_->CacheUpdates(), (std::vector<std::pair<int64_t, size_t>>{{0, 0}}));
  loop_->Run([&] { EXPECT_TRUE(index_->immutable_layers().empty()); });
}

// A failed write keeps its layer and is written again, with the layers
// behind it, 5 to 10 s later without a new Flush.
TEST_F(RegionIndexFlushTest, SlowRetryWritesTheFailedAndLaterLayers) {
  const common::Error failure(-5);
  backend_->HoldWrites();
  backend_->FailNext("WriteBlockIndex", {common::Error(), failure});
  test::LogCapture logs;
  loop_->Run([&] {
    for (uint32_t lba = 1; lba <= 3; ++lba) {
      index_->PutDataIndex(At(lba, 1, 50 + lba), lba);
      Flush(answers_.Waiter("w" + std::to_string(lba), backend_));
    }
    EXPECT_EQ(index_->immutable_layers().size(), 3u);
  });
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 3; }));
  const auto failed_at = std::chrono::steady_clock::now();
  for (const auto& a : answers_.Get()) EXPECT_EQ(a.code, failure.Code()) << a.name;
  loop_->Run([&] {
    ASSERT_EQ(index_->immutable_layers().size(), 2u);  // the first is gone
    EXPECT_EQ(index_->immutable_layers().back()->blocks.begin()->first.first, 2u);
    EXPECT_TRUE(index_->flushing());
  });

  ASSERT_TRUE(WaitFor(
      [&] {
        bool empty = false;
        loop_->Run([&] { empty = index_->immutable_layers().empty() && !index_->flushing(); });
        return empty;
      },
      std::chrono::seconds(15)));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, std::chrono::milliseconds(4500));
  const auto written = backend_->WrittenLayers();
  ASSERT_EQ(written.size(), 4u);
  const std::vector<std::pair<int64_t, bool>> want = {{1, true}, {2, false}, {2, true}, {3, true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(written[i].max_lsn, want[i].first) << i;
    EXPECT_EQ(written[i].ok, want[i].second) << i;
  }
  EXPECT_EQ(answers_.Count(), 3u);  // the retry answers nobody twice
  const std::string text = logs.Take();
  EXPECT_EQ(test::CountOf(text, "region=7 flush index err="), 1) << text;
  EXPECT_EQ(test::CountOf(text, "retry after "), 1) << text;
}

TEST_F(RegionIndexFlushTest, SlotClosedOrUnwritableStopsFlushingAndAnswersAtOnce) {
  const error::ErrorCode codes[] = {error::kErrorSSSlotAlreadyClosed, error::kErrorSSSlotUnwritable};
  // One writer thread per case; the warning is limited over the process,
  // and each case's capture starts its limit afresh.
  ASSERT_GE(executor::GetSlotWriterCount(), 2);
  for (uint32_t writer = 0; writer < 2; ++writer) {
    std::promise<void> reset;
    std::future<void> done = reset.get_future();
    ASSERT_EQ(common::threadpool::SubmitAsync(executor::GetSlotWriter(), writer,
                                              [&reset] {
                                                common::ResetLogLimiters();
                                                reset.set_value();
                                              }),
              0);
    done.wait();
  }
  for (uint32_t writer = 0; writer < 2; ++writer) {
    const error::ErrorCode code = codes[writer];
    SCOPED_TRACE(code);
    FakeIndexBackend* backend = nullptr;
    auto index = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kFlushRegion, &backend),
                                               test::WithProcessThreads(region::RegionIndexOptions()));
    index->set_io_worker(WalWorkerLoop::kWorkerKey);
    index->set_writer(writer);
    backend->FailNext("WriteBlockIndex", {common::Error(code)});
    test::LogCapture logs;
    Answers answers;
    loop_->Run([&] {
      index->PutDataIndex(At(1, 1, 3), 1);
      index->Flush(__FILE__, __LINE__, answers.Waiter("first", backend));
    });
    ASSERT_TRUE(WaitFor([&] { return answers.Count() == 1; }));
    EXPECT_TRUE(common::Error(answers.Get()[0].code).Is(code));
    ASSERT_TRUE(WaitFor([&] { return test::CountOf(logs.Take(), "stop flushing and won't try it anymore.") == 1; }));

    loop_->Run([&] {
      EXPECT_TRUE(index->flush_stop_error().Is(code));
      EXPECT_FALSE(index->StartFlushImmutable());
      EXPECT_TRUE(index->flushing());
      index->PutDataIndex(At(2, 1, 3), 2);
      index->Flush(__FILE__, __LINE__, answers.Waiter("later", backend));
      EXPECT_EQ(answers.Count(), 2u);                   // at once, on the caller's stack
      EXPECT_EQ(index->immutable_layers().size(), 2u);  // nothing is lost
    });
    EXPECT_TRUE(common::Error(answers.Get()[1].code).Is(code));
    EXPECT_EQ(backend->CallCount("WriteBlockIndex"), 1);
    const std::string text = logs.Take();
    EXPECT_EQ(test::CountOf(text, "flush region index failed: region=7, err="), 1) << text;
    EXPECT_EQ(test::CountOf(text, "retry after"), 0) << text;
    loop_->Run([&] { index.reset(); });
  }
}

// Work still out when the index goes does nothing.
TEST_F(RegionIndexFlushTest, IndexGoneWhileALayerIsWritten) {
  backend_->HoldWrites();
  bool answered = false;
  std::weak_ptr<RegionIndex> weak = index_;
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 1, 3), 1);
    Flush([&](common::Error) { answered = true; });
  });
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  loop_->Run([&] { index_.reset(); });  // the job holds it while it writes
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  backend_ = nullptr;  // went with the index
  DrainWriter(0);      // the job has posted its completion step
  loop_->Run([] {});   // and that step has run by now
  EXPECT_FALSE(answered);
}

// A slot writer that refuses work (its pool stopped while the server stops)
// does not stop the process: the layers stay queued and the waiters hear the
// refusal, also when the refusal meets the continuation that starts the next
// layer; a later flush writes them. A writer index the pool has no thread
// for is refused as a stopped pool refuses.
TEST_F(RegionIndexFlushTest, RefusedLayerWriteAnswersTheWaitersAndKeepsTheLayers) {
  constexpr uint32_t kNoWriter = 1u << 20;
  constexpr uint64_t kA = 41;
  backend_->HoldWrites();
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 3, kA), 5);
    Flush(answers_.Waiter("first", backend_));
    index_->PutDataIndex(At(2, 3, kA), 6);
    Flush(answers_.Waiter("second", backend_));
    index_->set_writer(kNoWriter);
  });
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  loop_->Run([&] {
    EXPECT_FALSE(index_->flushing());
    EXPECT_EQ(index_->immutable_layers().size(), 1u);  // the second layer waits
    Flush(answers_.Waiter("while refused", backend_));
    EXPECT_EQ(answers_.Count(), 3u);  // at once
    index_->set_writer(0);
    Flush(answers_.Waiter("later", backend_));
  });
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 4; }));
  const auto got = answers_.Get();
  const std::vector<std::pair<std::string, int>> want = {{"first", -error::kErrorKvShutdown},
                                                         {"second", -error::kErrorKvShutdown},
                                                         {"while refused", -error::kErrorKvShutdown},
                                                         {"later", 0}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first);
    EXPECT_EQ(got[i].code, want[i].second) << got[i].name;
  }
  EXPECT_EQ(got[3].written, 2u);
  loop_->Run([&] {
    EXPECT_TRUE(index_->immutable_layers().empty());
    EXPECT_FALSE(index_->flushing());
  });
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
