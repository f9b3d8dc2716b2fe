// The console command "region" over the real slot service: slots on the I/O
// workers with regions of the test's making, their data path over in-memory
// chunks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "kv/quarnode/wal/append.h"
#include "kv/quarnode/wal/chunklist.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::test {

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
    return cli::RegionCmd(&slots_, wait).Execute(RegionCommand(args), out);
  }
  std::string Output(const RegionArgs& args) {
    std::string out;
    Run(args, &out);
    return out;
  }

  void TearDown() override {
    // A write may have started a refill of the region's chunk queue, whose
    // answer comes back through the scheduler: let it land first.
    for (const auto& r : data_regions_) WaitRefill(*r);
    data_regions_.clear();
    RpcDoorTest::TearDown();
  }

  // A region whose data path runs for real.
  std::shared_ptr<region::Region> AddDataRegion(int slot, int64_t region_sn, size_t worker) {
    auto r = AddRegionOf(slot, region_sn, worker);
    if (r) data_regions_.push_back(r);
    return r;
  }

  // Waits until every worker has run what was posted to it so far.
  static void DrainWorkers() {
    for (size_t w = 0; w < kWorkers; ++w) OnWorker(w, [] { return 0; });
  }

 private:
  // The log of a test region answers to worker 0 (FakeWALMeta's).
  static void WaitRefill(const region::Region& r) {
    const auto& object = r.core()->object;
    if (!object || !object->wal() || !object->wal()->append()) return;
    const auto allocation = object->wal()->append()->allocation();
    if (!allocation) return;
    while (OnWorker(0, [&] { return allocation->running(); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::shared_ptr<region::Region>> data_regions_;
};

}  // namespace zelbo::tolm::kv::qn::test
