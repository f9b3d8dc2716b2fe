#include "common/rpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_unary_call.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "common/rpc/controller_access.h"
#include "common/rpc/errno.h"
#include "common/rpc/log.h"
#include "common/rpc/protocol.h"
#include "common/rpc/queue.h"
#include "common/rpc/runtime.h"
#include "common/rpc/settings.h"
#include "common/rpc/stream.h"
#include "common/rpc/stream_impl.h"
#include "common/rpc/tsan_handoff.h"

namespace zelbo::tolm::common::rpc {

using internal::ControllerAccess;
using internal::Workers;

namespace {

struct MethodEntry {
  google::protobuf::Service* service;
  const google::protobuf::MethodDescriptor* method;
  std::string path;
};

// Requests kept posted per method; each arriving call posts a new one.
constexpr int kRequestsPerMethod = 4;
// Per busy method and own queue: the calls that one read of a connection
// brings each find a request of their own queue, so none goes to another
// queue, whose thread would then read that connection too.
constexpr int kRequestsPerOwnQueue = 64;
// Threads per own queue at least (bthread_concurrency shared out between
// the queues, when more): one polls at a time; the others take the turn of
// one blocked in a handler.
constexpr int kThreadsPerOwnQueue = 4;
constexpr int kMaxOwnQueues = 64;

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A door whose accept loop met missing descriptors, or refused a connection
// for being full, within this time is reported starved or full.
constexpr int64_t kStarvedReportMs = 2000;

// A keep-alive ping unanswered for this long closes its connection.
constexpr int kKeepAliveTimeoutMs = 20000;

// After a stop's close wait: the time the connections get to write the
// answers given and to close in order, before the transport cuts them. The
// writing may take longer while it goes on (a loaded host, large answers)
// and ends once no answer was written for kStopDrainMs, or at kStopWriteMs.
constexpr int kStopDrainMs = 1000;
constexpr int kStopWriteMs = 10000;

}  // namespace

// Malformed or unknown calls are logged, but a peer that sends them in bulk
// cannot flood the log: at most 5 lines a call site per 10 s, all threads
// together.
#define RPC_LOG_MALFORMED(...)                                                     \
  do {                                                                             \
    if (::zelbo::tolm::common::WithFileLineFrequency(__FILE__, __LINE__, 10, 5)) { \
      RPC_LOG(BLOG_WARNING, __VA_ARGS__);                                          \
    }                                                                              \
  } while (0)

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// The listening socket of a server and its accept loop: each accepted
// connection passes the peer check and the caps before the transport sees
// it, and the loop outlives a shortage of descriptors.
//
// The transport owns and closes the admitted descriptors without telling:
// a closed one is found by looking its number up (a number that no longer
// names the socket admitted under it). Admission costs O(1): a reused number
// retires its old entry at once, and a sweep looks up a bounded slice of the
// others every kSweepEveryMs, so open connections never make accepting
// slower.
struct Listener {
  struct Conn {
    ino_t ino;
    uint32_t peer_ip;
    uint64_t serial;
    uint64_t peer_key;  // PeerKey of its peer's address
  };
  // The calls of one admitted connection, found by its peer's address (a
  // call knows only that): a connection without a call is on the idle list,
  // longest idle first, and on its peer address's, from which a full door
  // (or a peer at its cap) takes the one to close. A call holds its
  // connection's record to its end; a record whose connection was forgotten
  // is no longer listed.
  struct Activity {
    int fd = -1;
    uint64_t serial = 0;
    uint32_t peer_ip = 0;
    int calls = 0;
    int64_t idle_since_ms = 0;
    // Calls its peer cancelled in the second from cancels_since_ms.
    int64_t cancels_since_ms = 0;
    int cancels = 0;
    bool live = true;
    bool listed = false;
    std::list<std::shared_ptr<Activity>>::iterator at;
    std::list<std::shared_ptr<Activity>>::iterator at_peer;
  };
  static uint64_t PeerKey(const ServerAddress& a) { return uint64_t{a.ip()} << 16 | a.port(); }
  // Descriptors looked up per sweep: a closed connection is seen within
  // open / kSweepBudget sweeps.
  static constexpr size_t kSweepBudget = 512;
  static constexpr int64_t kSweepEveryMs = 100;

  int fd = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> starved_ms{0};  // steady clock of the last shortage
  std::atomic<int64_t> full_ms{0};     // steady clock of the last refusal for max_connections
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> refused_full{0};
  std::atomic<uint64_t> checks{0};
  // Whether the connections count for the process queue's turns (not for
  // a server on queues of its own); set before Run.
  bool counts_for_process_queue = true;
  std::thread thread;
  mutable common::Mutex mu;
  std::unordered_map<int, Conn> conns GUARDED_BY(mu);  // by descriptor
  std::unordered_map<uint32_t, int> peer_count GUARDED_BY(mu);
  // The sweep's order: (descriptor, serial) of admitted connections; an
  // entry whose connection was retired meanwhile is dropped when met.
  std::vector<std::pair<int, uint64_t>> order GUARDED_BY(mu);
  size_t cursor GUARDED_BY(mu) = 0;
  uint64_t next_serial GUARDED_BY(mu) = 0;
  // Taken after mu when both are held; alone by the calls.
  common::Mutex activity_mu;
  std::unordered_map<uint64_t, std::shared_ptr<Activity>> by_peer GUARDED_BY(activity_mu);
  std::list<std::shared_ptr<Activity>> idle GUARDED_BY(activity_mu);
  std::unordered_map<uint32_t, std::list<std::shared_ptr<Activity>>> idle_by_peer GUARDED_BY(activity_mu);
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> closed_cancelling{0};

  ~Listener() {
    Close();
    common::MutexLock l(mu);
    if (counts_for_process_queue) internal::CountServerConnections(-static_cast<int>(conns.size()));
  }

  // Binds and listens on an IPv4 "a.b.c.d:port"; -1 when the text is not
  // one or the socket fails (the transport then listens itself).
  int Open(const std::string& ip_and_port, int* port) {
    const size_t colon = ip_and_port.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip_and_port.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
    const std::string port_text = ip_and_port.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return -1;
    }
    const int wanted = std::stoi(port_text);
    if (wanted > 65535) return -1;
    sa.sin_port = htons(static_cast<uint16_t>(wanted));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len = sizeof(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      Close();
      return -1;
    }
    *port = ntohs(sa.sin_port);
    return 0;
  }

  void Run(grpc::experimental::ExternalConnectionAcceptor* acceptor, const ServerOptions* opts) {
    thread = std::thread([this, acceptor, opts] { AcceptLoop(acceptor, *opts); });
  }

  // Stops accepting; the accepted connections stay with the transport.
  void Close() {
    stop.store(true);
    if (wake[1] >= 0) {
      const char b = 1;
      (void)!::write(wake[1], &b, 1);
    }
    if (thread.joinable()) thread.join();
    for (int* f : {&fd, &wake[0], &wake[1]}) {
      if (*f >= 0) ::close(*f);
      *f = -1;
    }
  }

  // The bytes the kernel still holds to send on the open admitted
  // connections: answers their peers have not yet taken. Each number is
  // looked at through a duplicate checked as in ShutDown.
  int64_t Unsent() const {
    common::MutexLock l(mu);
    int64_t sum = 0;
    for (const auto& [n, c] : conns) {
      const int d = ::fcntl(n, F_DUPFD_CLOEXEC, 0);
      if (d < 0) continue;
      struct stat st {};
      int queued = 0;
      if (::fstat(d, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == c.ino && ::ioctl(d, SIOCOUTQ, &queued) == 0) {
        sum += std::max(queued, 0);
      }
      ::close(d);
    }
    return sum;
  }

  int OpenCount() const {
    common::MutexLock l(mu);
    return static_cast<int>(conns.size());
  }

  // A call of an admitted connection began: it is not idle until its last
  // call ends. Null for a peer the listener did not admit.
  std::shared_ptr<Activity> CallStarted(const ServerAddress& peer) {
    common::MutexLock l(activity_mu);
    auto it = by_peer.find(PeerKey(peer));
    if (it == by_peer.end()) return nullptr;
    Activity& a = *it->second;
    if (a.calls++ == 0) Unlist(a);
    return it->second;
  }
  void CallEnded(const std::shared_ptr<Activity>& a) {
    common::MutexLock l(activity_mu);
    if (--a->calls > 0 || !a->live) return;
    List(a);
  }

  // A call of `a`'s connection was cancelled by its peer before its answer:
  // past `limit` within a second the connection is closed, once.
  void PeerCancelled(const std::shared_ptr<Activity>& a, int limit) {
    {
      common::MutexLock l(activity_mu);
      const int64_t now = SteadyNowMs();
      if (now - a->cancels_since_ms >= 1000) {
        a->cancels_since_ms = now;
        a->cancels = 0;
      }
      if (++a->cancels != limit + 1 || !a->live) return;
    }
    common::MutexLock l(mu);
    auto it = conns.find(a->fd);
    if (it == conns.end() || it->second.serial != a->serial) return;
    const Shut shut = ShutDown(a->fd, it->second.ino);
    if (shut == Shut::kNoDescriptor) return;
    const ServerAddress peer = ServerAddress::FromHost(static_cast<uint32_t>(it->second.peer_key >> 16),
                                                       static_cast<uint16_t>(it->second.peer_key & 0xffff));
    Forget(it);
    if (shut == Shut::kGone) return;
    closed_cancelling.fetch_add(1, std::memory_order_relaxed);
    RPC_LOG_LIMIT(BLOG_WARNING, 10, 5,
                  "rpc server: closed the connection of {}: its peer cancelled more than {} calls within a second",
                  peer, limit);
  }

 private:
  void Forget(std::unordered_map<int, Conn>::iterator it) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto pc = peer_count.find(it->second.peer_ip);
    if (pc != peer_count.end() && --pc->second <= 0) peer_count.erase(pc);
    {
      common::MutexLock l(activity_mu);
      auto a = by_peer.find(it->second.peer_key);
      if (a != by_peer.end() && a->second->serial == it->second.serial) {
        Unlist(*a->second);
        a->second->live = false;
        by_peer.erase(a);
      }
    }
    conns.erase(it);
    if (counts_for_process_queue) internal::CountServerConnections(-1);
  }
  // Idle from now: last on the door's list and on its peer's.
  void List(const std::shared_ptr<Activity>& a) EXCLUSIVE_LOCKS_REQUIRED(activity_mu) {
    a->idle_since_ms = SteadyNowMs();
    a->at = idle.insert(idle.end(), a);
    auto& of_peer = idle_by_peer[a->peer_ip];
    a->at_peer = of_peer.insert(of_peer.end(), a);
    a->listed = true;
  }
  void Unlist(Activity& a) EXCLUSIVE_LOCKS_REQUIRED(activity_mu) {
    if (!a.listed) return;
    idle.erase(a.at);
    auto of_peer = idle_by_peer.find(a.peer_ip);
    of_peer->second.erase(a.at_peer);
    if (of_peer->second.empty()) idle_by_peer.erase(of_peer);
    a.listed = false;
  }

