/*
 * Implements the chunk-store client's core, which belongs to one thread. Operations are checked
 * here and handed to the pool named by the chunk id; answers may arrive on other threads, become
 * tasks on an I/O or a management queue, and run when the owning thread polls. Pools, chunks and
 * map states are thus changed by that thread alone. Polling also fires timers and asks the chunk
 * master for newer maps, so an owner that stops polling gets no completions. Init must succeed
 * before polling, and the destructor refuses new work and waits for calls in flight.
 */
#include "store/client/chunkclient/chunkclientimpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/executor/local_timer.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/controller.h"
#include "common/thread_pool/pool.h"
#include "network/network.h"
#include "network/utils/conversion.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/inflight_calls.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// Budget of the owning thread's own polling while a queue it pushes to is
// full, and of the destructor's rounds over map answers.
constexpr uint32_t kDrainBudget = 10;
// Pool ids are the top 8 bits of a chunk id.
constexpr uint64_t kMaxPoolId = 255;
// A message carries its priority in one byte.
constexpr uint32_t kMaxPriority = 255;

// How long the destructor waits for map answers, and how often it warns
// while RPC completions are still to come.
constexpr uint64_t kCloseWaitMs = 2000;

// Holds raw pointers because the boost queue needs trivially copyable elements. A successful push
// hands the task to the queue, and a pop hands it to the caller, who must free it. The reserve is
// a number of preallocated nodes, not a limit: push takes more memory when they run out and fails
// when it gets none.
class LockFreeJobQueue final : public JobQueue {
 public:
  explicit LockFreeJobQueue(size_t reserve) : queue_(reserve) {}
  bool Push(Task* task) override { return queue_.push(task); }
  bool Pop(Task** task) override { return queue_.pop(*task); }

 private:
  boost::lockfree::queue<Task*> queue_;
};

// Runs at most n tasks and returns how many ran: with 3 queued and n = 10 it returns 3. The bound
// matters because a task may queue further tasks, and an unbounded loop might then not give the
// thread back.
uint32_t RunJobs(JobQueue& queue, uint32_t n) {
  uint32_t ran = 0;
  Task* task = nullptr;
  while (ran < n && queue.Pop(&task)) {
    // Owned before it is called, so the task and what it captured are freed however the call ends.
    std::unique_ptr<Task> owned(task);
    owned->fn();
    ++ran;
  }
  return ran;
}

// Used for listed pools. A number outside the four named types, including one this client does not
// know, is reported as TYPE_EFFICIENCY.
int32_t ToPoolType(int32_t wire) {
  switch (wire) {
    case TYPE_CAPACITY:
    case TYPE_PERFORM:
    case TYPE_HIGHPERFORM:
    case TYPE_EXTREME_HIGHPERFORM:
      return wire;
    default:
      return TYPE_EFFICIENCY;
  }
}

// An opened pool's type: the master's when it names one, else capacity.
int32_t ToOpenedPoolType(int32_t wire) {
  // The fallback differs from that of ToPoolType: an unknown type counts as capacity here and as
  // efficiency in a listing.
  return wire >= TYPE_CAPACITY && wire <= TYPE_EXTREME_HIGHPERFORM ? wire : TYPE_CAPACITY;
}

// The cluster totals are overwritten but the pool entries are appended, so filling the same info
// twice leaves the entries of both answers in it.
void FillCapacity(const ::store::PoolCapacityResponse& rsp, CapicityInfo* info) {
  info->available_cluster_capacity = rsp.available_cluster_capacity();
  info->total_cluster_capacity = rsp.total_cluster_capacity();
  for (const ::store::PoolCapInfo& wire : rsp.pool_cap_infos()) {
    info->pool_cap_infos.push_back({wire.pool_id(), wire.available_capacity(), wire.total_capacity(), wire.topo_id()});
  }
}

}  // namespace

std::unique_ptr<JobQueue> NewLockFreeJobQueue(size_t reserve) { return std::make_unique<LockFreeJobQueue>(reserve); }

// Shared between the core and the callbacks it gives to the master client, because such a callback
// may run after the core is gone. A callback must look at closed before it uses its core pointer;
// the queues themselves stay valid as long as it holds them.
struct ChunkClientImpl::CoreQueues {
  std::unique_ptr<JobQueue> io_jobs;
  std::unique_ptr<JobQueue> manage_jobs;
  // Set when the core stops taking answers: receivers free them instead.
  std::atomic<bool> closed{false};

  // Tasks still queued are deleted without being run, which also releases the answers their
  // functions own.
  ~CoreQueues() {
    Drop(manage_jobs);
    Drop(io_jobs);
  }
  static void Drop(std::unique_ptr<JobQueue>& queue) {
    Task* task = nullptr;
    while (queue->Pop(&task)) delete task;
    queue.reset();
  }

