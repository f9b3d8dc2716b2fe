#include "kv/quarnode/node/quarnode.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/brpcutil/tolm_log_sink.h"
#include "common/rpc/log_sink.h"
#include "common/testing/single_node_conf.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/cache/full_cache_pool_builder.h"
#include "kv/quarnode/cache/full_cache_resource.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/message/io_message.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/quarnode/perf_report/report.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/call_log.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "kv/quarnode/testing/fake_network.h"
#include "kv/quarnode/testing/fake_services.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/wal/wal.h"
#include "kv/tolmdb/fs/errfs.h"
#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::CallLog;
using test::FakeNetwork;
using test::FakeServices;

// A configuration for a small server on loopback (the single-node one, one
// worker per slot pool, no master: the join keeps retrying); `overrides` are
// lines of the server's own section "quarnode.t".
// A death test's child writes the parent's file, which the parent removes.
std::string ConfigPath() {
  const pid_t owner = ::zelbo::tolm::test::InDeathTestChild() ? getppid() : getpid();
  return ::testing::TempDir() + "quarnode_lifecycle_" + std::to_string(owner) + ".conf";
}

std::string WriteConfig(const std::string& cluster_network, const std::string& overrides) {
  const std::string path = ConfigPath();
  const common::test::SingleNodeConf single;
  const common::test::SingleNodeConf::Values values = {
      {"cntl_port", "19050"}, {"workers", "1"}, {"master", "127.0.0.1:1"}};
  std::ofstream out(path);
  out << "[global]\n"
      << "thread_timeout_secs = 20\n"
      << "[quarnode]\n"
      << "cluster_network = " << cluster_network << "\n"
      << single.Group("doors", values) << single.Group("budget", values) << "[quarhead]\n"
      << single.Group("master_addr", values) << "[quarnode.t]\n"
      << overrides;
  return path;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The count once threads that were ending have gone: unchanged for 200 ms
// (at most 5 s). A teardown's detached threads end a little after it.
int SettledThreadCount() {
  int last = ThreadCount();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto same_since = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = ThreadCount();
    if (now != last) {
      last = now;
      same_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - same_since >= std::chrono::milliseconds(200)) {
      break;
    }
  }
  return last;
}

// Records the file-system type each backend is made for; the backends
// themselves fail every call, which these scenarios never make.
std::mutex g_fs_mu;
std::vector<int> g_fs_types;

void Prepare(const std::string& cluster_network, bool memstore, const std::string& overrides = "") {
  {
    std::lock_guard<std::mutex> l(g_fs_mu);
    g_fs_types.clear();
  }
  FakeNetwork::Get().Reset();
  FakeServices::Get().Reset();
  test::FakeGc::Get().Reset();
  CallLog::Get().Clear();
  Conf::SetConfigFileOverrideForTest(WriteConfig(cluster_network, overrides));
  Env::get_env()->memstore = memstore ? 1 : 0;
  // The store-backed chunk client is not built here: workers of a
  // non-memstore server get an in-memory one in its place.
  communal::chunk::SetStoreChunkFactory([](communal::chunk::InitFlag, int) -> communal::chunk::ChunkClient* {
    return new communal::chunk::MemChunk(communal::chunk::kInitMemory, 64 << 20);
  });
  db::SetMakeFsHookForTest([](int type) {
    std::lock_guard<std::mutex> l(g_fs_mu);
    g_fs_types.push_back(type);
    return std::make_shared<db::ErrFs>();
  });
}

// The scenarios run one after another in this process, each with a server
// object of its own: what one server's shutdown leaves is all the next one
// starts from.
class QuarNodeLifecycle : public ::testing::Test {
 protected:
  void TearDown() override {
    // After a failed expectation too: the next scenario needs no server.
    QuarNode::DestroyServer();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    std::remove(ConfigPath().c_str());
  }
};

