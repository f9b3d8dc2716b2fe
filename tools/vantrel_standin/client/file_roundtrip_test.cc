// A file written and read back whole through the client's blocking calls:
// the in-memory chunk store and a metadata server that keeps the inode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/vantrel_standin/client/testing/file_rig.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::FileRig;

TEST(VtlFileRoundTrip, TenMiB) {
  FileRig rig;
  constexpr uint32_t kTotal = 10 * FileRig::kMiB;
  const std::string data = FileRig::Bytes(kTotal, 11);
  uint32_t fd = rig.Open(kFileOpenReadWrite);
  // A second read-write open of the inode while the first is open.
  uint32_t other = 0;
  EXPECT_EQ(rig.rig.client->OpenFile(test::NamespaceRig::kFsId, "f", other, kFileOpenReadWrite), 12536);
  const std::vector<uint32_t> sizes = {1, 4095, 333333, FileRig::kMiB + 7, 3 * FileRig::kMiB, 17};
  uint32_t done = 0;
  for (size_t i = 0; done < kTotal; ++i) {
    const uint32_t n = std::min(sizes[i % sizes.size()], kTotal - done);
    uint32_t written = 0;
    ASSERT_EQ(rig.rig.client->Append(fd, data.data() + done, n, &written), 0);
    ASSERT_EQ(written, n);
    done += n;
  }
  ASSERT_EQ(rig.rig.client->CloseFile(fd), 0);

  FileStat stat;
  ASSERT_EQ(rig.rig.client->Stat(test::NamespaceRig::kFsId, "f", stat), 0);
  EXPECT_EQ(stat.file_len, 10485760u);
  // Every chunk is in the server's inode; all but the last sealed at the
  // length they reached (a piece never spans two chunks).
  const auto stored = rig.Stored();
  ASSERT_GE(stored.size(), 3u);
  uint64_t sealed_bytes = 0;
  for (size_t i = 0; i + 1 < stored.size(); ++i) {
    EXPECT_TRUE(stored[i].is_sealed) << i;
    EXPECT_LE(stored[i].len, 4 * FileRig::kMiB) << i;
    sealed_bytes += stored[i].len;
  }
  EXPECT_FALSE(stored.back().is_sealed);
  EXPECT_LT(sealed_bytes, kTotal);

  fd = rig.Open(kFileOpenReadOnly);
  std::string back;
  const std::vector<uint32_t> reads = {7, FileRig::kMiB, 2 * FileRig::kMiB + 1, 4096};
  for (size_t i = 0;; ++i) {
    std::string piece(reads[i % reads.size()], '\0');
    uint32_t n = 0;
    ASSERT_EQ(rig.rig.client->Read(fd, static_cast<uint32_t>(piece.size()), piece.data(), &n), 0);
    if (n == 0) break;
    back.append(piece.data(), n);
  }
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  for (uint32_t offset : {0u, 4 * FileRig::kMiB - 3, 9 * FileRig::kMiB + 12345, kTotal - 1}) {
    std::string piece(100, '\0');
    uint32_t n = 0;
    ASSERT_EQ(rig.rig.client->PRead(fd, offset, 100, piece.data(), &n), 0);
    piece.resize(n);
    EXPECT_TRUE(piece == data.substr(offset, 100)) << offset;
  }
  EXPECT_EQ(rig.rig.client->CloseFile(fd), 0);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
