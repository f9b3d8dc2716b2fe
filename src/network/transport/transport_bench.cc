// qx_ring against boost::lockfree::queue of the same capacity, measured in
// the same run, and the cost of a hook run.
//
// BM_RingVsLockfree/pairs:P/bulk:B moves 200,000 items per producer from P
// producer threads to P consumer threads through each queue in turn (B 0:
// single enqueue and dequeue; B 1: bulk calls of 8 items on the ring, the
// lock-free queue having no bulk calls moves the same batches item by item).
// ring_items_per_s and lockfree_items_per_s are the rates, ratio the first
// over the second.
// BM_HookRun4 runs qx_hook_run over four hooks that pass the event on;
// plain_ns is four calls through an array of function pointers, ratio the
// hook run over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "network/transport/base/ring.h"
#include "network/transport/hook.h"

namespace zelbo::tolm::network::transport {
namespace {

constexpr uint32_t kBenchRingCapacity = 1024;
constexpr uint64_t kItemsPerProducer = 200000;
constexpr uint32_t kBatch = 8;

using Clock = std::chrono::steady_clock;

// Runs `pairs` producers and consumers of `produce(p)` and `consume()`
// (each returns the items it moved) and returns items per second.
template <typename Produce, typename Consume>
double MoveItems(int pairs, Produce produce, Consume consume) {
  const uint64_t total = kItemsPerProducer * pairs;
  std::atomic<uint64_t> consumed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < pairs; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load(std::memory_order_acquire)) {
      }
      uint64_t sent = 0;
      while (sent < kItemsPerProducer) {
        uint64_t n = produce(p, sent);
        if (n == 0) {
          std::this_thread::yield();
        }
        sent += n;
      }
    });
    threads.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      while (consumed.load(std::memory_order_relaxed) < total) {
        uint64_t n = consume();
        if (n == 0) {
          std::this_thread::yield();
        } else {
          consumed.fetch_add(n, std::memory_order_relaxed);
        }
      }
    });
  }
  auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) {
    t.join();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(total) / s;
}

void* BenchItem(uint64_t v) { return reinterpret_cast<void*>(v + 1); }

double RingRate(int pairs, bool bulk) {
  qx_ring* ring = qx_ring_create(kBenchRingCapacity);
  double rate = MoveItems(
      pairs,
      [&](int p, uint64_t sent) -> uint64_t {
        if (!bulk) {
          return qx_ring_enqueue(ring, BenchItem(p * kItemsPerProducer + sent)) == 0 ? 1 : 0;
        }
        void* batch[kBatch];
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, kItemsPerProducer - sent));
        for (uint32_t i = 0; i < n; ++i) {
          batch[i] = BenchItem(p * kItemsPerProducer + sent + i);
        }
        return qx_ring_enqueue_bulk(ring, batch, n);
      },
      [&]() -> uint64_t {
        void* out[kBatch];
        if (!bulk) {
          return qx_ring_dequeue(ring, &out[0]) == 0 ? 1 : 0;
        }
        return qx_ring_dequeue_burst(ring, out, kBatch);
      });
  qx_ring_free(ring);
  return rate;
}

double LockfreeRate(int pairs, bool bulk) {
  boost::lockfree::queue<void*, boost::lockfree::fixed_sized<true>> q(kBenchRingCapacity);
  return MoveItems(
      pairs,
      [&](int p, uint64_t sent) -> uint64_t {
        uint64_t n = bulk ? std::min<uint64_t>(kBatch, kItemsPerProducer - sent) : 1;
        uint64_t done = 0;
        while (done < n && q.bounded_push(BenchItem(p * kItemsPerProducer + sent + done))) {
          ++done;
        }
        return done;
      },
      [&]() -> uint64_t {
        uint64_t n = bulk ? kBatch : 1;
        uint64_t done = 0;
        void* v;
        while (done < n && q.pop(v)) {
          ++done;
        }
        return done;
      });
}

void BM_RingVsLockfree(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const bool bulk = state.range(1) != 0;
  double ring = 0;
  double lockfree = 0;
  for (auto _ : state) {
    ring += RingRate(pairs, bulk);
    lockfree += LockfreeRate(pairs, bulk);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ring_items_per_s"] = ring / n;
  state.counters["lockfree_items_per_s"] = lockfree / n;
  state.counters["ratio"] = lockfree > 0 ? ring / lockfree : 0;
}
BENCHMARK(BM_RingVsLockfree)
    ->ArgNames({"pairs", "bulk"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int PassOn(void* a1, void*, void*, void*, void*) {
  benchmark::DoNotOptimize(a1);
  return QX_HOOK_NOT_HANDLED;
}
int PassOn2(void* a1, void*, void*, void*, void*) {
  benchmark::DoNotOptimize(a1);
  return QX_HOOK_NOT_HANDLED - 1 + 1;
}
int PassOn3(void* a1, void* a2, void*, void*, void*) {
  benchmark::DoNotOptimize(a2);
  return PassOn(a1, a2, nullptr, nullptr, nullptr);
}
int PassOn4(void* a1, void*, void* a3, void*, void*) {
  benchmark::DoNotOptimize(a3);
  return PassOn(a1, a3, nullptr, nullptr, nullptr);
}

void BM_HookRun4(benchmark::State& state) {
  qx_ctx ctx;
  qx_hooks_init(&ctx);
  const qx_hook hooks[] = {{&PassOn, QX_HOOK_TYPE_PRE_RECV_DONE, 100},
                           {&PassOn2, QX_HOOK_TYPE_PRE_RECV_DONE, 90},
                           {&PassOn3, QX_HOOK_TYPE_PRE_RECV_DONE, 1},
                           {&PassOn4, QX_HOOK_TYPE_PRE_RECV_DONE, 0}};
  qx_hooks_register(hooks, 4);
  qx_hook_fn plain[4] = {&PassOn, &PassOn2, &PassOn3, &PassOn4};
  benchmark::DoNotOptimize(plain);
  constexpr int kRuns = 1000;
  Clock::duration hook_time{0}, plain_time{0};
  int x = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      benchmark::DoNotOptimize(qx_hook_run(QX_HOOK_TYPE_PRE_RECV_DONE, &x, &x, &x));
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      for (qx_hook_fn f : plain) {
        if (f(&x, &x, &x, nullptr, nullptr) != QX_HOOK_NOT_HANDLED) {
          break;
        }
      }
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    hook_time += t1 - t0;
    plain_time += t2 - t1;
  }
  double runs = static_cast<double>(state.iterations()) * kRuns;
  double hook_ns = std::chrono::duration<double, std::nano>(hook_time).count() / runs;
  double plain_ns = std::chrono::duration<double, std::nano>(plain_time).count() / runs;
  state.counters["hook_run_ns"] = hook_ns;
  state.counters["plain_ns"] = plain_ns;
  state.counters["ratio"] = plain_ns > 0 ? hook_ns / plain_ns : 0;
  qx_hooks_deregister(hooks, 4);
  qx_hooks_clean(&ctx);
}
BENCHMARK(BM_HookRun4);

}  // namespace
}  // namespace zelbo::tolm::network::transport
