// The client's lease: a client id from the fs masters, then heartbeats
// within the granted lease. A lost lease ends the process.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/configs.h"
#include "tolm_log/fatal_assert.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_master.h"
#include "vantrel/client/filesystem.h"

namespace zelbo::tolm::vantrel::client {

namespace {

using common::coroutine::Collector;
using common::coroutine::CoroutineBase;

using CallCancels = Client::CoClientBackendWork::CallCancels;

// Enters how to cancel `call` (a call to one master) into `calls`.
template <typename Co>
std::shared_ptr<CoroutineBase> Cancellable(std::shared_ptr<Co> call, CallCancels* calls) {
  // The list holds weak references, so an entry does not keep its call alive, and cancelling after
  // the call is gone does nothing.
  calls->push_back([weak = std::weak_ptr<Co>(call)] {
    if (std::shared_ptr<Co> c = weak.lock()) c->CancelCall();
  });
  return call;
}

uint32_t ApplyRetryMs(const Client* client) {
  return static_cast<uint32_t>(client->settings().configs->vtl_client_apply_id_retry_msec);
}
uint32_t HeartbeatPauseMs(const Client* client) {
  return static_cast<uint32_t>(client->settings().configs->vtl_client_heartbeat_retry_interval_msec);
}

// Whether `call`, which Call or a collector was given, never ran: the
// client's own queue refused its start, so no master saw it.
bool NeverStarted(const CoroutineBase& call) {
  return call.state() == CoroutineBase::kCreated || call.state() == CoroutineBase::kPrepared;
}

// Asks every master at once; the first answer that is not 12308 decides.
// A call the client's queue refused to start is no answer: it is passed
// over, and `none_sent` tells when that was every call. Per master, `Slot`
// holds what its call fills.
template <typename Slot, typename MakeCall>
int AskAllMasters(const std::shared_ptr<CoroutineBase>& self, const std::vector<std::string>& masters,
                  std::vector<Slot>& slots, MakeCall make_call, const char* method, size_t* decided, bool* none_sent) {
  // The collector gathers the calls' results for the coroutine self, which is the one that waits
  // in Collect below.
  auto collector = Collector<size_t>::Create(self);
  // Sized once, before any call is made: the calls keep references into the slots, and growing the
  // vector later would move them.
  slots.resize(masters.size());
  std::vector<bool> refused(masters.size(), false);
  size_t started = 0;
  for (size_t i = 0; i < masters.size(); ++i) {
    slots[i].addr = masters[i];
    // Indices start at 1: 0 tells an empty collector apart.
    refused[i] = collector->AddTarget(make_call(slots[i]), i + 1) != 0;
    // Counts the calls that did start. With three masters and three refusals it stays 0 and
    // none_sent becomes true; with an empty master list none_sent stays false and the result is
    // the connect error instead.
    started += refused[i] ? 0 : 1;
  }
  *none_sent = !masters.empty() && started == 0;
  if (!masters.empty()) {
    for (;;) {
      int r = 0;
      size_t index = 0;
      // Collect yields one finished target: its code in r, its index in index, and how many are
      // still to come as the return value.
      const uint32_t left = collector->Collect(r, index);
      if (index == 0) break;
      // A refused target can still come out of the collector. Its r is not a master's answer, so
      // it must not decide, even though it differs from the connect error.
      if (refused[index - 1]) {
        TLOG_DEBUG(vantrelclient_logger, "Calling {} could not start: the client is busy. master_addr={}", method,
                   slots[index - 1].addr);
      } else {
        TLOG_DEBUG(vantrelclient_logger, "Calling {} returns r={}. master_addr={}", method, r, slots[index - 1].addr);
        // Any answer decides, errors included. If the first master gives 12308 and the second
        // 12664, 12664 is returned with decided = 1, and a third is not waited for.
        if (r != error::kErrorChunkClientConnectFail) {
          *decided = index - 1;
          return r;
        }
      }
      if (left == 0) break;
    }
  }
  // Reached when no master answered. Busy is kept apart from the connect error so that a full
  // local queue is not blamed on the masters.
  if (*none_sent) return error::kErrorClientBusy;
  TLOG_DEBUG(vantrelclient_logger, "All masters can not be connected when Calling {}.", method);
  return error::kErrorChunkClientConnectFail;
}

// One master's slot when applying for an id. The address is stored with the lease so that a
// granted lease also tells which master gave it.
struct ApplyIDResp {
  std::string addr;
  ClientLeaseInfo lease;
};

// Applies for a client id at every master in parallel. The results go out through raw pointers, so
// the caller's variables must outlive the coroutine; ApplyClientID keeps them as locals across its
// Call.
class CoApplyClientIDParallel : public CoroutineBase {
 public:
  CoApplyClientIDParallel(std::vector<std::string> masters, std::string wwn, ApplyIDResp* result, std::string* decided,
                          CallCancels* calls)
      : masters_(std::move(masters)), wwn_(std::move(wwn)), result_(result), decided_(decided), calls_(calls) {}

