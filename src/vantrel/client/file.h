// An opened file of the client: a copy of its inode as the open fetched it,
// the current offset of sequential reads, the open mode and the state that
// keeps its appends, sequential reads and closes from overlapping. Loop
// thread only; nothing is locked.
//
// Seek and Tell complete at once; reads, appends and the close each start a
// coroutine (file_io.h) that completes the context.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "store/client/common/cc_types.h"
#include "vantrel/client/client/async_context.h"
#include "vantrel/client/client/types.h"

namespace zelbo::tolm::vantrel::client {

class Client;
class FileSystem;

enum FileState : int {
  FILE_STATE_IDLE = 0,
  FILE_STATE_ALLOCATING = 1,  // an append waits for pre-allocated chunks
  FILE_STATE_APPENDING = 2,
  FILE_STATE_READING = 3,  // positional reads are running
  FILE_STATE_CLOSING = 4,
  FILE_STATE_CLOSED = 5,
};

class File : public std::enable_shared_from_this<File> {
 public:
  // Keeps the client and the file system weakly; copies the file system's
  // pool description and the inode. The caller sets the open mode.
  File(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, const Inode& inode);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  FileOpenMode open_mode() const { return open_mode_; }
  void set_open_mode(FileOpenMode mode) { open_mode_ = mode; }
  FileState state() const { return state_; }
  void set_state(FileState state) { state_ = state; }
  Inode& inode() { return inode_; }
  const Inode& inode() const { return inode_; }
  uint32_t offset() const { return offset_; }
  void set_offset(uint32_t offset) { offset_ = offset; }
  const store::cc::PoolInfo& pool_info() const { return pool_info_; }
  // Empty once the file system is gone.
  std::shared_ptr<FileSystem> fs() const { return fs_.lock(); }
  const std::weak_ptr<FileSystem>& fs_ref() const { return fs_; }
  const std::weak_ptr<Client>& client_ref() const { return client_; }

  // The largest length a chunk of this file may reach.
  uint32_t PoolMaxChunkSize() const { return pool_info_.chunk_size; }
  // (offset within the chunk, the chunk) of a file offset; (0, null) at or
  // beyond the end of the file. Chunks of length 0 are never the answer.
  std::pair<uint32_t, FileChunkInfo*> MapFileOfs(uint32_t offset);
  // The sum of the chunk lengths, modulo 2^32.
  uint32_t GetFileLength() const;
  // The first chunk, in file order, that is unsealed and not full; or null.
  FileChunkInfo* GetWriteAbleChunk();
  // One empty, unsealed chunk per id, ascending, behind the others.
  void AppendChunksToInode(const std::set<uint64_t>& ids);
  // The code of an operation refused in `state`: 0 for IDLE.
  static int StateToError(FileState state);

  // Positional reads run in every state. The first of them to start while
  // the file is idle marks it READING (later ones started meanwhile join
  // it); the last of those to end makes it idle again. A read started in
  // another state leaves the state alone, so its end never lifts an
  // append's or a close's mark. BeginPositionalRead returns whether the read
  // joined; pass that to EndPositionalRead.
  bool BeginPositionalRead();
  void EndPositionalRead(bool joined);
  uint32_t active_readers() const { return readers_; }

  // Both complete at once with 0; Seek does not bound the offset.
  virtual int Seek(const std::shared_ptr<SeekAsyncContext>& ctx);
  virtual int Tell(const std::shared_ptr<TellAsyncContext>& ctx);
  // Each binds the context to this file and starts the operation's
  // coroutine; a start the client refuses completes the context with the
  // refusal (12530). Always 0.
  virtual int PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx);
  virtual int ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx);
  virtual int AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx);
  virtual int CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx);

 protected:
  FileState state_ = FILE_STATE_IDLE;
  FileOpenMode open_mode_ = kFileOpenReadOnly;
  std::weak_ptr<Client> client_;
  std::weak_ptr<FileSystem> fs_;
  store::cc::PoolInfo pool_info_;
  Inode inode_;
  uint32_t offset_ = 0;
  // Positional reads that share the READING mark.
  uint32_t readers_ = 0;
};

// The pointer advanced by `n` bytes.
inline void* BufSeek(void* p, uint32_t n) { return static_cast<char*>(p) + n; }
inline const void* BufSeek(const void* p, uint32_t n) { return static_cast<const char*>(p) + n; }

}  // namespace zelbo::tolm::vantrel::client
