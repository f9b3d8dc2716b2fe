// The chunk store client: its process-wide set-up and options, and the
// per-thread facade `ChunkClient` through which the server and the stream
// file system reach the chunk store.
//
// Once per process, before any thread makes its client: optionally
// ChunkClientSetUseBrpc (chunk I/O over the RPC layer) and
// ChunkClientSetConfigFile, then ChunkClient::GlobalInit; at process end,
// after every client is gone, ChunkClient::GlobalFinit. After a GlobalFinit
// the same sequence sets the library up afresh (a process that runs the
// library twice, as a test does). Per thread: a
// ChunkClient, its Init, then ProcessCompletion in the thread's polling
// loop. A client and everything submitted through it belong to the thread
// that made it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/client/common/cc_types.h"
#include "store/client/common/chunk_client_options.h"

namespace zelbo::tolm::store::cc {

class ChunkClientImpl;

class ChunkClient {
 public:
  ChunkClient() = default;
  // Chunk I/O of this client over the RPC layer whatever the process uses.
  explicit ChunkClient(bool use_brpc) : use_brpc_(use_brpc) {}
  // The thread's network sub-queue.
  explicit ChunkClient(int32_t sub_queue_id) : sub_queue_id_(sub_queue_id) {}
  // A client with settings of its own instead of the process's (GlobalInit
  // still starts the network library when the data path is used).
  explicit ChunkClient(ChunkClientOptions options) : own_options_(std::move(options)) {}
  // Destroys the core; the thread must no longer poll it.
  ~ChunkClient();
  ChunkClient(const ChunkClient&) = delete;
  ChunkClient& operator=(const ChunkClient&) = delete;

  // Builds and starts the thread's core, after GlobalInit and once: 0, or
  // -12308 when the thread cannot join the network library, or the core's
  // failure (the chunk master client's -12305 or -12308, -1 for the map).
  int32_t Init();
  // One polling step of the core; the number of queued jobs run.
  int32_t ProcessCompletion(uint32_t n);

  // Chunk operations, on the client's thread after Init: each is the core's
  // operation of the same name with the same arguments, its result
  // unchanged (0, or the core's negative code; an asynchronous refusal
  // never completes its context). The synchronous forms poll the core until
  // their answer came.
  int32_t AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids);
  int32_t DeleteChunk(uint64_t chunk_id);
  int32_t SealChunk(uint64_t chunk_id, uint32_t length);
  int32_t QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  int32_t ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                    common::IOSlice* meta);
  int32_t AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta, uint32_t* length);
  // The map is the caller's copy.
  int32_t SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);
  int32_t ClearAllocatedChunk(uint64_t chunk_id);
  // The stripe width of the chunk's group, or -12310 while its pool has no
  // map.
  int32_t GetStripeSizeByChunkId(uint64_t chunk_id);
  // The longest append the chunk's group takes in one go; 0: unknown.
  uint32_t GetMaxAppendSizeByChunkId(uint64_t chunk_id);
  int32_t AioAllocChunk(AioAllocChunkContext* ctx);
  int32_t AioDeleteChunk(AioDeleteChunkContext* ctx);
  int32_t AioSealChunk(AioSealChunkContext* ctx);
  int32_t AioQueryChunk(AioQueryChunkContext* ctx);
  int32_t AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  int32_t AioReadChunk(AioReadChunkContext* ctx);
  int32_t AioAppendChunk(AioAppendChunkContext* ctx);
  int32_t AioSparseReadChunk(AioSparseReadChunkContext* ctx);

  // Averages in nanoseconds over the last 15 seconds; 0 with no sample.
  uint64_t GetSendAppendReqLat();
  uint64_t GetSendReadReqLat();
  uint64_t GetWaitinCompleteQueueLat();
  uint64_t GetCreateAppendReqLat();
  uint64_t GetCreateReadReqLat();
  uint64_t GetEncodeLat();
  uint64_t GetDecodeLat();
  uint64_t GetECEncodeLat();
  uint64_t GetECDecodeLat();
  uint64_t GetNewReqLat();
  uint64_t GetMaxShardAppendReplyLat();
  uint64_t GetMaxShardReadReplyLat();
  // All twelve at once; nothing for null.
  void GetChunkClientLatencies(ChunkClientLatencies* latencies);

  // --- Pools, capacities, the cluster and batches. ---
  // Forwarded to the core (its comments tell the codes); on the client's
  // thread, after Init.
  int32_t OpenPool(uint64_t pool_id, PoolInfo* info);
  int32_t AioOpenPool(AioOpenPoolContext* ctx);
  int32_t ListPoolsInfo(std::vector<PoolInfo>* pools);
  int32_t AioListPoolsInfo(AioListPoolsInfoContext* ctx);
  int32_t GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info);
  int32_t AioGetPoolsCap(AioGetPoolsCapContext* ctx);
  int32_t AioGetClusterInfo(AioGetClusterInfoContext* ctx);
  // Submits every member read in order and calls the batch's callback once
  // every member is accounted for; each member's outcome is in its own
  // context. -12305 for a null or empty batch. A refused first member:
  // its code, nothing else submitted, no callback. A later refusal stops
  // the submission and counts the refused and every unsubmitted member as
  // failed, each context with the refusal's code; the result is then 0 and
  // the callback comes.
  int32_t AioBatchReadChunk(AioBatchReadChunkContext* batch);
  // Submits every member delete whatever the refusals, which count as
  // failed at once. 0 when any member went out (the callback comes); when
  // all were refused, the last refusal code and no callback.
  int32_t AioBatchDeleteChunk(AioBatchDeleteChunkContext* batch);

  // Null before Init.
  ChunkClientImpl* impl() const { return impl_; }

  // Once per process, and once more after each GlobalFinit (other calls
  // return at once): reads the sections
  // "global" and "chunkclient" into the options, and unless chunk I/O goes
  // over the RPC layer starts the network library for `worker_num` I/O
  // workers and registers the chunk server reply dispatcher. Returns 0;
  // what fails stops the process with a failed check naming it.
  static int32_t GlobalInit(uint32_t worker_num);
  // At process end: unregisters the reply dispatcher the set-up registered
  // (data path; other dispatchers of the process stay) and frees the
  // options; the next GlobalInit reads its sections again.
  static void GlobalFinit();

 private:
  ChunkClientImpl& Core();

  ChunkClientImpl* impl_ = nullptr;
  int32_t sub_queue_id_ = 0;
  bool use_brpc_ = false;
  // The core's settings when given at construction; else the process's.
  std::optional<ChunkClientOptions> own_options_;
};

// The completions a batch gives its members: they count the member into
// its batch (the latest failure becomes the batch's `ret`) and call the
// batch's callback when the count reaches the number of members.
void HandleBatchReadChunkResponse(AioReadChunkContext* ctx);
void HandleBatchDeleteChunkResponse(AioDeleteChunkContext* ctx);

// Chunk I/O over the RPC layer instead of the data path; before
// ChunkClient::GlobalInit.
void ChunkClientSetUseBrpc();
// The configuration file the set-up reads instead of the registry's
// "config_file"; empty restores that. Before ChunkClient::GlobalInit.
void ChunkClientSetConfigFile(const std::string& path);
// Tests: the set-up as a process starts with it, so that cases share one
// process: undone (GlobalFinit), a record of default options (chunk I/O on
// the data path), no file named. No client may run.
void ChunkClientResetForTest();

}  // namespace zelbo::tolm::store::cc
