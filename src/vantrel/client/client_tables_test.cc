#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/client/client/client.h"
#include "vantrel/client/file.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/scripted_file_layer.h"

namespace zelbo::tolm::vantrel::client {
namespace {

// The tables are the loop's; a client that is never started leaves them to
// the test thread.
class ClientTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = Client::CreateInstance("host");
    client_->SetClock([this] { return now_.load(); });
    fs_ = std::make_shared<FileSystem>(1, "fs1", store::cc::PoolInfo{}, client_, nullptr);
  }

  // The file id of a new open of `path`, or the failing code negated.
  int64_t Open(const std::string& path) {
    if (const int r = client_->OpenFilePrepare(path)) return -r;
    Inode inode;
    uint32_t id = 0;
    if (const int r = client_->OpenFileFinish(path, inode, fs_, kFileOpenReadWrite, &id, nullptr)) return -r;
    return id;
  }

  std::atomic<uint64_t> now_{1000000000000ull};
  std::shared_ptr<Client> client_;
  std::shared_ptr<FileSystem> fs_;
};

TEST_F(ClientTablesTest, LowestFreeFileIdIsTakenAndFreedIdsAreReused) {
  EXPECT_EQ(Open("a"), 0);
  EXPECT_EQ(Open("b"), 1);
  EXPECT_EQ(Open("c"), 2);
  EXPECT_EQ(client_->RemoveOpenedFile(1), 0);
  EXPECT_EQ(Open("d"), 1);
  // Closing the top ids and one below lowers the mark; the next open still
  // takes the lowest free id.
  client_->RemoveOpenedFile(2);
  client_->RemoveOpenedFile(0);
  EXPECT_EQ(Open("e"), 0);
  EXPECT_EQ(Open("f"), 2);
  EXPECT_EQ(Open("g"), 3);
  // An id that is not open: nothing changes.
  EXPECT_EQ(client_->RemoveOpenedFile(77), 0);
  EXPECT_EQ(client_->opened_count(), 4u);
  std::shared_ptr<File> f;
  ASSERT_TRUE(client_->GetOpenedFile(1, &f));
  EXPECT_EQ(f->open_mode(), kFileOpenReadWrite);
  EXPECT_FALSE(client_->GetOpenedFile(9, &f));
}

TEST(FileIdAllocatorTest, RangeEndsAtTheLastIdAndFreedIdsComeBackLowestFirst) {
  FileIdAllocator ids(3);  // ids 0-3
  uint32_t id = 0;
  for (uint32_t want = 0; want <= 3; ++want) {
    ASSERT_TRUE(ids.Allocate(&id));
    EXPECT_EQ(id, want);
  }
  EXPECT_FALSE(ids.Allocate(&id));
  ids.Free(2);
  ids.Free(0);
  ids.Free(0);  // twice: harmless
  EXPECT_TRUE(ids.Allocate(&id));
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(ids.Allocate(&id));
  EXPECT_EQ(id, 2u);
  EXPECT_FALSE(ids.Allocate(&id));
  FileIdAllocator full;
  EXPECT_FALSE(full.InUse(FileIdAllocator::kMaxFileId));
  EXPECT_EQ(FileIdAllocator::kMaxFileId, 4294967287u);
}

TEST_F(ClientTablesTest, SamePathWithinFiveSecondsIsOpeningAfterwardsReplaced) {
  struct Case {
    uint64_t later_ns;
    int want;
  };
  const Case cases[] = {{0, 12507}, {4999999999ull, 12507}, {5000000000ull, 0}};
  for (const Case& c : cases) {
    const std::string path = "p" + std::to_string(c.later_ns);
    ASSERT_EQ(client_->OpenFilePrepare(path), 0);
    now_ += c.later_ns;
    EXPECT_EQ(client_->OpenFilePrepare(path), c.want) << c.later_ns;
    EXPECT_EQ(client_->opening_count(), 1u);
    client_->OpenFileAbort(path);
    EXPECT_EQ(client_->opening_count(), 0u);
  }
  // A finish without a prepare entry still opens.
  Inode inode;
  uint32_t id = 99;
  EXPECT_EQ(client_->OpenFileFinish("never-prepared", inode, fs_, kFileOpenReadOnly, &id, nullptr), 0);
  EXPECT_EQ(id, 0u);
}

TEST_F(ClientTablesTest, OpenLimitsAnswerTheirCodesAndLeaveOutputsAlone) {
  client_->set_max_open_files(2);
  EXPECT_EQ(Open("a"), 0);
  ASSERT_EQ(client_->OpenFilePrepare("b"), 0);
  // One open and one in progress fill the limit of two.
  EXPECT_EQ(client_->OpenFilePrepare("c"), 12528);
  Inode inode;
  uint32_t id = 0;
  ASSERT_EQ(client_->OpenFileFinish("b", inode, fs_, kFileOpenReadOnly, &id, nullptr), 0);
  uint32_t untouched = 12345;
  std::weak_ptr<File> file;
  EXPECT_EQ(client_->OpenFileFinish("c", inode, fs_, kFileOpenReadOnly, &untouched, &file), 12531);
  EXPECT_EQ(untouched, 12345u);
  EXPECT_TRUE(file.expired());
  EXPECT_EQ(client_->opened_count(), 2u);
}

TEST_F(ClientTablesTest, MountTableKeepsItsEntryAndReleasesQuietly) {
  auto other = std::make_shared<FileSystem>(1, "fs1", store::cc::PoolInfo{}, client_, nullptr);
  client_->AddMountedFS(1, fs_);
  client_->AddMountedFS(1, other);
  client_->AddMountedFS(7, other);
  std::shared_ptr<FileSystem> got;
  ASSERT_TRUE(client_->GetMountedFS(1, &got));
  EXPECT_EQ(got, fs_);
  EXPECT_EQ(client_->MountedFsIds(), (std::vector<uint32_t>{1, 7}));
  client_->ReleaseFileSystem(3);
  client_->ReleaseFileSystem(1);
  EXPECT_FALSE(client_->GetMountedFS(1, &got));
  EXPECT_EQ(client_->mounted_count(), 1u);
}

TEST(ClientSizeTest, AClientObjectStaysUnderOneMebibyte) {
  EXPECT_LT(sizeof(Client), size_t{1} << 20);
  // Nor does it grow with the id range: a thousand opens and closes of one
  // file keep one id.
  auto client = Client::CreateInstance("host");
  auto fs = std::make_shared<FileSystem>(1, "fs1", store::cc::PoolInfo{}, client, nullptr);
  Inode inode;
  uint32_t id = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(client->OpenFileFinish("x", inode, fs, kFileOpenReadOnly, &id, nullptr), 0);
    ASSERT_EQ(id, 0u);
    client->RemoveOpenedFile(id);
  }
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
