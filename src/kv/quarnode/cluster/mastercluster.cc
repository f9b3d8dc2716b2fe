/*
 * Keeps a server in touch with the leader among the configured masters: finds it, registers with
 * it, renews the lease and sends reports. Calls go through GetLeader, which takes the cached
 * address or asks the masters one after another, then returns that master's stub from a map filled
 * on demand. Answers feed back: a refusal can change the cached leader, a renewal moves the lease
 * times. Leader, stub map and lease each have their own lock, and stubs are reset and closed after
 * these are released. Asynchronous steps use shared_from_this, so a shared_ptr must own the
 * object.
 */
#include "kv/quarnode/cluster/mastercluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <tuple>
#include <utility>

#include "common/config_read.h"
#include "common/mutex.h"
#include "common/synchronize.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// One engine per thread, so shuffling needs no lock; device_mu guards just the draw that seeds it.
// The device is never deleted, so a thread that starts during shutdown can still seed from it.
std::mt19937& ThreadRandom() {
  static common::Mutex device_mu;
  static std::random_device* device PT_GUARDED_BY(device_mu) = new std::random_device("default");
  thread_local std::mt19937 engine([] {
    common::MutexLock l(device_mu);
    return (*device)();
  }());
  return engine;
}

}  // namespace

// "a,b;c" gives three pieces, in random order. Empty pieces are kept: "a," gives two and an empty
// text gives one, which the constructor then filters out with IsSet.
std::vector<common::ServerAddress> SplitAddress(const std::string& text) {
  std::vector<common::ServerAddress> out;
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find_first_of(",;", begin);
    out.emplace_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  std::shuffle(out.begin(), out.end(), ThreadRandom());
  return out;
}

MasterClusterOptions MasterCluster::MakeOptions(const Conf* conf, const std::string& server_name) {
  MasterClusterOptions o;
  if (conf) {
    o.connect_timeout_ms = static_cast<int32_t>(conf->ss_connect_timeout_ms);
    o.request_timeout_ms = static_cast<int32_t>(conf->ss_request_timeout_ms);
    o.ttl_ms = conf->qh_keepalive_ttl_ms;
    o.local_addr = common::ServerAddress(conf->cntl_addr);
    Configs masters("quarhead");
    if (const common::Error err = common::ReadConfigFile(masters, conf->config_file); !err.ok()) {
      TLOG_ERROR(slot_logger, "cannot read qh_addr_list from '{}': {}", conf->config_file, err.Message());
    }
    o.addr_list = masters.qh_addr_list;
  }
  o.server_name = server_name;
  return o;
}

MasterStubOptions MasterCluster::ToStubOptions(const common::ServerAddress& addr, const MasterClusterOptions& options) {
  MasterStubOptions so;
  so.connect_timeout_ms = options.connect_timeout_ms;
  so.request_timeout_ms = options.request_timeout_ms;
  so.master_addr = addr;
  so.local_addr = options.local_addr;
  so.server_name = options.server_name;
  so.workers = options.workers;
  return so;
}

std::string_view MasterCluster::LeaderStateToString(LeaderState state) {
  switch (state) {
    case NewLeader:
      return "NewLeader";
    case Established:
      return "Established";
    default:
      return "NoLeader";
  }
}

MasterCluster::MasterCluster(const MasterClusterOptions& options) : options_(options), ttl_ms_(options.ttl_ms) {
  const std::vector<common::ServerAddress> pieces = SplitAddress(options_.addr_list);
  for (const common::ServerAddress& a : pieces) {
    // An empty or unparsable piece would be a master at 0.0.0.0:0.
    if (!IsSet(a)) {
      TLOG_WARN(slot_logger, "qh_addr_list=\"{}\": a piece is no master address ({}); skipped", options_.addr_list,
                a.as_str());
      continue;
    }
    master_addrs_.insert(a);
  }
  if (master_addrs_.empty()) {
    TLOG_ERROR(slot_logger, "no valid master address in qh_addr_list=\"{}\"", options_.addr_list);
  }
}

