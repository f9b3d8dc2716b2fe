/*
 * Drives partial-block writes through a Region and compares both the answer code and the bytes
 * read back. The fill letters show where each byte came from: 'o' was stored earlier, 'h' was
 * brought by a clone write, 'n' and 'c' belong to the write being tested, and zero means never
 * written. The table-driven tests call Start for each case, then issue writes and wait for their
 * recorded answers. Index entries planted in the backend's cache and store produce the lookups
 * that lead to a missing chunk.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/region/region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/region_data_fixture.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::Answered;

// The tests put this id only into index entries and store no data under it, so reading it answers
// chunk not found.
constexpr uint64_t kMissingChunk = 0x01000000000fffff;

// The entry has a chunk set and so is not blank, which makes HandlePaddingIndex list it for
// reading instead of filling zeros.
slotdbpb::RegionBlock MissingChunkBlock() {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(kMissingChunk);
  return b;
}

class RegionUnalignedWriteTest : public test::RegionDataTest {
 protected:
  // A clone write of the data door: no zero filling; `brought` holds the
  // padding blocks the requester sent along.
  Answered* CloneWrite(int64_t offset, int64_t length, char fill, std::map<uint32_t, std::string> brought = {}) {
    Answered* a = &answers_.emplace_back();
    auto* io = new test::RecordingWriteIO(a, &answered_, false);
    Prepare(io, kTypeCloneWrite, offset, length, 1, fill);
    // unaligned_ is created ahead of the write only when there are bytes to bring.
    // DoWriteUnalignedIO keeps an existing one and makes its own otherwise, so both ways in are
    // exercised.
    if (!brought.empty()) {
      io->unaligned_ = std::make_unique<WriteIO::Unaligned>();
      for (auto& [lba, bytes] : brought) {
        common::IOSlice block;
        block.append(bytes);
        io->unaligned_->padding_data_[lba] = std::move(block);
      }
    }
    loop_->Run([&] { region_->Write(io); });
    return a;
  }
};

TEST_F(RegionUnalignedWriteTest, PaddingFromStoredBlocks) {
  struct Case {
    const char* name;
    int64_t stored_offset, stored_length;  // an earlier aligned write of 'o'
    int64_t offset, length;                // the unaligned write of 'n'
  };
  // In the first case blocks 10 to 20 are stored and the write covers bytes 43008 to 83967, so it
  // starts halfway into block 10 and ends halfway into block 20. In the last case it covers bytes
  // 7680 to 12287: the final 512 bytes of block 1 and all of block 2, so only block 1 needs
  // padding.
  const Case cases[] = {
      {"far apart padding blocks", 10 * 4096, 11 * 4096, 10 * 4096 + 2048, 10 * 4096},
      {"adjacent padding blocks of one chunk", 0, 8192, 2048, 4096},
      {"one block, both ends inside", 4096, 4096, 4096 + 512, 1024},
      {"only the last block", 4096, 8192, 4096, 4096 + 512},
      {"only the first block", 4096, 8192, 4096 + 3584, 512 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    Answered* stored = Write(kTypeWrite, c.stored_offset, c.stored_length, 1, 'o');
    ASSERT_TRUE(Wait(stored));
    Answered* w = Write(kTypeWrite, c.offset, c.length, 1, 'n');
    ASSERT_TRUE(Wait(w));
    EXPECT_EQ(0, w->code);
    // Whole blocks were stored, from the first partial block to the last.
    EXPECT_EQ(static_cast<uint32_t>(c.offset / 4096), w->written.lba);
    EXPECT_EQ(0u, w->written.length % 4096);
    // The expected bytes are indexed from stored_offset: in the last case the 'n' run starts at
    // 7680 - 4096 = 3584. Reading back the whole stored range also shows that bytes around the
    // write kept their 'o'.
    std::string want(static_cast<size_t>(c.stored_length), 'o');
    want.replace(static_cast<size_t>(c.offset - c.stored_offset), static_cast<size_t>(c.length),
                 std::string(static_cast<size_t>(c.length), 'n'));
    EXPECT_EQ(want, ReadBack(c.stored_offset, static_cast<uint64_t>(c.stored_length)));
  }
}

TEST_F(RegionUnalignedWriteTest, NeverWrittenPaddingIsZeroAfterOneSpanQuery) {
  // Nothing is stored beforehand, and the write starts and ends in the middle of a block, so both
  // end blocks need padding that the index cannot supply.
  Answered* w = Write(kTypeWrite, 10 * 4096 + 2048, 10 * 4096, 1, 'n');
  ASSERT_TRUE(Wait(w));
  EXPECT_EQ(0, w->code);
  // One query covers blocks 10 to 20; only the two ends are padded.
  const std::vector<std::pair<uint32_t, uint32_t>> ranges = backend_->ReadBlockIndexRanges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(std::make_pair(10u, 11u), ranges.front());
  EXPECT_EQ(std::string(2048, 0) + std::string(10 * 4096, 'n') + std::string(2048, 0), ReadBack(10 * 4096, 11 * 4096));
}

TEST_F(RegionUnalignedWriteTest, CloneWritePadding) {
  const std::string head(4096, 'h');
  struct Case {
    const char* name;
    bool stored;  // block 0 written before
    std::map<uint32_t, std::string> brought;
    int code;
    std::string block0;  // block 0 afterwards
  };
  // The clone write covers bytes 1024 to 2047 of block 0, leaving 1024 bytes before it and 2048
  // after it to be padded. In the first case it fails without storing anything, so the block still
  // counts as zeros for the next write.
  const Case cases[] = {
      {"nothing stored, nothing brought", false, {}, -13140, std::string(4096, 0)},
      {"brought bytes complete it",
       false,
       {{0, head}},
       0,
       std::string(1024, 'h') + std::string(1024, 'c') + std::string(2048, 'h')},
      {"stored block wins over brought bytes",
       true,
       {{0, head}},
       0,
       std::string(1024, 'o') + std::string(1024, 'c') + std::string(2048, 'o')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case expects block 0 to be unwritten although the first case ended by writing to
    // it, so the cases rely on Start leaving no blocks behind.
    Start({});
    if (c.stored) {
      ASSERT_TRUE(Wait(Write(kTypeWrite, 0, 4096, 1, 'o')));
    }
    Answered* clone = CloneWrite(1024, 1024, 'c', c.brought);
    // An overlapping write waits behind the clone write and is released by
    // its completion, whatever its outcome.
    Answered* next = Write(kTypeWrite, 3072, 512, 1, 'x');
    // Only the later write is waited for. The clone write must have been answered by then, which
    // the order check below confirms.
    ASSERT_TRUE(Wait(next));
    EXPECT_EQ(c.code, clone->code);
    EXPECT_EQ(0, next->code);
    EXPECT_LT(clone->order, next->order);
    // The later write pads itself from what the clone write left. In the second case the block
    // ends up as 1024 'h', 1024 'c', 1024 'h', 512 'x' and 512 'h'.
    std::string want = c.block0;
    want.replace(3072, 512, std::string(512, 'x'));
    EXPECT_EQ(want, ReadBack(0, 4096));
  }
}

TEST_F(RegionUnalignedWriteTest, ChunkGoneRequeriesOncePastTheCache) {
  struct Case {
    const char* name;
    bool stored_gone;  // the stored entry names the gone chunk too
    bool clone;        // a clone write that brought its padding block
    int code;
  };
  // All cases first hit the cached entry and fail to read its chunk. The re-query then finds
  // nothing and pads with zeros, finds the same chunk and gives up with the read error, or finds
  // nothing for a clone write whose brought bytes were cleared, which leaves its padding without a
  // source.
  const Case cases[] = {
      {"re-query finds the block never written", false, false, 0},
      {"gone again", true, false, -12102},
      {"clone write loses its brought bytes", false, true, -13140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    test::LogCapture capture;
    // The cache names the missing chunk for block 5 at version 1. Unless stored_gone is set, the
    // store has no entry for that block, so cache and store disagree.
    backend_->SetCacheEntry(5, 1, MissingChunkBlock());
    if (c.stored_gone) backend_->StoreEntry(5, 1, MissingChunkBlock());
    Answered* w = c.clone ? CloneWrite(5 * 4096 + 512, 1024, 'n', {{5, std::string(4096, 'h')}})
                          : Write(kTypeWrite, 5 * 4096 + 512, 1024, 1, 'n');
    ASSERT_TRUE(Wait(w));
    EXPECT_EQ(c.code, w->code);
    // The case where the chunk is gone again invalidates twice, so only the first record is
    // compared.
    const auto invalidations = backend_->Invalidations();
    ASSERT_FALSE(invalidations.empty());
    EXPECT_EQ((std::multimap<uint32_t, int64_t>{{5, 1}}), invalidations.front());
    // The text has to match the warning in HandlePaddingRead letter for letter.
    EXPECT_NE(std::string::npos,
              capture.Take().find("region=21 versoin=1 chunk not found, maybe deleted by GC, re-query index and "
                                  "try again once."));
    // The re-query went to the slot database.
    EXPECT_EQ(1, backend_->CallCount("ReadBlockIndex"));
    // Only the successful case stores data: 512 zeros, 1024 'n' and 2560 zeros make up the 4096
    // bytes of block 5.
    if (c.code == 0) {
      EXPECT_EQ(std::string(512, 0) + std::string(1024, 'n') + std::string(2560, 0), ReadBack(5 * 4096, 4096));
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
