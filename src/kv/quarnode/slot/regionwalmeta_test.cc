/*
 * Checks RegionWALMeta against a slot database, a running I/O worker and the process's slot writer
 * threads. Tests plant a region record and chunk lists directly through slotdb_, build the meta
 * with MakeMeta, run appends on the worker, and then read the database back to see what was
 * stored. The error code, the thread that ran done and the stored sequence number are checked
 * together, as each shows a different step of the commit. Clock, space cache and index backend are
 * replaced where a test needs exact values or failures.
 */
#include "kv/quarnode/slot/regionwalmeta.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_pool/pool.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/fake_chunk_info.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::WalWorkerLoop;

constexpr int64_t kRegion = 41;

enum class State { kNone, kCreation, kNormal, kDeleted };

struct Answer {
  int code = 0;
  // Starts at -2 so that an answer never given differs from -1, the index seen when done runs on a
  // writer thread.
  int worker = -2;  // the I/O worker index done ran on
};

// A region's meta over a real slot database, with one I/O worker and the
// slot writers.
class RegionWALMetaTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    clsn_ = std::make_shared<region::ConsistentLsn>();
    // Make also sets backend_, through which the checkpoint test plants a stored value and a
    // failing read.
    index_ = std::make_shared<region::RegionIndex>(test::FakeIndexBackend::Make(kRegion, &backend_),
                                                   test::WithProcessThreads(region::RegionIndexOptions()));
  }
  void TearDown() override {
    // The meta goes first, then the worker, and the base fixture is torn down last, since the meta
    // holds its slot database.
    meta_.reset();
    loop_.reset();
    test::SlotDbTest::TearDown();
  }

  void MakeMeta(RegionWALMeta::Options options = RegionWALMeta::Options(), uint64_t writer = 0) {
    // A test that sets only a clock or a space cache still gets real slot writers; without this
    // its appends would have no writer to run on.
    if (options.threads.slot_writer == nullptr) options.threads = test::ProcessThreads();
    meta_ = std::make_shared<RegionWALMeta>(kRegion, WalWorkerLoop::kWorkerKey, writer, clsn_, index_, slotdb_,
                                            std::move(options));
  }

  // A normal record is one with neither mark, so kNormal sets nothing beyond the common fields;
  // kNone leaves the database without a record.
  void StoreMeta(State state) {
    if (state == State::kNone) return;
    slotdbpb::RegionMeta m;
    m.set_slot_sn(kSlot);
    m.set_region_sn(kRegion);
    m.set_region_size(1 << 20);
    if (state == State::kCreation) m.mutable_creation();
    if (state == State::kDeleted) m.mutable_deleted()->set_deleted(true);
    ASSERT_EQ(0, slotdb_->WriteRegionMeta(m).Code());
  }

  // The inverse of StoreMeta. A failed read of whatever kind counts as kNone, so a test expecting
  // another state fails on it.
  State StoredState() {
    slotdbpb::RegionMeta m;
    if (!slotdb_->ReadRegionMeta(kRegion, &m).ok()) return State::kNone;
    if (m.has_creation()) return State::kCreation;
    return m.has_deleted() ? State::kDeleted : State::kNormal;
  }

  // Appends on the region's worker and waits for done.
  Answer Append(std::vector<uint64_t> ids) {
    // The promise is shared with the callback, which runs later on another thread. The final get()
    // blocks until then, so callers can inspect the database as soon as Append returns.
    auto p = std::make_shared<std::promise<Answer>>();
    loop_->Run([this, ids = std::move(ids), p]() mutable {
      meta_->AppendChunkList(std::move(ids), [p](int code) {
        p->set_value({code, scheduler::IoWorker::GetTlsIndex()});
      });
    });
    return p->get_future().get();
  }

  // With no stored list this gives an empty vector and sequence 0, not the initial -1, because the
  // read overwrites max_seq.
  std::pair<std::vector<uint64_t>, int64_t> Stored() {
    std::vector<uint64_t> ids;
    int64_t max_seq = -1;
    EXPECT_EQ(0, slotdb_->ReadChunkList(kRegion, 0, &ids, &max_seq).Code());
    return {ids, max_seq};
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  std::shared_ptr<region::ConsistentLsn> clsn_;
  test::FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<region::RegionIndex> index_;
  std::shared_ptr<RegionWALMeta> meta_;
};

using Ids = std::vector<uint64_t>;

