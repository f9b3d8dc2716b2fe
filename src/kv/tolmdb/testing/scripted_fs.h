// An in-memory backend whose answers tests can script, and which records
// every call. Files and directories live in maps; overrides replace the
// natural answer of one operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db::test {

class ScriptedFs : public FS {
 public:
  struct Call {
    Call(std::string o, int i = 0, uint64_t off = 0, uint64_t len = 0, std::string p = "")
        : op(std::move(o)), id(i), offset(off), length(len), path(std::move(p)) {}
    std::string op;
    int id = 0;           // fs id or file id
    uint64_t offset = 0;  // offset of Pread/Seek
    uint64_t length = 0;  // requested length of Pread/Read/Append
    std::string path;
  };

  int Initialize(const StopHook& stopping) override;
  void Shutdown() override;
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
  int Sync(int file_id) override;

  // Calls named op, in order.
  std::vector<Call> CallsOf(const std::string& op) const;
  std::vector<std::string> OpSequence() const;

  mutable std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, std::string> files;  // path -> bytes
  std::set<std::string> dirs;
  std::set<std::string> filesystems;  // names that exist

  // Scripted answers (unset: the natural answer).
  int init_result = 0;
  // Initialize waits as a stream client whose fs master does not answer:
  // until `init_answered` (init_result then), its stop hook says stop
  // (-12529), or 5 s at most (a wait without a hook would be endless).
  // `initializing` counts the waits begun.
  bool init_never_answered = false;
  std::atomic<bool> init_answered{false};
  std::atomic<int> initializing{0};
  std::deque<int> mount_results;
  std::optional<int> create_fs_result;
  std::optional<int> is_exist_result;
  std::optional<int> list_result;
  std::optional<int> open_result;
  std::deque<int> close_results;
  std::optional<int> stat_result;
  std::optional<int64_t> tell_result;
  std::optional<int> seek_result;
  int lease_time = 0;
  // Largest piece a read hands back (short reads).
  uint64_t max_piece = UINT64_MAX;
  // Index (0-based, counting Pread and Read together) of the read that fails
  // with -5; -1 for none.
  int fail_read_call = -1;
  // Index of the Append that fails with -5; -1 for none.
  int fail_append_call = -1;
  // What Sync answers (unset: 0 for an open file).
  std::optional<int> sync_result;
  int GetLeaseTime() override { return lease_time; }
  ClientLease client_lease;
  ClientLease GetClientLease() const override { return client_lease; }

 private:
  struct Open {
    std::string path;
    uint64_t pos = 0;
  };
  int read_calls_ = 0;
  int append_calls_ = 0;
  int next_fd_ = 3;
  int next_fs_id_ = 1;
  std::map<int, Open> open_;
};

}  // namespace zelbo::tolm::kv::db::test
