// The slot service's index reads and repairs, over regions with a fake index backend.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "kv/quarnode/testing/slot_service_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::FakeRegions;
using test::SlotServiceTest;
using test::SlotTables;

// What an index operation answered, and where: the code, the entries and the
// thread (the worker index, -1 off the workers), once per operation.
struct IndexAnswer {
  // The defaults are values no answer in the tables has: codes there are 0 or negative, and the
  // worker is -1 or higher. An entry left untouched therefore fails a comparison instead of
  // passing by chance.
  int calls = 0;
  int code = 1;
  int worker = -2;
  std::string entries;
};

class IndexAnswers {
 public:
  // Notifies under the lock: a waiter that returns may destroy this at once,
  // while an answering thread is still inside notify_all.
  void Add(int tag, int code, const std::string& entries = {}) {
    std::lock_guard<std::mutex> l(mu_);
    IndexAnswer& a = answers_[tag];
    // A second answer overwrites the code, worker and entries of the first, so this count is what
    // gives a double answer away.
    ++a.calls;
    a.code = code;
    // Read here because Add runs in the service's callback: the index belongs to the answering
    // thread, not to the test thread that later calls Wait.
    a.worker = scheduler::IoWorker::GetTlsIndex();
    a.entries = entries;
    cv_.notify_all();
  }
  // Blocks with no timeout until the tag has its first answer, and returns a copy taken under the
  // lock. Asking before the answer is fine: operator[] creates an entry with calls 0 and the
  // predicate keeps waiting. A second answer may still come later, which is why the tests ask
  // Calls again at their end.
  IndexAnswer Wait(int tag) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return answers_[tag].calls > 0; });
    return answers_[tag];
  }
  // Does not block; a tag that has no answer yet counts 0.
  int Calls(int tag) {
    std::lock_guard<std::mutex> l(mu_);
    return answers_[tag].calls;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, IndexAnswer> answers_;  // guarded by mu_
};

// Renders each entry as "lba@version:chunk " with a trailing space, chunk 0 standing for a block
// without one: LBA 4 at version 2 in chunk 8 gives "4@2:8 ". No entries give the empty string. The
// order is the container's own, and the expected strings list the LBAs ascending.
std::string Entries(const RegionIndexEntries& blocks) {
  std::string s;
  for (const auto& [lba, vb] : blocks) {
    s += fmt::format("{}@{}:{} ", lba, vb.first, vb.second.has_chunk() ? vb.second.chunk().chunk_id() : 0);
  }
  return s;
}

using test::ChunkBlock;

// Slot 1 on worker 1 with region 11 (1 MiB) whose index runs over a fake
// backend, the slot writers running; the general executor is the test's.
class SlotIndexOpsTest : public SlotServiceTest {
 protected:
  static constexpr int64_t kRegion = 11;

  // The base goes first, since the table calls below already use service_. Region 11 must be in
  // place before a test body runs, as PutInWriteCache and backend_ both depend on it.
  void SetUp() override {
    SlotServiceTest::SetUp();
    // The executors cannot start twice in a process: the process-wide ones.
    ASSERT_TRUE(test::StartProcessExecutorsOnce());
    SlotTables::AddSlot(*service_, 1, 1);
    region_ = IndexRegion(1, kRegion, 1, region::Region::kStateReady, &backend_);
    // Region 13 gets valid metadata and an index like region 11, so its state is the one reason
    // for a refusal. No test looks into its backend, hence the null.
    IndexRegion(1, 13, 1, region::Region::kStateDeleting, nullptr);
  }

  // The base is torn down while the region and the service still exist; the fixture's own
  // references go afterwards. backend_ is a plain pointer to the object handed to the region's
  // index, so it must not be used once that index is gone.
  void TearDown() override {
    SlotServiceTest::TearDown();
    region_.reset();
    service_.reset();
  }

