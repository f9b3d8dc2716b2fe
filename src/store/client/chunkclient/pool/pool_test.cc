/*
 * Drives the chunk client's pool through a real ChunkClientImpl: building and refreshing the
 * backend of each PG, caching chunks with idle timers, allocating ids from a scripted master and
 * appending with answers given by the test. A chunk has to be cached, by AddChunk or by an
 * allocation, before an append to it is taken. It leaves the cache when it is cleared, when its
 * timer expires or when the core is destroyed. Timers live in the LocalTimer instance that the
 * tests share, and some tests compare its size with an exact count, so a timer left behind would
 * disturb them.
 */
#include "store/client/chunkclient/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/error.h"
#include "common/executor/local_timer.h"
#include "common/testing/log_capture.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/chunkclient/pool/pool_fixture.h"

namespace zelbo::tolm::store::cc {
namespace {

namespace answers = ::zelbo::tolm::store::testing;
using test::Level;
using test::LinesWith;
using test::ScriptedChunkMaster;
using zelbo::tolm::test::ScopedCapture;

// --- The pool, its backends and its chunk cache. ---

using PoolCore = test::PoolFixture;

TEST_F(PoolCore, DescriptionIsADeepCopyOfTheLastOneGiven) {
  // GetPool hands out an object even for an id no map was given for. It then reports pool id 0 and
  // finds neither chunk nor backend; callers cannot take a non-null pool as proof that the pool is
  // open.
  Pool* fresh = core_->GetPool(9);
  EXPECT_EQ(fresh->pool_info().pool_id(), 0u);
  EXPECT_EQ(fresh->GetChunk(answers::ChunkId(9, 1)), nullptr);
  EXPECT_EQ(fresh->GetPGBackend(PgOf(9, 0)), nullptr);
  ::store::PoolInfo info = rep_.cdmap().pool();
  EXPECT_EQ(fresh->SetPoolInfo(info), 0);
  // Changed only after the pool was given the description, so a pool that kept a reference would
  // show the new name.
  info.set_pool_name("changed after");
  EXPECT_EQ(fresh->pool_info().chunk_size(), kMaxLen);
  EXPECT_EQ(fresh->pool_info().pool_name(), rep_.cdmap().pool().pool_name());
}

TEST_F(PoolCore, ErasureCodedBackendIsBuiltOnceFromTheFixedCodecTable) {
  common::ErasureCodePluginRegistry* registry = common::ErasureCodePluginRegistry::instance();
  // Taken out first, so that finding the plugin again below proves that building the backend
  // loaded it.
  registry->remove("isa");
  std::vector<ProtectLevel> levels{Level(1, 4, 2, 65536, 0)};
  PGBackend* b = core_->GetPool(kECPool)->GetPGBackend(PgOf(kECPool, 0), &levels, 1);
  ASSERT_NE(b, nullptr);
  auto* ec = dynamic_cast<ECBackend*>(b);
  ASSERT_NE(ec, nullptr);
  EXPECT_NE(registry->get("isa"), nullptr) << "the registry was asked for plugin \"isa\"";
  EXPECT_EQ(ec->ec_impl()->get_data_chunk_count(), 4u);
  EXPECT_EQ(ec->ec_impl()->get_chunk_count(), 6u);
  // Four data shards of 65536 bytes make the stripe of 262144. One meta byte for 64 data bytes
  // gives the meta unit of 65536 / 64 = 1024.
  EXPECT_EQ(ec->GetStripeWidth(), 262144u);
  EXPECT_EQ(ec->sinfo().meta_unit, 1024u);
  EXPECT_EQ(ec->active_shards().size(), 6u) << "the shard list is loaded when the backend is built";

  // A second call, with other levels, finds the same backend: the registry
  // is not asked again (it would enter the plugin anew).
  ASSERT_EQ(registry->remove("isa"), 0);
  // Replicated levels against an erasure-coded backend: the levels of the first successful call
  // decide, and later ones are not compared with them.
  std::vector<ProtectLevel> other{Level(2, 1, 2, 4096)};
  EXPECT_EQ(core_->GetPool(kECPool)->GetPGBackend(PgOf(kECPool, 0), &other, 1), b);
  EXPECT_EQ(registry->get("isa"), nullptr);

  // The technique: the same coding matrix as a Vandermonde codec of 4 + 2,
  // not a Cauchy one.
  common::ErasureCodeInterfaceRef vandermonde, cauchy;
  // This loads the plugin again, so it must stay behind the check that the registry was left
  // empty.
  ASSERT_EQ(registry->factory("isa", "reed_sol_van", 4, 2, &vandermonde), 0);
  ASSERT_EQ(registry->factory("isa", "cauchy", 4, 2, &cauchy), 0);
  // Compares (k + m) * k = 24 bytes of coding matrix. A codec of another class gives an empty
  // string, and two empty strings would compare equal; hence the check for a non-empty one before
  // the comparisons.
  auto matrix = [](const common::ErasureCodeInterfaceRef& codec) {
    auto* isa = dynamic_cast<const common::ErasureCodeIsaDefault*>(codec.get());
    return isa == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(isa->coding_matrix()), 6 * 4);
  };
  EXPECT_FALSE(matrix(ec->ec_impl()).empty());
  EXPECT_EQ(matrix(ec->ec_impl()), matrix(vandermonde));
  EXPECT_NE(matrix(ec->ec_impl()), matrix(cauchy));

