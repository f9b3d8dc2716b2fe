#include "tools/gcserver_standin/gc_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zelbo::tolm::tools::gcserver {
namespace {

IndexEntry At(uint32_t lba, int64_t version, uint64_t chunk, uint32_t chunk_lba) {
  IndexEntry e;
  e.lba = lba;
  e.version = version;
  e.block.mutable_chunk()->set_chunk_id(chunk);
  e.block.mutable_chunk()->set_chunk_lba(chunk_lba);
  e.block.mutable_chunk()->set_crc32(1000 + lba);
  return e;
}

IndexEntry Blank(uint32_t lba, int64_t version) {
  IndexEntry e;
  e.lba = lba;
  e.version = version;
  e.block.mutable_blank();
  return e;
}

// Log chunks 11, 12 (sequence 1) and 13, 14 (sequence 2); 14 is current.
RegionRecords Region(std::vector<IndexEntry> entries) {
  RegionRecords r;
  r.entries = std::move(entries);
  r.wal_lists = {{1, {11, 12}}, {2, {13, 14}}};
  return r;
}

std::map<uint64_t, ChunkState> Blocks(std::map<uint64_t, uint32_t> blocks) {
  std::map<uint64_t, ChunkState> out;
  for (auto [c, b] : blocks) out[c].blocks = b;
  return out;
}

TEST(GcPlanTest, CandidatesStopAtTheFirstCurrentChunkAndSkipProtectedOnes) {
  struct Case {
    const char* name;
    std::vector<uint64_t> current;
    std::vector<uint64_t> gc_last, gc_appended, other, released;
    std::vector<uint64_t> want;
    std::set<uint64_t> shared = {};
  };
  const Case cases[] = {
      {"log chunks before the current one", {14}, {}, {}, {}, {}, {11, 12, 13}},
      {"the first current one ends the log", {12, 14}, {}, {}, {}, {}, {11}},
      {"no current chunk in the lists: no log chunk", {99}, {}, {}, {}, {}, {}},
      {"no current chunk at all", {}, {}, {}, {}, {}, {}},
      {"GC chunks join, other kinds and released ones stay out", {14}, {20, 21}, {22}, {11}, {21}, {12, 13, 20, 22}},
      {"chunks another live region names stay out", {14}, {20}, {}, {}, {}, {11, 13}, {12, 20}},
  };
  for (const Case& c : cases) {
    RegionRecords r = Region({});
    r.gc_last = c.gc_last;
    r.gc_appended = c.gc_appended;
    r.other_lists = c.other;
    r.released = c.released;
    PlanParams params;
    params.current_chunks = c.current;
    params.shared = c.shared;
    EXPECT_EQ(Candidates(r, params), c.want) << c.name;
  }
}

TEST(GcPlanTest, NewestEntryAtOrBelowTheJobVersionIsLiveAndOlderOnesAreDropped) {
  // LBA 0: v1 in 11, v2 in 12 (live). LBA 1: v1 in 11 (live). LBA 2: v1 in
  // 11, v2 blank (nothing live). LBA 3: v1 in 12 (live), v5 in 14 above the
  // job's version.
  RegionRecords r = Region({At(0, 1, 11, 0), At(0, 2, 12, 0), At(1, 1, 11, 1), At(2, 1, 11, 2), Blank(2, 2),
                            At(3, 1, 12, 1), At(3, 5, 14, 0)});
  PlanParams params;
  params.job_version = 2;
  params.current_chunks = {14};
  params.rate = 0.5;
  const Plan plan = MakePlan(r, params, Blocks({{11, 4}, {12, 2}, {13, 4}}));
  // 11 holds one live block of 4 (75% garbage), 12 two of 2 (0%), 13 none.
  EXPECT_EQ(plan.collect, (std::vector<uint64_t>{11, 13}));
  ASSERT_EQ(plan.moves.size(), 1u);
  EXPECT_EQ(plan.moves[0].lba, 1u);
  EXPECT_EQ(plan.moves[0].version, 1);
  EXPECT_EQ(plan.moves[0].old_block.chunk().chunk_id(), 11u);
  EXPECT_EQ(plan.drops, (std::vector<std::pair<uint32_t, int64_t>>{{0, 1}, {2, 1}}));
  // Sequence 1 still names 12.
  EXPECT_EQ(plan.wal_trim_seq, 0);

  params.keep_versions = true;
  const Plan kept = MakePlan(r, params, Blocks({{11, 4}, {12, 2}, {13, 4}}));
  EXPECT_TRUE(kept.drops.empty());
  // Three of 11's four blocks stay referenced: 25% garbage.
  EXPECT_EQ(kept.collect, (std::vector<uint64_t>{13}));
}

TEST(GcPlanTest, ChunkAnEntryAboveTheJobVersionPointsIntoStays) {
  // A block written after the job began cannot be in an old chunk unless
  // something else moved it there; whatever it is, the chunk is not touched.
  RegionRecords r = Region({At(0, 1, 11, 0), At(0, 3, 11, 1)});
  PlanParams params;
  params.job_version = 2;
  params.current_chunks = {14};
  params.rate = 0.0;
  const Plan plan = MakePlan(r, params, Blocks({{11, 8}, {12, 8}, {13, 8}}));
  EXPECT_EQ(plan.collect, (std::vector<uint64_t>{12, 13}));
  EXPECT_TRUE(plan.moves.empty());
}

TEST(GcPlanTest, GoneChunksLeaveTheListsAndLetTheLogRecordsBeTrimmed) {
  RegionRecords r = Region({At(0, 1, 13, 0)});
  r.gc_last = {30, 31};
  r.gc_appended = {32};
  PlanParams params;
  params.job_version = 1;
  params.current_chunks = {14};
  params.rate = 0.5;
  std::map<uint64_t, ChunkState> states = Blocks({{13, 1}, {30, 8}, {32, 8}});
  states[11].gone = true;
  states[12].gone = true;
  states[31].gone = true;
  const Plan plan = MakePlan(r, params, states);
  EXPECT_EQ(plan.gone, (std::vector<uint64_t>{11, 12, 31}));
  EXPECT_EQ(plan.collect, (std::vector<uint64_t>{30, 32}));
  EXPECT_EQ(plan.gc_list_after, std::vector<uint64_t>{});
  // Sequence 1 (11, 12) names only gone chunks; sequence 2 holds 13.
  EXPECT_EQ(plan.wal_trim_seq, 2);
  EXPECT_TRUE(plan.why_not.empty());

  // A gone chunk that still holds a live block is reported and not dropped.
  states[13].gone = true;
  const Plan lost = MakePlan(r, params, states);
  EXPECT_NE(lost.why_not.find("chunk 13 is gone"), std::string::npos);
  EXPECT_EQ(lost.gone, (std::vector<uint64_t>{11, 12, 31}));
}

TEST(GcPlanTest, MovesComeInChunkOrderAndTheRateIsTheThreshold) {
  RegionRecords r = Region({At(5, 1, 11, 3), At(6, 1, 11, 0), At(7, 1, 11, 2)});
  PlanParams params;
  params.job_version = 1;
  params.current_chunks = {12};
  struct Case {
    double rate;
    bool collected;
  };
  // 3 live of 4 blocks: 25% garbage.
  for (const Case& c : {Case{0.25, true}, Case{0.26, false}, Case{0.0, true}}) {
    params.rate = c.rate;
    const Plan plan = MakePlan(r, params, Blocks({{11, 4}}));
    EXPECT_EQ(!plan.collect.empty(), c.collected) << c.rate;
    if (!c.collected) continue;
    ASSERT_EQ(plan.moves.size(), 3u);
    EXPECT_EQ(plan.moves[0].lba, 6u);
    EXPECT_EQ(plan.moves[1].lba, 7u);
    EXPECT_EQ(plan.moves[2].lba, 5u);
  }
}

}  // namespace
}  // namespace zelbo::tolm::tools::gcserver