  // Builds a region in steps whose order matters: it is created not open, gets its metadata and
  // index, then the wanted state, and goes into the slot table last, so no lookup can find it half
  // built. The optional backend pointer lets a test script the fake and count its calls.
  std::shared_ptr<region::Region> IndexRegion(int32_t slot, int64_t sn, size_t worker, int state,
                                              test::FakeIndexBackend** backend) {
    auto r = FakeRegions::Get().Make(slot, sn, region::Region::kStateNotOpen);
    r->set_worker_key(worker);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(slot);
    meta.set_region_sn(sn);
    // 1 MiB is 256 blocks of 4096 bytes, LBAs 0 to 255, so offset 1 << 20 is the first one past
    // the end.
    meta.set_region_size(1 << 20);
    EXPECT_EQ(0, r->InitMeta(meta));
    test::FakeIndexBackend* b = nullptr;
    EXPECT_EQ(0, r->InitIndex(std::make_shared<region::RegionIndex>(
                     test::FakeIndexBackend::Make(sn, &b), test::WithProcessThreads(region::RegionIndexOptions()))));
    // Stored straight into the core, so a test can have a region in any state, such as deleting,
    // without going through the transitions to it.
    r->core()->state.store(state);
    SlotTables::AddRegion(*service_, slot, sn, r, worker);
    if (backend != nullptr) *backend = b;
    return r;
  }

  // An entry in the region's write cache (not in the database yet).
  void PutInWriteCache(uint32_t lba, int64_t version, uint64_t chunk) {
    // Runs on worker 1, the region's own worker. The lambda takes the arguments by reference,
    // which relies on OnWorker returning after the task has run; the entry is then in place for
    // the caller's next line.
    OnWorker(1, [&] {
      object::DataLocation at;
      at.lba = lba;
      at.length = 4096;
      at.version = version;
      at.block = ChunkBlock(chunk, lba);
      region_->region_index()->PutDataIndex(at, 1);
      return 0;
    });
  }

  std::shared_ptr<region::Region> region_;
  test::FakeIndexBackend* backend_ = nullptr;
  IndexAnswers answers_;
};

