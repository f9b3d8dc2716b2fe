#include "kv/quarnode/testing/fake_region_control.h"

#include <utility>

#include "kv/quarnode/region/region.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

FakeRegionControl& FakeRegionControl::Get() {
  static FakeRegionControl* f = new FakeRegionControl;
  return *f;
}

void FakeRegionControl::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  pending_.clear();
  started_ = 0;
}

std::vector<region::ReloadContext> FakeRegionControl::Pending() {
  std::lock_guard<std::mutex> l(mu_);
  return pending_;
}

size_t FakeRegionControl::Started() {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

bool FakeRegionControl::CompleteNext(common::Error err) {
  region::ReloadContext ctx;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (pending_.empty()) return false;
    ctx = std::move(pending_.front());
    pending_.erase(pending_.begin());
  }
  ctx->Done(std::move(err));
  return true;
}

void FakeRegionControl::Add(region::ReloadContext ctx) {
  std::lock_guard<std::mutex> l(mu_);
  pending_.push_back(std::move(ctx));
  ++started_;
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn::region {

void OpenRegionControl(ReloadContext ctx) {
  TOLM_ASSERT(ctx && ctx->callback);
  test::FakeRegionControl::Get().Add(std::move(ctx));
}

void OpenRegionContext::Done(common::Error err) {
  TOLM_ASSERT(callback);
  if (err.ok()) {
    const int32_t target = full ? Region::kStateReady : Region::kStatePartial;
    int32_t s = core->state.load();
    for (;;) {
      int refusal = 0;
      if (s == Region::kStateReady) refusal = error::kErrorSSRegionAlreadyOpen;
      if (s == Region::kStateClosed) refusal = error::kErrorSSRegionClosed;
      if (s == Region::kStateDeleting) refusal = error::kErrorSSRegionDeleting;
      if (s == Region::kStatePartial && !full) refusal = 1;  // a generic failure: -1
      if (refusal != 0) {
        err = common::Error(refusal);
        break;
      }
      if (core->state.compare_exchange_weak(s, target)) break;
    }
  }
  callback(std::move(err));
}

}  // namespace zelbo::tolm::kv::qn::region
