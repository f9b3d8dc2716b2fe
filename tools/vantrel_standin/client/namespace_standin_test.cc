// The namespace operations end to end: the facade, the client, the mounted
// file system with its map from the stand-in fs master, the stand-in's
// metadata server, and the data pool opened at the stand-in chunk store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/configs.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"
#include "tools/vantrel_standin/client/testing/namespace_rig.h"
#include "tools/vantrel_standin/client/testing/standin_master.h"
#include "tools/vantrel_standin/standin_fs.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/libvantrelclient.h"
#include "vantrel/client/testing/fresh_settings.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using store::fc::VantrelClient;

class VtlNamespaceStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFastSettings();
    // Map refreshes come from the operations alone, not from heartbeats.
    ClientConfigs::GetInstance()->configs->vtl_client_heartbeat_retry_interval_msec = 5000;
    cms_ = store::cc::test::StartStandin();
    store::cc::ChunkClientOptions* opts = store::cc::ChunkClientOptions::GetInstance();
    opts->cm_addr_list = {cms_->master_address().as_str()};
    opts->use_brpc = true;
    opts->vantrelclient_use_rdma = false;
    ClientConfigs::GetInstance()->options->fm_addr_list = {master_.addr()};
    ASSERT_EQ(facade_.Init(), 0);
    ASSERT_EQ(facade_.MountFS(1, "fs1"), 1);
  }
  void TearDown() override { facade_.UnInit(); }
  int64_t Calls(const std::string& method) { return master_.fs().CallCount(method); }

  // Declared first, so it goes last: the registry this fixture changes is
  // reset once its client is gone.
  test::FreshClientSettings fresh_;
  std::unique_ptr<tools::chunkstore::StandinChunkStore> cms_;
  test::StandinMaster master_;
  VantrelClient facade_;
};

TEST_F(VtlNamespaceStandin, CreateAccessRenameOverAFileStatAndDelete) {
  // The mount opened the data pool at the stand-in chunk store.
  const store::cc::PoolInfo pool = test::OnLoop(*facade_.client(), [this] {
    std::shared_ptr<FileSystem> fs;
    facade_.client()->GetMountedFS(1, &fs);
    return fs ? fs->pool_info() : store::cc::PoolInfo{};
  });
  EXPECT_EQ(pool.pool_id, 1u);
  EXPECT_GT(pool.chunk_size, 0u);
  ASSERT_EQ(facade_.CreateDirectory(1, "/d"), 0);
  ASSERT_EQ(facade_.CreateFile(1, "d/a"), 0);
  ASSERT_EQ(facade_.CreateFile(1, "/d/b/"), 0);
  EXPECT_EQ(facade_.IsExist(1, "d/a"), 0);
  EXPECT_EQ(facade_.IsExist(1, "d"), 0);
  // Over an existing file: it is replaced.
  ASSERT_EQ(facade_.RenameFile(1, "d/a", "d/b"), 0);
  EXPECT_EQ(facade_.IsExist(1, "d/a"), -11002);
  EXPECT_EQ(facade_.IsExist(1, "d/b"), 0);
  store::fc::FileStat stat;
  stat.file_len = 99;
  ASSERT_EQ(facade_.GetFileStat(1, "d/b", &stat), 0);
  EXPECT_EQ(stat.file_len, 0u);
  EXPECT_EQ(facade_.GetFileStat(1, "d/a", &stat), -11002);
  ASSERT_EQ(facade_.DeleteFile(1, "d/b"), 0);
  EXPECT_EQ(facade_.IsExist(1, "d/b"), -11002);
  EXPECT_EQ(facade_.RenameDirectory(1, "d", "e"), 0);
  EXPECT_EQ(facade_.IsExist(1, "e"), 0);
  EXPECT_EQ(facade_.DeleteDirectory(1, "e"), 0);
  EXPECT_EQ(facade_.IsExist(1, "e"), -11002);
  // A bad name never reaches the server.
  const int64_t creates = Calls("DealCreateFileRequest");
  EXPECT_EQ(facade_.CreateFile(1, "x/../y"), -12614);
  EXPECT_EQ(Calls("DealCreateFileRequest"), creates);
}

TEST_F(VtlNamespaceStandin, ListingOf5000EntriesComesBackWholeAndSortedOverTwoPages) {
  ASSERT_EQ(facade_.CreateDirectory(1, "big"), 0);
  ASSERT_EQ(facade_.CreateDirectory(1, "big/sub"), 0);
  constexpr int kFiles = 4999;
  std::vector<std::thread> creators;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    creators.emplace_back([&, t] {
      for (int i = t; i < kFiles; i += 8) {
        if (facade_.CreateFile(1, "big/f" + std::to_string(i)) != 0) ++failures;
      }
    });
  }
  for (std::thread& t : creators) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(facade_.CreateFile(1, "big/sub/inner"), 0);
  const int64_t before = Calls("DealListRequest");
  std::vector<DirEntry> entries;
  // The client's own listing, sorted by name.
  ASSERT_EQ(facade_.client()->ListDir(1, "big", entries), 0);
  EXPECT_EQ(Calls("DealListRequest") - before, 2);
  ASSERT_EQ(entries.size(), 5000u);
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) want.push_back("f" + std::to_string(i));
  want.push_back("sub");
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const DirEntry& e : entries) got.push_back(e.path);
  EXPECT_EQ(got, want);
  // The facade: directories with "/" first, then the files.
  std::vector<std::string> names;
  ASSERT_EQ(facade_.ListDirectory(1, "big", &names), 0);
  ASSERT_EQ(names.size(), 5000u);
  EXPECT_EQ(names.front(), "sub/");
}

TEST_F(VtlNamespaceStandin, FileHeldReadWriteByAnotherClient) {
  VantrelClient other;
  ASSERT_EQ(other.Init(), 0);
  ASSERT_EQ(other.MountFS(1, "fs1"), 1);
  const int fd = facade_.OpenFile(1, "held", store::fc::kFileAuthReadWrite);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(other.OpenFile(1, "held", store::fc::kFileAuthReadWrite), -12505);
  // Reading is not refused.
  EXPECT_GT(other.OpenFile(1, "held", store::fc::kFileAuthReadOnly), 0);
  other.UnInit();
}

TEST_F(VtlNamespaceStandin, ReshardRefreshesTheMapOnceAndTheOperationSucceeds) {
  ASSERT_EQ(facade_.CreateFile(1, "before"), 0);
  const int64_t maps = Calls("DealGetFSMapRequest");
  const int64_t creates = Calls("DealCreateFileRequest");
  ASSERT_EQ(master_.fs().Reshard("fs1"), "");
  EXPECT_EQ(facade_.CreateFile(1, "after"), 0);
  EXPECT_EQ(Calls("DealGetFSMapRequest") - maps, 1);
  // The first request got 12613, the second went through.
  EXPECT_EQ(Calls("DealCreateFileRequest") - creates, 2);
  EXPECT_EQ(facade_.IsExist(1, "after"), 0);
  EXPECT_EQ(Calls("DealGetFSMapRequest") - maps, 1);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