  // A full door, or `admitting`'s address at its cap when `of_peer` (mu
  // held): closes the connection (of that address) longest without a
  // call, when it has been so for at least evict_idle_after_ms, to make
  // room. True when one was closed and forgotten. Records of connections
  // the transport closed meanwhile are forgotten on the way.
  bool EvictIdle(const ServerOptions& opts, const ServerAddress& admitting, bool of_peer) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const int64_t now = SteadyNowMs();
    for (int tries = 0; tries < 4; ++tries) {
      common::MutexLock l(activity_mu);
      const auto peer_idle = of_peer ? idle_by_peer.find(admitting.ip()) : idle_by_peer.end();
      if (of_peer ? peer_idle == idle_by_peer.end() : idle.empty()) return false;
      std::shared_ptr<Activity> victim = of_peer ? peer_idle->second.front() : idle.front();
      const int64_t idle_ms = now - victim->idle_since_ms;
      if (idle_ms < opts.evict_idle_after_ms) return false;
      auto it = conns.find(victim->fd);
      if (it == conns.end() || it->second.serial != victim->serial) {
        Unlist(*victim);  // a record the table no longer has
        continue;
      }
      // Held across the shutdown, so that no call begins on it meanwhile.
      const Shut shut = ShutDown(victim->fd, it->second.ino);
      l.unlock();
      // Out of descriptors for the duplicate: the connection stays counted.
      if (shut == Shut::kNoDescriptor) return false;
      const ServerAddress peer = ServerAddress::FromHost(static_cast<uint32_t>(it->second.peer_key >> 16),
                                                         static_cast<uint16_t>(it->second.peer_key & 0xffff));
      Forget(it);  // closed by the transport earlier, or by this shutdown
      if (shut == Shut::kGone) continue;
      evicted.fetch_add(1, std::memory_order_relaxed);
      RPC_LOG_LIMIT(BLOG_WARNING, 10, 5,
                    "rpc server full ({} connections{}): closed the connection of {}, without a call for {} ms, to "
                    "admit {}",
                    of_peer ? opts.max_connections_per_peer : opts.max_connections, of_peer ? " from the address" : "",
                    peer, idle_ms, admitting);
      return true;
    }
    return false;
  }

  // Ends the connection the transport holds as descriptor `n`, if that
  // still is the socket admitted as inode `ino`: the transport sees it end
  // and closes it itself. The number is checked, then duplicated and the
  // duplicate checked again, so that a number the transport closed and the
  // process reused meanwhile is never shut down; the duplicate alone is
  // closed here.
  enum class Shut { kShut, kGone, kNoDescriptor };
  static Shut ShutDown(int n, ino_t ino) {
    if (!StillOpen(n, Conn{ino, 0, 0, 0})) return Shut::kGone;
    const int d = ::fcntl(n, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return errno == EBADF ? Shut::kGone : Shut::kNoDescriptor;
    struct stat st {};
    const bool same = ::fstat(d, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino;
    if (same) ::shutdown(d, SHUT_RDWR);
    ::close(d);
    return same ? Shut::kShut : Shut::kGone;
  }

  // Looks up at most `budget` descriptors, going on from where the last
  // sweep stopped.
  void SweepSlice(size_t budget) {
    common::MutexLock l(mu);
    size_t looked = 0;
    while (looked < budget && !order.empty()) {
      if (cursor >= order.size()) cursor = 0;
      const auto [n, serial] = order[cursor];
      auto it = conns.find(n);
      bool drop = it == conns.end() || it->second.serial != serial;
      if (!drop) {
        ++looked;
        checks.fetch_add(1, std::memory_order_relaxed);
        if (!StillOpen(n, it->second)) {
          Forget(it);
          drop = true;
        }
      }
      if (drop) {
        order[cursor] = order.back();
        order.pop_back();
      } else {
        ++cursor;
      }
      // One pass over every entry at most.
      if (looked >= order.size()) break;
    }
  }

  // Whether descriptor `n` still names the socket admitted as `c`. The
  // transport owns it and may have closed it, and its number may name another
  // file by now: it is looked up through /proc/self/fd rather than used, so
  // the sweep never touches a descriptor another thread may be opening or
  // closing. Without /proc, fstat compares the same identity.
  static bool StillOpen(int n, const Conn& c) {
    static const bool have_proc = ::access("/proc/self/fd", F_OK) == 0;
    if (!have_proc) {
      struct stat st {};
      return ::fstat(n, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == c.ino;
    }
    char path[40];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", n);
    char link[64];
    const ssize_t len = ::readlink(path, link, sizeof(link) - 1);
    if (len <= 0) return false;
    link[len] = '\0';
    unsigned long long ino = 0;
    return std::sscanf(link, "socket:[%llu]", &ino) == 1 && ino == static_cast<unsigned long long>(c.ino);
  }

  // Sleeps up to `ms` unless the server stops.
  void Pause(int ms) {
    pollfd p{wake[0], POLLIN, 0};
    ::poll(&p, 1, ms);
  }

  void AcceptLoop(grpc::experimental::ExternalConnectionAcceptor* acceptor, const ServerOptions& opts) {
    int64_t swept_ms = 0;
    while (!stop.load()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int n = ::poll(p, 2, static_cast<int>(kSweepEveryMs));
      if (stop.load()) break;
      if (const int64_t now = SteadyNowMs(); now - swept_ms >= kSweepEveryMs) {
        swept_ms = now;
        SweepSlice(kSweepBudget);
      }
      if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
      // A bounded batch, so that a flood of connections does not hold off
      // the sweep.
      for (int batch = 0; batch < 256; ++batch) {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
          const int err = errno;
          if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The pending connections wait in the backlog until descriptors
            // are free again.
            starved_ms.store(SteadyNowMs());
            RPC_LOG_LIMIT(BLOG_ERROR, 10, 1, "rpc server cannot accept: {}; retrying", std::strerror(err));
            Pause(100);
            break;
          }
          RPC_LOG_LIMIT(BLOG_ERROR, 10, 1, "rpc server accept failed: {}", std::strerror(err));
          Pause(100);
          break;
        }
        Admit(acceptor, opts, c, ServerAddress::FromHost(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)));
      }
    }
  }

  int PeerCount(uint32_t ip) const EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto pc = peer_count.find(ip);
    return pc == peer_count.end() ? 0 : pc->second;
  }

  void Refuse(int c) {
    refused.fetch_add(1, std::memory_order_relaxed);
    ::close(c);
  }

  void Admit(grpc::experimental::ExternalConnectionAcceptor* acceptor, const ServerOptions& opts, int c,
             const ServerAddress& peer) {
    if (opts.accept_peer && !opts.accept_peer(peer)) {
      RPC_LOG_LIMIT(BLOG_WARNING, 10, 5, "rpc server refused a connection from {}: peer not allowed", peer);
      Refuse(c);
      return;
    }
    struct stat st {};
    if (::fstat(c, &st) != 0) {
      ::close(c);
      return;
    }
    {
      common::MutexLock l(mu);
      // A reused number means the transport closed the earlier connection.
      if (auto old = conns.find(c); old != conns.end()) Forget(old);
      int from_peer = PeerCount(peer.ip());
      bool total_full = opts.max_connections > 0 && static_cast<int>(conns.size()) >= opts.max_connections;
      bool peer_full = opts.max_connections_per_peer > 0 && from_peer >= opts.max_connections_per_peer;
      // Idle connections make room rather than shut a caller out: at the
      // address's cap one of that address's.
      if ((total_full || peer_full) && opts.evict_idle_after_ms > 0 && EvictIdle(opts, peer, peer_full)) {
        from_peer = PeerCount(peer.ip());
        total_full = opts.max_connections > 0 && static_cast<int>(conns.size()) >= opts.max_connections;
        peer_full = opts.max_connections_per_peer > 0 && from_peer >= opts.max_connections_per_peer;
      }
      if (total_full || peer_full) {
        RPC_LOG_LIMIT(BLOG_WARNING, 10, 5, "rpc server refused a connection from {}: {} connections open{}", peer,
                      total_full ? conns.size() : static_cast<size_t>(from_peer), total_full ? "" : " from this peer");
        if (total_full) {
          full_ms.store(SteadyNowMs());
          refused_full.fetch_add(1, std::memory_order_relaxed);
        }
        Refuse(c);
        return;
      }
      conns[c] = Conn{st.st_ino, peer.ip(), ++next_serial, PeerKey(peer)};
      order.emplace_back(c, next_serial);
      ++peer_count[peer.ip()];
      {
        common::MutexLock al(activity_mu);
        auto a = std::make_shared<Activity>();
        a->fd = c;
        a->serial = next_serial;
        a->peer_ip = peer.ip();
        List(a);
        // An address still recorded belongs to a connection that ended.
        auto& slot = by_peer[PeerKey(peer)];
        if (slot) {
          Unlist(*slot);
          slot->live = false;
        }
        slot = std::move(a);
      }
      if (counts_for_process_queue) internal::CountServerConnections(1);
      // Counted with the connection, so that whoever sees it open also sees
      // it accepted.
      accepted.fetch_add(1, std::memory_order_relaxed);
    }
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = fd;
    params.fd = c;
    internal::DescriptorHandedToGrpc(c);
    acceptor->HandleNewConnection(&params);
  }
};

namespace internal {

// A call admitted and not yet answered (its handler, or the reading of its
// request, still runs; a stream call until its end): a stop cancels it.
class OpenCall {
 public:
  virtual ~OpenCall() = default;
  // Under its tracker's lock: keeps the call alive until CancelForStop;
  // false when the call is ending (its last reference is gone).
  virtual bool HoldForStop() = 0;
  // Without the lock: cancels the call and drops the hold.
  virtual void CancelForStop() = 0;

