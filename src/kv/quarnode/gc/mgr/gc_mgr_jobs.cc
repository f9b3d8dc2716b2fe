// The GC manager's starts: the GC server the master names, then the region
// version from the master, the region's check info and the job on that GC
// server; and the regions' GC records.

#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/server_address.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/gc/gc_db.h"
#include "kv/quarnode/gc/mgr/gc_mgr.h"
#include "kv/quarnode/gc/mgr/gc_server_reach.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/slot/slot_state.h"
#include "slotdbpb.pb.h"
#include "slotmasterrpc.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

constexpr int64_t kRetryMinMs = 10;
constexpr int64_t kRetryMaxMs = 60000;

// Uniform in [lo, hi] from a per-thread generator seeded once.
int64_t UniformMs(int64_t lo, int64_t hi) {
  static common::Mutex device_mu;
  static std::random_device device GUARDED_BY(device_mu);
  thread_local std::mt19937 gen = [] {
    common::MutexLock l(device_mu);
    return std::mt19937(device());
  }();
  return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
}

int64_t RetryDelayMs() { return UniformMs(kRetryMinMs, kRetryMaxMs); }

// The wait before the n-th (from 1) new try of a refused job: the upper half
// of 1 s doubled n - 1 times, at most 60 s, so that regions refused together
// do not all come back at once.
int64_t RefusedJobDelayMs(int n) {
  int64_t top = 1000;
  for (int i = 1; i < n && top < kRetryMaxMs; ++i) top *= 2;
  top = std::min(top, kRetryMaxMs);
  return UniformMs(std::max(kRetryMinMs, top / 2), top);
}

// Only a ready slot takes a job's index and record changes: one read-only
// (moving away, its database frozen first), closing or still opening refuses
// them, and a version raised for such a job would only send every writer to
// the master again.
bool SlotTakesGc(const SlotService& slots, int32_t slot_sn, int64_t region_sn, const char* step) {
  std::shared_ptr<Slot> slot;
  if (slots.GetSlot(slot_sn, &slot) != 0 || slot == nullptr) return false;
  const SlotStatus_State state = slot->state.load();
  const DBState db_state = slot->db->GetState();
  if (state == SlotStatus_State_READY && CheckSlotTakesWrites(state, db_state) == 0) return true;
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "gc of region={} slot={} not started{}: slot state={}, db state={}", region_sn, slot_sn, step,
             slotmasterpb::SlotStatus_State_Name(static_cast<int>(state)), DBStateName(db_state));
  return false;
}

gcservicepb::JobLevel ToJobLevel(slotserverpb::GcLevel level) {
  switch (level) {
    case slotserverpb::kNormal:
      return gcservicepb::kJobLevelNormal;
    case slotserverpb::kIdle:
      return gcservicepb::kJobLevelIdle;
    case slotserverpb::kDeep:
      return gcservicepb::kJobLevelDeep;
    case slotserverpb::kDelete:
      return gcservicepb::kJobLevelDelete;
    case slotserverpb::kIdleBitmap:
      return gcservicepb::kJobLevelIdleBitmap;
    default:
      return gcservicepb::kJobLevelNormalBitmap;
  }
}

}  // namespace

// The manager's deferred steps hold this, never the manager alone: a step
// runs only while the manager is open, and closing waits for those running.
class GcSteps {
 public:
  // `step` run while the manager is open; after Close nothing runs.
  template <typename... Args, typename Step>
  static std::function<void(Args...)> Wrap(const std::shared_ptr<GcSteps>& steps, Step step) {
    return [steps, step = std::move(step)](Args... args) {
      if (!steps->Enter()) return;
      step(args...);
      steps->Leave();
    };
  }

