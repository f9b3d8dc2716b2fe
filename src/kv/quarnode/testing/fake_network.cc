#include "kv/quarnode/testing/fake_network.h"

#include <utility>

#include "kv/quarnode/message/flowcontrol.h"
#include "kv/quarnode/message/io_dispatcher.h"
#include "kv/quarnode/scheduler/worker_index.h"
#include "kv/quarnode/testing/call_log.h"

namespace zelbo::tolm::kv::qn::test {

namespace {
thread_local bool t_control = false;
}  // namespace

FakeNetwork& FakeNetwork::Get() {
  static FakeNetwork* f = new FakeNetwork;
  return *f;
}

void FakeNetwork::Reset() {
  std::vector<network::Dispatcher*> drop;
  {
    std::lock_guard<std::mutex> l(mu);
    global_init_result = 0;
    thread_init_result = nullptr;
    poll_result = nullptr;
    server_start_result = 0;
    global_init_calls = 0;
    last_option = network::InitNetOption();
    last_cpu_list.clear();
    global_clear_calls = 0;
    thread_inits.clear();
    thread_init_types.clear();
    thread_clears = 0;
    polls.clear();
    server_starts.clear();
    last_server_option = network::IoServerOption();
    server_stops = 0;
    servers_deleted = 0;
    drop.swap(dispatchers);
    exception_handler = nullptr;
    tls_stat = nullptr;
    tls_perf_table = nullptr;
    global_stat.clear();
    conns.clear();
    perf_resets.clear();
    transport_perf.clear();
    transport_perf_result = 0;
  }
  for (network::Dispatcher* d : drop) delete d;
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
  control_all = false;
}

void FakeFlowControl::SetControlForThisThread(bool control) { t_control = control; }

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::network {

using kv::qn::test::CallLog;
using kv::qn::test::FakeNetwork;

common::Error GlobalInit(const InitNetOption& option) {
  FakeNetwork& f = FakeNetwork::Get();
  CallLog::Get().Add("network.GlobalInit");
  std::lock_guard<std::mutex> l(f.mu);
  ++f.global_init_calls;
  f.last_option = option;
  f.last_cpu_list = option.cpu_list != nullptr ? option.cpu_list : "";
  f.last_option.cpu_list = nullptr;  // points into the caller's text
  return common::Error(f.global_init_result);
}

void GlobalClear() {
  FakeNetwork& f = FakeNetwork::Get();
  CallLog::Get().Add("network.GlobalClear");
  std::lock_guard<std::mutex> l(f.mu);
  ++f.global_clear_calls;
}

common::Error ThreadLocalInit(const ThreadInitNetOption& option) {
  FakeNetwork& f = FakeNetwork::Get();
  std::function<int(int)> result;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.thread_inits.push_back(option.sub_queue);
    f.thread_init_types.push_back(option.service_types);
    result = f.thread_init_result;
  }
  return common::Error(result ? result(option.sub_queue) : 0);
}

void ThreadLocalClear() {
  FakeNetwork& f = FakeNetwork::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.thread_clears;
}

int PollCompletion(uint16_t sub_queue, int service_type, int channel_priority, int num) {
  FakeNetwork& f = FakeNetwork::Get();
  std::function<int(int, int, int)> result;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.polls.push_back({sub_queue, service_type, channel_priority, num});
    result = f.poll_result;
  }
  return result ? result(service_type, channel_priority, num) : 0;
}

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

void DispatcherQueue::AddDispatch(Dispatcher* dispatcher) {
  FakeNetwork& f = FakeNetwork::Get();
  CallLog::Get().Add("network.AddDispatch");
  std::lock_guard<std::mutex> l(f.mu);
  f.dispatchers.push_back(dispatcher);  // owned by the fake, freed by Reset
}

void RegisterExceptionHandler(std::function<void(int)> handler) {
  FakeNetwork& f = FakeNetwork::Get();
  CallLog::Get().Add("network.RegisterExceptionHandler");
  std::lock_guard<std::mutex> l(f.mu);
  f.exception_handler = std::move(handler);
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
  FakeFlowControl& f = FakeFlowControl::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.dispatcher_servers.push_back(server);
}

IoDispatcher::~IoDispatcher() = default;

void IoDispatcher::SendCallback(void* /*context*/, int /*result*/) {}

}  // namespace zelbo::tolm::kv::qn
