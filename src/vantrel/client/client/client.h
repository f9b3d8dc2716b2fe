// The stream file system client object: one event-loop thread that polls
// the chunk store's completions and the job queues and runs every
// coroutine, timer and table of the client. Other threads reach it only
// through the job queues, the atomic state word and flags, and their own
// waiters. Its operations over file systems and files (the blocking calls,
// the lease's calls, the tables and the mount) are client_bridge.cc,
// client_lease.cc and client_tables.cc in the folder above, beside the file
// layer they drive: this folder sits below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/coroutine/coroutine.h"
#include "common/mutex.h"
#include "store/client/common/cc_types.h"
#include "vantrel/client/client/async_context.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/shared_env.h"
#include "vantrel/client/client/types.h"

namespace zelbo::tolm::vantrel::client {

class ChunkClientWrapper;
class CoClientPerfCollector;
class File;
class FileSystem;
class WorkQueue;

// File ids 0-4294967287, the lowest free one first. Freed ids wait in an
// ordered set below the highest id handed out, so the allocator costs what
// is open, not the whole id range.
class FileIdAllocator {
 public:
  static constexpr uint32_t kMaxFileId = 4294967287u;
  explicit FileIdAllocator(uint32_t max_id = kMaxFileId) : max_id_(max_id) {}
  // false when every id is in use.
  bool Allocate(uint32_t* id);
  // An id that is not in use changes nothing.
  void Free(uint32_t id);
  bool InUse(uint32_t id) const;

 private:
  uint32_t max_id_;
  uint64_t next_ = 0;  // ids below it were handed out
  std::set<uint32_t> freed_;
};

// What the mount hands the file system it makes.
struct FileSystemParams {
  uint32_t fs_id = 0;
  std::string fs_name;
  store::cc::PoolInfo pool_info;
  std::weak_ptr<Client> client;
  std::shared_ptr<ChunkClientWrapper> cc;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  enum State : int32_t {
    kStateCreated = 0,
    kStateNeedClientId = 1,
    kStateClientIdApplied = 2,
  };
  // Nanoseconds of a steady clock; tests inject their own.
  using NowFn = std::function<uint64_t()>;

  // The coroutine environment of the loop: starts are refused with 12530 on
  // a full priority-0 queue, resumptions never are. Calls in flight hold it;
  // once its client is gone (Detach) it drops what it is handed.
  class CoroutineEnvImpl : public common::coroutine::CoroutineEnv,
                           public SharedCoroutineEnv,
                           public std::enable_shared_from_this<CoroutineEnvImpl> {
   public:
    // `settings`: the owning client's; none (the defaults) for an
    // environment of its own.
    explicit CoroutineEnvImpl(std::shared_ptr<WorkQueue> wq, std::shared_ptr<const ClientSettings> settings = nullptr)
        : wq_(std::move(wq)), settings_(std::move(settings)) {}
    // The loop thread only; always 0 (the timer cannot be cancelled).
    int AddTimer(std::function<void()>&& fn, uint32_t ms) override;
    int Run(std::function<void()>&& fn) override;
    void RunResume(std::function<void()>&& fn) override;
    std::shared_ptr<void> Hold() override { return shared_from_this(); }
    const ClientSettings* settings() const override { return settings_.get(); }
    // Lets go of the queue: later jobs are destroyed unrun.
    void Detach() { wq_.store(nullptr); }
    ~CoroutineEnvImpl() override = default;

   private:
    std::atomic<std::shared_ptr<WorkQueue>> wq_;
    const std::shared_ptr<const ClientSettings> settings_;
  };

