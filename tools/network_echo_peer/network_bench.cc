// network_bench: 4 KiB requests with 4 KiB replies through ProtocolClient
// over kernel TCP, with 1 and 16 requests in flight, against
// network_echo_peer in its two roles (the protocol server with an echo
// dispatcher, and bare replies written through the transport interface),
// and the same exchange over plain blocking loopback sockets (one
// connection and thread per request in flight), all in the same run.
// Prints messages/s, p50 and p99 of each; the protocol server's ratio is to
// the bare replies (what the server adds), the bare replies' to the plain
// sockets.
//
//   network_bench [--requests N]   (default 20000 per case)
//
// The bench and both peers log at the server's default level, info (the
// first line says so): at debug the library writes several lines per
// message, and the figures would measure the logging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/transport.h"
#include "peer_process.h"
#include "tolm_log/tolm_log.h"

namespace net = zelbo::tolm::network;
using Clock = std::chrono::steady_clock;

namespace {

// Payload size in bytes of each request and reply, shared by the library runs and the plain socket
// runs so their figures compare like with like; a library reply of another size counts as an
// error.
constexpr size_t kSize = 4096;

struct Result {
  double msgs_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Takes the samples by value because it sorts them. The rate counts samples, not requests asked
// for, so a run cut short is still rated on what ended. With 20000 samples p50 is the sorted
// element 10000 and p99 element 19800; with no samples all figures stay 0.
Result Summarise(std::vector<double> lat_us, double seconds) {
  Result r;
  if (lat_us.empty() || seconds <= 0) return r;
  std::sort(lat_us.begin(), lat_us.end());
  r.msgs_per_s = static_cast<double>(lat_us.size()) / seconds;
  r.p50_us = lat_us[lat_us.size() / 2];
  r.p99_us = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
  return r;
}

// ---- through the protocol client

std::vector<Clock::time_point>* g_sent_at = nullptr;
// RunClient points this at its own vector at the start of a run, which is how the dispatcher finds
// the run it belongs to.
std::vector<double>* g_lat = nullptr;
// Requests ended in the current run, by a reply, an error or a refused send; sent minus this is
// the number in flight.
uint64_t g_done = 0;
// Not reset by RunClient: main clears it once per window size, so it sums both library runs of
// that window and drops what the warm-up counted.
uint64_t g_errors = 0;

class BenchDispatcher : public net::Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 2; }
  void MsgDispatch(net::Controller* cntl, const iovec*, void* ctx) override {
    // The context is no address but the request's index cast to a pointer by RunClient: request 5
    // comes back as the value 5 and finds its send time in slot 5.
    const auto i = reinterpret_cast<uintptr_t>(ctx);
    // An errored reply still gets a latency sample and counts as done below, so the window keeps
    // moving.
    if (cntl->ErrorCode() != 0 || cntl->ResponseAttachment().size() != kSize) ++g_errors;
    g_lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - (*g_sent_at)[i]).count());
    ++g_done;
  }
};

