// The read completion of erasure-coded chunks (k 4, m 2): chunks written by
// real appends into the in-memory shard store, read back through plans
// whose shard replies the store answers, with shards lost, replies cut,
// metas dropped and hostile extent lengths. Pool 5 has unit 4096, pool 6
// unit 16384.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/log_limit.h"
#include "common/testing/log_capture.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/testing/ec_fixture.h"
#include "store/client/chunkclient/testing/fake_shard_store.h"

namespace zelbo::tolm::store::cc::ec_read_completion_test {

namespace answers = ::zelbo::tolm::store::testing;
using test::FakePools;
using test::ReadFault;

// std::mt19937 yields the same sequence for the same seed on each platform, so a failing case
// repeats exactly. Each byte is the low 8 bits of one draw, and different seeds give contents that
// can be told apart.
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Block metas with non-zero bytes in both halves of every 64.
std::string Metas(size_t n, uint32_t seed) {
  // The random bytes are overwritten only at positions 0 and 40 of each 64-byte record, so no
  // record can come out as zeros in either half, whatever the seed gives.
  std::string s = Bytes(n, seed);
  for (size_t i = 0; i < s.size(); i += 64) {
    s[i] = static_cast<char>(0x5a);
    // The bound matters when n is not a multiple of 64: a last record shorter than 41 bytes gets
    // only its first marker instead of a write past the end.
    if (i + 40 < s.size()) s[i + 40] = static_cast<char>(0xa5);
  }
  return s;
}

// Equal strings, or where they part (the bytes themselves are not shown).
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Ends as the length of the common prefix. When one string is a prefix of the other it equals
  // the shorter length, so 2000 bytes got against 3000 wanted reports a first difference at 2000.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

// Three lanes share one core but have their own pool, chunk and shard store. A test calls Write,
// which remembers the written bytes, plans a read, has the store answer it, runs the completion
// and compares the delivery with the remembered bytes.
class EcReadCompletion : public test::ECFixture {
 protected:
  // One erasure-coded pool (k 4, m 2) with its PG 0 backend, a chunk of
  // it and the shard store its appends go to.
  struct Lane {
    uint32_t unit = 0;
    uint64_t chunk_id = 0;
    Pool* pool = nullptr;
    ECBackend* backend = nullptr;
    std::unique_ptr<ECChunk> chunk;  // its caches charge the core: gone before it
    std::unique_ptr<test::FakeShardStore> store;
  };
  static constexpr uint32_t kU16 = 16384;

  void SetUp() override {
    test::ECFixture::SetUp();
    // The small lane takes over the pool and backend that the base fixture has already made, so
    // the base SetUp must run first. The other two lanes get theirs from AddPool.
    small_.unit = kU;
    small_.chunk_id = kChunk;
    small_.pool = ec_pool_;
    small_.backend = backend_;
    AddPool(6, kU16, 61, &big_);
    AddPool(7, 10240, 71, &odd_);
    for (Lane* lane : {&small_, &big_, &odd_}) {
      lane->store = std::make_unique<test::FakeShardStore>(core_.get());
      lane->chunk = std::make_unique<ECChunk>();
      // The last argument is the size of a stripe with its code units: 6 units, so 24576 bytes at
      // unit 4096 and 98304 at unit 16384.
      lane->chunk->Init(lane->pool, lane->chunk_id, kMax, kN * lane->unit);
      // FakePools keeps a raw pointer to a chunk owned by the lane, which is why TearDown empties
      // that table before it resets the chunks.
      FakePools::Get().chunks[lane->chunk_id] = lane->chunk.get();
    }
    store_ = small_.store.get();
    backend16_ = big_.backend;
  }
  void TearDown() override {
    FakePools::Get().chunks.clear();
    // Chunks go before the base TearDown because their caches charge the core that it takes down.
    for (Lane* lane : {&small_, &big_, &odd_}) lane->chunk.reset();
    test::ECFixture::TearDown();
  }
  void AddPool(uint32_t pool_id, uint32_t unit, uint32_t vdisk, Lane* lane) {
    // Builds a cluster map answer for one more pool with its own stripe unit and a PG 0 on six
    // consecutive vdisks, one per shard. The callers pass 61 and 71, so the two vdisk ranges do
    // not overlap.
    answers::Answer a = answers::PoolAnswer(pool_id, 9, 2, 1, {{kK, kM}});
    a.mutable_cdmap()->mutable_pool()->set_chunk_size(kMax);
    a.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_stripe_unit_size(unit);
    answers::AddPg(a, 0, {vdisk, vdisk + 1, vdisk + 2, vdisk + 3, vdisk + 4, vdisk + 5});
    // The core has to take in the map before GetPool and GetProtectInfoByPGId below can find the
    // new pool.
    ASSERT_TRUE(core_->NotifyCDMapChanged(&a));
    lane->unit = unit;
    lane->chunk_id = answers::ChunkId(pool_id, 2);
    lane->pool = core_->GetPool(pool_id);
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t cnt = core_->cdmap()->GetProtectInfoByPGId(PgIdOf(pool_id, 0), &levels);
    // dynamic_cast gives null if the pool built some other kind of backend, and the assertion
    // after it then stops here rather than at a later use.
    lane->backend = dynamic_cast<ECBackend*>(lane->pool->GetPGBackend(PgIdOf(pool_id, 0), levels, cnt));
    ASSERT_NE(lane->backend, nullptr);
  }

  // A fresh chunk of the lane written by appends into its store, in
  // pieces of `piece` bytes.
  void Write(Lane& lane, const std::string& data, const std::string& meta, size_t piece) {
    // All lanes append through the same client, so the seam has to point at this lane's store
    // before the first append. Otherwise the shards would land in the store of the lane written
    // before.
    core_->cs_client()->set_append_seam(lane.store.get());
    // Old shards are dropped and the chunk is initialised again together, so that both start from
    // length 0. A test may therefore write the same lane more than once.
    lane.store->shards.clear();
    lane.chunk->Init(lane.pool, lane.chunk_id, kMax, kN * lane.unit);
    for (size_t off = 0; off < data.size(); off += piece) {
      const size_t n = std::min(piece, data.size() - off);
      test::Append a(lane.chunk_id, 0);
      a.ctx.data.append(data.substr(off, n));
      // There are 64 meta bytes for each 4096 data bytes, hence the shift by 6: the piece at 20480
      // of length 20480 takes metas 320 to 639. With metas, offsets and lengths must be multiples
      // of 4096.
      if (!meta.empty()) a.ctx.meta.append(meta.substr(off >> 6, n >> 6));
      ASSERT_EQ(lane.chunk->AioAppendChunk(&a.ctx), 0);
      // The append is asynchronous and its context is local to this iteration, so it must be
      // finished before the result is read and the context goes away.
      Drain();
      ASSERT_EQ(a.ret, 0);
    }
    // Truth, TruthMeta and ExpectPrefix compare against these copies, so they describe the latest
    // Write only, whichever lane it was for.
    data_ = data;
    meta_ = meta;
  }

  // 3 stripes and an 8192-byte tail, with metas, at unit 4096.
  void WriteThreeStripesAndATail() {
    // 57344 bytes with 896 meta bytes. The pieces of 20480 end at 20480, 40960 and 57344, none of
    // them on a 16384-byte stripe boundary, so every append leaves a partial stripe and the later
    // ones begin by filling it up.
    const std::string data = Bytes(3 * kW + 8192, 77);
    Write(small_, data, Metas(data.size() >> 6, 78), 20480);
  }