  // Refuses later steps and waits for the running ones, but those of the
  // calling thread (a step that closes the manager itself).
  void CloseAndWait() {
    const auto own = static_cast<int>(std::count(Inside().begin(), Inside().end(), this));
    common::MutexLock l(mu_);
    closed_ = true;
    idle_.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return running_ <= own; });
  }

 private:
  // The steps this thread is inside (one may run another's callback
  // synchronously).
  static std::vector<const GcSteps*>& Inside() {
    thread_local std::vector<const GcSteps*> inside;
    return inside;
  }
  bool Enter() {
    common::MutexLock l(mu_);
    if (closed_) return false;
    ++running_;
    Inside().push_back(this);
    return true;
  }
  void Leave() {
    std::vector<const GcSteps*>& inside = Inside();
    inside.erase(std::find(inside.rbegin(), inside.rend(), this).base() - 1);
    common::MutexLock l(mu_);
    --running_;
    if (closed_) idle_.notify_all();
  }

  common::Mutex mu_;
  common::CondVar idle_;
  bool closed_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
};

GcMgr::GcMgr() : steps_(std::make_shared<GcSteps>()) {}
GcMgr::~GcMgr() { steps_->CloseAndWait(); }

void GcMgr::SetEnv(Env env) { env_ = std::move(env); }

std::shared_ptr<const GcJobEnv> GcMgr::Jobs() const {
  if (env_.jobs) return env_.jobs;
  std::shared_ptr<const GcJobEnv> global = GetGcJobEnv();
  return global ? global : std::make_shared<const GcJobEnv>();
}

common::Error GcMgr::Init(const std::string& local_addr, const std::string& server_name, MetaService* meta) {
  TOLM_ASSERT(meta != nullptr && "index_service");
  index_service_ = meta;
  uint16_t port = 0;
  const uint32_t ip = common::StrToInAddr(local_addr, &port);
  TOLM_ASSERT(ip != 0 && ip != INADDR_NONE);
  TOLM_ASSERT(port != 0 && "quarnode_port != 0");
  port_ = port;
  ip_ = ip;
  node_name_ = server_name;
  TLOG_INFO(slot_logger, "qn host:{},node name:{},quarnode ip:{},slot port:{}", local_addr, server_name, ip_, port_);
  return common::Error::NoError();
}

void GcMgr::Close() {
  steps_->CloseAndWait();
  std::multimap<int64_t, std::shared_ptr<GcClient>> clients;
  {
    common::MutexLock l(client_mutex_);
    clients.swap(clients_);
    closed_ = true;
  }
  // A job whose version was never raised must not go on.
  for (auto& [region_sn, client] : clients) client->stream_ctl()->AbortHeldTasks();
  clients.clear();
}

GcMgr::StartToken GcMgr::TrackStart(int64_t region_sn) {
  std::shared_ptr<Starts> starts = starts_;
  {
    common::MutexLock l(starts->mu);
    ++starts->by_region[region_sn];
  }
  return StartToken(static_cast<void*>(nullptr), [starts, region_sn](void*) {
    common::MutexLock l(starts->mu);
    auto it = starts->by_region.find(region_sn);
    if (it != starts->by_region.end() && --it->second <= 0) starts->by_region.erase(it);
  });
}

bool GcMgr::JobRuns(int64_t region_sn) {
  auto [first, last] = clients_.equal_range(region_sn);
  for (auto it = first; it != last; ++it) {
    if (it->second->GetStat() != 1 && !it->second->IsHeartbeatTimeout()) return true;
  }
  return false;
}

bool GcMgr::GcUnderWay(int64_t region_sn) {
  {
    common::MutexLock l(starts_->mu);
    if (starts_->by_region.count(region_sn) != 0) return true;
  }
  common::MutexLock l(client_mutex_);
  return JobRuns(region_sn);
}

const char* GcMgr::ClaimStart(int64_t region_sn, StartToken* token) {
  {
    common::MutexLock l(client_mutex_);
    if (JobRuns(region_sn)) return "its job runs";
    auto it = refused_.find(region_sn);
    if (it != refused_.end() && Jobs()->NowNs() < it->second.until_ns) return "its last job was refused";
  }
  {
    // Looked at and counted at once: of two starts at the same time, one goes.
    common::MutexLock l(starts_->mu);
    if (starts_->by_region.count(region_sn) != 0) return "a start of it is under way";
  }
  *token = TrackStart(region_sn);
  return nullptr;
}

void GcMgr::NextIdleRegion(slotserverpb::GcLevel level) {
  if (level != slotserverpb::kIdle && level != slotserverpb::kIdleBitmap) return;
  std::shared_ptr<const GcJobEnv> jobs = Jobs();
  (void)jobs->Execute([jobs] {
    if (jobs->schedule_next_idle_gc) jobs->schedule_next_idle_gc();
  });
}

