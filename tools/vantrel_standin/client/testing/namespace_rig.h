// The rig of the namespace operations' tests: a client leased from the
// stand-in fs master, the in-memory chunk store, and a mounted file system
// "db" whose routes the test sets (by path prefix, per listing, per inode
// shard) and whose namespace members run the real operations against
// scripted metadata servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "tools/vantrel_standin/client/testing/standin_master.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/fake_mds.h"
#include "vantrel/client/testing/mem_chunk_client_wrapper.h"
#include "vantrel/client/testing/scripted_file_layer.h"
#include "vantrel/common/path_info.h"

namespace zelbo::tolm::vantrel::client::test {

// A file system with scripted routes.
class RoutedFileSystem : public FileSystem {
 public:
  using FileSystem::FileSystem;

  // Routes, from any thread. A path takes the route of its longest
  // matching prefix; none matching: no route.
  void RoutePrefix(const std::string& prefix, const PathInfo& route);
  // What a listing is routed to; nullopt: no route.
  void SetListRoutes(std::optional<std::vector<PathInfo>> routes);
  void RouteInodeShard(uint32_t shard, const PathInfo& route);
  void ClearInodeRoutes();

  std::atomic<int> map_updates{0};
  std::atomic<uint64_t> map_version{1};
  // The next create first fills the loop's start queue, so that its start
  // is refused.
  std::atomic<bool> fill_queue_first{false};

  uint64_t GetFsMapVersion() override { return map_version.load(); }
  int UpdateMapAsync(WaitMapUpdateCtx* ctx) override;
  bool PathMapping(const std::string& path, PathInfo& info) override;
  bool PathMapping(const std::string& path, std::vector<PathInfo>& infos) override;
  bool InodeNumMapping(uint64_t i_no, PathInfo& info) override;

  int CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) override;

 private:
  std::mutex mu_;
  std::map<std::string, PathInfo> prefixes_;
  std::optional<std::vector<PathInfo>> list_routes_;
  std::map<uint32_t, PathInfo> inode_routes_;
};

// Captured records at `severity` whose message holds `text`.
int CountAt(::zelbo::tolm::test::ScopedCapture& capture, const std::string& text, int severity);

// A route to `mds` with the given versions.
PathInfo RouteTo(ScriptedMds& mds, uint32_t mds_id, uint64_t shard_ver, uint64_t map_ver = 21, uint64_t fs_ver = 31);

class NamespaceRig {
 public:
  static constexpr uint32_t kFsId = 7;

  // Starts `mds`, the master and the client, and mounts "db" with every
  // path, every listing and inode shard 5 routed to `mds`; its data pool
  // (id 1) has chunks of `chunk_size` bytes.
  explicit NamespaceRig(uint32_t chunk_size = 0);
  ~NamespaceRig();
  NamespaceRig(const NamespaceRig&) = delete;
  NamespaceRig& operator=(const NamespaceRig&) = delete;

  uint64_t client_id();
  MemChunkClientWrapper& chunks();

  ScriptedMds mds;
  std::unique_ptr<StandinMaster> master;
  std::shared_ptr<Client> client;
  std::shared_ptr<RoutedFileSystem> fs;
};

}  // namespace zelbo::tolm::vantrel::client::test