MasterCluster::~MasterCluster() = default;

MasterCluster::StubPointer MasterCluster::FindMasterStub(const common::ServerAddress& addr) const {
  common::SharedLock l(map_lock_);
  auto it = master_map_.find(addr);
  return it == master_map_.end() ? nullptr : it->second;
}

MasterCluster::StubPointer MasterCluster::GetMasterStub(const common::ServerAddress& addr) {
  if (StubPointer stub = FindMasterStub(addr)) return stub;
  common::MutexLock l(map_lock_);
  // Looked up again under the exclusive lock: another thread may have added the stub after the
  // first lookup released the shared one.
  auto it = master_map_.find(addr);
  if (it != master_map_.end()) return it->second;
  auto stub = std::make_shared<MasterStub>(ToStubOptions(addr, options_));
  // Inserted and opened under one hold of map_lock_, so no other lookup can get the stub before
  // Open has run.
  auto [pos, inserted] = master_map_.emplace(addr, stub);
  // Builds channels only, no remote call. A failure leaves a stub whose
  // calls fail with -kErrorKvInvalidParameters; the next lookup opens again.
  if (inserted) (void)pos->second->Open();
  TOLM_ASSERT(pos != master_map_.end());
  return pos->second;
}

MasterCluster::StubPointer MasterCluster::GetMasterStub(const slotmasterpb::Host& host) {
  return GetMasterStub(PbHostToAddress(host));
}

std::vector<common::ServerAddress> MasterCluster::GetMasterAddrs() const {
  return std::vector<common::ServerAddress>(master_addrs_.begin(), master_addrs_.end());
}

// done carries no result; the caller reads ctx->error() in it. The Reset comes first so that the
// search asks the masters instead of returning the old leader.
void MasterCluster::Open(const std::shared_ptr<Context>& ctx, const std::function<void()>& done) {
  Reset("Open");
  std::shared_ptr<MasterCluster> self = shared_from_this();
  GetLeaderAddr(ctx, [self, ctx, done](common::ServerAddress leader) {
    if (!ctx->error().ok()) {
      done();
      return;
    }
    self->SwitchLeader(leader, [ctx, done](common::Error err, common::ServerAddress) {
      if (!err.ok()) ctx->set_error(err);
      done();
    });
  });
}

// Unregister comes first because it needs a leader and its stub; stubs it creates while searching
// are still in the map for the swap. It blocks and uses shared_from_this, so Close cannot run from
// the destructor. The swap lets the stubs close without map_lock_.
void MasterCluster::Close() {
  (void)Unregister();
  std::map<common::ServerAddress, StubPointer> stubs;
  {
    common::MutexLock l(map_lock_);
    stubs.swap(master_map_);
  }
  for (auto& [addr, stub] : stubs) stub->Close();
}

// ---- reports ----

common::Error MasterCluster::ReportSlotStatus(int32_t slot_sn, slotmasterpb::SlotStatus_State state) {
  StubPointer stub;
  const common::Error err = GetLeader(&stub);
  if (!err.ok()) return err;
  TOLM_ASSERT(stub);
  std::vector<slotmasterpb::SlotStatus> statuses(1);
  statuses[0].set_slot_sn(slot_sn);
  statuses[0].set_state(state);
  return stub->ReportSlotStatus(statuses);
}

