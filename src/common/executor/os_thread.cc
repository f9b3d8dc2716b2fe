#include "common/executor/os_thread.h"

#include <pthread.h>

namespace zelbo::tolm::common::os_thread {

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
