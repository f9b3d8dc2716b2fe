/*
 * Drives a patterned byte stream through an abstract Net and its Conn objects, then reports
 * throughput and a PASS or FAIL line. Server and client are polling loops on the caller's thread:
 * each turn pumps the net, then does whatever non-blocking sends and receives are possible,
 * keeping its place in per-connection byte counts. RunLoop joins the two on one net by wrapping
 * it, so that every client pump also gives the server a turn. The kernel socket implementation at
 * the end fills the same interfaces, and relies on connections being closed before the drain reads
 * their retransmit total.
 */
#include "e2e_io.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "common/crc32c.h"

namespace ustk_e2e {

using Clock = std::chrono::steady_clock;

// Each byte depends only on its absolute stream position, so sender and checker agree however the
// stream is split into sends and receives.
void FillCounter(uint64_t offset, uint8_t* out, size_t len) {
  for (size_t i = 0; i < len; ++i) out[i] = CounterByte(offset + i);
}

// Returns the absolute stream offset of the first wrong byte, not its index in data, or -1 when
// all match (also for an empty range).
int64_t CheckCounter(uint64_t offset, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (data[i] != CounterByte(offset + i)) return static_cast<int64_t>(offset + i);
  }
  return -1;
}

bool ParseHostPort(const std::string& text, std::string* ip, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *ip = text.substr(0, colon);
  const long p = strtol(text.c_str() + colon + 1, nullptr, 10);
  // strtol yields 0 when no digits follow the colon, so this range check refuses an empty port
  // too.
  if (p <= 0 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  in_addr a{};
  return inet_pton(AF_INET, ip->c_str(), &a) == 1;
}

// Reads a decimal count with an optional binary suffix: "64K" gives 64 * 1024 = 65536. On false,
// out is left as it was.
bool ParseSize(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  uint64_t mul = 1;
  if (*end == 'K' || *end == 'k') mul = 1024;
  if (*end == 'M' || *end == 'm') mul = 1024 * 1024;
  if (*end == 'G' || *end == 'g') mul = 1024ull * 1024 * 1024;
  // Steps over the suffix so that the next check sees what follows it: "64K" ends here, while
  // "64KB" still has the B and is refused.
  if (mul != 1) ++end;
  if (*end != '\0') return false;
  *out = v * mul;
  return true;
}

namespace {

// Size of the client's and server's transfer buffers, and so the most one Send or Recv call moves.
constexpr size_t kChunk = 64 * 1024;
// The request size in request/reply mode, and the unit round trips are counted in for every echo
// run.
constexpr size_t kRequest = 4096;

// The byte counts double as stream offsets: sent is where the next pattern fill starts, received
// where the next check starts. Both checksums run on across partial transfers.
struct ClientConn {
  std::unique_ptr<Conn> conn;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint32_t crc_sent = 0;
  uint32_t crc_received = 0;
  bool connected = false;
  bool done = false;
  Clock::time_point last_read{};
};

// CPU seconds (user and system, all threads) the process has used so far.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool Expired(Clock::time_point start, int seconds) { return Clock::now() - start > std::chrono::seconds(seconds); }

}  // namespace

// A null conn marks an entry that has been closed and waits to be erased at the end of the step.
struct ServerConn {
  std::unique_ptr<Conn> conn;
  std::vector<uint8_t> pending;  // read, not yet echoed
  // Index of the first pending byte that Send has not yet taken.
  size_t pending_at = 0;
  uint64_t received = 0;
  bool peer_closed = false;
};

bool EchoServer::Listen(const std::string& ip, uint16_t port) {
  if (!net_->Listen(ip, port)) {
    printf("FAIL listen %s:%u errno=%d\n", ip.c_str(), port, errno);
    return false;
  }
  printf("listening %s:%u\n", ip.c_str(), port);
  // Standard output is block buffered when it is a pipe, so without the flush a process waiting
  // for this line would not see it in time.
  fflush(stdout);
  return true;
}

// One turn: takes in all waiting connections, then gives each at most one read, so a busy
// connection cannot starve the others.
void EchoServer::Step() {
  while (Conn* c = net_->Accept()) {
    auto sc = std::make_unique<ServerConn>();
    sc->conn.reset(c);
    conns_.push_back(std::move(sc));
    ++served_;
    ++open_;
  }
  for (auto& sc : conns_) {
    if (sc->conn == nullptr) continue;
    // Echo what is pending before reading more: the peer's window is the
    // back pressure.
    while (sc->pending_at < sc->pending.size()) {
      const long n = sc->conn->Send(sc->pending.data() + sc->pending_at, sc->pending.size() - sc->pending_at);
      if (n <= 0) break;
      sc->pending_at += static_cast<size_t>(n);
    }
    // While part of an echo is unsent the connection is not read, which keeps pending to one
    // buffer's worth, 64 KiB at most.
    if (sc->pending_at < sc->pending.size()) continue;
    sc->pending.clear();
    sc->pending_at = 0;
    if (!sc->peer_closed) {
      const long n = sc->conn->Recv(buf_.data(), buf_.size());
      if (n > 0) {
        // Only a server that does not echo checks the data; with echo the client checks what comes
        // back. This must run before received grows, as received is the offset of the buffer's
        // first byte.
        if (!t_.echo && t_.verify && failure_.empty()) {
          const int64_t bad = CheckCounter(sc->received, buf_.data(), static_cast<size_t>(n));
          if (bad >= 0) failure_ = "data differs at byte " + std::to_string(bad);
        }
        sc->received += static_cast<uint64_t>(n);
        total_ += static_cast<uint64_t>(n);
        if (t_.echo) sc->pending.assign(buf_.begin(), buf_.begin() + n);
      } else if (n == 0 || errno != EAGAIN) {
        sc->peer_closed = true;
      }
    }
    // Pending was emptied before the read that saw the close, so every byte to be echoed has
    // already been handed to Send.
    if (sc->peer_closed && sc->pending.empty()) {
      sc->conn->Close();
      sc->conn.reset();
      --open_;
    }
  }
  // Erasing waits until here because removing elements inside the range loop would invalidate its
  // iterators.
  std::erase_if(conns_, [](const std::unique_ptr<ServerConn>& sc) { return sc->conn == nullptr; });
}

// May be called repeatedly: the list is empty after the first call, so the destructor does nothing
// more after RunServer's own call.
void EchoServer::CloseAll() {
  for (auto& sc : conns_) {
    if (sc->conn != nullptr) sc->conn->Close();
  }
  conns_.clear();
  open_ = 0;
}

EchoServer::EchoServer(Net* net, const Traffic& t) : net_(net), t_(t), buf_(kChunk) {}
EchoServer::~EchoServer() { CloseAll(); }

// Reaching the time limit or being stopped is a normal end here and returns 0, unlike in
// RunClient; only a failed listen or wrong data returns 1.
int RunServer(Net* net, const std::string& ip, uint16_t port, const Traffic& t, const std::atomic<bool>* stop) {
  EchoServer server(net, t);
  if (!server.Listen(ip, port)) return 1;
  const Clock::time_point start = Clock::now();
  while (!*stop && !Expired(start, t.seconds) && server.failure().empty()) {
    net->Pump();
    server.Step();
  }
  server.CloseAll();
  int flows = 0;
  uint64_t retransmits = 0;
  net->Drain(&flows, &retransmits);
  if (!server.failure().empty()) {
    printf("FAIL %s\n", server.failure().c_str());
    return 1;
  }
  // A caller that passes a summary prints its own result line, so PASS is left out.
  if (t.summary != nullptr) {
    *t.summary = Summary{server.total(), flows, retransmits, server.served(), true};
    return 0;
  }
  printf("PASS bytes=%llu flows=%d retransmits=%llu served=%llu\n", static_cast<unsigned long long>(server.total()),
         flows, static_cast<unsigned long long>(retransmits), static_cast<unsigned long long>(server.served()));
  return 0;
}

namespace {

// The client's view of a stack that also runs the echo server: each turn
// serves the server's connections too, and the drain waits for the
// server to close its side first.
class LoopNet : public Net {
 public:
  // Both pointers are borrowed and must outlive this object.
  LoopNet(Net* inner, EchoServer* server) : inner_(inner), server_(server) {}
  bool Listen(const std::string& ip, uint16_t port) override { return inner_->Listen(ip, port); }
  Conn* Accept() override { return inner_->Accept(); }
  Conn* Connect(const std::string& ip, uint16_t port) override { return inner_->Connect(ip, port); }
  void Pump() override {
    inner_->Pump();
    // RunClient pumps once per turn, and this is the server's only chance to run, as both share
    // one thread.
    server_->Step();
  }
  void Drain(int* flows, uint64_t* retransmits) override {
    // The server learns of the client's closes only by reading, so it needs further turns. After
    // three seconds whatever is still open is closed from this side, and the inner drain follows.
    const Clock::time_point start = Clock::now();
    while (server_->open() > 0 && !Expired(start, 3)) Pump();
    server_->CloseAll();
    inner_->Drain(flows, retransmits);
  }

 private:
  Net* inner_;
  EchoServer* server_;
};

}  // namespace

int RunLoop(Net* net, const std::string& ip, uint16_t port, const Traffic& t, const std::atomic<bool>* stop) {
  Traffic echo = t;
  echo.echo = true;
  EchoServer server(net, echo);
  if (!server.Listen(ip, port)) return 1;
  LoopNet loop(net, &server);
  Summary client;
  Traffic c = t;
  // Pointing the client's summary at a local keeps RunClient from printing PASS, so a single line
  // can carry the served count that only the server knows.
  c.summary = &client;
  if (RunClient(&loop, ip, port, c, stop) != 0) return 1;
  if (t.summary != nullptr) {
    *t.summary = client;
    t.summary->served = server.served();
    return 0;
  }
  printf("PASS bytes=%llu flows=%d retransmits=%llu served=%llu\n", static_cast<unsigned long long>(client.bytes),
         client.flows, static_cast<unsigned long long>(client.retransmits),
         static_cast<unsigned long long>(server.served()));
  return 0;
}

int RunClient(Net* net, const std::string& ip, uint16_t port, const Traffic& t, const std::atomic<bool>* stop) {
  const Clock::time_point start = Clock::now();
  const double cpu_start = ProcessCpuSeconds();
  std::vector<ClientConn> conns(static_cast<size_t>(t.conns));
  for (ClientConn& c : conns) {
    c.conn.reset(net->Connect(ip, port));
    if (c.conn == nullptr) {
      printf("FAIL connect %s:%u errno=%d\n", ip.c_str(), port, errno);
      return 1;
    }
  }
  std::vector<uint8_t> out(kChunk), in(kChunk);
  std::string failure;
  uint64_t round_trips = 0;
  Clock::time_point progress = Clock::now();
  size_t done = 0;
  size_t connected = 0;
  while (done < conns.size() && failure.empty()) {
    if (*stop) {
      failure = "stopped";
      break;
    }
    if (Expired(start, t.seconds)) {
      failure = "time limit of " + std::to_string(t.seconds) + " s";
      break;
    }
    // Progress on any connection (connected, sent or received) restarts this timer, so it fires
    // only when all of them stall.
    if (Clock::now() - progress > std::chrono::seconds(t.idle_seconds)) {
      failure = "no progress for " + std::to_string(t.idle_seconds) + " s";
      break;
    }
    net->Pump();
    for (ClientConn& c : conns) {
      if (c.done) continue;
      if (!c.connected) {
        const int r = c.conn->Connected();
        if (r < 0) {
          failure = "connect error=" + std::to_string(-r);
          // This break leaves only the loop over connections; the outer loop then ends because
          // failure is set. The later ones in this loop work the same way.
          break;
        }
        if (r == 0) continue;
        c.connected = true;
        progress = Clock::now();
        // Tells a watching test that data is about to flow.
        if (++connected == conns.size()) {
          printf("connected conns=%zu\n", connected);
          fflush(stdout);
        }
      }
      c.conn->Flush();
      // Request/reply: one request in flight.
      const uint64_t window = t.rr ? kRequest : t.bytes;
      // Without echo the bytes in flight come out as sent minus sent, 0, so the window does not
      // hold back a one-way stream.
      if (c.sent < t.bytes && c.sent - (t.echo ? c.received : c.sent) < window) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(t.bytes - c.sent, t.rr ? kRequest : kChunk));
        // After a partial send, only the rest of the current request goes out: with 5000 bytes
        // sent, 5000 % 4096 = 904, so at most 3192 more.
        if (t.rr) len = static_cast<size_t>(std::min<uint64_t>(len, kRequest - (c.sent % kRequest)));
        FillCounter(c.sent, out.data(), len);
        const long n = c.conn->Send(out.data(), len);
        if (n > 0) {
          // Send may take fewer than len bytes. Only those n are counted, and the rest is
          // generated again from the new offset next turn, so no unsent data has to be kept.
          c.crc_sent = ::crc32c(out.data(), static_cast<uint32_t>(n), c.crc_sent);
          c.sent += static_cast<uint64_t>(n);
          progress = Clock::now();
        } else if (n < 0 && errno != EAGAIN) {
          failure = "send errno=" + std::to_string(errno);
          break;
        }
      }
      if (t.echo) {
        const bool wait =
            t.read_delay_ms > 0 && Clock::now() - c.last_read < std::chrono::milliseconds(t.read_delay_ms);
        if (!wait && c.received < c.sent) {
          const long n = c.conn->Recv(in.data(), in.size());
          if (n > 0) {
            c.last_read = Clock::now();
            if (t.verify) {
              const int64_t bad = CheckCounter(c.received, in.data(), static_cast<size_t>(n));
              if (bad >= 0) {
                failure = "data differs at byte " + std::to_string(bad);
                break;
              }
            }
            c.crc_received = ::crc32c(in.data(), static_cast<uint32_t>(n), c.crc_received);
            const uint64_t before = c.received / kRequest;
            c.received += static_cast<uint64_t>(n);
            // Counts the request boundaries this read crossed: going from 4000 to 4200 bytes adds
            // 1, and 0 to 65536 adds 16. A short last request adds nothing.
            round_trips += c.received / kRequest - before;
            progress = Clock::now();
          } else if (n == 0) {
            failure = "the peer closed after " + std::to_string(c.received) + " bytes";
            break;
          } else if (errno != EAGAIN) {
            failure = "recv errno=" + std::to_string(errno);
            break;
          }
        }
      }
      // Without echo, a connection is finished once Send has accepted all its bytes, which does
      // not show that the peer has read them.
      const bool finished = c.sent == t.bytes && (!t.echo || c.received == t.bytes);
      if (finished) {
        // Both counts equal t.bytes here, so the two checksums cover the same length and can be
        // compared.
        if (t.echo && t.verify && c.crc_sent != c.crc_received) {
          failure = "checksums differ";
          break;
        }
        c.done = true;
        c.conn->Close();
        ++done;
      }
    }
  }
  // Taken before the drain, so waiting for connections to wind down does not lower the throughput.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (ClientConn& c : conns) {
    if (!c.done && c.conn != nullptr) c.conn->Close();
  }
  uint64_t total = 0;
  // An echoed byte counts once, though it travels both ways.
  for (const ClientConn& c : conns) total += t.echo ? c.received : c.sent;
  int flows = 0;
  uint64_t retransmits = 0;
  if (failure.empty()) net->Drain(&flows, &retransmits);
  if (!failure.empty()) {
    printf("FAIL %s\n", failure.c_str());
    return 1;
  }
  // The client's CPU over the same window: the stack's core busy-polls, the
  // kernel's client sleeps between replies; figures per CPU second compare
  // what each costs a core.
  const double cpu = ProcessCpuSeconds() - cpu_start;
  printf("stats seconds=%.3f mib_per_s=%.1f round_trips_per_s=%.0f cpu_seconds=%.3f round_trips_per_cpu_s=%.0f\n", secs,
         static_cast<double>(total) / (1024.0 * 1024.0) / secs, static_cast<double>(round_trips) / secs, cpu,
         cpu > 0 ? static_cast<double>(round_trips) / cpu : 0.0);
  if (t.summary != nullptr) {
    *t.summary = Summary{total, flows, retransmits, 0, true};
    return 0;
  }
  printf("PASS bytes=%llu flows=%d retransmits=%llu\n", static_cast<unsigned long long>(total), flows,
         static_cast<unsigned long long>(retransmits));
  return 0;
}

