// The per-thread core of the chunk store client behind `ChunkClient`: the
// thread's chunk master client, chunk server client, distribution map and
// pools, and the two job queues through which answers from other threads
// (RPC completions, data-path replies) come back to the owning thread.
//
// The owning thread drives the core by calling ProcessCompletion: network
// completions, queued jobs, the periodic chunk master probe, the thread's
// local timers and a periodic record log. Only the Submit operations may be
// called from other threads.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/common/cc_types.h"
#include "store/client/common/latency_window.h"

namespace store {
class AskChunkMasterResponse;
class ChunkAllocResponse;
class ChunkDistributionMapResponse;
class ChunkIORequest;
class ChunkIOResponse;
class ClusterInfoResponse;
class PoolCapacityResponse;
class PoolListResponse;
}  // namespace store

struct iovec;

namespace zelbo::tolm::common::rpc {
class Controller;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::network {
struct Controller;
struct ChunkIOReply;
}  // namespace zelbo::tolm::network

namespace zelbo::tolm::common::threadpool::detail {
struct Task;
}  // namespace zelbo::tolm::common::threadpool::detail

namespace zelbo::tolm::store {
class ChunkDistributionMap;
}  // namespace zelbo::tolm::store

namespace zelbo::tolm::store::cc {

struct ChunkClientOptions;
class Chunk;
class ChunkMasterClient;
class ChunkServerClient;
class ECChunk;
class InflightCalls;
class Pool;
class RepChunk;
struct ReplicaChunkIORequest;
struct SingleChunkIORequest;
struct SparseChunkIORequest;
struct SingleChunkDeleteRequest;
struct SingleChunkSealRequest;
struct SingleChunkQueryRequest;

using Task = common::threadpool::detail::Task;

// A multi-producer, single-consumer queue of heap tasks for the owning
// thread.
class JobQueue {
 public:
  virtual ~JobQueue() = default;
  // False when the queue cannot take the task now.
  virtual bool Push(Task* task) = 0;
  // False when the queue is empty.
  virtual bool Pop(Task** task) = 0;
};

// Lock-free, with `reserve` nodes made at once; pushes beyond them allocate
// further nodes.
std::unique_ptr<JobQueue> NewLockFreeJobQueue(size_t reserve);

// What a core takes from its surroundings; tests replace them.
struct CoreEnv {
  uint64_t (*now_ns)() = CoreClockNow;
  // Makes each job queue, given the nodes to reserve; null: lock-free.
  std::function<std::unique_ptr<JobQueue>(size_t reserve)> make_queue;
};

// A pool's map-refresh state.
struct CDMapState {
  uint32_t pool_id = 0;
  bool refreshing = false;  // a map request is in flight
  uint64_t cdmap_ver = 0;   // the newest map version received; 0 none
};

// The record a map refresh travels with.
struct CDMapRefresh {
  int32_t ret = 0;
  uint64_t cdmap_ver = 0;  // the pool's map version when the refresh began
  uint64_t pool_id = 0;
  uint64_t reserved = 0;
};

// Released chunk objects kept for reuse; it holds pointers only.
template <typename T>
class ChunkObjectCache {
 public:
  static constexpr uint32_t kCapacity = 2048;

  // Null when empty.
  T* Get() { return head_ == tail_ ? nullptr : slots_[head_++ & (kCapacity - 1)]; }
  // False when full: the object stays the caller's.
  bool Put(T* object) {
    if (tail_ - head_ == kCapacity) return false;
    slots_[tail_++ & (kCapacity - 1)] = object;
    return true;
  }
  uint32_t size() const { return tail_ - head_; }

 private:
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  std::array<T*, kCapacity> slots_{};
};

class ChunkClientImpl final : public ChunkCore {
 public:
  static constexpr size_t kIoJobsReserve = 81920;
  static constexpr size_t kManageJobsReserve = 10240;
  // Service type of the chunk I/O domains of the network library.
  static constexpr int kServiceType = 1;