const std::vector<std::string> kShutdownSteps = {"scheduler joined.",
                                                 "timer joined.",
                                                 "executor joined.",
                                                 "scheduler shutdown.",
                                                 "timer shutdown.",
                                                 "executor shutdown.",
                                                 "fs shutdown.",
                                                 "thread counters destroied.",
                                                 "io message destructed.",
                                                 "cluster destructed.",
                                                 "slot service destructed.",
                                                 "meta service destructed.",
                                                 "quarnode pointer destructed."};

TEST_F(QuarNodeLifecycle, UnmatchedClusterNetworkStartsNothing) {
  Prepare("10.255.255.0/24", true);
  test::LogCapture capture;
  QuarNode::InitServer({"quarnode.t", {}});
  CallLog::Get().Clear();
  const int threads = ThreadCount();
  for (const char* network : {"10.255.255.0/24", "", "not-a-subnet"}) {
    auto conf = Conf::CloneConf();
    conf->cluster_network = network;
    Conf::UpdateConf(std::move(conf));
    EXPECT_EQ(QuarNode::GetServer().Start().Code(), -11811) << network;
  }
  // Nothing started: no worker, executor or timer thread, no data door.
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_FALSE(scheduler::GetScheduler()->started());
  EXPECT_EQ(QuarNode::GetServer().io_message(), nullptr);
  EXPECT_TRUE(CallLog::Get().Calls().empty());

  QuarNode::DestroyServer();
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 5, "failed to get local network address from cluster subnet: '10.255.255.0/24'"))
      << log;
  EXPECT_TRUE(test::HasRecord(log, 5, "failed to get local network address from cluster subnet: ''")) << log;
  EXPECT_EQ(test::Steps(log, kShutdownSteps), kShutdownSteps) << log;
  EXPECT_TRUE(QuarNode::IsStopped());
}