  // An erasure-coded chunk of that PG: caches of (k + m) stripe units.
  ASSERT_EQ(core_->GetPool(kECPool)->AddChunk({kECChunk}), 0);
  Chunk* chunk = core_->GetPool(kECPool)->GetChunk(kECChunk);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->kind(), Chunk::kKindEC);
  EXPECT_EQ(chunk->GetType(), 1);
  // Room for one full stripe with parity: 6 * 65536 = 393216 bytes of data and 6 * 1024 = 6144 of
  // metas.
  EXPECT_EQ(chunk->GetDataCache()->capacity(), 393216u);
  EXPECT_EQ(chunk->GetWritingDataCache()->capacity(), 393216u);
  EXPECT_EQ(chunk->GetMetaCache()->capacity(), 6144u);
  EXPECT_EQ(chunk->GetWritingMetaCache()->capacity(), 6144u);
  EXPECT_EQ(chunk->GetDataCache()->buf(), nullptr) << "allocated when first needed";
  EXPECT_EQ(chunk->max_chunk_length(), kMaxLen);
}

// A refusal must be repeatable: asking again gives null again but no second log line, so a PG with
// bad levels cannot flood the log.
TEST_F(PoolCore, LevelsThatCannotServeAreRefusedWithOneLinePerPG) {
  struct Case {
    const char* what;
    std::vector<ProtectLevel> levels;
    uint32_t count;
    bool built;
    uint32_t stripe_width;
  };
  // Only one level per PG is accepted, of policy 1 or 2 and with a known codec. The width is data
  // shards times stripe unit, so 1 * 4096 for the replicated level and 2 * 4096 = 8192 for the
  // Cauchy one. A unit of 100 is refused because it is no multiple of 64.
  const std::vector<Case> cases = {
      {"replicated", {Level(2, 1, 2, 4096)}, 1, true, 4096},
      {"cauchy", {Level(1, 2, 1, 4096, 1)}, 1, true, 8192},
      {"Arm-only codec", {Level(1, 4, 2, 65536, 2)}, 1, false, 0},
      {"unknown codec", {Level(1, 4, 2, 65536, 9)}, 1, false, 0},
      {"policy 0", {Level(0, 1, 2, 4096)}, 1, false, 0},
      {"policy 3", {Level(3, 1, 2, 4096)}, 1, false, 0},
      {"no level", {}, 0, false, 0},
      {"two levels", {Level(2, 1, 2, 4096), Level(2, 1, 2, 4096)}, 2, false, 0},
      {"stripe unit not of whole metas", {Level(1, 2, 1, 100)}, 1, false, 0},
  };
  Pool* pool = core_->GetPool(7);
  uint32_t pg = PgOf(7, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    // A copy, because the cases are const and GetPGBackend takes a pointer to levels that are not.
    std::vector<ProtectLevel> levels = c.levels;
    PGBackend* b = pool->GetPGBackend(pg, &levels, c.count);
    EXPECT_EQ(b != nullptr, c.built);
    if (b != nullptr) {
      EXPECT_EQ(b->GetStripeWidth(), c.stripe_width);
    }
    if (!c.built) {
      EXPECT_EQ(pool->GetPGBackend(pg, &levels, c.count), nullptr);
      // The space after the id keeps one PG number from matching a longer one that begins with the
      // same digits.
      EXPECT_EQ(LinesWith(capture, "pg_id=" + std::to_string(pg) + " ").size(), 1u) << "one line, however often";
    }
    // A PG of its own for each case: a backend built or a refusal logged for an earlier case would
    // otherwise answer for this one.
    ++pg;
  }
}

TEST_F(PoolCore, ChunkOfAGroupWithoutUsableLevelsIsNotCached) {
  ScopedCapture capture;
  // An error from AddChunk does not mean that nothing was cached. The refused id comes first here,
  // and the one after it is still taken.
  EXPECT_EQ(pool_->AddChunk({kChunkNoPg, kChunk}), -error::kErrorChunkClientNotEnoughShards);
  EXPECT_EQ(pool_->GetChunk(kChunkNoPg), nullptr);
  EXPECT_NE(pool_->GetChunk(kChunk), nullptr) << "the other ids are still cached";
  EXPECT_EQ(LinesWith(capture, "its chunks are refused").size(), 1u);
}