  int CoEntry(std::weak_ptr<CoroutineBase> self) override {
    size_t at = 0;
    bool none_sent = false;
    const int r = AskAllMasters(
        self.lock(), masters_, slots_,
        [this](ApplyIDResp& slot) {
          auto co = std::make_shared<CoDealApplyClientID_Master>(slot.addr, wwn_, &slot.lease);
          co->set_quiet_channel(true);
          return Cancellable(std::move(co), calls_);
        },
        "DealApplyClientID", &at, &none_sent);
    // Without an answer, at is still 0 and points to no deciding master. Leaving decided empty is
    // how ApplyClientID knows that there is no address to log.
    if (r != error::kErrorChunkClientConnectFail && !none_sent) {
      *decided_ = slots_[at].addr;
      if (r == 0) *result_ = slots_[at];
    }
    return r;
  }

 private:
  std::vector<std::string> masters_;
  std::string wwn_;
  ApplyIDResp* result_;
  std::string* decided_;
  CallCancels* calls_;
  // A member and not a local of CoEntry, because the calls write into the slots through pointers.
  std::vector<ApplyIDResp> slots_;
};

// One master's slot for a broadcast heartbeat. Each call has its own versions map, so parallel
// answers do not mix.
struct SendHeartBeatCtx {
  std::string addr;
  std::map<uint32_t, uint64_t> versions;
};

// Broadcast form of the heartbeat, used by SendHeartBeatToMaster after a failure. It finds a
// master that answers when the last known one does not.
class CoSendHeartbeatParallel : public CoroutineBase {
 public:
  CoSendHeartbeatParallel(uint64_t client_id, std::vector<std::string> masters, std::vector<uint32_t> fs_ids,
                          std::string* decided, std::map<uint32_t, uint64_t>* versions, CallCancels* calls,
                          bool* none_sent)
      : client_id_(client_id),
        masters_(std::move(masters)),
        fs_ids_(std::move(fs_ids)),
        decided_(decided),
        versions_(versions),
        calls_(calls),
        none_sent_(none_sent) {}

  int CoEntry(std::weak_ptr<CoroutineBase> self) override {
    size_t at = 0;
    const int r = AskAllMasters(
        self.lock(), masters_, slots_,
        [this](SendHeartBeatCtx& slot) {
          auto co = std::make_shared<CoDealClientHeartbeat_Master>(slot.addr, client_id_, fs_ids_, slot.versions);
          co->set_quiet_channel(true);
          return Cancellable(std::move(co), calls_);
        },
        "DealClientHeartbeat", &at, none_sent_);
    if (r != error::kErrorChunkClientConnectFail && !*none_sent_) {
      *decided_ = slots_[at].addr;
      // The versions are replaced by those of the deciding master, and just on success. A refusal
      // still sets decided, so that the refusing master can be named.
      if (r == 0) {
        versions_->clear();
        *versions_ = std::move(slots_[at].versions);
      }
    }
    return r;
  }

