/*
 * Drives the query side of RegionIndex against an in-memory backend: lookups in layered write
 * caches, limited reads, chunk and extent queries, and range reads that fall through from memory
 * to the database. The fixture issues puts and queries on a worker thread through loop_->Run, and
 * callbacks hand results to an Answer that the test thread polls. Waiting therefore happens
 * outside Run, so the worker stays free to deliver. The backend comes into being with the index,
 * so tests that drop or replace the index must mind which backend backend_ points to.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/death.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::WalWorkerLoop;

// Two tests look for the literal text "region=9" in captured logs, so changing this number means
// changing those strings too.
constexpr int64_t kRegion = 9;

// One write-cache entry: a one-block chunk location.
struct Entry {
  uint32_t lba;
  int64_t version;
  uint64_t chunk;
};

// The region LBA doubles as the chunk LBA. The length of 4096 is deliberately visible: the chunk
// and extent tests expect 0 in returned locations, which shows that the put length is not carried
// into those answers.
object::DataLocation At(const Entry& e) {
  object::DataLocation loc;
  loc.lba = e.lba;
  loc.length = 4096;
  loc.version = e.version;
  loc.block.mutable_chunk()->set_chunk_id(e.chunk);
  loc.block.mutable_chunk()->set_chunk_lba(e.lba);
  return loc;
}

using test::ChunkBlock;

// (lba, version) pairs of an answer, in order.
std::vector<std::pair<uint32_t, int64_t>> Keys(const object::VersionBlocks& blocks) {
  // The map is walked in its own iteration order, and the element is (lba, (version, block)), so
  // vb.first is the version.
  std::vector<std::pair<uint32_t, int64_t>> out;
  for (const auto& [lba, vb] : blocks) out.emplace_back(lba, vb.first);
  return out;
}

// Keeps the sequence order and repeated LBAs of the list, which the chunk query test relies on to
// see one LBA at two versions, newer layer first.
std::vector<std::pair<uint32_t, int64_t>> Keys(const object::Locations& locations) {
  std::vector<std::pair<uint32_t, int64_t>> out;
  for (const auto& loc : locations) out.emplace_back(loc.lba, loc.version);
  return out;
}

// What one asynchronous query answered, and how often.
template <typename T>
class Answer {
 public:
  // A second call overwrites the first answer but still raises the count, so a query answered
  // twice shows up as Calls() == 2. Count, error and value change under one lock, so whoever sees
  // a nonzero count also sees the matching error and value.
  void Set(common::Error err, T value) {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_;
    err_ = err;
    value_ = std::move(value);
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  common::Error Err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }
  // Returns a copy made under the lock. For the pointer-typed answers the copy shares the pointee
  // with value_, so what it points to stays alive as long as this Answer keeps it.
  T Value() {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  // Gives up after about ten seconds and returns false, so a lost answer fails a test instead of
  // hanging it. It returns on the first answer, so a test that must rule out a second one has to
  // wait a little longer and check Calls() again.
  bool WaitCalled() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Calls() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  common::Error err_;
  T value_{};
};

// Owns one worker loop, one index and the index's fake backend. loop_ is declared before index_
// and so is destroyed after it, and the destructor drops the index on the worker while the loop
// still runs.
class RegionIndexQueryTest : public ::testing::Test {
 protected:
  RegionIndexQueryTest() {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    // Make builds the backend for the index and also writes its address to backend_, which gives
    // the tests a handle for storing entries, holding calls and injecting failures.
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    // Writer key 0 is the key that the test with a blocked slot writer occupies to keep a layer
    // write queued. The two must stay equal for that test to block anything.
    index_->set_writer(0);
  }
  ~RegionIndexQueryTest() override {
    // A test that dropped the index itself may have stopped loop_ as well, and backend_ may then
    // point to a destroyed object, so neither may be touched past this check.
    if (!index_) return;
    // Layers leaves backend writes on hold. They are let go while the index, and with it the
    // backend, still exists.
    backend_->ReleaseWrites();
    loop_->Run([this] { index_.reset(); });
  }

  // Fills the write cache, oldest layer first; the last layer stays
  // mutable, the others are sealed and held unwritten.
  void Layers(const std::vector<std::vector<Entry>>& layers) {
    // The hold has to be in place before the first Flush. Otherwise a sealed layer could be
    // written out and leave the immutable list, and the lookups would no longer meet the layers
    // the test laid down.
    backend_->HoldWrites();
    loop_->Run([&] {
      for (size_t i = 0; i < layers.size(); ++i) {
        for (const Entry& e : layers[i]) index_->PutDataIndex(At(e), 1);
        // Flush seals the current mutable layer, so it runs between layers and not after the last
        // one. Three layers mean two flushes, two sealed layers and one mutable layer.
        if (i + 1 < layers.size()) index_->Flush(__FILE__, __LINE__, [](common::Error) {});
      }
      // Needs at least one layer: with an empty list, size() - 1 wraps to a huge unsigned number
      // and the check fails. A failed ASSERT here returns from the lambda, not from the test.
      ASSERT_EQ(index_->immutable_layers().size(), layers.size() - 1);
    });
  }

  using LimitResult = std::shared_ptr<object::VersionBlocks>;
  // Issues the read on the worker and waits on the test thread. Waiting inside Run would block the
  // very thread that delivers the answer. The callback keeps the raw answer pointer, so the Answer
  // must outlive the query.
  void LimitRead(int64_t version, uint32_t lba, int64_t limit, bool flush, Answer<LimitResult>* answer) {
    loop_->Run([&] {
      index_->QueryDataIndexLimit(version, lba, limit, flush,
                                  [answer](common::Error err, LimitResult result) { answer->Set(err, result); });
    });
    ASSERT_TRUE(answer->WaitCalled());
  }

  struct MinMax {
    object::DataLocation min, max;
  };
  // The extent callback takes the error last, while the limited read's callback takes it first;
  // the lambda restores the order that Answer::Set expects.
  void MinMaxQuery(int64_t version, bool single, Answer<MinMax>* answer) {
    loop_->Run([&] {
      index_->QueryMinMaxLocation(
          version, single,
          [answer](const object::DataLocation& min, const object::DataLocation& max, common::Error err) {
            answer->Set(err, MinMax{min, max});
          });
    });
    ASSERT_TRUE(answer->WaitCalled());
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  // Not owned here: the backend lives as long as the index or another holder of index_->backend()
  // keeps it. Making a new index repoints this, so entries must be stored after the new index is
  // built.
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<RegionIndex> index_;
};

// ------------------------------------------------------ write-cache lookups

TEST_F(RegionIndexQueryTest, WriteCacheLookupsFollowLayerOrderThenVersion) {
  // The newest layer holding a version at or below the asked one wins, even if an older layer has
  // a higher fitting version. With v5 sealed and v3 mutable, a read at 6 gives v3. With v2 sealed
  // and v7 mutable, a read at 5 finds nothing fitting in the mutable layer and falls through to
  // v2. Within one layer the highest fitting version wins, so v4 and v6 at 5 give v4.
  struct Case {
    std::string name;
    std::vector<std::vector<Entry>> layers;  // oldest first, the last is mutable
    uint32_t lba, count;
    int64_t version;
    std::vector<std::pair<uint32_t, int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"count 0", {{{1, 4, 1}}}, 1, 0, 9, {}},
      {"v4 and v6 at V5", {{{1, 4, 1}, {1, 6, 1}}}, 1, 1, 5, {{1, 4}}},
      {"v4 and v6 at V3", {{{1, 4, 1}, {1, 6, 1}}}, 1, 1, 3, {}},
      {"mutable v3 over immutable v5", {{{1, 5, 1}}, {{1, 3, 2}}}, 1, 1, 6, {{1, 3}}},
      {"newest only above V", {{{1, 2, 1}}, {{1, 7, 2}}}, 1, 1, 5, {{1, 2}}},
      {"range across layers",
       {{{1, 1, 1}, {2, 1, 1}, {3, 1, 1}}, {{2, 2, 2}}, {{3, 3, 3}, {4, 9, 3}}},
       1,
       4,
       5,
       {{1, 1}, {2, 2}, {3, 3}}},
      {"range edges", {{{0, 1, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}}}, 5, 2, 5, {{5, 1}, {6, 1}}},
      // The range ends at 2^32: its end must not wrap to 0.
      {"top of the lba space", {{{0, 1, 1}, {0xFFFFFFFFu, 1, 1}}}, 0xFFFFFFF8u, 8, 5, {{0xFFFFFFFFu, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Order matters: held writes are released through the old backend, then the old index is
    // dropped on the worker, and then Make points backend_ at the new one. After the reset the old
    // pointer may dangle.
    backend_->ReleaseWrites();
    loop_->Run([&] { index_.reset(); });
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    Layers(c.layers);
    loop_->Run([&] {
      object::VersionBlocks got;
      // The return value is the number of LBAs found, not the number asked. In "range across
      // layers" four LBAs are asked and three found, since LBA 4 exists only at v9, above the
      // asked version 5.
      const uint32_t size = index_->QueryIndex(c.lba, c.version, c.count, &got);
      EXPECT_EQ(size, c.want.size());
      EXPECT_EQ(Keys(got), c.want);
    });
  }
}

// Every LBA the mutable layer answers stops the walk before the sealed
// layers, whose entries would otherwise be iterated (and logged).
TEST_F(RegionIndexQueryTest, RangeAnsweredByTheMutableLayerVisitsNoOtherLayer) {
  // A chunk id that appears in the sealed layer alone, so finding it in the log proves that layer
  // was iterated.
  constexpr uint64_t kOld = 777;
  Layers({{{1, 1, kOld}, {2, 1, kOld}}, {{1, 2, 5}, {2, 2, 5}}});
  // The level is a static Logger setting that outlasts this test, so it is saved and put back. The
  // checks before the restore are EXPECTs, which do not leave early and skip it.
  const int level = ::zelbo::tolm::Logger::GetCoreSeverityLvl();
  ::zelbo::tolm::Logger::SetCoreSeverityLvl(::zelbo::tolm::logger::level::debug);
  std::string answered, walked;
  {
    test::LogCapture logs;
    loop_->Run([&] {
      object::VersionBlocks got;
      EXPECT_EQ(index_->QueryIndex(1, 9, 2, &got), 2u);
      EXPECT_EQ(Keys(got), (std::vector<std::pair<uint32_t, int64_t>>{{1, 2}, {2, 2}}));
    });
    answered = logs.Take();
  }
  {
    test::LogCapture logs;
    loop_->Run([&] {
      object::VersionBlocks wider;  // LBA 3 is nowhere: every layer is walked
      EXPECT_EQ(index_->QueryIndex(1, 9, 3, &wider), 2u);
    });
    walked = logs.Take();
  }
  ::zelbo::tolm::Logger::SetCoreSeverityLvl(level);
  EXPECT_EQ(test::CountOf(answered, "write cache insert: lba="), 2) << answered;
  EXPECT_EQ(test::CountOf(answered, "chunk={id: 777"), 0) << answered;
  // The counterpart of the zero above: it proves that a visit to the sealed layer does get logged
  // at this level, so the absence of 777 in the first capture means something.
  EXPECT_GT(test::CountOf(walked, "chunk={id: 777"), 0) << walked;
}

// ------------------------------------------------------------ limited reads

TEST_F(RegionIndexQueryTest, LimitedReadSeesTheWriteCacheOnlyAfterAFlush) {
  // The store holds LBA 2 and the write cache holds LBA 1, so the answer shows which source was
  // read. Without a flush the limited read reports LBA 2 alone; with one, the cached layer is
  // written first and the store then returns both.
  backend_->StoreEntry(2, 1, ChunkBlock(8, 2));
  loop_->Run([&] { index_->PutDataIndex(At({1, 1, 8}), 3); });
  Answer<LimitResult> without;
  LimitRead(5, 0, 10, false, &without);
  ASSERT_TRUE(without.Err().ok());
  ASSERT_TRUE(without.Value());
  EXPECT_EQ(Keys(*without.Value()), (std::vector<std::pair<uint32_t, int64_t>>{{2, 1}}));

  Answer<LimitResult> with;
  LimitRead(5, 0, 10, true, &with);
  ASSERT_TRUE(with.Err().ok());
  ASSERT_TRUE(with.Value());
  EXPECT_EQ(Keys(*with.Value()), (std::vector<std::pair<uint32_t, int64_t>>{{1, 1}, {2, 1}}));
  // One layer written over both reads: the read without the flush flag caused no write.
  EXPECT_EQ(backend_->WrittenLayers().size(), 1u);
}

TEST_F(RegionIndexQueryTest, LimitedReadTakesTheNewestFittingVersionOfAtMostLimitLbas) {
  // Eleven LBAs with three versions each. A read at version 4 skips v5 and takes v3, the newest
  // that fits. The limit of 3 counts LBAs and not stored versions, so the answer is LBAs 10, 11
  // and 12 at v3.
  for (uint32_t lba = 10; lba <= 20; ++lba) {
    for (int64_t v : {1, 3, 5}) backend_->StoreEntry(lba, v, ChunkBlock(4, lba));
  }
  auto counters = std::make_shared<perf::SlotCounters>();
  index_->set_slot_counters(counters);
  Answer<LimitResult> answer;
  LimitRead(4, 10, 3, false, &answer);
  ASSERT_TRUE(answer.Err().ok());
  EXPECT_EQ(Keys(*answer.Value()), (std::vector<std::pair<uint32_t, int64_t>>{{10, 3}, {11, 3}, {12, 3}}));
  EXPECT_EQ(answer.Calls(), 1);
  // One " db" sample per read, none while the read logger is off.
  EXPECT_EQ(counters->read_logger.Point(perf::kReadPointDb)->count_out, 1u);
  // The second read must still answer correctly while the sample count stays at 1, which shows
  // that recording is optional and does not steer the read.
  counters->read_logger.set_enabled(false);
  Answer<LimitResult> unrecorded;
  LimitRead(4, 10, 1, false, &unrecorded);
  EXPECT_EQ(Keys(*unrecorded.Value()), (std::vector<std::pair<uint32_t, int64_t>>{{10, 3}}));
  EXPECT_EQ(counters->read_logger.Point(perf::kReadPointDb)->count_out, 1u);
}

TEST_F(RegionIndexQueryTest, LimitedReadErrors) {
  backend_->StoreEntry(1, 1, ChunkBlock(4, 1));
  // A limit below 1 is refused before any work, with or without flush.
  for (int64_t limit : {0, -5}) {
    for (bool flush : {false, true}) {
      SCOPED_TRACE(std::to_string(limit) + (flush ? " flush" : ""));
      Answer<LimitResult> answer;
      LimitRead(5, 0, limit, flush, &answer);
      EXPECT_EQ(answer.Err().Code(), -22);
      // A refused limit still yields a non-null, empty map, so a caller may dereference it. A
      // failed flush, further down, is the case where the pointer is null.
      ASSERT_TRUE(answer.Value());
      EXPECT_TRUE(answer.Value()->empty());
    }
  }
  EXPECT_EQ(backend_->CallCount("ReadBlockIndexLimit"), 0);

  // A backend error: a present, empty result.
  backend_->FailNext("ReadBlockIndexLimit", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  Answer<LimitResult> read_failed;
  LimitRead(5, 0, 3, false, &read_failed);
  EXPECT_TRUE(read_failed.Err().Is(error::kErrorSSSlotAlreadyClosed));
  ASSERT_TRUE(read_failed.Value());
  EXPECT_TRUE(read_failed.Value()->empty());

  // A flush error: no result at all, and no read.
  loop_->Run([&] { index_->PutDataIndex(At({2, 1, 8}), 3); });
  backend_->FailNext("WriteBlockIndex", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  test::LogCapture logs;
  Answer<LimitResult> flush_failed;
  LimitRead(5, 0, 3, true, &flush_failed);
  EXPECT_TRUE(flush_failed.Err().Is(error::kErrorSSSlotAlreadyClosed));
  EXPECT_FALSE(flush_failed.Value());
  // The one call is the failed read from the step above. The count not moving shows that a failed
  // flush ends the query before the store is read.
  EXPECT_EQ(backend_->CallCount("ReadBlockIndexLimit"), 1);
  EXPECT_NE(logs.Take().find("region=9"), std::string::npos);
}

// The index goes away while its flush waits: the peer still gets exactly
// one answer, "region closed", on the worker.
TEST_F(RegionIndexQueryTest, LimitedReadWhoseIndexDiesDuringTheFlushIsAnsweredOnce) {
  std::promise<void> unblock;
  // A shared_future can be copied into the task, and the task then waits on its own copy.
  std::shared_future<void> blocked = unblock.get_future().share();
  // Occupies the slot writer under key 0, the fixture's writer key, so the layer write that the
  // flush submits cannot start until unblock is set.
  ASSERT_EQ(common::threadpool::SubmitAsync(executor::GetSlotWriter(), 0, [blocked] { blocked.wait(); }), 0);

  Answer<LimitResult> answer;
  std::thread::id worker;
  std::thread::id answered_on;
  // The test holds the backend too: its call log outlives the index.
  std::shared_ptr<IndexBackend> kept_backend = index_->backend();
  loop_->Run([&] { worker = std::this_thread::get_id(); });
  loop_->Run([&] {
    index_->PutDataIndex(At({1, 1, 8}), 3);
    index_->QueryDataIndexLimit(5, 0, 3, true, [&](common::Error err, LimitResult result) {
      answered_on = std::this_thread::get_id();  // set before the answer is published
      answer.Set(err, result);
    });
    // Dropped in the same worker task that issued the query, so nothing else runs on the worker
    // between the two and the flush is certain to be pending when the index goes.
    index_.reset();  // the layer write is still queued behind the blocker
  });
  // The answer has to arrive while the writer is still blocked, because unblock is set afterwards.
  // It therefore comes from the index going away and not from the write finishing.
  ASSERT_TRUE(answer.WaitCalled());
  unblock.set_value();
  EXPECT_TRUE(answer.Err().Is(error::kErrorSSRegionClosed));
  EXPECT_FALSE(answer.Value());
  // One more round trip through the worker and a short sleep give a late second answer the chance
  // to show up. The released write must produce neither another answer nor a store read.
  loop_->Run([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answer.Calls(), 1);
  EXPECT_EQ(answered_on, worker);
  EXPECT_EQ(backend_->CallCount("ReadBlockIndexLimit"), 0);
}

// A hand-over that is refused (the server stopping) still answers the
// caller once, at once, with -kErrorKvShutdown: the general executor
// refusing the limited read, the chunk query and the extent query.
TEST_F(RegionIndexQueryTest, QueriesTheExecutorRefusesAreAnsweredOnce) {
  auto env = std::make_shared<RegionEnv>();
  // Returns false without running the function it was given, which is how a refusal looks to the
  // index.
  env->run_general = [](std::function<void()>) { return false; };
  index_->set_env(env);
  // Gives the queries something to find: chunk 4 at LBA 1. An empty limited answer below then
  // comes from the refusal and not from an empty store.
  backend_->StoreEntry(1, 1, ChunkBlock(4, 1));
  Answer<LimitResult> limited;
  Answer<std::vector<object::DataLocation>> by_chunk;
  Answer<MinMax> extent;
  loop_->Run([&] {
    index_->QueryDataIndexLimit(5, 0, 3, false, [&limited](common::Error err, LimitResult r) { limited.Set(err, r); });
    index_->QueryIndexByChunk(4, [&by_chunk](const std::vector<object::DataLocation>& found, common::Error err) {
      by_chunk.Set(err, found);
    });
    index_->QueryMinMaxLocation(
        5, false, [&extent](const object::DataLocation& min, const object::DataLocation& max, common::Error err) {
          extent.Set(err, MinMax{min, max});
        });
  });
  // Read straight after Run with no waiting, so the answers must have been given inside the query
  // calls themselves.
  EXPECT_EQ(limited.Calls(), 1);
  EXPECT_TRUE(limited.Err().Is(error::kErrorKvShutdown));
  ASSERT_TRUE(limited.Value());
  EXPECT_TRUE(limited.Value()->empty());
  EXPECT_EQ(by_chunk.Calls(), 1);
  EXPECT_TRUE(by_chunk.Err().Is(error::kErrorKvShutdown));
  EXPECT_EQ(extent.Calls(), 1);
  EXPECT_TRUE(extent.Err().Is(error::kErrorKvShutdown));
  EXPECT_EQ(backend_->CallCount("ReadBlockIndexLimit"), 0);
}

// The limited read is under way on the executor when the worker stops: its
// answer, refused by the worker, is given where the refusal was met.
TEST_F(RegionIndexQueryTest, LimitedReadWhoseWorkerStoppedIsAnsweredOnce) {
  backend_->StoreEntry(1, 1, ChunkBlock(4, 1));
  // Parks the read inside the backend, so the index and the worker can be taken down while it is
  // still under way.
  backend_->Hold("ReadBlockIndexLimit");
  // The test holds the backend too: the index goes before the read ends.
  std::shared_ptr<IndexBackend> kept_backend = index_->backend();
  Answer<LimitResult> answer;
  loop_->Run([&] {
    index_->QueryDataIndexLimit(5, 0, 3, false, [&answer](common::Error err, LimitResult r) { answer.Set(err, r); });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The read must have reached the backend before anything is torn down; otherwise the test would
  // exercise a query that never started instead of a finished read with nowhere to deliver.
  while (backend_->CallCount("ReadBlockIndexLimit") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(backend_->CallCount("ReadBlockIndexLimit"), 1);
  // The index is dropped on the worker, so this must come before the loop is destroyed. The read
  // is released last, so its answer meets a worker that has already stopped.
  loop_->Run([&] { index_.reset(); });
  loop_.reset();  // the worker stops
  backend_->Release("ReadBlockIndexLimit");
  ASSERT_TRUE(answer.WaitCalled());
  // The stored entry was readable, yet the caller gets the shutdown error with an empty map: the
  // refused hand-back replaces the read's own result.
  EXPECT_TRUE(answer.Err().Is(error::kErrorKvShutdown));
  ASSERT_TRUE(answer.Value());
  EXPECT_TRUE(answer.Value()->empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answer.Calls(), 1);
}

// ---------------------------------------------------------------- by chunk

TEST_F(RegionIndexQueryTest, ChunkQueryListsEveryVersionCacheFirst) {
  // Unlike the range lookups, this query does not reduce an LBA to one version. It lists the write
  // cache from the newest layer down, then the store.
  constexpr uint64_t kA = 21, kB = 22, kC = 23;
  using Keys2 = std::vector<std::pair<uint32_t, int64_t>>;
  using ChunkResult = object::Locations;
  auto query = [&](uint64_t chunk, Answer<ChunkResult>* answer) {
    loop_->Run([&] {
      index_->QueryIndexByChunk(chunk, [answer](const std::vector<object::DataLocation>& locations, common::Error err) {
        answer->Set(err, locations);
      });
    });
    ASSERT_TRUE(answer->WaitCalled());
  };

  // Asked before anything is stored: an unknown chunk is a success with an empty list, not an
  // error.
  Answer<ChunkResult> none;
  query(kA, &none);
  EXPECT_TRUE(none.Err().ok());
  EXPECT_TRUE(none.Value().empty());

  backend_->StoreEntry(3, 1, ChunkBlock(kC, 30));
  backend_->StoreEntry(4, 1, ChunkBlock(kB, 40));
  // LBA 7 into c at v2 (sealed layer) and v5 (mutable); LBA 8 into a at v2,
  // overwritten into b at v5.
  Layers({{{7, 2, kC}, {8, 2, kA}}, {{7, 5, kC}, {8, 5, kB}}});
  Answer<ChunkResult> c;
  query(kC, &c);
  EXPECT_TRUE(c.Err().ok());
  // LBA 7 comes twice, v5 from the mutable layer and then v2 from the sealed one, followed by the
  // store's entry. That one is reported under its region LBA 3, not its chunk LBA 30.
  EXPECT_EQ(Keys(c.Value()), (Keys2{{7, 5}, {7, 2}, {3, 1}}));
  for (const auto& loc : c.Value()) {
    EXPECT_EQ(loc.length, 0u);
    EXPECT_EQ(loc.block.chunk().chunk_id(), kC);
  }
  Answer<ChunkResult> a;
  query(kA, &a);
  // LBA 8 was moved to chunk b at v5, but its v2 entry still refers to chunk a and is still
  // listed.
  EXPECT_EQ(Keys(a.Value()), (Keys2{{8, 2}}));

  backend_->FailNext("QueryIndexByChunk", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  Answer<ChunkResult> failed;
  query(kC, &failed);
  EXPECT_TRUE(failed.Err().Is(error::kErrorSSSlotAlreadyClosed));
  EXPECT_EQ(Keys(failed.Value()), (Keys2{{7, 5}, {7, 2}}));  // what the write cache gave stays
}

// ---------------------------------------------------------------- min / max

TEST_F(RegionIndexQueryTest, WriteCacheExtentKeepsTheNewerLayerOnEqualLbas) {
  // On equal LBAs the newer layer supplies the location, so chunk 1 is expected. An older layer
  // wins when its LBA lies further out: 8 and 30 in the oldest of three layers beat 10 and 20 in
  // the mutable one, which gives chunk 2.
  struct Case {
    std::string name;
    std::vector<std::vector<Entry>> layers;
    uint64_t want_min_chunk, want_max_chunk;
    uint32_t want_min, want_max;
    uint32_t want_min_length;  // the caller's when the mutable layer answers
  };
  const std::vector<Case> cases = {
      {"equal lbas", {{{10, 1, 2}, {20, 1, 2}}, {{10, 1, 1}, {20, 1, 1}}}, 1, 1, 10, 20, 4096},
      {"older layer lower", {{{8, 1, 2}, {30, 1, 2}}, {{10, 1, 3}}, {{10, 1, 1}, {20, 1, 1}}}, 2, 2, 8, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ReleaseWrites();
    loop_->Run([&] { index_.reset(); });
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    Layers(c.layers);
    loop_->Run([&] {
      object::DataLocation min, max;
      // A marker preset by the caller. It survives when the mutable layer supplies the minimum and
      // becomes 0 when an older layer does, as the two cases expect.
      min.length = 4096;
      ASSERT_TRUE(index_->QueryBufferMinLocation(5, &min));
      ASSERT_TRUE(index_->QueryBufferMaxLocation(5, &max));
      EXPECT_EQ(min.lba, c.want_min);
      EXPECT_EQ(min.length, c.want_min_length);
      EXPECT_EQ(min.block.chunk().chunk_id(), c.want_min_chunk);
      EXPECT_EQ(max.lba, c.want_max);
      EXPECT_EQ(max.block.chunk().chunk_id(), c.want_max_chunk);
    });
  }
}

// Computes the smallest and largest LBA over cache and store together. If both hold the same LBA
// the stored location is returned: with LBA 5 at v3 in each, the answer carries chunk 2.
TEST_F(RegionIndexQueryTest, ExtentCombinesCacheAndStoreWithTheStoredOneOnEqualLbas) {
  struct Case {
    std::string name;
    std::vector<Entry> cache;
    std::vector<Entry> stored;
    int64_t version;
    // True restricts the extent to entries at exactly the asked version. At version 3, with 2@1
    // and 6@3 cached and 1@1 and 8@2 stored, both ends are LBA 6; with false, lower versions count
    // too and the ends are 1 and 8.
    bool single;
    int code;
    // Version -1 marks an end for which no location was found; it goes with code -1 when neither
    // source has an entry.
    std::pair<uint32_t, int64_t> want_min, want_max;
    uint64_t want_min_chunk, want_max_chunk;
  };
  // Chunk 1 marks the write cache, chunk 2 the store.
  const std::vector<Case> cases = {
      {"equal: stored", {{5, 3, 1}, {9, 3, 1}}, {{5, 3, 2}, {9, 3, 2}}, 3, false, 0, {5, 3}, {9, 3}, 2, 2},
      {"cache lower and higher", {{4, 3, 1}, {10, 3, 1}}, {{5, 3, 2}, {9, 3, 2}}, 3, false, 0, {4, 3}, {10, 3}, 1, 1},
      {"nothing anywhere", {}, {}, 3, false, -1, {0, -1}, {0, -1}, 0, 0},
      {"cache only", {{6, 2, 1}}, {}, 3, false, 0, {6, 2}, {6, 2}, 1, 1},
      {"store only", {}, {{6, 2, 2}, {7, 1, 2}}, 3, false, 0, {6, 2}, {7, 1}, 2, 2},
      {"single version ignores lower",
       {{2, 1, 1}, {6, 3, 1}},
       {{1, 1, 2}, {8, 2, 2}},
       3,
       true,
       0,
       {6, 3},
       {6, 3},
       1,
       1},
      {"all versions take lower", {{2, 1, 1}, {6, 3, 1}}, {{1, 1, 2}, {8, 2, 2}}, 3, false, 0, {1, 1}, {8, 2}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ReleaseWrites();
    loop_->Run([&] { index_.reset(); });
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    for (const Entry& e : c.stored) backend_->StoreEntry(e.lba, e.version, ChunkBlock(e.chunk, e.lba));
    loop_->Run([&] {
      for (const Entry& e : c.cache) index_->PutDataIndex(At(e), 1);
    });
    Answer<MinMax> answer;
    MinMaxQuery(c.version, c.single, &answer);
    EXPECT_EQ(answer.Err().Code(), c.code);
    const MinMax got = answer.Value();
    EXPECT_EQ(std::make_pair(got.min.lba, got.min.version), c.want_min);
    EXPECT_EQ(std::make_pair(got.max.lba, got.max.version), c.want_max);
    EXPECT_EQ(got.min.block.chunk().chunk_id(), c.want_min_chunk);
    EXPECT_EQ(got.max.block.chunk().chunk_id(), c.want_max_chunk);
    EXPECT_EQ(got.min.length, 0u);
  }
}

TEST_F(RegionIndexQueryTest, ExtentErrors) {
  backend_->StoreEntry(5, 3, ChunkBlock(2, 5));
  // A negative version, or a single-version query at version 0, never
  // reaches the store, whose single-version lookup would stop the process.
  const std::pair<int64_t, bool> refused[] = {{0, true}, {-4, true}, {-4, false}, {-1, false}};
  for (const auto& [version, single] : refused) {
    SCOPED_TRACE(version);
    Answer<MinMax> answer;
    MinMaxQuery(version, single, &answer);
    EXPECT_EQ(answer.Err().Code(), -13000);
    EXPECT_EQ(answer.Value().min.version, -1);
    EXPECT_EQ(answer.Value().max.version, -1);
  }
  // Counts over the whole loop: the four refused queries left both minimum lookups in the store
  // untouched.
  EXPECT_EQ(backend_->CallCount("QuerySingleVersionMinLocation"), 0);
  EXPECT_EQ(backend_->CallCount("QueryMinLocation"), 0);

  // The max lookup fails: the minimum found so far comes back.
  backend_->FailNext("QueryMaxLocation", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  Answer<MinMax> max_failed;
  MinMaxQuery(3, false, &max_failed);
  EXPECT_TRUE(max_failed.Err().Is(error::kErrorSSSlotAlreadyClosed));
  EXPECT_EQ(max_failed.Value().min.lba, 5u);
  EXPECT_EQ(max_failed.Value().max.version, -1);

  backend_->FailNext("QueryMinLocation", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  Answer<MinMax> min_failed;
  MinMaxQuery(3, false, &min_failed);
  EXPECT_TRUE(min_failed.Err().Is(error::kErrorSSSlotAlreadyClosed));
  EXPECT_EQ(min_failed.Value().min.version, -1);
  // Still the single call from the previous step: a failed minimum lookup ends the query before
  // the maximum is asked for.
  EXPECT_EQ(backend_->CallCount("QueryMaxLocation"), 1);
}

// ------------------------------------------------------------ range queries

struct QueryResult {
  RegionIndex::IndexPtr blocks;
  // Tells that the query went on to the database, and it is set even when that read failed.
  bool from_db = false;
};

class RegionIndexRangeQueryTest : public RegionIndexQueryTest {
 protected:
  // Runs QueryDataIndex on the worker and waits for its answer; whether it
  // came before the call returned.
  bool Query(int64_t version, uint32_t lba, uint32_t count, bool bypass, Answer<QueryResult>* answer) {
    bool sync = false;
    loop_->Run([&] {
      index_->QueryDataIndex(version, lba, count, bypass,
                             [answer](common::Error err, RegionIndex::IndexPtr blocks, bool from_db) {
                               answer->Set(err, QueryResult{std::move(blocks), from_db});
                             });
      // Read before the worker task ends, so an answer that is posted back to the worker later
      // cannot be mistaken for a synchronous one.
      sync = answer->Calls() == 1;
    });
    // An EXPECT because gtest's ASSERT macros need a function returning void, and this one returns
    // sync.
    EXPECT_TRUE(answer->WaitCalled());
    return sync;
  }
};

slotdbpb::RegionBlock BlankBlock() {
  slotdbpb::RegionBlock b;
  // Calling the mutable accessor is enough to select the blank alternative of the block; its
  // fields keep their defaults, so byte() reads 0.
  b.mutable_blank();
  return b;
}

TEST_F(RegionIndexRangeQueryTest, DbAskedOnlyForUnresolvedSpan) {
  // Write cache: 100..102, and 101 again at v7; block-index cache: 101 at
  // v5 and 108..109; database: 104 at v3 and 101 at v2.
  Layers({{{100, 2, 1}, {101, 7, 1}, {102, 2, 1}}});
  backend_->SetCacheEntry(101, 5, ChunkBlock(50, 1));
  backend_->SetCacheEntry(108, 4, ChunkBlock(60, 8));
  backend_->SetCacheEntry(109, 4, ChunkBlock(60, 9));
  backend_->StoreEntry(104, 3, ChunkBlock(70, 4));
  backend_->StoreEntry(101, 2, ChunkBlock(70, 1));
  auto counters = std::make_shared<perf::SlotCounters>();
  index_->set_slot_counters(counters);
  Answer<QueryResult> answer;
  EXPECT_FALSE(Query(9, 100, 10, false, &answer));
  ASSERT_TRUE(answer.Err().ok());
  EXPECT_TRUE(answer.Value().from_db);
  // The pair is (first LBA, count). Of 100..109 the write cache settles 100..102 and the
  // block-index cache 108..109, which leaves 103..107, so one read of 5 from 103. The database's
  // own entry for 101 lies outside that span.
  EXPECT_EQ(backend_->ReadBlockIndexRanges(), (std::vector<std::pair<uint32_t, uint32_t>>{{103, 5}}));
  const object::VersionBlocks& got = *answer.Value().blocks;
  // LBAs that no source knows come back as blanks at version 0, so the ten asked LBAs give ten
  // entries.
  EXPECT_EQ(Keys(got),
            (std::vector<std::pair<uint32_t, int64_t>>{
                {100, 2}, {101, 7}, {102, 2}, {103, 0}, {104, 3}, {105, 0}, {106, 0}, {107, 0}, {108, 4}, {109, 4}}));
  EXPECT_EQ(got.at(101).second.chunk().chunk_id(), 1u);  // the write cache's v7, not the cache's v5
  for (uint32_t lba : {103u, 105u, 106u, 107u}) {
    EXPECT_EQ(got.at(lba).second.block_case(), slotdbpb::RegionBlock::kBlank) << lba;
    EXPECT_EQ(got.at(lba).second.blank().byte(), 0u) << lba;
  }
  // 3 from the write cache, 2 added by the cache, 5 left to the database.
  const int64_t now = perf::NowSecond();
  EXPECT_EQ(counters->read_counters.buffer_hits.WindowSum(now), 3);
  EXPECT_EQ(counters->read_counters.cache_hits.WindowSum(now), 2);
  EXPECT_EQ(counters->read_counters.cache_misses.WindowSum(now), 5);
}

// A query that memory can settle answers before the call returns; one that needs the database
// answers later, exactly once. When nothing is found anywhere the map is present but empty, not
// filled with blanks.
TEST_F(RegionIndexRangeQueryTest, SynchronousOnlyWithoutTheDatabase) {
  struct Case {
    std::string name;
    std::vector<Entry> write_cache;
    std::vector<Entry> cache;
    std::vector<Entry> stored;
    bool bypass;
    common::Error db_failure;
    bool want_sync;
    int want_code;
    std::vector<std::pair<uint32_t, int64_t>> want;
    int want_cache_queries;
  };
  const common::Error closed(error::kErrorSSSlotAlreadyClosed);
  const std::vector<Case> cases = {
      {"write cache answers all", {{1, 1, 1}, {2, 1, 1}}, {}, {}, false, {}, true, 0, {{1, 1}, {2, 1}}, 0},
      {"cache completes", {{1, 1, 1}}, {{2, 1, 2}}, {}, false, {}, true, 0, {{1, 1}, {2, 1}}, 1},
      {"nothing stored anywhere", {}, {}, {}, false, {}, false, 0, {}, 1},
      {"bypass never asks the cache", {{1, 1, 1}}, {{2, 1, 2}}, {{2, 1, 3}}, true, {}, false, 0, {{1, 1}, {2, 1}}, 0},
      {"database failure keeps the memory answer",
       {{1, 1, 1}},
       {},
       {{2, 1, 3}},
       false,
       closed,
       false,
       -13122,
       {{1, 1}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_->Run([&] { index_.reset(); });
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
    loop_->Run([&] {
      for (const Entry& e : c.write_cache) index_->PutDataIndex(At(e), 1);
    });
    for (const Entry& e : c.cache) backend_->SetCacheEntry(e.lba, e.version, ChunkBlock(e.chunk, e.lba));
    for (const Entry& e : c.stored) backend_->StoreEntry(e.lba, e.version, ChunkBlock(e.chunk, e.lba));
    if (!c.db_failure.ok()) backend_->FailNext("ReadBlockIndex", {c.db_failure});
    Answer<QueryResult> answer;
    // In the bypass case the cache and the store hold LBA 2 at the same version, so the keys
    // cannot tell them apart. The count of zero cache queries below is what proves the bypass.
    EXPECT_EQ(Query(5, 1, 2, c.bypass, &answer), c.want_sync);
    EXPECT_EQ(answer.Err().Code(), c.want_code);
    EXPECT_EQ(answer.Value().from_db, !c.want_sync);
    ASSERT_TRUE(answer.Value().blocks);
    EXPECT_EQ(Keys(*answer.Value().blocks), c.want);
    EXPECT_EQ(backend_->CallCount("QueryCacheBlockIndex"), c.want_cache_queries);
    EXPECT_EQ(backend_->CallCount("ReadBlockIndex"), c.want_sync ? 0 : 1);
    EXPECT_EQ(answer.Calls(), 1);
  }
}

TEST_F(RegionIndexRangeQueryTest, BadStoredEntryFailsTheReadNotTheProcess) {
  // LBA 1 is settled by the write cache, so the database is asked for LBA 2 and meets the bad
  // entry there.
  loop_->Run([&] { index_->PutDataIndex(At({1, 1, 1}), 1); });
  backend_->StoreEntry(2, 1, ChunkBlock(0, 2));  // chunk id 0 is no location
  test::LogCapture logs;
  Answer<QueryResult> answer;
  Query(5, 1, 2, false, &answer);
  EXPECT_EQ(answer.Err().Code(), -13116);
  EXPECT_TRUE(answer.Value().from_db);
  EXPECT_TRUE(test::HasRecord(logs.Take(), 4, "region=9 lba=2 version=1: index entry with chunk id 0"));

  // The deferred read of the index-read entry point fails the same way and
  // leaves the caller's map alone.
  object::VersionBlocks out;
  RegionIndex::ReadFromDB read;
  loop_->Run([&] { EXPECT_EQ(index_->RangeDataIndexBypassCache(1, 2, 5, &out, &read), 0u); });
  ASSERT_TRUE(read);
  object::VersionBlocks target;
  // A marker outside the asked range 1..2. Finding it unchanged and alone after the failure shows
  // that the read neither cleared the map nor left a partial result in it.
  target[7] = {1, BlankBlock()};
  EXPECT_EQ(read(&target).Code(), -13116);
  EXPECT_EQ(Keys(target), (std::vector<std::pair<uint32_t, int64_t>>{{7, 1}}));
}

TEST_F(RegionIndexRangeQueryTest, BypassCacheRangeDefersOnlyWhatTheWriteCacheLacks) {
  loop_->Run([&] {
    index_->PutDataIndex(At({1, 2, 1}), 1);
    index_->PutDataIndex(At({2, 2, 1}), 1);
  });
  backend_->StoreEntry(3, 1, ChunkBlock(5, 3));
  backend_->StoreEntry(1, 1, ChunkBlock(5, 1));
  backend_->SetCacheEntry(3, 1, ChunkBlock(6, 3));

  object::VersionBlocks out;
  RegionIndex::ReadFromDB read;
  // The arguments here are lba, count, version, unlike QueryIndex (lba, version, count) and
  // QueryDataIndex (version, lba, count). They are plain integers, so a swapped order may well
  // compile. With both LBAs in the write cache the call returns 2 and sets no deferred read.
  loop_->Run([&] { EXPECT_EQ(index_->RangeDataIndexBypassCache(1, 2, 5, &out, &read), 2u); });
  EXPECT_FALSE(read);
  EXPECT_EQ(Keys(out), (std::vector<std::pair<uint32_t, int64_t>>{{1, 2}, {2, 2}}));

  object::VersionBlocks untouched;
  untouched[9] = {1, BlankBlock()};
  // LBA 3 is not in the write cache, so the call returns 0 and leaves the map alone, even though
  // LBAs 1 and 2 were found. Those two reach the caller through the deferred read.
  loop_->Run([&] { EXPECT_EQ(index_->RangeDataIndexBypassCache(1, 3, 5, &untouched, &read), 0u); });
  ASSERT_TRUE(read);
  EXPECT_EQ(Keys(untouched), (std::vector<std::pair<uint32_t, int64_t>>{{9, 1}}));
  object::VersionBlocks filled;
  ASSERT_TRUE(read(&filled).ok());  // off the worker, as the slot service runs it
  EXPECT_EQ(Keys(filled), (std::vector<std::pair<uint32_t, int64_t>>{{1, 2}, {2, 2}, {3, 1}}));
  EXPECT_EQ(filled.at(3).second.chunk().chunk_id(), 5u);  // the database's, never the cache's
  EXPECT_EQ(backend_->CallCount("QueryCacheBlockIndex"), 0);
  // One read of one LBA: the deferred read carries the write-cache hits with it and asks the
  // database just for the gap at LBA 3.
  EXPECT_EQ(backend_->ReadBlockIndexRanges(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}}));
}

TEST_F(RegionIndexRangeQueryTest, ByCacheRangeCountsWhereEntriesCameFrom) {
  loop_->Run([&] { index_->PutDataIndex(At({1, 2, 1}), 1); });
  backend_->SetCacheEntry(1, 1, ChunkBlock(6, 1));
  backend_->SetCacheEntry(2, 1, ChunkBlock(6, 2));
  object::VersionBlocks out;
  RegionIndex::CacheCounter counter;
  // Covers LBAs 1..4 at version 5: LBA 1 from the write cache at v2, ahead of the cache's v1, LBA
  // 2 from the block-index cache, and 3 and 4 missing. That gives counts 1, 1 and 2. The gaps are
  // neither filled with blanks nor looked up in the database.
  loop_->Run([&] { index_->RangeDataIndexByCache(1, 4, 5, &out, &counter); });
  EXPECT_EQ(Keys(out), (std::vector<std::pair<uint32_t, int64_t>>{{1, 2}, {2, 1}}));
  EXPECT_EQ(counter.buffer_hints, 1u);
  EXPECT_EQ(counter.cache_hints, 1u);
  EXPECT_EQ(counter.cache_misses, 2u);
  EXPECT_EQ(backend_->CallCount("ReadBlockIndex"), 0);

  // Answered by the write cache alone: the caller's other counts stay.
  RegionIndex::CacheCounter preset{0, 7, 7};
  loop_->Run([&] { index_->RangeDataIndexByCache(1, 1, 5, &out, &preset); });
  // The same map is reused, and LBA 2 from the previous call is gone: this entry point replaces
  // the contents instead of adding to them.
  EXPECT_EQ(Keys(out), (std::vector<std::pair<uint32_t, int64_t>>{{1, 2}}));
  EXPECT_EQ(preset.buffer_hints, 1u);
  EXPECT_EQ(preset.cache_hints, 7u);
  EXPECT_EQ(preset.cache_misses, 7u);
}

// The arguments are first LBA, count and map. For 10..13 with 11 and 13 present, 10 and 12 are
// added as blanks at version 0. An empty map stays empty, so "nothing found" remains
// distinguishable from "found with gaps".
TEST(CheckVersionBlocksTest, FillsBlanksOnlyAroundSomethingFound) {
  object::VersionBlocks empty;
  CheckVersionBlocks(10, 4, &empty);
  EXPECT_TRUE(empty.empty());

  object::VersionBlocks two;
  two[11] = {3, ChunkBlock(1, 1)};
  two[13] = {4, ChunkBlock(1, 2)};
  CheckVersionBlocks(10, 4, &two);
  EXPECT_EQ(Keys(two), (std::vector<std::pair<uint32_t, int64_t>>{{10, 0}, {11, 3}, {12, 0}, {13, 4}}));
  EXPECT_EQ(two.at(12).second.block_case(), slotdbpb::RegionBlock::kBlank);
}

TEST(CheckVersionBlocksTest, AnswerThatCannotBeALocationStopsTheProcess) {
  object::VersionBlocks chunk0;
  chunk0[10] = {1, ChunkBlock(0, 1)};
  TOLM_EXPECT_DEATH_OUTPUT(CheckVersionBlocks(10, 1, &chunk0), "lba_block.chunk\\(\\).chunk_id\\(\\)");
  // Asked for one LBA starting at 10, but the map also holds 20, so its size exceeds the count and
  // the size check stops the process.
  object::VersionBlocks outside;
  outside[10] = {1, ChunkBlock(1, 1)};
  outside[20] = {1, ChunkBlock(1, 2)};
  TOLM_EXPECT_DEATH_OUTPUT(CheckVersionBlocks(10, 1, &outside), "blocks->size\\(\\)");
  // The same answers from the slot database only fail the read.
  EXPECT_EQ(CheckStoredVersionBlocks(9, 10, 1, &chunk0).Code(), -13116);
  EXPECT_EQ(CheckStoredVersionBlocks(9, 10, 1, &outside).Code(), -13116);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
