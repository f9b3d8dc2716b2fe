// Replica read plans and the delivery of replica replies.
#include "store/client/chunkclient/pgbackend/rep_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/testing/fake_cdmap.h"

namespace zelbo::tolm::store::cc::rep_backend_test {

constexpr uint64_t kChunk = (uint64_t{1} << 56) | 77;

// The pattern repeats every 7 bytes: Bytes(9, 'a') is "abcdefgab". As 64 and 4096 both leave 1
// when divided by 7, a slice taken one unit or one block off does not compare equal.
std::string Bytes(size_t n, char base) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 7);
  return s;
}

// A backend over three replicas whose disk ids (40 to 42) and generations (5 to 7) all differ, so
// a mixed-up target shows. The tests only plan requests and hand in made-up replies; nothing is
// sent, and the pool gets by with a null client.
class RepBackendRead : public ::testing::Test {
 protected:
  RepBackendRead() : pool_(1, nullptr), backend_(&pool_, 4096) {
    map_.pg_id = 1u << 24;
    map_.shard_cnt = 3;
    for (uint8_t i = 0; i < 3; ++i) {
      ShardInfoS s;
      s.shard_idx = i;
      s.vdisk_id = 40u + i;
      s.shard_gen = 5u + i;
      map_.listed.push_back(s);
    }
    // This gives the backend its shards; without it a plan has no requests, as the end of the
    // first test shows.
    backend_.UpdateActiveShardInfo(map_.pg_id, &map_);
  }

  AioReadChunkContext Read(uint32_t offset, uint32_t length, uint64_t flags = 0) {
    AioReadChunkContext ctx;
    ctx.chunk_id = kChunk;
    ctx.offset = offset;
    ctx.length = length;
    ctx.io_flag = flags;
    ctx.priority = 3;
    return ctx;
  }

  // The order matters: backend_ is built with the address of pool_, so pool_ has to be constructed
  // before it and destroyed after it.
  test::ListedShardsMap map_;
  Pool pool_;
  RepBackend backend_;
};