TEST_F(RegionWALMetaTest, AppendsTakeTheNextSequencesAndAnswerOnTheWorker) {
  StoreMeta(State::kCreation);
  // Sequence 1 stands for the creation-time list, so the counter starts at 1 and the three appends
  // below get 2, 3 and 4.
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {10}).Code());
  MakeMeta();
  ASSERT_EQ(0, meta_->InitChunkListSeq(1));
  for (uint64_t id : {20, 30, 40}) {
    const Answer a = Append({id});
    EXPECT_EQ(0, a.code);
    EXPECT_EQ(static_cast<int>(WalWorkerLoop::kWorkerKey), a.worker);
  }
  EXPECT_EQ(Stored(), std::make_pair(Ids{10, 20, 30, 40}, int64_t{4}));
  EXPECT_EQ(State::kNormal, StoredState());
  // Init never lowers the counter.
  EXPECT_EQ(0, meta_->InitChunkListSeq(2));
  // Had Init lowered the counter to 2, this append would have taken 3 and the stored maximum would
  // have stayed at 4.
  EXPECT_EQ(0, Append({50}).code);
  EXPECT_EQ(5, Stored().second);
}

TEST_F(RegionWALMetaTest, UninitialisedCounterAnswersEveryCallAndStoresNothing) {
  StoreMeta(State::kCreation);
  MakeMeta();
  for (int i = 0; i < 2; ++i) {
    // 1 stands for no answer yet. Checking it inside the worker's task, right after the call,
    // proves that done ran before AppendChunkList returned.
    int code = 1;
    bool inline_answer = false;
    loop_->Run([&] {
      meta_->AppendChunkList({7}, [&code](int c) { code = c; });
      inline_answer = code != 1;
    });
    EXPECT_TRUE(inline_answer) << i;
    EXPECT_EQ(-13132, code) << i;
  }
  // The second round gives the same error as the first, so the failed call did not move the
  // counter from -1 to a usable number.
  EXPECT_EQ(Stored(), std::make_pair(Ids{}, int64_t{0}));
  EXPECT_EQ(State::kCreation, StoredState());
}

// A slot writer that refuses the commit (its pool stopped while the server
// stops) does not stop the process: the caller hears the refusal at once,
// on its worker, and nothing is stored. A writer index the pool has no
// thread for is refused as a stopped pool refuses.
TEST_F(RegionWALMetaTest, RefusedCommitIsAnsweredAndStoresNothing) {
  StoreMeta(State::kCreation);
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {10}).Code());
  MakeMeta(RegionWALMeta::Options(), uint64_t{1} << 20);
  ASSERT_EQ(0, meta_->InitChunkListSeq(1));
  int calls = 0;
  Answer got;
  loop_->Run([&] {
    meta_->AppendChunkList({20}, [&](int code) {
      ++calls;
      got = {code, scheduler::IoWorker::GetTlsIndex()};
    });
  });
  // The callback captures locals by reference, which works here because the refusal is answered
  // inside the call, before Run returns.
  EXPECT_EQ(1, calls);
  EXPECT_EQ(-error::kErrorKvShutdown, got.code);
  EXPECT_EQ(static_cast<int>(WalWorkerLoop::kWorkerKey), got.worker);
  EXPECT_EQ(Stored(), std::make_pair(Ids{10}, int64_t{1}));
  EXPECT_EQ(State::kCreation, StoredState());
}

// The worker stops while the commit is written: the answer it refuses is
// given on the writer's thread, once.
TEST_F(RegionWALMetaTest, CommitWhoseWorkerStoppedIsAnsweredOnce) {
  StoreMeta(State::kCreation);
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {10}).Code());
  MakeMeta();
  ASSERT_EQ(0, meta_->InitChunkListSeq(1));
  // The blocker runs before the commit is queued: the commit's high
  // priority would pass a blocker still waiting in the queue.
  std::promise<void> unblock;
  std::shared_future<void> blocked = unblock.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  // Writer 0 is also MakeMeta's default, so the blocker occupies the very thread the commit will
  // need.
  ASSERT_EQ(0, common::threadpool::SubmitAsync(executor::GetSlotWriter(), 0, [blocked, started] {
              started->set_value();
              blocked.wait();
            }));
  running.wait();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto answer = std::make_shared<std::promise<Answer>>();
  loop_->Run([&] {
    meta_->AppendChunkList({20}, [calls, answer](int code) {
      // Each call is counted, but only the first sets the promise, since a second set_value would
      // throw and hide the count.
      if (calls->fetch_add(1) == 0) answer->set_value({code, scheduler::IoWorker::GetTlsIndex()});
    });
  });
  loop_.reset();  // the worker stops; the commit waits behind the blocker
  unblock.set_value();
  std::future<Answer> got = answer->get_future();
  ASSERT_EQ(std::future_status::ready, got.wait_for(std::chrono::seconds(10)));
  const Answer a = got.get();
  EXPECT_EQ(-error::kErrorKvShutdown, a.code);
  // -1 shows that done ran outside an I/O worker.
  EXPECT_EQ(-1, a.worker);
  // Leaves time for a wrongly repeated answer to arrive before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1, calls->load());
  EXPECT_EQ(Stored(), std::make_pair(Ids{10, 20}, int64_t{2}));  // written before the refusal
}