// Runs call on the leader, and once more if it answers kErrorQhNotLeader; any other result, a
// time-out included, returns at once. The cached leader is updated between the attempts, so the
// second goes to the accepted named master or, with reset_refusing, to the one a new search finds.
// call must therefore bear running twice: the report methods pass their request without moving it.
common::Error MasterCluster::CallLeaderTwice(std::string_view reason,
                                             const std::function<MasterStub::SyncResult(const StubPointer&)>& call,
                                             bool reset_refusing) {
  common::Error err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    StubPointer stub;
    err = GetLeader(&stub);
    if (!err.ok()) return err;
    TOLM_ASSERT(stub);
    common::ServerAddress named;
    std::tie(err, named) = call(stub);
    if (!err.Is(error::kErrorQhNotLeader)) return err;
    if (reset_refusing) {
      ResetLeader(stub->GetRemoteSide(), reason);
    } else {
      SetNewLeader(AcceptLeader(named, reason), reason);
    }
  }
  return err;
}

common::Error MasterCluster::ReportPerformance(slotmasterpb::ReportPerformanceRequest request, uint32_t* interval) {
  return CallLeaderTwice("ReportPerformance",
                         [&](const StubPointer& stub) { return stub->ReportPerformance(request, interval); });
}

common::Error MasterCluster::ReportConnections(slotmasterpb::ReportConnectionsRequest request, uint32_t* interval) {
  return CallLeaderTwice("ReportConnections",
                         [&](const StubPointer& stub) { return stub->ReportConnections(request, interval); });
}

common::Error MasterCluster::Unregister() {
  return CallLeaderTwice("Unregister", [](const StubPointer& stub) { return stub->Unregister(); });
}

common::Error MasterCluster::GetReapNode(int64_t region_sn, std::string* gc_server_endpoint, int64_t* task_id) {
  TOLM_ASSERT(gc_server_endpoint);
  return CallLeaderTwice(
      "GetReapNode", [&](const StubPointer& stub) { return stub->GetReapNode(region_sn, gc_server_endpoint, task_id); },
      true);
}

// Since just a not-leader refusal leads to a second call, an increment whose outcome is unknown,
// as after a time-out, is not sent again from here.
common::Error MasterCluster::UpdateRegionsVersion(int64_t region_sn, int64_t* version, int32_t version_inc) {
  TOLM_ASSERT(version);
  return CallLeaderTwice(
      "UpdateRegionsVersion",
      [&](const StubPointer& stub) { return stub->UpdateRegionsVersion(region_sn, version, version_inc); }, true);
}

void MasterCluster::QueryRegionVersion(int64_t region_sn, const std::function<void(common::Error, int64_t)>& callback) {
  TOLM_ASSERT(callback);
  auto ctx = std::make_shared<Context>();
  GetLeader(ctx, [ctx, region_sn, callback](StubPointer stub) {
    const common::Error found = ctx->error();
    if (!found.ok() || !stub) {
      // A null stub without an error is still reported as a failure, so this branch never passes
      // OK with the filler version 0.
      callback(found.ok() ? common::Error(error::kErrorSSInvalidNewLeader) : found, 0);
      return;
    }
    stub->QueryRegionVersion(region_sn, callback);
  });
}

// ---- leader ----

common::ServerAddress MasterCluster::GetLeaderAddr() const {
  common::SharedLock l(leader_lock_);
  return leader_addr_;
}

MasterCluster::LeaderState MasterCluster::GetLeaderState() const {
  common::SharedLock l(leader_lock_);
  return leader_state_;
}

// With a cached leader fn runs here, on the caller's thread, before this returns, and ctx is not
// touched; otherwise QueryLeader calls it. Callers must therefore hold no lock that fn takes.
void MasterCluster::GetLeaderAddr(const std::shared_ptr<Context>& ctx, const AddrFn& fn) {
  const common::ServerAddress leader = GetLeaderAddr();
  if (IsSet(leader)) {
    fn(leader);
    return;
  }
  QueryLeaderAround(ctx, fn);
}

void MasterCluster::QueryLeaderAround(const std::shared_ptr<Context>& ctx, const AddrFn& fn) {
  std::vector<common::ServerAddress> addresses = GetMasterAddrs();
  // QueryLeader asks from the back of the list; without the shuffle each search would begin with
  // the same master.
  std::shuffle(addresses.begin(), addresses.end(), ThreadRandom());
  QueryLeader(ctx, std::move(addresses), fn);
}

