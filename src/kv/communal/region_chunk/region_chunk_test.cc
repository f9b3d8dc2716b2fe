/*
 * Drives ReadRegion, ReadChunk and IsChunkNotFound against a scripted chunk client that can hold
 * reads, fail them inline or serve stored blocks, and that records what was requested. The tests
 * build a block index from small extent helpers, start a read and then release or complete it step
 * by step. They check the result and pieces, and also when the callback ran, because the join must
 * fire once and only after the last extent.
 */
#include "kv/communal/region_chunk/region_chunk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer/io_meta.h"
#include "common/error.h"
#include "kv/communal/testing/chunk_test_util.h"
#include "kv/communal/testing/scripted_read_chunk.h"
#include "slotmsgpb.pb.h"

namespace zelbo::tolm::kv::communal::regionchunk {
namespace {

using chunk::test::DataOf;
using chunk::test::ScriptedReadChunk;
using Answer = ScriptedReadChunk::Answer;
using Extent = slotmsgpb::RegionBlockExtent;
using Pieces = std::map<uint32_t, std::string>;

using chunk::test::kBlock;

using chunk::test::Zeros;

// chunk_lba counts blocks inside the chunk, whereas the index key and the LBAs in the metas count
// blocks of the region.
Extent ChunkExtent(uint64_t chunk_id, uint32_t chunk_lba, int64_t length) {
  Extent e;
  e.set_length(length);
  e.mutable_region_block()->mutable_chunk()->set_chunk_id(chunk_id);
  e.mutable_region_block()->mutable_chunk()->set_chunk_lba(chunk_lba);
  return e;
}

// A length below 1 is allowed here; ReadRegion then fills one whole block with the pattern.
Extent RepeatedExtent(const std::string& sequence, int64_t length) {
  Extent e;
  e.set_length(length);
  e.mutable_region_block()->mutable_repeated()->set_sequence(sequence);
  return e;
}

Extent BlankExtent(int64_t length) {
  Extent e;
  e.set_length(length);
  e.mutable_region_block()->mutable_blank()->set_byte(0);
  return e;
}

// Touches no region_block kind, so block_case() stays BLOCK_NOT_SET, which ReadRegion must refuse.
Extent NoKindExtent(int64_t length) {
  Extent e;
  e.set_length(length);
  return e;
}

// The map holds one extent per LBA, so a repeated LBA in the list replaces the earlier entry.
slotmsgpb::RegionBlockIndex Index(const std::vector<std::pair<uint32_t, Extent>>& extents) {
  slotmsgpb::RegionBlockIndex index;
  for (const auto& [lba, extent] : extents) (*index.mutable_index_map())[lba] = extent;
  return index;
}

// Block metas carrying these LBAs.
std::string Metas(uint32_t first_lba, uint32_t blocks) {
  std::string out(size_t{blocks} * 64, '\0');
  for (uint32_t i = 0; i < blocks; ++i) common::WriteIOMetaLBA(first_lba + i, &out[size_t{i} * 64], 64);
  return out;
}

// What the reader's callback saw.
struct Outcome {
  int calls = 0;
  // Starts at a value that no case expects, so a callback that never ran cannot pass for success.
  int result = 1;
  bool before_return = false;
  bool returned = false;  // ReadRegion has returned
  std::string merged;
  Pieces pieces;
};

class RegionChunkReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = ScriptedReadChunk::Install();
    const std::vector<uint64_t> ids = chunk::test::Alloc(*client_, 1, 2);
    // A fatal failure in SetUp keeps the test body from running without its chunk ids.
    ASSERT_EQ(ids.size(), 2u);
    chunk_ = ids[0];
    other_ = ids[1];
  }
  void TearDown() override {
    client_->Close();
    chunk::DestroyTls();
  }

  // Appends `blocks` blocks to the chunk, their metas carrying LBAs from
  // `first_lba`; returns the data.
  std::string Store(uint64_t chunk_id, uint32_t first_lba, uint32_t blocks, uint32_t seed) {
    const std::string data = DataOf(blocks, seed);
    const auto appended = chunk::test::Append(*client_, chunk_id, data, Metas(first_lba, blocks));
    // Store returns a value, and the fatal ASSERT macros work only in functions returning void.
    EXPECT_EQ(appended.ret, 0);
    return data;
  }

