// The client's tables (mounts, open files, opens in progress), the mount
// and the file-system information query.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/coroutines/co_client_op.h"
#include "vantrel/client/coroutines/co_master.h"
#include "vantrel/client/coroutines/co_store.h"
#include "vantrel/client/file.h"
#include "vantrel/client/filesystem.h"

namespace zelbo::tolm::vantrel::client {

namespace {

using common::coroutine::CoroutineBase;

// An open entry younger than this is still in progress.
constexpr int64_t kOpeningWindowNs = 4999999999;

// Guards the two factories the tests put in place of the file layer.
common::Mutex g_layer_factories_mu;
// Both are shared by the whole process. While one is empty, the real FileSystem or File is made.
Client::FileSystemFactory g_fs_factory GUARDED_BY(g_layer_factories_mu);
Client::FileFactory g_file_factory GUARDED_BY(g_layer_factories_mu);

struct MountFSAsyncContext : AsyncContext {
  std::string fs_name;
  uint32_t fs_id = 0;
};

struct GetFsInfoAsyncContext : AsyncContext {
  std::string fs_name;
  FsInfo info;
};

// Mounts one file system in a fixed order: the master's info, the data pool, the FileSystem
// object, its map, and last the table entry. A failing step returns its code, and no entry is
// made.
class CoMountFS : public CoClientOP {
 public:
  CoMountFS(std::shared_ptr<Client> client, std::shared_ptr<MountFSAsyncContext> ctx)
      : CoClientOP(std::move(client), nullptr), ctx_(std::move(ctx)) {}

  int Entry(std::weak_ptr<CoroutineBase>) override {
    FsInfo info;
    int r = Call<CoDealGetFSInfo_Master>(client_->alive_master(), ctx_->fs_name, &info);
    if (r != 0) {
      TLOG_ERROR(vantrelclient_logger, "Failed to get fs info for fs_name={}. r={}", ctx_->fs_name, r);
      return r;
    }
    TLOG_TRACE(vantrelclient_logger, "Got fs_info. {}.", Printed(info));
    store::cc::PoolInfo pool;
    r = Call<CoOpenPool_Store>(client_->chunk_client(), info.data_pool, &pool);
    if (r != 0) {
      TLOG_ERROR(vantrelclient_logger, "Failed to open data_pool for {}. r={}", Printed(info), r);
      return r;
    }
    FileSystemParams params;
    params.fs_id = info.fsid;
    params.fs_name = info.name;
    params.pool_info = pool;
    params.client = client_;
    params.cc = client_->chunk_client();
    std::shared_ptr<FileSystem> fs = client_->NewFileSystem(params);
    // The mount waits for map version info.map_ver before GetMountedFS can find the file system,
    // so no user of the table meets one whose first map fetch failed.
    r = UpdateFsMap(fs, info.map_ver, nullptr);
    if (r != 0) {
      TLOG_ERROR(vantrelclient_logger, "Failed to update fs map for {}. r={}", Printed(info), r);
      return r;
    }
    client_->AddMountedFS(info.fsid, fs);
    ctx_->fs_id = info.fsid;
    TLOG_DEBUG(vantrelclient_logger, "Filesystem with fs_name={} and fsid={} was mounted.", ctx_->fs_name, info.fsid);
    return 0;
  }

  // Turns the callback of UpdateMapAsync into a plain call: the coroutine suspends until cb has
  // stored its outcome in the locals. The version reaches new_ver only on success.
  int UpdateFsMap(const std::shared_ptr<FileSystem>& fs, uint64_t want, uint64_t* new_ver) {
    int result = 0;
    uint64_t version = 0;
    uint32_t sign = 0;
    // The file system calls its waiters from inside its own completion:
    // resume through the loop, never directly.
    std::shared_ptr<CoroutineBase> self = shared_from_this();
    auto* wait = new FileSystem::WaitMapUpdateCtx;
    wait->want_map_ver = want;
    // Taken before the request goes out, since cb may fire early and has to resume the very
    // suspension that Suspend(sign) enters.
    sign = common::coroutine::GetSign();
    // The captured references hold because the suspended frame stays in place until cb has run;
    // self keeps the coroutine itself alive that long.
    wait->cb = [&result, &version, self, sign](int r, uint64_t map_ver, uint64_t) {
      result = r;
      version = map_ver;
      (void)self->env()->AsyncResume(std::shared_ptr<CoroutineBase>(self), sign);
    };
    const int r = fs->UpdateMapAsync(wait);
    // A refused request is treated as one whose cb will not run. Suspending would wait for a
    // resume that never comes, so the waiter goes at once.
    if (r != 0) {
      delete wait;
      return r;
    }
    Suspend(sign);
    delete wait;
    if (result == 0 && new_ver != nullptr) *new_ver = version;
    return result;
  }

