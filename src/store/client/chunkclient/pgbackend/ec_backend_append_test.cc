// The erasure-coded append: the split over the shards, parity, the
// partial-stripe caches and the batched sends, on a k 4, m 2 group (unit
// 4096) of the fixture's map, with an in-memory shard store behind the
// core's append seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/testing/no_block_memory.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/testing/ec_fixture.h"
#include "store/client/chunkclient/testing/fake_shard_store.h"

namespace zelbo::tolm::store::cc::ec_append_test {

namespace answers = ::zelbo::tolm::store::testing;
using test::FakePools;

class TestECChunk : public ECChunk {
 public:
  void SetWritten(uint64_t written) { writed_length_ = written; }
};

// Bytes that differ by position and seed.
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class ECAppend : public test::ECFixture {
 protected:
  void SetUp() override {
    test::ECFixture::SetUp();
    store_ = std::make_unique<test::FakeShardStore>(core_.get());
    core_->cs_client()->set_append_seam(store_.get());
    pool_ = ec_pool_;
    chunk_.Init(pool_, kChunk, kMax, kN * kU);
    FakePools::Get().chunks[kChunk] = &chunk_;
  }
  void TearDown() override {
    FakePools::Get().chunks.clear();
    // The chunk's caches give their charge back to the core before it goes.
    chunk_.Init(pool_, kChunk, kMax, 0);
    test::ECFixture::TearDown();
  }

  // A chunk that already holds `written` bytes of `prefix`, its partial
  // stripe in the data cache.
  void Written(const std::string& prefix) {
    chunk_.AllocCache();
    chunk_.SetWritten(prefix.size());
    const size_t c = prefix.size() % kW;
    chunk_.GetDataCache()->set_len(0);
    ASSERT_TRUE(chunk_.GetDataCache()->Append(prefix.data() + prefix.size() - c, c));
  }

  static std::string Str(const common::IOSlice& s) { return s.to_string(); }

  // The parity units of one whole stripe of data (k units).
  std::vector<std::string> Parity(const std::string& stripe, uint32_t unit) {
    std::vector<std::string> units(kN, std::string(unit, '\0'));
    std::vector<void*> ptrs(kN);
    for (uint32_t i = 0; i < kN; ++i) {
      if (i < kK) units[i] = stripe.substr(size_t{i} * unit, unit);
      ptrs[i] = units[i].data();
    }
    backend_->ec_impl()->encode(&ptrs, unit);
    return {units.begin() + kK, units.end()};
  }

  std::unique_ptr<test::FakeShardStore> store_;
  Pool* pool_ = nullptr;
  TestECChunk chunk_;
};

// One request of a group, as (shard, type, offset, data, meta, extent).
struct Req {
  uint32_t shard;
  uint8_t type;
  uint32_t offset, data_len, meta_len, ext_off, ext_len;
  bool operator==(const Req&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Req& r) {
  return os << "{" << r.shard << " t" << int{r.type} << " @" << r.offset << " d" << r.data_len << " m" << r.meta_len
            << " x(" << r.ext_off << "," << r.ext_len << ")}";
}
std::vector<Req> Table(const ChunkGroupIORequest& g) {
  std::vector<Req> out;
  for (uint32_t i = 0; i < g.TotalCount(); ++i) {
    SingleChunkIORequest* r = g.GetSingleChunkIORequest(i);
    EXPECT_EQ(r->data.size(), r->data_length);
    EXPECT_EQ(r->meta.size(), r->meta_length);
    out.push_back({r->shard_idx, r->GetReqType(), r->offset, r->data_length, r->meta_length, r->GetExtentChunkOffset(),
                   r->GetExtentLength()});
  }
  return out;
}

TEST_F(ECAppend, WorkedExampleSplitsOverTheShards) {
  const std::string prefix = Bytes(8192, 1);
  Written(prefix);
  const std::string data = Bytes(28672, 2);
  test::Append a(kChunk, 0);
  a.ctx.data.append(data);
  std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&a.ctx, &chunk_));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(Table(*g), (std::vector<Req>{{0, 2, 4096, 8192, 0, 0, 0},
                                         {1, 2, 4096, 4096, 0, 0, 0},
                                         {2, 2, 0, 8192, 0, 0, 0},
                                         {3, 2, 0, 8192, 0, 0, 0},
                                         {4, 3, 0, 12288, 0, 32768, 4096},
                                         {5, 3, 0, 12288, 0, 32768, 4096}}));
  EXPECT_TRUE(g->IsInBatchs());
  EXPECT_EQ(g->first_batch_cnt_, 4u);
  for (uint32_t i = 0; i < g->TotalCount(); ++i) {
    EXPECT_EQ(g->GetSingleChunkIORequest(i)->chunk_size, 36864u);
    EXPECT_EQ(g->GetSingleChunkIORequest(i)->shard_idx, i);
    EXPECT_EQ(g->GetSingleChunkIORequest(i)->disk.disk_id, 51 + i);
  }
  // Data shards: shard 0 gets stripe 1 then the tail, shard 1 stripe 1,
  // shards 2 and 3 the head stripe's units and stripe 1's.
  const std::string all = prefix + data;  // logical bytes 0..36863
  auto unit = [&](uint32_t stripe, uint32_t shard) { return all.substr(stripe * kW + shard * kU, kU); };
  EXPECT_EQ(Str(g->GetSingleChunkIORequest(0)->data), unit(1, 0) + unit(2, 0));
  EXPECT_EQ(Str(g->GetSingleChunkIORequest(1)->data), unit(1, 1));
  EXPECT_EQ(Str(g->GetSingleChunkIORequest(2)->data), unit(0, 2) + unit(1, 2));
  EXPECT_EQ(Str(g->GetSingleChunkIORequest(3)->data), unit(0, 3) + unit(1, 3));
  const std::vector<std::string> p0 = Parity(all.substr(0, kW), kU);
  const std::vector<std::string> p1 = Parity(all.substr(kW, kW), kU);
  const std::string tail = all.substr(32768, 4096);
  for (uint32_t j = 0; j < kM; ++j) {
    common::IOSlice& code = g->GetSingleChunkIORequest(4 + j)->data;
    EXPECT_EQ(Str(code), p0[j] + p1[j] + tail) << "code shard " << 4 + j;
    EXPECT_GE(code.piece_count(), 2u) << "pieces, no reserved area";
  }
  EXPECT_EQ(std::string(chunk_.GetWritingDataCache()->buf(), chunk_.GetWritingDataCache()->len()), tail);
  EXPECT_EQ(chunk_.GetDataCache()->len(), 8192u) << "the head stripe is encoded behind the cached length";
}

