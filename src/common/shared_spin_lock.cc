#include "common/shared_spin_lock.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zelbo::tolm::common {

namespace {
thread_local int32_t tls_tid = 0;
}  // namespace

int32_t SharedSpinLock::GetTid() {
  if (tls_tid <= 0) tls_tid = static_cast<int32_t>(::syscall(SYS_gettid));
  return tls_tid;
}

}  // namespace zelbo::tolm::common