  AioReadChunkContext Ctx(uint32_t offset, uint32_t length, uint64_t flags = 0, uint64_t chunk = kChunk) {
    AioReadChunkContext c;
    c.chunk_id = chunk;
    c.offset = offset;
    c.length = length;
    c.io_flag = flags;
    return c;
  }

  // The store's answer to one shard request of a normal read.
  static void Answer(const test::FakeShardStore& store, SingleChunkIORequest* r, const ReadFault& fault = {}) {
    const test::ShardReply rep = store.Read(r->shard_idx, r->offset, r->data_length, r->GetReqType() == 3, fault);
    r->replied = true;
    r->ret = rep.ret;
    // A failed shard counts as replied but carries no bytes, no metas and no extent length.
    if (rep.ret != 0) return;
    // A metas-only reply leaves the data slice empty, yet the extent length is still recorded
    // below, so the completion has to measure such a reply by its metas.
    if (!IsMetaOnly(r->io_flag)) r->data.append(rep.data);
    if (r->meta_length != 0) r->meta.append(rep.meta);
    r->SetExtentLength(rep.ex_length);
  }
  // Failure goes by shard index, not by position in the group, so naming a shard that was not
  // planned changes nothing. Without a lane the small lane's store answers.
  void AnswerAll(ChunkGroupIORequest* g, const std::set<uint32_t>& failed = {}, const Lane* lane = nullptr) {
    for (uint32_t i = 0; i < g->TotalCount(); ++i) {
      SingleChunkIORequest* r = g->GetSingleChunkIORequest(i);
      ReadFault f;
      if (failed.count(r->shard_idx) != 0) f.fail = -12102;
      Answer(lane != nullptr ? *lane->store : *store_, r, f);
    }
  }

  // The normal completion by the group's stage, then the delivery.
  int Complete(ECBackend* b, AioReadChunkContext* ctx, ChunkGroupIORequest* g) {
    // Takes the group's stage as the only guide to the collector, so a group built by hand needs
    // stage_ set before it comes here.
    auto* group = static_cast<ECChunkGroupIORequest*>(g);
    common::IOSlice data, meta;
    int ret = 0;
    if (group->stage_ == kReadStagePartial) {
      ret = b->CollectPartialReadData(group, &data, &meta);
    } else if (group->stage_ == kReadStageFullStripe) {
      ret = b->CollectFullStripeData(group, &data, &meta);
    } else {
      ret = b->CollectAllShardsReadData(group, &data, &meta);
    }
    // Delivery happens only on result 0. After an error the context keeps its empty slices, which
    // the tests for -12301 rely on.
    if (ret == 0) b->FillAioData(ctx, data, meta, group->stage_);
    return ret;
  }

  // The shards a plan of `stage` reads with `lost` down: the k lowest left
  // (stage 2), or every shard (stage 3, whose lost ones then fail).
  static std::set<uint32_t> PlanShards(uint16_t stage, const std::set<uint32_t>& lost) {
    // With shards 0 and 3 lost, stage 2 gives {1, 2, 4, 5} and stage 3 gives all six. With shard 1
    // lost, stage 2 gives {0, 2, 3, 4}, so a code shard is taken only to fill up to k.
    std::set<uint32_t> shards;
    for (uint32_t s = 0; s < kN; ++s) {
      if (stage == kReadStageAllShards || (lost.count(s) == 0 && shards.size() < kK)) shards.insert(s);
    }
    return shards;
  }
  // Returns a raw pointer that the caller takes into a unique_ptr. The plan is an ordered set, so
  // requests stand in rising shard order and tests can pick them by position.
  ChunkGroupIORequest* Plan(AioReadChunkContext* ctx, uint16_t stage, const std::set<uint32_t>& lost) {
    const std::set<uint32_t> shards = PlanShards(stage, lost);
    const std::set<int> plan(shards.begin(), shards.end());
    return stage == kReadStageFullStripe ? backend_->GenerateFullStripeReadRequest(ctx, plan)
                                         : backend_->GenerateAllShardsReadRequest(ctx, plan);
  }

  // A sparse group over `shards` at `stage`, answered by the store: each
  // shard's reply is its read segments back to back, a code shard's
  // followed by its extent.
  std::unique_ptr<ECChunkGroupSparseIORequest> SparseGroup(AioSparseReadChunkContext* ctx,
                                                           const std::set<uint32_t>& shards, uint16_t stage,
                                                           const std::set<uint32_t>& failed = {}) {
    auto g = std::make_unique<ECChunkGroupSparseIORequest>(ctx->chunk_id);
    std::vector<ReadSegment> read_segs;
    // The segments to read are worked out once from the context and are the same for every shard.
    // Only the shard index differs in the reads below.
    backend_->GetSparseReadSegs(ctx, g.get(), &read_segs);
    g->stage_ = stage;
    g->data_shard_cnt_ = kK;
    g->need_cnt_ = kK;
    for (uint32_t shard : shards) {
      auto* r = new SparseChunkIORequest;
      r->chunk_id = ctx->chunk_id;
      r->shard_idx = shard;
      r->io_flag = ctx->io_flag;
      r->is_ec = true;
      r->group_req = g.get();
      r->replied = true;
      // The failed request still counts as replied. Its bytes are gathered below like the others'
      // but never appended, because ret is no longer 0.
      if (failed.count(shard) != 0) r->ret = -12102;
      std::string d, m;
      for (const ReadSegment& seg : read_segs) {
        // Each request gets segments of its own holding only offset and length, so no request
        // shares state with read_segs.
        ReadSegment& copy = r->segments.emplace_back();
        copy.offset = seg.offset;
        copy.length = seg.length;
        const test::ShardReply rep = store_->Read(shard, seg.offset, seg.length, false);
        d += rep.data;
        m += rep.meta;
      }
      // The extent comes after all segments in a code shard's reply, and ex_length is what lets
      // the reader find the split. If the segments add up to 12288 bytes and the extent is 8192,
      // the reply is 20480 bytes long.
      if (shard >= kK) {
        const test::FakeShard& s = store_->shards[shard];
        d += s.ext;
        m += s.ext_meta;
        r->ex_length = static_cast<uint32_t>(s.ext.size());
        g->have_code_shard_request_ = true;
      }
      if (r->ret == 0) {
        if (!IsMetaOnly(r->io_flag)) r->data.append(d);
        r->meta.append(m);
      }
      g->AddSparseIORequest(r);
    }
    return g;
  }

  // Segments of a sparse read of the written chunk (whole blocks, the
  // last one in the tail).
  struct Sparse {
    std::vector<ReadSegment> segs;
    AioSparseReadChunkContext ctx;
    // The context holds pointers into segs, so the vector is sized up front and must not grow
    // later. Copying the object would leave the copy's context pointing at the segments of the
    // original. Assembled bytes are read back from segs.
    Sparse(uint64_t chunk, uint64_t flags, const std::vector<std::pair<uint32_t, uint32_t>>& at) : segs(at.size()) {
      ctx.chunk_id = chunk;
      ctx.io_flag = flags;
      for (size_t i = 0; i < at.size(); ++i) {
        segs[i].offset = at[i].first;
        segs[i].length = at[i].second;
        ctx.segments.push_back(&segs[i]);
      }
    }
  };

