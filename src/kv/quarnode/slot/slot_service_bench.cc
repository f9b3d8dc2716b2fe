// GetRegion lookups per second from 4 threads over 1000 ready regions of 8
// slots, and their ratio to plain lookups in one absl::flat_hash_map under a
// readers-writer lock measured in the same run. GetRegion makes two sharded
// lookups (the balancer's, then the worker's region map) where the plain map
// makes one.
//
// 4 KiB writes per second through the slot service's plain Write called on
// the slot's worker, and their ratio to Region::Write called directly on the
// same region in the same iterations (one I/O worker in memory-store mode,
// 64 writes in flight): the cost of the request object, the callback and the
// region lookup.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/mutex.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/bench_io.h"
#include "kv/quarnode/testing/bench_region.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "tolm_log/tolm_log.h"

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
  test::TestWorkers workers;
  workers.Install();
  scheduler::GetScheduler()->SetWorkerCount(4);
  SlotService service;
  service.Open({});
  absl::flat_hash_map<int64_t, std::shared_ptr<region::Region>> plain;
  common::RwMutex plain_mu;  // the plain map's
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
        common::ReaderMutexLock l(plain_mu);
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
  workers.Shutdown();
  scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
}
BENCHMARK(BM_GetRegion4Threads1000Regions)->Iterations(3)->UseRealTime();

constexpr int kInFlight = 64;
constexpr uint32_t kServiceBlocks = 1024;
constexpr int32_t kServiceSlot = 1;
constexpr int64_t kServiceRegion = 5;

using test::BenchWriteIO;
// Every round keeps kInFlight requests in flight.
struct Round : test::BenchRound {
  Round() : BenchRound(kInFlight) {}
};

void BM_SlotServiceWrite4KInFlight64(benchmark::State& state) {
  common::crc32_init();
  test::WalWorkerLoop loop;
  SlotService service;
  service.Open({});
  test::SlotTables::AddSlot(service, kServiceSlot, test::WalWorkerLoop::kWorkerKey);
  common::IOSlice block;
  block.append(std::string(4096, 'b'));
  std::shared_ptr<region::Region> region;
  loop.Run([&] {
    region = test::MakeBenchRegion(kServiceSlot, kServiceRegion, int64_t{kServiceBlocks} * 4096,
                                   test::WalWorkerLoop::kWorkerKey);
  });
  test::SlotTables::AddRegion(service, kServiceSlot, kServiceRegion, region, test::WalWorkerLoop::kWorkerKey);

  // Issues kInFlight writes on the worker; the time until the last answer.
  auto run_round = [&loop](Round* round, const std::function<void(int64_t offset)>& write, uint32_t first) {
    std::future<void> finished = round->finished.get_future();
    const auto t0 = std::chrono::steady_clock::now();
    const bool posted = loop.Post([&write, first] {
      for (int i = 0; i < kInFlight; ++i) write(int64_t{(first + i) % kServiceBlocks} * 4096);
    });
    TOLM_ASSERT(posted);
    finished.wait();
    return std::chrono::steady_clock::now() - t0;
  };
  uint32_t next = 0;
  int failed = 0;
  std::chrono::nanoseconds service_time{0};
  std::chrono::nanoseconds region_time{0};
  for (auto _ : state) {
    const uint32_t first = next;
    next = (next + kInFlight) % kServiceBlocks;
    Round by_service;
    auto through_service = [&] {
      service_time += run_round(
          &by_service,
          [&](int64_t offset) {
            service.Write(0, kServiceSlot, kServiceRegion, 1, offset, block,
                          [&by_service](int32_t code, uint32_t) { by_service.One(code); });
          },
          first);
    };
    Round by_region;
    auto direct = [&] {
      region_time += run_round(
          &by_region,
          [&](int64_t offset) {
            auto* io = new BenchWriteIO(&by_region);
            io->type_ = kTypeWrite;
            io->slot_sn_ = kServiceSlot;
            io->region_sn_ = kServiceRegion;
            io->version_ = 1;
            io->offset_ = offset;
            io->length_ = 4096;
            io->slice_ = common::OffsetSlice(offset, block);
            region->Write(io);
          },
          first);
    };
    // Each goes first every other iteration: the second round of an
    // iteration finds the blocks of the first in the write buffer.
    if (first / kInFlight % 2 == 0) {
      through_service();
      direct();
    } else {
      direct();
      through_service();
    }
    failed += by_service.failed + by_region.failed;
  }
  if (failed != 0) state.SkipWithError("a write failed");
  const double ops = static_cast<double>(kInFlight) * static_cast<double>(state.iterations());
  const double service_rate = ops / std::chrono::duration<double>(service_time).count();
  const double region_rate = ops / std::chrono::duration<double>(region_time).count();
  state.counters["slot_service_write_ops_per_s"] = service_rate;
  state.counters["region_write_ops_per_s"] = region_rate;
  state.counters["slot_service_to_region"] = service_rate / region_rate;
  loop.Run([&] {
    service.CloseRegion(
        kServiceSlot, kServiceRegion, test::WalWorkerLoop::kWorkerKey, [](const common::Error&) {}, false);
    region.reset();
  });
}
BENCHMARK(BM_SlotServiceWrite4KInFlight64)->Iterations(300);

}  // namespace
}  // namespace zelbo::tolm::kv::qn
