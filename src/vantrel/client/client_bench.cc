// Round trips through the client's blocking bridge: Seek on an open file
// through the facade (caller -> job queue -> loop -> waiter), with 1 and 8
// callers, against a plain hand-off of each call to one worker thread over
// a mutex and condition variables, measured in the same run. Prints calls
// per second and the ratio facade / plain.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/libvantrelclient.h"
#include "vantrel/client/testing/scripted_file_layer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls of `call` per second over `threads` callers for about `seconds`.
double Rate(int threads, double seconds, const std::function<void(int)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call(t);
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : callers) c.join();
  return calls.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: one worker takes calls from a locked queue and wakes each
// caller on its own condition variable.
class PlainHandOff {
 public:
  PlainHandOff() : worker_([this] { Run(); }) {}
  ~PlainHandOff() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Call(uint32_t* offset, uint32_t value) {
    Waiter w;
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back({&w, offset, value});
    }
    cv_.notify_one();
    std::unique_lock<std::mutex> l(w.mu);
    w.cv.wait(l, [&] { return w.done; });
  }

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  struct Job {
    Waiter* w;
    uint32_t* offset;
    uint32_t value;
  };
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job j = queue_.front();
      queue_.pop_front();
      l.unlock();
      *j.offset = j.value;
      {
        std::lock_guard<std::mutex> g(j.w->mu);
        j.w->done = true;
        j.w->cv.notify_all();
      }
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool done_ = false;
  std::thread worker_;
};

}  // namespace

int main(int argc, char** argv) {
  namespace fc = zelbo::tolm::store::fc;
  namespace vt = zelbo::tolm::vantrel::client;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  zelbo::tolm::Logger::SetCoreSeverityLvl(3);
  vt::test::ScriptedLayer layer;
  vt::test::StandinMaster master;
  vt::test::UseFastSettings();
  vt::ClientConfigs::GetInstance()->options->fm_addr_list = {master.addr()};
  fc::VantrelClient facade;
  facade.Init();
  if (facade.MountFS(0, "fs1") != 1 || facade.CreateFile(1, "fs1/f") != 0) return 1;
  constexpr int kMaxCallers = 8;
  int fds[kMaxCallers];
  for (int& fd : fds) {
    fd = facade.OpenFile(1, "fs1/f", fc::kFileAuthReadOnly);
    if (fd < 1) return 1;
  }
  std::printf(
      "client round trips: Seek through the facade against a mutex/condition-variable hand-off to one "
      "worker (%.1f s each)\n",
      seconds);
  for (int callers : {1, kMaxCallers}) {
    PlainHandOff plain;
    std::vector<uint32_t> offsets(callers);
    const double plain1 = Rate(callers, seconds / 2, [&](int t) { plain.Call(&offsets[t], 7); });
    const double ours = Rate(callers, seconds, [&](int t) {
      if (facade.Seek(fds[t], 7) != 0) std::abort();
    });
    const double plain2 = Rate(callers, seconds / 2, [&](int t) { plain.Call(&offsets[t], 7); });
    const double base = plain1 > plain2 ? plain1 : plain2;
    std::printf("callers %d  facade %10.0f/s  plain %10.0f/s  ratio %.2f\n", callers, ours, base, ours / base);
  }
  facade.UnInit();
  return 0;
}
