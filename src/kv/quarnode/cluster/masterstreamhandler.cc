#include "kv/quarnode/cluster/masterstreamhandler.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/brpcutil/brpc_stream_util.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/slot_emigration.h"
#include "kv/quarnode/cluster/slot_immigration.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

using common::rpc::StreamId;

namespace {

// The handlers alive: a stream's batch may still run on an RPC thread after
// the stream was closed, until its handler is deleted.
struct LiveHandlers {
  common::Mutex mu;
  common::CondVar cv;
  size_t count GUARDED_BY(mu) = 0;
};

// Leaked: an RPC thread may delete a handler while statics are destroyed.
LiveHandlers& Live() {
  static LiveHandlers* live = new LiveHandlers;
  return *live;
}

int64_t PerfNowMs() { return static_cast<int64_t>(common::PerfClock::FioNow() / 1000000); }

// One message parsed from the buffer's blocks as they lie, nothing copied;
// the whole buffer must be the message.
bool ParsePush(const common::rpc::IOBuf& buf, slotmasterpb::ExchangeSlotsResponse* push) {
  std::deque<google::protobuf::io::ArrayInputStream> blocks;  // not movable
  for (size_t i = 0; i < buf.backing_block_num(); ++i) {
    const std::string_view b = buf.backing_block(i);
    blocks.emplace_back(b.data(), static_cast<int>(b.size()));
  }
  std::vector<google::protobuf::io::ZeroCopyInputStream*> streams;
  streams.reserve(blocks.size());
  for (auto& b : blocks) streams.push_back(&b);
  google::protobuf::io::ConcatenatingInputStream in(streams.data(), static_cast<int>(streams.size()));
  return push->ParseFromZeroCopyStream(&in);
}

// One request as one stream message: nothing before or after it.
common::rpc::IOBuf Serialize(const slotmasterpb::ExchangeSlotsRequest& request) {
  std::string bytes;
  request.SerializeToString(&bytes);
  common::rpc::IOBuf buf;
  buf.append(std::move(bytes));
  return buf;
}

// Writes an answer; on a full stream a copy goes out once the stream
// drains, so the caller must not send it again.
int WriteAnswer(StreamId id, const slotmasterpb::ExchangeSlotsRequest& request) {
  const common::rpc::IOBuf buf = Serialize(request);
  const int rc = common::rpc::StreamWrite(id, buf);
  if (rc == 0) {
    TLOG_DEBUG(slot_logger, "StreamWrite: {} buf_len={}, ret={}", id, buf.size(), rc);
  } else {
    TLOG_WARN(slot_logger, "StreamWrite: {} buf_len={}, ret={}", id, buf.size(), rc);
  }
  if (rc == EAGAIN) common::RewriteStreamWaitWritable(id, buf, 0);
  return rc;
}

// One slot's outcome: `code` from a failed `err`, `retry_ms` when positive.
slotmasterpb::SlotStatus OutcomeStatus(int slot_sn, slotmasterpb::SlotStatus_State state, const common::Error& err,
                                       int retry_ms) {
  slotmasterpb::SlotStatus status;
  status.set_slot_sn(slot_sn);
  status.set_state(state);
  if (err.Code() != 0) status.set_code(err.Code());
  if (retry_ms > 0) status.set_retry_ms(retry_ms);
  return status;
}

}  // namespace

MasterStreamHandler::MasterStreamHandler(const slotmasterpb::Host& host) : MasterStreamHandler(host, &PerfNowMs) {}

MasterStreamHandler::MasterStreamHandler(const slotmasterpb::Host& host, MsClock now_ms)
    : host_(host), now_ms_(now_ms ? std::move(now_ms) : MsClock(&PerfNowMs)) {
  last_received_ms_.store(now_ms_());
  TLOG_TRACE(slot_logger, "handler={}", static_cast<const void*>(this));
  common::MutexLock l(Live().mu);
  ++Live().count;
}

MasterStreamHandler::~MasterStreamHandler() {
  LiveHandlers& live = Live();
  common::MutexLock l(live.mu);
  if (--live.count == 0) live.cv.notify_all();
}

bool MasterStreamHandler::WaitAllDeleted(std::chrono::milliseconds limit) {
  LiveHandlers& live = Live();
  common::MutexLock l(live.mu);
  return live.cv.wait_for(l, limit, [&]() EXCLUSIVE_LOCKS_REQUIRED(live.mu) { return live.count == 0; });
}

