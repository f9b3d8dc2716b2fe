/*
 * Closes a file in a fixed order: settle the unsealed chunks of a read-write file, give the open
 * reference back at the metadata server, and only then forget the file locally. The route is
 * looked up first, so a failed lookup leaves the chunks untouched. final_state_ turns CLOSED only
 * once the server has let go; a close that ends earlier puts the file back to IDLE.
 */
#include <algorithm>
#include <sstream>
#include <string>

#include "common/error.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_mds.h"
#include "vantrel/client/file_io.h"

namespace zelbo::tolm::vantrel::client {

uint32_t CoClose::MaxRetries() {
  return static_cast<uint32_t>(std::min<unsigned long>(Settings().configs->vtl_client_max_close_retry, UINT32_MAX));
}

void CoClose::OnReachedMaxRetry(int) { TOLM_ASSERT(!"Close failed. It's may casuse a deadlock of inode."); }

int CoClose::CleanAllocatedChunks() {
  const auto& configs = *Settings().configs;
  const unsigned long tries = configs.vtl_client_clean_chunk_retry_count;
  const auto pause =
      static_cast<uint32_t>(std::min<unsigned long>(configs.vtl_client_clean_chunk_retry_period_ms, UINT32_MAX));
  // No tries means no cleaning, and the close goes on.
  if (tries == 0) return 0;
  const std::shared_ptr<ChunkClientWrapper>& cc = client_->chunk_client();
  for (FileChunkInfo& chunk : file_->inode().chunks) {
    // Cleared chunks are not marked, so a repeated close goes through them again.
    if (chunk.is_sealed) continue;
    int answer = 0;
    for (unsigned long i = 0; i < tries; ++i) {
      answer = cc->ClearAllocatedChunk(chunk.chunk_id);
      // The store client answers with negated codes, hence the minus. Only in-flight I/O is worth
      // waiting for; any other answer ends the loop.
      if (answer != -error::kErrorChunkClientInflightIo) break;
      SleepMs(pause);
    }
    if (answer != 0) {
      TLOG_WARN(vantrelclient_logger, "Failed to clean {}. r={}", file_io::Printed(chunk), answer);
      return ClientCode(answer);
    }
  }
  return 0;
}

int CoClose::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
  const uint32_t fd = ctx_->file_id;
  Inode& inode = file_->inode();
  const uint64_t i_no = inode.i_no;
  InodesShardInfo route;
  {
    auto [fs, f] = GetFsRef();
    if (f != 0) return f;
    if (const int g = GetInodeShardInfo(fs, i_no, route)) return g;
  }
  const FileOpenMode mode = file_->open_mode();
  if (mode == kFileOpenReadWrite) {
    if (Settings().configs->vtl_client_seal_at_close) {
      // Sealing comes before the update, so that the recorded inode carries the final chunk
      // lengths.
      if (const int s = SealAllUnsealedChunks(client_->chunk_client(), inode, true)) return s;
      const int u = Call<CoDealUpdateInodeRequestBRPC_MDS>(route, inode);
      // An inode written by another does not stop the close: the open reference must still be
      // given back.
      if (u != 0 && u != error::kErrorMdsInodeWrittenByOther) return u;
    } else if (const int c = CleanAllocatedChunks()) {
      return c;
    }
  }
  const int r = Call<CoDealCloseFileBRPC_MDS>(route, inode, mode);
  // With either code the server holds no reference of this client any more, as when an earlier
  // attempt got through but its answer was lost.
  if (r != 0 && r != error::kErrorMdsInodeNotExist && r != error::kErrorMdsClientNotInInodeRefs) return r;
  final_state_ = FILE_STATE_CLOSED;
  client_->RemoveOpenedFile(fd);
  {
    auto [fs, f] = GetFsRef();
    // After an unmount there is no list to update, and the close still succeeds.
    if (f == 0) fs->RemoveOpenedInode(i_no, mode);
  }
  TLOG_INFO(vantrelclient_logger, "Close inode: {} finished.", file_io::Printed(inode));
  return 0;
}

}  // namespace zelbo::tolm::vantrel::client
