#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/death.h"
#include "common/testing/log_capture.h"
#include "config/configs.h"
#include "tools/vantrel_standin/client/testing/namespace_rig.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/file.h"
#include "vantrel/client/namespace_ops.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::CountAt;
using test::NamespaceRig;
using test::ScopedLogLevel;
using test::ScriptedMds;
using ::zelbo::tolm::test::ScopedCapture;
constexpr uint32_t kOpenFs = NamespaceRig::kFsId;
// An inode of shard 5, which the rig routes.
constexpr uint64_t kIno = (uint64_t{5} << 32) | 9;

::vantrel::QueryInodeNoResponse InodeNo(uint64_t i_no) {
  ::vantrel::QueryInodeNoResponse reply;
  reply.set_inode_no(i_no);
  return reply;
}

::vantrel::OpenInodeResponse OpenReply(uint64_t i_no, uint64_t mtime, std::vector<FileChunkInfo> chunks) {
  Inode inode;
  inode.i_no = i_no;
  inode.modify_time = mtime;
  inode.chunks = std::move(chunks);
  ::vantrel::OpenInodeResponse reply;
  inode.ToProto(reply.mutable_inode_info());
  return reply;
}

class VtlOpenStat : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.mds.SetStanding("DealQueryInodeNo", InodeNo(kIno));
    rig_.mds.SetStanding("DealOpenInode", OpenReply(kIno, 1700000123, {{41, 100, true}}));
  }
  std::shared_ptr<File> FileOf(uint32_t fd) {
    return test::OnLoop(*rig_.client, [&] {
      std::shared_ptr<File> f;
      rig_.client->GetOpenedFile(fd, &f);
      return f;
    });
  }
  size_t Opening() {
    return test::OnLoop(*rig_.client, [&] { return rig_.client->opening_count(); });
  }

  NamespaceRig rig_;
};

TEST_F(VtlOpenStat, RwOpenOfMissingFile) {
  ScopedLogLevel debug(0);
  ScopedCapture capture;
  rig_.mds.PushCode("DealQueryInodeNo", 12625);
  uint32_t fd = 99;
  ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "/new", fd, kFileOpenReadWrite), 0);
  EXPECT_EQ(rig_.mds.Methods(),
            (std::vector<std::string>{"DealQueryInodeNo", "DealCreateFile", "DealQueryInodeNo", "DealOpenInode"}));
  // The first query's miss is expected: no warning for it.
  EXPECT_EQ(CountAt(capture, "Call MDS interface 'DealQueryInodeNo'", 3), 0);
  const auto requests = rig_.mds.Requests();
  EXPECT_EQ(requests[1].As<::vantrel::CreateFileRequest>().path(), "db/new");
  const auto& open = requests[3].As<::vantrel::OpenInodeRequest>();
  EXPECT_EQ(open.i_no(), kIno);
  EXPECT_EQ(open.mode(), ::vantrel::MODE_RW);
  // The inode's own shard: its route, its type.
  EXPECT_EQ(requests[3].info.mds_id(), 2u);
  EXPECT_EQ(requests[3].info.shard_ver().type(), ::vantrel::INODE_SHARD_VERSION);
  EXPECT_EQ(requests[3].info.shard_ver().ver(), 12u);
  EXPECT_EQ(requests[3].info.client_id(), rig_.client_id());
  std::shared_ptr<File> file = FileOf(fd);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->open_mode(), kFileOpenReadWrite);
  EXPECT_EQ(file->inode().i_no, kIno);
  EXPECT_EQ(file->GetFileLength(), 100u);
  EXPECT_EQ(file->fs(), rig_.fs);
  EXPECT_EQ(Opening(), 0u);
  EXPECT_EQ(CountAt(capture, "Open file: db/new finished. inode:Inode(i_no=" + std::to_string(kIno), 2), 1);
}

TEST_F(VtlOpenStat, CreateOfAFileThatAppearedMeanwhileGoesOn) {
  rig_.mds.PushCode("DealQueryInodeNo", 12625);
  rig_.mds.PushCode("DealCreateFile", 12618);
  uint32_t fd = 0;
  ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, kFileOpenReadWrite), 0);
  EXPECT_EQ(rig_.mds.Methods(),
            (std::vector<std::string>{"DealQueryInodeNo", "DealCreateFile", "DealQueryInodeNo", "DealOpenInode"}));
}