// Asks the last address and, on failure, drops it and calls itself with the rest; the empty list
// ends the recursion. A success overwrites the errors that earlier masters left in ctx, and a
// complete failure leaves the last master's error there.
void MasterCluster::QueryLeader(const std::shared_ptr<Context>& ctx, std::vector<common::ServerAddress> addresses,
                                const AddrFn& fn) {
  TOLM_ASSERT(fn);
  if (addresses.empty()) {
    // Still OK here when there was no master to ask; callers of the search rely on an error in ctx
    // whenever fn gets an empty address.
    if (ctx->error().ok()) ctx->set_error(common::Error(error::kErrorSSInvalidNewLeader));
    fn(common::ServerAddress());
    return;
  }
  uint32_t timeout_ms = 0;
  if (ctx->has_deadline()) {
    const int64_t left_ns = ctx->deadline() - Context::NowNs();
    // Splits the time left evenly over the masters still to ask: 900 ms and 3 addresses give the
    // first 300 ms. If it fails after 100 ms, the next gets 800 / 2 = 400 ms.
    if (left_ns > 0) timeout_ms = static_cast<uint32_t>(left_ns / 1000000 / static_cast<int64_t>(addresses.size()));
  }
  const common::ServerAddress asked = addresses.back();
  StubPointer stub = GetMasterStub(asked);
  std::shared_ptr<MasterCluster> self = shared_from_this();
  stub->WhosLeader(timeout_ms, [self, ctx, addresses = std::move(addresses), fn](common::Error err,
                                                                                 common::ServerAddress leader) mutable {
    if (err.ok()) {
      leader = self->AcceptLeader(leader, "QueryLeader answer");
      if (!IsSet(leader)) err = common::Error(error::kErrorSSInvalidNewLeader);
    }
    ctx->set_error(err);
    if (err.ok()) {
      self->SetNewLeader(leader, "WhosLeader callback");
      fn(leader);
      return;
    }
    addresses.pop_back();
    self->QueryLeader(ctx, std::move(addresses), fn);
  });
}

common::ServerAddress MasterCluster::AcceptLeader(const common::ServerAddress& named, std::string_view what) const {
  if (IsSet(named) && IsMasterAddr(named)) return named;
  TLOG_EVERY(slot_logger, warning, 1, 1, "{} names the leader \"{}\", which is not a master of qh_addr_list; ignored",
             what, named.as_str());
  return common::ServerAddress();
}

void MasterCluster::GetLeader(const std::shared_ptr<Context>& ctx, const std::function<void(StubPointer)>& fn) {
  TOLM_ASSERT(fn);
  std::shared_ptr<MasterCluster> self = shared_from_this();
  GetLeaderAddr(
      ctx, [self, fn](common::ServerAddress leader) { fn(IsSet(leader) ? self->GetMasterStub(leader) : nullptr); });
}

// Turns the asynchronous lookup into a blocking one; without a deadline it waits until the search
// ends. It must not block a thread that the stub's callback needs, or the wait never ends. On
// failure *out is left alone; on success it gets a non-null stub, which callers assert.
common::Error MasterCluster::GetLeader(StubPointer* out) {
  auto sync = std::make_shared<common::Synchronize<StubPointer>>();
  auto ctx = std::make_shared<Context>();
  GetLeader(ctx, [sync, ctx](StubPointer stub) {
    if (!ctx->error().ok()) {
      sync->SetValue();
    } else {
      sync->SetValue(std::move(stub));
    }
  });
  std::optional<StubPointer> got = sync->WaitValue();
  const common::Error err = ctx->error();
  if (err.ok() && got.has_value() && out != nullptr) *out = std::move(*got);
  return err;
}

