#include "kv/quarnode/cluster/masterstub.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/log_limit.h"
#include "common/mutex.h"
#include "common/rpc/closure.h"
#include "kv/communal/space.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/masterstreamhandler.h"
#include "kv/quarnode/door_settings.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

using common::rpc::StreamId;

using FnClosure = common::rpc::FunctionClosure;

const slotmasterpb::ResponseHeader& HeaderOf(bool has, const slotmasterpb::ResponseHeader& header) {
  return has ? header : slotmasterpb::ResponseHeader::default_instance();
}

// The leader a master names. A port the address type cannot hold names no
// server: warn with the host as the master sent it and take no leader.
common::ServerAddress NamedLeader(const slotmasterpb::Host& host, const common::ServerAddress& remote) {
  const common::ServerAddress address = PbHostToAddress(host);
  if (host.port() != 0 && !IsSet(address)) {
    TLOG_EVERY(slot_logger, warning, 1, 1, "master \"{}\" named the leader \"{}:{}\", which is no address; ignored",
               remote.as_str(), common::InAddrToStr(host.addr()), host.port());
  }
  return address;
}

}  // namespace

MasterStub::MasterStub(const MasterStubOptions& options)
    : options_(options), closed_(std::make_shared<std::atomic<bool>>(false)) {}

MasterStub::~MasterStub() {
  subscription_service_.reset();
  channel_.reset();
}

common::Error CreateMasterChannel(const MasterStubOptions& options, const std::string& group,
                                  std::unique_ptr<common::rpc::Channel>* channel) {
  common::rpc::ChannelOptions co;
  co.max_retry = 3;
  co.connect_timeout_ms = options.connect_timeout_ms;
  co.timeout_ms = options.request_timeout_ms;
  co.connection_group = group;
  co.peer_kind = kMasterPeerKind;
  auto ch = std::make_unique<common::rpc::Channel>();
  // An unset address is no master: never hand it to the channel.
  if (!IsSet(options.master_addr) || ch->Init(options.master_addr.as_str(), &co) != 0) {
    TLOG_EVERY(slot_logger, fatal, 1, 1, "init master channel failed! addr={}", options.master_addr.as_str());
    return common::Error(error::kErrorKvInvalidParameters);
  }
  *channel = std::move(ch);
  return common::Error::NoError();
}

common::Error MasterStub::Open() {
  if (!subscription_service_) {
    std::unique_ptr<common::rpc::Channel> ch;
    common::Error err = CreateMasterChannel(options_, kSubscriptionGroup, &ch);
    if (!err.ok()) return err;
    subscription_service_ = std::make_unique<slotmasterpb::RegisterService_Stub>(
        ch.release(), google::protobuf::Service::STUB_OWNS_CHANNEL);
  }
  if (!channel_) {
    common::Error err = CreateMasterChannel(options_, "", &channel_);
    if (!err.ok()) return err;
  }
  return common::Error::NoError();
}

void MasterStub::Reset() {
  SetStreamID(common::rpc::INVALID_STREAM_ID);
  common::MutexLock l(lock_);
  register_state_ = NotPerformed;
  stream_state_ = NotPerformed;
}

void MasterStub::Close() {
  Reset();
  closed_->exchange(true);
}

slotmasterpb::Host MasterStub::GetHost() const { return AddressToPbHost(GetLocalSide()); }

bool MasterStub::PerformRequest(RequestState& state, common::Error* err) {
  common::UpgradeLock l(lock_);
  switch (state) {
    case NotPerformed:
    case Failed:
      l.upgrade();
      state = Performing;
      return true;
    case Performing:
      *err = common::Error(EINPROGRESS);
      return false;
    case Succeeded:
      *err = common::Error::NoError();
      return false;
  }
  return false;
}

void MasterStub::DoneRequest(RequestState& state, bool ok) {
  common::MutexLock l(lock_);
  state = ok ? Succeeded : Failed;
}

