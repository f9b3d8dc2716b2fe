// Files end to end: the facade, the client, the mounted file system with
// its map from the stand-in fs master, the stand-in's metadata server, and
// chunk I/O at the stand-in chunk store (a pool of 4 MiB chunks).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/configs.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/vantrel_standin/client/testing/file_rig.h"
#include "tools/vantrel_standin/client/testing/namespace_rig.h"
#include "tools/vantrel_standin/client/testing/standin_master.h"
#include "tools/vantrel_standin/standin_fs.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/file.h"
#include "vantrel/client/libvantrelclient.h"
#include "vantrel/client/testing/fresh_settings.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using store::fc::VantrelClient;
constexpr uint32_t kStandinMiB = 1u << 20;
constexpr uint32_t kTenMiB = 10 * kStandinMiB;

std::unique_ptr<tools::chunkstore::StandinChunkStore> StartFourMiBStore() {
  tools::chunkstore::StandinOptions o;
  o.listen = "127.0.0.1:0";
  o.servers = 3;
  o.log = [](std::string_view) {};
  for (auto& pool : o.pools) pool.chunk_size = 4 * kStandinMiB;
  auto store = std::make_unique<tools::chunkstore::StandinChunkStore>(std::move(o));
  EXPECT_EQ(store->Start(), "");
  return store;
}

class VtlFileStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFastSettings();
    auto& c = *ClientConfigs::GetInstance()->configs;
    c.vtl_client_heartbeat_retry_interval_msec = 5000;
    c.vtl_client_op_max_retry = 30;
    // The facade's clients take the settings as they are when it starts.
    c.vtl_client_seal_at_close = SealAtClose();
    cms_ = StartFourMiBStore();
    store::cc::ChunkClientOptions* opts = store::cc::ChunkClientOptions::GetInstance();
    opts->cm_addr_list = {cms_->master_address().as_str()};
    opts->use_brpc = true;
    opts->vantrelclient_use_rdma = false;
    ClientConfigs::GetInstance()->options->fm_addr_list = {master_.addr()};
    ASSERT_EQ(facade_.Init(), 0);
    ASSERT_EQ(facade_.MountFS(1, "fs1"), 1);
    data_ = test::FileRig::Bytes(kTenMiB, 21);
  }
  void TearDown() override { facade_.UnInit(); }
  virtual bool SealAtClose() const { return false; }

  // Appends the file's bytes in uneven calls.
  void AppendAll(VantrelClient& facade, int fd) {
    const std::vector<uint32_t> sizes = {1, 65535, 777777, kStandinMiB + 3, 2 * kStandinMiB, 4097};
    uint32_t done = 0;
    for (size_t i = 0; done < kTenMiB; ++i) {
      const uint32_t n = std::min(sizes[i % sizes.size()], kTenMiB - done);
      ASSERT_EQ(facade.Append(fd, data_.data() + done, n), static_cast<int64_t>(n));
      done += n;
    }
  }
  // Reads the file back sequentially and at a few offsets.
  void ExpectReadsBack(VantrelClient& facade) {
    const int fd = facade.OpenFile(1, "data", store::fc::kFileAuthReadOnly);
    ASSERT_GT(fd, 0);
    std::string back;
    for (;;) {
      std::string piece(kStandinMiB + 11, '\0');
      const int64_t n = facade.Read(fd, piece.size(), piece.data());
      ASSERT_GE(n, 0);
      if (n == 0) break;
      back.append(piece.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(back.size(), data_.size());
    EXPECT_TRUE(back == data_);
    for (uint32_t offset : {0u, 4 * kStandinMiB - 5, 8 * kStandinMiB + 1, kTenMiB - 10}) {
      std::string piece(100, '\0');
      const int64_t n = facade.Pread(fd, offset, 100, piece.data());
      ASSERT_EQ(n, static_cast<int64_t>(std::min<uint32_t>(100, kTenMiB - offset)));
      piece.resize(static_cast<size_t>(n));
      EXPECT_TRUE(piece == data_.substr(offset, piece.size())) << offset;
    }
    EXPECT_EQ(facade.CloseFile(fd), 0);
  }
  uint64_t StatLen(VantrelClient& facade) {
    store::fc::FileStat stat;
    EXPECT_EQ(facade.GetFileStat(1, "data", &stat), 0);
    return stat.file_len;
  }
  // The chunks of the open file as its client holds them.
  std::vector<FileChunkInfo> ChunksOf(VantrelClient& facade, int fd) {
    return test::OnLoop(*facade.client(), [&] {
      std::shared_ptr<File> f;
      facade.client()->GetOpenedFile(static_cast<uint32_t>(fd - 1), &f);
      return f ? f->inode().chunks : std::vector<FileChunkInfo>{};
    });
  }

  // Declared first, so it goes last: the registry this fixture changes is
  // reset once its client is gone.
  test::FreshClientSettings fresh_;
  std::unique_ptr<tools::chunkstore::StandinChunkStore> cms_;
  test::StandinMaster master_;
  VantrelClient facade_;
  std::string data_;
};

TEST_F(VtlFileStandin, TenMiBWrittenInUnevenAppendsReadBackWhole) {
  const int fd = facade_.OpenFile(1, "data", store::fc::kFileAuthReadWrite);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(facade_.OpenFile(1, "data", store::fc::kFileAuthReadWrite), -12536);
  AppendAll(facade_, fd);
  ASSERT_EQ(facade_.CloseFile(fd), 0);
  EXPECT_EQ(StatLen(facade_), 10485760u);
  ExpectReadsBack(facade_);
}

class VtlFileStandinSealAtClose : public VtlFileStandin {
 protected:
  bool SealAtClose() const override { return true; }
};

TEST_F(VtlFileStandinSealAtClose, RecordsEveryChunkSealedAtItsStoreLength) {
  const int fd = facade_.OpenFile(1, "data", store::fc::kFileAuthReadWrite);
  ASSERT_GT(fd, 0);
  AppendAll(facade_, fd);
  ASSERT_EQ(facade_.CloseFile(fd), 0);
  // A read-only open takes the lengths of sealed chunks from the server's
  // inode alone.
  const int ro = facade_.OpenFile(1, "data", store::fc::kFileAuthReadOnly);
  ASSERT_GT(ro, 0);
  const std::vector<FileChunkInfo> chunks = ChunksOf(facade_, ro);
  ASSERT_GE(chunks.size(), 3u);
  uint64_t sum = 0;
  for (const FileChunkInfo& c : chunks) {
    EXPECT_TRUE(c.is_sealed) << c.chunk_id;
    EXPECT_LE(c.len, 4 * kStandinMiB);
    sum += c.len;
  }
  EXPECT_EQ(sum, kTenMiB);
  EXPECT_EQ(facade_.CloseFile(ro), 0);
  ExpectReadsBack(facade_);
}

TEST_F(VtlFileStandin, AWriterGoneWithoutACloseLeavesItsLastChunkForTheNextWriterToSeal) {
  VantrelClient writer;
  ASSERT_EQ(writer.Init(), 0);
  ASSERT_EQ(writer.MountFS(1, "fs1"), 1);
  const int fd = writer.OpenFile(1, "data", store::fc::kFileAuthReadWrite);
  ASSERT_GT(fd, 0);
  AppendAll(writer, fd);
  const std::vector<FileChunkInfo> written = ChunksOf(writer, fd);
  ASSERT_FALSE(written.empty());
  EXPECT_FALSE(written.back().is_sealed);
  const uint32_t writer_id =
      static_cast<uint32_t>(test::OnLoop(*writer.client(), [&] { return writer.client()->lease().client_id; }));
  writer.UnInit();
  // Held until the stand-in lets the silent writer go.
  EXPECT_LT(facade_.OpenFile(1, "data", store::fc::kFileAuthReadWrite), 0);
  ASSERT_TRUE(master_.fs().Expire(writer_id));
  const int next = facade_.OpenFile(1, "data", store::fc::kFileAuthReadWrite);
  ASSERT_GT(next, 0);
  const std::vector<FileChunkInfo> sealed = ChunksOf(facade_, next);
  ASSERT_EQ(sealed.size(), written.size());
  EXPECT_TRUE(sealed.back().is_sealed);
  EXPECT_EQ(facade_.CloseFile(next), 0);
  EXPECT_EQ(StatLen(facade_), 10485760u);
  ExpectReadsBack(facade_);
}

// While a write open waits for the server, the file is renamed and opened
// for writing again under its new name: one mount never holds two writers
// of an inode, so no writer's chunk list overwrites another's.
TEST_F(VtlFileStandin, ARenamedFileGetsNoSecondWriterWhileTheFirstOpenIsAnswered) {
  ASSERT_EQ(facade_.CreateFile(1, "a"), 0);
  ASSERT_TRUE(master_.fs().SetDelay("DealOpenInodeRequest", 500));
  const int64_t opens = master_.fs().CallCount("DealOpenInodeRequest");
  int first = 0;
  std::thread opener([&] { first = facade_.OpenFile(1, "a", store::fc::kFileAuthReadWrite); });
  for (int i = 0; i < 2000 && master_.fs().CallCount("DealOpenInodeRequest") == opens; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(facade_.RenameFile(1, "a", "b"), 0);
  const int second = facade_.OpenFile(1, "b", store::fc::kFileAuthReadWrite);
  opener.join();
  ASSERT_TRUE(master_.fs().SetDelay("DealOpenInodeRequest", 0));
  ASSERT_GT(first, 0);
  EXPECT_EQ(second, -12536);

  // One append through each descriptor granted; every byte is kept.
  const std::vector<std::pair<int, std::string>> writers = {{first, "bytes of the first writer;"},
                                                            {second, "bytes of the second writer;"}};
  std::vector<std::string> written;
  for (const auto& [fd, text] : writers) {
    if (fd <= 0) continue;
    ASSERT_EQ(facade_.Append(fd, text.data(), text.size()), static_cast<int64_t>(text.size()));
    written.push_back(text);
  }
  for (const auto& [fd, text] : writers) {
    if (fd > 0) {
      EXPECT_EQ(facade_.CloseFile(fd), 0);
    }
  }
  const int reader = facade_.OpenFile(1, "b", store::fc::kFileAuthReadOnly);
  ASSERT_GT(reader, 0);
  std::string back(256, '\0');
  const int64_t n = facade_.Read(reader, back.size(), back.data());
  ASSERT_GE(n, 0);
  back.resize(static_cast<size_t>(n));
  for (const std::string& text : written) EXPECT_NE(back.find(text), std::string::npos) << text << " lost: " << back;
  EXPECT_EQ(facade_.CloseFile(reader), 0);
}

TEST_F(VtlFileStandin, FailedChunkWritesAndAServerGoneDuringReadsLoseNothing) {
  const int fd = facade_.OpenFile(1, "data", store::fc::kFileAuthReadWrite);
  ASSERT_GT(fd, 0);
  // Some writes fail at the chunk servers; each failed piece is written
  // again into a fresh chunk after its own chunk is sealed.
  cms_->SetReplyCode("write", 12308, 3);
  AppendAll(facade_, fd);
  ASSERT_EQ(facade_.CloseFile(fd), 0);
  cms_->ClearFaults();
  EXPECT_EQ(StatLen(facade_), 10485760u);
  ASSERT_EQ(cms_->SetServerGone(1, true), "");
  ExpectReadsBack(facade_);
  ASSERT_EQ(cms_->SetServerGone(1, false), "");
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
