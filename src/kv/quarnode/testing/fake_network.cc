#include "kv/quarnode/testing/fake_network.h"

#include <utility>

#include "kv/quarnode/message/flowcontrol.h"
#include "kv/quarnode/message/io_dispatcher.h"
#include "kv/quarnode/scheduler/worker_index.h"
#include "kv/quarnode/testing/call_log.h"
#include "network/interface.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::kv::qn::test {

namespace {
thread_local bool t_control = false;
}  // namespace

// The library's fake transport, logging its start and stop as the library's.
class LoggedTransport : public network::test::FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  int QxInit(network::transport::InitOptions* options, uint32_t mask) override {
    CallLog::Get().Add("network.GlobalInit");
    {
      FakeNetwork& f = FakeNetwork::Get();
      std::lock_guard<std::mutex> l(f.mu);
      f.last_cpu_list = options->cpu != nullptr ? options->cpu : "";
    }
    return FakeTransport::QxInit(options, mask);
  }
  void QxExit() override {
    CallLog::Get().Add("network.GlobalClear");
    FakeTransport::QxExit();
  }
};

FakeNetwork& FakeNetwork::Get() {
  static FakeNetwork* f = new FakeNetwork;
  return *f;
}

network::test::FakeTransport* FakeNetwork::Install() {
  if (network::TransportInterface::Get() == nullptr) {
    auto* fake = new LoggedTransport(record_.get());
    fake->AcceptAnyWorker();
    network::TransportInterface::SetMockPtr(fake);
  }
  return transport();
}

network::test::FakeTransport* FakeNetwork::transport() {
  return dynamic_cast<network::test::FakeTransport*>(network::TransportInterface::Get());
}

std::vector<network::test::FakePoll> FakeNetwork::Polls() {
  network::test::FakeTransport* fake = transport();
  return fake != nullptr ? fake->Polls() : std::vector<network::test::FakePoll>();
}

void FakeNetwork::Reset() {
  // Without the library started, a fake may still be installed (a start that
  // never came): it goes with the rest.
  network::GlobalClear();
  network::TransportInterface::Clear();
  network::DispatcherQueue::GetDispatcherQueue()->Clear();
  record_ = std::make_unique<network::test::FakeTransportRecord>();
  {
    std::lock_guard<std::mutex> l(mu);
    server_start_result = 0;
    last_cpu_list.clear();
    server_starts.clear();
    last_server_option = network::IoServerOption();
    server_stops = 0;
    servers_deleted = 0;
    tls_stat = nullptr;
    tls_perf_table = nullptr;
    global_stat.clear();
    conns.clear();
    perf_resets.clear();
    transport_perf.clear();
    transport_perf_result = 0;
  }
  Install();
}

FakeFlowControl& FakeFlowControl::Get() {
  static FakeFlowControl* f = new FakeFlowControl;
  return *f;
}

void FakeFlowControl::Reset() {
  std::lock_guard<std::mutex> l(mu);
  global_inits.clear();
  thread_inits.clear();
  dispatcher_servers.clear();
  dispatchers_deleted = 0;
  control_all = false;
}

void FakeFlowControl::SetControlForThisThread(bool control) { t_control = control; }

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::network {

using kv::qn::test::CallLog;
using kv::qn::test::FakeNetwork;

namespace {
std::string Ask(std::function<std::string()> FakeNetwork::*which) {
  FakeNetwork& f = FakeNetwork::Get();
  std::function<std::string()> fn;
  {
    std::lock_guard<std::mutex> l(f.mu);
    fn = f.*which;
  }
  return fn ? fn() : std::string();
}
}  // namespace

std::string TlsDumpStat() { return Ask(&FakeNetwork::tls_stat); }
std::string TlsDumpPerfTable() { return Ask(&FakeNetwork::tls_perf_table); }

void TlsResetPerf() {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.perf_resets.push_back(kv::qn::scheduler::CurrentWorkerIndex());
}

std::string GlobalDumpStat() {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  return f.global_stat;
}

namespace {
int SwitchTransportPerf(bool on) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.transport_perf.push_back(on);
  return f.transport_perf_result;
}
}  // namespace

int StartTransportPerf() { return SwitchTransportPerf(true); }
int StopTransportPerf() { return SwitchTransportPerf(false); }

void GlobalDumpConnDetail(std::vector<ConnDetail>* conns) {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  conns->insert(conns->end(), f.conns.begin(), f.conns.end());
}

ProtocolServer::~ProtocolServer() {
  FakeNetwork& f = FakeNetwork::Get();
  CallLog::Get().Add("network.~ProtocolServer");
  std::lock_guard<std::mutex> l(f.mu);
  ++f.servers_deleted;
}

int ProtocolServer::Start(const std::string& address, IoServerOption& option) {
  FakeNetwork& f = FakeNetwork::Get();
  CallLog::Get().Add("network.ServerStart");
  std::lock_guard<std::mutex> l(f.mu);
  f.server_starts.push_back(address);
  f.last_server_option = option;
  if (f.server_start_result == 0) server_started_ = true;
  return f.server_start_result;
}

void ProtocolServer::Stop() {
  FakeNetwork& f = FakeNetwork::Get();
  CallLog::Get().Add("network.ServerStop");
  std::lock_guard<std::mutex> l(f.mu);
  ++f.server_stops;
  server_started_ = false;
}

}  // namespace zelbo::tolm::network

namespace zelbo::tolm::kv::qn {

using test::CallLog;
using test::FakeFlowControl;

namespace message::flowcontrol {

void GlobalInit(uint32_t worker_count) {
  FakeFlowControl& f = FakeFlowControl::Get();
  CallLog::Get().Add("flowcontrol.GlobalInit");
  std::lock_guard<std::mutex> l(f.mu);
  f.global_inits.push_back(worker_count);
}

void ThreadInit(uint32_t worker_index) {
  FakeFlowControl& f = FakeFlowControl::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.thread_inits.push_back(worker_index);
}

bool IsControl() { return test::t_control || FakeFlowControl::Get().control_all.load(); }

}  // namespace message::flowcontrol

IoDispatcher::IoDispatcher(network::ProtocolServer* server) : server_(server) {
  CallLog::Get().Add("message.IoDispatcher");
  FakeFlowControl& f = FakeFlowControl::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.dispatcher_servers.push_back(server);
}

IoDispatcher::~IoDispatcher() {
  FakeFlowControl& f = FakeFlowControl::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.dispatchers_deleted;
}

void IoDispatcher::SendCallback(void* /*context*/, int /*result*/) {}

}  // namespace zelbo::tolm::kv::qn
