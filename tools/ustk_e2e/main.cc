// Runs the user-space stack in a process of its own for end-to-end tests,
// or the same traffic over kernel sockets:
//
//   ustk_e2e --eal "<framework arguments>" --conf-dir <dir> [--ready-file <file>]
//            [--wait-file <file>] [--seconds <n>] [--loop-port] [--linger]
//            [--link-wait-ms <n>] <mode>
//   ustk_e2e [--seconds <n>] kpeer server|client ...
//
// Modes:
//   idle                      the stack's loop only (ARP, ICMP, neighbour sync)
//   server --ip A --port P --echo|--sink [--verify]
//   client --connect A:P --bytes N [--verify] [--conns K] [--read-delay ms]
//          [--zc] [--rr] [--idle-seconds s]
//   loop --ip A --port P --bytes N [--verify] [--conns K] [--zc] [--rr]
//                             an echo server and its client on one stack,
//                             over the ring port "net_ring_loop", which
//                             loops back what it sends (one lcore;
//                             --loop-port gives other modes that port)
//   kpeer server --listen A:P --echo|--sink [--verify]
//   kpeer client --connect A:P --bytes N ...     kernel sockets, no framework
//
// The stack is reached only through the socket layer ("wytcp"), as the
// transport reaches it. Traffic is a counter stream checked with CRC-32C.
// The last line is "PASS bytes=<n> flows=<n> retransmits=<n>" (flows and
// retransmits read from the stack once TIME_WAIT is over) or "FAIL
// <reason>"; exit status 0 or 1. Once the stack runs, the ready file is
// written whole: a line "port <id> <mac> <ip>" per port. The configuration
// directory is the test's, one per instance; the allocator's area file
// goes there too. SIGTERM or SIGINT end a server cleanly. With --linger the
// process, once done, stops its stack's loop, prints "lingering" and keeps
// its port until SIGTERM or SIGINT (at most --seconds): a memif peer that
// leaves meanwhile finds no receive running (the driver unmaps the rings
// of a peer that went, also under a receive in progress). --link-wait-ms
// bounds the start's wait for the ports' links (the stack's own 9 s when
// not given): a memif server's link comes up only once its peer connects,
// which it does after the server listens, so that wait never ends early.
#include <arpa/inet.h>
#include <rte_eal.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_ring.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_io.h"
#include "network/ustk/base/log.h"
#include "network/ustk/base/sock.h"
#include "network/ustk/config.h"
#include "network/ustk/core.h"
#include "network/ustk/cores.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/driver_guard.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/socket/eventpoll.h"
#include "network/ustk/wybuf/wybuf.h"