  // Starts ReadRegion; the outcome fills in as the callback runs.
  void Start(int64_t offset, uint64_t length, const slotmsgpb::RegionBlockIndex& index, Outcome* out) {
    ReadRegion(offset, length, index, {}, [out](int result, const ReadRegionData& data) {
      // The data is valid only during the call, so whatever a test checks later is copied into
      // strings here. The lambda keeps a bare pointer, so the Outcome must outlive every read
      // still held.
      ++out->calls;
      out->result = result;
      out->before_return = !out->returned;
      out->merged = data.MergeData().to_string();
      for (const auto& [lba, piece] : data.block_pieces()) out->pieces[lba] = piece.to_string();
    });
    // Set only now, so a callback that ran inside ReadRegion saw false and recorded before_return
    // as true.
    out->returned = true;
  }

  // ReadRegion, then every completion of the client.
  Outcome Read(int64_t offset, uint64_t length, const slotmsgpb::RegionBlockIndex& index) {
    Outcome out;
    Start(offset, length, index, &out);
    // Completions have to run before the return, since the callback writes through a pointer to
    // the local outcome.
    client_->Completion(-1);
    return out;
  }

  std::shared_ptr<ScriptedReadChunk> client_;
  uint64_t chunk_ = 0;
  uint64_t other_ = 0;
};

TEST_F(RegionChunkReaderTest, IndexesWithoutChunkExtentsCallBackBeforeReturning) {
  std::string xyz;
  while (xyz.size() < kBlock) xyz += "xyz";
  // 4096 is not a multiple of 3: the block holds "xyz" 1365 times and then a lone "x", which
  // checks that the last repetition is cut.
  xyz.resize(kBlock);
  struct Case {
    const char* name;
    int64_t offset;
    uint64_t length;
    slotmsgpb::RegionBlockIndex index;
    Pieces pieces;
    std::string merged;
  };
  // Lengths 0 and -1 both become one whole block, and an empty pattern becomes a stored piece of
  // zeros. A blank extent stores nothing, so LBA 0 is missing from the pieces and gets its zeros
  // from the merge, as do the 4088 bytes after "abcabcab".
  const std::vector<Case> cases = {
      {"empty index", 5000, 100, Index({}), {}, Zeros(100)},
      {"blank and repeated",
       0,
       5 * kBlock,
       Index({{0, BlankExtent(kBlock)},
              {1, RepeatedExtent("abc", 8)},
              {2, RepeatedExtent("xyz", 0)},
              {3, RepeatedExtent("", kBlock)},
              {4, RepeatedExtent("q", -1)}}),
       {{1, "abcabcab"}, {2, xyz}, {3, Zeros(kBlock)}, {4, std::string(kBlock, 'q')}},
       Zeros(kBlock) + "abcabcab" + Zeros(kBlock - 8) + xyz + Zeros(kBlock) + std::string(kBlock, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    Start(c.offset, c.length, c.index, &out);
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.before_return);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.pieces, c.pieces);
    EXPECT_TRUE(out.merged == c.merged);
    EXPECT_TRUE(client_->reads().empty());
  }
}

TEST_F(RegionChunkReaderTest, ChunkExtentsAreReadAndCheckedAgainstTheirMetas) {
  Store(chunk_, 100, 5, 1);  // chunk blocks 0-4 hold other LBAs
  // Lands at chunk blocks 5 and 6 while its metas carry LBAs 20 and 21, so confusing chunk
  // positions with region LBAs would show.
  const std::string data = Store(chunk_, 20, 2, 2);
  struct Case {
    const char* name;
    slotmsgpb::RegionBlockIndex index;
    uint32_t read_length;
    int result;
    Pieces pieces;
  };
  // For length 10000 ReadRegion expects 10000 / 4096 = 2 blocks, while VerifyIO rounds the same
  // bytes up to 3 and refuses the read. In the last case the extent claims LBA 22 but the first
  // meta says 20. Both failures leave no piece behind.
  const std::vector<Case> cases = {
      {"chunk_lba 5", Index({{20, ChunkExtent(chunk_, 5, 2 * kBlock)}}), 2 * kBlock, 0, {{20, data}}},
      {"with blank and repeated extents",
       Index({{16, BlankExtent(kBlock)}, {17, RepeatedExtent("abc", 8)}, {20, ChunkExtent(chunk_, 5, 2 * kBlock)}}),
       2 * kBlock,
       0,
       {{17, "abcabcab"}, {20, data}}},
      {"10000 bytes are 3 blocks, not 2", Index({{20, ChunkExtent(chunk_, 5, 10000)}}), 10000, -13164, {}},
      {"metas carry other LBAs", Index({{22, ChunkExtent(chunk_, 5, 2 * kBlock)}}), 2 * kBlock, -13165, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reads_before = client_->reads().size();
    Outcome out = Read(16 * kBlock, 8 * kBlock, c.index);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.before_return);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.pieces, c.pieces);
    ASSERT_EQ(client_->reads().size(), reads_before + 1);
    const auto& read = client_->reads().back();
    EXPECT_EQ(read.chunk_id, chunk_);
    EXPECT_EQ(read.offset, 20480u);
    EXPECT_EQ(read.length, c.read_length);
    if (c.result == 0) {
      // The window covers blocks 16 to 23, so LBA 20 starts 4 blocks in and 2 blocks follow its
      // data. LBA 17 is one block in, where the next line puts the repeated bytes.
      std::string want = Zeros(4 * kBlock) + data + Zeros(2 * kBlock);
      if (c.pieces.count(17)) want.replace(kBlock, 8, "abcabcab");
      EXPECT_TRUE(out.merged == want);
    }
  }
}

