// IOBuf: the RPC layer's byte buffer, a rope of reference-counted blocks.
//
// Every block is a gRPC slice, so a buffer handed to or received from the
// transport moves block references, never bytes. Appending another IOBuf,
// cutting, and `append_to` share blocks; only `append(data, n)` copies.
// A block's bytes stay at the same address for as long as any buffer refers
// to the block, so `backing_block(i).data()` may be kept while a reference is
// held (an IOBuf holding just that block, for example).
//
// Not thread-safe: one buffer is used by one thread at a time; blocks may be
// shared between buffers on different threads.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelbo::tolm::common::rpc {

class IOBuf {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  IOBuf() = default;
  IOBuf(const IOBuf& other);
  IOBuf(IOBuf&& other) noexcept;
  IOBuf& operator=(const IOBuf& other);
  IOBuf& operator=(IOBuf&& other) noexcept;
  ~IOBuf();

  // Copies n bytes into a new block. Returns 0, or -1 for null data with n > 0.
  int append(const void* data, size_t n);
  int append(std::string_view s) { return append(s.data(), s.size()); }
  int append(const std::string& s) { return append(s.data(), s.size()); }
  int append(const char* s) { return append(std::string_view(s)); }
  // Adopts the string's memory as one block (no copy).
  int append(std::string&& s);
  // Shares the other buffer's blocks.
  void append(const IOBuf& other);
  void append(IOBuf&& other);
  // Wraps caller memory as one block; deleter(data) runs, on whatever thread
  // drops the last reference, once the block is released. A null deleter
  // means the memory outlives every reference.
  int append_user_data(void* data, size_t n, void (*deleter)(void*));

  // Appends n bytes (all when npos) starting at byte pos to *out, sharing
  // blocks; a block cut by the range is shared as a part of itself. Returns
  // the byte count appended.
  size_t append_to(IOBuf* out, size_t n = npos, size_t pos = 0) const;

  // Moves the first n bytes (or fewer) to the end of *out / into memory / onto
  // the string. Return the byte count moved.
  size_t cutn(IOBuf* out, size_t n);
  size_t cutn(void* out, size_t n);
  size_t cutn(std::string* out, size_t n);
  size_t pop_front(size_t n);
  size_t pop_back(size_t n);

  size_t size() const { return size_; }
  size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  void swap(IOBuf& other) noexcept;

  size_t backing_block_num() const { return blocks_.size(); }
  // Block i as a view of its bytes; an empty view when i is out of range.
  std::string_view backing_block(size_t i) const;
  // The first byte, or null when empty.
  const void* fetch1() const;

  // Copies up to n bytes from byte pos; returns the count copied.
  size_t copy_to(void* dst, size_t n = npos, size_t pos = 0) const;
  // Replaces *out with up to n bytes from pos.
  size_t copy_to(std::string* out, size_t n = npos, size_t pos = 0) const;
  size_t append_to(std::string* out, size_t n = npos, size_t pos = 0) const;
  std::string to_string() const;
  bool equals(std::string_view bytes) const;

  // One gRPC slice; the layout is gRPC's grpc_slice (checked where used).
  struct alignas(8) Block {
    unsigned char raw[32];
  };
  using Blocks = absl::InlinedVector<Block, 2>;
  // For the layer's transport code only.
  const Blocks& blocks() const { return blocks_; }
  // Takes over one slice reference (a grpc_slice passed as a Block).
  void AdoptBlock(const Block& b);

 private:
  void PushRef(const Block& b);  // adds a reference and appends
  Blocks blocks_;
  size_t size_ = 0;
};

// Same bytes, whatever the block boundaries.
bool operator==(const IOBuf& a, const IOBuf& b);
inline bool operator!=(const IOBuf& a, const IOBuf& b) { return !(a == b); }

}  // namespace zelbo::tolm::common::rpc