 private:
  static std::string Printed(const FsInfo& info) {
    std::ostringstream os;
    os << info;
    return os.str();
  }

  std::shared_ptr<MountFSAsyncContext> ctx_;
};

// Spawns `co` from a priority-0 job, so that its fiber is made on the loop
// thread it runs on; a refused spawn completes `ctx` with the refusal.
bool SpawnOnLoop(Client* client, std::shared_ptr<CoroutineBase> co, std::shared_ptr<AsyncContext> ctx) {
  // False means the job was not queued and ctx was not completed here, so the caller must abandon
  // the call and not wait for it.
  return client->work_queue()->SubmitJob(
      [env = client->env(), co = std::move(co), ctx]() mutable {
        const int r = env->Spawn(std::move(co), [ctx](CoroutineBase*, int result) { ctx->Complete(result); });
        if (r != 0) ctx->Complete(r);
      },
      kJobPrio0);
}

}  // namespace

// Ids below next_ are either in use or in freed_. Freed ids go out first, lowest first: with
// freed_ {1} and next_ 3, the next ids are 1, then 3. When the range is used up, *id is left
// unwritten.
bool FileIdAllocator::Allocate(uint32_t* id) {
  if (!freed_.empty()) {
    *id = *freed_.begin();
    freed_.erase(freed_.begin());
    return true;
  }
  if (next_ > max_id_) return false;
  *id = static_cast<uint32_t>(next_++);
  return true;
}

void FileIdAllocator::Free(uint32_t id) {
  // Without this check an id at or above next_ could enter freed_ and be handed out twice, once
  // from there and once from the mark.
  if (!InUse(id)) return;
  if (id + uint64_t{1} != next_) {
    freed_.insert(id);
    return;
  }
  // The top id: lower the mark past every freed id below it.
  --next_;
  // With 0, 1 and 2 in use, freeing 1 gives freed_ {1}; freeing 2 lowers next_ to 2, finds 1 + 1
  // == 2 and lowers it to 1.
  while (!freed_.empty() && *freed_.rbegin() + uint64_t{1} == next_) {
    freed_.erase(std::prev(freed_.end()));
    --next_;
  }
}

bool FileIdAllocator::InUse(uint32_t id) const { return id < next_ && freed_.count(id) == 0; }

void Client::SetFileLayerForTest(FileSystemFactory fs_factory, FileFactory file_factory) {
  common::MutexLock l(g_layer_factories_mu);
  g_fs_factory = std::move(fs_factory);
  g_file_factory = std::move(file_factory);
}

std::shared_ptr<FileSystem> Client::NewFileSystem(const FileSystemParams& p) {
  {
    common::MutexLock l(g_layer_factories_mu);
    if (g_fs_factory) return g_fs_factory(p);
  }
  return std::make_shared<FileSystem>(p.fs_id, p.fs_name, p.pool_info, p.client, p.cc);
}

// emplace keeps an existing entry, so mounting the same id again leaves the first FileSystem in
// the table.
void Client::AddMountedFS(uint32_t fs_id, const std::shared_ptr<FileSystem>& fs) { mounted_fs_.emplace(fs_id, fs); }

bool Client::GetMountedFS(uint32_t fs_id, std::shared_ptr<FileSystem>* fs) const {
  auto it = mounted_fs_.find(fs_id);
  if (it == mounted_fs_.end()) return false;
  if (fs != nullptr) *fs = it->second;
  return true;
}

void Client::ReleaseFileSystem(uint32_t fs_id) {
  if (mounted_fs_.erase(fs_id) != 0) TLOG_TRACE(vantrelclient_logger, "FileSystem with id:{} is released.", fs_id);
}

std::vector<uint32_t> Client::MountedFsIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(mounted_fs_.size());
  for (const auto& [id, fs] : mounted_fs_) ids.push_back(id);
  return ids;
}

int Client::OpenFilePrepare(const std::string& path) {
  TLOG_DEBUG(vantrelclient_logger, "Prepare to open file:'{}'.", path);
  const auto now = static_cast<int64_t>(NowNs());
  auto it = opening_files_.find(path);
  // The bound is inclusive: 4999999999 ns after the start the path is still refused, at 5000000000
  // ns its entry is replaced below.
  if (it != opening_files_.end() && now - it->second.start_ns <= kOpeningWindowNs) {
    TLOG_WARN(vantrelclient_logger, "File:'{}' is opening.", path);
    return error::kErrorFileOpening;
  }
  const auto free = static_cast<uint32_t>(max_open_files_ - static_cast<uint32_t>(opened_files_.size()));
  // Opens in progress use up the limit too: with a limit of 2, one file open and one opening, free
  // is 1, and 1 <= 1 refuses the next path.
  if (free <= opening_files_.size()) {
    TLOG_WARN(vantrelclient_logger, "File:'{}' cannot be opened due to leak of FD.", path);
    return error::kErrorTooManyFiles;
  }
  OpeningFile& entry = opening_files_[path];
  entry.path = path;
  entry.start_ns = now;
  return 0;
}