// Returns whether the address changed. A repeat of the same address updates just the state and
// leaves the stub's connections alone; a real change resets the old leader's stub, after
// leader_lock_ is released.
bool MasterCluster::SetLeaderState(const common::ServerAddress& addr, LeaderState state, std::string_view reason) {
  common::ServerAddress previous;
  {
    common::MutexLock l(leader_lock_);
    leader_state_ = state;
    previous = leader_addr_;
    if (previous != addr) leader_addr_ = addr;
  }
  if (previous == addr) return false;
  if (IsSet(previous)) {
    TLOG_INFO(slot_logger, "leader changed: \"{}\" --> \"{}\", state={} by \"{}\".", previous.as_str(), addr.as_str(),
              LeaderStateToString(state), reason);
    if (StubPointer old = FindMasterStub(previous)) old->Reset();
  } else {
    TLOG_INFO(slot_logger, "new leader: \"{}\", state={} by \"{}\".", addr.as_str(), LeaderStateToString(state),
              reason);
  }
  return true;
}

void MasterCluster::ResetLeader(const common::ServerAddress& addr, std::string_view reason) {
  if (!IsSet(addr)) return;
  {
    common::MutexLock l(leader_lock_);
    // A refusal that arrives after the leader has changed must not wipe out the new one, so
    // compare and clear share one lock.
    if (leader_addr_ != addr) return;
    leader_state_ = NoLeader;
    leader_addr_ = common::ServerAddress();
  }
  if (StubPointer stub = FindMasterStub(addr)) stub->Reset();
  TLOG_INFO(slot_logger, "by \"{}\"", reason);
}

// addr becomes the leader before the handshake and is marked established only when that succeeds.
// After an error other than kErrorQhNotLeader this method leaves it as the cached leader and just
// reports to fn.
void MasterCluster::SwitchLeader(const common::ServerAddress& addr, const MasterStub::Callback& fn) {
  TOLM_ASSERT(fn);
  SetNewLeader(addr, "SwitchLeader");
  StubPointer stub = GetMasterStub(addr);
  std::shared_ptr<MasterCluster> self = shared_from_this();
  HandShakeWithMaster(stub, [self, addr, fn](common::Error err, common::ServerAddress reported) {
    if (err.ok()) {
      self->SetLeaderEstablished(addr);
      fn(err, addr);
      return;
    }
    if (err.Is(error::kErrorQhNotLeader)) {
      // A leader outside the configured masters is never followed: the
      // refusing master is forgotten instead, so the next request asks again.
      reported = self->AcceptLeader(reported, "HandShakeWithMaster refusal");
      self->SetNewLeader(reported, "HandShakeWithMaster callback");
    }
    fn(err, reported);
  });
}

// ---- handshake ----

void MasterCluster::HandShakeWithMaster(const StubPointer& master, const MasterStub::Callback& fn) {
  TOLM_ASSERT(master);
  TOLM_ASSERT(fn);
  std::shared_ptr<MasterCluster> self = shared_from_this();
  master->Register([self, master, fn](common::Error err, common::ServerAddress addr) {
    if (!err.ok()) {
      fn(err, addr);
      return;
    }
    self->UpdateAlive();
    const auto timeout = static_cast<uint32_t>(self->ttl_ms() / 3);
    master->SubscribeSlots(timeout, [self, fn](common::Error err2, common::ServerAddress addr2) {
      if (!err2.ok()) {
        fn(err2, addr2);
        return;
      }
      self->UpdateAlive();
      fn(common::Error::NoError(), common::ServerAddress());
    });
  });
}

// ---- lease ----