  // What was written at (offset, length), or its prefix of `got` bytes.
  std::string Truth(uint64_t offset, uint64_t length) const { return data_.substr(offset, length); }
  // Both offset and length shrink by 64: the read at 90112 of 61440 bytes has its metas at 1408,
  // 960 bytes long.
  std::string TruthMeta(uint64_t offset, uint64_t length) const { return meta_.substr(offset >> 6, length >> 6); }
  // Delivered bytes and metas are what was written, or a prefix of it.
  void ExpectPrefix(const std::string& data, const std::string& meta, uint64_t offset, uint64_t length) const {
    // The length is checked first, then the content over the delivered size only, so an empty
    // delivery passes. Data and metas are judged separately and may stop at different places.
    EXPECT_LE(data.size(), length);
    EXPECT_TRUE(Same(data, Truth(offset, data.size()))) << "delivered data differ from what was written";
    EXPECT_LE(meta.size(), length >> 6);
    EXPECT_TRUE(Same(meta, meta_.substr(offset >> 6, meta.size()))) << "delivered metas differ from what was written";
  }
  void ExpectSegNumBack() const {
    // Compares with the baseline a test must take itself after its writes and before its reads. It
    // is called while the group and the delivered slices are still alive, so work areas must have
    // been returned by the completion and not by a later destructor.
    EXPECT_EQ(core_->seg_num(), seg_num0_);
    EXPECT_EQ(core_->seg_mem(), seg_mem0_);
  }

  Lane small_, big_, odd_;
  test::FakeShardStore* store_ = nullptr;  // the small lane's
  ECBackend* backend16_ = nullptr;         // the big lane's
  std::string data_, meta_;
  uint64_t seg_num0_ = 0, seg_mem0_ = 0;
};

// ---- Stage 1 ----

// One planned shard read and its reply: (shard, shard offset, asked
// length); the reply is `reply` bytes of a shard-specific pattern with
// `reply_meta` metas (-1: reply >> 6).
struct PartialReq {
  uint32_t shard, offset, asked;
  uint32_t reply;
  int reply_meta = -1;
};
// A piece of the expected output: `len` bytes of request `req` from `from`.
struct Piece {
  // The start is an offset inside the reply, not inside the chunk or the shard.
  uint32_t req, from, len;
};

TEST_F(EcReadCompletion, PartialCollectionTable) {
  // At unit 16384 the first request starts 8192 into shard 1's unit of stripe 1 and runs to 36864.
  // It holds the last 8192 bytes of that unit and the first 4096 of shard 1's unit in stripe 2,
  // which adjoin on the shard but not in the chunk.
  const std::vector<PartialReq> wrap = {
      {1, 24576, 12288, 12288}, {2, 16384, 16384, 16384}, {3, 16384, 16384, 16384}, {0, 32768, 16384, 16384}};
  // Request 0 appears twice, as head and as tail, with the other shards between: 8192 + 3 * 16384
  // + 4096 = 61440 bytes.
  const std::vector<Piece> wrap_out = {{0, 0, 8192}, {1, 0, 16384}, {2, 0, 16384}, {3, 0, 16384}, {0, 8192, 4096}};
  // The requests are taken by value, so the shared wrapping plan stays as it is. Only the size of
  // one reply changes while the asked length remains, which is what makes the reply short or long.
  auto with = [](std::vector<PartialReq> reqs, size_t i, uint32_t reply, int reply_meta = -1) {
    reqs[i].reply = reply;
    reqs[i].reply_meta = reply_meta;
    return reqs;
  };
  struct Case {
    std::string name;
    std::vector<PartialReq> reqs;
    uint32_t stripes;
    bool metas, meta_only;
    std::vector<Piece> out;
    std::string warning;  // a warning that must be written ("" none)
  };
  // A gap ends the output, since bytes after it would land at wrong offsets: 12288 of 16384 from
  // the first of three requests drops the other two. A reply of 10240 for the wrapping request
  // fills the 8192 head and lacks bytes only at the very end, so nothing is dropped. Replies
  // longer than asked are cut to 16384. Metas that do not fit, such as 128 bytes where 16384 data
  // bytes need 256, make the reply count as failed.
  const std::vector<Case> cases = {
      {"the wrapping read: head, shards 2, 3, 0, tail", wrap, 2, true, false, wrap_out, ""},
      {"inside one unit, short", {{1, 5000, 3000, 2000}}, 1, false, false, {{0, 0, 2000}}, ""},
      {"crossing without a wrap",
       {{3, 12288, 4096, 4096}, {0, 16384, 4096, 4096}},
       2,
       true,
       false,
       {{0, 0, 4096}, {1, 0, 4096}},
       ""},
      {"full head, short tail",
       with(wrap, 0, 10240),
       2,
       false,
       false,
       {{0, 0, 8192}, {1, 0, 16384}, {2, 0, 16384}, {3, 0, 16384}, {0, 8192, 2048}},
       ""},
      {"empty first reply", with(wrap, 0, 0), 2, true, false, {}, "read shard data len is null"},
      {"first reply short, 3 requests",
       {{1, 0, 16384, 12288}, {2, 0, 16384, 16384}, {3, 0, 16384, 16384}},
       1,
       true,
       false,
       {{0, 0, 12288}},
       " drop read shard data cnt=2"},
      {"request 2 half",
       {{0, 8192, 8192, 8192}, {1, 0, 16384, 16384}, {2, 0, 16384, 8192}, {3, 0, 8192, 8192}},
       1,
       true,
       false,
       {{0, 0, 8192}, {1, 0, 16384}, {2, 0, 8192}},
       " drop read shard data cnt=1"},
      {"4096 extra bytes with their metas: cut", with(wrap, 1, 16384 + 4096), 2, true, false, wrap_out,
       "drop extra read data len=4096"},
      {"4096 extra bytes without metas: cut", with(wrap, 1, 16384 + 4096, 256), 2, true, false, wrap_out,
       "drop extra read data len=4096"},
      {"metas only", wrap, 2, true, true, wrap_out, ""},
      {"metas only, 64 extra meta bytes", with(wrap, 1, 16384 + 4096), 2, true, true, wrap_out,
       "drop extra read data len=4096"},
      {"malformed metas on request 2: the walk stops before it",
       with(wrap, 2, 16384, 128),
       2,
       true,
       false,
       {{0, 0, 8192}, {1, 0, 16384}},
       "counted as failed"},
      {"malformed metas on the first reply", with(wrap, 0, 12288, 64), 2, true, false, {}, "counted as failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ECChunkGroupIORequest g(OP_READ, big_.chunk_id);
    std::vector<std::string> datas, metas;
    for (size_t i = 0; i < c.reqs.size(); ++i) {
      const PartialReq& p = c.reqs[i];
      // Handed over to the group below and not deleted here.
      auto* r = new ECSingleChunkIORequest;
      r->chunk_id = big_.chunk_id;
      r->shard_idx = p.shard;
      r->offset = p.offset;
      // The request keeps the asked length while the reply below may have another one. Comparing
      // the two is how the collector sees a short or an overlong reply.
      r->data_length = p.asked;
      r->meta_length = c.metas ? p.asked >> 6 : 0;
      r->io_flag = c.meta_only ? kIoFlagMetaOnly : 0;
      r->replied = true;
      // Seeds differ by request, and data and metas use separate ranges, so a piece taken from the
      // wrong reply or in the wrong order does not match.
      datas.push_back(Bytes(p.reply, 100 + static_cast<uint32_t>(i)));
      // A negative value means metas that fit the data, such as 192 bytes for a reply of 12288.
      // Any other value is used as it stands and can contradict the data length.
      const size_t meta_len = p.reply_meta < 0 ? p.reply >> 6 : static_cast<size_t>(p.reply_meta);
      metas.push_back(c.metas ? Metas(meta_len, 200 + static_cast<uint32_t>(i)) : std::string());
      if (!c.meta_only) r->data.append(datas.back());
      r->meta.append(metas.back());
      g.AddSingleChunkIORequest(r);
    }
    g.stage_ = kReadStagePartial;
    // The wrapping read touches stripes 1 and 2, so its count is 2 although it is shorter than one
    // 65536-byte stripe.
    g.stripe_cnt_ = c.stripes;
    std::string want_data, want_meta;
    for (const Piece& p : c.out) {
      if (!c.meta_only) want_data += datas[p.req].substr(p.from, p.len);
      // The tail piece from 8192 of length 4096 takes metas 128 to 191 of the same reply.
      if (c.metas) want_meta += metas[p.req].substr(p.from >> 6, p.len >> 6);
    }
    common::IOSlice data, meta;
    ::zelbo::tolm::test::ScopedCapture capture;
    // The result is 0 in every row, even with an empty first reply: at this stage missing bytes
    // show in the length of the output, not in the return value.
    EXPECT_EQ(backend16_->CollectPartialReadData(&g, &data, &meta), 0);
    EXPECT_TRUE(Same(data.to_string(), want_data));
    EXPECT_TRUE(Same(meta.to_string(), want_meta));
    if (c.name.rfind("the wrapping", 0) == 0) {
      EXPECT_EQ(data.size(), 61440u);
      EXPECT_EQ(meta.size(), 960u);
    }
    bool warned = false;
    // The expected text may stand in any of the captured records, so other messages before or
    // after it do no harm.
    for (const auto& rec : capture.Records()) warned |= rec.message.find(c.warning) != std::string::npos;
    if (!c.warning.empty()) {
      EXPECT_TRUE(warned) << "no warning with \"" << c.warning << "\"";
    }
  }
}

// The worked example end to end: the planner's stage-1 plan over a chunk
// written by appends, answered by the store, delivers what was written;
// likewise the unaligned and aligned reads of the smaller unit.
TEST_F(EcReadCompletion, PartialRoundTrip) {
  // 196608 bytes, exactly three stripes of 65536, appended one stripe at a time so that no partial
  // stripe is involved.
  const std::string data = Bytes(3 * kK * kU16, 5);
  Write(big_, data, Metas(data.size() >> 6, 6), 4 * kU16);
  // 90112 is stripe 1 (65536), plus one unit (16384), plus 8192, which is the wrapping read of the
  // table above. It ends at 151552, 4096 bytes into shard 1's unit of stripe 2.
  AioReadChunkContext ctx = Ctx(90112, 61440, 0, big_.chunk_id);
  std::unique_ptr<ChunkGroupIORequest> g(backend16_->GenerateChunkIORequest(&ctx));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->stage_, kReadStagePartial);
  // The range touches five units but needs four requests, because shard 1's two parts adjoin on
  // the shard and are read as one of 12288 bytes.
  ASSERT_EQ(g->TotalCount(), 4u);
  EXPECT_EQ(g->GetSingleChunkIORequest(0)->shard_idx, 1u);
  EXPECT_EQ(g->GetSingleChunkIORequest(0)->data_length, 12288u);
  AnswerAll(g.get(), {}, &big_);
  EXPECT_EQ(Complete(backend16_, &ctx, g.get()), 0);
  EXPECT_TRUE(Same(ctx.data.to_string(), Truth(90112, 61440)));
  EXPECT_TRUE(Same(ctx.meta.to_string(), TruthMeta(90112, 61440)));

  // From here on the small lane is in use, and the remembered bytes are replaced by the new
  // chunk's.
  WriteThreeStripesAndATail();
  for (const auto& [off, len] :
       std::vector<std::pair<uint32_t, uint32_t>>{{5000, 16000}, {12288, 8192}, {49152, 8192}}) {
    // The read at 5000 runs from shard 1 of stripe 0 to shard 1 of stripe 1 and so wraps. The one
    // at 12288 goes from shard 3 to shard 0 of the next stripe without a wrap, and the one at
    // 49152 lies wholly in the tail.
    SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(len));
    AioReadChunkContext c = Ctx(off, len);
    std::unique_ptr<ChunkGroupIORequest> p(backend_->GenerateChunkIORequest(&c));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->stage_, kReadStagePartial);
    AnswerAll(p.get());
    EXPECT_EQ(Complete(backend_, &c, p.get()), 0);
    EXPECT_TRUE(Same(c.data.to_string(), Truth(off, len)));
    // Metas belong to whole 4096-byte blocks, so a read whose offset or length is not a multiple
    // of 4096 is expected to deliver none.
    EXPECT_TRUE(Same(c.meta.to_string(), off % 4096 == 0 && len % 4096 == 0 ? TruthMeta(off, len) : ""));
  }
}

