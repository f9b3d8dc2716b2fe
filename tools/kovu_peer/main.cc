// kovu_peer: one process of the user-space TCP transport over DPDK on
// virtual devices, as one side of a two-process test or benchmark.
//
//   kovu_peer --eal "<framework arguments>" --conf-dir DIR --stack-ip A <role> ...
//
// The framework starts with the given arguments (its first lcore runs the
// worker), the buffer allocator takes memory files with its area file in
// DIR, and the stack reads DIR/wytcp.conf and DIR/port.conf; A is the
// stack's address on the link, the transport's one device. Roles:
//
//   --role echo --ctrl IP --port P [--seconds S]
//       the transport (user-space TCP only) serves
//       on the control address IP:P and echoes every message; prints
//       "listening", ends on SIGTERM or after S seconds.
//   --role ping --ctrl IP --port P [--count N] [--size B] [--in-flight K]
//       opens a connection to IP:P over the user-space transport and sends
//       N messages of B bytes, K at a time; prints
//       "kovu pingpong: sent=<n> received=<n> errors=<n> returned=<n> done=<n>
//       msgs_per_s=<r> flows=<n>".
//   --role stack-echo --port P [--size B] [--seconds S]
//       the stack's own sockets: echoes B-byte messages on A:P.
//   --role stack-ping --peer IP --port P [--count N] [--size B] [--in-flight K]
//       B-byte requests and their echoes over the stack's sockets, windows
//       of K sent before their echoes are read;
//       prints "stack pingpong: count=<n> msgs_per_s=<r>".
//   --role kernel-echo --ctrl IP --port P [--seconds S]
//   --role kernel-ping --ctrl IP --port P [--local IP] [--count N] [--size B] [--in-flight K]
//       echo and ping over the kernel TCP transport instead (no framework,
//       no --eal, --conf-dir or --stack-ip), the baseline of the user-space
//       one; the ping connects from --local (default 127.0.0.1) and prints
//       "kernel pingpong: ..." as the user-space ping does.
//
// Both pings also print cpu_s=<process CPU seconds from the connection's
// start to the last reply, every thread counted> and
// round_trips_per_cpu_s=<received / cpu_s>: a busy-polling worker's share
// of a shared core is counted, not the wall time.
//
// --link-wait-ms N bounds the stack start's wait for its link (the stack's
// own 9 s when not given): a memif server's link comes up only once its
// peer connects, after the server listens.
//
// Exit status 0, 1 when the run failed, 2 for bad arguments or start-up.
#include <arpa/inet.h>
#include <rte_eal.h>
#include <rte_lcore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/kovu_tcp_transport/kovu_tcp_transport.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/transport.h"
#include "network/ustk/base/sock.h"
#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/driver_guard.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/socket/eventpoll.h"
#include "network/ustk/wybuf/wybuf.h"

namespace transport = zelbo::tolm::network::transport;
namespace ustk = zelbo::tolm::network::ustk;

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

struct Args {
  std::string eal;
  std::string conf_dir;
  std::string stack_ip;
  std::string role;
  std::string ctrl = "127.0.0.2";
  std::string peer;
  std::string local = "127.0.0.1";
  int port = 0;
  int seconds = 60;
  uint64_t count = 1000;
  uint32_t size = 4096;
  int in_flight = 16;
  int link_wait_ms = -1;  // the stack's own wait
};

bool Parse(int argc, char** argv, Args* a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--eal") {
      a->eal = v;
    } else if (k == "--conf-dir") {
      a->conf_dir = v;
    } else if (k == "--stack-ip") {
      a->stack_ip = v;
    } else if (k == "--role") {
      a->role = v;
    } else if (k == "--ctrl") {
      a->ctrl = v;
    } else if (k == "--peer") {
      a->peer = v;
    } else if (k == "--local") {
      a->local = v;
    } else if (k == "--port") {
      a->port = std::atoi(v.c_str());
    } else if (k == "--seconds") {
      a->seconds = std::atoi(v.c_str());
    } else if (k == "--count") {
      a->count = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--size") {
      a->size = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (k == "--in-flight") {
      a->in_flight = std::atoi(v.c_str());
    } else if (k == "--link-wait-ms") {
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || ms < 0 || ms > 600000) return false;
      a->link_wait_ms = static_cast<int>(ms);
    } else {
      return false;
    }
  }
  const bool kernel = a->role.rfind("kernel-", 0) == 0;
  return (argc % 2) == 1 && (kernel || (!a->eal.empty() && !a->conf_dir.empty() && !a->stack_ip.empty())) &&
         a->port > 0 && a->seconds > 0 && a->size > 0;
}

Args g_args;
std::string g_cpu_list;
std::string g_area_file;

// The stack's address is the transport's device; the framework runs
// already, and its first lcore is the core list.
void AddKovuOptions(transport::InitOptions* o, unsigned* mask) {
  inet_pton(AF_INET, g_args.stack_ip.c_str(), o->ip_addr[0]);
  // Only the user-space transport: the kernel one would listen on the
  // stack's address, which the kernel does not have.
  o->transport = static_cast<uint8_t>(1u << transport::kQxTransportKovu);
  o->kovu_opt = 0;
  o->cpu = g_cpu_list.c_str();
  *mask |= transport::kQxOptKovuCoreMask | transport::kQxOptKovuDpdkInit;
  transport::qx_install_kovu_tcp_transport();
}

