/*
 * Allocates on demand and remembers the charged core, so that Free discharges the same one even
 * after Swap has moved the buffer to another slice.
 */
#include "store/client/chunkclient/io/cache_slice.h"

#include <cstring>
#include <utility>

#include "common/buffer/aligned.h"
#include "store/client/chunkclient/io/chunk_core.h"

namespace zelbo::tolm::store::cc {

namespace {
constexpr size_t kCacheAlign = 64;
}  // namespace

bool CacheSlice::Alloc() {
  if (buf_ != nullptr) return true;
  if (capacity_ == 0) return false;
  buf_ = static_cast<char*>(common::AlignedAlloc(kCacheAlign, capacity_));
  if (buf_ == nullptr) return false;
  charged_ = ChunkCore::Current();
  if (charged_ != nullptr) charged_->AddCacheSlice(capacity_);
  return true;
}

void CacheSlice::Free() {
  if (buf_ == nullptr) return;
  common::AlignedFree(buf_);
  buf_ = nullptr;
  if (charged_ != nullptr) charged_->RemoveCacheSlice(capacity_);
  charged_ = nullptr;
}

void CacheSlice::Reset(uint32_t capacity) {
  // Free discharges by capacity_, so it must run before the new value is stored; an equal capacity
  // keeps the buffer and its charge.
  if (capacity != capacity_) Free();
  capacity_ = capacity;
  len_ = 0;
}

void CacheSlice::Swap(CacheSlice& other) {
  std::swap(buf_, other.buf_);
  std::swap(capacity_, other.capacity_);
  std::swap(len_, other.len_);
  std::swap(charged_, other.charged_);
}

bool CacheSlice::Append(const void* p, uint64_t n) {
  if (n == 0) return true;
  // Subtracting keeps a huge n from wrapping a sum: with 4000 of 4096 bytes used, 96 more fit and
  // 97 are refused.
  if (buf_ == nullptr || n > capacity_ - len_) return false;
  std::memcpy(buf_ + len_, p, n);
  len_ += n;
  return true;
}

}  // namespace zelbo::tolm::store::cc
