#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::CountOf;
using test::FakeIndexBackend;
using test::WalWorkerLoop;

constexpr int64_t kRegion = 12;
constexpr int32_t kSlot = 4;
constexpr int64_t kVersion = 5;  // the region's current version

bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What an asynchronous region call answered, how often, and whether on the
// region's worker.
template <typename T>
class Answer {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_;
    value_ = std::move(value);
    on_worker_ = scheduler::IoWorker::GetTlsIndex() == static_cast<int>(WalWorkerLoop::kWorkerKey);
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  T Value() {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  bool OnWorker() {
    std::lock_guard<std::mutex> l(mu_);
    return on_worker_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  T value_{};
  bool on_worker_ = false;
};

struct Listed {
  int code = 1;
  std::vector<int64_t> versions;
};
struct Diffed {
  int code = 1;
  std::set<uint32_t> lbas;
};
struct Recovered {
  int code = 1;
  int64_t valid_version = -1;
  int64_t lba_num = -1;
};
struct Compacted {
  int code = 1;
  int status = -2;
};

// The fake backend with scripted diff and compaction answers, a gate that
// holds the compaction, and the versions given to the cache.
class VersionBackend : public FakeIndexBackend {
 public:
  struct DiffCall {
    int64_t source = 0, target = 0;
    uint32_t lba = 0, count = 0;
    bool operator==(const DiffCall&) const = default;
  };

  explicit VersionBackend(int64_t region_sn) : FakeIndexBackend(region_sn) {}

  void SetDiff(std::set<uint32_t> lbas) {
    std::lock_guard<std::mutex> l(mu_);
    diff_ = std::move(lbas);
  }
  std::vector<DiffCall> DiffCalls() {
    std::lock_guard<std::mutex> l(mu_);
    return diff_calls_;
  }
  void SetCompactCount(int32_t count) {
    std::lock_guard<std::mutex> l(mu_);
    compact_count_ = count;
  }
  void HoldCompaction(bool hold) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  std::vector<int64_t> LatestVersions() {
    std::lock_guard<std::mutex> l(mu_);
    return latest_;
  }

  common::Error DiffRegionVersion(int64_t source, int64_t target, uint32_t lba, uint32_t count,
                                  std::set<uint32_t>* lbas) override {
    common::Error err = FakeIndexBackend::DiffRegionVersion(source, target, lba, count, lbas);
    std::lock_guard<std::mutex> l(mu_);
    diff_calls_.push_back({source, target, lba, count});
    // Also on an error: the answer carries what the scan gathered.
    lbas->insert(diff_.begin(), diff_.end());
    return err;
  }
  common::Error RegionCompactVersion(int64_t first, int64_t last, int32_t* count) override {
    common::Error err = FakeIndexBackend::RegionCompactVersion(first, last, count);
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return !hold_; });
    if (err.ok()) *count = compact_count_;
    return err;
  }
  common::Error ModifyDataIndex(const std::vector<IndexRelocation>& relocations) override {
    common::Error err = FakeIndexBackend::ModifyDataIndex(relocations);
    moves_stored_ = true;
    return err;
  }
  common::Error RecoveryVersion(int64_t recovery_version, int64_t* lba_num, int64_t* valid_version) override {
    scanned_after_moves_ = moves_stored_.load();
    return FakeIndexBackend::RecoveryVersion(recovery_version, lba_num, valid_version);
  }
  // Whether the last recovery's scan came after a GC move was stored.
  bool ScannedAfterMoves() const { return scanned_after_moves_; }
  void SetLatestVersionToCache(int64_t version) override {
    FakeIndexBackend::SetLatestVersionToCache(version);
    std::lock_guard<std::mutex> l(mu_);
    latest_.push_back(version);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint32_t> diff_;           // guarded by mu_
  std::vector<DiffCall> diff_calls_;  // guarded by mu_
  int32_t compact_count_ = 0;         // guarded by mu_
  bool hold_ = false;                 // guarded by mu_
  std::vector<int64_t> latest_;       // guarded by mu_
  std::atomic<bool> moves_stored_{false};
  std::atomic<bool> scanned_after_moves_{false};
};

// A ready region at version 5 with an index over VersionBackend, on one
// real I/O worker with the server's executors. Plain GC counting, so that a
// compaction's count shows in the GC's garbage figure.
class RegionVersionOpsTest : public ::testing::Test {
 protected:
  RegionVersionOpsTest() : RegionVersionOpsTest(nullptr) {}
  // `env` null: the built-in one.
  explicit RegionVersionOpsTest(std::shared_ptr<const RegionEnv> env) {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    RegionOptions options;
    options.normal_gc_use_bitmap = false;
    options.env = std::move(env);
    region_ = std::make_shared<Region>(kRegion, kSlot, options);
    region_->set_worker_key(WalWorkerLoop::kWorkerKey);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(kSlot);
    meta.set_region_sn(kRegion);
    meta.set_region_size(1 << 20);
    EXPECT_EQ(region_->InitMeta(meta), 0);
    auto backend = std::make_unique<VersionBackend>(kRegion);
    backend_ = backend.get();
    auto index =
        std::make_shared<RegionIndex>(std::move(backend), test::WithProcessThreads(region::RegionIndexOptions()));
    index_ = index;
    loop_->Run([&] {
      EXPECT_EQ(region_->InitIndex(index), 0);
      region_->UpdateVersion(kVersion);
      region_->core()->state.store(Region::kStateReady);
    });
  }
  ~RegionVersionOpsTest() override {
    if (!index_.expired()) {
      backend_->ReleaseWrites();
      backend_->HoldCompaction(false);
    }
    loop_->Run([this] { region_.reset(); });
    // Jobs still out hold the index a little longer; it must be gone before
    // the worker stops.
    EXPECT_TRUE(WaitFor([this] { return index_.expired(); }));
  }

