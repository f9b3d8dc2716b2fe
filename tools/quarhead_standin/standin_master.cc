#include "tools/quarhead_standin/standin_master.h"

#include <errno.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "chunk_master.pb.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/server.h"
#include "common/rpc/stream.h"
#include "quarhead_standin_admin.pb.h"
#include "tools/quarhead_standin/admin_command.h"
#include "tools/quarhead_standin/standin_state.h"
#include "tools/standin_common/timer.h"

namespace zelbo::tolm::tools::standin {

namespace rpc = common::rpc;
namespace pb = google::protobuf;
using common::ServerAddress;
using Clock = std::chrono::steady_clock;

namespace {

// Answers remembered for WaitAnswer; older ones are dropped.
constexpr size_t kMaxAnswers = 4096;

bool HostOf(const slotmasterpb::Host& h, ServerAddress* out) {
  if (h.addr() == 0 || h.port() <= 0 || h.port() > 65535) return false;
  out->set_n_ip(h.addr());
  out->set_port(static_cast<uint16_t>(h.port()));
  return true;
}

slotmasterpb::Host PbHost(const ServerAddress& a) {
  slotmasterpb::Host h;
  h.set_addr(a.n_ip());
  h.set_port(a.port());
  return h;
}

void SetError(slotmasterpb::ResponseHeader* header, int code, const std::string& text) {
  header->mutable_err()->set_code(-code);
  header->mutable_err()->set_msg(text);
}

std::string SlotList(const std::vector<int32_t>& slots) {
  std::string s;
  for (int32_t v : slots) s += (s.empty() ? "" : ",") + std::to_string(v);
  return s;
}

std::vector<int32_t> Normalized(std::vector<int32_t> slots) {
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

// The outgoing side of one slot stream. Pushes queue in call_id order; a
// full stream is waited on, so no push is dropped while the stream lives.
class StreamSender : public std::enable_shared_from_this<StreamSender> {
 public:
  explicit StreamSender(rpc::StreamId id) : id_(id) {}

  rpc::StreamId id() const { return id_; }

  void Send(rpc::IOBuf message) {
    common::MutexLock l(mu_);
    if (closed_) return;
    queue_.push_back(std::move(message));
    DrainLocked();
  }

  // Nothing queued: a keepalive would be the only traffic.
  bool Idle() {
    common::MutexLock l(mu_);
    return queue_.empty();
  }

  void MarkClosed() {
    common::MutexLock l(mu_);
    closed_ = true;
    queue_.clear();
  }

 private:
  // Drops mu_ while it waits for room, and holds it again when it returns.
  void DrainLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (!waiting_ && !closed_ && !queue_.empty()) {
      const int rc = rpc::StreamWrite(id_, queue_.front());
      if (rc == 0) {
        queue_.pop_front();
        continue;
      }
      if (rc == EAGAIN) {
        waiting_ = true;
        auto* self = new std::shared_ptr<StreamSender>(shared_from_this());
        mu_.unlock();
        rpc::StreamWait(id_, nullptr, &StreamSender::OnWritable, self);
        mu_.lock();
        return;
      }
      // The stream is gone; its close is reported through on_closed.
      closed_ = true;
      queue_.clear();
    }
  }

  static void OnWritable(rpc::StreamId, void* arg, int error) {
    std::unique_ptr<std::shared_ptr<StreamSender>> self(static_cast<std::shared_ptr<StreamSender>*>(arg));
    StreamSender& s = **self;
    common::MutexLock l(s.mu_);
    s.waiting_ = false;
    if (error != 0) {
      s.closed_ = true;
      s.queue_.clear();
      return;
    }
    s.DrainLocked();
  }

  const rpc::StreamId id_;
  common::Mutex mu_;
  std::deque<rpc::IOBuf> queue_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) = false;  // a wait for room is armed
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

namespace {

// What stream handlers reach the master through. Stop() cuts it, so a
// handler that outlives the master touches nothing of it.
struct Link {
  common::Mutex mu;
  StandinMaster::Core* core GUARDED_BY(mu) = nullptr;
};

// Counts each call, then applies follower mode, injected errors and delays
// before the generated dispatch runs the handler.
template <class Base>
class Front : public Base {
 public:
  explicit Front(StandinMaster::Core* core) : core_(core) {}
  void CallMethod(const pb::MethodDescriptor* method, pb::RpcController* cntl, const pb::Message* request,
                  pb::Message* response, pb::Closure* done) override;

 protected:
  StandinMaster::Core* core_;
};

}  // namespace

struct StandinMaster::Core {
  explicit Core(StandinOptions o) : options(std::move(o)), ttl_ms(options.ttl_ms) {}

  // --- Settings and records. ---
  struct HostRecord {
    bool registered = false;
    // Named in the state this master started from and not registered again
    // since: its slots stay its own for one lease from the start, then go
    // to the live servers as a dead server's do.
    bool restored = false;
    Clock::time_point last_seen;
    std::map<int32_t, int32_t> slot_states;
    std::shared_ptr<StreamSender> stream;
    // Every slot the server held at its last keep-alive, and when.
    std::set<int32_t> held;
    Clock::time_point held_at;
    Clock::time_point view_pushed_at;
    // Views pushed again because the server's slots differed from its
    // view, and the pause before the next (doubling while they differ).
    int64_t repush_ms = 0;
    Clock::time_point repushed_at;
    // A view held back while a move of one of its slots runs.
    bool view_owed = false;
  };
  // A move asked for, carried out on the mover thread one at a time (the
  // balance moves on their own threads).
  struct MoveJob {
    int32_t slot = 0;
    ServerAddress to;  // ip 0: the live server with fewest slots
    std::function<void(const std::string& error, const std::string& done)> finished;
  };
  struct Injection {
    int code = 0;
    ServerAddress new_leader;
    int times = 0;
  };

  StandinOptions options;
  mutable common::Mutex mu;
  common::CondVar answer_cv;
  int64_t ttl_ms;
  bool io_switch_off GUARDED_BY(mu) = false;
  slotmasterpb::SpaceConfig space_config GUARDED_BY(mu);
  // The space's: with options.chunkstore, its data pools' room in the store.
  int64_t available_capacity GUARDED_BY(mu) = 0;
  int64_t total_capacity GUARDED_BY(mu) = 0;
  // The whole store's raw space; without a store, the space's figures.
  int64_t cluster_available GUARDED_BY(mu) = 0;
  int64_t cluster_total GUARDED_BY(mu) = 0;
  bool store_capacity_known GUARDED_BY(mu) = false;  // with options.chunkstore: it answered
  common::CondVar poll_cv;                           // stopping
  std::thread capacity_poller;
  bool keepalive_paused GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  ServerAddress self GUARDED_BY(mu);
  ServerAddress leader GUARDED_BY(mu);  // follower mode when set
  ServerAddress reap_node GUARDED_BY(mu);
  std::string state_path GUARDED_BY(mu);  // empty: nothing kept
  StandinState state GUARDED_BY(mu);
  std::map<ServerAddress, HostRecord> hosts GUARDED_BY(mu);
  std::map<std::string, int64_t> calls GUARDED_BY(mu);
  std::map<std::string, Injection> injections GUARDED_BY(mu);
  std::map<std::string, int64_t> delays GUARDED_BY(mu);
  std::map<uint64_t, slotmasterpb::ExchangeSlotsRequest> answers GUARDED_BY(mu);
  uint64_t next_call_id GUARDED_BY(mu) = 0;
  int64_t next_task_id GUARDED_BY(mu) = 0;
  std::optional<slotmasterpb::ReportPerformanceRequest> last_perf GUARDED_BY(mu);
  std::optional<slotmasterpb::ReportConnectionsRequest> last_conn GUARDED_BY(mu);
  common::Mutex log_mu;  // one line at a time to the log sink; guards no member
  // Slots under a move, with their new owner: no view, takeover or deal
  // touches them meanwhile.
  std::set<int32_t> moving GUARDED_BY(mu);
  std::map<int32_t, ServerAddress> moving_to GUARDED_BY(mu);
  // When each slot last began to move: moves of one slot keep
  // options.move_interval_ms apart.
  std::map<int32_t, Clock::time_point> move_began GUARDED_BY(mu);
  // The master's own balance moves: waiting or under way, and when the next
  // may begin.
  std::deque<MoveJob> balance_queue GUARDED_BY(mu);
  int balance_running GUARDED_BY(mu) = 0;
  Clock::time_point next_balance_at GUARDED_BY(mu);
  // The operator's commands under way (a balance counts as one), and when
  // an operator's move of each slot last ended: those waiting or under way
  // count in the balancer's moves at once, and it leaves a slot an operator
  // moves, or moved within balance_delay_ms, where the operator put it.
  int operator_running GUARDED_BY(mu) = 0;
  std::map<int32_t, Clock::time_point> operator_moved GUARDED_BY(mu);
  std::vector<std::thread> balancers;
  // Servers whose slots wait for them (the local tree): logged once.
  std::set<ServerAddress> takeover_refused GUARDED_BY(mu);
  std::deque<MoveJob> move_queue GUARDED_BY(mu);
  common::CondVar move_cv;
  std::thread mover;

  std::shared_ptr<Link> link = std::make_shared<Link>();
  standin_common::Timer timer;
  // Services before the server: the server goes first.
  std::vector<std::unique_ptr<pb::Service>> services;
  rpc::Server server;

  void Log(const std::string& line) {
    common::MutexLock l(log_mu);
    if (options.log) {
      options.log(line);
    } else {
      std::cout << line << std::endl;
    }
  }

  bool Follower() const EXCLUSIVE_LOCKS_REQUIRED(mu) { return leader.ip() != 0; }

  int64_t KeepaliveMsLocked() const { return StreamKeepaliveMs(options.stream_keepalive_ms, ttl_ms); }

