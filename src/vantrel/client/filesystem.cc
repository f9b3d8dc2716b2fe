/*
 * Holds a mounted file system's shard map, its pool of free chunk ids and its counts of open
 * files. Map refresh and chunk allocation work alike: a request is queued while at most the first
 * one spawns a coroutine, and the answer wakes the waiters it satisfies or is asked for again.
 * ResubmitUseless slows that repetition down for both. Completions and timers hold a shared_ptr to
 * the file system, so it must be owned by one. An unmount is refused while files are open, and
 * otherwise fails the waiters before the client lets go of the file system.
 */
#include "vantrel/client/filesystem.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/error.h"
#include "config/configs.h"
#include "master_client.pb.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_master.h"
#include "vantrel/client/coroutines/co_store.h"
#include "vantrel/client/namespace_ops.h"
#include "vantrel/common/FsMap.h"

namespace zelbo::tolm::vantrel::client {

namespace {

using common::coroutine::CoroutineBase;

// Useless answers in a row that are asked again at once; later ones wait
// the retry period.
constexpr uint32_t kUselessAtOnce = 3;

uint64_t ChunkAllocNum(const Configs& c) { return c.vtl_client_chunk_alloc_num; }

uint32_t RetryPeriodMs(const Configs& c) {
  // Clamped before the cast, which would otherwise keep only the low 32 bits: a period of 2^32 ms
  // would become 0.
  return static_cast<uint32_t>(std::min<uint64_t>(c.vtl_client_op_retry_period_ms, UINT32_MAX));
}

// Without a living client the defaults apply. The constructor calls this once and the object keeps
// the result, so its settings do not depend on the client afterwards.
std::shared_ptr<const Configs> ConfigsOf(const std::weak_ptr<Client>& client) {
  const std::shared_ptr<Client> c = client.lock();
  return c != nullptr ? c->settings().configs : ClientSettings::Defaults().configs;
}

// The path without its trailing slashes.
std::string WithoutTrailingSlashes(const std::string& path) {
  // "/a/b//" becomes "/a/b". A path of slashes only, like an empty one, becomes empty, which the
  // mappings below reject.
  const size_t last = path.find_last_not_of('/');
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

}  // namespace

// configs_ is computed from the member client_, because the parameter has already been moved from.
// Members are initialised in the order of their declaration, so client_ has to stay declared
// before configs_.
FileSystem::FileSystem(uint32_t fs_id, const std::string& fs_name, const store::cc::PoolInfo& pool_info,
                       std::weak_ptr<Client> client, std::shared_ptr<ChunkClientWrapper> cc)
    : fs_id_(fs_id),
      fs_name_(fs_name),
      pool_info_(pool_info),
      client_(std::move(client)),
      configs_(ConfigsOf(client_)),
      cc_(std::move(cc)),
      fs_map_(std::make_unique<FSMap>()) {}

// Waiters still queued are forgotten, never called: their owners are gone
// or will be told by the client's stop. Free chunk ids are dropped, not
// given back to the chunk store.
FileSystem::~FileSystem() = default;

std::pair<std::shared_ptr<Client>, err_t> FileSystem::GetClientRef() {
  // The client is held weakly, so each use takes its own strong reference and must be ready for
  // the null result.
  std::shared_ptr<Client> client = client_.lock();
  if (client) return {std::move(client), 0};
  TLOG_ERROR(vantrelclient_logger, "[BUG] client is already release. It's unexpected.");
  return {nullptr, error::kErrorClientReleased};
}

uint64_t FileSystem::GetFsMapVersion() { return fs_map_->GetMapVersion(); }

bool FileSystem::PathMapping(const std::string& path, PathInfo& info) {
  // The root has no mapping of its own: "/" gives false and leaves info as it was.
  if (WithoutTrailingSlashes(path).empty()) return false;
  return fs_map_->QueryMdsByPath(path, &info);
}

bool FileSystem::PathMapping(const std::string& path, std::vector<PathInfo>& infos) {
  const std::string dir = WithoutTrailingSlashes(path);
  if (dir.empty()) return false;
  return fs_map_->QueryMdsByPathForList(dir, &infos);
}

bool FileSystem::InodeNumMapping(uint64_t i_no, PathInfo& info) {
  // The shard is found by the upper 32 bits of the inode number: (5 << 32) | 1 is looked up as 5.
  return fs_map_->QueryMdsByInode(static_cast<uint32_t>(i_no >> 32), &info);
}

// --- Map refresh ---

int FileSystem::UpdateMapAsync(WaitMapUpdateCtx* ctx) {
  // The waiter is queued only after a successful submit. On a non-zero return its callback will
  // not run, so the caller must deal with the error itself. A queued ctx is kept as a bare pointer
  // and must live until it is called.
  if (!is_updating_map_) {
    if (const int r = SubmitUpdateMapAsync()) return r;
  } else {
    TLOG_TRACE(vantrelclient_logger, "FSMap of fs with id:{} is updating. Add CTX to queue", fs_id_);
  }
  map_wait_queue_.push_back(ctx);
  return 0;
}

int FileSystem::SubmitUpdateMapAsync() {
  std::shared_ptr<FileSystem> self = shared_from_this();
  auto [client, err] = GetClientRef();
  if (!client) return err;
  auto co = std::make_shared<CoDealGetFSMap_Master>(client->alive_master(), fs_id_);
  // The completion holds the file system until it has run, across an
  // unmount too.
  const int r = client->env()->Spawn(std::move(co), [self](CoroutineBase* done, int result) {
    // done is the coroutine spawned above, so the cast is exact. The response belongs to it and is
    // used only during this call.
    self->UpdateMapCB(result, &static_cast<CoDealGetFSMap_Master*>(done)->response());
  });
  if (r != 0) {
    TLOG_WARN(vantrelclient_logger, "GetFsMap for fs({}) could not start. r={}", fs_name_, r);
    return r;
  }
  // Raised only after the spawn succeeded. Raised earlier, a failed start would leave later
  // requests queued for an answer that never comes.
  is_updating_map_ = true;
  TLOG_DEBUG(vantrelclient_logger, "Submit GetFsMap for fs({}).", fs_name_);
  return 0;
}

void FileSystem::UpdateMapCB(int r, const ::vantrel::GetFsMapResponse* rsp) {
  const bool has_map = rsp != nullptr && rsp->has_fsmap_info();
  const uint64_t map_version = has_map ? rsp->fsmap_info().map_version() : 0;
  const uint64_t fs_version = has_map ? rsp->fsmap_info().fs_version() : 0;
  // Lowered before any waiter is called, so that a callback asking for a newer map starts a
  // refresh.
  is_updating_map_ = false;
  // A success without a response is turned into an error here, before the map check below
  // dereferences it.
  if (r == 0 && rsp == nullptr) r = error::kErrorClientInternal;
  if (r == 0) {
    // The lookups stop the process on a map that breaks the shard rules:
    // such a map is never installed.
    if (const common::Error why = CheckFsMapInfo(rsp->fsmap_info()); !why.ok()) {
      TLOG_ERROR(vantrelclient_logger, "Refused fsmap {} for fs with id:{}: {}. The cached map stays.", map_version,
                 fs_id_, why.Message());
      r = error::kErrorClientInternal;
    }
  }
  if (r != 0) {
    TLOG_WARN(vantrelclient_logger, "Update fsmap for fs with id:{} failed. r={}", fs_id_, r);
    // A failure is final for everyone queued: all get r, and the count of useless answers begins
    // again.
    useless_map_answers_ = 0;
    DrainUpdateMapWaitQueue(r);
    return;
  }
  // With two refreshes in flight the older answer may come last: it must
  // not take the map back.
  const uint64_t cached = fs_map_->GetMapVersion();
  // An equal version is installed again; only a strictly older one is skipped.
  if (map_version < cached) {
    TLOG_INFO(vantrelclient_logger, "Fsmap {} for fs with id:{} is older than the cached {}; not installed.",
              map_version, fs_id_, cached);
  } else {
    fs_map_->DecodeFsMap(rsp);
    TLOG_INFO(vantrelclient_logger, "Update fsmap for fs with id:{} succeed. fsmap_ver={}", fs_id_, map_version);
  }
  // True means that somebody wants a newer map and that nobody was called; the whole queue then
  // waits for the next answer.
  if (!UpdateMapWaitQueueWakeUp(map_version, fs_version)) {
    useless_map_answers_ = 0;
    return;
  }
  ResubmitUseless(
      &useless_map_answers_, &is_updating_map_, "fsmap", [this] { return SubmitUpdateMapAsync(); },
      [this] { return !map_wait_queue_.empty(); }, [this](int code) { DrainUpdateMapWaitQueue(code); });
}

bool FileSystem::UpdateMapWaitQueueWakeUp(uint64_t map_version, uint64_t fs_version) {
  for (const WaitMapUpdateCtx* ctx : map_wait_queue_) {
    // One waiter that wants more holds back all the others. With waiters for versions 5 and 9, an
    // answer of 7 wakes neither.
    if (ctx->want_map_ver > map_version) {
      TLOG_DEBUG(vantrelclient_logger, "A Newer version of fsmap for fs with id:{} found. We need retry update fsmap.",
                 fs_id_);
      return true;
    }
  }
  // Each waiter leaves the queue before its callback runs: one queued from
  // inside a callback waits for the next answer and is not dropped.
  std::list<WaitMapUpdateCtx*> woken;
  woken.swap(map_wait_queue_);
  for (WaitMapUpdateCtx* ctx : woken) ctx->cb(0, map_version, fs_version);
  return false;
}

void FileSystem::DrainUpdateMapWaitQueue(int r) {
  // The queue is emptied first, so a callback that queues a new request does not have it failed by
  // this same loop.
  std::list<WaitMapUpdateCtx*> failed;
  failed.swap(map_wait_queue_);
  for (WaitMapUpdateCtx* ctx : failed) ctx->cb(r, 0, 0);
}

void FileSystem::ResubmitUseless(uint32_t* streak, bool* in_flight, const char* what,
                                 const std::function<int()>& resubmit, const std::function<bool()>& waiting,
                                 const std::function<void(int)>& fail) {
  // The first three useless answers are followed by a new request at once, the fourth and later
  // ones by a wait. The caller resets the streak when an answer was of use or failed.
  if (++*streak <= kUselessAtOnce) {
    if (const int r = resubmit()) fail(r);
    return;
  }
  auto [client, err] = GetClientRef();
  // The timer lives in the client's environment. Without a client nothing could ask again, so the
  // waiters are failed instead of being left in the queue.
  if (!client) {
    fail(err);
    return;
  }
  const uint32_t ms = RetryPeriodMs(*configs_);
  TLOG_LIMIT(vantrelclient_logger, warning, 10, 1,
             "{} answers in a row for fs with id:{} served no waiter ({}); asking again in {} ms.", *streak, fs_id_,
             what, ms);
  // Counts as in flight meanwhile: new requests queue for it.
  *in_flight = true;
  // The captured self keeps the file system alive until the timer fires. in_flight points into it
  // and the callers' functions use its bare this, so both depend on that reference.
  client->env()->AddTimer(
      [self = shared_from_this(), in_flight, resubmit, waiting, fail] {
        *in_flight = false;
        // The queue may have been drained during the wait, by an unmount for instance; then there
        // is nobody left to ask for.
        if (!waiting()) return;
        if (const int r = resubmit()) fail(r);
      },
      ms);
}

// --- Free-chunk pool ---

err_t FileSystem::GetFreeChunk(std::set<uint64_t>& out, uint64_t count) {
  // All or nothing: with too few ids neither out nor the pool changes.
  if (free_chunks_.size() < count) return error::kErrorNoChunkInMetaCache;
  for (uint64_t i = 0; i < count; ++i) {
    // The lowest ids go first. From a pool of {3, 5, 9} a count of 2 adds 3 and 5 to out and
    // leaves 9; ids that out already held stay in it.
    out.insert(*free_chunks_.begin());
    free_chunks_.erase(free_chunks_.begin());
  }
  return 0;
}

err_t FileSystem::AllocChunkAsync(WaitChunkAllocCtx* ctx) {
  // A request that joins a running allocation does not enlarge it. If the answer falls short,
  // AllocChunkCB asks for more.
  if (is_allocing_) {
    TLOG_TRACE(vantrelclient_logger, "Free chunks of fs with id:{} is allocing. Add CTX to queue", fs_id_);
  } else if (const int r = SubmitAllocChunkReq(std::max(ChunkAllocNum(*configs_), ctx->need_num))) {
    return r;
  }
  alloc_wait_queue_.push_back(ctx);
  return 0;
}

err_t FileSystem::SubmitAllocChunkReq(uint64_t count) {
  std::shared_ptr<FileSystem> self = shared_from_this();
  auto [client, err] = GetClientRef();
  if (!client) return err;
  // The count goes into the request as 32 bits; a larger one is cut to the maximum instead of
  // wrapping to a small number.
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  auto co = std::make_shared<CoAllocChunk_Store>(cc_, pool_info_.pool_id, n);
  const int r = client->env()->Spawn(std::move(co), [self](CoroutineBase* done, int result) {
    self->AllocChunkCB(result, static_cast<CoAllocChunk_Store*>(done)->chunk_ids());
  });
  if (r != 0) {
    TLOG_WARN(vantrelclient_logger, "Alloc chunk for fs with id:{} could not start. r={}", fs_id_, r);
    return r;
  }
  is_allocing_ = true;
  TLOG_DEBUG(vantrelclient_logger, "Submit alloc chunk for fs with id:{}. count={}", fs_id_, count);
  return 0;
}

void FileSystem::AllocChunkCB(int r, const std::vector<uint64_t>& chunk_ids) {
  // Lowered first, so that a callback run from here can start an allocation of its own.
  is_allocing_ = false;
  if (r != 0) {
    TLOG_WARN(vantrelclient_logger, "Alloc chunks for fs with id:{} failed. r={}", fs_id_, r);
    useless_alloc_answers_ = 0;
    DrainAllocWaitQueue(r);
    return;
  }
  TLOG_DEBUG(vantrelclient_logger, "Alloced {} chunks for fs with id:{}.", chunk_ids.size(), fs_id_);
  // The pool is a set, so an id that is already there is not counted twice when the waiters are
  // measured against its size.
  free_chunks_.insert(chunk_ids.begin(), chunk_ids.end());
  // Taken before the wake-up; a shorter queue afterwards shows that this answer served somebody.
  const size_t queued = alloc_wait_queue_.size();
  const uint64_t missing = AllocWaitQueueWakeUp(free_chunks_.size());
  if (missing == 0) {
    useless_alloc_answers_ = 0;
    return;
  }
  const uint64_t count = std::max(ChunkAllocNum(*configs_), missing);
  auto resubmit = [this, count] { return SubmitAllocChunkReq(count); };
  auto waiting = [this] { return !alloc_wait_queue_.empty(); };
  auto fail = [this](int code) { DrainAllocWaitQueue(code); };
  if (alloc_wait_queue_.size() < queued) {
    // It served somebody: the rest is asked for at once.
    useless_alloc_answers_ = 0;
    if (const int code = resubmit()) fail(code);
    return;
  }
  // Nobody could be served, so the repetition is counted and, after three in a row, delayed.
  ResubmitUseless(&useless_alloc_answers_, &is_allocing_, "chunk ids", resubmit, waiting, fail);
}

uint64_t FileSystem::AllocWaitQueueWakeUp(uint64_t available) {
  uint64_t missing = 0;
  std::list<WaitChunkAllocCtx*> woken;
  for (auto it = alloc_wait_queue_.begin(); it != alloc_wait_queue_.end();) {
    WaitChunkAllocCtx* ctx = *it;
    // Unlike the map queue, a waiter that needs too much is passed over and later, smaller ones
    // are still served. With 10 ids and needs of 6, 8 and 3, the first and the last are woken and
    // 8 is returned as missing. This only counts: the ids stay in the pool until GetFreeChunk
    // takes them.
    if (ctx->need_num > available) {
      missing += ctx->need_num;
      ++it;
      continue;
    }
    available -= ctx->need_num;
    // The iterator moves on before its node changes lists; advanced afterwards, it would walk on
    // through woken.
    woken.splice(woken.end(), alloc_wait_queue_, it++);
  }
  // Called after the walk, each out of the queue already: a request queued
  // from inside a callback is not lost.
  for (WaitChunkAllocCtx* ctx : woken) ctx->cb(0);
  return missing;
}

void FileSystem::DrainAllocWaitQueue(int r) {
  std::list<WaitChunkAllocCtx*> failed;
  failed.swap(alloc_wait_queue_);
  for (WaitChunkAllocCtx* ctx : failed) ctx->cb(r);
}

// The ids are only forgotten here; the chunk store is not told.
void FileSystem::CleanFreeChunks() { free_chunks_.clear(); }

// --- Open counts and unmount ---

void FileSystem::AddOpenedInode(inode_no_t i_no, FileOpenMode mode) {
  TLOG_TRACE(vantrelclient_logger, "inode with id:{} is opened.", i_no);
  // The first open of an inode creates its entry.
  InodeRefCount& c = opened_inodes_[i_no];
  if (mode == kFileOpenReadWrite) {
    ++c.rw_ref;
  } else if (mode == kFileOpenReadOnly) {
    ++c.ro_ref;
  } else {
    TOLM_ASSERT(!"Unknown open mode.");
  }
}

void FileSystem::RemoveOpenedInode(inode_no_t i_no, FileOpenMode mode) {
  TLOG_TRACE(vantrelclient_logger, "inode with id:{} is removed.", i_no);
  auto it = opened_inodes_.find(i_no);
  // An inode without an entry is ignored, so a removal too many does nothing once the counts are
  // gone.
  if (it == opened_inodes_.end()) return;
  InodeRefCount& c = it->second;
  if (mode == kFileOpenReadWrite) {
    TOLM_ASSERT(c.rw_ref);
    --c.rw_ref;
  } else if (mode == kFileOpenReadOnly) {
    TOLM_ASSERT(c.ro_ref);
    --c.ro_ref;
  } else {
    TOLM_ASSERT(!"Unknown open mode.");
  }
  // The entry must go with its last reference, because an unmount takes any entry left in the map
  // for an open file.
  if (c.rw_ref == 0 && c.ro_ref == 0) opened_inodes_.erase(it);
}

err_t FileSystem::CountOpeningInode(inode_no_t i_no, FileOpenMode mode) {
  // An inode has at most one read-write open, while read-only opens are not limited and may
  // accompany it. A refused open changes no count.
  if (mode == kFileOpenReadWrite && GetInodeRWRefCount(i_no) != 0) {
    TLOG_WARN(vantrelclient_logger, "Inode(id:{}) is already opened with RW mode.", i_no);
    return error::kErrorInodeOpenedRwTwice;
  }
  AddOpenedInode(i_no, mode);
  return 0;
}

uint32_t FileSystem::GetInodeRWRefCount(inode_no_t i_no) const {
  // Uses find, since a mere question must not create an entry that would then block the unmount.
  auto it = opened_inodes_.find(i_no);
  return it == opened_inodes_.end() ? 0 : it->second.rw_ref;
}

int FileSystem::UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx) {
  // A refused unmount changes nothing: the queues stay, and the same code goes to both the context
  // and the caller.
  if (!opened_inodes_.empty()) {
    TLOG_WARN(vantrelclient_logger, "Opened files are found when unmount fs. fs_name={}, fsid={}", fs_name_, fs_id_);
    ctx->Complete(error::kErrorFileNotClosed);
    return error::kErrorFileNotClosed;
  }
  // The waiters are failed while the file system is still registered with the client. An answer
  // that arrives later finds the queues empty.
  DrainAllocWaitQueue(error::kErrorFsNotMounted);
  DrainUpdateMapWaitQueue(error::kErrorFsNotMounted);
  // Without a client the file system is in no table: the unmount still
  // succeeds.
  if (auto [client, err] = GetClientRef(); client) client->ReleaseFileSystem(fs_id_);
  TLOG_DEBUG(vantrelclient_logger, "Filesystem with fs_name={} and fsid={} was unmounted.", fs_name_, fs_id_);
  ctx->Complete(0);
  return 0;
}

// --- Namespace operations (namespace_ops.cc) ---

int FileSystem::CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) {
  // This and the following operations hand the file system and the context to their Start function
  // and return its code unchanged.
  return StartCreateFile(*this, ctx);
}
int FileSystem::CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx) { return StartCreateDir(*this, ctx); }
int FileSystem::DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx) {
  return StartDeleteFile(*this, ctx);
}
int FileSystem::DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx) { return StartDeleteDir(*this, ctx); }
int FileSystem::RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx) {
  return StartRenameFile(*this, ctx);
}
int FileSystem::RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx) { return StartRenameDir(*this, ctx); }
int FileSystem::AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx) { return StartAccess(*this, ctx); }
int FileSystem::StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx) { return StartStatFile(*this, ctx); }
int FileSystem::OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx) { return StartOpenFile(*this, ctx); }
int FileSystem::ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx) { return StartListDir(*this, ctx); }

}  // namespace zelbo::tolm::vantrel::client
