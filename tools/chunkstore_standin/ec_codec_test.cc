// Erasure-coded pools: appends shaped as the chunk store client shapes
// them, parity made by the client's codec; what the shards hold and
// answer, the parity check, and a lost shard rebuilt from the others.
#include "tools/chunkstore_standin/ec_codec.h"

#include <gtest/gtest.h>

#include <map>

#include "common/error.h"
#include "common/testing/wait_until.h"
#include "tools/chunkstore_standin/testing/ec_writer.h"
#include "tools/chunkstore_standin/testing/standin_fixture.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

constexpr uint32_t kUnit = 4096;

// Every unit of a stripe (k data units, then the code units, `len` bytes
// each) rebuilt by the codec from the others.
void ExpectRebuildsEveryUnit(const EcCodec& codec, const std::vector<std::string>& units, size_t len) {
  // The n units are lost one at a time, code units included. Rebuild takes the k lowest indexes
  // left: with k=4 and m=2, losing unit 0 rebuilds from units 1 to 4, and losing unit 5 from units
  // 0 to 3.
  const uint32_t n = codec.k() + codec.m();
  for (uint32_t lost = 0; lost < n; ++lost) {
    std::map<uint32_t, const uint8_t*> present;
    for (uint32_t i = 0; i < n; ++i) {
      // The lost unit must stay out of the map, because Rebuild returns false when it finds `lost`
      // there.
      if (i != lost) present[i] = reinterpret_cast<const uint8_t*>(units[i].data());
    }
    std::string rebuilt(len, '\0');
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(codec.Rebuild(present, len, lost, reinterpret_cast<uint8_t*>(rebuilt.data()))) << "lost " << lost;
    EXPECT_TRUE(SameBytes(rebuilt, units[lost])) << "lost " << lost;
  }
}

// The codec against itself: Encode fills the code units, then Rebuild must return each unit from
// the rest. No store is started.
TEST(ChunkStoreStandinEcCodec, RebuildsEveryUnit) {
  struct Case {
    uint32_t k, m, ec_type;
  };
  for (const Case c : {Case{2, 1, 0}, Case{4, 2, 0}, Case{4, 2, 1}, Case{3, 3, 1}}) {
    std::string why;
    auto codec = EcCodec::Make(c.k, c.m, c.ec_type, &why);
    ASSERT_TRUE(codec) << why;
    const size_t len = 512;
    std::vector<std::string> units;
    // Each data unit gets its own seed, so units swapped by mistake would not compare equal. The
    // code units start as zeros of full length because Encode writes through raw pointers and
    // cannot grow them.
    for (uint32_t i = 0; i < c.k + c.m; ++i) units.push_back(i < c.k ? Pattern(len, i + 7) : std::string(len, '\0'));
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (uint32_t i = 0; i < c.k; ++i) in.push_back(reinterpret_cast<const uint8_t*>(units[i].data()));
    for (uint32_t j = 0; j < c.m; ++j) out.push_back(reinterpret_cast<uint8_t*>(units[c.k + j].data()));
    codec->Encode(in, len, out);
    SCOPED_TRACE("k=" + std::to_string(c.k) + " m=" + std::to_string(c.m) + " type " + std::to_string(c.ec_type));
    ExpectRebuildsEveryUnit(*codec, units, len);
  }
  std::string why;
  // Make must refuse an ec_type other than 0 and 1 and name it in `why`. A k of 0 is refused
  // earlier, by the check on the counts, before a matrix is sized.
  EXPECT_FALSE(EcCodec::Make(2, 1, 2, &why));
  EXPECT_NE(why.find("ec_type 2"), std::string::npos);
  EXPECT_FALSE(EcCodec::Make(0, 1, 0, &why));
}