// Appends with a chunk holding `written` bytes and `len` more: the group's
// shape and the writing cache.
TEST_F(ECAppend, SplitTable) {
  struct Case {
    std::string name;
    uint32_t written, len, meta;
    bool batched;
    std::vector<Req> want;
    uint32_t writing;      // bytes in the writing cache afterwards
    uint32_t code_pieces;  // 1: exactly one, 2: more than one, 0: not checked
  };
  const std::vector<Case> cases = {
      {"below a stripe, cached bytes: replicated only",
       6000,
       3000,
       0,
       false,
       {{1, 2, 1904, 2192, 0, 0, 0},
        {2, 2, 0, 808, 0, 0, 0},
        {4, 3, 0, 3000, 0, 6000, 3000},
        {5, 3, 0, 3000, 0, 6000, 3000}},
       3000,
       0},
      {"empty cache, one whole stripe",
       16384,
       16384,
       256,
       false,
       {{0, 2, 4096, 4096, 64, 0, 0},
        {1, 2, 4096, 4096, 64, 0, 0},
        {2, 2, 4096, 4096, 64, 0, 0},
        {3, 2, 4096, 4096, 64, 0, 0},
        {4, 3, 4096, 4096, 64, 32768, 0},
        {5, 3, 4096, 4096, 64, 32768, 0}},
       0,
       0},
      {"ending on a stripe boundary",
       12288,
       4096 + 16384,
       0,
       true,
       {{0, 2, 4096, 4096, 0, 0, 0},
        {1, 2, 4096, 4096, 0, 0, 0},
        {2, 2, 4096, 4096, 0, 0, 0},
        {3, 2, 0, 8192, 0, 0, 0},
        {4, 3, 0, 8192, 0, 32768, 0},
        {5, 3, 0, 8192, 0, 32768, 0}},
       0,
       0},
      {"empty append", 5000, 0, 0, false, {{4, 3, 0, 0, 0, 5000, 0}, {5, 3, 0, 0, 0, 5000, 0}}, 0, 0},
      // 4 parity units and 16383 replicated bytes; 5 units and 12288.
      {"code shard bytes 32767: pieces", 0, 4 * 16384 + 16383, 0, false, {}, 16383, 2},
      {"code shard bytes 32768: one area", 0, 5 * 16384 + 12288, 0, false, {}, 12288, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunk_.Init(pool_, kChunk, kMax, kN * kU);
    Written(Bytes(c.written, 7));
    test::Append a(kChunk, 0, c.meta);
    a.ctx.data.append(Bytes(c.len, 8));
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&a.ctx, &chunk_));
    ASSERT_NE(g, nullptr);
    if (!c.want.empty()) {
      EXPECT_EQ(Table(*g), c.want);
    }
    EXPECT_EQ(g->IsInBatchs(), c.batched);
    EXPECT_EQ(chunk_.GetWritingDataCache()->len(), c.writing);
    EXPECT_EQ(chunk_.GetWritingMetaCache()->len(), c.meta != 0 ? c.writing >> 6 : 0u);
    uint32_t code_len = 0;
    for (uint32_t i = 0; i < g->TotalCount(); ++i) {
      SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
      EXPECT_EQ(r->meta_length, c.meta != 0 ? r->data_length >> 6 : 0u);
      if (r->GetReqType() == 3) {
        code_len = r->data_length;
        if (c.code_pieces == 1) {
          EXPECT_EQ(r->data.piece_count(), 1u);
        }
        if (c.code_pieces == 2) {
          EXPECT_GE(r->data.piece_count(), 2u);
        }
      }
    }
    if (c.name.find("32767") != std::string::npos) {
      EXPECT_EQ(code_len, 32767u);
    }
    if (c.name.find("32768") != std::string::npos) {
      EXPECT_EQ(code_len, 32768u);
    }
    EXPECT_EQ(std::count_if(g->sck_io_req_list_.begin(), g->sck_io_req_list_.end(),
                            [](SingleChunkIORequest* r) { return r->GetReqType() == 3; }),
              static_cast<long>(kM));
    chunk_.GetWritingDataCache()->set_len(0);
    chunk_.GetWritingMetaCache()->set_len(0);
  }
}

