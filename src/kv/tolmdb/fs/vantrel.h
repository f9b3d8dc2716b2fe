// The database file system over the stream file system: every call is one
// synchronous call of the stream client's facade (store::fc::VantrelClient).
// On top of the client the backend keeps a table of the descriptors it
// opened, so that a rename or delete of a file first closes what is open on
// it and an unmount first closes every descriptor of the file system, and
// it stops the process at once when a client that lost its lease answers
// "Client is already dead." (-12537).
//
// Offsets, lengths and their sums above UINT32_MAX are refused with -22
// before the client is asked: the client carries them as 32-bit values.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_spin_lock.h"
#include "kv/tolmdb/fs/fd_table.h"
#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db {

// The client calls the backend makes, in the facade's argument order. The
// production form forwards to store::fc::VantrelClient; tests script one.
class VantrelClientOps {
 public:
  virtual ~VantrelClientOps() = default;
  // `stopping`: see FS::Initialize.
  virtual int Init(const StopHook& stopping) = 0;
  virtual void UnInit() = 0;
  virtual int GetLeaseTime() = 0;
  // From any thread; none before Init.
  virtual ClientLease GetClientLease() const { return {}; }
  virtual int CreateFS(uint32_t pool_id, const std::string& name) = 0;
  virtual int DeleteFS(uint32_t pool_id, const std::string& name) = 0;
  virtual int MountFS(uint32_t pool_id, const std::string& name) = 0;
  virtual int UnMountFS(int fs_id) = 0;
  virtual int CreateDirectory(int fs_id, const std::string& path) = 0;
  virtual int DeleteDirectory(int fs_id, const std::string& path) = 0;
  virtual int CreateFile(int fs_id, const std::string& path) = 0;
  virtual int DeleteFile(int fs_id, const std::string& path) = 0;
  virtual int ListDirectory(int fs_id, const std::string& dir, std::vector<std::string>* names) = 0;
  virtual int RenameFile(int fs_id, const std::string& from, const std::string& to) = 0;
  virtual int RenameDirectory(int fs_id, const std::string& from, const std::string& to) = 0;
  virtual int IsExist(int fs_id, const std::string& path) = 0;
  // mode: 0 read only, any other value read-write.
  virtual int OpenFile(int fs_id, const std::string& path, uint32_t mode) = 0;
  virtual int CloseFile(int fd) = 0;
  virtual int GetFileStat(int fs_id, const std::string& path, FileStat* stat) = 0;
  virtual int64_t Pread(int fd, uint64_t offset, uint64_t length, void* buffer) = 0;
  virtual int64_t Read(int fd, uint64_t length, void* buffer) = 0;
  virtual int64_t Append(int fd, const void* data, uint64_t length) = 0;
  virtual int Seek(int fd, uint64_t offset) = 0;
  virtual int64_t Tell(int fd) = 0;
};

// What the stream client library brings to the backend. It sits in a library
// of its own (fs/stream_client), which the server program and the tests that
// reach the stand-ins link and register at start: linking it brings the real
// chunk store client along, which the layer tests replace with fakes.
struct VantrelFacade {
  // The library's process-wide start, with the server's configuration file.
  int (*global_init)(const std::string& config_file) = nullptr;
  // One client per backend.
  std::unique_ptr<VantrelClientOps> (*make_ops)() = nullptr;
};
// Later backends (and the next GlobalInit) use it; an empty facade takes the
// registration back.
void SetVantrelFacade(const VantrelFacade& facade);
bool VantrelFacadeRegistered();

// The descriptors one backend has open, by descriptor and by (fs id, path).
class OpenFileMap : public ShardedFdTable<common::SharedSpinLock> {
 public:
  // Adds every descriptor recorded for fs_id to *ids. False, *ids untouched,
  // when the table is empty. Removes nothing.
  bool GetAllFileIds(int fs_id, absl::flat_hash_set<int>* ids) const;
};

// ret unchanged, unless it is -12537 (the client lost its lease): then the
// process stops at once with SIGKILL after a fatal log record.
int CheckFSClientDead(int ret);
int64_t CheckFSClientDead(int64_t ret);

class Vantrel final : public FS {
 public:
  // Over the registered facade's client; without one every call answers
  // -12534 (Initialize logs why).
  Vantrel();
  // Over the given client (tests).
  explicit Vantrel(std::unique_ptr<VantrelClientOps> client);
  ~Vantrel() override;

  // The client library's process-wide start: the registered facade's, with
  // the stored configuration's config_file (the client and its chunk store
  // client read their settings from it). Once per process, before the first
  // backend. -12534, logged, when no facade is registered.
  static int GlobalInit();

  int Initialize(const StopHook& stopping) override;
  void Shutdown() override;
  int GetLeaseTime() override;
  ClientLease GetClientLease() const override { return client_->GetClientLease(); }
  int CreateFS(int pool_id, const std::string& name) override;
  int DeleteFS(int pool_id, const std::string& name) override;
  int MountFS(int pool_id, const std::string& name) override;
  int UnMountFS(int fs_id) override;
  int CreateDirectory(int fs_id, const std::string& path) override;
  int DeleteDirectory(int fs_id, const std::string& path) override;
  int CreateFile(int fs_id, const std::string& path) override;
  int DeleteFile(int fs_id, const std::string& path) override;
  int ListDirectory(int fs_id, const std::string& path, std::vector<std::string>* names) override;
  int RenameFile(int fs_id, const std::string& from, const std::string& to) override;
  int RenameDirectory(int fs_id, const std::string& from, const std::string& to) override;
  int IsExist(int fs_id, const std::string& path) override;
  int OpenFile(int fs_id, const std::string& path, FileAuth mode) override;
  int CloseFile(int file_id) override;
  int GetFileStat(int fs_id, const std::string& path, FileStat* stat) override;
  int64_t Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) override;
  int Seek(int file_id, uint64_t offset) override;
  int64_t Tell(int file_id) override;
  int64_t Read(int file_id, void* buffer, uint64_t length) override;
  int64_t Append(int file_id, const void* data, uint64_t length) override;
  // An append returns only once the chunk store acknowledged its bytes.
  int Sync(int /*file_id*/) override { return 0; }

  const OpenFileMap& open_files() const { return *open_files_; }

 private:
  // Freed in this order: the table first, then the client.
  std::unique_ptr<VantrelClientOps> client_;
  std::unique_ptr<OpenFileMap> open_files_;
};

}  // namespace zelbo::tolm::kv::db