// The stand-in's parity is the client's for every shape a pool may have: a
// single code unit is the XOR of the data whatever the matrix (the client's
// rule), more follow the matrix's rows; and what the client wrote rebuilds
// every unit.
TEST(ChunkStoreStandinEcCodec, ParityIsTheClients) {
  struct Case {
    uint32_t k, m, ec_type;
  };
  // The m = 1 shapes with ec_type 1 matter most here: they hold only because Make overwrites the
  // Cauchy code row with ones. The shapes with more code units compare the generated rows
  // themselves.
  for (const Case c : {Case{2, 1, 0}, Case{2, 1, 1}, Case{3, 1, 1}, Case{8, 1, 1}, Case{4, 2, 0}, Case{4, 2, 1},
                       Case{6, 3, 1}, Case{4, 4, 0}}) {
    SCOPED_TRACE("k=" + std::to_string(c.k) + " m=" + std::to_string(c.m) + " ec_type " + std::to_string(c.ec_type));
    std::string why;
    auto codec = EcCodec::Make(c.k, c.m, c.ec_type, &why);
    ASSERT_TRUE(codec) << why;
    const EcChunkWriter::Encoder client = ClientEncoder(c.k, c.m, c.ec_type, &why);
    ASSERT_TRUE(client) << why;
    const size_t len = 4096;
    std::vector<std::string> units;
    for (uint32_t i = 0; i < c.k + c.m; ++i) units.push_back(i < c.k ? Pattern(len, i + 11) : std::string(len, '\0'));
    // The codec writes to buffers of its own, so the client's parity in `units` survives for the
    // comparison and the rebuild.
    std::vector<std::string> ours(c.m, std::string(len, '\0'));
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> theirs_out;
    std::vector<uint8_t*> ours_out;
    for (uint32_t i = 0; i < c.k; ++i) in.push_back(reinterpret_cast<const uint8_t*>(units[i].data()));
    for (uint32_t j = 0; j < c.m; ++j) {
      theirs_out.push_back(reinterpret_cast<uint8_t*>(units[c.k + j].data()));
      ours_out.push_back(reinterpret_cast<uint8_t*>(ours[j].data()));
    }
    client(in, len, theirs_out);
    codec->Encode(in, len, ours_out);
    for (uint32_t j = 0; j < c.m; ++j) EXPECT_TRUE(SameBytes(ours[j], units[c.k + j])) << "code unit " << j;
    // `units` now holds the client's parity, so this rebuilds from what the client computed and
    // not from the codec's own output.
    ExpectRebuildsEveryUnit(*codec, units, len);
  }
}

struct Shape {
  uint32_t k, m, ec_type;
};

// Starts a store whose pool has the shape the derived class returns, with one chunk allocated in
// it. Tests append through writer_, which also keeps the expected bytes, and compare these with
// what the shards answer.
class EcFixture : public StandinFixture {
 protected:
  virtual Shape shape() const = 0;

  void SetUp() override {
    const Shape s = shape();
    StandinOptions o = Options();
    // One server more than the chunk has shards.
    o.servers = s.k + s.m + 1;
    PoolSpec& ec = o.pools.at(1);
    ec.data_shard_cnt = s.k;
    ec.parity_shard_cnt = s.m;
    ec.ec_type = s.ec_type;
    // A whole number of stripes, 256 of them: 2 MiB for k=2, 4 MiB for k=4.
    ec.chunk_size = s.k * kUnit * 256;
    StartStore(o);
    std::string why;
    codec_ = EcCodec::Make(s.k, s.m, s.ec_type, &why);
    ASSERT_TRUE(codec_) << why;
    // Parity as the client makes it.
    EcChunkWriter::Encoder client = ClientEncoder(s.k, s.m, s.ec_type, &why);
    ASSERT_TRUE(client) << why;
    writer_ = std::make_unique<EcChunkWriter>(s.k, s.m, kUnit, std::move(client));
    chunk_ = Alloc(kEc, 1).at(0);
    shards_ = Shards(chunk_);
  }

  uint32_t k() const { return shape().k; }
  uint32_t m() const { return shape().m; }

  // One append as the client sends it: every shard write answered 0.
  void Append(const std::string& data, bool metas = true) {
    // 64 bytes of meta for each 4096 of data, so a 12288-byte append carries 192. Without metas
    // the string is empty.
    const std::string m = metas ? Pattern(data.size() / 64, static_cast<uint32_t>(data.size()) + 3) : "";
    for (const ShardWrite& sw : writer_->Append(data, m)) {
      Io io = SendShardWrite(chunk_, shards_, sw);
      ASSERT_EQ(io.rpc_code, 0);
      ASSERT_EQ(io.r(), 0) << "shard " << sw.shard << " offset " << sw.offset;
    }
  }

  // A code shard read, sent as the client sends it: with an empty extent.
  Io ReadCode(uint32_t shard, uint32_t offset, uint32_t length, uint32_t meta_length) {
    store::ChunkIORequest req = Request(store::READ, chunk_, shards_.at(shard));
    req.set_offset(offset);
    req.set_data_length(length);
    req.set_meta_length(meta_length);
    // Touching the field is enough: protobuf then counts the message as present though nothing in
    // it is set, which makes this the empty extent.
    req.mutable_tx();
    return Send(req);
  }

