// A mounted file system of the client: its cached map with the routing and
// the refresh from the fs master, the pool of chunks allocated ahead of the
// appends, the local open counts per inode, the unmount, and its
// asynchronous namespace operations. Everything runs on the client's loop
// thread, so nothing but the map (which has its own lock) is locked. The
// entry points are virtual: tests derive scripted file systems; the
// namespace operations start their coroutines (namespace_ops.h).
//
// Waiting requests (a map refresh, free chunks) follow one rule: a call
// that returns non-zero did not queue its context and never calls it; one
// that returns 0 calls it exactly once, later, on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/client/common/cc_types.h"
#include "vantrel/client/client/async_context.h"
#include "vantrel/client/coroutines/map_refresh.h"
#include "vantrel/common/path_info.h"

namespace vantrel {
class GetFsMapResponse;
}

namespace zelbo::tolm {
class Configs;
}

namespace zelbo::tolm::vantrel {
class FSMap;
}

namespace zelbo::tolm::vantrel::client {

class ChunkClientWrapper;
class Client;

using inode_no_t = uint64_t;
using err_t = int;

// Opens of one inode by this client that are not closed yet.
struct InodeRefCount {
  uint32_t rw_ref = 0;
  uint32_t ro_ref = 0;
};

// Its WaitMapUpdateCtx, the map-refresh request, is FsMapRefresh's.
class FileSystem : public std::enable_shared_from_this<FileSystem>, public FsMapRefresh {
 public:
  // A request for free chunks owned by the waiting append, kept by pointer
  // until `cb` is called once on the loop: 0 when the pool holds enough
  // for it (it then takes them with GetFreeChunk), else the failure.
  struct WaitChunkAllocCtx {
    std::function<void(int)> cb;
    uint64_t need_num = 0;
  };

  FileSystem(uint32_t fs_id, const std::string& fs_name, const store::cc::PoolInfo& pool_info,
             std::weak_ptr<Client> client, std::shared_ptr<ChunkClientWrapper> cc);
  virtual ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  uint32_t fs_id() const { return fs_id_; }
  const std::string& fs_name() const { return fs_name_; }
  const store::cc::PoolInfo& pool_info() const { return pool_info_; }

  // The client, or (empty, 12529) with a "[BUG]" error line when it is
  // gone.
  std::pair<std::shared_ptr<Client>, err_t> GetClientRef();

  // The cached map's version; 0 before the first refresh.
  virtual uint64_t GetFsMapVersion();
  // Queues `ctx` for the running refresh, or starts one; 0, or the start's
  // refusal (then `ctx` is not queued and its callback never called).
  int UpdateMapAsync(WaitMapUpdateCtx* ctx) override;
  // Starts one refresh whether or not one is in flight (the heartbeat's).
  virtual int SubmitUpdateMapAsync();
  // The refresh's completion. A map that fails CheckFsMapInfo fails the
  // refresh with 12526 and one older than the cached map is not installed;
  // either way the cached map stays.
  virtual void UpdateMapCB(int r, const ::vantrel::GetFsMapResponse* rsp);
  // Wakes every waiter with the versions unless one wants a newer map:
  // then nobody is woken and true is returned.
  bool UpdateMapWaitQueueWakeUp(uint64_t map_version, uint64_t fs_version);
  void DrainUpdateMapWaitQueue(int r);

  // Both refuse an empty path or one of slashes only without asking the
  // map. The single form routes the path as given, the list form the path
  // without its trailing slashes.
  virtual bool PathMapping(const std::string& path, PathInfo& info);
  virtual bool PathMapping(const std::string& path, std::vector<PathInfo>& infos);
  // By the inode shard in the number's upper 32 bits.
  virtual bool InodeNumMapping(uint64_t i_no, PathInfo& info);

