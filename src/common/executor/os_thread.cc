#include "common/executor/os_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zelbo::tolm::common::os_thread {

uint64_t MonotonicNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

int KernelTid() {
  static thread_local int tid = 0;
  if (tid <= 0) {
    tid = static_cast<int>(syscall(SYS_gettid));
  }
  return tid;
}

void SetSelfName(const std::string& name) {
  // ERANGE for names over 15 characters is ignored on purpose.
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

std::string GetSelfName() {
  char buf[32] = {0};
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) {
    return {};
  }
  return buf;
}

}  // namespace zelbo::tolm::common::os_thread
