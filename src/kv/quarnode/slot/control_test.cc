#include "kv/quarnode/slot/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/wal_log_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::LogChunkBuilder;
using test::WalWorkerLoop;

constexpr int64_t kRegion = 21;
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
    return cv_.wait_for(l, std::chrono::seconds(20), [this] { return calls_ > 0; });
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
    test::LogCapture logs;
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
    test::LogCapture logs;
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

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
