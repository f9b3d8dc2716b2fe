#include "common/shared_mutex.h"

#include <boost/thread/shared_mutex.hpp>

namespace zelbo::tolm::common {

struct SharedMutex::Impl {
  boost::shared_mutex mu;
};

SharedMutex::SharedMutex() : impl_(std::make_unique<Impl>()) {}
SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() { impl_->mu.lock(); }
bool SharedMutex::try_lock() { return impl_->mu.try_lock(); }
void SharedMutex::unlock() { impl_->mu.unlock(); }
bool SharedMutex::TryLockForMs(int64_t ms) {
  return impl_->mu.try_lock_for(boost::chrono::milliseconds(ms > 0 ? ms : 0));
}

void SharedMutex::lock_shared() { impl_->mu.lock_shared(); }
bool SharedMutex::try_lock_shared() { return impl_->mu.try_lock_shared(); }
void SharedMutex::unlock_shared() { impl_->mu.unlock_shared(); }

void SharedMutex::lock_upgrade() { impl_->mu.lock_upgrade(); }
bool SharedMutex::try_lock_upgrade() { return impl_->mu.try_lock_upgrade(); }
void SharedMutex::unlock_upgrade() { impl_->mu.unlock_upgrade(); }
void SharedMutex::unlock_upgrade_and_lock() { impl_->mu.unlock_upgrade_and_lock(); }
void SharedMutex::unlock_and_lock_upgrade() { impl_->mu.unlock_and_lock_upgrade(); }

}  // namespace zelbo::tolm::common