  // A rollback's job finds one blank block at LBA 0, version 2; the stored
  // version is the region's.
  void RollBackToABlankBlock() {
    object::VersionBlocks blocks;
    slotdbpb::RegionBlock blank;
    blank.mutable_blank()->set_byte(0);
    blocks.emplace(0, std::make_pair(int64_t{2}, blank));
    backend_->SetRollbackBlocks(blocks);
    backend_->SetStoredVersion(kVersion);
  }

  // One write-cache entry at `lba`, version `version`. Worker.
  void Put(uint32_t lba, int64_t version) {
    object::DataLocation loc;
    loc.lba = lba;
    loc.length = 4096;
    loc.version = version;
    loc.block.mutable_chunk()->set_chunk_id(40);
    loc.block.mutable_chunk()->set_chunk_lba(lba);
    loop_->Run([&] { region_->region_index()->PutDataIndex(loc, 1); });
  }
  static slotdbpb::RegionBlock Chunk() {
    slotdbpb::RegionBlock block;
    block.mutable_chunk()->set_chunk_id(41);
    return block;
  }
  void SetState(int state) {
    loop_->Run([&] { region_->core()->state.store(state); });
  }
  int64_t Version() {
    int64_t v = 0;
    loop_->Run([&] { v = region_->core()->version; });
    return v;
  }