  // Saves the state; false (and a log line) when it could not be kept.
  bool SaveLocked(std::string* why = nullptr) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (state_path.empty()) return true;
    std::string error;
    if (SaveState(state_path, state, &error)) return true;
    Log("standin: state not saved: " + error);
    if (why != nullptr) *why = error;
    return false;
  }

  uint64_t PushLocked(HostRecord& rec, slotmasterpb::ExchangeSlotsResponse* push) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!rec.stream) return 0;
    const uint64_t id = ++next_call_id;
    push->set_call_id(id);
    push->mutable_header()->mutable_view_version()->set_view_version(state.view_version);
    std::string bytes;
    push->SerializeToString(&bytes);
    rpc::IOBuf buf;
    buf.append(std::move(bytes));
    rec.stream->Send(std::move(buf));
    return id;
  }

  // A server holding a slot read-only for a move closes it when a view
  // names it, and one holding a slot half-open for a move closes it when a
  // view leaves it out: no view goes to either until the move ended.
  bool InMoveLocked(const ServerAddress& host) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const auto& [s, to] : moving_to) {
      if (to == host || OwnerLocked(s) == host) return true;
    }
    return false;
  }

  void PushViewLocked(const ServerAddress& host, HostRecord& rec) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!rec.stream) return;
    if (InMoveLocked(host)) {
      if (!rec.view_owed) Log("standin: view for host=" + host.as_str() + " held until its move ended");
      rec.view_owed = true;
      return;
    }
    rec.view_owed = false;
    slotmasterpb::ExchangeSlotsResponse push;
    auto* view = push.mutable_update_slot_view();
    view->set_view_version(state.view_version);
    view->set_meta_pool(space_config.meta_pool_id());
    view->set_meta_fs(space_config.meta_fs());
    std::vector<int32_t> slots;
    if (auto it = state.slots_by_host.find(host); it != state.slots_by_host.end()) slots = it->second;
    for (int32_t s : slots) view->add_slot_sn(s);
    PushLocked(rec, &push);
    rec.view_pushed_at = Clock::now();
    Log("standin: assign host=" + host.as_str() + " view_version=" + std::to_string(state.view_version) +
        " slots=" + SlotList(slots));
  }

  void RecordStatesLocked(const ServerAddress& host, HostRecord& rec,
                          const pb::RepeatedPtrField<slotmasterpb::SlotStatus>& statuses) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const auto& st : statuses) {
      auto [it, added] = rec.slot_states.emplace(st.slot_sn(), st.state());
      if (!added && it->second == st.state()) continue;
      it->second = st.state();
      std::string name = slotmasterpb::SlotStatus_State_Name(st.state());
      if (name.empty()) name = "UNKNOWN";
      Log("standin: slot_state host=" + host.as_str() + " slot=" + std::to_string(st.slot_sn()) + " state=" + name +
          "(" + std::to_string(st.state()) + ")");
    }
  }

  // Drops the server's stream from its record; the id to close, if any.
  std::optional<rpc::StreamId> DetachStreamLocked(const ServerAddress& host, HostRecord& rec)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!rec.stream) return std::nullopt;
    const rpc::StreamId id = rec.stream->id();
    rec.stream->MarkClosed();
    rec.stream.reset();
    Log("standin: stream host=" + host.as_str() + " closed");
    // A move step waiting for this server's report ends now.
    answer_cv.notify_all();
    return id;
  }

  bool Live(const HostRecord& rec) const { return rec.registered; }

  // The slots the server holds once the moves under way ended.
  size_t LoadLocked(const ServerAddress& host) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t n = 0;
    auto it = state.slots_by_host.find(host);
    if (it != state.slots_by_host.end()) {
      for (int32_t s : it->second) {
        auto m = moving_to.find(s);
        if (m == moving_to.end() || m->second == host) ++n;
      }
    }
    for (const auto& [s, to] : moving_to) {
      if (to == host &&
          (it == state.slots_by_host.end() || !std::binary_search(it->second.begin(), it->second.end(), s)))
        ++n;
    }
    return n;
  }
  // Milliseconds since the slot last began to move; -1: not within the
  // interval moves of one slot keep apart.
  int64_t MovedAgoMsLocked(int32_t slot, Clock::time_point now) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = move_began.find(slot);
    if (it == move_began.end()) return -1;
    const int64_t ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second).count();
    return ago < options.move_interval_ms ? ago : -1;
  }

  // The slots each server holds in the state.
  std::vector<int32_t>& SlotsOfLocked(const ServerAddress& host) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return state.slots_by_host[host];
  }
  std::optional<ServerAddress> OwnerLocked(int32_t slot) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const auto& [host, slots] : state.slots_by_host) {
      if (std::binary_search(slots.begin(), slots.end(), slot)) return host;
    }
    return std::nullopt;
  }
  // The live server holding fewest slots, but `except`.
  std::optional<ServerAddress> FewestLocked(const std::optional<ServerAddress>& except) const
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::optional<ServerAddress> best;
    size_t fewest = 0;
    for (const auto& [host, rec] : hosts) {
      if (!Live(rec) || (except && host == *except)) continue;
      const size_t n = LoadLocked(host);
      if (!best || n < fewest) {
        best = host;
        fewest = n;
      }
    }
    return best;
  }
  // Hands `slot` to `to` in the state, from whoever held it.
  void GiveLocked(int32_t slot, const ServerAddress& to) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& [host, slots] : state.slots_by_host) std::erase(slots, slot);
    std::vector<int32_t>& mine = SlotsOfLocked(to);
    mine.insert(std::upper_bound(mine.begin(), mine.end(), slot), slot);
  }

  // Deals the configured slots nobody holds to the live servers, each to
  // the one holding fewest, once expect_servers have registered. The
  // servers whose slots changed.
  std::set<ServerAddress> DealFreeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::set<ServerAddress> changed;
    if (options.slots.empty()) return changed;
    const auto live = std::count_if(hosts.begin(), hosts.end(), [this](const auto& h) { return Live(h.second); });
    if (live < options.expect_servers) return changed;
    std::set<int32_t> held;
    for (const auto& [h, slots] : state.slots_by_host) held.insert(slots.begin(), slots.end());
    for (int32_t s : options.slots) {
      if (held.count(s) != 0 || moving.count(s) != 0) continue;
      const std::optional<ServerAddress> to = FewestLocked(std::nullopt);
      if (!to) break;
      GiveLocked(s, *to);
      changed.insert(*to);
    }
    if (!changed.empty()) {
      ++state.view_version;
      SaveLocked();
    }
    return changed;
  }

  void PushViewsLocked(const std::set<ServerAddress>& changed) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const ServerAddress& h : changed) {
      if (auto it = hosts.find(h); it != hosts.end()) PushViewLocked(h, it->second);
    }
  }

  // The slots of servers whose lease ended go to the live servers, each to
  // the one holding fewest, when their databases are on the stream file
  // system (the new owner opens them once the old client's locks ended);
  // on the local tree they wait for their server.
  std::set<ServerAddress> TakeOverLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::set<ServerAddress> changed;
    for (auto& [host, rec] : hosts) {
      if (Live(rec) || rec.restored) {
        takeover_refused.erase(host);
        continue;
      }
      auto it = state.slots_by_host.find(host);
      if (it == state.slots_by_host.end() || it->second.empty()) continue;
      std::vector<int32_t> orphans;
      for (int32_t s : it->second) {
        if (moving.count(s) == 0) orphans.push_back(s);
      }
      if (orphans.empty()) continue;
      if (options.db_fs != "stream") {
        if (takeover_refused.insert(host).second) {
          Log("standin: takeover host=" + host.as_str() + " slots=" + SlotList(orphans) +
              " refused: the slot databases are on each server's local tree (--db_fs=local), which no other server "
              "can open; the slots wait for " +
              host.as_str());
        }
        continue;
      }
      for (int32_t s : orphans) {
        const std::optional<ServerAddress> to = FewestLocked(host);
        if (!to) break;
        GiveLocked(s, *to);
        changed.insert(*to);
        Log("standin: takeover slot=" + std::to_string(s) + " from=" + host.as_str() + " to=" + to->as_str());
      }
    }
    if (!changed.empty()) {
      ++state.view_version;
      SaveLocked();
    }
    return changed;
  }

  // A live server whose slots (as its keep-alives report them) differ from
  // its view, past a moment to act on the last push, gets the view again:
  // a slot whose open failed is opened again, one left over from a move
  // closed. So does one holding a slot of its view read-only with no move
  // of it running here (this master started after the move's read-only
  // switch): the server waits for the move's next step until its own
  // time-out, the view closes the slot and the next one opens it again.
  // The pause between such pushes doubles while they differ.
  void ReconcileLocked(Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    constexpr auto kSettle = std::chrono::seconds(2);
    constexpr int64_t kFirstRepushMs = 2000;
    constexpr int64_t kMaxRepushMs = 60000;
    for (auto& [host, rec] : hosts) {
      if (!Live(rec) || !rec.stream || rec.held_at < rec.view_pushed_at + kSettle) continue;
      std::set<int32_t> want;
      if (auto it = state.slots_by_host.find(host); it != state.slots_by_host.end()) {
        want.insert(it->second.begin(), it->second.end());
      }
      std::vector<int32_t> missing;
      std::vector<int32_t> extra;
      std::vector<int32_t> read_only;
      for (int32_t s : want) {
        if (moving.count(s) != 0) continue;
        if (rec.held.count(s) == 0) {
          missing.push_back(s);
        } else if (auto st = rec.slot_states.find(s);
                   st != rec.slot_states.end() && st->second == slotmasterpb::SlotStatus::READ_ONLY_DB) {
          read_only.push_back(s);
        }
      }
      for (int32_t s : rec.held) {
        if (want.count(s) == 0 && moving.count(s) == 0) extra.push_back(s);
      }
      if (missing.empty() && extra.empty() && read_only.empty()) {
        rec.repush_ms = 0;
        continue;
      }
      if (rec.repush_ms > 0 && now - rec.repushed_at < std::chrono::milliseconds(rec.repush_ms)) continue;
      rec.repush_ms = rec.repush_ms == 0 ? kFirstRepushMs : std::min(kMaxRepushMs, 2 * rec.repush_ms);
      rec.repushed_at = now;
      Log("standin: reconcile host=" + host.as_str() + " missing=" + (missing.empty() ? "-" : SlotList(missing)) +
          " extra=" + (extra.empty() ? "-" : SlotList(extra)) +
          (read_only.empty() ? "" : " read_only=" + SlotList(read_only)));
      PushViewLocked(host, rec);
    }
  }

  void RecordHeldLocked(HostRecord& rec, const pb::RepeatedPtrField<slotmasterpb::SlotStatus>& statuses)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    rec.held.clear();
    for (const auto& st : statuses) rec.held.insert(st.slot_sn());
    rec.held_at = Clock::now();
  }

  // Moves the balancer counts as under way: its own and the operator's
  // commands, waiting or running.
  int MovesAtOnceLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return balance_running + static_cast<int>(balance_queue.size()) + operator_running +
           static_cast<int>(move_queue.size());
  }
  // An operator's move of the slot waits, runs, or ended within the
  // balance delay.
  bool OperatorHoldsLocked(int32_t slot, Clock::time_point now) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (auto it = operator_moved.find(slot);
        it != operator_moved.end() && now - it->second < std::chrono::milliseconds(options.balance_delay_ms)) {
      return true;
    }
    return std::any_of(move_queue.begin(), move_queue.end(), [&](const MoveJob& j) { return j.slot == slot; });
  }
  // The slot of `host` a balance moves: one not moving nor moved within
  // the move interval (nor, for the balancer, held by an operator's move),
  // the one that began to move longest ago first; 0 when none may go.
  int32_t BalanceSlotLocked(const ServerAddress& host, bool balancer, Clock::time_point now) const
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = state.slots_by_host.find(host);
    if (it == state.slots_by_host.end()) return 0;
    int32_t best = 0;
    std::optional<Clock::time_point> best_began;
    for (int32_t s : it->second) {
      if (moving.count(s) != 0 || MovedAgoMsLocked(s, now) >= 0) continue;
      if (balancer && OperatorHoldsLocked(s, now)) continue;
      auto began = move_began.find(s);
      if (began == move_began.end()) return s;
      if (best == 0 || began->second < *best_began) {
        best = s;
        best_began = began->second;
      }
    }
    return best;
  }

  // Queues a balance move when the live servers' slot counts differ by
  // more than one, within the balance settings.
  void PlanBalanceLocked(Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (options.balance_moves <= 0 || options.db_fs != "stream" || now < next_balance_at) return;
    if (MovesAtOnceLocked() >= options.balance_moves) return;
    // Servers that can take part: registered, their stream open.
    std::optional<ServerAddress> most;
    std::optional<ServerAddress> fewest;
    size_t hi = 0;
    size_t lo = 0;
    for (const auto& [host, rec] : hosts) {
      if (!Live(rec) || !rec.stream) continue;
      const size_t n = LoadLocked(host);
      if (!most || n > hi) {
        most = host;
        hi = n;
      }
      if (!fewest || n < lo) {
        fewest = host;
        lo = n;
      }
    }
    // A dead server's slots are a takeover's, not a balance's.
    for (const auto& [host, rec] : hosts) {
      auto it = state.slots_by_host.find(host);
      if (!Live(rec) && it != state.slots_by_host.end() && !it->second.empty()) return;
    }
    if (!most || hi <= lo + 1) return;
    const int32_t slot = BalanceSlotLocked(*most, true, now);
    if (slot == 0) return;
    MoveJob job;
    job.slot = slot;
    job.to = *fewest;
    const std::string what = "slot=" + std::to_string(slot) + " from=" + most->as_str() + " to=" + fewest->as_str();
    Log("standin: balance " + what + " (" + std::to_string(hi) + " slots there, " + std::to_string(lo) + " here)");
    job.finished = [this, what](const std::string& error, const std::string&) {
      if (!error.empty()) Log("standin: balance " + what + " not done: " + error);
    };
    balance_queue.push_back(std::move(job));
    next_balance_at = now + std::chrono::milliseconds(options.balance_delay_ms);
    move_cv.notify_all();
  }

  // --- Moves (on the mover thread). ---
  void RunMoves();
  void RunBalanceMoves();
  // Carries out one move; "" and *done (what it did), or why it failed.
  // The balancer's move (by_balancer) goes only while it still evens the
  // spread and no operator's move holds the slot or fills the moves at once.
  std::string Move(int32_t slot, ServerAddress to, std::string* done, bool by_balancer = false);
  // Pushes one step of a move and waits for its report of the slot; "" when
  // it reports `want` without error, else what it reported.
  // *gone (when not null): the server's stream closed or its lease ended
  // before it answered.
  std::string MoveStep(const ServerAddress& host, slotmasterpb::ExchangeSlotsResponse push, int32_t slot,
                       slotmasterpb::SlotStatus_State want, const char* step, bool* gone = nullptr);
  std::string Balance(std::string* done);
  std::string ViewText();
  void Admin(const std::string& command, quarhead_standin::AdminResponse* resp, pb::Closure* done);

  // With options.chunkstore: asks the store for its capacity until Stop.
  void PollCapacity();

  void Tick() {
    std::vector<rpc::StreamId> to_close;
    int64_t period = 0;
    {
      common::MutexLock l(mu);
      if (stopping) return;
      const auto now = Clock::now();
      if (options.expire_servers && ttl_ms > 0) {
        for (auto& [host, rec] : hosts) {
          if (!(rec.registered || rec.restored) || now - rec.last_seen <= std::chrono::milliseconds(ttl_ms)) continue;
          Log("standin: expire host=" + host.as_str() + (rec.restored ? " (not back since the master's start)" : ""));
          rec.registered = false;
          rec.restored = false;
          if (auto id = DetachStreamLocked(host, rec)) to_close.push_back(*id);
        }
      }
      std::set<ServerAddress> changed = TakeOverLocked();
      changed.merge(DealFreeLocked());
      PushViewsLocked(changed);
      ReconcileLocked(now);
      PlanBalanceLocked(now);
      if (!keepalive_paused) {
        for (auto& [host, rec] : hosts) {
          if (!rec.stream || !rec.stream->Idle()) continue;
          slotmasterpb::ExchangeSlotsResponse push;
          push.mutable_keepalive()->set_ttl_ms(ttl_ms);
          push.mutable_keepalive()->mutable_header();
          PushLocked(rec, &push);
        }
      }
      period = KeepaliveMsLocked();
    }
    for (rpc::StreamId id : to_close) rpc::StreamClose(id);
    timer.Schedule(std::chrono::milliseconds(period), [this] { Tick(); });
  }

  // --- Call front. ---
  void Receive(const pb::MethodDescriptor* method, pb::Message* response, pb::Closure* done,
               std::function<void()> proceed) {
    int64_t delay = 0;
    {
      common::MutexLock l(mu);
      ++calls[method->full_name()];
      if (auto it = delays.find(method->full_name()); it != delays.end()) delay = it->second;
    }
    auto answer = [this, method, response, done, proceed = std::move(proceed)] {
      std::optional<Injection> refusal;
      {
        common::MutexLock l(mu);
        if (Follower() && method->name() != "QueryLeader") {
          refusal = Injection{kErrNotLeader, leader, 1};
        } else if (auto it = injections.find(method->full_name()); it != injections.end() && it->second.times > 0) {
          refusal = it->second;
          if (--it->second.times == 0) injections.erase(it);
        }
      }
      if (!refusal) {
        proceed();
        return;
      }
      rpc::ClosureGuard guard(done);
      const pb::FieldDescriptor* field = response->GetDescriptor()->FindFieldByName("header");
      if (field == nullptr || field->message_type() != slotmasterpb::ResponseHeader::descriptor()) return;
      auto* header =
          dynamic_cast<slotmasterpb::ResponseHeader*>(response->GetReflection()->MutableMessage(response, field));
      if (header == nullptr) return;
      SetError(header, refusal->code, error::GetErrorMessage(refusal->code));
      if (refusal->new_leader.ip() != 0) *header->mutable_new_leader() = PbHost(refusal->new_leader);
    };
    if (delay > 0) {
      timer.Schedule(std::chrono::milliseconds(delay), std::move(answer));
    } else {
      answer();
    }
  }

  // --- Handlers. ---
  void QueryLeader(slotmasterpb::QueryLeaderResponse* resp) {
    common::MutexLock l(mu);
    *resp->mutable_qh_leader() = PbHost(Follower() ? leader : self);
  }

  void QueryPoolInfo(slotmasterpb::QueryPoolInfoResponse* resp) {
    common::MutexLock l(mu);
    resp->set_meta_pool_id(space_config.meta_pool_id());
    for (int32_t p : space_config.data_pools()) resp->add_data_pool_id(p);
    resp->set_pool_version(1);
  }

  void GetSpaceConfig(slotmasterpb::GetSpaceConfigResponse* resp) {
    common::MutexLock l(mu);
    *resp->mutable_space_conf() = space_config;
  }

  void Register(const slotmasterpb::RegisterRequest& req, slotmasterpb::RegisterResponse* resp) {
    ServerAddress host;
    if (!HostOf(req.host(), &host)) {
      SetError(resp->mutable_header(), kErrInvalidParameters, "register: host without address or port");
      return;
    }
    common::MutexLock l(mu);
    HostRecord& rec = hosts[host];
    rec.registered = true;
    rec.restored = false;
    rec.last_seen = Clock::now();
    // A server new or back may get slots by the balance rule: not at once,
    // so that servers starting together are dealt, not moved.
    next_balance_at = std::max(next_balance_at, rec.last_seen + std::chrono::milliseconds(options.balance_delay_ms));
    Log("standin: register host=" + host.as_str());
    RecordStatesLocked(host, rec, req.server_slot_status());
    RecordHeldLocked(rec, req.server_slot_status());
    PushViewsLocked(DealFreeLocked());
    resp->set_view_version(state.view_version);
    resp->set_io_switch_off(io_switch_off);
  }

  void KeepAlive(const slotmasterpb::KeepAliveRequest& req, slotmasterpb::KeepAliveResponse* resp) {
    ServerAddress host;
    if (!HostOf(req.host(), &host)) {
      SetError(resp->mutable_header(), kErrInvalidParameters, "keepalive: host without address or port");
      return;
    }
    common::MutexLock l(mu);
    auto it = hosts.find(host);
    const bool registered = it != hosts.end() && it->second.registered;
    if (registered) {
      it->second.last_seen = Clock::now();
      RecordStatesLocked(host, it->second, req.server_slot_status());
      RecordHeldLocked(it->second, req.server_slot_status());
    }
    resp->set_ttl_ms(ttl_ms);
    resp->set_pool_version(1);
    resp->set_registered(registered);
    resp->set_space_config_version(space_config.version());
    resp->set_io_switch_off(io_switch_off);
  }

  void Unregister(const slotmasterpb::UnregisterRequest& req, slotmasterpb::UnregisterResponse* resp) {
    ServerAddress host;
    if (!HostOf(req.host(), &host)) {
      SetError(resp->mutable_header(), kErrInvalidParameters, "unregister: host without address or port");
      return;
    }
    std::optional<rpc::StreamId> to_close;
    {
      common::MutexLock l(mu);
      resp->set_view_version(state.view_version);
      auto it = hosts.find(host);
      if (it == hosts.end()) return;  // unknown: nothing to undo
      it->second.registered = false;
      Log("standin: unregister host=" + host.as_str());
      to_close = DetachStreamLocked(host, it->second);
    }
    if (to_close) rpc::StreamClose(*to_close);
  }

  void ExchangeSlots(pb::RpcController* base, const slotmasterpb::ExchangeSlotsRequest& req,
                     slotmasterpb::ExchangeSlotsResponse* resp, pb::Closure* done);

  void OnStreamMessage(const ServerAddress& host, rpc::StreamId id, const rpc::IOBuf& message) {
    slotmasterpb::ExchangeSlotsRequest req;
    common::MutexLock l(mu);
    auto it = hosts.find(host);
    // Messages of a replaced stream no longer speak for the server.
    if (it == hosts.end() || !it->second.stream || it->second.stream->id() != id) return;
    if (!req.ParseFromString(message.to_string())) {
      Log("standin: stream host=" + host.as_str() + " undecodable message of " + std::to_string(message.size()) +
          " bytes ignored");
      return;
    }
    // Every answer to a push, with the push's call id and what it reports:
    // a state unchanged since the last report is logged nowhere else.
    if (req.call_id() != 0) {
      std::string list;
      for (const auto& st : req.slot_status()) {
        std::string name = slotmasterpb::SlotStatus_State_Name(st.state());
        if (name.empty()) name = "UNKNOWN";
        list += (list.empty() ? "" : ",") + std::to_string(st.slot_sn()) + ":" + name;
      }
      Log("standin: report host=" + host.as_str() + " call_id=" + std::to_string(req.call_id()) +
          " slots=" + (list.empty() ? "-" : list));
    }
    // Statuses count for the stream's own server, whatever host they name.
    RecordStatesLocked(host, it->second, req.slot_status());
    if (req.has_keepalive()) {
      RecordStatesLocked(host, it->second, req.keepalive().server_slot_status());
      RecordHeldLocked(it->second, req.keepalive().server_slot_status());
    }
    if (req.call_id() != 0 && answers.emplace(req.call_id(), req).second) {
      if (answers.size() > kMaxAnswers) answers.erase(answers.begin());
      answer_cv.notify_all();
    }
  }

  void OnStreamClosed(const ServerAddress& host, rpc::StreamId id) {
    common::MutexLock l(mu);
    auto it = hosts.find(host);
    if (it == hosts.end() || !it->second.stream || it->second.stream->id() != id) return;
    DetachStreamLocked(host, it->second);
  }

  void Report(const slotmasterpb::ReportPerformanceRequest& req, slotmasterpb::ReportPerformanceResponse* resp) {
    common::MutexLock l(mu);
    last_perf = req;
    resp->set_interval_sec(options.report_interval_sec);
  }
  void Report(const slotmasterpb::ReportConnectionsRequest& req, slotmasterpb::ReportConnectionsResponse* resp) {
    common::MutexLock l(mu);
    last_conn = req;
    resp->set_interval_sec(options.report_interval_sec);
  }

  int64_t RegionVersionLocked(int64_t sn) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = state.region_versions.find(sn);
    return it == state.region_versions.end() ? options.region_version_default : it->second;
  }

  void QueryRegionSnVersion(const slotmasterpb::QueryRegionSnVersionRequest& req,
                            slotmasterpb::QueryRegionSnVersionResponse* resp) {
    common::MutexLock l(mu);
    resp->set_region_version(RegionVersionLocked(req.region_sn()));
  }

  void UpdateRegionVersionForGc(const slotmasterpb::UpdateRegionVersionForGcRequest& req,
                                slotmasterpb::UpdateRegionVersionForGcResponse* resp) {
    common::MutexLock l(mu);
    const int64_t old = RegionVersionLocked(req.region_sn());
    const bool known = state.region_versions.count(req.region_sn()) != 0;
    // Unset (0) means one step.
    const int64_t v = old + (req.version_inc() == 0 ? 1 : req.version_inc());
    state.region_versions[req.region_sn()] = v;
    std::string why;
    if (!SaveLocked(&why)) {
      // A version handed out must not come back smaller after a restart.
      if (known) {
        state.region_versions[req.region_sn()] = old;
      } else {
        state.region_versions.erase(req.region_sn());
      }
      SetError(resp->mutable_header(), kErrSerializeFailed, "region version not kept: " + why);
      return;
    }
    resp->set_region_version(v);
  }

  void GetSpacesCapacityInfo(const slotmasterpb::GetSpacesCapacityInfoRequest& req,
                             slotmasterpb::GetSpacesCapacityInfoResponse* resp) {
    common::MutexLock l(mu);
    if (!options.chunkstore.empty() && !store_capacity_known) {
      SetError(resp->mutable_header(), kErrInvalidParameters,
               "capacity: the chunk store at " + options.chunkstore + " has not answered yet");
      return;
    }
    for (int32_t id : req.space_ids()) {
      if (id < 0 || static_cast<uint32_t>(id) != space_config.space_id()) continue;
      auto* info = resp->add_infos();
      info->set_space_id(id);
      info->set_available_capacity(available_capacity);
      info->set_total_capacity(total_capacity);
    }
    resp->set_cluster_available_capacity(options.chunkstore.empty() ? available_capacity : cluster_available);
    resp->set_cluster_total_capacity(options.chunkstore.empty() ? total_capacity : cluster_total);
  }

  void ListSpacesInfo(slotmasterpb::ListSpacesInfoResponse* resp) {
    common::MutexLock l(mu);
    auto* info = resp->add_infos();
    info->set_space_id(static_cast<int32_t>(space_config.space_id()));
    info->set_space_name(space_config.space_name());
  }

  void GetReapNodeInfo(slotmasterpb::GetReapNodeInfoResponse* resp) {
    common::MutexLock l(mu);
    if (reap_node.ip() == 0) {
      SetError(resp->mutable_header(), kErrInvalidParameters, "no GC server configured");
      return;
    }
    *resp->mutable_reap_node() = PbHost(reap_node);
    resp->set_task_id(++next_task_id);
  }

  // The slot view as clients read it: the owner of record, also while a
  // move is under way (it changes once the old owner has let the slot go).
  void GetSingleSlotView(const slotmasterpb::GetSingleSlotViewRequest& req,
                         slotmasterpb::GetSingleSlotViewResponse* resp) {
    common::MutexLock l(mu);
    resp->set_view_version(state.view_version);
    const std::optional<ServerAddress> owner = OwnerLocked(req.slot_sn());
    if (!owner) {
      SetError(resp->mutable_header(), error::kErrorQhInvalidSlotServer,
               "slot " + std::to_string(req.slot_sn()) + " is held by no server");
      return;
    }
    *resp->mutable_slotserver() = PbHost(*owner);
  }

  void GetAllSlotsView(slotmasterpb::GetAllSlotsViewResponse* resp) {
    common::MutexLock l(mu);
    resp->set_view_version(state.view_version);
    resp->set_all_slots_num(static_cast<int32_t>(options.slots.size()));
    for (const auto& [host, slots] : state.slots_by_host) {
      if (slots.empty()) continue;
      auto* entry = resp->add_slotservers_slots();
      *entry->mutable_host() = PbHost(host);
      for (int32_t s : slots) entry->add_slot_sn(s);
    }
  }
};

