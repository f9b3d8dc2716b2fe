/*
 * Runs the server's half of the slot master handshake as one synchronous sequence, and sends
 * single admin commands to a master. The blocking calls run on the caller's thread, while pushes
 * arrive through a stream handler; the two meet in a shared PushLog, whose mutex guards the record
 * and whose condition variable wakes the waiter. Functions that can fail return an error string,
 * where an empty one means success, so each step's result can be handed straight up.
 */
#include "tools/quarhead_standin/probe.h"

#include "common/mutex.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "quarhead_standin_admin.pb.h"
#include "tools/quarhead_standin/standin_config.h"

namespace zelbo::tolm::tools::standin {

namespace rpc = common::rpc;

namespace {

class PushHandler : public rpc::StreamInputHandler {
 public:
  explicit PushHandler(std::shared_ptr<PushLog> log) : log_(std::move(log)) {}

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      slotmasterpb::ExchangeSlotsResponse push;
      const bool ok = push.ParseFromString(messages[i]->to_string());
      // The hook is copied under the lock but called after its release, so it may itself call
      // Pushes() or WaitFor(), which take mu. It stays empty for a message that did not parse.
      std::function<void(rpc::StreamId, const slotmasterpb::ExchangeSlotsResponse&)> hook;
      {
        common::MutexLock l(log_->mu);
        if (ok) {
          log_->pushes.push_back(push);
          hook = log_->on_push;
        } else {
          ++log_->undecodable;
        }
      }
      log_->cv.notify_all();
      if (hook) hook(id, push);
    }
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    {
      common::MutexLock l(log_->mu);
      log_->closed = true;
    }
    log_->cv.notify_all();
    // Must stay last: it drops this handler's share of the log, which the notify above still uses.
    delete this;
  }

 private:
  std::shared_ptr<PushLog> log_;
};

// The controller is checked first, because the header means something only if a response came
// back. A header code of 7 with text "busy" at Register gives "Register: busy (7)".
std::string Failure(const char* step, const rpc::Controller& cntl, const slotmasterpb::ResponseHeader& header) {
  if (cntl.Failed()) return std::string(step) + ": " + cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
  if (header.err().code() != 0) {
    return std::string(step) + ": " + header.err().msg() + " (" + std::to_string(header.err().code()) + ")";
  }
  return "";
}

}  // namespace

// pred runs with mu held, so it must read the fields directly; Pushes() would lock mu again. At
// the timeout the result is whatever pred then returns.
bool PushLog::WaitFor(const std::function<bool(PushLog&)>& pred, std::chrono::milliseconds timeout) {
  common::MutexLock l(mu);
  return cv.wait_for(l, timeout, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return pred(*this); });
}

std::vector<slotmasterpb::ExchangeSlotsResponse> PushLog::Pushes() {
  common::MutexLock l(mu);
  return pushes;
}

rpc::StreamInputHandler* NewPushHandler(std::shared_ptr<PushLog> log) { return new PushHandler(std::move(log)); }

