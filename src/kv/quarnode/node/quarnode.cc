#include "kv/quarnode/node/quarnode.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/affinity_list.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/brpcutil/tolm_log_sink.h"
#include "common/rpc/log_sink.h"
#include "common/shared_spin_lock.h"
#include "kv/communal/chunk/storechunk.h"
#include "kv/quarnode/cache/full_cache_resource.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/cluster/masterstreamhandler.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/message/io_message.h"
#include "kv/quarnode/message/message_routine.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/perf_report/report.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/scheduler/chunk_routine.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/wal/wal.h"
#include "kv/tolmdb/fs/fs.h"
#include "kv/tolmdb/fs/localfs.h"
#include "network/transport/select/data_transports.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

constexpr uint32_t kNoLocalAddress = 0xFFFFFFFFu;
constexpr std::chrono::milliseconds kStreamDrainLimit{10000};

// The stopped flag of the server object's life: cleared when InitServer
// makes a server object, set by a signal, Stop, Shutdown and DestroyServer.
// Written by the signal handler: it must be lock-free.
std::atomic<bool> s_stopped{false};
static_assert(std::atomic<bool>::is_always_lock_free);

common::SharedSpinLock s_lock;
std::unique_ptr<QuarNode> s_quarnode GUARDED_BY(s_lock);

// SIGINT and SIGTERM only mark the process as stopping; the orderly stop
// comes from the main loop.
lbapage_cache::FullCacheOptions MakeFullCacheOptions(const Conf& conf) {
  lbapage_cache::FullCacheOptions options;
  options.cache_type = conf.qn_slot_index_cache_type;
  options.ck_deduplication = conf.qn_slot_full_cache_type_ckdeduplication;
  options.dont_dump = conf.qn_slot_full_cache_dont_dump;
  options.region_num = conf.qn_full_cache_rs_region_num;
  options.table_cap = conf.qn_full_cache_rs_table_cap;
  options.slot_pool_num = conf.qn_full_cache_rs_slot_pool_num;
  options.slot_region_reserve = conf.qn_slot_full_cache_rs_region_num;
  options.slot_table_reserve = conf.qn_slot_full_cache_rs_table_num;
  return options;
}

void SignalHandler(int signo) {
  if (signo == SIGINT || signo == SIGTERM) s_stopped.store(true, std::memory_order_relaxed);
}

// Slot databases a memory-store start finds are an earlier process's, whose
// chunks ended with it: their regions answer the loss, never zeros.
void WarnOfEarlierMemoryDatabases() {
  std::error_code ec;
  std::vector<std::string> pools;
  for (const auto& entry : std::filesystem::directory_iterator(db::LocalFs::kRoot, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pool-", 0) == 0) pools.push_back(name);
  }
  if (pools.empty()) return;
  std::sort(pools.begin(), pools.end());
  TLOG_WARN(slot_logger,
            "memory store: {} holds slot databases of an earlier process ({}): the chunks their regions name ended "
            "with it, so those regions answer -13192 (chunk lost) until deleted; this start's chunks never take "
            "their ids.",
            db::LocalFs::kRoot, fmt::join(pools, ", "));
}

// The workers started are not always the ones asked for: say so, with why.
void LogWorkerCount(long io_threads, int workers) {
  const unsigned hw = scheduler::Scheduler::HardwareThreads();
  if (io_threads == workers) {
    TLOG_INFO(slot_logger, "{} I/O workers (qn_io_threads).", workers);
  } else if (static_cast<int32_t>(io_threads) <= 0) {
    TLOG_WARN(slot_logger, "qn_io_threads = {}: {} I/O workers, the automatic count for the {} CPUs it may run on.",
              io_threads, workers, hw);
  } else {
    TLOG_WARN(slot_logger,
              "qn_io_threads = {}: {} I/O workers, at most half of the {} CPUs it may run on (2 at least).", io_threads,
              workers, hw);
  }
}

}  // namespace

