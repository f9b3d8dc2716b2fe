/*
 * Parks a thread until a completion raises a flag under the mutex; the flag outlasts the
 * notification, so an early wake-up still counts.
 */
#include "vantrel/client/client/async_context.h"

#include "common/mutex.h"

namespace zelbo::tolm::vantrel::client {

void SyncToAsyncHelper::SetResumeCBToAsyncCtx(AsyncContext* ctx) {
  {
    common::MutexLock l(mutex_);
    resumed_ = false;
  }
  // Holds a bare `this`: the waiter must outlive the callback's run.
  ctx->cb = [this](AsyncContext*, void*) { Resume(); };
}

void SyncToAsyncHelper::WaitCond() {
  common::MutexLock l(mutex_);
  cond_.wait(l, [this]() EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return resumed_; });
}

void SyncToAsyncHelper::Resume() {
  common::MutexLock l(mutex_);
  resumed_ = true;
  cond_.notify_all();
}

}  // namespace zelbo::tolm::vantrel::client
