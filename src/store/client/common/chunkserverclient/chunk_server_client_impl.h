// The chunk server client behind its front: the disk table that follows
// the distribution maps, the RPC and data-path channels to the disks, the
// building of store.ChunkIORequest messages, and the control operations.
//
// The object belongs to one core and is used on that core's thread; the
// table and the data-path channels take no lock. Channels are made on first
// use, only for a literal "ip:port": a disk whose address changes drops its
// cached pointer, and the old channel stays for any disk that has that
// address. A control channel lives until the object goes; a data-path
// channel whose address no disk names any more is closed once nothing sent
// on it waits for its reply (its transport would redial a moved store's old
// address every second for the process's life). A failed creation caches
// nothing, so the next request tries again.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/latency_window.h"

namespace store {
class ChunkDistributionMapResponse;
class ChunkIORequest;
class ChunkIOResponse;
}  // namespace store

namespace zelbo::tolm::common::rpc {
class Controller;
struct ChannelOptions;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::network {
class ProtocolClient;
}  // namespace zelbo::tolm::network

namespace zelbo::tolm::store::cc {

struct ChunkClientOptions;
class InflightCalls;

// An RPC channel to one control address and the service stub over it.
struct CSChannel;
// A data-path client connected to one data address.
struct RdmaChannel;

// What a data-path send hands the network library with its message and
// gets back with the reply (or with the library's failure), once. The reply
// handling deletes it; it owns none of the records it points at.
struct RdmaIORequestContext {
  virtual ~RdmaIORequestContext() {
    if (in_flight_) --*in_flight_;
    if (channel_in_flight_) --*channel_in_flight_;
  }

  int32_t type_ = 0;                            // 1 append, 2 read
  network::ProtocolClient* channel_ = nullptr;  // the disk's client
  std::string address_;                         // appends: the disk's data address
  uint32_t disk_id_ = 0;                        // appends
  bool is_ec_ = false;                          // of an erasure-coded chunk
  void* user_data_ = nullptr;                   // reads: the caller's pointer
  // The sender's count of data-path requests whose context is alive (sent,
  // reply not yet handled), this one among them; null when none counts it.
  std::shared_ptr<size_t> in_flight_;
  // The same count for the channel it went on alone.
  std::shared_ptr<size_t> channel_in_flight_;
};

struct AioReadIORequestContext : RdmaIORequestContext {
  SingleChunkIORequest* request_ = nullptr;
  // Kept, never called: the reply goes to the request's pool.
  ReadChunkCallback callback_;
};

struct AioAppendIORequestContext : RdmaIORequestContext {
  ReplicaChunkIORequest* request_ = nullptr;
};

struct AioAppendECIORequestContext : RdmaIORequestContext {
  SingleChunkIORequest* request_ = nullptr;
  void* data_ = nullptr;  // the caller's append context
};

// A disk of the table.
struct DiskAddressInfo {
  std::string cntl_addr;
  std::string data_addr;
  uint32_t sub_queue_id = 0;
  RdmaChannel* rdma_channel = nullptr;  // of data_addr, owned by the channel map
  CSChannel* cs_channel = nullptr;      // of cntl_addr, owned by the channel map
};

// A disk's io_address, "data[@sub-queue][,control]": runs of separators
// count as one and leading ones are skipped. Two comma tokens: data part and
// control address; one: both addresses the same; none or three and more: no
// control address. The sub-queue id reads as an unsigned number of automatic
// base (0x hexadecimal, leading 0 octal), stops at the first character that
// does not fit (no digits: 0) and is cut to 32 bits.
struct ParsedIoAddress {
  std::string cntl_addr;
  std::string data_addr;
  uint32_t sub_queue_id = 0;
  bool has_sub_queue = false;
};
ParsedIoAddress ParseIoAddress(const std::string& io_address);

// The completions of the asynchronous control operations, on an RPC thread:
// a failed call calls back with -12308 and the record untouched (set
// attributes: map version 0); a reply writes its results into the record,
// then calls back with 0 or its code negated.
void HandleAioDelete(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const DeleteChunkCallback& cb,
                     SingleChunkDeleteRequest* chunkrequest, void* user);
// A chunk already sealed (12132): the record's length becomes the sealed
// one, with a warning when a length other than that one was asked for.
void HandleAioSeal(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const SealChunkCallback& cb,
                   SingleChunkSealRequest* chunkrequest, void* user);
void HandleAioQuery(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const QueryChunkCallback& cb,
                    SingleChunkQueryRequest* chunkrequest, void* user);
void HandleAioAttr(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const SetChunkAttrCallback& cb,
                   SingleChunkEventRequest* chunkrequest, void* user);

// The completions of shard reads and appends over the RPC layer, on an RPC
// thread. A failed call gives -12308 (reads: the result too; appends: the
// record untouched); a reply its code negated, with a read's results
// written into the record first. Read completions free the controller and
// the response after the callback; append completions hand both to it.
//
// None of them marks a read replied or writes an append's latency or map
// version: the owning thread walks every request of a group while other
// replies are still being written, and one replica append record is shared
// by every replica's reply. The owning thread does that when the callback's
// hand-off reaches it (MarkReadReplied, TakeAppendReply), so that it only
// ever reads what a completed hand-off published.
void HandleAioRead(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const ReadChunkCallback& cb,
                   SingleChunkIORequest* iorequest, void* user);
void HandleAioSparseRead(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp,
                         const SparseReadChunkCallback& cb, SparseChunkIORequest* iorequest, void* user);
void HandleAioAppend(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const AppendChunkCallback& cb,
                     ReplicaChunkIORequest* iorequest);
void HandleAioAppend(common::rpc::Controller* cntl, ::store::ChunkIOResponse* rsp, const AppendECChunkCallback& cb,
                     SingleChunkIORequest* iorequest, void* user);

// On the owning thread, for a read's completion that reached it over the
// RPC layer or for a send that failed at once: a reply marks the record
// replied; -12308 (no reply came) leaves it as it is.
void MarkReadReplied(int32_t ret, SingleChunkIORequest* iorequest);
void MarkReadReplied(int32_t ret, SparseChunkIORequest* iorequest);
// On the owning thread, with the controller and the response an append
// completion handed over: a reply's map version, and for a good reply its
// latency (microseconds); a failed call leaves the record untouched.
void TakeAppendReply(const common::rpc::Controller* cntl, const ::store::ChunkIOResponse* rsp,
                     ReplicaChunkIORequest* iorequest);
void TakeAppendReply(const common::rpc::Controller* cntl, const ::store::ChunkIOResponse* rsp,
                     SingleChunkIORequest* iorequest);

class ChunkServerClientImpl {
 public:
  // `now_ns`: the clock of the latency windows (nanoseconds); `calls`: the
  // asynchronous calls in flight (null: a set of its own).
  ChunkServerClientImpl(int32_t sub_queue, uint64_t (*now_ns)(), std::shared_ptr<InflightCalls> calls = nullptr);
  // Frees every channel.
  virtual ~ChunkServerClientImpl();
  ChunkServerClientImpl(const ChunkServerClientImpl&) = delete;
  ChunkServerClientImpl& operator=(const ChunkServerClientImpl&) = delete;

