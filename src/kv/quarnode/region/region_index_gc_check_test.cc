// The region index's cache hooks and GC check records, in write order.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool/pool.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/region_index_fixture.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using index_testing::At;
using index_testing::GcAnswers;
using index_testing::IndexOnWorker;
using index_testing::kRegion;
using index_testing::WaitFor;
using test::CountOf;
using test::FakeIndexBackend;

// ----------------------------------------------------------- cache hooks

class RegionIndexCacheHookTest : public IndexOnWorker {
 protected:
  // The label, the name the fake backend records for the cache step, and the call itself. The
  // index is an argument so that each pass can use a fresh one.
  struct Hook {
    std::string name;
    std::string cache_op;
    std::function<void(RegionIndex&, std::function<void(common::Error)>)> call;
  };
  static std::vector<Hook> Hooks() {
    return {
        {"DelCache", "InvalidateCache",
         [](RegionIndex& index, std::function<void(common::Error)> cb) {
           // The list must not be empty: DelCache answers an empty one at once, without the flush
           // these tests are about.
           index.DelCache({{1, 2}, {2, 2}}, std::move(cb));
         }},
        {"InvalidRegionCache", "DeleteRegionCache",
         [](RegionIndex& index, std::function<void(common::Error)> cb) { index.InvalidRegionCache(std::move(cb)); }},
    };
  }
};

// The entry put first would be sealed into an immutable layer by a flush, so the empty list of
// immutable layers shows that none was started.
TEST_F(RegionIndexCacheHookTest, EmptyEntriesAnswerAtOnceWithoutFlushing) {
  int answered = 0;
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 2), 1);
    index_->DelCache({}, [&](common::Error err) {
      EXPECT_TRUE(err.ok());
      ++answered;
    });
    // Checked in the same worker closure as the call, so the callback must have run on the
    // caller's stack, before DelCache returned.
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(index_->immutable_layers().empty());
  });
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 0);
  EXPECT_EQ(backend_->CallCount("InvalidateCache"), 0);
}

// Runs both hooks against two unwritten layers, one sealed before the call and one still mutable.
// Both writes have to come before the cache step, or a write could follow the invalidation meant
// to cover it.
TEST_F(RegionIndexCacheHookTest, CacheChangesOnlyAfterEveryEarlierLayerIsWritten) {
  for (const Hook& hook : Hooks()) {
    SCOPED_TRACE(hook.name);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
    // Held before the first put, so that neither layer can be written and popped before the size
    // check below.
    backend->HoldWrites();
    std::promise<int> answered;
    loop_->Run([&] {
      index->PutDataIndex(At(1, 2), 1);
      // Seals LBA 1 in a layer of its own. LBA 2 then lands in a new mutable layer, which the hook
      // has to seal itself, hence the 2 layers expected.
      index->Flush(__FILE__, __LINE__, [](common::Error) {});
      index->PutDataIndex(At(2, 2), 2);
      hook.call(*index, [&answered](common::Error err) { answered.set_value(err.Code()); });
      EXPECT_EQ(index->immutable_layers().size(), 2u);
    });
    backend->ReleaseWrites();
    // Blocks until the hook answers. The call list is read only after that, so the cache step must
    // be recorded before the answer goes out.
    EXPECT_EQ(answered.get_future().get(), 0);
    std::vector<std::string> calls;
    for (const std::string& c : backend->Calls()) {
      // Other backend calls are dropped, so the comparison covers just the order of layer writes
      // and the cache step.
      if (c == "WriteBlockIndex" || c == hook.cache_op) calls.push_back(c);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"WriteBlockIndex", "WriteBlockIndex", hook.cache_op}));
  }
}

// The console's drop of a region's cache leaves nothing of the region in the
// LRU kinds either, whose region drop keeps their entries.
TEST_F(RegionIndexCacheHookTest, InvalidRegionCacheLeavesNoEntryInAnyCacheKind) {
  const std::pair<const char*, std::shared_ptr<indexcache::IndexCache>> cases[] = {
      {"lru", std::make_shared<indexcache::LruCacheProxy>(1000)},
      {"2q without a full cache", std::make_shared<indexcache::TwoQCache>(1000, false, false)},
  };
  for (const auto& [kind, cache] : cases) {
    SCOPED_TRACE(kind);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
    backend->UseCache(cache);
    slotdbpb::RegionBlock block;
    block.mutable_chunk()->set_chunk_id(9);
    // Read at version 2, not the latest: the 2Q kind keeps it in its LRU part.
    cache->InsertNew(kRegion, 2, {{1, {2, block}}, {3, {1, block}}}, false);
    // And one at the top version, which no end bound reaches.
    constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
    cache->InsertNew(kRegion, kTop, {{2, {kTop, block}}}, false);
    // The first lookup finds LBA 1 and 3 at version 2, the second LBA 2 at the top version: 2 + 1
    // = 3. The init capture is there because a structured binding cannot be captured directly
    // before C++20.
    auto cached = [&cache = cache] {
      indexcache::VersionBlockByLba out;
      indexcache::VersionBlockByLba top;
      cache->Get(kRegion, 2, 0, 4, &out, false, true);
      cache->Get(kRegion, kTop, 2, 3, &top, false, true);
      return out.size() + top.size();
    };
    // Proves that the entries were cached at all; otherwise the zero after the drop would pass
    // with nothing inserted.
    ASSERT_EQ(cached(), 3u);
    std::promise<int> answered;
    loop_->Run([&] { index->InvalidRegionCache([&answered](common::Error err) { answered.set_value(err.Code()); }); });
    EXPECT_EQ(answered.get_future().get(), 0);
    EXPECT_EQ(cached(), 0u);
  }
}