 private:
  friend class AnswerTracker;
  OpenCall* prev_open_ = nullptr;         // guarded by the tracker's mu_
  OpenCall* next_open_ = nullptr;         // guarded by the tracker's mu_
  std::atomic<bool> listed_open_{false};  // changed under the tracker's mu_
};

// Cancels a call for a stop: its caller sees the transport's "unavailable",
// as for a server gone, which it may retry elsewhere.
void CancelAsStopping(grpc::ServerContextBase* ctx) {
  InsideGrpc grpc_code;
  grpc_call_cancel_with_status(ctx->c_call(), GRPC_STATUS_UNAVAILABLE, "Server is stopping", nullptr);
}

// Milliseconds of a clock read at every answer: coarse (a few ms), and cheap.
int64_t CoarseNowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The calls of one queue from their admission to the write of their answer,
// for the stop. The transport's own shutdown, once its time is up, cancels
// every call whose answer it has not written and cuts the connections, so
// that a caller may lose an answer given just before the stop: one still
// queued for a poller, one handed to the transport and not yet written, or
// one written and not yet read by its peer (the peer's next packet then
// resets the connection, and what it had not read yet is gone). So the
// stop cancels the open calls itself, waits until the answers given before
// it are written, and leaves the connections time to close in order after
// the last answer was written.
class AnswerTracker {
 public:
  // Lists a call admitted whose answer is to come; false once the stop
  // cancelled the open calls (the caller then cancels its own).
  bool Open(OpenCall* c) {
    common::MutexLock l(mu_);
    if (cancelling_) return false;
    c->prev_open_ = nullptr;
    c->next_open_ = open_head_;
    if (open_head_ != nullptr) open_head_->prev_open_ = c;
    open_head_ = c;
    c->listed_open_.store(true, std::memory_order_relaxed);
    return true;
  }
  // The call ends without an answer.
  void Ended(OpenCall* c) {
    // Only the call lists itself, on a thread before this one; the stop's
    // unlisting it meanwhile is seen under the lock.
    if (!c->listed_open_.load(std::memory_order_relaxed)) return;
    common::MutexLock l(mu_);
    UnlistLocked(c);
  }
  // The call's answer is given (its `done` ran, or the layer refuses it, or
  // a stream ends): the stop no longer cancels it. Whether it counts among
  // the answers the stop waits for (Written tells their end): none counts
  // once the stop began, an answer given after it may be cancelled.
  bool Answering(OpenCall* c) {
    Ended(c);
    if (stopping_.load()) return false;
    writing_.fetch_add(1);
    return true;
  }
  // The transport is done with an answer (its finish came back, written or
  // failed); `counted`: Answering returned true for it.
  void Written(bool counted) {
    const int64_t now = CoarseNowMs();
    if (last_written_ms_.load(std::memory_order_relaxed) < now) {
      last_written_ms_.store(now, std::memory_order_relaxed);
    }
    // Sequentially consistent with the stop's store and its look at the
    // count: either this sees the stop and wakes it, or the stop sees 0.
    if (counted && writing_.fetch_sub(1) == 1 && stopping_.load()) {
      common::MutexLock l(mu_);
      written_cv_.notify_all();
    }
  }

  // The stop began: answers given from now on are not waited for.
  void StopCounting() { stopping_.store(true); }
  // From the stop: cancels the calls open now, and those opened from now on.
  void CancelOpen() {
    std::vector<OpenCall*> open;
    {
      common::MutexLock l(mu_);
      cancelling_ = true;
      while (open_head_ != nullptr) {
        OpenCall* c = open_head_;
        UnlistLocked(c);
        if (c->HoldForStop()) open.push_back(c);
      }
    }
    for (OpenCall* c : open) c->CancelForStop();
  }
  // Waits until the transport is done with every answer given before
  // StopCounting, at most until `deadline`; false when it passed first.
  bool WaitWritten(std::chrono::steady_clock::time_point deadline) {
    common::MutexLock l(mu_);
    return written_cv_.wait_until(l, deadline, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return writing_.load() == 0; });
  }
  // CoarseNowMs when an answer was last written; 0: none was.
  int64_t last_written_ms() const { return last_written_ms_.load(std::memory_order_relaxed); }
  int64_t writing() const { return writing_.load(); }

 private:
  void UnlistLocked(OpenCall* c) {
    if (!c->listed_open_.load(std::memory_order_relaxed)) return;
    (c->prev_open_ != nullptr ? c->prev_open_->next_open_ : open_head_) = c->next_open_;
    if (c->next_open_ != nullptr) c->next_open_->prev_open_ = c->prev_open_;
    c->prev_open_ = c->next_open_ = nullptr;
    c->listed_open_.store(false, std::memory_order_relaxed);
  }

  common::Mutex mu_;
  common::CondVar written_cv_;
  OpenCall* open_head_ GUARDED_BY(mu_) = nullptr;
  bool cancelling_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> writing_{0};  // answers counted and not yet written
  std::atomic<int64_t> last_written_ms_{0};
};

// Unary replies completed off the server's pollers (by an I/O worker, say):
// the completing thread only queues its call, and a poller of the call's
// queue sends every reply queued by then, between two of its events
// (QueueThreads::Defer): a reply queued
// while the poller is about to look again costs no wake-up, and at most one
// is out at a time. No thread but a poller writes to the transport. Replies
// leave in the order they were queued.
class ReplyQueue final : public Deferred {
 public:
  class Entry {
   public:
    virtual ~Entry() = default;
    // On a poller: serialises the reply and hands it to the transport.
    virtual void SendQueued() = 0;
    // The descriptor of the entry's connection, or -1 where the door does
    // not know it; held open (the call kept alive) until ReleaseConnection.
    virtual int HoldConnection() = 0;
    virtual void ReleaseConnection() = 0;
  };

  // `running` counts the drain as an event of the server, which must not
  // be gone before it ends; `due` counts the server's replies due.
  // `threads` poll the calls' queue; null: the process's queue.
  ReplyQueue(std::atomic<int>* running, std::atomic<int64_t>* due, QueueThreads* threads)
      : running_(running), due_(due), threads_(threads) {}

  // A handler returned before it answered, and its answer came: while
  // replies are due, the queue's pollers look for them before they wait.
  void Due() {
    due_->fetch_add(1, std::memory_order_relaxed);
    Threads()->ReplyDue();
  }
  void Came() {
    Threads()->ReplyCame();
    due_->fetch_sub(1, std::memory_order_relaxed);
  }

  void Push(Entry* e) {
    bool defer = false;
    {
      common::MutexLock l(mu_);
      pending_.push_back(e);
      Stats().server_replies_queued.fetch_add(1, std::memory_order_relaxed);
      defer = !deferred_;
      deferred_ = true;
    }
    if (!defer) return;
    Threads()->Defer(this);
  }

  // On a poller: sends what is queued, and what is queued meanwhile, until
  // the queue is empty; the next Push defers it again. The calls queued are
  // in flight, so the server outlives the call; the count keeps it past the
  // last reply's finish.
  void RunDeferred() override {
    running_->fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      {
        common::MutexLock l(mu_);
        if (pending_.empty()) {
          deferred_ = false;
          break;
        }
        taken_.swap(pending_);
      }
      SendTaken();
      taken_.clear();
    }
    running_->fetch_sub(1, std::memory_order_release);
  }

  // The queue's calls, for the stop.
  AnswerTracker& answers() { return answers_; }

 private:
  // Sends the replies taken. Two or more for one connection leave it in one
  // write: the transport writes each reply as it is handed over, so the
  // connection is corked for the batch and uncorked after its last reply
  // (the peer then reads them with one wake-up instead of one each).
  void SendTaken() {
    if (taken_.size() < 2) {
      for (Entry* e : taken_) e->SendQueued();
      return;
    }
    corked_.clear();
    fds_.clear();
    for (Entry* e : taken_) fds_.push_back(e->HoldConnection());
    for (size_t i = 0; i < taken_.size(); ++i) {
      const int fd = fds_[i];
      if (fd < 0 || std::find(corked_.begin(), corked_.end(), fd) != corked_.end()) continue;
      if (std::find(fds_.begin() + static_cast<std::ptrdiff_t>(i) + 1, fds_.end(), fd) == fds_.end()) continue;
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)) == 0) corked_.push_back(fd);
    }
    // Held apart: a reply's send may end its call.
    held_.assign(taken_.begin(), taken_.end());
    for (Entry* e : taken_) e->SendQueued();
    for (const int fd : corked_) {
      const int off = 0;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    }
    for (Entry* e : held_) e->ReleaseConnection();
    held_.clear();
  }

  common::Mutex mu_;
  QueueThreads* Threads() const { return threads_ != nullptr ? threads_ : ProcessQueueThreads(); }

  std::atomic<int>* const running_;
  std::atomic<int64_t>* const due_;
  QueueThreads* const threads_;
  std::vector<Entry*> pending_ GUARDED_BY(mu_);
  bool deferred_ GUARDED_BY(mu_) = false;  // handed to the pollers and not yet drained
  std::vector<Entry*> taken_;              // the draining poller's
  std::vector<Entry*> held_;               // the draining poller's
  std::vector<int> fds_;                   // the draining poller's
  std::vector<int> corked_;                // the draining poller's
  AnswerTracker answers_;
};

// A call whose request message is still arriving.
class BodyWatched {
 public:
  virtual ~BodyWatched() = default;
  // Under the watch's lock: keeps the call alive until ExpireBody.
  virtual void HoldForWatch() = 0;
  // On the watch's thread, without its lock: cancels the call, logs, and
  // drops the hold.
  virtual void ExpireBody() = 0;
  // Once the request is in (or failed): whether the watch cancelled it.
  bool body_timed_out() const { return timed_out_.load(std::memory_order_acquire); }

 private:
  friend class BodyWatch;
  BodyWatched* prev_ = nullptr;  // guarded by the watch's lock
  BodyWatched* next_ = nullptr;  // guarded by the watch's lock
  int64_t due_ms_ = 0;           // guarded by the watch's lock
  bool listed_ = false;          // guarded by the watch's lock
  std::atomic<bool> timed_out_{false};
};

