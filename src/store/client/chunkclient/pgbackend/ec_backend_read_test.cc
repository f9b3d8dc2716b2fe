// Erasure-coded read plans (partial, full stripe, all shards), the shard
// choice with shards taken down, delivery out of the collected stripes, and
// the sparse-read stripe merge and delivery; k 4, m 2, unit 4096.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/testing/ec_fixture.h"

namespace zelbo::tolm::store::cc::ec_read_test {

// One planned shard read: (shard, shard offset, length, meta length).
struct Read {
  uint32_t shard, offset, len, meta;
  bool operator==(const Read&) const = default;
};
// gtest finds this overload by argument lookup and prints it when two plans differ, so a mismatch
// reads as shards and offsets rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "{" << r.shard << " @" << r.offset << " " << r.len << " m" << r.meta << "}";
}

class ECRead : public test::ECFixture {
 protected:
  // The priority is fixed at 7 so that PlanTable can check that each shard request inherits it
  // from the context.
  AioReadChunkContext Ctx(uint32_t offset, uint32_t length, uint64_t flags = 0) {
    AioReadChunkContext c;
    c.chunk_id = kChunk;
    c.offset = offset;
    c.length = length;
    c.io_flag = flags;
    c.priority = 7;
    return c;
  }
  // Keeps the order in which the group holds its requests, so comparing the result with a table
  // row checks the order of the reads as well as their contents.
  static std::vector<Read> Reads(const ChunkGroupIORequest& g) {
    std::vector<Read> out;
    for (uint32_t i = 0; i < g.TotalCount(); ++i) {
      const SingleChunkIORequest* r = g.GetSingleChunkIORequest(i);
      out.push_back({r->shard_idx, r->offset, r->data_length, r->meta_length});
    }
    return out;
  }
};

TEST_F(ECRead, PlanTable) {
  struct Case {
    std::string name;
    uint32_t offset, length;
    std::vector<int> down;
    uint16_t stage;
    std::vector<Read> want;
    uint32_t stripes;
    bool code;
  };
  // Shard 1 is missing and each remaining shard gives its whole unit of stripe 0. A rebuild needs
  // complete units, so the 904-byte start used by the direct read does not appear here.
  const std::vector<Read> one_stripe_of_5 = {
      {0, 0, 4096, 0}, {2, 0, 4096, 0}, {3, 0, 4096, 0}, {4, 0, 4096, 0}, {5, 0, 4096, 0}};
  // Byte 5000 lies in unit 1 at 904, so it maps to shard 1, offset 904. In the wrap case the range
  // ends at 21000, which is 520 bytes into unit 1 of stripe 1. Shard 1 therefore supplies 4096 -
  // 904 = 3192 bytes plus 520, merged into one read of 3712. That range is 16000 bytes, under the
  // 16384-byte stripe width, and stays at stage 1, while 20000 bytes go to stage 2. Meta lengths
  // are nonzero just in the rows whose offset and length are unit aligned: 4096 / 64 = 64.
  const std::vector<Case> cases = {
      {"inside one unit", 5000, 3000, {}, 1, {{1, 904, 3000, 0}}, 1, false},
      {"across a stripe boundary, metas", 12288, 8192, {}, 1, {{3, 0, 4096, 64}, {0, 4096, 4096, 64}}, 2, false},
      {"a wanted shard down: every shard left", 5000, 3000, {1}, 3, one_stripe_of_5, 1, true},
      {"a stripe width or more",
       5000,
       20000,
       {},
       2,
       {{0, 0, 8192, 0}, {1, 0, 8192, 0}, {2, 0, 8192, 0}, {3, 0, 8192, 0}},
       2,
       false},
      {"... with shard 2 down: the four lowest",
       5000,
       20000,
       {2},
       2,
       {{0, 0, 8192, 0}, {1, 0, 8192, 0}, {3, 0, 8192, 0}, {4, 0, 8192, 0}},
       2,
       true},
      {"one aligned stripe",
       16384,
       16384,
       {},
       2,
       {{0, 4096, 4096, 64}, {1, 4096, 4096, 64}, {2, 4096, 4096, 64}, {3, 4096, 4096, 64}},
       1,
       false},
      {"a wrap: first and last byte on shard 1",
       5000,
       16000,
       {},
       1,
       {{1, 904, 3712, 0}, {2, 0, 4096, 0}, {3, 0, 4096, 0}, {0, 4096, 4096, 0}},
       2,
       false},
      {"only k up and a wanted shard down",
       5000,
       3000,
       {1, 5},
       2,
       {{0, 0, 4096, 0}, {2, 0, 4096, 0}, {3, 0, 4096, 0}, {4, 0, 4096, 0}},
       1,
       true},
      {"a second stripe's range", 3 * 16384 + 100, 50, {}, 1, {{0, 3 * 4096 + 100, 50, 0}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so a shard list from the previous row cannot leak into this plan.
    MockDownSettings down;
    down.shards = c.down;
    backend_->set_mock_down(down);
    AioReadChunkContext ctx = Ctx(c.offset, c.length);
    // The call returns a raw pointer that the caller must free, hence the unique_ptr.
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&ctx));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->stage_, c.stage);
    EXPECT_EQ(Reads(*g), c.want);
    EXPECT_EQ(g->stripe_cnt_, c.stripes);
    // At stage 1 no read can be spared, so the needed count equals the reads planned. At the other
    // stages k answers are enough: the stage 3 row sends five reads and still expects 4.
    EXPECT_EQ(g->need_cnt_, c.stage == 1 ? c.want.size() : kK);
    EXPECT_EQ(g->data_shard_cnt_, kK);
    EXPECT_EQ(g->HaveCodeShard(), c.code);
    for (uint32_t i = 0; i < g->TotalCount(); ++i) {
      const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
      EXPECT_EQ(r->GetOp(), OP_READ);
      // Shards 0 to 3 hold data and 4 to 5 hold code, and the request type must follow that split
      // even when a code shard stands in for a data shard.
      EXPECT_EQ(r->GetReqType(), r->shard_idx < kK ? 2 : 3);
      EXPECT_EQ(r->disk.disk_id, 51 + r->shard_idx);
      EXPECT_EQ(r->chunk_size, 0u);
      EXPECT_EQ(r->priority, 7u);
      EXPECT_EQ(r->index, i);
    }
  }
}