void RunAndStop(bool memstore) {
  Prepare("127.0.0.1/24", memstore);
  test::LogCapture capture;
  QuarNode::InitServer({"quarnode.t", {}});
  QuarNode& server = QuarNode::GetServer();
  EXPECT_EQ(server.address().as_str(), "127.0.0.1:19050");
  ASSERT_EQ(server.Start().Code(), 0);

  EXPECT_EQ(g_fs_types, std::vector<int>{memstore ? 1 : 0});
  const std::vector<std::string> start_calls = {"network.GlobalInit", "chunkstore.GlobalInit", "network.ServerStart"};
  std::vector<std::string> calls = CallLog::Get().Calls();
  std::vector<std::string> seen;
  for (const auto& c : calls) {
    if (test::IndexOf(start_calls, c) >= 0) seen.push_back(c);
  }
  EXPECT_EQ(seen, start_calls);
  EXPECT_EQ(FakeNetwork::Get().ServerStarts(), std::vector<std::string>{"127.0.0.1:19051"});
  // The data door's dispatcher was registered after the server started.
  EXPECT_NE(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(1), nullptr);
  // The first performance report waits on the server timer.
  EXPECT_TRUE(perf::ReportTask::IsScheduled());
  // Both workers attached their threads before Start returned, and poll.
  EXPECT_EQ(ListWorkerSubQueue().size(), 2u);
  EXPECT_TRUE(common::test::WaitUntil([] { return FakeNetwork::Get().Polls().size() >= 4; }));
  // The slot service opened over the workers and the meta service, and a
  // slot's state goes to the cluster membership.
  SlotService* slots = server.slot_service();
  EXPECT_EQ(test::SlotTables::SubMapCount(*slots), 2u);
  EXPECT_NE(test::SlotTables::meta_service(*slots), nullptr);
  // A closing slot's regions drop their GC records at the cluster client.
  test::SlotTables::DropGcInfo(*slots, {4, 5});
  {
    test::FakeGc& gc = test::FakeGc::Get();
    std::lock_guard<std::mutex> l(gc.mu);
    EXPECT_EQ(gc.dropped_gc_info, (std::vector<std::vector<int64_t>>{{4, 5}}));
  }
  // An opened slot's stored GC records are read from the first pool.
  test::SlotTables::LoadGcInfo(*slots, 6);
  {
    test::FakeGc& gc = test::FakeGc::Get();
    std::lock_guard<std::mutex> l(gc.mu);
    EXPECT_EQ(gc.db_loads, (std::vector<std::pair<int, int>>{{1, 6}}));
  }
  // Not joined yet: the report finds no master client and is dropped.
  test::SlotTables::Report(*slots, 7, SlotStatus_State_READY);
  EXPECT_EQ(server.cluster()->ReportSlotStatus(7, SlotStatus_State_READY).Code(), -13001);
  // The slot databases post to the server's general executor.
  std::promise<std::string> thread_name;
  ASSERT_TRUE(meta_runtime::PostGeneral([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    thread_name.set_value(name);
  }));
  EXPECT_EQ(thread_name.get_future().get().rfind("exec-", 0), 0u);

  // The join does not wait for the master; the GC manager learns the
  // server's control address, name and meta service.
  EXPECT_EQ(server.JoinCluster().Code(), 0);
  EXPECT_EQ(server.JoinCluster().Code(), -13002);
  {
    test::FakeGc& gc = test::FakeGc::Get();
    std::lock_guard<std::mutex> l(gc.mu);
    EXPECT_EQ(gc.init_names, std::vector<std::string>{"quarnode.t"});
    EXPECT_EQ(gc.init_local_addrs, std::vector<std::string>{"127.0.0.1:19050"});
    EXPECT_EQ(gc.init_meta, server.meta_service());
    // Idle GC lists the regions of the server's slot service.
    EXPECT_EQ(gc.idle_env_calls, 1);
    EXPECT_EQ(gc.idle_env.slots.lock().get(), server.slot_service());
  }

  CallLog::Get().Clear();
  server.Stop();
  server.Stop();
  // The second stop finds the cluster closed and the data door stopped
  // already.
  EXPECT_EQ(CallLog::Get().Calls(), (std::vector<std::string>{"network.ServerStop", "gc.Close"}));
  EXPECT_TRUE(QuarNode::IsStopped());

  CallLog::Get().Clear();
  QuarNode::DestroyServer();
  EXPECT_EQ(FakeNetwork::Get().record().WorkerExits().size(), 2u);  // each worker detached its thread
  // The server object goes without touching the transport.
  EXPECT_EQ(CallLog::Get().Calls(), (std::vector<std::string>{"network.GlobalClear"}));

  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 2, "node: quarnode.t, ip: 127.0.0.1:19050, epoch: ")) << log;
  // The full cache's pools loaded, in one pass, before the slots opened.
  EXPECT_EQ(test::Steps(log, {"LoadResource all done.", " FullCacheResource LoadResource done.", "started."}),
            (std::vector<std::string>{"LoadResource all done.", " FullCacheResource LoadResource done.", "started."}))
      << log;
  std::vector<std::string> steps = {"started.", "stopping...", "stopped."};
  steps.insert(steps.end(), kShutdownSteps.begin(), kShutdownSteps.end());
  std::vector<std::string> want_steps = {"started.", "stopping...", "stopped.", "stopping...", "stopped."};
  want_steps.insert(want_steps.end(), kShutdownSteps.begin(), kShutdownSteps.end());
  EXPECT_EQ(test::Steps(log, steps), want_steps) << log;
}

TEST_F(QuarNodeLifecycle, MemstoreRunStopTwiceAndTeardownOrder) { RunAndStop(true); }
TEST_F(QuarNodeLifecycle, ChunkStoreModeKeepsTheConfiguredFileSystem) { RunAndStop(false); }