// ---- Degraded round trips ----

// Every lost data shard and every lost pair, at stage 2 (the planner's k
// shards), stage 3 (every shard planned, the lost ones failing) and the
// same two for a sparse read: bytes and metas equal those written, whole
// and in unaligned pieces, and the work areas are all given back.
TEST_F(EcReadCompletion, DegradedRoundTripEveryLostDataShard) {
  WriteThreeStripesAndATail();
  const uint32_t total = static_cast<uint32_t>(data_.size());
  std::vector<std::set<uint32_t>> losses;
  for (uint32_t i = 0; i < kN; ++i) {
    // Single losses cover the data shards only, while pairs run over all six shards: 4 + 15 = 19
    // loss sets, none larger than the m = 2 the code can make up for.
    if (i < kK) losses.push_back({i});
    for (uint32_t j = i + 1; j < kN; ++j) losses.push_back({i, j});
  }
  seg_num0_ = core_->seg_num();
  seg_mem0_ = core_->seg_mem();
  // The whole chunk; an unaligned range over stripes 0 to 2; stripe 1 to the end of the tail; and
  // 20 bytes inside one unit, which still need a decode when shard 0 is lost.
  const std::vector<std::pair<uint32_t, uint32_t>> reads = {{0, total}, {5000, 30000}, {16384, 40960}, {100, 20}};
  for (const std::set<uint32_t>& lost : losses) {
    std::string name = "lost";
    for (uint32_t s : lost) name += " " + std::to_string(s);
    SCOPED_TRACE(name);
    for (const auto& [off, len] : reads) {
      for (const uint64_t flags : {uint64_t{0}, kIoFlagMetaOnly}) {
        // Metas only makes no sense for a range that cuts through a 4096-byte block, so those
        // combinations are skipped.
        if (flags != 0 && (off % 4096 != 0 || len % 4096 != 0)) continue;
        SCOPED_TRACE("read " + std::to_string(off) + "+" + std::to_string(len) + (flags != 0 ? " metas only" : ""));
        // Stage 2 over the k lowest shards left, as the planner picks them;
        // stage 3 over every shard, the lost ones failing.
        for (const uint16_t stage : {kReadStageFullStripe, kReadStageAllShards}) {
          SCOPED_TRACE("stage " + std::to_string(stage));
          AioReadChunkContext c = Ctx(off, len, flags);
          std::unique_ptr<ChunkGroupIORequest> g(Plan(&c, stage, lost));
          // Passing the lost shards is right for both stages: at stage 2 none of them was planned,
          // so nothing fails, while at stage 3 they are in the group and fail here.
          AnswerAll(g.get(), lost);
          EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
          if (flags == 0) {
            EXPECT_TRUE(Same(c.data.to_string(), Truth(off, len)));
          }
          EXPECT_TRUE(Same(c.meta.to_string(), off % 4096 == 0 && len % 4096 == 0 ? TruthMeta(off, len) : ""));
          ExpectSegNumBack();
        }
      }
    }
    // Sparse, both stages: segments in stripe 0, stripe 1 and the tail.
    for (const uint16_t stage : {kReadStageFullStripe, kReadStageAllShards}) {
      for (const uint64_t flags : {uint64_t{0}, kIoFlagMetaOnly}) {
        SCOPED_TRACE("sparse, stage " + std::to_string(stage) + (flags != 0 ? ", metas only" : ""));
        // At unit 4096 these are shards 0 and 1 of stripe 0, shards 1 to 3 of stripe 1, and a
        // segment that takes shard 3 of stripe 2 followed by the whole 8192-byte tail. The last
        // one joins decoded bytes and extent bytes.
        Sparse sp(kChunk, flags, {{0, 8192}, {20480, 12288}, {45056, 12288}});
        auto g = SparseGroup(&sp.ctx, PlanShards(stage, lost), stage, lost);
        // Any request would do as the handle, since the group is reached through its group_req.
        // The first one always exists.
        ASSERT_EQ(backend_->ConstructReadData(&sp.ctx, g->GetSparseIORequest(0)), 0);
        for (const ReadSegment& seg : sp.segs) {
          if (flags == 0) {
            EXPECT_TRUE(Same(seg.data.to_string(), Truth(seg.offset, seg.length))) << "segment at " << seg.offset;
          }
          EXPECT_TRUE(Same(seg.meta.to_string(), TruthMeta(seg.offset, seg.length))) << "segment at " << seg.offset;
        }
        // Equal lengths mean that the assembly regards every segment as complete, which the
        // comparison of contents alone would not show.
        EXPECT_EQ(g->read_len_, g->expected_len_);
        ExpectSegNumBack();
      }
    }
  }
}