  // An idle core for the calling thread: `cm_addr_list` the chunk masters,
  // `sub_queue` the thread's network sub-queue, `use_brpc` chunk I/O over
  // the RPC layer.
  ChunkClientImpl(const std::vector<std::string>& cm_addr_list, int32_t sub_queue, bool use_brpc,
                  CoreEnv env = CoreEnv());
  // Waits (about 2 s at most) for map refreshes of pools that have a map,
  // then cuts short the RPC calls still in flight and runs every answer
  // that comes, as the polling would, until none is in flight, no
  // data-path request awaits its reply (or the network library's failure)
  // and none is queued: each operation in flight completes once, with an
  // error code, on this thread. A seal waiting on its retry timer then
  // completes with -12308. Operations asked for meanwhile (by those
  // completions' callbacks) are refused with -12308. Then frees everything.
  virtual ~ChunkClientImpl();
  ChunkClientImpl(const ChunkClientImpl&) = delete;
  ChunkClientImpl& operator=(const ChunkClientImpl&) = delete;

  // Starts the core: the chunk master client, the chunk server client, the
  // map, then one leader probe. 0, or the master client's -12305/-12308,
  // the server client's -12308, or -1 when the map cannot start.
  int Init(ChunkClientOptions* options);
  // One polling step; the number of queued jobs run (at most n of each
  // queue).
  int32_t ProcessCompletion(uint32_t n);
  // Drives the core until `done` holds, for the synchronous forms (their
  // replies come only through this thread's polling). Polls that find
  // nothing spin for kIdleSpinUs, then pause an eighth of the time they have
  // found nothing (at most kMaxIdlePauseUs), so that a call waiting for its
  // time-out or a gone server's reconnect burns no core while a quick reply
  // is seen at once and a slower one at most an eighth later; time-outs
  // still fire within that pause.
  void PollUntil(const std::function<bool()>& done);
  static constexpr int64_t kIdleSpinUs = 100;
  static constexpr int64_t kMaxIdlePauseUs = 1000;

  // Queue a task for the owning thread; from any thread. The owning thread
  // finding a queue full drains the core itself while it waits. Always true.
  virtual bool SubmitAsyncJob(Task* task);
  virtual bool SubmitAsyncManageJob(Task* task);
  // Run up to n tasks of a queue; the number run.
  uint32_t PollingAsyncIOJobs(uint32_t n);
  uint32_t PollingAsyncManageJobs(uint32_t n);

  // The periodic leader probe of every chunk master, and the retirement of
  // data channels a map change left unnamed.
  void UpdateChunkMaster();
  // Asks the current master for the pool's map.
  void UpdateCDMAP(uint8_t pool_id);
  // Installs a map answer into the map, then the chunk server client's disk
  // table. False when the map refused it (nothing else then changes).
  bool NotifyCDMapChanged(::store::ChunkDistributionMapResponse* rsp);
  // The pool (its low 8 bits) has a map.
  bool IsPoolValid(uint64_t pool_id);
  // Appends the master's pool list, converted, to `pools`.
  void GetLocalPoolInfo(const ::store::PoolListResponse* rsp, std::vector<PoolInfo>* pools);
  // The periodic record log with its alarm on appending chunks.
  void PrintRecordLog();
  // Runs map answers while a pool that has a map waits for one, for about
  // 2 s at most.
  void WaitForAllJobDone();

  // Answers, on the owning thread. The messages stay the caller's.
  void HandleAskMasterResponse(const ::store::AskChunkMasterResponse& rsp, const std::string& addr);
  void HandleGetCDMAPResponse(int ret, ::store::ChunkDistributionMapResponse* rsp, CDMapRefresh* refresh);

  // The pool's engine, made on first use.
  Pool* GetPool(uint64_t pool_id);

