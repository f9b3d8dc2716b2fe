// Small process and thread facts shared by the whole foundation.
#pragma once

#include <cstdint>

namespace zelbo::tolm::common {

// The system's memory page size in bytes, set by a static initialiser before
// main runs and never changed afterwards.
extern int32_t PAGE_SIZE;

namespace sysutils {

// Kernel thread id of the calling thread. The system call is made once per
// thread; later calls read a thread-local cache.
int GetTid();

}  // namespace sysutils
}  // namespace zelbo::tolm::common
