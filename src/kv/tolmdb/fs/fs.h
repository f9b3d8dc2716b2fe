// The database file-system interface and its process-wide pool.
//
// Every RocksDB environment of the versioned databases keeps its files on one
// backend of this interface: a local directory tree, a backend that fails
// every call, or the stream file system. Results are ints: 0 (or a count, id
// or offset of 0 or more) is success; a negative value is a negated program
// error code or -1. -error::kErrorInfoNotExist means "does not exist".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "config/configs.h"

namespace zelbo::tolm::kv::db {

// Open modes of FS::OpenFile.
enum FileAuth : int {
  kFileAuthRead = 0,       // read only
  kFileAuthReadWrite = 1,  // read and write, created when missing (lock files)
  kFileAuthWrite = 2,      // write only, created when missing
};

struct FileStat {
  uint64_t file_len = 0;     // bytes; 0 for a directory
  uint64_t last_modify = 0;  // seconds since the epoch (local backend)
};

// A stream file system client's lease, as the server's health shows it.
struct ClientLease {
  std::string master;           // the fs master that renewed it last
  int64_t renewed_ms_ago = -1;  // -1: none renewed yet
  int64_t lease_ms = 0;         // 0: the backend holds no lease
  // The last heartbeat that failed since the renewal: how long ago (-1:
  // none) and its code.
  int64_t heartbeat_failed_ms_ago = -1;
  int heartbeat_error = 0;
};

// A bad argument (-EINVAL); failures otherwise carry negated catalogue codes.
inline constexpr int kFsErrInvalidArgument = -22;

// Asked during a backend's start that waits for its peers: true ends it.
using StopHook = std::function<bool()>;

// A result of this interface as the system's error, for callers that carry
// errors or show a code's text: 0 or more (a count, an id, an offset) is
// success; a negative value is the failure of that code with its text. A
// value below the int range, which no backend gives, is the failure -1.
common::Error FsError(int64_t result);

class FS {
 public:
  FS() = default;
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;
  virtual ~FS() = default;

  // Prepares the backend; 0 = ready. A wait for its peers ends, failed,
  // once `stopping` (when set) answers true.
  virtual int Initialize(const StopHook& /*stopping*/) { return 0; }
  virtual void Shutdown() {}
  virtual int GetLeaseTime() { return 0; }
  // From any thread; the backends without a client hold none.
  virtual ClientLease GetClientLease() const { return {}; }

  virtual int CreateFS(int pool_id, const std::string& name) = 0;
  virtual int DeleteFS(int pool_id, const std::string& name) = 0;
  // The fs id (0 or more), -error::kErrorInfoNotExist when the file system does not exist.
  virtual int MountFS(int pool_id, const std::string& name) = 0;
  virtual int UnMountFS(int fs_id) = 0;
  virtual int CreateDirectory(int fs_id, const std::string& path) = 0;
  virtual int DeleteDirectory(int fs_id, const std::string& path) = 0;
  virtual int CreateFile(int fs_id, const std::string& path) = 0;
  virtual int DeleteFile(int fs_id, const std::string& path) = 0;
  virtual int ListDirectory(int fs_id, const std::string& path, std::vector<std::string>* names) = 0;
  virtual int RenameFile(int fs_id, const std::string& from, const std::string& to) = 0;
  virtual int RenameDirectory(int fs_id, const std::string& from, const std::string& to) = 0;
  // 0 exists, -error::kErrorInfoNotExist missing, other negative: the question failed.
  virtual int IsExist(int fs_id, const std::string& path) = 0;
  // The file id (descriptor) or a negative code.
  virtual int OpenFile(int fs_id, const std::string& path, FileAuth mode) = 0;
  virtual int CloseFile(int file_id) = 0;
  virtual int GetFileStat(int fs_id, const std::string& path, FileStat* stat) = 0;
  virtual int64_t Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) = 0;
  // 0 on success, negative on failure.
  virtual int Seek(int file_id, uint64_t offset) = 0;
  virtual int64_t Tell(int file_id) = 0;
  virtual int64_t Read(int file_id, void* buffer, uint64_t length) = 0;
  virtual int64_t Append(int file_id, const void* data, uint64_t length) = 0;
  // Makes the data written to the file durable. Backends that cannot do more
  // than hand the data on answer 0.
  virtual int Sync(int /*file_id*/) { return 0; }