MasterStub::RequestState MasterStub::register_state() const {
  common::SharedLock l(lock_);
  return register_state_;
}

MasterStub::RequestState MasterStub::stream_state() const {
  common::SharedLock l(lock_);
  return stream_state_;
}

StreamId MasterStub::GetStreamID() const {
  common::SharedLock l(lock_);
  return stream_id_;
}

bool MasterStub::IsStreamValid() const { return GetStreamID() != common::rpc::INVALID_STREAM_ID; }

void MasterStub::SetStreamID(StreamId id) {
  StreamId old = common::rpc::INVALID_STREAM_ID;
  std::vector<int32_t> deferred;
  {
    common::UpgradeLock l(lock_);
    if (stream_id_ == id) return;
    l.upgrade();
    old = stream_id_;
    stream_id_ = id;
    if (id != common::rpc::INVALID_STREAM_ID) deferred.swap(deferred_slots_);
  }
  if (old != common::rpc::INVALID_STREAM_ID) {
    common::rpc::StreamClose(old);
    TLOG_INFO(slot_logger, "close stream={}", old);
  }
  ReportDeferred(id, deferred);
}

void MasterStub::DeferSlotReport(const std::vector<int32_t>& slots, StreamId seen) {
  StreamId now = common::rpc::INVALID_STREAM_ID;
  {
    common::MutexLock l(lock_);
    // A stream made current since `seen` was looked at has already sent
    // what was deferred before: these go on it now.
    if (stream_id_ == seen || stream_id_ == common::rpc::INVALID_STREAM_ID) {
      deferred_slots_.insert(deferred_slots_.end(), slots.begin(), slots.end());
      return;
    }
    now = stream_id_;
  }
  ReportDeferred(now, slots);
}

void MasterStub::ReportDeferred(StreamId id, std::vector<int32_t> slots) {
  if (id == common::rpc::INVALID_STREAM_ID || slots.empty()) return;
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  const std::vector<slotmasterpb::SlotStatus> statuses =
      CollectSlotStatus(std::vector<int>(slots.begin(), slots.end()));
  TLOG_INFO(slot_logger, "stream={}: {} deferred slot(s), {} held here", id, slots.size(), statuses.size());
  if (!statuses.empty()) (void)MasterStreamHandler::ReportSlotStatus(id, 0, closed_, GetHost(), statuses);
}

void MasterStub::CheckResetStreamID(StreamId id) {
  {
    common::UpgradeLock l(lock_);
    if (stream_id_ != id) return;
    l.upgrade();
    stream_id_ = common::rpc::INVALID_STREAM_ID;
  }
  TLOG_INFO(slot_logger, "stream={}", id);
}

common::Error ToError(const common::rpc::Controller& cntl, const slotmasterpb::ResponseHeader& header) {
  if (cntl.Failed()) return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  if (header.has_err()) return common::Error(header.err().code(), header.err().msg().c_str());
  return common::Error::NoError();
}

namespace {

// One call to the master: `method` of a stub made on `channel`. The
// asynchronous form hands the controller and the response, both its to
// free, to `done`; a time-out of 0 keeps the channel's.
template <typename Stub, typename Controller, typename Request, typename Response, typename Closure, typename Done>
void CallAsync(common::rpc::Channel* channel, void (Stub::*method)(Controller*, const Request*, Response*, Closure*),
               const std::type_identity_t<Request>& request, uint32_t timeout_ms, Done done) {
  auto* cntl = new common::rpc::Controller;
  if (timeout_ms != 0) cntl->set_timeout_ms(timeout_ms);
  auto* response = new Response;
  Stub stub(channel);
  (stub.*method)(cntl, &request, response, new FnClosure([cntl, response, done] { done(cntl, response); }));
}

// The start of the handling of every answer: the controller, the response
// and the caller's callback are set; the response's header.
template <typename Response, typename Fn>
const slotmasterpb::ResponseHeader& AnswerHeader(const common::rpc::Controller* cntl, const Response* response,
                                                 const Fn& fn) {
  TOLM_ASSERT(cntl);
  TOLM_ASSERT(response);
  TOLM_ASSERT(fn);
  return HeaderOf(response->has_header(), response->header());
}

// The synchronous form: the call's error, from the controller or the
// response's header.
template <typename Stub, typename Controller, typename Request, typename Response, typename Closure>
common::Error CallSync(common::rpc::Channel* channel,
                       void (Stub::*method)(Controller*, const Request*, Response*, Closure*),
                       const std::type_identity_t<Request>& request, common::rpc::Controller* cntl,
                       Response* response) {
  Stub stub(channel);
  (stub.*method)(cntl, &request, response, nullptr);
  return ToError(*cntl, HeaderOf(response->has_header(), response->header()));
}

}  // namespace

