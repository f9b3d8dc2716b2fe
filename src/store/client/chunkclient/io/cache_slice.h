// A lazily allocated, 64-byte aligned byte buffer: the partial-stripe
// caches of an erasure-coded chunk. The first Alloc charges one segment and
// the capacity to the calling thread's core (its periodic record log and
// its alarm on appending chunks read them); the destructor gives both back
// to the same core.
#pragma once

#include <cstdint>

namespace zelbo::tolm::store::cc {

class ChunkCore;

class CacheSlice {
 public:
  explicit CacheSlice(uint32_t capacity) : capacity_(capacity) {}
  ~CacheSlice() { Free(); }
  CacheSlice(const CacheSlice&) = delete;
  CacheSlice& operator=(const CacheSlice&) = delete;

  // Nothing when allocated already; false when memory is exhausted.
  bool Alloc();
  // Frees the buffer (if any) and takes a new capacity; empty afterwards.
  void Reset(uint32_t capacity);
  // Exchanges buffers, capacities and lengths.
  void Swap(CacheSlice& other);
  // Appends n bytes at len_; false (nothing changed) when they do not fit.
  bool Append(const void* p, uint64_t n);

  char* buf() const { return buf_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t len() const { return len_; }
  void set_len(uint64_t len) { len_ = len; }

 private:
  void Free();

  char* buf_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t len_ = 0;
  ChunkCore* charged_ = nullptr;  // the core the buffer is counted in
};

}  // namespace zelbo::tolm::store::cc
