// Closes through the client's blocking calls: what each open mode and
// setting sends, the answers that complete a close, the chunk-dropping
// loop's codes and the stop when the attempts run out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/death.h"
#include "config/configs.h"
#include "tools/vantrel_standin/client/testing/file_rig.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/file.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::FileRig;
using test::MemChunkClientWrapper;
using test::ScriptedMds;

auto& CloseConfigs() { return *ClientConfigs::GetInstance()->configs; }

// The count is read through OnLoop and not directly from the test's own thread.
size_t Opened(FileRig& rig) {
  return test::OnLoop(*rig.rig.client, [&] { return rig.rig.client->opened_count(); });
}
// Returns a copy, so no iterator into the map is used outside the loop. An inode without an entry
// gives a default count, so a test that expects 0 references passes whether the entry was removed
// or only counted down.
InodeRefCount Refs(FileRig& rig) {
  return test::OnLoop(*rig.rig.client, [&] {
    auto it = rig.rig.fs->opened_inodes().find(FileRig::kIno);
    return it == rig.rig.fs->opened_inodes().end() ? InodeRefCount{} : it->second;
  });
}

TEST(VtlClose, ReadOnlySendsOnlyTheCloseAndFreesTheDescriptor) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadOnly);
  EXPECT_EQ(Refs(rig).ro_ref, 1u);
  // Drops the requests the open has sent, so that the list compared below holds those of the close
  // alone.
  rig.rig.mds.ClearLog();
  ASSERT_EQ(rig.rig.client->CloseFile(fd), 0);
  EXPECT_EQ(rig.rig.mds.Methods(), std::vector<std::string>{"DealCloseFile"});
  const auto& sent = rig.rig.mds.Requests("DealCloseFile")[0].As<::vantrel::CloseFileRequest>();
  EXPECT_EQ(sent.mode(), ::vantrel::MODE_RO);
  EXPECT_EQ(sent.inode_no(), FileRig::kIno);
  EXPECT_EQ(Opened(rig), 0u);
  EXPECT_EQ(Refs(rig).ro_ref, 0u);
  // The descriptor is gone: a second close finds nothing.
  EXPECT_EQ(rig.rig.client->CloseFile(fd), 12506);
}

TEST(VtlClose, ReadWriteWithDefaultsDropsTheUnsealedChunksFromTheCache) {
  FileRig rig;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, "hello", 5, &written), 0);
  const Inode inode = rig.InodeOf(fd);
  ASSERT_EQ(inode.chunks.size(), 1u);
  rig.rig.mds.ClearLog();
  ASSERT_EQ(rig.rig.client->CloseFile(fd), 0);
  // The one chunk is still unsealed after five bytes, so it is dropped from the chunk cache. No
  // seal and no inode update go out: the server gets just the close.
  EXPECT_EQ(rig.chunks().Cleared(), std::vector<uint64_t>{inode.chunks[0].chunk_id});
  EXPECT_EQ(rig.rig.mds.Methods(), std::vector<std::string>{"DealCloseFile"});
  EXPECT_EQ(rig.rig.mds.Requests("DealCloseFile")[0].As<::vantrel::CloseFileRequest>().mode(), ::vantrel::MODE_RW);
  EXPECT_EQ(rig.chunks().Submitted(MemChunkClientWrapper::kSeal), 0);
  EXPECT_EQ(Refs(rig).rw_ref, 0u);
}

TEST(VtlClose, SealAtCloseRecordsEveryChunkSealedAtItsFinalLength) {
  // Chunks of 100 bytes, so the 150 bytes appended below make one full chunk and one of 50.
  FileRig rig(100);
  CloseConfigs().vtl_client_seal_at_close = true;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  const std::string data = FileRig::Bytes(150, 1);
  uint32_t written = 0;
  ASSERT_EQ(rig.rig.client->Append(fd, data.data(), 150, &written), 0);
  rig.rig.mds.ClearLog();
  ASSERT_EQ(rig.rig.client->CloseFile(fd), 0);
  // The order matters: the final lengths and seals are recorded while the file is still open at
  // the server, and the close follows.
  EXPECT_EQ(rig.rig.mds.Methods(), (std::vector<std::string>{"DealUpdateInode", "DealCloseFile"}));
  const auto stored = rig.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].len, 100u);
  EXPECT_EQ(stored[1].len, 50u);
  EXPECT_TRUE(stored[0].is_sealed && stored[1].is_sealed);
  // With both chunks sealed none is left to drop, so the cache is not asked to clear anything.
  EXPECT_TRUE(rig.chunks().Cleared().empty());
  CloseConfigs().vtl_client_seal_at_close = false;
}