TEST_F(RepBackendRead, OneRequestPerReplicaInListOrder) {
  struct Case {
    uint32_t offset, length, want_meta;
  };
  // Metas are the length divided by 64, so 8192 gives 128. The last two rows each break one half
  // of the alignment test, the offset in one and the length in the other, and both must ask for no
  // metas.
  for (const Case& c : std::vector<Case>{{0, 8192, 128}, {4096, 4096, 64}, {100, 4096, 0}, {4096, 1000, 0}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    AioReadChunkContext ctx = Read(c.offset, c.length, kIoFlagBackground);
    // The plan comes back as a raw pointer that the caller has to free, hence the unique_ptr.
    std::unique_ptr<ChunkGroupIORequest> g(backend_.GenerateChunkIORequest(&ctx));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->op_, OP_READ);
    EXPECT_EQ(g->chunk_id_, kChunk);
    ASSERT_EQ(g->TotalCount(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
      // The planner never writes `index` itself, so this checks that requests added in list order
      // are numbered 0, 1, 2.
      EXPECT_EQ(r->index, i);
      EXPECT_EQ(r->GetReqType(), kReplicaReq);
      EXPECT_EQ(r->op_, OP_READ);
      EXPECT_EQ(r->chunk_id, kChunk);
      EXPECT_EQ(r->disk.disk_id, 40u + i);
      EXPECT_EQ(r->disk.shard_idx, i);
      EXPECT_EQ(r->disk.shard_gen, 5u + i);
      EXPECT_TRUE(r->disk.addr.empty());
      EXPECT_EQ(r->offset, c.offset);
      EXPECT_EQ(r->data_length, c.length);
      EXPECT_EQ(r->meta_length, c.want_meta);
      EXPECT_EQ(r->chunk_size, 0u);
      EXPECT_EQ(r->shard_idx, 0xFFFFFFFFu);
      EXPECT_EQ(r->io_flag, kIoFlagBackground);
      EXPECT_EQ(r->priority, 3u);
    }
  }
  // No active shard: a group without requests.
  RepBackend empty(&pool_, 4096);
  AioReadChunkContext ctx = Read(0, 4096);
  std::unique_ptr<ChunkGroupIORequest> g(empty.GenerateChunkIORequest(&ctx));
  EXPECT_EQ(g->TotalCount(), 0u);
}

// Each replica's message carries the whole append and its metas: the
// longest append is the most whole blocks that fit one with their metas.
TEST_F(RepBackendRead, TheLongestAppendIsWholeBlocksWithTheirMetas) {
  // For the first bound a 1009th block would need 4197440 bytes, which is over it. The second
  // bound is exactly one block with its metas, 4096 + 64.
  struct Case {
    uint32_t bound, want;
  } cases[] = {
      {4194176, 4128768},  // 1008 blocks of 4160 bytes take 4193280
      {4160, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend_.MaxAppendLength(c.bound), c.want) << c.bound;
  }
}

// Hands one made-up reply per row to ConstructReadData and compares what reached the context. The
// return code is 0 in every row, so only the delivered bytes tell a taken reply from a refused
// one.
TEST_F(RepBackendRead, ReplyDeliveryTable) {
  struct Case {
    std::string name;
    uint32_t offset, length;
    uint64_t flags;
    size_t reply_data, reply_meta;
    // Lengths of the reply's prefix expected in the context; both are 0 when the reply is refused.
    size_t want_data, want_meta;
  };
  // Each refused row breaks one rule. "more data than asked" has the right metas for its 8192
  // bytes, so only the size check can refuse it; 8192 bytes need 128 of metas, not 64; offset 100
  // asks for no metas, so any are too many; 4096 bytes allow 64 metas, not 128.
  const std::vector<Case> cases = {
      {"whole", 0, 8192, 0, 8192, 128, 8192, 128},
      {"short but well formed", 0, 8192, 0, 4096, 64, 4096, 64},
      {"unaligned, no metas", 100, 1000, 0, 1000, 0, 1000, 0},
      {"metas only", 0, 8192, kIoFlagMetaOnly, 0, 128, 0, 128},
      {"more data than asked", 0, 4096, 0, 8192, 128, 0, 0},
      {"metas not 64 per block", 0, 8192, 0, 8192, 64, 0, 0},
      {"metas unasked", 100, 1000, 0, 1000, 64, 0, 0},
      {"metas only, more metas than asked", 0, 4096, kIoFlagMetaOnly, 0, 128, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AioReadChunkContext ctx = Read(c.offset, c.length, c.flags);
    std::unique_ptr<ChunkGroupIORequest> g(backend_.GenerateChunkIORequest(&ctx));
    // The requests differ only in target, which delivery does not look at, so any of the three
    // would do.
    SingleChunkIORequest* r = g->GetSingleChunkIORequest(1);
    const std::string data = Bytes(c.reply_data, 'a');
    const std::string meta = Bytes(c.reply_meta, 'M');
    r->GetReadData().append(data);
    r->GetReadMeta().append(meta);
    EXPECT_EQ(backend_.ConstructReadData(&ctx, r), 0);
    EXPECT_EQ(ctx.data.to_string(), data.substr(0, c.want_data));
    EXPECT_EQ(ctx.meta.to_string(), meta.substr(0, c.want_meta));
    // Rows that deliver no data have no first piece to compare.
    if (c.want_data != 0) {
      // By reference: the context shares the reply's block.
      EXPECT_EQ(ctx.data.front_piece().block, r->GetReadData().front_piece().block);
    }
  }
}

// A sparse context over (offset, length) segments.
struct Sparse {
  explicit Sparse(std::vector<std::pair<uint32_t, uint32_t>> segs, uint64_t flags = 0) {
    ctx.chunk_id = kChunk;
    ctx.io_flag = flags;
    for (auto [o, l] : segs) {
      // Each segment is a heap object of its own because ctx.segments keeps raw pointers: when
      // `storage` grows, only the owners move and the pointers stay valid. The context is
      // therefore usable only while this object lives.
      auto& s = storage.emplace_back(std::make_unique<ReadSegment>());
      s->offset = o;
      s->length = l;
      ctx.segments.push_back(s.get());
    }
  }
  AioSparseReadChunkContext ctx;
  std::vector<std::unique_ptr<ReadSegment>> storage;
};

// Reduces a request's segments to plain pairs, so that whole lists can be compared at once.
std::vector<std::pair<uint32_t, uint32_t>> Segs(const SparseChunkIORequest* r) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const ReadSegment& s : r->segments) out.emplace_back(s.offset, s.length);
  return out;
}