TEST_F(QuarNodeLifecycle, DataDoorStartFailureIsReturned) {
  Prepare("127.0.0.1/24", true);
  FakeNetwork::Get().transport()->ScriptServerStart(-1);  // the server answers -11812
  test::LogCapture capture;
  QuarNode::InitServer({"quarnode.t", {}});
  EXPECT_EQ(QuarNode::GetServer().Start().Code(), -11812);
  EXPECT_FALSE(perf::ReportTask::IsScheduled());
  // The workers run on until the server object is destroyed.
  const size_t polls = FakeNetwork::Get().Polls().size();
  EXPECT_TRUE(common::test::WaitUntil([&] { return FakeNetwork::Get().Polls().size() > polls + 10; }));
  EXPECT_FALSE(QuarNode::IsStopped());
  QuarNode::DestroyServer();
  const std::string log = capture.Take();
  EXPECT_EQ(log.find("] started."), std::string::npos) << log;
  EXPECT_EQ(test::Steps(log, kShutdownSteps), kShutdownSteps) << log;
  EXPECT_EQ(FakeNetwork::Get().record().WorkerExits().size(), 2u);
}

// The workers started are the ones qn_io_threads asks for, or the log says
// how many and why: the automatic count, or half the hardware threads.
TEST_F(QuarNodeLifecycle, WorkersOtherThanAskedForAreLogged) {
  const struct {
    const char* io_threads;
    int workers;
    int severity;
    const char* line;
  } cases[] = {
      {"3", 3, 2, "3 I/O workers (qn_io_threads)."},
      {"100000", 8, 3,
       "qn_io_threads = 100000: 8 I/O workers, at most half of the 16 CPUs it may run on (2 at least)."},
      {"0", 2, 3, "qn_io_threads = 0: 2 I/O workers, the automatic count for the 16 CPUs it may run on."},
      {"-1", 2, 3, "qn_io_threads = -1: 2 I/O workers, the automatic count for the 16 CPUs it may run on."},
  };
  for (const auto& c : cases) {
    Prepare("127.0.0.1/24", true, std::string("qn_io_threads = ") + c.io_threads + "\n");
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    test::LogCapture capture;
    QuarNode::InitServer({"quarnode.t", {}});
    EXPECT_EQ(scheduler::GetScheduler()->WorkerCount(), c.workers) << c.io_threads;
    QuarNode::DestroyServer();
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, c.severity, c.line)) << log;
  }
}

