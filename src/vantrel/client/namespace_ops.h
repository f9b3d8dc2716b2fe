// The namespace operations of a mounted file system: create, delete and
// rename of files and directories, the existence test, stat, open and list.
// Each runs as one coroutine on the client's loop thread; the retry loop of
// CoClientOP runs its attempts (Entry) and ends with Done, which completes
// the context. Every attempt turns the caller's paths into full paths and
// routes them with the map of that moment, so a retry after a map refresh
// goes where the new map says.
//
// A path that holds a NUL byte or a "." or ".." component is refused with
// 12614 before it is routed: the metadata servers would take such names as
// they are, and no file of this client is named so.
//
// The entry points (StartCreateFile, ...) are what FileSystem's namespace
// members run: they bind the context to the file system, spawn the
// operation and return 0; a spawn the client refuses completes the context
// with the refusal (12530), so no caller waits for good.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/client/client/async_context.h"
#include "vantrel/client/client/types.h"
#include "vantrel/client/coroutines/co_client_op.h"

namespace zelbo::tolm::vantrel::client {

class FileSystem;

// What does not depend on the context type.
class CoFileSystemOpBase : public CoClientOP {
 public:
  CoFileSystemOpBase(std::shared_ptr<Client> client, std::shared_ptr<FileSystem> fs);
  ~CoFileSystemOpBase() override;

  // The file system's name, "/", the path without its leading slashes;
  // trailing slashes removed unless that leaves "/" alone. Inner runs of
  // slashes stay.
  static std::string FullPath(const std::string& fs_name, const std::string& path);
  std::string FullPath(const std::string& path) const;
  // Whether the caller's path may be sent: no NUL byte, no "." or ".."
  // component. A refused one is logged.
  static bool PathAllowed(const std::string& path);

  // Routes: 0, or 12533 (paths) / 12532 (inodes) with a warning.
  int GetNameShardInfo(const std::string& full_path, NamesShardInfo& info);
  // Appends one route per shard that may hold entries of the directory; no
  // route at all is a success.
  int GetNamesShardInfo(const std::string& full_path, std::vector<NamesShardInfo>& infos);
  int GetInodesShardInfo(uint64_t i_no, InodesShardInfo& info);

  uint64_t client_id() const;
  const std::shared_ptr<FileSystem>& filesystem() const { return filesystem_; }

 protected:
  std::shared_ptr<FileSystem> filesystem_;
};

template <typename Context>
class CoFileSystemOp : public CoFileSystemOpBase {
 public:
  // The context carries the client and the file system (the entry point
  // set it).
  explicit CoFileSystemOp(std::shared_ptr<Context> ctx)
      : CoFileSystemOpBase(ctx->client, ctx->fs), ctx_(std::move(ctx)) {}

  int Done(int r) override {
    ctx_->Complete(r);
    return r;
  }
  const std::shared_ptr<Context>& ctx() const { return ctx_; }

 protected:
  std::shared_ptr<Context> ctx_;
};

// Create or delete of one path: one request to the path's name shard.
template <typename Context, typename Request>
class CoPathOp : public CoFileSystemOp<Context> {
 public:
  using CoFileSystemOp<Context>::CoFileSystemOp;
  int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
};

// A rename: routed by the old path alone, carrying both full paths.
template <typename Context, typename Request>
class CoRenameOp : public CoFileSystemOp<Context> {
 public:
  using CoFileSystemOp<Context>::CoFileSystemOp;
  int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
};

class CoDealCreateFileBRPC_MDS;
class CoDealCreateDirBRPC_MDS;
class CoDealDeleteFileBRPC_MDS;
class CoDealDeleteDirBRPC_MDS;
class CoDealRenameFileBRPC_MDS;
class CoDealRenameDirBRPC_MDS;

using CoCreateFile = CoPathOp<CreateFileAsyncContext, CoDealCreateFileBRPC_MDS>;
using CoCreateDir = CoPathOp<CreateDirAsyncContext, CoDealCreateDirBRPC_MDS>;
using CoDeleteFile = CoPathOp<DeleteFileAsyncContext, CoDealDeleteFileBRPC_MDS>;
using CoDeleteDir = CoPathOp<DeleteDirAsyncContext, CoDealDeleteDirBRPC_MDS>;
using CoRenameFile = CoRenameOp<RenameFileAsyncContext, CoDealRenameFileBRPC_MDS>;
using CoRenameDir = CoRenameOp<RenameDirAsyncContext, CoDealRenameDirBRPC_MDS>;

// The existence test of a file or a directory; the flag is written only
// when the server answered 0.
class CoAccess : public CoFileSystemOp<AccessAsyncContext> {
 public:
  using CoFileSystemOp::CoFileSystemOp;
  int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
};

// Opens a file: path to inode number (creating the file for a read-write
// open of a missing one), opens the inode at its shard, brings the chunk
// list up to date (a read-write open seals the unsealed chunks, a
// read-only one asks for their lengths) and has the client make the File
// and its descriptor. After the inode may have been opened at its server,
// a failure closes it again (TryCloseInode).
class CoOpenFile : public CoFileSystemOp<OpenFileAsyncContext> {
 public:
  using CoFileSystemOp::CoFileSystemOp;
  int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  // Closes the inode at its server, re-routing before every attempt; 0 once
  // closed (or no longer held). vtl_client_max_close_retry attempts, at
  // least one, a retry period apart; when they run out the process stops:
  // the server would keep a read-write lock of the inode for good.
  int TryCloseInode(uint64_t i_no, FileOpenMode mode, const InodesShardInfo& route);