// A backend kept from an older map while the current one no longer lists
// the group: the chunk is refused, it is not made from levels that are gone.
TEST_F(PoolCore, ChunkOfAGroupTheMapLostIsRefusedThoughItsBackendIsKept) {
  // Levels passed by hand build a backend for a PG that the map does not list, which stands for
  // the backend kept from an older map.
  std::vector<ProtectLevel> levels{Level(2, 1, 2, 4096)};
  ASSERT_NE(pool_->GetPGBackend(PgOf(kRepPool, 6), &levels, 1), nullptr);
  ScopedCapture capture;
  EXPECT_EQ(pool_->AddChunk({kChunkNoPg}), -error::kErrorChunkClientNotEnoughShards);
  EXPECT_EQ(pool_->GetChunk(kChunkNoPg), nullptr);
  EXPECT_EQ(LinesWith(capture, "has no protect level").size(), 1u);
}

TEST_F(PoolCore, AddingACachedIdKeepsItsObjectAndTimer) {
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  Chunk* first = pool_->GetChunk(kChunk);
  // Adding a chunk again must not postpone its expiry, so the timer has to be the very same one.
  // The size of 1 below also rules out a second timer that nobody would cancel.
  const uint64_t timer = first->timer_id();
  ScopedCapture capture;
  EXPECT_EQ(pool_->AddChunk({kChunk}), 0);
  EXPECT_EQ(pool_->GetChunk(kChunk), first);
  EXPECT_EQ(first->timer_id(), timer);
  EXPECT_TRUE(common::LocalTimer::GetInstance()->Exist(timer));
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 1u);
  EXPECT_EQ(LinesWith(capture, " chunk=" + std::to_string(kChunk) + " is cached already, keep it").size(), 1u);
}

TEST_F(PoolCore, ReplicatedChunkIsInitialisedFromTheMap) {
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  Chunk* c = pool_->GetChunk(kChunk);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind(), Chunk::kKindRep);
  // The type follows the protect policy: 2 for a replicated chunk, 1 for an erasure-coded one.
  EXPECT_EQ(c->GetType(), 2);
  EXPECT_EQ(c->pool(), pool_);
  EXPECT_EQ(c->chunk_id(), kChunk);
  EXPECT_EQ(c->writed_length(), 0u);
  EXPECT_EQ(c->max_chunk_length(), kMaxLen);
  EXPECT_FALSE(c->appending());
  EXPECT_FALSE(c->last_append_failed());
  // The idle timer runs from the moment the chunk is cached, not from its first append.
  EXPECT_NE(c->timer_id(), 0u);
  EXPECT_TRUE(common::LocalTimer::GetInstance()->Exist(c->timer_id()));
  EXPECT_EQ(pool_->GetStripeWidth(PgOf(kRepPool, 0)), 4096u);
}

TEST_F(PoolCore, MapChangesRefreshBuiltBackendsInAscendingPGOrder) {
  std::vector<ProtectLevel> levels{Level(2, 1, 2, 4096)};
  // PG 5 is built before PG 2, so that ascending order in the log cannot be mistaken for the order
  // of building.
  PGBackend* b5 = pool_->GetPGBackend(PgOf(kRepPool, 5), &levels, 1);
  PGBackend* b2 = pool_->GetPGBackend(PgOf(kRepPool, 2), &levels, 1);
  ASSERT_NE(b5, nullptr);
  ASSERT_NE(b2, nullptr);
  {
    ScopedCapture capture;
    core_->GetPool(9)->UpdatePGShards();
    EXPECT_TRUE(LinesWith(capture, "pool UpdatePGShards").empty()) << "a pool without backends logs nothing";
  }

  // A newer map moves PG 2 to other disks; it comes the way a refresh
  // answer does.
  answers::Answer next = answers::PoolAnswer(kRepPool, 6, kPgCnt, kAvailPgs, {{1, 2}});
  // Chunk size and stripe unit are set on the new map too, to the values these tests count on;
  // only the disks of PG 2 are meant to differ.
  next.mutable_cdmap()->mutable_pool()->set_chunk_size(kMaxLen);
  next.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_stripe_unit_size(4096);
  for (uint32_t pg = 0; pg < kAvailPgs; ++pg) {
    if (pg == 2) {
      answers::AddPg(next, pg, {41, 42, 43});
    } else {
      answers::AddPg(next, pg, {21, 22, 23});
    }
  }
  CDMapRefresh refresh;
  refresh.pool_id = kRepPool;
  refresh.cdmap_ver = 5;
  ScopedCapture capture;
  // Called directly instead of waiting for a refresh, so the backends are up to date as soon as it
  // returns.
  core_->HandleGetCDMAPResponse(0, &next, &refresh);
  const std::vector<std::string> lines = LinesWith(capture, "pool UpdatePGShards, pool_id=1, pg_id=");
  // The map lists every PG below kAvailPgs, but only the two with a built backend are refreshed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("pg_id=" + std::to_string(PgOf(kRepPool, 2))), std::string::npos);
  EXPECT_NE(lines[1].find("pg_id=" + std::to_string(PgOf(kRepPool, 5))), std::string::npos);
  // The object must stay the same, since pointers to a backend are held across map changes, as b2
  // is here. Only its shard list is replaced.
  EXPECT_EQ(pool_->GetPGBackend(PgOf(kRepPool, 2)), b2) << "refreshed in place";
  ASSERT_EQ(b2->active_shards().size(), 3u);
  EXPECT_EQ(b2->active_shards()[0].vdisk_id, 41u);
  EXPECT_EQ(b2->active_shards()[2].vdisk_id, 43u);
  EXPECT_EQ(b5->active_shards()[0].vdisk_id, 21u);
  EXPECT_EQ(pool_->pool_info().pool_ver(), next.cdmap().pool().pool_ver());
}