// The server reads the snapshot once and hands each object its settings:
// a value left at its default would go unnoticed elsewhere.
TEST_F(QuarNodeLifecycle, InitHandsTheConfiguredSettingsToTheObjects) {
  Prepare("127.0.0.1/24", true,
          "qn_io_threads = 3\n"
          "qn_io_queue_depth = 64\n"
          "qn_slot_write_worker = 2\n"
          "qn_use_rpc_chunk = 1\n"
          "qn_vantrel_client_num = 5\n"
          "qn_data_port = 19061\n"
          "qn_slot_full_cache_type_ckdeduplication = true\n"
          "qn_slot_index_cache_type = full_cache\n"
          "db_blockcache_max_level = 5\n"
          "qn_full_cache_rs_region_num = 5\n"
          "qn_full_cache_rs_table_cap = 1048581\n"  // 4 item tables of 256 KiB, and 5 bytes
          "qn_full_cache_rs_slot_pool_num = 3\n"
          "qn_slot_full_cache_rs_region_num = 1\n"
          "qn_slot_full_cache_rs_table_num = 2\n"
          "qn_normal_gc_use_bitmap = false\n"
          "qn_region_update_capacity_interval = 7\n");
  scheduler::Scheduler::SetHardwareConcurrencyForTest(16);  // room for more than 3 workers
  QuarNode::InitServer({"quarnode.t", {}});
  {
    // The idle-GC keys are read as its loops run, never fixed at start (a
    // console "config set" of them must take effect).
    test::FakeGc& gc = test::FakeGc::Get();
    std::lock_guard<std::mutex> l(gc.mu);
    EXPECT_EQ(gc.idle_options_calls, 0);
  }
  scheduler::Scheduler* scheduler = scheduler::GetScheduler();
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(scheduler->WorkerCount(), 3);
  EXPECT_EQ(scheduler->options().queue_depth, 64);
  EXPECT_EQ(executor::GetSlotWriterCount(), 2);

  ASSERT_EQ(QuarNode::GetServer().Start().Code(), 0);
  EXPECT_EQ(ListWorkerSubQueue().size(), 3u);
  FakeNetwork& net = FakeNetwork::Get();
  EXPECT_EQ(net.record().Inits().back().options.worker_num, 3u + 5u);
  EXPECT_EQ(net.ServerStarts(), std::vector<std::string>{"127.0.0.1:19061"});
  EXPECT_EQ(net.ServerStartWorkers(), std::vector<int>{3});
  EXPECT_GE(test::IndexOf(CallLog::Get().Calls(), "chunkstore.SetUseBrpc"), 0);
  const lbapage_cache::ResourceDirector* director = lbapage_cache::FullCacheResource::GetInstance()->director();
  ASSERT_NE(director, nullptr);
  const lbapage_cache::FullCacheMemPoolBuilder* pools = director->mem_pool_builder();
  EXPECT_EQ(pools->NeedLoadRegionNum(), 5u);
  EXPECT_EQ(pools->NeedLoadTableNum(), 4u);
  EXPECT_EQ(pools->LoadedSlotFullCacheNum(), 3u);
  EXPECT_EQ(pools->NeedLoadSlotFullCacheNum(), 3u);
  EXPECT_NE(dynamic_cast<const lbapage_cache::CkDepMemPoolBuilder*>(pools), nullptr);
  const SlotDBOptions& slot_db = QuarNode::GetServer().slot_service()->slot_db_options();
  EXPECT_EQ(slot_db.index_cache.type, "full_cache");
  EXPECT_TRUE(slot_db.index_cache.ck_deduplication);
  EXPECT_EQ(slot_db.blockcache_max_level, 5);
  // The slot service makes its regions without options: they take the
  // region keys of the file while the server runs, the built-in ones once
  // it stopped.
  auto region_gc_mode = [] {
    region::Region r(1, 1);
    uint64_t count = 0;
    bool use_bitmap = false;
    r.normal_gc()->GetGcIOCount(&count, &use_bitmap);
    return std::make_pair(use_bitmap, r.update_capacity_interval_s());
  };
  EXPECT_EQ(region_gc_mode(), std::make_pair(false, int64_t{7}));
  QuarNode::GetServer().Stop();
  EXPECT_EQ(region_gc_mode(), std::make_pair(true, int64_t{1200}));
  QuarNode::DestroyServer();
}