// Closed loop: a new request goes out only when an earlier one has ended. With a window of 16 the
// first pass sends 16; if a poll then ends 3, the next pass sends 3 more.
Result RunClient(net::ProtocolClient* client, uint16_t sub, uint64_t total, uint64_t window) {
  std::vector<Clock::time_point> sent_at(total);
  std::vector<double> lat;
  lat.reserve(total);
  g_sent_at = &sent_at;
  g_lat = &lat;
  g_done = 0;
  const std::string payload(kSize, 'b');
  uint64_t sent = 0;
  const auto start = Clock::now();
  // Ends a run whose replies stop coming; the result then covers only the samples that arrived.
  const auto deadline = start + std::chrono::seconds(120);
  while (g_done < total && Clock::now() < deadline) {
    while (sent < total && sent - g_done < window) {
      net::InnerMsg head;
      head.SetType(1);
      iovec iov{&head, sizeof(head)};
      zelbo::tolm::common::IOSlice data;
      data.append(payload);
      // Stamped before Send, so the latency includes the cost of the send call itself.
      sent_at[sent] = Clock::now();
      if (!client->Send(0, 0, iov, data, reinterpret_cast<void*>(sent)).ok()) {
        ++g_errors;
        // A refused send is counted as ended here; otherwise it would hold a window slot and keep
        // g_done short of the total until the deadline. It leaves no latency sample.
        ++g_done;
      }
      ++sent;
    }
    net::PollCompletion(sub, 1, 0, 64);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return Summarise(lat, secs);
}

// ---- plain blocking sockets

Result RunPlain(uint64_t total, int conns) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, echo_peer::kPeerIp, &a.sin_addr);
  // Its own listener: bound at port 0, the port read back.
  socklen_t alen = sizeof(a);
  // The address has port 0, so the kernel picks one at bind, and getsockname writes it back into
  // a, where the client threads read it to connect.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, conns) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::printf("plain listen failed\n");
    ::close(lfd);
    return {};
  }
  // Stream sockets may move fewer bytes than asked, so this loops until all n are through: 1000
  // received of 4096 leaves 3096 for the next call. False means an error or, when receiving, that
  // the other end closed.
  auto full = [](int fd, char* p, size_t n, bool recv) {
    size_t done = 0;
    while (done < n) {
      const ssize_t k = recv ? ::recv(fd, p + done, n - done, 0) : ::send(fd, p + done, n - done, MSG_NOSIGNAL);
      if (k <= 0) return false;
      done += static_cast<size_t>(k);
    }
    return true;
  };
  std::vector<std::thread> servers;
  for (int i = 0; i < conns; ++i) {
    servers.emplace_back([&] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      // A client that failed to connect leaves one accept waiting; shutting the listener down
      // later makes it fail, so the join of the servers can finish.
      if (fd < 0) return;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::vector<char> buf(kSize);
      while (full(fd, buf.data(), kSize, true) && full(fd, buf.data(), kSize, false)) {
      }
      ::close(fd);
    });
  }
  // One vector per client thread, all created before the threads start, so they need no lock.
  std::vector<std::vector<double>> lats(static_cast<size_t>(conns));
  // Integer division: 1000 requests over 16 connections make 62 each, 992 in all. The rate uses
  // the samples taken, so the remainder does not distort it.
  const uint64_t each = total / static_cast<uint64_t>(conns);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < conns; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // outlives them through the joins below.
    clients.emplace_back([&, i] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, echo_peer::kClientIp, &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return;
      }
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::vector<char> buf(kSize, 'b');
      for (uint64_t k = 0; k < each; ++k) {
        const auto t0 = Clock::now();
        if (!full(fd, buf.data(), kSize, false) || !full(fd, buf.data(), kSize, true)) break;
        lats[static_cast<size_t>(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  // Clients are joined first: closing their sockets is what ends the echo loops of the server
  // threads.
  for (auto& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  for (auto& t : servers) t.join();
  std::vector<double> all;
  for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
  return Summarise(all, secs);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t total = 20000;
  if (argc == 3 && std::string(argv[1]) == "--requests") total = std::strtoull(argv[2], nullptr, 10);
  // At least 16, so that each of the 16 plain connections has a request to send.
  if (total < 16) total = 16;
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
  std::printf("log level: info (bench and peers)\n");

  // On an early return the destructors kill and reap whichever peer was started.
  echo_peer::PeerProcess bare_peer;
  echo_peer::PeerProcess server_peer;
  int bare_port = 0;
  std::string why = bare_peer.StartAtFreePort(QN_ECHO_PEER_BIN, &bare_port, {"--log-level", "info"});
  int server_port = 0;
  if (why.empty()) {
    why = server_peer.StartAtFreePort(QN_ECHO_PEER_BIN, &server_port, {"--role", "server", "--log-level", "info"});
  }
  if (!why.empty()) {
    std::printf("peer failed: %s\n", why.c_str());
    return 2;
  }
  const net::InitNetOption o = echo_peer::LoopbackNetOptions(echo_peer::kClientIp, 1);
  const int attached = echo_peer::AttachLoopbackClient(o, new BenchDispatcher);
  // AttachLoopbackClient has already printed the reason.
  if (attached < 0) return 2;
  const auto sub = static_cast<uint16_t>(attached);
  auto open = [&](int port) {
    auto c = std::make_unique<net::ProtocolClient>(sub);
    net::IoChannelOption opt{"SHARED", "kernel-tcp", ""};
    if (!c->Open(std::string(echo_peer::kPeerIp) + ":" + std::to_string(port), opt).ok()) c.reset();
    return c;
  };
  auto client = open(bare_port);
  auto server_client = open(server_port);
  if (!client || !server_client) {
    std::printf("open failed\n");
    return 2;
  }
  // Warm-up: connection set-up, pools.
  RunClient(client.get(), sub, 1000, 16);
  RunClient(server_client.get(), sub, 1000, 16);

  std::printf("%-34s %12s %10s %10s %10s  %s\n", "case", "msgs/s", "p50(us)", "p99(us)", "ratio", "ratio to");
  int code = 0;
  for (uint64_t window : {uint64_t{1}, uint64_t{16}}) {
    g_errors = 0;
    const std::string w = std::to_string(window);
    // The library runs go one after the other, since they share the dispatcher and its counters.
    const Result srv = RunClient(server_client.get(), sub, total, window);
    const Result c = RunClient(client.get(), sub, total, window);
    // On threads of its own: this one keeps polling meanwhile.
    const Result p = echo_peer::PollingWhile(sub, [&] { return RunPlain(total, static_cast<int>(window)); });
    // 0 when the baseline has no throughput, which avoids a division by zero.
    auto ratio = [](const Result& a, const Result& b) { return b.msgs_per_s > 0 ? a.msgs_per_s / b.msgs_per_s : 0; };
    std::printf("%-34s %12.0f %10.1f %10.1f %10.3f  %s\n", ("protocol server, " + w + " in flight").c_str(),
                srv.msgs_per_s, srv.p50_us, srv.p99_us, ratio(srv, c), "bare replies");
    std::printf("%-34s %12.0f %10.1f %10.1f %10.3f  %s\n", ("bare replies, " + w + " in flight").c_str(), c.msgs_per_s,
                c.p50_us, c.p99_us, ratio(c, p), "plain sockets");
    std::printf("%-34s %12.0f %10.1f %10.1f %10s\n", ("plain sockets, " + w + " conn(s)").c_str(), p.msgs_per_s,
                p.p50_us, p.p99_us, "1.000");
    if (g_errors != 0) {
      std::printf("errors: %lu\n", static_cast<unsigned long>(g_errors));
      code = 1;
    }
  }
  // Both clients go before the library state they were opened on.
  server_client.reset();
  client.reset();
  zelbo::tolm::common::ioslice::remove_tls_block_chain();
  net::ThreadLocalClear();
  net::GlobalClear();
  server_peer.Stop();
  bare_peer.Stop();
  return code;
}