// The idle timer: short time-outs, the test driving the thread's timers.
class PoolIdle : public test::PoolFixture {
 protected:
  // Nothing expires on its own here: Process runs the timers that are due, on this thread. The
  // condition is tested before the deadline, so a result reached on the last turn still counts.
  // False means max_ms went by.
  template <typename Pred>
  bool RunTimersUntil(Pred done, int max_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      common::LocalTimer::GetInstance()->Process();
    }
    return true;
  }
};

TEST_F(PoolIdle, UntouchedChunkLeavesWithItsLine) {
  // Set before AddChunk, because the timer is armed there with the timeout of that moment.
  options_.chunk_not_append_timeout = 5;
  ScopedCapture capture;
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  ASSERT_TRUE(RunTimersUntil([&] { return pool_->GetChunk(kChunk) == nullptr; }));
  // The wording is fixed: it says 24 hours although the timeout here is 5.
  EXPECT_EQ(LinesWith(capture, " chunk=" + std::to_string(kChunk) + " not append for 24 hours, will recycle it").size(),
            1u);
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
  // Expiry hands the object back for reuse instead of freeing it, while the chunk id itself is
  // forgotten, so the append below finds nothing to append to.
  EXPECT_EQ(core_->cached_rep_chunks(), 1u) << "the object went back to the core's stack";
  test::Append a(kChunk, 4096);
  EXPECT_EQ(pool_->AioAppendChunk(&a.ctx), -error::kErrorChunkClientNoChunkToAppend);
}