  // The RPC channels' options: connect 1000 ms, the options' cs_rpc_timeout_ms,
  // 3 retries. 0 (a second call changes nothing).
  int Init(ChunkClientOptions* options);
  int Shutdown();

  // A map the core accepted: new disks enter the table, changed addresses
  // replace the old ones; no disk leaves. Data channels it left unnamed are
  // retired (RetireUnnamedDataChannels).
  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* rsp);
  // Closes and frees each data-path channel whose address a map change left
  // named by no disk, once no request sent on it waits for its reply; the
  // ones still waiting are tried again at the next call (the core's periodic
  // tick makes one). The number closed.
  size_t RetireUnnamedDataChannels();
  void GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out);
  void GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out);

  // The disk's RPC channel, made on first use; null for a disk not in the
  // table or an address that gives no channel.
  CSChannel* GetOrCreateCSChannel(uint32_t disk_id);
  // The channel of a control address: 0, or -12308 (nothing kept) when the
  // address is no literal "ip:port" or its channel cannot be made. `out`
  // may be null.
  int CreateChannel(const std::string& addr, CSChannel** out);
  // The data-path client of a data address, opened on first use: 0 or
  // -12308 (nothing kept).
  int GetOrCreateRdmaChannel(const std::string& addr, RdmaChannel** out);
  // The disk's data-path channel, with the disk's sub-queue on its server;
  // null when there is none.
  RdmaChannel* GetOrCreateRdmaChannel(uint32_t disk_id, uint32_t* sub_queue_out);

  // Fill a fresh message from a record; 0.
  int CreateIORequest(::store::ChunkIORequest* req, SingleChunkIORequest* iorequest);
  int CreateOPRequest(::store::ChunkIORequest* req, SingleChunkEventRequest* chunkrequest);
  int CreateSparseIORequest(::store::ChunkIORequest* req, SparseChunkIORequest* iorequest);

  // Control operations. The synchronous forms block the thread until the
  // call ends and write the reply's map version into the request (not on
  // -12308). The asynchronous forms send and return 0, or return an error
  // with nothing sent and no callback; the request is only read while
  // sending, the caller's record gets the results before its callback.
  int DeleteChunk(SingleChunkEventRequest* chunkrequest);
  int AioDeleteChunk(SingleChunkDeleteRequest* record, SingleChunkEventRequest* chunkrequest, DeleteChunkCallback cb,
                     void* user);
  int SealChunk(SingleChunkEventRequest* chunkrequest);
  int AioSealChunk(SingleChunkSealRequest* record, SingleChunkEventRequest* chunkrequest, SealChunkCallback cb,
                   void* user);
  int AioSealChunkWithBrpc(SingleChunkSealRequest* record, SingleChunkEventRequest* chunkrequest, SealChunkCallback cb,
                           void* user);
  int QueryChunk(SingleChunkEventRequest* chunkrequest, ChunkInfo* info);
  int AioQueryChunk(SingleChunkQueryRequest* record, SingleChunkEventRequest* chunkrequest, QueryChunkCallback cb,
                    void* user);
  int AioQueryChunkWithBrpc(SingleChunkQueryRequest* record, SingleChunkEventRequest* chunkrequest,
                            QueryChunkCallback cb, void* user);
  // Attributes have no field on the wire: a non-empty map is refused with
  // -12305 and nothing is sent.
  int SetChunkAttr(SingleChunkEventRequest* chunkrequest, const std::map<std::string, std::string>& attrs);
  // Takes `chunkrequest` (made with new): freed after the callback, or at
  // once when nothing is sent.
  int AioSetChunkAttr(SingleChunkEventRequest* chunkrequest, const std::map<std::string, std::string>& attrs,
                      SetChunkAttrCallback cb, void* user);

  // Shard reads and appends. Each returns 0 when sent, or -12308 with
  // nothing sent, nothing kept and no callback to come. The records must
  // live until the completion has run; an append's slices are only read
  // during the call. The record's priority must lie in 0..255.
  //
  // Over the data path the reply comes back on this thread's sub-queue to
  // the chunk store client's reply dispatcher, which completes through the
  // request's pool or chunk (never through `cb`). Latency is then in
  // nanoseconds; over the RPC layer in microseconds.
  int AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback cb, void* user);
  int AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback cb, void* user);
  int SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica, const common::IOSlice& data,
                                    const common::IOSlice& meta, const LocalDiskAddress& target);
  int SendECAppendChunkRequest(SingleChunkIORequest* iorequest, void* data);
  int AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback cb, void* user);
  int AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest, SparseReadChunkCallback cb, void* user);
  int SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica, const common::IOSlice& data,
                                            const common::IOSlice& meta, const LocalDiskAddress& target,
                                            AppendChunkCallback cb);
  int SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* iorequest, AppendECChunkCallback cb, void* user);

  uint64_t CreateAppendReqLatency();
  uint64_t CreateReadReqLatency();
  void AddCreateAppendReqLatency(uint64_t latency);
  void SetCreateReadIOReqLatency(uint64_t latency);

  // The log id of the thread's next chunk server request (0 first).
  static uint64_t NextLogId();

  // What the object holds (owning thread only).
  int32_t sub_queue() const { return sub_queue_; }
  bool inited() const {
    common::MutexLock l(init_mu_);
    return inited_;
  }
  uint64_t timeout_ms() const { return timeout_ms_; }
  const DiskAddressInfo* FindDisk(uint32_t disk_id) const;
  size_t disk_count() const { return disks_.size(); }
  size_t cs_channel_count() const;
  size_t rdma_channel_count() const { return rdma_channels_.size(); }
  const std::shared_ptr<InflightCalls>& inflight_calls() const { return calls_; }
  // Data-path requests sent whose reply has not been handled yet (their
  // contexts are alive).
  size_t data_path_in_flight() const { return *data_path_in_flight_; }

 private:
  // Counts `ctx` in data_path_in_flight() and in its channel's count until
  // it is deleted.
  void CountDataPath(RdmaIORequestContext* ctx, RdmaChannel* ch);

  int64_t NowSec() const { return static_cast<int64_t>(now_ns_() / 1000000000); }

  absl::flat_hash_map<std::string, CSChannel*> cs_channels_ GUARDED_BY(channel_mu_);  // owned
  absl::flat_hash_map<std::string, RdmaChannel*> rdma_channels_;                      // owned
  absl::flat_hash_map<uint32_t, DiskAddressInfo> disks_;
  // Data addresses a map change took from a disk, until retired or named again.
  std::vector<std::string> unnamed_data_addrs_;
  std::unique_ptr<common::rpc::ChannelOptions> channel_options_ GUARDED_BY(channel_mu_);
  uint64_t timeout_ms_ = 0;
  uint64_t connect_timeout_ms_ = 0;
  uint64_t max_retry_ = 0;
  mutable common::Mutex init_mu_;
  bool inited_ GUARDED_BY(init_mu_) = false;
  const int32_t sub_queue_;
  mutable common::Mutex channel_mu_;
  std::array<int32_t, 3> req_types_;  // store.ChunkIORequestType by OP_READ, OP_APPEND, sparse read
  uint64_t (*const now_ns_)();
  ChunkClientOptions* options_ = nullptr;
  std::shared_ptr<InflightCalls> calls_;
  LatencyWindow create_append_req_lat_;
  LatencyWindow create_read_req_lat_;
  // Shared with the contexts, which may outlive this object in tests.
  std::shared_ptr<size_t> data_path_in_flight_ = std::make_shared<size_t>(0);
};

}  // namespace zelbo::tolm::store::cc