 private:
  uint64_t client_id_;
  std::vector<std::string> masters_;
  std::vector<uint32_t> fs_ids_;
  std::string* decided_;
  std::map<uint32_t, uint64_t>* versions_;
  CallCancels* calls_;
  bool* none_sent_;
  std::vector<SendHeartBeatCtx> slots_;
};

}  // namespace

// The order matters: LeaseRefresh copies lease_ and alive_master_ into the view, so both are set
// first. The state changes last, so that heartbeats begin with a complete lease.
void Client::OnNewIDApplied(const ClientLeaseInfo& lease, const std::string& master) {
  lease_ = lease;
  alive_master_ = master;
  LeaseRefresh();
  state_.exchange(kStateClientIdApplied);
}

// Restarts the lease period from now and publishes it. The view_ fields are a copy under the mutex
// for LeaseNow, while the backend work reads the plain fields directly.
void Client::LeaseRefresh() {
  last_refresh_ns_ = static_cast<int64_t>(NowNs());
  common::MutexLock l(lease_view_mu_);
  view_master_ = alive_master_;
  view_refresh_ns_ = last_refresh_ns_;
  // The lease length is in seconds and the view in milliseconds, so 30 becomes 30000. It is
  // widened to 64 bits before multiplying to keep long leases from overflowing.
  view_lease_ms_ = int64_t{lease_.lease_length} * 1000;
  // -1 means no failed heartbeat since the last refresh; LeaseNow then leaves the failure fields
  // at their defaults.
  view_failed_ns_ = -1;
  view_failed_code_ = 0;
}

// Records the failure for LeaseNow without touching the refresh time, so the lease keeps running
// down as before.
void Client::NoteHeartbeatFailure(int code) {
  const auto now = static_cast<int64_t>(NowNs());
  common::MutexLock l(lease_view_mu_);
  view_failed_ns_ = now;
  view_failed_code_ = code;
}

Client::LeaseView Client::LeaseNow() const {
  const auto now = static_cast<int64_t>(NowNs());
  common::MutexLock l(lease_view_mu_);
  // A length of 0 stands for no lease to report, and the caller gets a default LeaseView.
  if (view_lease_ms_ == 0) return {};
  // The clock is read before the lock is taken, so a refresh in between can be newer than now. A
  // difference of -2 ms is then reported as 0.
  LeaseView v{view_master_, std::max<int64_t>(0, (now - view_refresh_ns_) / 1000000), view_lease_ms_};
  if (view_failed_ns_ >= 0) {
    v.heartbeat_failed_ms_ago = std::max<int64_t>(0, (now - view_failed_ns_) / 1000000);
    v.heartbeat_error = view_failed_code_;
  }
  return v;
}

// Compares whole milliseconds with a strict greater-than: with a lease of 10 seconds, 10000 ms
// still holds and 10001 ms has expired.
bool Client::IsHeartBeatExpired() const {
  const int64_t since_ms = (static_cast<int64_t>(NowNs()) - last_refresh_ns_) / 1000000;
  return since_ms > int64_t{lease_.lease_length} * 1000;
}

// The client's background loop: one step per round, chosen by the state, then a pause if the step
// asks for one. A successful application asks for none, so the first heartbeat follows at once.
int Client::CoClientBackendWork::CoEntry(std::weak_ptr<CoroutineBase>) {
  for (;;) {
    if (Stopping()) return 0;
    bool pause = false;
    switch (client_->state_.load()) {
      case kStateNeedClientId:
        // Set before the step runs, so that the step itself can still change the pause.
        pause_ms_ = ApplyRetryMs(client_);
        pause = ApplyClientID();
        break;
      case kStateClientIdApplied:
        pause_ms_ = HeartbeatPauseMs(client_);
        pause = SendHeartBeat();
        break;
      default:
        TOLM_ASSERT(!"Unexpected state of client!");
        return 0;
    }
    // The cancel entries belong to the round just ended; without this the list would grow with
    // each heartbeat.
    calls_.clear();
    // Checked again after the step, so that a stop arriving during a call does not first have to
    // sit through the pause.
    if (Stopping()) return 0;
    if (pause) {
      pausing_ = true;
      SleepMs(pause_ms_);
      pausing_ = false;
    }
  }
}

// Returns whether to pause before the next attempt. Any failure is simply retried, even a master's
// refusal, since there is no lease yet that could be lost.
bool Client::CoClientBackendWork::ApplyClientID() {
  ApplyIDResp result;
  std::string decided;
  const int r = Call<CoApplyClientIDParallel>(client_->fm_addr_list_, client_->name_, &result, &decided, &calls_);
  // A call cut short by the stop tells nothing.
  if (Stopping()) return false;
  if (r == 0) {
    TLOG_INFO(vantrelclient_logger, "Call Apply Client Id succeed for Client({}). client_id={}, lease_timeout={}",
              client_->name_, result.lease.client_id, result.lease.lease_length);
    client_->OnNewIDApplied(result.lease, result.addr);
    return false;
  }
  if (decided.empty()) {
    TLOG_WARN(vantrelclient_logger, "Call Apply Client Id returns r={}.", r);
  } else {
    TLOG_WARN(vantrelclient_logger, "Call Apply Client Id returns r={}. master_addr={}", r, decided);
  }
  return true;
}

// Returns true to pause until the next heartbeat and false when stopping. If the lease is lost it
// does not return, but ends in Dead.
bool Client::CoClientBackendWork::SendHeartBeat() {
  const std::vector<uint32_t> fs_ids = client_->MountedFsIds();
  std::map<uint32_t, uint64_t> versions;
  bool unsent = false;
  const int r = SendHeartBeatToMaster(fs_ids, versions, &unsent);
  // A heartbeat cut short by the stop neither renews nor loses the lease.
  if (Stopping()) return false;
  if (r == 0) {
    // Back to 0, so the next heartbeat goes to alive_master_ alone and not to all masters.
    hb_failures_ = 0;
    client_->LeaseRefresh();
    CheckFSVer(versions);
    return true;
  }
  if (unsent) {
    // The client's own queue was full: the heartbeat never left, so the
    // master is not at fault and the lease still stands until it runs out.
    if (!client_->IsHeartBeatExpired()) {
      TLOG_WARN(vantrelclient_logger, "SendHeartBeat could not start: the client is busy. master_addr={}",
                client_->alive_master_);
      // Returns without raising hb_failures_, so the next attempt still goes to the same master
      // and no broadcast starts.
      return true;
    }
    TLOG_FATAL(vantrelclient_logger, "Renewal failed! Mark client to death.");
    Dead();
  }
  // From now until a success, heartbeats are broadcast to every address in fm_addr_list_.
  ++hb_failures_;
  // The lease still holds, but the server's health tells it at once.
  client_->NoteHeartbeatFailure(r);
  // Silence is tolerated while the lease lasts, an explicit refusal is not. With a 10 second lease
  // refreshed 4 seconds ago, a connect error leads to a retry, but any other code ends the client
  // now.
  if (r == error::kErrorChunkClientConnectFail) {
    if (!client_->IsHeartBeatExpired()) {
      TLOG_WARN(vantrelclient_logger, "SendHeartBeat got connecttion errors. master_addr={}", client_->alive_master_);
      pause_ms_ = HeartbeatPauseMs(client_);
      return true;
    }
    TLOG_FATAL(vantrelclient_logger, "Renewal failed! Mark client to death.");
  } else {
    // Any refusal, 12530 and an expired or unknown id (12664) among them.
    TLOG_FATAL(vantrelclient_logger, "SendHeartBeat got an return r={}, mark client to death. master_addr={}", r,
               client_->alive_master_);
  }
  Dead();
}

int Client::CoClientBackendWork::SendHeartBeatToMaster(const std::vector<uint32_t>& fs_ids,
                                                       std::map<uint32_t, uint64_t>& versions, bool* unsent) {
  *unsent = false;
  // With no failures counted, the one known master is asked. The call is kept in a variable
  // because its state is needed after Call returns.
  if (hb_failures_ == 0) {
    auto call = std::make_shared<CoDealClientHeartbeat_Master>(client_->alive_master_, client_->lease_.client_id,
                                                               fs_ids, versions);
    const int r = Call(Cancellable(call, &calls_));
    *unsent = r != 0 && NeverStarted(*call);
    return r;
  }
  TLOG_WARN(vantrelclient_logger, "Sending heartbeat failed {} times. Use broadcast.", hb_failures_);
  std::string decided;
  auto broadcast = std::make_shared<CoSendHeartbeatParallel>(client_->lease_.client_id, client_->fm_addr_list_, fs_ids,
                                                             &decided, &versions, &calls_, unsent);
  const int r = Call(std::shared_ptr<CoroutineBase>(broadcast));
  // Unsent has two sources: AskAllMasters sets it when every call was refused, and this line when
  // the broadcast itself never ran. It only ever sets true, so the first result is not
  // overwritten.
  if (r != 0 && NeverStarted(*broadcast)) *unsent = true;
  // In these cases decided may be empty, and storing it would lose the last known master address.
  if (r == error::kErrorChunkClientConnectFail || *unsent || Stopping()) return r;
  TLOG_INFO(vantrelclient_logger, "Found alived duvezedo. add= {}", decided);
  // Taken over even if r is an error, so that SendHeartBeat's fatal message names the master that
  // refused.
  client_->alive_master_ = decided;
  return r;
}

void Client::CoClientBackendWork::CheckFSVer(const std::map<uint32_t, uint64_t>& versions) {
  for (const auto& [fs_id, version] : versions) {
    std::shared_ptr<FileSystem> fs;
    // A filesystem can be unmounted while the heartbeat is under way; its version is then skipped.
    if (!client_->GetMountedFS(fs_id, &fs)) continue;
    const uint64_t local = fs->GetFsMapVersion();
    // Any difference counts, not just a newer version: local 7 against 9 asks for an update, and
    // so does local 9 against 7. The submit result can be ignored because the next successful
    // heartbeat compares again.
    if (local == version) continue;
    TLOG_INFO(vantrelclient_logger,
              "Fsmap version {} on duvezedo of fs:{} is inconsistent with local fsmap version {}. Submit update map "
              "request.",
              version, fs->fs_name(), local);
    (void)fs->SubmitUpdateMapAsync();
  }
}

// Both flags are set before the assertion, as nothing after it is meant to run. A string literal
// is never null, so the negated text is false and the assertion fails each time. The unreachable
// mark lets SendHeartBeat end without a return value, and relies on the assertion not coming back.
void Client::CoClientBackendWork::Dead() {
  dead_ = true;
  client_->SetDead(true);
  TOLM_ASSERT_FATAL(!"Vantrel Client lost heartbeat.");
  __builtin_unreachable();
}

}  // namespace zelbo::tolm::vantrel::client