TEST_F(PoolIdle, AppendJustBeforeExpiryPostponesItAFullTimeout) {
  options_.chunk_not_append_timeout = 300;
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  Chunk* chunk = pool_->GetChunk(kChunk);
  common::LocalTimer* timer = common::LocalTimer::GetInstance();
  const uint64_t first = chunk->timer_id();
  // The wait ends 30 ms before this deadline. An append that did not move the timer would then let
  // the chunk go after about 30 ms instead of 300.
  const uint64_t first_deadline = timer->GetTimestampNs(first);
  // Just before it would fire.
  while (common::LocalTimer::NowNs() + 30'000'000 < first_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken before the append, so it is a lower bound: the new timer cannot have been armed earlier
  // than this.
  const uint64_t appended_ns = common::LocalTimer::NowNs();
  test::Append a(kChunk, 4096);
  ASSERT_EQ(pool_->AioAppendChunk(&a.ctx), 0);
  AnswerLast();
  ASSERT_EQ(a.ret, 0);
  EXPECT_FALSE(timer->Exist(first));
  // Postponing means a new timer with a new id, so an id read before an append must not be used
  // after it.
  ASSERT_NE(chunk->timer_id(), first);
  EXPECT_GE(timer->GetTimestampNs(chunk->timer_id()), appended_ns + 300'000'000);
  ASSERT_TRUE(RunTimersUntil([&] { return pool_->GetChunk(kChunk) == nullptr; }));
  EXPECT_GE(common::LocalTimer::NowNs(), appended_ns + 300'000'000) << "not at the first deadline";
}

TEST_F(PoolIdle, ReleaseWithAFullStackGoesToTheHeap) {
  // The live counts, as the core's record log tells them.
  options_.check_chunk_cnt_intervel_s = 0;
  ScopedCapture capture;
  // Moves the test clock on by two seconds, so that each call is due to print a record line, and
  // takes the newest. The 10 characters cut out are " RepNum=", one digit and a space, which fits
  // counts below ten only.
  auto live = [&]() {
    clock_offset_ns += 2'000'000'000;
    core_->PrintRecordLog();
    const std::vector<std::string> lines = LinesWith(capture, " RepNum=");
    return lines.empty() ? std::string() : lines.back().substr(lines.back().find(" RepNum="), 10);
  };
  ASSERT_EQ(pool_->AddChunk({kChunk, kChunkPg2}), 0);
  EXPECT_EQ(live(), " RepNum=2 ");
  // Leaves room for exactly one more object. The first chunk cleared fills the stack to 2048, and
  // the second finds it full.
  for (uint32_t i = 0; i < ChunkObjectCache<RepChunk>::kCapacity - 1; ++i) core_->CacheRepChunk(new RepChunk);
  ASSERT_EQ(pool_->ClearAllocatedChunk(kChunk), 0);
  EXPECT_EQ(core_->cached_rep_chunks(), 2048u) << "pushed onto the stack";
  // The live count follows the cached chunks, not the objects in memory: the 2047 put on the stack
  // by hand never show in it.
  EXPECT_EQ(live(), " RepNum=1 ");
  ASSERT_EQ(pool_->ClearAllocatedChunk(kChunkPg2), 0);
  EXPECT_EQ(core_->cached_rep_chunks(), 2048u) << "freed: the stack was full";
  // Falls for the freed object just as it did for the one put on the stack, so the count does not
  // depend on where an object goes.
  EXPECT_EQ(live(), " RepNum=0 ");
  // Objects are taken back from the stack.
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  // One object was popped instead of a new one being made, and it must start at length 0 like a
  // fresh one.
  EXPECT_EQ(core_->cached_rep_chunks(), 2047u);
  EXPECT_EQ(pool_->GetChunk(kChunk)->writed_length(), 0u);
  EXPECT_EQ(live(), " RepNum=1 ");
}

// --- Allocation. ---

using PoolAlloc = test::PoolFixture;

// What the callback sees, kept for the test. The context's priv points back to this struct, so it
// must outlive the call.
struct AllocWait {
  AioAllocChunkContext ctx;
  Pool* pool = nullptr;
  int calls = 0;
  // Looked up inside the callback, because a check after the call could not tell whether the
  // chunks were cached before the caller was told.
  std::vector<uint64_t> cached_in_callback;
  std::vector<uint64_t> ids;
};

void AllocDone(AioAllocChunkContext* c) {
  auto* w = static_cast<AllocWait*>(c->priv);
  ++w->calls;
  // Copied in the order they came; sorting is left to the comparison, since the asynchronous form
  // hands ids out in varying order.
  w->ids = c->chunk_ids;
  for (uint64_t id : c->chunk_ids) {
    if (w->pool->GetChunk(id) != nullptr) w->cached_in_callback.push_back(id);
  }
  std::sort(w->cached_in_callback.begin(), w->cached_in_callback.end());
}

TEST_F(PoolAlloc, AnswersOfTheMasterInBothForms) {
  const uint64_t a = answers::ChunkId(kRepPool, 16), b = answers::ChunkId(kRepPool, 24),
                 c = answers::ChunkId(kRepPool, 32), d = answers::ChunkId(kRepPool, 40);
  const uint64_t foreign = answers::ChunkId(2, 16);
  const uint64_t no_pg = kChunkNoPg;
  constexpr int64_t kAnsweredTimeoutMs = 10000;
  struct Case {
    const char* what;
    int r;  // the master's code; -1: the call fails
    std::vector<uint64_t> ids;
    int want;
    std::vector<uint64_t> cached;
    std::vector<uint64_t> returned;  // the ids handed back, sorted
  };
  // Ids that came with an error may still be good: on 12208 both are cached and returned. An id of
  // another pool is dropped from the cache and from the result, and turns a success into too few
  // chunks. An id whose PG the map lacks is returned but not cached, so an append to it would
  // fail. When the call itself fails, nothing is handed back.
  const std::vector<Case> cases = {
      {"four ids", 0, {d, b, a, c}, 0, {a, b, c, d}, {a, b, c, d}},
      {"fewer than wanted", 12208, {a, b}, -error::kErrorCmAllocChunksTooFew, {a, b}, {a, b}},
      {"pool deleted", 12205, {}, -error::kErrorCmPoolAlreadyDeleted, {}, {}},
      {"another pool's id", 0, {a, foreign}, -error::kErrorCmAllocChunksTooFew, {a}, {a}},
      {"an id of a PG the map lacks", 0, {a, no_pg}, -error::kErrorChunkClientNotEnoughShards, {a}, {a, no_pg}},
      {"failed call", -1, {a}, -error::kErrorChunkClientConnectFail, {}, {}},
  };
  // Each case gets a master and a core of its own in both forms, so neither cached chunks nor
  // recorded calls carry over.
  for (bool async : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (async ? " async" : " sync"));
      ScriptedChunkMaster master;
      master.SetCode(k.r < 0 ? 0 : k.r);
      master.SetAllocIds(k.ids);
      // The failed call goes to a port bound but not listening: the port of
      // a stopped master can be taken by another process's master, which
      // answers. It is refused at once and keeps a short time-out; answered
      // calls get one a loaded machine keeps.
      test::DeadAddresses dead(1);
      const bool fails = k.r < 0;
      ChunkClientOptions options =
          test::TestOptions({fails ? dead.addresses()[0] : master.address()}, fails ? 300 : kAnsweredTimeoutMs);
      ChunkClientImpl core(options.cm_addr_list, 3, false);
      ASSERT_EQ(core.Init(&options), 0);
      // Gives the core its map directly. The request checked at the end carries version 5 of this
      // map.
      ASSERT_TRUE(core.NotifyCDMapChanged(&rep_));
      Pool* pool = core.GetPool(kRepPool);
      ScopedCapture capture;
      std::vector<uint64_t> got;
      int ret = 0;
      if (async) {
        AllocWait w;
        w.pool = pool;
        w.ctx.pool_id = kRepPool;
        w.ctx.count = 4;
        w.ctx.priv = &w;
        w.ctx.callback_complete = AllocDone;
        ASSERT_EQ(core.AioAllocChunk(&w.ctx), 0);
        // The call's own time-out ends it first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kAnsweredTimeoutMs);
        while (w.calls == 0 && std::chrono::steady_clock::now() < deadline) core.ProcessCompletion(10);
        ASSERT_EQ(w.calls, 1);
        // Compared with the same list as the final cache, so nothing may be cached only after the
        // callback.
        EXPECT_EQ(w.cached_in_callback, k.cached) << "cached when the callback runs";
        // The asynchronous call itself returned 0; the outcome is in the context.
        ret = w.ctx.ret;
        got = w.ids;
      } else {
        ret = core.AllocChunk(kRepPool, 4, &got);
      }
      EXPECT_EQ(ret, k.want);
      // Only the synchronous form promises the master's order, with ids of other pools left out.
      // The id without a PG stays in its place.
      if (!async && k.r >= 0) {
        std::vector<uint64_t> order;
        for (uint64_t id : k.ids) {
          if (GetPoolId(id) == kRepPool) order.push_back(id);
        }
        EXPECT_EQ(got, order) << "the master's order";
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, k.returned);
      EXPECT_EQ(pool->chunk_count(), k.cached.size());
      for (uint64_t id : k.cached) EXPECT_NE(pool->GetChunk(id), nullptr);
      EXPECT_EQ(pool->GetChunk(foreign), nullptr);
      // The foreign id is not filed under its own pool either; it is dropped altogether.
      EXPECT_EQ(core.GetPool(2)->chunk_count(), 0u);
      // The case of code 12208 wants the same result, but there the master itself reported the
      // shortage; k.r == 0 picks the case where the client found the foreign id.
      if (k.want == -error::kErrorCmAllocChunksTooFew && k.r == 0) {
        EXPECT_EQ(LinesWith(capture, "carries chunk_id=" + std::to_string(foreign)).size(), 1u);
      }
      // A failed call never reached this master, so there is no request to look at.
      if (k.r < 0) continue;
      const auto calls = master.Calls("alloc");
      ASSERT_EQ(calls.size(), 1u);
      ::store::ChunkAllocRequest req;
      ASSERT_TRUE(req.ParseFromString(calls[0].request));
      EXPECT_EQ(req.pool_id(), kRepPool);
      EXPECT_EQ(req.chunk_cnt(), 4u);
      EXPECT_EQ(req.pool_cdmap_ver(), 5u);
    }
  }
}

