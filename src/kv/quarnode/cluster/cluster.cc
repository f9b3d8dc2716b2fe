#include "kv/quarnode/cluster/cluster.h"

#include <chrono>
#include <utility>

#include "common/executor/timed_executor.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/context.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/gc/gc_mgr.h"
#include "kv/quarnode/gc/idle_gc.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// A failed renewal within the lease is tried again this much later.
constexpr int kRenewRetryMs = 97;

// The wait after a failed master open that waited `delay_ms`: 11 ms first,
// doubled while below a second, then unchanged (1408 ms).
int NextOpenDelay(int delay_ms) {
  if (delay_ms <= 0) return 11;
  if (delay_ms < 1000) return delay_ms * 2;
  return delay_ms;
}

}  // namespace

Cluster::Cluster() : Cluster(common::NewTimer()) {}

Cluster::Cluster(std::unique_ptr<common::TimedExecutor> timer)
    : timer_(std::move(timer)), gc_mgr_(std::make_unique<gc::GcMgr>()), idle_gc_(std::make_unique<gc::IdleGc>()) {}

Cluster::~Cluster() {
  // No timer task runs during or after destruction, and no new one is taken.
  timer_->Shutdown();
  // A completion still under way holds `this`; it ends within the channel
  // time-outs.
  std::unique_lock<std::mutex> l(flights_mu_);
  flights_cv_.wait(l, [this] { return flights_ == 0; });
}

void Cluster::BeginFlight() {
  std::lock_guard<std::mutex> l(flights_mu_);
  ++flights_;
}

void Cluster::EndFlight() {
  std::lock_guard<std::mutex> l(flights_mu_);
  if (--flights_ == 0) flights_cv_.notify_all();
}

Cluster::State Cluster::state() const {
  common::SharedLock l(lock_);
  return state_;
}

common::Error Cluster::SetStartState() {
  common::UpgradeLock l(lock_);
  if (state_ == Started) return common::Error(error::kErrorKvAlreadyInitialized);
  if (state_ == Stopped) return common::Error(error::kErrorKvShutdown);
  l.upgrade();
  state_ = Started;
  return common::Error::NoError();
}

bool Cluster::SetStopState() {
  common::UpgradeLock l(lock_);
  if (state_ == Stopped) return false;
  l.upgrade();
  state_ = Stopped;
  return true;
}

common::Error Cluster::Open(const std::string& name) {
  common::Error err = SetStartState();
  if (!err.ok()) return err;
  return DoOpen(MasterCluster::MakeOptions(name));
}

common::Error Cluster::Open(const MasterClusterOptions& options) {
  common::Error err = SetStartState();
  if (!err.ok()) return err;
  return DoOpen(options);
}

common::Error Cluster::DoOpen(const MasterClusterOptions& options) {
  // Without a control address the server would register its slots as
  // 0.0.0.0:0.
  if (!IsSet(options.local_addr)) {
    TLOG_ERROR(slot_logger, "{} joins no cluster: no local address lies in the cluster network", options.server_name);
    return common::Error(error::kErrorKvInvalidParameters);
  }
  TOLM_ASSERT(!masters_);
  masters_ = std::make_shared<MasterCluster>(options);
  timer_->Start();
  (void)gc_mgr_->Init(options.local_addr.as_str(), options.server_name, meta_service_);
  idle_gc_->Start();
  OpenMaster(0);
  return common::Error::NoError();
}

void Cluster::OpenMaster(int retry_delay_ms) {
  if (IsStopped() || !masters_) return;
  auto ctx = std::make_shared<common::context::Context>();
  BeginFlight();
  masters_->Open(ctx, [this, retry_delay_ms, ctx] {
    if (!ctx->error().ok()) {
      if (!IsStopped()) {
        const int next = NextOpenDelay(retry_delay_ms);
        timer_->DoExecuteAt(__FILE__, __LINE__,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_delay_ms),
                            [this, next] { OpenMaster(next); });
      }
    } else {
      KeepAlive();
    }
    EndFlight();
  });
}

void Cluster::RenewMaster() {
  if (IsStopped() || !masters_) return;
  auto ctx = std::make_shared<common::context::Context>(masters_->Deadline());
  BeginFlight();
  masters_->Open(ctx, [this, ctx] {
    if (!ctx->error().ok()) {
      if (!IsStopped()) {
        timer_->DoExecuteAt(__FILE__, __LINE__,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(kRenewRetryMs),
                            [this] { RenewMaster(); });
      }
    } else {
      KeepAlive();
    }
    EndFlight();
  });
}

void Cluster::Close() {
  if (!SetStopState()) return;
  gc_mgr_->Close();
  if (masters_) masters_->Close();
  timer_->Stop();
}

}  // namespace zelbo::tolm::kv::qn
