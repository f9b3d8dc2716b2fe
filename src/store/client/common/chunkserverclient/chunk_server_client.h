// The chunk server client's front and the per-shard request records that
// the pools and chunk backends hand it. One front per chunk store client
// core, owning its implementation from Init to Shutdown and forwarding to
// it; everything runs on the core's thread.
//
// Control operations (delete, seal, query, set attributes) always go over
// the RPC layer to the disk's control address. An asynchronous form that
// returns 0 calls its callback exactly once, later, on an RPC thread; one
// that returns an error never calls it. -12308 stands for a missing
// channel or a failed call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "store/client/common/cc_types.h"

namespace store {
class ChunkDistributionMapResponse;
class ChunkIOResponse;
}  // namespace store

namespace zelbo::tolm::common::rpc {
class Controller;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::store {
struct ShardInfoS;
}  // namespace zelbo::tolm::store

namespace zelbo::tolm::store::cc {

struct ChunkClientOptions;
class ChunkServerClientImpl;
class InflightCalls;

// Operation codes of the request records.
enum ChunkIOOp : int32_t {
  OP_READ = 0,
  OP_APPEND = 1,
  Chunk_Delete = 10,
  Chunk_Seal = 11,
  Chunk_Query = 12,
  Chunk_Attr = 13,
};

// Where one shard of a chunk lives.
struct LocalDiskAddress {
  uint64_t disk_id = 0;  // the vdisk; only its low 32 bits are sent
  uint32_t shard_idx = 0;
  uint32_t sub_queue_id = 0;  // the disk's sub-queue on its server (data path); 0 in a control address
  uint64_t shard_gen = 0;     // sent as shard_ver
  std::string addr;           // control or data address, by the getter that filled it
};

// One request to one shard: a read, an erasure-coded append or a control
// operation.
struct SingleChunkIORequest {
  SingleChunkIORequest() = default;
  virtual ~SingleChunkIORequest();
  SingleChunkIORequest(const SingleChunkIORequest&) = delete;
  SingleChunkIORequest& operator=(const SingleChunkIORequest&) = delete;

  virtual uint32_t GetExtentChunkOffset() const { return 0; }
  virtual uint32_t GetExtentLength() const { return 0; }
  // 1 here; 3 (a temporary extent) makes the request carry its extent.
  virtual uint8_t GetReqType() const { return 1; }
  virtual void SetExtentLength(uint32_t /*length*/) {}
  virtual bool IsDecodeInEC() const { return decode_in_ec; }

  int32_t GetOp() const { return op_; }
  uint32_t GetShardIndex() const { return shard_idx; }
  uint32_t GetDataLength() const { return data_length; }
  uint32_t GetMetaLength() const { return meta_length; }
  common::IOSlice* GetWritebuff() { return &data; }
  common::IOSlice* GetWritemeta() { return &meta; }
  common::IOSlice* GetReadbuff() { return &data; }
  common::IOSlice* GetReadmeta() { return &meta; }
  common::IOSlice& GetReadData() { return data; }
  common::IOSlice& GetReadMeta() { return meta; }

  int32_t op_ = OP_READ;
  uint64_t chunk_id = 0;
  LocalDiskAddress disk;
  void* group_req = nullptr;  // the pool's group request that owns this record
  uint32_t offset = 0;
  uint32_t data_length = 0;  // a seal: the length to seal at
  uint32_t meta_length = 0;
  common::IOSlice data;
  common::IOSlice meta;
  uint32_t chunk_size = 0;  // sent as lc.chunk_size
  uint32_t shard_idx = 0;   // sent as lc.shard_idx
  uint64_t cdmap_ver = 0;   // the map version a reply reported
  uint64_t latency = 0;
  int32_t ret = 0;
  bool replied = false;
  bool decode_in_ec = false;
  uint64_t io_flag = 0;
  uint32_t priority = 0;
  uint64_t send_time = 0;
  uint32_t index = 0;  // position in the group, set when added to it
};

// The name of the record in its control role.
using SingleChunkEventRequest = SingleChunkIORequest;

// A shard request of the erasure-coded backend, which sets the kind: 2 a
// stripe shard, 3 a request on a temporary extent.
struct ECSingleChunkIORequest : public SingleChunkIORequest {
  uint32_t GetExtentChunkOffset() const override { return extent_chunk_offset; }
  uint32_t GetExtentLength() const override { return extent_length; }
  uint8_t GetReqType() const override { return req_type; }
  void SetExtentLength(uint32_t length) override { extent_length = length; }