void MasterStub::WhosLeader(uint32_t timeout_ms, const Callback& fn) {
  TOLM_ASSERT(fn);
  if (!channel_) {  // Open failed: no channel to call on
    fn(common::Error(error::kErrorKvInvalidParameters), common::ServerAddress());
    return;
  }
  slotmasterpb::QueryLeaderRequest request;
  request.set_role(slotmasterpb::slot_server);
  CallAsync(channel_.get(), &slotmasterpb::QHClusterService_Stub::QueryLeader, request, timeout_ms,
            [fn](common::rpc::Controller* cntl, slotmasterpb::QueryLeaderResponse* response) {
              OnWhosLeaderDone(cntl, response, fn);
            });
}

void OnWhosLeaderDone(common::rpc::Controller* cntl, slotmasterpb::QueryLeaderResponse* response,
                      MasterStub::Callback fn) {
  const common::Error err = ToError(*cntl, AnswerHeader(cntl, response, fn));
  common::ServerAddress leader;
  if (err.ok()) {
    leader = NamedLeader(response->qh_leader(), cntl->remote_side());
    TLOG_EVERY(slot_logger, info, 1, 1, "leader=\"{}\". remote=\"{}\" latency={}us", leader.as_str(),
               cntl->remote_side().as_str(), cntl->latency_us());
  } else {
    TLOG_EVERY(slot_logger, warning, 1, 1, "err={}. local=\"{}\" remote=\"{}\" latency={}us", err,
               cntl->local_side().as_str(), cntl->remote_side().as_str(), cntl->latency_us());
  }
  fn(err, leader);
  delete response;
  delete cntl;
}

void MasterStub::Register(const Callback& fn) {
  TOLM_ASSERT(fn);
  common::Error err;
  if (!PerformRegister(&err)) {
    TLOG_EVERY(slot_logger, info, 1, 1, "not perform, err={}.", err);
    fn(err, common::ServerAddress());
    return;
  }
  if (!channel_) {
    DoneRegister(false);
    fn(common::Error(error::kErrorKvInvalidParameters), common::ServerAddress());
    return;
  }
  slotmasterpb::RegisterRequest request;
  *request.mutable_host() = GetHost();
  for (const slotmasterpb::SlotStatus& s : CollectSlotStatus()) {
    slotmasterpb::SlotStatus* entry = request.add_server_slot_status();
    entry->set_slot_sn(s.slot_sn());
    entry->set_state(s.state());
  }
  std::shared_ptr<MasterStub> self = shared_from_this();
  CallAsync(channel_.get(), &slotmasterpb::RegisterService_Stub::Register, request, 0,
            [self, fn](common::rpc::Controller* cntl, slotmasterpb::RegisterResponse* response) {
              OnRegisterDone(cntl, response, self, fn);
            });
}

