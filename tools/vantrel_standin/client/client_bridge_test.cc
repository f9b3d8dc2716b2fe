#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "tools/vantrel_standin/client/testing/standin_master.h"
#include "tools/vantrel_standin/standin_fs.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/testing/scripted_file_layer.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::OnLoop;

// A client leased from a stand-in master, with fs1 (id 1) mounted over the
// scripted file layer.
class ClientBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = test::StartClient({master_.addr()});
    ASSERT_EQ(client_->state().load(), Client::kStateClientIdApplied);
    uint32_t id = 0;
    ASSERT_EQ(client_->MountFS("fs1", id), 0);
    ASSERT_EQ(id, 1u);
    // The scripted file system can be fetched only after the mount, which is what creates it.
    fs_ = layer_.Fs(1);
    ASSERT_TRUE(fs_);
  }
  void TearDown() override {
    // Some tests have already stopped the client themselves, so Stop has to accept a second call.
    if (client_) client_->Stop();
  }

  // Members are destroyed in reverse order, so the layer and the master outlive the client
  // reference held here.
  test::ScriptedLayer layer_;
  test::StandinMaster master_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<test::ScriptedFileSystem> fs_;
};

TEST_F(ClientBridgeTest, UnmountedFsIdAndUnopenedFileFailOnTheLoopAndResetOutputs) {
  tolm::test::ScopedCapture capture;
  const int ops_before = fs_->ops.load();
  FileStat stat;
  stat.file_len = 7;
  stat.modify_time = 9;
  EXPECT_EQ(client_->Stat(5, "fs1/a", stat), 12504);
  EXPECT_EQ(stat.file_len, 0u);
  EXPECT_EQ(stat.modify_time, 0u);
  std::vector<DirEntry> entries(2);
  EXPECT_EQ(client_->ListDir(5, "fs1", entries), 12504);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(fs_->ops.load(), ops_before);  // nothing reached a file system
  uint32_t offset = 5;
  EXPECT_EQ(client_->Tell(3, offset), 12506);
  EXPECT_EQ(offset, 0u);
  uint32_t read = 5;
  char buf[4];
  EXPECT_EQ(client_->Read(3, 4, buf, &read), 12506);
  EXPECT_EQ(read, 0u);
  // Two calls used file system 5 and two used file 3, so each warning is expected exactly twice.
  int fs_warnings = 0, file_warnings = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find("No mounted filesystem with id=5 found!") != std::string::npos) ++fs_warnings;
    if (r.message.find("No opened file with file_id=3 found!") != std::string::npos) ++file_warnings;
  }
  EXPECT_EQ(fs_warnings, 2);
  EXPECT_EQ(file_warnings, 2);
}

TEST_F(ClientBridgeTest, FullCallerQueueAnswersBusyAtOnceWithOutputsUntouched) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> held;
  // The loop is held by one job; 512 more fill the callers' queue.
  ASSERT_TRUE(client_->work_queue()->SubmitJob(
      [gate, &held] {
        held.set_value();
        gate.wait();
      },
      kJobPrio1));
  // Waiting until the job runs means it has left the queue; otherwise it would take one of the
  // places counted below.
  held.get_future().wait();
  int queued = 0;
  while (client_->work_queue()->SubmitJob([] {}, kJobPrio1)) ++queued;
  EXPECT_EQ(queued, 512);
  FileStat stat;
  stat.file_len = 7;
  std::vector<DirEntry> entries(1);
  // The loop stays blocked until the gate opens, so a call that waited for it would hang here; the
  // time limit shows that both were refused without waiting.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->Stat(1, "fs1/a", stat), 12530);
  EXPECT_EQ(client_->ListDir(1, "fs1", entries), 12530);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Unlike a failure on the loop, which resets the outputs, a refusal at the queue leaves the
  // seeded 7 and the single entry as they were.
  EXPECT_EQ(stat.file_len, 7u);
  EXPECT_EQ(entries.size(), 1u);
  release.set_value();
  // Once drained, calls go through again.
  fs_->AddFile("fs1/a", "abc");
  // The 512 queued jobs may still be draining after the release, so 12530 is retried and any other
  // code ends the loop.
  int r = 0;
  while ((r = client_->Stat(1, "fs1/a", stat)) == 12530) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(stat.file_len, 3u);
}

