// Placeholder of the performance reports: no periodic report; the network
// statistics of a worker are its index and sub-queue id.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kv/quarnode/perf/collection.h"
#include "kv/quarnode/perf/report.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/standin/standin.h"
#include "network/network.h"

namespace zelbo::tolm::kv::qn::perf {

namespace {
void InUse() { QN_STANDIN_IN_USE("perf_report"); }
constexpr int kErrTimedOut = -110;
}  // namespace

void StartReport() { InUse(); }
void StopReport() { InUse(); }

int CollectNetwork(std::vector<std::string>* per_worker_dump) {
  InUse();
  TOLM_ASSERT(per_worker_dump);
  scheduler::Scheduler* s = scheduler::GetScheduler();
  if (s == nullptr || !s->started()) return kErrTimedOut;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::string> texts;
  };
  const int n = s->WorkerCount();
  auto st = std::make_shared<State>();
  st->texts.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    s->Schedule(static_cast<size_t>(i), __FILE__, __LINE__, [st, i] {
      std::string text = fmt::format("worker={} subqueue={}", i, network::GetTlsSubQueueId());
      std::lock_guard<std::mutex> l(st->mu);
      st->texts[static_cast<size_t>(i)] = std::move(text);
      ++st->done;
      st->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(st->mu);
  if (!st->cv.wait_for(l, std::chrono::seconds(5), [&] { return st->done == n; })) return kErrTimedOut;
  per_worker_dump->insert(per_worker_dump->end(), st->texts.begin(), st->texts.end());
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::perf
