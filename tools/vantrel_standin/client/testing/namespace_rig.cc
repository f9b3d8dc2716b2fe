#include "tools/vantrel_standin/client/testing/namespace_rig.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "config/configs.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/namespace_ops.h"

namespace zelbo::tolm::vantrel::client::test {

void RoutedFileSystem::RoutePrefix(const std::string& prefix, const PathInfo& route) {
  std::lock_guard<std::mutex> l(mu_);
  prefixes_[prefix] = route;
}

void RoutedFileSystem::SetListRoutes(std::optional<std::vector<PathInfo>> routes) {
  std::lock_guard<std::mutex> l(mu_);
  list_routes_ = std::move(routes);
}

void RoutedFileSystem::RouteInodeShard(uint32_t shard, const PathInfo& route) {
  std::lock_guard<std::mutex> l(mu_);
  inode_routes_[shard] = route;
}

void RoutedFileSystem::ClearInodeRoutes() {
  std::lock_guard<std::mutex> l(mu_);
  inode_routes_.clear();
}

int RoutedFileSystem::UpdateMapAsync(WaitMapUpdateCtx* ctx) {
  ++map_updates;
  ctx->cb(0, map_version.load(), 0);
  return 0;
}

bool RoutedFileSystem::PathMapping(const std::string& path, PathInfo& info) {
  std::lock_guard<std::mutex> l(mu_);
  size_t best = 0;
  bool found = false;
  for (const auto& [prefix, route] : prefixes_) {
    if (path.compare(0, prefix.size(), prefix) == 0 && (!found || prefix.size() >= best)) {
      best = prefix.size();
      info = route;
      found = true;
    }
  }
  return found;
}

bool RoutedFileSystem::PathMapping(const std::string&, std::vector<PathInfo>& infos) {
  std::lock_guard<std::mutex> l(mu_);
  if (!list_routes_) return false;
  infos = *list_routes_;
  return true;
}

bool RoutedFileSystem::InodeNumMapping(uint64_t i_no, PathInfo& info) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = inode_routes_.find(static_cast<uint32_t>(i_no >> 32));
  if (it == inode_routes_.end()) return false;
  info = it->second;
  return true;
}

int RoutedFileSystem::CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) {
  if (fill_queue_first.exchange(false)) {
    while (ctx->client->work_queue()->SubmitJob([] {}, kJobPrio0)) {
    }
  }
  return StartCreateFile(*this, ctx);
}

int CountAt(::zelbo::tolm::test::ScopedCapture& capture, const std::string& text, int severity) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.severity == severity && r.message.find(text) != std::string::npos;
  return n;
}

PathInfo RouteTo(ScriptedMds& mds, uint32_t mds_id, uint64_t shard_ver, uint64_t map_ver, uint64_t fs_ver) {
  PathInfo info;
  info.mds_id = mds_id;
  info.shard_ver = shard_ver;
  info.map_ver = map_ver;
  info.fs_ver = fs_ver;
  info.addr = mds.addr();
  return info;
}

NamespaceRig::NamespaceRig(uint32_t chunk_size) {
  UseFastSettings();
  // What single tests change, back to the defaults.
  auto& c = *ClientConfigs::GetInstance()->configs;
  c.vtl_client_max_close_retry = 30;
  c.vtl_client_max_list_count = 4096;
  if (mds.Start() != 0) std::abort();
  ChunkClientWrapper::SetFactoryForTest([] { return new MemChunkClientWrapper; });
  master = std::make_unique<StandinMaster>();
  client = StartClient({master->addr()});
  if (client->state().load() != Client::kStateClientIdApplied) std::abort();
  for (int i = 0; i < 2000 && master->fs().CallCount("DealClientHeartbeatRequest") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  store::cc::PoolInfo pool;
  if (chunk_size != 0) {
    pool.pool_id = 1;
    pool.chunk_size = chunk_size;
  }
  fs = OnLoop(*client, [this, pool] {
    auto made = std::make_shared<RoutedFileSystem>(kFsId, "db", pool, client, client->chunk_client());
    client->AddMountedFS(kFsId, made);
    return made;
  });
  fs->RoutePrefix("db", RouteTo(mds, 1, 11));
  fs->SetListRoutes(std::vector<PathInfo>{RouteTo(mds, 1, 11)});
  fs->RouteInodeShard(5, RouteTo(mds, 2, 12));
}

NamespaceRig::~NamespaceRig() {
  client->Stop();
  fs.reset();
  client.reset();
  master.reset();
  mds.Stop();
  ChunkClientWrapper::SetFactoryForTest(nullptr);
}

uint64_t NamespaceRig::client_id() {
  return OnLoop(*client, [this] { return client->lease().client_id; });
}

MemChunkClientWrapper& NamespaceRig::chunks() {
  return *static_cast<MemChunkClientWrapper*>(OnLoop(*client, [this] { return client->chunk_client().get(); }));
}

}  // namespace zelbo::tolm::vantrel::client::test