TEST_F(ClientBridgeTest, ListingReplacesTheVectorAndAccessMayGoWithoutAnOutput) {
  fs_->SetListing({{::vantrel::FSMetaType(1), "fs1/a"}, {::vantrel::FSMetaType(0), "fs1/b"}});
  // Three old entries against a listing of two show that the vector is replaced, neither appended
  // to nor partly overwritten.
  std::vector<DirEntry> entries(3);
  entries[0].path = "stale";
  ASSERT_EQ(client_->ListDir(1, "fs1", entries), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "fs1/a");
  EXPECT_EQ(entries[1].path, "fs1/b");
  fs_->AddFile("fs1/x");
  bool exist = false;
  EXPECT_EQ(client_->Access(1, "fs1/x", &exist), 0);
  EXPECT_TRUE(exist);
  EXPECT_EQ(client_->Access(1, "fs1/x", nullptr), 0);
  // `exist` is still true from the earlier call, so the false below must have been written by this
  // one. A missing file is an answer with code 0, not an error.
  EXPECT_EQ(client_->Access(1, "fs1/y", &exist), 0);
  EXPECT_FALSE(exist);
}

TEST_F(ClientBridgeTest, SeekTellReadAndPositionalReadOnAnOpenFile) {
  fs_->AddFile("fs1/f", "0123456789");
  uint32_t fid = 99;
  ASSERT_EQ(client_->OpenFile(1, "fs1/f", fid, kFileOpenReadOnly), 0);
  // File ids start at 0, so 0 is a valid id and cannot serve as a "not open" mark.
  EXPECT_EQ(fid, 0u);
  ASSERT_EQ(client_->Seek(fid, 4), 0);
  uint32_t offset = 0;
  ASSERT_EQ(client_->Tell(static_cast<int32_t>(fid), offset), 0);
  EXPECT_EQ(offset, 4u);
  char buf[8] = {};
  uint32_t n = 0;
  // Reading 3 bytes from offset 4 yields "456" and moves the position to 4 + 3 = 7.
  ASSERT_EQ(client_->Read(fid, 3, buf, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(buf, 3), "456");
  ASSERT_EQ(client_->Tell(static_cast<int32_t>(fid), offset), 0);
  EXPECT_EQ(offset, 7u);
  // The positional read takes its own offset, 1, and length, 2, hence "12"; its count output may
  // be null.
  ASSERT_EQ(client_->PRead(fid, 1, 2, buf, nullptr), 0);
  EXPECT_EQ(std::string(buf, 2), "12");
  uint32_t written = 0;
  ASSERT_EQ(client_->Append(fid, "ab", 2, &written), 0);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(*fs_->Data("fs1/f"), "0123456789ab");
  // Unmounting with the file open is refused and the mount stays.
  EXPECT_EQ(client_->UnMountFS(1), 12505);
  EXPECT_EQ(OnLoop(*client_, [&] { return client_->mounted_count(); }), 1u);
  ASSERT_EQ(client_->CloseFile(fid), 0);
  // Closing drops the id, so a second close gets the same 12506 as a file that was never opened.
  // With no file left open, the unmount then succeeds.
  EXPECT_EQ(client_->CloseFile(fid), 12506);
  EXPECT_EQ(client_->UnMountFS(1), 0);
  EXPECT_EQ(OnLoop(*client_, [&] { return client_->mounted_count(); }), 0u);
}

TEST_F(ClientBridgeTest, StopCompletesWaitingCallsAndRefusesLaterOnes) {
  fs_->hold_opens = true;
  // OpenFile blocks its caller while opens are held, so it runs on another thread and leaves this
  // one free to call Stop.
  auto waiting = std::async(std::launch::async, [&] {
    uint32_t fid = 77;
    const int r = client_->OpenFile(1, "fs1/held", fid, kFileOpenReadWrite);
    return std::make_pair(r, fid);
  });
  while (fs_->ops.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A timeout here proves that the call is really waiting, so its later completion can only come
  // from the stop.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  client_->Stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [r, fid] = waiting.get();
  EXPECT_EQ(r, 12529);
  FileStat stat;
  EXPECT_EQ(client_->Stat(1, "fs1/a", stat), 12529);
  uint32_t id = 0;
  EXPECT_EQ(client_->MountFS("fs2", id), 12529);
  (void)fid;
}

// A stop empties the client's tables: a file system that keeps a call
// (which holds the client) is no longer kept by the client in turn.
TEST_F(ClientBridgeTest, AStopLetsGoOfTheMountedFileSystems) {
  // The count includes the fixture's own reference, so the test compares before and after: exactly
  // one, the client's, must go.
  const long before = fs_.use_count();
  client_->Stop();
  EXPECT_EQ(fs_.use_count(), before - 1);
}

// Mounting against the stand-in: the fs master names the file system, the
// chunk store opens its pool, the map loads.
TEST_F(ClientBridgeTest, MountingANameTwiceKeepsOneEntryWithTheSameId) {
  uint32_t again = 0;
  ASSERT_EQ(client_->MountFS("fs1", again), 0);
  EXPECT_EQ(again, 1u);
  // One file system was made in SetUp and one by this second mount; the check on `kept` shows that
  // the table still holds the first.
  EXPECT_EQ(layer_.made(), 2);  // the whole mount ran again
  std::shared_ptr<FileSystem> kept;
  EXPECT_TRUE(OnLoop(*client_, [&] { return client_->GetMountedFS(1, &kept); }));
  EXPECT_EQ(kept, fs_);
  EXPECT_EQ(OnLoop(*client_, [&] { return client_->mounted_count(); }), 1u);
  uint32_t id = 0;
  EXPECT_EQ(client_->MountFS("nosuch", id), 11002);
  FsInfo info;
  // fs2 was never mounted: its information can be fetched by name alone.
  ASSERT_EQ(client_->GetFsInfo("fs2", &info), 0);
  EXPECT_EQ(info.fsid, 2u);
  EXPECT_EQ(info.data_pool, 2u);
}

TEST(ClientMountTest, AMapLoadThatKeepsFailingLeavesTheTableAndReturnsItsCode) {
  test::ScriptedLayer layer;
  test::StandinMaster master;
  Client::FileSystemFactory failing = [&](const FileSystemParams& p) {
    // Each mount attempt gets a file system whose map load is scripted to fail with this code.
    auto fs = std::make_shared<test::ScriptedFileSystem>(p.fs_id, p.fs_name, p.pool_info, p.client, p.cc);
    fs->map_code = 12308;
    return fs;
  };
  Client::SetFileLayerForTest(failing, nullptr);
  auto client = test::StartClient({master.addr()});
  ASSERT_EQ(client->state().load(), Client::kStateClientIdApplied);
  uint32_t id = 42;
  EXPECT_EQ(client->MountFS("fs1", id), 12308);
  // A failed mount leaves the caller's id at 42 and adds no entry to the table.
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(OnLoop(*client, [&] { return client->mounted_count(); }), 0u);
  // A refusal that is not retried ends the mount at its first attempt.
  Client::SetFileLayerForTest(
      [](const FileSystemParams& p) {
        auto fs = std::make_shared<test::ScriptedFileSystem>(p.fs_id, p.fs_name, p.pool_info, p.client, p.cc);
        fs->map_code = 12602;
        return fs;
      },
      nullptr);
  // The factory was swapped while the client was running, and the new code shows that this mount
  // already used it.
  EXPECT_EQ(client->MountFS("fs1", id), 12602);
  EXPECT_EQ(OnLoop(*client, [&] { return client->mounted_count(); }), 0u);
  // There is no fixture here, so the test has to stop its client itself.
  client->Stop();
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
