// qx_test_peer: one transport context in a process of its own, as one side
// of a connection between two processes.
//
//   qx_test_peer --role server --local IP --port PORT [--workers N] [--seconds S]
//   qx_test_peer --role opener --local IP --peer IP --port PORT [--workers N] [--seconds S]
//
// Both run N workers (default 2) on threads of their own over the kernel
// TCP transport's stand-in channels, and log the transport's lines on
// standard output. The server listens on IP:PORT, prints "listening" and
// runs until SIGTERM or S seconds (default 30) pass: exit code 0. The opener
// connects from IP to the peer and prints "status <n>" for every status it
// is told: exit code 0 once it is told 0 (available), 1 when S seconds pass
// first. Bad arguments or a failed start: exit code 2.
//
//   qx_test_peer --role echo --local IP --port PORT [--workers N] [--seconds S]
//   qx_test_peer --role plain-echo --local IP --port PORT [--size B] [--seconds S]
//
// echo runs the real kernel TCP transport and sends every message back to
// the sub-queue named in its header; plain-echo answers each B-byte message
// (default 4096) on a blocking socket, the baseline of the benchmark.
//
//   qx_test_peer --role echo ... --transport rc|xrc --fabric DIR [--mtu M]
//
// runs the echo over the RC or XRC transport instead, on a software verbs device
// with the GID of IP (active MTU M, a verbs value, default 5) that meets
// the other process's device through the sockets in DIR. --fail-modify-qp N
// makes the device's first N queue pair moves fail with EINVAL. --hold N
// --hold-ms M keeps the buffers of the first N messages echoed until none
// of them came for M ms (default 2000), on a domain under flow control,
// which turns the worker Red meanwhile.
//
//   qx_test_peer --role ping --local IP --peer IP --port PORT --transport rc|xrc --fabric DIR [--size B]
//                [--seconds S]
//
// pings the echo at the peer over the RC or XRC transport with B-byte
// messages, 16 in flight, until S seconds pass: "available" once the
// connection is, the counts at the end; exit code 0 when it ran.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/door.h"
#include "network/transport/softverbs/softverbs.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/rdma_peer.h"
#include "network/transport/testing/stub_transport.h"
#include "network/transport/transport.h"

namespace transport = zelbo::tolm::network::transport;

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_available{0};

void OnSignal(int) { g_stop.store(true); }

int OnStatus(void*, uint64_t handle, int status) {
  std::printf("status %d conn 0x%lx\n", status, static_cast<unsigned long>(handle));
  if (status == 0) {
    g_available.store(1);
  }
  return 0;
}

int OnAccept(uint64_t handle, void*, int, void*) {
  std::printf("accepted conn 0x%lx\n", static_cast<unsigned long>(handle));
  return transport::RegisterConnStatusCallback(handle, &OnStatus, nullptr);
}

struct Args {
  std::string role;
  std::string local;
  std::string peer;
  int port = 0;
  int workers = 2;
  int seconds = 30;
  int size = 4096;
  std::string transport = "posix";
  std::string fabric;
  int mtu = IBV_MTU_4096;
  int fail_modify_qp = 0;
  int hold = 0;
  int hold_ms = 2000;
};

bool Parse(int argc, char** argv, Args* a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--role") {
      a->role = v;
    } else if (k == "--local") {
      a->local = v;
    } else if (k == "--peer") {
      a->peer = v;
    } else if (k == "--port") {
      a->port = std::atoi(v.c_str());
    } else if (k == "--workers") {
      a->workers = std::atoi(v.c_str());
    } else if (k == "--size") {
      a->size = std::atoi(v.c_str());
    } else if (k == "--seconds") {
      a->seconds = std::atoi(v.c_str());
    } else if (k == "--transport") {
      a->transport = v;
    } else if (k == "--fabric") {
      a->fabric = v;
    } else if (k == "--mtu") {
      a->mtu = std::atoi(v.c_str());
    } else if (k == "--fail-modify-qp") {
      a->fail_modify_qp = std::atoi(v.c_str());
    } else if (k == "--hold") {
      a->hold = std::atoi(v.c_str());
    } else if (k == "--hold-ms") {
      a->hold_ms = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  bool server = a->role == "server" || a->role == "echo" || a->role == "plain-echo";
  bool rdma_role = a->role == "echo" || a->role == "ping";
  if (a->transport != "posix" && ((a->transport != "rc" && a->transport != "xrc") || !rdma_role || a->fabric.empty() ||
                                  a->mtu < 1 || a->mtu > IBV_MTU_4096)) {
    return false;
  }
  if (a->role == "ping" && (a->transport == "posix" || a->peer.empty() || a->size < 1)) {
    return false;
  }
  bool opener = (a->role == "opener" || a->role == "ping") && !a->peer.empty();
  return (server || opener) && !a->local.empty() && a->port > 0 && a->port < 65536 && a->workers >= 1 &&
         a->workers <= transport::kQxMaxWorkers && a->seconds > 0;
}