namespace {

template <class Base>
void Front<Base>::CallMethod(const pb::MethodDescriptor* method, pb::RpcController* cntl, const pb::Message* request,
                             pb::Message* response, pb::Closure* done) {
  core_->Receive(method, response, done, [this, method, cntl, request, response, done] {
    Base::CallMethod(method, cntl, request, response, done);
  });
}

// The server's end of a slot stream as the stand-in reads it.
class InboundHandler : public rpc::StreamInputHandler {
 public:
  InboundHandler(std::shared_ptr<Link> link, ServerAddress host) : link_(std::move(link)), host_(host) {}

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override {
    common::MutexLock l(link_->mu);
    if (link_->core == nullptr) return 0;
    for (size_t i = 0; i < size; ++i) link_->core->OnStreamMessage(host_, id, *messages[i]);
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId id) override {
    {
      common::MutexLock l(link_->mu);
      if (link_->core != nullptr) link_->core->OnStreamClosed(host_, id);
    }
    delete this;
  }

 private:
  std::shared_ptr<Link> link_;
  const ServerAddress host_;
};

class QHClusterServiceImpl : public Front<slotmasterpb::QHClusterService> {
 public:
  using Front::Front;
  void QueryLeader(pb::RpcController*, const slotmasterpb::QueryLeaderRequest*, slotmasterpb::QueryLeaderResponse* resp,
                   pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->QueryLeader(resp);
  }
  void QueryPoolInfo(pb::RpcController*, const slotmasterpb::QueryPoolInfoRequest*,
                     slotmasterpb::QueryPoolInfoResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->QueryPoolInfo(resp);
  }
  void GetSpaceConfig(pb::RpcController*, const slotmasterpb::GetSpaceConfigRequest*,
                      slotmasterpb::GetSpaceConfigResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->GetSpaceConfig(resp);
  }
};

class RegisterServiceImpl : public Front<slotmasterpb::RegisterService> {
 public:
  using Front::Front;
  void Register(pb::RpcController*, const slotmasterpb::RegisterRequest* req, slotmasterpb::RegisterResponse* resp,
                pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->Register(*req, resp);
  }
  void KeepAlive(pb::RpcController*, const slotmasterpb::KeepAliveRequest* req, slotmasterpb::KeepAliveResponse* resp,
                 pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->KeepAlive(*req, resp);
  }
  void Unregister(pb::RpcController*, const slotmasterpb::UnregisterRequest* req,
                  slotmasterpb::UnregisterResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->Unregister(*req, resp);
  }
  void ExchangeSlots(pb::RpcController* cntl, const slotmasterpb::ExchangeSlotsRequest* req,
                     slotmasterpb::ExchangeSlotsResponse* resp, pb::Closure* done) override {
    core_->ExchangeSlots(cntl, *req, resp, done);
  }
  void ReportWaring(pb::RpcController*, const slotmasterpb::ReportWaringRequest*,
                    slotmasterpb::ReportWaringResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    resp->set_interval_sec(core_->options.report_interval_sec);
  }
  void ReportPerformance(pb::RpcController*, const slotmasterpb::ReportPerformanceRequest* req,
                         slotmasterpb::ReportPerformanceResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->Report(*req, resp);
  }
  void ReportConnections(pb::RpcController*, const slotmasterpb::ReportConnectionsRequest* req,
                         slotmasterpb::ReportConnectionsResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->Report(*req, resp);
  }
};

class RegionServiceImpl : public Front<slotmasterpb::RegionService> {
 public:
  using Front::Front;
  void UpdateRegionVersionForGc(pb::RpcController*, const slotmasterpb::UpdateRegionVersionForGcRequest* req,
                                slotmasterpb::UpdateRegionVersionForGcResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->UpdateRegionVersionForGc(*req, resp);
  }
  void QueryRegionSnVersion(pb::RpcController*, const slotmasterpb::QueryRegionSnVersionRequest* req,
                            slotmasterpb::QueryRegionSnVersionResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->QueryRegionSnVersion(*req, resp);
  }
  void ListSpacesInfo(pb::RpcController*, const slotmasterpb::ListSpacesInfoRequest*,
                      slotmasterpb::ListSpacesInfoResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->ListSpacesInfo(resp);
  }
  void GetSpacesCapacityInfo(pb::RpcController*, const slotmasterpb::GetSpacesCapacityInfoRequest* req,
                             slotmasterpb::GetSpacesCapacityInfoResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->GetSpacesCapacityInfo(*req, resp);
  }
};

class DiscoveryServiceImpl : public Front<slotmasterpb::DiscoveryService> {
 public:
  using Front::Front;
  void GetSingleSlotView(pb::RpcController*, const slotmasterpb::GetSingleSlotViewRequest* req,
                         slotmasterpb::GetSingleSlotViewResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->GetSingleSlotView(*req, resp);
  }
  void GetAllSlotsView(pb::RpcController*, const slotmasterpb::GetAllSlotsViewRequest*,
                       slotmasterpb::GetAllSlotsViewResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->GetAllSlotsView(resp);
  }
};

// Operators' commands; a move answers once it ended. Loopback peers only:
// a command can take a server's slots away.
class AdminServiceImpl : public quarhead_standin::StandinAdminService {
 public:
  explicit AdminServiceImpl(StandinMaster::Core* core) : core_(core) {}
  void Apply(pb::RpcController* base, const quarhead_standin::AdminRequest* req, quarhead_standin::AdminResponse* resp,
             pb::Closure* done) override {
    auto* cntl = dynamic_cast<rpc::Controller*>(base);
    if (cntl == nullptr || (cntl->remote_side().ip() >> 24) != 127) {
      rpc::ClosureGuard guard(done);
      resp->set_r(EPERM);
      resp->set_message("admin commands are taken from loopback peers only");
      return;
    }
    core_->Admin(req->command(), resp, done);
  }

