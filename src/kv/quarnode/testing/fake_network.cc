/*
 * Runs the network library on a fake transport and hands tests what that transport recorded.
 * Install puts a logging fake in the library's transport slot, and each fake it makes reports into
 * the one record held here, so starts and stops add up across several fakes. Reset tears down the
 * library, its dispatchers and connections, then begins a new record and installs again. The
 * statistics setters and AdoptServerConns act on the installed fake, so they belong after Install
 * or Reset.
 */
#include "kv/quarnode/testing/fake_network.h"

#include <cstring>
#include <set>
#include <utility>

#include "common/mutex.h"
#include "common/server_address.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/testing/call_log.h"
#include "kv/quarnode/worker_index.h"
#include "network/interface.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::kv::qn::test {

// The library's fake transport, logging its start and stop as the
// library's, and the data-door server's listening as the server's.
class LoggedTransport : public network::test::FakeTransport {
 public:
  using FakeTransport::FakeTransport;
  int QxInit(network::transport::InitOptions* options, uint32_t mask) override {
    // Logged before the base class runs, so the entry is there even when the start fails.
    CallLog::Get().Add("network.GlobalInit");
    {
      FakeNetwork& f = FakeNetwork::Get();
      std::lock_guard<std::mutex> l(f.mu);
      // A null CPU text is stored as an empty string, since building a std::string from null is
      // undefined.
      f.last_cpu_list = options->cpu != nullptr ? options->cpu : "";
    }
    return FakeTransport::QxInit(options, mask);
  }
  void QxExit() override {
    CallLog::Get().Add("network.GlobalClear");
    FakeTransport::QxExit();
  }
  int StartServer(network::transport::EntityAddrT* addr, int worker_num, network::QxAcceptCb cb, void* ctx) override {
    CallLog::Get().Add("network.ServerStart");
    return FakeTransport::StartServer(addr, worker_num, cb, ctx);
  }
  int StopServer(network::transport::EntityAddrT* addr) override {
    CallLog::Get().Add("network.ServerStop");
    return FakeTransport::StopServer(addr);
  }
};

FakeNetwork& FakeNetwork::Get() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static FakeNetwork* f = new FakeNetwork;
  return *f;
}

network::test::FakeTransport* FakeNetwork::Install() {
  if (network::TransportInterface::Get() == nullptr) {
    // The fake keeps a raw pointer to the record, so it must be gone before record_ is replaced.
    auto* fake = new LoggedTransport(record_.get());
    fake->AcceptAnyWorker();
    network::TransportInterface::SetMockPtr(fake);
  }
  return transport();
}

network::test::FakeTransport* FakeNetwork::transport() {
  // Null both when no transport is installed and when the installed one is not a fake.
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
  // Connections a case adopted leave the server's set as closed ones.
  std::set<uint64_t> adopted;
  {
    common::MutexLock l(network::g_server_conns_spin);
    // Copied so that the loop below can run without the lock while the callback takes ids out of
    // the set.
    adopted = network::g_server_conns;
  }
  for (uint64_t c : adopted) network::ProtocolServer::ConnStatusChangedCallback(nullptr, c, 3);
  // Frees the old record: a reference taken from record() before Reset dangles afterwards.
  record_ = std::make_unique<network::test::FakeTransportRecord>();
  {
    std::lock_guard<std::mutex> l(mu);
    last_cpu_list.clear();
  }
  Install();
}

std::vector<std::string> FakeNetwork::ServerStarts() {
  std::vector<std::string> out;
  for (const network::test::FakeServerStart& s : record_->ServerStarts()) {
    uint32_t ip = 0;
    // Takes the first four bytes as an IPv4 address, with no change of byte order.
    std::memcpy(&ip, s.addr.addr, sizeof(ip));
    out.push_back(common::InAddrToStr(ip, s.addr.port));
  }
  return out;
}

std::vector<int> FakeNetwork::ServerStartWorkers() {
  std::vector<int> out;
  // Same order as ServerStarts, so equal positions describe the same start.
  for (const network::test::FakeServerStart& s : record_->ServerStarts()) out.push_back(s.worker_num);
  return out;
}

int FakeNetwork::ServerStops() { return record_->ServerStops(); }

std::vector<bool> FakeNetwork::TransportPerf() {
  std::vector<bool> out;
  for (int on : record_->PerfSwitches()) out.push_back(on != 0);
  return out;
}

void FakeNetwork::SetWorkerStat(std::function<std::string()> text) {
  // With no fake installed the text is dropped silently.
  if (network::test::FakeTransport* fake = transport(); fake != nullptr) fake->SetWorkerStat(std::move(text));
}

void FakeNetwork::SetGlobalStat(std::string text) {
  if (network::test::FakeTransport* fake = transport(); fake != nullptr) fake->SetGlobalStat(std::move(text));
}

void FakeNetwork::AdoptServerConns(const std::vector<network::ConnDetail>& conns) {
  network::test::FakeTransport* fake = transport();
  for (const network::ConnDetail& d : conns) {
    network::transport::ConnInfo info;
    std::memcpy(info.local.addr, &d.local_addr, sizeof(d.local_addr));
    info.local.port = d.local_port;
    std::memcpy(info.remote.addr, &d.peer_addr, sizeof(d.peer_addr));
    info.remote.port = d.peer_port;
    // Set before the connection is handed over, so its addresses are already known if the server
    // asks during HandleNewConn.
    if (fake != nullptr) fake->SetConnInfo(d.conn_id, info);
    network::ProtocolServer::HandleNewConn(d.conn_id, nullptr, 0, nullptr);
  }
}

}  // namespace zelbo::tolm::kv::qn::test