TEST_F(ECRead, NoPlan) {
  struct Case {
    std::string name;
    uint32_t offset, length;
    std::vector<int> down;
  };
  // The last two rows guard the 32-bit offsets. 0xFFFFF000 + 8192 passes 2^32 by itself.
  // 0xFFFFF000 + 100 still fits, but it sits in the last unit of its stripe, and that stripe ends
  // at exactly 2^32, which a uint32_t cannot hold.
  for (const Case& c : std::vector<Case>{{"fewer than k shards", 0, 100, {0, 1, 4}},
                                         {"fewer than k, long read", 0, 65536, {0, 4, 5}},
                                         {"length 0", 4096, 0, {}},
                                         {"ending past 2^32", 0xFFFFF000u, 8192, {}},
                                         {"stripes ending past 2^32", 0xFFFFF000u, 100, {}}}) {
    SCOPED_TRACE(c.name);
    MockDownSettings down;
    down.shards = c.down;
    backend_->set_mock_down(down);
    AioReadChunkContext ctx = Ctx(c.offset, c.length);
    EXPECT_EQ(backend_->GenerateChunkIORequest(&ctx), nullptr);
  }
}

TEST_F(ECRead, MockDownSettings) {
  struct Case {
    std::string name;
    MockDownSettings s;
    bool on;
    std::set<int> want;
  };
  // The initialisers give a data shard count, a code shard count, a shard list and the random
  // switch. Without the switch, counts take the lowest shards of their kind, so one data and one
  // code shard plus the list {3} give {0, 3, 4}. One value out of range turns the whole setting
  // off and leaves the set empty, even if another entry, such as shard 1 in the last row, is
  // valid.
  const std::vector<Case> cases = {
      {"defaults", {}, false, {}},
      {"two data shards", {2, 0, {}, false}, true, {0, 1}},
      {"one code shard", {0, 1, {}, false}, true, {4}},
      {"counts and a list", {1, 1, {3}, false}, true, {0, 3, 4}},
      {"more data shards than k", {5, 0, {}, false}, false, {}},
      {"more code shards than m", {0, 3, {}, false}, false, {}},
      {"a listed shard past n", {0, 0, {1, 6}, false}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->set_mock_down(c.s);
    std::set<int> down;
    EXPECT_EQ(backend_->GetMockDownInfo(&down), c.on);
    EXPECT_EQ(down, c.want);
  }
  // Random picks stay in their kind.
  backend_->set_mock_down({2, 1, {}, true});
  // Which shards are picked may vary, so the checks below look just at the total and at how many
  // fall in each kind.
  std::set<int> down;
  ASSERT_TRUE(backend_->GetMockDownInfo(&down));
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(std::count_if(down.begin(), down.end(), [](int i) { return i < 4; }), 2);
  EXPECT_EQ(std::count_if(down.begin(), down.end(), [](int i) { return i >= 4 && i < 6; }), 1);
  // Injection off: the plan reads shard 1 as usual.
  backend_->set_mock_down({5, 0, {}, false});
  AioReadChunkContext ctx = Ctx(5000, 3000);
  std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&ctx));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(Reads(*g), (std::vector<Read>{{1, 904, 3000, 0}}));
}