  // Pools, capacities and the cluster, through the current chunk master.
  // The synchronous forms block this thread on the master; the
  // asynchronous ones return 0 when the call went out (the context
  // completes later, once, on this thread) or a refusal code (no
  // completion; -12308 while the core closes).
  //
  // Opening fetches the pool's whole map and installs it into the map and
  // the chunk server client's disk table; the pool's engine then follows
  // it. A pool id above 255 is refused with -12305 before the master is
  // asked; a map the map does not take (none, another pool's, malformed)
  // fails the open with -12122 and changes nothing. Opening leaves the
  // refresh table alone: the next leader answer that lists the pool with a
  // non-zero version fetches its map once more. A map of version 0 opens
  // nothing the chunk operations accept, yet the open returns 0.
  // `info` gets the pool's id, type (1 to 5; other types give 1), chunk
  // size and capacities; OpenPool also its version.
  int OpenPool(uint64_t pool_id, PoolInfo* info);
  // Leaves the context's pool version and name as the caller set them.
  int AioOpenPool(AioOpenPoolContext* ctx);
  // Appends the master's pools, converted (GetLocalPoolInfo).
  int ListPoolsInfo(std::vector<PoolInfo>* pools);
  int AioListPoolsInfo(AioListPoolsInfoContext* ctx);
  // Sets the cluster's capacities and appends one entry per pool the
  // master answers for, after those `info` holds already.
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info);
  int AioGetPoolsCap(AioGetPoolsCapContext* ctx);
  int AioGetClusterInfo(AioGetClusterInfoContext* ctx);

  // The master's answer to a pool's asynchronous allocation; from any
  // thread. The pool takes the answer over on the owning thread.
  void ReceiveAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp, void* ctx);