  uint32_t extent_chunk_offset = 0;
  uint32_t extent_length = 0;
  uint8_t req_type = 2;
};

// One sparse read of one shard.
struct SparseChunkIORequest {
  uint64_t chunk_id = 0;
  LocalDiskAddress disk;
  std::vector<ReadSegment> segments;
  common::IOSlice data;
  common::IOSlice meta;
  uint32_t shard_idx = 0;
  uint32_t ex_length = 0;  // from the reply
  uint64_t latency = 0;
  int32_t ret = 0;
  bool replied = false;
  bool decode_in_ec = false;
  uint64_t io_flag = 0;
  void* group_req = nullptr;  // the pool's sparse group that owns this record
  bool is_ec = false;         // part of an erasure-coded plan
};

// One record shared by every replica send of one replicated append; the
// address and the bytes go with each send.
struct ReplicaChunkIORequest {
  int32_t op_ = OP_APPEND;
  uint64_t chunk_id = 0;
  uint32_t offset = 0;
  uint32_t data_length = 0;
  uint32_t meta_length = 0;
  uint32_t chunk_size = 0;
  uint32_t shard_idx = 0xFFFFFFFFu;  // sent unchanged
  uint64_t cdmap_ver = 0;
  uint64_t pool_ver = 0;  // at creation; not sent
  uint64_t io_flag = 0;
  uint64_t latency = 0;
  uint64_t send_time = 0;
  uint32_t priority = 0;
  uint32_t expected_replies = 0;
  uint32_t failed_replies = 0;
  uint32_t full_replies = 0;  // failures that were -12107: nothing stored
  uint32_t success_replies = 0;
  int32_t last_error = 0;
  bool completed = false;
  void* ctx = nullptr;
};

// Per-shard control records of the pools, which keep their own members
// after these.
// `group_req` is the owning group (managerequest.h), `index` the position
// in it.
struct SingleChunkDeleteRequest {
  uint64_t chunk_id = 0;
  LocalDiskAddress disk;
  uint64_t cdmap_ver = 0;  // from the reply
  void* group_req = nullptr;
  uint32_t index = 0;  // set by the creator
};

struct SingleChunkSealRequest {
  uint64_t chunk_id = 0;
  uint64_t length = 0;  // in: the length to seal at (low 32 bits sent); out: the sealed length
  LocalDiskAddress disk;
  uint32_t shard_idx = 0;
  uint64_t cdmap_ver = 0;
  void* group_req = nullptr;
  uint32_t index = 0;  // set by the creator
};

struct SingleChunkQueryRequest {
  uint64_t chunk_id = 0;
  ChunkInfo info;  // out, on success
  LocalDiskAddress disk;
  uint64_t cdmap_ver = 0;
  void* group_req = nullptr;
  uint32_t index = 0;  // set when added to the group
};

// (result, the caller's record, the caller's pointer).
using DeleteChunkCallback = std::function<void(int, SingleChunkDeleteRequest*, void*)>;
using SealChunkCallback = std::function<void(int, SingleChunkSealRequest*, void*)>;
using QueryChunkCallback = std::function<void(int, SingleChunkQueryRequest*, void*)>;
// (result, the reply's map version, the caller's pointer).
using SetChunkAttrCallback = std::function<void(int, uint64_t, void*)>;
// Shard reads and appends. The append callbacks own the controller and the
// response they get (either may be null).
using ReadChunkCallback = std::function<void(int32_t, SingleChunkIORequest*, void*)>;
using SparseReadChunkCallback = std::function<void(int32_t, SparseChunkIORequest*, void*)>;
using AppendChunkCallback =
    std::function<void(int32_t, ReplicaChunkIORequest*, common::rpc::Controller*, ::store::ChunkIOResponse*)>;
using AppendECChunkCallback =
    std::function<void(int32_t, common::rpc::Controller*, SingleChunkIORequest*, ::store::ChunkIOResponse*, void*)>;

// Where a front's append sends go instead of its implementation, when set
// (tests record the sends through it). Each returns what the send would:
// 0 sent, non-zero nothing sent and nothing will call back.
class AppendSendSeam {
 public:
  virtual ~AppendSendSeam() = default;
  // `cb` null: the data path.
  virtual int SendReplicaAppend(ReplicaChunkIORequest* replica, const common::IOSlice& data,
                                const common::IOSlice& meta, const LocalDiskAddress& target,
                                AppendChunkCallback* cb) = 0;
  virtual int SendECAppend(SingleChunkIORequest* req, void* user, AppendECChunkCallback* cb) = 0;
};

// Where a front's asynchronous delete, seal and query sends go instead of
// its implementation, when set (tests answer for the shards through it).
// Each returns what the send would: 0 sent (`cb` then runs once, later),
// non-zero nothing sent and nothing will call back.
class ControlSendSeam {
 public:
  virtual ~ControlSendSeam() = default;
  virtual int SendDelete(SingleChunkDeleteRequest* req, DeleteChunkCallback cb, void* ctx) = 0;
  virtual int SendSeal(SingleChunkSealRequest* req, SealChunkCallback cb, void* ctx) = 0;
  virtual int SendQuery(SingleChunkQueryRequest* req, QueryChunkCallback cb, void* ctx) = 0;
};

// Where a front's shard reads go instead of its implementation, when set
// (tests answer for the shards through it). `cb` null: the data path,
// whose reply the core takes through HandleChunkIOReply. Returns what the
// send would: 0 sent, non-zero nothing sent and nothing will call back.
class ReadSendSeam {
 public:
  virtual ~ReadSendSeam() = default;
  virtual int SendRead(SingleChunkIORequest* req, ReadChunkCallback* cb, void* user) = 0;
};

// Where a front's sparse shard reads go instead of its implementation,
// when set (tests answer for the shards through it). Returns what the send
// would: 0 sent (`cb` then runs once, later), non-zero nothing sent and
// nothing will call back.
class SparseReadSendSeam {
 public:
  virtual ~SparseReadSendSeam() = default;
  virtual int SendSparseRead(SparseChunkIORequest* req, SparseReadChunkCallback cb, void* user) = 0;
};

class ChunkServerClient {
 public:
  // `sub_queue`: the owning core's network sub-queue; `now_ns`: the core's
  // clock; `calls`: the core's RPC calls in flight (null: a set of the
  // client's own).
  ChunkServerClient(int32_t sub_queue, uint64_t (*now_ns)(), std::shared_ptr<InflightCalls> calls = nullptr);
  virtual ~ChunkServerClient();
  ChunkServerClient(const ChunkServerClient&) = delete;
  ChunkServerClient& operator=(const ChunkServerClient&) = delete;