  // Takes ownership of the task: it ends up in the queue or is deleted. Closed is looked at after
  // a failed push; a task pushed onto a closed queue simply stays there and is freed with it.
  void Submit(JobQueue& queue, Task* task, ChunkClientImpl* owner) {
    while (!queue.Push(task)) {
      if (closed.load(std::memory_order_acquire)) {
        delete task;
        return;
      }
      // The owner waiting on its own queue would wait for ever.
      if (ChunkClientImpl::p_instance == owner) owner->ProcessCompletion(kDrainBudget);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
};

// Names the core that belongs to the current thread. Submit compares it with the queue's owner to
// tell whether it may poll or has to wait.
thread_local ChunkClientImpl* ChunkClientImpl::p_instance = nullptr;

ChunkClientImpl::ChunkClientImpl(const std::vector<std::string>& cm_addr_list, int32_t sub_queue, bool use_brpc,
                                 CoreEnv env)
    : env_(std::move(env)),
      cm_addr_list_(cm_addr_list),
      local_sub_queue_(sub_queue),
      queues_(std::make_shared<CoreQueues>()),
      use_brpc_(use_brpc),
      calls_(std::make_shared<InflightCalls>()) {
  // An environment may supply its own queue, for example one with a small capacity, which makes a
  // full queue easy to reach.
  const std::function<std::unique_ptr<JobQueue>(size_t)> make = env_.make_queue ? env_.make_queue : NewLockFreeJobQueue;
  queues_->io_jobs = make(kIoJobsReserve);
  queues_->manage_jobs = make(kManageJobsReserve);
  // The table is indexed by pool id, so entry i describes pool i from the start, before any map
  // has been fetched.
  for (size_t i = 0; i < cdmap_states_.size(); ++i) cdmap_states_[i].pool_id = static_cast<uint32_t>(i);
}

CDMAPInterface* ChunkClientImpl::map() const { return cdmap_.get(); }

ChunkClientImpl::~ChunkClientImpl() {
  // Comes first: from here on operations that ask RefusedAtClose are turned away and polling asks
  // for no more maps, so the work the next two steps wait for can run out.
  closing_ = true;
  WaitForAllJobDone();
  FinishInFlight();
  // Seals waiting on their retry timer: no timer runs any more. Taken first:
  // a completion may look a pool up.
  std::vector<Pool*> pools;
  pools.reserve(pools_.size());
  for (auto& [id, pool] : pools_) pools.push_back(pool.get());
  for (Pool* pool : pools) pool->FailSealRetries(-error::kErrorChunkClientConnectFail);
  // Nothing is in flight any more: a task another thread queues from here
  // on is freed unrun, with the queues.
  queues_->closed.store(true, std::memory_order_release);
  if (cm_client_) {
    cm_client_->Shutdown();
    cm_client_.reset();
  }
  if (cs_client_) {
    cs_client_->Shutdown();
    cs_client_.reset();
  }
  cdmap_.reset();
  // Pools go before the chunk caches are emptied, so a chunk handed back to a cache while they go
  // is still freed by the loops that follow.
  pools_.clear();
  while (RepChunk* chunk = rep_chunk_cache_.Get()) delete chunk;
  while (ECChunk* chunk = ec_chunk_cache_.Get()) delete chunk;
  // A late completion may still hold the queues; the last holder frees the
  // tasks left in them, unrun.
  queues_.reset();
  // Cleared only if it still names this core: another core initialised later on the same thread
  // has replaced it and must stay registered.
  if (p_instance == this) p_instance = nullptr;
  if (ChunkCore::Current() == this) ChunkCore::SetCurrent(nullptr);
}

// The options are kept by pointer and must outlive the core. An early return leaves started_ unset
// and perhaps some clients missing, which the destructor allows for with its null tests and with
// the started_ test in PollAtClose.
int ChunkClientImpl::Init(ChunkClientOptions* options) {
  options_ = options;
  // Both clients get the same call register, so one CancelAll at close reaches the calls of
  // either.
  cm_client_ = std::make_unique<ChunkMasterClient>(calls_);
  if (int ret = cm_client_->Init(options); ret != 0) {
    TLOG_ERROR(chunkclient_logger, "chunk_master_client init failed, ret={}", ret);
    return ret;
  }
  cs_client_ = std::make_unique<ChunkServerClient>(local_sub_queue_, env_.now_ns, calls_);
  if (int ret = cs_client_->Init(options); ret != 0) {
    TLOG_ERROR(chunkclient_logger, "chunk_server_client init failed, ret={}", ret);
    return ret;
  }
  cdmap_ = std::make_unique<ChunkDistributionMap>();
  if (!cdmap_->Init()) {
    TLOG_ERROR(chunkclient_logger, "ChunkDistributionMap Init failed");
    return -1;
  }
  // Registered once the clients and the map exist, because a full queue may from now on lead to
  // polling, which uses them.
  p_instance = this;
  ChunkCore::SetCurrent(this);
  started_ = true;
  cm_client_->AskChunkMasterSync();
  TLOG_INFO(chunkclient_logger, " ChunkClient init finish, use_brpc={} subqueue_id={}", use_brpc_, local_sub_queue_);
  return 0;
}

// Returns the number of queued tasks that ran. Network completions are polled too but are not part
// of the result.
int32_t ChunkClientImpl::ProcessCompletion(uint32_t n) {
  uint32_t polled = 0;
  return static_cast<int32_t>(Poll(n, &polled));
}

// Makes one pass over everything the owning thread has to drive. The return value counts tasks,
// while polled adds the network completions, so that PollUntil can tell a pass that found nothing
// from one that did.
uint32_t ChunkClientImpl::Poll(uint32_t n, uint32_t* polled) {
  TOLM_ASSERT(options_ != nullptr);
  int completions = 0;
  if (!use_brpc_) {
    const auto sub_queue = static_cast<uint16_t>(local_sub_queue_);
    // The high-priority channel is polled first and with twice the budget: for n = 10, up to 20
    // completions there and then up to 10 on the normal channel.
    if (options_->high_priority_channel) {
      completions += network::PollCompletion(sub_queue, kServiceType, 1, static_cast<int>(2 * n));
    }
    completions += network::PollCompletion(sub_queue, kServiceType, 0, static_cast<int>(n));
  }
  // Each queue has its own budget of n, so a burst of data replies cannot keep seal, delete or
  // query answers from running.
  const uint32_t ran = PollingAsyncIOJobs(n) + PollingAsyncManageJobs(n);
  if (!closing_) UpdateChunkMaster();
  common::LocalTimer::GetInstance()->Process();
  PrintRecordLog();
  *polled = ran + static_cast<uint32_t>(std::max(completions, 0));
  return ran;
}

void ChunkClientImpl::PollUntil(const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  // The real clock: the core's own may be a test's.
  std::optional<Clock::time_point> idle_since;
  while (!done()) {
    uint32_t polled = 0;
    (void)Poll(10, &polled);
    if (polled != 0) {
      idle_since.reset();
      continue;
    }
    // Asked again after an empty pass, because a timer can satisfy the condition without adding to
    // the count, and a pause would then only delay the caller.
    if (done()) break;
    const Clock::time_point now = Clock::now();
    if (!idle_since) idle_since = now;
    const auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(now - *idle_since).count();
    // Until the idle time reaches kIdleSpinUs the loop keeps spinning, which keeps the delay of
    // short waits low.
    if (idle_us < kIdleSpinUs) continue;
    // The pause grows with the idle time, an eighth of it up to the maximum: after 800
    // microseconds without work it is 100, if spinning has ended and the maximum allows it. Any
    // work found resets the idle time and so the pause.
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(idle_us / 8, kMaxIdlePauseUs)));
  }
}

// Returns true even when the queues were closed and the task was freed unrun, so the result does
// not prove that the task will run.
bool ChunkClientImpl::SubmitAsyncJob(Task* task) {
  queues_->Submit(*queues_->io_jobs, task, this);
  return true;
}

bool ChunkClientImpl::SubmitAsyncManageJob(Task* task) {
  queues_->Submit(*queues_->manage_jobs, task, this);
  return true;
}

uint32_t ChunkClientImpl::PollingAsyncIOJobs(uint32_t n) { return RunJobs(*queues_->io_jobs, n); }

uint32_t ChunkClientImpl::PollingAsyncManageJobs(uint32_t n) { return RunJobs(*queues_->manage_jobs, n); }

void ChunkClientImpl::UpdateChunkMaster() {
  const uint64_t now_ms = NowMs();
  // The first test keeps the unsigned difference from wrapping when the clock has not moved on.
  // The interval must be exceeded: with a last ask at 5000 ms and an interval of 1000, nothing
  // happens at 6000 and the next ask goes out at 6001.
  if (last_ask_master_ms_ >= now_ms || now_ms - last_ask_master_ms_ <= options_->updatecdmap_intervel_ms) return;
  // Recorded before asking, so an ask that fails also waits a full interval before it is repeated.
  last_ask_master_ms_ = now_ms;
  cs_client_->RetireUnnamedDataChannels();
  // The shared queues are captured beside the plain core pointer because the answer may arrive
  // after the core is gone; the receiver reads the former before it uses the latter.
  cm_client_->AskChunkMaster([queues = queues_, core = this](::store::AskChunkMasterResponse* rsp, std::string addr) {
    ReceiveAskMasterResponse(queues, core, rsp, std::move(addr));
  });
}