  // Answers of the master, on the owning thread: `ret` goes into the
  // context, and on 0 the answer's contents; then the context's callback
  // runs. The messages stay the caller's, except the allocation answer,
  // which the pool takes over.
  void HandleOpenPoolResponse(int32_t ret, ::store::ChunkDistributionMapResponse* rsp, AioOpenPoolContext* ctx);
  void HandleListPoolsInfoResponse(int32_t ret, ::store::PoolListResponse* rsp, AioListPoolsInfoContext* ctx);
  void HandleGetPoolsCapResponse(int32_t ret, ::store::PoolCapacityResponse* rsp, AioGetPoolsCapContext* ctx);
  void HandleGetClusterInfoResponse(int32_t ret, ::store::ClusterInfoResponse* rsp, AioGetClusterInfoContext* ctx);
  // The context's pool has its engine (its allocation asked); the pool's
  // code goes into the context.
  void HandleAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp, AioAllocChunkContext* ctx);

  // Chunk operations, on the owning thread. Each but the allocations needs
  // the chunk's pool (its top 8 bits) to have a map (-12310 otherwise); a
  // pool id above 255 is refused with -12305. The synchronous forms poll
  // this core until done; the asynchronous ones return 0 when accepted (the
  // context completes later, once, on this thread) or a refusal code (no
  // completion). Both forms are refused with -12308 while the core closes.
  // Only the asynchronous forms ask the map whether the chunk may be
  // deleted (-12301), read or written (-12122).
  int AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids);
  int DeleteChunk(uint64_t chunk_id);
  int SealChunk(uint64_t chunk_id, uint32_t length);
  int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                common::IOSlice* meta);
  int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta, uint32_t* length);
  int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);
  int ClearAllocatedChunk(uint64_t chunk_id);
  // The stripe width of the chunk's group; the refusal code when the pool
  // has no map.
  int GetStripeSizeByChunkId(uint64_t chunk_id);
  // The longest append to the chunk whose shard messages each fit one
  // transport buffer (the data path's messages; on either route the code
  // shards' blocks); 0 when unknown: the pool has no map yet, the group no
  // backend, the process no transport buffers, or a replicated group over
  // the RPC layer.
  uint32_t GetMaxAppendSizeByChunkId(uint64_t chunk_id);
  int AioAllocChunk(AioAllocChunkContext* ctx);
  // A refusal by the pool other than -12307 (appends in flight) drops the
  // chunk from the pool's cache.
  int AioDeleteChunk(AioDeleteChunkContext* ctx);
  int AioSealChunk(AioSealChunkContext* ctx);
  int AioQueryChunk(AioQueryChunkContext* ctx);
  // Refused with -12305 once the pool is open: nothing would complete it.
  int AioSetChunkAttr(AioSetChunkAttrContext* ctx);
  // A priority above 255 has no place in a message: -12305.
  int AioReadChunk(AioReadChunkContext* ctx);
  int AioAppendChunk(AioAppendChunkContext* ctx);
  int AioSparseReadChunk(AioSparseReadChunkContext* ctx);

  // Receivers: from any thread, they queue the answer for the owning
  // thread, which passes it to the request's pool or chunk.
  void ReceiveReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) override;
  void ReceiveReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg);
  void ReceiveECAppendReply(int32_t ret, SingleChunkIORequest* req, void* arg) override;
  void ReceiveSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg);
  // These take over the controller and the response (either may be null).
  void ReceiveAppendChunkResponse(int32_t ret, ReplicaChunkIORequest* req, common::rpc::Controller* cntl,
                                  ::store::ChunkIOResponse* rsp) override;
  void ReceiveAppendECChunkResponse(int32_t ret, common::rpc::Controller* cntl, SingleChunkIORequest* req,
                                    ::store::ChunkIOResponse* rsp, void* arg) override;
  void ReceiveQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg);
  void ReceiveDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg);
  void ReceiveSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg);
  // Takes over all three messages.
  void ReceiveMockRmaChunkIOReply(common::rpc::Controller* cntl, ::store::ChunkIORequest* req,
                                  ::store::ChunkIOResponse* rsp, void* ctx);

  // Their handlers, on the owning thread.
  void HandleReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg);
  void HandleSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg);
  void HandleQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg);
  void HandleDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg);
  void HandleSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg);
  void HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req);
  void HandleECAppendReply(int32_t ret, SingleChunkIORequest* req, void* arg);
  void HandleAppendChunkResponse(int32_t ret, ReplicaChunkIORequest* req, common::rpc::Controller* cntl,
                                 ::store::ChunkIOResponse* rsp, uint64_t arrival_ns);
  void HandleAppendECChunkResponse(int32_t ret, SingleChunkIORequest* req, common::rpc::Controller* cntl,
                                   ::store::ChunkIOResponse* rsp, void* arg, uint64_t arrival_ns);
  void HandleMockRdmaChunkIOReply(common::rpc::Controller* cntl, ::store::ChunkIORequest* req,
                                  ::store::ChunkIOResponse* rsp, void* ctx);

  // Data-path replies (cc_io_dispatcher.cc): one per context, which is
  // deleted after it.
  void HandleChunkIOReply(network::Controller* cntl, network::ChunkIOReply* reply, void* ctx);

  // Latency samples (a second of the core clock, nanoseconds) and their
  // averages over the last 15 seconds at the core clock's second.
  void AddSendAppendIOReqLat(int64_t now_s, uint64_t latency) override { send_append_req_lat_.Add(now_s, latency); }
  void AddSendReadIOReqLat(int64_t now_s, uint64_t latency) { send_read_req_lat_.Add(now_s, latency); }
  void AddWaitInCompleteQueueLat(int64_t now_s, uint64_t latency) { wait_in_complete_queue_lat_.Add(now_s, latency); }
  void AddEncodeLat(int64_t now_s, uint64_t latency) override { encode_lat_.Add(now_s, latency); }
  void AddDecodeLat(int64_t now_s, uint64_t latency) override { decode_lat_.Add(now_s, latency); }
  void AddECEncodeLat(int64_t now_s, uint64_t latency) override { ec_encode_lat_.Add(now_s, latency); }
  void AddECDecodeLat(int64_t now_s, uint64_t latency) override { ec_decode_lat_.Add(now_s, latency); }
  void AddNewReqLat(int64_t now_s, uint64_t latency) override { new_req_lat_.Add(now_s, latency); }
  void AddMaxShardAppendReplyLat(int64_t now_s, uint64_t latency) override {
    max_shard_append_reply_lat_.Add(now_s, latency);
  }
  void AddMaxShardReadReplyLat(int64_t now_s, uint64_t latency) { max_shard_read_reply_lat_.Add(now_s, latency); }
  uint64_t GetSendAppendReqLat() { return send_append_req_lat_.Average(NowSec()); }
  uint64_t GetSendReadReqLat() { return send_read_req_lat_.Average(NowSec()); }
  uint64_t GetWaitinCompleteQueueLat() { return wait_in_complete_queue_lat_.Average(NowSec()); }
  uint64_t GetEncodeLat() { return encode_lat_.Average(NowSec()); }
  uint64_t GetDecodeLat() { return decode_lat_.Average(NowSec()); }
  uint64_t GetECEncodeLat() { return ec_encode_lat_.Average(NowSec()); }
  uint64_t GetECDecodeLat() { return ec_decode_lat_.Average(NowSec()); }
  uint64_t GetNewReqLat() { return new_req_lat_.Average(NowSec()); }
  uint64_t GetMaxShardAppendReplyLat() { return max_shard_append_reply_lat_.Average(NowSec()); }
  uint64_t GetMaxShardReadReplyLat() { return max_shard_read_reply_lat_.Average(NowSec()); }
  // The chunk server client's create-request averages (0 before Init).
  uint64_t GetCreateAppendReqLat();
  uint64_t GetCreateReadReqLat();
  void SetCreateReadIOReqLat(uint64_t latency);
  // All twelve; nothing for null.
  void GetChunkClientLatencies(ChunkClientLatencies* latencies);

  // The pools' chunk object caches: null when empty; a full cache frees
  // the object.
  RepChunk* TakeCachedRepChunk() { return rep_chunk_cache_.Get(); }
  void CacheRepChunk(RepChunk* chunk);
  ECChunk* TakeCachedECChunk() { return ec_chunk_cache_.Get(); }
  void CacheECChunk(ECChunk* chunk);
  // Chunk objects in use, and the cache slices held by appending chunks.
  void AddRepNum(int64_t delta) { rep_num_ += static_cast<uint64_t>(delta); }
  void AddECNum(int64_t delta) { ec_num_ += static_cast<uint64_t>(delta); }
  void AddCacheSlice(uint64_t bytes) override {
    ++seg_num_;
    seg_mem_ += bytes;
  }
  void RemoveCacheSlice(uint64_t bytes) override {
    --seg_num_;
    seg_mem_ -= bytes;
  }
  uint64_t seg_num() const { return seg_num_; }
  uint64_t seg_mem() const { return seg_mem_; }
  uint32_t cached_rep_chunks() const { return rep_chunk_cache_.size(); }
  uint32_t cached_ec_chunks() const { return ec_chunk_cache_.size(); }

  // What the core holds (owning thread only).
  ChunkClientOptions* options() const override { return options_; }
  ChunkMasterClient* cm_client() const { return cm_client_.get(); }
  ChunkServerClient* cs_client() const override { return cs_client_.get(); }
  ChunkDistributionMap* cdmap() const { return cdmap_.get(); }
  CDMAPInterface* map() const override;
  const CDMapState& cdmap_state(uint8_t pool_id) const { return cdmap_states_[pool_id]; }
  const std::vector<std::string>& cm_addr_list() const { return cm_addr_list_; }
  int32_t local_sub_queue() const { return local_sub_queue_; }
  bool use_brpc() const override { return use_brpc_; }
  size_t pool_count() const { return pools_.size(); }
  // The RPC calls in flight, shared with their completions.
  const std::shared_ptr<InflightCalls>& inflight_calls() const { return calls_; }

  // The core clock.
  uint64_t NowMs() const { return env_.now_ns() / 1000000; }
  int64_t NowSec() const { return static_cast<int64_t>(env_.now_ns() / 1000000000); }

  // The core of the calling thread, set by Init (null on threads without one).
  static thread_local ChunkClientImpl* p_instance;

 private:
  // One polling step: the jobs run; *polled adds the network completions.
  uint32_t Poll(uint32_t n, uint32_t* polled);
  // The queues and the flag that closes them, shared with the completions on
  // other threads so that a late one finds them alive.
  struct CoreQueues;

  static void ReceiveAskMasterResponse(const std::shared_ptr<CoreQueues>& queues, ChunkClientImpl* core,
                                       ::store::AskChunkMasterResponse* rsp, std::string addr);
  static void ReceiveGetCDMAPResponse(const std::shared_ptr<CoreQueues>& queues, ChunkClientImpl* core, int ret,
                                      ::store::ChunkDistributionMapResponse* rsp, CDMapRefresh* refresh);
  // Queues `handle(core, answer)` on the manage queue unless the core has
  // closed; the task owns the answer (a handler may take it over).
  template <typename Rsp, typename Handle>
  static void QueueAnswer(const std::shared_ptr<CoreQueues>& queues, ChunkClientImpl* core, Rsp* rsp, Handle handle);
  // The master client's callback that queues its answer to `handle` (the
  // answer stays the task's).
  template <typename Rsp, typename Ctx>
  std::function<void(int, Rsp*, void*)> AnswerTo(void (ChunkClientImpl::*handle)(int32_t, Rsp*, Ctx*));
  // The map answer of an open into the map, the disk table and the pool's
  // engine; 0 or -12122 (nothing changed). `info` may be null.
  int InstallOpenedMap(uint64_t pool_id, ::store::ChunkDistributionMapResponse* rsp, PoolInfo* info);

  // The close's end of everything in flight (see the destructor).
  void FinishInFlight();
  // One pass over the data path's replies and both queues; the jobs run.
  uint32_t PollAtClose();
  // True, with a warning naming `op`, while the core closes.
  bool RefusedAtClose(const char* op) const;
  // Warning and -12310 unless the chunk's pool has a map; `lead` is the
  // message's first part.
  bool PoolOpen(uint64_t pool_id, const char* lead);
  // Drops a chunk whose delete or seal was refused, unless it is appending.
  void DropRefusedChunk(Pool* pool, uint64_t chunk_id);
  // The pool of an issued request: it is in the table.
  Pool* PoolOfRequest(uint64_t chunk_id);
  Chunk* ChunkOfRequest(uint64_t chunk_id);
  void QueueIO(std::function<void()> fn);
  void QueueManage(std::function<void()> fn);
  void HandleRepReadChunkIOReply(network::Controller* cntl, network::ChunkIOReply* reply, void* ctx);
  void HandleECReadChunkIOReply(network::Controller* cntl, network::ChunkIOReply* reply, void* ctx);
  void HandleRepAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx);
  void HandleECAppendChunkIOReply(network::ChunkIOReply* reply, void* ctx);

  const CoreEnv env_;
  ChunkClientOptions* options_ = nullptr;
  std::vector<std::string> cm_addr_list_;
  int32_t local_sub_queue_ = 0;
  std::unique_ptr<ChunkMasterClient> cm_client_;
  std::unique_ptr<ChunkServerClient> cs_client_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<Pool>> pools_;
  std::shared_ptr<CoreQueues> queues_;  // io_jobs_ and manage_jobs_
  std::unique_ptr<ChunkDistributionMap> cdmap_;
  std::array<CDMapState, 256> cdmap_states_;
  LatencyWindow send_append_req_lat_;
  LatencyWindow send_read_req_lat_;
  LatencyWindow wait_in_complete_queue_lat_;
  LatencyWindow encode_lat_;
  LatencyWindow decode_lat_;
  LatencyWindow ec_encode_lat_;
  LatencyWindow ec_decode_lat_;
  LatencyWindow new_req_lat_;
  LatencyWindow max_shard_append_reply_lat_;
  LatencyWindow max_shard_read_reply_lat_;
  ChunkObjectCache<RepChunk> rep_chunk_cache_;
  uint64_t rep_num_ = 0;
  ChunkObjectCache<ECChunk> ec_chunk_cache_;
  uint64_t ec_num_ = 0;
  uint64_t seg_num_ = 0;
  uint64_t seg_mem_ = 0;
  uint64_t last_ask_master_ms_ = 0;
  uint64_t last_record_log_s_ = 0;
  bool closing_ = false;
  bool started_ = false;  // Init got through
  bool use_brpc_ = false;
  std::shared_ptr<InflightCalls> calls_;
};

}  // namespace zelbo::tolm::store::cc