  // 0, or -12308 when the implementation cannot start.
  int Init(ChunkClientOptions* options);
  // 0; the implementation and its channels are freed.
  int Shutdown();

  // Synchronous control operations: 0, -12308 or the server's code negated.
  // `cdmap_ver` gets the reply's map version unless the call failed
  // (-12308) or nothing was sent.
  int DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& disk, uint64_t* cdmap_ver);
  int SealChunk(uint64_t chunk_id, uint64_t length, const LocalDiskAddress& disk, uint64_t* cdmap_ver);
  int QueryChunk(uint64_t chunk_id, const LocalDiskAddress& disk, uint64_t* cdmap_ver, ChunkInfo* info);
  // The request has no room for attributes: a non-empty map is refused
  // with -12305, nothing sent.
  int SetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs, const LocalDiskAddress& disk,
                   uint64_t* cdmap_ver);

  // Asynchronous control operations; the record must live until its
  // callback has run, which gets the results written into it.
  int AioDeleteChunk(SingleChunkDeleteRequest* req, DeleteChunkCallback cb, void* ctx);
  int AioSealChunk(SingleChunkSealRequest* req, SealChunkCallback cb, void* ctx);
  int AioQueryChunk(SingleChunkQueryRequest* req, QueryChunkCallback cb, void* ctx);
  // A non-empty map: -12305, no callback.
  int AioSetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs, const LocalDiskAddress& disk,
                      SetChunkAttrCallback cb, void* ctx);

  // Shard reads and appends (chunk_server_client_impl.h tells how each
  // completes). 0 when sent; -12308 when nothing was sent and nothing will
  // call back.
  int AioReadChunk(SingleChunkIORequest* req, ReadChunkCallback cb, void* user);
  int AioReadChunkWithRDMA(SingleChunkIORequest* req, ReadChunkCallback cb, void* user);
  int AioReadChunkWithBrpc(SingleChunkIORequest* req, ReadChunkCallback cb, void* user);
  int AioSparseReadChunkWithBrpc(SparseChunkIORequest* req, SparseReadChunkCallback cb, void* user);
  int SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica, const common::IOSlice& data,
                                    const common::IOSlice& meta, const LocalDiskAddress& target);
  int SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica, const common::IOSlice& data,
                                            const common::IOSlice& meta, const LocalDiskAddress& target,
                                            AppendChunkCallback cb);
  int SendECAppendChunkRequest(SingleChunkIORequest* req, void* data);
  int SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* req, AppendECChunkCallback cb, void* user);

  // A shard's address from the disk table's text: the control address
  // (sub_queue_id 0) or the data address (sub_queue_id kept unless the
  // text names one). shard_gen stays as the caller set it.
  void GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out);
  void GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* out);

  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* rsp);
  // Closes the data channels no disk of the map names any more whose
  // requests all ended (the core's periodic tick).
  void RetireUnnamedDataChannels();
  // Averages of the last 15 seconds in nanoseconds; 0 without an
  // implementation or a sample.
  uint64_t CreateAppendReqLatency();
  uint64_t CreateReadReqLatency();
  void SetCreateReadIOReqLatency(uint64_t latency);

  // Data-path requests awaiting their reply (0 before Init).
  size_t DataPathInFlight() const;

  ChunkServerClientImpl* impl() const { return impl_.get(); }
  // Null restores the implementation's sends; the seam is not owned.
  void set_append_seam(AppendSendSeam* seam) { append_seam_ = seam; }
  void set_control_seam(ControlSendSeam* seam) { control_seam_ = seam; }
  void set_read_seam(ReadSendSeam* seam) { read_seam_ = seam; }
  void set_sparse_read_seam(SparseReadSendSeam* seam) { sparse_read_seam_ = seam; }

 private:
  std::unique_ptr<ChunkServerClientImpl> impl_;
  AppendSendSeam* append_seam_ = nullptr;
  ControlSendSeam* control_seam_ = nullptr;
  ReadSendSeam* read_seam_ = nullptr;
  SparseReadSendSeam* sparse_read_seam_ = nullptr;
  const int32_t sub_queue_;
  uint64_t (*const now_ns_)();
  std::shared_ptr<InflightCalls> calls_;
};

}  // namespace zelbo::tolm::store::cc
