// The kernel TCP roles of qx_test_peer: an echo server over the real
// transport, a pinger that counts what it sent and got back, and a plain
// blocking-socket echo for benchmark baselines.
#include "network/transport/testing/posix_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "network/transport/door.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/rdma_rc_transport.h"
#include "network/transport/rdma_xrc_transport.h"
#include "network/transport/transport.h"

namespace transport = zelbo::tolm::network::transport;

namespace qx_peer {
namespace {

// Serves both as the stride of the send slots' headers and as the transport's meta_block option.
// The receive memory is sized with it too, so all three change together.
constexpr uint32_t kMetaBlock = 256;
// The sequence sits at byte 0, the reply sub-queue at 4 and the length at 8. Send leaves bytes 6,
// 7 and 12 to 15 alone, so they stay zero from Init.
constexpr uint32_t kHeaderLen = 16;  // u32 sequence, u16 reply sub-queue, u32 data length
// Bounds the messages waiting for a send completion: with 1024 outstanding, Send returns -1 until
// OnSend gives a slot back.
constexpr int kSlots = 1024;

// Send slots: a meta block and a data buffer each, reused after the send
// completion.
struct Slots {
  std::vector<uint8_t> mem;
  uint8_t* meta = nullptr;
  uint8_t* data = nullptr;
  std::vector<int> free;
  uint32_t data_len = 0;
  void Init(uint32_t len) {
    data_len = len;
    free.clear();
    // One allocation holds the headers first and the data after them: for len 65536 that is 262144
    // + 67108864 + 1 bytes. The extra byte keeps `data` inside the vector when len is 0.
    mem.assign(size_t{kMetaBlock} * kSlots + size_t{len} * kSlots + 1, 0);
    meta = mem.data();
    data = meta + size_t{kMetaBlock} * kSlots;
    // Filled from high to low so that back() hands out slot 0 first. The list is a stack, so a
    // light load keeps reusing the same few buffers.
    for (int i = kSlots - 1; i >= 0; --i) {
      free.push_back(i);
    }
  }
  uint8_t* Meta(int i) { return &meta[size_t{kMetaBlock} * i]; }
  uint8_t* Data(int i) { return &data[size_t{data_len} * i]; }
};

// Shared by the send path, the transport callbacks and the role that runs. Only `conn` and
// `available` are atomic; slots, counters and `pending` have no lock, so sends and polls must stay
// on one thread.
struct State {
  Slots slots;
  std::atomic<uint64_t> conn{0};
  std::atomic<int> available{0};
  uint64_t sent = 0;
  uint64_t done = 0;
  uint64_t received = 0;
  uint64_t returned = 0;
  uint64_t errors = 0;
  bool echo = false;
  std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> pending;  // pinger: send times
  std::vector<double> rtt_us;
};
State g;
std::vector<uint8_t> g_ping_mem;
// The echo's held messages: their meta blocks, given back once due.
struct Held {
  // `taken` counts every message ever held and does not fall when the blocks are given back, so
  // the hold happens once, for the first `count` messages.
  uint32_t count = 0;
  int ms = 0;
  uint32_t taken = 0;
  std::vector<iovec> metas;
  std::chrono::steady_clock::time_point last;  // when the latest was taken
};
Held g_hold;
int g_type = transport::kQxTransportPosix;
void (*g_init_hook)(transport::InitOptions*, unsigned*) = nullptr;
// RDMA contexts carve receive descriptors for every possible channel: the
// memory is mapped, and only what is used is touched.
void* g_rdma_mem = nullptr;
uint64_t g_rdma_len = 0;

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Copies the bytes because the header need not be aligned for a uint32_t. The value is in host
// byte order, so both ends must share it.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Sends one message on the current connection, with `worker` in the header as the sub-queue for
// the answer. Returns -1 when no slot is free, otherwise the transport's result. `len` must not
// exceed the length given to Slots::Init, because the copy into the slot is not bounded here.
int Send(uint16_t worker, uint16_t remote_sq, uint32_t seq, const uint8_t* payload, uint32_t len) {
  if (g.slots.free.empty()) {
    return -1;
  }
  int slot = g.slots.free.back();
  uint8_t* meta = g.slots.Meta(slot);
  Put32(meta, seq);
  std::memcpy(meta + 4, &worker, 2);
  Put32(meta + 8, len);
  if (payload != nullptr) {
    std::memcpy(g.slots.Data(slot), payload, len);
  } else {
    // The pinger's pattern: every byte is the low byte of the sequence, so 300 fills with 0x2c.
    // OnRecv checks the echoed data against the same rule.
    std::memset(g.slots.Data(slot), static_cast<int>(seq & 0xff), len);
  }
  iovec iov[2] = {{meta, kHeaderLen}, {g.slots.Data(slot), len}};
  // An empty message carries the header alone; OnRecv treats a single iovec as length 0.
  transport::BufVectorT msg{iov, len == 0 ? 1 : 2};
  transport::Mode mode{0, 0, remote_sq};
  int sent = 0;
  int ret = transport::SendMessage(g.conn.load(), worker, &msg, 1, &mode,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(slot)), &sent);
  // The slot leaves the free list only once the send is accepted, so a refused send needs no undo.
  // Its index travels as the user context and comes back in OnSend.
  if (ret == 0) {
    g.slots.free.pop_back();
  }
  return ret;
}

// A failed send also frees its slot and counts as done, so the pinger's final wait for `done` to
// reach `sent` ends even with errors.
void OnSend(unsigned long, void* user_ctx, unsigned status) {
  g.slots.free.push_back(static_cast<int>(reinterpret_cast<uintptr_t>(user_ctx)));
  ++g.done;
  if (status != 0) {
    ++g.errors;
  }
}

// Handles both roles: the echo answers and moves on, while the pinger checks the pattern, records
// the round trip and returns the buffers.
void OnRecv(unsigned long conn, uint16_t sub_queue, uint8_t, transport::BufVectorT* msgs, int num, void*) {
  for (int i = 0; i < num; ++i) {
    transport::BufVectorT& m = msgs[i];
    auto* meta = static_cast<const uint8_t*>(m.iov[0].iov_base);
    uint32_t seq = Get32(meta);
    uint16_t reply_sq = 0;
    std::memcpy(&reply_sq, meta + 4, 2);
    uint32_t len = m.iov_num > 1 ? static_cast<uint32_t>(m.iov[1].iov_len) : 0;
    const auto* data = m.iov_num > 1 ? static_cast<const uint8_t*>(m.iov[1].iov_base) : nullptr;
    ++g.received;
    // Every transport delivers the header at the length it was sent with,
    // a rendezvous message's too.
    if (Get32(meta + 8) != len || m.iov[0].iov_len != kHeaderLen) {
      ++g.errors;
    }
    if (g.echo) {
      // Send reads the connection from the shared state, so storing it first makes the answer
      // leave on the connection the message came by.
      g.conn.store(conn);
      // The answer is built from a copy because ReturnMem below gives the receive buffers back
      // before Send runs.
      std::vector<uint8_t> copy(data, data + len);
      if (g_hold.taken < g_hold.count) {
        // Only the meta block names the message to give back.
        ++g_hold.taken;
        g_hold.last = std::chrono::steady_clock::now();
        g_hold.metas.push_back(m.iov[0]);
      } else {
        transport::ReturnMem(&m);
        ++g.returned;
      }
      // The roles swap: the sub-queue that received now sends, and the header's reply sub-queue is
      // the target. A refused answer is counted and dropped, not tried again.
      if (Send(sub_queue, reply_sq, seq, copy.data(), len) != 0) {
        ++g.errors;
      }
      continue;
    }
    // Samples the data instead of reading it all: a 65536-byte message is checked at 66 offsets,
    // from 0 to 64805. The break limits a damaged message to one error here.
    for (uint32_t k = 0; k < len; k += 997) {
      if (data[k] != static_cast<uint8_t>(seq & 0xff)) {
        ++g.errors;
        break;
      }
    }
    // A linear search is enough because `pending` holds only unanswered pings. The last entry
    // fills the gap on removal, so the list is not in send order. A sequence that is not found
    // adds no round-trip time.
    auto it = std::find_if(g.pending.begin(), g.pending.end(), [&](auto& p) { return p.first == seq; });
    if (it != g.pending.end()) {
      g.rtt_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - it->second).count());
      *it = g.pending.back();
      g.pending.pop_back();
    }
    if (transport::ReturnMem(&m) == 0) {
      ++g.returned;
    } else {
      ++g.errors;
    }
  }
}