TEST_F(PoolAlloc, AsynchronousIdsComeInEveryOrder) {
  const std::vector<uint64_t> ids = {answers::ChunkId(kRepPool, 16), answers::ChunkId(kRepPool, 24),
                                     answers::ChunkId(kRepPool, 32), answers::ChunkId(kRepPool, 40)};
  std::set<std::vector<uint64_t>> orders;
  for (int run = 0; run < 2000; ++run) {
    auto* rsp = new ::store::ChunkAllocResponse;
    for (uint64_t id : ids) rsp->add_chunk_id(id);
    AioAllocChunkContext ctx;
    ctx.pool_id = kRepPool;
    ctx.chunk_ids = {123};  // replaced, not added to
    ASSERT_EQ(pool_->HandleAllocChunkResponse(0, rsp, &ctx), 0);
    std::vector<uint64_t> sorted = ctx.chunk_ids;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, ids);
    orders.insert(ctx.chunk_ids);
    // Clears the cache for the next run, which adds the same ids: otherwise they would be found
    // cached already, and each would hold its timer.
    for (uint64_t id : ids) ASSERT_EQ(pool_->ClearAllocatedChunk(id), 0);
  }
  // Four ids have 4! = 24 orders. If they are about equally likely, the chance that 2000 runs miss
  // one is about 24 * (23/24)^2000, which is practically nil, so the test does not flicker.
  EXPECT_EQ(orders.size(), 24u);
}

TEST_F(PoolAlloc, PoolWithoutAMapIsRefusedInBothForms) {
  std::vector<uint64_t> ids;
  EXPECT_EQ(core_->AllocChunk(9, 2, &ids), -error::kErrorChunkClientPoolNotOpened);
  AioAllocChunkContext ctx;
  ctx.pool_id = 9;
  ctx.count = 2;
  ctx.callback_complete = [](AioAllocChunkContext*) { ADD_FAILURE() << "a refused allocation completed"; };
  EXPECT_EQ(core_->AioAllocChunk(&ctx), -error::kErrorChunkClientPoolNotOpened);
  // Gives a wrongly queued completion the chance to run, which would fail the test through the
  // callback above. A refused call must leave the context alone after it returns.
  for (int i = 0; i < 20; ++i) core_->ProcessCompletion(10);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(master_.Calls("alloc").empty());
}

