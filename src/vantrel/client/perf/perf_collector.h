// The coroutine that reports the event loop's counters (ThreadPerf) to the
// log once every vtl_client_perf_collect_period_sec and starts them afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/coroutine/coroutine.h"

namespace zelbo::tolm::vantrel::client {

class CoClientPerfCollector : public common::coroutine::CoroutineBase {
 public:
  // `period_sec`: the client's vtl_client_perf_collect_period_sec.
  explicit CoClientPerfCollector(uint64_t period_sec) : period_sec_(period_sec) {}

  // Ends at its next look at the flag: at once before its first sleep,
  // otherwise after the current period's report.
  void Stop() { stop_.store(true, std::memory_order_relaxed); }

  int CoEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  // The sleep of a period: a period of 0 becomes 1 s (0 would report
  // without ever giving the loop back), and the product is clamped to 32 bits.
  static uint32_t PeriodMs(uint64_t period_sec);

 private:
  const uint64_t period_sec_;
  std::atomic<bool> stop_{false};
};

}  // namespace zelbo::tolm::vantrel::client
