// Positional and sequential reads through the client's blocking calls over
// chunks the in-memory chunk store holds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testing/log_capture.h"
#include "config/configs.h"
#include "tools/vantrel_standin/client/testing/file_rig.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/file.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::FileRig;
using test::MemChunkClientWrapper;
using Io = MemChunkClientWrapper::Io;
constexpr uint32_t kMiB = FileRig::kMiB;
constexpr uint64_t kC0 = 41;
constexpr uint64_t kC1 = 42;

// A file of two sealed chunks of 1000 and 500 bytes.
class VtlRead : public ::testing::Test {
 protected:
  // The lengths go to the inode and the bytes to the store in separate steps, so the ids and sizes
  // passed here must match the PutChunk calls. File offsets 0 to 999 lie in the first chunk and
  // 1000 to 1499 in the second.
  VtlRead() : rig_(4 * kMiB, {{kC0, 1000, true}, {kC1, 500, true}}) {
    c0_ = FileRig::Bytes(1000, 1);
    c1_ = FileRig::Bytes(500, 2);
    rig_.chunks().PutChunk(kC0, c0_, true);
    rig_.chunks().PutChunk(kC1, c1_, true);
    fd_ = rig_.Open(kFileOpenReadOnly);
  }
  // Gives the client a buffer of the full length, then cuts the string to the count it reported.
  // The caller thus sees only bytes said to be read, also when the read fails.
  int PRead(uint32_t offset, uint32_t len, std::string* out) {
    out->assign(len, '\0');
    uint32_t n = 0;
    const int r = rig_.rig.client->PRead(fd_, offset, len, out->data(), &n);
    out->resize(n);
    return r;
  }
  // Like PRead, but it starts at the descriptor's current offset and may move it.
  int Read(uint32_t len, std::string* out) {
    out->assign(len, '\0');
    uint32_t n = 0;
    const int r = rig_.rig.client->Read(fd_, len, out->data(), &n);
    out->resize(n);
    return r;
  }
  uint32_t Tell() {
    uint32_t offset = 0;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(rig_.rig.client->Tell(static_cast<int32_t>(fd_), offset), 0);
    return offset;
  }

  FileRig rig_;
  std::string c0_, c1_;
  uint32_t fd_ = 0;
};

TEST_F(VtlRead, PiecesNeverCrossAChunkAndStopAtTheEndOfTheFile) {
  struct Case {
    uint32_t offset;
    uint32_t len;
    std::vector<Io> reads;
  };
  // A read of 300 at 900 takes the last 100 bytes of the first chunk, then 200 from the start of
  // the second. A read of 100 at 1490 is cut to the 10 bytes before the end at 1500. At or past
  // the end, or with length 0, the read succeeds without touching a chunk.
  const std::vector<Case> cases = {
      {900, 300, {{kC0, 900, 100}, {kC1, 0, 200}}},
      {1500, 100, {}},
      {1490, 100, {{kC1, 490, 10}}},
      {0, 0, {}},
      {2000, 5, {}},
  };
  const std::string all = c0_ + c1_;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
    // The store's log grows over all cases, so each case compares only the entries added after
    // this point.
    const size_t before = rig_.chunks().Log(MemChunkClientWrapper::kRead).size();
    std::string got;
    ASSERT_EQ(PRead(c.offset, c.len, &got), 0);
    const auto log = rig_.chunks().Log(MemChunkClientWrapper::kRead);
    EXPECT_EQ(std::vector<Io>(log.begin() + static_cast<long>(before), log.end()), c.reads);
    // substr throws when the start lies past the end, as with 2000 against 1500 bytes, so that
    // case is answered separately. A length that runs past the end is cut by substr itself.
    const std::string want = c.offset >= all.size() ? "" : all.substr(c.offset, c.len);
    EXPECT_TRUE(got == want);
  }
}

TEST_F(VtlRead, ShortChunkReadsEndTheReadAndFailedOnesRestartItFromItsFirstByte) {
  std::string got;
  rig_.chunks().ShortNextRead(1);
  // A chunk that returns fewer bytes than asked is not retried: one read is logged and the second
  // chunk is never reached.
  EXPECT_EQ(PRead(900, 300, &got), 12539);
  EXPECT_EQ(rig_.chunks().Log(MemChunkClientWrapper::kRead).size(), 1u);

  rig_.chunks().FailNext(MemChunkClientWrapper::kRead, -12308, 1);
  const size_t before = rig_.chunks().Log(MemChunkClientWrapper::kRead).size();
  ASSERT_EQ(PRead(900, 300, &got), 0);
  EXPECT_TRUE(got == (c0_ + c1_).substr(900, 300));
  const auto log = rig_.chunks().Log(MemChunkClientWrapper::kRead);
  // The failed first piece, then the whole read again.
  EXPECT_EQ(std::vector<Io>(log.begin() + static_cast<long>(before), log.end()),
            (std::vector<Io>{{kC0, 900, 100}, {kC0, 900, 100}, {kC1, 0, 200}}));

  // Whatever the store's code, a failing read ends with 12535.
  rig_.chunks().Answer(MemChunkClientWrapper::kRead, kC1, -12115);
  // The first chunk still reads well; the second keeps failing until the attempts are used up.
  EXPECT_EQ(PRead(900, 300, &got), 12535);
}

