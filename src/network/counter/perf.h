// The thread's network performance logger: fourteen latency points of the
// message library, recorded only while the thread has collection on.
#pragma once

#include <cstdint>
#include <memory>

#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::network {

enum PointNames : int {
  kNetClientSendApi = 0,
  kNetClientTransportApi,
  kNetClientSendDone,
  kNetClientRtt,
  kNetClientTotalDispatch,
  kNetClientUpperHandle,
  kNetServerDispatch,
  kNetServerUpperHandle,
  kNetServerReplyApi,
  kNetServerTransportApi,
  kNetServerReplyDone,
  kNetTransportRtt,
  kNetPollApi,
  kNetPollInterval,
  kNetPointCount,
};

// "net client send api", ... in point order.
const char* PointName(int id);

class NetPerfLogger {
 public:
  bool enabled() const { return enabled_; }
  // The points (about 10 MB) are allocated on the first switch on.
  void set_enabled(bool on);
  // Null while collection was never on, or for an id out of range.
  common::PerfPoint* Point(int id);
  void Record(int id, uint64_t latency_ns) {
    if (enabled_ && id >= 0 && id < kNetPointCount) points_[id].Record(latency_ns);
  }

 private:
  bool enabled_ = false;
  std::unique_ptr<common::PerfPoint[]> points_;
};

extern thread_local NetPerfLogger perf_logger;

}  // namespace zelbo::tolm::network