TEST_F(RepBackendRead, SparsePlansMergeOnlyTouchingSegments) {
  using Segments = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    Segments in;
    Segments want;
    uint32_t expected;
  };
  // A gap of one byte, as between 4096 and 4097, keeps segments apart. In the last row 100 + 200 +
  // 4 make one run of 304, and 8192 + 4096 = 12288 lets the final byte join for 4097, so 4401 are
  // expected in all.
  const std::vector<Case> cases = {
      {{{0, 4096}, {4096, 4096}, {16384, 8192}}, {{0, 8192}, {16384, 8192}}, 16384},
      {{{8192, 4096}}, {{8192, 4096}}, 4096},
      {{{0, 4096}, {4097, 4095}}, {{0, 4096}, {4097, 4095}}, 8191},
      {{{0, 100}, {100, 200}, {300, 4}, {8192, 4096}, {12288, 1}}, {{0, 304}, {8192, 4097}}, 4401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // The metas-only flag is set just to see it copied into every request; it does not change the
    // plan.
    Sparse s(c.in, kIoFlagMetaOnly);
    std::unique_ptr<ChunkGroupSparseIORequest> g(backend_.GenerateChunkSparseIORequest(&s.ctx));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->expected_len_, c.expected);
    ASSERT_EQ(g->SparseIORequestNum(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      SparseChunkIORequest* r = g->GetSparseIORequest(i);
      EXPECT_EQ(Segs(r), c.want);
      EXPECT_EQ(GroupOf(r), g.get());
      EXPECT_EQ(r->disk.disk_id, 40u + i);
      EXPECT_EQ(r->disk.shard_gen, 5u + i);
      EXPECT_EQ(r->shard_idx, 0xFFFFFFFFu);
      EXPECT_EQ(r->io_flag, kIoFlagMetaOnly);
      EXPECT_FALSE(r->decode_in_ec);
    }
    // Each replica has a list of its own.
    g->GetSparseIORequest(0)->segments.clear();
    EXPECT_EQ(Segs(g->GetSparseIORequest(1)), c.want);
  }
}

TEST_F(RepBackendRead, SparseDeliveryStopsAtTheFirstShortSegment) {
  Sparse s({{0, 4096}, {8192, 8192}, {20480, 4096}});
  std::unique_ptr<ChunkGroupSparseIORequest> g(backend_.GenerateChunkSparseIORequest(&s.ctx));
  SparseChunkIORequest* r = g->GetSparseIORequest(0);
  // The first segment and half of the second.
  const std::string data = Bytes(8192, 'a');
  // 128 is 64 for the first read segment and 64 for the 4096 bytes that reach the second.
  const std::string meta = Bytes(128, 'M');
  r->data.append(data);
  r->meta.append(meta);
  EXPECT_EQ(backend_.ConstructReadData(&s.ctx, r), 0);
  EXPECT_EQ(s.storage[0]->data.to_string(), data.substr(0, 4096));
  EXPECT_EQ(s.storage[0]->meta.to_string(), meta.substr(0, 64));
  EXPECT_EQ(s.storage[1]->data.to_string(), data.substr(4096));
  EXPECT_EQ(s.storage[1]->meta.to_string(), meta.substr(64));
  // The second segment wanted 8192 bytes and got 4096, so the loop ended there and the third was
  // never touched.
  EXPECT_EQ(s.storage[2]->data.size(), 0u);
  EXPECT_EQ(s.storage[2]->meta.size(), 0u);
  EXPECT_EQ(g->read_len_, 8192u);
}