// Only status 0 raises `available`, and no later status lowers it; the pinger clears it before
// each run.
int OnStatus(void*, uint64_t handle, int status) {
  std::printf("status %d conn 0x%lx\n", status, static_cast<unsigned long>(handle));
  if (status == 0) {
    g.available.store(1);
  }
  return 0;
}

int OnAccept(uint64_t handle, void*, int, void*) {
  std::printf("accepted conn 0x%lx\n", static_cast<unsigned long>(handle));
  return transport::RegisterConnStatusCallback(handle, &OnStatus, nullptr);
}

// `ip` has to be dotted IPv4 text, as the result of the conversion is not checked. The port is
// stored in network order.
transport::EntityAddrT Addr(const std::string& ip, int port) {
  transport::EntityAddrT e;
  inet_pton(AF_INET, ip.c_str(), e.addr);
  e.port = htons(static_cast<uint16_t>(port));
  return e;
}

// Gives the held messages back once none was taken for the hold's time (the
// sender stopped, or all are held), however slowly they came; on the worker
// thread.
void ReleaseHeld(bool now) {
  // Each message taken restarts the wait: with ms = 500 and messages held at 0, 300 and 600 ms,
  // the release comes at about 1100 ms. `now` skips the wait for shutdown.
  if (g_hold.metas.empty() ||
      (!now && std::chrono::steady_clock::now() - g_hold.last < std::chrono::milliseconds(g_hold.ms))) {
    return;
  }
  for (iovec& v : g_hold.metas) {
    transport::BufVectorT one{&v, 1};
    transport::ReturnMem(&one);
    ++g.returned;
  }
  std::printf("released %zu held\n", g_hold.metas.size());
  g_hold.metas.clear();
}

}  // namespace