TEST_F(ECRead, ShardChoiceResults) {
  std::set<int> out;
  backend_->set_mock_down({0, 0, {1}, false});
  // Five shards are still up here, so the data could be rebuilt. With these flags a missing wanted
  // shard is reported by its own code instead, distinct from the -5 below, and the output stays
  // untouched.
  EXPECT_EQ(backend_->GetMinAvailToReadShards({1, 2}, false, true, &out), -12301);
  EXPECT_TRUE(out.empty());
  // With the first flag set the answer is all five shards that are up, not merely k of them.
  EXPECT_EQ(backend_->GetMinAvailToReadShards({0, 1, 2, 3}, true, false, &out), 0);
  EXPECT_EQ(out, (std::set<int>{0, 2, 3, 4, 5}));
  // Emptied by hand so that the check after the failing call proves that the call added nothing.
  out.clear();
  backend_->set_mock_down({0, 0, {0, 1, 2}, false});
  // Three shards are up and k is 4, so no choice of shards can serve the read.
  EXPECT_EQ(backend_->GetMinAvailToReadShards({0, 1, 2, 3}, false, false, &out), -5);
  EXPECT_TRUE(out.empty());
}

TEST_F(ECRead, DeliveryFromTheCollectedStripes) {
  const std::string stripes = [] {
    std::string s(32768, '\0');
    // The i / 251 term breaks the 256-byte period that i * 7 alone would have, so data delivered
    // from a wrong stripe position does not compare equal.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
  }();
  const std::string metas(512, 'q');
  common::IOSlice data, meta;
  data.append(stripes);
  meta.append(metas);
  struct Case {
    std::string name;
    uint32_t offset, length;
    uint64_t flags;
    uint16_t stage;
    std::string collected;
    std::string want_data;
    size_t want_meta;
  };
  // At stage 1 the collected bytes already are the range and are handed over from their start. At
  // the later stages they begin at a stripe boundary, so delivery skips to 5000. With 9000 bytes
  // collected, 9000 - 5000 = 4000 remain to deliver. The meta count for a full 20000-byte range is
  // 20000 >> 6 = 312, and for 8192 bytes it is 128.
  const std::vector<Case> cases = {
      {"stage 1: all of it", 5000, 3000, 0, 1, stripes.substr(0, 3000), stripes.substr(0, 3000), 512},
      {"stage 2: from the range's place", 5000, 20000, 0, 2, stripes, stripes.substr(5000, 20000), 312},
      {"stage 3, short collection", 5000, 20000, 0, 3, stripes.substr(0, 9000), stripes.substr(5000, 4000), 140},
      {"metas only", 4096, 8192, kIoFlagMetaOnly, 2, stripes, "", 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::IOSlice collected;
    collected.append(c.collected);
    AioReadChunkContext ctx = Ctx(c.offset, c.length, c.flags);
    backend_->FillAioData(&ctx, collected, meta, c.stage);
    EXPECT_EQ(ctx.data.to_string(), c.want_data);
    EXPECT_EQ(ctx.meta.size(), c.want_meta);
  }
}

// Sparse reads: each case's segments, their read segments, the stripe
// array index of each segment and the stripe count.
TEST_F(ECRead, SparseStripeMerge) {
  struct Seg {
    uint32_t offset, length;
  };
  struct Case {
    std::string name;
    std::vector<Seg> segs;
    std::vector<std::pair<uint32_t, uint32_t>> read_segs;
    std::vector<uint32_t> idx;
    uint32_t stripes;
  };
  // Read segments are in shard offsets, while idx counts stripes in the packed array of collected
  // ones. In the worked example 1000 is in stripe 0, 50000 in stripe 3, and 60000 to 70000 spans
  // stripes 3 and 4. Stripes 3 and 4 merge into {12288, 8192}, and the array holds stripes 0, 3,
  // 4, so both later segments start at index 1. Ranges that merely touch, such as stripes 0 and 1,
  // are merged too.
  const std::vector<Case> cases = {
      {"worked example", {{1000, 2000}, {50000, 100}, {60000, 10000}}, {{0, 4096}, {12288, 8192}}, {0, 1, 1}, 3},
      {"one segment", {{20000, 40000}}, {{4096, 12288}}, {0}, 3},
      {"apart", {{0, 100}, {50000, 100}}, {{0, 4096}, {12288, 4096}}, {0, 1}, 2},
      {"pre tail = curr head", {{0, 16384}, {16384, 100}}, {{0, 8192}}, {0, 1}, 2},
      {"overlapping the last stripe and beyond", {{1000, 2000}, {10000, 20000}}, {{0, 8192}}, {0, 0}, 2},
      {"ending with the previous", {{0, 40000}, {40000, 100}}, {{0, 12288}}, {0, 2}, 3},
      {"the same stripes", {{0, 100}, {200, 100}}, {{0, 4096}}, {0, 0}, 1},
      {"inside, ending before", {{0, 40000}, {20000, 100}}, {{0, 12288}}, {0, 1}, 3},
      {"same start, ending before", {{0, 40000}, {20000, 100}, {20200, 100}}, {{0, 12288}}, {0, 1, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized once up front, because the context keeps pointers to the elements and a later resize
    // would leave them dangling.
    std::vector<ReadSegment> segs(c.segs.size());
    AioSparseReadChunkContext ctx;
    ctx.chunk_id = kChunk;
    uint32_t requested = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
      segs[i].offset = c.segs[i].offset;
      segs[i].length = c.segs[i].length;
      requested += segs[i].length;
      ctx.segments.push_back(&segs[i]);
    }
    ECChunkGroupSparseIORequest g(kChunk);
    std::vector<ReadSegment> read;
    backend_->GetSparseReadSegs(&ctx, &g, &read);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const ReadSegment& r : read) got.emplace_back(r.offset, r.length);
    EXPECT_EQ(got, c.read_segs);
    ASSERT_EQ(g.seg_stripes_.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(g.seg_stripes_[i].array_idx_, c.idx[i]) << "segment " << i;
      // Compares addresses: delivery writes into the caller's own segments, so the group must
      // refer to them and not to copies.
      EXPECT_EQ(g.seg_stripes_[i].segment, &segs[i]);
    }
    EXPECT_EQ(g.stripe_cnt_, c.stripes);
    // The sum of the requested lengths, which overlapping segments count twice, not the bytes read
    // from the shards.
    EXPECT_EQ(g.expected_len_, requested);
  }
}

TEST_F(ECRead, SparseDelivery) {
  std::string stripes(3 * 16384, '\0');
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = static_cast<char>(i * 13 + i / 509);
  const std::string metas(stripes.size() >> 6, 'z');
  struct Case {
    std::string name;
    size_t collected;  // bytes of the stripe array that arrived
    uint64_t flags;
    std::vector<size_t> want_len;  // bytes each segment got
    uint32_t delivered;
  };
  // Segment 3 starts at array position 27232, so 30000 collected bytes leave it 2768, and the
  // total is 2000 + 100 + 2768 = 4868. With 17282 bytes, segment 2 gets 17282 - 17232 = 50 and
  // segment 3 nothing. For metas only, each length is rounded down to a multiple of 64 before
  // summing: 1984 + 64 + 9984 = 12032.
  const std::vector<Case> cases = {
      {"whole", stripes.size(), 0, {2000, 100, 10000}, 12100},
      {"short: the walk stops in segment 3", 30000, 0, {2000, 100, 2768}, 4868},
      {"short inside segment 2", 17282, 0, {2000, 50, 0}, 2050},
      {"metas only",
       stripes.size(),
       kIoFlagMetaOnly,
       {0, 0, 0},
       (2000 >> 6 << 6) + 64 * (100 >> 6) + (10000 >> 6 << 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReadSegment> segs(3);
    const uint32_t at[3][2] = {{1000, 2000}, {50000, 100}, {60000, 10000}};
    AioSparseReadChunkContext ctx;
    ctx.chunk_id = kChunk;
    ctx.io_flag = c.flags;
    for (size_t i = 0; i < 3; ++i) {
      segs[i].offset = at[i][0];
      segs[i].length = at[i][1];
      ctx.segments.push_back(&segs[i]);
    }
    ECChunkGroupSparseIORequest g(kChunk);
    std::vector<ReadSegment> read;
    // Must run before FillAioData, since it records in the group where each segment starts in the
    // stripe array.
    backend_->GetSparseReadSegs(&ctx, &g, &read);
    common::IOSlice data, meta;
    data.append(stripes.substr(0, c.collected));
    meta.append(metas);
    backend_->FillAioData(&ctx, &g, data, meta);
    // Positions in the packed array, where stripe 3 follows stripe 0 directly at 16384. Stripe 3
    // begins at byte 49152 of the chunk, so 50000 maps to 16384 + 848 = 17232 and 60000 to 16384 +
    // 10848 = 27232.
    const size_t pos[3] = {1000, 17232, 27232};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(segs[i].data.to_string(), stripes.substr(pos[i], c.want_len[i])) << "segment " << i;
    }
    if (c.flags != 0) {
      EXPECT_EQ(segs[2].meta.size(), 10000u >> 6);
    }
    EXPECT_EQ(g.read_len_, c.delivered);
  }
}

}  // namespace zelbo::tolm::store::cc::ec_read_test
