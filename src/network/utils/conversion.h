// Conversion between the transport's I/O vectors and IOSlice, both ways.
//
// Received: a message's transport buffers (entry 0 the header, then the
// data) become an IOSlice over the buffers in place; the buffers go back to
// the transport in one ReturnMem once the last block over them is dropped,
// on the receiving thread (MemRef). To send: a slice becomes iovec entries
// within the transport's scatter-gather limit, back-to-back pieces merged,
// and one contiguous copy when that is still too many. Data one message
// cannot carry, or a copy without a buffer, fails that message with a code.
//
// Each thread counts the messages and bytes it took over and gave back.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/recycled.h"

namespace zelbo::tolm::network {

struct BufStat {
  uint64_t received_count = 0;
  uint64_t returned_count = 0;
  uint64_t received_bytes = 0;
  uint64_t returned_bytes = 0;
};

namespace memref {

// The transport buffers of one received message, alive while any block of
// the message's slice is. Made by the receive conversion (New), it goes with
// its last reference; the receiving thread keeps a few gone ones for its
// next messages, so that a message costs no allocation. The first data
// entry's block header lies in it.
class MemRef : public common::Recycled<MemRef> {
 public:
  static constexpr int kMaxBufs = 16;  // the header and at most 15 data entries

  // data may be null (a message without data); header_iov must not.
  MemRef(const iovec* data, int data_iov_num, const iovec* header_iov);
  // One from the calling thread's kept ones, else from the heap.
  static MemRef* New(const iovec* data, int data_iov_num, const iovec* header_iov);
  MemRef(const MemRef&) = delete;
  MemRef& operator=(const MemRef&) = delete;

  // The last one returns the buffers (on the thread that made the object)
  // and deletes it.
  void DecRef();
  // Release function of the slice's blocks: arg is the MemRef (null: none).
  static void Dec(void* arg);
  // The calling thread's counters: received >= returned.
  static void AssertStat();

  iovec bufs[kMaxBufs];
  int buf_num = 0;                 // 1 + data entries
  uint64_t total_len = 0;          // header and data bytes
  std::atomic<int> piece_refs{1};  // blocks of the slice still alive
  int alloc_tid = 0;
  common::IOSlice::Block first_block;  // the first data entry's (or the empty piece's)

  static thread_local BufStat tls_stat;

 private:
  ~MemRef() = default;
};

}  // namespace memref

// A slice over the entries in place, owning nothing: the caller keeps the
// memory alive as long as the slice or a copy of it lives. Empty for a null
// iov or a count of 0 or less.
common::IOSlice IoVecToIoSlice(const iovec* iov, int count);
// With a header entry: the receive conversion (one piece per data entry;
// a message without data holds one empty piece). A null header_iov gives the
// two-argument form.
common::IOSlice IoVecToIoSlice(const iovec* iov, int count, const iovec* header_iov);
// All bytes in one new contiguous piece; empty for an empty slice, and when
// no buffer of that size could be had (never an assertion).
common::IOSlice CopySlice(const common::IOSlice& slice);
// The most data bytes one message may carry, header apart: the receiving
// end takes a message's data into one transport buffer (or its receive
// buffer, when larger), and this process's transport stands for its
// peers'. With the default 4 MiB chunks, 4194176. 0 while the process has
// no transport buffer pool: nothing known, nothing refused.
uint32_t MaxMessageData();
// Makes *slice the data of one message: 0, with *slice as it was or, when
// its merged pieces are more than GetIoMaxSge(size) takes or the transport
// sends only from registered memory (RDMA) and a piece lies outside it,
// replaced by a one-piece copy; -11841 when it holds more than `most` bytes (0: no
// limit); -11001 when the copy got no buffer. *slice is unchanged on
// failure.
int PrepareMessageData(common::IOSlice* slice, uint32_t most);
// PrepareMessageData with MaxMessageData(), then appends the slice's data to
// *out (not cleared first) in at most GetIoMaxSge(size) entries. An empty
// slice appends nothing. On failure (the code above) nothing is appended.
int IOSliceToIoVec(common::IOSlice* slice, std::vector<iovec>* out);
// The slice's non-empty pieces in order, each joined to the one before when
// it starts where that ends.
void MergeContiguousPieces(const common::IOSlice& slice, std::vector<common::IOPiece>* pieces);

BufStat GetTlsBufStat();
// Keeps only what the thread still holds: returned counts go to 0 and are
// taken off the received ones.
void ResetTlsBufStat();

}  // namespace zelbo::tolm::network