// Has to run before the role starts, since StartPosix reads the count when it fills the domain's
// options.
void SetPeerEchoHold(uint32_t count, int ms) {
  g_hold.count = count;
  g_hold.ms = ms;
}

// Read at start and again in StopPosixPing to choose which live-channel count to watch, so it must
// not change while a role runs.
void SetPeerTransport(int type) { g_type = type; }
void SetPeerInitHook(void (*hook)(transport::InitOptions*, unsigned*)) { g_init_hook = hook; }

// The order matters: transports are installed, options filled and passed through the hook, QxInit
// run, memory registered, and callbacks set last, before the callers join any worker. `mem` is
// used by kernel TCP only and must outlive QxExit.
int StartPosix(const std::string& local, int workers, uint16_t service, uint32_t max_len, std::vector<uint8_t>* mem) {
  transport::qx_install_transport_core();
  transport::qx_install_posix_tcp_transport();
  bool rdma = g_type == transport::kQxTransportRc || g_type == transport::kQxTransportXrc;
  if (g_type == transport::kQxTransportRc) {
    transport::qx_install_rdma_rc_transport();
  } else if (g_type == transport::kQxTransportXrc) {
    transport::qx_install_rdma_xrc_transport();
  }
  transport::InitOptions o;
  o.worker_num = static_cast<uint32_t>(workers);
  o.domain_num = 1;
  o.domain[0] = {0, static_cast<uint8_t>(g_hold.count > 0 ? 1 : 0), static_cast<uint8_t>(service), 256};
  // A bit mask, not a type number: type 3 becomes 8.
  o.transport = static_cast<uint8_t>(1u << g_type);
  o.ip_addr_num = 1;
  o.meta_block = kMetaBlock;
  // Checked before QxInit, so a bad address leaves no running context behind.
  if (inet_pton(AF_INET, local.c_str(), o.ip_addr[0]) != 1) {
    return -1;
  }
  // Names the option fields filled in above. The hook gets a pointer to it as well, so that it can
  // add the bits of the fields it sets.
  unsigned mask = transport::kQxOptWorkerNum | transport::kQxOptDomainNum | transport::kQxOptTransport |
                  transport::kQxOptIpAddrNum | transport::kQxOptIpAddr | transport::kQxOptMetaBlock;
  if (g_init_hook != nullptr) {
    g_init_hook(&o, &mask);
  }
  int ret = transport::QxInit(&o, mask);
  if (ret != 0) {
    std::printf("init failed %d\n", ret);
    return ret;
  }
  // Receive work requests of the domain, then room for large buffers.
  uint64_t wrs = rdma ? transport::qx_wr_total_num(transport::get_qx_ctx(), 0) : 256ull * workers;
  // For kernel TCP with one worker and max_len 65536 this is 256 * 17152 + 64 * 69632 + 32 MiB =
  // 42401792 bytes. The RDMA count comes from the context, so it can be asked for only after
  // QxInit.
  uint64_t need = wrs * (kMetaBlock + 16896) + 64ull * (max_len + 4096) + (32u << 20);
  void* aligned = nullptr;
  if (rdma) {
    g_rdma_len = need;
    g_rdma_mem = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    aligned = g_rdma_mem != MAP_FAILED ? g_rdma_mem : nullptr;
  } else {
    // One page more than needed, so that `need` bytes remain after the start is rounded up to a
    // 4096 boundary: 0x1010 becomes 0x2000.
    mem->assign(need + 4096, 0);
    auto base = reinterpret_cast<uintptr_t>(mem->data());
    aligned = reinterpret_cast<void*>((base + 4095) & ~uintptr_t{4095});
  }
  ret = aligned != nullptr ? transport::RegisterMems(aligned, need) : -1;
  if (ret < 0) {
    std::printf("register failed %d\n", ret);
    return ret;
  }
  // Comes before the registration below because Init may move the vector's storage, and a
  // registered address has to stay put.
  g.slots.Init(max_len);
  // RDMA sends gather from registered memory only, and rendezvous peers
  // read the data from it.
  if (rdma && transport::RegisterMem(g.slots.mem.data(), g.slots.mem.size(), transport::kQxMrRawPart) < 0) {
    std::printf("register slots failed\n");
    return -1;
  }
  transport::RegisterSendCallback(0, &OnSend);
  transport::RegisterReceiveCallback(0, 0xffff, &OnRecv);
  return 0;
}