 private:
  StandinMaster::Core* core_;
};

class ReapNodeDiscoveryImpl : public Front<slotmasterpb::ReapNodeDiscovery> {
 public:
  using Front::Front;
  void GetReapNodeInfo(pb::RpcController*, const slotmasterpb::GetReapNodeInfoRequest*,
                       slotmasterpb::GetReapNodeInfoResponse* resp, pb::Closure* done) override {
    rpc::ClosureGuard guard(done);
    core_->GetReapNodeInfo(resp);
  }
};

}  // namespace

void StandinMaster::Core::ExchangeSlots(pb::RpcController* base, const slotmasterpb::ExchangeSlotsRequest& req,
                                        slotmasterpb::ExchangeSlotsResponse* resp, pb::Closure* done) {
  rpc::ClosureGuard guard(done);
  ServerAddress host;
  if (req.slot_status_size() < 1 || !HostOf(req.slot_status(0).host(), &host)) {
    SetError(resp->mutable_header(), kErrInvalidParameters, "exchange slots: host without address or port");
    return;
  }
  {
    common::MutexLock l(mu);
    auto it = hosts.find(host);
    if (stopping || it == hosts.end() || !it->second.registered) {
      SetError(resp->mutable_header(), kErrInvalidParameters,
               "exchange slots: host " + host.as_str() + " not registered");
      return;
    }
  }
  auto* cntl = dynamic_cast<rpc::Controller*>(base);
  auto* handler = new InboundHandler(link, host);
  rpc::StreamOptions so;
  so.handler = handler;
  so.max_buf_size = options.stream_max_buf_size;
  rpc::StreamId id = rpc::INVALID_STREAM_ID;
  if (cntl == nullptr || rpc::StreamAccept(&id, *cntl, &so) != 0) {
    delete handler;
    SetError(resp->mutable_header(), kErrInvalidParameters, "exchange slots: no stream");
    return;
  }
  std::optional<rpc::StreamId> replaced;
  {
    common::MutexLock l(mu);
    auto it = hosts.find(host);
    if (stopping || it == hosts.end() || !it->second.registered) {
      // Unregistered meanwhile: refuse, and the accepted stream goes too.
      SetError(resp->mutable_header(), kErrInvalidParameters,
               "exchange slots: host " + host.as_str() + " not registered");
      replaced = id;
    } else {
      replaced = DetachStreamLocked(host, it->second);
      it->second.stream = std::make_shared<StreamSender>(id);
      Log("standin: stream host=" + host.as_str() + " open");
    }
  }
  if (replaced) rpc::StreamClose(*replaced);
  if (resp->header().has_err()) return;
  // The reply goes first: the server adopts the stream only on its success.
  guard.reset(nullptr);
  common::MutexLock l(mu);
  auto it = hosts.find(host);
  if (it != hosts.end() && it->second.stream && it->second.stream->id() == id) PushViewLocked(host, it->second);
}

