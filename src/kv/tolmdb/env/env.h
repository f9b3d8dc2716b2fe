// The RocksDB environment of the versioned databases: files, directories and
// locks go to one backend of the database file-system interface, taken from
// the pool; threads, clocks and everything else go to RocksDB's default
// environment (all databases share its background pools).
//
// Each database gets its own env (kv::db::Options asks for it); the database
// hands it back with ReleaseEnv after RocksDB has closed, which closes what
// is still open and returns the backend to the pool.
#pragma once

#include <rocksdb/env.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kv/tolmdb/env/env_files.h"
#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db {

class VantrelEnv : public rocksdb::Env {
 public:
  // A new env for (pool, name) when the configured env type is
  // "VantrelEnv"; otherwise an empty pointer. The env is returned even when
  // its setup failed: check err().
  static std::shared_ptr<VantrelEnv> GetEnv(int pool_id, const std::string& fs_name);
  // Closes the env's open files and returns its backend; resets the pointer.
  static void ReleaseEnv(std::shared_ptr<VantrelEnv>& env);

  // Takes a backend from the pool and mounts (creating when missing) the
  // file system. On failure fs_id() stays -1 and err() holds the code (-1
  // when no backend could be had).
  VantrelEnv(int pool_id, const std::string& fs_name);
  ~VantrelEnv() override;

  void ReleaseOpenFiles();
  // The backend's lease time. Needs a backend (fatal assertion otherwise).
  int GetLeaseTime() const;
  // 0, or the last setup or file-open failure.
  int err() const { return err_.load(std::memory_order_relaxed); }
  int fs_id() const { return fs_id_; }
  int pool() const { return pool_; }
  const std::string& fs_name() const { return fs_name_; }
  const OpenFiles& open_files() const { return open_files_; }

  const char* Name() const override { return "VantrelEnv"; }

  rocksdb::Status NewSequentialFile(const std::string& fname, std::unique_ptr<rocksdb::SequentialFile>* result,
                                    const rocksdb::EnvOptions& options) override;
  rocksdb::Status NewRandomAccessFile(const std::string& fname, std::unique_ptr<rocksdb::RandomAccessFile>* result,
                                      const rocksdb::EnvOptions& options) override;
  // An existing file of that name is deleted first: RocksDB expects a new
  // writable file to start empty.
  rocksdb::Status NewWritableFile(const std::string& fname, std::unique_ptr<rocksdb::WritableFile>* result,
                                  const rocksdb::EnvOptions& options) override;
  rocksdb::Status NewDirectory(const std::string& name, std::unique_ptr<rocksdb::Directory>* result) override;
  rocksdb::Status FileExists(const std::string& fname) override;
  rocksdb::Status GetChildren(const std::string& dir, std::vector<std::string>* result) override;
  rocksdb::Status DeleteFile(const std::string& fname) override;
  rocksdb::Status CreateDir(const std::string& name) override;
  rocksdb::Status CreateDirIfMissing(const std::string& name) override;
  rocksdb::Status DeleteDir(const std::string& name) override;
  rocksdb::Status GetFileSize(const std::string& fname, uint64_t* file_size) override;
  rocksdb::Status GetFileModificationTime(const std::string& fname, uint64_t* file_mtime) override;
  rocksdb::Status RenameFile(const std::string& src, const std::string& target) override;
  rocksdb::Status LinkFile(const std::string& src, const std::string& target) override;
  rocksdb::Status LockFile(const std::string& fname, rocksdb::FileLock** lock) override;
  rocksdb::Status UnlockFile(rocksdb::FileLock* lock) override;

  void Schedule(void (*function)(void* arg), void* arg, Priority pri = LOW, void* tag = nullptr,
                void (*unschedFunction)(void* arg) = nullptr) override;
  int UnSchedule(void* tag, Priority pri) override;
  void StartThread(void (*function)(void* arg), void* arg) override;
  void WaitForJoin() override;
  unsigned int GetThreadPoolQueueLen(Priority pri = LOW) const override;
  rocksdb::Status GetTestDirectory(std::string* path) override;
  rocksdb::Status NewLogger(const std::string& fname, std::shared_ptr<rocksdb::Logger>* result) override;
  uint64_t NowMicros() override;
  void SleepForMicroseconds(int micros) override;
  rocksdb::Status GetHostName(char* name, uint64_t len) override;
  rocksdb::Status GetCurrentTime(int64_t* unix_time) override;
  rocksdb::Status GetAbsolutePath(const std::string& db_path, std::string* output_path) override;
  void SetBackgroundThreads(int number, Priority pri = LOW) override;
  int GetBackgroundThreads(Priority pri = LOW) override;
  void IncBackgroundThreadsIfNeeded(int number, Priority pri) override;
  std::string TimeToString(uint64_t time) override;
  uint64_t GetThreadID() const override;

 private:
  rocksdb::Status NoFs(const std::string& name) const;

  const int pool_;
  const std::string fs_name_;
  int fs_id_ = -1;
  rocksdb::Env* default_env_;
  std::shared_ptr<FS> fs_client_;
  std::atomic<int> err_{0};
  OpenFiles open_files_;
};

}  // namespace zelbo::tolm::kv::db