// The longest append the log is told of: every shard's message, its data
// and metas, stays within the bound wherever the chunk's written length
// lies (the code shards carry the partial stripes replicated), and the
// bound gives away less than a stripe and a unit of a shard's room.
TEST_F(ECAppend, TheLongestAppendFitsEveryShardMessage) {
  struct Case {
    const char* name;
    uint32_t bound;
  } cases[] = {
      {"one transport buffer", 4194176},
      {"a small one", 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t most = backend_->MaxAppendLength(c.bound);
    ASSERT_GT(most, 0u);
    EXPECT_EQ(most % kU, 0u);
    uint32_t largest = 0;
    for (uint32_t written = 0; written < 2 * kW; written += kU) {
      SCOPED_TRACE(written);
      chunk_.Init(pool_, kChunk, kMax, kN * kU);
      Written(Bytes(written, 3));
      test::Append a(kChunk, most, most >> 6);
      std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&a.ctx, &chunk_));
      ASSERT_NE(g, nullptr);
      for (uint32_t i = 0; i < g->TotalCount(); ++i) {
        const SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
        EXPECT_LE(r->data_length + r->meta_length, c.bound) << "shard " << r->shard_idx;
        largest = std::max(largest, r->data_length + r->meta_length);
      }
      chunk_.GetWritingDataCache()->set_len(0);
      chunk_.GetWritingMetaCache()->set_len(0);
    }
    EXPECT_GT(largest + (kW + kU) * 65 / 64, c.bound);
  }
  EXPECT_EQ(backend_->MaxAppendLength(kW), 0u) << "no room beside a stripe: no bound";
}

