// Costs on the workers' hot paths: reading the configuration snapshot,
// recording a counter sample, and a post through a worker's action queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn {
namespace {

void BM_LazyGetConf999(benchmark::State& state) {
  Conf::UpdateConf(std::make_shared<Conf>("quarnode"));
  for (auto _ : state) benchmark::DoNotOptimize(Conf::LazyGetConf(kConfRefreshMs)->ss_io_action_slow_ms);
}
BENCHMARK(BM_LazyGetConf999);

void BM_GetConf(benchmark::State& state) {
  Conf::UpdateConf(std::make_shared<Conf>("quarnode"));
  for (auto _ : state) benchmark::DoNotOptimize(Conf::GetConf()->ss_io_action_slow_ms);
}
BENCHMARK(BM_GetConf);

void BM_AverageCounterAdd(benchmark::State& state) {
  perf::AverageCounter<long> c;
  long v = 0;
  for (auto _ : state) c.Add(++v);
  benchmark::DoNotOptimize(c.sum().ValueAt(0));
}
BENCHMARK(BM_AverageCounterAdd);

// Posts from one thread; the worker runs them. Reported per action.
void BM_ScheduleAndRun(benchmark::State& state) {
  scheduler::IoWorker w(0, 8192);
  std::promise<void> ready;
  w.Start([&](uint32_t, int) { ready.set_value(); });
  ready.get_future().get();
  std::atomic<int64_t> ran{0};
  int64_t posted = 0;
  for (auto _ : state) {
    w.Schedule(__FILE__, __LINE__, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    ++posted;
  }
  while (ran.load() < posted) {
  }
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_ScheduleAndRun)->UseRealTime();

}  // namespace
}  // namespace zelbo::tolm::kv::qn
