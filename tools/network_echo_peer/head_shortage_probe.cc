// head_shortage_probe: how long a protocol client waits for the outcome of
// a request that reaches a server with no idle reply head, over kernel TCP
// on loopback, against network_echo_peer --role server --hold-heads K:MS.
// Each case starts a peer, times 1000 round trips one at a time (the
// baseline, heads idle), sends the peer's "hold" request (its worker keeps
// K idle heads for MS ms) and then a burst of requests at once, and prints,
// per outcome, how many and the p50 and largest time from send to outcome:
//
//   no head idle    K = 0, 16 requests: they wait for the heads held
//   heads scarce    K = the 16 heads kept for answers, 300 requests: they are
//                   served as heads come back, those past the waiting bound
//                   answered "try again"
//   past the bound  K = 0, 300 requests: 256 wait; the rest find no head even
//                   for an answer and are dropped, ended by the time-out
//
// The dropped ones show what every request of the bursts met before the
// server kept waiting requests: the client's time-out (1 s here, 5 s by
// default). Log level info (probe and peers).
//
//   head_shortage_probe [--hold-ms MS]   (default 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_server.h"
#include "peer_process.h"
#include "tolm_log/tolm_log.h"

namespace net = zelbo::tolm::network;
using Clock = std::chrono::steady_clock;

namespace {

struct Outcome {
  int err = 0;
  double us = 0;
};

std::vector<Clock::time_point> g_sent_at;
std::vector<Outcome> g_outcomes;

class Recorder : public net::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 2; }
  void MsgDispatch(net::Controller* cntl, const iovec*, void* ctx) override {
    const auto i = reinterpret_cast<uintptr_t>(ctx);
    g_outcomes.push_back(
        {cntl->ErrorCode(), std::chrono::duration<double, std::micro>(Clock::now() - g_sent_at[i]).count()});
  }
};

// Sends `n` requests carrying `payload` with at most `window` in flight and
// polls until each has its outcome (or 30 s pass); the outcomes.
std::vector<Outcome> Run(net::ProtocolClient* client, uint16_t sub, size_t n, size_t window,
                         const std::string& payload) {
  g_outcomes.clear();
  g_sent_at.assign(n, Clock::time_point());
  size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (g_outcomes.size() < n && Clock::now() < deadline) {
    while (sent < n && sent - g_outcomes.size() < window) {
      net::InnerMsg head;
      head.SetType(1);
      iovec iov{&head, sizeof(head)};
      zelbo::tolm::common::IOSlice data;
      data.append(payload);
      g_sent_at[sent] = Clock::now();
      if (!client->Send(0, 0, iov, data, reinterpret_cast<void*>(sent)).ok()) {
        g_outcomes.push_back({-1, 0});
      }
      ++sent;
    }
    net::PollCompletion(sub, 1, 0, 64);
  }
  return g_outcomes;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

const char* Name(int err) {
  switch (err) {
    case 0:
      return "served";
    case -12524:
      return "try again";
    case -11824:
      return "time-out";
    default:
      return "other error";
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int hold_ms = 100;
  if (argc == 3 && std::string(argv[1]) == "--hold-ms") hold_ms = std::atoi(argv[2]);
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  std::printf("log level: info (probe and peers); the peer's heads taken for %d ms\n", hold_ms);
  net::InitNetOption o = echo_peer::LoopbackNetOptions(echo_peer::kClientIp, 1);
  o.io_conn_timeout_s = 1;
  const int attached = echo_peer::AttachLoopbackClient(o, new Recorder);
  if (attached < 0) return 2;
  const auto sub = static_cast<uint16_t>(attached);

  const size_t past = net::ProtocolServer::kMaxWaitingPerConn + 44;
  const struct {
    const char* name;
    int64_t left;  // idle heads the peer keeps
    size_t burst;
  } cases[] = {
      {"no head idle", 0, 16},
      {"heads scarce", net::ProtocolServer::kRefusalHeads, past},
      {"past the bound", 0, past},
  };
  std::printf("%-16s %8s  %-12s %6s %12s %12s\n", "case", "requests", "outcome", "count", "p50(us)", "max(us)");
  int code = 0;
  const std::string payload(4096, 'p');
  for (const auto& c : cases) {
    echo_peer::PeerProcess peer;
    int port = 0;
    const std::string hold = std::to_string(c.left) + ":" + std::to_string(hold_ms);
    // Up to 20 s for the peer to listen: this worker keeps polling.
    const std::string why = echo_peer::PollingWhile(sub, [&] {
      return peer.StartAtFreePort(QN_ECHO_PEER_BIN, &port,
                                  {"--role", "server", "--hold-heads", hold, "--log-level", "info"});
    });
    if (!why.empty()) {
      std::printf("peer failed: %s\n", why.c_str());
      return 2;
    }
    auto client = std::make_unique<net::ProtocolClient>(sub);
    net::IoChannelOption opt{"SHARED", "kernel-tcp", ""};
    if (!client->Open(std::string(echo_peer::kPeerIp) + ":" + std::to_string(port), opt).ok()) {
      std::printf("open failed\n");
      return 2;
    }
    Run(client.get(), sub, 200, 1, payload);  // warm-up
    std::vector<double> base;
    for (const Outcome& r : Run(client.get(), sub, 1000, 1, payload)) base.push_back(r.us);
    std::printf("%-16s %8d  %-12s %6zu %12.1f %12.1f\n", c.name, 1000, "baseline", base.size(), Pct(base, 0.5),
                Pct(base, 1.0));
    Run(client.get(), sub, 1, 1, "hold");
    std::map<int, std::vector<double>> by;
    for (const Outcome& r : Run(client.get(), sub, c.burst, c.burst, payload)) by[r.err].push_back(r.us);
    for (const auto& [err, us] : by) {
      std::printf("%-16s %8zu  %-12s %6zu %12.1f %12.1f\n", c.name, c.burst, Name(err), us.size(), Pct(us, 0.5),
                  Pct(us, 1.0));
      if (err != 0 && err != -12524 && err != -11824) code = 1;
    }
    client.reset();
    peer.Stop();
  }
  std::printf("dropped (time-out) is what every request of the bursts met before the server kept waiting requests\n");
  zelbo::tolm::common::ioslice::remove_tls_block_chain();
  net::ThreadLocalClear();
  net::GlobalClear();
  return code;
}
