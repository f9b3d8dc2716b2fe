#include "kv/quarnode/slot/control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_log_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::LogChunkBuilder;
using test::WalWorkerLoop;

constexpr int64_t kRegion = 21;
// How long a wait may take before the test counts it as hung.
constexpr std::chrono::milliseconds kHangLimit{120000};
constexpr int32_t kSlot = 3;  // the fixture database's slot

// The one answer of a load (or a transaction), waited for on the test thread.
class Outcome {
 public:
  std::function<void(common::Error)> Callback() {
    return [this](common::Error err) {
      std::lock_guard<std::mutex> l(mu_);
      ++calls_;
      err_ = std::move(err);
      cv_.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    // Only a bound for a hang: a loaded machine may be slow.
    return cv_.wait_for(l, std::chrono::seconds(120), [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  int code() {
    std::lock_guard<std::mutex> l(mu_);
    return err_.Code();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  common::Error err_;
};

// Loads over a real slot database and log chunks in memory, on one real I/O
// worker; the region's index runs over a fake backend holding the stored
// metadata and checkpoint. Slot-writer tasks wait until the test runs them.
class RegionLoadTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    writer_ = std::make_unique<test::LogChunkWriter>();
    stored_meta_.set_slot_sn(kSlot);
    stored_meta_.set_region_sn(kRegion);
    stored_meta_.set_region_size(1 << 20);
    auto env = std::make_shared<ControlEnv>(ControlEnv::Builtin());
    env->get_slot_db = [this](int32_t slot_sn, std::shared_ptr<SlotDB>* db) {
      if (slot_sn != kSlot) return -error::kErrorSSSlotNotFound;
      *db = slotdb_;
      return 0;
    };
    env->new_index_backend = [this](int32_t, int64_t region_sn) {
      auto backend = FakeIndexBackend::Make(region_sn, &backend_);
      EXPECT_TRUE(backend->WriteRegionMeta(stored_meta_).ok());
      backend->SetStoredCheckPoint(checkpoint_);
      if (fail_checkpoint_) backend->FailNext("ReadCheckPoint", {common::Error(error::kErrorSSRegionNotFound)});
      return std::unique_ptr<IndexBackend>(std::move(backend));
    };
    env->post_writer = [this](uint64_t writer, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      writer_tasks_.emplace_back(writer, std::move(fn));
      return true;
    };
    env->post_general = [this](std::function<void()> fn) {
      if (refuse_general_) return false;
      return ControlEnv::Builtin().post_general(std::move(fn));
    };
    SetControlEnv(env);
  }
  void TearDown() override {
    SetControlEnv(nullptr);
    loop_->Run([this] { cores_.clear(); });
    loop_.reset();
    test::SlotDbTest::TearDown();
  }

  // The region's log: these chunks (the last one left open), listed in the
  // slot database, with the checkpoint at the first.
  std::vector<uint64_t> StoreLog(const std::vector<LogChunkBuilder>& chunks) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < chunks.size(); ++i) ids.push_back(writer_->Write(chunks[i], i + 1 == chunks.size()));
    EXPECT_TRUE(slotdb_->WriteRegionMeta(stored_meta_).ok());
    EXPECT_TRUE(slotdb_->AppendChunkList(kRegion, 0, 1, ids).ok());
    checkpoint_.set_chunk_id(ids.front());
    checkpoint_.set_lsn(0);
    return ids;
  }

  ReloadContext NewContext(bool full, int32_t state, Outcome* outcome) {
    auto core = std::make_shared<RegionCore>();
    core->state.store(state);
    cores_.push_back(core);
    auto ctx = std::make_shared<OpenRegionContext>();
    ctx->full = full;
    ctx->slot_sn = kSlot;
    ctx->region_sn = kRegion;
    ctx->core = core;
    ctx->worker_index = WalWorkerLoop::kWorkerKey;
    ctx->writer_index = 3;
    ctx->callback = outcome->Callback();
    return ctx;
  }

  // Opens on the worker, as Region::Open does, and waits for the answer.
  void Load(const ReloadContext& ctx, Outcome* outcome) {
    loop_->Run([ctx] { OpenRegionControl(ctx); });
    ASSERT_TRUE(outcome->Wait());
  }

  std::vector<std::pair<uint64_t, std::function<void()>>> TakeWriterTasks() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(writer_tasks_, {});
  }

  // The index entry of one block at `version` on the worker: its kind, or
  // BLOCK_NOT_SET.
  int EntryKind(const std::shared_ptr<RegionCore>& core, uint32_t lba, int64_t version) {
    int kind = -1;
    loop_->Run([&] {
      object::VersionBlocks blocks;
      core->index->QueryIndex(lba, version, 1, &blocks);
      auto it = blocks.find(lba);
      kind = it == blocks.end() ? slotdbpb::RegionBlock::BLOCK_NOT_SET : it->second.second.block_case();
    });
    return kind;
  }