  void List(int64_t offset, Answer<Listed>* answer) {
    loop_->Run([&] {
      region_->ListVersion(offset, [answer](int code, const std::vector<int64_t>& versions) {
        answer->Set(Listed{code, versions});
      });
    });
  }
  void Diff(int64_t source, int64_t target, int64_t offset, int64_t length, Answer<Diffed>* answer) {
    DiffVersionOptions options{kRegion, kSlot, source, target, offset, length};
    loop_->Run([&] {
      region_->DiffVersion(options, [answer](common::Error err, const std::set<uint32_t>& lbas) {
        answer->Set(Diffed{err.Code(), lbas});
      });
    });
  }
  void Recover(int64_t version, Answer<Recovered>* answer) {
    loop_->Run([&] {
      region_->RecoveryVersion(version, [answer](int code, int64_t valid_version, int64_t lba_num) {
        answer->Set(Recovered{code, valid_version, lba_num});
      });
    });
  }
  // The callback runs before the call returns: the answer is read at once.
  Compacted Compact(int64_t start, int64_t end) {
    Compacted out;
    int calls = 0;
    loop_->Run([&] {
      region_->CompactRegionVersion({kRegion, kSlot, start, end}, [&](common::Error err, int status) {
        out = Compacted{err.Code(), status};
        ++calls;
      });
      EXPECT_EQ(calls, 1);
    });
    return out;
  }
  common::Error Rollback(int64_t rollback_version, int64_t new_version, slotserverpb::RollbackStatus* status) {
    common::Error err;
    loop_->Run([&] { err = region_->RollbackVersion(rollback_version, new_version, status); });
    return err;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  std::shared_ptr<Region> region_;
  VersionBackend* backend_ = nullptr;
  std::weak_ptr<RegionIndex> index_;
};

// ------------------------------------------------------------------ list

TEST_F(RegionVersionOpsTest, ListVersionJoinsWriteCacheAndDatabaseAscendingInAnyState) {
  backend_->StoreEntry(2, 9, Chunk());
  backend_->StoreEntry(2, 3, Chunk());
  backend_->StoreEntry(3, 4, Chunk());  // another block
  Put(2, 7);
  Put(2, 9);  // flushed and not yet dropped from the write cache
  struct Case {
    const char* name;
    int state;
    std::vector<common::Error> db_errors;
    Listed want;
  };
  const Case cases[] = {
      {"ready", Region::kStateReady, {}, {0, {3, 7, 9}}},
      {"closed", Region::kStateClosed, {}, {0, {3, 7, 9}}},
      {"database fails", Region::kStateReady, {common::Error(-5)}, {-5, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(c.state);
    if (!c.db_errors.empty()) backend_->FailNext("ListVersion", c.db_errors);
    Answer<Listed> answer;
    List(8192, &answer);
    ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
    EXPECT_EQ(answer.Value().code, c.want.code);
    EXPECT_EQ(answer.Value().versions, c.want.versions);
    EXPECT_FALSE(answer.OnWorker());
  }
}

// The block conversion would stop the process: such offsets are refused at
// once, before the index is asked.
TEST_F(RegionVersionOpsTest, ListVersionRefusesOffsetsThatAreNotWholeBlocks) {
  const std::pair<int64_t, int> cases[] = {{-4096, -13000}, {-1, -13000}, {4095, -13160}, {4097, -13160}};
  for (const auto& [offset, code] : cases) {
    SCOPED_TRACE(offset);
    Answer<Listed> answer;
    List(offset, &answer);
    EXPECT_EQ(answer.Calls(), 1);
    EXPECT_EQ(answer.Value().code, code);
    EXPECT_TRUE(answer.Value().versions.empty());
  }
  EXPECT_EQ(backend_->CallCount("ListVersion"), 0);
}

// ------------------------------------------------------------------ diff

TEST_F(RegionVersionOpsTest, DiffFlushesFirstThenScansOffTheWorker) {
  backend_->SetDiff({3, 8});
  struct Case {
    const char* name;
    int64_t offset, length;
    std::vector<common::Error> scan_errors;
    VersionBackend::DiffCall want_call;
    int want_code;
  };
  const Case cases[] = {
      {"range", 8192, 16 * 4096, {}, {2, 6, 2, 16}, 0},
      {"empty range", 4096, 0, {}, {2, 6, 1, 0}, 0},
      {"scan fails", 0, 4096, {common::Error(-5)}, {2, 6, 0, 1}, -5},
      // The 1 MiB region's 256 blocks bound the range: past them it once
      // wrapped onto the region's first LBAs.
      {"range past the end", (1 << 20) - 8192, 16 * 4096, {}, {2, 6, 254, 2}, 0},
      {"offset of 2^44", int64_t{1} << 44, 8192, {}, {2, 6, 256, 0}, 0},
      {"length of 2^44", 0, int64_t{1} << 44, {}, {2, 6, 0, 256}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(1, 4);
    const int layers_before = backend_->CallCount("WriteBlockIndex");
    if (!c.scan_errors.empty()) backend_->FailNext("DiffRegionVersion", c.scan_errors);
    Answer<Diffed> answer;
    Diff(2, 6, c.offset, c.length, &answer);
    ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
    EXPECT_EQ(answer.Value().code, c.want_code);
    // The scan's set also comes with its error.
    EXPECT_EQ(answer.Value().lbas, (std::set<uint32_t>{3, 8}));
    EXPECT_FALSE(answer.OnWorker());
    EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), layers_before + 1);
    EXPECT_EQ(backend_->DiffCalls().back(), c.want_call);
    const std::vector<std::string> calls = backend_->Calls();
    const auto last = [&calls](const std::string& op) { return std::find(calls.rbegin(), calls.rend(), op); };
    EXPECT_LT(last("DiffRegionVersion"), last("WriteBlockIndex"));
  }
}

// A region of 2^32 blocks made by an earlier release: a whole-region diff
// once became a count of 0 blocks (2^32 in 32 bits) and listed nothing.
TEST_F(RegionVersionOpsTest, AWholeDiffOfARegionOfTwoToTheThirtyTwoBlocksScansAllButItsLastBlock) {
  backend_->SetDiff({3, 8});
  loop_->Run([&] { region_->core()->meta.set_region_size(int64_t{1} << 44); });
  Put(1, 4);
  Answer<Diffed> answer;
  Diff(2, 6, 0, int64_t{1} << 44, &answer);
  ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.Value().code, 0);
  EXPECT_EQ(backend_->DiffCalls().back(), (VersionBackend::DiffCall{2, 6, 0, 0xffffffffu}));
}

TEST_F(RegionVersionOpsTest, DiffRefusalsAnswerAtOnceWithoutFlushOrScan) {
  struct Case {
    const char* name;
    int state;
    int64_t offset, length;
    int code;
  };
  const Case cases[] = {
      {"closed", Region::kStateClosed, 0, 4096, -13156},
      {"partial", Region::kStatePartial, 0, 4096, -13155},
      {"deleting", Region::kStateDeleting, 0, 4096, -13155},
      {"negative offset", Region::kStateReady, -4096, 4096, -13000},
      {"partial-block offset", Region::kStateReady, 100, 4096, -13160},
      {"negative length", Region::kStateReady, 0, -4096, -13000},
      {"partial-block length", Region::kStateReady, 0, 4097, -13161},
  };
  Put(1, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(c.state);
    Answer<Diffed> answer;
    Diff(2, 6, c.offset, c.length, &answer);
    ASSERT_EQ(answer.Calls(), 1);
    EXPECT_EQ(answer.Value().code, c.code);
    EXPECT_TRUE(answer.Value().lbas.empty());
    EXPECT_TRUE(answer.OnWorker());
  }
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 0);
  EXPECT_EQ(backend_->CallCount("DiffRegionVersion"), 0);
}

// A client's refused requests are its own to repeat: a burst of them logs a
// few lines, not one each.
TEST_F(RegionVersionOpsTest, RepeatedRefusalsLogAFewLines) {
  test::LogCapture logs;
  for (int i = 0; i < 100; ++i) {
    Answer<Diffed> diffed;
    Diff(2, 6, 100, 4096, &diffed);
    ASSERT_EQ(diffed.Value().code, -13160);
    Answer<Listed> listed;
    List(100, &listed);
    ASSERT_TRUE(WaitFor([&] { return listed.Calls() == 1; }));
    ASSERT_EQ(listed.Value().code, -13160);
  }
  const std::string text = logs.Take();
  EXPECT_GE(CountOf(text, "diff version refused."), 1);
  EXPECT_LE(CountOf(text, "diff version refused."), 20);
  EXPECT_GE(CountOf(text, "list version refused."), 1);
  EXPECT_LE(CountOf(text, "list version refused."), 20);
}

TEST_F(RegionVersionOpsTest, DiffFlushFailureAnswersFlushErrorWithAnEmptySet) {
  backend_->SetDiff({3});
  // Flushing stops for good: the waiting diff is answered, not parked.
  backend_->FailNext("WriteBlockIndex", {common::Error(-13122)});
  Put(1, 4);
  test::LogCapture logs;
  Answer<Diffed> answer;
  Diff(2, 6, 0, 4096, &answer);
  ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.Value().code, -13190);
  EXPECT_TRUE(answer.Value().lbas.empty());
  EXPECT_EQ(backend_->CallCount("DiffRegionVersion"), 0);
  EXPECT_EQ(CountOf(logs.Take(), "diff version flush db error. region=12, source_version=2, target_version=6, err="),
            1);
}