namespace {

// Owns its descriptor. Send and Recv return -1 with EAGAIN in errno when they would block, which
// the loops above take as "try next turn".
class KernelConn : public Conn {
 public:
  explicit KernelConn(int fd) : fd_(fd) {}
  ~KernelConn() override { Close(); }
  // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and by default end
  // the process instead of returning an error.
  long Send(const uint8_t* data, size_t len) override { return ::send(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL); }
  long Recv(uint8_t* data, size_t len) override { return ::recv(fd_, data, len, MSG_DONTWAIT); }
  int Connected() override {
    int err = 0;
    socklen_t len = sizeof(err);
    // SO_ERROR holds the result of a failed non-blocking connect, but reads 0 both while
    // connecting and once connected. getpeername tells those two apart, as it succeeds only on a
    // connected socket.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -errno;
    if (err != 0) return -err;
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    return getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 ? 1 : 0;
  }
  void Close() override {
    if (fd_ >= 0) {
      tcp_info info{};
      socklen_t len = sizeof(info);
      // The kernel's count goes away with the socket, so it has to be read before the close.
      if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) retransmits_total() += info.tcpi_total_retrans;
      ::close(fd_);
    }
    // Makes a second Close, such as the destructor's, do nothing, so a descriptor number reused in
    // the meantime is not closed and retransmits are not added twice.
    fd_ = -1;
  }
  // One total for all connections in the process, never set back and not synchronized, so
  // connections must be closed from one thread.
  static uint64_t& retransmits_total() {
    static uint64_t n = 0;
    return n;
  }

