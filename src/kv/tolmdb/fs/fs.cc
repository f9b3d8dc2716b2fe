#include "kv/tolmdb/fs/fs.h"

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <thread>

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

// The one backend start under way, beside the pool: a stream client waits
// for a client id as long as its fs masters are away, and stopping it then
// gives its loop's network context back to nobody (a later client's start
// would fail). So it goes on in its own thread until it has one (pooled
// idle then), the process stops or the pool is shut; callers wait for it a
// bounded time.
common::Mutex g_start_mu;
common::CondVar g_start_cv;
bool g_starting GUARDED_BY(g_start_mu) = false;
bool g_start_cancel GUARDED_BY(g_start_mu) = false;
uint64_t g_start_round GUARDED_BY(g_start_mu) = 0;  // starts ended
int g_start_result GUARDED_BY(g_start_mu) = 0;

bool StartCancelled() {
  common::MutexLock s(g_start_mu);
  return g_start_cancel;
}

// Ends the start under way and waits for it (Initialize asks its hook
// every 100 ms).
void CancelStart() {
  common::MutexLock s(g_start_mu);
  g_start_cancel = true;
  g_start_cv.wait(s, [&]() EXCLUSIVE_LOCKS_REQUIRED(g_start_mu) { return !g_starting; });
  g_start_cancel = false;
}

}  // namespace

std::vector<std::pair<std::shared_ptr<FS>, int>> FS::s_pool_;
int FS::s_pool_capacity_ = 0;
uint64_t FS::s_pool_shuts_ = 0;
StopHook FS::s_stopping_;
std::chrono::milliseconds FS::s_start_limit_ = FS::kStartLimit;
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
  s_stopping_ = stopping;
  s_pool_capacity_ = num < 1 ? 2 : num;
  s_pool_.reserve(static_cast<size_t>(s_pool_capacity_));
  if (r == 0) s_pool_.emplace_back(std::move(first), 0);
  return r;
}

void FS::GlobalShut() {
  CancelStart();
  common::MutexLock lock(s_pool_mu_);
  for (auto& entry : s_pool_) entry.first->Shutdown();
  s_pool_.clear();
  ++s_pool_shuts_;
}

ClientLease FS::PooledClientLease() {
  common::ReaderMutexLock lock(s_pool_mu_);
  ClientLease worst;
  // Any client's failed heartbeat is told, the latest one.
  int64_t failed_ms_ago = -1;
  int failed_error = 0;
  for (const auto& entry : s_pool_) {
    ClientLease l = entry.first->GetClientLease();
    if (l.lease_ms <= 0) continue;
    if (l.heartbeat_failed_ms_ago >= 0 && (failed_ms_ago < 0 || l.heartbeat_failed_ms_ago < failed_ms_ago)) {
      failed_ms_ago = l.heartbeat_failed_ms_ago;
      failed_error = l.heartbeat_error;
    }
    if (worst.lease_ms <= 0 || l.lease_ms - l.renewed_ms_ago < worst.lease_ms - worst.renewed_ms_ago) {
      worst = std::move(l);
    }
  }
  worst.heartbeat_failed_ms_ago = failed_ms_ago;
  worst.heartbeat_error = failed_error;
  return worst;
}

size_t FS::ChooseEntry() {
  const size_t pooled = s_pool_.size();
  const bool full = pooled >= static_cast<size_t>(s_pool_capacity_);
  size_t chosen = pooled;
  for (size_t i = 0; i < pooled; ++i) {
    if (full ? chosen == pooled || s_pool_[i].second < s_pool_[chosen].second : s_pool_[i].second == 0) {
      chosen = i;
      if (!full) break;
    }
  }
  return chosen;
}

void FS::RunStart(std::shared_ptr<FS> fs, StopHook stopping, uint64_t shuts) {
  int r = fs->Initialize([&] { return (stopping && stopping()) || StartCancelled(); });
  if (r == 0) {
    common::MutexLock lock(s_pool_mu_);
    // Started for a pool GlobalShut emptied meanwhile: nobody would shut it.
    if (shuts == s_pool_shuts_) {
      s_pool_.emplace_back(fs, 0);
    } else {
      fs->Shutdown();
      r = -error::kErrorClientReleased;
    }
  }
  common::MutexLock s(g_start_mu);
  g_starting = false;
  g_start_result = r;
  ++g_start_round;
  g_start_cv.notify_all();
}

std::shared_ptr<FS> FS::GetFs(int* why) {
  if (why != nullptr) *why = 0;
  std::chrono::steady_clock::time_point deadline{};
  for (;;) {
    StopHook stopping;
    uint64_t shuts = 0;
    std::chrono::milliseconds limit{0};
    {
      common::UpgradeMutexLock lock(s_pool_mu_);
      // Before GlobalInit there is no capacity and no configuration to make
      // a backend from.
      if (s_pool_capacity_ <= 0) {
        if (why != nullptr) *why = -error::kErrorKvNotInitialized;
        return nullptr;
      }
      const size_t chosen = ChooseEntry();
      if (chosen < s_pool_.size()) {
        lock.upgrade();
        ++s_pool_[chosen].second;
        return s_pool_[chosen].first;
      }
      if (deadline == std::chrono::steady_clock::time_point{}) {
        deadline = std::chrono::steady_clock::now() + s_start_limit_;
      }
      stopping = s_stopping_;
      shuts = s_pool_shuts_;
      limit = s_start_limit_;
    }
    // Without the pool's lock, which every other user would wait on.
    int r = 0;
    {
      common::MutexLock s(g_start_mu);
      if (!g_starting) {
        g_starting = true;
        std::thread(RunStart, MakeFs(static_cast<int>(GetFsType())), std::move(stopping), shuts).detach();
      }
      const uint64_t round = g_start_round;
      if (!g_start_cv.wait_until(s, deadline,
                                 [&]() EXCLUSIVE_LOCKS_REQUIRED(g_start_mu) { return g_start_round != round; })) {
        r = -error::kErrorFsMasterApplyClientIdFailed;
      } else {
        r = g_start_result;
      }
    }
    if (r != 0) {
      TLOG_ERROR(db_logger, "no new database file system backend within {} ms: {}", limit.count(), FsError(r));
      if (why != nullptr) *why = r;
      return nullptr;
    }
    // Pooled idle: taken above, unless another caller was first.
  }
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

void FS::SetStartLimitForTest(std::chrono::milliseconds limit) {
  common::MutexLock lock(s_pool_mu_);
  s_start_limit_ = limit;
}

int FS::PoolCapacityForTest() {
  common::ReaderMutexLock lock(s_pool_mu_);
  return s_pool_capacity_;
}

void FS::ResetForTest() {
  CancelStart();
  {
    common::MutexLock g(g_stream_mu);
    g_stream_started = false;
  }
  {
    common::MutexLock lock(s_pool_mu_);
    s_pool_.clear();
    s_pool_capacity_ = 0;
    s_stopping_ = {};
    s_start_limit_ = kStartLimit;
  }
  common::MutexLock lock(s_config_mu);
  s_config.reset();
}

}  // namespace zelbo::tolm::kv::db