std::string StandinMaster::Core::MoveStep(const ServerAddress& host, slotmasterpb::ExchangeSlotsResponse push,
                                          int32_t slot, slotmasterpb::SlotStatus_State want, const char* step,
                                          bool* gone) {
  const std::string where = std::string(step) + " at " + host.as_str();
  const Clock::time_point start = Clock::now();
  if (gone != nullptr) *gone = false;
  common::MutexLock l(mu);
  auto it = hosts.find(host);
  if (stopping) return "the master is stopping";
  if (it == hosts.end() || !Live(it->second) || !it->second.stream) {
    if (gone != nullptr) *gone = true;
    return where + ": the server has no slot stream";
  }
  const std::shared_ptr<StreamSender> stream = it->second.stream;
  const uint64_t id = PushLocked(it->second, &push);
  // The stream the push went on closes (the server died, or its lease
  // ended and the master dropped it): no report can come on it.
  const auto stream_gone = [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto h = hosts.find(host);
    return h == hosts.end() || h->second.stream != stream;
  };
  const bool ended = answer_cv.wait_for(
      l, std::chrono::milliseconds(options.move_step_timeout_ms),
      [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping || answers.count(id) != 0 || stream_gone(); });
  if (!ended) return where + ": no report within " + std::to_string(options.move_step_timeout_ms) + " ms";
  auto answer = answers.find(id);
  if (answer == answers.end() && !stopping) {
    if (gone != nullptr) *gone = true;
    return where + ": the server's slot stream closed before its report";
  }
  if (answer == answers.end()) return "the master is stopping";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  for (const auto& st : answer->second.slot_status()) {
    if (st.slot_sn() != slot) continue;
    std::string name = slotmasterpb::SlotStatus_State_Name(st.state());
    if (name.empty()) name = std::to_string(st.state());
    if (st.code() == 0 && st.state() == want) {
      l.unlock();
      Log("standin: move slot=" + std::to_string(slot) + " " + step + " host=" + host.as_str() + " " + name + " in " +
          std::to_string(ms) + " ms");
      return "";
    }
    std::string why = where + ": reported " + name;
    if (st.code() != 0) why += ", error " + std::to_string(st.code()) + " (" + error::GetErrorMessage(-st.code()) + ")";
    return why;
  }
  return where + ": the report names no slot " + std::to_string(slot);
}

