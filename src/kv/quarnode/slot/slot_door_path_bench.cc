// 4 KiB writes, reads and discards as the RPC door makes them: a caller
// thread posts the request to the slot's one I/O worker (pinned to one
// core, memory-store chunks, a real slot service and region), which copies
// the bytes in and runs it through the slot service's Write / Read /
// Discard requests, and the caller waits for the completion. Each case reports requests per second
// per worker core, the p50 and p99 completion latency seen by the callers,
// and, measured in the same run on a caller thread, the floor of one 4 KiB
// copy plus its CRC-32C with the ratio of the two rates.
//
// Usage: quarnode_bench --benchmark_filter=DoorPath
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/bench_region.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlocks = 1024;
constexpr int32_t kSlot = 1;
constexpr int64_t kDoorRegion = 5;
constexpr int kOpsPerCaller = 1000;  // per iteration
constexpr uint64_t kBlockBytes = 4096;

enum Op { kWrite = 0, kRead = 1, kDiscard = 2 };

// The last CPU this process may run on: the worker's own core.
int WorkerCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  return last;
}

// Keeps the calling thread off the worker's core when there is another.
void AvoidCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0 || sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 2) return;
  CPU_CLR(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// One waiting caller's completion. Shared with the request's callback, which
// may still be inside Done (the notify) after the caller woke and moved on.
struct Completion {
  std::atomic<int> state{0};  // 0 pending, 1 done
  int code = 0;

  void Done(int c) {
    code = c;
    state.store(1, std::memory_order_release);
    state.notify_one();
  }
  int Wait() {
    state.wait(0, std::memory_order_acquire);
    state.store(0, std::memory_order_relaxed);
    return code;
  }
};

// The slot service with slot 1 on the loop's worker and a ready region 5 of
// kBlocks blocks over in-memory chunks, every block written once.
struct Setup {
  test::WalWorkerLoop loop;
  SlotService service;
  std::shared_ptr<region::Region> region;
  common::IOSlice block;
  int worker_cpu = -1;

  Setup() {
    common::crc32_init();
    service.Open({});
    test::SlotTables::AddSlot(service, kSlot, test::WalWorkerLoop::kWorkerKey);
    block.append(std::string(kBlockBytes, 'b'));
    worker_cpu = WorkerCpu();
    loop.Run([&] {
      if (worker_cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(worker_cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
      }
      region = test::MakeBenchRegion(kSlot, kDoorRegion, int64_t{kBlocks} * static_cast<int64_t>(kBlockBytes),
                                     test::WalWorkerLoop::kWorkerKey);
    });
    test::SlotTables::AddRegion(service, kSlot, kDoorRegion, region, test::WalWorkerLoop::kWorkerKey);
    auto c = std::make_shared<Completion>();
    const std::string data(kBlockBytes, 'w');
    for (uint32_t b = 0; b < kBlocks; ++b) {
      TOLM_CHECK_EQ(Submit(kWrite, int64_t{b} * static_cast<int64_t>(kBlockBytes), c, &data), 0);
    }
  }

  ~Setup() {
    loop.Run([&] {
      service.CloseRegion(
          kSlot, kDoorRegion, test::WalWorkerLoop::kWorkerKey, [](const common::Error&) {}, false);
      region.reset();
    });
  }

  // One request as the door posts it, waited for; its code. As the door
  // does, the caller finds the slot's worker and posts there a task that
  // copies the request's bytes into a slice and calls the slot service (in
  // place, on the worker); a read's callback merges the blocks and copies
  // them out for the reply.
  int Submit(Op op, int64_t offset, const std::shared_ptr<Completion>& c, const std::string* data = nullptr,
             std::string* out = nullptr) {
    size_t worker = 0;
    service.GetSlotIoWorker(kSlot, &worker);
    SlotService* svc = &service;
    bool posted = false;
    switch (op) {
      case kWrite:
        posted = scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__, [svc, offset, c, data] {
          common::IOSlice slice;
          slice.append(data->data(), data->size());
          svc->Write(0, kSlot, kDoorRegion, 1, offset, slice, [c](int32_t code, uint32_t) { c->Done(code); });
        });
        break;
      case kRead:
        posted = scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__, [svc, offset, c, out] {
          svc->Read(0, kSlot, kDoorRegion, 1, offset, static_cast<uint32_t>(kBlockBytes),
                    [c, out](int32_t code, const ReadData& rd) {
                      if (code == 0) {
                        const common::IOSlice merged = rd.MergeFullData();
                        if (merged.copy_to(out, merged.size()) != kBlockBytes) code = -1;
                      }
                      c->Done(code);
                    });
        });
        break;
      case kDiscard:
        posted = scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__, [svc, offset, c] {
          svc->Discard(kSlot, kDoorRegion, 1, offset, static_cast<int64_t>(kBlockBytes),
                       [c](int32_t code, const SlotService::DiscardCallbackInfo&) { c->Done(code); });
        });
        break;
    }
    return posted ? c->Wait() : -1;
  }
};

