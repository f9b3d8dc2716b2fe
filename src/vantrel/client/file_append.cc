/*
 * Writes a buffer at the file's end piece by piece: find or add an unsealed chunk, write at its
 * current length, seal it once it is full or a piece failed, and go on. Chunk lengths in the inode
 * say where the next byte goes, and done_len in the context says how much of the buffer is in, so
 * a rerun of OpEntry resumes rather than writes twice. New chunk ids are recorded at the metadata
 * server before they enter the file's inode.
 */
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "common/error.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_mds.h"
#include "vantrel/client/coroutines/co_store.h"
#include "vantrel/client/file_io.h"

namespace zelbo::tolm::vantrel::client {

CoAppend::~CoAppend() { alloc_ctx_.cb = nullptr; }

int CoAppend::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
  const auto& configs = *Settings().configs;
  // At least 1, because a setting of 0 would make pieces of 0 bytes and `remaining` would never
  // shrink.
  const uint32_t max_io = std::max<uint32_t>(file_io::Key32(configs.vtl_client_max_append_io_size), 1);
  Inode& inode = file_->inode();
  const uint64_t i_no = inode.i_no;
  TLOG_DEBUG(vantrelclient_logger, "Start to append inode(id={}).", i_no);
  if (file_->open_mode() != kFileOpenReadWrite) {
    TLOG_WARN(vantrelclient_logger, "Error open mode found when appending inode(id={}).", i_no);
    return error::kErrorNoWriteAuth;
  }
  const uint32_t total = ctx_->len;
  // A rerun takes up where the last pass stopped: of 100 bytes with 60 done, 40 remain. The min
  // keeps the subtraction from wrapping.
  uint32_t remaining = total - std::min(ctx_->done_len, total);
  // Offsets are 32 bits: growth past that would wrap every one of them.
  if (!inode.CanGrowBy(remaining)) {
    TLOG_WARN(vantrelclient_logger, "Append of {} bytes would take inode(id={}) of {} bytes past {} bytes.", remaining,
              i_no, inode.FileLen64(), Inode::kMaxFileLen);
    return error::kErrorMdsOpNotSupported;
  }
  const uint32_t chunk_size = file_->PoolMaxChunkSize();
  if (chunk_size == 0 && remaining != 0) {
    // No piece would fit: every pass would add another empty chunk.
    TLOG_ERROR(vantrelclient_logger, "The data pool of inode(id={}) has chunks of size 0.", i_no);
    return error::kErrorClientInternal;
  }
  while (remaining != 0) {
    // Bounded by the chunk size as well, so that a piece fits at least an empty chunk, which
    // GetWriteAbleChunk asserts. With max_io 4, chunk_size 10 and 9 bytes left, the pieces are 4,
    // 4 and 1.
    const uint32_t len = std::min({max_io, chunk_size, remaining});
    FileChunkInfo* chunk = nullptr;
    if (const int g = GetWriteAbleChunk(&chunk, len)) return g;
    // Position in the caller's buffer, not in the file.
    const uint32_t ofs = total - remaining;
    const int r = AppendChunk(chunk, len, BufSeek(static_cast<const void*>(ctx_->buf), ofs));
    if (r == 0) {
      TLOG_TRACE(vantrelclient_logger, "Append {} bytes of data to {}. ofs={}, {}", len, file_io::Printed(inode), ofs,
                 file_io::Printed(*chunk));
      remaining -= len;
      inode.UpdateModifyTime();
      // Counted right after the piece is written, so an error later in this pass cannot make a
      // rerun send these bytes again.
      ctx_->done_len += len;
      cont_retry_ = 1;
      if (chunk->len < chunk_size) continue;
    } else {
      TLOG_WARN(vantrelclient_logger, "Failed to append {} bytes of data to {} returns r={}. ofs={}, {}", len,
                file_io::Printed(inode), r, ofs, file_io::Printed(*chunk));
      if (r == error::kErrorChunkClientNoChunkToAppend) {
        if (std::shared_ptr<FileSystem> fs = file_->fs()) fs->CleanFreeChunks();
      }
      // A member, so failures add up across reruns of OpEntry; only a written piece resets it.
      ++cont_retry_;
    }
    // Switch chunks: the one written is full, or it failed a piece.
    const uint32_t limit = file_io::Key32(configs.vtl_client_max_cont_retry_of_append);
    TLOG_TRACE(vantrelclient_logger,
               "Append {} bytes of data to {} returns r={}. We need to switch another one to append file data. "
               "ofs={}, {}",
               len, file_io::Printed(inode), r, ofs, file_io::Printed(*chunk));
    // The seal below may overwrite chunk->len with the store's final length; the old value is
    // needed to tell which bytes were gained or lost.
    const uint32_t before = chunk->len;
    TrySealChunk(client_->chunk_client(), chunk, 0, true);
    if (chunk->len < before) {
      // Bytes the caller was told are written would go, and every later
      // offset of the file would move: the chunk keeps its length, and
      // reading what the store lacks fails rather than reads something else.
      TLOG_ERROR(vantrelclient_logger,
                 "Seal of {} reports final length {}, {} bytes less than the {} bytes written to it in inode(id={}).",
                 file_io::Printed(*chunk), chunk->len, before - chunk->len, before, i_no);
      chunk->len = before;
      return error::kErrorClientInternal;
    }
    if (chunk->len > before) {
      // The store kept bytes of a piece it reported as failed.
      const uint32_t kept = chunk->len - before;
      // More than `remaining` cannot have come from this buffer, and subtracting it would wrap
      // `remaining`.
      if (kept > remaining) {
        TLOG_ERROR(
            vantrelclient_logger,
            "Seal of {} reports final length {}, {} bytes more than the {} bytes still to append to inode(id={}).",
            file_io::Printed(*chunk), chunk->len, kept, remaining, i_no);
        return error::kErrorClientInternal;
      }
      // Kept bytes count as appended. If a piece of 8 fails at length 20 and the seal reports 23,
      // 3 bytes are kept and the rerun starts with the fourth byte of that piece.
      ctx_->done_len += kept;
      remaining -= kept;
    }
    // A chunk sealed because it was full lets the loop go on; a failed piece ends the pass with
    // one of the two retry codes.
    if (r != 0) return cont_retry_ < limit ? error::kErrorOpNeedRetryNow : error::kErrorOpNeedRetry;
  }
  TLOG_TRACE(vantrelclient_logger, "Appending {} bytes to inode(id={}) finished.", total, i_no);
  return 0;
}

