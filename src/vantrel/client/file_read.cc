/*
 * Reads file data chunk by chunk from the chunk store. CoPRead turns an offset and length into
 * single-chunk reads and counts the bytes in its context's done_len. CoRead copies its request
 * into a fresh PReadAsyncContext, runs CoPRead on it as a child at the file's current offset, and
 * moves that offset once the child succeeds.
 */
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "common/error.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_store.h"
#include "vantrel/client/file_io.h"

namespace zelbo::tolm::vantrel::client {

ReadPiece CoPRead::NextIO(uint32_t file_offset, uint32_t max_len) {
  ReadPiece piece;
  const auto [ofs, chunk] = file_->MapFileOfs(file_offset);
  if (chunk == nullptr) {
    TLOG_DEBUG(vantrelclient_logger, "Cannot map offset={} to file(i_no={}), return null.", file_offset,
               file_->inode().i_no);
    return piece;
  }
  // One piece never crosses a chunk boundary. With chunks of 10 and 5 bytes, offset 4 and 20 bytes
  // wanted, the pieces are 6 and then 5 bytes.
  piece.len = std::min(max_len, chunk->len - ofs);
  piece.chunk_ofs = ofs;
  piece.has_chunk = true;
  piece.chunk_id = chunk->chunk_id;
  std::ostringstream os;
  os << *chunk;
  piece.chunk_text = os.str();
  return piece;
}

int CoPRead::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
  uint32_t request_len = ctx_->len;
  const uint32_t offset = ctx_->offset;
  // The lower bound of 1 keeps a configured size of 0 from producing empty pieces, with which the
  // loop would never advance.
  const uint32_t max_io = std::max<uint32_t>(
      static_cast<uint32_t>(std::min<unsigned long>(Settings().configs->vtl_client_max_read_io_size, UINT32_MAX)), 1);
  auto [fs, f] = GetFsRef();
  if (f != 0) return f;
  // An attempt starts over from the first byte, so a count left by an earlier attempt must not
  // shift the offsets.
  ctx_->done_len = 0;
  const uint64_t i_no = file_->inode().i_no;
  while (request_len != 0) {
    const ReadPiece piece = NextIO(offset + ctx_->done_len, std::min(request_len, max_io));
    // The end of the file is no error: the read returns 0 and done_len tells how much was there.
    if (!piece.has_chunk) break;
    const auto start = std::chrono::steady_clock::now();
    uint32_t n = 0;
    const int r = Call<CoReadChunk_Store>(fs->chunk_client(), piece.chunk_id, piece.chunk_ofs, piece.len,
                                          BufSeek(ctx_->buf, ctx_->done_len), &n);
    const int64_t ms = file_io::ElapsedMs(start);
    if (ms > 50) {
      TLOG_LIMIT(vantrelclient_logger, warning, 10, 1,
                 "{}ms was costed for PREAD. inode_no = {} data_length = {} ret = {}", ms, i_no, piece.len, r);
    }
    if (r != 0) {
      TLOG_WARN(vantrelclient_logger, "Failed to read {}bytes from {}. offset={}", piece.len, piece.chunk_text,
                piece.chunk_ofs);
      return error::kErrorOpNeedRetry;
    }
    if (n != piece.len) {
      TLOG_WARN(vantrelclient_logger, "Expected to read {} bytes from {} but {} bytes returned. offset={}", piece.len,
                piece.chunk_text, n, piece.chunk_ofs);
      return error::kErrorBadReadLength;
    }
    ctx_->done_len += n;
    request_len -= n;
  }
  TLOG_DEBUG(vantrelclient_logger, "Read {} from file(i_no={}). offset={}, request_len={}", ctx_->done_len, i_no,
             ctx_->offset, ctx_->len);
  return 0;
}

int CoRead::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
  auto inner = std::make_shared<PReadAsyncContext>();
  inner->cb_arg = ctx_->cb_arg;
  inner->ret = ctx_->ret;
  inner->client = ctx_->client;
  inner->file = ctx_->file;
  inner->len = ctx_->len;
  inner->buf = ctx_->buf;
  inner->offset = file_->offset();
  // Only the outer read reports to the caller.
  inner->cb = nullptr;
  const int call = Call(std::make_shared<CoPRead>(inner));
  ctx_->done_len = inner->done_len;
  // A child that could not start never set its result.
  const int r = call != 0 && inner->ret == 0 ? call : inner->ret;
  // The offset advances by the bytes read, not by those asked for; on failure it stays, so the
  // same read can be repeated.
  if (r == 0) file_->set_offset(file_->offset() + inner->done_len);
  return r;
}

}  // namespace zelbo::tolm::vantrel::client