// Refusals of the chunk: nothing sent, the chunk ready with its caches.
TEST_F(ECAppend, RefusalsSendNothing) {
  struct Case {
    std::string name;
    uint64_t chunk;
    uint32_t written, len, meta;
    int want;
    uint32_t capacity = kN * kU;
  };
  const std::vector<Case> cases = {
      {"meta not a 64th", kChunk, 0, 8192, 64, -12305},
      {"metas with a partial unit written", kChunk, 2048, 4096, 64, -12305},
      {"metas with a length of part of a unit", kChunk, 4096, 10240, 160, -12305},
      {"a group short of a shard", kShortChunk, 0, 4096, 0, -12301},
      {"caches smaller than a stripe with its parity", kChunk, 0, 4096, 0, -12305, kW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestECChunk chunk;
    chunk.Init(pool_, c.chunk, kMax, c.capacity);
    chunk.AllocCache();
    chunk.SetWritten(c.written);
    const std::string cached = Bytes(c.written % kW, 3);
    ASSERT_TRUE(chunk.GetDataCache()->Append(cached.data(), cached.size()));
    test::Append a(c.chunk, c.len, c.meta);
    EXPECT_EQ(chunk.AioAppendChunk(&a.ctx), c.want);
    EXPECT_TRUE(store_->sent.empty());
    EXPECT_FALSE(chunk.appending());
    EXPECT_EQ(chunk.GetDataCache()->len(), cached.size());
    EXPECT_EQ(chunk.GetWritingDataCache()->len(), 0u);
  }
}

// A buffer the split cannot get fails the append with nothing left behind,
// whether the allocator refuses it or block memory has run out (the
// transport's buffers, which the data path's requests and replies share,
// all taken): the code shards' parity in pieces, or in one area each.
TEST_F(ECAppend, AFailedBufferLeavesTheChunkReady) {
  struct Case {
    uint32_t len;
    int failing;  // the allocation that fails: the scratch stripe, then each code-shard area; -1: block memory
  };
  for (const Case& c :
       std::vector<Case>{{3 * 16384, 0}, {94208, 0}, {94208, 1}, {94208, 2}, {3 * 16384, -1}, {94208, -1}}) {
    const uint32_t len = c.len;
    SCOPED_TRACE(std::to_string(len) + " allocation " + std::to_string(c.failing));
    chunk_.Init(pool_, kChunk, kMax, kN * kU);
    Written(Bytes(100, 4));
    backend_->fail_alloc_for_test(c.failing);
    const uint64_t segs = core_->seg_num();
    test::Append a(kChunk, len);
    auto none = c.failing < 0 ? std::make_unique<common::test::NoBlockMemory>() : nullptr;
    EXPECT_EQ(chunk_.AioAppendChunk(&a.ctx), -12300);
    none.reset();
    EXPECT_TRUE(store_->sent.empty());
    EXPECT_FALSE(chunk_.appending());
    EXPECT_EQ(chunk_.GetWritingDataCache()->len(), 0u);
    EXPECT_EQ(chunk_.GetDataCache()->len(), 100u);
    EXPECT_EQ(core_->seg_num(), segs);
    // The next one goes through.
    ASSERT_EQ(chunk_.AioAppendChunk(&a.ctx), 0);
    Drain();
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(chunk_.writed_length(), 100u + len);
    store_->sent.clear();
  }
}

TEST_F(ECAppend, AFailedDataShardSendStopsTheCodeShards) {
  Written(Bytes(4096, 5));
  test::Append a(kChunk, 16384);
  store_->FailSend(1);  // shard 2's send of the first batch
  ASSERT_EQ(chunk_.AioAppendChunk(&a.ctx), 0);
  EXPECT_EQ(store_->sent_shards, (std::vector<uint32_t>{0, 1, 2, 3}));
  Drain();
  EXPECT_EQ(store_->sent_shards, (std::vector<uint32_t>{0, 1, 2, 3})) << "no code shard sent";
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, -12306);
  EXPECT_TRUE(chunk_.last_append_failed());
  EXPECT_EQ(chunk_.GetDataCache()->len(), 4096u);
  test::Append next(kChunk, 4096);
  EXPECT_EQ(chunk_.AioAppendChunk(&next.ctx), -12312);
}

