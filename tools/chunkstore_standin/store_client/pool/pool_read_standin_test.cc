// Reads through the real client and pool against the stand-in chunk store
// on loopback (chunk I/O over the RPC layer, short time-outs): a k 4, m 2
// chunk of three stripes and a tail read back whole and in pieces with
// shards down in each way a shard can be down, the k 2, m 1 pool's degraded
// cut, and a replicated read that finds its third replica.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "tools/chunkstore_standin/store_client/pool/pool_read_standin_fixture.h"

namespace zelbo::tolm::store::cc::read_standin {
namespace {

// One read of the table and what it must give back. A shard that answers
// only at its time-out costs a read that waits for it one time-out: those
// cases read the pieces marked `slow` only.
struct Piece {
  uint32_t offset, length;
  bool meta_only;
  bool slow;
};

// Three stripes (W 16384) and an 8192-byte tail.
constexpr uint32_t kChunkLen = 3 * 4 * kUnit + 2 * kUnit;
const std::vector<Piece> kPieces = {
    {0, kChunkLen, false, true},              // whole, with metas
    {0, kChunkLen, true, true},               // metas only
    {4096, 8192, false, false},               // aligned, one stripe
    {12288, 16384, false, false},             // aligned, across a stripe boundary
    {100, 5000, false, true},                 // unaligned, stage 1 when its shards are up
    {10000, 30000, false, true},              // unaligned, across stripes
    {45000, kChunkLen - 45000, false, true},  // into the tail to the end
    {49152, 8192, false, false},              // the tail alone
};

class PoolReadStandin : public ReadStandinBase, public ::testing::WithParamInterface<DownCase> {
 protected:
  void SetUp() override {
    ReadStandinBase::SetUp();
    if (HasFatalFailure()) return;
    chunk_ = OpenAndAlloc(kEC42Pool);
    ASSERT_NE(chunk_, 0u);
    data_ = Bytes(kChunkLen, 7);
    meta_ = Bytes(kChunkLen >> 6, 8);
    Write(chunk_, data_, meta_, 6 * kUnit);
    vdisks_ = Vdisks(kEC42Pool, chunk_, 6);
  }

  void TakeDown(const DownCase& c) {
    // Reads from here on meet a hanging shard at the short time-out.
    TakeShardsDown(c, kEC42Pool, chunk_, vdisks_);
  }

  void ExpectPiecesReadBack(bool slow_shard) {
    for (const Piece& p : kPieces) {
      if (slow_shard && !p.slow) continue;
      SCOPED_TRACE("offset " + std::to_string(p.offset) + " length " + std::to_string(p.length) +
                   (p.meta_only ? " metas only" : ""));
      common::IOSlice data, meta;
      ASSERT_EQ(core_->ReadChunk(chunk_, p.offset, p.length, p.meta_only, &data, &meta), 0);
      const bool blocks = p.offset % 4096 == 0 && p.length % 4096 == 0;
      EXPECT_EQ(data.to_string(), p.meta_only ? "" : data_.substr(p.offset, p.length));
      EXPECT_EQ(meta.to_string(), blocks ? meta_.substr(p.offset >> 6, p.length >> 6) : "");
    }
  }

  uint64_t chunk_ = 0;
  std::string data_, meta_;
  std::vector<uint32_t> vdisks_;
};

TEST_P(PoolReadStandin, BytesAndMetasReadBackAsWritten) {
  TakeDown(GetParam());
  ExpectPiecesReadBack(GetParam().how == Down::kHanging);
}

std::vector<DownCase> DownCases() {
  std::vector<DownCase> out = {{Down::kMarked, {}}};
  for (Down how : {Down::kMarked, Down::kFailing, Down::kHanging}) {
    for (uint32_t i = 0; i < 6; ++i) out.push_back({how, {i}});
    out.push_back({how, {0, 2}});  // two data shards
    out.push_back({how, {1, 5}});  // a data and a code shard
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shards, PoolReadStandin, ::testing::ValuesIn(DownCases()),
                         [](const auto& info) { return Name(info.param); });

using PoolReadStandinRefusal = PoolReadStandin;

TEST_F(PoolReadStandinRefusal, ThreeShardsOutOfTheMapLeaveTooFewToRead) {
  TakeDown({Down::kMarked, {0, 3, 4}});
  common::IOSlice data, meta;
  data.append("kept");
  EXPECT_EQ(core_->ReadChunk(chunk_, 0, kChunkLen, false, &data, &meta), kNotEnoughShards);
  EXPECT_EQ(data.to_string(), "kept");
}

using PoolReadStandinSmall = ReadStandinBase;

// k 2, m 1 (W 8192) with data shard 1 down: a full-stripe read of stripe 1
// rebuilt and cut from 1808 for the 5000 bytes at 10000.
TEST_F(PoolReadStandinSmall, ADegradedReadIsCutToItsRange) {
  const uint64_t chunk = OpenAndAlloc(kEC21Pool);
  const std::string data = Bytes(5 * 8192 + 4096, 3), meta = Bytes((5 * 8192 + 4096) >> 6, 4);
  Write(chunk, data, meta, 12288);
  auto* ec = dynamic_cast<ECBackend*>(Backend(kEC21Pool, chunk));
  ASSERT_NE(ec, nullptr);
  MockDownSettings down;
  down.shards = {1};
  ec->set_mock_down(down);
  const int64_t reads = store_->CallCount("read");
  common::IOSlice d, m;
  ASSERT_EQ(core_->ReadChunk(chunk, 10000, 5000, false, &d, &m), 0);
  EXPECT_EQ(d.to_string(), data.substr(10000, 5000));
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(store_->CallCount("read") - reads, 2) << "one full-stripe plan of shards 0 and 2";
}

TEST_F(PoolReadStandinSmall, AReplicatedReadFindsTheReplicaThatAnswers) {
  const uint64_t chunk = OpenAndAlloc(kRepPool);
  const std::string data = Bytes(3 * kUnit, 5), meta = Bytes(3 * kUnit >> 6, 6);
  Write(chunk, data, meta, 3 * kUnit);
  const std::vector<uint32_t> vdisks = Vdisks(kRepPool, chunk, 3);
  StartCore(kShortTimeoutMs);
  PoolInfo info;
  ASSERT_EQ(core_->OpenPool(kRepPool, &info), 0);
  ASSERT_EQ(store_->SetServerGone(vdisks[0], true), "");
  store_->SetReplyCode("read", 12118, 1);  // the second replica's read fails
  common::IOSlice d, m;
  const int64_t reads = store_->CallCount("read");
  ASSERT_EQ(core_->ReadChunk(chunk, 0, 3 * kUnit, false, &d, &m), 0);
  EXPECT_EQ(d.to_string(), data);
  EXPECT_EQ(m.to_string(), meta);
  EXPECT_EQ(store_->CallCount("read") - reads, 2) << "the gone server received nothing";
}

}  // namespace
}  // namespace zelbo::tolm::store::cc::read_standin
