// Coroutine costs on guarded, pooled stacks against the same bodies on plain
// malloc stacks without a guard page, measured in one run:
//   spawn-to-finish  a coroutine spawned, started from the queue, finished and freed
//   suspend/resume   one suspension and the resume that continues it
// Prints each figure per second and the ratio guarded / malloc.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>

#include "common/coroutine/coroutine.h"
#include "common/coroutine/stack_pool.h"
#include "tolm_log/tolm_log.h"

namespace {

using zelbo::tolm::common::coroutine::AnonymousCoroutine;
using zelbo::tolm::common::coroutine::CoroutineBase;
using zelbo::tolm::common::coroutine::CoroutineEnv;
using zelbo::tolm::common::coroutine::GetSign;
using zelbo::tolm::common::coroutine::SetStackKind;
using zelbo::tolm::common::coroutine::StackKind;

// A single-threaded queue; no timers are needed.
class BenchEnv : public CoroutineEnv {
 public:
  int AddTimer(std::function<void()>&&, uint32_t) override { return 0; }
  int Run(std::function<void()>&& fn) override {
    queue_.push_back(std::move(fn));
    return 0;
  }
  void RunResume(std::function<void()>&& fn) override { queue_.push_back(std::move(fn)); }
  void Drain() {
    while (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
    }
  }

 private:
  std::deque<std::function<void()>> queue_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Spawns and finishes `n` coroutines; per second.
double SpawnToFinish(long n) {
  BenchEnv env;
  long done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    env.Spawn(
        std::make_shared<AnonymousCoroutine>([&done](std::weak_ptr<CoroutineBase>) { return ++done > 0 ? 0 : 1; }),
        nullptr);
    env.Drain();
  }
  const double s = Seconds(start);
  if (done != n) std::abort();
  return n / s;
}

// One coroutine suspended and resumed `n` times; per second.
double SuspendResume(long n) {
  BenchEnv env;
  uint32_t sign = 0;
  auto co = std::make_shared<AnonymousCoroutine>([&](std::weak_ptr<CoroutineBase> self) {
    CoroutineBase* me = self.lock().get();
    for (long i = 0; i < n; ++i) {
      sign = GetSign();
      me->Suspend(sign);
    }
    return 0;
  });
  env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr);
  env.Drain();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) co->Resume(sign);
  const double s = Seconds(start);
  if (co->state() != CoroutineBase::kFinished) std::abort();
  return n / s;
}

struct Figures {
  double spawn;
  double resume;
};

Figures Measure(StackKind kind, long spawns, long resumes) {
  SetStackKind(kind);
  SpawnToFinish(spawns / 10);  // warm: the pool holds a stack, the allocator its arenas
  Figures f{SpawnToFinish(spawns), SuspendResume(resumes)};
  SetStackKind(StackKind::kGuardedPooled);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long scale = argc > 1 ? std::atol(argv[1]) : 1;
  const long spawns = 200000 * (scale > 0 ? scale : 1);
  const long resumes = 2000000 * (scale > 0 ? scale : 1);
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  std::printf("log level: info\n");
  // The malloc baseline first and last, the guarded stacks between: the
  // baseline taken is the better of its two runs.
  Figures plain = Measure(StackKind::kMalloc, spawns, resumes);
  const Figures guarded = Measure(StackKind::kGuardedPooled, spawns, resumes);
  const Figures again = Measure(StackKind::kMalloc, spawns, resumes);
  plain.spawn = std::max(plain.spawn, again.spawn);
  plain.resume = std::max(plain.resume, again.resume);
  std::printf("guarded stacks mapped: %lu\n",
              static_cast<unsigned long>(zelbo::tolm::common::coroutine::GetStackPoolStats().mapped));
  std::printf("coroutine stacks: guarded pooled against malloc without guard (%ld spawns, %ld resumes)\n", spawns,
              resumes);
  std::printf("spawn-to-finish  guarded %12.0f/s  malloc %12.0f/s  ratio %.2f\n", guarded.spawn, plain.spawn,
              guarded.spawn / plain.spawn);
  std::printf("suspend/resume   guarded %12.0f/s  malloc %12.0f/s  ratio %.2f\n", guarded.resume, plain.resume,
              guarded.resume / plain.resume);
  return 0;
}