common::Error GcMgr::StartGc(int /*pool_id*/, int slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                             const std::string& gc_host, bool force) {
  if (force) {
    TLOG_INFO(slot_logger, "retry start gc region={}, slot={}, level={}", region_sn, slot_sn, static_cast<int>(level));
  }
  StartToken token;
  if (level == slotserverpb::kDelete) {
    token = TrackStart(region_sn);
  } else if (const char* why = ClaimStart(region_sn, &token); why != nullptr) {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "gc of region={} slot={} not started: {}", region_sn, slot_sn, why);
    NextIdleRegion(level);
    return common::Error::NoError();
  }
  Launch(slot_sn, region_sn, level, gc_host, force, nullptr, std::move(token));
  return common::Error::NoError();
}

void GcMgr::Launch(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level, const std::string& endpoint,
                   bool retry, std::shared_ptr<const GcServer> server, StartToken token) {
  if (!Jobs()->Execute(GcSteps::Wrap<>(steps_, [this, slot_sn, region_sn, level, endpoint, retry, server, token] {
        Prepare(slot_sn, region_sn, level, endpoint, retry, server, token);
      }))) {
    TLOG_ERROR(slot_logger, "Execute failed,ret:{}", 0);
  }
}

common::Error GcMgr::FindGcServer(int64_t region_sn, GcServer* server) {
  common::Error err = env_.get_reap_node ? env_.get_reap_node(region_sn, &server->endpoint, &server->task_id)
                                         : common::Error(error::kErrorKvNotInitialized);
  if (err.ok()) {
    // "0.0.0.0:0": the master has no GC server for the region.
    uint16_t port = 0;
    const uint32_t ip = common::StrToInAddr(server->endpoint, &port);
    if (ip == 0 || port == 0) err = common::Error(error::kErrorKvInvalidParameters);
  }
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "Get gc host err={} endpoint={}", err.Code(), server->endpoint);
    return err;
  }
  err = env_.reach_gc_server ? env_.reach_gc_server(server->endpoint) : AskGcServer(server->endpoint, kReachTimeoutMs);
  NoteGcServerReach(server->endpoint, err);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "gc server {} of region={} cannot be reached: {}", server->endpoint, region_sn, err);
  }
  return err;
}

