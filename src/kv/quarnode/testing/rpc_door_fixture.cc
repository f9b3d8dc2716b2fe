// The bodies of RpcDoorTest.
#include "kv/quarnode/testing/rpc_door_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/server.h"
#include "common/rpc/testing/loopback_door.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/chunk_routine.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "kv/quarnode/service/gc_service_impl.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/service/service_settings.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_chunk_info.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region_env.h"
#include "kv/quarnode/testing/fake_region_versions.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/wal/append.h"
#include "kv/quarnode/wal/chunklist.h"
#include "kv/quarnode/wal/wal.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::test {

namespace {

// Shared by the fixture's door and those of OpenDoorWith, so both retry alike. A call gets 10
// seconds.
common::rpc::ChannelOptions ChannelOptionsOf(const RpcDoor& door) {
  common::rpc::ChannelOptions co;
  co.timeout_ms = 10000;
  co.max_retry = door.max_retry;
  return co;
}

}  // namespace

RpcDoorTest::RpcDoorTest(Door door) : door_(door) {}

// Defined here because the header only declares the cluster and service classes, and unique_ptr
// needs the whole type to delete them.
RpcDoorTest::~RpcDoorTest() = default;

// Builds from the bottom up: configuration, workers, per-worker chunk clients, slot service,
// services and at last the door, so the first call that comes in finds everything below it
// running. TearDown takes it apart from the door down.
void RpcDoorTest::SetUp() {
  ResetFakes();
  // Each case's audit lines start afresh.
  service::DoorAudit().Clear();
  PublishConf();
  if (door_.chunk_clients || door_.data_regions) StartExecutorsOnce();
  // The cases' worker counts, whatever CPUs the host or the test's affinity gives.
  scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
  workers_.Install();
  // The count must be taken exactly: the tests address workers by index, from 0 to workers - 1.
  ASSERT_EQ(door_.workers, scheduler::GetScheduler()->SetWorkerCount(door_.workers));
  if (door_.data_regions) {
    Env::get_env()->memstore = 1;
    Env::get_env()->nop = 0;
    // Registered before Start, along with the memory-store switches above, so the workers come up
    // with them in place.
    scheduler::GetScheduler()->AddRoutineFactor([] { return std::make_unique<ChunkRoutine>(); });
  }
  // Before the workers start: each takes its bucket as it starts.
  if (door_.perf_buckets) perf::ThreadCounters::InitBuckets(door_.workers);
  ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
  if (door_.chunk_clients) {
    for (int w = 0; w < door_.workers; ++w) {
      std::promise<void> installed;
      // The chunk client is thread-local, so each worker has to install its own. The wait keeps
      // `installed`, captured by reference, alive until the worker has set it, and makes sure no
      // call meets a worker without its client.
      ASSERT_TRUE(scheduler::GetScheduler()->Schedule(w, __FILE__, __LINE__, [&installed]() {
        communal::chunk::SetTlsClient(std::make_shared<FakeInfoChunkClient>());
        installed.set_value();
      }));
      installed.get_future().wait();
    }
  }
  SlotService::OpenOptions slot_options;
  slot_options.threads = test::ProcessThreads();
  // The slot service gets a function rather than a copy of the queues, so a later SetSubQueues
  // shows at the next call. The lock is there because that call may come from another thread than
  // the test's.
  slot_options.worker_sub_queues = [this] {
    std::lock_guard<std::mutex> l(sub_queues_mu_);
    return sub_queues_;
  };
  slots_.Open(slot_options);
  // The static helpers HoldSlot, DropSlots and PutRegion reach the slot service through this
  // pointer, so they work only between here and the end of TearDown.
  FakeSlotIo::Get().service = &slots_;
  const service::ServiceSettings settings = SettingsOf(Snapshot{});
  region_service_ = std::make_unique<service::RegionServiceImpl>(&slots_, scheduler::GetScheduler(), settings);
  if (door_.gc_service) {
    cluster_ = std::make_unique<Cluster>();
    cluster_->set_slot_service(&slots_);
    gc_service_ =
        std::make_unique<service::GcServiceImpl>(&slots_, cluster_.get(), scheduler::GetScheduler(), settings);
  }
  const common::rpc::ChannelOptions co = ChannelOptionsOf(door_);
  if (gc_service_) {
    ASSERT_EQ(0, rpc_.Open({region_service_.get(), gc_service_.get()}, co));
  } else {
    ASSERT_EQ(0, rpc_.Open({region_service_.get()}, co));
  }
}