TEST_F(RepBackendRead, SparseDeliveryTable) {
  struct Case {
    std::string name;
    uint64_t flags;
    size_t reply_data, reply_meta;
    bool delivered;
    // Counted in data bytes even when only metas arrive: 64 meta bytes make 4096.
    uint32_t read_len;
  };
  // Segments (0, 4096) and (8192, 4096): 8192 bytes asked.
  const std::vector<Case> cases = {
      {"whole", 0, 8192, 128, true, 8192},
      {"metas only", kIoFlagMetaOnly, 0, 128, true, 8192},
      {"metas only, short", kIoFlagMetaOnly, 0, 64, true, 4096},
      {"more data than asked", 0, 12288, 192, false, 0},
      {"metas not 64 per block", 0, 8192, 100, false, 0},
      {"metas only, more than asked", kIoFlagMetaOnly, 0, 192, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gap between the segments keeps them apart in the plan, so the request holds two read
    // segments as well.
    Sparse s({{0, 4096}, {8192, 4096}}, c.flags);
    std::unique_ptr<ChunkGroupSparseIORequest> g(backend_.GenerateChunkSparseIORequest(&s.ctx));
    SparseChunkIORequest* r = g->GetSparseIORequest(2);
    const std::string data = Bytes(c.reply_data, 'a');
    const std::string meta = Bytes(c.reply_meta, 'M');
    r->data.append(data);
    r->meta.append(meta);
    EXPECT_EQ(backend_.ConstructReadData(&s.ctx, r), 0);
    EXPECT_EQ(g->read_len_, c.read_len);
    if (!c.delivered) {
      for (const auto& seg : s.storage) {
        EXPECT_EQ(seg->data.size(), 0u);
        EXPECT_EQ(seg->meta.size(), 0u);
      }
      continue;
    }
    // Turns the delivered length back into metas: 8192 gives 128 and 4096 gives 64. Joining both
    // segments covers the short row too, where the second one stays empty.
    const size_t metas = c.read_len >> 6;
    EXPECT_EQ(s.storage[0]->meta.to_string() + s.storage[1]->meta.to_string(), meta.substr(0, metas));
    if (IsMetaOnly(c.flags)) {
      EXPECT_EQ(s.storage[0]->data.size() + s.storage[1]->data.size(), 0u);
    } else {
      // The whole reply can be compared because the one row that delivers data is also a full one.
      EXPECT_EQ(s.storage[0]->data.to_string() + s.storage[1]->data.to_string(), data);
    }
  }
}

// A read segment not of whole 64-byte units carries the metas of its own
// whole units: the reply is taken, each segment's metas from its data's
// place.
TEST_F(RepBackendRead, SparseUnalignedSegmentsCarryTheirOwnMetas) {
  // A full reply carries 2000 / 64 = 31 metas and 100 / 64 = 1, so 32; 31 or 33 are refused. With
  // 2050 bytes the second segment holds only 50, less than one unit, so 31 is then the right
  // count.
  struct Case {
    std::string name;
    size_t reply_data, reply_meta;
    uint32_t read_len;
  };
  // Read segments (1000, 2000) and (50000, 100): 31 and 1 meta bytes.
  for (const Case& c : std::vector<Case>{{"whole", 2100, 32, 2100},
                                         {"short in the second", 2050, 31, 2050},
                                         {"metas as for one segment", 2100, 33, 0},
                                         {"metas missing", 2100, 31, 0}}) {
    SCOPED_TRACE(c.name);
    Sparse s({{1000, 2000}, {50000, 100}});
    std::unique_ptr<ChunkGroupSparseIORequest> g(backend_.GenerateChunkSparseIORequest(&s.ctx));
    SparseChunkIORequest* r = g->GetSparseIORequest(0);
    const std::string data = Bytes(c.reply_data, 'a');
    const std::string meta = Bytes(c.reply_meta, 'M');
    r->data.append(data);
    r->meta.append(meta);
    EXPECT_EQ(backend_.ConstructReadData(&s.ctx, r), 0);
    EXPECT_EQ(g->read_len_, c.read_len);
    // An expected length of 0 marks the rows whose reply is refused.
    if (c.read_len == 0) {
      EXPECT_EQ(s.storage[0]->data.size() + s.storage[0]->meta.size(), 0u);
      continue;
    }
    EXPECT_EQ(s.storage[0]->data.to_string(), data.substr(0, 2000));
    EXPECT_EQ(s.storage[0]->meta.to_string(), meta.substr(0, 31));
    // The second segment's metas start at 2000 / 64 = 31, right behind those of the first; its 50
    // bytes in the short row earn none.
    EXPECT_EQ(s.storage[1]->meta.to_string(), c.read_len == 2100 ? meta.substr(31, 1) : "");
  }
}

}  // namespace zelbo::tolm::store::cc::rep_backend_test