void ChunkClientImpl::ReceiveAskMasterResponse(const std::shared_ptr<CoreQueues>& queues, ChunkClientImpl* core,
                                               ::store::AskChunkMasterResponse* rsp, std::string addr) {
  // Takes ownership before the closed test, so the early return frees the answer as well.
  std::shared_ptr<::store::AskChunkMasterResponse> owned(rsp);
  if (queues->closed.load(std::memory_order_acquire)) return;
  // The task owns the answer: freed after it ran, or unrun with the queue.
  auto* task = new Task([core, owned, addr = std::move(addr)] { core->HandleAskMasterResponse(*owned, addr); });
  queues->Submit(*queues->manage_jobs, task, core);
}

void ChunkClientImpl::HandleAskMasterResponse(const ::store::AskChunkMasterResponse& rsp, const std::string& addr) {
  // A map fetched now would serve nobody, and starting the call would give the destructor one more
  // thing to wait for.
  if (closing_) {
    TLOG_INFO(chunkclient_logger, " ChunkClient will delete, should not Update CDMap");
    return;
  }
  TLOG_TRACE(chunkclient_logger, " HandleAskMasterResponse cm_addr={} cdmap_info.size={}", addr, rsp.cdmap_info_size());
  for (const ::store::CDMapInfo& info : rsp.cdmap_info()) {
    if (info.pool_id() >= cdmap_states_.size()) {
      // No chunk id can name such a pool.
      TLOG_WARN(chunkclient_logger, "pool_id={} of the leader's answer is out of range, skipped", info.pool_id());
      continue;
    }
    CDMapState& state = cdmap_states_[info.pool_id()];
    // With version 7 known, an answer naming 7 or less is skipped and 8 starts a fetch. While that
    // fetch is under way, later answers do not start a second one for the same pool.
    if (state.cdmap_ver >= info.cdmap_ver() || state.refreshing) continue;
    TLOG_INFO(chunkclient_logger, "pool_id={} old_cdmap_ver={} new_cdmap_ver={} need Get From ChunkMaster",
              info.pool_id(), state.cdmap_ver, info.cdmap_ver());
    UpdateCDMAP(static_cast<uint8_t>(info.pool_id()));
    // Setting the flag after the call loses nothing, because the answer clears it from a queued
    // task that this thread runs later.
    state.refreshing = true;
  }
  cm_client_->SetCMCurMaster(addr);
}

void ChunkClientImpl::UpdateCDMAP(uint8_t pool_id) {
  auto* rsp = new ::store::ChunkDistributionMapResponse;
  // Carries the pool id to the answer's handler, which needs it to find the state to update. The
  // receiver takes ownership of it together with the answer.
  auto* refresh = new CDMapRefresh{0, cdmap_->GetCDMapVer(pool_id), pool_id, 0};
  cm_client_->AioGetCDMAP(
      refresh->cdmap_ver, pool_id, rsp,
      [queues = queues_, core = this](int ret, ::store::ChunkDistributionMapResponse* answer, void* ctx) {
        ReceiveGetCDMAPResponse(queues, core, ret, answer, static_cast<CDMapRefresh*>(ctx));
      },
      refresh);
}

void ChunkClientImpl::ReceiveGetCDMAPResponse(const std::shared_ptr<CoreQueues>& queues, ChunkClientImpl* core, int ret,
                                              ::store::ChunkDistributionMapResponse* rsp, CDMapRefresh* refresh) {
  // Both pointers are owned from the first line, so a closed core frees them here. Shared
  // ownership is needed because a task's function must be copyable.
  std::shared_ptr<::store::ChunkDistributionMapResponse> owned_rsp(rsp);
  std::shared_ptr<CDMapRefresh> owned_refresh(refresh);
  if (queues->closed.load(std::memory_order_acquire)) return;
  auto* task = new Task([core, ret, owned_rsp, owned_refresh] {
    core->HandleGetCDMAPResponse(ret, owned_rsp.get(), owned_refresh.get());
  });
  queues->Submit(*queues->manage_jobs, task, core);
}

void ChunkClientImpl::HandleGetCDMAPResponse(int ret, ::store::ChunkDistributionMapResponse* rsp,
                                             CDMapRefresh* refresh) {
  const uint64_t pool_id = refresh->pool_id;
  CDMapState& state = cdmap_states_[pool_id & 0xFF];
  // Cleared before any return below, so that a failed or unusable answer lets the next master
  // answer start another fetch, and so that WaitForAllJobDone does not wait for a refresh that has
  // ended.
  state.refreshing = false;
  if (ret != 0 || rsp == nullptr || !rsp->has_cdmap() || closing_) return;
  if (rsp->cdmap().pool().pool_id() != pool_id) {
    // Installing it would record this pool's version for another pool's map.
    TLOG_WARN(chunkclient_logger, "map answer for pool_id={} carries pool_id={}, not applied", pool_id,
              rsp->cdmap().pool().pool_id());
    return;
  }
  if (!NotifyCDMapChanged(rsp)) return;
  // Recorded only after the map was installed; until then the old version stands, and the next
  // answer from the master asks for the map again.
  state.cdmap_ver = rsp->cdmap().cdmap_ver();
  TLOG_INFO(chunkclient_logger, " UpdateCDMap Success pool_id={} new version={}", pool_id, state.cdmap_ver);
  Pool* pool = GetPool(pool_id);
  pool->SetPoolInfo(rsp->cdmap().pool());
  // Comes after the pool's own data was replaced, so that the shards are worked out with the new
  // pool information.
  pool->UpdatePGShards();
}

bool ChunkClientImpl::NotifyCDMapChanged(::store::ChunkDistributionMapResponse* rsp) {
  // The core's map decides: if it rejects the answer, the chunk server client is not told either,
  // and the two keep agreeing on the old map.
  if (!cdmap_->InstallCDMap(*rsp)) return false;
  cs_client_->NotifyCDMapChanged(rsp);
  return true;
}

bool ChunkClientImpl::IsPoolValid(uint64_t pool_id) {
  // Version 0 means that no map has been installed for the pool. The mask keeps the low byte, so
  // an id of 256 would be answered for pool 0; callers with an id that does not come from a chunk
  // id check its range first.
  return cdmap_->GetCDMapVer(static_cast<uint8_t>(pool_id & 0xFF)) != 0;
}

// Appends to the list without clearing it, so entries the caller left there remain.
void ChunkClientImpl::GetLocalPoolInfo(const ::store::PoolListResponse* rsp, std::vector<PoolInfo>* pools) {
  for (const ::store::PoolInfo& wire : rsp->pool_infos()) {
    PoolInfo info;
    info.pool_id = wire.pool_id();
    info.pool_ver = wire.pool_ver();
    info.pool_name = wire.pool_name();
    info.pool_type = ToPoolType(wire.pool_type());
    info.chunk_size = wire.chunk_size();
    info.available_capacity = wire.available_capacity();
    info.total_capacity = wire.total_capacity();
    info.topo_id = wire.topo_id();
    pools->push_back(std::move(info));
  }
}

