/*
 * Turns region loads into a queue that the test drains by hand. Reset installs an environment
 * whose open_region passes the load's context to Add, and CompleteNext takes the oldest context
 * out and ends it on the caller's thread. The mutex covers the queue and the counter, and is not
 * held while a context is ended or an environment is installed.
 */
#include "kv/quarnode/testing/fake_region_control.h"

#include <utility>

#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/testing/process_executors.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

FakeRegionControl& FakeRegionControl::Get() {
  static FakeRegionControl* f = new FakeRegionControl;
  return *f;
}

void FakeRegionControl::Reset() {
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_.clear();
    started_ = 0;
  }
  // Starts from a copy of the built-in environment, so everything except open_region keeps its
  // normal behaviour.
  auto env = std::make_shared<region::RegionEnv>(region::RegionEnv::Builtin(test::ProcessThreadsCell()));
  env->open_region = [this](region::ReloadContext ctx) {
    TOLM_ASSERT(ctx && ctx->callback);
    Add(std::move(ctx));
  };
  region::SetDefaultRegionEnv(std::move(env));
}

void FakeRegionControl::Uninstall() {
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_.clear();
    started_ = 0;
  }
  region::SetDefaultRegionEnv(nullptr);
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
  // Called with mu_ released, because ending a load can lead to another one being started, and Add
  // takes mu_.
  ctx->Done(std::move(err));
  return true;
}

void FakeRegionControl::Add(region::ReloadContext ctx) {
  std::lock_guard<std::mutex> l(mu_);
  pending_.push_back(std::move(ctx));
  // Ending a load does not lower this: after two loads with one completed, Started() is 2 while
  // Pending() holds one.
  ++started_;
}

}  // namespace zelbo::tolm::kv::qn::test
