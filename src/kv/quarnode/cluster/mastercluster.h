// The server's client of the cluster master: the configured master
// addresses, one stub per master talked to, the leader followed and the
// lease.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/server_address.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/cluster/context.h"
#include "kv/quarnode/cluster/masterstub.h"
#include "kv/quarnode/scheduler/scheduler_cell.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class Conf;

struct MasterClusterOptions {
  int32_t connect_timeout_ms = 3100;
  int32_t request_timeout_ms = 5000;
  std::string addr_list;             // qh_addr_list
  common::ServerAddress local_addr;  // this server's control address
  std::string server_name;
  int64_t ttl_ms = 12000;  // the first lease length (qh_keepalive_ttl_ms)
  // The I/O workers the master's I/O switch reaches, read at each answer;
  // none: the switch changes only the process-wide state.
  std::shared_ptr<const scheduler::SchedulerCell> workers;
};

// Splits at every ',' and ';' (an empty piece stays a piece) and shuffles.
std::vector<common::ServerAddress> SplitAddress(const std::string& text);

class MasterCluster : public std::enable_shared_from_this<MasterCluster> {
 public:
  using StubPointer = std::shared_ptr<MasterStub>;
  using Context = common::context::Context;
  using AddrFn = std::function<void(common::ServerAddress)>;

  enum LeaderState : int32_t {
    NoLeader = 0,
    NewLeader = 1,
    Established = 2,
  };

  // From a configuration snapshot (its time-outs, control address and the
  // master section of its configuration file); null: the defaults.
  static MasterClusterOptions MakeOptions(const Conf* conf, const std::string& server_name);
  static MasterStubOptions ToStubOptions(const common::ServerAddress& addr, const MasterClusterOptions& options);
  static std::string_view LeaderStateToString(LeaderState state);

  explicit MasterCluster(const MasterClusterOptions& options);
  ~MasterCluster();
  MasterCluster(const MasterCluster&) = delete;
  MasterCluster& operator=(const MasterCluster&) = delete;

  const MasterClusterOptions& options() const { return options_; }
  StubPointer FindMasterStub(const common::ServerAddress& addr) const;
  // Created and opened on first use; never empty.
  StubPointer GetMasterStub(const common::ServerAddress& addr);
  StubPointer GetMasterStub(const slotmasterpb::Host& host);
  std::vector<common::ServerAddress> GetMasterAddrs() const;
  bool IsMasterAddr(const common::ServerAddress& addr) const { return master_addrs_.count(addr) != 0; }

  // Finds the leader, registers and opens the slot stream; done runs once at
  // the end, the outcome is in ctx.
  void Open(const std::shared_ptr<Context>& ctx, const std::function<void()>& done);
  // Unregisters (its outcome does not matter), then closes every stub.
  void Close();

  // Synchronous requests to the leader: never on a completion thread of the
  // RPC layer. A -kErrorQhNotLeader refusal is followed once to the master
  // it names (a configured one only).
  common::Error ReportSlotStatus(int32_t slot_sn, slotmasterpb::SlotStatus_State state);
  common::Error ReportPerformance(slotmasterpb::ReportPerformanceRequest request, uint32_t* interval);
  common::Error ReportConnections(slotmasterpb::ReportConnectionsRequest request, uint32_t* interval);
  common::Error Unregister();
  // A -kErrorQhNotLeader refusal forgets that leader and asks once more.
  common::Error GetReapNode(int64_t region_sn, std::string* gc_server_endpoint, int64_t* task_id);
  common::Error UpdateRegionsVersion(int64_t region_sn, int64_t* version, int32_t version_inc = 0);
  // Never retried; the callback runs once.
  void QueryRegionVersion(int64_t region_sn, const std::function<void(common::Error, int64_t)>& callback);

  // Leader.
  common::ServerAddress GetLeaderAddr() const;
  LeaderState GetLeaderState() const;
  void GetLeaderAddr(const std::shared_ptr<Context>& ctx, const AddrFn& fn);
  void QueryLeaderAround(const std::shared_ptr<Context>& ctx, const AddrFn& fn);
  void QueryLeader(const std::shared_ptr<Context>& ctx, std::vector<common::ServerAddress> addresses, const AddrFn& fn);
  void GetLeader(const std::shared_ptr<Context>& ctx, const std::function<void(StubPointer)>& fn);
  // Blocks until the leader is found (or not); *out is set only on success.
  // Never call it on a completion thread of the RPC layer.
  common::Error GetLeader(StubPointer* out);
  bool SetLeaderState(const common::ServerAddress& addr, LeaderState state, std::string_view reason);
  bool SetNewLeader(const common::ServerAddress& addr, std::string_view reason) {
    return SetLeaderState(addr, NewLeader, reason);
  }
  bool SetLeaderEstablished(const common::ServerAddress& addr) { return SetLeaderState(addr, Established, ""); }
  void ResetLeader(const common::ServerAddress& addr, std::string_view reason);
  void SwitchLeader(const common::ServerAddress& addr, const MasterStub::Callback& fn);