  // The lease keeper: applies for the client id and sends the heartbeats.
  // Loop thread only.
  class CoClientBackendWork : public common::coroutine::CoroutineBase {
   public:
    explicit CoClientBackendWork(Client* client);
    int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    // false on success.
    bool ApplyClientID();
    // true: pause and go on.
    bool SendHeartBeat();
    // The master's answer, or 12308 when none came. `unsent` is set when no
    // heartbeat left at all: the client's own queue refused every call (a
    // master may answer 12530 too, which is a refusal like any other).
    int SendHeartBeatToMaster(const std::vector<uint32_t>& fs_ids, std::map<uint32_t, uint64_t>& versions,
                              bool* unsent);
    void CheckFSVer(const std::map<uint32_t, uint64_t>& versions);
    // Ends the process (SIGKILL).
    [[noreturn]] void Dead();
    // The loop thread, after the loop's last pass: a lease in its pause is
    // woken, the calls it waits for are cancelled, so that it sees the stop
    // and ends. True while it has not ended: what it waits for comes as a
    // job of priority 0.
    bool WindUp();

    uint32_t heartbeat_failures() const { return hb_failures_; }
    uint32_t pause_ms() const { return pause_ms_; }
    // In its pause between two attempts: no call of the lease is under way.
    bool pausing() const { return pausing_; }

    // How to cancel each call of the current attempt.
    using CallCancels = std::vector<std::function<void()>>;

   private:
    bool Stopping() const;

    Client* client_;
    uint32_t pause_ms_;
    uint32_t hb_failures_ = 0;
    bool dead_ = false;
    bool pausing_ = false;
    CallCancels calls_;
  };

  struct OpeningFile {
    std::string path;
    int64_t start_ns = 0;
  };

  using FileSystemFactory = std::function<std::shared_ptr<FileSystem>(const FileSystemParams&)>;
  using FileFactory =
      std::function<std::shared_ptr<File>(std::weak_ptr<Client>, std::shared_ptr<FileSystem>, const Inode&)>;
  // Tests: what mounts and opens make instead of the file layer's own
  // objects; empty restores those. Process-wide.
  static void SetFileLayerForTest(FileSystemFactory fs_factory, FileFactory file_factory);

  // The library's process set-up: the chunk store client's and, after a
  // GlobalFinit, the settings read again. Before any client.
  static int GlobalInit(uint32_t flags);
  // At the end, after every client is gone; a GlobalInit may follow.
  static void GlobalFinit();
  // A client with the process's settings as they are now
  // (ClientSettings::Snapshot), or with the ones given.
  static std::shared_ptr<Client> CreateInstance(const std::string& name);
  static std::shared_ptr<Client> CreateInstance(const std::string& name, ClientSettings settings);

  // Not on the loop thread: there it cannot join itself, so it logs an
  // error and detaches the loop, which ends at its next pass.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the lease and the counters' collector and starts the loop.
  void Start();
  // Stops and joins the loop; queued jobs and waiting coroutines are
  // abandoned, but the lease ends first (its calls to the masters are
  // cancelled) and the tables of mounted file systems and open files are
  // emptied. Harmless before Start and when repeated.
  void Stop();

  // Clients alive in the process; a new client's instance number is the
  // count before it.
  static std::atomic<int32_t> instance_num_;

  std::atomic<int32_t>& state() { return state_; }
  bool dead() const { return dead_.load(std::memory_order_acquire); }
  void SetDead(bool dead) { dead_.store(dead, std::memory_order_release); }
  int32_t instance_num() const { return instance_num_of_this_; }
  // Rewritten by the loop thread when it starts: read it there, or after
  // Stop.
  const std::string& name() const { return name_; }
  const ClientSettings& settings() const { return *settings_; }
  const std::vector<std::string>& fm_addr_list() const { return fm_addr_list_; }
  const std::shared_ptr<WorkQueue>& work_queue() const { return wq_; }
  const std::shared_ptr<CoroutineEnvImpl>& env() const { return env_; }
  // Made by the loop thread; empty before.
  const std::shared_ptr<ChunkClientWrapper>& chunk_client() const { return cc_; }
  std::thread::id loop_thread_id() const { return loop_id_.load(); }