std::string StandinMaster::Core::Move(int32_t slot, ServerAddress to, std::string* done, bool by_balancer) {
  const std::string sn = std::to_string(slot);
  ServerAddress from;
  {
    common::MutexLock l(mu);
    if (stopping) return "the master is stopping";
    const std::optional<ServerAddress> owner = OwnerLocked(slot);
    if (!owner) return "slot " + sn + " is held by no server";
    from = *owner;
    if (options.db_fs != "stream") {
      return "move of slot " + sn + " refused: the slot databases are on each server's local tree (--db_fs=local), " +
             "so another server would open an empty database of the slot instead of the one at " + from.as_str() +
             "; slots move only with the databases on the stream file system (--db_fs=stream)";
    }
    if (to.ip() == 0) {
      const std::optional<ServerAddress> fewest = FewestLocked(from);
      if (!fewest) return "no live server but " + from.as_str() + " to move slot " + sn + " to";
      // Never a layout worse than before: the new owner must hold fewer.
      const size_t here = LoadLocked(from);
      const size_t there = LoadLocked(*fewest);
      if (there >= here) {
        return "slot " + sn + " stays at " + from.as_str() + ": no live server holds fewer slots than its " +
               std::to_string(here) + " (the fewest, " + fewest->as_str() + ", " + std::to_string(there) +
               "); name a server to move it anyway";
      }
      to = *fewest;
    }
    if (to == from) return "slot " + sn + " is at " + to.as_str() + " already";
    const Clock::time_point now = Clock::now();
    // What the balancer planned may be stale by now: an operator's command
    // came in between, or another move changed the counts.
    if (by_balancer && OperatorHoldsLocked(slot, now)) return "slot " + sn + " is the operator's to move";
    if (by_balancer && MovesAtOnceLocked() > options.balance_moves) {
      return "the operator's moves fill the balancer's " + std::to_string(options.balance_moves) + " at once";
    }
    if (by_balancer && LoadLocked(from) <= LoadLocked(to) + 1) {
      return "the move no longer evens the spread (" + std::to_string(LoadLocked(from)) + " slots at " + from.as_str() +
             ", " + std::to_string(LoadLocked(to)) + " at " + to.as_str() + ")";
    }
    if (const int64_t ago = MovedAgoMsLocked(slot, now); ago >= 0) {
      return "slot " + sn + " began to move " + std::to_string(ago) + " ms ago; moves of one slot keep " +
             std::to_string(options.move_interval_ms) + " ms apart (--move_interval_ms)";
    }
    for (const ServerAddress& h : {from, to}) {
      auto it = hosts.find(h);
      if (it == hosts.end() || !Live(it->second) || !it->second.stream) {
        return "move of slot " + sn + ": " + h.as_str() + " is not a registered server with a slot stream";
      }
    }
    if (!moving.insert(slot).second) return "slot " + sn + " is moving already";
    moving_to[slot] = to;
    move_began[slot] = now;
  }
  const std::string what = "slot=" + sn + " from=" + from.as_str() + " to=" + to.as_str();
  Log("standin: move " + what + " start");
  const Clock::time_point start = Clock::now();
  auto push = [&](auto set) {
    slotmasterpb::ExchangeSlotsResponse p;
    set(&p);
    return p;
  };
  auto ends = [&](auto* m) {
    m->set_slot_sn(slot);
    *m->mutable_from() = PbHost(from);
    *m->mutable_to() = PbHost(to);
  };
  // Gives the slot back to `owner` (the other server closes what it
  // opened): both views again, the keep-alives' check after them.
  auto settle = [&](const ServerAddress& owner) {
    common::MutexLock l(mu);
    moving.erase(slot);
    moving_to.erase(slot);
    if (!by_balancer) operator_moved[slot] = Clock::now();
    if (OwnerLocked(slot) != owner) {
      GiveLocked(slot, owner);
      ++state.view_version;
      SaveLocked();
    }
    PushViewsLocked({from, to});
    // Views held back for this move's servers; those in another move
    // still wait for it.
    for (auto& [h, rec] : hosts) {
      if (rec.view_owed) PushViewLocked(h, rec);
    }
  };
  auto failed = [&](const std::string& why) {
    Log("standin: move " + what + " failed: " + why);
    return why;
  };
  std::string why = MoveStep(from, push([&](auto* p) { ends(p->mutable_scale_migrate_out_prepare()); }), slot,
                             slotmasterpb::SlotStatus::READ_ONLY_DB, "out-prepare");
  if (!why.empty()) {
    // A failed prepare closed the slot there: its view opens it again.
    settle(from);
    return failed(why);
  }
  const Clock::time_point prepared = Clock::now();
  why = MoveStep(to, push([&](auto* p) { ends(p->mutable_scale_migrate_in()); }), slot,
                 slotmasterpb::SlotStatus::PRE_READY, "in");
  if (!why.empty()) {
    // The old owner holds it read-only: closed there, then opened again.
    MoveStep(from, push([&](auto* p) { ends(p->mutable_scale_migrate_out()); }), slot,
             slotmasterpb::SlotStatus::UNDEFINED, "out (undo)");
    settle(from);
    return failed(why);
  }
  bool from_gone = false;
  why = MoveStep(from, push([&](auto* p) { ends(p->mutable_scale_migrate_out()); }), slot,
                 slotmasterpb::SlotStatus::UNDEFINED, "out", &from_gone);
  std::string note;
  if (!why.empty() && from_gone) {
    // The old owner died after its read-only switch, and the new owner has
    // the database open: it writes nothing more (it writes nothing since
    // the switch), so the new owner finishes the move.
    note = "; " + why + ": finished at the new owner";
    Log("standin: move " + what + " old owner gone after its read-only switch (" + why + "): finished at " +
        to.as_str());
  } else if (!why.empty()) {
    settle(from);
    return failed(why);
  }
  const Clock::time_point closed = Clock::now();
  {
    // The old owner let the slot go: it is the new owner's from here, also
    // after a restart of this master.
    common::MutexLock l(mu);
    GiveLocked(slot, to);
    ++state.view_version;
    SaveLocked();
    Log("standin: move " + what + " recorded view_version=" + std::to_string(state.view_version));
  }
  why = MoveStep(to, push([&](auto* p) { ends(p->mutable_scale_migrate_in_final()); }), slot,
                 slotmasterpb::SlotStatus::READY, "in-final");
  settle(to);
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
  };
  const Clock::time_point end = Clock::now();
  if (!why.empty()) return failed(why + "; the slot is " + to.as_str() + "'s now: its view was pushed again");
  *done = "moved slot " + sn + " from " + from.as_str() + " to " + to.as_str() + " in " + ms(start, end) +
          " ms (prepare " + ms(start, prepared) + " ms, open " + ms(prepared, closed) + " ms with the close, ready " +
          ms(closed, end) + " ms)" + note;
  Log("standin: move " + what + " done in " + ms(start, end) + " ms");
  return "";
}

std::string StandinMaster::Core::Balance(std::string* done) {
  int moves = 0;
  std::string report;
  for (size_t round = 0; round <= kMaxSlots; ++round) {
    ServerAddress most;
    ServerAddress fewest;
    int32_t slot = 0;
    {
      common::MutexLock l(mu);
      if (options.db_fs != "stream") {
        return "balance refused: the slot databases are on each server's local tree (--db_fs=local); slots move only "
               "with the databases on the stream file system (--db_fs=stream)";
      }
      size_t hi = 0;
      size_t lo = 0;
      for (const auto& [host, rec] : hosts) {
        if (!Live(rec)) continue;
        const size_t n = LoadLocked(host);
        if (most.ip() == 0 || n > hi) {
          hi = n;
          most = host;
        }
        if (fewest.ip() == 0 || n < lo) {
          lo = n;
          fewest = host;
        }
      }
      if (most.ip() == 0 || hi <= lo + 1) break;
      slot = BalanceSlotLocked(most, false, Clock::now());
      if (slot == 0) break;
    }
    std::string moved;
    if (std::string why = Move(slot, fewest, &moved); !why.empty()) {
      return "balance stopped after " + std::to_string(moves) + " moves: " + why;
    }
    report += moved + "\n";
    ++moves;
  }
  *done = report + "balanced: " + std::to_string(moves) + " moves";
  return "";
}

