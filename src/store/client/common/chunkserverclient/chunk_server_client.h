// The chunk server client's front: one per chunk store client core, owning
// its implementation from Init to Shutdown and forwarding to it.
#pragma once

#include <cstdint>
#include <memory>

namespace store {
class ChunkDistributionMapResponse;
}  // namespace store

namespace zelbo::tolm::store::cc {

struct ChunkClientOptions;
class ChunkServerClientImpl;

class ChunkServerClient {
 public:
  // `sub_queue`: the owning core's network sub-queue; `now_ns`: the core's
  // clock.
  ChunkServerClient(int32_t sub_queue, uint64_t (*now_ns)());
  virtual ~ChunkServerClient();
  ChunkServerClient(const ChunkServerClient&) = delete;
  ChunkServerClient& operator=(const ChunkServerClient&) = delete;

  // 0, or -12308 when the implementation cannot start.
  int Init(ChunkClientOptions* options);
  // 0; the implementation is freed.
  int Shutdown();

  void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* rsp);
  // Averages of the last 15 seconds in nanoseconds; 0 without an
  // implementation or a sample.
  uint64_t CreateAppendReqLatency();
  uint64_t CreateReadReqLatency();
  void SetCreateReadIOReqLatency(uint64_t latency);

  ChunkServerClientImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<ChunkServerClientImpl> impl_;
  const int32_t sub_queue_;
  uint64_t (*const now_ns_)();
};

}  // namespace zelbo::tolm::store::cc
