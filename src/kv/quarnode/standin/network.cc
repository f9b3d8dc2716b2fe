// Placeholder of the network message library: keeps the library's state
// rules (start once, one to four domains, per-thread attach and detach)
// but has no transport: the data-door server opens no socket
// and polls complete nothing.
#include "network/network.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "common/error.h"
#include "kv/quarnode/standin/standin.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::network {

namespace {

void InUse() { QN_STANDIN_IN_USE("network"); }

std::mutex g_mu;
bool g_inited = false;
thread_local bool t_attached = false;

std::mutex g_handler_mu;
std::function<void(int)> g_exception_handler;

}  // namespace

common::Error GlobalInit(const InitNetOption& option) {
  InUse();
  std::lock_guard<std::mutex> l(g_mu);
  if (g_inited) {
    TLOG_INFO(network_logger, "network global init success already. please do not init repeatly.");
    return common::Error::NoError();
  }
  if (option.domains.empty() || option.domains.size() > 4) {
    TLOG_ERROR(network_logger, "invalid domain count {}: 1 to 4 are accepted", option.domains.size());
    return common::Error(error::kErrorNetworkBadParameter);
  }
  g_inited = true;
  return common::Error::NoError();
}

void GlobalClear() {
  InUse();
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_inited) {
    TLOG_INFO(network_logger, "network global clear already or not init yet.");
    return;
  }
  g_inited = false;
}

common::Error ThreadLocalInit(const ThreadInitNetOption& /*option*/) {
  InUse();
  t_attached = true;
  return common::Error::NoError();
}

void ThreadLocalClear() {
  InUse();
  if (!t_attached) {
    TLOG_INFO(network_logger, "network local thread clear already or not init yet.");
    return;
  }
  t_attached = false;
}

int PollCompletion(uint16_t /*sub_queue*/, int /*service_type*/, int /*channel_priority*/, int /*num*/) { return 0; }

// No transport: a thread's statistics are its sub-queue id; there is no
// performance table and no connection.
std::string TlsDumpStat() { return fmt::format("subqueue={}", GetTlsSubQueueId()); }
std::string TlsDumpPerfTable() { return std::string(); }
void TlsResetPerf() {}
std::string GlobalDumpStat() { return std::string(); }
void GlobalDumpConnDetail(std::vector<ConnDetail>* /*conns*/) {}

// No transport to switch: the result says so.
int StartTransportPerf() {
  InUse();
  const int ret = -error::kErrorNetworkTypeNotSupported;
  TLOG_INFO(network_logger, "start transport perf. ret: {}", ret);
  return ret;
}

int StopTransportPerf() {
  InUse();
  const int ret = -error::kErrorNetworkTypeNotSupported;
  TLOG_INFO(network_logger, "stop transport perf. ret: {}", ret);
  return ret;
}

void DispatcherQueue::AddDispatch(Dispatcher* dispatcher) { dispatchers_.push_back(dispatcher); }

void RegisterExceptionHandler(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> l(g_handler_mu);
  g_exception_handler = std::move(handler);
}

// No transport: a client never connects.
ProtocolClient::ProtocolClient(int sub_queue) : sub_queue_(sub_queue) {}

ProtocolClient::~ProtocolClient() = default;

common::Error ProtocolClient::Open(const std::string& addr, IoChannelOption& /*option*/) {
  InUse();
  TLOG_WARN(network_logger, "no transport yet: no connection to {}", addr);
  return common::Error(error::kErrorNetworkTypeNotSupported);
}

void ProtocolClient::Close() {}

common::Error ProtocolClient::Send(int /*priority*/, int /*remote_sub_queue*/, const iovec& /*header*/,
                                   const common::IOSlice& /*data*/, void* /*ctx*/) {
  return common::Error(error::kErrorNetworkTypeNotSupported);
}

ProtocolServer::~ProtocolServer() = default;

int ProtocolServer::Start(const std::string& address, IoServerOption& /*option*/) {
  InUse();
  if (server_started_) {
    TLOG_INFO(network_logger, "server is started already, do not start repeatly.");
    return 0;
  }
  server_started_ = true;
  TLOG_WARN(network_logger, "data door on {}: no transport yet, no connection is accepted", address);
  return 0;
}

void ProtocolServer::Stop() {
  if (!server_started_) {
    TLOG_INFO(network_logger, "server is stoped already or not started yet.");
    return;
  }
  server_started_ = false;
}

}  // namespace zelbo::tolm::network