int MasterStreamHandler::on_received_messages(StreamId id, common::rpc::IOBuf* const messages[], size_t size) {
  TLOG_TRACE(slot_logger, "stream={}, size={}", id, size);
  // A stopping server takes no command, and its silence timer runs on.
  if (IsServerStopping()) return -1;
  last_received_ms_.exchange(now_ms_());
  for (size_t i = 0; i < size; ++i) {
    slotmasterpb::ExchangeSlotsResponse push;
    if (!ParsePush(*messages[i], &push)) {
      TLOG_ERROR(slot_logger, "Parse slot push message failed");
      return -1;
    }
    if (const int rc = HandlePushPbMessage(id, push); rc != 0) return -rc;
  }
  return 0;
}

int MasterStreamHandler::HandlePushPbMessage(StreamId id, const slotmasterpb::ExchangeSlotsResponse& push) {
  const slotmasterpb::ResponseHeader& header = push.header();
  if (header.err().code() != 0) {
    const common::Error err(header.err().code(), header.err().msg().c_str());
    TLOG_WARN(slot_logger, "Received slot push pb header: err={}", err);
    return err.Code();
  }
  const uint64_t call_id = push.call_id();
  TLOG_DEBUG(slot_logger, "stream={}: call id={}, view version={}, paylocad_case={}", id, call_id,
             header.view_version().view_version(), static_cast<int>(push.payload_case()));
  using P = slotmasterpb::ExchangeSlotsResponse;
  switch (push.payload_case()) {
    case P::kMigrateSlot:
      (void)HandleMigrateSlot(id, call_id, push.migrate_slot());
      return 0;
    case P::kScaleMigrateOutPrepare:
      (void)HandleScaleMigrateOutPrepare(id, call_id, push.scale_migrate_out_prepare());
      return 0;
    case P::kScaleMigrateOut:
      (void)HandleScaleMigrateOut(id, call_id, push.scale_migrate_out());
      return 0;
    case P::kScaleMigrateIn:
      (void)HandleScaleMigrateIn(id, call_id, push.scale_migrate_in());
      return 0;
    case P::kScaleMigrateInFinal:
      (void)HandleScaleMigrateInFinal(id, call_id, push.scale_migrate_in_final());
      return 0;
    case P::kGetSlotStatus:
      (void)HandleGetSlotStatus(id, call_id, push.get_slot_status());
      return 0;
    case P::kUpdateSlotView:
      (void)HandleUpdateSlotView(id, call_id, push.update_slot_view());
      return 0;
    case P::kCloseAllSlots:
      (void)HandleCloseAllSlots(id, call_id, push.close_all_slots());
      return 0;
    case P::kKeepalive:
      return 0;
    case P::kQueryBalancedSlotOut:
      (void)HandleBalancedSlotOut(id, call_id, push.query_balanced_slot_out());
      return 0;
    default:
      TLOG_ERROR(slot_logger, "unknown payload_case={}", static_cast<int>(push.payload_case()));
      return -1;
  }
}

void MasterStreamHandler::on_idle_timeout(StreamId id) {
  TLOG_TRACE(slot_logger, "stream={}", id);
  if (timeout_ms_ == 0) return;
  const int64_t elapsed = now_ms_() - last_received_ms_.load();
  if (elapsed > static_cast<int64_t>(timeout_ms_) || IsServerStopping()) {
    if (reset_callback_) reset_callback_(id);
    common::rpc::StreamClose(id);
    TLOG_INFO(slot_logger, "close stream={}", id);
    return;
  }
  slotmasterpb::ExchangeSlotsRequest request;
  slotmasterpb::KeepAliveRequest* keepalive = request.mutable_keepalive();
  *keepalive->mutable_host() = host_;
  for (slotmasterpb::SlotStatus& s : CollectSlotStatus()) {
    *s.mutable_host() = host_;
    *keepalive->add_server_slot_status() = std::move(s);
  }
  const common::rpc::IOBuf buf = Serialize(request);
  // No second attempt: the next tick sends a fresh one.
  if (const int rc = common::rpc::StreamWrite(id, buf); rc != 0) {
    TLOG_WARN(slot_logger, "write stream={} buf_len={}: err={}", id, buf.size(), common::Error(rc));
  }
}