void GcMgr::Prepare(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level, const std::string& endpoint,
                    bool retry, std::shared_ptr<const GcServer> server, StartToken token) {
  std::shared_ptr<SlotService> slots = Jobs()->Slots();
  size_t worker = 0;
  if (slots == nullptr || !slots->GetSlotIoWorker(slot_sn, &worker)) return;
  if (!SlotTakesGc(*slots, slot_sn, region_sn, "")) {
    // The idle cycle's turn goes to the next region rather than waiting for
    // the cycle's watchdog.
    NextIdleRegion(level);
    return;
  }
  std::shared_ptr<region::Region> region;
  const int rc = slots->GetIoWorkerRegion(region_sn, slot_sn, worker, &region);
  if (rc != 0 && rc != -error::kErrorSSRegionDeleting) {
    TLOG_ERROR(slot_logger, "update region version prepare before gc, get region error. region={}, slot={}, status: {}",
               region_sn, slot_sn, rc);
    return;
  }
  if (rc == -error::kErrorSSRegionDeleting && env_.chunks_in_process) {
    DeleteInProcess(slot_sn, region_sn, worker, std::move(token));
    // Not the idle cycle's job either: the next region's turn comes now.
    NextIdleRegion(level);
    return;
  }
  // The GC server first: a version raised for a job that cannot run would
  // only fail the writers still at the old one.
  if (server == nullptr) {
    auto found = std::make_shared<GcServer>();
    if (!FindGcServer(region_sn, found.get()).ok()) return;
    server = std::move(found);
  }
  const int32_t meta_pool = env_.meta_pool ? env_.meta_pool() : 0;
  const gcservicepb::JobLevel job_level = ToJobLevel(level);
  if (rc == -error::kErrorSSRegionDeleting) {
    // A region being deleted: no new version and no check info. Its only job
    // is the delete, whatever cycle asked (after a restart cut the first one
    // short, only the space and idle cycles come back to it); a GC server
    // refuses any other at no version, and would on every cycle.
    TLOG_INFO(slot_logger, "start gc: meta_pool={}, slot={}, region={}, level={}, gc_endpoint={}", meta_pool, slot_sn,
              region_sn, static_cast<int>(slotserverpb::kDelete), endpoint);
    const JobStart job{meta_pool, slot_sn,  region_sn, 0,    gcservicepb::kJobLevelDelete, slotserverpb::kDelete,
                       {},        endpoint, retry,     false};
    RunJob(job, server, token);
    // The delete job is not the idle cycle's: its end would not move the
    // cycle on, so the next region's turn comes now.
    NextIdleRegion(level);
    return;
  }
  std::shared_ptr<SlotDB> db;
  if (int db_rc = slots->GetSlotDB(slot_sn, &db); db_rc != 0 || db == nullptr) {
    TLOG_ERROR(slot_logger, "get index={} failed, ret={}", slot_sn, db_rc);
    return;
  }
  slotdbpb::CheckPoint checkpoint;
  if (common::Error err = db->ReadCheckPoint(region_sn, &checkpoint); !err.ok()) {
    TLOG_ERROR(slot_logger, "ReadAppliedChunk failed: region={} err={}", region_sn, err.Code());
    return;
  }
  // The job collects up to the region's version now; the version is read on
  // the region's worker, the job requested back on the executor.
  JobStart job{meta_pool, slot_sn, region_sn, 0, job_level, level, {checkpoint.chunk_id()}, endpoint, retry, true};
  std::shared_ptr<const GcJobEnv> jobs = Jobs();
  (void)jobs->Schedule(
      worker, GcSteps::Wrap<>(steps_, [this, start = std::move(job), server, token, jobs] {
        JobStart job = start;
        std::shared_ptr<SlotService> slots = jobs->Slots();
        std::shared_ptr<region::Region> region;
        const int rc =
            slots != nullptr ? slots->GetRegion(job.region_sn, job.slot_sn, &region) : -error::kErrorSSSlotNotFound;
        if (rc != 0 || region == nullptr) {
          TLOG_ERROR(slot_logger, "get region={} failed, err={}", job.region_sn, rc);
          return;
        }
        job.version = region->get_version();
        if (job.version < 1) {
          // Not known before the region has one: nothing to collect up to.
          TLOG_ERROR(slot_logger, "region={} slot={} has no version yet; no gc", job.region_sn, job.slot_sn);
          return;
        }
        if (!jobs->Execute(GcSteps::Wrap<>(steps_, [this, job, server, token] {
              TLOG_INFO(slot_logger, "start gc: meta_pool={}, slot={}, region={}, level={}, gc_endpoint={}",
                        job.meta_pool, job.slot_sn, job.region_sn, static_cast<int>(job.level), job.endpoint);
              RunJob(job, server, token);
            }))) {
          TLOG_ERROR(slot_logger, "Execute failed,ret:{}", 0);
        }
      }));
}