transport::EntityAddrT Addr(const std::string& ip, int port) {
  transport::EntityAddrT e;
  inet_pton(AF_INET, ip.c_str(), e.addr);
  e.port = htons(static_cast<uint16_t>(port));
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Args args;
  if (!Parse(argc, argv, &args)) {
    std::fprintf(stderr,
                 "usage: qx_test_peer --role server|opener|echo|plain-echo|ping --local IP [--peer IP] --port PORT "
                 "[--workers N] [--seconds S] [--transport posix|rc|xrc --fabric DIR [--mtu M] [--fail-modify-qp N]] "
                 "[--hold N [--hold-ms M]]\n");
    return 2;
  }
  signal(SIGTERM, &OnSignal);
  signal(SIGINT, &OnSignal);
  if (args.hold > 0) {
    qx_peer::SetPeerEchoHold(static_cast<uint32_t>(args.hold), args.hold_ms);
  }
  if (args.role == "ping") {
    if (qx_peer::StartRdmaFabric(args.local, args.fabric, static_cast<ibv_mtu>(args.mtu)) != 0) {
      std::printf("fabric failed\n");
      return 2;
    }
    qx_peer::SetPeerTransport(args.transport == "rc" ? transport::kQxTransportRc : transport::kQxTransportXrc);
    qx_peer::PingParams params;
    params.count = ~uint64_t{0};  // until the time is up
    params.size = static_cast<uint32_t>(args.size);
    params.seconds = args.seconds;
    params.after_available = [](uint64_t) { std::printf("available\n"); };
    qx_peer::PingResult r;
    int ret = qx_peer::RunPosixPing(args.local, args.peer, args.port, params, &r);
    std::printf("sent=%lu received=%lu errors=%lu\n", static_cast<unsigned long>(r.sent),
                static_cast<unsigned long>(r.received), static_cast<unsigned long>(r.errors));
    qx_peer::StopPosixPing(r.conn);
    qx_peer::StopRdmaFabric();
    return ret == 0 ? 0 : 2;
  }
  if (args.role == "echo" && args.transport != "posix") {
    if (qx_peer::StartRdmaFabric(args.local, args.fabric, static_cast<ibv_mtu>(args.mtu)) != 0) {
      std::printf("fabric failed\n");
      return 2;
    }
    if (args.fail_modify_qp > 0) {
      transport::softverbs::SoftVerbs::current()->FailModifyQp(EINVAL, args.fail_modify_qp);
    }
    qx_peer::SetPeerTransport(args.transport == "rc" ? transport::kQxTransportRc : transport::kQxTransportXrc);
    int code = qx_peer::RunPosixEcho(args.local, args.port, args.workers, args.seconds, &g_stop);
    qx_peer::StopRdmaFabric();
    return code;
  }
  if (args.role == "echo") {
    return qx_peer::RunPosixEcho(args.local, args.port, args.workers, args.seconds, &g_stop);
  }
  if (args.role == "plain-echo") {
    return qx_peer::RunPlainEcho(args.local, args.port, static_cast<uint32_t>(args.size), args.seconds);
  }
  bool server = args.role == "server";
  uint16_t service = server ? 2 : 1;

  transport::test::StubTransport stub;
  transport::InitOptions o;
  o.worker_num = static_cast<uint32_t>(args.workers);
  o.domain_num = 1;
  o.domain[0] = {0, 0, static_cast<uint8_t>(service), 64};
  o.transport = 1u << transport::kQxTransportPosix;
  o.ip_addr_num = 1;
  if (inet_pton(AF_INET, args.local.c_str(), o.ip_addr[0]) != 1) {
    return 2;
  }
  unsigned mask = transport::kQxOptWorkerNum | transport::kQxOptDomainNum | transport::kQxOptTransport |
                  transport::kQxOptIpAddrNum | transport::kQxOptIpAddr;
  int ret = transport::QxInit(&o, mask);
  if (ret != 0) {
    std::printf("init failed %d\n", ret);
    return 2;
  }

  // The workers poll their sub-queues until the end.
  std::atomic<int> ready{0};
  std::atomic<bool> workers_stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < args.workers; ++w) {
    workers.emplace_back([&, w] {
      transport::WorkerInitOptions wo{service};
      if (transport::QxWorkerInit(static_cast<uint16_t>(w), &wo) != 0) {
        ready.fetch_add(1000);
        return;
      }
      ready.fetch_add(1);
      while (!workers_stop.load()) {
        transport::PollCompletion(static_cast<uint16_t>(w), service, 0, 64);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      transport::QxWorkerExit(static_cast<uint16_t>(w));
    });
  }
  while (ready.load() < args.workers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.seconds);
  int code = 0;
  if (ready.load() != args.workers) {
    std::printf("worker init failed\n");
    code = 2;
  } else if (server) {
    transport::EntityAddrT a = Addr(args.local, args.port);
    ret = transport::StartServer(&a, args.workers, &OnAccept, nullptr);
    if (ret != 0) {
      std::printf("start server failed %d\n", ret);
      code = 2;
    } else {
      std::printf("listening\n");
      while (!g_stop.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      transport::StopServer(&a);
    }
  } else {
    transport::EntityAddrT a = Addr(args.peer, args.port);
    transport::ConnOptions opts{0, 1u << transport::kQxTransportPosix};
    uint64_t conn = transport::OpenConnection(&a, &opts, &OnStatus, nullptr);
    if (conn == 0) {
      std::printf("open failed\n");
      code = 2;
    } else {
      while (g_available.load() == 0 && !g_stop.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      code = g_available.load() != 0 ? 0 : 1;
      transport::CloseConnection(conn);
    }
  }
  workers_stop.store(true);
  for (std::thread& t : workers) {
    t.join();
  }
  transport::QxExit();
  std::printf("exit %d\n", code);
  return code;
}