// The index comes from a peer: an extent that does not fit the window is
// refused before anything is read.
TEST_F(RegionChunkReaderTest, ExtentOutsideTheWindowIsRefusedAndNothingIsRead) {
  Store(chunk_, 20, 1, 1);
  struct Case {
    const char* name;
    uint32_t lba;
    Extent extent;
  };
  // The window is [16, 24). The 2^40-byte repeated extent has to be refused before its bytes are
  // built in memory, and chunk block 2^20 times 4096 is 2^32, one more than a 32-bit offset can
  // hold.
  const std::vector<Case> cases = {
      {"starts before the window", 15, BlankExtent(kBlock)},
      {"starts at the window's end", 24, BlankExtent(kBlock)},
      {"runs past the window's end", 23, RepeatedExtent("a", 2 * kBlock)},
      {"chunk extent runs past the end", 23, ChunkExtent(chunk_, 0, 2 * kBlock)},
      {"longer than the window", 17, RepeatedExtent("a", int64_t{1} << 40)},
      {"no kind", 17, NoKindExtent(kBlock)},
      {"negative chunk length", 17, ChunkExtent(chunk_, 0, -int64_t{kBlock})},
      {"chunk offset beyond 32 bits", 17, ChunkExtent(chunk_, 1u << 20, kBlock)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    // A valid chunk extent at LBA 20 goes along with each bad one, so an empty read list shows
    // that the whole index is checked before the first read is issued.
    Start(16 * kBlock, 8 * kBlock, Index({{20, ChunkExtent(chunk_, 0, kBlock)}, {c.lba, c.extent}}), &out);
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.before_return);
    EXPECT_EQ(out.result, -error::kErrorKvInvalidParameters);
    EXPECT_TRUE(out.pieces.empty());
    EXPECT_TRUE(client_->reads().empty());
    // Nothing is outstanding, and polling the client must not bring a second callback.
    EXPECT_EQ(client_->Completion(-1), 0);
    EXPECT_EQ(out.calls, 1);
  }
}

TEST_F(RegionChunkReaderTest, FailedReadsCallBackOnceAfterEveryExtentWithTheFirstCounted) {
  struct Case {
    const char* name;
    // 1 stands for chunk_ and 2 for other_.
    std::vector<uint64_t> release_order;
    int want;
  };
  const std::vector<Case> cases = {
      {"chunk then other", {1, 2}, -12102},
      {"other then chunk", {2, 1}, -12117},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held reads answer only when released, which lets the test choose the completion order.
    client_->Script(chunk_, Answer::kHeld, -12102);
    client_->Script(other_, Answer::kHeld, -12117);
    Outcome out;
    Start(16 * kBlock, 8 * kBlock,
          Index({{17, ChunkExtent(chunk_, 0, kBlock)},
                 {20, ChunkExtent(other_, 0, kBlock)},
                 {21, RepeatedExtent("r", kBlock)}}),
          &out);
    // The repeated extent is already done, but two of the three extents are still open.
    EXPECT_EQ(out.calls, 0);
    for (uint64_t which : c.release_order) {
      EXPECT_EQ(out.calls, 0);
      ASSERT_TRUE(client_->Release(which == 1 ? chunk_ : other_));
    }
    EXPECT_EQ(out.calls, 1);
    // The code released first wins, whatever the order of the extents in the index.
    EXPECT_EQ(out.result, c.want);
    // The extents that succeeded keep their pieces.
    EXPECT_EQ(out.pieces, (Pieces{{21, std::string(kBlock, 'r')}}));
  }
}

