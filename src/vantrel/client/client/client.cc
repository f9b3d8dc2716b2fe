#include "vantrel/client/client/client.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/executor/local_timer.h"
#include "common/rpc/brpc_options.h"
#include "common/sysutils.h"
#include "config/configs.h"
#include "network/network.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/perf/perf_collector.h"

namespace zelbo::tolm::vantrel::client {

namespace {

// Passes in a row without work after which the loop naps between passes.
constexpr uint32_t kIdlePassesBeforeNap = 1000;
constexpr auto kIdleNap = std::chrono::microseconds(50);
constexpr uint64_t kSlowPollNs = 50ull * 1000 * 1000;
// How long a stop waits for the lease to end once its calls are cancelled.
constexpr uint64_t kLeaseEndWaitNs = 5ull * 1000 * 1000 * 1000;

uint64_t SteadyNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Only reads how many CPUs are online: the loop is not bound to any.
void SetCpuAffinity() { (void)sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace

std::atomic<int32_t> Client::instance_num_{0};

int Client::CoroutineEnvImpl::AddTimer(std::function<void()>&& fn, uint32_t ms) {
  if (std::shared_ptr<WorkQueue> wq = wq_.load()) wq->AddTimer(ms, fn);
  return 0;
}

int Client::CoroutineEnvImpl::Run(std::function<void()>&& fn) {
  std::shared_ptr<WorkQueue> wq = wq_.load();
  if (!wq) return error::kErrorClientReleased;
  return wq->SubmitJob(std::move(fn), kJobPrio0) ? 0 : error::kErrorClientBusy;
}

void Client::CoroutineEnvImpl::RunResume(std::function<void()>&& fn) {
  if (std::shared_ptr<WorkQueue> wq = wq_.load()) wq->SubmitResume(std::move(fn));
}

// The calls waiting for the loop; the blocking calls themselves are
// client_bridge.cc.
int Client::BeginCall(const std::shared_ptr<AsyncContext>& ctx, SyncToAsyncHelper& waiter) {
  waiter.SetResumeCBToAsyncCtx(ctx.get());
  // Whoever completes the call first takes it out of the waiting set and
  // wakes the caller: the operation on the loop, or a stop after the loop
  // has ended. A completion that comes later touches nothing of the caller.
  ctx->cb = [this, wake = std::move(ctx->cb)](AsyncContext* c, void* arg) {
    {
      common::MutexLock l(waiting_mu_);
      if (waiting_.erase(c) == 0) return;
    }
    wake(c, arg);
  };
  common::MutexLock l(waiting_mu_);
  if (stop_->load(std::memory_order_acquire)) return error::kErrorClientReleased;
  waiting_.emplace(ctx.get(), WaitingCall{ctx, &waiter});
  return 0;
}

void Client::AbandonCall(AsyncContext* ctx) {
  common::MutexLock l(waiting_mu_);
  waiting_.erase(ctx);
}

void Client::ReleaseWaitingCalls() {
  std::map<AsyncContext*, WaitingCall> calls;
  {
    common::MutexLock l(waiting_mu_);
    calls.swap(waiting_);
  }
  for (auto& [raw, call] : calls) {
    call.ctx->ret = error::kErrorClientReleased;
    call.waiter->Resume();
  }
}

// The lease's body, its calls to the masters, is client_lease.cc.
Client::CoClientBackendWork::CoClientBackendWork(Client* client)
    : client_(client), pause_ms_(static_cast<uint32_t>(client->settings().configs->vtl_client_apply_id_retry_msec)) {}

bool Client::CoClientBackendWork::Stopping() const { return client_->stop_->load(std::memory_order_acquire) || dead_; }

bool Client::CoClientBackendWork::WindUp() {
  if (state() == kSuspended && pausing_) {
    Resume(sign());
  } else if (state() == kSuspended) {
    // Each pass: a call may start after the last one (its start was still
    // queued). The layer runs no completion inside a cancel, so the list
    // stays as it is meanwhile.
    for (const auto& cancel : calls_) cancel();
  }
  // Never spawned, or done; a start that is still queued runs as a job.
  return state() != kCreated && state() != kFinished;
}

int Client::GlobalInit(uint32_t flags) {
  common::BrpcOptions::GetInstance()->SetHealthCheckInterval(1);
  const int r = ChunkClientWrapper::GlobalInit(flags);
  // A set-up after a finish reads the settings (the fs masters among them)
  // again.
  ClientConfigs::ReadAgain();
  return r;
}

void Client::GlobalFinit() {
  ChunkClientWrapper::GlobalFinit();
  ClientConfigs::Forget();
}

std::shared_ptr<Client> Client::CreateInstance(const std::string& name) {
  return CreateInstance(name, ClientSettings::Snapshot());
}

std::shared_ptr<Client> Client::CreateInstance(const std::string& name, ClientSettings settings) {
  return std::shared_ptr<Client>(new Client(name, std::move(settings)));
}

Client::Client(const std::string& name, ClientSettings settings)
    : stop_(std::make_shared<std::atomic<bool>>(false)),
      detached_(std::make_shared<std::atomic<bool>>(false)),
      name_(name),
      settings_(std::make_shared<const ClientSettings>(std::move(settings))),
      wq_(std::make_shared<WorkQueue>()),
      env_(std::make_shared<CoroutineEnvImpl>(wq_, settings_)),
      now_(&SteadyNs) {
  backend_work_ = std::make_shared<CoClientBackendWork>(this);
  perf_collector_ = std::make_shared<CoClientPerfCollector>(settings_->configs->vtl_client_perf_collect_period_sec);
  state_.store(kStateCreated);
  fm_addr_list_ = settings_->options.fm_addr_list;
  instance_num_of_this_ = instance_num_.fetch_add(1);
}

Client::~Client() {
  Stop();
  // Calls still in flight hold the environment: their completions, which
  // may come later on other threads, find it detached.
  env_->Detach();
  instance_num_.fetch_sub(1);
}

void Client::Start() {
  state_.exchange(kStateNeedClientId);
  // Spawned by a job, so that their fibers are made on the loop thread
  // they run on: a fiber made on one thread and run on another reads the
  // first thread's thread-locals. Either way they first run on the loop.
  (void)wq_->SubmitJob(
      [env = env_, lease = backend_work_, collector = perf_collector_]() mutable {
        (void)env->Spawn(std::move(lease), nullptr);
        (void)env->Spawn(std::move(collector), nullptr);
      },
      kJobPrio0);
  stop_->store(false);
  thread_ = std::thread([this] { Process(); });
}

void Client::Stop() {
  // The collector's flag first: the loop, once it sees the stop, wakes the
  // collector for its last look at that flag. Set after, the collector
  // could find it still clear and go back to sleep with no loop left to
  // wake it, its frame never freed.
  perf_collector_->Stop();
  stop_->exchange(true);
  if (!thread_.joinable()) {
    ReleaseWaitingCalls();
    return;
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    TLOG_ERROR(vantrelclient_logger, "Client {} stopped on its own loop thread; the loop is detached", name_);
    detached_->store(true, std::memory_order_release);
    thread_.detach();
  } else {
    thread_.join();
  }
  thread_ = std::thread();
  ReleaseWaitingCalls();
}

void Client::Process() {
  loop_id_.store(std::this_thread::get_id());
  const ClientSettings& cfg = *settings_;
  cc_.reset(ChunkClientWrapper::CreateInstance(cfg.options.vantrelclient_use_rdma));
  const int r = cc_->Init();
  TOLM_ASSERT(r == error::kErrorOK);
  name_ = name_ + "_" + std::to_string(getpid()) + "_" + std::to_string(common::sysutils::GetTid());
  const std::string thread_name = "fsclient:" + std::to_string(instance_num_of_this_);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  SetCpuAffinity();

  // The loop keeps its own references: a job may destroy the client (it
  // then detaches this thread), and the loop must not touch it afterwards.
  const std::shared_ptr<std::atomic<bool>> stop = stop_;
  const std::shared_ptr<std::atomic<bool>> detached = detached_;
  const std::shared_ptr<CoClientBackendWork> lease = backend_work_;
  const std::shared_ptr<WorkQueue> wq = wq_;
  const std::shared_ptr<ChunkClientWrapper> cc = cc_;
  const std::shared_ptr<CoClientPerfCollector> collector = perf_collector_;
  const NowFn now = now_;
  const auto cc_count = static_cast<uint32_t>(cfg.configs->vtl_client_polling_count_cc);
  const uint64_t wq_count = cfg.configs->vtl_client_polling_count_wq;
  const bool use_rdma = cfg.options.vantrelclient_use_rdma;
  uint32_t idle = 0;
  while (!stop->load(std::memory_order_acquire)) {
    uint64_t t0 = now();
    const int completions = cc->ProcessCompletion(cc_count);
    uint64_t t1 = now();
    if (t1 - t0 > kSlowPollNs) {
      TLOG_LIMIT(vantrelclient_logger, warning, 10, 1, "{}ms was costed to poll chunkclient.", (t1 - t0) / 1000000);
    }
    t0 = now();
    const uint64_t jobs = wq->Process(wq_count);
    t1 = now();
    if (t1 - t0 > kSlowPollNs) {
      TLOG_LIMIT(vantrelclient_logger, warning, 10, 1, "{}ms was costed to poll work queue.", (t1 - t0) / 1000000);
    }
    // A busy loop never sleeps; an idle one would burn a core.
    if (completions > 0 || jobs > 0) {
      idle = 0;
    } else if (idle < kIdlePassesBeforeNap) {
      ++idle;
    } else {
      std::this_thread::sleep_for(kIdleNap);
    }
  }
  // The collector, told to stop, ends at its next look at the flag: give
  // it that look now, or its sleep would hold it for good.
  if (collector->state() == common::coroutine::CoroutineBase::kSuspended) collector->Resume(collector->sign());
  // The lease ends too, or its frame, which holds itself, would stay for
  // good: woken from its pause, or its calls cancelled, it sees the stop.
  // Only the client's own jobs run meanwhile, never a caller's. A detached
  // loop leaves it and the tables: the client may be gone.
  if (!detached->load(std::memory_order_acquire)) {
    const uint64_t until = SteadyNs() + kLeaseEndWaitNs;
    while (lease->WindUp()) {
      if (wq->ProcessOwn(wq_count) > 0) continue;
      if (SteadyNs() > until) {
        TLOG_WARN(vantrelclient_logger, "The lease of client {} did not end within {} ms of the stop.", name_,
                  kLeaseEndWaitNs / 1000000);
        break;
      }
      std::this_thread::sleep_for(kIdleNap);
    }
    // The tables go with the loop, on its thread: a file or a file system
    // may keep calls that hold the client, a cycle nothing else breaks.
    opened_files_.clear();
    opening_files_.clear();
    mounted_fs_.clear();
  }
  // Timers die with the loop, unfired, and so does this thread's timer list.
  wq->CancelTimers();
  common::LocalTimer::Destroy();
  // The chunk store client joined this thread to the data-path network.
  if (use_rdma) network::ThreadLocalClear();
  TLOG_TRACE(vantrelclient_logger, "Client mainloop exited.");
}

}  // namespace zelbo::tolm::vantrel::client
