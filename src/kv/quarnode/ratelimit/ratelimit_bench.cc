// The write rate check on four threads under a limit, against the same
// bucket behind a mutex, in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "kv/quarnode/ratelimit/ratelimit.h"

namespace zelbo::tolm::kv::qn::ratelimit {
namespace {

constexpr int kThreads = 4;
constexpr int kChecksPerThread = 1'000'000;

// Checks per second of `check` run kChecksPerThread times on each thread.
template <typename Check>
double ChecksPerSecond(Check check) {
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&check] {
      EnableWriteRateLimitOnThisThread(true);
      int64_t limited = 0;
      for (int i = 0; i < kChecksPerThread; ++i) limited += check() ? 1 : 0;
      benchmark::DoNotOptimize(limited);
    });
  }
  for (auto& t : threads) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kThreads * static_cast<double>(kChecksPerThread) / s;
}

// 1 GiB/s: some checks pass, most are refused once the second's tokens are
// spent, as under a write storm.
void BM_IsWriteRateLimit4Threads(benchmark::State& state) {
  SetServerWriteRateLimit(nullptr, 1024);  // no scheduler: the threads switch themselves on
  WriteBucket locked_bucket(BlocksPerSecond(1024));
  common::Mutex mu;  // the baseline bucket's
  double atomic_rate = 0;
  double mutex_rate = 0;
  for (auto _ : state) {
    atomic_rate = ChecksPerSecond([] {
      int64_t rate = 0;
      return IsWriteRateLimit(1, &rate);
    });
    mutex_rate = ChecksPerSecond([&] {
      common::MutexLock l(mu);
      return !locked_bucket.TryAcquire(1);
    });
  }
  SetServerWriteRateLimit(nullptr, 0);
  state.counters["checks_per_s"] = atomic_rate;
  state.counters["mutex_checks_per_s"] = mutex_rate;
  state.counters["ratio"] = atomic_rate / mutex_rate;
}
BENCHMARK(BM_IsWriteRateLimit4Threads)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::ratelimit