// Every seam comes from the node environment: the program's parts first,
// then the workers, timer and executors to each folder while they live;
// none hands out the workers once they are gone.
TEST_F(QuarNodeLifecycle, SeamsComeFromTheNodeEnv) {
  Prepare("127.0.0.1/24", true);
  int fs_registered = 0;
  int managers = 0;
  int idles = 0;
  const gc::GcMakers fakes = test::FakeGcMakers();
  // The server installs the parts' makers for the process: the next
  // scenario's servers get the binary's fakes again, not these counters.
  struct RestoreFakes {
    ~RestoreFakes() { gc::InstallGcMakers(test::FakeGcMakers()); }
  } restore;
  NodeParts parts;
  parts.stream_fs = [&] { ++fs_registered; };
  parts.gc_makers.manager = [&] {
    ++managers;
    return fakes.manager();
  };
  parts.gc_makers.idle = [&] {
    ++idles;
    return fakes.idle();
  };
  QuarNode::InitServer({"quarnode.t", parts});
  EXPECT_EQ(fs_registered, 1);
  EXPECT_EQ(managers, 1);
  EXPECT_EQ(idles, 1);
  const NodeEnv& env = QuarNode::GetServer().env();
  ASSERT_NE(env.scheduler, nullptr);
  EXPECT_EQ(env.scheduler, scheduler::GetScheduler());
  const executor::Threads& threads = env.threads;
  ASSERT_NE(threads.timer, nullptr);
  EXPECT_EQ(threads.timer, timer::GetTimer());
  EXPECT_EQ(threads.general, executor::GetExecutor());
  EXPECT_EQ(threads.slot_flusher, executor::GetSlotFlusher());
  EXPECT_EQ(threads.slot_writer, executor::GetSlotWriter());
  EXPECT_EQ(threads.slot_writers, executor::GetSlotWriterCount());
  ASSERT_NE(threads.slot_io, nullptr);
  EXPECT_EQ(threads.copy, executor::GetCopyExecutor());
  EXPECT_EQ(threads.capacity, executor::GetCapacityExecutor());
  EXPECT_EQ(threads.snapshot, executor::GetSnapshotExecutor());
  EXPECT_EQ(threads.slot_io, executor::GetSlotIOExecutor());
  EXPECT_EQ(env.options.get(), Conf::GetConf().get());
  EXPECT_EQ(wal::WorkerScheduler(), env.scheduler);
  // The regions' and normal GC's environments are the node's, and reach
  // the server's own cluster membership.
  const std::shared_ptr<const region::RegionEnv> region_env = env.region_env;
  const std::shared_ptr<const gc::NormalGcEnv> normal_gc_env = env.normal_gc_env;
  ASSERT_NE(region_env, nullptr);
  ASSERT_NE(normal_gc_env, nullptr);
  EXPECT_EQ(region::DefaultRegionEnv(), region_env);
  EXPECT_EQ(gc::DefaultNormalGcEnv(), normal_gc_env);
  EXPECT_EQ(region_env->copy_pull().stubs, &QuarNode::GetServer().cluster()->slot_server_stubs());

  ASSERT_EQ(QuarNode::GetServer().Start().Code(), 0);
  EXPECT_EQ(region::WorkerScheduler(), env.scheduler);
  ASSERT_NE(env.control_env, nullptr);
  EXPECT_EQ(region::GetControlEnv(), env.control_env);
  EXPECT_EQ(gc::GetGcJobEnv()->Slots().get(), QuarNode::GetServer().slot_service());
  // Everything below the node is handed the node's timer and executors.
  auto same = [&](const executor::Threads& t) {
    return t.timer == threads.timer && t.general == threads.general && t.slot_flusher == threads.slot_flusher &&
           t.slot_writer == threads.slot_writer && t.slot_writers == threads.slot_writers && t.copy == threads.copy &&
           t.capacity == threads.capacity && t.snapshot == threads.snapshot && t.slot_io == threads.slot_io;
  };
  EXPECT_TRUE(same(env.control_env->threads));
  EXPECT_TRUE(same(env.control_env->index_options.threads));
  EXPECT_TRUE(same(QuarNode::GetServer().slot_service()->threads()));
  EXPECT_EQ(gc::GetGcJobEnv()->executor, threads.general);
  EXPECT_EQ(gc::GetGcJobEnv()->flusher, threads.slot_flusher);
  EXPECT_EQ(gc::GetGcJobEnv()->timer, threads.timer);
  EXPECT_EQ(migration::GetMigrationTimer(), threads.timer);
  EXPECT_EQ(migration::GetMigrationExecutor(), threads.general);
  EXPECT_EQ(migration::GetMigrationSlotFlusher(), threads.slot_flusher);
  {
    FakeServices& f = FakeServices::Get();
    std::lock_guard<std::mutex> l(f.mu);
    EXPECT_EQ(f.chunk_factory_installs, 1);
  }
  // What outlives the scheduler holds it only through the node's cell and
  // the migration jobs' view, both cleared before it is deleted.
  const std::shared_ptr<const scheduler::SchedulerCell> handed = QuarNode::GetServer().handed_scheduler();
  EXPECT_EQ(scheduler::Load(handed), env.scheduler);
  ASSERT_NE(migration::GetMigrationServer(), nullptr);
  EXPECT_EQ(migration::GetMigrationServer()->scheduler, env.scheduler);
  QuarNode::GetServer().Stop();
  EXPECT_EQ(env.control_env, nullptr);
  QuarNode::DestroyServer();
  EXPECT_EQ(region::WorkerScheduler(), nullptr);
  EXPECT_EQ(wal::WorkerScheduler(), nullptr);
  EXPECT_EQ(scheduler::Load(handed), nullptr);
  std::shared_ptr<const migration::MigrationServer> migration = migration::GetMigrationServer();
  EXPECT_TRUE(migration == nullptr || migration->scheduler == nullptr);
  EXPECT_FALSE(migration::ScheduleOnWorker(0, [] {}));
  // Nor the timer and executors: what stays installed or held refuses.
  EXPECT_EQ(migration::GetMigrationTimer(), nullptr);
  EXPECT_EQ(migration::GetMigrationExecutor(), nullptr);
  EXPECT_EQ(gc::GetGcJobEnv()->timer, nullptr);
  EXPECT_FALSE(gc::GetGcJobEnv()->Execute([] {}));
  EXPECT_FALSE(region_env->run_after(1, [] {}));
  EXPECT_FALSE(region_env->run_general([] {}));
  EXPECT_FALSE(normal_gc_env->post([] {}));
  // Regions made later take the built-in environments; one still held
  // finds no cluster rather than a deleted one.
  EXPECT_NE(region::DefaultRegionEnv(), region_env);
  EXPECT_NE(gc::DefaultNormalGcEnv(), normal_gc_env);
  const int not_initialized = common::Error(error::kErrorKvNotInitialized).Code();
  EXPECT_EQ(region_env->copy_pull().stubs, nullptr);
  std::optional<int> version_code;
  region_env->query_region_version(7, [&](common::Error err, int64_t) { version_code = err.Code(); });
  EXPECT_EQ(version_code, not_initialized);
  EXPECT_EQ(normal_gc_env->start_gc(1, 2, 7, slotserverpb::kNormal, "").Code(), not_initialized);
}

