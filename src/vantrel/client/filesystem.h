// A mounted file system of the client: its cached map, the map refresh and
// its asynchronous namespace operations. Everything runs on the client's
// loop thread. The map and the operations are virtual: the file layer
// gives them their bodies (until then they answer 12534, "not supported by
// the client"), and tests derive scripted ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/client/chunkclient/cc_types.h"
#include "vantrel/client/client/async_context.h"
#include "vantrel/common/path_info.h"

namespace vantrel {
class GetFsMapResponse;
}

namespace zelbo::tolm::vantrel::client {

class ChunkClientWrapper;
class Client;

class FileSystem : public std::enable_shared_from_this<FileSystem> {
 public:
  // A map-refresh request owned by the waiting operation; the file system
  // keeps a pointer to it until it calls `cb`, exactly once, on the loop:
  // the result, then the refreshed map's two versions (0, 0 on failure).
  struct WaitMapUpdateCtx {
    uint64_t want_map_ver = 0;
    std::function<void(int, uint64_t, uint64_t)> cb;
  };

  FileSystem(uint32_t fs_id, const std::string& fs_name, const store::cc::PoolInfo& pool_info,
             std::weak_ptr<Client> client, std::shared_ptr<ChunkClientWrapper> cc);
  virtual ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  uint32_t fs_id() const { return fs_id_; }
  const std::string& fs_name() const { return fs_name_; }
  const store::cc::PoolInfo& pool_info() const { return pool_info_; }

  virtual uint64_t GetFsMapVersion();
  // Queues `ctx` for the running refresh, or starts one; 0, or the start's
  // refusal (then `ctx` is not queued and its callback never called).
  virtual int UpdateMapAsync(WaitMapUpdateCtx* ctx);
  virtual int SubmitUpdateMapAsync();
  virtual void UpdateMapCB(int r, const ::vantrel::GetFsMapResponse* rsp);

  virtual bool PathMapping(const std::string& path, PathInfo& info);
  virtual bool PathMapping(const std::string& path, std::vector<PathInfo>& infos);
  virtual bool InodeNumMapping(uint64_t i_no, PathInfo& info);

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
  // Completes synchronously; its result is the context's.
  virtual int UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx);

 protected:
  uint32_t fs_id_;
  std::string fs_name_;
  store::cc::PoolInfo pool_info_;
  std::weak_ptr<Client> client_;
  std::shared_ptr<ChunkClientWrapper> cc_;
  std::deque<WaitMapUpdateCtx*> map_waiters_;
};

}  // namespace zelbo::tolm::vantrel::client
