/*
 * Builds the environment that answers for a region when no cluster is attached, and holds the
 * process-wide default one. The setter and the getter reach the shared holder only through the
 * atomic shared_ptr functions, so a swap may run beside a lookup. Whoever took the earlier
 * environment keeps it alive through its own pointer.
 */
#include "kv/quarnode/region/region_env.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

std::shared_ptr<const RegionEnv>& DefaultHolder() {
  static std::shared_ptr<const RegionEnv> holder = std::make_shared<RegionEnv>(RegionEnv::Builtin());
  return holder;
}

}  // namespace

RegionEnv RegionEnv::Builtin(std::shared_ptr<const executor::ThreadsCell> threads) {
  RegionEnv env;
  env.query_region_version = [](int64_t /*region_sn*/, VersionReply reply) {
    reply(common::Error(error::kErrorKvNotInitialized), 0);
  };
  env.read_remote_index_lba = [](const std::string& /*address*/, int32_t /*slot_sn*/, int64_t /*region_sn*/,
                                 int64_t /*version*/, int64_t /*offset*/, int64_t /*length*/,
                                 std::set<uint32_t>* /*lbas*/) { return common::Error(error::kErrorKvNotInitialized); };
  env.now_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  env.run_after = [threads](int64_t delay_ms, std::function<void()> fn) {
    // The cell is loaded at each call, not once at construction, so this sees whichever timer it
    // holds at that moment.
    common::TimedExecutor* timer = executor::Load(threads).timer;
    if (timer == nullptr) return false;
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    // A zero from the timer counts as a refusal and comes back as false.
    return timer->DoExecuteAt(__FILE__, __LINE__, when, std::move(fn)) != 0;
  };
  if (threads) {
    env.run_general = [threads](std::function<void()> fn) {
      common::Executor* executor = executor::Load(threads).general;
      return executor != nullptr && executor->DoExecute(__FILE__, __LINE__, std::move(fn));
    };
  }
  env.copy_pull = [] { return CopyPullSettings(); };
  return env;
}

void SetDefaultRegionEnv(std::shared_ptr<const RegionEnv> env) {
  // Null puts the built-in environment back, so DefaultRegionEnv() does not return null.
  std::atomic_store(&DefaultHolder(), env ? std::move(env) : std::make_shared<RegionEnv>(RegionEnv::Builtin()));
}

std::shared_ptr<const RegionEnv> DefaultRegionEnv() { return std::atomic_load(&DefaultHolder()); }

}  // namespace zelbo::tolm::kv::qn::region