TEST_F(VtlOpenStat, FailuresBeforeTheInodeIsOpenedSendNoClose) {
  struct Row {
    const char* what;
    FileOpenMode mode;
    const char* method;  // scripted to fail
    int code;
    std::vector<std::string> sent;
  };
  const Row rows[] = {
      {"read-only open of a missing file", kFileOpenReadOnly, "DealQueryInodeNo", 12625, {"DealQueryInodeNo"}},
      {"create refused", kFileOpenReadWrite, "DealCreateFile", 12627, {"DealQueryInodeNo", "DealCreateFile"}},
      {"open refused by the server", kFileOpenReadWrite, "DealOpenInode", 12614, {"DealQueryInodeNo", "DealOpenInode"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rig_.mds.ClearLog();
    if (std::string(row.method) == "DealCreateFile") rig_.mds.PushCode("DealQueryInodeNo", 12625);
    rig_.mds.PushCode(row.method, row.code);
    uint32_t fd = 77;
    EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, row.mode), row.code);
    EXPECT_EQ(rig_.mds.Methods(), row.sent);
    EXPECT_EQ(Opening(), 0u);
    EXPECT_EQ(test::OnLoop(*rig_.client, [&] { return rig_.client->opened_count(); }), 0u);
  }
}

// The call failed: the server may have opened the inode, so it is closed
// (mode as asked) before the attempt ends; answers that say there is
// nothing to close count as closed.
TEST_F(VtlOpenStat, FailedOpenCallClosesTheInodeFirst) {
  for (int close_answer : {0, 12636, 12653}) {
    SCOPED_TRACE(close_answer);
    rig_.mds.ClearLog();
    rig_.mds.PushCode("DealOpenInode", 12308);
    rig_.mds.PushCode("DealCloseFile", close_answer);
    uint32_t fd = 0;
    // 12308 is retried: the second attempt opens.
    ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, kFileOpenReadOnly), 0);
    EXPECT_EQ(rig_.mds.Methods(), (std::vector<std::string>{"DealQueryInodeNo", "DealOpenInode", "DealCloseFile",
                                                            "DealQueryInodeNo", "DealOpenInode"}));
    const auto closes = rig_.mds.Requests("DealCloseFile");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].As<::vantrel::CloseFileRequest>().inode_no(), kIno);
    EXPECT_EQ(closes[0].As<::vantrel::CloseFileRequest>().mode(), ::vantrel::MODE_RO);
    EXPECT_EQ(closes[0].info.shard_ver().type(), ::vantrel::INODE_SHARD_VERSION);
  }
}

// The close routes the inode again first; when the map has no route for it
// then, the open's route is kept.
TEST_F(VtlOpenStat, CloseAfterAFailedOpenRoutesAgain) {
  ScriptedMds other;
  ASSERT_EQ(other.Start(), 0);
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved);
    rig_.mds.ClearLog();
    rig_.fs->RouteInodeShard(5, test::RouteTo(rig_.mds, 2, 12));
    // The map changes while the open is answered 12308.
    rig_.mds.SetHandler("DealOpenInode", [&](const google::protobuf::Message&, google::protobuf::Message* reply) {
      ScriptedMds::SetCode(reply, 12308);
      if (moved) {
        rig_.fs->RouteInodeShard(5, test::RouteTo(other, 3, 13));
      } else {
        rig_.fs->ClearInodeRoutes();
      }
    });
    ClientConfigs::GetInstance()->configs->vtl_client_op_max_retry = 1;
    uint32_t fd = 0;
    EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, kFileOpenReadWrite), 12308);
    ScriptedMds& closer = moved ? other : rig_.mds;
    ASSERT_EQ(closer.Count("DealCloseFile"), 1);
    EXPECT_EQ(closer.Requests("DealCloseFile")[0].info.mds_id(), moved ? 3u : 2u);
    EXPECT_EQ((moved ? rig_.mds : other).Count("DealCloseFile"), 0);
    other.ClearLog();
  }
}

