/*
 * Runs the namespace operations of a mounted file system as coroutines that send requests to the
 * metadata servers. A Start function ties the caller's context to the FileSystem and spawns the
 * coroutine; its Entry checks the path, puts the file system's name in front, finds the shard that
 * serves it and sends the request, leaving results in the context. Opening a file takes several
 * steps, from a reservation in the client to a counted inode and a hold on the server, and a
 * failure must undo the steps already taken. Listing asks all shards of a directory page by page
 * and merges their answers into one sorted list.
 */
#include "vantrel/client/namespace_ops.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "common/error.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_mds.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/common/path_info.h"

namespace zelbo::tolm::vantrel::client {

namespace {

using common::coroutine::Collector;
using common::coroutine::CoroutineBase;

// Lets a value that has only an operator<<, such as a route or an inode, be passed to a "{}" log
// line.
template <typename T>
std::string NsPrinted(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// A path as a log line may show it: NUL bytes spelled out.
std::string NsPrintable(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// A page request that owns the page it fills.
class CoListPage : public CoDealListBRPC_MDS {
 public:
  // The base class is built first and gets the raw pointer before page_ takes over the shared one.
  // Owning the page matters when ListAndMerge returns early on one shard's failure: requests still
  // under way then keep a valid vector to fill.
  CoListPage(const NamesShardInfo& route, const std::string& dir_path, const std::string& start, uint32_t max_count,
             std::shared_ptr<std::vector<DirEntry>> page)
      : CoDealListBRPC_MDS(route, dir_path, start, max_count, page.get()), page_(std::move(page)) {}

 private:
  std::shared_ptr<std::vector<DirEntry>> page_;
};

// Shared by the whole process. exchange(true) returns the old value, so just the first caller to
// find it false logs the warning, even when several list at once.
std::atomic<bool> g_list_page_count_warned{false};

// Brings the setting into the range 1 to UINT32_MAX; 5000000000 becomes 4294967295. A count of 0
// would break ListAndMerge: no page would be shorter than the limit, so a shard would never be
// done, and back() would be taken of an empty page.
uint32_t ListPageCountSetting(const ClientSettings& settings) {
  const unsigned long v = settings.configs->vtl_client_max_list_count;
  if (v < 1) {
    if (!g_list_page_count_warned.exchange(true)) {
      TLOG_WARN(vantrelclient_logger, "vtl_client_max_list_count={} is below 1: 1 is used.", v);
    }
    return 1;
  }
  return static_cast<uint32_t>(std::min<unsigned long>(v, UINT32_MAX));
}

// Returns 0 in all cases. Failures to start are reported through ctx->Complete, so the caller has
// one place to wait for the outcome. `fs` must be owned by a shared_ptr, as shared_from_this
// requires, and the context then keeps it alive.
template <typename Co, typename Ctx>
int StartNamespaceOp(FileSystem& fs, const std::shared_ptr<Ctx>& ctx) {
  ctx->fs = fs.shared_from_this();
  if (!ctx->client) {
    ctx->Complete(error::kErrorClientReleased);
    return 0;
  }
  // A reference of its own keeps the client alive for the length of this call, whatever happens to
  // ctx->client meanwhile.
  std::shared_ptr<Client> client = ctx->client;
  const int r = client->env()->Spawn(std::make_shared<Co>(ctx), CoroutineBase::Callback());
  if (r != 0) {
    TLOG_WARN(vantrelclient_logger, "Failed to start the operation on path '{}'. r={}", NsPrintable(ctx->path), r);
    // No coroutine was started that could finish the context, so it is finished here; otherwise
    // its waiter would get no answer.
    ctx->Complete(r);
  }
  return 0;
}

}  // namespace

// ---- The frame ----

CoFileSystemOpBase::CoFileSystemOpBase(std::shared_ptr<Client> client, std::shared_ptr<FileSystem> fs)
    : CoClientOP(std::move(client), fs), filesystem_(std::move(fs)) {}

CoFileSystemOpBase::~CoFileSystemOpBase() = default;

// Drops slashes at both ends of the path but keeps those inside: "vol" with "/a//b/" gives
// "vol/a//b", and "vol" with "/" or an empty path gives "vol". The text is joined as it is,
// without resolving dots, so PathAllowed has to be asked first.
std::string CoFileSystemOpBase::FullPath(const std::string& fs_name, const std::string& path) {
  std::string out = fs_name;
  out += '/';
  const size_t first = path.find_first_not_of('/');
  // A path without a name would make append throw, as npos lies past its end.
  if (first != std::string::npos) out.append(path, first, std::string::npos);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string CoFileSystemOpBase::FullPath(const std::string& path) const {
  // Without a file system the name is empty; the shard lookup that follows then fails with its own
  // code.
  return FullPath(filesystem_ ? filesystem_->fs_name() : std::string(), path);
}

// Compares whole components: "/a/../b" is refused, "/a/..b" is allowed. Empty components pass, so
// "", "/" and "a//b" are accepted.
bool CoFileSystemOpBase::PathAllowed(const std::string& path) {
  bool ok = path.find('\0') == std::string::npos;
  size_t begin = 0;
  // `<=` lets the loop look at the component after a final slash, which is empty. When no slash is
  // left, `end` is the size and `begin` moves one past it, which ends the loop.
  while (ok && begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + begin, end - begin);
    if (part == "." || part == "..") ok = false;
    begin = end + 1;
  }
  if (!ok) {
    TLOG_WARN(vantrelclient_logger, "Path '{}' is refused: it holds a NUL byte or a '.' or '..' component.",
              NsPrintable(path));
  }
  return ok;
}

// Read anew for each route, so a request carries the id the lease holds at that moment; 0 without
// a client.
uint64_t CoFileSystemOpBase::client_id() const { return client_ ? client_->lease().client_id : 0; }

int CoFileSystemOpBase::GetNameShardInfo(const std::string& full_path, NamesShardInfo& info) {
  PathInfo route;
  // A missing file system and a path without a mapping give the same code. `info` is written only
  // when the lookup succeeds.
  if (!filesystem_ || !filesystem_->PathMapping(full_path, route)) {
    TLOG_WARN(vantrelclient_logger, "Get names shard info of path: '{}' failed.", full_path);
    return error::kErrorNameShardMdsInfoFailed;
  }
  info.FromMapPathInfo(&route, filesystem_->fs_id(), client_id());
  return 0;
}

int CoFileSystemOpBase::GetNamesShardInfo(const std::string& full_path, std::vector<NamesShardInfo>& infos) {
  std::vector<PathInfo> routes;
  if (!filesystem_ || !filesystem_->PathMapping(full_path, routes)) {
    TLOG_WARN(vantrelclient_logger, "Get names shards info list of path: '{}' failed. ", full_path);
    return error::kErrorNameShardMdsInfoFailed;
  }
  // Routes are added behind what `infos` already holds, so callers pass an empty vector.
  for (const PathInfo& route : routes) {
    NamesShardInfo info;
    info.FromMapPathInfo(&route, filesystem_->fs_id(), client_id());
    infos.push_back(std::move(info));
  }
  return 0;
}

// Inodes are routed by number, separately from names. Opening and stat therefore need two routes:
// one to turn the path into a number and one for the inode itself.
int CoFileSystemOpBase::GetInodesShardInfo(uint64_t i_no, InodesShardInfo& info) {
  PathInfo route;
  if (!filesystem_ || !filesystem_->InodeNumMapping(i_no, route)) {
    TLOG_WARN(vantrelclient_logger, "Get inodes shard info of inode_no: '{}' failed.", i_no);
    return error::kErrorInodeShardMdsInfoFailed;
  }
  info.FromMapPathInfo(&route, filesystem_->fs_id(), client_id());
  return 0;
}

// ---- One request each ----

template <typename Context, typename Request>
int CoPathOp<Context, Request>::Entry(std::weak_ptr<CoroutineBase>) {
  // Checked on the caller's path before any lookup, so a refused path costs no request.
  if (!CoFileSystemOpBase::PathAllowed(this->ctx_->path)) return error::kErrorMdsOpNotSupported;
  const std::string full = this->FullPath(this->ctx_->path);
  NamesShardInfo route;
  if (const int r = this->GetNameShardInfo(full, route)) return r;
  // The word `template` is needed because Call belongs to a base class that depends on the
  // template parameters; without it `<` would be read as "less than".
  return this->template Call<Request>(route, full);
}

template <typename Context, typename Request>
int CoRenameOp<Context, Request>::Entry(std::weak_ptr<CoroutineBase>) {
  if (!CoFileSystemOpBase::PathAllowed(this->ctx_->path) || !CoFileSystemOpBase::PathAllowed(this->ctx_->new_path)) {
    return error::kErrorMdsOpNotSupported;
  }
  const std::string old_full = this->FullPath(this->ctx_->path);
  const std::string new_full = this->FullPath(this->ctx_->new_path);
  NamesShardInfo route;
  // Only the old path chooses the shard. The new one travels as an argument of the request, and no
  // route is looked up for it.
  if (const int r = this->GetNameShardInfo(old_full, route)) return r;
  return this->template Call<Request>(route, old_full, new_full);
}

// The Entry templates are defined in this source file, so other files can link only the
// combinations named here. A new path or rename operation needs its own line.
template class CoPathOp<CreateFileAsyncContext, CoDealCreateFileBRPC_MDS>;
template class CoPathOp<CreateDirAsyncContext, CoDealCreateDirBRPC_MDS>;
template class CoPathOp<DeleteFileAsyncContext, CoDealDeleteFileBRPC_MDS>;
template class CoPathOp<DeleteDirAsyncContext, CoDealDeleteDirBRPC_MDS>;
template class CoRenameOp<RenameFileAsyncContext, CoDealRenameFileBRPC_MDS>;
template class CoRenameOp<RenameDirAsyncContext, CoDealRenameDirBRPC_MDS>;

int CoAccess::Entry(std::weak_ptr<CoroutineBase>) {
  if (!PathAllowed(ctx_->path)) return error::kErrorMdsOpNotSupported;
  const std::string full = FullPath(ctx_->path);
  NamesShardInfo route;
  if (const int r = GetNameShardInfo(full, route)) return r;
  bool exist = false;
  const int r = Call<CoDealQueryPathBRPC_MDS>(route, full, &exist);
  // Copied only on success, so a failed query leaves the context's answer as it was.
  if (r == 0) ctx_->exist = exist;
  return r;
}

// ---- Open and stat ----

int CoOpenFile::Entry(std::weak_ptr<CoroutineBase>) {
  const FileOpenMode mode = ctx_->mode;
  // Shuts out, among others, kFileOpenQuery, which CoStatFile uses for its own request and which
  // must not produce an open file.
  if (mode != kFileOpenReadOnly && mode != kFileOpenReadWrite) {
    TLOG_WARN(vantrelclient_logger, "Open of '{}' with mode {} is refused.", NsPrintable(ctx_->path),
              static_cast<uint32_t>(mode));
    return error::kErrorMdsOpNotSupported;
  }
  if (!PathAllowed(ctx_->path)) return error::kErrorMdsOpNotSupported;
  const std::string full = FullPath(ctx_->path);
  if (const int r = GetNameShardInfo(full, name_route_)) return r;
  if (const int r = client_->OpenFilePrepare(full)) return r;
  // Once OpenFilePrepare has succeeded, a failure before OpenFileFinish must pass through here, or
  // the path would stay marked as being opened.
  auto fail = [&](int r) {
    client_->OpenFileAbort(full);
    return r;
  };

  uint64_t i_no = 0;
  // Creating a file does not yield its inode number, so after a create the loop asks again. "File
  // exists" from the create means that someone else made it in between, and is handled the same
  // way. A read-only open creates nothing and returns the error for a missing file.
  for (;;) {
    auto query = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(name_route_, full, &i_no);
    query->set_quiet_failure(true);  // a missing file is asked about first
    const int r = Call(std::move(query));
    if (r == 0) break;
    if (r != error::kErrorMdsFileNotExist || mode != kFileOpenReadWrite) return fail(r);
    const int c = Call<CoDealCreateFileBRPC_MDS>(name_route_, full);
    if (c != 0 && c != error::kErrorMdsFileExists) return fail(c);
  }
  TLOG_TRACE(vantrelclient_logger, "INode number of file: {} is {}.", full, i_no);

  // Counted from its check on, so that no second write open of the inode
  // (under another name) starts while this one waits; every failure from
  // here gives the count back.
  if (const int r = filesystem_->CountOpeningInode(i_no, mode)) return fail(r);
  // Undoes in reverse order: first the inode's count, then the reservation of the path.
  auto fail_counted = [&](int r) {
    filesystem_->RemoveOpenedInode(i_no, mode);
    return fail(r);
  };
  if (const int r = GetInodesShardInfo(i_no, inode_route_)) return fail_counted(r);

  Inode inode;
  int r = OpenInode(i_no, mode, &inode);
  if (r == error::kErrorChunkClientConnectFail) {
    // The server may have opened it before the call failed.
    (void)TryCloseInode(i_no, mode, inode_route_);
    return fail_counted(r);
  }
  if (r != 0) return fail_counted(r);

  // A write open seals the unsealed chunks, while a read open only asks for their meta.
  r = mode == kFileOpenReadWrite ? SealAllUnsealedChunks(client_->chunk_client(), inode, true)
                                 : QueryMetaForUnsealedChunks(client_->chunk_client(), inode);
  // From here on the server holds the inode open for this client, so a failure has to close it
  // there as well as undo the local steps.
  if (r != 0) {
    (void)TryCloseInode(inode.i_no, mode, inode_route_);
    return fail_counted(r);
  }

  std::weak_ptr<File> file;
  r = client_->OpenFileFinish(full, inode, filesystem_, mode, &ctx_->file_id, &file);
  if (r != 0) {
    // The open in progress has ended already.
    (void)TryCloseInode(inode.i_no, mode, inode_route_);
    // Called directly, because fail_counted would also call OpenFileAbort for an open that is no
    // longer in progress.
    filesystem_->RemoveOpenedInode(i_no, mode);
    return r;
  }
  TLOG_INFO(vantrelclient_logger, "Open file: {} finished. inode:{}, mode{}", full, NsPrinted(inode),
            static_cast<uint32_t>(mode));
  return 0;
}

// Asks a second time at most. If the close is refused, the first open's code is returned and not
// that of the close; if the second open fails, its code goes back to Entry, which gives up the
// count.
int CoOpenFile::OpenInode(uint64_t i_no, FileOpenMode mode, Inode* inode) {
  const int r = Call<CoDealOpenInodeBRPC_MDS>(inode_route_, i_no, mode, inode);
  if (r != error::kErrorMdsInodeWrittenByOther || mode != kFileOpenReadWrite) return r;
  // No other writer of the inode is open in this mount (it was counted), so
  // the writer the server names is another client, or this client itself
  // when an earlier open's answer was lost and the RPC layer sent the
  // request again. Closing this client's hold tells which; one of its own
  // goes back, and the open is asked for once more.
  if (Call<CoDealCloseInodeByNumBRPC_MDS>(inode_route_, i_no, mode) != 0) return r;
  TLOG_WARN(vantrelclient_logger,
            "Inode(id:{}) was still held read-write for this client by its server: given back, opened again.", i_no);
  return Call<CoDealOpenInodeBRPC_MDS>(inode_route_, i_no, mode, inode);
}

// Asks for the route again before each try, since the inode may be served elsewhere by then, and
// keeps the last known route when the lookup fails. With a limit of 3 it sends up to three closes
// with two pauses between them.
int CoOpenFile::TryCloseInode(uint64_t i_no, FileOpenMode mode, const InodesShardInfo& route) {
  const auto& configs = *Settings().configs;
  // Even a limit of 0 sends one close: the lock must be given back.
  const uint64_t attempts = std::max<unsigned long>(configs.vtl_client_max_close_retry, 1);
  const auto pause = static_cast<uint32_t>(std::min<unsigned long>(configs.vtl_client_op_retry_period_ms, UINT32_MAX));
  InodesShardInfo target = route;
  for (uint64_t done = 0;;) {
    InodesShardInfo fresh;
    if (GetInodesShardInfo(i_no, fresh) == 0) target = fresh;
    const int r = Call<CoDealCloseInodeByNumBRPC_MDS>(target, i_no, mode);
    // The last two codes say that the server has no such inode or no hold of this client on it, so
    // nothing is left to give back.
    if (r == 0 || r == error::kErrorMdsInodeNotExist || r == error::kErrorMdsClientNotInInodeRefs) return 0;
    if (++done >= attempts) break;
    SleepMs(pause);
  }
  // The server keeps the inode's lock for this client: stop rather than
  // leave it held.
  TOLM_ASSERT(!"Inode lock may be legacied.");
  return error::kErrorClientInternal;
}

// Gets the length by opening the inode with kFileOpenQuery. It makes no reservation, counts no
// inode and sends no close.
int CoStatFile::Entry(std::weak_ptr<CoroutineBase>) {
  if (!PathAllowed(ctx_->path)) return error::kErrorMdsOpNotSupported;
  const std::string full = FullPath(ctx_->path);
  if (const int r = GetNameShardInfo(full, name_route_)) return r;
  uint64_t i_no = 0;
  if (const int r = Call<CoDealQueryInodeNoBRPC_MDS>(name_route_, full, &i_no)) return r;
  TLOG_TRACE(vantrelclient_logger, "INode number of file: {} is {}.", full, i_no);
  if (const int r = GetInodesShardInfo(i_no, inode_route_)) return r;
  Inode inode;
  if (const int r = Call<CoDealOpenInodeBRPC_MDS>(inode_route_, i_no, kFileOpenQuery, &inode)) return r;
  // Must come before FileLen() below, which computes from this inode. The context is written only
  // after every request has succeeded.
  if (const int r = QueryMetaForUnsealedChunks(client_->chunk_client(), inode)) return r;
  ctx_->stat.modify_time = inode.modify_time;
  ctx_->stat.file_len = inode.FileLen();
  return 0;
}

// ---- Listing ----

CoListDir::CoListDir(std::shared_ptr<ListDirAsyncContext> ctx)
    : CoFileSystemOp(std::move(ctx)), max_count_(ListPageCountSetting(Settings())) {}

void CoListDir::ResetCountWarningForTest() { g_list_page_count_warned.store(false); }

int CoListDir::Entry(std::weak_ptr<CoroutineBase>) {
  if (!PathAllowed(ctx_->path)) return error::kErrorMdsOpNotSupported;
  dir_path_ = FullPath(ctx_->path);
  std::vector<NamesShardInfo> routes;
  if (const int r = GetNamesShardInfo(dir_path_, routes)) return r;
  // Entries from an earlier use are dropped once the routes are known. If a shard fails later, the
  // list may hold part of the directory, so it counts only with a result of 0.
  ctx_->entries.clear();
  return ListAndMerge(routes, ctx_->entries);
}

// Works in rounds: each sends one page request to every unfinished shard and collects all answers
// before the next. With pages of 100, a shard of 250 entries takes three rounds (100, 100, 50) and
// one of 40 is done after the first. A shard of exactly 200 also takes three, the last page being
// empty.
int CoListDir::ListAndMerge(const std::vector<NamesShardInfo>& routes, std::vector<DirEntry>& out) {
  std::vector<ListCtx> shards;
  shards.reserve(routes.size());
  for (const NamesShardInfo& route : routes) shards.push_back(ListCtx{route, false, std::string(), nullptr});
  // The length of the directory path and one slash: for "vol/a" it is 6, so "vol/a/x" is cut to
  // "x". An entry of 6 characters or fewer has no name left.
  const size_t prefix = dir_path_.size() + 1;
  size_t finished = 0;
  while (finished < shards.size()) {
    auto collector = Collector<size_t>::Create(shared_from_this());
    size_t outstanding = 0;
    for (size_t i = 0; i < shards.size(); ++i) {
      ListCtx& shard = shards[i];
      if (shard.done) continue;
      // A fresh page per request: the request owns it.
      shard.entries = std::make_shared<std::vector<DirEntry>>();
      TLOG_TRACE(vantrelclient_logger, "Send ListDir(path={}) to shard{}.", dir_path_, NsPrinted(shard.route));
      (void)collector->AddTarget(
          std::make_shared<CoListPage>(shard.route, dir_path_, shard.start, max_count_, shard.entries), i);
      ++outstanding;
    }
    for (; outstanding > 0; --outstanding) {
      int r = 0;
      // The index given with the request comes back with its answer, so answers may arrive in any
      // order.
      size_t i = 0;
      (void)collector->Collect(r, i);
      ListCtx& shard = shards[i];
      if (r != 0) {
        TLOG_WARN(vantrelclient_logger, "List dir(path={}) from shard{} failed. r={}", dir_path_,
                  NsPrinted(shard.route), r);
        return r;
      }
      std::vector<DirEntry>& page = *shard.entries;
      TLOG_TRACE(vantrelclient_logger, "List dir(path={}) from shard{} succeed. count={}", dir_path_,
                 NsPrinted(shard.route), page.size());
      if (page.size() < max_count_) {
        shard.done = true;
        ++finished;
      } else {
        // The full path of the last entry, taken before the prefix is cut off below, tells the
        // shard where the next page starts. The page is not empty here, as max_count_ is at least
        // 1.
        shard.start = page.back().path;
      }
      for (DirEntry& e : page) {
        if (e.path.size() <= prefix) {
          TLOG_ERROR(vantrelclient_logger, "List dir(path={}) from shard{} returned the entry '{}', which has no name.",
                     dir_path_, NsPrinted(shard.route), NsPrintable(e.path));
          return error::kErrorClientInternal;
        }
        out.push_back(DirEntry{e.type, e.path.substr(prefix)});
      }
      shard.entries.reset();
    }
  }
  TLOG_TRACE(vantrelclient_logger, "List dir(path={}) succeed. count={}", dir_path_, out.size());
  // Pages were added in order of arrival, so the merged list has to be sorted as a whole. Names
  // compare byte by byte, which puts "B" before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
  return 0;
}

// ---- Entry points ----

int StartCreateFile(FileSystem& fs, const std::shared_ptr<CreateFileAsyncContext>& ctx) {
  // The template argument picks the coroutine. Here and in the functions below, the 0 returned
  // says nothing about the operation; its result comes through `ctx`.
  return StartNamespaceOp<CoCreateFile>(fs, ctx);
}
int StartDeleteFile(FileSystem& fs, const std::shared_ptr<DeleteFileAsyncContext>& ctx) {
  return StartNamespaceOp<CoDeleteFile>(fs, ctx);
}
int StartRenameFile(FileSystem& fs, const std::shared_ptr<RenameFileAsyncContext>& ctx) {
  return StartNamespaceOp<CoRenameFile>(fs, ctx);
}
int StartCreateDir(FileSystem& fs, const std::shared_ptr<CreateDirAsyncContext>& ctx) {
  return StartNamespaceOp<CoCreateDir>(fs, ctx);
}
int StartDeleteDir(FileSystem& fs, const std::shared_ptr<DeleteDirAsyncContext>& ctx) {
  return StartNamespaceOp<CoDeleteDir>(fs, ctx);
}
int StartRenameDir(FileSystem& fs, const std::shared_ptr<RenameDirAsyncContext>& ctx) {
  return StartNamespaceOp<CoRenameDir>(fs, ctx);
}
int StartAccess(FileSystem& fs, const std::shared_ptr<AccessAsyncContext>& ctx) {
  return StartNamespaceOp<CoAccess>(fs, ctx);
}
int StartStatFile(FileSystem& fs, const std::shared_ptr<StatFileAsyncContext>& ctx) {
  return StartNamespaceOp<CoStatFile>(fs, ctx);
}
int StartOpenFile(FileSystem& fs, const std::shared_ptr<OpenFileAsyncContext>& ctx) {
  // ctx->mode must be set beforehand, as Entry refuses a mode other than read-only and read-write.
  return StartNamespaceOp<CoOpenFile>(fs, ctx);
}
int StartListDir(FileSystem& fs, const std::shared_ptr<ListDirAsyncContext>& ctx) {
  return StartNamespaceOp<CoListDir>(fs, ctx);
}

}  // namespace zelbo::tolm::vantrel::client