void OnRegisterDone(common::rpc::Controller* cntl, slotmasterpb::RegisterResponse* response,
                    std::shared_ptr<MasterStub> stub, MasterStub::Callback fn) {
  const slotmasterpb::ResponseHeader& header = AnswerHeader(cntl, response, fn);
  const common::Error err = ToError(*cntl, header);
  stub->DoneRegister(err.ok());
  common::ServerAddress address;
  if (err.Is(error::kErrorQhNotLeader)) {
    address = NamedLeader(header.new_leader(), cntl->remote_side());
    TLOG_EVERY(slot_logger, warning, 1, 1, "err={} new_leader={}. local=\"{}\" remote=\"{}\" latency={}us", err,
               address.as_str(), cntl->local_side().as_str(), cntl->remote_side().as_str(), cntl->latency_us());
  } else if (!err.ok()) {
    TLOG_EVERY(slot_logger, warning, 3, 1, "err={}. ip=\"{}\" local=\"{}\" remote=\"{}\" latency={}us", err,
               stub->GetLocalSide().as_str(), cntl->local_side().as_str(), cntl->remote_side().as_str(),
               cntl->latency_us());
  } else {
    TLOG_INFO(slot_logger, "ip=\"{}\" remote=\"{}\" latency={}us, io_switch_off={}", stub->GetLocalSide().as_str(),
              cntl->remote_side().as_str(), cntl->latency_us(), response->io_switch_off());
    ioswitch::SwitchOff(stub->workers(), response->io_switch_off());
  }
  fn(err, address);
  delete response;
  delete cntl;
}

void MasterStub::SubscribeSlots(uint32_t timeout_ms, const Callback& fn) {
  TOLM_ASSERT(fn);
  common::Error err;
  if (!PerformStream(&err)) {
    TLOG_EVERY(slot_logger, info, 1, 1, "not perform, err={}.", err);
    fn(err, common::ServerAddress());
    return;
  }
  if (!subscription_service_) {  // Open failed: no channel for the stream
    DoneStream(false);
    fn(common::Error(error::kErrorKvInvalidParameters), common::ServerAddress());
    return;
  }
  const slotmasterpb::Host host = GetHost();
  auto* handler = new MasterStreamHandler(host);
  handler->set_timeout_ms(timeout_ms);
  handler->set_closed(closed_);
  std::weak_ptr<MasterStub> weak = weak_from_this();
  handler->set_route(weak);
  handler->set_reset_callback([weak](uint64_t id) {
    if (std::shared_ptr<MasterStub> stub = weak.lock()) stub->CheckResetStreamID(id);
  });
  common::rpc::StreamOptions options;
  options.max_buf_size = 2 * 1024 * 1024;
  options.idle_timeout_ms = timeout_ms / 3;
  options.messages_in_batch = 128;
  options.handler = handler;
  auto* cntl = new common::rpc::Controller;
  StreamId id = common::rpc::INVALID_STREAM_ID;
  if (common::rpc::StreamCreate(&id, *cntl, &options) != 0) {
    TLOG_WARN(slot_logger, "fail to create stream");
    const common::Error failed = cntl->Failed() ? common::Error(cntl->ErrorCode()) : common::Error(-1);
    DoneStream(false);
    delete cntl;
    delete handler;
    fn(failed, common::ServerAddress());
    return;
  }
  TLOG_INFO(slot_logger, "create stream={} ok.", id);
  slotmasterpb::ExchangeSlotsRequest request;
  *request.add_slot_status()->mutable_host() = host;
  request.set_role(slotmasterpb::slot_server);
  auto* response = new slotmasterpb::ExchangeSlotsResponse;
  std::shared_ptr<MasterStub> self = shared_from_this();
  subscription_service_->ExchangeSlots(cntl, &request, response, new FnClosure([cntl, response, id, self, fn] {
                                         OnSubscribeSlotsDone(cntl, response, id, self, fn);
                                       }));
}