void RpcDoorTest::TearDown() {
  // Closed first, so that no new call reaches the regions and workers while they are taken down.
  rpc_.Close();
  // A write may have started a refill of a data region's chunk queue,
  // whose answer comes back through the scheduler: let it land first.
  for (const MadeRegion& r : made_regions_) {
    if (r.data) WaitRefill(*r.data, r.worker);
  }
  // A region closes on its worker, which its data object belongs to.
  for (const MadeRegion& r : made_regions_) {
    OnWorker(r.worker, [&] {
      slots_.CloseRegion(
          r.slot_sn, r.region_sn, r.worker, [](const common::Error&) {}, false);
      // OnWorker passes fn's result through a promise, so the lambda has to return some value.
      return 0;
    });
  }
  // Drops the fixture's own references while the workers still run; a test that keeps a region
  // past this point holds it beyond its worker.
  made_regions_.clear();
  workers_.Shutdown();
  scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
  // Only after the workers have stopped, since each holds a bucket while it runs.
  if (door_.perf_buckets) perf::ThreadCounters::DestroyBuckets();
  ResetFakes();
  FakeSlotIo::Get().service = nullptr;
}

// Publishes a whole new Conf, so fields not set here fall back to their defaults instead of
// keeping what an earlier call gave. The read hold bytes and answers_held_full are not part of it:
// they reach a service only through SettingsOf, when the service is built.
void RpcDoorTest::PublishConf(const Snapshot& s) const {
  auto c = std::make_shared<Conf>("quarnode");
  c->qn_io_threads = door_.workers;
  c->cluster_network = s.cluster_network;
  c->data_addr = s.data_addr;
  c->ss_region_chunk_limit = s.chunk_limit;
  c->rpc_allowed_peers = PeerAllowList::Parse(s.allowed_peers);
  Conf::UpdateConf(std::move(c));
}

// The counterpart of PublishConf for values fixed when a service is built. Publishing another
// snapshot later does not change these in a running door; a test that needs others opens a second
// one with OpenDoorWith. The chunk limit is left out, as it travels only in the Conf.
service::ServiceSettings RpcDoorTest::SettingsOf(const Snapshot& s) {
  service::ServiceSettings settings;
  settings.cluster_network = s.cluster_network;
  settings.data_addr = s.data_addr;
  settings.allowed_peers = PeerAllowList::Parse(s.allowed_peers);
  settings.rpc_read_hold_bytes = s.rpc_read_hold_bytes;
  settings.answers_held_full = s.answers_held_full;
  return settings;
}

RpcDoorTest::SettingsDoor::~SettingsDoor() { rpc.Close(); }

// The new services point at the fixture's slot service and cluster without owning them, so the
// returned door must go before the fixture does. It has a GC service only if the fixture made a
// cluster. A failed open marks the test failed and returns null, which the caller has to check
// before using the door.
std::unique_ptr<RpcDoorTest::SettingsDoor> RpcDoorTest::OpenDoorWith(const Snapshot& s) {
  auto door = std::make_unique<SettingsDoor>();
  const service::ServiceSettings settings = SettingsOf(s);
  door->region_service = std::make_unique<service::RegionServiceImpl>(&slots_, scheduler::GetScheduler(), settings);
  if (cluster_) {
    door->gc_service =
        std::make_unique<service::GcServiceImpl>(&slots_, cluster_.get(), scheduler::GetScheduler(), settings);
  }
  const common::rpc::ChannelOptions co = ChannelOptionsOf(door_);
  const int rc = door->gc_service ? door->rpc.Open({door->region_service.get(), door->gc_service.get()}, co)
                                  : door->rpc.Open({door->region_service.get()}, co);
  EXPECT_EQ(0, rc);
  return rc == 0 ? std::move(door) : nullptr;
}

void RpcDoorTest::HoldSlot(int slot, size_t worker, SlotStatus_State state) {
  SlotTables::AddSlot(*FakeSlotIo::Get().service, slot, worker, state);
}

void RpcDoorTest::DropSlots() {
  SlotService& s = *FakeSlotIo::Get().service;
  for (int slot : s.ListSlot()) SlotTables::RemoveSlot(s, slot);
}

void RpcDoorTest::PutRegion(int slot, int64_t region_sn, std::shared_ptr<region::Region> region, size_t worker) {
  SlotTables::AddRegion(*FakeSlotIo::Get().service, slot, region_sn, std::move(region), worker);
}

void RpcDoorTest::SetSubQueues(SlotService::WorkerSubQueues queues) {
  std::lock_guard<std::mutex> l(sub_queues_mu_);
  sub_queues_ = std::move(queues);
}