Pool* ChunkClientImpl::GetPool(uint64_t pool_id) {
  // Creates the pool on first use, so the result is not null, and a caller should have checked the
  // id before coming here. The object is held by pointer: its address stays the same while other
  // pools are added, until the destructor clears the table.
  std::unique_ptr<Pool>& pool = pools_[pool_id];
  if (!pool) pool = std::make_unique<Pool>(pool_id, this);
  return pool.get();
}

// --- Pools, capacities and the cluster. ---

template <typename Rsp, typename Handle>
void ChunkClientImpl::QueueAnswer(const std::shared_ptr<CoreQueues>& queues, ChunkClientImpl* core, Rsp* rsp,
                                  Handle handle) {
  // Shared because a task's function is copyable; freed with the task,
  // run or not, unless the handler took it.
  auto owned = std::make_shared<std::unique_ptr<Rsp>>(rsp);
  // The answer is owned by now, so returning frees it. The operation's own callback is not made in
  // that case, since the core it would run on may be gone.
  if (queues->closed.load(std::memory_order_acquire)) return;
  auto* task = new Task([core, owned, handle = std::move(handle)] { handle(core, *owned); });
  queues->Submit(*queues->manage_jobs, task, core);
}

template <typename Rsp, typename Ctx>
std::function<void(int, Rsp*, void*)> ChunkClientImpl::AnswerTo(void (ChunkClientImpl::*handle)(int32_t, Rsp*, Ctx*)) {
  // Turns a member handler into the callback form the master client expects. The untyped context
  // is cast back to the type in the handler's signature, so the ctx given with the call must be of
  // exactly that type.
  return [queues = queues_, core = this, handle](int ret, Rsp* rsp, void* ctx) {
    QueueAnswer(queues, core, rsp, [handle, ret, ctx](ChunkClientImpl* self, std::unique_ptr<Rsp>& owned) {
      (self->*handle)(ret, owned.get(), static_cast<Ctx*>(ctx));
    });
  };
}

// Shared by the blocking and the asynchronous open. On failure info is left untouched and no pool
// object is created, so a pool that was not open before stays closed.
int ChunkClientImpl::InstallOpenedMap(uint64_t pool_id, ::store::ChunkDistributionMapResponse* rsp, PoolInfo* info) {
  if (!rsp->has_cdmap() || rsp->cdmap().pool().pool_id() != pool_id) {
    // Nothing to open with, or another pool's map under this pool's name.
    TLOG_WARN(chunkclient_logger, " Open Pool={} answer carries {}, not applied", pool_id,
              rsp->has_cdmap() ? fmt::format("pool_id={}", rsp->cdmap().pool().pool_id()) : std::string("no map"));
    return -error::kErrorCdmapCheck;
  }
  if (!NotifyCDMapChanged(rsp)) return -error::kErrorCdmapCheck;
  const ::store::PoolInfo& wire = rsp->cdmap().pool();
  const int32_t pool_type = ToOpenedPoolType(wire.pool_type());
  // The caller may pass null when it wants the pool opened but not described.
  if (info != nullptr) {
    info->pool_id = static_cast<uint32_t>(pool_id);
    info->pool_type = pool_type;
    info->chunk_size = wire.chunk_size();
    info->available_capacity = wire.available_capacity();
    info->total_capacity = wire.total_capacity();
  }
  TLOG_INFO(chunkclient_logger, " Open Pool={} pool_type={} chunk_size={} available_capaicty={} total_capacity={}",
            pool_id, pool_type, wire.chunk_size(), wire.available_capacity(), wire.total_capacity());
  Pool* pool = GetPool(pool_id);
  pool->SetPoolInfo(wire);
  pool->UpdatePGShards();
  return 0;
}

// Blocks until the master has answered. It asks with version 0, which stands for having no map,
// whereas a refresh sends the version it already holds.
int ChunkClientImpl::OpenPool(uint64_t pool_id, PoolInfo* info) {
  if (pool_id > kMaxPoolId) {
    TLOG_WARN(chunkclient_logger, "pool_id={} cannot name a pool", pool_id);
    return -error::kErrorChunkClientWrongParameters;
  }
  ::store::ChunkDistributionMapResponse rsp;
  if (int ret = cm_client_->GetCDMAP(0, static_cast<uint32_t>(pool_id), &rsp); ret != 0) {
    TLOG_WARN(chunkclient_logger, " GetCDMAP failed pool_id={} ret={}", pool_id, ret);
    return ret;
  }
  if (int ret = InstallOpenedMap(pool_id, &rsp, info); ret != 0) return ret;
  if (info != nullptr) info->pool_ver = rsp.cdmap().pool().pool_ver();
  return 0;
}

// Follows the rule of the asynchronous calls here: a non-zero return means the context's callback
// will not come, and 0 means it will be made later, with the result in ctx->ret.
int ChunkClientImpl::AioOpenPool(AioOpenPoolContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioOpenPool")) return -error::kErrorChunkClientConnectFail;
  if (ctx->pool_id > kMaxPoolId) {
    TLOG_WARN(chunkclient_logger, "pool_id={} cannot name a pool", ctx->pool_id);
    return -error::kErrorChunkClientWrongParameters;
  }
  auto* rsp = new ::store::ChunkDistributionMapResponse;
  const int ret = cm_client_->AioGetCDMAP(0, static_cast<uint32_t>(ctx->pool_id), rsp,
                                          AnswerTo(&ChunkClientImpl::HandleOpenPoolResponse), ctx);
  // A call that was not taken leaves the answer with this function. This relies on the master
  // client not running the callback when it returns an error, as the answer would then be freed
  // twice.
  if (ret != 0) delete rsp;
  return ret;
}

void ChunkClientImpl::HandleOpenPoolResponse(int32_t ret, ::store::ChunkDistributionMapResponse* rsp,
                                             AioOpenPoolContext* ctx) {
  ctx->ret = ret;
  // An answer that arrived well can still fail to install, and the caller then gets that code in
  // place of the transport's 0.
  if (ret == 0) ctx->ret = InstallOpenedMap(ctx->pool_id, rsp, &ctx->info);
  // Last, because the caller may free the context in its callback; nothing here reads it
  // afterwards.
  ctx->callback_complete(ctx);
}

int ChunkClientImpl::ListPoolsInfo(std::vector<PoolInfo>* pools) {
  ::store::PoolListResponse rsp;
  const int ret = cm_client_->ListPoolsInfo(&rsp);
  if (ret == 0) GetLocalPoolInfo(&rsp, pools);
  return ret;
}

int ChunkClientImpl::AioListPoolsInfo(AioListPoolsInfoContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioListPoolsInfo")) return -error::kErrorChunkClientConnectFail;
  auto* rsp = new ::store::PoolListResponse;
  const int ret = cm_client_->AioListPoolsInfo(rsp, AnswerTo(&ChunkClientImpl::HandleListPoolsInfoResponse), ctx);
  if (ret != 0) delete rsp;
  return ret;
}

