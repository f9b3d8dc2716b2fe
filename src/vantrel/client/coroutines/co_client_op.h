// The base of every operation coroutine of the client: one attempt of the
// operation in Entry, run by CoEntry in a bounded retry loop that stops when
// the client is dead, refreshes the file system's map when a metadata
// server says the client's view is stale, and waits between retries by the
// code's own delay. Also the operations' shared chunk work: seal one chunk,
// seal or query all unsealed chunks of an inode in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/coroutine/coroutine.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/types.h"
#include "vantrel/client/coroutines/map_refresh.h"

namespace zelbo::tolm::vantrel::client {

class ChunkClientWrapper;
class Client;

using cc_wrapper_ref_t = const std::shared_ptr<ChunkClientWrapper>&;

// One chunk of a parallel seal; the seal writes final_len when it completes.
struct SealChunkCtx {
  FileChunkInfo* chunk = nullptr;
  uint32_t final_len = 0;
};

// One chunk of a parallel query.
struct QueryChunkCtx {
  FileChunkInfo* chunk = nullptr;
  uint32_t len = 0;
  bool is_sealed = false;
};

class CoClientOP : public common::coroutine::CoroutineBase {
 public:
  // `fs`, the operation's file system, may be empty (the mount has none
  // yet).
  CoClientOP(std::shared_ptr<Client> client, const std::shared_ptr<FsMapRefresh>& fs);

  int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
  ~CoClientOP() override;
  // One attempt: 0, or a code.
  virtual int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) = 0;
  // Called once with the final result; its return is the coroutine's.
  virtual int Done(int r) { return r; }
  // The lowest map version the next attempt needs.
  virtual uint64_t WantMapVer() { return 0; }
  virtual uint32_t RetryPeriodMs();
  // Attempts allowed; 0: no limit.
  virtual uint32_t MaxRetries();
  // The operation failed on its last allowed attempt.
  virtual void OnReachedMaxRetry(int) {}

  // The codes that mean the map is stale.
  static bool NeedUpdateMapAndRetry(int r);
  // Whether `r` is retried, and after how many milliseconds.
  std::pair<uint32_t, bool> NeedRetry(int r);
  // Asks the file system for a refreshed map and waits for it: 0 or a code.
  int SubmitUpdateMapAndWait();

  // From the operation's own body only.
  int SealChunk(cc_wrapper_ref_t cc, FileChunkInfo* chunk, uint32_t length, bool update_len);
  int SealChunkParallel(cc_wrapper_ref_t cc, const std::vector<FileChunkInfo*>& chunks, bool update_len);
  int SealAllUnsealedChunks(cc_wrapper_ref_t cc, Inode& inode, bool update_len);
  int QueryChunkParallel(cc_wrapper_ref_t cc, const std::vector<FileChunkInfo*>& chunks);
  int QueryMetaForUnsealedChunks(cc_wrapper_ref_t cc, Inode& inode);

  // The client's settings; the environment's when the operation has no
  // client.
  const ClientSettings& Settings() const;

 protected:
  std::weak_ptr<FsMapRefresh> fs_;
  uint32_t map_wait_sign_ = 0;
  FsMapRefresh::WaitMapUpdateCtx map_wait_;
  std::shared_ptr<Client> client_;
  bool need_map_update_ = false;

 private:
  // A seal answered "already sealed" with a length of 0 or below the
  // chunk's recorded one would shrink the file: the chunk's own length,
  // queried, replaces it. 0, or the query's code.
  int FixSealedLen(cc_wrapper_ref_t cc, const FileChunkInfo& chunk, uint32_t* final_len);

  int map_wait_result_ = 0;
};

}  // namespace zelbo::tolm::vantrel::client