void GcMgr::RunJob(const JobStart& job, std::shared_ptr<const GcServer> server, StartToken token) {
  const int64_t region_sn = job.region_sn;
  const int32_t slot_sn = job.slot_sn;
  {
    common::MutexLock l(client_mutex_);
    auto [first, last] = clients_.equal_range(region_sn);
    auto running = first;
    for (; running != last; ++running) {
      const GcClient& c = *running->second;
      if (c.GetStat() != 1 && !c.IsHeartbeatTimeout()) break;
    }
    if (running != last) TLOG_DEBUG(slot_logger, "running_gc_host: {}", running->second->GetGcHost());
    clients_.erase(first, running);
  }
  std::shared_ptr<MetaIndexDB> index;
  common::Error err = index_service_ != nullptr ? index_service_->GetIndex(slot_sn, &index)
                                                : common::Error(error::kErrorKvNotInitialized);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "get index={} failed, err={}", slot_sn, err.Code());
    return;
  }
  auto gc_db = std::make_shared<GcDB>(index);
  std::shared_ptr<GcInfo> info;
  {
    common::MutexLock l(info_mutex_);
    auto it = infos_.find(region_sn);
    if (it != infos_.end()) {
      info = it->second;
      info->SetSlotSn(slot_sn);
      info->SetDb(gc_db);
    } else {
      info = std::make_shared<GcInfo>(job.meta_pool, slot_sn, region_sn, gc_db, env_.info_env);
      infos_.emplace(region_sn, info);
    }
  }
  std::shared_ptr<GcClient> client =
      GcClient::Create(server->endpoint, ip_, port_, job.meta_pool, slot_sn, region_sn, job.version, job.level,
                       job.job_level, info, job.chunk_ids, gc_db, server->task_id, env_.jobs);
  // Until the region's version is raised for the job, what the GC server
  // asks of it waits: the job works on the version it names only once no
  // write can land in it any more.
  if (job.raise_version) client->stream_ctl()->HoldTasks();
  if (!client->GCRequest().ok()) {
    // A region being deleted has no other way to its job: its chunks and
    // records would stay until some later start.
    if (job.job_level == gcservicepb::kJobLevelDelete) {
      RetryRefusedJob(slot_sn, region_sn, job.level, server, token);
    } else {
      int64_t wait_ms = 0;
      {
        common::MutexLock l(client_mutex_);
        Refusals& r = refused_[region_sn];
        ++r.count;
        wait_ms = kRefusedStartWaitMs << std::min(r.count - 1, 6);
        wait_ms = std::min(wait_ms, kRetryMaxMs);
        r.until_ns = Jobs()->NowNs() + wait_ms * 1'000'000;
      }
      TLOG_INFO(slot_logger,
                "gc server {} refused the job of region={} slot={}; no version raised, next start in {} ms",
                server->endpoint, region_sn, slot_sn, wait_ms);
      // An idle cycle's region is over: its place goes to the next one
      // rather than waiting for the cycle's watchdog.
      NextIdleRegion(job.level);
    }
    return;
  }
  {
    common::MutexLock l(client_mutex_);
    if (closed_) {
      client->stream_ctl()->AbortHeldTasks();
      return;
    }
    clients_.emplace(region_sn, client);
    refused_.erase(region_sn);
  }
  if (job.raise_version) RaiseVersion(job, std::move(client), std::move(server), std::move(token));
}

void GcMgr::RaiseVersion(const JobStart& job, std::shared_ptr<GcClient> client, std::shared_ptr<const GcServer> server,
                         StartToken token) {
  const int64_t region_sn = job.region_sn;
  const int32_t slot_sn = job.slot_sn;
  auto ask = [this, region_sn](int32_t steps, int64_t* version) {
    return env_.update_regions_version ? env_.update_regions_version(region_sn, steps, version)
                                       : common::Error(error::kErrorKvNotInitialized);
  };
  // The slot may have turned read-only while the GC server was asked.
  std::shared_ptr<SlotService> slots = Jobs()->Slots();
  if (slots == nullptr || !SlotTakesGc(*slots, slot_sn, region_sn, " (its job closed before the version raise)")) {
    client->stream_ctl()->AbortTasks();
    return;
  }
  int64_t new_version = 0;
  common::Error err = ask(0, &new_version);
  if (err.ok() && new_version > 0 && new_version <= job.version &&
      job.version - new_version < std::numeric_limits<int32_t>::max()) {
    // Clients raised the region above the master: one more request takes
    // the master past the region, rather than one refused job per version
    // it lags behind.
    const auto short_by = static_cast<int32_t>(job.version + 1 - new_version);
    TLOG_INFO(slot_logger, "master version={} is behind the job's version={}: raising it {} more. region={}. slot = {}",
              new_version, job.version, short_by, region_sn, slot_sn);
    err = ask(short_by, &new_version);
  }
  if (err.ok() && new_version <= job.version) {
    // The master is behind the region (or broke its promise of a positive
    // version): raising the region past it would leave its writers without
    // a version the master names.
    TLOG_ERROR(slot_logger, "Update Regions Version gave version={} for a job at version={}. region={}. slot = {}",
               new_version, job.version, region_sn, slot_sn);
    client->stream_ctl()->AbortTasks();
    return;
  }
  if (!err.ok()) {
    client->stream_ctl()->AbortTasks();
    if (err.Is(error::kErrorQhUpdatingRegionsVersion)) {
      TLOG_INFO(slot_logger, "Update Regions Version err={}. region={}. slot = {}", err.Code(), region_sn, slot_sn);
    } else {
      TLOG_WARN(slot_logger, "Update Regions Version err={}. region={}. slot = {}", err.Code(), region_sn, slot_sn);
    }
    if (job.retry) return;
    std::shared_ptr<const GcJobEnv> jobs = Jobs();
    const int64_t due_ns = jobs->NowNs() + RetryDelayMs() * 1'000'000;
    // The retry keeps the GC server the master named: one job, one task.
    (void)jobs->ExecuteAt(due_ns, GcSteps::Wrap<>(steps_, [this, job, server, token] {
                            TLOG_INFO(slot_logger, "retry start gc region={}, slot={}, level={}", job.region_sn,
                                      job.slot_sn, static_cast<int>(job.level));
                            Launch(job.slot_sn, job.region_sn, job.level, job.endpoint, true, server, token);
                          }));
    return;
  }
  size_t worker = 0;
  std::shared_ptr<GcStreamCtl> ctl = client->stream_ctl();
  const bool posted = slots != nullptr && slots->GetSlotIoWorker(slot_sn, &worker) &&
                      Jobs()->Schedule(worker, GcSteps::Wrap<>(steps_, [this, job, new_version, ctl, token] {
                                         WriteCheckInfo(job, new_version, ctl, token);
                                       }));
  if (!posted) ctl->AbortTasks();
}

