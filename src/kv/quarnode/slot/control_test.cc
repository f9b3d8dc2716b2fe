/*
 * Runs region loads, log replay batches and the final removal of deleted regions against a fixture
 * that supplies a slot database, an index backend, a log writer and one worker loop. Load tests
 * shape the stored metadata, checkpoint and log chunks, build a ReloadContext, run Load, then read
 * the answer from an Outcome and the resulting state from ctx->core. Replay tests skip the earlier
 * stages and pass batches to HandleObjectBatch on the worker loop. Removal tests register a slot
 * and its regions with a SlotService and call DeleteRegion or, for the map step alone,
 * EraseDeletedRegion. Tasks for the slot-writer thread do not run by themselves: a test collects
 * them with TakeWriterTasks and runs them when it wants their effect.
 */
#include "kv/quarnode/slot/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/region_load_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_log_chunk.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::LogChunkBuilder;
using test::RegionLoadTest;
using Outcome = test::LoadOutcome;

constexpr int32_t kSlot = RegionLoadTest::kSlot;

// Pairs a starting state and an optional failure with the answer code and the state left behind. A
// load that fails from not open goes back to not open, so the region is not stuck halfway.
TEST_F(RegionLoadTest, OutcomeTable) {
  LogChunkBuilder chunk(kRegion);
  chunk.Header(0).Write(1, 1, 5, 1);
  StoreLog({chunk});
  struct Row {
    const char* name;
    bool full;
    int32_t from;
    // Runs after the context is built and before the load starts, so it can change either the
    // fixture's stored data or the context itself.
    std::function<void(RegionLoadTest*, OpenRegionContext*)> prepare;
    int want_code;
    int32_t want_state;
  };
  auto keep = [](RegionLoadTest*, OpenRegionContext*) {};
  // A full load is accepted from not open and from partial, but a second partial load of a partial
  // region answers -1 and changes nothing. Ready and closed regions refuse with codes of their
  // own. The deleting row answers 0 although its checkpoint read is set to fail: the deletion
  // outranks the load's result and the state stays deleting. Sizes 4097 and 0 probe the size check
  // from two sides, one not a multiple of 4096 and one empty.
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
    // Rows alter shared fixture members, so the metadata and both failure switches are put back
    // first. Without this the size of 0 would still be in the metadata when the unreadable
    // checkpoint row runs.
    stored_meta_ = meta;
    fail_checkpoint_ = false;
    refuse_general_ = false;
    Outcome outcome;
    ReloadContext ctx = NewContext(row.full, row.from, &outcome);
    row.prepare(this, ctx.get());
    Load(ctx, &outcome);
    EXPECT_EQ(outcome.code(), row.want_code);
    EXPECT_EQ(ctx->core->state.load(), row.want_state);
    // The completion has to run once on refusals and failures too, not just on a finished load.
    EXPECT_EQ(outcome.calls(), 1);
  }
}

