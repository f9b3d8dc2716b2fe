#include "common/thread_pool/thread_pool_pthread.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "config/configs.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

constexpr int kWatchdogIntervalMs = 1000;

// The watchdog threshold of the configuration file ("global" section). A
// malformed file throws, as the registry does for every reader.
uint64_t ConfiguredThreadTimeoutSecs() {
  Configs conf("global");
  conf.ReadConfFile(conf.config_file);
  return conf.thread_timeout_secs;
}

}  // namespace

ThreadPool* ThreadPool::TreadPoolFactory() { return new ThreadPoolPthread(); }

void ThreadPool::ThreadPoolDestroy(ThreadPool* pool) { delete pool; }

ThreadPoolPthread::ThreadPoolPthread() = default;

ThreadPoolPthread::~ThreadPoolPthread() {
  TPStop();
  timer_.ShutDown();
  delete[] threads_;  // in reverse order of index
}

bool ThreadPoolPthread::TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) {
  if (cpu_mask == 0 && thread_cnt == 0) {
    TLOG_INFO(common_logger, "Invalid Param, cpu-mask:0 and 0 thread_cnt.");
    return false;
  }
  if (threads_ != nullptr) {
    TLOG_ERROR(common_logger, "thread pool initialised already.");
    return false;
  }
  thread_timeout_secs_ = timeout_secs;
  if (timeout_secs == 0) {
    thread_timeout_secs_ = ConfiguredThreadTimeoutSecs();
  }
  use_fifo_ = use_fifo;
  cpu_mask_ = cpu_mask;

  if (cpu_mask != 0) {
    uint32_t n = static_cast<uint32_t>(__builtin_popcountll(cpu_mask));
    threads_ = new Thread[n];
    thread_cnt_ = n;
    uint64_t mask = cpu_mask;
    for (uint32_t i = 0; mask != 0; ++i) {
      uint32_t cpu = static_cast<uint32_t>(__builtin_ctzll(mask));
      int ret = threads_[i].Start(use_fifo, cpu);
      TLOG_DEBUG(common_logger, "Starting Thread#{} on CPU#{}.", i, cpu);
      if (ret != 0) {
        TLOG_ERROR(common_logger, "Start Thread#{} on CPU#{} failed.", i, cpu);
        return false;
      }
      mask &= mask - 1;
    }
  } else {
    threads_ = new Thread[thread_cnt];
    thread_cnt_ = thread_cnt;
    for (uint32_t i = 0; i < thread_cnt; ++i) {
      if (threads_[i].Start(use_fifo) != 0) {
        TLOG_ERROR(common_logger, "Start Thread#{} failed.", i);
        return false;
      }
    }
  }
  timer_.AddEventAfter(kWatchdogIntervalMs, new ThreadPoolWatchdogContext(this));
  return true;
}

int ThreadPoolPthread::Submit(uint32_t index, void (*func)(void*), void* arg, bool high) {
  if (index >= thread_cnt_ || threads_ == nullptr) {
    TLOG_ERROR(common_logger, "Invalid Param.");
    return -4;
  }
  return threads_[index].SubmitFuncAsync(func, arg, high);
}

int ThreadPoolPthread::SubmitRoundRobin(void (*func)(void*), void* arg, bool high) {
  if (thread_cnt_ == 0 || threads_ == nullptr) {
    // Before TPInit: there is no thread to pick.
    TLOG_ERROR(common_logger, "Invalid Param.");
    return -4;
  }
  uint32_t idx = next_thread_.fetch_add(1, std::memory_order_relaxed) % thread_cnt_;
  return threads_[idx].SubmitFuncAsync(func, arg, high);
}

int ThreadPoolPthread::TPSubmitAsync(void (*func)(void*), void* arg) { return SubmitRoundRobin(func, arg, false); }

int ThreadPoolPthread::TPSubmitAsyncHighPri(void (*func)(void*), void* arg) {
  return SubmitRoundRobin(func, arg, true);
}

int ThreadPoolPthread::TPSubmitAsync(uint32_t index, void (*func)(void*), void* arg) {
  return Submit(index, func, arg, false);
}

int ThreadPoolPthread::TPSubmitAsyncHighPri(uint32_t index, void (*func)(void*), void* arg) {
  return Submit(index, func, arg, true);
}

int ThreadPoolPthread::TPStop() {
  int ret = 0;
  for (uint32_t i = 0; i < thread_cnt_; ++i) {
    // Threads that never started, or ended early, do not hold Stop up.
    ret = threads_[i].Stop();
  }
  return ret;
}

void ThreadPoolPthread::StackTrace(unsigned long tid) {
  std::string path = "/proc/" + std::to_string(tid) + "/stack";
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return;
  }
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  if (n >= 0) {
    TLOG_ERROR(common_logger, "\n{}", std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

void ThreadPoolPthread::WatchDog() {
  for (uint32_t i = 0; i < thread_cnt_; ++i) {
    Thread& t = threads_[i];
    // Ended threads are left alone: their heartbeat no longer moves and their
    // handle may name nothing. A thread stuck in a task while TPStop waits
    // for it is still watched.
    if (!t.running()) {
      continue;
    }
    // A thread asleep for work is idle, however stale its heartbeat: on a
    // loaded host the wake-up below can come late.
    if (t.waiting()) {
      t.NotifyWork();
      continue;
    }
    timespec last{};
    t.last_running_time(&last);
    timespec now{};
    int ret = clock_gettime(CLOCK_MONOTONIC, &now);
    TOLM_ASSERT(ret == 0);
    // Whole seconds of the real gap: comparing whole-second stamps would call
    // an idle thread stamped just before a second boundary one second older
    // than it is.
    int64_t gap_ns = (now.tv_sec - last.tv_sec) * 1000000000LL + (now.tv_nsec - last.tv_nsec);
    uint64_t elapsed = gap_ns > 0 ? static_cast<uint64_t>(gap_ns / 1000000000LL) : 0;
    // A threshold of 0 wraps to the largest value and never fires.
    if (elapsed > thread_timeout_secs_.load() - 1) {
      uint32_t pid = t.pid();
      TLOG_ERROR(common_logger, "Thread#{} block for {} secs", pid, elapsed);
      StackTrace(pid);
      Logger::Flush();
      t.SignalIfStuck(SIGABRT, last);
    }
    t.NotifyWork();
  }
  timer_.AddEventAfter(kWatchdogIntervalMs, new ThreadPoolWatchdogContext(this));
}

}  // namespace zelbo::tolm::common