void GcMgr::WriteCheckInfo(const JobStart& job, int64_t new_version, std::shared_ptr<GcStreamCtl> ctl,
                           StartToken token) {
  std::shared_ptr<SlotService> slots = Jobs()->Slots();
  std::shared_ptr<region::Region> region;
  const int rc =
      slots != nullptr ? slots->GetRegion(job.region_sn, job.slot_sn, &region) : -error::kErrorSSSlotNotFound;
  if (rc != 0 || region == nullptr) {
    TLOG_ERROR(slot_logger, "get region={} failed, err={}", job.region_sn, rc);
    ctl->AbortTasks();
    return;
  }
  TLOG_INFO(slot_logger, "WriteGcCheckInfo slot={} region={} version={} job_level={}.", job.slot_sn, job.region_sn,
            job.version, static_cast<int>(job.job_level));
  // The garbage counted so far is this job's; what it does not collect
  // comes back when its stream is over.
  const uint64_t taken = region->TakeGcGarbage();
  ctl->TookGarbage(
      taken, [weak = std::weak_ptr<region::Region>(region), region_sn = job.region_sn, taken](uint64_t blocks) {
        TLOG_INFO(slot_logger, "gc job of region={} fell short: {} of the {} garbage blocks it took counted again",
                  region_sn, blocks, taken);
        if (std::shared_ptr<region::Region> r = weak.lock()) r->GiveGcGarbageBack(blocks);
      });
  // Taken before the raise on this worker: a recovery started after it
  // sets the raise back and voids what the job read.
  const int64_t recoveries = region->recoveries_started();
  // The region takes the master's version with the check info, or neither.
  region->WriteGcCheckInfo(
      job.slot_sn, job.region_sn, job.version, new_version, job.chunk_ids, job.job_level,
      [ctl, job, token, recoveries, job_region = std::weak_ptr<region::Region>(region)](int32_t code) {
        if (code != 0) {
          // The region took no check info (not ready, closed, a
          // rollback runs): no job.
          TLOG_ERROR(slot_logger, "write gc check info of region={} slot={} failed, err={}", job.region_sn, job.slot_sn,
                     code);
          ctl->AbortTasks();
          return;
        }
        ctl->SetJobRecoveries(recoveries);
        ctl->SetJobRegion(job_region);
        ctl->ReleaseTasks();
      });
}