// Builds the region on its worker, then enters it in the slot's map from the calling thread. Must
// be called from the test thread, not from that worker, because OnWorker blocks until the worker
// has run the job. Any step that fails gives null and a failed expectation, and nothing is
// registered.
std::shared_ptr<region::Region> RpcDoorTest::AddRegionOf(int slot, int64_t region_sn, size_t worker, RegionShape shape,
                                                         FakeIndexBackend** backend) {
  EXPECT_TRUE(door_.data_regions || !shape.data);
  FakeIndexBackend* index_backend = nullptr;
  auto r = OnWorker(worker, [&]() -> std::shared_ptr<region::Region> {
    region::RegionOptions options;
    options.normal_gc_use_bitmap = false;
    options.env = env_.env();
    auto region = std::make_shared<region::Region>(region_sn, slot, options);
    region->set_worker_key(worker);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(slot);
    meta.set_region_sn(region_sn);
    meta.set_region_size(shape.size);
    std::unique_ptr<region::IndexBackend> index_db =
        shape.slot_db_index ? slots_.NewRegionIndexBackend(slot, region_sn)
                            : std::unique_ptr<region::IndexBackend>(FakeIndexBackend::Make(region_sn, &index_backend));
    // The order matters: a missing backend is caught before it is moved into the index, and the
    // index is set up only on a region that has its meta.
    if (index_db == nullptr || region->InitMeta(meta) != 0 ||
        region->InitIndex(std::make_shared<region::RegionIndex>(
            std::move(index_db), test::WithProcessThreads(region::RegionIndexOptions()))) != 0) {
      return nullptr;
    }
    // Set after both inits, so the shape's version is the one that stands.
    region->core()->version = shape.version;
    if (shape.data) {
      std::vector<uint64_t> ids;
      // Takes 2 chunks from pool 1 through the client of the current thread, which is why this has
      // to run on the worker.
      if (communal::chunk::GetTlsClient()->AllocChunk(1, 2, &ids) != 0) return nullptr;
      auto object = std::make_shared<object::Object>(region_sn, nullptr);
      // The log runs on the region's worker, as the server's does: its
      // refill steps and the region's close must not meet on two threads.
      if (object->Init(std::make_shared<FakeWALMeta>(region_sn, worker), ids) != 0) return nullptr;
      region->core()->object = object;
    }
    // Stored last, when the version and the data object are in place.
    region->core()->state.store(shape.state);
    return region;
  });
  EXPECT_NE(nullptr, r);
  if (r) {
    PutRegion(slot, region_sn, r, worker);
    // The region itself is kept only if it has a data object; for the others TearDown has no
    // refill to wait for and closes them by their numbers alone.
    made_regions_.push_back({slot, region_sn, worker, shape.data ? r : nullptr});
  }
  // With slot_db_index there is no fake, and the caller gets null.
  if (backend != nullptr) *backend = index_backend;
  return r;
}

// The fake's mutex is not recursive, so fn must not lock it again or wait for a call that needs
// it.
void RpcDoorTest::WithGc(const std::function<void(FakeGc&)>& fn) {
  std::lock_guard<std::mutex> l(FakeGc::Get().mu);
  fn(FakeGc::Get());
}

void RpcDoorTest::WithOps(const std::function<void(FakeVersionOps&)>& fn) {
  std::lock_guard<std::mutex> l(FakeVersionOps::Get().mu);
  fn(FakeVersionOps::Get());
}

// Polls until the refill has ended, with no time limit. The flag is read on the worker, where the
// refill steps run, so the read cannot fall in the middle of a step; the sleep between polls
// leaves the worker free to take the answer. Returns at once for a region without a log.
void RpcDoorTest::WaitRefill(const region::Region& r, size_t worker) {
  const auto& object = r.core()->object;
  if (!object || !object->wal() || !object->wal()->append()) return;
  const auto allocation = object->wal()->append()->allocation();
  if (!allocation) return;
  while (OnWorker(worker, [&] { return allocation->running(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The fakes are shared by the whole process, so they are cleared both before and after each case.
void RpcDoorTest::ResetFakes() {
  FakeSlotIo::Get().Reset();
  FakeVersionOps::Get().Reset();
  FakeChunkInfo::Get().Reset();
  FakeGc::Get().Reset();
}

void RpcDoorTest::StartExecutorsOnce() { ASSERT_TRUE(StartProcessExecutorsOnce()); }

}  // namespace zelbo::tolm::kv::qn::test