TEST_F(SlotIndexOpsTest, ReadIndexAnswersWhereTheTableSays) {
  // Slot 3 shares worker 1 with slot 1, so a request naming region 11 under slot 3 passes the
  // routing and is refused for the region's slot instead.
  SlotTables::AddSlot(*service_, 3, 1);
  // LBA 2 is in the database and LBA 4 in the write cache alone. The offsets 2 * 4096 and 4 * 4096
  // in the table pick one or the other, and the differing versions and chunks show which source
  // answered.
  backend_->StoreEntry(2, 1, ChunkBlock(7, 0));
  PutInWriteCache(4, 2, 8);
  struct Case {
    const char* what;
    int32_t slot;
    int64_t region;
    int64_t offset;
    int64_t length;
    ReadIndexType type;
    int from_worker;  // -1: off the workers
    int code;
    int answer_worker;
    std::string entries;
  };
  // Without a worker to go to, or from a wrong worker, the answer comes on the calling thread: -1
  // or 0. The other refusals come on worker 1. The range rows fail one check each: 4097 leaves
  // remainder 1, length -4096 is aligned but negative, offset 1 << 20 equals the region size, and
  // 4096 + (1 << 20) ends one block past it.
  const Case cases[] = {
      {"slot not held, off the workers", 7, kRegion, 0, 4096, kReadIndexMeta, -1, -13151, -1, ""},
      {"another worker's slot", 1, kRegion, 0, 4096, kReadIndexMeta, 0, -13103, 0, ""},
      {"region sn 0", 1, 0, 0, 4096, kReadIndexCacheMeta, -1, -13000, 1, ""},
      {"deleting", 1, 13, 0, 4096, kReadIndexDbMeta, -1, -13157, 1, ""},
      {"cache: unaligned offset", 1, kRegion, 4097, 4096, kReadIndexCacheMeta, -1, -13160, 1, ""},
      {"cache: unaligned length", 1, kRegion, 4096, 100, kReadIndexCacheMeta, -1, -13161, 1, ""},
      {"cache: negative length", 1, kRegion, 4096, -4096, kReadIndexCacheMeta, -1, -13000, 1, ""},
      {"db: past the region", 1, kRegion, 1 << 20, 4096, kReadIndexDbMeta, -1, -13158, 1, ""},
      {"db: longer than the region", 1, kRegion, 4096, 1 << 20, kReadIndexDbMeta, -1, -13159, 1, ""},
      {"cache: the write cache's entry", 1, kRegion, 4 * 4096, 4096, kReadIndexCacheMeta, -1, 0, 1, "4@2:8 "},
      {"db: all in the write cache, at once", 1, kRegion, 4 * 4096, 4096, kReadIndexDbMeta, -1, 0, 1, "4@2:8 "},
      {"db: the stored entry, read off the worker", 1, kRegion, 2 * 4096, 4096, kReadIndexDbMeta, -1, 0, 1, "2@1:7 "},
      {"the region named under slot 3 of its worker", 3, kRegion, 4 * 4096, 4096, kReadIndexCacheMeta, -1, -13153, 1,
       ""},
      {"the same, the index itself", 3, kRegion, 0, 4096, kReadIndexMeta, -1, -13153, 1, ""},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    // Taken before the request, so a refused row can show that it added no query.
    const int queried = backend_->CallCount("QueryCacheBlockIndex");
    // The tag is captured by value because the callback may run after this lambda has returned.
    // The entries are turned into text inside the callback, while the result is certain to exist.
    auto read = [&, t] {
      service_->ReadIndex(c.slot, c.region, 3, c.offset, c.length, c.type,
                          [this, t](int code, const ReadIndexResult& r) { answers_.Add(t, code, Entries(r.blocks)); });
      return 0;
    };
    if (c.from_worker < 0) {
      read();
    } else {
      OnWorker(static_cast<size_t>(c.from_worker), read);
    }
    const IndexAnswer a = answers_.Wait(t);
    EXPECT_EQ(c.code, a.code);
    EXPECT_EQ(c.answer_worker, a.worker);
    EXPECT_EQ(c.entries, a.entries);
    if (c.code != 0) {
      EXPECT_EQ(queried, backend_->CallCount("QueryCacheBlockIndex"));  // the index not reached
    }
  }
  // An empty round trip through worker 1 gives a stray second answer the chance to land before the
  // counts are read.
  OnWorker(1, [] { return 0; });
  for (int t = 0; t < tag; ++t) EXPECT_EQ(1, answers_.Calls(t)) << t;
}

// The console reads the whole of a region of 2^44 bytes (2^32 blocks) from
// the caches or the database: the range is asked window by window instead
// of being cut to its low 32 bits, which left it empty.
TEST_F(SlotIndexOpsTest, ReadIndexOfAWholeRegionOfTheLargestSize) {
  constexpr int64_t kSize = int64_t{1} << 44;
  // The last LBA is the largest 32-bit value, so the exclusive end of the range, 2^32, needs 64
  // bits; cut to 32 it would be 0 and the range empty.
  constexpr uint32_t kLast = 0xFFFFFFFFu;
  // SetUp made the region 1 MiB, for which this read would be out of range. The size is changed on
  // the region's worker so that it cannot race with work running there.
  OnWorker(1, [this] {
    region_->core()->meta.set_region_size(kSize);
    return 0;
  });
  backend_->StoreEntry(5, 1, ChunkBlock(7, 0));
  backend_->StoreEntry((1u << 31) + 2, 1, ChunkBlock(8, 0));  // in the upper window
  PutInWriteCache(kLast, 2, 9);
  struct Case {
    const char* what;
    ReadIndexType type;
    std::string entries;
  };
  // The cache row lacks LBAs 5 and 2^31 + 2 = 2147483650 because those were put into the database
  // alone. The database row still has the last LBA, which merges in from the write cache.
  const Case cases[] = {
      {"caches", kReadIndexCacheMeta, "4294967295@2:9 "},
      {"database", kReadIndexDbMeta, "5@1:7 2147483650@1:8 4294967295@2:9 "},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    // A plain variable is enough: the callback writes it before Add takes the lock, and the test
    // reads it after Wait has held the same lock.
    uint64_t end_lba = 0;
    service_->ReadIndex(1, kRegion, 3, 0, kSize, c.type, [this, t, &end_lba](int code, const ReadIndexResult& r) {
      end_lba = r.end_lba;  // written before the answer is published
      answers_.Add(t, code, Entries(r.blocks));
    });
    const IndexAnswer a = answers_.Wait(t);
    EXPECT_EQ(0, a.code);
    EXPECT_EQ(c.entries, a.entries);
    EXPECT_EQ(uint64_t{1} << 32, end_lba);
  }
}

