// The chunk server client's implementation behind its front: so far the
// create-request latency windows. The disk table, the channels and the
// requests come with the chunk server client proper.
#pragma once

#include <cstdint>

#include "store/client/chunkclient/latency_window.h"

namespace store {
class ChunkDistributionMapResponse;
}  // namespace store

namespace zelbo::tolm::store::cc {

struct ChunkClientOptions;

class ChunkServerClientImpl {
 public:
  // `now_ns`: the clock of the latency windows (nanoseconds).
  ChunkServerClientImpl(int32_t sub_queue, uint64_t (*now_ns)());
  ChunkServerClientImpl(const ChunkServerClientImpl&) = delete;
  ChunkServerClientImpl& operator=(const ChunkServerClientImpl&) = delete;

  int Init(ChunkClientOptions* options);
  void Shutdown();
  // A pool's new map: the disk table follows it.
  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* rsp);

  uint64_t CreateAppendReqLatency();
  uint64_t CreateReadReqLatency();
  void AddCreateAppendReqLatency(uint64_t latency);
  void SetCreateReadIOReqLatency(uint64_t latency);

  int32_t sub_queue() const { return sub_queue_; }

 private:
  int64_t NowSec() const { return static_cast<int64_t>(now_ns_() / 1000000000); }

  const int32_t sub_queue_;
  uint64_t (*const now_ns_)();
  ChunkClientOptions* options_ = nullptr;
  LatencyWindow create_append_req_lat_;
  LatencyWindow create_read_req_lat_;
};

}  // namespace zelbo::tolm::store::cc