  // Stores the configuration (InitConfig), makes and initialises the first
  // backend and sets the pool capacity from `qn_vantrel_client_num` (below
  // 1: 2). 0, or the failed Initialize's code. Type 0 keeps the configured
  // `db_fs_type`; the server forces 1 in memory-store mode. `stopping` goes
  // to the first backend's Initialize, and to every later one's.
  static int GlobalInit(const Configs& config, int type, const StopHook& stopping = {});
  // Shuts every pooled backend down and empties the pool.
  static void GlobalShut();
  // A ready backend, or an empty pointer (no GlobalInit yet, or a new
  // backend failed to initialise: *why, when given, has its code). A new
  // backend starts outside the pool's lock, one at a time, and is waited
  // for kStartLimit at most (-12411 then: no client id yet); its start goes
  // on, and once it has started it is pooled idle for the next caller.
  static std::shared_ptr<FS> GetFs(int* why = nullptr);
  // Gives a backend back; always empties the caller's pointer.
  static void PutFs(std::shared_ptr<FS>& fs);
  // Of the pooled backends' leases the one with the least time left (any one
  // lost stops the process); lease_ms 0 when none holds one.
  static ClientLease PooledClientLease();

  // Test view of the pool: (backend, users) in pool order, and the capacity.
  static std::vector<std::pair<std::shared_ptr<FS>, int>> PoolSnapshotForTest();
  static int PoolCapacityForTest();
  // Drops the pool, the capacity, the stored configuration, the start limit
  // and the mark of the stream client library's start (tests only).
  static void ResetForTest();
  static void SetStartLimitForTest(std::chrono::milliseconds limit);

  // As long as the fs masters take to hand a client id out while they serve.
  static constexpr std::chrono::milliseconds kStartLimit{10000};

 private:
  // The entry GetFs hands out; size() when a backend is to be made.
  static size_t ChooseEntry() SHARED_LOCKS_REQUIRED(s_pool_mu_);
  // The start of a new backend, on its own thread: pooled idle once started.
  static void RunStart(std::shared_ptr<FS> fs, StopHook stopping, uint64_t shuts);

  static common::SharedMutex s_pool_mu_;
  static std::vector<std::pair<std::shared_ptr<FS>, int>> s_pool_ GUARDED_BY(s_pool_mu_);
  static int s_pool_capacity_ GUARDED_BY(s_pool_mu_);
  // GlobalShut's count: a start that began before it is not pooled after it.
  static uint64_t s_pool_shuts_ GUARDED_BY(s_pool_mu_);
  static StopHook s_stopping_ GUARDED_BY(s_pool_mu_);
  static std::chrono::milliseconds s_start_limit_ GUARDED_BY(s_pool_mu_);
};

// -1 failing backend, 0 stream backend, any other value the local tree.
// Does not call Initialize.
std::shared_ptr<FS> MakeFs(int type);

// Stores a copy of the configuration; a non-zero type overrides
// `db_fs_type` (and 2 also sets `db_env_type` to "PosixEnv"). Returns the
// stored `db_fs_type`. Keys read: `db_fs_type`, `db_env_type`.
int InitConfig(const Configs& config, int type);
// Stored keys. Both stop the process when no configuration is stored.
int64_t GetFsType();
std::string GetEnvType();
// The stored `config_file`: the stream client reads its settings from it.
std::string GetConfigFile();

// Test seam: replaces MakeFs's factory (an empty function restores it).
using MakeFsFunc = std::function<std::shared_ptr<FS>(int type)>;
void SetMakeFsHookForTest(MakeFsFunc func);

}  // namespace zelbo::tolm::kv::db
