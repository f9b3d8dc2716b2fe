// Records and asynchronous operation contexts of the chunk store client.
//
// A caller owns each context: it fills the inputs and `callback_complete`
// (and `priv`, if it wants), then submits it. A submission that returns 0
// later gets `ret` and the outputs written and `callback_complete` called
// exactly once, on the submitting thread. A submission that returns non-zero
// is a refusal: nothing will be called and the context is the caller's again.
//
// Members keep the order the store client and its users rely on; do not
// reorder them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"

namespace zelbo::tolm::store::cc {

// Pool id of a chunk id: its top 8 bits.
inline uint32_t GetPoolId(uint64_t chunk_id) { return static_cast<uint32_t>(chunk_id >> 56); }

// An operation that failed with this error must not be retried: only a pool
// that is not opened.
inline bool IsNoNeedToRetry(int err) { return err == -error::kErrorChunkClientPoolNotOpened; }

// Service classes of a pool (`pool_type`).
enum PoolSLAType : int32_t {
  TYPE_CAPACITY = 1,
  TYPE_EFFICIENCY = 2,
  TYPE_PERFORM = 3,
  TYPE_HIGHPERFORM = 4,
  TYPE_EXTREME_HIGHPERFORM = 5,
};

// Bit of a read's I/O flag word: return the block metas only, no data.
constexpr uint64_t kIoFlagMetaOnly = 2;
inline bool IsMetaOnly(uint64_t io_flag) { return (io_flag & kIoFlagMetaOnly) != 0; }
// Bit of a read's or append's I/O flag word: background I/O.
constexpr uint64_t kIoFlagBackground = 0x10;
// `AioAppendChunkContext::offset` that asks for no length check.
constexpr uint32_t kAppendAnyOffset = 0xFFFFFFFFu;

struct PoolInfo {
  uint32_t pool_id = 0;
  uint64_t pool_ver = 0;
  std::string pool_name;
  int32_t pool_type = TYPE_CAPACITY;
  uint32_t chunk_size = 0;
  uint32_t available_capacity = 0;
  uint32_t total_capacity = 0;
  uint32_t topo_id = 0;
};

struct ChunkInfo {
  uint64_t chunk_id = 0;
  uint32_t length = 0;  // written length in bytes
  bool sealed = false;
};

struct PoolCapacityInfo {
  uint32_t pool_id = 0;
  uint64_t available_capacity = 0;
  uint64_t total_capacity = 0;
  uint32_t topo_id = 0;
};

// Spelled so by the store.
struct CapicityInfo {
  uint64_t available_cluster_capacity = 0;
  uint64_t total_cluster_capacity = 0;
  std::vector<PoolCapacityInfo> pool_cap_infos;
};

struct ClusterInfo {
  std::string wwn;
};

// Latency averages in nanoseconds.
struct ChunkClientLatencies {
  uint64_t send_append_req_lat = 0;
  uint64_t send_read_req_lat = 0;
  uint64_t wait_in_complete_queue_lat = 0;
  uint64_t create_append_req_lat = 0;
  uint64_t create_read_req_lat = 0;
  uint64_t encode_lat = 0;
  uint64_t decode_lat = 0;
  uint64_t ec_encode_lat = 0;
  uint64_t ec_decode_lat = 0;
  uint64_t new_req_lat = 0;
  uint64_t max_shard_append_reply_lat = 0;
  uint64_t max_shard_read_reply_lat = 0;
};

// One range of a sparse read.
struct ReadSegment {
  uint32_t offset = 0;
  uint32_t length = 0;
  common::IOSlice data;
  common::IOSlice meta;
};

struct AioListPoolsInfoContext {
  int32_t ret = 0;
  std::vector<PoolInfo> pools;
  void* priv = nullptr;
  void (*callback_complete)(AioListPoolsInfoContext*) = nullptr;
};

struct AioOpenPoolContext {
  int32_t ret = 0;
  uint64_t pool_id = 0;
  PoolInfo info;
  void* priv = nullptr;
  void (*callback_complete)(AioOpenPoolContext*) = nullptr;
};

struct AioAllocChunkContext {
  int32_t ret = 0;
  uint64_t pool_id = 0;  // the pool id proper is the low 32 bits
  uint32_t count = 0;    // chunks wanted
  std::vector<uint64_t> chunk_ids;
  void* priv = nullptr;
  void (*callback_complete)(AioAllocChunkContext*) = nullptr;
};

struct AioGetPoolsCapContext {
  int32_t ret = 0;
  std::vector<uint32_t> pool_ids;
  CapicityInfo info;
  void* priv = nullptr;
  void (*callback_complete)(AioGetPoolsCapContext*) = nullptr;
};

struct AioGetClusterInfoContext {
  int32_t ret = 0;
  ClusterInfo info;
  void* priv = nullptr;
  void (*callback_complete)(AioGetClusterInfoContext*) = nullptr;
};

struct AioDeleteChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;
  void* priv = nullptr;
  void (*callback_complete)(AioDeleteChunkContext*) = nullptr;
};

struct AioSealChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;
  uint32_t length = 0;  // in: length to seal at (0 = current); out: sealed length
  void* priv = nullptr;
  void (*callback_complete)(AioSealChunkContext*) = nullptr;
};

struct AioQueryChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;
  ChunkInfo info;
  void* priv = nullptr;
  void (*callback_complete)(AioQueryChunkContext*) = nullptr;
};

struct AioSetChunkAttrContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;
  std::map<std::string, std::string> attrs;
  void* priv = nullptr;
  void (*callback_complete)(AioSetChunkAttrContext*) = nullptr;
};

struct AioReadChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  common::IOSlice data;
  common::IOSlice meta;  // 64 bytes per 4096-byte block of the range
  void* priv = nullptr;
  void (*callback_complete)(AioReadChunkContext*) = nullptr;
  uint64_t io_flag = 0;   // kIoFlagMetaOnly: metas only
  uint32_t priority = 0;  // message priority of the shard requests
};

struct AioAppendChunkContext {
  int32_t ret = 0;
  uint64_t chunk_id = 0;
  common::IOSlice data;
  common::IOSlice meta;
  uint32_t offset = kAppendAnyOffset;  // length the chunk must have before the append
  uint32_t chunk_length = 0;           // out: the chunk's length after the append
  void* priv = nullptr;
  void (*callback_complete)(AioAppendChunkContext*) = nullptr;
  uint64_t io_flag = 0;
  uint32_t priority = 0;
};

struct AioSparseReadChunkContext {
  uint64_t chunk_id = 0;
  uint64_t io_flag = 0;
  void* priv = nullptr;
  int32_t ret = 0;
  std::vector<ReadSegment*> segments;
  void (*callback_complete)(AioSparseReadChunkContext*) = nullptr;  // may be null
};

// A batch takes over `priv` and `callback_complete` of every member.
struct AioBatchReadChunkContext {
  int32_t ret = 0;           // 0, or the code of the latest failed member
  uint32_t success_cnt = 0;  // the caller starts both counts at 0
  uint32_t failed_cnt = 0;
  void* priv_ = nullptr;
  void (*callback_complete_)(AioBatchReadChunkContext*) = nullptr;
  std::vector<AioReadChunkContext*> contexts;
};

struct AioBatchDeleteChunkContext {
  int32_t ret = 0;
  uint32_t success_cnt = 0;
  uint32_t failed_cnt = 0;
  void* priv_ = nullptr;
  void (*callback_complete_)(AioBatchDeleteChunkContext*) = nullptr;
  std::vector<AioDeleteChunkContext*> contexts;
};

}  // namespace zelbo::tolm::store::cc