// The calls whose request has not fully arrived, oldest first: every call has
// the same limit, so the list is in the order of due times and a call is
// added and removed in O(1). A thread of its own cancels the calls past due.
class BodyWatch {
 public:
  BodyWatch(int limit_ms, std::atomic<uint64_t>* timeouts) : limit_ms_(limit_ms), timeouts_(timeouts) {
    if (limit_ms_ > 0) thread_ = std::thread([this] { Run(); });
  }
  ~BodyWatch() {
    {
      common::MutexLock l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BodyWatch(const BodyWatch&) = delete;
  BodyWatch& operator=(const BodyWatch&) = delete;

  int limit_ms() const { return limit_ms_; }

  // Wakes nobody: the watch's thread looks again within limit_ms of
  // finding the list empty, so before any call added since is due (a wake-up
  // per call would cost as much as the call's other hand-offs).
  void Add(BodyWatched* w) {
    if (limit_ms_ <= 0) return;
    common::MutexLock l(mu_);
    w->due_ms_ = SteadyNowMs() + limit_ms_;
    w->prev_ = tail_;
    w->next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = w;
    tail_ = w;
    w->listed_ = true;
  }
  void Remove(BodyWatched* w) {
    if (limit_ms_ <= 0) return;
    common::MutexLock l(mu_);
    Unlink(w);
  }

 private:
  void Unlink(BodyWatched* w) {
    if (!w->listed_) return;
    (w->prev_ != nullptr ? w->prev_->next_ : head_) = w->next_;
    (w->next_ != nullptr ? w->next_->prev_ : tail_) = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->listed_ = false;
  }

  void Run() {
    common::MutexLock l(mu_);
    while (!stop_) {
      if (head_ == nullptr) {
        cv_.wait_for(l, std::chrono::milliseconds(limit_ms_));
        continue;
      }
      const int64_t wait = head_->due_ms_ - SteadyNowMs();
      if (wait > 0) {
        cv_.wait_for(l, std::chrono::milliseconds(wait));
        continue;
      }
      std::vector<BodyWatched*> due;
      const int64_t now = SteadyNowMs();
      while (head_ != nullptr && head_->due_ms_ <= now) {
        BodyWatched* w = head_;
        Unlink(w);
        w->timed_out_.store(true, std::memory_order_release);
        w->HoldForWatch();
        due.push_back(w);
      }
      l.unlock();
      timeouts_->fetch_add(due.size(), std::memory_order_relaxed);
      for (BodyWatched* w : due) w->ExpireBody();
      l.lock();
    }
  }

  const int limit_ms_;
  common::Mutex mu_;
  common::CondVar cv_;
  BodyWatched* head_ GUARDED_BY(mu_) = nullptr;
  BodyWatched* tail_ GUARDED_BY(mu_) = nullptr;
  bool stop_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t>* const timeouts_;  // counts the calls cancelled
  std::thread thread_;
};

}  // namespace internal

struct Server::Impl {
  ServerOptions opts;
  // The owner's thread starts, stops and joins; a health check reads the
  // state from another thread, under state_mu.
  mutable common::Mutex state_mu;
  std::unique_ptr<Listener> listener;  // set and dropped under state_mu
  std::unordered_map<std::string, std::unique_ptr<MethodEntry>> methods;
  std::unordered_set<std::string> service_names;
  std::vector<google::protobuf::Service*> services;
  std::vector<std::unique_ptr<google::protobuf::Service>> owned;
  std::vector<std::unique_ptr<grpc::Service>> registered;
  // Every call arrives on the process's queue (queue.h), served by
  // its threads. The builder insists on a queue of its own as well: it is
  // registered and never used (a vector of one; empty when not started),
  // shut down and drained at Join. With queues of its own (own_queues),
  // those are the server's queues, each served by own_threads of the same
  // index; empty when not started.
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  std::vector<std::unique_ptr<internal::QueueThreads>> own_threads;
  // Call objects of this server alive (posted requests among them): the
  // shutdown hands the posted requests back on the queue each was posted on
  // (the shared one or an own one), and Join waits for all of them before it
  // drops what they use.
  std::atomic<int> live_calls{0};
  // Events of this server's calls, and handlers, running on a thread now
  // (internal::RunningEvent); Join waits for none after the calls are gone.
  std::atomic<int> running_events{0};
  std::unique_ptr<grpc::AsyncGenericService> generic;
  std::unique_ptr<grpc::Server> server;  // set and dropped under state_mu
  ServerAddress address;
  std::atomic<int> in_flight{0};
  std::atomic<bool> closing{false};    // set by Join before it waits for in_flight 0
  std::atomic<int64_t> held_bytes{0};  // changed under held_mu, read without it
  // The held bytes by peer address; a peer holding none has no entry.
  mutable common::Mutex held_mu;
  std::unordered_map<uint32_t, int64_t> held_by_peer GUARDED_BY(held_mu);
  // Calls whose handler returned before it answered, not answered yet.
  std::atomic<int64_t> replies_due{0};
  // Per queue the calls arrive on (the process's or each own one).
  std::vector<std::unique_ptr<internal::ReplyQueue>> replies;
  bool stopped GUARDED_BY(state_mu) = false;
  // The largest request read (max_request_bytes within the layer's maximum).
  int64_t max_request = internal::kMaxMessageSize;
  // Hands the connections the listener admitted to the transport.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  // Cancels calls whose request is not complete in time; made at Start,
  // dropped at Join once no call is left.
  std::unique_ptr<internal::BodyWatch> body_watch;
  std::atomic<uint64_t> body_timeouts{0};