// Stage 2 with code shards: which code shard's extent ends the read, and
// what a short data shard, a coded length of 0 and a failed work area do.
TEST_F(EcReadCompletion, FullStripeExtentChoice) {
  WriteThreeStripesAndATail();
  const uint32_t total = static_cast<uint32_t>(data_.size());
  // Taken after the write, so that whatever the chunk itself holds in the core is part of the
  // baseline.
  seg_num0_ = core_->seg_num();
  seg_mem0_ = core_->seg_mem();
  // Two code shards in for data shards 0 and 1; code shard 5 answers one
  // stripe fewer (its coded length 2U beside shard 4's 3U).
  {
    SCOPED_TRACE("coded lengths 3U and 2U");
    AioReadChunkContext c = Ctx(0, total);
    // Requests stand in shard order, so positions 2 and 3 are the code shards 4 and 5.
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {2, 3, 4, 5}));
    AnswerAll(g.get());
    // Shard 5 loses its third parity unit (and its metas) but keeps the extent.
    SingleChunkIORequest* r5 = g->GetSingleChunkIORequest(3);
    ASSERT_EQ(r5->shard_idx, 5u);
    const std::string ext = store_->shards[5].ext;
    const std::string ext_meta = store_->shards[5].ext_meta;
    std::string d = r5->data.to_string(), m = r5->meta.to_string();
    r5->data.clear();
    r5->meta.clear();
    // The reply goes from 3 parity units plus an 8192-byte extent to 2 units plus the same extent,
    // 16384 bytes in all. With the extent length unchanged, its coded part comes out as 8192, or
    // 2U. The metas shrink alike, from 320 to 256 bytes.
    r5->data.append(d.substr(0, 2 * kU) + ext);
    r5->meta.append(m.substr(0, 2 * (kU >> 6)) + ext_meta);
    // Shard 4's extent is spoilt: were it chosen, the read would be wrong.
    SingleChunkIORequest* r4 = g->GetSingleChunkIORequest(2);
    d = r4->data.to_string();
    // Only the extent at the end is overwritten and the length stays. The parity in front of it is
    // still good and is needed to decode shards 0 and 1.
    d.replace(d.size() - ext.size(), ext.size(), std::string(ext.size(), 'X'));
    r4->data.clear();
    r4->data.append(d);
    EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
    // The shorter coded length sets the number of stripes, and the extent comes from the same
    // reply: 32768 + 8192 = 40960 bytes.
    EXPECT_TRUE(Same(c.data.to_string(), Truth(0, 2 * kW) + ext)) << "2 stripes, then the extent of the 2U reply";
    EXPECT_TRUE(Same(c.meta.to_string(), TruthMeta(0, 2 * kW) + ext_meta));
    EXPECT_GT(core_->GetDecodeLat(), 0u);
    ExpectSegNumBack();
  }
  {
    SCOPED_TRACE("coded 0: the extent only, no work area");
    // Counted before the read so that the check at the end can tell that no area was made, not
    // merely that all were given back.
    const uint32_t areas = backend_->decode_areas_made();
    AioReadChunkContext c = Ctx(3 * kW, 8192);
    // The read starts at 49152, where the stripes end, so code shard 4 answers with its extent and
    // no parity. That extent covers the unit of shard 1, which is not planned.
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {0, 2, 3, 4}));
    AnswerAll(g.get());
    EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
    EXPECT_TRUE(Same(c.data.to_string(), Truth(3 * kW, 8192)));
    EXPECT_TRUE(Same(c.meta.to_string(), TruthMeta(3 * kW, 8192)));
    EXPECT_EQ(backend_->decode_areas_made(), areas);
  }
  {
    SCOPED_TRACE("a data shard one stripe short: the earlier stripes, no extent");
    AioReadChunkContext c = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {0, 1, 3, 4}));
    AnswerAll(g.get());
    SingleChunkIORequest* r3 = g->GetSingleChunkIORequest(2);
    ASSERT_EQ(r3->shard_idx, 3u);
    // Shard 3 holds nothing of the tail, so its reply is 3 units. Cutting one, with its 64 metas,
    // leaves 2 and limits the read to stripes 0 and 1. The extent belongs after stripe 2 and would
    // be misplaced there.
    r3->data.pop_back(kU);
    r3->meta.pop_back(kU >> 6);
    EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
    EXPECT_TRUE(Same(c.data.to_string(), Truth(0, 2 * kW)));
    EXPECT_TRUE(Same(c.meta.to_string(), TruthMeta(0, 2 * kW)));
    ExpectSegNumBack();
  }
  {
    SCOPED_TRACE("no work area: nothing decoded, no extent, still 0");
    AioReadChunkContext c = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {1, 2, 3, 4}));
    AnswerAll(g.get());
    // Has to be set after the plan and just before the completion, where the work area is asked
    // for. The failure shows as an empty delivery with result 0, not as an error.
    backend_->fail_decode_alloc_for_test();
    EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
    EXPECT_TRUE(c.data.empty());
    EXPECT_TRUE(c.meta.empty());
    ExpectSegNumBack();
  }
  {
    SCOPED_TRACE("one reply without metas: data decoded, no metas");
    AioReadChunkContext c = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {1, 2, 3, 4}));
    AnswerAll(g.get());
    // Position 1 is shard 2. Metas of a stripe can be decoded only if all the replies used have
    // them, so one reply without them costs the metas of the whole read but none of its data.
    g->GetSingleChunkIORequest(1)->meta.clear();
    EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
    EXPECT_TRUE(Same(c.data.to_string(), data_));
    EXPECT_TRUE(c.meta.empty());
  }
}