int WybufFromFiles(uint64_t) {
  ustk::wybuf_options w;
  w.total = ustk::kWybufGiB;
  w.areas = ustk::WybufAreaSource::kMemfd;
  w.addresses = ustk::WybufAddressSource::kIdentity;
  w.area_file = g_area_file.c_str();
  return ustk::wytcp_wybuf_init_with(w);
}

// ---- The stack's own sockets, for the baseline ----

struct Stack {
  ustk::net_impl* impl = nullptr;
  void* ctx = nullptr;
};

bool StartStack(Stack* s) {
  ustk::ustk_init_params params{};
  params.conf_dir = g_args.conf_dir.c_str();
  CPU_ZERO(&params.cpus);
  CPU_SET(rte_lcore_id(), &params.cpus);
  s->impl = ustk::sock_library_init("wytcp", &params);
  if (s->impl == nullptr) {
    return false;
  }
  s->ctx = ustk::create_sock_context(s->impl, static_cast<int>(rte_lcore_id()));
  return s->ctx != nullptr;
}

void StopStack(Stack* s) {
  if (s->ctx != nullptr) {
    for (int i = 0; i < 100000 && ustk::check_sock_res_leak(s->impl, s->ctx) != 0; ++i) {
      ustk::sock_run_stack(s->impl, s->ctx);
    }
    ustk::destroy_sock_context(s->impl, s->ctx);
  }
  if (s->impl != nullptr) {
    ustk::sock_library_fini(s->impl);
  }
}