std::string StandinMaster::Core::ViewText() {
  common::MutexLock l(mu);
  const Clock::time_point now = Clock::now();
  const auto ago = [&](Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + "s";
  };
  std::string out = "view_version=" + std::to_string(state.view_version) + " db_fs=" + options.db_fs +
                    " moving=" + (moving.empty() ? "-" : SlotList(std::vector<int32_t>(moving.begin(), moving.end()))) +
                    "\n";
  std::set<ServerAddress> all;
  for (const auto& [h, rec] : hosts) all.insert(h);
  for (const auto& [h, slots] : state.slots_by_host) all.insert(h);
  for (const ServerAddress& h : all) {
    auto rec = hosts.find(h);
    const bool known = rec != hosts.end();
    const bool live = known && Live(rec->second);
    // A slot of a server that is not live is served by nobody, whatever
    // it last reported.
    std::string slots;
    if (auto it = state.slots_by_host.find(h); it != state.slots_by_host.end()) {
      for (int32_t s : it->second) {
        std::string st = "-";
        if (known) {
          if (auto k = rec->second.slot_states.find(s); k != rec->second.slot_states.end()) {
            st = slotmasterpb::SlotStatus_State_Name(static_cast<slotmasterpb::SlotStatus_State>(k->second));
            if (st.empty()) st = std::to_string(k->second);
          }
        }
        if (!live) st = "UNSERVED(last " + st + ")";
        slots += (slots.empty() ? "" : ",") + std::to_string(s) + ":" + st;
      }
    }
    std::string state_word = live ? "yes" : "no";
    if (known && !live && rec->second.restored) state_word = "unknown";
    out +=
        "host=" + h.as_str() + " live=" + state_word + " stream=" + (known && rec->second.stream ? "open" : "none") +
        " keepalive=" +
        (known && (live || rec->second.restored || rec->second.last_seen != Clock::time_point())
             ? ago(rec->second.last_seen) + "_ago"
             : "-") +
        " reported=" + (known && rec->second.held_at != Clock::time_point() ? ago(rec->second.held_at) + "_ago" : "-") +
        " slots=" + (slots.empty() ? "-" : slots) + "\n";
  }
  return out;
}

void StandinMaster::Core::Admin(const std::string& command, quarhead_standin::AdminResponse* resp, pb::Closure* done) {
  AdminCommand c;
  if (std::string why = ParseAdminCommand(command, &c); !why.empty()) {
    rpc::ClosureGuard guard(done);
    resp->set_r(EINVAL);
    resp->set_message(why);
    return;
  }
  if (c.kind == AdminCommand::kView) {
    rpc::ClosureGuard guard(done);
    resp->set_message(ViewText());
    return;
  }
  MoveJob job;
  job.slot = c.kind == AdminCommand::kMove ? c.slot : 0;
  job.to = c.to;
  job.finished = [resp, done](const std::string& error, const std::string& result) {
    rpc::ClosureGuard guard(done);
    resp->set_r(error.empty() ? 0 : 1);
    resp->set_message(error.empty() ? result : error);
  };
  // Refusals that need no wait are answered at once: a peer repeating a
  // command neither grows the queue nor waits behind it.
  std::string refusal;
  {
    common::MutexLock l(mu);
    const Clock::time_point now = Clock::now();
    const bool queued = job.slot != 0 && std::any_of(move_queue.begin(), move_queue.end(),
                                                     [&](const MoveJob& j) { return j.slot == job.slot; });
    if (stopping) {
      refusal = "the master is stopping";
    } else if (static_cast<int>(move_queue.size()) >= options.max_queued_moves) {
      refusal = "busy: " + std::to_string(move_queue.size()) +
                " commands wait for the mover (--max_queued_moves); try again later";
    } else if (job.slot != 0 && (moving.count(job.slot) != 0 || queued)) {
      refusal = "slot " + std::to_string(job.slot) + " is moving already";
    } else if (const int64_t ago = job.slot != 0 ? MovedAgoMsLocked(job.slot, now) : -1; ago >= 0) {
      refusal = "slot " + std::to_string(job.slot) + " began to move " + std::to_string(ago) +
                " ms ago; moves of one slot keep " + std::to_string(options.move_interval_ms) +
                " ms apart (--move_interval_ms)";
    } else {
      move_queue.push_back(std::move(job));
      move_cv.notify_all();
      Log("standin: admin queued " + (c.kind == AdminCommand::kBalance ? std::string("balance") : command) + " (" +
          std::to_string(move_queue.size()) + " waiting)");
      return;
    }
  }
  job.finished(refusal, "");
}

void StandinMaster::Core::RunBalanceMoves() {
  common::MutexLock l(mu);
  for (;;) {
    move_cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping || !balance_queue.empty(); });
    if (stopping) return;
    MoveJob job = std::move(balance_queue.front());
    balance_queue.pop_front();
    ++balance_running;
    l.unlock();
    std::string done;
    const std::string error = Move(job.slot, job.to, &done, true);
    job.finished(error, done);
    l.lock();
    --balance_running;
  }
}

void StandinMaster::Core::RunMoves() {
  common::MutexLock l(mu);
  for (;;) {
    move_cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping || !move_queue.empty(); });
    if (move_queue.empty()) return;
    MoveJob job = std::move(move_queue.front());
    move_queue.pop_front();
    const bool stop = stopping;
    ++operator_running;
    l.unlock();
    std::string done;
    std::string error = "the master is stopping";
    if (!stop) error = job.slot == 0 ? Balance(&done) : Move(job.slot, job.to, &done);
    job.finished(error, done);
    l.lock();
    --operator_running;
  }
}

namespace {

struct StoreCapacity {
  int64_t available = 0;  // the space's data pools
  int64_t total = 0;
  int64_t cluster_available = 0;  // every vdisk's raw space, garbage included in the used part
  int64_t cluster_total = 0;
};

// The store's room for the space's data pools: region data goes there, and a
// pool with a room of its own (the meta pool's) must not show as free space
// the data can never use. "" or why not.
std::string AskStoreCapacity(const std::string& master, const std::vector<int32_t>& data_pools, StoreCapacity* out) {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 1000;
  options.max_retry = 0;
  if (channel.Init(master, &options) != 0) return "bad address";
  store::ChunkMasterService_Stub stub(&channel);
  store::PoolCapacityRequest req;
  for (int32_t p : data_pools) {
    if (p > 0) req.add_pool_ids(static_cast<uint32_t>(p));
  }
  store::PoolCapacityResponse resp;
  rpc::Controller cntl;
  stub.DealPoolCapRequest(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) return cntl.ErrorText();
  if (resp.r() != 0) return "answered " + std::to_string(resp.r());
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  out->cluster_total = static_cast<int64_t>(resp.total_cluster_capacity() * kMiB);
  out->cluster_available =
      static_cast<int64_t>(std::min(resp.available_cluster_capacity(), resp.total_cluster_capacity()) * kMiB);
  uint64_t total = 0, available = 0;
  std::set<uint32_t> seen;
  for (const store::PoolCapInfo& info : resp.pool_cap_infos()) {
    if (!seen.insert(info.pool_id()).second) continue;
    total += info.total_capacity();
    available += std::min(info.available_capacity(), info.total_capacity());
  }
  if (req.pool_ids_size() == 0) {
    // A space of no data pools: nothing better than the whole store.
    out->total = out->cluster_total;
    out->available = out->cluster_available;
    return "";
  }
  if (seen.size() != static_cast<size_t>(req.pool_ids_size()) || total == 0) {
    return "the store knows not every data pool of the space";
  }
  out->total = static_cast<int64_t>(total * kMiB);
  out->available = static_cast<int64_t>(available * kMiB);
  return "";
}

}  // namespace

void StandinMaster::Core::PollCapacity() {
  std::string last_why;
  common::MutexLock l(mu);
  while (!stopping) {
    const std::vector<int32_t> data_pools(space_config.data_pools().begin(), space_config.data_pools().end());
    l.unlock();
    StoreCapacity got;
    const std::string why = AskStoreCapacity(options.chunkstore, data_pools, &got);
    l.lock();
    if (why.empty()) {
      if (!store_capacity_known || !last_why.empty()) Log("standin: capacity from chunk store " + options.chunkstore);
      store_capacity_known = true;
      available_capacity = got.available;
      total_capacity = got.total;
      cluster_available = got.cluster_available;
      cluster_total = got.cluster_total;
    } else if (why != last_why) {
      Log("standin: capacity from chunk store " + options.chunkstore + " failed: " + why);
    }
    last_why = why;
    poll_cv.wait_for(l, std::chrono::milliseconds(options.capacity_poll_ms),
                     [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping; });
  }
}

StandinMaster::StandinMaster(StandinOptions options) : core_(std::make_shared<Core>(std::move(options))) {}

StandinMaster::~StandinMaster() { Stop(); }