// The caller may drop the region while the diff waits for its flush: the
// diff keeps it and still answers.
TEST_F(RegionVersionOpsTest, DiffAnswersAfterTheCallerDroppedTheRegion) {
  backend_->SetDiff({5});
  backend_->HoldWrites();
  Put(1, 4);
  Answer<Diffed> answer;
  Diff(2, 6, 0, 4096, &answer);
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("WriteBlockIndex") == 1; }));
  loop_->Run([this] { region_.reset(); });
  EXPECT_FALSE(index_.expired());
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.Value().code, 0);
  EXPECT_EQ(answer.Value().lbas, (std::set<uint32_t>{5}));
}

// -------------------------------------------------------------- recovery

TEST_F(RegionVersionOpsTest, RecoverySetsTheValidVersionAndAlwaysAnswers) {
  struct Case {
    const char* name;
    int64_t recovery_version;
    int64_t valid_version;  // what the database reports
    std::vector<common::Error> db_errors;
    Recovered want;
    int64_t want_version;              // the region's afterwards
    std::vector<int64_t> want_latest;  // given to the cache
    int want_cache_drops;
    bool want_on_worker;
  };
  const Case cases[] = {
      // Nothing to undo: answered at once, nothing asked of the index.
      {"above the current version", kVersion + 1, 3, {}, {0, kVersion, 0}, kVersion, {}, 0, true},
      {"valid version lower", 3, 3, {}, {0, 3, 17}, 3, {3}, 1, true},
      {"valid version 0", 3, 0, {}, {0, 0, 17}, kVersion, {}, 1, true},
      {"database fails", 3, 3, {common::Error(-5)}, {-5, 0, 0}, kVersion, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_->Run([&] { region_->core()->version = kVersion; });
    backend_->SetRecoveryResult(17, c.valid_version);
    if (!c.db_errors.empty()) backend_->FailNext("RecoveryVersion", c.db_errors);
    const int drops = backend_->CallCount("DeleteRegionCache");
    const size_t latest = backend_->LatestVersions().size();
    test::LogCapture logs;
    Answer<Recovered> answer;
    Recover(c.recovery_version, &answer);
    ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
    loop_->Run([] {});
    EXPECT_EQ(answer.Calls(), 1);
    EXPECT_EQ(answer.Value().code, c.want.code);
    EXPECT_EQ(answer.Value().valid_version, c.want.valid_version);
    EXPECT_EQ(answer.Value().lba_num, c.want.lba_num);
    EXPECT_EQ(answer.OnWorker(), c.want_on_worker);
    EXPECT_EQ(Version(), c.want_version);
    const std::vector<int64_t> all = backend_->LatestVersions();
    EXPECT_EQ(std::vector<int64_t>(all.begin() + static_cast<std::ptrdiff_t>(latest), all.end()), c.want_latest);
    EXPECT_EQ(backend_->CallCount("DeleteRegionCache") - drops, c.want_cache_drops);
    const std::string text = logs.Take();
    EXPECT_EQ(CountOf(text, "region recovery version start, region_sn=12, recovery_version=" +
                                std::to_string(c.recovery_version) + ", old_current_version=5"),
              1)
        << text;
  }
  EXPECT_EQ(backend_->CallCount("RecoveryVersion"), 3);
}

// The LRU cache keeps its entries on a region drop: a recovery drops those
// of every version, the top one included, or a read at that version after it
// would answer the block the recovery undid.
TEST_F(RegionVersionOpsTest, ARecoveryDropsTheCachedEntriesOfEveryVersion) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  for (const int64_t current : {kVersion, kTop}) {
    SCOPED_TRACE(current);
    indexcache::IndexCacheOptions options;
    options.type = "lru";
    std::shared_ptr<indexcache::IndexCache> cache = indexcache::IndexCache::CreateInstance(1000, options);
    backend_->UseCache(cache);
    loop_->Run([&] { region_->core()->version = current; });
    slotdbpb::RegionBlock block;
    block.mutable_blank()->set_byte(7);
    cache->Put(kRegion, current, {{{0, 2}, block}, {{1, current}, block}});
    indexcache::VersionBlockByLba out;
    ASSERT_EQ(cache->Get(kRegion, current, 1, 2, &out, false, true), 1);
    backend_->SetRecoveryResult(2, 3);
    Answer<Recovered> answer;
    Recover(3, &answer);
    ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
    loop_->Run([] {});
    ASSERT_EQ(answer.Value().code, 0);
    out.clear();
    EXPECT_EQ(cache->Get(kRegion, current, 0, 2, &out, false, true), 0);
    EXPECT_TRUE(out.empty());
  }
}

