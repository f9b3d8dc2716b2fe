/*
 * Exercises the request types without a region: requests are built by hand, their fields set
 * directly, and the derived values compared with tables of cases. One test follows destruction
 * through a log that the request and its two buffers append to. The death tests break one rule at
 * a time and match the text of the failed check, so renaming a field or rewording a condition in
 * the checks breaks them too.
 */
#include "kv/quarnode/region/region_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelbo::tolm::kv::qn {
namespace {

// Fills only what written_bytes reads, so the cases need no data in slice_.
std::unique_ptr<WriteIO> NewWrite(int32_t type, int64_t offset, int64_t length, uint32_t written_lba,
                                  uint32_t written_length) {
  auto io = std::make_unique<WriteIO>();
  io->type_ = type;
  io->offset_ = offset;
  io->length_ = length;
  io->written_.lba = written_lba;
  io->written_.length = written_length;
  return io;
}

TEST(RegionIOTest, WrittenBytes) {
  struct Case {
    const char* name;
    int32_t type;
    int64_t offset, length;
    uint32_t written_lba, written_length;
    uint32_t want;
  };
  // The second case touches bytes 4095 and 4096, so blocks 0 and 1 are stored, 8192 bytes, yet 2
  // are reported. The clone case starts at 2^32 + 512, beyond what 32 bits hold.
  const Case cases[] = {
      {"1 byte widened to its block", kTypeWrite, 4095, 1, 0, 4096, 1},
      {"2 bytes across a boundary widened to 2 blocks", kTypeWrite, 4095, 2, 0, 8192, 2},
      {"aligned write", kTypeWrite, 8192, 4096, 2, 4096, 4096},
      {"failed write", kTypeWrite, 8192, 4096, 0, 0, 0},
      {"widened clone write past 4 GiB", kTypeCloneWrite, int64_t{4096} * 1048576 + 512, 512, 1048576, 4096, 512},
      {"discard: the whole blocks", kTypeDiscard, 10000, 20000, 3, 8192, 8192},
      {"discard of no whole block", kTypeDiscard, 10, 100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, NewWrite(c.type, c.offset, c.length, c.written_lba, c.written_length)->written_bytes());
  }
}

TEST(RegionIOTest, PaddingLbaRange) {
  struct Case {
    std::vector<uint32_t> paddings;
    uint32_t want_first, want_span;
  };
  // {3, 7} shows that the span counts the blocks in between, and {7, 3, 5} that the order of
  // insertion does not matter.
  const Case cases[] = {{{}, 0, 0}, {{3, 7}, 3, 5}, {{9}, 9, 1}, {{7, 3, 5}, 3, 5}};
  for (const Case& c : cases) {
    WriteIO io;
    io.unaligned_ = std::make_unique<WriteIO::Unaligned>();
    io.unaligned_->need_paddings_.insert(c.paddings.begin(), c.paddings.end());
    // A start value other than 0 proves that an empty set really stores 0.
    uint32_t first = 77;
    EXPECT_EQ(c.want_span, io.padding_lba_range(&first));
    EXPECT_EQ(c.want_first, first);
  }
}

TEST(RegionIOTest, DiscardAlignment) {
  struct Case {
    int64_t offset;
    uint64_t length;
    int64_t want_offset, want_end;
  };
  // In the last case 2^32 - 1 rounds up to 2^32, while the end, 2^32 + 4096, is a boundary
  // already.
  const Case cases[] = {
      {0, 4095, 0, 0},
      {1, 8191, 4096, 8192},
      {4096, 4096, 4096, 8192},
      {10, 100, 4096, 0},  // no whole block: offset not below end
      {int64_t{4096} * 1048576 - 1, 4097, int64_t{4096} * 1048576, int64_t{4096} * 1048577},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(c.want_offset, GetDiscardAlignedOffset(c.offset));
    EXPECT_EQ(c.want_end, GetDiscardAlignedEnd(c.offset, c.length));
  }
}

// Records its destruction; Commit is the base one.
class DestroyedWrite : public WriteIO {
 public:
  explicit DestroyedWrite(std::vector<std::string>* log) : log_(log) {}
  // A derived destructor's body runs before the base's members are destroyed, so this entry
  // precedes those of the buffers.
  ~DestroyedWrite() override { log_->push_back("request"); }