void MasterCluster::KeepAlive(const KeepAliveFn& fn) {
  TOLM_ASSERT(fn);
  const int64_t ttl = ttl_ms();
  // One budget for leader search and call together, divided before multiplying: a 10000 ms lease
  // gives 3 * 909 = 2727 ms, so three full tries fit into it.
  auto ctx = std::make_shared<Context>(Context::NowNs() + 3 * (ttl / 11) * 1000000);
  std::weak_ptr<MasterCluster> weak = weak_from_this();
  GetLeader(ctx, [ctx, weak, fn](StubPointer stub) {
    const common::Error found = ctx->error();
    if (!found.ok() || !stub) {
      const common::Error err = found.ok() ? common::Error(error::kErrorSSInvalidNewLeader) : found;
      if (std::shared_ptr<MasterCluster> self = weak.lock()) self->NoteKeepAliveFailure(err);
      fn(err, slotmasterpb::KeepAliveResponse());
      return;
    }
    const int64_t left_ns = ctx->deadline() - Context::NowNs();
    const uint32_t timeout = left_ns > 0 ? static_cast<uint32_t>(left_ns / 1000000) : 0;
    std::shared_ptr<MasterCluster> self = weak.lock();
    // Read right before sending: the serve deadline counts from it, and a reading taken on arrival
    // would stretch the lease by the call's latency.
    const int64_t sent = self ? self->now_ns_() : 0;
    self.reset();
    stub->KeepAlive(timeout, [weak, fn, sent](common::Error err, slotmasterpb::KeepAliveResponse reply) {
      if (std::shared_ptr<MasterCluster> self = weak.lock()) {
        self->HandleKeepAlive(err, reply, sent);
        if (!err.ok()) self->NoteKeepAliveFailure(err);
      }
      fn(err, reply);
    });
  });
}

// One attempt, with no deadline on the leader search; what the leader answers, a refusal included,
// goes to fn without changing the cached leader here.
void MasterCluster::GetSpaceConfig(const MasterStub::SpaceConfigCallback& fn) {
  TOLM_ASSERT(fn);
  auto ctx = std::make_shared<Context>();
  GetLeader(ctx, [ctx, fn](StubPointer stub) {
    const common::Error found = ctx->error();
    if (!found.ok() || !stub) {
      fn(found.ok() ? common::Error(error::kErrorSSInvalidNewLeader) : found, slotmasterpb::SpaceConfig());
      return;
    }
    stub->GetSpaceConfig(fn);
  });
}

void MasterCluster::GetSpaceCapacity(int64_t space_id, const MasterStub::SpaceCapacityCallback& fn) {
  TOLM_ASSERT(fn);
  auto ctx = std::make_shared<Context>();
  GetLeader(ctx, [space_id, fn, ctx](StubPointer stub) {
    const common::Error found = ctx->error();
    if (!found.ok() || !stub) {
      fn(found.ok() ? common::Error(error::kErrorSSInvalidNewLeader) : found, slotmasterpb::SpaceCapacityInfo());
      return;
    }
    stub->GetSpaceCapacity(space_id, fn);
  });
}

void MasterCluster::HandleKeepAlive(const common::Error& err, const slotmasterpb::KeepAliveResponse& reply,
                                    int64_t sent_ns) {
  if (err.ok()) {
    // Stays outside the lock below because it takes alive_lock_ itself. A lease of 0 or less is
    // stored by it, while the serve deadline does not move.
    UpdateAlive(reply.ttl_ms());
    // The reply's lease is already short of the master's by this call's
    // latency: counted from the send it ends a round trip early, never late.
    // An older call's reply that comes last does not move it back.
    common::MutexLock l(alive_lock_);
    if (reply.ttl_ms() > 0 && sent_ns >= served_sent_) {
      served_sent_ = sent_ns;
      // Milliseconds to nanoseconds: sent at 5 s with a lease of 2900 ms, serving ends at 7.9 s.
      serve_deadline_ = sent_ns + reply.ttl_ms() * 1000000;
    }
  } else if (err.Is(error::kErrorQhNotLeader)) {
    // Only a configured master is followed; otherwise the leader is forgotten
    // and the renewal asks around.
    const common::ServerAddress named = AcceptLeader(PbHostToAddress(reply.header().new_leader()), "KeepAlive refusal");
    SetNewLeader(named, "KeepAlive not leader");
  } else if (err.Is(EHOSTDOWN)) {
    Reset("KeepAlive not connected");
  }
}

