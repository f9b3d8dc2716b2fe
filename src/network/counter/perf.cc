#include "network/counter/perf.h"

namespace zelbo::tolm::network {

thread_local NetPerfLogger perf_logger;

namespace {
constexpr const char* kPointNames[kNetPointCount] = {
    "net client send api",
    "net client transport api",
    "net client send done",
    "net client rtt",
    "net client total dispatch",
    "net client upper handle",
    "net server dispatch",
    "net server upper handle",
    "net server reply api",
    "net server transport api",
    "net server reply done",
    "net transport rtt",
    "net poll api",
    "net poll interval",
};
}  // namespace

const char* PointName(int id) { return id >= 0 && id < kNetPointCount ? kPointNames[id] : ""; }

void NetPerfLogger::set_enabled(bool on) {
  if (on && !points_) points_ = std::make_unique<common::PerfPoint[]>(kNetPointCount);
  enabled_ = on;
}

common::PerfPoint* NetPerfLogger::Point(int id) {
  if (!points_ || id < 0 || id >= kNetPointCount) return nullptr;
  return &points_[id];
}

}  // namespace zelbo::tolm::network