  // Used by the tests to rebuild units; the parity that gets written comes from the client encoder
  // inside writer_.
  std::unique_ptr<EcCodec> codec_;
  std::unique_ptr<EcChunkWriter> writer_;
  uint64_t chunk_ = 0;
  // In unit order, data shards at 0 to k-1 and code shards from k on, so an index here is also the
  // unit index Rebuild expects.
  std::vector<uint32_t> shards_;
};

// The built-in pool: k=2, m=1 over a Vandermonde matrix.
class ChunkStoreStandinEcPool : public EcFixture {
 protected:
  Shape shape() const override { return {2, 1, 0}; }
};

class ChunkStoreStandinEc : public EcFixture, public ::testing::WithParamInterface<Shape> {
 protected:
  Shape shape() const override { return GetParam(); }
};

// Three 4096-byte appends, and what the shards answer.
TEST_F(ChunkStoreStandinEcPool, ThreeBlockAppends) {
  // With k=2 a stripe is 8192 bytes, so 12288 bytes make one whole stripe and leave 4096 open.
  // Shard 0 then holds 8192 bytes, shard 1 holds 4096, and the code shard one parity unit plus the
  // open bytes.
  for (uint32_t i = 0; i < 3; ++i) Append(Pattern(kUnit, 20 + i));
  // The code shard: one parity unit, then the open stripe's 4096 bytes.
  Io code = ReadCode(2, 0, 8192, 128);
  ASSERT_EQ(code.r(), 0);
  EXPECT_EQ(code.resp.data_length(), 8192u);
  EXPECT_EQ(code.resp.ex_length(), 4096u);
  EXPECT_EQ(code.resp.meta_length(), 128u);
  // The reply puts the parity first and the extent after it; the extent is the plain logical data
  // from 8192 on, where the open stripe begins.
  EXPECT_TRUE(SameBytes(code.data().substr(4096), writer_->logical().substr(8192)));
  // Within the parity alone, no extent comes.
  Io parity_only = ReadCode(2, 0, 4096, 0);
  EXPECT_EQ(parity_only.resp.data_length(), 4096u);
  EXPECT_EQ(parity_only.resp.ex_length(), 0u);
  EXPECT_TRUE(SameBytes(Read(chunk_, shards_[0], 0, 16384, 0).data(), writer_->DataShard(0)));
  // Reads that ask for more than a data shard holds are answered with what is there, here 8192 and
  // 4096 bytes of the 16384 asked for.
  EXPECT_EQ(Read(chunk_, shards_[0], 0, 16384, 0).resp.data_length(), 8192u);
  EXPECT_EQ(Read(chunk_, shards_[1], 0, 16384, 0).resp.data_length(), 4096u);
  std::string why;
  EXPECT_TRUE(store_->VerifyParity(chunk_, &why)) << why;
  // The length given is the chunk's logical one, not the shard's. Sealing through one shard must
  // show on each of them, with that same length.
  EXPECT_EQ(Seal(chunk_, shards_[0], 12288).r(), 0);
  for (uint32_t v : shards_) {
    Io q = Query(chunk_, v);
    EXPECT_EQ(q.r(), 0);
    EXPECT_TRUE(q.resp.is_sealed());
    EXPECT_EQ(q.resp.lc().chunk_size(), 12288u);
  }
  // A second seal, through another shard, is answered kSealed and still carries the sealed length.
  Io again = Seal(chunk_, shards_[2], 12288);
  EXPECT_EQ(again.r(), kSealed);
  EXPECT_EQ(again.resp.data_length(), 12288u);
}

