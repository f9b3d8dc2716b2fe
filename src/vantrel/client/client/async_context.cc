#include "vantrel/client/client/async_context.h"

namespace zelbo::tolm::vantrel::client {

void SyncToAsyncHelper::SetResumeCBToAsyncCtx(AsyncContext* ctx) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    resumed_ = false;
  }
  ctx->cb = [this](AsyncContext*, void*) { Resume(); };
}

void SyncToAsyncHelper::WaitCond() {
  std::unique_lock<std::mutex> l(mutex_);
  cond_.wait(l, [this] { return resumed_; });
}

void SyncToAsyncHelper::Resume() {
  std::lock_guard<std::mutex> l(mutex_);
  resumed_ = true;
  cond_.notify_all();
}

}  // namespace zelbo::tolm::vantrel::client