// A GC move handed to the slot writer before a recovery started is stored
// before the recovery's scan: scanned first, the rewrite would store the
// place the move left over it.
TEST_F(RegionVersionOpsTest, ARecoveryScansAfterTheGcMovesHandedToTheWriterBeforeIt) {
  backend_->SetRecoveryResult(1, 3);
  backend_->Hold("ModifyDataIndex");
  struct ReleaseOnExit {
    VersionBackend* backend;
    ~ReleaseOnExit() { backend->Release("ModifyDataIndex"); }
  } release{backend_};
  std::atomic<int> moved{1};
  loop_->Run([&] {
    region_->ModifyDataIndex({}, region_->recoveries_started(), [&moved](const common::Error& e) { moved = e.Code(); });
  });
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("ModifyDataIndex") == 1; }));
  Answer<Recovered> recovered;
  Recover(3, &recovered);
  // Time for a scan that does not wait for the held move to run ahead of it.
  for (int i = 0; i < 100 && recovered.Calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  backend_->Release("ModifyDataIndex");
  ASSERT_TRUE(WaitFor([&] { return recovered.Calls() == 1; }));
  EXPECT_EQ(recovered.Value().code, 0);
  EXPECT_TRUE(backend_->ScannedAfterMoves());
  ASSERT_TRUE(WaitFor([&] { return moved == 0; }));
}