void MasterStreamHandler::on_closed(StreamId id) {
  TLOG_DEBUG(slot_logger, "{}, stream={}", static_cast<const void*>(this), id);
  delete this;
}

common::Error MasterStreamHandler::ReportSlotStatus(uint64_t stream_id, uint64_t call_id,
                                                    const std::shared_ptr<std::atomic<bool>>& /*closed*/,
                                                    const slotmasterpb::Host& host,
                                                    const std::vector<slotmasterpb::SlotStatus>& statuses) {
  slotmasterpb::ExchangeSlotsRequest request;
  request.set_role(slotmasterpb::slot_server);
  if (call_id != 0) request.set_call_id(call_id);
  for (const slotmasterpb::SlotStatus& s : statuses) {
    slotmasterpb::SlotStatus* entry = request.add_slot_status();
    *entry = s;
    *entry->mutable_host() = host;
  }
  return common::Error(WriteAnswer(stream_id, request));
}

common::Error MasterStreamHandler::ReportSlotStatus(uint64_t stream_id, uint64_t call_id,
                                                    const std::shared_ptr<std::atomic<bool>>& closed,
                                                    const slotmasterpb::Host& host, int slot_sn,
                                                    slotmasterpb::SlotStatus_State state, const common::Error& err,
                                                    int retry_ms) {
  return ReportSlotStatus(stream_id, call_id, closed, host,
                          std::vector<slotmasterpb::SlotStatus>{OutcomeStatus(slot_sn, state, err, retry_ms)});
}

// ---- status and view commands ----

namespace {

bool Delivered(const common::Error& err) { return err.ok() || err.Code() == EAGAIN || err.Code() == -EAGAIN; }

// Where a command's outcomes that complete later go. Copies only: the
// handler and its stream may be gone by then.
struct LaterReport {
  StreamId id;
  uint64_t call_id;
  std::shared_ptr<std::atomic<bool>> closed;
  slotmasterpb::Host host;
  std::weak_ptr<SlotStreamRoute> route;

  void operator()(std::vector<slotmasterpb::SlotStatus> statuses) const {
    const std::shared_ptr<SlotStreamRoute> to = route.lock();
    if (!to) {
      (void)MasterStreamHandler::ReportSlotStatus(id, call_id, closed, host, statuses);
      return;
    }
    StreamId current = to->CurrentStream();
    if (current == id) {
      if (Delivered(MasterStreamHandler::ReportSlotStatus(id, call_id, closed, host, statuses))) return;
      // The stream failed under the write: whatever replaced it takes the outcome.
      current = to->CurrentStream();
      if (current == id) current = common::rpc::INVALID_STREAM_ID;
    }
    if (current != common::rpc::INVALID_STREAM_ID) {
      TLOG_INFO(slot_logger, "stream={} call_id={} replaced: {} slot outcome(s) go on stream={}", id, call_id,
                statuses.size(), current);
      if (Delivered(MasterStreamHandler::ReportSlotStatus(current, 0, closed, host, statuses))) return;
    }
    std::vector<int32_t> slots;
    slots.reserve(statuses.size());
    for (const slotmasterpb::SlotStatus& s : statuses) slots.push_back(s.slot_sn());
    TLOG_INFO(slot_logger, "stream={} call_id={}: no stream for {} slot outcome(s), reported on the next", id, call_id,
              slots.size());
    to->DeferSlotReport(slots, current);
  }
};

// Holds a view push's per-slot outcomes until its end-of-call reply is out.
struct ReplyGate {
  common::Mutex mu;
  bool replied GUARDED_BY(mu) = false;
  std::vector<slotmasterpb::SlotStatus> held GUARDED_BY(mu);
};

}  // namespace

int MasterStreamHandler::HandleGetSlotStatus(StreamId id, uint64_t call_id, const slotmasterpb::GetSlotStatus& cmd) {
  TLOG_TRACE(slot_logger, "stream={} call_id={} slots={}", id, call_id, cmd.slot_sn_size());
  const std::vector<int> slots(cmd.slot_sn().begin(), cmd.slot_sn().end());
  // A stopping server answers with no status (CollectSlotStatus gives none).
  (void)ReportSlotStatus(id, call_id, closed_, host_, CollectSlotStatus(slots));
  return 0;
}