TEST_F(PoolAlloc, SynchronousFormCachesOnlyThisAnswersIds) {
  const uint64_t earlier = answers::ChunkId(kRepPool, 48);
  const uint64_t fresh = answers::ChunkId(kRepPool, 56);
  master_.SetAllocIds({fresh});
  // The synchronous form adds to the caller's vector, unlike the asynchronous one, which replaces
  // the ids in its context. Caching the whole vector would therefore take in ids from earlier
  // calls.
  std::vector<uint64_t> ids = {earlier};
  EXPECT_EQ(core_->AllocChunk(kRepPool, 1, &ids), 0);
  EXPECT_EQ(ids, (std::vector<uint64_t>{earlier, fresh}));
  EXPECT_EQ(pool_->GetChunk(earlier), nullptr);
  EXPECT_NE(pool_->GetChunk(fresh), nullptr);
}

// --- Append. ---

class PoolAppendTest : public test::PoolFixture {
 protected:
  // Answered sends that keep each replicated send's offset while its
  // request lives: the last reply frees the request, before a synchronous
  // append returns.
  struct KeptSends : test::AnsweringSends {
    int SendReplicaAppend(ReplicaChunkIORequest* replica, const common::IOSlice& data, const common::IOSlice& meta,
                          const LocalDiskAddress& target, AppendChunkCallback* cb) override {
      // Noted before passing the send on, as the base class may answer at once and the request can
      // be gone when it returns.
      offsets.push_back(replica->offset);
      return AnsweringSends::SendReplicaAppend(replica, data, meta, target, cb);
    }
    std::vector<uint32_t> offsets;
  };
  KeptSends kept_;
};

TEST_F(PoolAppendTest, RefusalsLeaveTheChunkCachedAndItsTimerRearmed) {
  {
    ScopedCapture capture;
    test::Append a(kChunk, 4096);
    // An append never adds a chunk to the cache by itself, and the log line names the usual
    // reasons for a missing one.
    EXPECT_EQ(pool_->AioAppendChunk(&a.ctx), -error::kErrorChunkClientNoChunkToAppend);
    EXPECT_EQ(LinesWith(capture, " chunk=" + std::to_string(kChunk) +
                                     ", chunk info not cached, can not append, Reason maybe: chunk is 24h not append, "
                                     "chunk is sealed, chunk is deleted")
                  .size(),
              1u);
  }
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  Chunk* chunk = pool_->GetChunk(kChunk);
  struct Case {
    const char* what;
    uint32_t data_len;
    uint32_t offset;
    int want;
  };
  // The chunk is empty, so an explicit offset of 4096 does not match its length of 0. The last
  // case asks for 20480 bytes, more than the maximum on its own.
  const std::vector<Case> cases = {
      {"empty data", 0, kAppendAnyOffset, -error::kErrorChunkClientWrongParameters},
      {"offset past the end", 4096, 4096, -error::kErrorChunkClientWrongParameters},
      {"past the maximum", 16384 + 4096, kAppendAnyOffset, -error::kErrorChunkClientExceedLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = chunk->timer_id();
    test::Append a(kChunk, c.data_len, 0, c.offset);
    EXPECT_EQ(pool_->AioAppendChunk(&a.ctx), c.want);
    // Even a refused append counts as use and postpones the expiry. The old timer has to go with
    // it, or it would recycle the chunk at the former deadline.
    EXPECT_NE(chunk->timer_id(), before) << "re-armed before the append's own checks";
    EXPECT_FALSE(common::LocalTimer::GetInstance()->Exist(before));
    EXPECT_TRUE(common::LocalTimer::GetInstance()->Exist(chunk->timer_id()));
    EXPECT_EQ(pool_->GetChunk(kChunk), chunk);
    EXPECT_EQ(chunk->writed_length(), 0u);
    EXPECT_TRUE(sends_.sends.empty());
  }
  // The offset the chunk has is accepted; a second append while it is in
  // flight is not.
  test::Append first(kChunk, 4096, 0, 0);
  ASSERT_EQ(pool_->AioAppendChunk(&first.ctx), 0);
  // A chunk takes one append at a time. The second is refused by its return value alone, and its
  // callback must stay silent, as the count of 0 below shows.
  test::Append second(kChunk, 4096);
  EXPECT_EQ(pool_->AioAppendChunk(&second.ctx), -error::kErrorChunkClientAppending);
  AnswerLast();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.ret, 0);
  EXPECT_EQ(first.ctx.chunk_length, 4096u);
  EXPECT_EQ(second.calls, 0);
}