  // Free-chunk pool. Moves the `count` smallest ids into `out`, or returns
  // 12511 taking nothing.
  err_t GetFreeChunk(std::set<uint64_t>& out, uint64_t count);
  // Queues `ctx` behind the allocation in flight, or starts one for at
  // least vtl_client_chunk_alloc_num chunks.
  err_t AllocChunkAsync(WaitChunkAllocCtx* ctx);
  err_t SubmitAllocChunkReq(uint64_t count);
  // The allocation's completion: stores the ids, wakes what fits and asks
  // again for what is left waiting.
  void AllocChunkCB(int r, const std::vector<uint64_t>& chunk_ids);
  // Wakes, oldest first, every request that fits in `available` (a large
  // one does not hold back smaller ones behind it); the sum still needed.
  uint64_t AllocWaitQueueWakeUp(uint64_t available);
  void DrainAllocWaitQueue(int r);
  void CleanFreeChunks();

  // Local open counts (modes 0 and 1 only; anything else, or a count that
  // would go below zero, is a programming error and stops the process).
  void AddOpenedInode(inode_no_t i_no, FileOpenMode mode);
  void RemoveOpenedInode(inode_no_t i_no, FileOpenMode mode);
  uint32_t GetInodeRWRefCount(inode_no_t i_no) const;
  // An open's check and count in one step, taken before the open waits for
  // the inode's server: 12536 (nothing counted) when the inode is opened
  // read-write already and this open is read-write too, else the open is
  // counted. Two write opens of one inode under two names (a rename in
  // between) would each record its own chunks over the other's.
  err_t CountOpeningInode(inode_no_t i_no, FileOpenMode mode);

  // What tests and the file layer look at.
  FSMap& fs_map() { return *fs_map_; }
  const std::shared_ptr<ChunkClientWrapper>& chunk_client() const { return cc_; }
  const std::set<uint64_t>& free_chunks() const { return free_chunks_; }
  const std::map<inode_no_t, InodeRefCount>& opened_inodes() const { return opened_inodes_; }
  bool is_updating_map() const { return is_updating_map_; }
  bool is_allocing() const { return is_allocing_; }
  size_t map_waiters() const { return map_wait_queue_.size(); }
  size_t alloc_waiters() const { return alloc_wait_queue_.size(); }

  // Each starts its operation and returns 0; the context is completed by
  // the protocol of async_context.h.
  virtual int CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx);
  virtual int CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx);
  virtual int DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx);
  virtual int DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx);
  virtual int RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx);
  virtual int RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx);
  virtual int AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx);
  virtual int StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx);
  virtual int OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx);
  virtual int ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx);
  // Completes synchronously; its result is the context's: 12505 while an
  // inode is open (the file system stays mounted), else 0 after every
  // waiting request got 12504 and the client let the file system go.
  virtual int UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx);

 protected:
  uint32_t fs_id_;
  std::string fs_name_;
  store::cc::PoolInfo pool_info_;
  std::weak_ptr<Client> client_;
  // The client's settings when the file system was made (the defaults
  // without a client).
  const std::shared_ptr<const Configs> configs_;
  std::shared_ptr<ChunkClientWrapper> cc_;
  std::unique_ptr<FSMap> fs_map_;
  std::map<inode_no_t, InodeRefCount> opened_inodes_;
  std::set<uint64_t> free_chunks_;
  std::list<WaitChunkAllocCtx*> alloc_wait_queue_;
  bool is_allocing_ = false;
  std::list<WaitMapUpdateCtx*> map_wait_queue_;
  bool is_updating_map_ = false;

 private:
  // Answers in a row that served no waiter: after the third the next
  // request waits the retry period, so a peer that keeps answering too
  // little cannot spin the loop.
  // `fail` gets the code of a resubmission that cannot start; `waiting`
  // tells a delayed one whether anybody still waits.
  void ResubmitUseless(uint32_t* streak, bool* in_flight, const char* what, const std::function<int()>& resubmit,
                       const std::function<bool()>& waiting, const std::function<void(int)>& fail);

  uint32_t useless_map_answers_ = 0;
  uint32_t useless_alloc_answers_ = 0;
};

}  // namespace zelbo::tolm::vantrel::client
