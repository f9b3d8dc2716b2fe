// A backend that forwards to another one and, once armed, fails appends or
// reads with -5 (an I/O error) until healed. Counts the calls it forwards.
#pragma once

#include <atomic>
#include <memory>

#include "kv/tolmdb/fs/fs_wrapper.h"

namespace zelbo::tolm::kv::db::test {

class FaultFs : public FsWrapper {
 public:
  using FsWrapper::FsWrapper;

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

  int OpenFile(int id, const std::string& p, FileAuth mode) override {
    ++open_calls;
    return FsWrapper::OpenFile(id, p, mode);
  }
  int64_t Pread(int fd, uint64_t off, void* buf, uint64_t len) override {
    ++read_calls;
    if (Trip(&reads_left_)) return -5;
    return FsWrapper::Pread(fd, off, buf, len);
  }
  int64_t Read(int fd, void* buf, uint64_t len) override {
    ++read_calls;
    if (Trip(&reads_left_)) return -5;
    return FsWrapper::Read(fd, buf, len);
  }
  int64_t Append(int fd, const void* data, uint64_t len) override {
    ++append_calls;
    if (Trip(&appends_left_)) return -5;
    return FsWrapper::Append(fd, data, len);
  }
  int Sync(int fd) override {
    ++sync_calls;
    return FsWrapper::Sync(fd);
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

  std::atomic<int64_t> appends_left_{-1};
  std::atomic<int64_t> reads_left_{-1};
};

}  // namespace zelbo::tolm::kv::db::test
