#include "common/sysutils.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelbo::tolm::common {

namespace {
int32_t ReadPageSize() { return static_cast<int32_t>(::sysconf(_SC_PAGESIZE)); }
}  // namespace

int32_t PAGE_SIZE = ReadPageSize();

namespace sysutils {

namespace {
thread_local int cached_tid = 0;

// A forked child's only thread starts with its parent's cache; drop it so the
// child reports its own id.
void ForgetTidInChild() { cached_tid = 0; }
const int kAtForkRegistered = ::pthread_atfork(nullptr, nullptr, ForgetTidInChild);
}  // namespace

int GetTid() {
  if (cached_tid > 0) {
    return cached_tid;
  }
  cached_tid = static_cast<int>(::syscall(SYS_gettid));
  return cached_tid;
}

}  // namespace sysutils
}  // namespace zelbo::tolm::common