TEST_F(VtlRead, SequentialReadsMoveTheOffsetOnlyWhenTheySucceed) {
  // 1400 lies 400 bytes into the second chunk with 100 bytes left, so asking for 200 returns 100
  // and moves the offset to 1500. A further read there succeeds with 0 bytes and leaves the offset
  // alone.
  ASSERT_EQ(rig_.rig.client->Seek(fd_, 1400), 0);
  std::string got;
  ASSERT_EQ(Read(200, &got), 0);
  EXPECT_TRUE(got == c1_.substr(400));
  EXPECT_EQ(Tell(), 1500u);
  ASSERT_EQ(Read(200, &got), 0);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_EQ(Tell(), 1500u);

  ASSERT_EQ(rig_.rig.client->Seek(fd_, 0), 0);
  rig_.chunks().Answer(MemChunkClientWrapper::kRead, kC1, -12308);
  // The first chunk gives its 1000 bytes and the second fails in each attempt. The reported count
  // shows those 1000 bytes, so a caller must look at the code and not only at the count.
  EXPECT_EQ(Read(1500, &got), 12535);
  // The bytes of the last inner attempt, but the offset stays.
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(Tell(), 0u);
}

// The read starts at 5 and ends 5 bytes before the end of the chunk. Pieces are cut at 1 MiB from
// the start of the read, not at multiples of 1 MiB within the chunk.
TEST(VtlReadLarge, ThreeMiBInOneChunkAreThreeReads) {
  FileRig rig(4 * kMiB, {{50, 3 * kMiB + 10, true}});
  const std::string data = FileRig::Bytes(3 * kMiB + 10, 9);
  rig.chunks().PutChunk(50, data, true);
  const uint32_t fd = rig.Open(kFileOpenReadOnly);
  std::string got(3 * kMiB, '\0');
  uint32_t n = 0;
  ASSERT_EQ(rig.rig.client->PRead(fd, 5, 3 * kMiB, got.data(), &n), 0);
  EXPECT_EQ(n, 3 * kMiB);
  EXPECT_TRUE(got == data.substr(5, 3 * kMiB));
  EXPECT_EQ(rig.chunks().Log(MemChunkClientWrapper::kRead),
            (std::vector<Io>{{50, 5, kMiB}, {50, 5 + kMiB, kMiB}, {50, 5 + 2 * kMiB, kMiB}}));
}

// A positional read that starts while an append waits for the metadata
// server to record a new chunk, and is still in its chunk read when the
// append adds that chunk (which moves the inode's chunk list): its warning
// and its retry use what it copied, not the moved list (ASan would see it).
TEST(VtlReadDuringAppend, APositionalReadOutlivesTheChunkListItStartedOn) {
  // With chunks of 100 bytes the first append fills its chunk exactly, so the second one must add
  // another and wait for its update.
  FileRig rig(100);
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  const std::string first = FileRig::Bytes(100, 5);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, first.data(), 100, &written), 0);
  ASSERT_EQ(rig.InodeOf(fd).chunks.size(), 1u);

  std::promise<void> release_update;
  // The handler's lambda gets its own copy of the future. A shared_future can be copied, a plain
  // future cannot.
  std::shared_future<void> released = release_update.get_future().share();
  // Installed only after the first append, whose own update would otherwise wait here with nobody
  // to release it.
  rig.rig.mds.SetHandler("DealUpdateInode",
                         [released](const google::protobuf::Message&, google::protobuf::Message*) { released.wait(); });
  const std::string second = FileRig::Bytes(100, 6);
  auto append = std::make_shared<AppendAsyncContext>();
  append->len = 100;
  append->buf = const_cast<char*>(second.data());
  std::future<int> append_done = rig.Start(fd, append, &File::AppendAsync);
  // The first append accounts for one update. A count of 2 means the second append's update has
  // reached the server and is held by the handler.
  for (int i = 0; i < 5000 && rig.rig.mds.Count("DealUpdateInode") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(rig.rig.mds.Count("DealUpdateInode"), 2);

  // The read is both held and set to fail, so its failure, and the retry after it, come only once
  // the hold is lifted.
  rig.chunks().Hold(MemChunkClientWrapper::kRead, true);
  rig.chunks().FailNext(MemChunkClientWrapper::kRead, -12308, 1);
  std::string got(100, '\0');
  auto pread = std::make_shared<PReadAsyncContext>();
  pread->len = 100;
  pread->buf = got.data();
  std::future<int> read_done = rig.Start(fd, pread, &File::PReadAsync);
  // The read must have started on the one-chunk list before the append may go on.
  for (int i = 0; i < 5000 && rig.chunks().Submitted(MemChunkClientWrapper::kRead) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kRead), 1);

  // The append is let go first and waited for, so the list has grown to two chunks before the read
  // is released. In the other order the read could end on the old list and the test would show
  // nothing.
  release_update.set_value();
  ASSERT_EQ(append_done.get(), 0);
  EXPECT_EQ(rig.InodeOf(fd).chunks.size(), 2u);
  rig.chunks().Hold(MemChunkClientWrapper::kRead, false);
  EXPECT_EQ(read_done.get(), 0);
  EXPECT_EQ(pread->done_len, 100u);
  // The retried read returns the first chunk's bytes, untouched by the chunk added meanwhile.
  EXPECT_TRUE(got == first);
  EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
