// The chunk store client's control plane: one RPC channel per configured
// chunk master, the master taken as leader, the leader probes, and the
// calls of the chunk master service the client needs (pool list, pool
// capacities, chunk allocation, a pool's distribution map, cluster
// information).
//
// Every data call goes to the current master only; the only retry is the
// channel's own (3 times, on the same master). A failed call is -12308, a
// master's result code r becomes -r. The leader changes only through the
// probes.
//
// A client belongs to one chunk store client core and is used on that
// core's thread. Completions of the asynchronous calls run on the RPC
// layer's threads and touch only their own controller, the caller's
// response, the callback and its context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace store {
class AskChunkMasterResponse;
class ChunkAllocResponse;
class ChunkDistributionMapResponse;
class ClusterInfoResponse;
class PoolCapacityResponse;
class PoolListResponse;
}  // namespace store

namespace zelbo::tolm::common::rpc {
struct ChannelOptions;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::store::cc {

struct ChunkClientOptions;
class InflightCalls;

// A channel to one chunk master and the service stub over it.
struct CMhannel;

// The result (0, -12308 or -r), the caller's response, the caller's context.
using ListPoolsInfoCallback = std::function<void(int, ::store::PoolListResponse*, void*)>;
using GetPoolsCapCallback = std::function<void(int, ::store::PoolCapacityResponse*, void*)>;
using AllocChunkCallback = std::function<void(int, ::store::ChunkAllocResponse*, void*)>;
using GetCDMAPCallback = std::function<void(int, ::store::ChunkDistributionMapResponse*, void*)>;
using GetClusterInfoCallback = std::function<void(int, ::store::ClusterInfoResponse*, void*)>;
// A leader's answer, owned by the callback from then on, and its address.
using AskChunkMasterCallback = std::function<void(::store::AskChunkMasterResponse*, std::string)>;

class ChunkMasterClient {
 public:
  // `calls` tracks the asynchronous calls in flight (the owning core's set);
  // null: a set of the client's own.
  explicit ChunkMasterClient(std::shared_ptr<InflightCalls> calls = nullptr);
  virtual ~ChunkMasterClient();
  ChunkMasterClient(const ChunkMasterClient&) = delete;
  ChunkMasterClient& operator=(const ChunkMasterClient&) = delete;

  // One channel per address of the options' master list, with the options'
  // chunk master time-out. 0; -12305 for an empty list; -12308 when an
  // address is no literal "ip:port" or its channel cannot be made (the
  // client then stays uninitialised, with no channel).
  int Init(ChunkClientOptions* options);
  // 0. The channels stay until the client is destroyed.
  int Shutdown();

  // Asks the masters in ascending order of their address texts, one after
  // another; the first that answers as leader becomes the current master.
  void AskChunkMasterSync();
  // Asks every master at once and returns; `cb` runs on an RPC thread once
  // for each master that answers as leader.
  void AskChunkMaster(AskChunkMasterCallback cb);
  // Makes `addr` the current master, adding a channel for an address not
  // known yet. 1, or 0 when that channel cannot be made (nothing changes).
  int SetCMCurMaster(const std::string& addr);
  // The channel slot of a master index: the index itself.
  int GetCMChannel_(int index) const { return index; }
  // The address of a master index (below master_addrs().size()).
  const std::string& GetCMChannelFIP(int index) const;

  // Synchronous calls: 0, -12308 or -r, with `rsp` filled by the master.
  int ListPoolsInfo(::store::PoolListResponse* rsp);
  int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp);
  int AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt, ::store::ChunkAllocResponse* rsp);
  int GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp);

  // Asynchronous calls: 0 at once; `cb` later runs on an RPC thread with the
  // outcome and the same `rsp`, which with `ctx` stays the caller's and must
  // live until then.
  int AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback cb, void* ctx);
  int AioGetPoolsCap(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp, GetPoolsCapCallback cb,
                     void* ctx);
  int AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt, ::store::ChunkAllocResponse* rsp,
                    AllocChunkCallback cb, void* ctx);
  // The request carries the pool only, whatever `cdmap_ver` is: the master
  // then sends the whole map.
  int AioGetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp, GetCDMAPCallback cb,
                  void* ctx);
  int AioGetClusterInfo(::store::ClusterInfoResponse* rsp, GetClusterInfoCallback cb, void* ctx);

  // What the client holds: masters in configuration order, then those the
  // probes added; the index of the current one; the addresses in the order
  // the probes ask them.
  const std::vector<std::string>& master_addrs() const { return master_addrs_; }
  uint32_t cur_master() const { return cur_master_; }
  std::vector<std::string> ProbeOrder() const;
  bool inited() const {
    zelbo::tolm::common::MutexLock l(mutex_);
    return inited_;
  }

 private:
  // Null (with the warning) when the address is no literal "ip:port" or its
  // channel cannot be made.
  CMhannel* NewChannel(const std::string& addr);
  CMhannel* Current();
  void ClearTables();

  std::vector<CMhannel*> channels_;               // owned; index = master index
  std::map<std::string, CMhannel*> channel_map_;  // by address; the later of a repeated address
  std::unique_ptr<common::rpc::ChannelOptions> channel_options_;
  uint64_t rpc_timeout_ms_ = 0;
  uint64_t connect_timeout_ms_ = 0;
  uint64_t max_retry_ = 0;
  std::vector<std::string> master_addrs_;
  uint32_t cur_master_ = 0;
  bool inited_ GUARDED_BY(mutex_) = false;
  mutable zelbo::tolm::common::Mutex mutex_;  // Init and Shutdown
  std::shared_ptr<InflightCalls> calls_;
};

}  // namespace zelbo::tolm::store::cc