  // A slot service holding the fixture's slot on worker 0 and region `sn`
  // being deleted in the worker's map, its deletion stored.
  std::shared_ptr<SlotService> ServiceWithDeletedRegion(int64_t sn) {
    auto service = std::make_shared<SlotService>();
    service->Open(SlotService::OpenOptions{});
    test::SlotTables::AddSlot(*service, kSlot, 0, SlotStatus_State_READY, slotdb_);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(kSlot);
    meta.set_region_sn(sn);
    meta.set_region_size(1 << 20);
    meta.mutable_deleted()->set_deleted(true);
    EXPECT_TRUE(slotdb_->WriteRegionMeta(meta).ok());
    auto r = std::make_shared<Region>(sn, kSlot);
    r->core()->SetMeta(meta);
    r->core()->state.store(Region::kStateDeleting);
    test::SlotTables::AddRegion(*service, kSlot, sn, r, 0);
    return service;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  std::unique_ptr<test::LogChunkWriter> writer_;
  slotdbpb::CheckPoint checkpoint_;
  FakeIndexBackend* backend_ = nullptr;

 public:
  // What the next index backend holds and does.
  slotdbpb::RegionMeta stored_meta_;
  bool fail_checkpoint_ = false;
  bool refuse_general_ = false;

 protected:
  std::vector<std::shared_ptr<RegionCore>> cores_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::function<void()>>> writer_tasks_;  // guarded by mu_
};

TEST_F(RegionLoadTest, OutcomeTable) {
  LogChunkBuilder chunk(kRegion);
  chunk.Header(0).Write(1, 1, 5, 1);
  StoreLog({chunk});
  struct Row {
    const char* name;
    bool full;
    int32_t from;
    std::function<void(RegionLoadTest*, OpenRegionContext*)> prepare;
    int want_code;
    int32_t want_state;
  };
  auto keep = [](RegionLoadTest*, OpenRegionContext*) {};
  const Row rows[] = {
      {"full from not open", true, Region::kStateNotOpen, keep, 0, Region::kStateReady},
      {"partial from not open", false, Region::kStateNotOpen, keep, 0, Region::kStatePartial},
      {"full from partial", true, Region::kStatePartial, keep, 0, Region::kStateReady},
      {"partial from partial", false, Region::kStatePartial, keep, -1, Region::kStatePartial},
      {"full on ready", true, Region::kStateReady, keep, -13154, Region::kStateReady},
      {"full on closed", true, Region::kStateClosed, keep, -13156, Region::kStateClosed},
      {"deleted meanwhile, load failing", true, Region::kStateDeleting,
       [](RegionLoadTest* t, OpenRegionContext*) { t->fail_checkpoint_ = true; }, 0, Region::kStateDeleting},
      {"size 4097", true, Region::kStateNotOpen,
       [](RegionLoadTest* t, OpenRegionContext*) { t->stored_meta_.set_region_size(4097); }, -13149,
       Region::kStateNotOpen},
      {"size 0", true, Region::kStateNotOpen,
       [](RegionLoadTest* t, OpenRegionContext*) { t->stored_meta_.set_region_size(0); }, -13149,
       Region::kStateNotOpen},
      {"checkpoint unreadable", true, Region::kStateNotOpen,
       [](RegionLoadTest* t, OpenRegionContext*) { t->fail_checkpoint_ = true; }, -13153, Region::kStateNotOpen},
      {"slot not held", true, Region::kStateNotOpen, [](RegionLoadTest*, OpenRegionContext* c) { c->slot_sn = 9; },
       -13151, Region::kStateNotOpen},
      {"executor refuses", true, Region::kStateNotOpen,
       [](RegionLoadTest* t, OpenRegionContext*) { t->refuse_general_ = true; }, -13003, Region::kStateNotOpen},
  };
  const slotdbpb::RegionMeta meta = stored_meta_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stored_meta_ = meta;
    fail_checkpoint_ = false;
    refuse_general_ = false;
    Outcome outcome;
    ReloadContext ctx = NewContext(row.full, row.from, &outcome);
    row.prepare(this, ctx.get());
    Load(ctx, &outcome);
    EXPECT_EQ(outcome.code(), row.want_code);
    EXPECT_EQ(ctx->core->state.load(), row.want_state);
    EXPECT_EQ(outcome.calls(), 1);
  }
}

TEST_F(RegionLoadTest, InvalidNumbersAnswerWithoutALogLine) {
  for (auto [slot, region] : {std::pair<int32_t, int64_t>{0, kRegion}, {kSlot, 0}, {-1, -1}}) {
    Outcome outcome;
    ReloadContext ctx = NewContext(true, Region::kStateNotOpen, &outcome);
    ctx->slot_sn = slot;
    ctx->region_sn = region;
    test::ScopedLogCapture logs;
    OpenRegionControl(ctx);
    EXPECT_EQ(outcome.calls(), 1);  // at once, on the calling thread
    EXPECT_EQ(outcome.code(), -13000);
    EXPECT_EQ(test::CountLogs(logs.Records(), "region"), 0);
  }
}

TEST_F(RegionLoadTest, DeletedMetaEndsDeletingWithoutReadingTheCheckpoint) {
  stored_meta_.mutable_deleted()->set_deleted(true);
  Outcome outcome;
  ReloadContext ctx = NewContext(true, Region::kStateNotOpen, &outcome);
  Load(ctx, &outcome);
  EXPECT_EQ(outcome.code(), 0);
  EXPECT_EQ(ctx->core->state.load(), Region::kStateDeleting);
  EXPECT_EQ(backend_->CallCount("ReadCheckPoint"), 0);
  EXPECT_FALSE(ctx->core->object);
}

TEST_F(RegionLoadTest, WriteAndDiscardOfOneBlockReplayInOrderWithTheirLsns) {
  LogChunkBuilder chunk(kRegion);
  chunk.Header(0).Write(1, 2, 5, 1).Discard(2, 2, 5, 1).Write(3, 2, 9, 1);
  const std::vector<uint64_t> ids = StoreLog({chunk});
  Outcome outcome;
  ReloadContext ctx = NewContext(true, Region::kStateNotOpen, &outcome);
  Load(ctx, &outcome);
  ASSERT_EQ(outcome.code(), 0);
  EXPECT_EQ(ctx->core->state.load(), Region::kStateReady);
  EXPECT_EQ(ctx->op_num, 3);
  EXPECT_EQ(ctx->chunk, ids[0]);
  EXPECT_EQ(ctx->core->version, 2);
  EXPECT_EQ(ctx->core->clsn->GetApplyLsn(), 3);
  // The discard came second: it is what the block holds now.
  EXPECT_EQ(EntryKind(ctx->core, 5, 2), slotdbpb::RegionBlock::kRepeated);
  EXPECT_EQ(EntryKind(ctx->core, 9, 2), slotdbpb::RegionBlock::kChunk);
  ASSERT_TRUE(ctx->core->object);
  loop_->Run([&] { EXPECT_NE(ctx->core->object->wal(), nullptr); });
  // Something was replayed: the checkpoint stays where it was.
  EXPECT_TRUE(TakeWriterTasks().empty());
}