QuarNode::QuarNode() = default;

void QuarNode::InitServer(const ServerInitOptions& options) {
  common::MutexLock l(s_lock);
  if (s_quarnode) return;
  // A server made after another one went starts unstopped.
  s_stopped.store(false, std::memory_order_relaxed);
  s_quarnode.reset(new QuarNode);
  s_quarnode->Initialize(options);
}

QuarNode& QuarNode::GetServer() {
  s_lock.lock_shared();
  TOLM_ASSERT(s_quarnode);
  QuarNode* server = s_quarnode.get();
  s_lock.unlock_shared();
  return *server;
}

bool QuarNode::IsStopped() { return s_stopped.load(std::memory_order_relaxed); }

void QuarNode::DestroyServer() {
  s_stopped = true;
  s_lock.lock_shared();
  if (s_quarnode) s_quarnode->Shutdown();
  s_lock.unlock_shared();

  common::MutexLock l(s_lock);
  if (s_quarnode) {
    s_quarnode.reset();
    TLOG_INFO(slot_logger, "quarnode pointer destructed.");
  }
}

void QuarNode::Initialize(const ServerInitOptions& options) {
  // The program's parts come first, as before anything of the server: the
  // cluster client made below takes its GC from the makers.
  env_.stream_fs = options.parts.stream_fs;
  env_.gc_makers = options.parts.gc_makers;
  env_.chunk_client = &communal::chunk::InstallStoreChunkFactory;
  env_.data_transports = &network::transport::InstallDataTransports;
  if (env_.stream_fs) env_.stream_fs();
  if (env_.gc_makers.manager || env_.gc_makers.idle) gc::InstallGcMakers(env_.gc_makers);
  signal(SIGINT, &SignalHandler);
  signal(SIGTERM, &SignalHandler);
  TOLM_ASSERT(!scheduler::GetScheduler());
  name_ = options.name;

  Conf::InitConf(name_);
  std::shared_ptr<Conf> conf = Conf::GetConf();
  env_.options = conf;
  meta_runtime::SetConfSource([](unsigned ms) { return std::shared_ptr<const Configs>(Conf::LazyGetConf(ms)); });
  common::affinity_list::InitCPUs(conf->qn_cpu_set);
  common::affinity_list::SetProcessAffinity();
  address_ = conf->cntl_addr;
  start_time_ = std::chrono::system_clock::now();
  TLOG_INFO(slot_logger, "node: {}, ip: {}, epoch: {}.", name_, address_.as_str(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(start_time_.time_since_epoch()).count());

  // The RPC layer's lines go to the server log from its very start.
  common::rpc::logging::SetLogSink(common::brpcutil::TolmLogSink<network_logger>::GetInstance());
  common::rpc::GlobalInitializeOrDie();

  // Everything below is configured from this one snapshot. A pool without
  // threads would end the start at an assertion that names no key.
  if (const std::vector<std::string> problems = executor::SizeProblems(*conf); !problems.empty()) {
    std::string text = "configuration refused:";
    for (const std::string& p : problems) {
      TLOG_FATAL(slot_logger, "configuration refused: {}", p);
      text += "\n  " + p;
    }
    throw ConfigRefused(text);
  }
  // Taken as the pools take them, and said once: a count of 0 is likely a slip.
  for (const executor::SizeFallback& f : executor::SizeFallbacks(*conf, std::thread::hardware_concurrency())) {
    if (f.fallback) {
      TLOG_WARN(slot_logger, "configuration: {}", f.text);
    } else {
      TLOG_INFO(slot_logger, "configuration: {}", f.text);
    }
  }
  executor::InitializeExecutor(executor::ComputeExecutorSizes(*conf, std::thread::hardware_concurrency()));
  timer::InitializeTimer(executor::GetExecutor());
  scheduler::SchedulerOptions scheduler_options;
  scheduler_options.io_threads = conf->qn_io_threads;
  scheduler_options.queue_depth = conf->qn_io_queue_depth;
  scheduler::InitializeScheduler(scheduler_options);
  LogWorkerCount(conf->qn_io_threads, scheduler::GetScheduler()->WorkerCount());
  env_.threads.timer = timer::GetTimer();
  env_.threads.general = executor::GetExecutor();
  env_.threads.slot_flusher = executor::GetSlotFlusher();
  env_.threads.copy = executor::GetCopyExecutor();
  env_.threads.capacity = executor::GetCapacityExecutor();
  env_.threads.snapshot = executor::GetSnapshotExecutor();
  env_.threads.slot_io = executor::GetSlotIOExecutor();
  env_.threads.slot_writer = executor::GetSlotWriter();
  env_.threads.slot_writers = executor::GetSlotWriterCount();
  threads_ = std::make_shared<const executor::Threads>(env_.threads);
  handed_threads_ = std::make_shared<executor::ThreadsCell>(threads_.get());
  env_.scheduler = scheduler::GetScheduler();
  // The logs post back to their workers through it until the shutdown.
  wal::SetWorkerScheduler(env_.scheduler);
  // What outlives the scheduler reads it through one cell the shutdown clears.
  handed_scheduler_ = std::make_shared<scheduler::SchedulerCell>(env_.scheduler);

  // The slot databases live on the space's meta pool and file system, as the
  // master last configured them; until it has, no slot database can open.
  space_cache_ = std::make_shared<SpaceCache>();
  space_cache_->set_scheduler(handed_scheduler_);
  space_cache_->set_threads(handed_threads_);
  std::weak_ptr<SpaceCache> space = space_cache_;
  meta_service_ = std::make_shared<MetaService>([space]() {
    MetaSpace where;
    if (std::shared_ptr<SpaceCache> cache = space.lock()) {
      const slotmasterpb::SpaceConfig config = cache->space_config();
      where.meta_pool_id = config.meta_pool_id();
      where.meta_fs = config.meta_fs();
    }
    return where;
  });
  slot_service_ = std::make_shared<SlotService>();
  cluster_ = std::make_unique<Cluster>();
  cluster_->set_scheduler(handed_scheduler_);
  cluster_->set_timer(env_.threads.timer);
  cluster_->set_space_cache(space_cache_);
  // The cluster goes before the slot service in every teardown.
  cluster_->set_slot_service(slot_service_);
  // The idle-GC loops read their keys from the configuration as they run.
  // What GC jobs reach: the slot service while it lives, and the cluster
  // client's idle-GC and GC-record calls until the server stops.
  gc::GcJobEnv& gc_env = env_.gc_job_env;
  gc_env.slots = slot_service_;
  gc_env.is_stopped = &QuarNode::IsStopped;
  gc_env.executor = env_.threads.general;
  gc_env.flusher = env_.threads.slot_flusher;
  gc_env.timer = env_.threads.timer;
  Cluster* cluster = cluster_.get();
  gc_env.schedule_next_idle_gc = [cluster] {
    if (!QuarNode::IsStopped()) cluster->ScheduleNextIdleGc();
  };
  gc_env.del_gc_info = [cluster](const std::vector<int64_t>& regions) {
    if (!QuarNode::IsStopped()) cluster->DelGcInfo(regions);
  };
  gc::SetGcJobEnv(gc_env);
  // What the slot stream answers the master from.
  std::weak_ptr<SlotService> stream_slots = slot_service_;
  auto stream_server = std::make_shared<StreamServer>();
  stream_server->is_stopped = &QuarNode::IsStopped;
  stream_server->slot_service = [stream_slots] { return stream_slots.lock(); };
  SetStreamServer(std::move(stream_server));
  // What the slot migration jobs reach beside the slot service.
  auto migration_server = std::make_shared<migration::MigrationServer>();
  migration_server->report_slot_status = [cluster](int32_t slot, SlotStatus_State state) {
    if (QuarNode::IsStopped()) return common::Error(error::kErrorKvShutdown);
    return cluster->ReportSlotStatus(slot, state);
  };
  std::weak_ptr<SpaceCache> migration_space = space_cache_;
  migration_server->space_config = [migration_space] {
    std::shared_ptr<SpaceCache> space = migration_space.lock();
    return space ? space->space_config() : slotmasterpb::SpaceConfig();
  };
  migration_server->scheduler = env_.scheduler;
  migration_server->timer = env_.threads.timer;
  migration_server->executor = env_.threads.general;
  migration_server->slot_flusher = env_.threads.slot_flusher;
  migration::SetMigrationServer(std::move(migration_server));
  InstallRegionEnvs(*conf);
}

void QuarNode::InstallRegionEnvs(const Conf& conf) {
  handed_cluster_ = std::make_shared<std::atomic<Cluster*>>(cluster_.get());
  std::shared_ptr<const std::atomic<Cluster*>> cell = handed_cluster_;
  auto cluster = [cell] { return cell->load(std::memory_order_acquire); };
  // Regions made from here on take the server's space capacity and start
  // their normal GC jobs through its cluster membership.
  auto gc_env = std::make_shared<gc::NormalGcEnv>(gc::NormalGcEnv::Builtin(handed_threads_));
  std::weak_ptr<SpaceCache> space = space_cache_;
  gc_env->space_capacity = [space](gc::SpaceCapacity* out) {
    const std::shared_ptr<SpaceCache> cache = space.lock();
    return cache != nullptr && gc::ReadSpaceCapacity(*cache, out);
  };
  gc_env->start_gc = [cluster](int32_t pool_id, int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                               const std::string& gc_host) {
    Cluster* c = cluster();
    if (c == nullptr) return common::Error(error::kErrorKvNotInitialized);
    return c->StartGc(pool_id, slot_sn, region_sn, level, gc_host);
  };
  env_.normal_gc_env = gc_env;
  gc::SetDefaultNormalGcEnv(std::move(gc_env));
  // They ask the cluster membership for their version when a write is too
  // far ahead of it, pull the index of a version copy and read a clone
  // source's LBAs through its peer stubs from servers inside cluster_network.
  auto region_env = std::make_shared<region::RegionEnv>(region::RegionEnv::Builtin(handed_threads_));
  region_env->query_region_version = [cluster](int64_t region_sn, region::RegionEnv::VersionReply reply) {
    Cluster* c = cluster();
    if (c == nullptr) {
      reply(common::Error(error::kErrorKvNotInitialized), 0);
      return;
    }
    c->QueryRegionVersion(region_sn, reply);
  };
  region_env->copy_pull = [cluster] {
    region::CopyPullSettings pull;
    const std::shared_ptr<Conf> live = Conf::GetConf();
    const Conf& c = live ? *live : Conf::Defaults();
    pull.read_limit = c.qn_slot_copy_index_per_num;
    pull.call.trust.cluster_network = c.cluster_network;
    if (Cluster* peers = cluster()) pull.stubs = &peers->slot_server_stubs();
    return pull;
  };
  region_env->read_remote_index_lba = ClusterIndexLbaReader(cluster, conf.cluster_network);
  env_.region_env = region_env;
  region::SetDefaultRegionEnv(std::move(region_env));
}

common::Error QuarNode::Start() {
  const std::shared_ptr<Conf> conf = Conf::GetConf();  // held for the whole start
  if (common::GetSubnetIP(conf->cluster_network, kNoLocalAddress) == kNoLocalAddress) {
    TLOG_FATAL(slot_logger, "failed to get local network address from cluster subnet: '{}'", conf->cluster_network);
    return common::Error(error::kErrorNetworkIpAddr);
  }

  common::Error err = executor::StartExecutor();
  if (err.Code() != 0) return err;

  const executor::Threads& threads = env_.threads;
  TOLM_ASSERT(threads.timer);
  int rc = threads.timer->Start();
  if (rc != 0) return common::Error(rc);
  // The slot databases flush and schedule on the server's threads.
  meta_runtime::UseExecutors(threads.general, threads.slot_flusher, threads.timer);

  scheduler::Scheduler* scheduler = env_.scheduler;
  TOLM_ASSERT(scheduler);
  const int workers = scheduler->WorkerCount();
  perf::ThreadCounters::InitBuckets(workers);

  IoMessageOptions io_options = MakeIoMessageOptions(*conf);
  io_options.install_transports = env_.data_transports;
  io_options.install_chunk_client = env_.chunk_client;
  io_options.workers = handed_scheduler_;
  io_message_ = std::make_unique<IoMessage>(std::move(io_options));
  rc = io_message_->Initialize(static_cast<unsigned>(workers));
  if (rc != 0) return common::Error(rc);

  IoMessage* io_message = io_message_.get();
  scheduler->AddRoutineFactor([io_message] { return std::make_unique<MessageRoutine>(io_message); });
  scheduler->AddRoutineFactor([] { return std::make_unique<ChunkRoutine>(); });
  err = scheduler->Start();
  if (err.Code() != 0) return err;

  err = lbapage_cache::FullCacheResource::GetInstance()->InitResource(MakeFullCacheOptions(*conf), threads.timer);
  if (!err.ok()) return err;
  // The stream file system's client waits for its fs master; a stop asked
  // meanwhile ends the start. Without its databases otherwise the server
  // cannot serve a slot: end the process.
  const int fs_rc = db::FS::GlobalInit(*conf, Env::get_env()->memstore ? 1 : 0, &QuarNode::IsStopped);
  if (fs_rc != 0 && IsStopped()) return common::Error(error::kErrorKvShutdown);
  TOLM_CHECK_EQ(fs_rc, 0);
  if (Env::get_env()->memstore) WarnOfEarlierMemoryDatabases();

  err = meta_service_->Open();
  if (err.Code() != 0) return err;

  SlotService::OpenOptions options;
  options.meta_service = meta_service_.get();
  options.scheduler = scheduler;
  options.threads = threads;
  Cluster* cluster = cluster_.get();
  options.report_state = [cluster](int32_t slot, SlotStatus_State state) {
    (void)cluster->ReportSlotStatus(slot, state);
  };
  options.drop_gc_info = [cluster](const std::vector<int64_t>& regions) { cluster->DelGcInfo(regions); };
  // A freshly opened slot's stored GC records; a failed read leaves the GC
  // manager to find them later.
  options.load_gc_info = [cluster](int32_t slot) { (void)cluster->GetGcInfoFromDb(1, slot); };
  options.space_cache = space_cache_.get();
  // The master may push slots before the first keep-alive brought the space
  // configuration, and with it the meta pool of the slot databases.
  options.space_config_wait = SlotService::kSpaceConfigWait;
  // A restart within the fs lease finds the databases' locks still held by
  // the earlier process's fs client until the fs master expires it.
  options.lock_wait.limit = ReadSlotLockWait();
  options.worker_sub_queues = [] { return ListWorkerSubQueue(); };
  options.slot_db = SlotDBOptions::FromConf(*conf);
  // The slot service makes its regions with the default options.
  auto region_options = std::make_shared<region::RegionOptions>(region::RegionOptions::FromConf(*conf));
  region_options->scheduler = scheduler;
  region::SetDefaultRegionOptions(std::move(region_options));
  slot_service_->Open(options);
  InstallControlEnv(*conf);

  rc = io_message_->Start(slot_service_.get());
  if (rc != 0) return common::Error(rc);

  perf::ReportOptions report = perf::ServerReportOptions(handed_scheduler_, handed_threads_);
  report.slots = slot_service_.get();
  report.report_perf = [cluster](const slotmasterpb::ReportPerformanceRequest& r) { return cluster->ReportPerf(r); };
  report.report_conn = [cluster](const slotmasterpb::ReportConnectionsRequest& r) { return cluster->ReportConn(r); };
  perf::StartReport(std::move(report));
  TLOG_INFO(slot_logger, "started.");
  return common::Error::NoError();
}

void QuarNode::InstallControlEnv(const Conf& conf) {
  // Region control reaches the slot databases, the data pools and GC through
  // the server's objects.
  auto env = std::make_shared<region::ControlEnv>(region::ControlEnv::Builtin(env_.threads));
  std::weak_ptr<SlotService> slots = slot_service_;
  env->get_slot_db = [slots](int32_t slot_sn, std::shared_ptr<SlotDB>* db) {
    std::shared_ptr<SlotService> s = slots.lock();
    return s ? s->GetSlotDB(slot_sn, db) : -error::kErrorSSSlotNotFound;
  };
  env->new_index_backend = [slots](int32_t slot_sn, int64_t region_sn) {
    std::shared_ptr<SlotService> s = slots.lock();
    return s ? s->NewRegionIndexBackend(slot_sn, region_sn) : std::unique_ptr<region::IndexBackend>();
  };
  std::weak_ptr<SpaceCache> space = space_cache_;
  env->select_data_pool = [space](uint64_t worker, std::function<void(int, const common::Error&)> callback) {
    std::shared_ptr<SpaceCache> s = space.lock();
    if (!s) return callback(0, common::Error(error::kErrorKvNotInitialized));
    s->SelectDataPool(static_cast<size_t>(worker), callback);
  };
  Cluster* cluster = cluster_.get();
  env->start_delete_gc = [cluster](int32_t slot_sn, int64_t region_sn) {
    (void)cluster->StartGc(1, slot_sn, region_sn, slotserverpb::kDelete, std::string());
  };
  // A loaded region takes the master's version once, with the deadline of
  // a write's master query.
  if (env_.region_env) env->query_region_version = env_.region_env->query_region_version;
  env->master_query_deadline_ms = region::RegionOptions::FromConf(conf).master_query_deadline_ms;
  env->space_cache = space_cache_.get();
  env->index_options = region::RegionIndexOptions::FromConf(conf);
  env->index_options.threads = env_.threads;
  env_.control_env = env;
  region::SetControlEnv(std::move(env));
}

common::Error QuarNode::JoinCluster() {
  TOLM_ASSERT(cluster_);
  cluster_->set_meta_service(meta_service_.get());
  // The master client's fixed settings, from the snapshot published now.
  const std::shared_ptr<Conf> conf = Conf::GetConf();
  return cluster_->Open(MasterCluster::MakeOptions(conf.get(), std::string(name_)));
}

void QuarNode::Stop() {
  TLOG_INFO(slot_logger, "stopping...");
  s_stopped = true;
  perf::StopReport();
  if (io_message_) io_message_->Stop();
  if (slot_service_) slot_service_->Close();
  region::SetControlEnv(nullptr);
  env_.control_env.reset();
  region::SetDefaultRegionOptions(nullptr);
  if (meta_service_) meta_service_->Close();
  if (cluster_) cluster_->Close();
  scheduler::StopScheduler();
  timer::StopTimer();
  executor::StopExecutor();
  TLOG_INFO(slot_logger, "stopped.");
}

void QuarNode::Shutdown() {
  s_stopped = true;
  // The stop closed the slot stream, but a batch of the master's pushes that
  // began before it may still run on an RPC thread and reach the slots, the
  // executors and the cluster: let it end before they go, or it runs on
  // into the process exit.
  if (!MasterStreamHandler::WaitAllDeleted(kStreamDrainLimit)) {
    TLOG_ERROR(slot_logger, "a slot stream still runs after {} ms", kStreamDrainLimit.count());
  }
  scheduler::JoinScheduler();
  TLOG_INFO(slot_logger, "scheduler joined.");
  timer::JoinTimer();
  TLOG_INFO(slot_logger, "timer joined.");
  executor::JoinExecutor();
  TLOG_INFO(slot_logger, "executor joined.");
  // The slot databases must not post to threads that are about to go.
  meta_runtime::SetGeneralExecutor(nullptr);
  meta_runtime::SetSlotFlusher(nullptr);
  meta_runtime::SetTimer(nullptr);
  // Nothing may post to the workers through a seam once they are gone (a
  // failed start left the region options installed).
  region::SetDefaultRegionOptions(nullptr);
  wal::SetWorkerScheduler(nullptr);
  ForgetScheduler();
  ForgetThreads();
  // Regions made later take the built-in environments; those still held
  // find no cluster.
  if (handed_cluster_) handed_cluster_->store(nullptr, std::memory_order_release);
  region::SetDefaultRegionEnv(nullptr);
  gc::SetDefaultNormalGcEnv(nullptr);
  env_.region_env.reset();
  env_.normal_gc_env.reset();
  env_.scheduler = nullptr;
  env_.threads = executor::Threads();
  scheduler::ShutdownScheduler();
  TLOG_INFO(slot_logger, "scheduler shutdown.");
  timer::ShutdownTimer();
  TLOG_INFO(slot_logger, "timer shutdown.");
  executor::ShutdownExecutor();
  TLOG_INFO(slot_logger, "executor shutdown.");
  db::FS::GlobalShut();
  TLOG_INFO(slot_logger, "fs shutdown.");
  perf::ThreadCounters::DestroyBuckets();
  TLOG_INFO(slot_logger, "thread counters destroied.");
  // Its cycles ran on the timer, the workers and the executors, all gone.
  perf::ReleaseReport();
  io_message_.reset();
  TLOG_INFO(slot_logger, "io message destructed.");
  cluster_.reset();
  TLOG_INFO(slot_logger, "cluster destructed.");
  slot_service_.reset();
  TLOG_INFO(slot_logger, "slot service destructed.");
  meta_service_.reset();
  TLOG_INFO(slot_logger, "meta service destructed.");
  // The slots gave their cache resources back and the timer of the cache's
  // passes is gone: a later server loads its own pools.
  lbapage_cache::FullCacheResource::GetInstance()->Reset();
  TLOG_INFO(slot_logger, "full cache released.");
}

void QuarNode::ForgetScheduler() {
  // The cluster client, the space cache, the reports and the data door live
  // on past the scheduler, and the migration jobs' view stays installed.
  if (handed_scheduler_) handed_scheduler_->store(nullptr, std::memory_order_release);
  if (std::shared_ptr<const migration::MigrationServer> server = migration::GetMigrationServer();
      server && server->scheduler != nullptr) {
    auto without = std::make_shared<migration::MigrationServer>(*server);
    without->scheduler = nullptr;
    migration::SetMigrationServer(std::move(without));
  }
}

void QuarNode::ForgetThreads() {
  if (handed_threads_) handed_threads_->store(nullptr, std::memory_order_release);
  // GC jobs and the migration jobs' view stay installed past the executors.
  gc::GcJobEnv without = env_.gc_job_env;
  without.executor = nullptr;
  without.flusher = nullptr;
  without.timer = nullptr;
  gc::SetGcJobEnv(without);
  if (std::shared_ptr<const migration::MigrationServer> server = migration::GetMigrationServer(); server) {
    auto bare = std::make_shared<migration::MigrationServer>(*server);
    bare->timer = nullptr;
    bare->executor = nullptr;
    bare->slot_flusher = nullptr;
    migration::SetMigrationServer(std::move(bare));
  }
}

QuarNode::~QuarNode() {
  s_stopped = true;
  io_message_.reset();
  cluster_.reset();
  space_cache_.reset();
  slot_service_.reset();
  meta_service_.reset();
  name_.clear();
}

}  // namespace zelbo::tolm::kv::qn