// A full-cache setting the pools cannot take fails the start before the
// slots open and the data door listens.
TEST_F(QuarNodeLifecycle, BadFullCacheSettingFailsTheStart) {
  Prepare("127.0.0.1/24", true, "qn_full_cache_rs_region_num = 65535\n");
  test::LogCapture capture;
  QuarNode::InitServer({"quarnode.t", {}});
  const common::Error err = QuarNode::GetServer().Start();
  EXPECT_EQ(err.Code(), -22);
  EXPECT_NE(std::string(err.Message()).find("qn_full_cache_rs_region_num"), std::string::npos) << err.Message();
  EXPECT_LT(test::IndexOf(CallLog::Get().Calls(), "network.ServerStart"), 0);
  EXPECT_EQ(lbapage_cache::FullCacheResource::GetInstance()->director(), nullptr);
  QuarNode::DestroyServer();
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 4, "qn_full_cache_rs_region_num = 65535")) << log;
  EXPECT_TRUE(test::Steps(log, {"started."}).empty()) << log;
}

TEST_F(QuarNodeLifecycle, SecondInitKeepsTheFirstAndSignalsOnlyMark) {
  Prepare("127.0.0.1/24", true);
  QuarNode::InitServer({"quarnode.a", {}});
  QuarNode::InitServer({"quarnode.b", {}});
  EXPECT_EQ(QuarNode::GetServer().name(), "quarnode.a");
  EXPECT_EQ(Conf::GetConf()->SectionName(), "quarnode.a");
  // The RPC layer's lines go to the server log.
  EXPECT_EQ(common::rpc::logging::GetLogSink(), common::brpcutil::TolmLogSink<network_logger>::GetInstance());
  // A signal only marks the process as stopping.
  EXPECT_FALSE(QuarNode::IsStopped());
  raise(SIGTERM);
  EXPECT_TRUE(QuarNode::IsStopped());
  raise(SIGINT);
  EXPECT_EQ(QuarNode::GetServer().name(), "quarnode.a");
  EXPECT_NE(QuarNode::GetServer().space_cache(), nullptr);
  QuarNode::DestroyServer();
  QuarNode::DestroyServer();  // without a server it only sets the flag
  EXPECT_TRUE(QuarNode::IsStopped());
}

