#include "kv/quarnode/slot/failing_opens.h"

#include <map>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::kv::qn {

namespace {

struct Failure {
  int64_t at_ns = 0;
  std::string error;
};

struct Registry {
  common::Mutex mu;
  std::map<int32_t, Failure> slots GUARDED_BY(mu);
};

Registry& Get() {
  // Never destroyed: openings may end while the process exits.
  static auto* r = new Registry;
  return *r;
}

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

}  // namespace

void NoteSlotOpening(int32_t slot_sn, const common::Error& result, int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  // A close that overtook the opening, or the server stopping, is no fault
  // of the slot: it leaves the list as after a success.
  if (result.ok() || result.Is(error::kErrorSSSlotClosing) || result.Is(error::kErrorKvShutdown)) {
    r.slots.erase(slot_sn);
    return;
  }
  r.slots[slot_sn] = Failure{now_ns, result.Message()};
}

void NoteSlotOpening(int32_t slot_sn, const common::Error& result) { NoteSlotOpening(slot_sn, result, Now()); }

FailingOpens FailingOpensAt(int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  FailingOpens out;
  int64_t latest = 0;
  for (auto it = r.slots.begin(); it != r.slots.end();) {
    if (now_ns - it->second.at_ns > kFailingOpenLingerNs) {
      it = r.slots.erase(it);
      continue;
    }
    ++out.slots;
    out.slot_sns.push_back(it->first);
    if (it->second.at_ns >= latest) {
      latest = it->second.at_ns;
      out.last_error = it->second.error;
    }
    ++it;
  }
  return out;
}

FailingOpens FailingOpensNow() { return FailingOpensAt(Now()); }

}  // namespace zelbo::tolm::kv::qn