// Stage 2 with fewer than k usable replies.
TEST_F(EcReadCompletion, FewerThanKTable) {
  // A 20480-byte partial stripe (unit 10240, two units with their metas)
  // served from a code shard's extent, with its 320 meta bytes.
  const std::string small = Bytes(20480, 31);
  // 20480 bytes are 5 blocks of 4096, hence 320 meta bytes. The two units of 10240 fill shards 0
  // and 1 only, so no stripe is complete and there is no parity to decode from.
  Write(odd_, small, Metas(320, 32), 20480);
  {
    SCOPED_TRACE("from the extent");
    AioReadChunkContext c = Ctx(0, 20480, 0, odd_.chunk_id);
    std::unique_ptr<ChunkGroupIORequest> g(odd_.backend->GenerateFullStripeReadRequest(&c, {0, 2, 3, 4}));
    // Shard 0 fails and shard 1 is not planned, so neither holder of the data answers. Shard 4's
    // extent is the only source left.
    AnswerAll(g.get(), {0}, &odd_);
    EXPECT_EQ(Complete(odd_.backend, &c, g.get()), 0);
    EXPECT_TRUE(Same(c.data.to_string(), small));
    EXPECT_EQ(c.meta.size(), 320u);
    EXPECT_TRUE(Same(c.meta.to_string(), meta_));
  }
  WriteThreeStripesAndATail();
  const uint32_t total = static_cast<uint32_t>(data_.size());
  {
    SCOPED_TRACE("the code reply also holds parity: the data shards' units");
    AioReadChunkContext c = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {0, 1, 3, 4}));
    // Shards 0, 1 and 4 answer, one fewer than k, so nothing can be decoded. The replies are
    // walked in order for as long as position and shard index agree.
    AnswerAll(g.get(), {3});
    EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
    // Shards 0 and 1 of stripe 0, then position 2 is not shard 2.
    EXPECT_TRUE(Same(c.data.to_string(), Truth(0, 2 * kU)));
    EXPECT_TRUE(Same(c.meta.to_string(), TruthMeta(0, 2 * kU)));
  }
  {
    SCOPED_TRACE("shard 0 missing, no extent alone: -12301, nothing delivered");
    AioReadChunkContext c = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {1, 2, 3, 4}));
    // Shards 1, 3 and 4 answer. The first is not shard 0, so not even one unit from the start of
    // the read can be given, and shard 4's reply holds parity as well and so cannot stand for the
    // data by its extent.
    AnswerAll(g.get(), {2});
    EXPECT_EQ(Complete(backend_, &c, g.get()), -12301);
    EXPECT_TRUE(c.data.empty());
    EXPECT_TRUE(c.meta.empty());
  }
  {
    SCOPED_TRACE("3 stripes, shards 0 and 1 only");
    // Ends with stripe 2, so no tail is asked for and the record below counts 3 stripes in total.
    AioReadChunkContext c = Ctx(0, 3 * kW);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateFullStripeReadRequest(&c, {0, 1, 3, 4}));
    AnswerAll(g.get(), {3, 4});
    common::ResetLogLimiters();  // the record is limited per call site
    ::zelbo::tolm::test::ScopedCapture capture;
    EXPECT_EQ(Complete(backend_, &c, g.get()), 0);
    EXPECT_TRUE(Same(c.data.to_string(), Truth(0, 2 * kU)));
    bool record = false;
    for (const auto& rec : capture.Records()) {
      // The record names how far the read got, 1 stripe of 3, so a short delivery with result 0
      // still leaves a trace.
      record |=
          rec.message.find("decode in rep less from data shard, stripe_cnt=1, total_stripe_cnt=3") != std::string::npos;
    }
    EXPECT_TRUE(record);
  }
}

// ---- Stage 3 ----

TEST_F(EcReadCompletion, AllShardsWalkTable) {
  WriteThreeStripesAndATail();
  const uint32_t total = static_cast<uint32_t>(data_.size());
  seg_num0_ = core_->seg_num();
  seg_mem0_ = core_->seg_mem();
  // Replaces the content but keeps the length, so the reply still looks valid to every length
  // check. If the walk used it, the comparison of the data would fail, which proves that the shard
  // was left alone.
  const auto spoil = [](SingleChunkIORequest* r) {
    const std::string d(r->data.size(), 'Z');
    r->data.clear();
    r->data.append(d);
  };
  struct Case {
    std::string name;
    std::vector<int> plan;                             // shards planned, in order
    std::set<uint32_t> failed;                         // shards that fail
    std::function<void(ChunkGroupIORequest*)> mangle;  // then applied to the replies
    uint32_t areas;                                    // work areas made
    uint64_t want_len;                                 // data delivered
  };
  // In the row with the shorter shard, shard 1 keeps 8192 of its 16384 bytes. Stripes 0 and 1 come
  // straight from the data shards, stripe 2 needs the one work area, and the tail can come from an
  // extent. In the last row shards 1, 4 and 5 are fewer than k, so stripe 0 cannot be made and the
  // tail may not be delivered on its own.
  const std::vector<Case> cases = {
      {"all data shards: copied, no work area",
       {0, 1, 2, 3, 4, 5},
       {},
       [&](ChunkGroupIORequest* g) {
         spoil(g->GetSingleChunkIORequest(4));
         spoil(g->GetSingleChunkIORequest(5));
       },
       0,
       total},
      {"one failed: the lowest code shard, one work area",
       {0, 1, 2, 3, 4, 5},
       {2},
       [&](ChunkGroupIORequest* g) { spoil(g->GetSingleChunkIORequest(5)); },
       1,
       total},
      {"a shorter data shard: its stripes copied, the later decoded",
       {0, 1, 2, 3, 4, 5},
       {},
       [&](ChunkGroupIORequest* g) {
         g->GetSingleChunkIORequest(1)->data.pop_back(2 * kU);
         g->GetSingleChunkIORequest(1)->meta.pop_back(2 * (kU >> 6));
       },
       1,
       total},
      {"a duplicate index: the first added",
       {0, 1, 2, 3, 4, 5, 1},
       {},
       [&](ChunkGroupIORequest* g) { spoil(g->GetSingleChunkIORequest(6)); },
       0,
       total},
      {"no code shard in the plan", {0, 1, 2, 3}, {}, nullptr, 0, total},
      {"fewer than k: the tail from stripe 0 only", {0, 1, 2, 3, 4, 5}, {0, 2, 3}, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AioReadChunkContext ctx = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(
        backend_->GenerateAllShardsReadRequest(&ctx, std::set<int>(c.plan.begin(), c.plan.end())));
    // A set drops the repeated index, so 7 planned entries against 6 distinct ones mean that a
    // second request for the last entry must be added by hand.
    if (c.plan.size() > std::set<int>(c.plan.begin(), c.plan.end()).size()) {
      auto* dup = new ECSingleChunkIORequest;
      // The shard index serves as the position here, which holds because the plans start at 0
      // without gaps.
      const SingleChunkIORequest* first = g->GetSingleChunkIORequest(static_cast<uint32_t>(c.plan.back()));
      dup->chunk_id = first->chunk_id;
      dup->shard_idx = first->shard_idx;
      dup->offset = first->offset;
      dup->data_length = first->data_length;
      dup->meta_length = first->meta_length;
      g->AddSingleChunkIORequest(dup);
    }
    AnswerAll(g.get(), c.failed);
    if (c.mangle) c.mangle(g.get());
    const uint32_t areas = backend_->decode_areas_made();
    auto* group = static_cast<ECChunkGroupIORequest*>(g.get());
    common::IOSlice data, meta;
    // The collector is called directly, without the delivery, so that the blocks behind its output
    // can be looked at below.
    EXPECT_EQ(backend_->CollectAllShardsReadData(group, &data, &meta), 0);
    EXPECT_EQ(backend_->decode_areas_made() - areas, c.areas);
    EXPECT_EQ(data.size(), c.want_len);
    EXPECT_TRUE(Same(data.to_string(), data_.substr(0, c.want_len)));
    EXPECT_TRUE(Same(meta.to_string(), meta_.substr(0, c.want_len >> 6)));
    if (c.areas == 0 && c.want_len != 0) {
      // Comparing the addresses shows that the output refers to shard 0's reply buffer itself.
      // Equal contents alone would not tell sharing from a copy.
      EXPECT_EQ(data.backing_block(0).data(), g->GetSingleChunkIORequest(0)->data.backing_block(0).data())
          << "stripes held by the data shards are shared, not copied";
    }
    ExpectSegNumBack();
  }
  {
    SCOPED_TRACE("no work area on stripe 1: stripe 0 only, result 0");
    AioReadChunkContext ctx = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateAllShardsReadRequest(&ctx, {0, 1, 2, 3, 4, 5}));
    AnswerAll(g.get());
    // Shard 3 has no part of the tail, so cutting 2 of its 3 units leaves stripe 0 only. Stripe 1
    // is then the first to need a work area.
    g->GetSingleChunkIORequest(3)->data.pop_back(2 * kU);
    g->GetSingleChunkIORequest(3)->meta.pop_back(2 * (kU >> 6));
    backend_->fail_decode_alloc_for_test();
    // The walk stops at the stripe it cannot build and keeps what came before, 16384 bytes.
    // Neither the later stripes nor the tail may follow the gap.
    EXPECT_EQ(Complete(backend_, &ctx, g.get()), 0);
    EXPECT_TRUE(Same(ctx.data.to_string(), Truth(0, kW)));
    EXPECT_TRUE(Same(ctx.meta.to_string(), TruthMeta(0, kW)));
    ExpectSegNumBack();
  }
  {
    SCOPED_TRACE("no planned stripe: nothing");
    // The group has neither requests nor a stripe count, so the walk must end before it looks at a
    // first request.
    ECChunkGroupIORequest g(OP_READ, kChunk);
    g.stage_ = kReadStageAllShards;
    common::IOSlice data, meta;
    EXPECT_EQ(backend_->CollectAllShardsReadData(&g, &data, &meta), 0);
    EXPECT_TRUE(data.empty());
  }
}