TEST_F(RegionLoadTest, InvalidNumbersAnswerWithoutALogLine) {
  // Zero is as invalid as a negative number. The first two pairs have one bad number each, so
  // checking just the slot or just the region would let one of them through.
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

// The load ends as soon as the metadata shows the deletion mark. The caller gets code 0, so
// success alone does not mean that the region can serve: the state must be looked at, and no
// object exists.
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
  // The arguments start with LSN, version and LBA: LBA 5 is written at LSN 1 and discarded at LSN
  // 2, then LBA 9 is written at LSN 3, everything at version 2. Replaying the first two in the
  // wrong order would leave LBA 5 as a chunk entry.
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
  // The log is looked at on the worker loop, so the read cannot overlap work still running there.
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
    // The header carries the LSN reached before this chunk: 1 when the sealed chunk holds the
    // write at LSN 1, otherwise 0.
    open.Header(with_op ? 1 : 0);
    stored_meta_.set_region_sn(region);
    std::vector<uint64_t> ids;
    // The second argument is true for the last chunk alone, the one left open for the partial load
    // to stop at.
    for (const LogChunkBuilder* b : {&sealed, &open}) ids.push_back(writer_->Write(*b, b == &open));
    ASSERT_TRUE(slotdb_->WriteRegionMeta(stored_meta_).ok());
    ASSERT_TRUE(slotdb_->AppendChunkList(stored_meta_.region_sn(), 0, 1, ids).ok());
    // The replay starts at the sealed chunk, so a move of the checkpoint to ids[1] can be told
    // from no move.
    checkpoint_.set_chunk_id(ids[0]);
    Outcome outcome;
    ReloadContext ctx = NewContext(false, Region::kStateNotOpen, &outcome);
    ctx->region_sn = stored_meta_.region_sn();
    Load(ctx, &outcome);
    ASSERT_EQ(outcome.code(), 0);
    EXPECT_EQ(ctx->core->state.load(), Region::kStatePartial);
    std::vector<std::pair<uint64_t, std::function<void()>>> tasks = TakeWriterTasks();
    // Checked before any collected task runs: the load itself leaves the stored checkpoint alone
    // and just posts the move.
    EXPECT_EQ(backend_->StoredCheckPoint().chunk_id(), ids[0]);
    if (with_op) {
      EXPECT_EQ(ctx->op_num, 1);
      // A checkpoint moved to ids[1] would make the next load start behind the write in ids[0] and
      // miss it, so no move may be posted here.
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
  // Gives the core an empty index and a fresh ConsistentLsn, which the replay callback needs and
  // which the skipped stages would otherwise have to provide. The requested state is set without
  // running a load.
  ReloadContext Prepared(Outcome* outcome, int32_t state) {
    ReloadContext ctx = NewContext(true, state, outcome);
    // Make also points backend_ at the new backend, so entries a test wants to find in storage
    // must be stored after Prepared, not before.
    auto index = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                               test::WithProcessThreads(region::RegionIndexOptions()));
    ctx->core->index = index;
    ctx->core->clsn = std::make_shared<ConsistentLsn>();
    return ctx;
  }
  // The defaults describe a valid operation, one whole 4096-byte block at version 1, so a test
  // spells out just the value it wants to damage or vary.
  static wal::OpMeta Op(int32_t kind, int64_t lsn, uint32_t lba, uint32_t length = 4096, int64_t version = 1) {
    wal::OpMeta op;
    op.op = kind;
    op.lsn = lsn;
    op.lba = lba;
    op.length = length;
    op.version = version;
    return op;
  }
  // Reports chunk 77, LSN 9 and version 1 whatever the operations say, which lets a test tell the
  // call's own numbers from those of its operations. Run must finish before the return, as the
  // closure writes to a local variable.
  bool Batch(const ReloadContext& ctx, bool eof, std::vector<wal::OpMeta> ops) {
    bool more = false;
    loop_->Run([&] { more = HandleObjectBatch(ctx, 0, eof, 77, std::move(ops), 9, 1); });
    return more;
  }
};

// The state is checked before the batch is used: the valid write is neither indexed nor counted,
// and the answer is given from inside the callback.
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
  // Every batch begins with a good write to LBA 5, followed by one bad operation: an unknown kind
  // 3, a length of 0, a version of 0, or 100 bytes, which is no whole block.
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
    // The good write must be missing as well. The whole batch is therefore checked before anything
    // is put; checking and putting one operation at a time would leave half a batch in the index.
    EXPECT_EQ(EntryKind(ctx->core, 5, 1), slotdbpb::RegionBlock::BLOCK_NOT_SET);
    EXPECT_EQ(test::CountLogs(logs.Records(), "replay region=21 slot=3: bad op="), 1);
  }
}