 private:
  // The open at the inode's server; a write open refused as written by
  // another client first gives back a hold this client may still have.
  int OpenInode(uint64_t i_no, FileOpenMode mode, Inode* inode);

  NamesShardInfo name_route_;
  InodesShardInfo inode_route_;
};

// Length and modification time of a file: opens its inode in query mode
// (never closed: a query holds nothing) and sums the chunk lengths after
// asking the chunk store for the unsealed ones.
class CoStatFile : public CoFileSystemOp<StatFileAsyncContext> {
 public:
  using CoFileSystemOp::CoFileSystemOp;
  int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

 private:
  NamesShardInfo name_route_;
  InodesShardInfo inode_route_;
};

// Lists a directory over every name shard that may hold its entries: pages
// from all unfinished shards in parallel passes until each has returned a
// short page, then one list sorted byte-wise by name. Each page request
// owns the page it fills, so a listing that ends at a failed page leaves
// its outstanding siblings nothing of its own to write into.
class CoListDir : public CoFileSystemOp<ListDirAsyncContext> {
 public:
  struct ListCtx {
    NamesShardInfo route;
    bool done = false;
    std::string start;
    std::shared_ptr<std::vector<DirEntry>> entries;
  };

  explicit CoListDir(std::shared_ptr<ListDirAsyncContext> ctx);
  int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  // 0, or the first failing page's code (the entries gathered so far stay
  // in `out`); 12526 for an entry whose name is not longer than the
  // directory's prefix.
  int ListAndMerge(const std::vector<NamesShardInfo>& routes, std::vector<DirEntry>& out);

  uint32_t max_count() const { return max_count_; }
  // Tests: the next page size below 1 is warned of again.
  static void ResetCountWarningForTest();

 private:
  uint32_t max_count_;
  std::string dir_path_;
};

// The namespace entry points of a file system: always 0; the outcome comes
// through the context.
int StartCreateFile(FileSystem& fs, const std::shared_ptr<CreateFileAsyncContext>& ctx);
int StartDeleteFile(FileSystem& fs, const std::shared_ptr<DeleteFileAsyncContext>& ctx);
int StartRenameFile(FileSystem& fs, const std::shared_ptr<RenameFileAsyncContext>& ctx);
int StartCreateDir(FileSystem& fs, const std::shared_ptr<CreateDirAsyncContext>& ctx);
int StartDeleteDir(FileSystem& fs, const std::shared_ptr<DeleteDirAsyncContext>& ctx);
int StartRenameDir(FileSystem& fs, const std::shared_ptr<RenameDirAsyncContext>& ctx);
int StartAccess(FileSystem& fs, const std::shared_ptr<AccessAsyncContext>& ctx);
int StartStatFile(FileSystem& fs, const std::shared_ptr<StatFileAsyncContext>& ctx);
int StartOpenFile(FileSystem& fs, const std::shared_ptr<OpenFileAsyncContext>& ctx);
int StartListDir(FileSystem& fs, const std::shared_ptr<ListDirAsyncContext>& ctx);

}  // namespace zelbo::tolm::vantrel::client