// The tail of a chunk whose last stripe was written in part (no metas):
// 1 stripe and 6000 bytes, data shard 1 holding 1904 of them.
TEST_F(EcReadCompletion, TailTable) {
  // 22384 bytes. The 6000 of the tail are 4096 on shard 0 and 1904 on shard 1, while each code
  // shard keeps all 6000 as its extent. There are no metas because 6000 is not a whole number of
  // 4096-byte blocks.
  const std::string data = Bytes(kW + 6000, 41);
  Write(small_, data, "", kW + 6000);
  const uint32_t total = static_cast<uint32_t>(data.size());
  const auto spoil_extent = [](SingleChunkIORequest* r, size_t ext) {
    std::string d = r->data.to_string();
    // The extent is the end of a code shard's reply, so overwriting the last bytes spoils the tail
    // copy and leaves the parity before it usable.
    d.replace(d.size() - ext, ext, std::string(ext, 'E'));
    r->data.clear();
    r->data.append(d);
  };
  struct Case {
    std::string name;
    std::set<uint32_t> failed;
    std::function<void(ChunkGroupIORequest*)> mangle;
  };
  // The data shards give 6000 tail bytes, and a code copy of the same length must not take their
  // place, which the spoilt extents would reveal. With shard 1 failed they give 4096, so the
  // 6000-byte copy wins. In the last row 64 meta bytes do not fit a unit of 1904, so that unit is
  // not used and the code copy steps in.
  const std::vector<Case> cases = {
      {"from data shards 0 and 1; an equal code copy does not replace",
       {},
       [&](ChunkGroupIORequest* g) {
         spoil_extent(g->GetSingleChunkIORequest(4), 6000);
         spoil_extent(g->GetSingleChunkIORequest(5), 6000);
       }},
      {"data shard 1 failed: the longer code copy replaces", {1}, nullptr},
      {"shard 0 absent: the code copies only", {0}, nullptr},
      {"a partial tail unit with metas is left out",
       {},
       [&](ChunkGroupIORequest* g) { g->GetSingleChunkIORequest(1)->meta.append(std::string(64, 'm')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AioReadChunkContext ctx = Ctx(0, total);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateAllShardsReadRequest(&ctx, {0, 1, 2, 3, 4, 5}));
    AnswerAll(g.get(), c.failed);
    if (c.mangle) c.mangle(g.get());
    EXPECT_EQ(Complete(backend_, &ctx, g.get()), 0);
    // Every row expects all 22384 bytes: the rows differ in where the tail comes from, never in
    // what is delivered.
    EXPECT_TRUE(Same(ctx.data.to_string(), data));
  }
  // Metas only, over a tail written with metas.
  WriteThreeStripesAndATail();
  // In the last set shards 0, 2, 3 and 5 remain, exactly k, so both the decoding of shard 1's
  // metas and the tail metas hang on code shard 5.
  for (const std::set<uint32_t>& failed : std::vector<std::set<uint32_t>>{{}, {0}, {1, 4}}) {
    AioReadChunkContext ctx = Ctx(0, static_cast<uint32_t>(data_.size()), kIoFlagMetaOnly);
    std::unique_ptr<ChunkGroupIORequest> g(backend_->GenerateAllShardsReadRequest(&ctx, {0, 1, 2, 3, 4, 5}));
    AnswerAll(g.get(), failed);
    EXPECT_EQ(Complete(backend_, &ctx, g.get()), 0);
    EXPECT_TRUE(ctx.data.empty());
    EXPECT_TRUE(Same(ctx.meta.to_string(), meta_));
  }
}

// ---- Hostile replies ----

// Faults on one reply at a time, at both stages, normal and sparse: what
// is delivered is what was written or a prefix of it, never other bytes.
TEST_F(EcReadCompletion, HostileRepliesDeliverTruthOrLess) {
  WriteThreeStripesAndATail();
  const uint32_t total = static_cast<uint32_t>(data_.size());
  seg_num0_ = core_->seg_num();
  seg_mem0_ = core_->seg_mem();
  // A code shard's reply cut or grown by whole units, with its extent
  // length kept, reads as a code shard a stripe behind or ahead: nothing in
  // the replies tells it from one, so those faults go to data shards only,
  // or (when its metas stay) to code shards of reads with metas, whose
  // metas then do not match the data.
  enum Targets { kAll, kDataShards, kCodeShardsWithMetas };
  struct Fault {
    std::string name;
    // Works on the reply in place after the store has answered. The normal and the sparse requests
    // both have these three parts, so one fault serves both kinds of read.
    std::function<void(common::IOSlice* data, common::IOSlice* meta, uint32_t* ex_length)> apply;
    Targets targets = kAll;
  };
  const auto replace = [](common::IOSlice* s, const std::string& v) {
    s->clear();
    s->append(v);
  };
  // Lengths that contradict each other can be noticed, while a change that keeps them consistent
  // cannot. For a code reply of 12288 parity and 8192 extent bytes, adding 100000 to the extent
  // length points past the reply, and adding 100 leaves a coded part of 12188, no multiple of the
  // unit.
  const std::vector<Fault> faults = {
      {"extent length past the reply", [](common::IOSlice*, common::IOSlice*, uint32_t* e) { *e += 100000; }},
      {"extent length off by 100", [](common::IOSlice*, common::IOSlice*, uint32_t* e) { *e += 100; }},
      {"extent length 0", [](common::IOSlice*, common::IOSlice*, uint32_t* e) { *e = 0; }},
      {"cut by 100 bytes", [](common::IOSlice* d, common::IOSlice*, uint32_t*) { d->pop_back(100); }},
      {"cut by a unit",
       [](common::IOSlice* d, common::IOSlice* m, uint32_t*) {
         d->pop_back(kU);
         m->pop_back(kU >> 6);
       },
       kDataShards},
      {"data cut, metas kept", [](common::IOSlice* d, common::IOSlice*, uint32_t*) { d->pop_back(kU); },
       kCodeShardsWithMetas},
      {"metas cut, data kept", [](common::IOSlice*, common::IOSlice* m, uint32_t*) { m->pop_back(64); }},
      {"no metas", [](common::IOSlice*, common::IOSlice* m, uint32_t*) { m->clear(); }},
      {"extra data", [&](common::IOSlice* d, common::IOSlice*, uint32_t*) { d->append(std::string(kU, 'x')); },
       kDataShards},
      {"extra metas", [&](common::IOSlice*, common::IOSlice* m, uint32_t*) { m->append(std::string(128, 'y')); }},
      {"empty",
       [&](common::IOSlice* d, common::IOSlice* m, uint32_t*) {
         replace(d, "");
         replace(m, "");
       }},
  };
  // The whole chunk, an aligned range from inside stripe 1 to the end, and an unaligned one that
  // ends at 55000 inside the tail. The last is read without metas, so there the data must be
  // judged by lengths alone.
  const std::vector<std::pair<uint32_t, uint32_t>> reads = {{0, total}, {20480, 36864}, {5000, 50000}};
  for (const Fault& f : faults) {
    for (uint32_t target = 0; target < (f.targets == kDataShards ? kK : kN); ++target) {
      for (const std::set<uint32_t>& lost : std::vector<std::set<uint32_t>>{{}, {1}, {0, 3}}) {
        // Only the number of lost shards is printed. The three sets have sizes 0, 1 and 2, so that
        // is enough to tell them apart.
        SCOPED_TRACE(f.name + " on shard " + std::to_string(target) + ", lost " + std::to_string(lost.size()));
        for (const auto& [off, len] : reads) {
          const bool metas = off % 4096 == 0 && len % 4096 == 0;
          // Without metas, a code reply cut by a unit cannot be told from a shard that is a stripe
          // behind. Data shards take this fault on unaligned reads as well.
          if (f.targets == kCodeShardsWithMetas && target >= kK && !metas) continue;
          for (const uint16_t stage : {kReadStageFullStripe, kReadStageAllShards}) {
            AioReadChunkContext ctx = Ctx(off, len);
            std::unique_ptr<ChunkGroupIORequest> g(Plan(&ctx, stage, lost));
            AnswerAll(g.get(), lost);
            for (uint32_t i = 0; i < g->TotalCount(); ++i) {
              auto* r = static_cast<ECSingleChunkIORequest*>(g->GetSingleChunkIORequest(i));
              // A target that was lost or not planned gets no fault, and the read is then checked
              // as a plain degraded one.
              if (r->shard_idx == target && r->ret == 0) f.apply(&r->data, &r->meta, &r->extent_length);
            }
            const int ret = Complete(backend_, &ctx, g.get());
            // A fault may lead to a short delivery with 0 or to -12301. Any other code fails the
            // test, and the prefix check below applies in both cases.
            EXPECT_TRUE(ret == 0 || ret == -12301) << ret;
            ExpectPrefix(ctx.data.to_string(), ctx.meta.to_string(), off, len);
            ExpectSegNumBack();
          }
        }
        for (const uint16_t stage : {kReadStageFullStripe, kReadStageAllShards}) {
          Sparse sp(kChunk, 0, {{0, 8192}, {20480, 12288}, {45056, 12288}});
          auto g = SparseGroup(&sp.ctx, PlanShards(stage, lost), stage, lost);
          for (uint32_t i = 0; i < g->SparseIORequestNum(); ++i) {
            SparseChunkIORequest* r = g->GetSparseIORequest(i);
            if (r->shard_idx == target && r->ret == 0) f.apply(&r->data, &r->meta, &r->ex_length);
          }
          const int ret = backend_->ConstructReadData(&sp.ctx, g->GetSparseIORequest(0));
          EXPECT_TRUE(ret == 0 || ret == -12301) << ret;
          for (const ReadSegment& seg : sp.segs) {
            // Each segment is judged on its own, so one may be short while a later one is
            // complete.
            ExpectPrefix(seg.data.to_string(), seg.meta.to_string(), seg.offset, seg.length);
          }
          ExpectSegNumBack();
        }
      }
    }
  }
}

// A sparse group assembled twice, first short (two replies not in yet),
// then whole: each segment holds its bytes once.
TEST_F(EcReadCompletion, SparseAssembledTwiceDeliversOnce) {
  WriteThreeStripesAndATail();
  Sparse sp(kChunk, 0, {{0, 8192}, {20480, 12288}, {45056, 12288}});
  // Shard 0 fails for good, and the loop below holds back shards 4 and 5. That leaves shards 1, 2
  // and 3 for the first assembly, fewer than k, and five usable replies for the second.
  auto g = SparseGroup(&sp.ctx, {0, 1, 2, 3, 4, 5}, kReadStageAllShards, {0});
  std::vector<std::pair<common::IOSlice, common::IOSlice>> held;
  for (uint32_t i : {4u, 5u}) {
    SparseChunkIORequest* r = g->GetSparseIORequest(i);
    r->replied = false;
    // The slices are kept before the request's own are cleared, so that the same replies can
    // arrive later.
    held.emplace_back(r->data, r->meta);
    r->data.clear();
    r->meta.clear();
  }
  ASSERT_EQ(backend_->ConstructReadData(&sp.ctx, g->GetSparseIORequest(0)), 0);
  // Too few replies give result 0 with a short length. The caller sees from these two counters
  // that the group is not complete yet.
  EXPECT_LT(g->read_len_, g->expected_len_);
  for (uint32_t i : {4u, 5u}) {
    SparseChunkIORequest* r = g->GetSparseIORequest(i);
    r->replied = true;
    r->data = held[i - 4].first;
    r->meta = held[i - 4].second;
  }
  // Runs over the same segments and group as before. Bytes left by the first assembly must not be
  // followed by a second copy of themselves, and the length must not be added up over both runs.
  ASSERT_EQ(backend_->ConstructReadData(&sp.ctx, g->GetSparseIORequest(0)), 0);
  EXPECT_EQ(g->read_len_, g->expected_len_);
  for (const ReadSegment& seg : sp.segs) {
    EXPECT_TRUE(Same(seg.data.to_string(), Truth(seg.offset, seg.length))) << "segment at " << seg.offset;
    EXPECT_TRUE(Same(seg.meta.to_string(), TruthMeta(seg.offset, seg.length))) << "segment at " << seg.offset;
  }
}

}  // namespace zelbo::tolm::store::cc::ec_read_completion_test