int CoAppend::GetWriteAbleChunk(FileChunkInfo** chunk, uint32_t write_len) {
  const uint32_t max = file_->PoolMaxChunkSize();
  TOLM_ASSERT(write_len <= max);
  // Each pass returns a chunk with room, seals one with too little, or adds an empty one and looks
  // again. The loop relies on the seal marking the chunk, or the same one would be found forever.
  for (;;) {
    FileChunkInfo* c = file_->GetWriteAbleChunk();
    if (c != nullptr) {
      TOLM_ASSERT(c->len <= max);
      if (max - c->len >= write_len) {
        *chunk = c;
        return 0;
      }
      // With max 10, a chunk of length 8 has no room for a piece of 4, so it is sealed at 8 and
      // stays short. Its length is known here and is passed in instead of being taken from the
      // store.
      TrySealChunk(client_->chunk_client(), c, c->len, false);
      continue;
    }
    // The new chunk goes into a copy first. If the update fails, the file's own inode must not
    // offer a chunk its metadata server has no record of.
    Inode copy = file_->inode();
    auto [fs, r] = GetFsRef();
    if (r != 0) return r;
    std::set<uint64_t> ids;
    if (const int g = GetFreeChunks(fs, ids, 1)) return g;
    copy.AppendChunks(ids);
    const int u = TryUpdateInode(copy);
    // TryUpdateInode hands back one of these three codes only when its tries are used up; other
    // codes go to the caller.
    if (u == error::kErrorChunkClientConnectFail || u == error::kErrorMdsFsLoading || u == error::kErrorMdsFsBusy) {
      TOLM_ASSERT(!"Update inode timeout");
    }
    if (u != 0) return u;
    TLOG_INFO(vantrelclient_logger, "New chunks have appended and inode has updated to mds. inode:{}",
              file_io::Printed(copy));
    file_->AppendChunksToInode(ids);
  }
}

int CoAppend::GetFreeChunks(const std::shared_ptr<FileSystem>& fs, std::set<uint64_t>& ids, uint32_t count) {
  int r = fs->GetFreeChunk(ids, count);
  // Asked again after each wait, since the ids may have gone to another operation before this
  // coroutine resumes.
  while (r == error::kErrorNoChunkInMetaCache) {
    if (const int a = AllocChunk(fs, count)) return a;
    file_->set_state(FILE_STATE_ALLOCATING);
    Suspend(alloc_sign_);
    // Restored before the result is checked, so that a failed allocation does not leave the file
    // marked ALLOCATING.
    file_->set_state(FILE_STATE_APPENDING);
    if (alloc_result_ != 0) return alloc_result_;
    r = fs->GetFreeChunk(ids, count);
  }
  if (r != 0) {
    TLOG_ERROR(vantrelclient_logger, "GetFreeChunk returns unexpected value");
    return r;
  }
  return 0;
}