int Client::OpenFileFinish(const std::string& path, Inode& inode, const std::shared_ptr<FileSystem>& fs,
                           FileOpenMode mode, uint32_t* file_id, std::weak_ptr<File>* file) {
  // The reservation goes whatever the outcome, so a failed finish needs no abort. A path that has
  // no entry is accepted as well.
  opening_files_.erase(path);
  std::shared_ptr<File> f;
  {
    common::MutexLock l(g_layer_factories_mu);
    if (g_file_factory) {
      FileFactory factory = g_file_factory;
      l.unlock();
      f = factory(weak_from_this(), fs, inode);
    }
  }
  if (!f) f = std::make_shared<File>(weak_from_this(), fs, inode);
  uint32_t id = 0;
  // The limit is tested before Allocate, so a refusal there takes no id that would have to be
  // given back. The outputs stay untouched.
  if (opened_files_.size() >= max_open_files_ || !file_ids_.Allocate(&id)) {
    TLOG_WARN(vantrelclient_logger, "Open file:'{}' failed. Reached the max opened file number.", path);
    return error::kErrorTooManyOpenedFiles;
  }
  opened_files_.emplace(id, f);
  f->set_open_mode(mode);
  TLOG_DEBUG(vantrelclient_logger, "Open file:'{}' success. fd={}", path, id);
  if (file_id != nullptr) *file_id = id;
  if (file != nullptr) *file = f;
  return 0;
}

int Client::OpenFileAbort(const std::string& path) {
  opening_files_.erase(path);
  return 0;
}

int Client::RemoveOpenedFile(uint32_t file_id) {
  // The id goes back only when an entry was really removed, which keeps the table and the
  // allocator in step.
  if (opened_files_.erase(file_id) != 0) file_ids_.Free(file_id);
  return 0;
}

bool Client::GetOpenedFile(uint32_t file_id, std::shared_ptr<File>* file) const {
  auto it = opened_files_.find(file_id);
  if (it == opened_files_.end()) return false;
  if (file != nullptr) *file = it->second;
  return true;
}

// Blocks the calling thread until the coroutine completes ctx on the loop, so it must be called
// from another thread. fs_id is written only on success.
int Client::MountFS(const std::string& fs_name, uint32_t& fs_id) {
  std::shared_ptr<Client> self = shared_from_this();
  SyncToAsyncHelper waiter;
  auto ctx = std::make_shared<MountFSAsyncContext>();
  ctx->client = self;
  ctx->fs_name = fs_name;
  if (const int r = BeginCall(ctx, waiter)) return r;
  // With the job refused, nothing will complete ctx, and waiting would never end.
  if (!SpawnOnLoop(this, std::make_shared<CoMountFS>(self, ctx), ctx)) {
    AbandonCall(ctx.get());
    return error::kErrorClientBusy;
  }
  waiter.WaitCond();
  if (ctx->ret == 0) fs_id = ctx->fs_id;
  return ctx->ret;
}

int Client::GetFsInfo(const std::string& fs_name, FsInfo* info) {
  std::shared_ptr<Client> self = shared_from_this();
  SyncToAsyncHelper waiter;
  auto ctx = std::make_shared<GetFsInfoAsyncContext>();
  ctx->client = self;
  ctx->fs_name = fs_name;
  if (const int r = BeginCall(ctx, waiter)) return r;
  // The master's address is the loop's: read it there.
  auto co = std::make_shared<common::coroutine::AnonymousCoroutine>([ctx](std::weak_ptr<CoroutineBase> me) {
    // The reply is stored in ctx, which the coroutine shares; the caller's info is filled only
    // after the wait, on success, and may be null.
    return me.lock()->Call<CoDealGetFSInfo_Master>(ctx->client->alive_master(), ctx->fs_name, &ctx->info);
  });
  if (!SpawnOnLoop(this, std::move(co), ctx)) {
    AbandonCall(ctx.get());
    return error::kErrorClientBusy;
  }
  waiter.WaitCond();
  if (ctx->ret == 0 && info != nullptr) *info = ctx->info;
  return ctx->ret;
}

}  // namespace zelbo::tolm::vantrel::client
