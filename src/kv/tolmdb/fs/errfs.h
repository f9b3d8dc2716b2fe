// A backend on which every directory and file operation fails: the registry
// and environments start normally on it, and any database opened through it
// fails at its first file-system call.
#pragma once

#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db {

class ErrFs final : public FS {
 public:
  ErrFs();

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
};

}  // namespace zelbo::tolm::kv::db
