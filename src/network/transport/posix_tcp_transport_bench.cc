// The kernel TCP transport against plain blocking sockets, measured in the
// same run on 127.0.0.1 -> 127.0.0.2 with the peer in a second process.
//
// BM_PosixTcpEcho4K/in_flight:N sends 20,000 messages of 4 KiB, keeping N in
// flight, to a qx_test_peer echo over the transport; then the same count
// and window over one blocking TCP socket to a qx_test_peer plain-echo
// (send/recv of 4 KiB). msgs_per_s, p50_us and p99_us are the transport's
// figures (round trips), plain_* the socket's, ratio the transport's rate
// over the socket's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"

namespace zelbo::tolm::network::transport {
namespace posix_tcp_bench {

constexpr uint64_t kCount = 20000;
constexpr uint32_t kSize = 4096;

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  return qx_peer::SpawnTestPeer(QX_TEST_PEER_BIN, args, out);
}

bool WaitListening(const std::string& out) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (qx_peer::ReadFileText(out).find("listening") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A peer of `role` on 127.0.0.2; its pid and port, or -1.
pid_t StartPeer(const char* role, uint16_t* port) {
  std::string out = std::string("/tmp/qx-bench-") + role + "-" + std::to_string(::getpid()) + ".out";
  for (int tries = 0; tries < 5; ++tries) {
    *port = test::PickFreePort("127.0.0.2");
    pid_t pid =
        Spawn({"--role", role, "--local", "127.0.0.2", "--port", std::to_string(*port), "--seconds", "60"}, out);
    if (pid > 0 && WaitListening(out)) {
      ::unlink(out.c_str());
      return pid;
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ::unlink(out.c_str());
  return -1;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Figures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
};

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) {
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) {
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Windows of `in_flight` messages: all sent, then all received back.
bool PlainEcho(uint16_t port, int in_flight, Figures* f) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return false;
  }
  std::vector<uint8_t> buf(kSize, 0x5a);
  std::vector<double> rtt;
  rtt.reserve(kCount);
  auto t0 = Clock::now();
  bool ok = true;
  for (uint64_t done = 0; done < kCount && ok;) {
    uint64_t w = std::min<uint64_t>(static_cast<uint64_t>(in_flight), kCount - done);
    auto start = Clock::now();
    for (uint64_t i = 0; i < w && ok; ++i) {
      ok = SendAll(fd, buf.data(), kSize);
    }
    for (uint64_t i = 0; i < w && ok; ++i) {
      ok = RecvAll(fd, buf.data(), kSize);
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    done += w;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  std::sort(rtt.begin(), rtt.end());
  if (!ok || rtt.empty()) {
    return false;
  }
  f->rate = static_cast<double>(kCount) / s;
  f->p50 = rtt[rtt.size() / 2];
  f->p99 = rtt[rtt.size() * 99 / 100];
  return true;
}

void BM_PosixTcpEcho4K(benchmark::State& state) {
  int in_flight = static_cast<int>(state.range(0));
  Figures qx;
  Figures plain;
  for (auto _ : state) {
    uint16_t port = 0;
    pid_t echo = StartPeer("echo", &port);
    if (echo < 0) {
      state.SkipWithError("no echo peer");
      return;
    }
    qx_peer::PingParams params;
    params.count = kCount;
    params.size = kSize;
    params.in_flight = in_flight;
    params.seconds = 60;
    qx_peer::PingResult r;
    int ret = qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", port, params, &r);
    qx_peer::StopPosixPing(r.conn);
    Stop(echo);
    if (ret != 0 || r.received != kCount || r.errors != 0) {
      state.SkipWithError("transport ping failed");
      return;
    }
    qx = {static_cast<double>(r.received) / r.seconds, r.p50_us, r.p99_us};
    pid_t plain_echo = StartPeer("plain-echo", &port);
    if (plain_echo < 0) {
      state.SkipWithError("no plain echo peer");
      return;
    }
    bool ok = PlainEcho(port, in_flight, &plain);
    Stop(plain_echo);
    if (!ok) {
      state.SkipWithError("plain echo failed");
      return;
    }
  }
  state.counters["msgs_per_s"] = qx.rate;
  state.counters["p50_us"] = qx.p50;
  state.counters["p99_us"] = qx.p99;
  state.counters["plain_msgs_per_s"] = plain.rate;
  state.counters["plain_p50_us"] = plain.p50;
  state.counters["plain_p99_us"] = plain.p99;
  state.counters["ratio"] = plain.rate > 0 ? qx.rate / plain.rate : 0;
}
BENCHMARK(BM_PosixTcpEcho4K)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace posix_tcp_bench
}  // namespace zelbo::tolm::network::transport