// Nanoseconds of one 4 KiB copy plus the CRC-32C of the copy.
double CopyCrcFloorNs() {
  std::string src(kBlockBytes, 'f');
  std::string dst(kBlockBytes, '\0');
  constexpr int kRounds = 200000;
  uint32_t crc = 0;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    src[static_cast<size_t>(i) % kBlockBytes] = static_cast<char>(i);
    std::memcpy(dst.data(), src.data(), kBlockBytes);
    crc ^= common::crc32c(0, dst.data(), kBlockBytes);
    benchmark::DoNotOptimize(dst.data());
  }
  benchmark::DoNotOptimize(crc);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds;
}

void BM_DoorPath(benchmark::State& state) {
  const Op op = static_cast<Op>(state.range(0));
  const int callers = static_cast<int>(state.range(1));
  Setup setup;
  std::vector<std::vector<uint32_t>> latency_ns(static_cast<size_t>(callers));
  std::atomic<int> failed{0};
  double busy_s = 0;
  uint64_t ops = 0;
  for (auto _ : state) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + static_cast<uint32_t>(ops));
        std::vector<uint32_t>& mine = latency_ns[static_cast<size_t>(t)];
        auto c = std::make_shared<Completion>();
        mine.reserve(mine.size() + kOpsPerCaller);
        // The request's bytes as they came in, and the reply's.
        const std::string data(kBlockBytes, static_cast<char>('a' + t));
        std::string reply;
        AvoidCpu(setup.worker_cpu);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kOpsPerCaller; ++i) {
          const int64_t offset = static_cast<int64_t>(rng() % kBlocks) * static_cast<int64_t>(kBlockBytes);
          const Clock::time_point t0 = Clock::now();
          const int code = setup.Submit(op, offset, c, &data, &reply);
          // Reads find the bytes the setup wrote: nothing else writes then.
          if (code != 0 ||
              (op == kRead && (reply.size() != kBlockBytes || reply.front() != 'w' || reply.back() != 'w'))) {
            failed.fetch_add(1);
          }
          mine.push_back(static_cast<uint32_t>(std::min<int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(), UINT32_MAX)));
        }
      });
    }
    const Clock::time_point t0 = Clock::now();
    go = true;
    for (std::thread& th : threads) th.join();
    busy_s += std::chrono::duration<double>(Clock::now() - t0).count();
    ops += static_cast<uint64_t>(callers) * kOpsPerCaller;
  }
  if (failed.load() != 0) state.SkipWithError("a request failed");
  std::vector<uint32_t> all;
  for (const auto& v : latency_ns) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const auto pct = [&](double q) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))] / 1e3;
  };
  double floor_ns = 0;
  std::thread floor([&] {
    AvoidCpu(setup.worker_cpu);
    floor_ns = CopyCrcFloorNs();
  });
  floor.join();
  // One worker serves every request.
  const double rate = busy_s > 0 ? static_cast<double>(ops) / busy_s : 0;
  const double floor_rate = floor_ns > 0 ? 1e9 / floor_ns : 0;
  state.counters["req_per_s_per_worker_core"] = rate;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["copy_crc_floor_per_s"] = floor_rate;
  state.counters["ratio_to_floor"] = floor_rate > 0 ? rate / floor_rate : 0;
  state.SetLabel(setup.worker_cpu >= 0 ? "worker on cpu " + std::to_string(setup.worker_cpu) : "worker not pinned");
}
// op: 0 write, 1 read, 2 discard; callers: threads each waiting for one
// request at a time.
BENCHMARK(BM_DoorPath)
    ->ArgNames({"op", "callers"})
    ->ArgsProduct({{kWrite, kRead, kDiscard}, {1, 8}})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelbo::tolm::kv::qn
