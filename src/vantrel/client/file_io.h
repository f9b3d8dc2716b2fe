// The data operations of an open file, each a coroutine on the client's
// loop thread run by the retry loop of CoClientOP through the frame of
// file_op.h: the append (pieces written at the file's end, chunks taken from
// the mount's free-chunk pool and recorded at the inode's metadata server
// before their first byte), the positional and the sequential read, and the
// close (unsealed chunks settled, the open reference given back).
//
// The process stops where going on would lose data or keep an inode locked
// for good: an inode update that keeps failing with a connection or busy
// code ("Update inode timeout"), a seal that keeps failing ("Can not reach
// here."), a close whose attempts run out ("Close failed. ...").
//
// Sizes, retries and codes: an append's pieces are at most
// vtl_client_max_append_io_size and never cross a chunk; after a failed
// piece the chunk is sealed, what the store kept is counted and the append
// goes on from the first byte not written (12538 at once; 12535 after
// vtl_client_op_retry_period_ms from the vtl_client_max_cont_retry_of_append-th
// failure in a row). A read-only file's append gets 12520, growth past
// 2^32 - 1 bytes 12614, a seal reporting more than is left to append or less
// than the chunk held before 12526 (the chunk keeps that length). Reads take
// pieces of at most vtl_client_max_read_io_size (a failed piece: 12535 and
// the read restarts; a short one 12539). A close tries at most
// vtl_client_max_close_retry times (0: no limit): a read-write file's
// unsealed chunks are dropped from the store client's cache (repeated while
// the store answers 12307, vtl_client_clean_chunk_retry_count times
// vtl_client_clean_chunk_retry_period_ms apart) or, with
// vtl_client_seal_at_close, sealed and recorded in one inode update; 0, 12636
// and 12653 complete it. An inode update stops the process after
// vtl_client_op_max_retry tries failing with 12308, 12647 or 12657.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "vantrel/client/file_op.h"
#include "vantrel/client/filesystem.h"

namespace zelbo::tolm::vantrel::client {

namespace file_io {
// A 64-bit setting as 32 bits, saturated.
inline uint32_t Key32(unsigned long v) { return static_cast<uint32_t>(std::min<unsigned long>(v, UINT32_MAX)); }
// A value's log form.
template <typename T>
std::string Printed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
inline int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace file_io

class CoAppend : public CoFileOp<AppendAsyncContext> {
 public:
  using CoFileOp::CoFileOp;
  ~CoAppend() override;

  int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  void SetStateStart() override { file_->set_state(FILE_STATE_APPENDING); }

  // A chunk with room for `write_len` bytes, adding one when there is none.
  int GetWriteAbleChunk(FileChunkInfo** chunk, uint32_t write_len);
  // `count` ids from the pool, waiting for an allocation when it is short.
  int GetFreeChunks(const std::shared_ptr<FileSystem>& fs, std::set<uint64_t>& ids, uint32_t count);
  // Queues the wait for chunk ids: the file system's code.
  int AllocChunk(const std::shared_ptr<FileSystem>& fs, uint32_t count);
  // One piece at the chunk's end; the chunk grows by `len` on success.
  int AppendChunk(FileChunkInfo* chunk, uint32_t len, const void* data);
  // Seals the chunk, retrying; returns 0 or stops the process.
  int TrySealChunk(cc_wrapper_ref_t cc, FileChunkInfo* chunk, uint32_t len, bool take_final_len);
  // Records the inode at its metadata server, retrying connection and busy
  // answers.
  int TryUpdateInode(const Inode& inode);

 private:
  FileSystem::WaitChunkAllocCtx alloc_ctx_;
  uint32_t alloc_sign_ = 0;
  int alloc_result_ = 0;
  uint32_t cont_retry_ = 0;
};

// One piece of a read. The chunk's id, length and printed form are copied
// out of the inode: an append may grow the chunk list (and move it) while
// the piece's read is suspended.
struct ReadPiece {
  uint32_t len = 0;
  uint32_t chunk_ofs = 0;
  bool has_chunk = false;
  uint64_t chunk_id = 0;
  std::string chunk_text;
};

class CoPRead : public CoPositionalReadOp<PReadAsyncContext> {
 public:
  using CoPositionalReadOp::CoPositionalReadOp;

  int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  ReadPiece NextIO(uint32_t file_offset, uint32_t max_len);
};

class CoRead : public CoFileOp<ReadAsyncContext> {
 public:
  using CoFileOp::CoFileOp;

  int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  // The inner positional read sets the state.
  void SetStateStart() override {}
  void SetStateFinish() override {}
};

class CoClose : public CoFileOp<CloseFileAsyncContext> {
 public:
  using CoFileOp::CoFileOp;

  int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  void SetStateStart() override { file_->set_state(FILE_STATE_CLOSING); }
  void SetStateFinish() override { file_->set_state(final_state_); }
  uint32_t MaxRetries() override;
  // The server keeps the inode's open reference: stop the process.
  void OnReachedMaxRetry(int r) override;

 private:
  // Drops the file's unsealed chunks from the chunk store client's cache of
  // allocated chunks: 0 or a positive code.
  int CleanAllocatedChunks();

  FileState final_state_ = FILE_STATE_IDLE;
};

}  // namespace zelbo::tolm::vantrel::client