// A partial load stops at the open chunk; with nothing replayed before it,
// the stored checkpoint moves there on the slot's writer thread.
TEST_F(RegionLoadTest, LastChunkMovesOnlyWhenNothingWasReplayed) {
  for (const bool with_op : {false, true}) {
    SCOPED_TRACE(with_op ? "an op replayed" : "nothing replayed");
    // A region of its own each time: the chunk list starts afresh.
    const int64_t region = with_op ? kRegion + 1 : kRegion;
    LogChunkBuilder sealed(region);
    sealed.Header(0);
    if (with_op) sealed.Write(1, 1, 5, 1);
    LogChunkBuilder open(region);
    open.Header(with_op ? 1 : 0);
    stored_meta_.set_region_sn(region);
    std::vector<uint64_t> ids;
    for (const LogChunkBuilder* b : {&sealed, &open}) ids.push_back(writer_->Write(*b, b == &open));
    ASSERT_TRUE(slotdb_->WriteRegionMeta(stored_meta_).ok());
    ASSERT_TRUE(slotdb_->AppendChunkList(stored_meta_.region_sn(), 0, 1, ids).ok());
    checkpoint_.set_chunk_id(ids[0]);
    Outcome outcome;
    ReloadContext ctx = NewContext(false, Region::kStateNotOpen, &outcome);
    ctx->region_sn = stored_meta_.region_sn();
    Load(ctx, &outcome);
    ASSERT_EQ(outcome.code(), 0);
    EXPECT_EQ(ctx->core->state.load(), Region::kStatePartial);
    std::vector<std::pair<uint64_t, std::function<void()>>> tasks = TakeWriterTasks();
    EXPECT_EQ(backend_->StoredCheckPoint().chunk_id(), ids[0]);
    if (with_op) {
      EXPECT_EQ(ctx->op_num, 1);
      EXPECT_TRUE(tasks.empty());
      continue;
    }
    EXPECT_EQ(ctx->op_num, 0);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].first, 3u);  // the slot's writer thread
    tasks[0].second();
    EXPECT_EQ(backend_->StoredCheckPoint().chunk_id(), ids[1]);
  }
}

// Batches handed straight to the replay callback, on the worker.
class RegionReplayTest : public RegionLoadTest {
 protected:
  ReloadContext Prepared(Outcome* outcome, int32_t state) {
    ReloadContext ctx = NewContext(true, state, outcome);
    auto index = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_));
    ctx->core->index = index;
    ctx->core->clsn = std::make_shared<ConsistentLsn>();
    return ctx;
  }
  static wal::OpMeta Op(int32_t kind, int64_t lsn, uint32_t lba, uint32_t length = 4096, int64_t version = 1) {
    wal::OpMeta op;
    op.op = kind;
    op.lsn = lsn;
    op.lba = lba;
    op.length = length;
    op.version = version;
    return op;
  }
  bool Batch(const ReloadContext& ctx, bool eof, std::vector<wal::OpMeta> ops) {
    bool more = false;
    loop_->Run([&] { more = HandleObjectBatch(ctx, 0, eof, 77, std::move(ops), 9, 1); });
    return more;
  }
};

TEST_F(RegionReplayTest, ClosedRegionStopsTheReplayAndAnswersClosed) {
  Outcome outcome;
  ReloadContext ctx = Prepared(&outcome, Region::kStateClosed);
  EXPECT_FALSE(Batch(ctx, false, {Op(wal::kIOWrite, 1, 5)}));
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.code(), -13156);
  EXPECT_EQ(EntryKind(ctx->core, 5, 1), slotdbpb::RegionBlock::BLOCK_NOT_SET);
  EXPECT_EQ(ctx->op_num, 0);
}

TEST_F(RegionReplayTest, DamagedOperationEndsTheLoadAndPutsNothing) {
  const std::vector<wal::OpMeta> damaged[] = {
      {Op(wal::kIOWrite, 1, 5), Op(3, 2, 6)},
      {Op(wal::kIOWrite, 1, 5), Op(wal::kIOWrite, 2, 6, 0)},
      {Op(wal::kIOWrite, 1, 5), Op(wal::kIODiscard, 2, 6, 4096, 0)},
      {Op(wal::kIOWrite, 1, 5), Op(wal::kIOWrite, 2, 6, 100)},
  };
  for (const auto& ops : damaged) {
    Outcome outcome;
    ReloadContext ctx = Prepared(&outcome, Region::kStateNotOpen);
    test::ScopedLogCapture logs;
    EXPECT_FALSE(Batch(ctx, false, ops));
    EXPECT_EQ(outcome.code(), -13149);
    EXPECT_EQ(ctx->core->state.load(), Region::kStateNotOpen);
    EXPECT_EQ(EntryKind(ctx->core, 5, 1), slotdbpb::RegionBlock::BLOCK_NOT_SET);
    EXPECT_EQ(test::CountLogs(logs.Records(), "replay region=21 slot=3: bad op="), 1);
  }
}

TEST_F(RegionReplayTest, EmptyFinalBatchEndsTheLoadWithoutCountingABatch) {
  Outcome outcome;
  ReloadContext ctx = Prepared(&outcome, Region::kStateNotOpen);
  EXPECT_TRUE(Batch(ctx, false, {Op(wal::kIOWrite, 1, 5)}));
  EXPECT_EQ(outcome.calls(), 0);
  EXPECT_TRUE(Batch(ctx, true, {}));
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.code(), 0);
  EXPECT_EQ(ctx->batch_num, 1);
  EXPECT_EQ(ctx->op_num, 1);
  EXPECT_EQ(ctx->core->state.load(), Region::kStateReady);
  EXPECT_EQ(ctx->core->clsn->GetApplyLsn(), 9);  // the final call's LSN
  EXPECT_EQ(ctx->chunk, 77u);
  EXPECT_TRUE(TakeWriterTasks().empty());
}