  const MethodEntry* Find(const std::string& path) const {
    auto it = methods.find(path);
    return it == methods.end() ? nullptr : it->second.get();
  }
  // ENOSERVICE or ENOMETHOD for a path nobody serves.
  int MissingCode(const std::string& path) const {
    const size_t slash = path.find('/', 1);
    const std::string svc = slash == std::string::npos ? std::string() : path.substr(1, slash - 1);
    return service_names.count(svc) ? ENOMETHOD : ENOSERVICE;
  }
  enum class Admission { kAdmitted, kOverLimit, kClosing };
  // Counts a call gRPC handed over in flight. kOverLimit: max_concurrency is
  // reached and the caller refuses the call. kClosing: Join is closing the
  // queues, the call is not counted and must start no operation on them
  // (gRPC aborts on one begun on a closed queue).
  Admission Admit() {
    // Sequentially consistent with Join's store of `closing` and its reads
    // of in_flight: either Join waits for this call or the call sees it.
    const int n = in_flight.fetch_add(1) + 1;
    if (closing.load()) {
      in_flight.fetch_sub(1, std::memory_order_release);
      return Admission::kClosing;
    }
    internal::Stats().server_calls.fetch_add(1, std::memory_order_relaxed);
    return opts.max_concurrency <= 0 || n <= opts.max_concurrency ? Admission::kAdmitted : Admission::kOverLimit;
  }
  // Releases: Join reads in_flight 0 before it drops what the calls used.
  void Leave() { in_flight.fetch_sub(1, std::memory_order_release); }
  // False when holding `n` more request bytes from `peer` (an address)
  // would pass max_held_request_bytes while that peer holds at least its
  // share of it; true after counting them.
  bool Hold(uint32_t peer, int64_t n) {
    if (n <= 0) return true;
    common::MutexLock l(held_mu);
    auto it = held_by_peer.find(peer);
    if (it != held_by_peer.end() && OverShare(it->second, n)) return false;
    Count(peer, n);
    return true;
  }
  void Release(uint32_t peer, int64_t n) {
    common::MutexLock l(held_mu);
    Count(peer, -n);
  }
  // An answer is already made: its bytes are counted whatever the bound,
  // so that the calls after it wait for the peer to read it.
  void HoldAnswer(uint32_t peer, int64_t n) {
    if (n <= 0) return;
    common::MutexLock l(held_mu);
    Count(peer, n);
  }
  // Whether `n` more bytes from a peer holding `p` (> 0) pass the bound
  // while it holds its share: the bound over the peers holding bytes.
  bool OverShare(int64_t p, int64_t n) const EXCLUSIVE_LOCKS_REQUIRED(held_mu) {
    const int64_t bound = opts.max_held_request_bytes;
    if (bound <= 0 || held_bytes.load(std::memory_order_relaxed) + n <= bound) return false;
    return p + n > bound / static_cast<int64_t>(held_by_peer.size());
  }
  void Count(uint32_t peer, int64_t n) EXCLUSIVE_LOCKS_REQUIRED(held_mu) {
    held_bytes.fetch_add(n, std::memory_order_relaxed);
    auto [it, added] = held_by_peer.try_emplace(peer, 0);
    if ((it->second += n) <= 0) held_by_peer.erase(it);
  }
  // At the bound and no peer holding bytes below its share.
  bool HeldFull() const {
    const int64_t bound = opts.max_held_request_bytes;
    if (bound <= 0 || held_bytes.load(std::memory_order_relaxed) < bound) return false;
    common::MutexLock l(held_mu);
    const int64_t share = held_by_peer.empty() ? bound : bound / static_cast<int64_t>(held_by_peer.size());
    return std::all_of(held_by_peer.begin(), held_by_peer.end(), [share](const auto& e) { return e.second >= share; });
  }
  bool HeldFull(uint32_t peer) const {
    const int64_t bound = opts.max_held_request_bytes;
    if (bound <= 0 || held_bytes.load(std::memory_order_relaxed) < bound) return false;
    common::MutexLock l(held_mu);
    auto it = held_by_peer.find(peer);
    return it != held_by_peer.end() && it->second >= bound / static_cast<int64_t>(held_by_peer.size());
  }
  // The refusal of a call whose announced attachment alone passes the
  // largest request, read from its headers before any of its body: empty
  // when the call may be read.
  std::string TooLargeText(const internal::Metadata& md) const {
    const int64_t att = internal::AttachmentSize(md);
    if (att <= max_request) return std::string();
    return "Request of at least " + std::to_string(att) + " bytes is above max_request_bytes (" +
           std::to_string(max_request) + ")";
  }
  std::string HeldText() const {
    return "Reached server's max_held_request_bytes (" + std::to_string(opts.max_held_request_bytes) +
           " bytes of requests held at once)";
  }
  void Poll(grpc::ServerCompletionQueue* cq);
  // Posts the requests that take the calls on each of `queues` (replies[q]
  // answers queue q); `own` is the count of the server's own queues.
  void PostRequests(const std::vector<grpc::ServerCompletionQueue*>& queues, int own);
  // Shuts every queue down and drains it on this thread, or with its own
  // threads.
  void ShutdownQueues() {
    for (auto& cq : cqs) cq->Shutdown();
    if (own_threads.empty()) {
      for (auto& cq : cqs) Poll(cq.get());
    }
    for (auto& t : own_threads) t->Join();
    own_threads.clear();
    cqs.clear();
  }
  ServerAddress PeerOf(const std::string& transport_peer) const { return internal::ParsePeer(transport_peer); }
  // The record of the connection a call came on, while the door may close
  // idle connections; null otherwise. The listener outlives every call.
  std::shared_ptr<Listener::Activity> CallStarted(const ServerAddress& peer) {
    if ((opts.evict_idle_after_ms <= 0 && opts.max_peer_cancels_per_second <= 0) || !listener) return nullptr;
    return listener->CallStarted(peer);
  }
  void CallEnded(const std::shared_ptr<Listener::Activity>& a) {
    if (a) listener->CallEnded(a);
  }
  // The call's done notification, with the call cancelled; `by_server`
  // when the server cancelled it for its body's time (a stop closes every
  // connection anyway).
  void CallCancelled(const std::shared_ptr<Listener::Activity>& a, bool by_server) {
    if (a && !by_server && opts.max_peer_cancels_per_second > 0) {
      listener->PeerCancelled(a, opts.max_peer_cancels_per_second);
    }
  }
};

namespace internal {
namespace {

void AddErrorTrailers(grpc::ServerContextBase* ctx, int code, const std::string& text) {
  ctx->AddTrailingMetadata(kErrorCodeKey, std::to_string(code));
  ctx->AddTrailingMetadata(kErrorTextKey, EncodeErrorText(text));
}

grpc::Status ErrorStatus(int code, const std::string& text, bool from_handler) {
  internal::Stats().server_failures.fetch_add(1, std::memory_order_relaxed);
  return grpc::Status(ToGrpcCode(code, from_handler), text);
}

class AsyncUnaryService;

// Takes a reference unless the last one is gone.
bool RefUnlessGone(std::atomic<int>* refs) {
  int n = refs->load(std::memory_order_relaxed);
  while (n > 0) {
    if (refs->compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Counts an event of a server's call (or a handler) in progress, for the
// whole of it: the handler's code after it ran `done`, or the reply queue
// after it sent its last reply, still runs when the call is gone, and Join
// must not return before it is done.
class RunningEvent {
 public:
  explicit RunningEvent(Server::Impl* server) : n_(&server->running_events) {
    n_->fetch_add(1, std::memory_order_relaxed);
  }
  ~RunningEvent() { n_->fetch_sub(1, std::memory_order_release); }
  RunningEvent(const RunningEvent&) = delete;
  RunningEvent& operator=(const RunningEvent&) = delete;

 private:
  std::atomic<int>* const n_;
};

// Counts a call object in its server's live_calls for the whole life of the
// object: the first member, so it goes last, after the call's gRPC state.
class LiveCall {
 public:
  explicit LiveCall(Server::Impl* server) : n_(&server->live_calls) { n_->fetch_add(1, std::memory_order_relaxed); }
  ~LiveCall() { n_->fetch_sub(1, std::memory_order_release); }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;

 private:
  std::atomic<int>* const n_;
};

// One unary call on a registered method, served through the server's
// completion queue: the polling thread that receives the call runs the
// handler, so a steady flow of calls costs no thread hand-off. The method is
// registered as client-streaming (the wire is the same), so that the call
// comes at its headers: its request is then read under the body time limit,
// and refused from its announced size before a byte of it is read. The
// object lives until both the finish and the done notification came back.
class UnaryCall final : public BodyWatched, public ReplyQueue::Entry, public OpenCall {
 public:
  UnaryCall(Server::Impl* server, AsyncUnaryService* svc, int index, const MethodEntry* entry,
            grpc::ServerCompletionQueue* cq, ReplyQueue* replies);
  // Asks gRPC for the next call of this method.
  void Request();

  void HoldForWatch() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void ExpireBody() override;
  void SendQueued() override { FinishReply(); }
  int HoldConnection() override {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return activity_ ? activity_->fd : -1;
  }
  void ReleaseConnection() override { Unref(); }
  bool HoldForStop() override { return RefUnlessGone(&refs_); }
  void CancelForStop() override {
    CancelAsStopping(&ctx_);
    Unref();
  }

 private:
  struct Event : CqTag {
    UnaryCall* call;
    void (UnaryCall::*fn)(bool);
    Event(UnaryCall* c, void (UnaryCall::*f)(bool)) : call(c), fn(f) {}
    void Proceed(bool ok) override {
      // The call may be gone when its event returns: its server is not.
      RunningEvent running(call->server_);
      (call->*fn)(ok);
    }
  };
  struct Done : google::protobuf::Closure {
    explicit Done(UnaryCall* c) : call(c) {}
    void Run() override { call->SendResponse(); }
    UnaryCall* call;
  };

  void OnRequest(bool ok);
  void OnRead(bool ok);
  void OnFinished(bool ok);
  void OnCallDone(bool ok);
  void Unref();
  void FinishWithError(int code, const std::string& text, bool from_handler);
  void SendResponse();
  // Serialises a successful reply into reply_ (a failed one is left to
  // FinishReply): on the thread that answered, so that the poller which
  // sends a queued reply only hands it over.
  void PrepareReply();
  // Hands the reply (or the handler's error) to gRPC, serialising it first
  // unless it was.
  void FinishReply();
  // The answer is given: the call is no longer open; counted, once, among
  // those a stop waits for.
  void Answering() {
    if (!answer_counted_) answer_counted_ = replies_->answers().Answering(this);
  }
  // Marks what this call wrote as seen by whichever event comes back next.
  void HandOff() {
    internal::SendOnDoor(server_->address.port());
    internal::HandOffToGrpc(&on_request_);
    internal::HandOffToGrpc(&on_read_);
    internal::HandOffToGrpc(&on_finished_);
    internal::HandOffToGrpc(&on_call_done_);
  }

  LiveCall live_;
  Server::Impl* server_;
  AsyncUnaryService* svc_;
  const int index_;
  const MethodEntry* entry_;
  grpc::ServerCompletionQueue* const cq_;
  ReplyQueue* const replies_;  // of cq_
  grpc::ServerContext ctx_;
  grpc::ByteBuffer req_buf_;
  grpc::ServerAsyncReader<grpc::ByteBuffer, grpc::ByteBuffer> reader_{&ctx_};
  Controller cntl_;
  std::unique_ptr<google::protobuf::Message> req_, resp_;
  grpc::ByteBuffer reply_;    // the serialised reply, once reply_ready_
  bool reply_ready_ = false;  // set before the call is queued, read by its sender
  Done done_{this};
  Event on_request_{this, &UnaryCall::OnRequest};
  Event on_read_{this, &UnaryCall::OnRead};
  Event on_finished_{this, &UnaryCall::OnFinished};
  Event on_call_done_{this, &UnaryCall::OnCallDone};
  // The finish and the done notification; the read while it is out (it
  // completes before the finish is asked for) needs none of its own.
  std::atomic<int> refs_{2};
  bool admitted_ = false;
  bool answer_counted_ = false;  // set before the finish is handed to gRPC
  int64_t received_us_ = 0;
  int64_t held_ = 0;                              // request and answer bytes counted as held
  std::shared_ptr<Listener::Activity> activity_;  // of the call's connection
  ServerAddress peer_;                            // the caller, once admitted
};

// One raw asynchronous method per protobuf method, registered as generated
// code registers a client-streaming one with WithRawMethod_.
class AsyncUnaryService final : public grpc::Service {
 public:
  explicit AsyncUnaryService(const std::vector<const MethodEntry*>& entries) : entries_(entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      AddMethod(new grpc::internal::RpcServiceMethod(entries[i]->path.c_str(),
                                                     grpc::internal::RpcMethod::CLIENT_STREAMING, nullptr));
      MarkMethodRaw(static_cast<int>(i));
    }
  }
  void RequestCall(int index, grpc::ServerContext* ctx,
                   grpc::ServerAsyncReader<grpc::ByteBuffer, grpc::ByteBuffer>* reader, grpc::ServerCompletionQueue* cq,
                   void* tag) {
    RequestAsyncClientStreaming(index, ctx, reader, cq, cq, tag);
  }
  const std::vector<const MethodEntry*>& entries() const { return entries_; }

 private:
  std::vector<const MethodEntry*> entries_;
};

UnaryCall::UnaryCall(Server::Impl* server, AsyncUnaryService* svc, int index, const MethodEntry* entry,
                     grpc::ServerCompletionQueue* cq, ReplyQueue* replies)
    : live_(server), server_(server), svc_(svc), index_(index), entry_(entry), cq_(cq), replies_(replies) {}

void UnaryCall::Request() {
  ctx_.AsyncNotifyWhenDone(&on_call_done_);
  HandOff();
  internal::InsideGrpc grpc_code;
  svc_->RequestCall(index_, &ctx_, &reader_, cq_, &on_request_);
}

void UnaryCall::OnRequest(bool ok) {
  if (!ok) {  // the server is shutting down; no call came
    delete this;
    return;
  }
  const Server::Impl::Admission admission = server_->Admit();
  if (admission == Server::Impl::Admission::kClosing) {
    Unref();  // no finish comes; the done notification ends the call
    return;
  }
  admitted_ = true;
  // gRPC copies the peer's text out for each ask: read and parsed once.
  peer_ = server_->PeerOf(ctx_.peer());
  activity_ = server_->CallStarted(peer_);
  internal::ReceivedOnDoor(server_->address.port());
  received_us_ = internal::NowUs();
  // Keep one request posted for the next call.
  (new UnaryCall(server_, svc_, index_, entry_, cq_, replies_))->Request();
  if (admission == Server::Impl::Admission::kOverLimit) {
    FinishWithError(ELIMIT, "Reached server's max_concurrency", false);
    return;
  }
  if (std::string too_large = server_->TooLargeText(ctx_.client_metadata()); !too_large.empty()) {
    RPC_LOG_MALFORMED("rpc server: refused a request from {} for {}: {}", peer_, entry_->path, too_large);
    FinishWithError(ELIMIT, too_large, false);
    return;
  }
  if (!replies_->answers().Open(this)) CancelAsStopping(&ctx_);
  server_->body_watch->Add(this);
  HandOff();
  internal::InsideGrpc grpc_code;
  reader_.Read(&req_buf_, &on_read_);
}

void UnaryCall::ExpireBody() {
  RPC_LOG_LIMIT(BLOG_WARNING, 10, 5, "rpc server: request from {} for {} not complete within {} ms; call cancelled",
                peer_, entry_->path, server_->body_watch->limit_ms());
  {
    internal::InsideGrpc grpc_code;
    ctx_.TryCancel();
  }
  Unref();
}

void UnaryCall::OnRead(bool ok) {
  server_->body_watch->Remove(this);
  if (!ok) {
    // Cancelled (by the body time limit, the peer, or a message above the
    // maximum), or the peer closed without a request.
    req_buf_.Clear();
    FinishWithError(body_timed_out() ? ERPCTIMEDOUT : EREQUEST,
                    body_timed_out() ? "Request not complete in time" : "Missing request", false);
    return;
  }
  const int64_t bytes = static_cast<int64_t>(req_buf_.Length());
  if (!server_->Hold(peer_.ip(), bytes)) {
    req_buf_.Clear();
    FinishWithError(ELIMIT, server_->HeldText(), false);
    return;
  }
  held_ = bytes;
  req_.reset(entry_->service->GetRequestPrototype(entry_->method).New());
  resp_.reset(entry_->service->GetResponsePrototype(entry_->method).New());
  const int64_t att = AttachmentSize(ctx_.client_metadata());
  const bool parsed = att >= -1 && ParseBody(req_buf_, att, req_.get(), &cntl_.request_attachment());
  req_buf_.Clear();
  if (!parsed) {
    RPC_LOG_MALFORMED("rpc server: malformed request from {} for {} ({} bytes, attachment size {})", peer_,
                      entry_->path, bytes, att);
    FinishWithError(EREQUEST, "Fail to parse request", false);
    return;
  }
  ControllerAccess::BeginServerCall(&cntl_, peer_, server_->address, received_us_, LogId(ctx_.client_metadata()));
  // Counted before the handler runs: it may answer from another thread
  // before it returns.
  replies_->Due();
  entry_->service->CallMethod(entry_->method, &cntl_, req_.get(), resp_.get(), &done_);
}

void UnaryCall::FinishWithError(int code, const std::string& text, bool from_handler) {
  Answering();
  AddErrorTrailers(&ctx_, code, text);
  const grpc::Status status = ErrorStatus(code, text, from_handler);
  HandOff();
  internal::InsideGrpc grpc_code;
  reader_.FinishWithError(status, &on_finished_);
}

// done->Run(): any thread, any time. Off the pollers the reply is
// serialised and the call joins the reply queue: a poller sends it.
void UnaryCall::SendResponse() {
  Answering();
  replies_->Came();
  if (t_polls_server_queue) {
    FinishReply();
    return;
  }
  PrepareReply();
  // The call lives on until its finish comes back, which the drain asks
  // for.
  replies_->Push(this);
}

void UnaryCall::PrepareReply() {
  if (cntl_.Failed()) return;
  if (!cntl_.response_attachment().empty()) {
    ctx_.AddInitialMetadata(kAttachmentSizeKey, std::to_string(cntl_.response_attachment().size()));
  }
  reply_ = SerializeBody(*resp_, cntl_.response_attachment());
  // Held until written: a peer that reads nothing would keep it for long.
  const auto answer = static_cast<int64_t>(reply_.Length());
  server_->HoldAnswer(peer_.ip(), answer);
  held_ += answer;
  reply_ready_ = true;
}

void UnaryCall::FinishReply() {
  if (!reply_ready_) {
    if (cntl_.Failed()) {
      FinishWithError(cntl_.ErrorCode(), cntl_.ErrorText(), true);
      return;
    }
    PrepareReply();
  }
  // Nothing of the call is touched after the finish is handed over: the
  // finish may end the call on another poller first; its end drops reply_.
  HandOff();
  internal::InsideGrpc grpc_code;
  reader_.Finish(reply_, grpc::Status::OK, &on_finished_);
}

void UnaryCall::OnFinished(bool) {
  replies_->answers().Written(answer_counted_);
  Unref();
}

void UnaryCall::OnCallDone(bool) {
  if (ctx_.IsCancelled()) {
    ControllerAccess::SetCanceled(&cntl_);
    server_->CallCancelled(activity_, body_timed_out());
  }
  Unref();
}

void UnaryCall::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  replies_->answers().Ended(this);
  if (held_ > 0) server_->Release(peer_.ip(), held_);
  server_->CallEnded(activity_);
  if (admitted_) server_->Leave();
  delete this;
}

}  // namespace

// A call on a path that no registered method serves: the stream form of a
// method ("<method path>/stream": request and response first, then the
// stream's frames on the same bidirectional call), or a refusal. Served on
// the server's completion queues like the unary calls: gRPC's callback API
// would bring polling threads of its own, which then take the transport's
// reads from the queues' threads and cost every call, unary ones too, a
// thread hand-off. The object lives until the done notification and every
// operation it handed to gRPC came back.
class ServerStreamCall final : public StreamTransport, public BodyWatched, public OpenCall {
 public:
  ServerStreamCall(Server::Impl* server, grpc::AsyncGenericService* svc, grpc::ServerCompletionQueue* cq,
                   AnswerTracker* answers)
      : live_(server), server_(server), svc_(svc), cq_(cq), answers_(answers) {}