// A replicated-only append samples the request building alone; one that
// completes stripes samples the encoding as well. The scratch stripe is
// counted only while it lives.
TEST_F(ECAppend, LatencySamples) {
  Written(Bytes(100, 1));
  test::Append small(kChunk, 1000);
  std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateChunkIORequest(&small.ctx, &chunk_));
  ASSERT_NE(g, nullptr);
  EXPECT_GT(core_->GetNewReqLat(), 0u);
  EXPECT_EQ(core_->GetEncodeLat(), 0u);
  EXPECT_EQ(core_->GetECEncodeLat(), 0u);
  chunk_.GetWritingDataCache()->set_len(0);
  const uint64_t segs = core_->seg_num();
  test::Append big(kChunk, 3 * kW);
  g.reset(backend_->GenerateChunkIORequest(&big.ctx, &chunk_));
  ASSERT_NE(g, nullptr);
  EXPECT_GT(core_->GetEncodeLat(), 0u);
  EXPECT_GT(core_->GetECEncodeLat(), 0u);
  EXPECT_EQ(core_->seg_num(), segs);
}

// The store's reads answer as a shard: a code shard's parity units, then
// its extent, whose length the reply reports; and the injected faults.
TEST_F(ECAppend, TheStoreReadsAsAShard) {
  const std::string data = Bytes(kW + 3616, 9);
  test::Append a(kChunk, 0);
  a.ctx.data.append(data);
  ASSERT_EQ(chunk_.AioAppendChunk(&a.ctx), 0);
  Drain();
  ASSERT_EQ(a.ret, 0);
  const std::vector<std::string> parity = Parity(data.substr(0, kW), kU);
  const test::ShardReply code = store_->Read(kK, 0, kU, true);
  EXPECT_EQ(code.data, parity[0] + data.substr(kW));
  EXPECT_EQ(code.ex_length, 3616u);
  EXPECT_EQ(store_->Read(1, 0, kU, false).data, data.substr(kU, kU));
  EXPECT_EQ(store_->Read(0, kU, kU, false).data, data.substr(kW, 3616)) << "the partial stripe's unit";
  test::ReadFault fault;
  fault.cut = 100;
  fault.no_meta = true;
  fault.ex_extra = 5000;
  const test::ShardReply bad = store_->Read(kK, 0, kU, true, fault);
  EXPECT_EQ(bad.data.size(), kU + 3616 - 100);
  EXPECT_TRUE(bad.meta.empty());
  EXPECT_EQ(bad.ex_length, 3616u + 5000);
  fault = test::ReadFault();
  fault.fail = -12107;
  EXPECT_EQ(store_->Read(0, 0, kU, false, fault).ret, -12107);
}