 private:
  int fd_;
};

// Expects a dotted IPv4 address, the form ParseHostPort accepts.
sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

class KernelNet : public Net {
 public:
  ~KernelNet() override {
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  bool Listen(const std::string& ip, uint16_t port) override {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int one = 1;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in a = Addr(ip, port);
    return bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 && listen(listen_fd_, 512) == 0;
  }
  Conn* Accept() override {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    const int one = 1;
    // With Nagle's algorithm on, a small segment could wait for an earlier one's acknowledgement,
    // which would distort request/reply times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return new KernelConn(fd);
  }
  Conn* Connect(const std::string& ip, uint16_t port) override {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const sockaddr_in a = Addr(ip, port);
    // EINPROGRESS is the usual result on a non-blocking socket; Connected reports later how the
    // attempt ended.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
      // close may change errno, and RunClient prints it as the reason the connect failed.
      const int err = errno;
      close(fd);
      errno = err;
      return nullptr;
    }
    return new KernelConn(fd);
  }
  // The kernel moves the data itself, so a turn only offers the core to other threads.
  void Pump() override { std::this_thread::yield(); }
  // Closed connections alone are in the total, which is why the callers close theirs first. Flows
  // are not counted here and read 0.
  void Drain(int* flows, uint64_t* retransmits) override {
    *flows = 0;
    *retransmits = KernelConn::retransmits_total();
  }

 private:
  int listen_fd_ = -1;
};

}  // namespace

// The caller owns the returned object.
Net* NewKernelNet() { return new KernelNet(); }

}  // namespace ustk_e2e
