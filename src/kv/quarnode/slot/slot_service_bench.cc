// GetRegion lookups per second from 4 threads over 1000 ready regions of 8
// slots, and their ratio to plain lookups in one absl::flat_hash_map under a
// std::shared_mutex measured in the same run. GetRegion makes two sharded
// lookups (the balancer's, then the worker's region map) where the plain map
// makes one.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/slot_tables.h"

namespace zelbo::tolm::kv::qn {
namespace {

constexpr int kThreads = 4;
constexpr int kRegions = 1000;
constexpr int kSlots = 8;
constexpr int kLookupsPerThread = 200000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs body(thread index) on kThreads threads started together; the seconds
// from the start signal to the last thread's end.
template <class Body>
double RunThreads(Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, &body, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : threads) th.join();
  return Seconds(std::chrono::steady_clock::now() - t0);
}

void BM_GetRegion4Threads1000Regions(benchmark::State& state) {
  scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
  scheduler::InitializeScheduler();
  scheduler::GetScheduler()->SetWorkerCount(4);
  SlotService service;
  service.Open({});
  absl::flat_hash_map<int64_t, std::shared_ptr<region::Region>> plain;
  std::shared_mutex plain_mu;
  for (int s = 1; s <= kSlots; ++s) test::SlotTables::AddSlot(service, s, static_cast<size_t>(s % 4));
  for (int r = 1; r <= kRegions; ++r) {
    const int slot = 1 + r % kSlots;
    auto region = std::make_shared<region::Region>(r, slot);
    region->core()->state.store(region::Region::kStateReady);
    test::SlotTables::AddRegion(service, slot, r, region, static_cast<size_t>(slot % 4));
    plain[r] = region;
  }

  double sharded_s = 0, plain_s = 0;
  std::atomic<int64_t> misses{0};
  for (auto _ : state) {
    sharded_s += RunThreads([&](int t) {
      std::shared_ptr<region::Region> out;
      for (int i = 0; i < kLookupsPerThread; ++i) {
        const int64_t r = 1 + (i * 7 + t) % kRegions;
        if (service.GetRegion(r, 1 + static_cast<int>(r % kSlots), &out) != 0) ++misses;
      }
      benchmark::DoNotOptimize(out);
    });
    plain_s += RunThreads([&](int t) {
      std::shared_ptr<region::Region> out;
      for (int i = 0; i < kLookupsPerThread; ++i) {
        const int64_t r = 1 + (i * 7 + t) % kRegions;
        std::shared_lock<std::shared_mutex> l(plain_mu);
        auto it = plain.find(r);
        if (it == plain.end()) {
          ++misses;
        } else {
          out = it->second;
        }
      }
      benchmark::DoNotOptimize(out);
    });
  }
  const double lookups = static_cast<double>(state.iterations()) * kThreads * kLookupsPerThread;
  const double sharded_rate = sharded_s > 0 ? lookups / sharded_s : 0;
  const double plain_rate = plain_s > 0 ? lookups / plain_s : 0;
  state.counters["GetRegion_lookups/s"] = sharded_rate;
  state.counters["shared_mutex_map_lookups/s"] = plain_rate;
  state.counters["ratio_to_shared_mutex_map"] = plain_rate > 0 ? sharded_rate / plain_rate : 0;
  if (misses.load() != 0) state.SkipWithError("a lookup missed");
  scheduler::ShutdownScheduler();
  scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
}
BENCHMARK(BM_GetRegion4Threads1000Regions)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zelbo::tolm::kv::qn

// The region members the slot service reaches that have no body in this
// binary otherwise.
namespace zelbo::tolm::kv::qn::region {
void Region::ListVersion(int64_t, const std::function<void(int, const std::vector<int64_t>&)>& callback) {
  callback(0, {});
}
}  // namespace zelbo::tolm::kv::qn::region