void OnSubscribeSlotsDone(common::rpc::Controller* cntl, slotmasterpb::ExchangeSlotsResponse* response, StreamId id,
                          std::shared_ptr<MasterStub> stub, MasterStub::Callback fn) {
  const slotmasterpb::ResponseHeader& header = AnswerHeader(cntl, response, fn);
  const common::Error err = ToError(*cntl, header);
  stub->DoneStream(err.ok());
  common::ServerAddress address;
  if (err.Is(error::kErrorQhNotLeader)) {
    address = NamedLeader(header.new_leader(), cntl->remote_side());
    common::rpc::StreamClose(id);
    TLOG_EVERY(slot_logger, warning, 1, 1, "err={} new_leader={}. local=\"{}\" remote=\"{}\" latency={}us", err,
               address.as_str(), cntl->local_side().as_str(), cntl->remote_side().as_str(), cntl->latency_us());
  } else if (!err.ok()) {
    common::rpc::StreamClose(id);
    TLOG_EVERY(slot_logger, warning, 1, 1, "err={} ip=\"{}\". local=\"{}\" remote=\"{}\" latency={}us", err,
               stub->GetLocalSide().as_str(), cntl->local_side().as_str(), cntl->remote_side().as_str(),
               cntl->latency_us());
  } else {
    TLOG_INFO(slot_logger, "ip=\"{}\". remote=\"{}\" latency={}us", stub->GetLocalSide().as_str(),
              cntl->remote_side().as_str(), cntl->latency_us());
    stub->SetStreamID(id);
  }
  fn(err, address);
  delete response;
  delete cntl;
}

void MasterStub::KeepAlive(uint32_t timeout_ms, const KeepAliveCallback& callback) {
  TOLM_ASSERT(callback);
  if (!channel_) {  // Open failed: no request channel
    callback(common::Error(error::kErrorKvInvalidParameters), slotmasterpb::KeepAliveResponse());
    return;
  }
  slotmasterpb::KeepAliveRequest request;
  request.set_role(slotmasterpb::slot_server);
  *request.mutable_host() = GetHost();
  for (const slotmasterpb::SlotStatus& s : CollectSlotStatus()) {
    slotmasterpb::SlotStatus* entry = request.add_server_slot_status();
    entry->set_slot_sn(s.slot_sn());
    entry->set_state(s.state());
  }
  const common::ServerAddress ip = GetLocalSide();
  CallAsync(channel_.get(), &slotmasterpb::RegisterService_Stub::KeepAlive, request, timeout_ms,
            [ip, callback](common::rpc::Controller* cntl, slotmasterpb::KeepAliveResponse* response) {
              OnKeepAliveDone(cntl, response, ip, callback);
            });
}

void OnKeepAliveDone(common::rpc::Controller* cntl, slotmasterpb::KeepAliveResponse* response, common::ServerAddress ip,
                     MasterStub::KeepAliveCallback callback) {
  const slotmasterpb::ResponseHeader& header = AnswerHeader(cntl, response, callback);
  const int64_t latency = cntl->latency_us();
  const common::Error err = ToError(*cntl, header);
  if (err.Is(error::kErrorQhNotLeader)) {
    TLOG_EVERY(slot_logger, warning, 1, 1, "err={} new_leader={}. local=\"{}\" remote=\"{}\" latency={} us", err,
               PbHostToAddress(header.new_leader()).as_str(), cntl->local_side().as_str(), cntl->remote_side().as_str(),
               latency);
  } else if (!err.ok()) {
    TLOG_EVERY(slot_logger, warning, 1, 1, "err={}. ip=\"{}\" local=\"{}\" remote=\"{}\" latency={} us", err,
               ip.as_str(), cntl->local_side().as_str(), cntl->remote_side().as_str(), latency);
  } else {
    const int64_t ttl = response->ttl_ms();
    const int64_t amend = AmendTTLFromMaster(ttl, latency);
    response->set_ttl_ms(amend);
    if (latency > 500000) {
      TLOG_EVERY(slot_logger, warning, 3, 1, "ip=\"{}\". remote=\"{}\" latency={} us, ttl={} ms amend_ttl={} ms.",
                 ip.as_str(), cntl->remote_side().as_str(), latency, ttl, amend);
    } else {
      TLOG_EVERY(slot_logger, info, 60, 1, "ip=\"{}\". remote=\"{}\" latency={} us, ttl={} ms amend_ttl={} ms.",
                 ip.as_str(), cntl->remote_side().as_str(), latency, ttl, amend);
    }
  }
  slotmasterpb::KeepAliveResponse reply;
  reply.Swap(response);
  delete response;
  delete cntl;
  callback(err, std::move(reply));
}