// Transactions over three regions of the slot: the slot-writer tasks and the
// timer wait until the test runs them (on the test thread), the I/O worker
// and its in-memory chunk client are real, and the data pool is pool 1.
class RegionTxTest : public RegionLoadTest {
 protected:
  static constexpr uint64_t kWriter = 3;

  void SetUp() override {
    RegionLoadTest::SetUp();
    loop_->Run([this] { chunks_ = test::ScriptedMemChunk::Install(); });
    auto env = std::make_shared<ControlEnv>(*GetControlEnv());
    env->post_writer = [this](uint64_t writer, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_writer_ > 0 && --refuse_writer_ == 0) return false;
      writer_tasks_.emplace_back(writer, std::move(fn));
      return true;
    };
    env->post_worker = [this](uint64_t, std::function<void()> fn) {
      if (refuse_worker_) return false;
      return loop_->Post(std::move(fn));
    };
    env->run_after = [this](int64_t delay_ms, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_timer_) return false;
      delays_.push_back(delay_ms);
      timer_.push_back(std::move(fn));
      return true;
    };
    env->select_data_pool = [this](uint64_t, std::function<void(int, const common::Error&)> cb) {
      (void)loop_->Post([cb] { cb(1, common::Error()); });
    };
    env->start_delete_gc = [this](int32_t slot_sn, int64_t region_sn) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(fmt::format("gc slot={} region={}", slot_sn, region_sn));
    };
    control_env_ = env;
  }
  void TearDown() override {
    loop_->Run([this] { regions_.clear(); });
    RegionLoadTest::TearDown();
  }

  // Three regions from `base` on, as the slot service makes them for a
  // create (the earlier ones dropped on the worker).
  void MakeRegions(int64_t base = kRegion) {
    loop_->Run([this] { regions_.clear(); });
    for (int64_t sn = base; sn < base + 3; ++sn) {
      auto r = std::make_shared<Region>(sn, kSlot);
      r->set_worker_key(WalWorkerLoop::kWorkerKey);
      r->set_writer_index(kWriter);
      slotdbpb::RegionMeta meta;
      meta.set_slot_sn(kSlot);
      meta.set_region_sn(sn);
      meta.set_region_size(1 << 20);
      meta.mutable_creation();
      EXPECT_EQ(r->InitMeta(meta), 0);
      regions_.push_back(r);
    }
  }

  std::function<void(const common::Error&)> Answer() {
    return [this, o = outcome_.get()](const common::Error& err) {
      {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(fmt::format("answer {}", err.Code()));
      }
      o->Callback()(err);
    };
  }

  void StartCreate() {
    auto tx = std::make_shared<CreateSlotRegionTransaction>(kSlot, WalWorkerLoop::kWorkerKey, kWriter, control_env_);
    loop_->Run([&] { tx->Start(regions_, Answer()); });
  }
  void StartDelete() {
    auto tx = std::make_shared<DeleteSlotRegionTransaction>(kSlot, WalWorkerLoop::kWorkerKey, kWriter, control_env_);
    loop_->Run([&] { tx->Start(regions_, Answer()); });
  }

  // Runs the oldest slot-writer task here; false when none is queued.
  bool RunWriterTask() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (writer_tasks_.empty()) return false;
      EXPECT_EQ(writer_tasks_.front().first, kWriter);
      fn = std::move(writer_tasks_.front().second);
      writer_tasks_.erase(writer_tasks_.begin());
    }
    fn();
    return true;
  }
  bool FireTimer() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (timer_.empty()) return false;
      fn = std::move(timer_.front());
      timer_.pop_front();
    }
    fn();
    return true;
  }
  bool Pending() {
    std::lock_guard<std::mutex> l(mu_);
    return !writer_tasks_.empty() || !timer_.empty();
  }
  // Runs writer tasks (and, when `timers`, due retries) until the caller
  // was answered; then what is left (clean-up) when `drain`.
  void Drive(bool timers = true, bool drain = true) {
    for (int turns = 0; turns < 100 && outcome_->calls() == 0; ++turns) {
      if (RunWriterTask()) continue;
      if (timers && FireTimer()) continue;
      ASSERT_TRUE(loop_->WaitUntil([this] { return Pending() || outcome_->calls() > 0; }, kHangLimit));
    }
    ASSERT_EQ(outcome_->calls(), 1);
    if (!drain) return;
    loop_->Run([] {});
    while (RunWriterTask()) {
    }
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<int64_t> Delays() {
    std::lock_guard<std::mutex> l(mu_);
    return delays_;
  }

  struct Stored {
    bool present = false;
    bool creation = false;
    bool deleted = false;
    std::vector<uint64_t> chunks;
    int64_t seq = 0;
  };
  Stored StoredOf(int64_t region_sn) {
    Stored out;
    slotdbpb::RegionMeta m;
    out.present = slotdb_->ReadRegionMeta(region_sn, &m).ok();
    out.creation = m.has_creation();
    out.deleted = m.has_deleted() && m.deleted().deleted();
    (void)slotdb_->ReadChunkList(region_sn, 0, &out.chunks, &out.seq);
    return out;
  }

  std::shared_ptr<ControlEnv> control_env_;
  std::shared_ptr<test::ScriptedMemChunk> chunks_;
  std::vector<std::shared_ptr<Region>> regions_;
  std::unique_ptr<Outcome> outcome_ = std::make_unique<Outcome>();
  std::deque<std::function<void()>> timer_;  // guarded by mu_
  std::vector<int64_t> delays_;              // guarded by mu_
  std::vector<std::string> events_;          // guarded by mu_
  int refuse_writer_ = 0;                    // guarded by mu_: refuse the n-th post from now
  bool refuse_timer_ = false;                // guarded by mu_
  std::atomic<bool> refuse_worker_{false};
};

