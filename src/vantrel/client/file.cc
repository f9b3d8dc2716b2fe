/*
 * Maps file offsets to chunks, keeps the READING mark that positional reads share, and turns data
 * requests into coroutines on the client's loop. Seek and Tell answer from the stored offset;
 * reads, appends and the close go through StartFileOp, which binds the context to the file before
 * anything can complete it. Callers learn the result from the context alone, since the returned
 * int is 0 on every path.
 */
#include "vantrel/client/file.h"

#include <utility>

#include "common/error.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/file_io.h"
#include "vantrel/client/filesystem.h"

namespace zelbo::tolm::vantrel::client {

File::File(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, const Inode& inode)
    : client_(std::move(client)), fs_(fs), inode_(inode) {
  // Copied while `fs` is held: only a weak reference stays, yet the chunk size must remain
  // readable after an unmount.
  if (fs) pool_info_ = fs->pool_info();
}

File::~File() = default;

// The returned pointer leads into the inode's own chunk list, so don't keep it across a step that
// may append chunks.
std::pair<uint32_t, FileChunkInfo*> File::MapFileOfs(uint32_t offset) {
  uint32_t o = offset;
  for (FileChunkInfo& c : inode_.chunks) {
    if (c.len == 0) continue;
    // Strictly greater, so a boundary belongs to the next chunk. With lengths 4, 0, 6, offset 4
    // gives (0, third chunk), offset 5 gives (1, third chunk), and offset 10 runs off the end.
    if (c.len > o) return {o, &c};
    o -= c.len;
  }
  return {0, nullptr};
}

uint32_t File::GetFileLength() const { return inode_.FileLen(); }

FileChunkInfo* File::GetWriteAbleChunk() {
  const uint32_t max = PoolMaxChunkSize();
  for (FileChunkInfo& c : inode_.chunks) {
    if (!c.is_sealed && c.len < max) return &c;
  }
  return nullptr;
}

void File::AppendChunksToInode(const std::set<uint64_t>& ids) { inode_.AppendChunks(ids); }

int File::StateToError(FileState state) {
  switch (state) {
    case FILE_STATE_IDLE:
      return 0;
    case FILE_STATE_ALLOCATING:
      return error::kErrorAllocatingChunks;
    case FILE_STATE_APPENDING:
      return error::kErrorFileAppending;
    case FILE_STATE_READING:
      return error::kErrorFileReading;
    case FILE_STATE_CLOSING:
      return error::kErrorFileClosing;
    case FILE_STATE_CLOSED:
      return error::kErrorFileNotOpened;
  }
  return error::kErrorClientInternal;
}

bool File::BeginPositionalRead() {
  if (state_ == FILE_STATE_IDLE) {
    state_ = FILE_STATE_READING;
  } else if (state_ != FILE_STATE_READING) {
    return false;
  }
  ++readers_;
  return true;
}

void File::EndPositionalRead(bool joined) {
  // The zero check keeps an unmatched end from wrapping the unsigned count.
  if (!joined || readers_ == 0) return;
  // The last reader lifts the mark only if it is still READING; set_state may have replaced it
  // meanwhile.
  if (--readers_ == 0 && state_ == FILE_STATE_READING) state_ = FILE_STATE_IDLE;
}

int File::Seek(const std::shared_ptr<SeekAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  offset_ = ctx->offset;
  ctx->Complete(0);
  return 0;
}

int File::Tell(const std::shared_ptr<TellAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  ctx->offset = offset_;
  ctx->Complete(0);
  return 0;
}

namespace {

template <typename Co, typename Ctx>
int StartFileOp(File& file, const std::shared_ptr<Ctx>& ctx) {
  // shared_from_this needs a File already owned by a shared_ptr. The context then keeps the file
  // alive while the operation runs.
  ctx->file = file.shared_from_this();
  if (!ctx->client) {
    ctx->Complete(error::kErrorClientReleased);
    return 0;
  }
  // A local reference keeps the client alive through Spawn, whatever becomes of the context's own.
  std::shared_ptr<Client> client = ctx->client;
  const int r = client->env()->Spawn(std::make_shared<Co>(ctx), common::coroutine::CoroutineBase::Callback());
  if (r != 0) {
    TLOG_WARN(vantrelclient_logger, "Failed to start an operation on inode(id={}). r={}", file.inode().i_no, r);
    ctx->Complete(r);
  }
  return 0;
}

}  // namespace

int File::PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) { return StartFileOp<CoPRead>(*this, ctx); }

int File::ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) { return StartFileOp<CoRead>(*this, ctx); }

int File::AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) { return StartFileOp<CoAppend>(*this, ctx); }

int File::CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) { return StartFileOp<CoClose>(*this, ctx); }

}  // namespace zelbo::tolm::vantrel::client