namespace {

namespace ustk = zelbo::tolm::network::ustk;
using ustk_e2e::Conn;
using ustk_e2e::Net;
using ustk_e2e::Traffic;

struct Options {
  std::string eal;
  std::string conf_dir;
  std::string ready_file;
  std::string wait_file;  // the mode starts once it exists
  int seconds = 60;
  int link_wait_ms = -1;  // the stack's own wait
  std::string mode;
  std::string role;  // kpeer: server or client
  std::string ip;
  uint16_t port = 0;
  bool zc = false;
  bool loop_port = false;  // the stack's port is the looping ring port
  bool linger = false;
  Traffic traffic;
};

// Set by the signal handler, read by every stack core.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnSignal(int) { g_stop.store(true); }

// Once done: the loop no longer turns, the port stays until told.
void Linger(int seconds) {
  printf("lingering\n");
  fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Usage(const char* message) {
  printf("FAIL %s\n", message);
  fprintf(stderr,
          "usage: ustk_e2e --eal \"<framework arguments>\" --conf-dir <dir> [--ready-file <file>] [--seconds <n>] "
          "[--link-wait-ms <n>] idle | server --ip A --port P --echo|--sink | client --connect A:P --bytes N "
          "[--verify] [--conns K] "
          "[--read-delay ms] [--zc] [--rr] | loop --ip A --port P --bytes N ...\n"
          "       ustk_e2e kpeer server --listen A:P --echo|--sink | kpeer client --connect A:P --bytes N ...\n");
  return 2;
}

bool Parse(int argc, char** argv, Options* o) {
  std::vector<std::string> modes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--eal") {
      if (!value(&o->eal)) return false;
    } else if (arg == "--conf-dir") {
      if (!value(&o->conf_dir)) return false;
    } else if (arg == "--ready-file") {
      if (!value(&o->ready_file)) return false;
    } else if (arg == "--wait-file") {
      if (!value(&o->wait_file)) return false;
    } else if (arg == "--seconds") {
      if (!value(&v)) return false;
      o->seconds = atoi(v.c_str());
    } else if (arg == "--link-wait-ms") {
      if (!value(&v)) return false;
      char* end = nullptr;
      const long ms = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || ms < 0 || ms > 600000) return false;
      o->link_wait_ms = static_cast<int>(ms);
    } else if (arg == "--idle-seconds") {
      if (!value(&v)) return false;
      o->traffic.idle_seconds = atoi(v.c_str());
    } else if (arg == "--ip") {
      if (!value(&o->ip)) return false;
    } else if (arg == "--port") {
      if (!value(&v)) return false;
      o->port = static_cast<uint16_t>(atoi(v.c_str()));
    } else if (arg == "--connect" || arg == "--listen") {
      if (!value(&v) || !ustk_e2e::ParseHostPort(v, &o->ip, &o->port)) return false;
    } else if (arg == "--bytes") {
      if (!value(&v) || !ustk_e2e::ParseSize(v, &o->traffic.bytes)) return false;
    } else if (arg == "--conns") {
      if (!value(&v)) return false;
      o->traffic.conns = atoi(v.c_str());
    } else if (arg == "--read-delay") {
      if (!value(&v)) return false;
      o->traffic.read_delay_ms = atoi(v.c_str());
    } else if (arg == "--echo") {
      o->traffic.echo = true;
    } else if (arg == "--sink") {
      o->traffic.echo = false;
    } else if (arg == "--verify") {
      o->traffic.verify = true;
    } else if (arg == "--zc") {
      o->zc = true;
    } else if (arg == "--loop-port") {
      o->loop_port = true;
    } else if (arg == "--linger") {
      o->linger = true;
    } else if (arg == "--rr") {
      o->traffic.rr = true;
    } else if (arg[0] != '-') {
      modes.push_back(arg);
    } else {
      return false;
    }
  }
  if (modes.empty()) return false;
  o->mode = modes[0];
  if (o->mode == "kpeer") {
    if (modes.size() != 2 || (modes[1] != "server" && modes[1] != "client")) return false;
    o->role = modes[1];
  } else if (modes.size() != 1) {
    return false;
  }
  o->traffic.seconds = o->seconds;
  if (o->seconds <= 0 || o->traffic.conns <= 0) return false;
  const std::string& role = o->mode == "kpeer" ? o->role : o->mode;
  if (role == "client" && (o->ip.empty() || o->port == 0 || o->traffic.bytes == 0)) return false;
  if (role == "server" && (o->ip.empty() || o->port == 0)) return false;
  if (role == "loop" && (o->ip.empty() || o->port == 0 || o->traffic.bytes == 0)) return false;
  if (o->mode == "kpeer") return true;
  if (o->mode != "idle" && o->mode != "server" && o->mode != "client" && o->mode != "loop") return false;
  if (o->mode == "loop") o->loop_port = true;
  return !o->eal.empty() && !o->conf_dir.empty();
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Written under another name first, so that a reader sees all of it.
bool WriteReadyFile(const std::string& path) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    for (int i = 0; i < ustk::CONFIG.eth_nums; ++i) {
      const ustk::eth_entry& e = ustk::CONFIG.eths[i];
      char mac[18];
      snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", e.haddr[0], e.haddr[1], e.haddr[2], e.haddr[3],
               e.haddr[4], e.haddr[5]);
      const auto* ip = reinterpret_cast<const uint8_t*>(&e.ip_addr);
      out << "port " << e.ifindex << " " << mac << " " << unsigned{ip[0]} << "." << unsigned{ip[1]} << "."
          << unsigned{ip[2]} << "." << unsigned{ip[3]} << "\n";
    }
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// Zero-copy sends: each buffer comes back once through the release callback.
std::atomic<uint64_t> g_zc_sent{0};
std::atomic<uint64_t> g_zc_released{0};
void OnRelease(void*, void* buffer) {
  ++g_zc_released;
  ustk::wytcp_wybuf_free(buffer);
}

