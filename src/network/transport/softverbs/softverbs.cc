#include "network/transport/softverbs/softverbs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/mutex.h"

namespace zelbo::tolm::network::transport::softverbs {

SoftGid SoftGidOfIpv4(const char* dotted) {
  SoftGid g{};
  g[10] = 0xff;
  g[11] = 0xff;
  inet_pton(AF_INET, dotted, g.data() + 12);
  return g;
}

std::string SoftSocketName(const SoftGid& gid) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : gid) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

ibv_device_attr SoftDeviceParams::DefaultAttr() {
  ibv_device_attr a{};
  a.max_mr_size = ~uint64_t{0};
  a.max_qp = 1 << 16;
  a.max_qp_wr = 16384;
  a.max_sge = 32;
  a.max_cq = 1 << 16;
  a.max_cqe = 1 << 20;
  a.max_mr = 1 << 16;
  a.max_pd = 1 << 10;
  a.max_qp_rd_atom = 16;
  a.max_qp_init_rd_atom = 16;
  a.max_srq = 1024;
  a.max_srq_wr = 16384;
  a.max_srq_sge = 32;
  a.phys_port_cnt = 1;
  return a;
}

namespace sv {

struct SvCtx;
struct SvQp;

struct SvDev {
  ibv_device dev{};
  SoftDeviceParams params;
};

struct SvCtx {
  ibv_context ctx{};
  int index = 0;  // the device
  std::deque<ibv_async_event> events;
};

struct SvPd {
  ibv_pd pd{};
};

struct SvMr {
  ibv_mr mr{};
  int access = 0;
};

// A completion, and for a send the place of its request in its queue
// pair's send queue: polling it frees that slot and every one before it.
constexpr uint64_t kNoSendSlot = ~uint64_t{0};
struct SvCqe {
  ibv_wc wc{};
  uint64_t slot = kNoSendSlot;
};

struct SvCq {
  ibv_cq cq{};
  std::deque<SvCqe> wcs;
};

struct SvXrcd {
  ibv_xrcd xrcd{};
};

struct SvRecvWr {
  uint64_t wr_id = 0;
  std::vector<ibv_sge> sge;
};

// A send waiting for a receive at its peer (rnr_retry 7).
struct SvInbound {
  SvQp* from = nullptr;  // null: from another process (or made up by a test)
  uint64_t wr_id = 0;
  uint64_t slot = kNoSendSlot;  // its place in the sender's send queue
  bool signaled = false;
  // From another process: where the sender waits to learn the outcome
  // (its GID, and its token with the sender's queue pair number).
  bool remote = false;
  SoftGid sgid{};
  uint64_t token = 0;
  std::vector<uint8_t> bytes;
  uint32_t imm = 0;  // network order
  bool has_imm = false;
  uint32_t src_qpn = 0;
  uint32_t dst_qpn = 0;             // the receiving queue pair's number
  ibv_wc_opcode rop = IBV_WC_RECV;  // IBV_WC_RECV_RDMA_WITH_IMM: a write with immediate
  uint32_t write_len = 0;           // its length
};

struct SvSrq {
  ibv_srq srq{};
  uint32_t srqn = 0;
  ibv_cq* cq = nullptr;  // XRC: where its receives complete
  ibv_xrcd* xrcd = nullptr;
  uint32_t max_sge = 0;
  uint32_t max_wr = 0;
  std::deque<SvRecvWr> rq;
  std::deque<SvInbound> waiting;
};

struct SvQp {
  ibv_qp qp{};
  int state = IBV_QPS_RESET;
  uint8_t port = 0;
  int access = 0;
  uint32_t dest_qpn = 0;
  ibv_gid dgid{};
  bool global = false;
  uint8_t rnr_retry = 0;
  uint8_t timeout = 0;    // the local ACK time-out: 4.096 us x 2^timeout
  uint8_t retry_cnt = 0;  // retries of an unanswered request
  uint8_t sgid_index = 0;
  uint32_t max_send_sge = 0;
  uint32_t max_recv_sge = 0;
  uint32_t max_recv_wr = 0;
  uint32_t max_send_wr = 0;
  // Send queue: requests posted, and those whose slots a polled completion
  // has freed (a completion frees its own and every earlier one's).
  uint64_t sq_posted = 0;
  uint64_t sq_freed = 0;
  bool sig_all = false;
  ibv_xrcd* xrcd = nullptr;  // XRC targets
  std::deque<SvRecvWr> rq;
  std::deque<SvInbound> waiting;  // sends for this queue pair waiting for a receive
  // Requests for another process, by token: on their lane, or (a send)
  // waiting there for a receive.
  struct Remote {
    uint64_t wr_id = 0;
    uint64_t slot = 0;
    bool signaled = false;
    ibv_wc_opcode op = IBV_WC_SEND;
    bool waiting = false;  // queued there for a receive
  };
  std::map<uint64_t, Remote> remote;
  uint64_t next_token = 1;
};

// One request between processes and its answer, framed on a stream
// socket: the request record, then `len` bytes for a send or a WRITE; the
// answer record, then `len` bytes for a READ.
struct SvWireReq {
  uint32_t op = 0;  // 1 send, 2 write, 3 read, 4 a write's immediate, 5 a waiting send's outcome
  uint32_t dest_qpn = 0;
  uint32_t srqn = 0;  // XRC: the target shared receive queue
  uint32_t src_qpn = 0;
  uint32_t imm = 0;  // op 5: the status
  uint32_t has_imm = 0;
  uint32_t rkey = 0;
  uint32_t len = 0;
  uint64_t addr = 0;
  uint32_t wait = 0;  // the sender retries forever
  uint32_t magic = 0;
  uint64_t token = 0;     // a waiting send's, for its outcome
  uint8_t sgid[16] = {};  // the sender's GID
};
// A stream whose record lacks it has lost its framing: it is closed.
constexpr uint32_t kSvMagic = 0x53565731;  // "SVW1"
// Answer to a send that waits for a receive: its outcome follows in op 5.
constexpr int32_t kSvQueued = -1;
// Answer to a request nothing there takes (no such queue pair, one not
// ready yet, one connected to another): as on a wire, the sender retries
// it until its retries run out.
constexpr int32_t kSvUnanswered = -2;
struct SvWireRep {
  int32_t status = 0;
  uint32_t len = 0;
};

bool CarriesPayload(uint32_t op) { return op == 1 || op == 2; }

// The largest transfer, as an adapter's port reports it (max_msg_sz): a
// rendezvous READ of the transport's largest buffer is far below it.
constexpr uint64_t kWireMax = uint64_t{1} << 30;
// Lanes to one other process: a queue pair's requests all take the lane of
// its number, in order; those of different queue pairs go side by side.
constexpr uint32_t kLanes = 4;
// A lane without work for this long closes its socket and ends: the lanes
// of a process gone since take nothing.
constexpr std::chrono::seconds kLaneIdle{10};

using SvClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`: 0, ETIMEDOUT past the deadline
// (none: `forever`), ECANCELED once `stop_fd` is readable, EPIPE when the
// other end went away.
int WaitFd(int fd, short events, int stop_fd, SvClock::time_point deadline, bool forever) {
  for (;;) {
    int ms = -1;
    if (!forever) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SvClock::now()).count();
      if (left <= 0) {
        return ETIMEDOUT;
      }
      ms = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, ms);
    if (n < 0 && errno != EINTR) {
      return errno;
    }
    if (n <= 0) {
      continue;
    }
    if (stop_fd >= 0 && fds[1].revents != 0) {
      return ECANCELED;
    }
    if ((fds[0].revents & events) != 0) {
      return 0;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return EPIPE;
    }
  }
}

// Writes every byte of `iov` to the non-blocking socket: 0 or an errno
// (see WaitFd).
int WriteAll(int fd, iovec* iov, int count, int stop_fd, SvClock::time_point deadline) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN) {
      return errno;
    }
    if (n < 0) {
      if (int err = WaitFd(fd, POLLOUT, stop_fd, deadline, false); err != 0) {
        return err;
      }
      continue;
    }
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return 0;
}

// Reads exactly `len` bytes: 0 or an errno (EPIPE: the other end closed).
// `first_forever`: the first byte may take any time (a request to come),
// the rest must come by the deadline.
int ReadAll(int fd, void* buf, size_t len, int stop_fd, SvClock::time_point deadline, bool first_forever) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::recv(fd, p + got, len - got, MSG_DONTWAIT);
    if (n == 0) {
      return EPIPE;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN) {
      return errno;
    }
    if (n < 0) {
      if (int err = WaitFd(fd, POLLIN, stop_fd, deadline, first_forever && got == 0); err != 0) {
        return err;
      }
      continue;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

// A socket's buffers as large as the system lets (a privileged process
// beyond the system's cap): throughput only, a frame of any size goes
// through any of them.
void SizeSocket(int fd) {
  const int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
}

// A request for another process, queued on its lane: the request record and
// its payload; `notice` tells a send's outcome and belongs to no queue pair
// of ours. A request that failed its local checks waits its turn too (its
// completion must not pass those posted before it).
struct SvWork {
  bool notice = false;
  uint32_t qpn = 0;  // the sending queue pair
  SvWireReq req;
  std::vector<uint8_t> payload;
  bool then_imm = false;  // a write with immediate: its immediate follows the data
  ibv_wc_status local = IBV_WC_SUCCESS;
  std::vector<ibv_sge> reads;  // a READ's local entries
  uint64_t total = 0;
  std::chrono::milliseconds retry_for{0};  // how long an unanswered request is tried again
};

// One send queue request as PostSend takes it in.
struct SvSend {
  uint64_t slot = 0;  // its place in the send queue
  ibv_wc_opcode op = IBV_WC_SEND;
  bool signaled = false;
  uint32_t qpn = 0;  // the sending queue pair
  bool read = false;
  bool has_imm = false;
  bool is_send = false;
  ibv_wc_status st = IBV_WC_SUCCESS;  // the outcome of the local checks
  std::vector<uint8_t> bytes;         // what a send or write carries
  uint64_t total = 0;
  uint32_t srqn = 0;
  bool wait = false;  // waits for a receive buffer (RNR retry 7)
};

struct SvFault {
  int err = 0;
  int times = 0;
  int skip = 0;
  // True when this call fails (errno set).
  bool Hit() {
    if (err == 0 || times == 0) {
      return false;
    }
    if (skip > 0) {
      --skip;
      return false;
    }
    if (times > 0) {
      --times;
    }
    errno = err;
    return true;
  }
};

// Someone listens on the socket at `sa`.
bool SocketAnswers(const sockaddr_un& sa) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return answers;
}

// Only processes of our own user (or root) reach this process's memory.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && (cred.uid == ::geteuid() || cred.uid == 0);
}

std::string Hex(const uint8_t* g) {
  SoftGid gid;
  std::memcpy(gid.data(), g, gid.size());
  return SoftSocketName(gid);
}

// A lane to another process: the requests queued for it, under the
// device's lock, and the thread that carries them over its own socket,
// one at a time, without the lock.
struct SvLane {
  std::string key;  // the other process's GID, in hex
  uint32_t index = 0;
  std::deque<SvWork> work;
  zelbo::tolm::common::CondVar cv;
  std::thread thread;
  int fd = -1;  // the lane thread's
};

}  // namespace sv

using namespace sv;  // NOLINT: the records of this file

struct SoftVerbs::Impl {
  mutable zelbo::tolm::common::Mutex mu;
  std::vector<std::unique_ptr<SvDev>> devs;
  std::vector<ibv_device*> list_storage;
  std::map<ibv_context*, SvCtx*> ctxs GUARDED_BY(mu);
  std::map<ibv_mr*, SvMr*> mrs GUARDED_BY(mu);
  std::map<uint32_t, SvQp*> qps GUARDED_BY(mu);    // by number
  std::map<uint32_t, SvSrq*> srqs GUARDED_BY(mu);  // by number
  uint32_t next_qpn GUARDED_BY(mu) = 0x100;
  uint32_t next_srqn GUARDED_BY(mu) = 0x40;
  uint32_t next_key GUARDED_BY(mu) = 0x1000;
  SvFault reg_mr, modify_qp, post_send, open_xrcd, alloc_pd, query_port;
  int acked = 0;
  int xrcd_fd = -2;
  // The fabric.
  std::string dir;
  std::vector<int> listeners;
  std::vector<std::string> paths;
  int stop_fd = -1;  // readable once the device goes away
  std::thread server;
  // The connections other processes made here, each served on a thread of
  // its own (a slow peer holds up no other); ended ones are joined by the
  // server thread.
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Conn> conns;  // the server thread's
  // The lanes to other processes by (GID text, lane), and the threads of
  // lanes that ended, to be joined.
  std::map<std::pair<std::string, uint32_t>, std::unique_ptr<SvLane>> lanes GUARDED_BY(mu);
  std::vector<std::thread> ended_lanes GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  // How long a request to another process may take before its sender
  // gives up (retries exceeded), as an adapter's retries end.
  std::chrono::milliseconds fabric_timeout GUARDED_BY(mu){10000};
  // A thread that fails the sends of this process that wait at a process
  // gone since, and joins ended lanes.
  zelbo::tolm::common::CondVar notifier_cv;
  bool notifier_stop GUARDED_BY(mu) = false;
  std::thread notifier;

  void Raise(int device, ibv_async_event ev) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& [c, x] : ctxs) {
      if (x->index == device) {
        x->events.push_back(ev);
        uint64_t one = 1;
        (void)!::write(x->ctx.async_fd, &one, sizeof(one));
      }
    }
  }

  // `slot`: a send's place in its queue pair's send queue.
  void Complete(ibv_cq* cq, const ibv_wc& wc, uint64_t slot = kNoSendSlot) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (cq == nullptr) {
      return;
    }
    auto* c = reinterpret_cast<SvCq*>(cq);
    if (c->wcs.size() >= static_cast<size_t>(cq->cqe)) {
      ibv_async_event ev{};
      ev.event_type = IBV_EVENT_CQ_ERR;
      ev.element.cq = cq;
      Raise(reinterpret_cast<SvCtx*>(cq->context)->index, ev);
      return;
    }
    c->wcs.push_back(SvCqe{wc, slot});
  }

  // The GID a queue pair sends from.
  SoftGid SourceGid(const SvQp* q) const {
    const auto& gids = devs[static_cast<size_t>(reinterpret_cast<SvCtx*>(q->qp.context)->index)]->params.gids;
    return q->sgid_index < gids.size() ? gids[q->sgid_index] : SoftGid{};
  }

  // An RC queue pair (or XRC target) takes requests only from the queue
  // pair it is connected to.
  static bool ConnectedTo(const SvQp* q, uint32_t src_qpn, const uint8_t* sgid) {
    return q->dest_qpn == src_qpn && (!q->global || sgid == nullptr || std::memcmp(q->dgid.raw, sgid, 16) == 0);
  }

  // Tells the process of a send that waited here its outcome.
  void Notify(const SvInbound& in, ibv_wc_status st) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    SvWork w;
    w.notice = true;
    w.req.op = 5;
    w.req.dest_qpn = in.src_qpn;
    w.req.token = in.token;
    w.req.imm = static_cast<uint32_t>(st);
    Enqueue(Hex(in.sgid.data()), std::move(w));
  }

  // Sends waiting for a receive of `q` (gone or in error) never get one:
  // their senders give up (retries exceeded).
  void FailWaitingAt(SvQp* q) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::deque<SvInbound> list;
    list.swap(q->waiting);
    for (auto& [n, s] : srqs) {
      for (auto it = s->waiting.begin(); it != s->waiting.end();) {
        if (it->dst_qpn == q->qp.qp_num) {
          list.push_back(std::move(*it));
          it = s->waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::vector<SvQp*> failed;
    for (SvInbound& in : list) {
      if (in.remote) {
        Notify(in, IBV_WC_RETRY_EXC_ERR);
      } else if (in.from != nullptr && in.from != q) {
        Complete(in.from->qp.send_cq,
                 Wc(in.wr_id, IBV_WC_RETRY_EXC_ERR, in.rop == IBV_WC_RECV ? IBV_WC_SEND : IBV_WC_RDMA_WRITE,
                    in.from->qp.qp_num),
                 in.slot);
        failed.push_back(in.from);
      }
    }
    for (SvQp* f : failed) {
      if (f->state != IBV_QPS_ERR) {
        ToError(f);
      }
    }
  }

  // A send of `q` waiting in another process ends with `st`.
  void EndRemote(SvQp* q, uint64_t token, ibv_wc_status st) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = q->remote.find(token);
    if (it == q->remote.end()) {
      return;
    }
    SvQp::Remote r = it->second;
    q->remote.erase(it);
    if (r.signaled || st != IBV_WC_SUCCESS) {
      Complete(q->qp.send_cq, Wc(r.wr_id, st, r.op, q->qp.qp_num), r.slot);
    }
    if (st != IBV_WC_SUCCESS && q->state != IBV_QPS_ERR) {
      ToError(q);
    }
  }

  static ibv_wc Wc(uint64_t wr_id, ibv_wc_status status, ibv_wc_opcode op, uint32_t qpn) {
    ibv_wc wc{};
    wc.wr_id = wr_id;
    wc.status = status;
    wc.opcode = op;
    wc.qp_num = qpn;
    return wc;
  }

  // The registered region of a key covering the range with the access, or
  // null. `pd` null: any protection domain.
  SvMr* FindMr(uint32_t key, bool remote, uint64_t addr, uint64_t len, int access, ibv_pd* pd)
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& [m, r] : mrs) {
      if ((remote ? m->rkey : m->lkey) != key || (pd != nullptr && m->pd != pd)) {
        continue;
      }
      auto base = reinterpret_cast<uint64_t>(m->addr);
      if (addr < base || addr + len > base + m->length || (r->access & access) != access) {
        return nullptr;
      }
      return r;
    }
    return nullptr;
  }

  // Moves a queue pair to ERROR: its receives and the sends waiting at
  // peers complete with IBV_WC_WR_FLUSH_ERR.
  void ToError(SvQp* q) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    q->state = IBV_QPS_ERR;
    q->qp.state = IBV_QPS_ERR;
    for (SvRecvWr& r : q->rq) {
      Complete(q->qp.recv_cq, Wc(r.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, q->qp.qp_num));
    }
    q->rq.clear();
    FlushWaitingFrom(q, true);
    FailWaitingAt(q);
  }

  // Drops the sends of `q` that wait somewhere, completing them flushed
  // (`complete`) or silently (the queue pair goes away).
  void FlushWaitingFrom(SvQp* q, bool complete) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto drop = [&](std::deque<SvInbound>& list) EXCLUSIVE_LOCKS_REQUIRED(mu) {
      for (auto it = list.begin(); it != list.end();) {
        if (it->from == q) {
          if (complete) {
            Complete(q->qp.send_cq, Wc(it->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, q->qp.qp_num), it->slot);
          }
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    };
    for (auto& [n, other] : qps) {
      drop(other->waiting);
    }
    for (auto& [n, s] : srqs) {
      drop(s->waiting);
    }
    std::map<uint64_t, SvQp::Remote> remote;
    remote.swap(q->remote);
    for (auto& [token, r] : remote) {
      if (complete) {
        Complete(q->qp.send_cq, Wc(r.wr_id, IBV_WC_WR_FLUSH_ERR, r.op, q->qp.qp_num), r.slot);
      }
    }
  }

  // Scatters bytes into a receive: the status for the receiver.
  ibv_wc_status Scatter(const SvRecvWr& r, ibv_pd* pd, const std::vector<uint8_t>& bytes) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t off = 0;
    for (const ibv_sge& s : r.sge) {
      if (off == bytes.size()) {
        break;
      }
      size_t n = std::min<size_t>(s.length, bytes.size() - off);
      if (FindMr(s.lkey, false, s.addr, n, IBV_ACCESS_LOCAL_WRITE, pd) == nullptr) {
        return IBV_WC_LOC_PROT_ERR;
      }
      std::memcpy(reinterpret_cast<void*>(s.addr), bytes.data() + off, n);
      off += n;
    }
    return off == bytes.size() ? IBV_WC_SUCCESS : IBV_WC_LOC_LEN_ERR;
  }

  // Delivers a send into a receive queue (the queue pair's own or the
  // shared one): the sender's status; `queued` when it waits for a receive.
  ibv_wc_status Deliver(SvQp* q, SvSrq* srq, SvInbound in, bool wait, bool* queued) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    *queued = false;
    std::deque<SvRecvWr>& rq = srq != nullptr ? srq->rq : q->rq;
    if (rq.empty()) {
      if (!wait) {
        return IBV_WC_RNR_RETRY_EXC_ERR;
      }
      (srq != nullptr ? srq->waiting : q->waiting).push_back(std::move(in));
      *queued = true;
      return IBV_WC_SUCCESS;
    }
    SvRecvWr r = std::move(rq.front());
    rq.pop_front();
    ibv_pd* pd = srq != nullptr ? srq->srq.pd : q->qp.pd;
    ibv_wc_status st = in.rop == IBV_WC_RECV ? Scatter(r, pd, in.bytes) : IBV_WC_SUCCESS;
    ibv_wc wc = Wc(r.wr_id, st, in.rop, in.dst_qpn);
    wc.byte_len = in.rop == IBV_WC_RECV ? static_cast<uint32_t>(in.bytes.size()) : in.write_len;
    wc.src_qp = in.src_qpn;
    if (in.has_imm) {
      wc.wc_flags = IBV_WC_WITH_IMM;
      wc.imm_data = in.imm;
    }
    Complete(srq != nullptr ? srq->cq : q->qp.recv_cq, wc);
    if (st != IBV_WC_SUCCESS) {
      if (srq == nullptr) {
        ToError(q);
      }
      return IBV_WC_REM_OP_ERR;
    }
    return IBV_WC_SUCCESS;
  }

  // A receive was posted: waiting sends go in.
  void DrainWaiting(SvQp* q, SvSrq* srq) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::deque<SvInbound>& list = srq != nullptr ? srq->waiting : q->waiting;
    std::deque<SvRecvWr>& rq = srq != nullptr ? srq->rq : q->rq;
    while (!list.empty() && !rq.empty()) {
      SvInbound in = std::move(list.front());
      list.pop_front();
      SvQp* from = in.from;
      uint64_t wr_id = in.wr_id;
      uint64_t slot = in.slot;
      bool signaled = in.signaled;
      SvInbound told;  // what a notice needs
      told.remote = in.remote;
      told.sgid = in.sgid;
      told.src_qpn = in.src_qpn;
      told.token = in.token;
      ibv_wc_opcode op = in.rop == IBV_WC_RECV ? IBV_WC_SEND : IBV_WC_RDMA_WRITE;
      bool queued = false;
      ibv_wc_status st = Deliver(q, srq, std::move(in), false, &queued);
      if (told.remote) {
        // The sender in another process completes only now.
        Notify(told, st);
      } else if (from != nullptr && (signaled || st != IBV_WC_SUCCESS)) {
        Complete(from->qp.send_cq, Wc(wr_id, st, op, from->qp.qp_num), slot);
        if (st != IBV_WC_SUCCESS) {
          ToError(from);
        }
      }
    }
  }

  // Where a send of `q` goes in this process: the target queue pair (and
  // shared receive queue), or false when its peer is elsewhere.
  bool LocalPeer(SvQp* q, uint32_t srqn, SvQp** out, SvSrq** out_srq) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (q->global) {
      bool local = false;
      for (auto& d : devs) {
        for (const SoftGid& g : d->params.gids) {
          local = local || std::memcmp(g.data(), q->dgid.raw, 16) == 0;
        }
      }
      if (!local) {
        return false;
      }
    }
    auto it = qps.find(q->dest_qpn);
    *out = it != qps.end() ? it->second : nullptr;
    *out_srq = nullptr;
    if (q->qp.qp_type == IBV_QPT_XRC_SEND) {
      auto s = srqs.find(srqn);
      *out_srq = s != srqs.end() ? s->second : nullptr;
    }
    return true;
  }

  // Serves one request of another process: the answer and read bytes.
  SvWireRep Serve(const SvWireReq& req, const uint8_t* payload, std::vector<uint8_t>* out) {
    zelbo::tolm::common::MutexLock lock(mu);
    SvWireRep rep;
    auto it = qps.find(req.dest_qpn);
    SvQp* q = it != qps.end() ? it->second : nullptr;
    if (req.op == 5) {
      // A send of ours that waited there has its outcome.
      if (q != nullptr) {
        EndRemote(q, req.token, static_cast<ibv_wc_status>(req.imm));
      }
      return rep;
    }
    // Nothing answers a request from a queue pair other than the connected
    // one, or from its peer before it is connected: the sender retries.
    if (q == nullptr || (q->state != IBV_QPS_RTR && q->state != IBV_QPS_RTS) ||
        !ConnectedTo(q, req.src_qpn, req.sgid)) {
      rep.status = kSvUnanswered;
      return rep;
    }
    if (req.op == 1 || req.op == 4) {
      SvSrq* srq = nullptr;
      if (q->qp.qp_type == IBV_QPT_XRC_RECV) {
        auto s = srqs.find(req.srqn);
        srq = s != srqs.end() ? s->second : nullptr;
        if (srq == nullptr || srq->xrcd != q->xrcd) {
          rep.status = IBV_WC_REM_INV_REQ_ERR;
          return rep;
        }
      }
      SvInbound in;
      in.imm = req.imm;
      in.has_imm = req.has_imm != 0;
      in.src_qpn = req.src_qpn;
      in.dst_qpn = q->qp.qp_num;
      in.remote = true;
      std::memcpy(in.sgid.data(), req.sgid, 16);
      in.token = req.token;
      if (req.op == 1) {
        in.bytes.assign(payload, payload + req.len);
      } else {
        // The data of a write with immediate landed already.
        in.rop = IBV_WC_RECV_RDMA_WITH_IMM;
        in.write_len = req.len;
      }
      bool queued = false;
      rep.status = Deliver(q, srq, std::move(in), req.wait != 0, &queued);
      if (queued) {
        rep.status = kSvQueued;  // its outcome is told when a receive takes it
      }
      return rep;
    }
    int access = req.op == 2 ? IBV_ACCESS_REMOTE_WRITE : IBV_ACCESS_REMOTE_READ;
    if (FindMr(req.rkey, true, req.addr, req.len, access, q->qp.pd) == nullptr) {
      rep.status = IBV_WC_REM_ACCESS_ERR;
      return rep;
    }
    if (req.op == 2) {
      std::memcpy(reinterpret_cast<void*>(req.addr), payload, req.len);
    } else {
      out->assign(reinterpret_cast<uint8_t*>(req.addr), reinterpret_cast<uint8_t*>(req.addr) + req.len);
      rep.len = req.len;
    }
    return rep;
  }

  // Accepts the connections of other processes (our user's or root's
  // only), each served on a thread of its own.
  void ServerLoop() {
    std::vector<pollfd> fds;
    for (int fd : listeners) {
      fds.push_back({fd, POLLIN, 0});
    }
    fds.push_back({stop_fd, POLLIN, 0});
    for (;;) {
      const int n = ::poll(fds.data(), fds.size(), 1000);
      if (n < 0 && errno != EINTR) {
        break;
      }
      if (fds.back().revents != 0) {
        break;
      }
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done.load()) {
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      for (size_t i = 0; n > 0 && i + 1 < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) {
          continue;
        }
        const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
          continue;
        }
        if (!PeerIsUs(c)) {
          ::close(c);
          continue;
        }
        SizeSocket(c);
        Conn& conn = conns.emplace_back();
        conn.thread = std::thread([this, c, &conn] {
          ServeConn(c);
          conn.done.store(true);
        });
      }
    }
    for (Conn& c : conns) {
      c.thread.join();
    }
    conns.clear();
  }

  // Serves one connection's requests in order until it closes, breaks its
  // framing, stalls within a frame past the fabric's time-out or the device
  // goes away. An answer that cannot be written closes the connection: its
  // sender learns it at once and fails that request. A lane connects only
  // to send: a connection whose first request has not come by the time-out
  // is none, and would hold this thread for good.
  void ServeConn(int fd) {
    std::chrono::milliseconds timeout;
    {
      zelbo::tolm::common::MutexLock lock(mu);
      timeout = fabric_timeout;
    }
    std::vector<uint8_t> payload;
    for (bool first = true;; first = false) {
      SvWireReq req;
      if (ReadAll(fd, &req, sizeof(req), stop_fd, SvClock::now() + timeout, !first) != 0 || req.magic != kSvMagic ||
          req.len > kWireMax) {
        break;
      }
      payload.resize(CarriesPayload(req.op) ? req.len : 0);
      if (!payload.empty() &&
          ReadAll(fd, payload.data(), payload.size(), stop_fd, SvClock::now() + timeout, false) != 0) {
        break;
      }
      std::vector<uint8_t> out;
      SvWireRep rep = Serve(req, payload.data(), &out);
      rep.len = static_cast<uint32_t>(out.size());
      iovec iov[2] = {{&rep, sizeof(rep)}, {out.data(), out.size()}};
      if (WriteAll(fd, iov, out.empty() ? 1 : 2, stop_fd, SvClock::now() + timeout) != 0) {
        break;
      }
    }
    ::close(fd);
  }

  // Queues a request on the lane of its queue pair to the process serving
  // `key`, making the lane when there is none. Without a fabric, or while
  // the device goes away, a queue pair's request fails at once.
  void Enqueue(const std::string& key, SvWork w) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (dir.empty() || stopping) {
      if (!w.notice) {
        SvWireRep none;
        none.status = IBV_WC_RETRY_EXC_ERR;
        FinishRemote(w, none, {});
      }
      return;
    }
    const uint32_t index = (w.notice ? w.req.dest_qpn : w.qpn) % kLanes;
    std::unique_ptr<SvLane>& lane = lanes[{key, index}];
    if (lane == nullptr) {
      lane = std::make_unique<SvLane>();
      lane->key = key;
      lane->index = index;
      SvLane* l = lane.get();
      lane->thread = std::thread([this, l] { LaneLoop(l); });
    }
    lane->work.push_back(std::move(w));
    lane->cv.notify_one();
  }

  // A lane's thread: carries its requests one at a time, in order, and
  // completes them. Ends once idle for kLaneIdle, or with the device.
  void LaneLoop(SvLane* lane) {
    zelbo::tolm::common::MutexLock lock(mu);
    auto idle_since = SvClock::now();
    for (;;) {
      if (lane->work.empty() && !stopping) {
        lane->cv.wait_for(lock, kLaneIdle);
      }
      if (stopping || (lane->work.empty() && SvClock::now() - idle_since >= kLaneIdle)) {
        break;
      }
      if (lane->work.empty()) {
        continue;
      }
      SvWork w = std::move(lane->work.front());
      lane->work.pop_front();
      SvWireRep rep;
      std::vector<uint8_t> got;
      if (!w.notice && (w.local != IBV_WC_SUCCESS || !StillPosted(w))) {
        // Failed its local checks, or flushed meanwhile: nothing goes.
        if (w.local != IBV_WC_SUCCESS) {
          FinishRemote(w, rep, got);
        }
        continue;
      }
      const std::chrono::milliseconds timeout = fabric_timeout;
      lock.unlock();
      rep = CallRetrying(lane, w, &got, timeout);
      if (rep.status == IBV_WC_SUCCESS && w.then_imm) {
        w.req.op = 4;
        rep = CallRetrying(lane, w, &got, timeout);
        got.clear();
      }
      lock.lock();
      if (!w.notice) {
        FinishRemote(w, rep, got);
      }
      idle_since = SvClock::now();
    }
    // Work left (the device goes away): its queue pairs go with it.
    lane->work.clear();
    if (lane->fd >= 0) {
      ::close(lane->fd);
      lane->fd = -1;
    }
    auto it = lanes.find({lane->key, lane->index});
    if (it != lanes.end() && it->second.get() == lane && !stopping) {
      ended_lanes.push_back(std::move(lane->thread));
      lanes.erase(it);  // the record goes; this thread only returns
    }
  }

  // How long a queue pair's unanswered request is tried again: its retries
  // (RC's ACK time-out times the retries and the first try), at least 2 s
  // (this device's peers are processes of a busy host), at most the
  // fabric's time-out.
  std::chrono::milliseconds RetryWindow(const SvQp* q) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const uint64_t ns = 4096ull << std::min<uint8_t>(q->timeout, 31);
    const auto window = std::chrono::milliseconds(ns * (q->retry_cnt + 1u) / 1000000);
    return std::min(std::max(window, std::chrono::milliseconds(2000)), fabric_timeout);
  }

  // LaneCall, sent again while nothing takes it (its peer not connected
  // yet, say) for the request's retry window, pausing 1 ms, then longer up
  // to 32 ms; an unanswered request fails with retries exceeded. Without
  // the device's lock.
  SvWireRep CallRetrying(SvLane* lane, const SvWork& w, std::vector<uint8_t>* got, std::chrono::milliseconds timeout) {
    const auto give_up = SvClock::now() + w.retry_for;
    SvWireRep rep = LaneCall(lane, w.req, w.payload, got, timeout);
    for (int pause = 1; rep.status == kSvUnanswered && SvClock::now() < give_up; pause = std::min(2 * pause, 32)) {
      pollfd stop{stop_fd, POLLIN, 0};
      if (::poll(&stop, 1, pause) != 0) {
        break;  // the device goes away
      }
      {
        zelbo::tolm::common::MutexLock lock(mu);
        if (!w.notice && !StillPosted(w)) {
          break;  // flushed meanwhile
        }
      }
      rep = LaneCall(lane, w.req, w.payload, got, timeout);
    }
    if (rep.status == kSvUnanswered) {
      rep.status = IBV_WC_RETRY_EXC_ERR;
    }
    return rep;
  }

  // The queue pair of a request still waits for its outcome.
  bool StillPosted(const SvWork& w) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = qps.find(w.qpn);
    return it != qps.end() && it->second->remote.count(w.req.token) != 0;
  }

  // One request over the lane's socket, made when there is none: the
  // answer, or IBV_WC_RETRY_EXC_ERR when nobody answers in time (the socket
  // is closed then). A socket kept from a process that has gone since
  // (another one may serve the address now) refuses the request unwritten:
  // it goes once more on a new socket.
  SvWireRep LaneCall(SvLane* lane, SvWireReq req, const std::vector<uint8_t>& payload, std::vector<uint8_t>* out,
                     std::chrono::milliseconds timeout) {
    SvWireRep rep;
    rep.status = IBV_WC_RETRY_EXC_ERR;
    out->clear();
    req.magic = kSvMagic;
    const auto deadline = SvClock::now() + timeout;
    auto drop = [lane] {
      ::close(lane->fd);
      lane->fd = -1;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool kept = lane->fd >= 0;
      if (!kept && (lane->fd = ConnectTo(lane->key)) < 0) {
        return rep;
      }
      iovec iov[2] = {{&req, sizeof(req)}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
      if (int err = WriteAll(lane->fd, iov, payload.empty() ? 1 : 2, stop_fd, deadline); err != 0) {
        drop();
        if (kept && (err == EPIPE || err == ECONNRESET)) {
          continue;
        }
        return rep;
      }
      SvWireRep got;
      if (ReadAll(lane->fd, &got, sizeof(got), stop_fd, deadline, false) != 0 || got.len > kWireMax) {
        drop();  // gone, stalled, or the stream lost its framing
        return rep;
      }
      out->resize(got.len);
      if (got.len != 0 && ReadAll(lane->fd, out->data(), out->size(), stop_fd, deadline, false) != 0) {
        drop();
        out->clear();
        return rep;
      }
      return got;
    }
    return rep;
  }

  // A new (non-blocking) socket to the process serving `key`, or -1 when
  // nobody does. The connect waits at most a second for room in a full
  // backlog.
  int ConnectTo(const std::string& key) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", (dir + "/" + key).c_str());
    SizeSocket(fd);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The end of a request of one of our queue pairs in another process.
  void FinishRemote(const SvWork& w, const SvWireRep& rep, const std::vector<uint8_t>& got)
      EXCLUSIVE_LOCKS_REQUIRED(mu);

  int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad);
  // Queues `w` on the lane of the peer in another process.
  void PostRemote(SvQp* q, const ibv_send_wr& w, SvSend send) EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Carries `w` out against `peer` of this process: the outcome, with
  // *queued set for a send that waits there for a receive buffer.
  ibv_wc_status PostLocal(SvQp* q, SvQp* peer, SvSrq* srq, const ibv_send_wr& w, SvSend* send, bool* queued)
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  void NotifierLoop();
  void FailSendsAtGonePeers() EXCLUSIVE_LOCKS_REQUIRED(mu);
  int PostRecvTo(std::deque<SvRecvWr>* rq, uint32_t max_sge, uint32_t max_wr, ibv_recv_wr* wr, ibv_recv_wr** bad);
  int Modify(SvQp* q, ibv_qp_attr* attr, int mask) EXCLUSIVE_LOCKS_REQUIRED(mu);
};

namespace {

SoftVerbs::Impl* g_impl = nullptr;
SoftVerbs* g_soft = nullptr;

ibv_wc_opcode WcOpcode(ibv_wr_opcode op) {
  switch (op) {
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_WRITE_WITH_IMM:
      return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ:
      return IBV_WC_RDMA_READ;
    default:
      return IBV_WC_SEND;
  }
}

bool LiveOrRtr(const SvQp* q) { return q != nullptr && (q->state == IBV_QPS_RTR || q->state == IBV_QPS_RTS); }

}  // namespace

int SoftVerbs::Impl::PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) {
  auto* q = reinterpret_cast<SvQp*>(qp);
  zelbo::tolm::common::MutexLock lock(mu);
  for (ibv_send_wr* w = wr; w != nullptr; w = w->next) {
    if (post_send.Hit()) {
      *bad = w;
      return errno;
    }
    bool known = w->opcode == IBV_WR_SEND || w->opcode == IBV_WR_SEND_WITH_IMM || w->opcode == IBV_WR_RDMA_WRITE ||
                 w->opcode == IBV_WR_RDMA_WRITE_WITH_IMM || w->opcode == IBV_WR_RDMA_READ;
    if ((q->state != IBV_QPS_RTS && q->state != IBV_QPS_ERR) || !known || w->num_sge < 0 ||
        static_cast<uint32_t>(w->num_sge) > q->max_send_sge) {
      *bad = w;
      return EINVAL;
    }
    // A request holds its slot until a polled completion frees it (its own
    // or a later one's).
    if (q->sq_posted - q->sq_freed >= q->max_send_wr) {
      *bad = w;
      return ENOMEM;
    }
    SvSend send;
    send.slot = q->sq_posted++;
    send.op = WcOpcode(w->opcode);
    send.signaled = q->sig_all || (w->send_flags & IBV_SEND_SIGNALED) != 0;
    send.qpn = qp->qp_num;
    if (q->state == IBV_QPS_ERR) {
      Complete(qp->send_cq, Wc(w->wr_id, IBV_WC_WR_FLUSH_ERR, send.op, send.qpn), send.slot);
      continue;
    }
    send.read = w->opcode == IBV_WR_RDMA_READ;
    send.has_imm = w->opcode == IBV_WR_SEND_WITH_IMM || w->opcode == IBV_WR_RDMA_WRITE_WITH_IMM;
    send.is_send = w->opcode == IBV_WR_SEND || w->opcode == IBV_WR_SEND_WITH_IMM;
    for (int i = 0; i < w->num_sge; ++i) {
      const ibv_sge& s = w->sg_list[i];
      if (FindMr(s.lkey, false, s.addr, s.length, send.read ? IBV_ACCESS_LOCAL_WRITE : 0, qp->pd) == nullptr) {
        send.st = IBV_WC_LOC_PROT_ERR;
        break;
      }
      send.total += s.length;
      if (!send.read) {
        auto* p = reinterpret_cast<const uint8_t*>(s.addr);
        send.bytes.insert(send.bytes.end(), p, p + s.length);
      }
    }
    if (send.st == IBV_WC_SUCCESS && send.total > kWireMax) {
      send.st = IBV_WC_LOC_LEN_ERR;
    }
    send.srqn = qp->qp_type == IBV_QPT_XRC_SEND ? w->qp_type.xrc.remote_srqn : 0;
    send.wait = q->rnr_retry == 7;
    SvQp* peer = nullptr;
    SvSrq* srq = nullptr;
    if (!LocalPeer(q, send.srqn, &peer, &srq)) {
      PostRemote(q, *w, std::move(send));
      continue;
    }
    if (send.st != IBV_WC_SUCCESS) {
      Complete(qp->send_cq, Wc(w->wr_id, send.st, send.op, send.qpn), send.slot);
      ToError(q);
      continue;
    }
    bool queued = false;
    const ibv_wc_status st = PostLocal(q, peer, srq, *w, &send, &queued);
    if (queued) {
      continue;
    }
    if (st != IBV_WC_SUCCESS) {
      Complete(qp->send_cq, Wc(w->wr_id, st, send.op, send.qpn), send.slot);
      ToError(q);
    } else if (send.signaled) {
      ibv_wc wc = Wc(w->wr_id, st, send.op, send.qpn);
      wc.byte_len = send.read ? static_cast<uint32_t>(send.total) : 0;
      Complete(qp->send_cq, wc, send.slot);
    }
  }
  return 0;
}

void SoftVerbs::Impl::PostRemote(SvQp* q, const ibv_send_wr& w, SvSend send) {
  // The request goes on the peer's lane, in order behind the queue pair's
  // earlier ones, and completes when its answer comes (the caller, a
  // polling worker, never waits for it).
  SvWork k;
  k.qpn = send.qpn;
  k.local = send.st;
  k.req.op = send.is_send ? 1 : send.read ? 3 : 2;
  k.req.dest_qpn = q->dest_qpn;
  k.req.srqn = send.srqn;
  k.req.src_qpn = send.qpn;
  k.req.imm = w.imm_data;
  k.req.has_imm = send.has_imm ? 1 : 0;
  k.req.rkey = w.wr.rdma.rkey;
  k.req.addr = w.wr.rdma.remote_addr;
  k.req.len = static_cast<uint32_t>(send.total);
  k.req.wait = send.wait ? 1 : 0;
  const SoftGid sgid = SourceGid(q);
  std::memcpy(k.req.sgid, sgid.data(), 16);
  // Recorded before the request goes: the receiver may tell the outcome of
  // a send that waits there before the answer is read here.
  k.req.token = q->next_token++;
  q->remote[k.req.token] = SvQp::Remote{w.wr_id, send.slot, send.signaled, send.op};
  k.payload = std::move(send.bytes);
  k.then_imm = send.has_imm && !send.is_send;
  if (send.read) {
    k.reads.assign(w.sg_list, w.sg_list + w.num_sge);
  }
  k.total = send.total;
  k.retry_for = RetryWindow(q);
  Enqueue(Hex(q->dgid.raw), std::move(k));
}

namespace {

// What `peer` receives of a send or a write with immediate from `q`.
SvInbound InboundOf(SvQp* q, const SvQp* peer, const ibv_send_wr& w, const SvSend& send) {
  SvInbound in;
  in.from = q;
  in.wr_id = w.wr_id;
  in.slot = send.slot;
  in.signaled = send.signaled;
  in.imm = w.imm_data;
  in.has_imm = send.has_imm;
  in.src_qpn = send.qpn;
  in.dst_qpn = peer->qp.qp_num;
  return in;
}

}  // namespace

ibv_wc_status SoftVerbs::Impl::PostLocal(SvQp* q, SvQp* peer, SvSrq* srq, const ibv_send_wr& w, SvSend* send,
                                         bool* queued) {
  const uint64_t total = send->total;
  std::vector<uint8_t> got;
  ibv_wc_status st = IBV_WC_SUCCESS;
  // A peer connected elsewhere answers nothing, as one that is gone.
  if (!LiveOrRtr(peer) || !ConnectedTo(peer, send->qpn, nullptr)) {
    st = IBV_WC_RETRY_EXC_ERR;
  } else if (q->qp.qp_type == IBV_QPT_XRC_SEND && (srq == nullptr || srq->xrcd != peer->xrcd)) {
    st = IBV_WC_REM_INV_REQ_ERR;
  } else if (send->is_send) {
    SvInbound in = InboundOf(q, peer, w, *send);
    in.bytes = std::move(send->bytes);
    st = Deliver(peer, srq, std::move(in), send->wait, queued);
  } else if (FindMr(w.wr.rdma.rkey, true, w.wr.rdma.remote_addr, total,
                    send->read ? IBV_ACCESS_REMOTE_READ : IBV_ACCESS_REMOTE_WRITE, peer->qp.pd) == nullptr) {
    st = IBV_WC_REM_ACCESS_ERR;
  } else if (send->read) {
    auto* p = reinterpret_cast<const uint8_t*>(w.wr.rdma.remote_addr);
    got.assign(p, p + total);
  } else {
    std::memcpy(reinterpret_cast<void*>(w.wr.rdma.remote_addr), send->bytes.data(), send->bytes.size());
    if (send->has_imm) {
      SvInbound in = InboundOf(q, peer, w, *send);
      in.rop = IBV_WC_RECV_RDMA_WITH_IMM;
      in.write_len = static_cast<uint32_t>(total);
      st = Deliver(peer, srq, std::move(in), send->wait, queued);
    }
  }
  if (st == IBV_WC_SUCCESS && send->read) {
    size_t off = 0;
    for (int i = 0; i < w.num_sge; ++i) {
      const ibv_sge& s = w.sg_list[i];
      std::memcpy(reinterpret_cast<void*>(s.addr), got.data() + off, s.length);
      off += s.length;
    }
  }
  return st;
}

void SoftVerbs::Impl::FinishRemote(const SvWork& w, const SvWireRep& rep, const std::vector<uint8_t>& got) {
  auto it = qps.find(w.qpn);
  if (it == qps.end()) {
    return;
  }
  SvQp* q = it->second;
  auto r = q->remote.find(w.req.token);
  if (r == q->remote.end()) {
    return;  // flushed meanwhile, or told already
  }
  if (w.local == IBV_WC_SUCCESS && rep.status == kSvQueued) {
    r->second.waiting = true;  // completes when the receiver takes it, or fails then
    return;
  }
  const SvQp::Remote posted = r->second;
  q->remote.erase(r);
  auto st = w.local != IBV_WC_SUCCESS ? w.local : static_cast<ibv_wc_status>(rep.status);
  const bool read = w.req.op == 3;
  if (st == IBV_WC_SUCCESS && read && got.size() != w.total) {
    st = IBV_WC_GENERAL_ERR;
  }
  // The memory a READ lands in must still be registered now it lands.
  for (size_t i = 0; st == IBV_WC_SUCCESS && read && i < w.reads.size(); ++i) {
    const ibv_sge& s = w.reads[i];
    if (FindMr(s.lkey, false, s.addr, s.length, IBV_ACCESS_LOCAL_WRITE, q->qp.pd) == nullptr) {
      st = IBV_WC_LOC_PROT_ERR;
    }
  }
  if (st == IBV_WC_SUCCESS && read) {
    size_t off = 0;
    for (const ibv_sge& s : w.reads) {
      std::memcpy(reinterpret_cast<void*>(s.addr), got.data() + off, s.length);
      off += s.length;
    }
  }
  if (st != IBV_WC_SUCCESS) {
    Complete(q->qp.send_cq, Wc(posted.wr_id, st, posted.op, q->qp.qp_num), posted.slot);
    if (q->state != IBV_QPS_ERR) {
      ToError(q);
    }
  } else if (posted.signaled) {
    ibv_wc wc = Wc(posted.wr_id, st, posted.op, q->qp.qp_num);
    wc.byte_len = read ? static_cast<uint32_t>(w.total) : 0;
    Complete(q->qp.send_cq, wc, posted.slot);
  }
}

void SoftVerbs::Impl::NotifierLoop() {
  zelbo::tolm::common::MutexLock lock(mu);
  while (!notifier_stop) {
    notifier_cv.wait_for(lock, std::chrono::milliseconds(100));
    if (notifier_stop) {
      break;
    }
    FailSendsAtGonePeers();
    std::vector<std::thread> ended;
    ended.swap(ended_lanes);
    lock.unlock();
    for (std::thread& t : ended) {
      t.join();
    }
    lock.lock();
  }
}

// A send waiting in another process that has gone since gets no outcome:
// its retries run out, as they would on a wire.
void SoftVerbs::Impl::FailSendsAtGonePeers() {
  std::set<std::string> waited_at;
  for (auto& [n, q] : qps) {
    for (auto& [token, r] : q->remote) {
      if (r.waiting) {
        waited_at.insert(Hex(q->dgid.raw));
        break;
      }
    }
  }
  if (waited_at.empty()) {
    return;
  }
  std::set<std::string> gone;
  mu.unlock();
  for (const std::string& key : waited_at) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", (dir + "/" + key).c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      gone.insert(key);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
  mu.lock();
  for (auto& [n, q] : qps) {
    if (gone.count(Hex(q->dgid.raw)) == 0) {
      continue;
    }
    std::vector<uint64_t> ended;
    for (auto& [token, r] : q->remote) {
      if (r.waiting) {
        ended.push_back(token);
      }
    }
    for (uint64_t token : ended) {
      EndRemote(q, token, IBV_WC_RETRY_EXC_ERR);
    }
  }
}

int SoftVerbs::Impl::PostRecvTo(std::deque<SvRecvWr>* rq, uint32_t max_sge, uint32_t max_wr, ibv_recv_wr* wr,
                                ibv_recv_wr** bad) {
  for (ibv_recv_wr* w = wr; w != nullptr; w = w->next) {
    if (w->num_sge < 0 || static_cast<uint32_t>(w->num_sge) > max_sge) {
      *bad = w;
      return EINVAL;
    }
    if (rq->size() >= max_wr) {
      *bad = w;
      return ENOMEM;
    }
    SvRecvWr r;
    r.wr_id = w->wr_id;
    r.sge.assign(w->sg_list, w->sg_list + w->num_sge);
    rq->push_back(std::move(r));
  }
  return 0;
}

int SoftVerbs::Impl::Modify(SvQp* q, ibv_qp_attr* attr, int mask) {
  if (modify_qp.Hit()) {
    return errno;
  }
  if ((mask & IBV_QP_STATE) == 0) {
    return EINVAL;
  }
  int cur = q->state;
  if ((mask & IBV_QP_CUR_STATE) != 0 && static_cast<int>(attr->cur_qp_state) != cur) {
    return EINVAL;
  }
  int next = attr->qp_state;
  bool xrc_send = q->qp.qp_type == IBV_QPT_XRC_SEND;
  bool xrc_recv = q->qp.qp_type == IBV_QPT_XRC_RECV;
  int req = IBV_QP_STATE;
  int opt = IBV_QP_CUR_STATE;
  constexpr int kRtsOpt =
      IBV_QP_CUR_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER | IBV_QP_ALT_PATH | IBV_QP_PATH_MIG_STATE;
  if (next == IBV_QPS_RESET || next == IBV_QPS_ERR) {
  } else if (cur == IBV_QPS_RESET && next == IBV_QPS_INIT) {
    req |= IBV_QP_PKEY_INDEX | IBV_QP_PORT | (xrc_send ? 0 : IBV_QP_ACCESS_FLAGS);
    opt |= IBV_QP_ACCESS_FLAGS;
  } else if (cur == IBV_QPS_INIT && next == IBV_QPS_INIT) {
    opt |= IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
  } else if (cur == IBV_QPS_INIT && next == IBV_QPS_RTR) {
    req |= IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
           (xrc_send ? 0 : IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
    opt |= IBV_QP_ALT_PATH | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
  } else if (cur == IBV_QPS_RTR && next == IBV_QPS_RTS) {
    req |=
        IBV_QP_TIMEOUT | IBV_QP_SQ_PSN | (xrc_recv ? 0 : IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC);
    opt |= kRtsOpt | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_MAX_QP_RD_ATOMIC;
  } else if (cur == IBV_QPS_RTS && next == IBV_QPS_RTS) {
    opt |= kRtsOpt;
  } else {
    return EINVAL;
  }
  if ((mask & req) != req || (mask & ~(req | opt)) != 0) {
    return EINVAL;
  }
  if ((mask & IBV_QP_PORT) != 0) {
    auto* c = reinterpret_cast<SvCtx*>(q->qp.context);
    if (attr->port_num < 1 || attr->port_num > devs[c->index]->params.attr.phys_port_cnt) {
      return EINVAL;
    }
    q->port = attr->port_num;
  }
  if ((mask & IBV_QP_ACCESS_FLAGS) != 0) {
    q->access = attr->qp_access_flags;
  }
  if ((mask & IBV_QP_AV) != 0) {
    q->global = attr->ah_attr.is_global != 0;
    q->dgid = attr->ah_attr.grh.dgid;
    q->sgid_index = attr->ah_attr.grh.sgid_index;
  }
  if ((mask & IBV_QP_DEST_QPN) != 0) {
    q->dest_qpn = attr->dest_qp_num;
  }
  if ((mask & IBV_QP_TIMEOUT) != 0) {
    q->timeout = attr->timeout;
  }
  if ((mask & IBV_QP_RETRY_CNT) != 0) {
    q->retry_cnt = attr->retry_cnt;
  }
  if ((mask & IBV_QP_RNR_RETRY) != 0) {
    q->rnr_retry = attr->rnr_retry;
  }
  if (next == IBV_QPS_ERR) {
    ToError(q);
    return 0;
  }
  if (next == IBV_QPS_RESET) {
    q->rq.clear();
    FailWaitingAt(q);
    FlushWaitingFrom(q, true);
    q->sq_freed = q->sq_posted;  // the send queue starts empty
  }
  q->state = next;
  q->qp.state = static_cast<ibv_qp_state>(next);
  return 0;
}

// ---- The table ----

namespace {

using Impl = SoftVerbs::Impl;

int SvPostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad) { return g_impl->PostSend(qp, wr, bad); }

int SvPostRecv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* q = reinterpret_cast<SvQp*>(qp);
  if (q->state == IBV_QPS_RESET || qp->srq != nullptr || qp->qp_type == IBV_QPT_XRC_SEND ||
      qp->qp_type == IBV_QPT_XRC_RECV) {
    *bad = wr;
    return EINVAL;
  }
  if (q->state == IBV_QPS_ERR) {
    for (ibv_recv_wr* w = wr; w != nullptr; w = w->next) {
      g_impl->Complete(qp->recv_cq, Impl::Wc(w->wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, qp->qp_num));
    }
    return 0;
  }
  int ret = g_impl->PostRecvTo(&q->rq, q->max_recv_sge, q->max_recv_wr, wr, bad);
  g_impl->DrainWaiting(q, nullptr);
  return ret;
}

int SvPostSrqRecv(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* s = reinterpret_cast<SvSrq*>(srq);
  int ret = g_impl->PostRecvTo(&s->rq, s->max_sge, s->max_wr, wr, bad);
  g_impl->DrainWaiting(nullptr, s);  // waiting sends know their target queue pair
  return ret;
}

int SvPollCq(ibv_cq* cq, int num, ibv_wc* wc) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* c = reinterpret_cast<SvCq*>(cq);
  int n = 0;
  while (n < num && !c->wcs.empty()) {
    const SvCqe e = c->wcs.front();
    c->wcs.pop_front();
    wc[n++] = e.wc;
    if (e.slot == kNoSendSlot) {
      continue;
    }
    // The send queue's slots up to this one are free again.
    auto q = g_impl->qps.find(e.wc.qp_num);
    if (q != g_impl->qps.end() && e.slot + 1 > q->second->sq_freed) {
      q->second->sq_freed = e.slot + 1;
    }
  }
  return n;
}

ibv_device** SvGetDeviceList(int* num) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* list = new ibv_device*[g_impl->devs.size() + 1];
  for (size_t i = 0; i < g_impl->devs.size(); ++i) {
    list[i] = &g_impl->devs[i]->dev;
  }
  list[g_impl->devs.size()] = nullptr;
  if (num != nullptr) {
    *num = static_cast<int>(g_impl->devs.size());
  }
  return list;
}

void SvFreeDeviceList(ibv_device** list) { delete[] list; }

const char* SvGetDeviceName(ibv_device* d) { return d->name; }

ibv_context* SvOpenDevice(ibv_device* d) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* c = new SvCtx;
  c->ctx.device = d;
  c->ctx.async_fd = ::eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
  c->ctx.cmd_fd = -1;
  c->ctx.num_comp_vectors = 1;
  c->ctx.ops.post_send = &SvPostSend;
  c->ctx.ops.post_recv = &SvPostRecv;
  c->ctx.ops.poll_cq = &SvPollCq;
  c->ctx.ops.post_srq_recv = &SvPostSrqRecv;
  for (size_t i = 0; i < g_impl->devs.size(); ++i) {
    if (&g_impl->devs[i]->dev == d) {
      c->index = static_cast<int>(i);
    }
  }
  g_impl->ctxs[&c->ctx] = c;
  return &c->ctx;
}

int SvCloseDevice(ibv_context* ctx) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto it = g_impl->ctxs.find(ctx);
  if (it == g_impl->ctxs.end()) {
    return EINVAL;
  }
  ::close(ctx->async_fd);
  delete it->second;
  g_impl->ctxs.erase(it);
  return 0;
}

const SoftDeviceParams& ParamsOf(ibv_context* ctx) {
  return g_impl->devs[reinterpret_cast<SvCtx*>(ctx)->index]->params;
}

int SvQueryDevice(ibv_context* ctx, ibv_device_attr* attr) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  *attr = ParamsOf(ctx).attr;
  return 0;
}

int SvQueryPort(ibv_context* ctx, uint8_t port, ibv_port_attr* attr) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  if (g_impl->query_port.Hit()) {
    return errno;
  }
  const SoftDeviceParams& p = ParamsOf(ctx);
  if (port < 1 || port > p.attr.phys_port_cnt) {
    return EINVAL;
  }
  *attr = ibv_port_attr{};
  attr->state = IBV_PORT_ACTIVE;
  attr->max_mtu = IBV_MTU_4096;
  attr->active_mtu = p.active_mtu;
  attr->lid = p.lid;
  attr->max_msg_sz = static_cast<uint32_t>(kWireMax);
  attr->gid_tbl_len = static_cast<int>(p.gids.size());
  attr->link_layer = IBV_LINK_LAYER_ETHERNET;
  return 0;
}

int SvQueryGid(ibv_context* ctx, uint8_t port, int index, ibv_gid* gid) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  const SoftDeviceParams& p = ParamsOf(ctx);
  if (port != 1 || index < 0 || static_cast<size_t>(index) >= p.gids.size()) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(gid->raw, p.gids[static_cast<size_t>(index)].data(), 16);
  return 0;
}

ibv_pd* SvAllocPd(ibv_context* ctx) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  if (g_impl->alloc_pd.Hit()) {
    return nullptr;
  }
  auto* pd = new SvPd;
  pd->pd.context = ctx;
  return &pd->pd;
}

int SvDeallocPd(ibv_pd* pd) {
  delete reinterpret_cast<SvPd*>(pd);
  return 0;
}

ibv_cq* SvCreateCq(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel*, int) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  if (cqe < 1 || cqe > ParamsOf(ctx).attr.max_cqe) {
    errno = EINVAL;
    return nullptr;
  }
  auto* c = new SvCq;
  c->cq.context = ctx;
  c->cq.cq_context = cq_context;
  c->cq.cqe = cqe;
  return &c->cq;
}

int SvDestroyCq(ibv_cq* cq) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  delete reinterpret_cast<SvCq*>(cq);
  return 0;
}

ibv_mr* SvRegMr(ibv_pd* pd, void* addr, size_t length, int access) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  if (g_impl->reg_mr.Hit()) {
    return nullptr;
  }
  // Remote write or atomics need local write, as the verbs require.
  if (pd == nullptr || (addr == nullptr && length != 0) ||
      ((access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) != 0 &&
       (access & IBV_ACCESS_LOCAL_WRITE) == 0)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* m = new SvMr;
  m->mr.context = pd->context;
  m->mr.pd = pd;
  m->mr.addr = addr;
  m->mr.length = length;
  m->mr.lkey = g_impl->next_key;
  m->mr.rkey = g_impl->next_key;  // as on mlx5: one key for both
  g_impl->next_key += 0x100;
  m->access = access;
  g_impl->mrs[&m->mr] = m;
  return &m->mr;
}

int SvDeregMr(ibv_mr* mr) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto it = g_impl->mrs.find(mr);
  if (it == g_impl->mrs.end()) {
    return EINVAL;
  }
  delete it->second;
  g_impl->mrs.erase(it);
  return 0;
}

int SvGetAsyncEvent(ibv_context* ctx, ibv_async_event* ev) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* c = reinterpret_cast<SvCtx*>(ctx);
  if (c->events.empty()) {
    errno = EAGAIN;
    return -1;
  }
  *ev = c->events.front();
  c->events.pop_front();
  uint64_t v = 0;
  (void)!::read(ctx->async_fd, &v, sizeof(v));
  return 0;
}

void SvAckAsyncEvent(ibv_async_event*) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  ++g_impl->acked;
}

ibv_qp* SvCreateQpEx(ibv_context* ctx, ibv_qp_init_attr_ex* a) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  const ibv_device_attr& caps = ParamsOf(ctx).attr;
  bool rc = a->qp_type == IBV_QPT_RC;
  bool xsend = a->qp_type == IBV_QPT_XRC_SEND;
  bool xrecv = a->qp_type == IBV_QPT_XRC_RECV;
  if ((!rc && !xsend && !xrecv) || (xrecv && ((a->comp_mask & IBV_QP_INIT_ATTR_XRCD) == 0 || a->xrcd == nullptr)) ||
      (!xrecv && ((a->comp_mask & IBV_QP_INIT_ATTR_PD) == 0 || a->pd == nullptr || a->send_cq == nullptr)) ||
      (rc && a->recv_cq == nullptr && a->srq == nullptr) || static_cast<int>(a->cap.max_send_wr) > caps.max_qp_wr ||
      static_cast<int>(a->cap.max_recv_wr) > caps.max_qp_wr || static_cast<int>(a->cap.max_send_sge) > caps.max_sge ||
      static_cast<int>(a->cap.max_recv_sge) > caps.max_sge) {
    errno = EINVAL;
    return nullptr;
  }
  auto* q = new SvQp;
  q->qp.context = ctx;
  q->qp.qp_context = a->qp_context;
  q->qp.pd = a->pd;
  q->qp.send_cq = a->send_cq;
  q->qp.recv_cq = a->recv_cq;
  q->qp.srq = a->srq;
  q->qp.qp_type = a->qp_type;
  q->qp.qp_num = g_impl->next_qpn++;
  q->qp.state = IBV_QPS_RESET;
  q->max_send_sge = a->cap.max_send_sge;
  q->max_recv_sge = a->cap.max_recv_sge;
  q->max_recv_wr = a->cap.max_recv_wr;
  q->max_send_wr = a->cap.max_send_wr;
  q->sig_all = a->sq_sig_all != 0;
  q->xrcd = xrecv ? a->xrcd : nullptr;
  g_impl->qps[q->qp.qp_num] = q;
  return &q->qp;
}

ibv_qp* SvOpenQp(ibv_context*, ibv_qp_open_attr*) {
  errno = EOPNOTSUPP;
  return nullptr;
}

int SvModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  return g_impl->Modify(reinterpret_cast<SvQp*>(qp), attr, mask);
}

int SvQueryQp(ibv_qp* qp, ibv_qp_attr* attr, int, ibv_qp_init_attr* init) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* q = reinterpret_cast<SvQp*>(qp);
  attr->qp_state = static_cast<ibv_qp_state>(q->state);
  attr->cur_qp_state = attr->qp_state;
  attr->dest_qp_num = q->dest_qpn;
  attr->port_num = q->port;
  attr->qp_access_flags = static_cast<unsigned>(q->access);
  attr->rnr_retry = q->rnr_retry;
  if (init != nullptr) {
    init->qp_type = qp->qp_type;
    init->send_cq = qp->send_cq;
    init->recv_cq = qp->recv_cq;
    init->srq = qp->srq;
    init->cap.max_send_sge = q->max_send_sge;
    init->cap.max_recv_sge = q->max_recv_sge;
    init->cap.max_recv_wr = q->max_recv_wr;
    init->cap.max_send_wr = q->max_send_wr;
  }
  return 0;
}

int SvDestroyQp(ibv_qp* qp) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* q = reinterpret_cast<SvQp*>(qp);
  g_impl->FlushWaitingFrom(q, true);
  g_impl->FailWaitingAt(q);
  g_impl->qps.erase(qp->qp_num);
  delete q;
  return 0;
}

ibv_xrcd* SvOpenXrcd(ibv_context* ctx, ibv_xrcd_init_attr* attr) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  g_impl->xrcd_fd = attr != nullptr && (attr->comp_mask & IBV_XRCD_INIT_ATTR_FD) != 0 ? attr->fd : -2;
  if (g_impl->open_xrcd.Hit()) {
    return nullptr;
  }
  auto* x = new SvXrcd;
  x->xrcd.context = ctx;
  return &x->xrcd;
}

int SvCloseXrcd(ibv_xrcd* x) {
  delete reinterpret_cast<SvXrcd*>(x);
  return 0;
}

ibv_srq* SvCreateSrqEx(ibv_context* ctx, ibv_srq_init_attr_ex* a) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  const ibv_device_attr& caps = ParamsOf(ctx).attr;
  if (caps.max_srq == 0) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  bool xrc = (a->comp_mask & IBV_SRQ_INIT_ATTR_TYPE) != 0 && a->srq_type == IBV_SRQT_XRC;
  if (static_cast<int>(a->attr.max_wr) > caps.max_srq_wr || static_cast<int>(a->attr.max_sge) > caps.max_srq_sge ||
      (xrc && (a->xrcd == nullptr || a->cq == nullptr)) || (a->comp_mask & IBV_SRQ_INIT_ATTR_PD) == 0 ||
      a->pd == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* s = new SvSrq;
  s->srq.context = ctx;
  s->srq.srq_context = a->srq_context;
  s->srq.pd = a->pd;
  s->srqn = g_impl->next_srqn++;
  s->cq = xrc ? a->cq : nullptr;
  s->xrcd = xrc ? a->xrcd : nullptr;
  s->max_sge = a->attr.max_sge;
  s->max_wr = a->attr.max_wr;
  g_impl->srqs[s->srqn] = s;
  return &s->srq;
}

int SvDestroySrq(ibv_srq* srq) {
  zelbo::tolm::common::MutexLock lock(g_impl->mu);
  auto* s = reinterpret_cast<SvSrq*>(srq);
  g_impl->srqs.erase(s->srqn);
  delete s;
  return 0;
}

int SvGetSrqNum(ibv_srq* srq, uint32_t* num) {
  *num = reinterpret_cast<SvSrq*>(srq)->srqn;
  return 0;
}

const qxv_table kSoftTable = {
    &SvGetDeviceList, &SvFreeDeviceList, &SvGetDeviceName, &SvOpenDevice,    &SvCloseDevice,   &SvQueryDevice,
    &SvQueryPort,     &SvQueryGid,       &SvAllocPd,       &SvDeallocPd,     &SvCreateCq,      &SvDestroyCq,
    &SvPollCq,        &SvRegMr,          &SvDeregMr,       &SvGetAsyncEvent, &SvAckAsyncEvent, &SvCreateQpEx,
    &SvOpenQp,        &SvModifyQp,       &SvQueryQp,       &SvDestroyQp,     &SvPostSend,      &SvPostRecv,
    &SvOpenXrcd,      &SvCloseXrcd,      &SvCreateSrqEx,   &SvDestroySrq,    &SvGetSrqNum,     &SvPostSrqRecv,
};

}  // namespace

// ---- The device ----

SoftVerbs::SoftVerbs() : impl_(std::make_unique<Impl>()) {
  g_impl = impl_.get();
  g_soft = this;
  qxv_set_backend(&kSoftTable);
}

SoftVerbs::~SoftVerbs() {
  qxv_set_backend(nullptr);
  Impl& m = *impl_;
  if (m.stop_fd >= 0) {
    // Everything waiting on a socket gives up now.
    uint64_t one = 1;
    (void)!::write(m.stop_fd, &one, sizeof(one));
  }
  if (m.server.joinable()) {
    m.server.join();  // and the connections' threads
  }
  std::vector<std::thread> lanes;
  {
    zelbo::tolm::common::MutexLock lock(m.mu);
    m.stopping = true;
    m.notifier_stop = true;
    for (auto& [key, lane] : m.lanes) {
      lane->cv.notify_one();
    }
  }
  m.notifier_cv.notify_one();
  if (m.notifier.joinable()) {
    m.notifier.join();
  }
  {
    zelbo::tolm::common::MutexLock lock(m.mu);
    for (auto& [key, lane] : m.lanes) {
      lanes.push_back(std::move(lane->thread));
    }
    for (std::thread& t : m.ended_lanes) {
      lanes.push_back(std::move(t));
    }
    m.ended_lanes.clear();
  }
  for (std::thread& t : lanes) {
    t.join();
  }
  if (m.stop_fd >= 0) {
    ::close(m.stop_fd);
  }
  for (int fd : m.listeners) {
    ::close(fd);
  }
  for (const std::string& p : m.paths) {
    ::unlink(p.c_str());
  }
  for (auto& [q, x] : m.qps) {
    delete x;
  }
  for (auto& [s, x] : m.srqs) {
    delete x;
  }
  for (auto& [mr, x] : m.mrs) {
    delete x;
  }
  for (auto& [c, x] : m.ctxs) {
    ::close(c->async_fd);
    delete x;
  }
  g_impl = nullptr;
  g_soft = nullptr;
}

SoftVerbs* SoftVerbs::current() { return g_soft; }
const qxv_table& SoftVerbs::Table() { return kSoftTable; }

int SoftVerbs::AddDevice(const SoftDeviceParams& params) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  auto d = std::make_unique<SvDev>();
  d->params = params;
  std::snprintf(d->dev.name, sizeof(d->dev.name), "%s", params.name.c_str());
  d->dev.node_type = IBV_NODE_CA;
  d->dev.transport_type = IBV_TRANSPORT_IB;
  impl_->devs.push_back(std::move(d));
  return static_cast<int>(impl_->devs.size()) - 1;
}

void SoftVerbs::SetGid(int device, int index, const SoftGid& gid) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  auto& gids = impl_->devs[static_cast<size_t>(device)]->params.gids;
  if (gids.size() <= static_cast<size_t>(index)) {
    gids.resize(static_cast<size_t>(index) + 1);
  }
  gids[static_cast<size_t>(index)] = gid;
}

int SoftVerbs::ServeFabric(const std::string& dir) {
  Impl& m = *impl_;
  zelbo::tolm::common::MutexLock lock(m.mu);
  if (m.server.joinable()) {
    return -EALREADY;
  }
  m.dir = dir;
  for (auto& d : m.devs) {
    for (const SoftGid& g : d->params.gids) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::string path = dir + "/" + Hex(g.data());
      if (fd < 0 || path.size() >= sizeof(sa.sun_path)) {
        if (fd >= 0) {
          ::close(fd);
        }
        return -EINVAL;
      }
      std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
      SizeSocket(fd);  // as its accepted sockets are
      int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      if (bound != 0 && errno == EADDRINUSE && !SocketAnswers(sa)) {
        // Left by a process that ended without removing it.
        ::unlink(path.c_str());
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      }
      if (bound != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
      }
      m.listeners.push_back(fd);
      m.paths.push_back(path);
    }
  }
  m.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  m.server = std::thread([&m] { m.ServerLoop(); });
  m.notifier = std::thread([&m] { m.NotifierLoop(); });
  return 0;
}

void SoftVerbs::FailRegMr(int err, int times, int skip) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->reg_mr = SvFault{err, times, skip};
}
void SoftVerbs::FailModifyQp(int err, int times) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->modify_qp = SvFault{err, times};
}
void SoftVerbs::FailPostSend(int err, int times) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->post_send = SvFault{err, times};
}
void SoftVerbs::FailOpenXrcd(int err, int times) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->open_xrcd = SvFault{err, times};
}
void SoftVerbs::FailAllocPd(int err, int times) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->alloc_pd = SvFault{err, times};
}
void SoftVerbs::FailQueryPort(int err, int times) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->query_port = SvFault{err, times};
}

void SoftVerbs::SetFabricTimeoutMs(int ms) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->fabric_timeout = std::chrono::milliseconds(ms);
}

void SoftVerbs::SeeRemoteAccesses() const { zelbo::tolm::common::MutexLock lock(impl_->mu); }

void SoftVerbs::ForceQpError(ibv_qp* qp) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  impl_->ToError(reinterpret_cast<SvQp*>(qp));
  ibv_async_event ev{};
  ev.event_type = IBV_EVENT_QP_FATAL;
  ev.element.qp = qp;
  impl_->Raise(reinterpret_cast<SvCtx*>(qp->context)->index, ev);
}

bool SoftVerbs::CompleteSrqRecv(ibv_srq* srq, uint32_t qpn, uint32_t imm_be) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  auto* s = reinterpret_cast<SvSrq*>(srq);
  if (s->rq.empty()) {
    return false;
  }
  SvInbound in;
  in.imm = imm_be;
  in.has_imm = true;
  in.dst_qpn = qpn;
  bool queued = false;
  impl_->Deliver(nullptr, s, std::move(in), false, &queued);
  return true;
}

void SoftVerbs::RaiseEvent(int device, ibv_event_type type, void* element, int port) {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  ibv_async_event ev{};
  ev.event_type = type;
  switch (type) {
    case IBV_EVENT_CQ_ERR:
      ev.element.cq = static_cast<ibv_cq*>(element);
      break;
    case IBV_EVENT_SRQ_ERR:
    case IBV_EVENT_SRQ_LIMIT_REACHED:
      ev.element.srq = static_cast<ibv_srq*>(element);
      break;
    case IBV_EVENT_PORT_ACTIVE:
    case IBV_EVENT_PORT_ERR:
    case IBV_EVENT_LID_CHANGE:
    case IBV_EVENT_PKEY_CHANGE:
    case IBV_EVENT_SM_CHANGE:
    case IBV_EVENT_CLIENT_REREGISTER:
    case IBV_EVENT_GID_CHANGE:
      ev.element.port_num = port;
      break;
    case IBV_EVENT_DEVICE_FATAL:
      break;
    default:
      ev.element.qp = static_cast<ibv_qp*>(element);
      break;
  }
  impl_->Raise(device, ev);
}

int SoftVerbs::events_acked() const {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  return impl_->acked;
}
int SoftVerbs::last_xrcd_fd() const {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  return impl_->xrcd_fd;
}
int SoftVerbs::open_contexts() const {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->ctxs.size());
}
int SoftVerbs::live_mrs() const {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->mrs.size());
}
int SoftVerbs::live_qps() const {
  zelbo::tolm::common::MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->qps.size());
}

}  // namespace zelbo::tolm::network::transport::softverbs
