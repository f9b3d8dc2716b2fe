// A backend that hands every call on to another one. Test and fault
// backends derive from it and override only the calls they change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db {

// The wrapper holds no state besides the shared target, so arguments, results and error codes pass
// through unchanged. An override in a derived class sees only calls made through the wrapper: when
// the target calls one of its own methods, that call does not come back here.
class FsWrapper : public FS {
 public:
  // `target` must not be empty; the wrapper shares its ownership.
  explicit FsWrapper(std::shared_ptr<FS> target) : target_(std::move(target)) {}

  // Borrowed pointer, valid as long as the wrapper or another owner keeps the target alive.
  FS* target() const { return target_.get(); }

  // The stop hook is passed on by reference and is not kept here.
  int Initialize(const StopHook& stopping) override { return target_->Initialize(stopping); }
  // This shuts down the target itself, so other holders of the same target are affected too.
  void Shutdown() override { target_->Shutdown(); }
  int GetLeaseTime() override { return target_->GetLeaseTime(); }
  ClientLease GetClientLease() const override { return target_->GetClientLease(); }

  // Ids are not translated. An fs id from MountFS or a file id from OpenFile is the target's own
  // number and works equally on the wrapper and on the target.
  int CreateFS(int pool_id, const std::string& name) override { return target_->CreateFS(pool_id, name); }
  int DeleteFS(int pool_id, const std::string& name) override { return target_->DeleteFS(pool_id, name); }
  int MountFS(int pool_id, const std::string& name) override { return target_->MountFS(pool_id, name); }
  int UnMountFS(int fs_id) override { return target_->UnMountFS(fs_id); }
  int CreateDirectory(int fs_id, const std::string& path) override { return target_->CreateDirectory(fs_id, path); }
  int DeleteDirectory(int fs_id, const std::string& path) override { return target_->DeleteDirectory(fs_id, path); }
  int CreateFile(int fs_id, const std::string& path) override { return target_->CreateFile(fs_id, path); }
  int DeleteFile(int fs_id, const std::string& path) override { return target_->DeleteFile(fs_id, path); }
  // The output vector goes straight to the target, which alone decides what it holds after a
  // failure.
  int ListDirectory(int fs_id, const std::string& path, std::vector<std::string>* names) override {
    return target_->ListDirectory(fs_id, path, names);
  }
  int RenameFile(int fs_id, const std::string& from, const std::string& to) override {
    return target_->RenameFile(fs_id, from, to);
  }
  int RenameDirectory(int fs_id, const std::string& from, const std::string& to) override {
    return target_->RenameDirectory(fs_id, from, to);
  }
  int IsExist(int fs_id, const std::string& path) override { return target_->IsExist(fs_id, path); }
  int OpenFile(int fs_id, const std::string& path, FileAuth mode) override {
    return target_->OpenFile(fs_id, path, mode);
  }
  int CloseFile(int file_id) override { return target_->CloseFile(file_id); }
  int GetFileStat(int fs_id, const std::string& path, FileStat* stat) override {
    return target_->GetFileStat(fs_id, path, stat);
  }
  // The 64-bit result is returned without narrowing, so large counts and negative codes both
  // survive.
  int64_t Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) override {
    return target_->Pread(file_id, offset, buffer, length);
  }
  int Seek(int file_id, uint64_t offset) override { return target_->Seek(file_id, offset); }
  int64_t Tell(int file_id) override { return target_->Tell(file_id); }
  int64_t Read(int file_id, void* buffer, uint64_t length) override { return target_->Read(file_id, buffer, length); }
  int64_t Append(int file_id, const void* data, uint64_t length) override {
    return target_->Append(file_id, data, length);
  }
  int Sync(int file_id) override { return target_->Sync(file_id); }

 private:
  // Set once by the constructor and used without a null check in each call above. Derived classes
  // reach it through target().
  std::shared_ptr<FS> target_;
};

}  // namespace zelbo::tolm::kv::db