void MasterStub::GetSpaceConfig(const SpaceConfigCallback& fn) {
  TOLM_ASSERT(fn);
  if (!channel_) {  // Open failed: no request channel
    fn(common::Error(error::kErrorKvInvalidParameters), slotmasterpb::SpaceConfig());
    return;
  }
  slotmasterpb::GetSpaceConfigRequest request;
  *request.mutable_host() = GetHost();
  request.set_role(slotmasterpb::slot_server);
  CallAsync(channel_.get(), &slotmasterpb::QHClusterService_Stub::GetSpaceConfig, request, 0,
            [fn](common::rpc::Controller* cntl, slotmasterpb::GetSpaceConfigResponse* response) {
              OnGetSpaceConfigDone(cntl, response, fn);
            });
}

void OnGetSpaceConfigDone(common::rpc::Controller* cntl, slotmasterpb::GetSpaceConfigResponse* response,
                          MasterStub::SpaceConfigCallback fn) {
  const common::Error err = ToError(*cntl, AnswerHeader(cntl, response, fn));
  if (err.ok()) {
    TLOG_EVERY(slot_logger, info, 10, 1, "space_config: {}. local=\"{}\" remote=\"{}\" latency={}us.",
               boost::json::serialize(communal::space::ToJSON(response->space_conf())), cntl->local_side().as_str(),
               cntl->remote_side().as_str(), cntl->latency_us());
  } else {
    TLOG_EVERY(slot_logger, warning, 10, 1, "failed: err={}. local=\"{}\" remote=\"{}\" latency={}us.", err,
               cntl->local_side().as_str(), cntl->remote_side().as_str(), cntl->latency_us());
  }
  fn(err, response->space_conf());
  delete response;
  delete cntl;
}

void MasterStub::GetSpaceCapacity(int64_t space_id, const SpaceCapacityCallback& fn) {
  TOLM_ASSERT(fn);
  if (!channel_) {
    fn(common::Error(error::kErrorKvInvalidParameters), slotmasterpb::SpaceCapacityInfo());
    return;
  }
  slotmasterpb::GetSpacesCapacityInfoRequest request;
  request.add_space_ids(static_cast<int32_t>(static_cast<uint32_t>(space_id)));
  CallAsync(channel_.get(), &slotmasterpb::RegionService_Stub::GetSpacesCapacityInfo, request, 0,
            [space_id, fn](common::rpc::Controller* cntl, slotmasterpb::GetSpacesCapacityInfoResponse* response) {
              OnGetSpaceCapacityDone(cntl, response, space_id, fn);
            });
}

void OnGetSpaceCapacityDone(common::rpc::Controller* cntl, slotmasterpb::GetSpacesCapacityInfoResponse* response,
                            int64_t space_id, MasterStub::SpaceCapacityCallback fn) {
  common::Error err = ToError(*cntl, AnswerHeader(cntl, response, fn));
  slotmasterpb::SpaceCapacityInfo result;
  if (err.ok()) {
    bool found = false;
    // The last matching entry wins.
    for (const slotmasterpb::SpaceCapacityInfo& info : response->infos()) {
      if (static_cast<int64_t>(info.space_id()) == space_id) {
        result = info;
        found = true;
      }
    }
    if (!found) err = common::Error(error::kErrorQhSpaceNotFound);
  }
  if (err.ok()) {
    TLOG_EVERY(slot_logger, info, 10, 1, "space_capacity: {}. local=\"{}\" remote=\"{}\" latency={}us.",
               result.ShortDebugString(), cntl->local_side().as_str(), cntl->remote_side().as_str(),
               cntl->latency_us());
  } else {
    TLOG_EVERY(slot_logger, warning, 10, 1, "failed: err={}. local=\"{}\" remote=\"{}\" latency={}us.", err,
               cntl->local_side().as_str(), cntl->remote_side().as_str(), cntl->latency_us());
  }
  fn(err, result);
  delete response;
  delete cntl;
}