// Covers both kinds of write failure: -5 leaves the layer to a later retry, while -13122 stops
// flushing for good. In either case the hook passes the code on and leaves the cache alone, since
// an earlier layer is still unwritten.
TEST_F(RegionIndexCacheHookTest, FlushFailureIsAnsweredAndInvalidatesNothing) {
  for (const Hook& hook : Hooks()) {
    for (const int code : {-5, -13122}) {
      SCOPED_TRACE(hook.name + " " + std::to_string(code));
      FakeIndexBackend* backend = nullptr;
      auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
      backend->FailNext("WriteBlockIndex", {common::Error(code)});
      test::LogCapture logs;
      std::promise<int> answered;
      loop_->Run([&] {
        // Gives the hook's flush something to write. With nothing queued a flush succeeds inline
        // and the injected failure would never be met.
        index->PutDataIndex(At(1, 2), 1);
        hook.call(*index, [&answered](common::Error err) { answered.set_value(err.Code()); });
      });
      EXPECT_EQ(answered.get_future().get(), code);
      EXPECT_EQ(backend->CallCount(hook.cache_op), 0);
      const std::string want = hook.name == "DelCache" ? "delete region cache, flush error. region=7, err="
                                                       : "invalid region cache, flush error. region=7, err=";
      EXPECT_EQ(CountOf(logs.Take(), want), 1);
    }
  }
}

// ------------------------------------------------------ GC check records

class RegionIndexGcCheckTest : public IndexOnWorker {
 protected:
  // Reads the layer count on the worker, where the index is used. The count takes in the mutable
  // layer as well as the queued ones, and is 0 before the first write.
  int64_t Layers() {
    int64_t n = 0;
    loop_->Run([&] { n = index_->GetWriteCacheLayers(); });
    return n;
  }
  GcAnswers answers_;
};

// Follows a lone record from the call to its answer. The argument values differ from each other,
// so a swapped pair would show in the checks on the queued record.
TEST_F(RegionIndexGcCheckTest, RecordGetsALayerOfItsOwnOnAnEmptyIndex) {
  backend_->HoldWrites();
  test::LogCapture logs;
  EXPECT_EQ(Layers(), 0);
  loop_->Run([&] {
    index_->WriteGcCheckInfo(3, kRegion, 9, {11, 12}, 2, 10, answers_.Notify("record", backend_));
    // One sealed layer with the record plus the fresh mutable layer that replaced it: 1 + 1 = 2.
    EXPECT_EQ(index_->GetWriteCacheLayers(), 2);
    EXPECT_TRUE(index_->mutable_layer()->gc_check_contexts.empty());
    ASSERT_EQ(index_->immutable_layers().size(), 1u);
    const std::vector<GcCheckContext>& queued = index_->immutable_layers().front()->gc_check_contexts;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].slot, 3);
    EXPECT_EQ(queued[0].region_sn, kRegion);
    EXPECT_EQ(queued[0].version, 9);
    EXPECT_EQ(queued[0].chunk_ids, (std::vector<uint64_t>{11, 12}));
    EXPECT_EQ(queued[0].job_level, 2);
    EXPECT_EQ(queued[0].region_version, 10);
  });
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 1; }));
  // The answer alone does not show that the flush cycle is over, so the layer count is read only
  // once flushing has ended. Just the mutable layer is left then, giving 1.
  ASSERT_TRUE(loop_->WaitUntil([&] { return !index_->flushing(); }));
  EXPECT_EQ(Layers(), 1);
  EXPECT_EQ(answers_.Get()["record"].code, 0);
  EXPECT_EQ(CountOf(logs.Take(), "WriteGcCheckInfo slot=3 region=7 version=9."), 1);
}

