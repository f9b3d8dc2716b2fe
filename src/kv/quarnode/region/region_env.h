// What a region asks of the rest of the server while it admits writes,
// retries reads and copies versions: the cluster master's view of its
// version, a monotonic clock, delayed work and the way to its peers. The
// server installs its own; tests install fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "kv/quarnode/region/copy_version.h"
#include "kv/quarnode/scheduler/threads.h"

namespace zelbo::tolm::kv::qn::scheduler {
class Scheduler;
}  // namespace zelbo::tolm::kv::qn::scheduler

namespace zelbo::tolm::kv::qn::region {

struct OpenRegionContext;

struct RegionEnv {
  // (outcome, the master's version of the region).
  using VersionReply = std::function<void(common::Error, int64_t)>;

  // Asks the cluster master for the region's version; `reply` runs at most
  // once, on any thread (never, while the server has no master connection).
  std::function<void(int64_t region_sn, VersionReply reply)> query_region_version;
  // Monotonic microseconds.
  std::function<int64_t()> now_us;
  // Runs `fn` once, on a thread other than the caller's I/O worker, at least
  // `delay_ms` from now. False when nothing can take it: `fn` never runs.
  std::function<bool(int64_t delay_ms, std::function<void()> fn)> run_after;
  // Runs `fn` once on the general executor. False when it is refused: `fn`
  // never runs. Null: the general executor the region's index was made with.
  std::function<bool(std::function<void()> fn)> run_general;
  // The settings of one version copy's index pull, asked once per pull on
  // the copy executor thread that runs it.
  std::function<CopyPullSettings()> copy_pull;
  // Starts a region's load; unset: region control (OpenRegionControl).
  std::function<void(std::shared_ptr<OpenRegionContext>)> open_region;

  // One ReadRegionIndexLba call on the peer storage server at `address`
  // ("ip:port"; the caller has parsed it strictly): on success every LBA the
  // peer lists for (slot, region, version, offset, length) joins *lbas.
  // Blocks the calling thread for the whole call; a peer the server does not
  // trust is refused with -kErrorKvInvalidParameters and never called.
  using RemoteLbaReader =
      std::function<common::Error(const std::string& address, int32_t slot_sn, int64_t region_sn, int64_t version,
                                  int64_t offset, int64_t length, std::set<uint32_t>* lbas)>;
  RemoteLbaReader read_remote_index_lba;

  // Without a cluster: every version query and every peer read fails at
  // once with kErrorKvNotInitialized, as a cluster without masters answers.
  // The clock is the steady clock; delayed work goes to the timer of
  // `threads` and general work to its executor (none: refused; no cell:
  // run_general unset). No peer can be reached for a version copy.
  static RegionEnv Builtin(std::shared_ptr<const executor::ThreadsCell> threads = nullptr);
};

// The I/O workers of the regions and their slots: the default region
// options' scheduler (null before the server's start and after its stop).
// Any thread; call it at each post, never keep it: the workers go at the
// server's shutdown.
scheduler::Scheduler* WorkerScheduler();

// The environment of the regions made without one from now on.
void SetDefaultRegionEnv(std::shared_ptr<const RegionEnv> env);
std::shared_ptr<const RegionEnv> DefaultRegionEnv();

}  // namespace zelbo::tolm::kv::qn::region