TEST_F(RegionTxTest, CreateWritesMetasAllocatesAndCommitsThenAnswersDone) {
  MakeRegions();
  test::ScopedLogCapture logs;
  StartCreate();
  Drive();
  EXPECT_EQ(outcome_->code(), 0);
  EXPECT_EQ(test::CountLogs(logs.Records(), "create regions ok: pool=1, slot=3, region=[21 ... 23]. regions ready."),
            1);
  // One count for the batch, drawn from [2, 4] with five chunks per refill.
  const std::vector<int> counts = chunks_->alloc_counts();
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_GE(counts[0], 2);
  EXPECT_LE(counts[0], 4);
  EXPECT_EQ(counts, std::vector<int>(3, counts[0]));
  EXPECT_TRUE(Delays().empty());
  for (const std::shared_ptr<Region>& r : regions_) {
    SCOPED_TRACE(r->get_region_sn());
    const Stored s = StoredOf(r->get_region_sn());
    EXPECT_TRUE(s.present);
    EXPECT_FALSE(s.creation);
    EXPECT_EQ(s.chunks.size(), static_cast<size_t>(counts[0]));
    EXPECT_EQ(s.seq, 1);
    EXPECT_EQ(r->state(), Region::kStateReady);
    EXPECT_FALSE(r->core()->meta.has_creation());
    ASSERT_TRUE(r->core()->object);
    loop_->Run([&] { EXPECT_NE(r->core()->object->wal(), nullptr); });
  }
}

TEST_F(RegionTxTest, AllocationOutcomes) {
  using A = test::ScriptedMemChunk::AllocAnswer;
  struct Row {
    const char* name;
    std::vector<A> answers;
    int want_code;
    std::vector<size_t> listed;  // stored chunk-list length per region
    int32_t want_state;
  };
  const Row rows[] = {
      {"fewer than asked counts", {{-12208, 1}, {0, 2}, {-12208, 0}}, 0, {1, 2, 0}, Region::kStateReady},
      // The others' chunks are listed so that the delete's GC reclaims them.
      {"one fails", {{0, 2}, {-12102, 0}, {0, 3}}, -12102, {2, 0, 3}, Region::kStateNotOpen},
  };
  int64_t base = kRegion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    MakeRegions(base);
    chunks_->ScriptAlloc(row.answers);
    StartCreate();
    Drive();
    EXPECT_EQ(outcome_->code(), row.want_code);
    for (int i = 0; i < 3; ++i) {
      const Stored s = StoredOf(base + i);
      EXPECT_EQ(s.chunks.size(), row.listed[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(regions_[static_cast<size_t>(i)]->state(), row.want_state) << i;
    }
    base += 10;
  }
}

// When the lists of the chunks already allocated cannot be stored either,
// the chunks are named so that they can be reclaimed by hand.
TEST_F(RegionTxTest, ChunksThatCannotBeListedAreLogged) {
  MakeRegions();
  chunks_->ScriptAlloc({{0, 2}, {-12102, 0}, {0, 1}});
  StartCreate();
  ASSERT_TRUE(RunWriterTask());  // the metas
  ASSERT_TRUE(loop_->WaitUntil([this] { return Pending(); }, kHangLimit));
  env_->fault().FailAppendsAfter(0);
  test::ScopedLogCapture logs;
  ASSERT_TRUE(RunWriterTask());
  EXPECT_EQ(outcome_->calls(), 1);
  EXPECT_EQ(outcome_->code(), -12102);
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 region=21: chunks "), 1);
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 region=22: chunks "), 0);
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 region=23: chunks "), 1);
  HealAndReopen();
}

// Two entries of one region: every allocation succeeds, yet the regions
// are not all covered. That must not be reported as a success.
TEST_F(RegionTxTest, RepeatedRegionIsRefusedNotReportedDone) {
  MakeRegions();
  regions_[2] = regions_[1];
  test::ScopedLogCapture logs;
  StartCreate();
  Drive();
  EXPECT_EQ(outcome_->code(), -13000);
  EXPECT_EQ(test::CountLogs(logs.Records(), "'allocate chunk for region=22'"), 1);
  EXPECT_NE(regions_[0]->state(), Region::kStateReady);
}

TEST_F(RegionTxTest, CreateRetriesEachDatabaseStageOnce) {
  struct Row {
    const char* name;
    int fail_task;  // the writer task whose writes fail (1: metas, 2: commit)
    bool heal;      // the retry succeeds
    int want_code;  // 1: the database's error
    int64_t want_delay;
    const char* want_text;
  };
  const Row rows[] = {
      {"metas fail once", 1, true, 0, 200, "create regions ok"},
      {"metas fail twice", 1, false, 1, 200, "'write 3 region meta'"},
      {"commit fails once", 2, true, 0, 500, "create regions ok"},
      {"commit fails twice", 2, false, 1, 500, "'append chunk list failed count=1'"},
  };
  int64_t base = kRegion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    {
      std::lock_guard<std::mutex> l(mu_);
      delays_.clear();
    }
    MakeRegions(base);
    test::ScopedLogCapture logs;
    StartCreate();
    if (row.fail_task == 2) {
      ASSERT_TRUE(RunWriterTask());
      ASSERT_TRUE(loop_->WaitUntil([this] { return Pending(); }, kHangLimit));
    }
    env_->fault().FailAppendsAfter(0);
    ASSERT_TRUE(RunWriterTask());
    EXPECT_EQ(outcome_->calls(), 0);
    EXPECT_EQ(Delays(), (std::vector<int64_t>{row.want_delay}));
    if (row.heal) HealAndReopen();
    ASSERT_TRUE(FireTimer());
    Drive(false);
    if (row.want_code == 1) {
      EXPECT_NE(outcome_->code(), 0);
    } else {
      EXPECT_EQ(outcome_->code(), row.want_code);
    }
    EXPECT_EQ(test::CountLogs(logs.Records(), row.want_text), 1);
    HealAndReopen();
    for (int i = 0; i < 3; ++i) {
      const Stored s = StoredOf(base + i);
      EXPECT_EQ(regions_[static_cast<size_t>(i)]->state(),
                row.want_code == 0 ? Region::kStateReady : Region::kStateNotOpen);
      EXPECT_EQ(s.present, row.want_code == 0 || row.fail_task == 2) << i;
      EXPECT_EQ(s.creation, row.want_code != 0 && row.fail_task == 2) << i;
    }
    base += 10;
  }
}