TEST_P(ChunkStoreStandinEc, ShardsHoldWhatTheClientSent) {
  // Appends that stay inside a stripe, complete it, span several and stop
  // on a boundary.
  for (size_t len : {kUnit, 3 * kUnit, 5 * kUnit, 2 * kUnit * k(), kUnit})
    Append(Pattern(len, static_cast<uint32_t>(len)));
  const uint32_t w = k() * kUnit;
  // The five appends add up to 14 units for k=2 (7 stripes, nothing open), 16 for k=3 (5 stripes,
  // one unit open) and 18 for k=4 (4 stripes, two units open), so the shapes cover both an empty
  // and a filled open stripe.
  const uint32_t stripes = static_cast<uint32_t>(writer_->logical().size() / w);
  for (uint32_t i = 0; i < k(); ++i) {
    Io io = Read(chunk_, shards_[i], 0, 1u << 20, 0);
    ASSERT_EQ(io.r(), 0);
    EXPECT_TRUE(SameBytes(io.data(), writer_->DataShard(i))) << "data shard " << i;
    // Metas follow the data at 64 bytes per block.
    Io metas = Read(chunk_, shards_[i], 0, stripes * kUnit, stripes * kUnit / 64, 2);
    EXPECT_EQ(metas.resp.meta_length(), stripes * kUnit / 64);
  }
  for (uint32_t j = 0; j < m(); ++j) {
    Io io = ReadCode(k() + j, 0, 1u << 20, 0);
    ASSERT_EQ(io.r(), 0);
    const uint32_t open = static_cast<uint32_t>(writer_->logical().size() % w);
    // For k=4 that is 4 parity units and 8192 open bytes, 24576 in all. Each code shard carries
    // the same open bytes after its own parity.
    EXPECT_EQ(io.resp.data_length(), stripes * kUnit + open);
    EXPECT_EQ(io.resp.ex_length(), open);
  }
  std::string why;
  EXPECT_TRUE(store_->VerifyParity(chunk_, &why)) << why;
  // One stored byte flipped on a data shard, then on a code shard.
  for (uint32_t shard : {1u, k()}) {
    // Byte 100 lies in the shard's first unit, so the check must blame stripe 0. Flipping the same
    // byte again restores it, which leaves the chunk whole for the next shard.
    ASSERT_TRUE(store_->core().FlipStoredByte(shards_[shard], chunk_, 100));
    EXPECT_FALSE(store_->VerifyParity(chunk_, &why));
    EXPECT_NE(why.find("stripe 0"), std::string::npos) << why;
    ASSERT_TRUE(store_->core().FlipStoredByte(shards_[shard], chunk_, 100));
    EXPECT_TRUE(store_->VerifyParity(chunk_, &why)) << why;
  }
}

TEST_P(ChunkStoreStandinEc, LostShardRebuiltFromTheOthers) {
  // Two whole stripes, then three units more: k=2 ends with one unit open, k=4 with three, and k=3
  // on a boundary.
  for (size_t len : {2 * kUnit * k(), 3 * kUnit}) Append(Pattern(len, static_cast<uint32_t>(len) + 1));
  const uint32_t w = k() * kUnit;
  const uint32_t stripes = static_cast<uint32_t>(writer_->logical().size() / w);
  ASSERT_EQ(store_->SetServerGone(shards_[1], true), "");
  // The failure shows in the RPC code, as no server answers, and not in a response's result.
  EXPECT_NE(Read(chunk_, shards_[1], 0, kUnit, 0).rpc_code, 0);
  // Whole stripes: the other k of the n units rebuild shard 1's.
  std::map<uint32_t, std::string> held;
  for (uint32_t i = 0; i < k() + m(); ++i) {
    if (i == 1) continue;
    // A code shard is read only up to the end of its parity, so every entry in `held` has one unit
    // per stripe and no extent.
    Io io = i < k() ? Read(chunk_, shards_[i], 0, stripes * kUnit, 0) : ReadCode(i, 0, stripes * kUnit, 0);
    ASSERT_EQ(io.r(), 0) << i;
    held[i] = io.data();
  }
  std::string rebuilt;
  for (uint32_t s = 0; s < stripes; ++s) {
    std::map<uint32_t, const uint8_t*> present;
    for (const auto& [i, bytes] : held) present[i] = reinterpret_cast<const uint8_t*>(bytes.data()) + s * kUnit;
    std::string unit(kUnit, '\0');
    ASSERT_TRUE(codec_->Rebuild(present, kUnit, 1, reinterpret_cast<uint8_t*>(unit.data())));
    rebuilt += unit;
  }
  // The open stripe: its bytes are every code shard's extent.
  Io code = ReadCode(k(), stripes * kUnit, kUnit, 0);
  const std::string open = code.data();
  EXPECT_EQ(code.resp.ex_length(), open.size());
  // Shard 1's part of the open stripe is its second unit, bytes 4096 to 8191. For k=2 only 4096
  // bytes are open and shard 1 has none; for k=4 the 12288 open bytes must come whole, though the
  // read asked for one unit.
  if (open.size() > kUnit) rebuilt += open.substr(kUnit, std::min<size_t>(kUnit, open.size() - kUnit));
  EXPECT_TRUE(SameBytes(rebuilt, writer_->DataShard(1)));
  // Back with its data, once the client's connection is up again.
  ASSERT_EQ(store_->SetServerGone(shards_[1], false), "");
  Io back;
  ASSERT_TRUE(common::test::WaitUntil([&] {
    back = Read(chunk_, shards_[1], 0, 1u << 20, 0);
    return back.rpc_code == 0;
  }));
  EXPECT_TRUE(SameBytes(back.data(), writer_->DataShard(1)));
}