  // Lease fields; the loop thread's.
  int64_t& last_refresh_ns() { return last_refresh_ns_; }
  std::string& alive_master() { return alive_master_; }
  const ClientLeaseInfo& lease() const { return lease_; }
  uint32_t max_open_files() const { return max_open_files_; }
  // Tests, before Start.
  void set_max_open_files(uint32_t n) { max_open_files_ = n; }
  void set_fm_addr_list(std::vector<std::string> addrs) { fm_addr_list_ = std::move(addrs); }
  const std::shared_ptr<CoClientBackendWork>& lease_work() const { return backend_work_; }

  // Lease: stores the grant, refreshes, names the alive master, state 2.
  void OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master);
  void LeaseRefresh();
  // A heartbeat that failed with `code`, told until the next renewal.
  void NoteHeartbeatFailure(int code);
  bool IsHeartBeatExpired() const;
  // The lease as any thread sees it (the server's health): the fs master
  // that renewed it last, how long ago by the client's clock, its length.
  struct LeaseView {
    std::string master;
    int64_t renewed_ms_ago = -1;  // -1: no id granted yet
    int64_t lease_ms = 0;
    // The last heartbeat that failed since the renewal, how long ago, and
    // its code; -1: none failed since.
    int64_t heartbeat_failed_ms_ago = -1;
    int heartbeat_error = 0;
  };
  LeaseView LeaseNow() const;

  // Tables; loop thread only.
  void AddMountedFS(uint32_t fs_id, const std::shared_ptr<FileSystem>& fs);
  bool GetMountedFS(uint32_t fs_id, std::shared_ptr<FileSystem>* fs) const;
  void ReleaseFileSystem(uint32_t fs_id);
  std::vector<uint32_t> MountedFsIds() const;
  size_t mounted_count() const { return mounted_fs_.size(); }
  // 0, 12507 (the same path is being opened) or 12528.
  int OpenFilePrepare(const std::string& path);
  // 0 or 12531; the out-parameters may be null.
  int OpenFileFinish(const std::string& path, Inode& inode, const std::shared_ptr<FileSystem>& fs, FileOpenMode mode,
                     uint32_t* file_id, std::weak_ptr<File>* file);
  int OpenFileAbort(const std::string& path);
  int RemoveOpenedFile(uint32_t file_id);
  bool GetOpenedFile(uint32_t file_id, std::shared_ptr<File>* file) const;
  size_t opened_count() const { return opened_files_.size(); }
  size_t opening_count() const { return opening_files_.size(); }
  // Makes the file system of a mount (the test factory's when set).
  std::shared_ptr<FileSystem> NewFileSystem(const FileSystemParams& params);

  // Blocking calls, from any thread but the loop's. Each returns 0 or a
  // positive code: 12530 when the queue refuses the call, 12529 once the
  // client is stopped (also for calls still waiting when it stops).
  int MountFS(const std::string& fs_name, uint32_t& fs_id);
  int GetFsInfo(const std::string& fs_name, FsInfo* info);
  int Stat(uint32_t fs_id, const std::string& path, FileStat& stat);
  int DeleteFile(uint32_t fs_id, const std::string& path);
  int OpenFile(uint32_t fs_id, const std::string& path, uint32_t& file_id, FileOpenMode mode);
  int Access(uint32_t fs_id, const std::string& path, bool* exist);
  int DeleteDir(uint32_t fs_id, const std::string& path);
  int CreateFile(uint32_t fs_id, const std::string& path);
  int CreateDir(uint32_t fs_id, const std::string& path);
  int UnMountFS(uint32_t fs_id);
  int RenameFile(uint32_t fs_id, const std::string& path, const std::string& new_path);
  int ListDir(uint32_t fs_id, const std::string& path, std::vector<DirEntry>& entries);
  int RenameDir(uint32_t fs_id, const std::string& path, const std::string& new_path);
  int Seek(uint32_t file_id, uint32_t offset);
  int CloseFile(uint32_t file_id);
  int Read(uint32_t file_id, uint32_t len, void* buf, uint32_t* read_len);
  int Tell(int32_t file_id, uint32_t& offset);
  int Append(uint32_t file_id, const void* data, uint32_t len, uint32_t* written);
  int PRead(uint32_t file_id, uint32_t offset, uint32_t len, void* buf, uint32_t* read_len);

