// The server's stub to one master process: a request channel, a channel of
// its own for the slot stream, the progress of the registration and the
// subscription with this master, and the current slot stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/stream.h"
#include "common/server_address.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/cluster/masterstreamhandler.h"
#include "kv/quarnode/scheduler/scheduler_cell.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn {

namespace scheduler {
class Scheduler;
}

struct MasterStubOptions {
  int32_t connect_timeout_ms = 0;
  int32_t request_timeout_ms = 0;
  common::ServerAddress master_addr;  // the master this stub talks to
  common::ServerAddress local_addr;   // this server's control address
  std::string server_name;
  // The I/O workers the master's I/O switch reaches, read at each answer;
  // none: the switch changes only the process-wide state.
  std::shared_ptr<const scheduler::SchedulerCell> workers;
};

// The connection group of the slot stream's channel.
inline constexpr const char* kSubscriptionGroup = "subscription streaming";

class MasterStub : public std::enable_shared_from_this<MasterStub>, public SlotStreamRoute {
 public:
  enum RequestState : int32_t {
    NotPerformed = 0,
    Performing = 1,
    Succeeded = 2,
    Failed = 3,
  };
  // (error, address): 0 and the empty address on success; -kErrorQhNotLeader
  // and the leader the master names (or the empty address); any other error
  // and the empty address.
  using Callback = std::function<void(common::Error, common::ServerAddress)>;

  explicit MasterStub(const MasterStubOptions& options);
  ~MasterStub() override;
  MasterStub(const MasterStub&) = delete;
  MasterStub& operator=(const MasterStub&) = delete;

  // Makes the slot stream's channel, then the request channel; a channel
  // already made is kept, so a half-failed Open can be completed later.
  common::Error Open();
  // Forgets the registration, the subscription and the slot stream (closing it).
  void Reset();
  // Reset, then marks the stub closed for the stream handlers.
  void Close();
  bool closed() const { return closed_->load(); }
  const std::shared_ptr<std::atomic<bool>>& closed_flag() const { return closed_; }

  common::ServerAddress GetRemoteSide() const { return options_.master_addr; }
  common::ServerAddress GetLocalSide() const { return options_.local_addr; }
  scheduler::Scheduler* workers() const { return scheduler::Load(options_.workers); }
  // This server's identity for the master: port and addr only.
  slotmasterpb::Host GetHost() const;

  // The gate of a guarded request: true (state now Performing) when it
  // should be performed; false with -EINPROGRESS while one is under way, or
  // with success when it is done with this master already.
  bool PerformRequest(RequestState& state, common::Error* err);
  void DoneRequest(RequestState& state, bool ok);
  // The state is handed over by reference; PerformRequest and DoneRequest
  // take lock_ themselves.
  bool PerformRegister(common::Error* err) NO_THREAD_SAFETY_ANALYSIS { return PerformRequest(register_state_, err); }
  void DoneRegister(bool ok) NO_THREAD_SAFETY_ANALYSIS { DoneRequest(register_state_, ok); }
  bool PerformStream(common::Error* err) NO_THREAD_SAFETY_ANALYSIS { return PerformRequest(stream_state_, err); }
  void DoneStream(bool ok) NO_THREAD_SAFETY_ANALYSIS { DoneRequest(stream_state_, ok); }
  RequestState register_state() const;
  RequestState stream_state() const;

  common::rpc::StreamId GetStreamID() const;
  bool IsStreamValid() const;
  // Makes `id` current; closes the previous stream, if any, after the lock.
  // A valid `id` then carries the states of the slots whose outcomes found
  // no stream.
  void SetStreamID(common::rpc::StreamId id);
  // Forgets `id` if it is still current; never closes it.
  void CheckResetStreamID(common::rpc::StreamId id);

  // The route of the stream handlers this stub makes.
  common::rpc::StreamId CurrentStream() const override { return GetStreamID(); }
  void DeferSlotReport(const std::vector<int32_t>& slots, common::rpc::StreamId seen) override;