  // Asks gRPC for the next call that no registered method takes.
  void Request() {
    ctx_.AsyncNotifyWhenDone(&on_call_done_);
    HandOff();
    internal::InsideGrpc grpc_code;
    svc_->RequestCall(&ctx_, &rw_, cq_, cq_, &on_request_);
  }

  // StreamTransport (stream mutex held).
  void TWrite(grpc::ByteBuffer* msg) override {
    Ref();
    HandOff();
    internal::InsideGrpc grpc_code;
    rw_.Write(*msg, &on_write_);
  }
  void TRead() override { Read(); }
  void TCloseWrite(bool) override { Finish(grpc::Status::OK); }
  void TReadFlowEnded() override {}
  void TRpcTimeout() override {}

  std::shared_ptr<StreamImpl> Accept(const StreamOptions* options) {
    auto s = NewStream(/*is_client=*/false, options);
    s->AttachTransport(this, /*request_in_flight=*/false);
    return s;
  }

  void HoldForWatch() override { Ref(); }
  bool HoldForStop() override { return RefUnlessGone(&refs_); }
  void CancelForStop() override {
    CancelAsStopping(&ctx_);
    Unref();
  }
  void ExpireBody() override {
    RPC_LOG_LIMIT(BLOG_WARNING, 10, 5, "rpc server: request from {} for {} not complete within {} ms; call cancelled",
                  server_->PeerOf(ctx_.peer()), entry_->path, server_->body_watch->limit_ms());
    {
      internal::InsideGrpc grpc_code;
      ctx_.TryCancel();
    }
    Unref();
  }

 private:
  struct Event : CqTag {
    ServerStreamCall* call;
    void (ServerStreamCall::*fn)(bool);
    Event(ServerStreamCall* c, void (ServerStreamCall::*f)(bool)) : call(c), fn(f) {}
    void Proceed(bool ok) override {
      // The call may be gone when its event returns: its server is not.
      RunningEvent running(call->server_);
      (call->*fn)(ok);
    }
  };
  struct Done : google::protobuf::Closure {
    explicit Done(ServerStreamCall* c) : call(c) {}
    void Run() override { call->SendResponse(); }
    ServerStreamCall* call;
  };

  void HandOff() {
    internal::SendOnDoor(server_->address.port());
    for (Event* e : {&on_request_, &on_read_, &on_write_, &on_finished_, &on_call_done_}) internal::HandOffToGrpc(e);
  }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    answers_->Ended(this);
    if (stream_) stream_->OnTransportDone();
    if (held_ > 0) server_->Release(peer_ip_, held_);
    server_->CallEnded(activity_);
    if (admitted_) server_->Leave();
    delete this;
  }

  void Read() {
    Ref();
    HandOff();
    internal::InsideGrpc grpc_code;
    rw_.Read(&read_buf_, &on_read_);
  }
  void Finish(const grpc::Status& status) {
    Answering();
    Ref();
    HandOff();
    internal::InsideGrpc grpc_code;
    rw_.Finish(status, &on_finished_);
  }
  void FinishWithError(int code, const std::string& text, bool from_handler) {
    AddErrorTrailers(&ctx_, code, text);
    Finish(ErrorStatus(code, text, from_handler));
  }
  // The call's end is given (a reply, a refusal, the stream's close): it is
  // no longer open; counted, once, among the answers a stop waits for.
  void Answering() {
    if (!answer_counted_) answer_counted_ = answers_->Answering(this);
  }

  void OnRequest(bool ok) {
    if (!ok) {  // the server is shutting down; no call came
      delete this;
      return;
    }
    // From here the request's reference is the done notification's.
    const Server::Impl::Admission admission = server_->Admit();
    if (admission == Server::Impl::Admission::kClosing) return;
    admitted_ = true;
    const ServerAddress peer = server_->PeerOf(ctx_.peer());
    peer_ip_ = peer.ip();
    activity_ = server_->CallStarted(peer);
    (new ServerStreamCall(server_, svc_, cq_, answers_))->Request();
    const std::string& path = ctx_.method();
    constexpr size_t n = sizeof(kStreamPathSuffix) - 1;
    if (path.size() > n && path.compare(path.size() - n, n, kStreamPathSuffix) == 0) {
      const std::string base = path.substr(0, path.size() - n);
      entry_ = server_->Find(base);
      if (entry_ == nullptr) {
        Refuse(server_->MissingCode(base), "No method " + base);
        return;
      }
    } else {
      Refuse(server_->MissingCode(path), "No method " + path);
      return;
    }
    if (admission == Server::Impl::Admission::kOverLimit) {
      FinishWithError(ELIMIT, "Reached server's max_concurrency", false);
      return;
    }
    if (!HasKey(ctx_.client_metadata(), kStreamCreateKey)) {
      RPC_LOG_MALFORMED("rpc server: stream call without stream-create from {} for {}", server_->PeerOf(ctx_.peer()),
                        entry_->path);
      FinishWithError(EREQUEST, "Stream call without stream-create", false);
      return;
    }
    if (std::string too_large = server_->TooLargeText(ctx_.client_metadata()); !too_large.empty()) {
      RPC_LOG_MALFORMED("rpc server: refused a stream request from {} for {}: {}", server_->PeerOf(ctx_.peer()),
                        entry_->path, too_large);
      FinishWithError(ELIMIT, too_large, false);
      return;
    }
    if (!answers_->Open(this)) CancelAsStopping(&ctx_);
    server_->body_watch->Add(this);
    Read();
  }

  void Refuse(int code, const std::string& text) {
    RPC_LOG_MALFORMED("rpc server: call from {} refused: {}", server_->PeerOf(ctx_.peer()), text);
    FinishWithError(code, text, false);
  }

  void OnReadDone(bool ok) {
    internal::ReceivedOnDoor(server_->address.port());
    if (stream_) {  // stream phase
      stream_->OnReadDone(ok, &read_buf_);
      Unref();
      return;
    }
    OnRequestRead(ok);
    Unref();
  }

  void OnRequestRead(bool ok) {
    server_->body_watch->Remove(this);
    if (!ok) {
      FinishWithError(body_timed_out() ? ERPCTIMEDOUT : EREQUEST,
                      body_timed_out() ? "Request not complete in time" : "Missing request", false);
      return;
    }
    const int64_t received_us = NowUs();
    const int64_t bytes = static_cast<int64_t>(read_buf_.Length());
    if (!server_->Hold(peer_ip_, bytes)) {
      read_buf_.Clear();
      FinishWithError(ELIMIT, server_->HeldText(), false);
      return;
    }
    held_ = bytes;
    req_.reset(entry_->service->GetRequestPrototype(entry_->method).New());
    resp_.reset(entry_->service->GetResponsePrototype(entry_->method).New());
    const int64_t att = AttachmentSize(ctx_.client_metadata());
    if (att < -1 || !ParseBody(read_buf_, att, req_.get(), &cntl_.request_attachment())) {
      RPC_LOG_MALFORMED("rpc server: malformed stream request from {} for {} ({} bytes, attachment size {})",
                        server_->PeerOf(ctx_.peer()), entry_->path, bytes, att);
      FinishWithError(EREQUEST, "Fail to parse request", false);
      return;
    }
    read_buf_.Clear();
    ControllerAccess::BeginServerCall(&cntl_, server_->PeerOf(ctx_.peer()), server_->address, received_us,
                                      LogId(ctx_.client_metadata()));
    ControllerAccess::SetServerCall(&cntl_, this);
    // The handler holds a reference until it runs `done`.
    Ref();
    Workers::Instance().Submit([this] {
      RunningEvent running(server_);
      entry_->service->CallMethod(entry_->method, &cntl_, req_.get(), resp_.get(), &done_);
    });
  }