TEST_F(RegionWALMetaTest, EmptyListConsumesItsNumberAndCommitsNormal) {
  StoreMeta(State::kCreation);
  MakeMeta();
  meta_->InitChunkListSeq(1);
  // Takes number 2. No list record is written for an empty list, so the stored maximum is still 0,
  // yet the region record is committed as normal.
  EXPECT_EQ(0, Append({}).code);
  EXPECT_EQ(Stored(), std::make_pair(Ids{}, int64_t{0}));
  EXPECT_EQ(State::kNormal, StoredState());
  // Gets 3, not 2: the empty append used up its number.
  EXPECT_EQ(0, Append({9}).code);
  EXPECT_EQ(Stored(), std::make_pair(Ids{9}, int64_t{3}));
}

TEST_F(RegionWALMetaTest, LoadKeepsTheStoredOrderAcrossAGap) {
  StoreMeta(State::kNormal);
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 1, {1, 11}).Code());
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 2, {2}).Code());
  // Number 3 is left out, as an append that failed or was empty would leave it. The load must set
  // the counter to the highest stored number, 4, and not to the count of lists, 3, so the append
  // below gets 5.
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 4, {4}).Code());
  MakeMeta();
  Ids ids{99};  // appended to
  ASSERT_EQ(0, meta_->LoadChunkList(&ids));
  EXPECT_EQ((Ids{99, 1, 11, 2, 4}), ids);
  EXPECT_EQ(0, Append({5}).code);
  EXPECT_EQ(5, Stored().second);
}

TEST_F(RegionWALMetaTest, LoadWithoutAList) {
  struct Case {
    State state;
    int code;
    int logs;  // lines naming the region
  };
  const Case cases[] = {
      {State::kCreation, 0, 0},
      {State::kDeleted, 0, 0},
      {State::kNone, -13153, 0},
      {State::kNormal, -13132, 1},  // a damaged region fails its open, the process lives
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    // Removes the record of the previous case, which would otherwise still be there for kNone,
    // where StoreMeta writes nothing.
    ASSERT_EQ(0, slotdb_->DeleteRegionMeta(kRegion).Code());
    StoreMeta(c.state);
    MakeMeta();
    test::ScopedLogCapture capture;
    Ids ids;
    EXPECT_EQ(c.code, meta_->LoadChunkList(&ids));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(c.logs, test::CountLogs(capture.Records(), "region=41 is normal but has no log chunk list"));
    // The counter stays uninitialised.
    int code = 1;
    // No stored list was found in these cases, so LoadChunkList must not have touched the counter,
    // whichever code it returned. The answer comes inside the call, so reading code after Run is
    // enough.
    loop_->Run([&] { meta_->AppendChunkList({1}, [&code](int c2) { code = c2; }); });
    EXPECT_EQ(-13132, code);
  }
}

TEST_F(RegionWALMetaTest, FailedMetaWriteKeepsCreationForTheNextAppend) {
  StoreMeta(State::kCreation);
  MakeMeta();
  meta_->InitChunkListSeq(1);
  // An empty list writes no record, so the meta write is the one that fails.
  env_->fault().FailAppendsAfter(0);
  // The append takes number 2 and fails on the region record, so the cached copy must keep its
  // creation mark too.
  EXPECT_NE(0, Append({}).code);
  HealAndReopen();
  EXPECT_EQ(State::kCreation, StoredState());
  // Succeeds with number 3 and retries the change to normal. Had the failed commit already cleared
  // the mark in the cache, this append would skip the write and the stored record would stay in
  // creation.
  EXPECT_EQ(0, Append({8}).code);
  EXPECT_EQ(State::kNormal, StoredState());
  EXPECT_EQ(Stored(), std::make_pair(Ids{8}, int64_t{3}));
}