TEST_F(VtlOpenStat, SealOrQueryFailureClosesTheInode) {
  rig_.mds.SetStanding("DealOpenInode", OpenReply(kIno, 5, {{41, 100, true}, {42, 10, false}}));
  // The chunk store refuses chunk 42: the seal (read-write) or the query
  // (read-only) fails; one attempt only.
  ClientConfigs::GetInstance()->configs->vtl_client_op_max_retry = 1;
  rig_.chunks().PutChunk(42, std::string(10, 'x'), false);
  rig_.chunks().Answer(test::MemChunkClientWrapper::kSeal, 42, -12310);
  rig_.chunks().Answer(test::MemChunkClientWrapper::kQuery, 42, -12310);
  for (FileOpenMode mode : {kFileOpenReadWrite, kFileOpenReadOnly}) {
    SCOPED_TRACE(mode);
    rig_.mds.ClearLog();
    uint32_t fd = 0;
    EXPECT_NE(rig_.client->OpenFile(kOpenFs, "f", fd, mode), 0);
    EXPECT_EQ(rig_.mds.Methods(), (std::vector<std::string>{"DealQueryInodeNo", "DealOpenInode", "DealCloseFile"}));
    EXPECT_EQ(Opening(), 0u);
  }
}

TEST_F(VtlOpenStat, RwOpenSealsUnsealedChunksAndRoOpenQueriesThem) {
  rig_.chunks().PutChunk(42, std::string(300, 'x'), false);
  rig_.mds.SetStanding("DealOpenInode", OpenReply(kIno, 5, {{41, 100, true}, {42, 10, false}}));
  uint32_t ro = 0;
  ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "f", ro, kFileOpenReadOnly), 0);
  std::shared_ptr<File> file = FileOf(ro);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetFileLength(), 400u);
  EXPECT_FALSE(file->inode().chunks[1].is_sealed);
  uint32_t rw = 0;
  ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "g", rw, kFileOpenReadWrite), 0);
  file = FileOf(rw);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->inode().chunks[1].is_sealed);
  test::MemChunkClientWrapper::Chunk chunk;
  ASSERT_TRUE(rig_.chunks().GetChunk(42, &chunk));
  EXPECT_TRUE(chunk.sealed);
  EXPECT_EQ(rig_.mds.Count("DealCloseFile"), 0);
}

// One mount holds an inode read-write at most once: the second read-write
// open is refused before anything goes to the inode's server, and leaves
// no open in progress; read-only opens are not limited.
TEST_F(VtlOpenStat, SecondReadWriteOpenInOneMount) {
  ScopedCapture capture;
  uint32_t first = 0;
  ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "f", first, kFileOpenReadWrite), 0);
  EXPECT_EQ(test::OnLoop(*rig_.client, [&] { return rig_.fs->GetInodeRWRefCount(kIno); }), 1u);
  rig_.mds.ClearLog();
  uint32_t second = 77;
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "/f/", second, kFileOpenReadWrite), 12536);
  EXPECT_EQ(rig_.mds.Methods(), (std::vector<std::string>{"DealQueryInodeNo"}));
  EXPECT_EQ(Opening(), 0u);
  EXPECT_EQ(CountAt(capture, "Inode(id:" + std::to_string(kIno) + ") is already opened with RW mode.", 3), 1);
  uint32_t ro = 0;
  ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "f", ro, kFileOpenReadOnly), 0);
  EXPECT_NE(ro, first);
  const auto counts = test::OnLoop(*rig_.client, [&] { return rig_.fs->opened_inodes().at(kIno); });
  EXPECT_EQ(counts.rw_ref, 1u);
  EXPECT_EQ(counts.ro_ref, 1u);
  // A stat is no open.
  FileStat stat;
  ASSERT_EQ(rig_.client->Stat(kOpenFs, "f", stat), 0);
  EXPECT_EQ(test::OnLoop(*rig_.client, [&] { return rig_.fs->opened_inodes().at(kIno).ro_ref; }), 1u);
}