TEST_F(RegionTxTest, RefusedHandOversAnswerShutdownOnce) {
  struct Row {
    const char* name;
    int refuse_writer;  // the n-th slot-writer post is refused
    bool refuse_worker;
    bool refuse_timer;
    bool fail_metas;
  };
  const Row rows[] = {
      {"writer refuses the first stage", 1, false, false, false},
      {"worker refuses the pool choice", 0, true, false, false},
      {"writer refuses the commit", 2, false, false, false},
      {"timer refuses the retry", 0, false, true, true},
      {"writer refuses the retry", 2, false, false, true},
  };
  int64_t base = kRegion;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    MakeRegions(base);
    {
      std::lock_guard<std::mutex> l(mu_);
      refuse_writer_ = row.refuse_writer;
      refuse_timer_ = row.refuse_timer;
    }
    refuse_worker_ = row.refuse_worker;
    if (row.fail_metas) env_->fault().FailAppendsAfter(0);
    StartCreate();
    Drive();
    EXPECT_EQ(outcome_->code(), -13003);
    // Nothing answers a second time later.
    while (FireTimer() || RunWriterTask()) {
    }
    loop_->Run([] {});
    EXPECT_EQ(outcome_->calls(), 1);
    {
      std::lock_guard<std::mutex> l(mu_);
      refuse_writer_ = 0;
      refuse_timer_ = false;
    }
    refuse_worker_ = false;
    HealAndReopen();
    base += 10;
  }
}

// Three ready regions whose metas are stored, for deletes.
class RegionDeleteTxTest : public RegionTxTest {
 protected:
  void SetUp() override {
    RegionTxTest::SetUp();
    StoredRegions(kRegion);
  }
  void StoredRegions(int64_t base) {
    MakeRegions(base);
    for (const std::shared_ptr<Region>& r : regions_) {
      r->core()->meta.clear_creation();
      ASSERT_TRUE(slotdb_->WriteRegionMeta(r->core()->meta).ok());
      r->core()->state.store(Region::kStateReady);
    }
    // One is not ready yet: it is deleted like the others.
    regions_[1]->core()->state.store(Region::kStateNotOpen);
  }
};

TEST_F(RegionDeleteTxTest, AnswersBeforeGcAndIndexClearAndKeepsTheRegionsDeleting) {
  slotdbpb::CheckPoint cp;
  cp.set_chunk_id(5);
  ASSERT_TRUE(slotdb_->WriteCheckPoint(kRegion, cp).ok());
  StartDelete();
  Drive(true, false);
  EXPECT_EQ(outcome_->code(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"answer 0"}));
  ASSERT_TRUE(RunWriterTask());  // the clean-up, after the answer
  EXPECT_EQ(Events(), (std::vector<std::string>{"answer 0", "gc slot=3 region=21", "gc slot=3 region=22",
                                                "gc slot=3 region=23"}));
  slotdbpb::CheckPoint left;
  ASSERT_TRUE(slotdb_->ReadCheckPoint(kRegion, &left).ok());
  EXPECT_EQ(left.chunk_id(), 0u);  // the index records are gone
  EXPECT_TRUE(Delays().empty());
  for (const std::shared_ptr<Region>& r : regions_) {
    SCOPED_TRACE(r->get_region_sn());
    EXPECT_EQ(r->state(), Region::kStateDeleting);
    EXPECT_TRUE(r->IsMetaDeleted());
    EXPECT_TRUE(StoredOf(r->get_region_sn()).deleted);
  }
  EXPECT_EQ(outcome_->calls(), 1);
}

TEST_F(RegionDeleteTxTest, FailedCleanupDoesNotChangeTheAnswer) {
  StartDelete();
  Drive(true, false);
  ASSERT_EQ(outcome_->code(), 0);
  // Swapped on the worker: the step that answered may still be running there.
  loop_->Run([this] {
    control_env_->get_slot_db = [](int32_t, std::shared_ptr<SlotDB>*) { return -error::kErrorSSSlotNotFound; };
  });
  test::ScopedLogCapture logs;
  ASSERT_TRUE(RunWriterTask());
  EXPECT_EQ(test::CountLogs(logs.Records(), "slot=3 delete 3 regions, clear regions: err="), 1);
  EXPECT_EQ(outcome_->calls(), 1);
  EXPECT_EQ(outcome_->code(), 0);
}