TEST_F(PoolAppendTest, SynchronousAppendsReportTheLengthUpToTheMaximum) {
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  kept_.core = core_.get();
  // The sends answer themselves: AppendChunk returns only after its replies are in, so the test
  // has no chance to give them by hand.
  kept_.answer = true;
  core_->cs_client()->set_append_seam(&kept_);
  common::IOSlice data;
  data.append(std::string(8192, 'x'));
  common::IOSlice meta;
  meta.append(std::string(128, 'm'));
  // A mark that no append here would report, to tell an untouched length from a written one; it is
  // set again before the refused append.
  uint32_t length = 7;
  EXPECT_EQ(core_->AppendChunk(kChunk, data, meta, &length), 0);
  EXPECT_EQ(length, 8192u);
  // The form on the core and the one on the pool work on the same cached chunk, so this append
  // continues at 8192 and fills the chunk to its maximum.
  EXPECT_EQ(pool_->AppendChunk(kChunk, data, meta, &length), 0);
  EXPECT_EQ(length, 16384u);
  length = 7;
  EXPECT_EQ(pool_->AppendChunk(kChunk, data, meta, &length), -error::kErrorChunkClientExceedLength);
  EXPECT_EQ(length, 7u) << "a refusal writes no length";
  // Two accepted appends to three replicas each. The third append was refused before anything was
  // sent.
  ASSERT_EQ(kept_.sends.size(), 6u);
  EXPECT_EQ(kept_.offsets, (std::vector<uint32_t>{0, 0, 0, 8192, 8192, 8192}));
  // Index 3 is the first send of the second append; 8192 bytes of data carry 8192 / 64 = 128
  // metas.
  EXPECT_EQ(kept_.sends[3].meta_size, 128u);
}

TEST_F(PoolAppendTest, ClearingAnAllocatedChunkWaitsForItsAppend) {
  {
    ScopedCapture capture;
    // Clearing is harmless to repeat: an id that is not cached gives 0 and no log line.
    EXPECT_EQ(pool_->ClearAllocatedChunk(kChunk), 0) << "not cached";
    EXPECT_TRUE(LinesWith(capture, std::to_string(kChunk)).empty());
  }
  ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
  test::Append a(kChunk, 4096);
  ASSERT_EQ(pool_->AioAppendChunk(&a.ctx), 0);
  {
    ScopedCapture capture;
    // With a reply still due the chunk stays cached and the caller has to try again later. The
    // same call succeeds once the append has completed.
    EXPECT_EQ(core_->ClearAllocatedChunk(kChunk), -error::kErrorChunkClientInflightIo);
    EXPECT_EQ(LinesWith(capture, "chunk is appending, chunk id =" + std::to_string(kChunk)).size(), 1u);
  }
  ASSERT_NE(pool_->GetChunk(kChunk), nullptr);
  AnswerLast();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, 0);
  EXPECT_EQ(pool_->ClearAllocatedChunk(kChunk), 0);
  EXPECT_EQ(pool_->GetChunk(kChunk), nullptr);
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u) << "its timer went with it";
  test::Append after(kChunk, 4096);
  EXPECT_EQ(pool_->AioAppendChunk(&after.ctx), -error::kErrorChunkClientNoChunkToAppend);
}

// The same failure is given by every replica of a fresh chunk, and the next append shows whether
// the chunk still takes data.
TEST_F(PoolAppendTest, FailedAppendBlocksTheNextOne) {
  struct Case {
    int32_t reply;  // of every replica
    int want;
    int next;  // the next append's return
  };
  // A full disk reaches the caller as it is, and when every replica refused
  // for space nothing was stored: the chunk takes the retry. Any other
  // failure asks for a seal.
  for (const Case& c : {Case{-12107, -12107, 0}, Case{-5, -12306, -12312}}) {
    SCOPED_TRACE(c.reply);
    // Drops the chunk of the turn before, so that the second case does not start with the state
    // the first one left.
    pool_->ClearChunk(kChunk);
    ASSERT_EQ(pool_->AddChunk({kChunk}), 0);
    test::Append a(kChunk, 4096);
    ASSERT_EQ(pool_->AioAppendChunk(&a.ctx), 0);
    AnswerLast(c.reply);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ret, c.want);
    test::Append next(kChunk, 4096);
    // After -12107 the chunk takes the append and a send is under way. After -5, reported as
    // -12306, it is refused with -12312 and nothing is sent.
    EXPECT_EQ(pool_->AioAppendChunk(&next.ctx), c.next);
    // Zero in both cases: a failed append must not move the length, or a retry would start at the
    // wrong offset.
    EXPECT_EQ(pool_->GetChunk(kChunk)->writed_length(), 0u);
    // The accepted append is still in flight and its context is local to this turn, so it has to
    // complete here.
    if (c.next == 0) AnswerLast();
  }
}

TEST_F(PoolAppendTest, DestroyingThePoolReleasesItsChunksAndTimers) {
  ASSERT_EQ(pool_->AddChunk({kChunk, kChunkPg2}), 0);
  ASSERT_EQ(core_->GetPool(kECPool)->AddChunk({kECChunk}), 0);
  // One timer for each cached chunk, two replicated and one erasure-coded, spread over two pools.
  ASSERT_EQ(common::LocalTimer::GetInstance()->size(), 3u);
  // The timers belong to an instance that outlives the core, so each one left behind could fire
  // for a chunk that is gone. From here on pool_ dangles, and only the timer count is looked at.
  core_.reset();
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