// A write open counts the inode when it checks it, before it waits for the
// inode's server: a second write open of the same inode under another name
// (after a rename) is refused meanwhile. An open that fails after the check
// gives the count back.
TEST_F(VtlOpenStat, AWriteOpenCountsTheInodeBeforeItWaitsForTheServer) {
  rig_.mds.Push("DealOpenInode", OpenReply(kIno, 5, {}), 400);
  uint32_t first = 0;
  int first_r = -1;
  std::thread opener([&] { first_r = rig_.client->OpenFile(kOpenFs, "old", first, kFileOpenReadWrite); });
  for (int i = 0; i < 2000 && rig_.mds.Count("DealOpenInode") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint32_t second = 77;
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "new", second, kFileOpenReadWrite), 12536);
  EXPECT_EQ(rig_.mds.Count("DealOpenInode"), 1);
  uint32_t ro = 0;
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "new", ro, kFileOpenReadOnly), 0) << "readers are not held back";
  opener.join();
  ASSERT_EQ(first_r, 0);
  ASSERT_EQ(rig_.client->CloseFile(first), 0);
  ASSERT_EQ(rig_.client->CloseFile(ro), 0);

  // Failures after the check, with one attempt each: the count goes back.
  ClientConfigs::GetInstance()->configs->vtl_client_op_max_retry = 1;
  rig_.mds.PushCode("DealOpenInode", 12614);
  uint32_t fd = 0;
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "new", fd, kFileOpenReadWrite), 12614);
  rig_.mds.PushCode("DealOpenInode", 12308);
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "new", fd, kFileOpenReadWrite), 12308);
  EXPECT_TRUE(test::OnLoop(*rig_.client, [&] { return rig_.fs->opened_inodes().empty(); }));
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "new", fd, kFileOpenReadWrite), 0);
  EXPECT_EQ(test::OnLoop(*rig_.client, [&] { return rig_.fs->GetInodeRWRefCount(kIno); }), 1u);
}

// The server answers a write open 12628 while this mount holds no writer
// of the inode: either another client writes it, or the server still holds
// it for this client from an open whose answer was lost (the RPC layer sent
// the request again). One close of this client's hold tells which: a hold
// given back is opened again, a hold that was not this client's ends the
// open with 12628.
TEST_F(VtlOpenStat, AWriteOpenRefusedByTheServerGivesBackAHoldOfItsOwn) {
  struct Row {
    int close_answer;
    int want;
    std::vector<std::string> sent;
  };
  const Row rows[] = {
      {0, 0, {"DealQueryInodeNo", "DealOpenInode", "DealCloseFile", "DealOpenInode"}},
      {12653, 12628, {"DealQueryInodeNo", "DealOpenInode", "DealCloseFile"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.close_answer);
    rig_.mds.ClearLog();
    rig_.mds.PushCode("DealOpenInode", 12628);
    rig_.mds.PushCode("DealCloseFile", row.close_answer);
    uint32_t fd = 0;
    EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, kFileOpenReadWrite), row.want);
    EXPECT_EQ(rig_.mds.Methods(), row.sent);
    const auto closes = rig_.mds.Requests("DealCloseFile");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].As<::vantrel::CloseFileRequest>().inode_no(), kIno);
    EXPECT_EQ(closes[0].As<::vantrel::CloseFileRequest>().mode(), ::vantrel::MODE_RW);
    EXPECT_EQ(Opening(), 0u);
    if (row.want == 0) ASSERT_EQ(rig_.client->CloseFile(fd), 0);
    EXPECT_TRUE(test::OnLoop(*rig_.client, [&] { return rig_.fs->opened_inodes().empty(); }));
  }
}

TEST_F(VtlOpenStat, OtherModesAreRefused) {
  uint32_t fd = 0;
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, kFileOpenQuery), 12614);
  EXPECT_TRUE(rig_.mds.Requests().empty());
}