void GcMgr::DeleteInProcess(int32_t slot_sn, int64_t region_sn, size_t worker, StartToken token) {
  std::shared_ptr<SlotService> slots = Jobs()->Slots();
  std::shared_ptr<SlotDB> db;
  if (slots == nullptr || slots->GetSlotDB(slot_sn, &db) != 0 || db == nullptr) {
    TLOG_ERROR(slot_logger, "delete region={} slot={}: no slot database", region_sn, slot_sn);
    return;
  }
  // The region's log chunks and its GC lists: all it ever named.
  std::vector<uint64_t> ids;
  int64_t max_seq = 0;
  common::Error err = db->ReadChunkList(region_sn, 0, &ids, &max_seq);
  for (auto read : {&SlotDB::ReadGCChunkList, &SlotDB::ReadLastGCChunkList}) {
    std::vector<uint64_t> more;
    if (err.ok()) err = ((*db).*read)(region_sn, &more);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "delete region={} slot={}: read chunk lists err={}", region_sn, slot_sn, err);
    return;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase(ids, uint64_t{0});
  struct Left {
    common::Mutex mu;
    size_t answers GUARDED_BY(mu) = 0;
    int failed GUARDED_BY(mu) = 0;  // the first failure's code
  };
  auto left = std::make_shared<Left>();
  // On the region's worker: the thread's chunk client, answered there.
  auto finish = GcSteps::Wrap<>(steps_, [this, slot_sn, region_sn, left, token = std::move(token)] {
    int failed = 0;
    {
      common::MutexLock l(left->mu);
      failed = left->failed;
    }
    if (failed != 0) {
      // The region stays deleting; a later start deletes what is left.
      TLOG_ERROR(slot_logger, "delete region={} slot={}: delete chunk err={}", region_sn, slot_sn, failed);
      return;
    }
    FinishInProcessDelete(slot_sn, region_sn, token);
  });
  auto run = [ids, left, finish, region_sn, slot_sn] {
    std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
    if (client == nullptr) {
      TLOG_ERROR(slot_logger, "delete region={} slot={}: no chunk client on its worker", region_sn, slot_sn);
      return;
    }
    auto answer = [left, finish, total = ids.size()](int code) {
      common::MutexLock l(left->mu);
      // 2: the chunk was gone already.
      if (code != 0 && code != 2 && left->failed == 0) left->failed = code;
      if (++left->answers < total) return;
      l.unlock();
      finish();
    };
    if (ids.empty()) return finish();
    for (uint64_t id : ids) {
      if (const int rc = client->DeleteChunk(id, answer); rc != 0) answer(rc);
    }
  };
  if (!Jobs()->Schedule(worker, GcSteps::Wrap<>(steps_, std::move(run)))) {
    TLOG_ERROR(slot_logger, "delete region={} slot={}: its worker refused the chunk deletes", region_sn, slot_sn);
  }
}

void GcMgr::FinishInProcessDelete(int32_t slot_sn, int64_t region_sn, StartToken token) {
  std::shared_ptr<const GcJobEnv> jobs = Jobs();
  const bool posted = jobs->Execute(GcSteps::Wrap<>(steps_, [this, jobs, slot_sn, region_sn, token] {
    TLOG_INFO(slot_logger, "Delete region={}: its chunks deleted in process", region_sn);
    if (std::shared_ptr<SlotService> slots = jobs->Slots()) {
      slots->DeleteRegion(slot_sn, region_sn, [region_sn](common::Error err) {
        if (!err.ok()) TLOG_ERROR(slot_logger, "Delete region meta failed of region={}", region_sn);
      });
    }
    DelGcInfo({region_sn});
  }));
  if (!posted) TLOG_ERROR(slot_logger, "delete region={} slot={}: executor refused the clear", region_sn, slot_sn);
}

