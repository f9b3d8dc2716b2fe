/*
 * Walks a group of thread owners by one count of started members: starting moves it forward, and
 * the three reverse walks read it without lowering it.
 */
#include "common/executor/thread_owner.h"

namespace zelbo::tolm::common {

void ThreadOwnerGroup::Add(ThreadOwner* owner) {
  if (owner != nullptr) {
    owners_.push_back(owner);
  }
}

int ThreadOwnerGroup::StartAll() {
  while (started_ < owners_.size()) {
    int ret = owners_[started_]->Start();
    if (ret != 0) {
      return ret;
    }
    // Counted only after success, so the next StartAll tries the failed member again.
    ++started_;
  }
  return 0;
}

void ThreadOwnerGroup::StopAll() {
  for (size_t i = started_; i > 0; --i) {
    owners_[i - 1]->Stop();
  }
}

void ThreadOwnerGroup::JoinAll() {
  for (size_t i = started_; i > 0; --i) {
    owners_[i - 1]->Join();
  }
}

void ThreadOwnerGroup::ShutdownAll() {
  for (size_t i = started_; i > 0; --i) {
    owners_[i - 1]->Shutdown();
  }
}

}  // namespace zelbo::tolm::common
