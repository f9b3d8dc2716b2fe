/*
 * Puts one inode with given chunks behind the scripted metadata server, then lets a test open it
 * and compare the client's view with the server's stored copy. The File is looked up and read on
 * the client's loop, through OnLoop.
 */
#include "tools/vantrel_standin/client/testing/file_rig.h"

#include <gtest/gtest.h>

#include "mds_client.pb.h"

namespace zelbo::tolm::vantrel::client::test {

FileRig::FileRig(uint32_t chunk_size, std::vector<FileChunkInfo> chunks) : rig(chunk_size) {
  ::vantrel::QueryInodeNoResponse no;
  no.set_inode_no(kIno);
  rig.mds.SetStanding("DealQueryInodeNo", no);
  Inode inode;
  inode.i_no = kIno;
  inode.modify_time = 1700000000;
  inode.chunks = std::move(chunks);
  ::vantrel::MetaInodeInfo info;
  inode.ToProto(&info);
  rig.chunks().ServeClear(true);
  rig.mds.KeepInodes();
  rig.mds.StoreInode(info);
}

uint32_t FileRig::Open(FileOpenMode mode) {
  uint32_t fd = 0;
  const int r = rig.client->OpenFile(NamespaceRig::kFsId, "f", fd, mode);
  EXPECT_EQ(r, 0);
  // EXPECT_EQ does not stop the test, so a failed open reaches the caller as 0.
  return r == 0 ? fd : 0;
}

std::shared_ptr<File> FileRig::FileOf(uint32_t fd) {
  return OnLoop(*rig.client, [&] {
    std::shared_ptr<File> f;
    rig.client->GetOpenedFile(fd, &f);
    return f;
  });
}

Inode FileRig::InodeOf(uint32_t fd) {
  std::shared_ptr<File> f = FileOf(fd);
  return OnLoop(*rig.client, [&] { return f ? f->inode() : Inode{}; });
}

FileState FileRig::StateOf(uint32_t fd) {
  std::shared_ptr<File> f = FileOf(fd);
  // A descriptor with no File reads as closed.
  return OnLoop(*rig.client, [&] { return f ? f->state() : FILE_STATE_CLOSED; });
}

std::vector<FileChunkInfo> FileRig::Stored() {
  ::vantrel::MetaInodeInfo info;
  // An absent inode and one without chunks both give an empty list.
  if (!rig.mds.StoredInode(kIno, &info)) return {};
  Inode inode;
  inode.FromProto(&info);
  return inode.chunks;
}

std::string FileRig::Bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned wraparound makes this repeatable: seed 0 starts at x = 1, steps to 1015568748, and
    // its top byte gives 60.
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace zelbo::tolm::vantrel::client::test