 private:
  std::vector<std::string>* log_;
};

// Runs when a buffer lets go of the bytes lent to it; `arg` is a tag that must outlive the
// request.
void LogRelease(void* arg) {
  auto* entry = static_cast<std::pair<std::vector<std::string>*, const char*>*>(arg);
  entry->first->push_back(entry->second);
}

TEST(RegionIOTest, BaseCommitDestroysAndUnalignedPartGoesFirst) {
  std::vector<std::string> log;
  std::pair<std::vector<std::string>*, const char*> slice_tag{&log, "slice"}, padding_tag{&log, "padding"};
  static char slice_bytes[4096], padding_bytes[4096];
  auto* io = new DestroyedWrite(&log);
  io->slice_.data().append_user_data(slice_bytes, sizeof(slice_bytes), LogRelease, &slice_tag);
  io->unaligned_ = std::make_unique<WriteIO::Unaligned>();
  io->unaligned_->padding_data_[0].append_user_data(padding_bytes, sizeof(padding_bytes), LogRelease, &padding_tag);
  // Deletes io, so only the log may be looked at from here on.
  io->Commit(0);
  // Members are destroyed in reverse order of declaration: unaligned_ releases its padding before
  // slice_ releases its data.
  EXPECT_EQ((std::vector<std::string>{"request", "padding", "slice"}), log);
}

TEST(RegionIOTest, Defaults) {
  WriteIO w;
  EXPECT_EQ(-1, w.written_.version);
  EXPECT_TRUE(w.should_fill_blanks());
  EXPECT_EQ(nullptr, w.unaligned_);
  ReadIO r;
  EXPECT_FALSE(r.should_direct_read());
  EXPECT_EQ(0, r.retries_);
  EXPECT_FALSE(r.bypass_cache_);
}

TEST(RegionIODeathTest, BrokenInvariantsStopTheProcess) {
  // This style starts the test binary afresh for each death test instead of only forking, which
  // holds up when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // check_value: the data must be exactly the request.
  EXPECT_DEATH(
      {
        WriteIO io;
        io.offset_ = 4096;
        io.length_ = 3;
        io.slice_ = common::OffsetSlice(0, common::IOSlice());
        io.slice_.data().append("abc");
        io.check_value();
      },
      "offset_ == slice_.offset\\(\\)");
  // The offsets agree here, so it is the length, 4 against 3 bytes, that stops the process.
  EXPECT_DEATH(
      {
        WriteIO io;
        io.offset_ = 4096;
        io.length_ = 4;
        io.slice_ = common::OffsetSlice(4096, common::IOSlice());
        io.slice_.data().append("abc");
        io.check_value();
      },
      "length_ == static_cast<int64_t>\\(slice_.data\\(\\).size\\(\\)\\)");
  // written_bytes: a widened write covers more than the request, on its blocks.
  EXPECT_DEATH(NewWrite(kTypeWrite, 0, 8192, 0, 4096)->written_bytes(), "written_.length.* > length_");
  // The matcher sees only stderr, so stdout is joined to it first. LBA 1 begins at 4096, while
  // offset 4095 rounds down to 0.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        NewWrite(kTypeWrite, 4095, 2, 1, 8192)->written_bytes();
      },
      "TOLM_ALIGN_DOWN\\(offset_, TOLM_BLOCK_SIZE\\) == written_offset");
  // The start agrees at 0, but the request's end, 4097, rounds up to 8192 and the stored range
  // ends at 12288.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        NewWrite(kTypeWrite, 4095, 2, 0, 12288)->written_bytes();
      },
      "TOLM_ALIGN_UP");
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        uint32_t first = 0;
        WriteIO().padding_lba_range(&first);
      },
      "unaligned_");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