TEST_P(ChunkStoreStandinEc, RejectedShardWrites) {
  // Leaves one unit in the open stripe and no parity yet, so a valid next code shard write would
  // have offset 0 and an extent starting at kUnit. The cases below each depart from that state.
  Append(Pattern(kUnit, 40));
  const uint32_t code = k();
  struct Case {
    const char* name;
    uint32_t shard;
    bool tx;
    uint32_t offset, length, tx_offset, tx_length;
  };
  // The last case sends 36864 bytes from offset 4096, beyond the stripe of every shape (16384
  // bytes at k=4), and has an error code of its own.
  const Case cases[] = {
      {"a code shard without extent", code, false, 0, kUnit, 0, 0},
      {"a data shard with an extent", 0, true, kUnit, kUnit, kUnit, kUnit},
      {"extent longer than the data", code, true, 0, kUnit, kUnit, kUnit + 1},
      {"code shard offset not at its parity", code, true, kUnit, kUnit, kUnit, kUnit},
      {"an extent that does not continue the open one", code, true, 0, kUnit, 3 * kUnit, kUnit},
      {"an extent past the stripe", code, true, 0, 2 * kUnit * 4 + 4096, kUnit, 2 * kUnit * 4 + 4096},
  };
  const Io before = ReadCode(code, 0, 1u << 20, 0);
  for (const Case& c : cases) {
    store::ChunkIORequest req = Request(store::WRITE, chunk_, shards_[c.shard]);
    req.set_offset(c.offset);
    req.set_data_length(c.length);
    req.mutable_lc()->set_chunk_size(2 * kUnit);
    if (c.tx) {
      req.mutable_tx()->set_chunk_offset(c.tx_offset);
      req.mutable_tx()->set_length(c.tx_length);
    }
    Io io = Send(req, Pattern(c.length, 41));
    EXPECT_EQ(io.r(), c.name == std::string("an extent past the stripe") ? error::kErrorChunkClientExceedLength : kBad)
        << c.name;
  }
  // None of the refused writes may leave a trace: the code shard's reply, the data shard and the
  // logical size are all as they were after the one append.
  EXPECT_TRUE(SameBytes(ReadCode(code, 0, 1u << 20, 0).reply, before.reply));
  EXPECT_TRUE(SameBytes(Read(chunk_, shards_[0], 0, 1u << 20, 0).data(), writer_->DataShard(0)));
  EXPECT_EQ(store_->core().Chunk(chunk_)->logical_size, kUnit);
}

TEST_P(ChunkStoreStandinEc, SparseReadOfACodeShard) {
  Append(Pattern(2 * kUnit * k() + kUnit, 50));
  store::ChunkIORequest req = Request(store::SPARSE_READ, chunk_, shards_[k()]);
  req.mutable_lc()->set_shard_idx(k());
  // Two segments fall on the parity units; the third starts where the parity ends.
  for (uint32_t s : {0u, 1u, 2u}) {
    auto* seg = req.add_read_segs();
    seg->set_offset(s * kUnit);
    seg->set_length(kUnit);
  }
  Io io = Send(req);
  ASSERT_EQ(io.r(), 0);
  // Two parity units, nothing of the third stripe, then the extent once.
  EXPECT_EQ(io.resp.ex_length(), kUnit);
  EXPECT_EQ(io.resp.data_length(), 3 * kUnit);
  EXPECT_TRUE(SameBytes(io.data().substr(2 * kUnit), writer_->logical().substr(2 * kUnit * k())));
  // Metas come for the third segment too: 192 bytes, 64 for each of the three.
  EXPECT_EQ(io.resp.meta_length(), 3 * kUnit / 64);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ChunkStoreStandinEc,
                         ::testing::Values(Shape{2, 1, 0}, Shape{4, 2, 0}, Shape{3, 2, 1}, Shape{3, 1, 1}),
                         [](const auto& info) {
                           // Gives names such as k4m2Vandermonde; gtest needs them unique and free
                           // of punctuation, so a new shape must differ in k, m or matrix.
                           return "k" + std::to_string(info.param.k) + "m" + std::to_string(info.param.m) +
                                  (info.param.ec_type == 0 ? "Vandermonde" : "Cauchy");
                         });

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