TEST_F(RegionWALMetaTest, SlowCommitIsLogged) {
  StoreMeta(State::kCreation);
  struct Case {
    int64_t elapsed_ms;
    int logs;
  };
  // The limit is 500 ms and is exclusive: 501 is logged, 500 is not.
  const Case cases[] = {{501, 1}, {700, 1}, {500, 0}, {300, 0}};
  // Each case starts the counter 5 higher, so the expected next_seq values are 11, 16, 21 and 26
  // and a log line can be matched to its own case.
  int64_t seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    auto calls = std::make_shared<std::atomic<int>>(0);
    RegionWALMeta::Options options;
    // The first reading is the start time, 1000, and later ones are the end time. The call count
    // is shared because the commit work holds its own copy of this function; a separate count per
    // copy would return 1000 twice and give an elapsed time of 0.
    options.now_ms = [calls, c] { return calls->fetch_add(1) == 0 ? int64_t{1000} : 1000 + c.elapsed_ms; };
    MakeMeta(std::move(options));
    meta_->InitChunkListSeq(seq);
    test::ScopedLogCapture capture;
    EXPECT_EQ(0, Append({3}).code);
    EXPECT_EQ(c.logs,
              test::CountLogs(capture.Records(), "region=41 append chunk list next_seq=" + std::to_string(seq + 1) +
                                                     " too slow " + std::to_string(c.elapsed_ms) + " ms"));
    EXPECT_EQ(c.logs, test::CountLogs(capture.Records(), "too slow"));
    seq += 5;
  }
}

TEST_F(RegionWALMetaTest, CheckPointCarriesTheApplyLsn) {
  slotdbpb::CheckPoint stored;
  stored.set_chunk_id(77);
  // Differs from the apply LSN of 42 set below, so the test can tell which of the two
  // GetCheckPoint returns.
  stored.set_lsn(5);
  backend_->SetStoredCheckPoint(stored);
  clsn_->StoreApplyLsn(42);
  MakeMeta();
  uint64_t chunk = 0;
  int64_t lsn = 0;
  // A failed load leaves both outputs alone.
  backend_->FailNext("ReadCheckPoint", {common::Error(error::kErrorSSRegionNotFound)});
  EXPECT_EQ(-13153, meta_->GetCheckPoint(&chunk, &lsn));
  EXPECT_EQ(0u, chunk);
  EXPECT_EQ(0, lsn);
  // FailNext affected one read only, so this call reaches the stored checkpoint: chunk 77 from the
  // index, LSN 42 from clsn_.
  ASSERT_EQ(0, meta_->GetCheckPoint(&chunk, &lsn));
  EXPECT_EQ(77u, chunk);
  EXPECT_EQ(42, lsn);
  EXPECT_EQ(kRegion, meta_->user_tag()->region_sn);
}

store::cc::PoolInfo StorePool(uint32_t id, int32_t type, uint32_t available) {
  store::cc::PoolInfo p;
  p.pool_id = id;
  p.pool_type = type;
  p.available_capacity = available;
  return p;
}

TEST_F(RegionWALMetaTest, DataPoolComesFromTheSpaceCache) {
  test::FakeChunkInfo::Get().Reset();
  test::FakeChunkInfo::Get().pools = {StorePool(1, 1, 10), StorePool(7, 3, 50)};
  communal::chunk::SetTlsClient(std::make_shared<test::FakeInfoChunkClient>());
  SpaceCache::Hooks hooks;
  hooks.now_ms = [] { return int64_t{1000}; };
  // Runs posted work at once on the calling thread, so the cache has answered by the time
  // GetDataPool returns and got can be captured by reference.
  hooks.post = [](size_t, std::function<void()> fn) {
    fn();
    return true;
  };
  struct Case {
    uint32_t meta_pool;
    uint32_t data_pool;
    std::pair<int, int> want;  // (code, pool)
  };
  // The first case names pools the store has and gets data pool 7. The second names none it knows
  // and expects code -22 with pool 0.
  const Case cases[] = {{1, 7, {0, 7}}, {9, 8, {-22, 0}}};  // pools 8 and 9 are not in the store
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_pool);
    auto cache = std::make_shared<SpaceCache>(hooks);
    slotmasterpb::SpaceConfig config;
    config.set_version(1);
    config.set_space_name("space");
    config.set_meta_pool_id(c.meta_pool);
    config.add_data_pools(c.data_pool);
    cache->set_space_config(config);
    RegionWALMeta::Options options;
    // Options takes a raw pointer and does not own the cache, so the cache must outlive the
    // GetDataPool call below.
    options.space_cache = cache.get();
    MakeMeta(std::move(options));
    // Starts at values neither case expects, so a callback that never ran would fail the
    // comparison.
    std::pair<int, int> got{1, -1};
    meta_->GetDataPool([&got](int code, int pool) { got = {code, pool}; });
    EXPECT_EQ(c.want, got);
  }
  // Drops the client set for this thread above, so the fake does not stay in place for tests that
  // run after this one.
  communal::chunk::DestroyTls();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