// A GC drop runs on the general executor beside a recovery's scan and
// write: after the rewrite it could delete the entry the rewrite stored.
TEST_F(RegionVersionOpsTest, ARecoveryIsRefusedWhileAGcDropRuns) {
  backend_->SetRecoveryResult(1, 3);
  backend_->Hold("DeleteDataIndex");
  struct ReleaseOnExit {
    VersionBackend* backend;
    ~ReleaseOnExit() { backend->Release("DeleteDataIndex"); }
  } release{backend_};
  std::atomic<int> dropped{1};
  loop_->Run([&] {
    region_->DeleteDataIndex({{0, 3}}, region_->recoveries_started(),
                             [&dropped](const common::Error& e) { dropped = e.Code(); });
  });
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("DeleteDataIndex") == 1; }));
  Answer<Recovered> refused;
  Recover(3, &refused);
  ASSERT_TRUE(WaitFor([&] { return refused.Calls() == 1; }));
  EXPECT_EQ(refused.Value().code, -13182);
  EXPECT_EQ(backend_->CallCount("RecoveryVersion"), 0);

  backend_->Release("DeleteDataIndex");
  ASSERT_TRUE(WaitFor([&] { return dropped == 0; }));
  Answer<Recovered> recovered;
  Recover(3, &recovered);
  ASSERT_TRUE(WaitFor([&] { return recovered.Calls() == 1; }));
  EXPECT_EQ(recovered.Value().code, 0);
}

