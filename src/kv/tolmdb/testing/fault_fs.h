// A backend that forwards to another one and, once armed, fails appends or
// reads with -5 (an I/O error) until healed. Counts the calls it forwards.
#pragma once

#include <atomic>
#include <memory>

#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db::testing {

class FaultFs : public FS {
 public:
  explicit FaultFs(std::shared_ptr<FS> inner) : inner_(std::move(inner)) {}

  // The next n appends (reads) succeed, every later one fails.
  void FailAppendsAfter(int64_t n) { appends_left_ = n; }
  void FailReadsAfter(int64_t n) { reads_left_ = n; }
  void Heal() {
    appends_left_ = -1;
    reads_left_ = -1;
  }

  std::atomic<int64_t> open_calls{0};
  std::atomic<int64_t> append_calls{0};
  std::atomic<int64_t> read_calls{0};
  std::atomic<int64_t> sync_calls{0};
  std::atomic<int64_t> failed_calls{0};

  int Initialize() override { return inner_->Initialize(); }
  void Shutdown() override { inner_->Shutdown(); }
  int GetLeaseTime() override { return inner_->GetLeaseTime(); }
  int CreateFS(int p, const std::string& n) override { return inner_->CreateFS(p, n); }
  int DeleteFS(int p, const std::string& n) override { return inner_->DeleteFS(p, n); }
  int MountFS(int p, const std::string& n) override { return inner_->MountFS(p, n); }
  int UnMountFS(int id) override { return inner_->UnMountFS(id); }
  int CreateDirectory(int id, const std::string& p) override { return inner_->CreateDirectory(id, p); }
  int DeleteDirectory(int id, const std::string& p) override { return inner_->DeleteDirectory(id, p); }
  int CreateFile(int id, const std::string& p) override { return inner_->CreateFile(id, p); }
  int DeleteFile(int id, const std::string& p) override { return inner_->DeleteFile(id, p); }
  int ListDirectory(int id, const std::string& p, std::vector<std::string>* names) override {
    return inner_->ListDirectory(id, p, names);
  }
  int RenameFile(int id, const std::string& f, const std::string& t) override { return inner_->RenameFile(id, f, t); }
  int RenameDirectory(int id, const std::string& f, const std::string& t) override {
    return inner_->RenameDirectory(id, f, t);
  }
  int IsExist(int id, const std::string& p) override { return inner_->IsExist(id, p); }
  int OpenFile(int id, const std::string& p, FileAuth mode) override {
    ++open_calls;
    return inner_->OpenFile(id, p, mode);
  }
  int CloseFile(int fd) override { return inner_->CloseFile(fd); }
  int GetFileStat(int id, const std::string& p, FileStat* st) override { return inner_->GetFileStat(id, p, st); }
  int64_t Pread(int fd, uint64_t off, void* buf, uint64_t len) override {
    ++read_calls;
    if (Trip(&reads_left_)) return -5;
    return inner_->Pread(fd, off, buf, len);
  }
  int Seek(int fd, uint64_t off) override { return inner_->Seek(fd, off); }
  int64_t Tell(int fd) override { return inner_->Tell(fd); }
  int64_t Read(int fd, void* buf, uint64_t len) override {
    ++read_calls;
    if (Trip(&reads_left_)) return -5;
    return inner_->Read(fd, buf, len);
  }
  int64_t Append(int fd, const void* data, uint64_t len) override {
    ++append_calls;
    if (Trip(&appends_left_)) return -5;
    return inner_->Append(fd, data, len);
  }
  int Sync(int fd) override {
    ++sync_calls;
    return inner_->Sync(fd);
  }

 private:
  // True when the call must fail.
  bool Trip(std::atomic<int64_t>* left) {
    int64_t v = left->load();
    while (v > 0) {
      if (left->compare_exchange_weak(v, v - 1)) return false;
    }
    if (v == 0) {
      ++failed_calls;
      return true;
    }
    return false;
  }

  std::shared_ptr<FS> inner_;
  std::atomic<int64_t> appends_left_{-1};
  std::atomic<int64_t> reads_left_{-1};
};

}  // namespace zelbo::tolm::kv::db::testing