// The calling thread starts the server and watches the time, while one thread of its own polls all
// the workers and so runs the callbacks. Returns 0, or 2 when any part of the start fails.
int RunPosixEcho(const std::string& local, int port, int workers, int seconds, std::atomic<bool>* stop) {
  std::vector<uint8_t> mem;
  g.echo = true;
  if (StartPosix(local, workers, 2, 128u << 10, &mem) != 0) {
    return 2;
  }
  std::atomic<bool> workers_stop{false};
  // 0 while the thread is still joining its workers, 1 once all have joined, negative on failure.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // One worker thread: the send slots are not shared between threads.
  threads.emplace_back([&] {
    for (int w = 0; w < workers; ++w) {
      transport::WorkerInitOptions wo{2};
      if (transport::QxWorkerInit(static_cast<uint16_t>(w), &wo) != 0) {
        ready.store(-1000);
        return;
      }
    }
    ready.store(1);
    while (!workers_stop.load()) {
      for (int w = 0; w < workers; ++w) {
        transport::PollCompletion(static_cast<uint16_t>(w), 2, 0, 64);
      }
      ReleaseHeld(false);
    }
    // Held buffers go back while their workers are still joined; after QxWorkerExit it would be
    // too late.
    ReleaseHeld(true);
    for (int w = 0; w < workers; ++w) {
      transport::QxWorkerExit(static_cast<uint16_t>(w));
    }
  });
  // The server starts only after the workers are ready, so that an accepted connection finds them
  // being polled.
  while (ready.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int code = 0;
  if (ready.load() < 0) {
    std::printf("worker init failed\n");
    code = 2;
  } else {
    transport::EntityAddrT a = Addr(local, port);
    int ret = transport::StartServer(&a, workers, &OnAccept, nullptr);
    if (ret != 0) {
      std::printf("start server failed %d\n", ret);
      code = 2;
    } else {
      std::printf("listening\n");
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      transport::StopServer(&a);
    }
  }
  // The server has stopped by now, with the workers still polling. Next the thread is joined, then
  // QxExit ends the transport, and only then is the RDMA memory unmapped.
  workers_stop.store(true);
  for (std::thread& t : threads) {
    t.join();
  }
  transport::QxExit();
  ReleaseRdmaMemory();
  std::printf("exit %d\n", code);
  return code;
}

int RunPlainEcho(const std::string& local, int port, uint32_t size, int seconds) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, local.c_str(), &a.sin_addr);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 4) != 0) {
    std::printf("plain listen failed %d\n", errno);
    return 2;
  }
  std::printf("listening\n");
  // On the listening socket this limits accept, which fails after `seconds` without a connection
  // and ends the outer loop. Connections are served one after another.
  timeval tv{seconds, 0};
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<uint8_t> buf(size);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      break;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    for (;;) {
      // TCP may split a message, so a full `size` bytes are gathered before anything is echoed. A
      // short read or write drops this connection and goes back to accept. MSG_NOSIGNAL turns a
      // broken pipe into an error return instead of a signal.
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::recv(fd, buf.data() + got, size - got, 0);
        if (n <= 0) {
          break;
        }
        got += static_cast<size_t>(n);
      }
      if (got < size || ::send(fd, buf.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        break;
      }
    }
    ::close(fd);
  }
  ::close(lfd);
  return 0;
}