// Three layers result: LBA 1 alone, LBA 2 with the first record, and the second record alone. A
// record seals the layer it joins, so even an identical record right behind it starts a new one.
TEST_F(RegionIndexGcCheckTest, RecordIsWrittenAfterEveryEarlierEntry) {
  backend_->HoldWrites();
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 1), 1);
    index_->Flush(__FILE__, __LINE__, [](common::Error) {});
    index_->PutDataIndex(At(2, 1), 2);
    index_->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, 2, answers_.Notify("first", backend_));
    index_->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, 2, answers_.Notify("second", backend_));
    EXPECT_EQ(index_->immutable_layers().size(), 3u);
  });
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  const auto written = backend_->WrittenLayers();
  ASSERT_EQ(written.size(), 3u);
  const std::vector<std::pair<size_t, size_t>> want = {{1, 0}, {1, 1}, {0, 1}};  // (entries, records)
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(written[i].entries, want[i].first) << i;
    EXPECT_EQ(written[i].gc_contexts, want[i].second) << i;
  }
  auto got = answers_.Get();
  // A record is answered once its own layer is written, not at the end of the cycle as flush
  // waiters are: the first hears after 2 writes, with the third still to come.
  EXPECT_EQ(got["first"].written, 2u);
  EXPECT_EQ(got["second"].written, 3u);
}

// A record whose layer is never written is answered once, with the stop
// error, off the worker; so is one queued after the stop.
TEST_F(RegionIndexGcCheckTest, StoppedFlushingAnswersQueuedAndLaterRecords) {
  // Each of these codes stops flushing for good, so no retry can write the queued records later.
  for (const int code : {-13123, -13122}) {
    SCOPED_TRACE(code);
    FakeIndexBackend* backend = nullptr;
    auto index = MakeIndex(std::make_unique<FakeIndexBackend>(kRegion), &backend);
    GcAnswers answers;
    test::LogCapture logs;
    backend->HoldWrites();
    backend->FailNext("WriteBlockIndex", {common::Error(code)});
    loop_->Run([&] {
      index->PutDataIndex(At(1, 1), 1);
      index->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, 2, answers.Notify("written first", nullptr));
    });
    // The first layer must already be at the backend when the next record is queued. If the
    // failure came earlier, that record would take the path of one queued after the stop.
    ASSERT_TRUE(WaitFor([&] { return backend->CallCount("WriteBlockIndex") == 1; }));
    loop_->Run([&] { index->WriteGcCheckInfo(3, kRegion, 2, {40}, 0, 3, answers.Notify("queued", nullptr)); });
    backend->ReleaseWrites();
    ASSERT_TRUE(WaitFor([&] { return answers.Count() == 2; }));
    loop_->Run([&] {
      // The loop holds negative codes while Is() compares with the positive enum value, so -13123
      // is checked as 13123.
      EXPECT_TRUE(index->flush_stop_error().Is(static_cast<error::ErrorCode>(-code)));
      index->WriteGcCheckInfo(3, kRegion, 3, {40}, 0, 4, answers.Notify("after the stop", nullptr));
    });
    ASSERT_TRUE(WaitFor([&] { return answers.Count() == 3; }));
    // Still the one failed write: neither the queued layer nor the one added after the stop was
    // tried.
    EXPECT_EQ(backend->CallCount("WriteBlockIndex"), 1);
    // Gone (the backend with it): nothing is answered a second time.
    loop_->Run([&] {
      // The fixture keeps a reference of its own, so both it and the local one have to go before
      // the index can be destroyed.
      indexes_.pop_back();
      index.reset();
    });
    for (const auto& [name, a] : answers.Get()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(a.code, code);
      EXPECT_EQ(a.times, 1);
      EXPECT_NE(a.thread, worker_thread_);
    }
    const std::string text = logs.Take();
    // The failed record and the queued one share one line, hence the 2. The shorter search below
    // also matches once, so the record added after the stop logs no such line.
    EXPECT_EQ(CountOf(text, "region=7 answers 2 GC check records that are never written: err="), 1) << text;
    EXPECT_EQ(CountOf(text, "GC check records that are never written"), 1) << text;
  }
}

// Drops the index with one record at the backend and one behind it. The write in progress still
// succeeds and answers 0, while the queued record gets -13156 when the index goes.
TEST_F(RegionIndexGcCheckTest, DestroyedIndexAnswersUnwrittenRecordsRegionClosed) {
  backend_->HoldWrites();
  test::LogCapture logs;
  loop_->Run([&] {
    index_->PutDataIndex(At(1, 1), 1);
    index_->WriteGcCheckInfo(3, kRegion, 1, {40}, 0, 2, answers_.Notify("being written", nullptr));
  });
  // From here the write job holds its own reference, which keeps the index alive after the test
  // lets go of it below.
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  // A weak reference lets the test see the destruction without delaying it.
  std::weak_ptr<RegionIndex> weak = index_;
  loop_->Run([&] {
    index_->WriteGcCheckInfo(3, kRegion, 2, {40}, 0, 3, answers_.Notify("queued", nullptr));
    indexes_.clear();
    index_.reset();  // the layer write still holds it
  });
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
  auto got = answers_.Get();
  EXPECT_EQ(got["being written"].code, 0);
  EXPECT_EQ(got["queued"].code, -13156);
  EXPECT_NE(got["queued"].thread, worker_thread_);
  for (const auto& [name, a] : got) EXPECT_EQ(a.times, 1) << name;
  EXPECT_EQ(CountOf(logs.Take(), "region=7 answers 1 GC check records that are never written"), 1);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