common::Error MasterStub::ReportSlotStatus(const std::vector<slotmasterpb::SlotStatus>& statuses) {
  return MasterStreamHandler::ReportSlotStatus(GetStreamID(), 0, closed_, GetHost(), statuses);
}

namespace {

template <typename Response>
common::ServerAddress RefusalLeader(const common::Error& err, const Response& response,
                                    const common::rpc::Controller& cntl) {
  if (!err.Is(error::kErrorQhNotLeader)) return common::ServerAddress();
  return NamedLeader(HeaderOf(response.has_header(), response.header()).new_leader(), cntl.remote_side());
}

// The answer of a periodic report: the interval the master asks for on
// success, the leader it names on refusal.
template <typename Request, typename Response>
MasterStub::SyncResult FinishReport(const common::rpc::Controller& cntl, const Request& request,
                                    const Response& response, uint32_t* interval) {
  const common::Error err = ToError(cntl, HeaderOf(response.has_header(), response.header()));
  if (err.ok()) {
    if (interval != nullptr) *interval = response.interval_sec();
    TLOG_DEBUG(slot_logger, "master<{}>: {} ok. interval={}s", cntl.remote_side().as_str(), request.ShortDebugString(),
               response.interval_sec());
  } else if (!err.Is(error::kErrorQhNotLeader)) {
    TLOG_WARN(slot_logger, "master<{}>: err={}", cntl.remote_side().as_str(), err);
  }
  return {err, RefusalLeader(err, response, cntl)};
}

}  // namespace

MasterStub::SyncResult MasterStub::ReportPerformance(slotmasterpb::ReportPerformanceRequest& request,
                                                     uint32_t* interval) {
  if (!channel_) return {common::Error(error::kErrorKvInvalidParameters), common::ServerAddress()};
  *request.mutable_host() = GetHost();
  common::rpc::Controller cntl;
  slotmasterpb::ReportPerformanceResponse response;
  CallSync(channel_.get(), &slotmasterpb::RegisterService_Stub::ReportPerformance, request, &cntl, &response);
  return FinishReport(cntl, request, response, interval);
}

MasterStub::SyncResult MasterStub::ReportConnections(const slotmasterpb::ReportConnectionsRequest& request,
                                                     uint32_t* interval) {
  if (!channel_) return {common::Error(error::kErrorKvInvalidParameters), common::ServerAddress()};
  common::rpc::Controller cntl;
  slotmasterpb::ReportConnectionsResponse response;
  CallSync(channel_.get(), &slotmasterpb::RegisterService_Stub::ReportConnections, request, &cntl, &response);
  return FinishReport(cntl, request, response, interval);
}

MasterStub::SyncResult MasterStub::Unregister() {
  if (!channel_) return {common::Error(error::kErrorKvInvalidParameters), common::ServerAddress()};
  slotmasterpb::UnregisterRequest request;
  *request.mutable_host() = GetHost();
  common::rpc::Controller cntl;
  slotmasterpb::UnregisterResponse response;
  const common::Error err =
      CallSync(channel_.get(), &slotmasterpb::RegisterService_Stub::Unregister, request, &cntl, &response);
  const common::ServerAddress leader = RefusalLeader(err, response, cntl);
  if (err.ok()) {
    closed_->store(true);
    TLOG_INFO(slot_logger, "ip=\"{}\". remote=\"{}\" latency={}us", GetLocalSide().as_str(),
              cntl.remote_side().as_str(), cntl.latency_us());
  } else if (err.Is(error::kErrorQhNotLeader)) {
    TLOG_WARN(slot_logger, "err={} new_leader={}. local=\"{}\" remote=\"{}\" latency={}us", err, leader.as_str(),
              cntl.local_side().as_str(), cntl.remote_side().as_str(), cntl.latency_us());
  } else {
    TLOG_WARN(slot_logger, "err={} ip=\"{}\". local=\"{}\" remote=\"{}\" latency={}us", err, GetLocalSide().as_str(),
              cntl.local_side().as_str(), cntl.remote_side().as_str(), cntl.latency_us());
  }
  return {err, leader};
}

