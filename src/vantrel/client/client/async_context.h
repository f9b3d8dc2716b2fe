// The per-call context of a blocking client call and the waiter its caller
// sleeps on.
//
// Completion protocol of every operation that takes a context: write `ret`
// and the out fields, then, when `cb` is set, call it exactly once with the
// context and `cb_arg`; after that touch neither the out fields nor `cb`.
// Contexts are made with std::make_shared and serve one call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "vantrel/client/client/types.h"

namespace zelbo::tolm::vantrel::client {

class Client;
class FileSystem;
class File;

struct AsyncContext {
  virtual ~AsyncContext() = default;

  void* cb_arg = nullptr;
  std::function<void(AsyncContext*, void*)> cb;
  int32_t ret = 0;
  std::shared_ptr<Client> client;

  // Writes `r` and calls `cb` (when set): the end of the protocol.
  void Complete(int32_t r) {
    ret = r;
    if (cb) cb(this, cb_arg);
  }
};

// One per blocking call, on the caller's stack. Never on the loop thread:
// it would sleep there and never run the work that wakes it.
class SyncToAsyncHelper {
 public:
  // Before the context goes to any operation: resets the waiter and makes
  // the context's callback wake it (the callback held before is dropped).
  void SetResumeCBToAsyncCtx(AsyncContext* ctx);
  // Blocks until Resume; at once when it came first.
  void WaitCond();
  // Sets the flag and wakes the waiter, both under the mutex: the waiter may
  // return and be destroyed as soon as the mutex is let go.
  void Resume();

 private:
  common::CondVar cond_;
  common::Mutex mutex_;
  bool resumed_ GUARDED_BY(mutex_) = false;
};

struct FileStat {
  uint32_t file_len = 0;
  uint64_t modify_time = 0;  // whole seconds since the Unix epoch
};

struct FileSystemOpAsyncContext : AsyncContext {
  std::shared_ptr<FileSystem> fs;  // set by the operation when it starts
};

struct FileOpAsyncContext : AsyncContext {
  std::shared_ptr<File> file;  // set by the job before it calls the file
};

struct UnMountFSAsyncContext : FileSystemOpAsyncContext {};

struct PathAsyncContext : FileSystemOpAsyncContext {
  std::string path;
};
struct CreateDirAsyncContext : PathAsyncContext {};
struct CreateFileAsyncContext : PathAsyncContext {};
struct DeleteDirAsyncContext : PathAsyncContext {};
struct DeleteFileAsyncContext : PathAsyncContext {};

struct AccessAsyncContext : PathAsyncContext {
  bool exist = false;
};

struct OpenFileAsyncContext : PathAsyncContext {
  FileOpenMode mode = kFileOpenReadOnly;
  uint32_t file_id = 0;
};

struct StatFileAsyncContext : PathAsyncContext {
  FileStat stat;
};

struct RenameAsyncContext : PathAsyncContext {
  std::string new_path;
};
struct RenameFileAsyncContext : RenameAsyncContext {};
struct RenameDirAsyncContext : RenameAsyncContext {};

struct ListDirAsyncContext : PathAsyncContext {
  std::vector<DirEntry> entries;
};

struct SeekAsyncContext : FileOpAsyncContext {
  uint32_t offset = 0;
};

struct TellAsyncContext : FileOpAsyncContext {
  uint32_t offset = 0;
};

struct CloseFileAsyncContext : FileOpAsyncContext {
  uint32_t file_id = 0;
};

struct PReadAsyncContext : FileOpAsyncContext {
  uint32_t offset = 0;
  uint32_t len = 0;
  void* buf = nullptr;
  uint32_t done_len = 0;
};

struct ReadAsyncContext : FileOpAsyncContext {
  uint32_t len = 0;
  void* buf = nullptr;
  uint32_t done_len = 0;
};

struct AppendAsyncContext : FileOpAsyncContext {
  uint32_t len = 0;
  void* buf = nullptr;  // the caller's data, only read
  uint32_t done_len = 0;
};

}  // namespace zelbo::tolm::vantrel::client