TEST_F(RegionVersionOpsTest, RecoveryAnswersEvenWhenItCannotRun) {
  // Gone before the job runs: not held by any shared owner, so to the job it
  // is already gone.
  Region gone(kRegion, kSlot);
  gone.core()->version = kVersion;
  gone.core()->index = region_->core()->index;
  Answer<Recovered> answer;
  loop_->Run([&] {
    gone.RecoveryVersion(3, [&answer](int code, int64_t valid, int64_t lbas) { answer.Set({code, valid, lbas}); });
  });
  ASSERT_TRUE(WaitFor([&] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.Value().code, -13156);
  EXPECT_EQ(backend_->CallCount("RecoveryVersion"), 0);

  // Not loaded yet: no version to compare with, refused at once.
  Region unloaded(kRegion, kSlot);
  Answer<Recovered> refused;
  loop_->Run([&] {
    unloaded.RecoveryVersion(3, [&refused](int code, int64_t valid, int64_t lbas) {
      refused.Set({code, valid, lbas});
    });
  });
  EXPECT_EQ(refused.Calls(), 1);
  EXPECT_EQ(refused.Value().code, -13155);
}

// -------------------------------------------------------------- rollback

TEST_F(RegionVersionOpsTest, RollbackChecksStateAndVersionBeforeTheIndex) {
  struct Case {
    const char* name;
    int state;
    int64_t new_version;
    int code;
  };
  const Case cases[] = {
      {"closed", Region::kStateClosed, 8, -13156},
      {"partial", Region::kStatePartial, 8, -13155},
      {"new version below the current", Region::kStateReady, kVersion - 1, -13175},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(c.state);
    slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
    EXPECT_EQ(Rollback(2, c.new_version, &status).Code(), c.code);
    EXPECT_EQ(status, slotserverpb::kInit_Rollback);
  }
  RollbackVersionMeta meta;
  loop_->Run([&] { meta = region_->region_index()->rollback_meta(); });
  EXPECT_FALSE(meta.processing);
  EXPECT_EQ(meta.rollback_version, 0);
  EXPECT_EQ(backend_->CallCount("ReadRollbackInfo"), 0);
  EXPECT_EQ(Version(), kVersion);
}

// The version rises once the job's record is stored (its flush held here,
// it is not: a restart would not know of the job); the same pair reports
// progress, another pair is refused while the job runs.
TEST_F(RegionVersionOpsTest, RollbackRaisesTheVersionAndReportsTheJob) {
  RollBackToABlankBlock();
  backend_->HoldWrites();
  Put(1, 4);
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Rollback(2, 8, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  EXPECT_EQ(Version(), kVersion);
  ASSERT_TRUE(Rollback(2, 8, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  EXPECT_EQ(Rollback(3, 9, &status).Code(), -13186);
  EXPECT_EQ(Version(), kVersion);
  EXPECT_FALSE(backend_->StoredRollbackInfo().has_value());
  backend_->ReleaseWrites();
  ASSERT_TRUE(WaitFor([&] { return Version() == 8; }));
  EXPECT_TRUE(backend_->StoredRollbackInfo().has_value());
  ASSERT_TRUE(WaitFor([&] {
    slotserverpb::RollbackStatus s = slotserverpb::kInit_Rollback;
    EXPECT_TRUE(Rollback(2, 8, &s).ok());
    return s == slotserverpb::kFinish_Rollback;
  }));
  EXPECT_EQ(backend_->RollbackBatches(), (std::vector<std::pair<int64_t, size_t>>{{8, 1}}));
}

// A recovery's rewrite runs on the executor and sets the version back on
// the worker: a rollback started in that gap, or a recovery while a
// rollback's job runs, is refused and changes nothing.
TEST_F(RegionVersionOpsTest, RecoveriesAndRollbacksStartedBackToBackRefuseEachOther) {
  RollBackToABlankBlock();
  backend_->SetRecoveryResult(4, 3);

  // Recovery first, its rewrite held: the rollback right after is refused,
  // and so is a second recovery.
  backend_->Hold("RecoveryVersion");
  Answer<Recovered> recovered;
  Answer<Recovered> second;
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  common::Error refused;
  loop_->Run([&] {
    region_->RecoveryVersion(3, [&recovered](int code, int64_t valid, int64_t lbas) {
      recovered.Set({code, valid, lbas});
    });
    refused = region_->RollbackVersion(2, 8, &status);
    region_->RecoveryVersion(2, [&second](int code, int64_t valid, int64_t lbas) { second.Set({code, valid, lbas}); });
  });
  EXPECT_EQ(refused.Code(), -13182);
  // Expected, not asserted: a second recovery let through waits on the held
  // rewrite, which the release below lets go.
  EXPECT_TRUE(WaitFor([&] { return second.Calls() == 1; }));
  EXPECT_EQ(second.Calls() == 1 ? second.Value().code : 0, -13182);
  EXPECT_EQ(status, slotserverpb::kInit_Rollback);
  EXPECT_EQ(Version(), kVersion);
  EXPECT_EQ(backend_->CallCount("ReadRollbackInfo"), 0);
  backend_->Release("RecoveryVersion");
  ASSERT_TRUE(WaitFor([&] { return recovered.Calls() == 1; }));
  EXPECT_EQ(recovered.Value().code, 0);
  EXPECT_EQ(Version(), 3);
  EXPECT_EQ(backend_->CallCount("RecoveryVersion"), 1);

  // Once it answered a rollback starts; a recovery while its job runs is
  // refused before it reaches the index.
  backend_->SetStoredVersion(3);
  backend_->Hold("ReadRegionRollbackVersionBlocks");
  Answer<Recovered> during;
  loop_->Run([&] {
    refused = region_->RollbackVersion(2, 8, &status);
    region_->RecoveryVersion(2, [&during](int code, int64_t valid, int64_t lbas) { during.Set({code, valid, lbas}); });
  });
  EXPECT_TRUE(refused.ok()) << refused;
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  ASSERT_TRUE(WaitFor([&] { return during.Calls() == 1; }));
  EXPECT_EQ(during.Value().code, -13186);
  EXPECT_EQ(backend_->CallCount("RecoveryVersion"), 1);
  backend_->Release("ReadRegionRollbackVersionBlocks");
  ASSERT_TRUE(WaitFor([&] {
    slotserverpb::RollbackStatus s = slotserverpb::kInit_Rollback;
    EXPECT_TRUE(Rollback(2, 8, &s).ok());
    return s == slotserverpb::kFinish_Rollback;
  }));
  EXPECT_EQ(Version(), 8);
}

// A new version equal to the current one passes the region; when the stored
// version equals it too, the job fails its own check: that surfaces once as
// kError_Rollback instead of "processing" forever, and the next request
// starts the job again.
TEST_F(RegionVersionOpsTest, RollbackAtTheCurrentVersionPassesAndAFailedJobSurfacesOnce) {
  backend_->SetStoredVersion(kVersion);
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  ASSERT_TRUE(Rollback(2, kVersion, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  ASSERT_TRUE(loop_->WaitUntil(
      [&] { return region_->region_index()->rollback_meta().status == slotserverpb::kError_Rollback; }));
  ASSERT_TRUE(Rollback(2, kVersion, &status).ok());
  EXPECT_EQ(status, slotserverpb::kError_Rollback);
  ASSERT_TRUE(Rollback(2, kVersion, &status).ok());
  EXPECT_EQ(status, slotserverpb::kProcessing_Rollback);
  EXPECT_EQ(Version(), kVersion);
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("ReadRollbackInfo") == 2; }));
}

// ------------------------------------------------------------ compaction

TEST_F(RegionVersionOpsTest, CompactionAnswersRunningUntilItsCommitFinished) {
  backend_->SetCompactCount(30);
  backend_->HoldCompaction(true);
  EXPECT_EQ(Compact(2, 4).status, 0);
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("RegionCompactVersion") == 1; }));
  // Running: the same range reports 0 and starts nothing.
  const Compacted running = Compact(2, 4);
  EXPECT_EQ(running.code, 0);
  EXPECT_EQ(running.status, 0);
  backend_->HoldCompaction(false);
  ASSERT_TRUE(WaitFor([&] { return Compact(2, 4).status == 1; }));
  EXPECT_EQ(backend_->CallCount("RegionCompactVersion"), 1);
  // The count reached the GC's figures once the commit succeeded.
  EXPECT_TRUE(WaitFor([&] { return region_->normal_gc()->new_garbage() == 30; }));
}