// A cable from a ring port's transmit ring back to its receive ring, for
// the loop mode: each frame is copied into a buffer of its own, in one
// segment, as a receiving adapter writes it, and the sender's buffer is
// freed (handing the sender's buffers over as they are would share them
// between the two ends, and the receiver keeps only its own pools'
// buffers). The port is "net_ring_loop" with the MAC
// 02:00:00:00:00:01; it moves frames when the stack's loop turns.
class LoopWire {
 public:
  bool Create() {
    tx_ = rte_ring_create("e2e_loop_tx", 4096, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    rx_ = rte_ring_create("e2e_loop_rx", 4096, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (tx_ == nullptr || rx_ == nullptr) return false;
    const int port = rte_eth_from_rings("net_ring_loop", &rx_, 1, &tx_, 1, SOCKET_ID_ANY);
    if (port < 0) return false;
    port_ = static_cast<uint16_t>(port);
    // Ring devices have no address of their own; the stack leaves out
    // ports without one.
    rte_ether_addr mac = {{0x02, 0, 0, 0, 0, 0x01}};
    return rte_eth_dev_mac_addr_add(static_cast<uint16_t>(port), &mac, 0) == 0;
  }
  void Move() {
    // The copies go where an adapter writes: the receive queue's buffers,
    // which the stack holds by reference.
    rte_mempool* pool = ustk::pktmbuf_rx_pool[port_][0];
    if (pool == nullptr) return;
    rte_mbuf* sent[32];
    const unsigned n = rte_ring_sc_dequeue_burst(tx_, reinterpret_cast<void**>(sent), 32, nullptr);
    for (unsigned i = 0; i < n; ++i) {
      rte_mbuf* copy = rte_pktmbuf_alloc(pool);
      const uint32_t len = rte_pktmbuf_pkt_len(sent[i]);
      char* to = copy != nullptr ? rte_pktmbuf_append(copy, static_cast<uint16_t>(len)) : nullptr;
      if (to != nullptr) {
        const void* from = rte_pktmbuf_read(sent[i], 0, len, to);
        if (from != to) memcpy(to, from, len);
      }
      rte_pktmbuf_free(sent[i]);
      if (to == nullptr || rte_ring_sp_enqueue(rx_, copy) != 0) {
        rte_pktmbuf_free(copy);
        ++dropped_;
      }
    }
  }
  uint64_t dropped() const { return dropped_; }

 private:
  rte_ring* tx_ = nullptr;
  rte_ring* rx_ = nullptr;
  uint16_t port_ = 0;
  uint64_t dropped_ = 0;
};
LoopWire* g_wire = nullptr;

class StackConn : public Conn {
 public:
  StackConn(ustk::sock* s, bool zc) : s_(s), zc_(zc) {}
  ~StackConn() override { Close(); }
  long Send(const uint8_t* data, size_t len) override {
    if (!zc_) return ustk::sock_send(s_, data, len);
    void* buf = ustk::wytcp_wybuf_malloc(static_cast<uint32_t>(len));
    if (buf == nullptr) {
      errno = EAGAIN;
      return -1;
    }
    memcpy(buf, data, len);
    const iovec iov{buf, len};
    const ssize_t n = ustk::sock_writev(s_, &iov, 1);
    if (n != 1) {
      ustk::wytcp_wybuf_free(buf);
      errno = EAGAIN;
      return -1;
    }
    ++g_zc_sent;
    return static_cast<long>(len);
  }
  long Recv(uint8_t* data, size_t len) override {
    if (!zc_set_) return ustk::sock_recv(s_, data, len, 0);
    // Zero-copy reads hand out whole segments; each goes back to the
    // allocator once copied.
    if (left_at_ == left_.size()) {
      left_.clear();
      left_at_ = 0;
      iovec iov[16] = {};
      const ssize_t n = ustk::sock_readv(s_, iov, 16);
      if (n <= 0) return -1;
      for (ssize_t i = 0; i < n; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        left_.insert(left_.end(), p, p + iov[i].iov_len);
        ustk::wytcp_wybuf_free(iov[i].iov_base);
      }
    }
    const size_t n = std::min(len, left_.size() - left_at_);
    memcpy(data, left_.data() + left_at_, n);
    left_at_ += n;
    return static_cast<long>(n);
  }
  int Connected() override {
    if (ustk::sock_is_connected(s_)) {
      if (zc_ && !zc_set_) {
        zc_set_ = true;
        if (ustk::sock_set_zerocopy(s_) != 0 || ustk::sock_set_cb(s_, 0, 0, OnRelease, nullptr) != 0) return -EINVAL;
      }
      return 1;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    const int saved = errno;
    errno = EINPROGRESS;
    if (s_->impl->getsockopt(s_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return -err;
    errno = saved;
    return 0;
  }
  void Flush() override {
    if (zc_set_) ustk::sock_writev(s_, nullptr, 0);
  }
  void Close() override {
    if (s_ != nullptr) ustk::sock_close(s_);
    s_ = nullptr;
  }
  ustk::sock* handle() const { return s_; }

 private:
  ustk::sock* s_;
  bool zc_;
  bool zc_set_ = false;
  std::vector<uint8_t> left_;
  size_t left_at_ = 0;
};

class StackNet : public Net {
 public:
  StackNet(ustk::net_impl* impl, ustk::ustk_context* ctx, bool zc) : impl_(impl), ctx_(ctx), zc_(zc) {}
  ~StackNet() override {
    if (group_ != nullptr) ustk::sock_group_close(group_);
    if (listener_ != nullptr) ustk::sock_close(listener_);
  }
  bool Listen(const std::string& ip, uint16_t port) override {
    listener_ = ustk::sock_listen(impl_, ip.c_str(), port, ctx_);
    if (listener_ == nullptr) return false;
    group_ = ustk::sock_group_create(impl_, ctx_);
    return group_ != nullptr && ustk::sock_group_add_sock(group_, listener_) == 0;
  }
  Conn* Accept() override {
    // The group tells when the listener has streams waiting.
    ustk::stack_epoll_event events[128];
    const int n = ustk::sock_group_impl_poll(group_, 128, events);
    bool ready = false;
    for (int i = 0; i < n; ++i) ready = ready || reinterpret_cast<ustk::sock*>(events[i].data) == listener_;
    if (!ready && !accept_more_) return nullptr;
    ustk::sock* s = ustk::sock_accept(listener_);
    accept_more_ = s != nullptr;
    return s != nullptr ? new StackConn(s, false) : nullptr;
  }
  Conn* Connect(const std::string& ip, uint16_t port) override {
    ustk::sock* s = ustk::sock_connect(impl_, ip.c_str(), port, nullptr, ctx_);
    return s != nullptr ? new StackConn(s, zc_) : nullptr;
  }
  void Pump() override {
    for (int i = 0; i < 8; ++i) {
      if (g_wire != nullptr) g_wire->Move();
      ustk::sock_run_stack(impl_, ctx_);
    }
  }
  void Drain(int* flows, uint64_t* retransmits) override {
    ustk::ustk_manager* core = ustk::g_ustk[ctx_->cpu];
    // TIME_WAIT is the configured tcp_timewait; 3 s more is a stuck stream.
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::milliseconds(ustk::CONFIG.tcp_timewait + 3000);
    while (core->flow_cnt > 0 && std::chrono::steady_clock::now() < end) Pump();
    printf(
        "drain_ms=%lld\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()));
    if (zc_) {
      while (g_zc_released.load() < g_zc_sent.load() && std::chrono::steady_clock::now() < end) Pump();
      printf("zc buffers_sent=%llu released=%llu\n", static_cast<unsigned long long>(g_zc_sent.load()),
             static_cast<unsigned long long>(g_zc_released.load()));
    }
    *flows = core->flow_cnt;
    *retransmits = core->retransmits;
    printf("loops=%llu\n", static_cast<unsigned long long>(core->loop_cnt));
  }
  uint64_t loops() const { return ustk::g_ustk[ctx_->cpu]->loop_cnt; }

 private:
  ustk::net_impl* impl_;
  ustk::ustk_context* ctx_;
  bool zc_;
  ustk::sock* listener_ = nullptr;
  ustk::sock_group* group_ = nullptr;
  bool accept_more_ = false;
};

int RunMode(const Options& o, Net* net, const Traffic& t) {
  if (o.mode == "server") return ustk_e2e::RunServer(net, o.ip, o.port, t, &g_stop);
  if (o.mode == "loop") return ustk_e2e::RunLoop(net, o.ip, o.port, t, &g_stop);
  return ustk_e2e::RunClient(net, o.ip, o.port, t, &g_stop);
}

// One stack core of several: its own context on its own lcore, its share
// of the connections, its summary.
struct CoreRun {
  const Options* o;
  ustk::net_impl* impl;
  int share;
  ustk_e2e::Summary summary;
  int rc;
};

int RunCore(void* arg) {
  auto* run = static_cast<CoreRun*>(arg);
  const Options& o = *run->o;
  auto* ctx = static_cast<ustk::ustk_context*>(ustk::create_sock_context(run->impl, static_cast<int>(rte_lcore_id())));
  if (ctx == nullptr) {
    printf("FAIL stack context on lcore %u\n", rte_lcore_id());
    run->rc = 1;
    return 0;
  }
  Traffic t = o.traffic;
  t.conns = run->share;
  t.summary = &run->summary;
  {
    StackNet net(run->impl, ctx, o.zc);
    run->rc = RunMode(o, &net, t);
  }
  ustk::destroy_sock_context(run->impl, ctx);
  return 0;
}

// Every lcore of the framework runs a stack core; the connections are
// shared out among them.
int RunCores(const Options& o, ustk::net_impl* impl) {
  std::vector<unsigned> lcores;
  unsigned lcore = 0;
  RTE_LCORE_FOREACH(lcore) lcores.push_back(lcore);
  const int n = static_cast<int>(lcores.size());
  std::vector<CoreRun> runs(lcores.size());
  for (int i = 0; i < n; ++i) {
    runs[i] = CoreRun{&o, impl, std::max(1, o.traffic.conns / n + (i < o.traffic.conns % n ? 1 : 0)), {}, 0};
  }
  // The main lcore's context first: it is the master core.
  std::vector<unsigned> started;
  for (int i = 0; i < n; ++i) {
    if (lcores[i] == rte_get_main_lcore()) continue;
    if (ustk::ustk_thread_launch_pinned(static_cast<int>(lcores[i]), RunCore, &runs[i]) == 0) {
      started.push_back(lcores[i]);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (lcores[i] == rte_get_main_lcore()) RunCore(&runs[i]);
  }
  for (unsigned l : started) ustk::ustk_thread_wait(static_cast<int>(l));
  ustk_e2e::Summary all;
  int rc = 0;
  for (int i = 0; i < n; ++i) {
    rc |= runs[i].rc;
    all.bytes += runs[i].summary.bytes;
    all.flows += runs[i].summary.flows;
    all.retransmits += runs[i].summary.retransmits;
    all.served += runs[i].summary.served;
  }
  if (rc != 0) {
    printf("FAIL on %d cores\n", n);
    return 1;
  }
  printf("PASS bytes=%llu flows=%d retransmits=%llu served=%llu cores=%d\n", static_cast<unsigned long long>(all.bytes),
         all.flows, static_cast<unsigned long long>(all.retransmits), static_cast<unsigned long long>(all.served), n);
  return 0;
}

int RunStack(const Options& o) {
  if (o.link_wait_ms >= 0) ustk::dpdk_module_set_link_wait_ms(o.link_wait_ms);
  ustk::ustk_init_params params{};
  params.conf_dir = o.conf_dir.c_str();
  CPU_ZERO(&params.cpus);
  unsigned lcore = 0;
  RTE_LCORE_FOREACH(lcore) CPU_SET(lcore, &params.cpus);
  if (rte_lcore_count() > 1) {
    if (o.mode == "idle" || o.mode == "loop") return Usage("idle and loop run on one lcore");
    ustk::net_impl* impl = ustk::sock_library_init("wytcp", &params);
    if (impl == nullptr) return Usage("stack start-up");
    const int rc = RunCores(o, impl);
    fflush(stdout);
    if (o.linger) Linger(o.seconds);
    ustk::sock_library_fini(impl);
    return rc;
  }
  ustk::net_impl* impl = ustk::sock_library_init("wytcp", &params);
  if (impl == nullptr) return Usage("stack start-up");
  auto* ctx = static_cast<ustk::ustk_context*>(ustk::create_sock_context(impl, static_cast<int>(rte_lcore_id())));
  if (ctx == nullptr) {
    ustk::sock_library_fini(impl);
    return Usage("stack context");
  }
  int rc = 0;
  if (!o.ready_file.empty() && !WriteReadyFile(o.ready_file)) {
    printf("FAIL ready file %s\n", o.ready_file.c_str());
    rc = 1;
  }
  if (rc == 0 && !o.wait_file.empty()) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    while (!g_stop && access(o.wait_file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 1000; ++i) ustk::sock_run_stack(impl, ctx);
    }
  }
  if (rc == 0) {
    if (o.mode == "idle") {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
      while (!g_stop && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 1000; ++i) ustk::sock_run_stack(impl, ctx);
      }
      printf("PASS idle\n");
    } else {
      auto net = std::make_unique<StackNet>(impl, ctx, o.zc);
      rc = RunMode(o, net.get(), o.traffic);
      if (rc != 0) {
        // The core still loops after a failure.
        const uint64_t before = net->loops();
        net->Pump();
        printf("loops=%llu after=%llu\n", static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(net->loops()));
        const ustk::ustk_manager* m = ustk::g_ustk[ctx->cpu];
        printf(
            "counters eth_in=%llu eth_out=%llu ipv4_in=%llu tcp_in=%llu tcp_out=%llu invalid_tcp_seq=%llu "
            "invalid_tcp_cksum=%llu invalid_ipv4_cksum=%llu no_dmac=%llu full_peer_win=%llu\n",
            static_cast<unsigned long long>(m->eth_in), static_cast<unsigned long long>(m->eth_out),
            static_cast<unsigned long long>(m->ipv4_in), static_cast<unsigned long long>(m->tcp_in),
            static_cast<unsigned long long>(m->tcp_out), static_cast<unsigned long long>(m->invalid_tcp_seq),
            static_cast<unsigned long long>(m->invalid_tcp_cksum),
            static_cast<unsigned long long>(m->invalid_ipv4_cksum), static_cast<unsigned long long>(m->no_dmac),
            static_cast<unsigned long long>(m->full_peer_win));
        if (g_wire != nullptr) printf("wire dropped=%llu\n", static_cast<unsigned long long>(g_wire->dropped()));
      }
    }
  }
  fflush(stdout);
  if (o.linger) Linger(o.seconds);
  ustk::destroy_sock_context(impl, ctx);
  ustk::sock_library_fini(impl);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (!Parse(argc, argv, &o)) return Usage("arguments");
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (o.mode == "kpeer") {
    std::unique_ptr<Net> net(ustk_e2e::NewKernelNet());
    return o.role == "server" ? ustk_e2e::RunServer(net.get(), o.ip, o.port, o.traffic, &g_stop)
                              : ustk_e2e::RunClient(net.get(), o.ip, o.port, o.traffic, &g_stop);
  }

  // The stack's lines up to this level also go to stderr.
  if (const char* level = getenv("USTK_E2E_PRINT_LEVEL")) ustk::ustk_log_set_print_level(atoi(level));
  if (const char* flag = getenv("USTK_E2E_LOG_FLAG")) ustk::ustk_log_set_flag(flag);
  std::vector<std::string> words = Words(o.eal);
  words.insert(words.begin(), "ustk_e2e");
  std::vector<char*> eal_argv;
  for (std::string& w : words) eal_argv.push_back(w.data());
  if (rte_eal_init(static_cast<int>(eal_argv.size()), eal_argv.data()) < 0) return Usage("framework start-up");
  const std::string run_dir = rte_eal_get_runtime_dir();
  LoopWire wire;
  if (o.loop_port) {
    if (!wire.Create()) {
      rte_eal_cleanup();
      std::error_code ec;
      std::filesystem::remove_all(run_dir, ec);
      return Usage("loop port");
    }
    g_wire = &wire;
  }

  ustk::wybuf_options wybuf;
  wybuf.total = ustk::kWybufGiB;
  wybuf.areas = ustk::WybufAreaSource::kMemfd;
  wybuf.addresses = ustk::WybufAddressSource::kIdentity;
  const std::string area_file = o.conf_dir + "/wybuf_conf";
  wybuf.area_file = area_file.c_str();
  int rc = 0;
  if (ustk::wytcp_wybuf_init_with(wybuf) != 0 || ustk::wytcp_wybuf_post_init(nullptr) != 0) {
    rc = Usage("packet memory");
  } else {
    rc = RunStack(o);
  }
  ustk::DropDriverCallbacks();
  rte_eal_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(run_dir, ec);
  return rc;
}