int MasterStreamHandler::HandleUpdateSlotView(StreamId id, uint64_t call_id, const slotmasterpb::UpdateSlotView& cmd) {
  TLOG_TRACE(slot_logger, "stream={} call_id={} view_version={} slots={}", id, call_id, cmd.view_version(),
             cmd.slot_sn_size());
  if (IsServerStopping()) return -1;
  std::shared_ptr<SlotService> service = GetServerSlotService();
  if (!service) {
    TLOG_WARN(slot_logger, "stream={} call_id={}: no slot service yet, view not applied", id, call_id);
    return -1;
  }
  // Each slot's outcome answers the push later, from wherever it completes;
  // an outcome that comes before the end-of-call statuses went out waits for
  // them, so the master never gets an older status of a slot after a newer.
  auto gate = std::make_shared<ReplyGate>();
  const LaterReport later{id, call_id, closed_, host_, route_};
  auto report = [later, gate](int slot_sn, common::Error err, SlotStatus_State state, int retry_ms) {
    slotmasterpb::SlotStatus status =
        OutcomeStatus(slot_sn, static_cast<slotmasterpb::SlotStatus_State>(state), err, retry_ms);
    {
      common::MutexLock l(gate->mu);
      if (!gate->replied) {
        gate->held.push_back(std::move(status));
        return;
      }
    }
    later(std::vector<slotmasterpb::SlotStatus>{std::move(status)});
  };
  const std::vector<slotmasterpb::SlotStatus> statuses = service->UpdateSlotView(cmd, report);
  std::vector<slotmasterpb::SlotStatus> held;
  {
    common::MutexLock l(gate->mu);
    (void)ReportSlotStatus(id, call_id, closed_, host_, statuses);
    gate->replied = true;
    held.swap(gate->held);
  }
  // One report per outcome, as if each had come after the reply.
  for (slotmasterpb::SlotStatus& s : held) later(std::vector<slotmasterpb::SlotStatus>{std::move(s)});
  return 0;
}

int MasterStreamHandler::HandleCloseAllSlots(StreamId id, uint64_t call_id, const slotmasterpb::CloseAllSlot& /*cmd*/) {
  TLOG_WARN(slot_logger, "stream={}", id);
  if (IsServerStopping()) return -1;
  std::shared_ptr<SlotService> service = GetServerSlotService();
  if (!service) return 0;  // no slot, nothing to report
  service->ForgetAssigned(0);
  // The master learns the slot is gone, whatever state the close left.
  service->CloseAllSlots([later = LaterReport{id, call_id, closed_, host_, route_}](int slot_sn, common::Error err,
                                                                                    SlotStatus_State /*state*/) {
    later({OutcomeStatus(slot_sn, slotmasterpb::SlotStatus_State_UNDEFINED, err, 0)});
  });
  return 0;
}

int MasterStreamHandler::HandleBalancedSlotOut(StreamId id, uint64_t call_id,
                                               const slotmasterpb::QueryBalancedSlotOut& cmd) {
  TLOG_WARN(slot_logger, "stream={}", id);
  if (IsServerStopping()) return -1;
  std::vector<int> out;
  if (cmd.out_slot_num() <= 0) {
    // Widened to 64 bits a negative count would give every slot away.
    TLOG_WARN(slot_logger, "stream={} call_id={}: out_slot_num={}, no slot given out", id, call_id, cmd.out_slot_num());
  } else if (std::shared_ptr<SlotService> service = GetServerSlotService()) {
    out = service->BalancedOutSlot(static_cast<size_t>(cmd.out_slot_num()));
  }
  slotmasterpb::ExchangeSlotsRequest request;
  request.set_role(slotmasterpb::slot_server);
  if (call_id != 0) request.set_call_id(call_id);
  if (!out.empty()) {
    slotmasterpb::ReplyBalancedSlotOut* reply = request.mutable_balanced_slot_out();
    for (int sn : out) reply->add_out_slot_sn(sn);
  }
  return WriteAnswer(id, request);
}

// ---- migration commands ----

namespace {

// The completions below hold copies only: the handler may be gone by the
// time an open, a close or a job ends.
SlotService::ReportSlotStatus PlainReport(LaterReport later, int slot_sn) {
  return [later = std::move(later), slot_sn](common::Error err, SlotStatus_State state) {
    later({OutcomeStatus(slot_sn, static_cast<slotmasterpb::SlotStatus_State>(state), err, 0)});
  };
}

SlotService::ReportSlotStatusRetry RetryReport(LaterReport later, int slot_sn) {
  return [later = std::move(later), slot_sn](common::Error err, SlotStatus_State state, int retry_ms) {
    later({OutcomeStatus(slot_sn, static_cast<slotmasterpb::SlotStatus_State>(state), err, retry_ms)});
  };
}

}  // namespace

