#include "kv/tolmdb/fs/fs.h"

#include <climits>
#include <mutex>
#include <shared_mutex>

#include "common/mutex.h"
#include "kv/tolmdb/fs/errfs.h"
#include "kv/tolmdb/fs/localfs.h"
#include "kv/tolmdb/fs/vantrel.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::db {

namespace {

// The stream client library's process-wide start: once it succeeded.
common::Mutex g_stream_mu;
bool g_stream_started GUARDED_BY(g_stream_mu) = false;

int StartStreamClientLibrary() {
  common::MutexLock g(g_stream_mu);
  if (g_stream_started) return 0;
  const int r = Vantrel::GlobalInit();
  g_stream_started = r == 0;
  return r;
}

common::SharedMutex s_config_mu;
std::unique_ptr<Configs> s_config GUARDED_BY(s_config_mu);

common::Mutex g_hook_mu;
MakeFsFunc g_make_fs_hook GUARDED_BY(g_hook_mu);

}  // namespace

std::vector<std::pair<std::shared_ptr<FS>, int>> FS::s_pool_;
int FS::s_pool_capacity_ = 0;
common::SharedMutex FS::s_pool_mu_;

common::Error FsError(int64_t result) {
  if (result >= 0) return common::Error();
  return common::Error(result < INT_MIN ? -1 : static_cast<int>(result));
}

std::shared_ptr<FS> MakeFs(int type) {
  {
    common::MutexLock g(g_hook_mu);
    if (g_make_fs_hook) return g_make_fs_hook(type);
  }
  if (type == -1) return std::make_shared<ErrFs>();
  if (type == 0) return std::make_shared<Vantrel>();
  return std::make_shared<LocalFs>();
}

void SetMakeFsHookForTest(MakeFsFunc func) {
  common::MutexLock g(g_hook_mu);
  g_make_fs_hook = std::move(func);
}

int InitConfig(const Configs& config, int type) {
  common::MutexLock lock(s_config_mu);
  if (!s_config) s_config = std::make_unique<Configs>("");
  *s_config = config;
  if (type != 0) {
    s_config->db_fs_type = type;
    if (type == 2) s_config->db_env_type = "PosixEnv";
  }
  return static_cast<int>(s_config->db_fs_type);
}

int64_t GetFsType() {
  common::ReaderMutexLock lock(s_config_mu);
  TOLM_ASSERT(s_config);
  return s_config->db_fs_type;
}

// A copy, made under the lock: a later InitConfig replaces the stored string.
std::string GetEnvType() {
  common::ReaderMutexLock lock(s_config_mu);
  TOLM_ASSERT(s_config);
  return s_config->db_env_type;
}

std::string GetConfigFile() {
  common::ReaderMutexLock lock(s_config_mu);
  TOLM_ASSERT(s_config);
  return s_config->config_file;
}

int FS::GlobalInit(const Configs& config, int type, const StopHook& stopping) {
  int t = InitConfig(config, type);
  bool hooked = false;
  {
    common::MutexLock g(g_hook_mu);
    hooked = static_cast<bool>(g_make_fs_hook);
  }
  // A test's hook makes every backend, so no stream client library is
  // needed; without a registered facade there is none to start (the
  // backend's Initialize says why).
  int r = t == 0 && !hooked && VantrelFacadeRegistered() ? StartStreamClientLibrary() : 0;
  std::shared_ptr<FS> first;
  if (r == 0) {
    first = MakeFs(t);
    r = first->Initialize(stopping);
  }
  int32_t num = static_cast<int32_t>(config.qn_vantrel_client_num);

  common::MutexLock lock(s_pool_mu_);
  s_pool_capacity_ = num < 1 ? 2 : num;
  s_pool_.reserve(static_cast<size_t>(s_pool_capacity_));
  if (r == 0) s_pool_.emplace_back(std::move(first), 0);
  return r;
}

void FS::GlobalShut() {
  common::MutexLock lock(s_pool_mu_);
  for (auto& entry : s_pool_) entry.first->Shutdown();
  s_pool_.clear();
}

ClientLease FS::PooledClientLease() {
  common::ReaderMutexLock lock(s_pool_mu_);
  ClientLease worst;
  for (const auto& entry : s_pool_) {
    ClientLease l = entry.first->GetClientLease();
    if (l.lease_ms <= 0) continue;
    if (worst.lease_ms <= 0 || l.lease_ms - l.renewed_ms_ago < worst.lease_ms - worst.renewed_ms_ago) {
      worst = std::move(l);
    }
  }
  return worst;
}

std::shared_ptr<FS> FS::GetFs() {
  common::UpgradeMutexLock lock(s_pool_mu_);
  // Before GlobalInit there is no capacity and no configuration to make a
  // backend from.
  if (s_pool_capacity_ <= 0) return nullptr;

  size_t chosen = s_pool_.size();
  if (s_pool_.size() >= static_cast<size_t>(s_pool_capacity_)) {
    for (size_t i = 0; i < s_pool_.size(); ++i) {
      if (chosen == s_pool_.size() || s_pool_[i].second < s_pool_[chosen].second) chosen = i;
    }
  } else {
    for (size_t i = 0; i < s_pool_.size(); ++i) {
      if (s_pool_[i].second == 0) {
        chosen = i;
        break;
      }
    }
  }
  if (chosen < s_pool_.size()) {
    lock.upgrade();
    ++s_pool_[chosen].second;
    return s_pool_[chosen].first;
  }

  std::shared_ptr<FS> fs = MakeFs(static_cast<int>(GetFsType()));
  if (fs->Initialize({}) != 0) return nullptr;
  lock.upgrade();
  s_pool_.emplace_back(fs, 1);
  return fs;
}

void FS::PutFs(std::shared_ptr<FS>& fs) {
  if (!fs) return;
  common::UpgradeMutexLock lock(s_pool_mu_);
  for (auto& entry : s_pool_) {
    if (entry.first == fs) {
      lock.upgrade();
      --entry.second;
      lock.downgrade();
      break;
    }
  }
  fs.reset();
}

std::vector<std::pair<std::shared_ptr<FS>, int>> FS::PoolSnapshotForTest() {
  common::ReaderMutexLock lock(s_pool_mu_);
  return s_pool_;
}

int FS::PoolCapacityForTest() {
  common::ReaderMutexLock lock(s_pool_mu_);
  return s_pool_capacity_;
}

void FS::ResetForTest() {
  {
    common::MutexLock g(g_stream_mu);
    g_stream_started = false;
  }
  {
    common::MutexLock lock(s_pool_mu_);
    s_pool_.clear();
    s_pool_capacity_ = 0;
  }
  common::MutexLock lock(s_config_mu);
  s_config.reset();
}

}  // namespace zelbo::tolm::kv::db