// An index read's answer is handed to the caller, not copied: the console
// took a copy of a whole region's entries on the slot's worker, and freed
// the walk's own there, which held a read behind it for 145 ms.
TEST_F(SlotIndexOpsTest, AReadsAnswerIsHandedOverNotCopied) {
  backend_->StoreEntry(5, 1, ChunkBlock(7, 0));
  for (const ReadIndexType type : {kReadIndexMeta, kReadIndexDbMeta}) {
    SCOPED_TRACE(static_cast<int>(type));
    std::promise<ReadIndexResult> answered;
    // The callback takes the result by value and moves it on. A const reference here would make
    // the test itself copy the entries and fail the address check below.
    service_->ReadIndex(1, kRegion, 3, 0, 8 * 4096, type,
                        [&answered](int /*code*/, ReadIndexResult r) { answered.set_value(std::move(r)); });
    const ReadIndexResult r = answered.get_future().get();
    // An assertion rather than an expectation, because at(5) would throw on a missing entry.
    ASSERT_EQ(1u, r.blocks.count(5));
    // Compares addresses, not contents: a copy would be equal but lie elsewhere, while moving the
    // container leaves its elements where they are.
    EXPECT_EQ(backend_->AnsweredChunk(5), &r.blocks.at(5).second.chunk());
  }
}

// The console's whole-region read of the block-index cache walks it in
// steps: a task posted to the slot's worker meanwhile runs before the walk
// answers, not after it (a window of 2^31 LBAs held the worker for seconds
// and a 4 KiB read behind it timed out).
TEST_F(SlotIndexOpsTest, AWorkerTaskRunsBetweenTheStepsOfAWholeRegionCacheWalk) {
  OnWorker(1, [this] {
    region_->core()->meta.set_region_size(int64_t{1} << 44);
    return 0;
  });
  backend_->StoreEntry(5, 1, ChunkBlock(7, 0));
  // Each cache query now takes 2 ms, so the walk is still under way when the next task is posted.
  backend_->SetDelay("QueryCacheBlockIndex", std::chrono::milliseconds(2));
  service_->ReadIndex(1, kRegion, 3, 0, int64_t{1} << 44, kReadIndexCacheMeta,
                      [this](int code, const ReadIndexResult& r) { answers_.Add(0, code, Entries(r.blocks)); });
  // The task is posted after the read and returns how many answers it saw. 0 means it ran before
  // the walk had finished; a walk that kept the worker to the end would have made it 1.
  EXPECT_EQ(0, OnWorker(1, [this] { return answers_.Calls(0); }));
  // The point is made, so the rest of the walk may run at full speed.
  backend_->SetDelay("QueryCacheBlockIndex", std::chrono::milliseconds(0));
  const IndexAnswer a = answers_.Wait(0);
  EXPECT_EQ(0, a.code);
  EXPECT_EQ(1, a.worker);
  EXPECT_GT(backend_->CallCount("QueryCacheBlockIndex"), 2);  // more than two windows of 2^31
}