// The slot stream answers the master from the server's own slot service,
// and with nothing once the server stops.
TEST_F(QuarNodeLifecycle, SlotStreamSeesTheServer) {
  Prepare("127.0.0.1/24", true);
  QuarNode::InitServer({"quarnode.t", {}});
  test::SlotTables::AddSlot(*QuarNode::GetServer().slot_service(), 3, std::nullopt);
  const std::vector<slotmasterpb::SlotStatus> statuses = CollectSlotStatus({3, 4});
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].slot_sn(), 3);
  EXPECT_FALSE(IsServerStopping());
  raise(SIGTERM);
  EXPECT_TRUE(IsServerStopping());
  EXPECT_TRUE(CollectSlotStatus().empty());
  QuarNode::DestroyServer();
}

// A server made after another one went starts afresh: unstopped, with
// executors, workers and full-cache pools made from its own settings; and
// its teardown leaves no thread the first one's did not.
TEST_F(QuarNodeLifecycle, ASecondServerStartsAfreshAndLeavesNothing) {
  int threads_after_first = -1;
  for (const int n : {3, 2}) {
    SCOPED_TRACE(n);
    Prepare("127.0.0.1/24", true,
            "qn_slot_write_worker = " + std::to_string(n) + "\nqn_full_cache_rs_slot_pool_num = " + std::to_string(n) +
                "\n");
    QuarNode::InitServer({"quarnode.t", {}});
    EXPECT_FALSE(QuarNode::IsStopped());
    EXPECT_EQ(executor::GetSlotWriterCount(), n);
    ASSERT_EQ(QuarNode::GetServer().Start().Code(), 0);
    const lbapage_cache::ResourceDirector* director = lbapage_cache::FullCacheResource::GetInstance()->director();
    ASSERT_NE(director, nullptr);
    EXPECT_EQ(director->mem_pool_builder()->LoadedSlotFullCacheNum(), static_cast<size_t>(n));
    std::promise<void> ran;
    ASSERT_TRUE(timer::GetTimer()->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now(),
                                               [&] { ran.set_value(); }) != 0);
    ran.get_future().get();
    // As the program ends: a signal, then the stops and the teardown.
    raise(SIGTERM);
    EXPECT_TRUE(QuarNode::IsStopped());
    QuarNode::GetServer().Stop();
    QuarNode::GetServer().Stop();
    QuarNode::DestroyServer();
    EXPECT_EQ(scheduler::GetScheduler(), nullptr);
    EXPECT_EQ(timer::GetTimer(), nullptr);
    EXPECT_EQ(executor::GetExecutor(), nullptr);
    EXPECT_EQ(executor::GetSlotWriter(), nullptr);
    EXPECT_EQ(lbapage_cache::FullCacheResource::GetInstance()->director(), nullptr);
    if (threads_after_first < 0) {
      threads_after_first = SettledThreadCount();
    } else {
      EXPECT_LE(SettledThreadCount(), threads_after_first);
    }
  }
}

TEST_F(QuarNodeLifecycle, NoServerAfterDestroy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        Prepare("127.0.0.1/24", true);
        QuarNode::InitServer({"quarnode.t", {}});
        QuarNode::DestroyServer();
        QuarNode::GetServer();
      },
      "`s_quarnode' failed at quarnode.cc");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