void GcMgr::RetryRefusedJob(int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                            std::shared_ptr<const GcServer> server, StartToken token) {
  {
    common::MutexLock l(client_mutex_);
    if (closed_) return;
  }
  const int n = server->refused + 1;
  if (n > kDeleteJobRetries) {
    TLOG_WARN(slot_logger, "gc server {} refused the job of region={} slot={} {} times, given up", server->endpoint,
              region_sn, slot_sn, n);
    return;
  }
  auto next = std::make_shared<GcServer>(*server);
  next->refused = n;
  const int64_t delay_ms = RefusedJobDelayMs(n);
  TLOG_INFO(slot_logger, "gc server {} refused the job of region={} slot={}, try {} of {} in {} ms", next->endpoint,
            region_sn, slot_sn, n, kDeleteJobRetries, delay_ms);
  std::shared_ptr<const GcJobEnv> jobs = Jobs();
  // The same GC server and task: the master named it for this job. The
  // region is looked up again, so a region removed meanwhile ends it.
  (void)jobs->ExecuteAt(
      jobs->NowNs() + delay_ms * 1'000'000,
      GcSteps::Wrap<>(steps_,
                      [this, slot_sn, region_sn, level, next = std::shared_ptr<const GcServer>(std::move(next)),
                       token = std::move(token)] { Launch(slot_sn, region_sn, level, "", true, next, token); }));
}

common::Error GcMgr::GetGcInfoFromDb(int pool_id, int slot_sn) {
  TLOG_DEBUG(slot_logger, "pool={}, slot={}", pool_id, slot_sn);
  std::shared_ptr<MetaIndexDB> index;
  common::Error err = index_service_ != nullptr ? index_service_->GetIndex(slot_sn, &index)
                                                : common::Error(error::kErrorKvNotInitialized);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "get index={} failed, err={}", slot_sn, err.Code());
    return err;
  }
  auto gc_db = std::make_shared<GcDB>(index);
  std::vector<slotserverpb::GcInfo> records;
  (void)gc_db->ReadAllGcInfo(&records);
  common::MutexLock l(info_mutex_);
  for (const slotserverpb::GcInfo& r : records) {
    if (infos_.count(r.region_sn()) != 0) continue;
    auto info = std::make_shared<GcInfo>(pool_id, r.slot_sn(), r.region_sn(), gc_db, env_.info_env);
    info->SetLastInfo(r);
    infos_.emplace(r.region_sn(), std::move(info));
  }
  return common::Error::NoError();
}

common::Error GcMgr::GetGcInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int pool_id,
                               int slot_sn, int64_t region_sn, int64_t* region_size) {
  TLOG_DEBUG(slot_logger, "slot_sn:{},region_sn:{}", slot_sn, region_sn);
  std::shared_ptr<SlotService> slots = Jobs()->Slots();
  std::shared_ptr<region::Region> region;
  const int rc = slots != nullptr ? slots->GetRegion(region_sn, slot_sn, &region) : -error::kErrorSSSlotNotFound;
  if (rc != 0) return common::Error(rc);
  std::shared_ptr<GcInfo> info;
  {
    common::MutexLock l(info_mutex_);
    auto it = infos_.find(region_sn);
    if (it != infos_.end()) {
      info = it->second;
    } else {
      std::shared_ptr<MetaIndexDB> index;
      common::Error err = index_service_ != nullptr ? index_service_->GetIndex(slot_sn, &index)
                                                    : common::Error(error::kErrorKvNotInitialized);
      if (!err.ok()) {
        TLOG_ERROR(slot_logger, "get index={} failed, error code:{},error msg:{}", slot_sn, err.Code(), err.Message());
        return err;
      }
      info = std::make_shared<GcInfo>(pool_id, slot_sn, region_sn, std::make_shared<GcDB>(index), env_.info_env);
      infos_.emplace(region_sn, info);
    }
  }
  info->GetInfo(last_info, cur_info, region_size, pool_id, slot_sn, region_sn);
  return common::Error::NoError();
}

void GcMgr::DelGcInfo(const std::vector<int64_t>& region_sns) {
  if (region_sns.empty()) return;
  common::MutexLock l(info_mutex_);
  for (int64_t r : region_sns) infos_.erase(r);
}

size_t GcMgr::ClientCount(int64_t region_sn) {
  common::MutexLock l(client_mutex_);
  return clients_.count(region_sn);
}

size_t GcMgr::StartCount(int64_t region_sn) {
  common::MutexLock l(starts_->mu);
  auto it = starts_->by_region.find(region_sn);
  return it == starts_->by_region.end() ? 0 : static_cast<size_t>(it->second);
}

size_t GcMgr::InfoCount() {
  common::MutexLock l(info_mutex_);
  return infos_.size();
}

}  // namespace zelbo::tolm::kv::qn::gc
