// The RPC door on 127.0.0.1 (port 0) with the region service, and on request
// the GC service over a real cluster membership, over the real slot service
// (its tables filled by the test), the fakes of fake_slot_io.h,
// fake_region_versions.h, fake_chunk_info.h and fake_gc.h, the I/O workers
// and a published snapshot. On request the workers keep in-memory chunks and
// the test holds regions whose data path runs for real.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/server_address.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_chunk_info.h"
#include "kv/quarnode/testing/fake_region_env.h"
#include "kv/quarnode/testing/fake_region_versions.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn {
class Cluster;
namespace service {
class GcServiceImpl;
class RegionServiceImpl;
struct ServiceSettings;
}  // namespace service
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::test {

struct FakeGc;
class FakeIndexBackend;

// What the door of an RpcDoorTest holds.
struct RpcDoor {
  int workers = 2;
  // The GC service beside the region service.
  bool gc_service = true;
  // A fake chunk client on every worker and the general executor running:
  // what the version, pool and chunk-amount calls need.
  bool chunk_clients = false;
  // Retries of the channel; 0: one call, one server call (tests count them).
  int max_retry = 0;
  // Every worker keeps in-memory chunks (memory-store mode) and the general
  // executor and the timer run: what the data regions of AddRegionOf need.
  bool data_regions = false;
  // Every worker has its performance-counter bucket (what `perf --worker`
  // shows).
  bool perf_buckets = false;
};

// The snapshot PublishConf publishes; its allow-list, data address and
// cluster network are the settings the door's services are built with
// (RpcDoorTest::SettingsOf).
struct RpcDoorSnapshot {
  std::string allowed_peers = {};  // the RPC allow-list; empty: every peer
  std::string data_addr = "127.0.0.1:9051";
  std::string cluster_network = "127.0.0.1/24";
  long chunk_limit = 25600;  // ss_region_chunk_limit
  uint64_t rpc_read_hold_bytes = 0;
  std::function<bool(const common::ServerAddress&)> answers_held_full = {};
};

// What RpcDoorTest::AddRegionOf makes.
struct RegionShape {
  int64_t size = 1 << 20;
  int64_t version = 1;
  int state = region::Region::kStateReady;
  // A data object over the worker's in-memory chunks (Door::data_regions);
  // without one only the index answers.
  bool data = true;
  // The index over the slot's own database (the slot must hold one) instead
  // of a FakeIndexBackend.
  bool slot_db_index = false;
};

// The bodies are in rpc_door_fixture.cc: the door's services, the cluster
// membership and the fakes stay out of the tests that include this.
class RpcDoorTest : public ::testing::Test {
 protected:
  using Door = RpcDoor;
  using Snapshot = RpcDoorSnapshot;

  // The door of the region service's version, index and pool calls.
  static constexpr Door kVersionDoor{.workers = 3, .gc_service = false, .chunk_clients = true, .max_retry = 3};

  explicit RpcDoorTest(Door door = Door{});
  ~RpcDoorTest() override;

  // Runs fn on worker w and waits for its result.
  template <class Fn>
  static auto OnWorker(size_t w, Fn fn) {
    std::promise<decltype(fn())> p;
    EXPECT_TRUE(scheduler::GetScheduler()->Schedule(w, __FILE__, __LINE__, [&] { p.set_value(fn()); }));
    return p.get_future().get();
  }

  void SetUp() override;
  void TearDown() override;

  void PublishConf(const Snapshot& s = Snapshot{}) const;
  // The services' settings in `s`; the fixture's own door serves those of
  // Snapshot{}.
  static service::ServiceSettings SettingsOf(const Snapshot& s);

  // The door's services built with other settings, behind a door of their
  // own on 127.0.0.1 over the fixture's slot service and cluster.
  struct SettingsDoor {
    std::unique_ptr<service::RegionServiceImpl> region_service;
    std::unique_ptr<service::GcServiceImpl> gc_service;
    common::rpc::test::LoopbackDoor rpc;
    // The door closes before its services go.
    ~SettingsDoor();
  };
  std::unique_ptr<SettingsDoor> OpenDoorWith(const Snapshot& s);

  // The slot in the service's table on that worker (the data path fakes
  // hold it too).
  static void HoldSlot(int slot, size_t worker, SlotStatus_State state = SlotStatus_State_READY);
  // Forgets every slot the service holds (the regions stay in the maps).
  static void DropSlots();
  // The region in the slot's worker map with its lookup state.
  static void PutRegion(int slot, int64_t region_sn, std::shared_ptr<region::Region> region, size_t worker);
  void SetSubQueues(SlotService::WorkerSubQueues queues);

  // A region in the slot's worker map whose index (over a FakeIndexBackend,
  // handed out in *backend when asked) and data path run for real.
  std::shared_ptr<region::Region> AddRegionOf(int slot, int64_t region_sn, size_t worker, RegionShape shape = {},
                                              FakeIndexBackend** backend = nullptr);

  // fn runs with the fake under its lock.
  static void WithGc(const std::function<void(FakeGc&)>& fn);
  static void WithOps(const std::function<void(FakeVersionOps&)>& fn);

  const Door door_;
  TestWorkers workers_;
  std::mutex sub_queues_mu_;
  SlotService::WorkerSubQueues sub_queues_;  // guarded by sub_queues_mu_
  SlotService slots_;
  std::unique_ptr<Cluster> cluster_;  // with the GC service
  std::unique_ptr<service::RegionServiceImpl> region_service_;
  std::unique_ptr<service::GcServiceImpl> gc_service_;
  common::rpc::test::LoopbackDoor rpc_;
  common::rpc::Channel& channel_ = rpc_.channel;
  FakeRegionEnv env_;

 private:
  struct MadeRegion {
    int32_t slot_sn;
    int64_t region_sn;
    size_t worker;
    std::shared_ptr<region::Region> data;  // with a data object
  };
  std::vector<MadeRegion> made_regions_;

  // The log of a test region answers to the region's worker.
  static void WaitRefill(const region::Region& r, size_t worker);
  static void ResetFakes();
  // The executors and the timer live for the process: started by the first
  // test that needs them, stopped before the static objects they use go.
  static void StartExecutorsOnce();
};

}  // namespace zelbo::tolm::kv::qn::test