TEST(VtlClose, TheServersAnswersThatCompleteACloseAndThoseThatDoNot) {
  struct Case {
    int answer;
    int want;
    size_t opened;
  };
  // 12636 and 12653 count as a finished close: the caller gets 0 and the descriptor is freed.
  // 12614 is handed back, and the descriptor and its read-write reference both stay, which is why
  // one column serves both checks.
  for (const Case& c : {Case{0, 0, 0}, Case{12636, 0, 0}, Case{12653, 0, 0}, Case{12614, 12614, 1}}) {
    SCOPED_TRACE(c.answer);
    FileRig rig;
    const uint32_t fd = rig.Open(kFileOpenReadWrite);
    rig.rig.mds.PushCode("DealCloseFile", c.answer);
    EXPECT_EQ(rig.rig.client->CloseFile(fd), c.want);
    EXPECT_EQ(Opened(rig), c.opened);
    EXPECT_EQ(Refs(rig).rw_ref, c.opened);
    if (c.opened != 0) {
      // A refused close must return the file to idle, or every later operation on the descriptor
      // would be turned away.
      EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
    }
  }
}

// The chunk store answers in its negative form; the close's code is the
// positive one (the facade's boundary negates it, so a negative one would
// read as success there).
TEST(VtlClose, AChunkThatCannotBeDroppedEndsTheCloseWithThePositiveCode) {
  struct Case {
    int answer;
    int times;
    // The limit set as vtl_client_clean_chunk_retry_count. It counts calls in total, the first one
    // included: 300 gives 300 calls, not 301.
    unsigned long tries;
    int want;
    int calls;
  };
  // -12307 is retried: 300 failures use up 300 tries, while 2 failures are followed by a third
  // call that succeeds. -12310 ends the loop at its first call. With 0 tries the chunk is not
  // dropped at all and the close still succeeds. 12614 arrives positive already and must keep its
  // sign.
  const std::vector<Case> cases = {
      {-12307, 300, 300, 12307, 300},
      {-12307, 2, 300, 0, 3},
      {-12310, 1, 300, 12310, 1},
      {-12307, 5, 0, 0, 0},
      // A wrapper without its own implementation.
      {12614, 1, 300, 12614, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.answer << " x" << c.times << " tries " << c.tries);
    FileRig rig;
    // A pause of 1 ms keeps the case with 300 tries short.
    CloseConfigs().vtl_client_clean_chunk_retry_period_ms = 1;
    CloseConfigs().vtl_client_clean_chunk_retry_count = c.tries;
    CloseConfigs().vtl_client_op_max_retry = 1;
    const uint32_t fd = rig.Open(kFileOpenReadWrite);
    uint32_t written = 0;
    // Leaves one unsealed chunk behind; without it the close would have nothing to drop and the
    // prepared answers would go unused.
    ASSERT_EQ(rig.rig.client->Append(fd, "abc", 3, &written), 0);
    rig.chunks().AnswerClear(c.answer, c.times);
    EXPECT_EQ(rig.rig.client->CloseFile(fd), c.want);
    EXPECT_EQ(static_cast<int>(rig.chunks().Cleared().size()), c.calls);
    if (c.want != 0) {
      // Still open and usable.
      EXPECT_EQ(rig.StateOf(fd), FILE_STATE_IDLE);
      EXPECT_EQ(rig.rig.client->Append(fd, "de", 2, &written), 0);
    }
  }
  // The configs object is shared across the process, so the changed values are set back.
  CloseConfigs().vtl_client_clean_chunk_retry_count = 300;
  CloseConfigs().vtl_client_clean_chunk_retry_period_ms = 10;
}

// Two closes, one pause apart, both refused: the process stops rather
// than leave the inode held.
void RunOutOfCloses() {
  FileRig rig;
  CloseConfigs().vtl_client_max_close_retry = 2;
  CloseConfigs().vtl_client_op_retry_period_ms = 1;
  const uint32_t fd = rig.Open(kFileOpenReadWrite);
  int closes = 0;
  rig.rig.mds.SetHandler("DealCloseFile",
                         [&closes](const google::protobuf::Message&, google::protobuf::Message* reply) {
                           ++closes;
                           std::fprintf(stderr, "close %d sent\n", closes);
                           // Exit codes 3 and 4 mark the two wrong outcomes: a third close being
                           // sent, and CloseFile returning. Neither prints the abort text the test
                           // looks for, so both make it fail.
                           if (closes > 2) std::_Exit(3);
                           ScriptedMds::SetCode(reply, 12308);
                         });
  rig.rig.client->CloseFile(fd);
  std::_Exit(4);
}

TEST(VtlCloseDeathTest, ClosesRunOutAndTheProcessStops) {
  // In this style gtest starts the test binary afresh for the child instead of only forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TOLM_EXPECT_DEATH_OUTPUT(RunOutOfCloses(),
                           "close 1 sent.*close 2 sent.*tolm (abort|fatal) `!\"Close failed\\. It's may casuse a "
                           "deadlock of inode\\.\"' failed");
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