std::string StandinMaster::Start() {
  Core& c = *core_;
  bool found = false;
  ServerAddress self;
  {
    // Nothing serves yet; the lock is for the handlers that will.
    common::MutexLock l(c.mu);
    if (c.started) return "already started";
    if (std::string why = CheckOptions(c.options); !why.empty()) return why;
    ParseEndpoint(c.options.listen, &c.self);
    if (!c.options.leader.empty()) ParseEndpoint(c.options.leader, &c.leader);
    if (!c.options.reap_node.empty()) ParseEndpoint(c.options.reap_node, &c.reap_node);
    c.space_config = c.options.space_config;
    c.io_switch_off = c.options.io_switch_off;
    c.available_capacity = c.options.available_capacity;
    c.total_capacity = c.options.total_capacity;

    c.state = StandinState();
    if (!c.options.state_dir.empty()) {
      c.state_path = StateFilePath(c.options.state_dir);
      std::string error;
      if (!LoadState(c.state_path, &c.state, &found, &error)) return error;
    }
    if (!found) {
      // A restarted stand-in without kept state must not go below a view
      // version it handed out before.
      c.state.view_version =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    self = c.self;
  }

  c.services.push_back(std::make_unique<QHClusterServiceImpl>(&c));
  c.services.push_back(std::make_unique<RegisterServiceImpl>(&c));
  c.services.push_back(std::make_unique<DiscoveryServiceImpl>(&c));
  c.services.push_back(std::make_unique<RegionServiceImpl>(&c));
  c.services.push_back(std::make_unique<Front<slotmasterpb::ReapNodeService>>(&c));
  c.services.push_back(std::make_unique<ReapNodeDiscoveryImpl>(&c));
  c.services.push_back(std::make_unique<Front<slotmasterpb::GCService>>(&c));
  c.services.push_back(std::make_unique<AdminServiceImpl>(&c));
  for (auto& s : c.services) {
    if (c.server.AddService(s.get()) != 0) return "cannot serve " + s->GetDescriptor()->full_name();
  }
  {
    common::MutexLock l(c.link->mu);
    c.link->core = &c;
  }
  if (c.server.Start(self, nullptr) != 0) {
    common::MutexLock l(c.link->mu);
    c.link->core = nullptr;
    return "listen: cannot listen on " + c.options.listen;
  }
  {
    // The handlers read it under the lock, and they already run.
    common::MutexLock l(c.mu);
    c.self.set_port(static_cast<uint16_t>(c.server.listen_port()));
  }
  common::MutexLock l(c.mu);
  if (found) {
    c.Log("standin: state " + c.state_path + " view_version=" + std::to_string(c.state.view_version));
    // The servers of the kept state keep their slots for one lease: those
    // that ride out the restart register again; the slots of one that does
    // not are taken over as a dead server's.
    const Clock::time_point now = Clock::now();
    for (const auto& [host, slots] : c.state.slots_by_host) {
      if (slots.empty()) continue;
      Core::HostRecord& rec = c.hosts[host];
      rec.restored = true;
      rec.last_seen = now;
    }
  } else if (!c.state_path.empty()) {
    if (!c.SaveLocked()) {
      l.unlock();
      c.server.Stop(0);
      c.server.Join();
      common::MutexLock ll(c.link->mu);
      c.link->core = nullptr;
      return "state directory " + c.options.state_dir + ": cannot keep state there";
    }
  }
  c.started = true;
  l.unlock();
  c.mover = std::thread([&c] { c.RunMoves(); });
  for (int i = 0; i < c.options.balance_moves; ++i) c.balancers.emplace_back([&c] { c.RunBalanceMoves(); });
  c.timer.Start();
  c.Tick();
  if (!c.options.chunkstore.empty()) c.capacity_poller = std::thread([&c] { c.PollCapacity(); });
  return "";
}

void StandinMaster::Stop() {
  Core& c = *core_;
  std::vector<rpc::StreamId> streams;
  {
    common::MutexLock l(c.mu);
    if (!c.started || c.stopping) return;
    c.stopping = true;
  }
  c.poll_cv.notify_all();
  c.move_cv.notify_all();
  c.answer_cv.notify_all();
  if (c.capacity_poller.joinable()) c.capacity_poller.join();
  // A move under way ends at its next step; those queued are refused.
  if (c.mover.joinable()) c.mover.join();
  for (std::thread& t : c.balancers) t.join();
  c.balancers.clear();
  // Delayed replies still pending are answered now.
  c.timer.Stop();
  {
    common::MutexLock l(c.mu);
    for (auto& [host, rec] : c.hosts) {
      if (auto id = c.DetachStreamLocked(host, rec)) streams.push_back(*id);
    }
  }
  for (rpc::StreamId id : streams) rpc::StreamClose(id);
  c.server.Stop(0);
  c.server.Join();
  common::MutexLock l(c.link->mu);
  c.link->core = nullptr;
}

ServerAddress StandinMaster::listen_address() const {
  common::MutexLock l(core_->mu);
  return core_->self;
}

int64_t StandinMaster::CallCount(const std::string& full_method) const {
  common::MutexLock l(core_->mu);
  auto it = core_->calls.find(full_method);
  return it == core_->calls.end() ? 0 : it->second;
}

size_t StandinMaster::HostCount() const {
  common::MutexLock l(core_->mu);
  return core_->hosts.size();
}

bool StandinMaster::Registered(const ServerAddress& host) const {
  common::MutexLock l(core_->mu);
  auto it = core_->hosts.find(host);
  return it != core_->hosts.end() && it->second.registered;
}

bool StandinMaster::StreamOpen(const ServerAddress& host) const {
  common::MutexLock l(core_->mu);
  auto it = core_->hosts.find(host);
  return it != core_->hosts.end() && it->second.stream != nullptr;
}

std::map<int32_t, int32_t> StandinMaster::SlotStates(const ServerAddress& host) const {
  common::MutexLock l(core_->mu);
  auto it = core_->hosts.find(host);
  return it == core_->hosts.end() ? std::map<int32_t, int32_t>() : it->second.slot_states;
}

std::vector<int32_t> StandinMaster::AssignedSlots(const ServerAddress& host) const {
  common::MutexLock l(core_->mu);
  auto it = core_->state.slots_by_host.find(host);
  return it == core_->state.slots_by_host.end() ? std::vector<int32_t>() : it->second;
}

int64_t StandinMaster::ViewVersion() const {
  common::MutexLock l(core_->mu);
  return core_->state.view_version;
}

int64_t StandinMaster::RegionVersion(int64_t region_sn) const {
  common::MutexLock l(core_->mu);
  return core_->RegionVersionLocked(region_sn);
}

std::optional<slotmasterpb::ReportPerformanceRequest> StandinMaster::LastPerformanceReport() const {
  common::MutexLock l(core_->mu);
  return core_->last_perf;
}

std::optional<slotmasterpb::ReportConnectionsRequest> StandinMaster::LastConnectionsReport() const {
  common::MutexLock l(core_->mu);
  return core_->last_conn;
}

void StandinMaster::InjectReply(const std::string& full_method, int code, const ServerAddress& new_leader, int times) {
  common::MutexLock l(core_->mu);
  if (times <= 0) {
    core_->injections.erase(full_method);
    return;
  }
  core_->injections[full_method] = Core::Injection{code < 0 ? -code : code, new_leader, times};
}

void StandinMaster::DelayReply(const std::string& full_method, int64_t ms) {
  common::MutexLock l(core_->mu);
  if (ms <= 0) {
    core_->delays.erase(full_method);
  } else {
    core_->delays[full_method] = ms;
  }
}

void StandinMaster::SetTtl(int64_t ms) {
  common::MutexLock l(core_->mu);
  core_->ttl_ms = ms;
}

void StandinMaster::SetIoSwitchOff(bool off) {
  common::MutexLock l(core_->mu);
  core_->io_switch_off = off;
}

void StandinMaster::SetSpaceConfig(const slotmasterpb::SpaceConfig& config) {
  common::MutexLock l(core_->mu);
  core_->space_config = config;
}

void StandinMaster::SetCapacity(int64_t available, int64_t total) {
  common::MutexLock l(core_->mu);
  core_->available_capacity = available;
  core_->total_capacity = total;
}

int64_t StandinMaster::AssignSlots(const ServerAddress& host, std::vector<int32_t> slots) {
  slots = Normalized(std::move(slots));
  Core& c = *core_;
  common::MutexLock l(c.mu);
  std::vector<ServerAddress> changed;
  auto& mine = c.state.slots_by_host[host];
  if (mine != slots) changed.push_back(host);
  mine = slots;
  const std::set<int32_t> taken(slots.begin(), slots.end());
  for (auto& [other, held] : c.state.slots_by_host) {
    if (other == host) continue;
    const size_t before = held.size();
    std::erase_if(held, [&](int32_t s) { return taken.count(s) != 0; });
    if (held.size() != before) changed.push_back(other);
  }
  if (changed.empty()) return c.state.view_version;
  ++c.state.view_version;
  c.SaveLocked();
  for (const ServerAddress& h : changed) {
    if (auto it = c.hosts.find(h); it != c.hosts.end()) c.PushViewLocked(h, it->second);
  }
  return c.state.view_version;
}

uint64_t StandinMaster::PushGetSlotStatus(const ServerAddress& host, const std::vector<int32_t>& slots) {
  common::MutexLock l(core_->mu);
  auto it = core_->hosts.find(host);
  if (it == core_->hosts.end()) return 0;
  slotmasterpb::ExchangeSlotsResponse push;
  for (int32_t s : slots) push.mutable_get_slot_status()->add_slot_sn(s);
  push.mutable_get_slot_status();
  return core_->PushLocked(it->second, &push);
}

uint64_t StandinMaster::PushCloseAllSlots(const ServerAddress& host) {
  common::MutexLock l(core_->mu);
  auto it = core_->hosts.find(host);
  if (it == core_->hosts.end()) return 0;
  slotmasterpb::ExchangeSlotsResponse push;
  *push.mutable_close_all_slots()->mutable_host() = PbHost(host);
  return core_->PushLocked(it->second, &push);
}

bool StandinMaster::CloseStream(const ServerAddress& host) {
  std::optional<rpc::StreamId> id;
  {
    common::MutexLock l(core_->mu);
    auto it = core_->hosts.find(host);
    if (it == core_->hosts.end()) return false;
    id = core_->DetachStreamLocked(host, it->second);
  }
  if (!id) return false;
  rpc::StreamClose(*id);
  return true;
}

void StandinMaster::PauseStreamKeepalive(bool paused) {
  common::MutexLock l(core_->mu);
  core_->keepalive_paused = paused;
}

bool StandinMaster::WaitAnswer(uint64_t call_id, std::chrono::milliseconds timeout,
                               slotmasterpb::ExchangeSlotsRequest* answer) const {
  common::MutexLock l(core_->mu);
  const bool got = core_->answer_cv.wait_for(
      l, timeout, [&]() EXCLUSIVE_LOCKS_REQUIRED(core_->mu) { return core_->answers.count(call_id) != 0; });
  if (got && answer != nullptr) *answer = core_->answers.at(call_id);
  return got;
}

}  // namespace zelbo::tolm::tools::standin