namespace {

void LogQueryFailure(const char* what, const common::Error& err, const common::rpc::Controller& cntl) {
  if (err.Is(error::kErrorQhUpdatingRegionsVersion)) {
    TLOG_EVERY(slot_logger, info, 1, 1, "{} err={}. remote=\"{}\"", what, err, cntl.remote_side().as_str());
  } else {
    TLOG_EVERY(slot_logger, warning, 1, 1, "{} err={}. remote=\"{}\"", what, err, cntl.remote_side().as_str());
  }
}

}  // namespace

MasterStub::SyncResult MasterStub::GetReapNode(int64_t region_sn, std::string* gc_server_endpoint, int64_t* task_id) {
  TOLM_ASSERT(gc_server_endpoint);
  if (!channel_) return {common::Error(error::kErrorKvInvalidParameters), common::ServerAddress()};
  slotmasterpb::GetReapNodeInfoRequest request;
  request.set_region_sn(region_sn);
  *request.mutable_host() = GetHost();
  common::rpc::Controller cntl;
  slotmasterpb::GetReapNodeInfoResponse response;
  const common::Error err =
      CallSync(channel_.get(), &slotmasterpb::ReapNodeDiscovery_Stub::GetReapNodeInfo, request, &cntl, &response);
  if (err.ok()) {
    *gc_server_endpoint =
        common::InAddrToStr(response.reap_node().addr(), htons(static_cast<uint16_t>(response.reap_node().port())));
    *task_id = response.task_id();
  } else {
    LogQueryFailure("GetReapNode", err, cntl);
  }
  return {err, RefusalLeader(err, response, cntl)};
}

MasterStub::SyncResult MasterStub::UpdateRegionsVersion(int64_t region_sn, int64_t* version, int32_t version_inc) {
  TOLM_ASSERT(version);
  if (!channel_) return {common::Error(error::kErrorKvInvalidParameters), common::ServerAddress()};
  slotmasterpb::UpdateRegionVersionForGcRequest request;
  request.set_pool_id(1);
  request.set_region_sn(region_sn);
  if (version_inc != 0) request.set_version_inc(version_inc);
  common::rpc::Controller cntl;
  slotmasterpb::UpdateRegionVersionForGcResponse response;
  const common::Error err =
      CallSync(channel_.get(), &slotmasterpb::RegionService_Stub::UpdateRegionVersionForGc, request, &cntl, &response);
  if (err.ok()) {
    *version = response.region_version();
  } else {
    LogQueryFailure("UpdateRegionsVersion", err, cntl);
  }
  return {err, RefusalLeader(err, response, cntl)};
}

void MasterStub::QueryRegionVersion(int64_t region_sn, const std::function<void(common::Error, int64_t)>& callback) {
  TOLM_ASSERT(callback);
  if (!channel_) {
    callback(common::Error(error::kErrorKvInvalidParameters), 0);
    return;
  }
  slotmasterpb::QueryRegionSnVersionRequest request;
  request.set_pool_id(1);
  request.set_region_sn(region_sn);
  CallAsync(channel_.get(), &slotmasterpb::RegionService_Stub::QueryRegionSnVersion, request, 0,
            [callback](common::rpc::Controller* cntl, slotmasterpb::QueryRegionSnVersionResponse* response) {
              const common::Error err = ToError(*cntl, HeaderOf(response->has_header(), response->header()));
              const int64_t version = err.ok() ? response->region_version() : 0;
              delete response;
              delete cntl;
              callback(err, version);
            });
}

}  // namespace zelbo::tolm::kv::qn