  // One leader query; timeout_ms 0 takes the channel's.
  void WhosLeader(uint32_t timeout_ms, const Callback& fn);
  // Registers this server and its slot states with the master.
  void Register(const Callback& fn);
  using KeepAliveCallback = std::function<void(common::Error, slotmasterpb::KeepAliveResponse)>;
  // One keep-alive with this server's slot states; timeout_ms 0 takes the
  // channel's. A successful reply's ttl_ms is already less the latency.
  void KeepAlive(uint32_t timeout_ms, const KeepAliveCallback& callback);
  using SpaceConfigCallback = std::function<void(common::Error, const slotmasterpb::SpaceConfig&)>;
  using SpaceCapacityCallback = std::function<void(common::Error, const slotmasterpb::SpaceCapacityInfo&)>;
  // The space configuration the master holds.
  void GetSpaceConfig(const SpaceConfigCallback& fn);
  // The capacity of one space; -kErrorQhSpaceNotFound when the reply lacks it.
  void GetSpaceCapacity(int64_t space_id, const SpaceCapacityCallback& fn);
  // (error, the leader a -kErrorQhNotLeader refusal names) of a synchronous
  // call; never on a completion thread of the RPC layer.
  using SyncResult = std::pair<common::Error, common::ServerAddress>;
  // Writes the statuses onto the slot stream (no RPC); the stream's error.
  common::Error ReportSlotStatus(const std::vector<slotmasterpb::SlotStatus>& statuses);
  // `request.host` is set to this server; *interval on success only.
  SyncResult ReportPerformance(slotmasterpb::ReportPerformanceRequest& request, uint32_t* interval);
  SyncResult ReportConnections(const slotmasterpb::ReportConnectionsRequest& request, uint32_t* interval);
  // Success marks the stub closed for its stream handlers.
  SyncResult Unregister();
  // GC-server and region-version queries; out parameters on success only.
  // A reply without a GC server gives "0.0.0.0:0", which the GC manager takes
  // as none.
  SyncResult GetReapNode(int64_t region_sn, std::string* gc_server_endpoint, int64_t* task_id);
  // version_inc: the steps the master raises the version by (0: one).
  SyncResult UpdateRegionsVersion(int64_t region_sn, int64_t* version, int32_t version_inc = 0);
  void QueryRegionVersion(int64_t region_sn, const std::function<void(common::Error, int64_t)>& callback);
  // Opens the slot stream: its handler gives it up after timeout_ms without
  // a push.
  void SubscribeSlots(uint32_t timeout_ms, const Callback& fn);

 private:
  // The states of `slots` (each once) that the server holds, on `id`.
  void ReportDeferred(common::rpc::StreamId id, std::vector<int32_t> slots);

  MasterStubOptions options_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::unique_ptr<slotmasterpb::RegisterService_Stub> subscription_service_;  // owns its channel
  std::unique_ptr<common::rpc::Channel> channel_;
  mutable common::SharedSpinLock lock_;
  RequestState register_state_ GUARDED_BY(lock_) = NotPerformed;
  RequestState stream_state_ GUARDED_BY(lock_) = NotPerformed;
  common::rpc::StreamId stream_id_ GUARDED_BY(lock_) = common::rpc::INVALID_STREAM_ID;
  std::vector<int32_t> deferred_slots_ GUARDED_BY(lock_);
};

// A new channel to options.master_addr in `group`, or -kErrorKvInvalidParameters.
common::Error CreateMasterChannel(const MasterStubOptions& options, const std::string& group,
                                  std::unique_ptr<common::rpc::Channel>* channel);
// The outcome of a completed master call: the transport's failure first,
// then the reply header's error (an absent one is success).
common::Error ToError(const common::rpc::Controller& cntl, const slotmasterpb::ResponseHeader& header);

// Completions of the stub's calls; each calls fn once, then frees the
// response and the controller.
void OnWhosLeaderDone(common::rpc::Controller* cntl, slotmasterpb::QueryLeaderResponse* response,
                      MasterStub::Callback fn);
void OnRegisterDone(common::rpc::Controller* cntl, slotmasterpb::RegisterResponse* response,
                    std::shared_ptr<MasterStub> stub, MasterStub::Callback fn);
void OnKeepAliveDone(common::rpc::Controller* cntl, slotmasterpb::KeepAliveResponse* response, common::ServerAddress ip,
                     MasterStub::KeepAliveCallback callback);
void OnGetSpaceConfigDone(common::rpc::Controller* cntl, slotmasterpb::GetSpaceConfigResponse* response,
                          MasterStub::SpaceConfigCallback fn);
void OnGetSpaceCapacityDone(common::rpc::Controller* cntl, slotmasterpb::GetSpacesCapacityInfoResponse* response,
                            int64_t space_id, MasterStub::SpaceCapacityCallback fn);
void OnSubscribeSlotsDone(common::rpc::Controller* cntl, slotmasterpb::ExchangeSlotsResponse* response,
                          common::rpc::StreamId id, std::shared_ptr<MasterStub> stub, MasterStub::Callback fn);

}  // namespace zelbo::tolm::kv::qn
