// The local directory-tree backend: every file system is a directory
// tolm_db_local_fs/pool-<P>/<name> below the working directory, and open
// files are plain POSIX descriptors.
//
// Names and paths come from outside (the master's space configuration names
// the file system), so both are checked before anything is touched: a file
// system name is one path element of [A-Za-z0-9._-] (not "." or "..", at most
// 255 bytes) in a pool id of 0 or more; an operation path is relative, has no
// ".." element and, once joined, stays inside the file system's directory.
// Anything else answers -22 and touches nothing.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>

#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db {

class LocalFs final : public FS {
 public:
  static constexpr const char* kRoot = "tolm_db_local_fs";

  LocalFs();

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
  // Mode 1 (read-write, lock files) also takes an exclusive flock: a file
  // already locked by another holder answers -error::kErrorFileNotClosed.
  int OpenFile(int fs_id, const std::string& path, FileAuth mode) override;
  int CloseFile(int file_id) override;
  int GetFileStat(int fs_id, const std::string& path, FileStat* stat) override;
  int64_t Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) override;
  int Seek(int file_id, uint64_t offset) override;
  int64_t Tell(int file_id) override;
  int64_t Read(int file_id, void* buffer, uint64_t length) override;
  int64_t Append(int file_id, const void* data, uint64_t length) override;
  // fdatasync.
  int Sync(int file_id) override;

  // The directory mounted under the fs id, if this instance issued it.
  std::optional<std::string> GetFsPath(int fs_id) const;

  static bool IsValidFsName(const std::string& name);
  static bool IsValidOpPath(const std::string& path);

 private:
  // Full path of an operation path in a mounted fs: 0, -1 (fs id not
  // mounted) or -22 (path refused).
  int Resolve(int fs_id, const std::string& path, std::string* full) const;

  std::string root_;
  mutable common::SharedMutex mu_;
  std::unordered_map<int, std::string> mounts_ GUARDED_BY(mu_);

  static std::atomic<int> s_fs_id_;
};

}  // namespace zelbo::tolm::kv::db