int CoAppend::AllocChunk(const std::shared_ptr<FileSystem>& fs, uint32_t count) {
  alloc_sign_ = common::coroutine::GetSign();
  // Reset before the request is queued; afterwards it could wipe out a result the callback has
  // already stored.
  alloc_result_ = 0;
  const uint32_t sign = alloc_sign_;
  std::weak_ptr<common::coroutine::CoroutineBase> weak = weak_from_this();
  // The callback may outlive the coroutine, so `this` is touched only once the weak reference has
  // been locked. It stores the result before resuming, as GetFreeChunks reads it on waking.
  alloc_ctx_.cb = [this, weak, sign](int r) {
    std::shared_ptr<common::coroutine::CoroutineBase> self = weak.lock();
    if (!self) return;
    alloc_result_ = r;
    env()->AsyncResume(std::move(self), sign);
  };
  alloc_ctx_.need_num = count;
  return fs->AllocChunkAsync(&alloc_ctx_);
}

int CoAppend::AppendChunk(FileChunkInfo* chunk, uint32_t len, const void* data) {
  const auto start = std::chrono::steady_clock::now();
  auto [fs, f] = GetFsRef();
  if (f != 0) return f;
  // Written at the length the inode holds. On failure that length stays as it was, and OpEntry's
  // seal finds out what the store kept.
  const int r = Call<CoAppendChunk_Store>(fs->chunk_client(), chunk->chunk_id, chunk->len, len, data);
  const int64_t ms = file_io::ElapsedMs(start);
  if (ms > 50) {
    TLOG_LIMIT(vantrelclient_logger, warning, 10, 1,
               "{}ms was costed for APPEND. inode_no = {} data_length = {} ret = {}", ms, file_->inode().i_no, len, r);
  }
  if (r == 0) {
    chunk->len += len;
  } else if (r == error::kErrorChunkAlreadySealed) {
    // Keeps File::GetWriteAbleChunk from offering this chunk again.
    chunk->is_sealed = true;
  }
  return r;
}

// OpEntry passes 0 and true to take the length from the store; GetWriteAbleChunk passes the length
// it knows and false. Both ignore the result, relying on a return meaning success.
int CoAppend::TrySealChunk(cc_wrapper_ref_t cc, FileChunkInfo* chunk, uint32_t len, bool take_final_len) {
  const auto& configs = *Settings().configs;
  // A limit of 0 still gets its one try.
  const uint32_t tries = std::max<uint32_t>(file_io::Key32(configs.vtl_client_max_close_retry), 1);
  const uint32_t pause = file_io::Key32(configs.vtl_client_op_retry_period_ms);
  for (uint32_t i = 0; i < tries; ++i) {
    const int r = SealChunk(cc, chunk, len, take_final_len);
    if (r == 0) return 0;
    // A chunk no byte ever reached is not known at the chunk servers: it
    // holds nothing, so it counts as sealed empty (retrying would only stop
    // the process).
    if (chunk->len == 0 && (r == error::kErrorChunkNotExist || r == error::kErrorChunkPartiallyPurged)) {
      TLOG_WARN(vantrelclient_logger, "Seal of {} answered r={}: taken as sealed with nothing in it.",
                file_io::Printed(*chunk), r);
      chunk->is_sealed = true;
      return 0;
    }
    SleepMs(pause);
  }
  TOLM_ASSERT(!"Can not reach here.");
  return error::kErrorClientInternal;
}

int CoAppend::TryUpdateInode(const Inode& inode) {
  const auto& configs = *Settings().configs;
  // Counts repeats after the first call: a setting of 2 allows three calls.
  uint64_t n = configs.vtl_client_op_max_retry;
  const uint32_t pause = file_io::Key32(configs.vtl_client_op_retry_period_ms);
  auto [fs, f] = GetFsRef();
  if (f != 0) return f;
  for (;;) {
    // Looked up on every pass, so that a retry follows the inode if its route has changed.
    InodesShardInfo route;
    if (const int g = GetInodeShardInfo(fs, inode.i_no, route)) return g;
    const int r = Call<CoDealUpdateInodeRequestBRPC_MDS>(route, inode);
    if (r != error::kErrorChunkClientConnectFail && r != error::kErrorMdsFsLoading && r != error::kErrorMdsFsBusy) {
      return r;
    }
    SleepMs(pause);
    if (n == 0) return r;
    --n;
  }
}

}  // namespace zelbo::tolm::vantrel::client