TEST_F(RegionDeleteTxTest, MetaWriteRetriedOnceThenStatesRestored) {
  for (const bool heal : {true, false}) {
    SCOPED_TRACE(heal ? "fails once" : "fails twice");
    outcome_ = std::make_unique<Outcome>();
    if (!heal) StoredRegions(kRegion + 10);
    {
      std::lock_guard<std::mutex> l(mu_);
      delays_.clear();
    }
    StartDelete();
    // Lookups refuse the regions at once.
    for (const std::shared_ptr<Region>& r : regions_) EXPECT_EQ(r->state(), Region::kStateDeleting);
    env_->fault().FailAppendsAfter(0);
    ASSERT_TRUE(RunWriterTask());
    EXPECT_EQ(Delays(), (std::vector<int64_t>{200}));
    if (heal) HealAndReopen();
    ASSERT_TRUE(FireTimer());
    Drive(false);
    HealAndReopen();
    if (heal) {
      EXPECT_EQ(outcome_->code(), 0);
      for (const std::shared_ptr<Region>& r : regions_) EXPECT_TRUE(StoredOf(r->get_region_sn()).deleted);
      continue;
    }
    EXPECT_NE(outcome_->code(), 0);
    // The regions serve again as before; nothing was marked deleted.
    EXPECT_EQ(regions_[0]->state(), Region::kStateReady);
    EXPECT_EQ(regions_[1]->state(), Region::kStateNotOpen);
    EXPECT_EQ(regions_[2]->state(), Region::kStateReady);
    for (const std::shared_ptr<Region>& r : regions_) {
      EXPECT_FALSE(r->IsMetaDeleted());
      EXPECT_FALSE(StoredOf(r->get_region_sn()).deleted);
    }
  }
}

TEST_F(RegionDeleteTxTest, RefusedHandOversAnswerShutdownOnce) {
  struct Row {
    const char* name;
    int refuse_writer;
    bool refuse_worker;
    bool refuse_timer;
    bool fail_metas;
    bool restored;  // the regions serve again
  };
  const Row rows[] = {
      {"writer refuses the meta write", 1, false, false, false, true},
      {"timer refuses the retry", 0, false, true, true, true},
      {"writer refuses the retry", 2, false, false, true, true},
      // The metas are stored deleted by then: the regions stay deleting.
      {"worker refuses the mark", 0, true, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    outcome_ = std::make_unique<Outcome>();
    StoredRegions(kRegion);
    for (const std::shared_ptr<Region>& r : regions_) r->core()->state.store(Region::kStateReady);
    {
      std::lock_guard<std::mutex> l(mu_);
      refuse_writer_ = row.refuse_writer;
      refuse_timer_ = row.refuse_timer;
    }
    refuse_worker_ = row.refuse_worker;
    if (row.fail_metas) env_->fault().FailAppendsAfter(0);
    StartDelete();
    Drive();
    EXPECT_EQ(outcome_->code(), -13003);
    while (FireTimer() || RunWriterTask()) {
    }
    loop_->Run([] {});
    EXPECT_EQ(outcome_->calls(), 1);
    for (const std::shared_ptr<Region>& r : regions_) {
      EXPECT_EQ(r->state(), row.restored ? Region::kStateReady : Region::kStateDeleting);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      refuse_writer_ = 0;
      refuse_timer_ = false;
    }
    refuse_worker_ = false;
    HealAndReopen();
  }
}

TEST(RegionFinalRemovalTest, OnlyDeletedRegionsLeaveTheMap) {
  SlotService::SubMap map;
  auto add = [&map](int64_t sn, int32_t state, bool meta_deleted) {
    auto r = std::make_shared<Region>(sn, kSlot);
    r->core()->state.store(state);
    if (meta_deleted) r->core()->MarkMetaDeleted();
    map.regions.insert({sn, r});
  };
  add(1, Region::kStateDeleting, false);
  add(2, Region::kStateReady, true);
  add(3, Region::kStateReady, false);
  add(4, Region::kStateNotOpen, false);
  struct Row {
    int64_t sn;
    bool erased;
    const char* log;
  };
  const Row rows[] = {
      {1, true, nullptr},
      {2, true, nullptr},
      {3, false, "clear region=3, slot=3, worker=0: region not deleted, kept."},
      {4, false, "clear region=4, slot=3, worker=0: region not deleted, kept."},
      {9, false, "clear region=9, slot=3, worker=0: region not found."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sn);
    test::ScopedLogCapture logs;
    EXPECT_EQ(EraseDeletedRegion(&map, row.sn, kSlot, 0), row.erased);
    EXPECT_EQ(map.regions.contains(row.sn), !row.erased && row.sn != 9);
    if (row.log != nullptr) {
      EXPECT_EQ(test::CountLogs(logs.Records(), row.log), 1);
    }
  }
}

// The slot service's side of the final removal, over the fixture's slot
// database and the one worker's region map.
TEST_F(RegionLoadTest, FinalRemovalClearsOnlyADeletedRegion) {
  auto service = std::make_shared<SlotService>();
  service->Open(SlotService::OpenOptions{});
  test::SlotTables::AddSlot(*service, kSlot, 0, SlotStatus_State_READY, slotdb_);
  struct Row {
    const char* name;
    int64_t sn;
    bool in_map;
    int32_t state;
    bool stored_deleted;
    int want_code;  // removed when 0
  };
  const Row rows[] = {
      {"deleted", 31, true, Region::kStateDeleting, true, 0},
      {"deleted, not loaded", 32, false, Region::kStateNotOpen, true, 0},
      {"live", 33, true, Region::kStateReady, false, -13000},
      {"delete still writing its metas", 34, true, Region::kStateDeleting, false, -13000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(kSlot);
    meta.set_region_sn(row.sn);
    meta.set_region_size(4096);
    if (row.stored_deleted) meta.mutable_deleted()->set_deleted(true);
    ASSERT_TRUE(slotdb_->WriteRegionMeta(meta).ok());
    if (row.in_map) {
      auto r = std::make_shared<Region>(row.sn, kSlot);
      r->core()->SetMeta(meta);
      r->core()->state.store(row.state);
      test::SlotTables::AddRegion(*service, kSlot, row.sn, r, 0);
    }
    Outcome outcome;
    service->DeleteRegion(kSlot, row.sn, [&outcome](common::Error err) { outcome.Callback()(std::move(err)); });
    ASSERT_TRUE(outcome.Wait());
    EXPECT_EQ(outcome.code(), row.want_code);
    // Checked at once: the answer comes after the worker's step.
    const bool removed = row.want_code == 0;
    std::shared_ptr<Region> found;
    EXPECT_EQ(service->GetIoWorkerRegion(row.sn, kSlot, 0, &found) != -error::kErrorSSRegionNotFound,
              !removed && row.in_map);
    slotdbpb::RegionMeta stored;
    EXPECT_EQ(slotdb_->ReadRegionMeta(row.sn, &stored).ok(), !removed);
    std::vector<int64_t> listed;
    ASSERT_TRUE(service->ListSlotRegion(kSlot, &listed));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), row.sn), !removed && row.in_map ? 1 : 0);
  }
  Outcome none;
  service->DeleteRegion(9, 31, none.Callback());
  EXPECT_EQ(none.code(), -13151);
  test::SlotTables::RemoveSlot(*service, kSlot);
  loop_->Run([&service] { service.reset(); });
}