void MasterCluster::UpdateAlive() {
  const int64_t now = now_ns_();
  int64_t prev = 0;
  int64_t ttl = 0;
  {
    common::MutexLock l(alive_lock_);
    prev = last_alive_;
    last_alive_ = now;
    ttl = ttl_ms_;
  }
  // Logs a late contact: with a 9000 ms lease, a gap above 4500 ms. A prev of 0 means there is no
  // earlier contact to measure from.
  if (prev != 0 && now - prev > (ttl / 2) * 1000000) {
    TLOG_EVERY(slot_logger, info, 10, 1, "bring alive: {} ms", (now - prev) / 1000000);
  }
}

// A lease of 0 or less is stored but does not count as a contact, so Deadline() falls to
// last_alive_ or earlier.
void MasterCluster::UpdateAlive(int64_t ttl_ms) {
  const int64_t now = now_ns_();
  common::MutexLock l(alive_lock_);
  ttl_ms_ = ttl_ms;
  if (ttl_ms > 0) last_alive_ = now;
}

int64_t MasterCluster::ttl_ms() const {
  common::SharedLock l(alive_lock_);
  return ttl_ms_;
}

void MasterCluster::set_ttl_ms(int64_t ttl_ms) {
  common::MutexLock l(alive_lock_);
  ttl_ms_ = ttl_ms;
}

int64_t MasterCluster::LastAlive() const {
  common::SharedLock l(alive_lock_);
  return last_alive_;
}

// Keeps just the latest failure, and a later success does not clear it; the time stored with it
// tells an old one from a new one.
void MasterCluster::NoteKeepAliveFailure(const common::Error& err) {
  std::string text = fmt::format("{}", err);
  common::MutexLock l(alive_lock_);
  keepalive_failure_ = {Context::NowNs(), std::move(text)};
}

MasterCluster::KeepAliveFailure MasterCluster::LastKeepAliveFailure() const {
  common::SharedLock l(alive_lock_);
  return keepalive_failure_;
}

// Counts from the arrival of the last contact, registration included, while ServeDeadline() counts
// from the send of a renewal. Both fields are read under one lock so that they belong together.
int64_t MasterCluster::Deadline() const {
  common::SharedLock l(alive_lock_);
  return ttl_ms_ * 1000000 + last_alive_;
}

// Moved by keep-alive replies alone: registering does not extend it, and Reset leaves it as it is.
int64_t MasterCluster::ServeDeadline() const {
  common::SharedLock l(alive_lock_);
  return serve_deadline_;
}

// Forgets the leader whoever it is, unlike ResetLeader, and resets all stubs but keeps them in the
// map. They are copied first so that this runs without map_lock_, and the copies keep them alive
// if Close empties the map meanwhile.
void MasterCluster::Reset(std::string_view reason) {
  {
    common::MutexLock l(leader_lock_);
    leader_state_ = NoLeader;
    leader_addr_ = common::ServerAddress();
  }
  std::map<common::ServerAddress, StubPointer> stubs;
  {
    common::SharedLock l(map_lock_);
    stubs = master_map_;
  }
  for (auto& [addr, stub] : stubs) stub->Reset();
  TLOG_INFO(slot_logger, "by \"{}\"", reason);
}

// Neither searches for a leader nor builds a stub. Leader and stub are read under separate locks,
// so the answer is a snapshot that may be outdated on return.
bool MasterCluster::IsStreamValid() const {
  const common::ServerAddress leader = GetLeaderAddr();
  if (!IsSet(leader)) return false;
  StubPointer stub = FindMasterStub(leader);
  return stub != nullptr && stub->IsStreamValid();
}

}  // namespace zelbo::tolm::kv::qn