TEST_F(RegionVersionOpsTest, FailedCompactionStartsAgainOnTheNextRequest) {
  backend_->SetCompactCount(30);
  backend_->FailNext("RegionCompactVersion", {common::Error(-5)});
  EXPECT_EQ(Compact(2, 4).status, 0);
  ASSERT_TRUE(WaitFor([&] { return backend_->CallCount("RegionCompactVersion") == 1; }));
  // Removed from the table by the failed commit: a later request starts it
  // again, and that one finishes.
  ASSERT_TRUE(WaitFor([&] { return Compact(2, 4).status == 1; }));
  EXPECT_EQ(backend_->CallCount("RegionCompactVersion"), 2);
  // The finish record is visible before the commit's callback added the
  // count: it comes after.
  EXPECT_TRUE(WaitFor([&] { return region_->normal_gc()->new_garbage() == 30; }));
}

TEST_F(RegionVersionOpsTest, CompactionRefusalsAnswerMinusOne) {
  const std::pair<int, int> cases[] = {{Region::kStateClosed, -13156}, {Region::kStatePartial, -13155}};
  for (const auto& [state, code] : cases) {
    SCOPED_TRACE(state);
    SetState(state);
    const Compacted c = Compact(2, 4);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.status, -1);
  }
  EXPECT_EQ(backend_->CallCount("RegionCompactVersion"), 0);
}

// A finished compaction lets go of the region's core: the index goes with
// the region, also without GC state.
TEST_F(RegionVersionOpsTest, FinishedCompactionReleasesTheRegionsIndex) {
  loop_->Run([&] { (void)region_->MarkDeleted(); });
  SetState(Region::kStateReady);
  EXPECT_EQ(Compact(2, 4).status, 0);
  ASSERT_TRUE(WaitFor([&] { return Compact(2, 4).status == 1; }));
  loop_->Run([this] { region_.reset(); });
  EXPECT_TRUE(WaitFor([this] { return index_.expired(); }));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region

namespace zelbo::tolm::kv::qn::region {
namespace {

// The general executor takes no more work (shutdown).
std::shared_ptr<const RegionEnv> RefusingEnv() {
  auto env = std::make_shared<RegionEnv>(RegionEnv::Builtin(test::ProcessThreadsCell()));
  env->run_general = [](std::function<void()>) { return false; };
  return env;
}

class RegionVersionOpsRefusedTest : public RegionVersionOpsTest {
 protected:
  RegionVersionOpsRefusedTest() : RegionVersionOpsTest(RefusingEnv()) {}
};

// Each operation answers -13003 at once instead of never; a compaction that
// never started is forgotten, so the next request starts it.
TEST_F(RegionVersionOpsRefusedTest, RefusedHandOffsAnswerShutdownAtOnce) {
  Answer<Listed> listed;
  List(4096, &listed);
  Answer<Diffed> diffed;
  Diff(2, 6, 0, 4096, &diffed);
  Answer<Recovered> recovered;
  Recover(3, &recovered);
  const Compacted compacted = Compact(2, 4);
  // The recovery's scan goes to the executor from the slot writer.
  ASSERT_TRUE(WaitFor([&] { return recovered.Calls() == 1; }));

  ASSERT_EQ(listed.Calls(), 1);
  EXPECT_EQ(listed.Value().code, -13003);
  ASSERT_EQ(diffed.Calls(), 1);
  EXPECT_EQ(diffed.Value().code, -13003);
  EXPECT_TRUE(diffed.Value().lbas.empty());
  ASSERT_EQ(recovered.Calls(), 1);
  EXPECT_EQ(recovered.Value().code, -13003);
  EXPECT_EQ(compacted.code, -13003);
  EXPECT_EQ(compacted.status, -1);
  bool new_task = false;
  CompactVersionStatus status = kCompactFinished;
  loop_->Run([&] { (void)region_->region_index()->CompactVersionPrepare(2, 4, &status, &new_task); });
  EXPECT_TRUE(new_task);
  EXPECT_EQ(backend_->CallCount("ListVersion") + backend_->CallCount("DiffRegionVersion") +
                backend_->CallCount("RecoveryVersion") + backend_->CallCount("RegionCompactVersion"),
            0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