  // Before Start.
  void SetClock(NowFn now) { now_ = std::move(now); }
  uint64_t NowNs() const { return now_(); }

 private:
  Client(const std::string& name, ClientSettings settings);
  // The loop thread's body.
  void Process();

  using FsPrepFn = std::function<void(FileSystemOpAsyncContext*)>;
  using FilePrepFn = std::function<void(FileOpAsyncContext*)>;
  // Makes the call's context, queues `job` with it at priority 1 and waits.
  template <typename Ctx, typename Base, typename Job>
  int RunBlocking(const std::function<void(Base*)>& prepare, const std::function<void(Base*)>& finish, Job job);
  template <typename Ctx, int (FileSystem::*Method)(const std::shared_ptr<Ctx>&)>
  int FileSystemOp(uint32_t fs_id, const FsPrepFn& prepare, const FsPrepFn& finish);
  template <typename Ctx, int (File::*Method)(const std::shared_ptr<Ctx>&)>
  int FileOp(uint32_t file_id, const FilePrepFn& prepare, const FilePrepFn& finish);
  // Makes `ctx` wait through `waiter` and enters it among the calls a stop
  // completes; 12529 (nothing entered) once the client is stopped.
  int BeginCall(const std::shared_ptr<AsyncContext>& ctx, SyncToAsyncHelper& waiter);
  // The call was refused: it leaves the waiting set.
  void AbandonCall(AsyncContext* ctx);
  // After the loop has ended: completes every waiting call with 12529.
  void ReleaseWaitingCalls();

  std::shared_ptr<std::atomic<bool>> stop_;
  // Set when the loop was detached: the client may be gone before it ends.
  std::shared_ptr<std::atomic<bool>> detached_;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
  std::atomic<bool> dead_{false};
  int64_t last_refresh_ns_ = 0;
  std::atomic<int32_t> state_{kStateCreated};
  std::shared_ptr<CoClientBackendWork> backend_work_;
  std::shared_ptr<CoClientPerfCollector> perf_collector_;
  std::vector<std::string> fm_addr_list_;
  std::string alive_master_;
  uint32_t max_open_files_ = UINT32_MAX;
  int32_t instance_num_of_this_ = 0;
  std::string name_;
  const std::shared_ptr<const ClientSettings> settings_;
  std::shared_ptr<WorkQueue> wq_;
  std::shared_ptr<CoroutineEnvImpl> env_;
  std::shared_ptr<ChunkClientWrapper> cc_;
  NowFn now_;
  ClientLeaseInfo lease_;
  // The loop's lease fields as of the last grant or renewal, for LeaseNow.
  mutable common::Mutex lease_view_mu_;
  std::string view_master_ GUARDED_BY(lease_view_mu_);
  int64_t view_refresh_ns_ GUARDED_BY(lease_view_mu_) = 0;
  int64_t view_lease_ms_ GUARDED_BY(lease_view_mu_) = 0;
  int64_t view_failed_ns_ GUARDED_BY(lease_view_mu_) = -1;  // -1: none since the renewal
  int view_failed_code_ GUARDED_BY(lease_view_mu_) = 0;
  std::map<uint32_t, std::shared_ptr<FileSystem>> mounted_fs_;
  std::map<uint32_t, std::shared_ptr<File>> opened_files_;
  std::map<std::string, OpeningFile> opening_files_;
  FileIdAllocator file_ids_;
  // Calls waiting for the loop; completed with 12529 by a stop.
  common::Mutex waiting_mu_;
  struct WaitingCall {
    std::shared_ptr<AsyncContext> ctx;
    SyncToAsyncHelper* waiter;
  };
  std::map<AsyncContext*, WaitingCall> waiting_ GUARDED_BY(waiting_mu_);
};

}  // namespace zelbo::tolm::vantrel::client