// The answer of a final removal comes only once the region is gone from
// everything a lookup or a listing reads: the worker's map, the slot's list
// and the slot search by region. The worker is held, so its step runs after
// the caller returned; the answer itself looks, as a caller would next.
TEST_F(RegionLoadTest, FinalRemovalAnswersOnlyOnceTheRegionIsGoneEverywhere) {
  constexpr int64_t kSn = 36;
  std::shared_ptr<SlotService> service = ServiceWithDeletedRegion(kSn);

  struct Seen {
    int lookup = 0;
    size_t worker_listed = 0;
    size_t slot_listed = 0;
    int32_t slot_of = -1;
  };
  auto look = [&] {
    Seen seen;
    std::shared_ptr<Region> found;
    seen.lookup = service->GetIoWorkerRegion(kSn, kSlot, 0, &found);
    for (const auto& region : service->ListRegion(kSlot)) seen.worker_listed += region->get_region_sn() == kSn ? 1 : 0;
    std::vector<int64_t> sns;
    EXPECT_TRUE(service->ListSlotRegion(kSlot, &sns));
    seen.slot_listed = static_cast<size_t>(std::count(sns.begin(), sns.end(), kSn));
    seen.slot_of = service->GetRegionSlot(kSn);
    return seen;
  };
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  ASSERT_TRUE(loop_->Post([held] { held.wait(); }));
  Outcome outcome;
  Seen at_answer;
  service->DeleteRegion(kSlot, kSn, [&](common::Error err) {
    at_answer = look();
    outcome.Callback()(std::move(err));
  });
  EXPECT_EQ(outcome.calls(), 0) << "answered while the region is still in the worker's map";
  release.set_value();
  ASSERT_TRUE(outcome.Wait());
  EXPECT_EQ(outcome.code(), 0);
  for (const Seen& seen : {at_answer, look()}) {
    EXPECT_EQ(seen.lookup, -error::kErrorSSRegionNotFound);
    EXPECT_EQ(seen.worker_listed, 0u);
    EXPECT_EQ(seen.slot_listed, 0u);
    EXPECT_EQ(seen.slot_of, 0);
  }
  slotdbpb::RegionMeta stored;
  EXPECT_FALSE(slotdb_->ReadRegionMeta(kSn, &stored).ok());
  test::SlotTables::RemoveSlot(*service, kSlot);
  loop_->Run([&service] { service.reset(); });
}

// A failed clear of the region's index is answered, and the region's other
// records and the slot's list stay: the GC client retries, and the retry
// clears both. Success with index records left would make them the data of
// a later region of the same number.
TEST_F(RegionLoadTest, FinalRemovalAnswersAFailedIndexClearAndTheRetryClearsBoth) {
  constexpr int64_t kSn = 35;
  std::shared_ptr<SlotService> service = ServiceWithDeletedRegion(kSn);
  object::VersionBlocks blocks;
  blocks[3].first = 2;
  blocks[3].second.mutable_chunk()->set_chunk_id(44);
  ASSERT_TRUE(slotdb_->WriteRegionVersionBlocks(kSn, 2, blocks).ok());
  auto listed = [&] {
    std::vector<int64_t> sns;
    EXPECT_TRUE(service->ListSlotRegion(kSlot, &sns));
    return std::count(sns.begin(), sns.end(), kSn);
  };
  auto stored_entries = [&] {
    object::VersionBlocks found;
    EXPECT_TRUE(slotdb_->ReadBlockIndex(kSn, 0, 2, 8, VersionFilter(), &found).ok());
    return found.size();
  };

  env_->fault().FailAppendsAfter(0);
  Outcome failed;
  service->DeleteRegion(kSlot, kSn, failed.Callback());
  ASSERT_TRUE(failed.Wait());
  EXPECT_EQ(failed.calls(), 1);
  EXPECT_NE(failed.code(), 0);
  loop_->Run([] {});
  EXPECT_EQ(listed(), 1);

  HealAndReopen();
  slotdbpb::RegionMeta kept;
  EXPECT_TRUE(slotdb_->ReadRegionMeta(kSn, &kept).ok());
  EXPECT_EQ(stored_entries(), 1u);
  Outcome retried;
  service->DeleteRegion(kSlot, kSn, retried.Callback());
  ASSERT_TRUE(retried.Wait());
  EXPECT_EQ(retried.calls(), 1);
  EXPECT_EQ(retried.code(), 0);
  EXPECT_FALSE(slotdb_->ReadRegionMeta(kSn, &kept).ok());
  EXPECT_EQ(stored_entries(), 0u);
  EXPECT_EQ(listed(), 0);
  test::SlotTables::RemoveSlot(*service, kSlot);
  loop_->Run([&service] { service.reset(); });
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