  void OnWriteDone(bool ok) {
    internal::ReceivedOnDoor(server_->address.port());
    if (stream_) stream_->OnWriteDone(ok);
    Unref();
  }
  void OnFinished(bool) {
    answers_->Written(answer_counted_);
    Unref();
  }
  void OnCallDone(bool) {
    internal::ReceivedOnDoor(server_->address.port());
    if (ctx_.IsCancelled()) {
      ControllerAccess::SetCanceled(&cntl_);
      server_->CallCancelled(activity_, body_timed_out());
    }
    Unref();
  }

  // done->Run(): any thread, any time.
  void SendResponse() {
    std::shared_ptr<StreamImpl> accepted = ControllerAccess::AcceptedStream(&cntl_);
    if (cntl_.Failed()) {
      if (accepted) {  // the end of the call must still close it
        stream_ = accepted;
        stream_->Abandon();
      }
      FinishWithError(cntl_.ErrorCode(), cntl_.ErrorText(), true);
    } else {
      if (!cntl_.response_attachment().empty()) {
        ctx_.AddInitialMetadata(kAttachmentSizeKey, std::to_string(cntl_.response_attachment().size()));
      }
      write_buf_ = SerializeBody(*resp_, cntl_.response_attachment());
      if (accepted) {
        ctx_.AddInitialMetadata(kStreamAcceptedKey, "1");
        stream_ = accepted;  // reads and writes belong to the stream from now on
        accepted->Connect(&write_buf_, /*accepted=*/true);
      } else {
        Answering();
        Ref();
        HandOff();
        rw_.WriteAndFinish(write_buf_, grpc::WriteOptions(), grpc::Status::OK, &on_finished_);
      }
    }
    Unref();  // the handler's
  }

  LiveCall live_;
  Server::Impl* server_;
  grpc::AsyncGenericService* svc_;
  grpc::ServerCompletionQueue* const cq_;
  AnswerTracker* const answers_;  // of cq_
  const MethodEntry* entry_ = nullptr;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter rw_{&ctx_};
  grpc::ByteBuffer read_buf_;
  grpc::ByteBuffer write_buf_;
  Controller cntl_;
  std::unique_ptr<google::protobuf::Message> req_, resp_;
  Done done_{this};
  std::shared_ptr<StreamImpl> stream_;
  Event on_request_{this, &ServerStreamCall::OnRequest};
  Event on_read_{this, &ServerStreamCall::OnReadDone};
  Event on_write_{this, &ServerStreamCall::OnWriteDone};
  Event on_finished_{this, &ServerStreamCall::OnFinished};
  Event on_call_done_{this, &ServerStreamCall::OnCallDone};
  std::atomic<int> refs_{1};  // the request, then the done notification; one per operation in gRPC
  bool admitted_ = false;
  bool answer_counted_ = false;                   // set before the finish is handed to gRPC
  int64_t held_ = 0;                              // request bytes counted in the server's held bytes
  uint32_t peer_ip_ = 0;                          // the caller's address, once admitted
  std::shared_ptr<Listener::Activity> activity_;  // of the call's connection
};

}  // namespace internal

void Server::Impl::Poll(grpc::ServerCompletionQueue* cq) {
  internal::PollingScope polling;
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    {
      internal::InsideGrpc grpc_code;
      if (!cq->Next(&tag, &ok)) break;
    }
    internal::TakeBackFromGrpc(tag);
    static_cast<internal::CqTag*>(tag)->Proceed(ok);
  }
}

int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options) {
  if (cntl.server_call_ == nullptr || cntl.accepted_stream_) return EINVAL;
  cntl.accepted_stream_ = cntl.server_call_->Accept(options);
  *response_stream = cntl.accepted_stream_->id();
  return 0;
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  Stop(0);
  Join();
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
  if (service == nullptr || impl_->server) return -1;
  const auto* sd = service->GetDescriptor();
  std::vector<std::unique_ptr<MethodEntry>> entries;
  for (int i = 0; i < sd->method_count(); ++i) {
    auto e = std::make_unique<MethodEntry>();
    e->service = service;
    e->method = sd->method(i);
    e->path = internal::MethodPath(e->method);
    if (impl_->methods.count(e->path)) return -1;
    entries.push_back(std::move(e));
  }
  for (auto& e : entries) {
    const std::string path = e->path;
    impl_->methods[path] = std::move(e);
  }
  impl_->service_names.insert(sd->full_name());
  impl_->services.push_back(service);
  if (ownership == SERVER_OWNS_SERVICE) impl_->owned.emplace_back(service);
  return 0;
}

namespace {

// The credentials of a server on `ip_and_port`: TLS with a client
// certificate when the options name all three files, plain text when they
// name none; null (logged) otherwise or when a file cannot be read.
std::shared_ptr<grpc::ServerCredentials> CredentialsOf(const ServerOptions& o, const char* ip_and_port) {
  const int tls_parts = !o.cert_file.empty() + !o.key_file.empty() + !o.ca_file.empty();
  if (tls_parts == 0) {
    static std::once_flag once;
    std::call_once(once, [] { RPC_LOG(BLOG_WARNING, "rpc servers run without TLS (plain text)"); });
    return grpc::InsecureServerCredentials();
  }
  if (tls_parts != 3) {
    RPC_LOG(BLOG_ERROR, "rpc server on {}: TLS needs cert_file, key_file and ca_file together", ip_and_port);
    return nullptr;
  }
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!ReadFile(o.ca_file, &ssl.pem_root_certs) || !ReadFile(o.key_file, &pair.private_key) ||
      !ReadFile(o.cert_file, &pair.cert_chain)) {
    RPC_LOG(BLOG_ERROR, "rpc server on {}: cannot read the TLS files", ip_and_port);
    return nullptr;
  }
  ssl.pem_key_cert_pairs.push_back(std::move(pair));
  return grpc::SslServerCredentials(ssl);
}

// What one call may carry, what the transport does per call, and what one
// peer can make the transport hold.
void SetTransportLimits(const ServerOptions& o, grpc::ServerBuilder* b) {
  b->SetMaxSendMessageSize(internal::kMaxMessageSize);
  // No process serves gRPC's channelz service: its per-call counters and
  // clock reads would only cost the polling thread.
  b->AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // No timer per call for the caller's deadline: the caller's channel ends
  // the call itself when it passes (the server sees a cancellation), and the
  // server's own time limits (request_body_timeout_ms, the idle and
  // handshake time-outs) are not gRPC deadlines.
  b->AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  // Without this a second server could bind the same port and silently take
  // half of the connections.
  b->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // One peer's hold: its memory in all, the calls of one connection, and
  // connections that stay silent.
  if (o.memory_quota_bytes > 0) {
    grpc::ResourceQuota quota("rpc-server");
    quota.Resize(static_cast<size_t>(o.memory_quota_bytes));
    b->SetResourceQuota(quota);
  }
  if (o.max_streams_per_connection > 0)
    b->AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, o.max_streams_per_connection);
  if (o.handshake_timeout_ms > 0) b->AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, o.handshake_timeout_ms);
  if (o.idle_timeout_ms > 0) {
    b->AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, o.idle_timeout_ms);
    b->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, o.idle_timeout_ms);
    b->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, std::min(o.idle_timeout_ms, kKeepAliveTimeoutMs));
  }
}

}  // namespace

int Server::Start(const ServerAddress& address, const ServerOptions* options) {
  return Start(address.as_str().c_str(), options);
}

int Server::Start(const char* ip_and_port, const ServerOptions* options) {
  if (ip_and_port == nullptr) return -1;
  {
    common::MutexLock l(impl_->state_mu);
    if (impl_->server) return -1;  // running, or stopped and not joined
  }
  internal::EnsureInit();
  if (options != nullptr) impl_->opts = *options;
  const ServerOptions& o = impl_->opts;

  std::shared_ptr<grpc::ServerCredentials> creds = CredentialsOf(o, ip_and_port);
  if (!creds) return -1;

  grpc::ServerBuilder b;
  int port = 0;
  // The server accepts its connections itself (see ServerOptions) and hands
  // them to the transport, which speaks TLS on them when asked to.
  {
    auto listener = std::make_unique<Listener>();
    if (listener->Open(ip_and_port, &port) == 0) {
      impl_->acceptor = b.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
      common::MutexLock l(impl_->state_mu);
      impl_->listener = std::move(listener);
    }
  }
  if (!impl_->listener) b.AddListeningPort(ip_and_port, creds, &port);
  impl_->max_request = o.max_request_bytes > 0 && o.max_request_bytes < internal::kMaxMessageSize
                           ? o.max_request_bytes
                           : internal::kMaxMessageSize;
  b.SetMaxReceiveMessageSize(static_cast<int>(impl_->max_request));
  SetTransportLimits(o, &b);
  impl_->body_watch = std::make_unique<internal::BodyWatch>(o.request_body_timeout_ms, &impl_->body_timeouts);
  for (auto* svc : impl_->services) {
    std::vector<const MethodEntry*> entries;
    const auto* sd = svc->GetDescriptor();
    for (int i = 0; i < sd->method_count(); ++i) entries.push_back(impl_->Find(internal::MethodPath(sd->method(i))));
    impl_->registered.push_back(std::make_unique<internal::AsyncUnaryService>(entries));
    b.RegisterService(impl_->registered.back().get());
  }
  impl_->generic = std::make_unique<grpc::AsyncGenericService>();
  b.RegisterAsyncGenericService(impl_->generic.get());
  // The poll engine reads a connection only from the queues it was handed
  // to, one of the server's own: the queue the builder insists on would
  // take its share of them and never be polled.
  const int own = o.own_queues > 0 ? std::min(o.own_queues, kMaxOwnQueues) : (internal::PollEngineInUse() ? 1 : 0);
  for (int q = 0; q < std::max(own, 1); ++q) impl_->cqs.push_back(b.AddCompletionQueue());
  if (own == 0) internal::ServeOnProcessQueue(&b);
  std::unique_ptr<grpc::Server> built = b.BuildAndStart();
  if (!built || port <= 0) {
    std::unique_ptr<Listener> dropped;
    {
      common::MutexLock l(impl_->state_mu);
      dropped = std::move(impl_->listener);
    }
    dropped.reset();
    built.reset();
    impl_->acceptor.reset();
    impl_->ShutdownQueues();
    impl_->body_watch.reset();
    impl_->registered.clear();
    RPC_LOG(BLOG_ERROR, "rpc server cannot listen on {}", ip_and_port);
    return -1;
  }
  {
    common::MutexLock l(impl_->state_mu);
    impl_->server = std::move(built);
  }
  ServerAddress addr(ip_and_port);
  addr.set_port(static_cast<uint16_t>(port));
  impl_->address = addr;
  // Calls arrive on each queue: the process's, or each own one (which
  // keeps more requests posted, see kRequestsPerOwnQueue).
  std::vector<grpc::ServerCompletionQueue*> queues;
  impl_->replies.clear();
  if (own == 0) {
    queues.push_back(internal::ProcessQueue());
    impl_->replies.push_back(
        std::make_unique<internal::ReplyQueue>(&impl_->running_events, &impl_->replies_due, nullptr));
  } else {
    const int threads = static_cast<int>(std::clamp<int64_t>(FlagBthreadConcurrency() / own, kThreadsPerOwnQueue, 256));
    for (auto& cq : impl_->cqs) {
      queues.push_back(cq.get());
      impl_->own_threads.push_back(std::make_unique<internal::QueueThreads>(cq.get(), threads, 1));
      impl_->replies.push_back(std::make_unique<internal::ReplyQueue>(&impl_->running_events, &impl_->replies_due,
                                                                      impl_->own_threads.back().get()));
    }
  }
  impl_->PostRequests(queues, own);
  if (impl_->listener) {
    impl_->listener->counts_for_process_queue = own == 0;
    impl_->listener->Run(impl_->acceptor.get(), &impl_->opts);
  }
  RPC_LOG(BLOG_INFO, "rpc server listens on {}", addr);
  return 0;
}