  // Handshake: registration, then the slot stream.
  void HandShakeWithMaster(const StubPointer& master, const MasterStub::Callback& fn);

  // Lease.
  using KeepAliveFn = std::function<void(common::Error, const slotmasterpb::KeepAliveResponse&)>;
  // One keep-alive through the leader's stub within 3 x (ttl/11) ms; fn runs
  // once, after HandleKeepAlive has applied the reply.
  void KeepAlive(const KeepAliveFn& fn);
  // 0: the reply's lease; not the leader: follow the named master (a
  // configured one only); no connection: forget the leader. `sent_ns`: when
  // the call was sent (the clock below), the start of the served lease.
  void HandleKeepAlive(const common::Error& err, const slotmasterpb::KeepAliveResponse& reply, int64_t sent_ns);
  // The leader's space configuration and the capacity of one space; the
  // callback runs once, with the leader search's error when it failed.
  void GetSpaceConfig(const MasterStub::SpaceConfigCallback& fn);
  void GetSpaceCapacity(int64_t space_id, const MasterStub::SpaceCapacityCallback& fn);
  void UpdateAlive();
  void UpdateAlive(int64_t ttl_ms);
  int64_t ttl_ms() const;
  void set_ttl_ms(int64_t ttl_ms);
  int64_t LastAlive() const;
  // Steady-clock nanoseconds at which the lease runs out.
  int64_t Deadline() const;
  // Until when slots may be served (steady-clock ns, 0: no healthy reply
  // yet): the lease of the last-sent keep-alive with a healthy reply,
  // counted from its send. The master counts from its receipt, which is
  // never earlier, so this never lies past the master's end; Deadline
  // counts from the reply's receipt and can, by the time the reply waited
  // after its latency was measured.
  int64_t ServeDeadline() const;
  // The last keep-alive that failed (steady-clock ns, 0: none yet) and its
  // error: later than LastAlive, the lease is not being renewed.
  struct KeepAliveFailure {
    int64_t at_ns = 0;
    std::string error;
  };
  KeepAliveFailure LastKeepAliveFailure() const;
  // Steady-clock nanoseconds the lease is counted by; tests move it.
  void set_clock(std::function<int64_t()> now_ns) { now_ns_ = std::move(now_ns); }
  // Forgets the leader and resets every stub.
  void Reset(std::string_view reason);
  // The recorded leader's stub holds a slot stream.
  bool IsStreamValid() const;

 private:
  // A leader named by a master is followed only when it is one of the
  // configured masters; otherwise a warning names it and the empty address
  // is returned.
  common::ServerAddress AcceptLeader(const common::ServerAddress& named, std::string_view what) const;

  // Up to two attempts of `call` on the leader's stub.
  common::Error CallLeaderTwice(std::string_view reason,
                                const std::function<MasterStub::SyncResult(const StubPointer&)>& call,
                                bool reset_refusing = false);

  const MasterClusterOptions options_;
  std::unordered_set<common::ServerAddress, common::ServerAddressHash> master_addrs_;

  mutable common::SharedSpinLock leader_lock_;
  LeaderState leader_state_ GUARDED_BY(leader_lock_) = NoLeader;
  common::ServerAddress leader_addr_ GUARDED_BY(leader_lock_);

  mutable common::SharedSpinLock map_lock_;
  std::map<common::ServerAddress, StubPointer> master_map_ GUARDED_BY(map_lock_);

  std::function<int64_t()> now_ns_ = &Context::NowNs;
  mutable common::SharedSpinLock alive_lock_;
  int64_t ttl_ms_ GUARDED_BY(alive_lock_) = 0;
  int64_t last_alive_ GUARDED_BY(alive_lock_) = 0;
  int64_t served_sent_ GUARDED_BY(alive_lock_) = 0;
  int64_t serve_deadline_ GUARDED_BY(alive_lock_) = 0;
  KeepAliveFailure keepalive_failure_ GUARDED_BY(alive_lock_);

  void NoteKeepAliveFailure(const common::Error& err);
};

}  // namespace zelbo::tolm::kv::qn