int MasterStreamHandler::HandleMigrateSlot(StreamId id, uint64_t call_id, const slotmasterpb::MigrateSlot& cmd) {
  TLOG_TRACE(slot_logger, "{}: stream={} call_id={} slots={}", __PRETTY_FUNCTION__, id, call_id, cmd.slot_sn_size());
  if (IsServerStopping()) return -1;
  // An absent to_server reads as address 0, port 0.
  const slotmasterpb::Host& to = cmd.to_server();
  const bool migrate_in = to.addr() == host_.addr() && to.port() == host_.port();
  std::shared_ptr<SlotService> service = GetServerSlotService();
  for (const int32_t slot_sn : cmd.slot_sn()) {
    if (!service) {
      // Every listed slot is answered, also before the slots can be served.
      PlainReport({id, call_id, closed_, host_, route_}, slot_sn)(common::Error(error::kErrorKvNotInitialized),
                                                                  SlotStatus_State_UNDEFINED);
      continue;
    }
    if (migrate_in) {
      TLOG_INFO(slot_logger, "slot migrate in:{}", slot_sn);
      service->OpenSlot(slot_sn, true, RetryReport({id, call_id, closed_, host_, route_}, slot_sn));
      continue;
    }
    // Leaving this server: a slot still opening or already closing is
    // refused, and the refusal is what the master hears.
    service->ForgetAssigned(slot_sn);
    SlotService::CloseSlotOptions options;
    options.flush_index = true;
    options.refuse_opening = true;
    options.callback = PlainReport({id, call_id, closed_, host_, route_}, slot_sn);
    service->CloseSlot(slot_sn, options);
  }
  return 0;
}

// The four scale pushes are handed to their jobs also while the server
// stops: the master drives a scale migration to its end, and each job
// answers by the slot's state at the time.

int MasterStreamHandler::HandleScaleMigrateOutPrepare(StreamId id, uint64_t call_id,
                                                      const slotmasterpb::ScaleMigrateOutPrepare& cmd) {
  TLOG_TRACE(slot_logger, "{}: stream={} call_id={} slot={}", __PRETTY_FUNCTION__, id, call_id, cmd.slot_sn());
  SlotEmigrationPrepareJob(cmd.slot_sn()).Start(PlainReport({id, call_id, closed_, host_, route_}, cmd.slot_sn()));
  return 0;
}

int MasterStreamHandler::HandleScaleMigrateOut(StreamId id, uint64_t call_id,
                                               const slotmasterpb::ScaleMigrateOut& cmd) {
  TLOG_TRACE(slot_logger, "{}: stream={} call_id={} slot={}", __PRETTY_FUNCTION__, id, call_id, cmd.slot_sn());
  // The slot is the new owner's from here, whatever the close does.
  if (std::shared_ptr<SlotService> service = GetServerSlotService()) service->ForgetAssigned(cmd.slot_sn());
  SlotEmigrationCommitJob(cmd.slot_sn()).Start(PlainReport({id, call_id, closed_, host_, route_}, cmd.slot_sn()));
  return 0;
}

int MasterStreamHandler::HandleScaleMigrateIn(StreamId id, uint64_t call_id, const slotmasterpb::ScaleMigrateIn& cmd) {
  TLOG_TRACE(slot_logger, "{}: stream={} call_id={} slot={}", __PRETTY_FUNCTION__, id, call_id, cmd.slot_sn());
  SlotImmigrationPrepareJob(cmd.slot_sn()).Start(RetryReport({id, call_id, closed_, host_, route_}, cmd.slot_sn()));
  return 0;
}

int MasterStreamHandler::HandleScaleMigrateInFinal(StreamId id, uint64_t call_id,
                                                   const slotmasterpb::ScaleMigrateInFinal& cmd) {
  TLOG_TRACE(slot_logger, "{}: stream={} call_id={} slot={}", __PRETTY_FUNCTION__, id, call_id, cmd.slot_sn());
  SlotImmigrationCommitJob(cmd.slot_sn()).Start(PlainReport({id, call_id, closed_, host_, route_}, cmd.slot_sn()));
  return 0;
}

}  // namespace zelbo::tolm::kv::qn