// A zero limit still sends one close: the server's lock must go back.
TEST_F(VtlOpenStat, CloseRetryLimitZeroStillSendsOneClose) {
  ClientConfigs::GetInstance()->configs->vtl_client_max_close_retry = 0;
  rig_.mds.PushCode("DealOpenInode", 12308);
  uint32_t fd = 0;
  ASSERT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, kFileOpenReadWrite), 0);
  EXPECT_EQ(rig_.mds.Count("DealCloseFile"), 1);
}

// Three closes, one pause apart, all failing: the process stops rather
// than leave the inode's lock held.
void RunOutOfCloses() {
  NamespaceRig rig;
  auto& configs = *ClientConfigs::GetInstance()->configs;
  configs.vtl_client_max_close_retry = 3;
  configs.vtl_client_op_retry_period_ms = 1;
  rig.mds.SetStanding("DealQueryInodeNo", InodeNo(kIno));
  rig.mds.SetStandingCode("DealOpenInode", 12308);
  int closes = 0;
  rig.mds.SetHandler("DealCloseFile", [&closes](const google::protobuf::Message&, google::protobuf::Message* reply) {
    ++closes;
    std::fprintf(stderr, "close %d sent\n", closes);
    // A fourth close would mean the limit was not kept.
    if (closes > 3) std::_Exit(3);
    ScriptedMds::SetCode(reply, 12610);
  });
  uint32_t fd = 0;
  rig.client->OpenFile(kOpenFs, "f", fd, kFileOpenReadWrite);
  std::_Exit(4);
}

TEST(VtlOpenStatDeathTest, ClosesRunOutAndTheProcessStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TOLM_EXPECT_DEATH_OUTPUT(RunOutOfCloses(),
                           "close 1 sent.*close 2 sent.*close 3 sent.*tolm (abort|fatal) `!\"Inode lock may be "
                           "legacied\\.\"' failed");
}

TEST_F(VtlOpenStat, StatSumsTheChunksAfterQueryingTheUnsealedOnes) {
  ScopedLogLevel debug(0);
  rig_.chunks().PutChunk(42, std::string(300, 'x'), false);
  rig_.mds.SetStanding("DealOpenInode", OpenReply(kIno, 1700000123, {{41, 100, true}, {42, 10, false}}));
  FileStat stat;
  ASSERT_EQ(rig_.client->Stat(kOpenFs, "f", stat), 0);
  EXPECT_EQ(stat.file_len, 400u);
  EXPECT_EQ(stat.modify_time, 1700000123u);
  EXPECT_EQ(rig_.mds.Methods(), (std::vector<std::string>{"DealQueryInodeNo", "DealOpenInode"}));
  EXPECT_EQ(rig_.mds.Requests("DealOpenInode")[0].As<::vantrel::OpenInodeRequest>().mode(), ::vantrel::MODE_QUERY);
  // Past 2^32 the length wraps.
  rig_.mds.SetStanding("DealOpenInode", OpenReply(kIno, 3, {{41, 0xFFFFFF00u, true}, {43, 0x200, true}}));
  ASSERT_EQ(rig_.client->Stat(kOpenFs, "f", stat), 0);
  EXPECT_EQ(stat.file_len, 0x100u);
  EXPECT_EQ(rig_.mds.Count("DealCloseFile"), 0);
  // A stat's failed query is not quiet.
  ScopedCapture capture;
  rig_.mds.PushCode("DealQueryInodeNo", 12625);
  EXPECT_EQ(rig_.client->Stat(kOpenFs, "none", stat), 12625);
  EXPECT_EQ(CountAt(capture,
                    "Call MDS interface 'DealQueryInodeNo' on host:'" + rig_.mds.addr() + "' failed with r=12625.", 3),
            1);
}

TEST_F(VtlOpenStat, InodeWithoutShardEndsWith12532) {
  rig_.fs->ClearInodeRoutes();
  uint32_t fd = 0;
  FileStat stat;
  EXPECT_EQ(rig_.client->OpenFile(kOpenFs, "f", fd, kFileOpenReadWrite), 12532);
  EXPECT_EQ(rig_.client->Stat(kOpenFs, "f", stat), 12532);
  EXPECT_EQ(rig_.mds.Count("DealOpenInode"), 0);
  EXPECT_EQ(Opening(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