void Server::Impl::PostRequests(const std::vector<grpc::ServerCompletionQueue*>& queues, int own) {
  // Each posted request is a tag the transport compares every completion of
  // the queue against: only the busy methods keep many.
  const auto& busy = opts.busy_methods;
  for (const std::string& name : busy) {
    const bool served = std::any_of(registered.begin(), registered.end(), [&](const auto& svc) {
      const auto& entries = static_cast<internal::AsyncUnaryService*>(svc.get())->entries();
      return std::any_of(entries.begin(), entries.end(),
                         [&](const MethodEntry* m) { return m->method->name() == name; });
    });
    if (!served) RPC_LOG(BLOG_WARNING, "rpc server: busy method {} is not a method of its services", name);
  }
  const auto requests = [&](const MethodEntry* m) {
    if (own == 0) return kRequestsPerMethod;
    const bool is_busy = busy.empty() || std::find(busy.begin(), busy.end(), m->method->name()) != busy.end();
    return is_busy ? kRequestsPerOwnQueue : kRequestsPerMethod;
  };
  for (size_t q = 0; q < queues.size(); ++q) {
    for (auto& svc : registered) {
      auto* async = static_cast<internal::AsyncUnaryService*>(svc.get());
      for (size_t i = 0; i < async->entries().size(); ++i) {
        for (int k = 0, n = requests(async->entries()[i]); k < n; ++k) {
          (new internal::UnaryCall(this, async, static_cast<int>(i), async->entries()[i], queues[q], replies[q].get()))
              ->Request();
        }
      }
    }
    for (int k = 0; k < kRequestsPerMethod; ++k) {
      (new internal::ServerStreamCall(this, generic.get(), queues[q], &replies[q]->answers()))->Request();
    }
  }
}

namespace {

// Waits while the connections' unsent bytes change, until none is left,
// kStopDrainMs without a change, or `latest`. Returns the coarse clock of
// the last change seen, 0 without one.
int64_t WaitUnsentDrained(const Listener& listener, std::chrono::steady_clock::time_point latest) {
  int64_t unsent = listener.Unsent();
  int64_t changed_ms = 0;
  auto moved_at = std::chrono::steady_clock::now();
  while (unsent > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= latest || now - moved_at >= std::chrono::milliseconds(kStopDrainMs)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t left = listener.Unsent();
    if (left != unsent) {
      unsent = left;
      moved_at = std::chrono::steady_clock::now();
      changed_ms = internal::CoarseNowMs();
    }
  }
  return changed_ms;
}

}  // namespace

int Server::Stop(int closewait_ms) {
  {
    common::MutexLock l(impl_->state_mu);
    if (!impl_->server || impl_->stopped) return impl_->server ? 0 : -1;
    impl_->stopped = true;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& r : impl_->replies) r->answers().StopCounting();
  if (impl_->listener) impl_->listener->Close();
  // The calls still open get closewait_ms, then are cancelled (see
  // AnswerTracker), on a thread of its own when they get any time: the
  // shutdown below refuses new calls from the start.
  const auto open_until = start + std::chrono::milliseconds(std::max(0, closewait_ms));
  const auto cancel_open = [this] {
    for (auto& r : impl_->replies) r->answers().CancelOpen();
  };
  std::promise<void> over;
  std::thread canceller;
  if (closewait_ms <= 0) {
    cancel_open();
  } else {
    canceller = std::thread([&cancel_open, open_until, shut = over.get_future()] {
      shut.wait_until(open_until);
      cancel_open();
    });
  }
  // The answers given before the stop (replies still queued for a poller
  // among them) are written before the shutdown begins: it sends each peer
  // a ping with its notice and closes the connection once the ping came
  // back and the calls are over, so an answer written behind that ping
  // could be cut before its peer read it.
  const auto latest = open_until + std::chrono::milliseconds(kStopWriteMs);
  bool written = false;
  int64_t left = -1;
  auto progress_at = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto step = std::min(latest, now + std::chrono::milliseconds(50));
    written = true;
    int64_t writing = 0;
    for (auto& r : impl_->replies) {
      written = r->answers().WaitWritten(step) && written;
      writing += r->answers().writing();
    }
    if (written) break;
    const auto after = std::chrono::steady_clock::now();
    if (writing != left) {
      left = writing;
      progress_at = after;
    }
    if (after >= latest || after - progress_at >= std::chrono::milliseconds(kStopDrainMs)) break;
  }
  if (!written) {
    RPC_LOG(BLOG_WARNING, "rpc server {}: answers given before the stop not written within its wait",
            impl_->address.as_str());
  }
  // Written answers may still wait in the sockets for peers that read them
  // slowly (the kernel takes megabytes): the stop waits while they drain.
  const int64_t drained_ms = impl_->listener ? WaitUnsentDrained(*impl_->listener, latest) : 0;
  // The connections may stay until kStopDrainMs after the last answer was
  // written, for their peers to read it; the shutdown closes each as soon
  // as its peer answered the ping (so read all before it), and cuts the
  // others then. With no answer that recent it cuts them after the close
  // wait, as a peer has had the time to read.
  int64_t last_written_ms = 0;
  for (auto& r : impl_->replies) last_written_ms = std::max(last_written_ms, r->answers().last_written_ms());
  last_written_ms = std::max(last_written_ms, drained_ms);
  const int64_t drain_ms =
      last_written_ms == 0 ? 0 : std::max<int64_t>(0, kStopDrainMs - (internal::CoarseNowMs() - last_written_ms));
  const auto now = std::chrono::steady_clock::now();
  const auto cut_at = std::max(open_until, now + std::chrono::milliseconds(drain_ms));
  impl_->server->Shutdown(std::chrono::system_clock::now() +
                          std::max(cut_at - now, std::chrono::steady_clock::duration::zero()));
  if (canceller.joinable()) {
    over.set_value();
    canceller.join();
  }
  if (cut_at > open_until && std::chrono::steady_clock::now() >= cut_at) {
    RPC_LOG(BLOG_WARNING,
            "rpc server {}: connections whose peers did not confirm the last answers within {} ms were cut",
            impl_->address.as_str(), kStopDrainMs);
  }
  return 0;
}

int Server::Join() {
  if (!impl_->server) return -1;
  if (impl_->listener) impl_->listener->Close();
  impl_->server->Wait();
  // Handlers still holding `done` finish through the queue: keep polling
  // until every call is over. Calls handed over from here on start nothing.
  impl_->closing.store(true);
  while (impl_->in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The requests still posted come back (failed) on their queues, whose
  // threads still run.
  while (impl_->live_calls.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // No event of this server comes any more; those still running (a handler
  // past its `done`, a reply queue past its last reply) end first. The queue
  // threads were joined for this before they were the process's.
  while (impl_->running_events.load(std::memory_order_acquire) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->ShutdownQueues();
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<Listener> listener;
  {
    common::MutexLock l(impl_->state_mu);
    server = std::move(impl_->server);
    listener = std::move(impl_->listener);
    impl_->stopped = false;  // may start again
    impl_->closing.store(false);
  }
  server.reset();
  listener.reset();
  impl_->acceptor.reset();
  impl_->body_watch.reset();
  impl_->registered.clear();
  impl_->generic.reset();
  return 0;
}

bool Server::IsRunning() const {
  common::MutexLock l(impl_->state_mu);
  return impl_->server != nullptr && !impl_->stopped;
}

Server::Status Server::status() const {
  common::MutexLock l(impl_->state_mu);
  if (impl_->server != nullptr) return impl_->stopped ? STOPPING : RUNNING;
  return impl_->services.empty() ? UNINITIALIZED : READY;
}
ServerAddress Server::listen_address() const { return impl_->address; }
int Server::listen_port() const { return impl_->address.port(); }
int Server::open_connections() const {
  common::MutexLock l(impl_->state_mu);
  return impl_->listener ? impl_->listener->OpenCount() : 0;
}
int64_t Server::held_request_bytes() const { return impl_->held_bytes.load(std::memory_order_relaxed); }
bool Server::held_full() const { return impl_->HeldFull(); }
bool Server::held_full(const ServerAddress& peer) const { return impl_->HeldFull(peer.ip()); }
int64_t Server::replies_due() const { return impl_->replies_due.load(std::memory_order_relaxed); }
bool Server::accept_starved() const {
  common::MutexLock l(impl_->state_mu);
  if (!impl_->listener) return false;
  const int64_t at = impl_->listener->starved_ms.load();
  return at != 0 && SteadyNowMs() - at < kStarvedReportMs;
}
bool Server::accept_full() const {
  common::MutexLock l(impl_->state_mu);
  if (!impl_->listener) return false;
  const int64_t at = impl_->listener->full_ms.load();
  if (at != 0 && SteadyNowMs() - at < kStarvedReportMs) return true;
  // Idle connections make room: a door at its cap refuses only while every
  // connection has calls.
  if (impl_->opts.evict_idle_after_ms > 0) return false;
  return impl_->opts.max_connections > 0 && impl_->listener->OpenCount() >= impl_->opts.max_connections;
}
ConnectionStats Server::connection_stats() const {
  ConnectionStats st;
  common::MutexLock l(impl_->state_mu);
  if (impl_->listener) {
    const Listener& li = *impl_->listener;
    st.open = li.OpenCount();
    st.accepted = li.accepted.load(std::memory_order_relaxed);
    st.refused = li.refused.load(std::memory_order_relaxed);
    st.refused_full = li.refused_full.load(std::memory_order_relaxed);
    st.liveness_checks = li.checks.load(std::memory_order_relaxed);
    st.evicted_idle = li.evicted.load(std::memory_order_relaxed);
    st.closed_cancelling = li.closed_cancelling.load(std::memory_order_relaxed);
  }
  st.body_timeouts = impl_->body_timeouts.load(std::memory_order_relaxed);
  return st;
}

}  // namespace zelbo::tolm::common::rpc