void ChunkClientImpl::HandleListPoolsInfoResponse(int32_t ret, ::store::PoolListResponse* rsp,
                                                  AioListPoolsInfoContext* ctx) {
  ctx->ret = ret;
  if (ret == 0) GetLocalPoolInfo(rsp, &ctx->pools);
  ctx->callback_complete(ctx);
}

int ChunkClientImpl::GetCapicityInfo(const std::vector<uint32_t>& pool_ids, CapicityInfo* info) {
  ::store::PoolCapacityResponse rsp;
  const int ret = cm_client_->GetCapicityInfo(pool_ids, &rsp);
  // A failed query leaves info as the caller passed it.
  if (ret == 0) {
    FillCapacity(rsp, info);
  } else {
    TLOG_WARN(chunkclient_logger, "get pool capacity info from chunkmaster failed, ret={}", ret);
  }
  return ret;
}

int ChunkClientImpl::AioGetPoolsCap(AioGetPoolsCapContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioGetPoolsCap")) return -error::kErrorChunkClientConnectFail;
  auto* rsp = new ::store::PoolCapacityResponse;
  const int ret =
      cm_client_->AioGetPoolsCap(ctx->pool_ids, rsp, AnswerTo(&ChunkClientImpl::HandleGetPoolsCapResponse), ctx);
  // The master client takes every call.
  TOLM_ASSERT(ret == 0);
  return ret;
}

void ChunkClientImpl::HandleGetPoolsCapResponse(int32_t ret, ::store::PoolCapacityResponse* rsp,
                                                AioGetPoolsCapContext* ctx) {
  ctx->ret = ret;
  if (ret == 0) FillCapacity(*rsp, &ctx->info);
  ctx->callback_complete(ctx);
}

int ChunkClientImpl::AioGetClusterInfo(AioGetClusterInfoContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioGetClusterInfo")) return -error::kErrorChunkClientConnectFail;
  auto* rsp = new ::store::ClusterInfoResponse;
  const int ret = cm_client_->AioGetClusterInfo(rsp, AnswerTo(&ChunkClientImpl::HandleGetClusterInfoResponse), ctx);
  TOLM_ASSERT(ret == 0);
  return ret;
}

void ChunkClientImpl::HandleGetClusterInfoResponse(int32_t ret, ::store::ClusterInfoResponse* rsp,
                                                   AioGetClusterInfoContext* ctx) {
  ctx->ret = ret;
  if (ret == 0) ctx->info.wwn = rsp->wwn();
  ctx->callback_complete(ctx);
}

void ChunkClientImpl::ReceiveAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp, void* ctx) {
  QueueAnswer(queues_, this, rsp, [ret, ctx](ChunkClientImpl* self, auto& owned) {
    // The release hands the answer on to the pool's handler, so the task no longer frees it once
    // it has run.
    self->HandleAllocChunkResponse(ret, owned.release(), static_cast<AioAllocChunkContext*>(ctx));
  });
}

void ChunkClientImpl::HandleAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp,
                                               AioAllocChunkContext* ctx) {
  // Looks the pool up instead of calling GetPool, which would create an empty pool and hide a
  // broken context.
  auto it = pools_.find(ctx->pool_id);
  // The pool's own allocation asked.
  TOLM_ASSERT(it != pools_.end());
  // The pool's result, not the transport's code, is what the caller sees, so it is stored before
  // the callback is made.
  ctx->ret = it->second->HandleAllocChunkResponse(ret, rsp, ctx);
  ctx->callback_complete(ctx);
}

void ChunkClientImpl::PrintRecordLog() {
  const auto now_s = static_cast<uint64_t>(NowSec());
  // Called on each polling pass; this test keeps the log to one record per interval.
  if (now_s - last_record_log_s_ <= options_->check_chunk_cnt_intervel_s) return;
  const uint64_t cnt = seg_num_ / 4;
  TLOG_INFO(chunkclient_logger, " RepNum={} ECNum={} SegNum={}", rep_num_, ec_num_, seg_num_);
  // The division rounds down and the threshold must be exceeded: with 4003 segments the count is
  // 1000, which raises no alarm at a threshold of 1000.
  if (options_->chunk_cnt_threshold < static_cast<uint32_t>(cnt)) {
    TLOG_WARN(chunkclient_logger, "alarm_code: 4006, Too many appending EC chunks, cnt={} used mem={}KiB", cnt,
              seg_mem_ / 1024);
  }
  last_record_log_s_ = now_s;
}