TEST_F(RegionChunkReaderTest, FailureInsideReadChunkStillWaitsForTheRest) {
  const std::string data = Store(other_, 20, 1, 3);
  // This read fails while ReadRegion is still issuing the others. The total is set before the
  // first read, so the early failure is counted without ending the join.
  client_->Script(chunk_, Answer::kInline, -12102);
  client_->Script(other_, Answer::kHeld, 0);
  Outcome out;
  Start(16 * kBlock, 8 * kBlock, Index({{17, ChunkExtent(chunk_, 0, kBlock)}, {20, ChunkExtent(other_, 0, kBlock)}}),
        &out);
  EXPECT_EQ(out.calls, 0);
  ASSERT_TRUE(client_->Release(other_));
  EXPECT_EQ(out.calls, 0);
  // Releasing with 0 does not call back by itself, unlike the held failures above; this poll
  // delivers the stored block.
  client_->Completion(-1);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.result, -12102);
  EXPECT_EQ(out.pieces, (Pieces{{20, data}}));
}

TEST_F(RegionChunkReaderTest, ReadChunkPassesTheClientsAnswerOnAndRefusesUnaddressableRanges) {
  const std::string data = Store(chunk_, 7, 2, 4);
  struct Case {
    const char* name;
    uint64_t chunk_id;
    int64_t offset;
    uint64_t length;
    int result;
    // Whether the client is reached: a missing chunk fails there, while an unaddressable range is
    // refused before it.
    bool read;
    std::string data;
  };
  // Cut to 32 bits, the offset 2^32 would become 0 and the length 2^32 + 4096 would become 4096,
  // both ordinary reads of this chunk. The refusal keeps such a request from returning the wrong
  // bytes as a success.
  const std::vector<Case> cases = {
      {"second block", chunk_, kBlock, kBlock, 0, true, data.substr(kBlock)},
      {"missing chunk", chunk_ + 1000, 0, kBlock, -12102, true, ""},
      {"negative offset", chunk_, -int64_t{kBlock}, kBlock, -error::kErrorKvInvalidParameters, false, ""},
      {"offset beyond 32 bits", chunk_, int64_t{1} << 32, kBlock, -error::kErrorKvInvalidParameters, false, ""},
      {"length beyond 32 bits", chunk_, 0, (uint64_t{1} << 32) + kBlock, -error::kErrorKvInvalidParameters, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reads_before = client_->reads().size();
    int calls = 0;
    int result = 1;
    std::string got;
    ReadChunk(c.chunk_id, c.offset, c.length, {}, [&](int r, const common::IOSlice& bytes, const common::IOSlice&) {
      ++calls;
      result = r;
      if (r == 0) got = bytes.to_string();
    });
    client_->Completion(-1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(got == c.data);
    EXPECT_EQ(client_->reads().size(), reads_before + (c.read ? 1 : 0));
  }
}

// The sign matters: the positive counterparts of the two codes do not match.
TEST(IsChunkNotFoundTest, OnlyTheTwoChunkGoneCodes) {
  const std::vector<std::pair<int, bool>> cases = {
      {-12102, true}, {-12117, true}, {0, false}, {12102, false}, {12117, false}, {-12103, false}, {-13164, false},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(IsChunkNotFound(code), want) << code;
}

using chunk::test::JoinStdoutToStderr;

TEST(RegionChunkReaderDeathTest, MissingCallbackOrChunkClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* expression;
  };
  const std::vector<Case> cases = {
      {"ReadRegion without callback", [] { ReadRegion(0, kBlock, Index({}), {}, ReadRegionCallback()); }, "_callback"},
      {"ReadChunk without callback", [] { ReadChunk(1, 0, kBlock, {}, chunk::ChunkClient::ReadChunkCallback()); },
       "_callback"},
      {"chunk extent on a thread without chunk client",
       [] {
         chunk::DestroyTls();
         // ReadRegion asks for the client only through ReadChunk, so the index needs a chunk
         // extent to reach the assertion.
         ReadRegion(0, kBlock, Index({{0, ChunkExtent(1, 0, kBlock)}}), {}, [](int, const ReadRegionData&) {});
       },
       "chunk_client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          JoinStdoutToStderr();
          c.run();
        },
        ::testing::KilledBySignal(SIGABRT), std::string("tolm abort `") + c.expression + "' failed at");
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::regionchunk