// A limited read with flush sees what the write cache held at the call.
TEST_F(SlotIndexOpsTest, ReadIndexLimitWithFlushAnswersOnceTheWriteCacheIsStored) {
  PutInWriteCache(3, 2, 9);
  // Keeps the flush unfinished in the backend, so that the state in between can be looked at.
  backend_->HoldWrites();
  std::promise<std::string> answer;
  service_->ReadIndexLimit(1, kRegion, 5, 0, true, 10,
                           [&answer](common::Error err, std::shared_ptr<RegionIndexEntries> entries) {
                             answer.set_value(fmt::format("{} {}", err.Code(), entries ? Entries(*entries) : "null"));
                           });
  std::future<std::string> got = answer.get_future();
  // The flush must have reached the backend first. Checked earlier, a read count of 0 would prove
  // nothing, since the service might not have started on the request.
  ASSERT_TRUE(common::test::WaitUntil([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  EXPECT_EQ(0, backend_->CallCount("ReadBlockIndexLimit"));  // the read waits for the layer
  backend_->ReleaseWrites();
  // LBA 3 was in the write cache alone at the call, so finding it here shows that the read ran
  // after the flush had stored it.
  EXPECT_EQ("0 3@2:9 ", got.get());

  // The offset is checked before anything else.
  struct Case {
    int32_t slot;
    int64_t offset;
    int code;
  };
  SlotTables::AddSlot(*service_, 3, 1);
  // -4096 is a multiple of the block size, so its -13000 comes from the sign and not from the
  // alignment. Slot 3 has a valid offset and is refused because region 11 belongs to slot 1.
  for (const Case& c : {Case{1, -4096, -13000}, Case{1, 4097, -13160}, Case{3, 0, -13153}}) {
    std::promise<int> refused;
    service_->ReadIndexLimit(c.slot, kRegion, 5, c.offset, true, 10,
                             [&refused](common::Error err, std::shared_ptr<RegionIndexEntries> entries) {
                               // Checked before the promise is set, so the check is done by the
                               // time the test goes on to the next case.
                               EXPECT_EQ(nullptr, entries);
                               refused.set_value(err.Code());
                             });
    EXPECT_EQ(c.code, refused.get_future().get()) << c.offset;
  }
}

TEST_F(SlotIndexOpsTest, UpdateIndexTable) {
  backend_->StoreEntry(2, 1, ChunkBlock(7, 0));
  struct Case {
    const char* what;
    int64_t region;
    int64_t offset;
    int64_t version;
    uint64_t chunk;
    UpdateIndexType type;
    bool db_fails;
    int code;
    int cache_updates;  // added by the call
    std::string stored;
  };
  // The value is 3 * 2^56 + 70. Cut to 32 bits it would become 70, which the expected string for
  // the last row would not match.
  const uint64_t pooled = (uint64_t{3} << 56) | 70;  // a chunk id above 32 bits stays whole
  // The rows share one backend and build on each other: the stored entry stays 2@1:7 through the
  // failed write, becomes chunk 73 in the next row and the large id in the last, so their order
  // matters. Offset 8192 is LBA 2. The failed row adds no cache update, which shows that the
  // database is written first and the cache after it succeeded.
  const Case cases[] = {
      {"no slot holds the region", 99, 8192, 1, 70, kUpdateIndexMeta, false, -13151, 0, "2@1:7 "},
      {"region being deleted", 13, 8192, 1, 70, kUpdateIndexMeta, false, -13153, 0, "2@1:7 "},
      {"chunk id 0", kRegion, 8192, 1, 0, kUpdateIndexMeta, false, -13000, 0, "2@1:7 "},
      {"negative version", kRegion, 8192, -1, 70, kUpdateIndexMeta, false, -13000, 0, "2@1:7 "},
      {"offset 4097", kRegion, 4097, 1, 70, kUpdateIndexMeta, false, -13160, 0, "2@1:7 "},
      {"past the region", kRegion, 1 << 20, 1, 70, kUpdateIndexMeta, false, -13158, 0, "2@1:7 "},
      {"cache only", kRegion, 8192, 1, 71, kUpdateIndexCacheMeta, false, 0, 1, "2@1:7 "},
      {"failed database write leaves the cache", kRegion, 8192, 1, 72, kUpdateIndexMeta, true, -5, 0, "2@1:7 "},
      {"database only", kRegion, 8192, 1, 73, kUpdateIndexDbMeta, false, 0, 0, "2@1:73 "},
      {"database, then cache", kRegion, 8192, 1, pooled, kUpdateIndexMeta, false, 0, 1, fmt::format("2@1:{} ", pooled)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fails the next database update alone; the rows after this one write successfully again.
    // Error(5) reaches the caller as -5.
    if (c.db_fails) backend_->FailNext("UpdateDataIndex", {common::Error(5)});
    const size_t cache_updates = backend_->CacheUpdates().size();
    std::promise<int> answer;
    service_->UpdateIndex(c.region, c.offset, c.version, c.chunk, 4, c.type,
                          [&answer](common::Error err) { answer.set_value(err.Code()); });
    EXPECT_EQ(c.code, answer.get_future().get());
    EXPECT_EQ(cache_updates + static_cast<size_t>(c.cache_updates), backend_->CacheUpdates().size());
    RegionIndexEntries stored;
    // The backend keys its entries by LBA and version; they are regrouped by LBA so that Entries
    // can print them.
    for (const auto& [key, block] : backend_->Stored()) stored[key.first] = {key.second, block};
    EXPECT_EQ(c.stored, Entries(stored));
  }
}

// kDeleteIndexMeta answers once, after both removals; the database's
// failure is what the caller hears even though the cache removal succeeded.
TEST_F(SlotIndexOpsTest, DeleteIndexAnswersOnceAfterBothRemovals) {
  struct Case {
    const char* what;
    DeleteIndexType type;
    bool db_fails;
    int code;
    int db_deletes;
    int cache_drops;
  };
  // In the second row the cache is dropped although the database fails, so one removal does not
  // depend on the other. The last row fails too, to show that a database-only delete passes its
  // error on without touching the cache.
  const Case cases[] = {
      {"both", kDeleteIndexMeta, false, 0, 1, 1},
      {"both, database fails", kDeleteIndexMeta, true, -13123, 1, 1},
      {"cache only", kDeleteIndexCacheMeta, false, 0, 0, 1},
      {"database only", kDeleteIndexDbMeta, true, -13123, 1, 0},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    if (c.db_fails) backend_->FailNext("DeleteDataIndex", {common::Error(error::kErrorSSSlotUnwritable)});
    const int deletes = backend_->CallCount("DeleteDataIndex");
    const int drops = backend_->CallCount("InvalidateCache");
    // Two pairs go in with one request, yet the table expects at most one call of each removal:
    // the pairs travel together and are not sent one by one.
    service_->DeleteIndex(kRegion, {{2, 1}, {2, 3}}, c.type,
                          [this, t](common::Error err) { answers_.Add(t, err.Code()); });
    // The counters below can be read at once, because the answer comes after both removals. If it
    // came after the first, these checks would race with the second.
    EXPECT_EQ(c.code, answers_.Wait(t).code);
    EXPECT_EQ(deletes + c.db_deletes, backend_->CallCount("DeleteDataIndex"));
    EXPECT_EQ(drops + c.cache_drops, backend_->CallCount("InvalidateCache"));
  }
  // Nothing answers twice.
  OnWorker(1, [] { return 0; });
  for (int t = 0; t < tag; ++t) EXPECT_EQ(1, answers_.Calls(t)) << t;
}

// The cache removals answer after the write cache was flushed.
TEST_F(SlotIndexOpsTest, CacheRemovalsAnswerAfterTheFlush) {
  struct Case {
    const char* what;
    std::function<void(std::function<void(common::Error)>)> call;
    // The backend operation whose counter shows the drop; InvalidRegionCache removes the region's
    // entries through a different one than the other two.
    const char* cache_op;
  };
  const Case cases[] = {
      {"delete, cache only",
       [this](auto done) {
         service_->DeleteIndex(kRegion, {{4, 2}}, kDeleteIndexCacheMeta, std::move(done));
       },
       "InvalidateCache"},
      {"DelCache",
       [this](auto done) {
         service_->DelCache(kRegion, {{4, 2}}, std::move(done));
       },
       "InvalidateCache"},
      {"InvalidRegionCache", [this](auto done) { service_->InvalidRegionCache(kRegion, 1, std::move(done)); },
       "DeleteRegionCache"},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int t = tag++;
    // Put in anew for every row, since the row before flushed it. With an empty write cache there
    // would be no write to hold and the wait below would fail.
    PutInWriteCache(4, 2, 8);
    backend_->HoldWrites();
    const int writes = backend_->CallCount("WriteBlockIndex");
    const int dropped = backend_->CallCount(c.cache_op);
    c.call([this, t](common::Error err) { answers_.Add(t, err.Code()); });
    // From here the flush is known to be stuck in the backend, so the two checks that follow look
    // at a request that is really waiting: no answer yet, and nothing dropped.
    ASSERT_TRUE(common::test::WaitUntil([&] { return backend_->CallCount("WriteBlockIndex") == writes + 1; }));
    EXPECT_EQ(0, answers_.Calls(t));
    EXPECT_EQ(dropped, backend_->CallCount(c.cache_op));
    backend_->ReleaseWrites();
    EXPECT_EQ(0, answers_.Wait(t).code);
    // One drop, and after the flush: dropped earlier, the cache could be filled again by the
    // entries still being written.
    EXPECT_EQ(dropped + 1, backend_->CallCount(c.cache_op));
  }

  // Nothing to drop: answered without a flush.
  std::promise<int> empty;
  const int writes = backend_->CallCount("WriteBlockIndex");
  service_->DelCache(kRegion, {}, [&empty](common::Error err) { empty.set_value(err.Code()); });
  EXPECT_EQ(0, empty.get_future().get());
  EXPECT_EQ(writes, backend_->CallCount("WriteBlockIndex"));

  // No slot, no worker, no region.
  struct Refusal {
    const char* what;
    std::function<void(std::function<void(common::Error)>)> call;
    int code;
    const char* line;
  };
  // Each row pairs the caller's code with the logged line, and the two can differ: for the region
  // being deleted the caller hears -13153 while the log keeps the state's own -13157. With no slot
  // found for region 99, the log prints slot_sn=0. Slot 3 is added inside its row, just before the
  // call that needs it.
  const Refusal refusals[] = {
      {"DelCache, no slot holds the region",
       [this](auto done) {
         service_->DelCache(99, {{1, 1}}, std::move(done));
       },
       -13151, "DelCacheMeta, get region slot error, sn=99"},
      {"InvalidRegionCache, slot not held",
       [this](auto done) { service_->InvalidRegionCache(kRegion, 7, std::move(done)); }, -13151,
       "invalid region cache iowork error, region_sn=11, slot_sn=7, error=not found iowork"},
      {"InvalidRegionCache, region not there",
       [this](auto done) { service_->InvalidRegionCache(12, 1, std::move(done)); }, -13153,
       "invalid region cache, get region error, region_sn=12, slot_sn=1, status=-13153"},
      {"InvalidRegionCache, another slot's region",
       [this](auto done) {
         SlotTables::AddSlot(*service_, 3, 1);
         service_->InvalidRegionCache(kRegion, 3, std::move(done));
       },
       -13153, "invalid region cache, get region error, region_sn=11, slot_sn=3, status=-13153"},
      {"DeleteIndex, no slot holds the region",
       [this](auto done) {
         service_->DeleteIndex(99, {{1, 1}}, kDeleteIndexMeta, std::move(done));
       },
       -13151, "DeleteIndex get iowork error, region_sn=99, slot_sn=0, error=not found iowork"},
      {"DeleteIndex, region being deleted",
       [this](auto done) {
         service_->DeleteIndex(13, {{1, 1}}, kDeleteIndexMeta, std::move(done));
       },
       -13153, "DeleteIndex, get region error, region_sn=13, slot_sn=1, status=-13157"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // A new capture for each row, so a line logged by an earlier one cannot satisfy this one. Take
    // follows right after the answer, so the service has to log before it calls back.
    test::LogCapture capture;
    std::promise<int> answer;
    r.call([&answer](common::Error err) { answer.set_value(err.Code()); });
    EXPECT_EQ(r.code, answer.get_future().get());
    const std::string logs = capture.Take();
    EXPECT_NE(std::string::npos, logs.find(r.line)) << logs;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