void ChunkClientImpl::FinishInFlight() {
  // Calls still in flight are cut short, and their answers run here like
  // any other: each operation completes once, with the code of its failed
  // call, and its owner frees what it holds (a read's shard requests, a
  // query's group). A handler may try once more (another replica, every
  // shard): that call is cut short in its turn, and the operations new
  // ones would start are refused while the core closes. Completions run
  // on the RPC threads and reach this core: it waits for every one of them,
  // however long, so that none finds its memory gone. Data-path requests
  // cannot be cut short: their replies, or the network library's failure
  // when its time-out passes, come to this thread's polling, and the close
  // waits for each of them too.
  const uint64_t start_ms = NowMs();
  uint64_t warned_ms = start_ms;
  for (;;) {
    calls_->CancelAll();
    // A call counts until its answer is queued, a data-path request until
    // its reply was handled: once none is left, a pass that runs nothing
    // leaves nothing behind.
    const size_t data_path = cs_client_ ? cs_client_->DataPathInFlight() : 0;
    // Read before the pass, not after it. A call stops counting when its answer is queued, so an
    // answer queued just after the pass would let a later test see zero and leave that task behind
    // in the queue.
    const bool idle = calls_->in_flight() == 0 && data_path == 0;
    if (PollAtClose() != 0) continue;
    if (idle) return;
    // This limits how often the warning is logged, not how long the close may take: the loop goes
    // on until nothing is in flight.
    if (NowMs() - warned_ms > kCloseWaitMs) {
      TLOG_WARN(chunkclient_logger, "closing: {} RPC calls and {} data-path requests still in flight after {} ms",
                calls_->in_flight(), data_path, NowMs() - start_ms);
      warned_ms = NowMs();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// A reduced form of Poll for the destructor: it fires no timers, asks for no maps and writes no
// statistics. The result counts tasks only; data-path requests show their progress through the
// client's in-flight count.
uint32_t ChunkClientImpl::PollAtClose() {
  // If Init failed, started_ is unset and the network is left alone, but tasks that were already
  // queued still run.
  if (!use_brpc_ && started_) {
    // Replies of the data path that are here already.
    const auto sub_queue = static_cast<uint16_t>(local_sub_queue_);
    constexpr int kBudget = static_cast<int>(kDrainBudget);
    if (options_->high_priority_channel) network::PollCompletion(sub_queue, kServiceType, 1, 2 * kBudget);
    network::PollCompletion(sub_queue, kServiceType, 0, kBudget);
  }
  return PollingAsyncIOJobs(kDrainBudget) + PollingAsyncManageJobs(kDrainBudget);
}

bool ChunkClientImpl::RefusedAtClose(const char* op) const {
  // The closing flag is set by the destructor, so this refusal is met by operations started from
  // completion callbacks while the core shuts down.
  if (!closing_) return false;
  TLOG_WARN(chunkclient_logger, "{} refused: the chunk client is closing", op);
  return true;
}

void ChunkClientImpl::WaitForAllJobDone() {
  const uint64_t start_ms = NowMs();
  for (;;) {
    bool waiting = false;
    for (const CDMapState& state : cdmap_states_) {
      // Waits for refreshes of pools that already had a map; a first fetch is not waited for here.
      // The handler clears the flag even though the closing core no longer applies the map.
      if (state.cdmap_ver != 0 && state.refreshing) {
        waiting = true;
        break;
      }
    }
    // After two seconds the wait is given up, and FinishInFlight then cuts short whatever call is
    // still open.
    if (!waiting || NowMs() - start_ms > kCloseWaitMs) return;
    if (PollingAsyncManageJobs(kDrainBudget) == 0) std::this_thread::yield();
  }
}

// Without a chunk server client, as before Init, the latency reads as 0.
uint64_t ChunkClientImpl::GetCreateAppendReqLat() { return cs_client_ ? cs_client_->CreateAppendReqLatency() : 0; }

uint64_t ChunkClientImpl::GetCreateReadReqLat() { return cs_client_ ? cs_client_->CreateReadReqLatency() : 0; }

void ChunkClientImpl::SetCreateReadIOReqLat(uint64_t latency) {
  if (cs_client_) cs_client_->SetCreateReadIOReqLatency(latency);
}

void ChunkClientImpl::GetChunkClientLatencies(ChunkClientLatencies* latencies) {
  if (latencies == nullptr) return;
  latencies->send_append_req_lat = GetSendAppendReqLat();
  latencies->send_read_req_lat = GetSendReadReqLat();
  latencies->wait_in_complete_queue_lat = GetWaitinCompleteQueueLat();
  latencies->create_append_req_lat = GetCreateAppendReqLat();
  latencies->create_read_req_lat = GetCreateReadReqLat();
  latencies->encode_lat = GetEncodeLat();
  latencies->decode_lat = GetDecodeLat();
  latencies->ec_encode_lat = GetECEncodeLat();
  latencies->ec_decode_lat = GetECDecodeLat();
  latencies->new_req_lat = GetNewReqLat();
  latencies->max_shard_append_reply_lat = GetMaxShardAppendReplyLat();
  latencies->max_shard_read_reply_lat = GetMaxShardReadReplyLat();
}

void ChunkClientImpl::CacheRepChunk(RepChunk* chunk) {
  // The caller gives the chunk away in either case: a chunk the cache does not take is freed at
  // once, and the cached ones are freed by the destructor.
  if (!rep_chunk_cache_.Put(chunk)) delete chunk;
}

void ChunkClientImpl::CacheECChunk(ECChunk* chunk) {
  if (!ec_chunk_cache_.Put(chunk)) delete chunk;
}

// --- Chunk operations. ---

// A chunk whose delete or seal was refused is dropped from its pool's
// cache, unless an append of it is still in flight: its replies look the
// chunk up, and would find nothing. The idle timer drops it later.
void ChunkClientImpl::DropRefusedChunk(Pool* pool, uint64_t chunk_id) {
  if (const Chunk* chunk = pool->GetChunk(chunk_id); chunk != nullptr && chunk->appending()) {
    TLOG_WARN(chunkclient_logger, " chunk={} is appending, kept cached", chunk_id);
    return;
  }
  pool->ClearChunk(chunk_id);
}

// The lead is the text logged before the pool id. A pool counts as open once a map is installed,
// so an operation issued while an asynchronous open is still under way is refused here.
bool ChunkClientImpl::PoolOpen(uint64_t pool_id, const char* lead) {
  if (IsPoolValid(pool_id)) return true;
  TLOG_WARN(chunkclient_logger, "{}{} Not Update CDMap Success yet", lead, pool_id);
  return false;
}

int ChunkClientImpl::AllocChunk(uint64_t pool_id, uint32_t count, std::vector<uint64_t>* chunk_ids) {
  if (RefusedAtClose("AllocChunk")) return -error::kErrorChunkClientConnectFail;
  // Checked before GetPool, which would otherwise create a pool object for an id that no chunk id
  // can carry.
  if (pool_id > kMaxPoolId) {
    TLOG_WARN(chunkclient_logger, "pool_id={} cannot name a pool", pool_id);
    return -error::kErrorChunkClientWrongParameters;
  }
  return GetPool(pool_id)->AllocChunk(count, chunk_ids);
}

int ChunkClientImpl::DeleteChunk(uint64_t chunk_id) {
  if (RefusedAtClose("DeleteChunk")) return -error::kErrorChunkClientConnectFail;
  // The pool id is the top byte of the chunk id, so it lies between 0 and 255 and needs no range
  // check, unlike an id passed by the caller.
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->DeleteChunk(chunk_id);
}

int ChunkClientImpl::SealChunk(uint64_t chunk_id, uint32_t length) {
  if (RefusedAtClose("SealChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->SealChunk(chunk_id, length);
}

int ChunkClientImpl::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
  if (RefusedAtClose("QueryChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->QueryChunk(chunk_id, info);
}

int ChunkClientImpl::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only,
                               common::IOSlice* data, common::IOSlice* meta) {
  if (RefusedAtClose("ReadChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->ReadChunk(chunk_id, offset, length, meta_only, data, meta);
}

int ChunkClientImpl::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                                 uint32_t* length) {
  if (RefusedAtClose("AppendChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->AppendChunk(chunk_id, data, meta, length);
}

int ChunkClientImpl::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  if (RefusedAtClose("SetChunkAttr")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->SetChunkAttr(chunk_id, std::move(attrs));
}

int ChunkClientImpl::ClearAllocatedChunk(uint64_t chunk_id) {
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, "pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->ClearAllocatedChunk(chunk_id);
}

// One signed value carries both outcomes: a negative number is an error code, and otherwise it is
// the stripe width of the chunk's group.
int ChunkClientImpl::GetStripeSizeByChunkId(uint64_t chunk_id) {
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, "pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return static_cast<int>(GetPool(pool_id)->GetStripeWidth(cdmap_->GetPGIdByChunkId(chunk_id)));
}

uint32_t ChunkClientImpl::GetMaxAppendSizeByChunkId(uint64_t chunk_id) {
  const uint32_t bound = network::MaxMessageData();
  const uint64_t pool_id = GetPoolId(chunk_id);
  // A result of 0 means that no bound can be given: the network names none, the pool has no map,
  // or the group has no backend.
  if (bound == 0 || !IsPoolValid(pool_id)) return 0;
  const uint32_t pg_id = cdmap_->GetPGIdByChunkId(chunk_id);
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t level_cnt = cdmap_->GetProtectInfoByChunkId(chunk_id, &levels);
  PGBackend* backend = GetPool(pool_id)->GetPGBackend(pg_id, levels, level_cnt);
  if (backend == nullptr) return 0;
  // Over the RPC layer a replica's message is copied into the layer's own
  // memory: only an erasure-coded group (its code shards' blocks) is bound.
  if (use_brpc_ && dynamic_cast<ECBackend*>(backend) == nullptr) return 0;
  // The backend turns the limit of one message into a length of appended data, because an append
  // may be split over several shards.
  return backend->MaxAppendLength(bound);
}

int ChunkClientImpl::AioAllocChunk(AioAllocChunkContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioAllocChunk")) return -error::kErrorChunkClientConnectFail;
  // Has to come before PoolOpen, which looks at the low byte alone and would accept 256 if pool 0
  // is open.
  if (ctx->pool_id > kMaxPoolId) {
    TLOG_WARN(chunkclient_logger, "pool_id={} cannot name a pool", ctx->pool_id);
    return -error::kErrorChunkClientWrongParameters;
  }
  if (!PoolOpen(ctx->pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(ctx->pool_id)->AioAllocChunk(ctx);
}

int ChunkClientImpl::AioDeleteChunk(AioDeleteChunkContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioDeleteChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t chunk_id = ctx->chunk_id;
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  // Asked before the pool gets the context, so a chunk the map does not allow to be deleted yet is
  // refused without being dropped from the cache.
  if (!cdmap_->CanChunkBeDelete(chunk_id)) {
    TLOG_WARN(chunkclient_logger, " chunk can not be delete now, chunk_id={}", chunk_id);
    return -error::kErrorChunkClientNotEnoughShards;
  }
  TLOG_DEBUG(chunkclient_logger, " AioDeleteChunk chunkid={} poolid={}", chunk_id, pool_id);
  Pool* pool = GetPool(pool_id);
  const int ret = pool->AioDeleteChunk(ctx);
  // The context may be gone once the pool took it: only the id read before.
  if (ret != 0 && ret != -error::kErrorChunkClientInflightIo) DropRefusedChunk(pool, chunk_id);
  return ret;
}

int ChunkClientImpl::AioSealChunk(AioSealChunkContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioSealChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t chunk_id = ctx->chunk_id;
  const uint64_t pool_id = GetPoolId(chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  Pool* pool = GetPool(pool_id);
  const int ret = pool->AioSealChunk(ctx);
  // The in-flight code leaves the chunk cached, as does success. For another error
  // DropRefusedChunk decides, and it takes the id copied above because the context may no longer
  // exist.
  if (ret != 0 && ret != -error::kErrorChunkClientInflightIo) DropRefusedChunk(pool, chunk_id);
  return ret;
}

int ChunkClientImpl::AioQueryChunk(AioQueryChunkContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioQueryChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(ctx->chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  return GetPool(pool_id)->AioQueryChunk(ctx);
}

int ChunkClientImpl::AioSetChunkAttr(AioSetChunkAttrContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  const uint64_t pool_id = GetPoolId(ctx->chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  // The chunk objects accept the request yet never complete it.
  TLOG_WARN(chunkclient_logger, "chunk_id={} setting chunk attributes asynchronously is not supported", ctx->chunk_id);
  return -error::kErrorChunkClientWrongParameters;
}

int ChunkClientImpl::AioReadChunk(AioReadChunkContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioReadChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(ctx->chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  // A priority of 255 passes and 256 is refused; cut down to one byte, 256 would be sent as 0.
  if (ctx->priority > kMaxPriority) {
    TLOG_WARN(chunkclient_logger, " chunk={} priority={} is above {}", ctx->chunk_id, ctx->priority, kMaxPriority);
    return -error::kErrorChunkClientWrongParameters;
  }
  if (!cdmap_->CanChunkBeReaded(ctx->chunk_id)) {
    TLOG_WARN(chunkclient_logger, " chunk={} can not be read", ctx->chunk_id);
    return -error::kErrorCdmapCheck;
  }
  return GetPool(pool_id)->AioReadChunk(ctx);
}

int ChunkClientImpl::AioAppendChunk(AioAppendChunkContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioAppendChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(ctx->chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  if (ctx->priority > kMaxPriority) {
    TLOG_WARN(chunkclient_logger, " chunk={} priority={} is above {}", ctx->chunk_id, ctx->priority, kMaxPriority);
    return -error::kErrorChunkClientWrongParameters;
  }
  // Tested before the pool sees the request, so the refusal leaves the chunk object's append state
  // unchanged and the caller can still seal the chunk, as the warning advises.
  if (!cdmap_->CanChunkBeWriten(ctx->chunk_id)) {
    TLOG_WARN(chunkclient_logger, " chunk={} can not be writted, please seal and try other chunk", ctx->chunk_id);
    return -error::kErrorCdmapCheck;
  }
  return GetPool(pool_id)->AioAppendChunk(ctx);
}

int ChunkClientImpl::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
  TOLM_ASSERT(ctx != nullptr);
  if (RefusedAtClose("AioSparseReadChunk")) return -error::kErrorChunkClientConnectFail;
  const uint64_t pool_id = GetPoolId(ctx->chunk_id);
  if (!PoolOpen(pool_id, " pool_id=")) return -error::kErrorChunkClientPoolNotOpened;
  if (!cdmap_->CanChunkBeReaded(ctx->chunk_id)) {
    TLOG_WARN(chunkclient_logger, " chunk={} can not be read", ctx->chunk_id);
    return -error::kErrorCdmapCheck;
  }
  return GetPool(pool_id)->AioSparseReadChunk(ctx);
}

// --- Receivers: any thread. ---

void ChunkClientImpl::QueueIO(std::function<void()> fn) { SubmitAsyncJob(new Task(std::move(fn))); }

// Query, delete and seal answers use this queue, and append and read replies the I/O queue, so
// each kind is limited by its own budget per pass.
void ChunkClientImpl::QueueManage(std::function<void()> fn) { SubmitAsyncManageJob(new Task(std::move(fn))); }

void ChunkClientImpl::ReceiveReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) {
  // The request is captured as a plain pointer and must stay alive until the handler has run.
  // Capturing the core the same way relies on the destructor waiting for calls in flight before it
  // lets go of anything.
  QueueIO([this, ret, req] { HandleReplicaAppendReply(ret, req); });
}

void ChunkClientImpl::ReceiveReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  QueueIO([this, ret, req, arg] { HandleReadChunkResponse(ret, req, arg); });
}

void ChunkClientImpl::ReceiveECAppendReply(int32_t ret, SingleChunkIORequest* req, void* arg) {
  QueueIO([this, ret, req, arg] { HandleECAppendReply(ret, req, arg); });
}

void ChunkClientImpl::ReceiveSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg) {
  QueueIO([this, ret, req, arg] { HandleSparseReadChunkResponse(ret, req, arg); });
}

void ChunkClientImpl::ReceiveAppendChunkResponse(int32_t ret, ReplicaChunkIORequest* req, common::rpc::Controller* cntl,
                                                 ::store::ChunkIOResponse* rsp) {
  // Read on the receiving thread, before the reply is queued, so the handler can measure how long
  // the reply waited for the owning thread.
  const uint64_t arrival = env_.now_ns();
  QueueIO([this, ret, req, cntl, rsp, arrival] { HandleAppendChunkResponse(ret, req, cntl, rsp, arrival); });
}

void ChunkClientImpl::ReceiveAppendECChunkResponse(int32_t ret, common::rpc::Controller* cntl,
                                                   SingleChunkIORequest* req, ::store::ChunkIOResponse* rsp,
                                                   void* arg) {
  const uint64_t arrival = env_.now_ns();
  QueueIO(
      [this, ret, req, cntl, rsp, arg, arrival] { HandleAppendECChunkResponse(ret, req, cntl, rsp, arg, arrival); });
}

void ChunkClientImpl::ReceiveQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg) {
  QueueManage([this, ret, req, arg] { HandleQueryChunkResponse(ret, req, arg); });
}

void ChunkClientImpl::ReceiveDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg) {
  QueueManage([this, ret, req, arg] { HandleDeleteChunkResponse(ret, req, arg); });
}

void ChunkClientImpl::ReceiveSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg) {
  auto* task = new Task([this, ret, req, arg] { HandleSealChunkResponse(ret, req, arg); });
  // Logged before the task is queued: after that the owning thread may handle the answer and free
  // the request at any moment.
  TLOG_TRACE(chunkclient_logger, " chunk_id={} index={} job={} length={}", req->chunk_id, req->shard_idx,
             fmt::ptr(task), req->length);
  SubmitAsyncManageJob(task);
}

void ChunkClientImpl::ReceiveMockRmaChunkIOReply(common::rpc::Controller* cntl, ::store::ChunkIORequest* req,
                                                 ::store::ChunkIOResponse* rsp, void* ctx) {
  QueueManage([this, cntl, req, rsp, ctx] { HandleMockRdmaChunkIOReply(cntl, req, rsp, ctx); });
}

// --- Handlers: the owning thread. ---

Pool* ChunkClientImpl::PoolOfRequest(uint64_t chunk_id) {
  // A lookup that does not create: a reply belongs to a request that a pool sent, so a missing
  // pool is a broken invariant and not a new pool.
  auto it = pools_.find(GetPoolId(chunk_id));
  TOLM_ASSERT(it != pools_.end());
  return it->second.get();
}

Chunk* ChunkClientImpl::ChunkOfRequest(uint64_t chunk_id) {
  Chunk* chunk = PoolOfRequest(chunk_id)->GetChunk(chunk_id);
  // A pool keeps a chunk while appends are in flight.
  TOLM_ASSERT(chunk != nullptr);
  return chunk;
}

// Marked here, not on the RPC thread: the group's other completions read
// `replied` to pick what to decode, and must see every field of the reply.
void ChunkClientImpl::HandleReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  MarkReadReplied(ret, req);
  PoolOfRequest(req->chunk_id)->HandleReadChunkResponse(ret, req, arg);
}

void ChunkClientImpl::HandleSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg) {
  MarkReadReplied(ret, req);
  PoolOfRequest(req->chunk_id)->HandleSparseReadChunkResponse(ret, req, arg);
}

void ChunkClientImpl::HandleQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg) {
  PoolOfRequest(req->chunk_id)->HandleQueryChunkResponse(ret, req, arg);
}

void ChunkClientImpl::HandleDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg) {
  PoolOfRequest(req->chunk_id)->HandleDeleteChunkResponse(ret, req, arg);
}

void ChunkClientImpl::HandleSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg) {
  PoolOfRequest(req->chunk_id)->HandleSealChunkResponse(ret, req, arg);
}

void ChunkClientImpl::HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) {
  TLOG_TRACE(chunkclient_logger, " r={} chunk_id={}", ret, req->chunk_id);
  TLOG_DEBUG(chunkclient_logger, " pool={} chunk_id={}", GetPoolId(req->chunk_id), req->chunk_id);
  // The chunk counts the replies of the shared request and completes the append on the last one.
  // The request may be freed in this call, which is why the log lines come before it.
  ChunkOfRequest(req->chunk_id)->HandleReplicaAppendReply(ret, req);
}

void ChunkClientImpl::HandleECAppendReply(int32_t ret, SingleChunkIORequest* req, void* arg) {
  TLOG_TRACE(chunkclient_logger, " r={} chunk_id={}", ret, req->chunk_id);
  TLOG_DEBUG(chunkclient_logger, " pool={} chunk_id={}", GetPoolId(req->chunk_id), req->chunk_id);
  ChunkOfRequest(req->chunk_id)->HandleAppendChunkResponse(ret, req, arg);
}

void ChunkClientImpl::HandleAppendChunkResponse(int32_t ret, ReplicaChunkIORequest* req, common::rpc::Controller* cntl,
                                                ::store::ChunkIOResponse* rsp, uint64_t arrival_ns) {
  const uint64_t now = env_.now_ns();
  // The comparison guards the unsigned difference: an arrival that is not earlier than now adds no
  // sample instead of a huge one.
  if (arrival_ns < now) AddWaitInCompleteQueueLat(static_cast<int64_t>(now / 1000000000), now - arrival_ns);
  // Every replica's reply shares the record: only this thread writes it.
  TakeAppendReply(cntl, rsp, req);
  Chunk* chunk = ChunkOfRequest(req->chunk_id);
  TLOG_DEBUG(chunkclient_logger, " chunk={} user_arg={}", fmt::ptr(chunk), req->ctx);
  // The reply's fields were copied into the request before this, as the chunk reads them from
  // there. The last reply frees the request, so nothing after this line may use it.
  chunk->HandleReplicaAppendReply(ret, req);
  // The response and its controller belong to this reply alone, not to the shared request, so they
  // are freed here for each replica.
  delete rsp;
  delete cntl;
}

void ChunkClientImpl::HandleAppendECChunkResponse(int32_t ret, SingleChunkIORequest* req, common::rpc::Controller* cntl,
                                                  ::store::ChunkIOResponse* rsp, void* arg, uint64_t arrival_ns) {
  const uint64_t now = env_.now_ns();
  if (arrival_ns < now) AddWaitInCompleteQueueLat(static_cast<int64_t>(now / 1000000000), now - arrival_ns);
  // Fills the shard's request from the reply before the chunk handles it; the response and the
  // controller are not passed on and can be deleted below.
  TakeAppendReply(cntl, rsp, req);
  Chunk* chunk = ChunkOfRequest(req->chunk_id);
  TLOG_DEBUG(chunkclient_logger, " chunk={} user_arg={}", fmt::ptr(chunk), arg);
  chunk->HandleAppendChunkResponse(ret, req, arg);
  delete rsp;
  delete cntl;
}

}  // namespace zelbo::tolm::store::cc
