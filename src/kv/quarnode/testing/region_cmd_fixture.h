// The console command "region" over the real slot service: slots on the I/O
// workers with regions of the test's making, their data path over in-memory
// chunks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"

namespace zelbo::tolm::kv::qn::test {

// How the region command prints the slot service's "slot not found".
inline constexpr const char* kSlotNotFound = "{code: -13151, message: \"slot server slot not found\"}";

using RegionArgs = std::vector<std::pair<std::string, std::string>>;

class RegionCmdTest : public RpcDoorTest {
 protected:
  static constexpr int kWorkers = 2;

  RegionCmdTest() : RpcDoorTest(Door{.workers = kWorkers, .gc_service = false, .data_regions = true}) {}

  static ::cli::Command RegionCommand(const RegionArgs& args) {
    ::cli::Command c;
    c.set_cmd("region");
    c.set_cli_name("tester");
    for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
    return c;
  }

  int Run(const RegionArgs& args, std::string* out, std::chrono::milliseconds wait = cli::RegionCmd::kDataWait) {
    *out = "stale";
    return cli::RegionCmd(scheduler::GetScheduler(), &slots_, wait).Execute(RegionCommand(args), out);
  }
  std::string Output(const RegionArgs& args) {
    std::string out;
    Run(args, &out);
    return out;
  }

  // A region whose data path runs for real.
  std::shared_ptr<region::Region> AddDataRegion(int slot, int64_t region_sn, size_t worker) {
    return AddRegionOf(slot, region_sn, worker);
  }

  // Waits until every worker has run what was posted to it so far.
  static void DrainWorkers() {
    for (size_t w = 0; w < kWorkers; ++w) OnWorker(w, [] { return 0; });
  }
};

}  // namespace zelbo::tolm::kv::qn::test