// The pinger. Runs on the caller's thread as worker 0.
int RunPosixPing(const std::string& local, const std::string& peer, int port, const PingParams& params,
                 PingResult* out) {
  // Registered until StopPosixPing ends the transport.
  std::vector<uint8_t>& mem = g_ping_mem;
  // The state is global and one process may run several roles, so counts from an earlier run are
  // cleared before callbacks can add to them.
  g.sent = g.done = g.received = g.returned = g.errors = 0;
  // An in-process echo that ran earlier left its mark: the pinger echoes
  // nothing.
  g.echo = false;
  out->limited = 0;
  g.available.store(0);
  g.pending.clear();
  g.rtt_us.clear();
  if (StartPosix(local, params.workers, 1, params.size, &mem) != 0) {
    return 2;
  }
  transport::WorkerInitOptions wo{1};
  if (transport::QxWorkerInit(0, &wo) != 0) {
    return 2;
  }
  transport::EntityAddrT a = Addr(peer, port);
  transport::ConnOptions opts{0, static_cast<uint16_t>(1u << g_type)};
  uint64_t conn = transport::OpenConnection(&a, &opts, &OnStatus, nullptr);
  if (conn == 0) {
    std::printf("open failed\n");
    return 2;
  }
  g.conn.store(conn);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(params.seconds);
  // Polls while waiting because this thread is itself worker 0; no other thread drives it here.
  while (g.available.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    transport::PollCompletion(0, 1, 0, 64);
  }
  if (params.after_available != nullptr) {
    params.after_available(conn);
  }
  auto t0 = std::chrono::steady_clock::now();
  uint32_t seq = 0;
  while (g.received < params.count && std::chrono::steady_clock::now() < deadline) {
    // Keeps at most in_flight pings unanswered: with in_flight 16 and 10 received, it sends until
    // 26 are out, or `count` if that is less.
    while (g.sent < params.count && g.sent - g.received < static_cast<uint64_t>(params.in_flight)) {
      int ret = Send(0, 0, seq, nullptr, params.size);
      if (ret != 0) {
        // Only a flow-control refusal is counted. After any refusal the loop polls once and tries
        // the same sequence again, as `seq` moves only on success.
        out->limited += ret == transport::kQxErrFlowLimited ? 1 : 0;
        break;
      }
      g.pending.emplace_back(seq, std::chrono::steady_clock::now());
      ++seq;
      ++g.sent;
    }
    transport::PollCompletion(0, 1, 0, 64);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The last completions.
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Answers can arrive before the completions of the sends they answer, so up to two more seconds
  // are allowed. This wait is not part of `secs`.
  while (g.done < g.sent && std::chrono::steady_clock::now() < settle) {
    transport::PollCompletion(0, 1, 0, 64);
  }
  out->sent = g.sent;
  out->done = g.done;
  out->received = g.received;
  out->returned = g.returned;
  out->errors = g.errors;
  out->seconds = secs;
  std::sort(g.rtt_us.begin(), g.rtt_us.end());
  if (!g.rtt_us.empty()) {
    // With 200 sorted samples the median is index 100 and the 99th percentile index 198; with one
    // sample both are index 0. With none, the fields of `out` are left as they were.
    out->p50_us = g.rtt_us[g.rtt_us.size() / 2];
    out->p99_us = g.rtt_us[std::min(g.rtt_us.size() - 1, g.rtt_us.size() * 99 / 100)];
  }
  out->conn = conn;
  return 0;
}

// Polls worker 0 on the calling thread, so a PollingWorker has to be stopped first.
void StopPosixPing(uint64_t conn) {
  transport::CloseConnection(conn);
  // Closed channels are freed after grace periods the worker's polls end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Kernel TCP has a counter of its own; the other types are counted in the context, and a missing
  // context counts as no channels.
  auto live = [] {
    transport::qx_ctx* ctx = transport::get_qx_ctx();
    return g_type == transport::kQxTransportPosix ? transport::TcpLiveChannels()
           : ctx != nullptr                       ? ctx->channel_count[g_type].load()
                                                  : 0;
  };
  while (live() != 0 && std::chrono::steady_clock::now() < deadline) {
    transport::PollCompletion(0, 1, 0, 64);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  transport::QxWorkerExit(0);
  transport::QxExit();
  // Swapping with an empty vector really frees the storage, which clear() would not. It comes
  // after QxExit because the memory was registered until then.
  std::vector<uint8_t>().swap(g_ping_mem);
  ReleaseRdmaMemory();
}

int BufferRegionId() {
  transport::qx_ctx* ctx = transport::get_qx_ctx();
  // An address of 0 marks an unused entry, so both tests are needed; the first match wins.
  for (uint32_t i = 0; ctx != nullptr && i < ctx->max_mr_num; ++i) {
    if (ctx->mrs[i].addr != 0 && (ctx->mrs[i].flags & transport::kQxMrBuffer) != 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The thread reads `stop_` as soon as it starts. That works because `stop_` is declared before
// `thread_` and is therefore initialized first.
PollingWorker::PollingWorker()
    : thread_([this] {
        while (!stop_.load()) {
          transport::PollCompletion(0, 1, 0, 64);
        }
      }) {}

// May be called more than once: after the first join the thread is no longer joinable, so the
// destructor's call does nothing.
void PollingWorker::Stop() {
  stop_.store(true);
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Does nothing after a kernel TCP role or a failed mapping, and can be repeated because the
// pointer is cleared.
void ReleaseRdmaMemory() {
  if (g_rdma_mem != nullptr && g_rdma_mem != MAP_FAILED) {
    ::munmap(g_rdma_mem, g_rdma_len);
  }
  g_rdma_mem = nullptr;
  g_rdma_len = 0;
}

pid_t SpawnTestPeer(const std::string& bin, const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output is opened as descriptor 1 and then duplicated to 2. Both share one file offset, so the
  // two streams do not overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> copy = args;
  std::string path = bin;
  // The pointers refer into `path` and `copy`, which must stay unchanged until posix_spawn
  // returns. The array has to end with a null.
  std::vector<char*> argv{path.data()};
  for (std::string& a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qx_peer