// Moves `len` bytes in or out, running the stack meanwhile; false on error
// or time-out.
bool Move(Stack* st, ustk::sock* s, uint8_t* buf, size_t len, bool out, std::chrono::steady_clock::time_point end) {
  size_t done = 0;
  while (done < len) {
    ustk::sock_run_stack(st->impl, st->ctx);
    ssize_t n = out ? ustk::sock_send(s, buf + done, len - done) : ustk::sock_recv(s, buf + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if ((n < 0 && errno != EAGAIN) || n == 0 || g_stop.load() || std::chrono::steady_clock::now() > end) {
      return false;
    }
  }
  return true;
}

int StackEcho() {
  Stack st;
  if (!StartStack(&st)) {
    std::printf("stack start failed\n");
    return 2;
  }
  ustk::sock* l = ustk::sock_listen(st.impl, g_args.stack_ip.c_str(), static_cast<uint16_t>(g_args.port), st.ctx);
  if (l == nullptr) {
    std::printf("stack listen failed\n");
    StopStack(&st);
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_args.seconds);
  std::vector<uint8_t> buf(g_args.size);
  while (!g_stop.load() && std::chrono::steady_clock::now() < end) {
    ustk::sock_run_stack(st.impl, st.ctx);
    ustk::sock* c = ustk::sock_accept(l);
    if (c == nullptr) {
      continue;
    }
    while (Move(&st, c, buf.data(), buf.size(), false, end) && Move(&st, c, buf.data(), buf.size(), true, end)) {
    }
    ustk::sock_close(c);
  }
  ustk::sock_close(l);
  StopStack(&st);
  return 0;
}

int StackPing() {
  Stack st;
  if (!StartStack(&st)) {
    std::printf("stack start failed\n");
    return 2;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(g_args.seconds);
  ustk::sock* c = nullptr;
  // The echo may not listen yet: connects are tried again.
  while (c == nullptr && std::chrono::steady_clock::now() < end) {
    c = ustk::sock_connect(st.impl, g_args.peer.c_str(), static_cast<uint16_t>(g_args.port), nullptr, st.ctx);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (c != nullptr && !ustk::sock_is_connected(c) && std::chrono::steady_clock::now() < give_up) {
      ustk::sock_run_stack(st.impl, st.ctx);
    }
    if (c != nullptr && !ustk::sock_is_connected(c)) {
      ustk::sock_close(c);
      c = nullptr;
    }
  }
  int rc = 1;
  if (c != nullptr) {
    std::vector<uint8_t> buf(g_args.size, 0x5a);
    uint64_t n = 0;
    bool ok = true;
    auto t0 = std::chrono::steady_clock::now();
    // Windows of `in_flight` requests: all sent, then all echoes read.
    while (n < g_args.count && ok) {
      uint64_t w = std::min<uint64_t>(static_cast<uint64_t>(std::max(1, g_args.in_flight)), g_args.count - n);
      for (uint64_t i = 0; i < w && ok; ++i) {
        ok = Move(&st, c, buf.data(), buf.size(), true, end);
      }
      for (uint64_t i = 0; i < w && ok; ++i) {
        ok = Move(&st, c, buf.data(), buf.size(), false, end);
        n += ok ? 1 : 0;
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stack pingpong: count=%llu msgs_per_s=%.0f\n", static_cast<unsigned long long>(n),
                secs > 0 ? static_cast<double>(n) / secs : 0.0);
    rc = n == g_args.count ? 0 : 1;
    ustk::sock_close(c);
  } else {
    std::printf("stack connect failed\n");
  }
  StopStack(&st);
  return rc;
}

// ---- The transport ----

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double g_cpu_at_start = 0;
void NoteCpuAtStart(uint64_t) { g_cpu_at_start = ProcessCpuSeconds(); }

// The ping over the transport installed (user-space or kernel), from `local`.
int Ping(const char* label, const std::string& local, int priv_slot) {
  qx_peer::PingParams params;
  params.count = g_args.count;
  params.size = g_args.size;
  params.in_flight = g_args.in_flight;
  params.seconds = g_args.seconds;
  params.after_available = &NoteCpuAtStart;
  qx_peer::PingResult r;
  if (qx_peer::RunPosixPing(local, g_args.ctrl, g_args.port, params, &r) != 0) {
    std::printf("ping start failed\n");
    return 2;
  }
  const double cpu = ProcessCpuSeconds() - g_cpu_at_start;
  transport::qx_ctx* ctx = transport::get_qx_ctx();
  auto* p = static_cast<transport::TcpWrkPriv_t*>(ctx->workers[0].priv[priv_slot]);
  std::printf(
      "%s pingpong: sent=%llu received=%llu errors=%llu returned=%llu done=%llu msgs_per_s=%.0f flows=%u "
      "writes=%llu cpu_s=%.3f round_trips_per_cpu_s=%.0f\n",
      label, static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received),
      static_cast<unsigned long long>(r.errors), static_cast<unsigned long long>(r.returned),
      static_cast<unsigned long long>(r.done), r.seconds > 0 ? static_cast<double>(r.received) / r.seconds : 0,
      p != nullptr ? p->tcp_flow_cnt.load() : 0u,
      p != nullptr ? static_cast<unsigned long long>(p->tx_write_cnt.load()) : 0ull, cpu,
      cpu > 0 ? static_cast<double>(r.received) / cpu : 0);
  std::fflush(stdout);
  qx_peer::StopPosixPing(r.conn);
  return r.sent == g_args.count && r.received == g_args.count && r.errors == 0 ? 0 : 1;
}

int KernelRole() {
  if (g_args.role == "kernel-echo") {
    return qx_peer::RunPosixEcho(g_args.ctrl, g_args.port, 1, g_args.seconds, &g_stop);
  }
  if (g_args.role == "kernel-ping") {
    return Ping("kernel", g_args.local, transport::kQxPrivKernelTcp);
  }
  std::fprintf(stderr, "unknown role %s\n", g_args.role.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!Parse(argc, argv, &g_args)) {
    std::fprintf(stderr, "usage: kovu_peer --eal ARGS --conf-dir DIR --stack-ip A --role R --port P ...\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (g_args.role.rfind("kernel-", 0) == 0) {
    const int rc = KernelRole();
    std::fflush(stdout);
    return rc;
  }
  if (g_args.link_wait_ms >= 0) ustk::dpdk_module_set_link_wait_ms(g_args.link_wait_ms);
  std::vector<std::string> words{"kovu_peer"};
  std::istringstream in(g_args.eal);
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  std::vector<char*> eal_argv;
  for (std::string& w : words) {
    eal_argv.push_back(w.data());
  }
  if (rte_eal_init(static_cast<int>(eal_argv.size()), eal_argv.data()) < 0) {
    std::printf("framework start failed\n");
    return 2;
  }
  const std::string run_dir = rte_eal_get_runtime_dir();
  g_cpu_list = "[" + std::to_string(rte_lcore_id()) + "]";
  g_area_file = g_args.conf_dir + "/wybuf_conf";
  int rc = 2;
  if (g_args.role == "stack-echo" || g_args.role == "stack-ping") {
    if (WybufFromFiles(0) != 0 || ustk::wytcp_wybuf_post_init(nullptr) != 0) {
      std::printf("packet memory failed\n");
    } else {
      rc = g_args.role == "stack-echo" ? StackEcho() : StackPing();
    }
  } else if (g_args.role == "echo" || g_args.role == "ping") {
    transport::KovuPlatform platform;
    platform.wybuf_init = &WybufFromFiles;
    transport::KovuSetPlatform(&platform);
    transport::KovuSetConfDir(g_args.conf_dir.c_str());
    qx_peer::SetPeerTransport(transport::kQxTransportKovu);
    qx_peer::SetPeerInitHook(&AddKovuOptions);
    if (g_args.role == "echo") {
      rc = qx_peer::RunPosixEcho(g_args.ctrl, g_args.port, 1, g_args.seconds, &g_stop);
    } else {
      rc = Ping("kovu", g_args.stack_ip, transport::kQxPrivKovuTcp);
    }
  } else {
    std::fprintf(stderr, "unknown role %s\n", g_args.role.c_str());
  }
  std::fflush(stdout);
  ustk::DropDriverCallbacks();
  rte_eal_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(run_dir, ec);
  return rc;
}
