// The server's tests run over the real network message library (its
// protocol server and statistics dumps included) on the library's fake
// transport (network/testing/fake_transport.h), installed here, and over
// the real flow control and region I/O dispatcher of the data door: tests
// set their limits through Conf.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/protocol/protocol_server.h"
#include "network/testing/fake_transport.h"

namespace zelbo::tolm::kv::qn::test {

struct FakeNetwork {
  static FakeNetwork& Get();
  // Stops the library if the case left it started, deletes the registered
  // dispatchers, installs a fresh fake transport with a new record and puts
  // the settings below back to their defaults.
  void Reset();
  // Installs a fresh fake transport reporting into record(), unless one is
  // installed: the library's stop deletes it, and a start without one would
  // take the real transport, so a case calls it before each later start.
  // The fake takes any worker id (the cases start new threads, whose ids
  // are never reused) and logs "network.GlobalInit" and
  // "network.GlobalClear" in the CallLog as the transport starts and stops.
  network::test::FakeTransport* Install();
  // The installed fake; null once the library's stop deleted it.
  network::test::FakeTransport* transport();
  network::test::FakeTransportRecord& record() { return *record_; }
  // The installed fake's polls.
  std::vector<network::test::FakePoll> Polls();

  // The data-door server's starts as "a.b.c.d:port" with their worker
  // counts, refused ones too, and the transport's StopServer calls, over
  // every fake since the last Reset.
  std::vector<std::string> ServerStarts();
  std::vector<int> ServerStartWorkers();
  int ServerStops();
  // The transport's counting switches in call order (true: on).
  std::vector<bool> TransportPerf();
  // What the installed fake's statistics dumps write: the calling worker's
  // text and the global text.
  void SetWorkerStat(std::function<std::string()> text);
  void SetGlobalStat(std::string text);
  // Adopts these connections into the protocol server's set, as accepted
  // ones (their addresses answered by the fake).
  void AdoptServerConns(const std::vector<network::ConnDetail>& conns);

  std::mutex mu;
  std::string last_cpu_list;  // the CPU text the transport started with, copied during the call

 private:
  std::unique_ptr<network::test::FakeTransportRecord> record_ = std::make_unique<network::test::FakeTransportRecord>();
};

}  // namespace zelbo::tolm::kv::qn::test
