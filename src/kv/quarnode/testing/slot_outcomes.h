// The answers of slot openings, closes and slot views, recorded by tag (or
// slot) and waited for on the test thread, with the I/O worker each ran on.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <tuple>
#include <vector>

#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn::test {

struct SlotOutcome {
  int code = 1;
  SlotStatus_State state = SlotStatus_State_UNDEFINED;
  int retry_ms = -1;
  int worker = -2;  // the I/O worker it ran on, -1 off the workers
  bool operator==(const SlotOutcome& o) const {
    return std::tie(code, state, retry_ms) == std::tie(o.code, o.state, o.retry_ms);
  }
};

inline void PrintTo(const SlotOutcome& o, std::ostream* os) {
  *os << "{" << o.code << ", " << static_cast<int>(o.state) << ", " << o.retry_ms << "}";
}

// The outcomes reported, by tag, each waited for.
class SlotOutcomes {
 public:
  SlotService::ReportSlotStatusRetry Retry(int tag) {
    return [this, tag](common::Error e, SlotStatus_State s, int retry) { Add(tag, e.Code(), s, retry); };
  }
  SlotService::ReportSlotStatus Plain(int tag) {
    return [this, tag](common::Error e, SlotStatus_State s) { Add(tag, e.Code(), s, 0); };
  }
  SlotService::SlotViewCallback View() {
    return [this](int sn, common::Error e, SlotStatus_State s, int retry) { Add(sn, e.Code(), s, retry); };
  }
  void Add(int tag, int code, SlotStatus_State state, int retry) {
    std::lock_guard<std::mutex> l(mu_);
    all_[tag].push_back({code, state, retry, scheduler::IoWorker::GetTlsIndex()});
    cv_.notify_all();
  }
  SlotOutcome Wait(int tag) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !all_[tag].empty(); });
    return all_[tag].front();
  }
  std::vector<SlotOutcome> All(int tag) {
    std::lock_guard<std::mutex> l(mu_);
    return all_[tag];
  }
  size_t Count(int tag) {
    std::lock_guard<std::mutex> l(mu_);
    return all_[tag].size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::vector<SlotOutcome>> all_;  // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
