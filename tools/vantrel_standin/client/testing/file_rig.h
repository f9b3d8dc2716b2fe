// The rig of the file data path's tests: the namespace rig with a data pool
// of 4 MiB chunks (unless told otherwise), a metadata server that keeps the
// inode of "f" (inode kIno of shard 5, empty at first), and helpers that
// open it, start operations without waiting and look at the open file on
// the loop.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tools/vantrel_standin/client/testing/namespace_rig.h"
#include "vantrel/client/file.h"

namespace zelbo::tolm::vantrel::client::test {

class FileRig {
 public:
  static constexpr uint64_t kIno = (uint64_t{5} << 32) | 9;
  static constexpr uint32_t kMiB = 1u << 20;

  explicit FileRig(uint32_t chunk_size = 4 * kMiB, std::vector<FileChunkInfo> chunks = {});

  // Opens "f": the descriptor, or fails the test's assertion with 0.
  uint32_t Open(FileOpenMode mode);
  std::shared_ptr<File> FileOf(uint32_t fd);
  // A copy of the open file's inode, taken on the loop.
  Inode InodeOf(uint32_t fd);
  FileState StateOf(uint32_t fd);
  // The chunks of the inode as the server keeps it.
  std::vector<FileChunkInfo> Stored();
  MemChunkClientWrapper& chunks() { return rig.chunks(); }

  // Starts `method` of the open file on the loop; the future gives the
  // context's result once it is completed.
  template <typename Ctx>
  std::future<int> Start(uint32_t fd, const std::shared_ptr<Ctx>& ctx,
                         int (File::*method)(const std::shared_ptr<Ctx>&)) {
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> out = done->get_future();
    ctx->client = rig.client;
    ctx->cb = [done](AsyncContext* c, void*) { done->set_value(c->ret); };
    std::shared_ptr<File> file = FileOf(fd);
    OnLoop(*rig.client, [&] { return ((*file).*method)(ctx); });
    return out;
  }

  // `n` bytes that differ from those of another seed.
  static std::string Bytes(size_t n, uint32_t seed);

  NamespaceRig rig;
};

}  // namespace zelbo::tolm::vantrel::client::test