// Seeded sequences of appends, with and without metas, into the store:
// after each, the shards hold the bytes at their layout places, every whole
// stripe's parity is a fresh encode, the code shards' extents and the data
// cache hold the partial stripe.
TEST_F(ECAppend, RandomAppendsKeepTheLayout) {
  for (const bool metas : {false, true}) {
    for (const uint32_t seed : {11u, 12u, 13u}) {
      SCOPED_TRACE(std::to_string(seed) + (metas ? " metas" : ""));
      FakePools::Get().chunks.clear();
      store_->shards.clear();
      chunk_.Init(pool_, kChunk, kMax, kN * kU);
      FakePools::Get().chunks[kChunk] = &chunk_;
      std::mt19937 rng(seed);
      std::string all, all_meta;
      bool batched_seen = false;
      for (int step = 0; step < 12; ++step) {
        const uint32_t len = metas ? kU * (1 + rng() % 12) : 1 + rng() % 40000;
        const std::string data = Bytes(len, seed * 100 + step);
        const std::string meta = metas ? Bytes(len >> 6, seed * 1000 + step) : std::string();
        test::Append a(kChunk, 0);
        a.ctx.data.append(data);
        if (metas) a.ctx.meta.append(meta);
        const size_t sent_before = store_->sent.size();
        ASSERT_EQ(chunk_.AioAppendChunk(&a.ctx), 0);
        // A batched first round holds data shards only.
        const size_t first = store_->sent.size() - sent_before;
        bool any_code = false;
        for (size_t i = sent_before; i < store_->sent.size(); ++i) any_code |= store_->sent_types[i] == 3;
        if (!any_code) batched_seen = true;
        EXPECT_TRUE(first > 0);
        Drain();
        ASSERT_EQ(a.ret, 0);
        all += data;
        all_meta += meta;
        ASSERT_EQ(chunk_.writed_length(), all.size());
        const size_t stripes = all.size() / kW;
        const size_t c = all.size() % kW;
        std::vector<std::string> want(kK), want_meta(kK);
        for (size_t o = 0; o < all.size(); ++o) {
          const size_t i = (o % kW) / kU;
          want[i] += all[o];
          if (metas && o % 64 == 0) want_meta[i] += all_meta[o >> 6];
        }
        for (uint32_t i = 0; i < kK; ++i) {
          ASSERT_EQ(store_->shards[i].data, want[i]) << "data shard " << i;
          if (metas) {
            ASSERT_EQ(store_->shards[i].meta, want_meta[i]) << "metas of data shard " << i;
          }
        }
        for (size_t s = 0; s < stripes; ++s) {
          const std::vector<std::string> p = Parity(all.substr(s * kW, kW), kU);
          for (uint32_t j = 0; j < kM; ++j) {
            ASSERT_EQ(store_->shards[kK + j].data.substr(s * kU, kU), p[j]) << "stripe " << s;
          }
          if (metas) {
            const std::vector<std::string> mp = Parity(all_meta.substr(s * (kW >> 6), kW >> 6), kU >> 6);
            for (uint32_t j = 0; j < kM; ++j) {
              ASSERT_EQ(store_->shards[kK + j].meta.substr(s * (kU >> 6), kU >> 6), mp[j]) << "meta stripe " << s;
            }
          }
        }
        for (uint32_t j = 0; j < kM; ++j) {
          const test::FakeShard& code = store_->shards[kK + j];
          ASSERT_EQ(code.ext_offset, stripes * kW);
          ASSERT_EQ(code.ext, all.substr(stripes * kW)) << "extent of code shard " << kK + j;
        }
        ASSERT_EQ(std::string(chunk_.GetDataCache()->buf(), chunk_.GetDataCache()->len()), all.substr(all.size() - c));
      }
      EXPECT_TRUE(batched_seen);
    }
  }
}

}  // namespace zelbo::tolm::store::cc::ec_append_test