TEST_F(RegionReplayTest, EmptyFinalBatchEndsTheLoadWithoutCountingABatch) {
  Outcome outcome;
  ReloadContext ctx = Prepared(&outcome, Region::kStateNotOpen);
  EXPECT_TRUE(Batch(ctx, false, {Op(wal::kIOWrite, 1, 5)}));
  EXPECT_EQ(outcome.calls(), 0);
  // The return value is true although the load has just ended: false means that the replay was
  // stopped, not that there is nothing more to read.
  EXPECT_TRUE(Batch(ctx, true, {}));
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.code(), 0);
  // The empty call finishes the load but adds nothing to the counters, so they still describe the
  // one batch with one operation.
  EXPECT_EQ(ctx->batch_num, 1);
  EXPECT_EQ(ctx->op_num, 1);
  EXPECT_EQ(ctx->core->state.load(), Region::kStateReady);
  // Had the LSN been taken from the last operation it would be 1. The final call's value wins,
  // even when that call brings no operations.
  EXPECT_EQ(ctx->core->clsn->GetApplyLsn(), 9);  // the final call's LSN
  EXPECT_EQ(ctx->chunk, 77u);
  EXPECT_TRUE(TakeWriterTasks().empty());
}

// A version copy above the region's version logs its blocks at the copied
// version and stores their entries itself (source COPY, at the block it
// logged): replayed after a restart they move no version of the region and
// are not indexed again, so the region takes writes at its version as
// before. A record marked as a copy's is left alone whatever is stored (its
// batch cut short, or its entry moved since); in a log of before the mark,
// any other record above the region's version raises it.
TEST_F(RegionReplayTest, CopiedBlocksAboveTheRegionsVersionDoNotRaiseIt) {
  // Builds a stored index entry from the three values that decide whether an unmarked record
  // counts as a copy: the chunk, the block within it and the source.
  auto copied = [](uint64_t chunk_id, uint32_t chunk_lba, slotdbpb::RegionBlock_Chunk_Source source) {
    slotdbpb::RegionBlock block;
    block.mutable_chunk()->set_chunk_id(chunk_id);
    block.mutable_chunk()->set_chunk_lba(chunk_lba);
    block.mutable_chunk()->set_source(source);
    return block;
  };
  constexpr auto kCopy = slotdbpb::RegionBlock_Chunk_Source_COPY;
  struct Case {
    const char* name;
    std::optional<slotdbpb::RegionBlock> stored;  // at LBA 5, version 3
    int64_t want_version;
    bool indexed;  // the record's entry is in the write cache
    // Zero stands for a record without the copy mark, where the stored entry has to decide.
    uint8_t flags = 0;
  };
  // The record under test is at chunk 77, block 4. Without the mark, it passes for a copy just
  // when the stored entry has that chunk, that block and source COPY; a difference in one of them,
  // such as block 6 or chunk 78, makes it a client write that raises the version from 1 to 3 and
  // is indexed. With the mark the stored entry has no say.
  const Case cases[] = {
      {"a copy's stored block", copied(77, 4, kCopy), 1, false},
      {"nothing stored: a client write", std::nullopt, 3, true},
      {"a copy's entry at another block", copied(77, 6, kCopy), 3, true},
      {"a copy's entry in another chunk", copied(78, 4, kCopy), 3, true},
      {"a flushed client write", copied(77, 4, slotdbpb::RegionBlock_Chunk_Source_REGION), 3, true},
      {"a marked copy block, stored", copied(77, 4, kCopy), 1, false, wal::kOpFlagCopy},
      {"a marked copy block, its batch not stored", std::nullopt, 1, false, wal::kOpFlagCopy},
      {"a marked copy block, its entry moved", copied(78, 4, kCopy), 1, false, wal::kOpFlagCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    ReloadContext ctx = Prepared(&outcome, Region::kStateNotOpen);
    // Has to happen before the batch is handed over, since the replay compares the record with
    // what is stored.
    if (c.stored) backend_->StoreEntry(5, 3, *c.stored);
    wal::OpMeta copy = Op(wal::kIOWrite, 2, 5, 4096, 3);
    copy.chunk_lba = 4;
    copy.flags = c.flags;
    bool more = true;
    loop_->Run([&] {
      // The call itself reports version 3, yet the copy cases expect the region to stay at 1: that
      // argument alone must not raise the version. Plain writes at version 1 stand on both sides
      // of the copy, to show that skipping it does not disturb its neighbours.
      more = HandleObjectBatch(ctx, 0, true, 77, {Op(wal::kIOWrite, 1, 6), copy, Op(wal::kIOWrite, 3, 7)}, 3, 3);
    });
    EXPECT_TRUE(more);
    ASSERT_EQ(outcome.code(), 0);
    EXPECT_EQ(ctx->core->version, c.want_version);
    EXPECT_EQ(EntryKind(ctx->core, 5, 3) == slotdbpb::RegionBlock::kChunk, c.indexed);
    EXPECT_EQ(EntryKind(ctx->core, 7, 1), slotdbpb::RegionBlock::kChunk);
    EXPECT_EQ(ctx->core->clsn->GetApplyLsn(), 3);
    // A skipped copy still counts as a replayed operation, and the apply LSN moves past it to 3.
    EXPECT_EQ(ctx->op_num, 3);
  }
}

// Either sign of deletion is enough by itself: region 1 has just the deleting state, while region
// 2 is ready but has deleted metadata. Regions with neither stay in the map, whether ready or not
// open.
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
    // Region 9 was never added, so it is absent although nothing was erased.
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
  service->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
  test::SlotTables::AddSlot(*service, kSlot, 0, SlotStatus_State_READY, slotdb_);
  struct Row {
    const char* name;
    int64_t sn;
    bool in_map;
    int32_t state;
    bool stored_deleted;
    int want_code;  // removed when 0
  };
  // The stored metadata decides here. Region 32 is removed without being loaded, while region 34
  // is refused although its in-memory state is already deleting, because its deletion mark has not
  // been stored yet. Removing it then would take away records of a delete that may still fail and
  // be rolled back.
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
    // The comparison is with the not-found code alone, so a lookup that fails for another reason
    // still counts as the region being present.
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
  // Read without waiting: a slot that is not held is answered before DeleteRegion returns.
  EXPECT_EQ(none.code(), -13151);
  test::SlotTables::RemoveSlot(*service, kSlot);
  // The reference is dropped on the worker loop, behind the steps already queued there, and after
  // the slot has been taken out.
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
    // Starts at -1 so that the expected 0, meaning no slot, can come only from the lookup.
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
  // Must be posted before DeleteRegion, so that the removal's step queues up behind it. The
  // closure holds its own copy of the shared future.
  ASSERT_TRUE(loop_->Post([held] { held.wait(); }));
  Outcome outcome;
  Seen at_answer;
  service->DeleteRegion(kSlot, kSn, [&](common::Error err) {
    // The snapshot is taken before the outcome is signalled, so it is complete by the time Wait
    // returns on the test's thread.
    at_answer = look();
    outcome.Callback()(std::move(err));
  });
  EXPECT_EQ(outcome.calls(), 0) << "answered while the region is still in the worker's map";
  release.set_value();
  ASSERT_TRUE(outcome.Wait());
  EXPECT_EQ(outcome.code(), 0);
  // Checks the snapshot from inside the answer and a second look afterwards: the region must be
  // gone at the first and must not come back by the second.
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
  // One index record is enough to show whether the clear reached the index as well as the
  // metadata.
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

  // With 0 the very next append fails, so the removal cannot store its clear.
  env_->fault().FailAppendsAfter(0);
  Outcome failed;
  service->DeleteRegion(kSlot, kSn, failed.Callback());
  ASSERT_TRUE(failed.Wait());
  EXPECT_EQ(failed.calls(), 1);
  EXPECT_NE(failed.code(), 0);
  // An empty step on the worker waits for what was queued earlier; a removal wrongly carried on
  // after the failure would show up in the list below.
  loop_->Run([] {});
  EXPECT_EQ(listed(), 1);

  HealAndReopen();
  slotdbpb::RegionMeta kept;
  // The metadata has to survive the failure with its deletion mark, as a retry is accepted on the
  // strength of the stored mark.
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