std::string RunProbe(const std::string& master, const std::string& host_text, std::chrono::milliseconds timeout,
                     slotmasterpb::ExchangeSlotsResponse* first_push) {
  common::ServerAddress host;
  if (!ParseEndpoint(host_text, &host) || host.ip() == 0 || host.port() == 0) {
    return "probe_host: '" + host_text + "' is not ip:port";
  }
  common::ServerAddress master_address;
  if (!ParseEndpoint(master, &master_address) || master_address.ip() == 0 || master_address.port() == 0) {
    return "probe: '" + master + "' is not ip:port";
  }
  rpc::ChannelOptions co;
  // The limit applies to each step, not to the whole probe: with 1000 ms, four calls and the wait
  // for a push can add up to about 5000 ms.
  co.timeout_ms = static_cast<int32_t>(timeout.count());
  co.max_retry = 0;
  rpc::Channel query;
  if (query.Init(master_address, &co) != 0) return "probe: cannot reach " + master;

  slotmasterpb::QueryLeaderRequest lreq;
  lreq.set_role(slotmasterpb::slot_server);
  slotmasterpb::QueryLeaderResponse lresp;
  rpc::Controller lcntl;
  slotmasterpb::QHClusterService_Stub(&query).QueryLeader(&lcntl, &lreq, &lresp, nullptr);
  if (std::string why = Failure("QueryLeader", lcntl, lresp.header()); !why.empty()) return why;
  common::ServerAddress leader;
  leader.set_n_ip(lresp.qh_leader().addr());
  // The cast keeps the low 16 bits, so a port of 65536 becomes 0 and is rejected below as no
  // leader.
  leader.set_port(static_cast<uint16_t>(lresp.qh_leader().port()));
  if (leader.ip() == 0 || leader.port() == 0) return "QueryLeader: no leader named";

  rpc::Channel channel;
  if (channel.Init(leader, &co) != 0) return "probe: cannot reach leader " + leader.as_str();
  slotmasterpb::RegisterService_Stub stub(&channel);
  slotmasterpb::Host pbhost;
  pbhost.set_addr(host.n_ip());
  pbhost.set_port(host.port());

  slotmasterpb::RegisterRequest rreq;
  *rreq.mutable_host() = pbhost;
  slotmasterpb::RegisterResponse rresp;
  rpc::Controller rcntl;
  stub.Register(&rcntl, &rreq, &rresp, nullptr);
  if (std::string why = Failure("Register", rcntl, rresp.header()); !why.empty()) return why;

  // Shared with the handler, whose on_closed may run after this function has returned.
  auto log = std::make_shared<PushLog>();
  rpc::StreamOptions so;
  so.handler = NewPushHandler(log);
  rpc::StreamId sid = rpc::INVALID_STREAM_ID;
  rpc::Controller xcntl;
  if (rpc::StreamCreate(&sid, xcntl, &so) != 0) {
    // No stream took the handler over, so on_closed will not free it.
    delete so.handler;
    return "ExchangeSlots: no stream";
  }
  slotmasterpb::ExchangeSlotsRequest xreq;
  *xreq.add_slot_status()->mutable_host() = pbhost;
  xreq.set_role(slotmasterpb::slot_server);
  slotmasterpb::ExchangeSlotsResponse xresp;
  stub.ExchangeSlots(&xcntl, &xreq, &xresp, nullptr);
  // From here errors are kept in why rather than returned, so that the stream is still closed and
  // the host unregistered.
  std::string why = Failure("ExchangeSlots", xcntl, xresp.header());
  // Testing closed as well ends the wait early when the stream dies. An undecodable message wakes
  // the waiter but does not satisfy it.
  if (why.empty() &&
      !log->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return !l.pushes.empty() || l.closed; }, timeout)) {
    why = "no push within " + std::to_string(timeout.count()) + " ms";
  }
  if (why.empty()) {
    common::MutexLock l(log->mu);
    // Pushes decide, not closed: a push followed by a close still counts as success.
    if (log->pushes.empty()) {
      why = "stream closed without a push";
    } else {
      *first_push = log->pushes.front();
    }
  }
  rpc::StreamClose(sid);

  slotmasterpb::UnregisterRequest ureq;
  *ureq.mutable_host() = pbhost;
  slotmasterpb::UnregisterResponse uresp;
  rpc::Controller ucntl;
  stub.Unregister(&ucntl, &ureq, &uresp, nullptr);
  // An earlier error takes precedence. If only this step fails, *first_push is already filled
  // although the result is an error.
  if (why.empty()) why = Failure("Unregister", ucntl, uresp.header());
  return why;
}

std::string RunAdmin(const std::string& master, const std::string& command, std::chrono::milliseconds timeout,
                     std::string* message) {
  common::ServerAddress at;
  if (!ParseEndpoint(master, &at) || at.port() == 0 || (at.ip() >> 24) != 127) {
    return "admin: '" + master + "' is no loopback ip:port";
  }
  rpc::Channel channel;
  rpc::ChannelOptions co;
  co.timeout_ms = static_cast<int32_t>(timeout.count());
  co.max_retry = 0;
  if (channel.Init(at, &co) != 0) return "admin: cannot reach " + master;
  quarhead_standin::AdminRequest req;
  req.set_command(command);
  quarhead_standin::AdminResponse resp;
  rpc::Controller cntl;
  quarhead_standin::StandinAdminService_Stub(&channel).Apply(&cntl, &req, &resp, nullptr);
  if (cntl.Failed()) return "admin: " + cntl.ErrorText() + " (" + std::to_string(cntl.ErrorCode()) + ")";
  // A refusal's text is the return value; *message is written only on success.
  if (resp.r() != 0) return resp.message();
  *message = resp.message();
  return "";
}

}  // namespace zelbo::tolm::tools::standin
