#include "network/ustk/socket/api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/ip/ip_out.h"
#include "network/ustk/socket/eventpoll.h"
#include "network/ustk/socket/socket.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/tcp/lport.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/tcp_stream_queue.h"
#include "network/ustk/tcp/tcp_util.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/wybuf/wybuf.h"

namespace zelbo::tolm::network::ustk {

namespace {

int Fail(int err) {
  errno = err;
  return -1;
}

// The shared checks of every call: the core, then the id, then the entry.
stack_socket* Lookup(ustk_context* mctx, int id, ustk_manager** out) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return nullptr;
  if (id < 0 || id >= CONFIG.max_concurrency) {
    USTK_LOG(kUstkLogError, "Socket id %d out of range.\n", id);
    errno = EBADF;
    return nullptr;
  }
  stack_socket* s = &ustk->smap[id];
  if (s->type == USTK_SOCK_UNUSED) {
    USTK_LOG(kUstkLogError, "Invalid socket id: %d\n", id);
    errno = EBADF;
    return nullptr;
  }
  if (out != nullptr) *out = ustk;
  return s;
}

void LogNullManager(const ustk_context* mctx) {
  if (mctx == nullptr) return;
  USTK_LOG(kUstkLogError, "ustk manager is null.<cpu:%d, q:%p,used_idx:%d, max queue:%d>\n", mctx->cpu,
           static_cast<const void*>(mctx->queues), mctx->used_idx, mctx->queue_cnt);
}

// The reads' checks: a failed core check names the handle.
stack_socket* LookupForRead(ustk_context* mctx, int id, ustk_manager** out) {
  if (GetUSTKManager(mctx) == nullptr) {
    LogNullManager(mctx);
    return nullptr;
  }
  return Lookup(mctx, id, out);
}

tcp_stream* StreamOf(const stack_socket* s) { return static_cast<tcp_stream*>(s->object); }

void Raise(ustk_manager* ustk, stack_socket* s, uint32_t event) {
  ustk_epoll* ep = SocketEpoll(ustk, s);
  if (ep != nullptr) AddEpollEvent(ep, USTK_EVENT_QUEUE_SHADOW, s, event);
}

bool LevelTriggered(const stack_socket* s, uint32_t event) {
  return (s->registered_events & event) != 0 && (s->registered_events & USTK_EPOLLET) == 0;
}

void Wake(ustk_manager* ustk) { ustk->wakeup_flag = 1; }

const char* AddrText(uint32_t addr, char* buf) {
  in_addr a{};
  a.s_addr = addr;
  return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN) != nullptr ? buf : "?";
}

// A window update after reading: the peer learns of the room once it is
// worth a segment.
void AfterRead(ustk_manager* ustk, tcp_stream* stream) {
  stream_recv_vars* rv = stream->recv_vars;
  const zsock_rcv_queue* q = rv->rcvq;
  if (q == nullptr) return;
  rv->rcv_wnd = static_cast<uint32_t>(q->size - std::min(q->size, q->merged_len));
  stream_send_vars* sv = stream->send_vars;
  if (stream->need_wnd_adv && rv->rcv_wnd > sv->eff_mss && !sv->on_ackq) {
    sv->on_ackq = 1;
    if (StreamEnqueue(ustk->ackq, stream) != 0) {
      sv->on_ackq = 0;
      return;
    }
    stream->need_wnd_adv = 0;
    Wake(ustk);
  }
}

void QueueSend(ustk_manager* ustk, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  if (sv->on_sendq || sv->on_send_list) return;
  sv->on_sendq = 1;
  if (StreamEnqueue(ustk->sendq, stream) != 0) {
    sv->on_sendq = 0;
    return;
  }
  Wake(ustk);
}

uint16_t SegmentSize(const stream_send_vars* sv) { return sv->tso_on ? sv->max_seg_len : sv->eff_mss; }

void RecomputeSendWindow(stream_send_vars* sv) { sv->snd_wnd = zsock_snd_queue_free(sv->sndq); }

// The errno a failed handshake leaves in SO_ERROR, 0 while it may still
// succeed.
int ConnectError(const tcp_stream* stream) {
  switch (LoadCloseReason(stream)) {
    case NOT_CLOSED:
      return 0;
    case RESET:
      return ECONNRESET;
    case CONN_FAIL:
    case CONN_LOST:
    case TIMEDOUT:
      return ETIMEDOUT;
    default:
      return ECONNABORTED;
  }
}

std::atomic<void (*)()> connect_poll_hook{nullptr};

void SleepMs(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

void SetConnectPollHookForTest(void (*hook)()) { connect_poll_hook.store(hook); }

int ustk_socket(ustk_context* mctx, int domain, int type, int /*protocol*/) {
  if (GetUSTKManager(mctx) == nullptr) return -1;
  if (domain != AF_INET) return Fail(EAFNOSUPPORT);
  if (type != USTK_SOCK_TYPE_STREAM && type != (USTK_SOCK_TYPE_STREAM | USTK_SOCK_TYPE_ZEROCOPY)) return Fail(EINVAL);
  stack_socket* s = AllocateSocket(mctx, USTK_SOCK_STREAM);
  if (s == nullptr) return Fail(ENFILE);
  if ((type & USTK_SOCK_TYPE_ZEROCOPY) != 0) s->opts |= USTK_OPT_ZEROCOPY;
  return s->id;
}

int ustk_bind(ustk_context* mctx, int id, const sockaddr* addr, socklen_t addrlen) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) {
    USTK_LOG(kUstkLogError, "Not a stream socket id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  if (addr == nullptr) {
    USTK_LOG(kUstkLogError, "Socket %d: empty address!\n", id);
    return Fail(EINVAL);
  }
  if ((s->opts & USTK_OPT_BOUND) != 0) {
    USTK_LOG(kUstkLogError, "Socket %d: adress already bind for this socket.\n", id);
    return Fail(EINVAL);
  }
  if (addr->sa_family != AF_INET || addrlen < sizeof(sockaddr_in)) {
    USTK_LOG(kUstkLogError, "Socket %d: invalid argument!\n", id);
    return Fail(EINVAL);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  const listener_key key{in->sin_addr.s_addr, in->sin_port};
  if (ustk->listeners != nullptr && wytcp_flow_lookup_listener(ustk, &key) != nullptr) return Fail(EADDRINUSE);
  memcpy(&s->saddr, in, sizeof(sockaddr_in));
  s->opts |= USTK_OPT_BOUND;
  return 0;
}

int ustk_getsockname(ustk_context* mctx, int id, sockaddr* addr, socklen_t* addrlen) {
  stack_socket* s = Lookup(mctx, id, nullptr);
  if (s == nullptr) return -1;
  if (addr == nullptr || addrlen == nullptr || *addrlen == 0) {
    USTK_LOG(kUstkLogError, "Invalid addrlen: %d\n", addrlen != nullptr ? static_cast<int>(*addrlen) : 0);
    return Fail(EINVAL);
  }
  char text[INET_ADDRSTRLEN];
  sockaddr_in out{};
  if (s->type == USTK_SOCK_LISTENER) {
    out = s->saddr;
    USTK_LOG(kUstkLogNotice, "saddr:%s, sport:%d.\n", AddrText(out.sin_addr.s_addr, text), ntohs(out.sin_port));
  } else if (s->type == USTK_SOCK_STREAM) {
    const tcp_stream* stream = StreamOf(s);
    if (stream == nullptr) return Fail(ENOTCONN);
    out.sin_family = AF_INET;
    out.sin_port = stream->sport;
    out.sin_addr.s_addr = stream->saddr;
    USTK_LOG(kUstkLogNotice, "stream: %u:%u saddr:%s, sport:%d.\n", StreamIdHi(stream), StreamIdLo(stream),
             AddrText(stream->saddr, text), ntohs(stream->sport));
  } else {
    USTK_LOG(kUstkLogError, "Invalid socket id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  memcpy(addr, &out, std::min<size_t>(*addrlen, sizeof(out)));
  *addrlen = sizeof(sockaddr_in);
  return 0;
}

int ustk_getpeername(ustk_context* mctx, int id, sockaddr* addr, socklen_t* addrlen) {
  stack_socket* s = Lookup(mctx, id, nullptr);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) return Fail(ENOTSOCK);
  if (addr == nullptr || addrlen == nullptr || *addrlen == 0) return Fail(EINVAL);
  const tcp_stream* stream = s->type == USTK_SOCK_STREAM ? StreamOf(s) : nullptr;
  if (stream == nullptr) {
    USTK_LOG(kUstkLogError, "Stream does not exist\n");
    return Fail(ENOTCONN);
  }
  if (stream->state != TCP_ST_ESTABLISHED) return Fail(ENOTCONN);
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = stream->dport;
  out.sin_addr.s_addr = stream->daddr;
  char text[INET_ADDRSTRLEN];
  USTK_LOG(kUstkLogNotice, "stream: %u:%u addr:%s, port:%d.\n", StreamIdHi(stream), StreamIdLo(stream),
           AddrText(stream->daddr, text), ntohs(stream->dport));
  memcpy(addr, &out, std::min<size_t>(*addrlen, sizeof(out)));
  *addrlen = sizeof(sockaddr_in);
  return 0;
}

int ustk_setsock_nonblock(ustk_context* mctx, int id) {
  stack_socket* s = Lookup(mctx, id, nullptr);
  if (s == nullptr) return -1;
  s->opts |= USTK_OPT_NONBLOCK;
  return 0;
}

int ustk_setsock_zerocopy(ustk_context* mctx, int id) {
  stack_socket* s = Lookup(mctx, id, nullptr);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM) {
    USTK_LOG(kUstkLogError, "Not an end socket. id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  s->opts |= USTK_OPT_ZEROCOPY;
  return 0;
}

int ustk_socket_ioctl(ustk_context* mctx, int id, unsigned long request, void* argp) {
  stack_socket* s = Lookup(mctx, id, nullptr);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) {
    USTK_LOG(kUstkLogError, "Invalid socket id: %d\n", id);
    return Fail(EBADF);
  }
  if (argp == nullptr) return Fail(EFAULT);
  if (request == FIONREAD) {
    // A listener holds no bytes.
    if (s->type == USTK_SOCK_LISTENER) {
      *static_cast<int*>(argp) = 0;
      return 0;
    }
    const tcp_stream* stream = StreamOf(s);
    if (stream == nullptr) return Fail(EBADF);
    const zsock_rcv_queue* q = stream->recv_vars->rcvq;
    *static_cast<int*>(argp) = q != nullptr ? static_cast<int>(q->merged_len) : 0;
    return 0;
  }
  if (request == FIONBIO) {
    if (*static_cast<int*>(argp) != 0) s->opts |= USTK_OPT_NONBLOCK;
    return 0;
  }
  return Fail(EINVAL);
}

int ustk_getsockopt(ustk_context* mctx, int id, int level, int name, void* value, socklen_t* length) {
  const int caller_errno = errno;
  stack_socket* s = Lookup(mctx, id, nullptr);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) {
    USTK_LOG(kUstkLogError, "Invalid socket id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  if (level != SOL_SOCKET || name != SO_ERROR || s->type != USTK_SOCK_STREAM) return Fail(ENOSYS);
  const tcp_stream* stream = StreamOf(s);
  if (stream == nullptr) return Fail(EBADF);
  if (value == nullptr || length == nullptr || *length < sizeof(int)) return Fail(EINVAL);
  int answer = 0;
  int rc = 0;
  const uint8_t reason = stream->close_reason;
  if (stream->state == TCP_ST_CLOSED && (reason == CONN_FAIL || reason == CONN_LOST || reason == TIMEDOUT)) {
    answer = ETIMEDOUT;
  } else if ((stream->state == TCP_ST_CLOSED || stream->state == TCP_ST_CLOSE_WAIT) && reason == RESET) {
    answer = ECONNRESET;
  } else if (stream->state == TCP_ST_SYN_SENT && caller_errno == EINPROGRESS) {
    answer = EINPROGRESS;
    rc = -1;
  } else if (reason == NOT_CLOSED) {
    answer = 0;
  } else {
    return Fail(ENOSYS);
  }
  *static_cast<int*>(value) = answer;
  *length = sizeof(int);
  if (rc != 0) errno = EINPROGRESS;
  return rc;
}

int ustk_setsockopt(ustk_context* mctx, int id, int level, int name, const void* value, socklen_t length) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) {
    USTK_LOG(kUstkLogError, "Invalid socket id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  if (level != SOL_SOCKET || name != USTK_SO_RELEASE_CB) return 0;
  if (length != 32 || value == nullptr) {
    USTK_LOG(kUstkLogError, "Invalid socket optlen for optname: %d\n", USTK_SO_RELEASE_CB);
    return Fail(EINVAL);
  }
  if ((s->opts & USTK_OPT_ZEROCOPY) == 0) return Fail(EOPNOTSUPP);
  tcp_stream* stream = s->type == USTK_SOCK_STREAM ? StreamOf(s) : nullptr;
  if (stream == nullptr) return Fail(EINVAL);
  uint64_t words[4];
  memcpy(words, value, sizeof(words));
  stream->release_cb = reinterpret_cast<ustk_release_fn>(words[2]);
  stream->release_cb_arg = reinterpret_cast<void*>(words[3]);
  if (stream->send_vars->sndq != nullptr) {
    stream->send_vars->sndq->release_cb = stream->release_cb;
    stream->send_vars->sndq->release_cb_arg = stream->release_cb_arg;
  }
  Wake(ustk);
  return 0;
}

int ustk_listen(ustk_context* mctx, int id, int backlog) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM && s->type != USTK_SOCK_LISTENER) {
    USTK_LOG(kUstkLogError, "Not a listening socket. id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  if (backlog < 1 || backlog > CONFIG.max_concurrency) return Fail(EINVAL);
  const listener_key key{s->saddr.sin_addr.s_addr, s->saddr.sin_port};
  if (ustk->listeners != nullptr && wytcp_flow_lookup_listener(ustk, &key) != nullptr) return Fail(EADDRINUSE);
  // A stream socket given a stream by connect cannot listen.
  if (s->type == USTK_SOCK_STREAM && s->object != nullptr) return Fail(EINVAL);
  auto* listener = static_cast<stack_listener*>(calloc(1, sizeof(stack_listener)));
  if (listener == nullptr) return Fail(ENOMEM);
  listener->saddr = s->saddr.sin_addr.s_addr;
  listener->sport = s->saddr.sin_port;
  listener->socket = s;
  listener->acceptq = CreateStreamQueue(backlog);
  if (listener->acceptq == nullptr) {
    free(listener);
    return Fail(ENOMEM);
  }
  if (wytcp_flow_insert_listener(ustk, listener) < 0) {
    DestroyStreamQueue(listener->acceptq);
    free(listener);
    return Fail(ENOMEM);
  }
  s->type = USTK_SOCK_LISTENER;
  s->object = listener;
  USTK_LOG(kUstkLogNotice, "cpu:%u; socket %d listen ok(socket:%p).\n", static_cast<unsigned>(mctx->cpu), id,
           static_cast<void*>(s));
  return 0;
}

int ustk_accept(ustk_context* mctx, int id, sockaddr* addr, socklen_t* addrlen) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_LISTENER || s->object == nullptr) return Fail(EINVAL);
  auto* listener = static_cast<stack_listener*>(s->object);
  // Streams the engine destroyed have left the queue already.
  tcp_stream* stream = StreamDequeue(listener->acceptq);
  if (stream == nullptr) {
    if ((s->opts & USTK_OPT_NONBLOCK) != 0) return Fail(EAGAIN);
    // The loop runs on another thread; it queues, this side polls.
    while ((stream = StreamDequeue(listener->acceptq)) == nullptr) {
      thread_context* ctx = g_pctx[mctx->cpu];
      if (ctx == nullptr || (ctx->flags.load() & 0x3) != 0) return Fail(EINTR);
      // A close of the listener on another thread is the caller's race.
      SleepMs(1);
    }
  }
  int new_id = -1;
  if (stream->socket != nullptr) {
    new_id = stream->socket->id;
  } else {
    stack_socket* ns = AllocateSocket(mctx, USTK_SOCK_STREAM);
    if (ns == nullptr) {
      USTK_LOG(kUstkLogError, "Failed to create new socket!\n");
      // The stream goes: nothing could ever read it.
      CloseStream(stream, TCP_ST_CLOSED, CLOSE);
      if (StreamEnqueue(ustk->destroyq, stream) == 0) Wake(ustk);
      return Fail(ENFILE);
    }
    ns->opts |= USTK_OPT_NONBLOCK;
    if ((s->opts & USTK_OPT_ZEROCOPY) != 0) ns->opts |= USTK_OPT_ZEROCOPY;
    ns->object = stream;
    stream->socket = ns;
    ns->saddr.sin_family = AF_INET;
    ns->saddr.sin_port = stream->dport;
    ns->saddr.sin_addr.s_addr = stream->daddr;
    new_id = ns->id;
  }
  if (LevelTriggered(s, USTK_EPOLLIN) && !StreamQueueIsEmpty(listener->acceptq)) Raise(ustk, s, USTK_EPOLLIN);
  char text[INET_ADDRSTRLEN];
  USTK_LOG(kUstkLogNotice,
           "[cpu:%u,q:%u]stream: %u:%u accepted client socket id %d<%p> sock type:%d, accepted client info: "
           "addr:%s, port:%d, stream state:%u.\n",
           static_cast<unsigned>(mctx->cpu), static_cast<unsigned>(stream->tx_queue), StreamIdHi(stream),
           StreamIdLo(stream), new_id, static_cast<void*>(&ustk->smap[new_id]), ustk->smap[new_id].type,
           AddrText(stream->daddr, text), ntohs(stream->dport), stream->state);
  if (addr != nullptr && addrlen != nullptr) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = stream->dport;
    peer.sin_addr.s_addr = stream->daddr;
    memcpy(addr, &peer, std::min<size_t>(*addrlen, sizeof(peer)));
    *addrlen = sizeof(sockaddr_in);
  }
  return new_id;
}

int ustk_connect(ustk_context* mctx, int id, const sockaddr* addr, socklen_t addrlen) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM) {
    USTK_LOG(kUstkLogError, "Not an end socket. id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  if (addr == nullptr) {
    USTK_LOG(kUstkLogError, "Socket %d: empty address!\n", id);
    return Fail(EFAULT);
  }
  if (addr->sa_family != AF_INET || addrlen < sizeof(sockaddr_in)) {
    USTK_LOG(kUstkLogError, "Socket %d: invalid argument!\n", id);
    return Fail(EAFNOSUPPORT);
  }
  if (s->object != nullptr) {
    USTK_LOG(kUstkLogError, "Socket %d: stream already exist!\n", id);
    return Fail(StreamOf(s)->state < TCP_ST_ESTABLISHED ? EALREADY : EISCONN);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  const uint32_t daddr = in->sin_addr.s_addr;
  const uint16_t dport = in->sin_port;
  const uint16_t queue = mctx->queue_cnt > 0 ? mctx->queues[mctx->used_idx] : 0;
  uint32_t saddr = 0;
  uint16_t sport = 0;
  bool ephemeral = false;
  if ((s->opts & USTK_OPT_BOUND) != 0 && s->saddr.sin_port != 0 && s->saddr.sin_addr.s_addr != 0) {
    saddr = s->saddr.sin_addr.s_addr;
    sport = s->saddr.sin_port;
    if (check_ephemeral_port(ustk, ntohl(saddr), ntohl(daddr), ntohs(sport), ntohs(dport), queue, CONFIG.s_hash) != 1) {
      return Fail(EADDRINUSE);
    }
  } else {
    uint8_t is_gateway = 0;
    uint32_t nexthop = 0;
    const int nif = GetOutputInterface(daddr, 0, &is_gateway, &nexthop);
    if (nif < 0) return Fail(EINVAL);
    for (int i = 0; i < CONFIG.eth_nums; ++i) {
      if (CONFIG.eths[i].ifindex == nif) {
        saddr = CONFIG.eths[i].ip_addr;
        break;
      }
    }
    const int port = get_ephemeral_port(ustk, ntohl(saddr), ntohl(daddr), ntohs(dport), queue, CONFIG.s_hash);
    if (port < 0) {
      USTK_LOG(kUstkLogError, "failed to get saddr for daddr:0x%x\n", daddr);
      return Fail(EBUSY);
    }
    sport = htons(static_cast<uint16_t>(port));
    s->saddr.sin_family = AF_INET;
    s->saddr.sin_addr.s_addr = saddr;
    s->saddr.sin_port = sport;
    s->opts |= USTK_OPT_BOUND;
    ephemeral = true;
  }
  tcp_stream* stream = CreateTCPStream(ustk, s, USTK_SOCK_STREAM, saddr, sport, daddr, dport);
  if (stream == nullptr) {
    USTK_LOG(kUstkLogError, "Socket %d: failed to create tcp_stream!\n", id);
    if (ephemeral) put_ephemeral_port(ustk, ntohs(sport));
    return Fail(ENOMEM);
  }
  if (ephemeral) stream->is_bound_addr = 1;
  stream_send_vars* sv = stream->send_vars;
  stream->tx_queue = queue;
  sv->cwnd = 1;
  sv->ssthresh = 10u * sv->mss;
  stream->state = TCP_ST_SYN_SENT;
  USTK_LOG(kUstkLogNotice,
           "stream: %u:%u: (STATE: TCP_ST_SYN_SENT),(CURR QUEUE: %d, mctx->used_idx:%d, total q cnt:%d),cpu %u\n",
           StreamIdHi(stream), StreamIdLo(stream), queue, mctx->used_idx, mctx->queue_cnt,
           static_cast<unsigned>(mctx->cpu));
  sv->on_connectq = 1;
  if (StreamEnqueue(ustk->connectq, stream) != 0) {
    USTK_LOG(kUstkLogError, "Socket %d: failed to enqueue to conenct queue!\n", id);
    sv->on_connectq = 0;
    s->object = nullptr;
    stream->socket = nullptr;
    if (StreamEnqueue(ustk->destroyq, stream) == 0) Wake(ustk);
    return Fail(EBUSY);
  }
  Wake(ustk);
  mctx->used_idx = mctx->queue_cnt >= 2 ? static_cast<uint16_t>((mctx->used_idx + 1) % mctx->queue_cnt) : 0;
  if ((s->opts & USTK_OPT_NONBLOCK) != 0) return Fail(EINPROGRESS);
  // The loop runs on another thread. A handshake that failed ends the wait
  // with what SO_ERROR reports. The state is read before the reason: the
  // loop stores them the other way round (CloseStream).
  for (;;) {
    if (auto* hook = connect_poll_hook.load(std::memory_order_relaxed)) hook();
    const uint8_t state = LoadStreamState(stream);
    if (state == TCP_ST_ESTABLISHED) return 0;
    const int err = ConnectError(stream);
    if (err != 0) return Fail(err);
    // Only an established stream gets there: the peer closed its side
    // before this poll saw ESTABLISHED. Reads find the end of the stream.
    if (state == TCP_ST_CLOSE_WAIT) return 0;
    if (state > TCP_ST_ESTABLISHED) {
      USTK_LOG(kUstkLogError, "Socket %d: weird state %s\n", id, state < kTcpStateCount ? state_str[state] : "UNKNOWN");
      return Fail(ENOSYS);
    }
    thread_context* ctx = g_pctx[mctx->cpu];
    if (ctx == nullptr || (ctx->flags.load() & 0x3) != 0) return Fail(EINTR);
    SleepMs(1);
  }
}

int ustk_sock_is_connected(ustk_context* mctx, int id) {
  stack_socket* s = Lookup(mctx, id, nullptr);
  if (s == nullptr) return -1;
  if (s->type != USTK_SOCK_STREAM) {
    USTK_LOG(kUstkLogError, "Not an end socket. id: %d\n", id);
    return Fail(ENOTSOCK);
  }
  const tcp_stream* stream = StreamOf(s);
  if (stream == nullptr) {
    USTK_LOG(kUstkLogError, "Stream does not exist\n");
    return 0;
  }
  return stream->state == TCP_ST_ESTABLISHED ? 1 : 0;
}

int ustk_close(ustk_context* mctx, int id) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  int rc = 0;
  int err = 0;
  switch (s->type) {
    case USTK_SOCK_LISTENER: {
      auto* listener = static_cast<stack_listener*>(s->object);
      if (listener == nullptr) {
        err = EINVAL;
        break;
      }
      wytcp_flow_remove_listener(ustk, listener);
      // Streams still waiting are reset: nobody will accept them.
      while (tcp_stream* w = StreamDequeue(listener->acceptq)) {
        if (w->send_vars->on_resetq) continue;
        w->send_vars->on_resetq = 1;
        if (StreamEnqueue(ustk->resetq, w) != 0) w->send_vars->on_resetq = 0;
      }
      DestroyStreamQueue(listener->acceptq);
      free(listener);
      s->object = nullptr;
      Wake(ustk);
      break;
    }
    case USTK_SOCK_EPOLL:
      rc = CloseEpollSocket(mctx, id);
      if (rc != 0) err = errno;
      break;
    case USTK_SOCK_STREAM: {
      tcp_stream* stream = StreamOf(s);
      if (stream == nullptr) {
        USTK_LOG(kUstkLogError, "Socket %d: stream does not exist.\n", id);
        err = ENOTCONN;
        break;
      }
      if (stream->closed) {
        USTK_LOG(kUstkLogError, "Socket %d (Stream %u:%u): already closed stream\n", id, StreamIdHi(stream),
                 StreamIdLo(stream));
        break;
      }
      stream->closed = 1;
      const uint8_t state = LoadStreamState(stream);
      const bool reset_by_peer = stream->close_reason == RESET;
      const bool gone = state == TCP_ST_CLOSED || (reset_by_peer && state == TCP_ST_CLOSE_WAIT);
      const bool to_close = !gone && (state == TCP_ST_ESTABLISHED || state == TCP_ST_CLOSE_WAIT);
      // The core destroys a socketless stream only off the request queues:
      // the close is marked before the socket lets go.
      if (to_close) stream->send_vars->on_closeq = 1;
      __atomic_store_n(&stream->socket, nullptr, __ATOMIC_RELEASE);
      s->object = nullptr;
      if (gone) {
        // Nothing is left to say to a peer that reset.
        if (StreamEnqueue(ustk->destroyq, stream) == 0) Wake(ustk);
      } else if (state == TCP_ST_SYN_SENT) {
        rc = -1;  // the engine's timers end it
      } else if (to_close) {
        if (StreamEnqueue(ustk->closeq, stream) != 0) {
          USTK_LOG(kUstkLogError, "(NEVER HAPPEN) Failed to enqueue the stream to close.\n");
          stream->send_vars->on_closeq = 0;
          err = EAGAIN;
        } else {
          Wake(ustk);
        }
      } else {
        USTK_LOG(kUstkLogError, "stream: %u:%u at state %s\n", StreamIdHi(stream), StreamIdLo(stream),
                 TCPStateToString(stream));
        err = EBADF;
      }
      break;
    }
    default:
      err = EINVAL;
      break;
  }
  FreeSocket(mctx, id);
  if (err != 0) return Fail(err);
  return rc;
}

namespace {

// The checks shared by the copy reads; the stream, or null with errno.
tcp_stream* ReadableStream(stack_socket* s, int id) {
  if (s->type != USTK_SOCK_STREAM) {
    USTK_LOG(kUstkLogError, "Not an end socket. id: %d\n", id);
    errno = ENOTSOCK;
    return nullptr;
  }
  tcp_stream* stream = StreamOf(s);
  const uint8_t state = stream != nullptr ? stream->state : 0;
  if (stream == nullptr || (state != TCP_ST_ESTABLISHED && state != TCP_ST_FIN_WAIT_1 && state != TCP_ST_FIN_WAIT_2 &&
                            state != TCP_ST_CLOSE_WAIT)) {
    USTK_LOG(kUstkLogError, "socket's<%p> stream<%p> state<%u> is error.\n", static_cast<void*>(s),
             static_cast<void*>(stream), state);
    errno = ENOTCONN;
    return nullptr;
  }
  return stream;
}

void RearmRead(ustk_manager* ustk, stack_socket* s, const tcp_stream* stream, bool read_some) {
  const zsock_rcv_queue* q = stream->recv_vars->rcvq;
  const uint64_t left = q != nullptr ? q->merged_len : 0;
  if (LevelTriggered(s, USTK_EPOLLIN) && left > 0) {
    Raise(ustk, s, USTK_EPOLLIN);
  } else if (stream->state == TCP_ST_CLOSE_WAIT && left == 0 && read_some) {
    if ((s->registered_events & USTK_EPOLLHUP) != 0) {
      Raise(ustk, s, USTK_EPOLLHUP);
    } else if ((s->registered_events & USTK_EPOLLRDHUP) != 0) {
      Raise(ustk, s, USTK_EPOLLRDHUP);
    } else if (s->registered_events != 0) {
      Raise(ustk, s, USTK_EPOLLIN);
    }
  }
}

}  // namespace

ssize_t ustk_recv(ustk_context* mctx, int id, void* buf, size_t len, int flags) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = LookupForRead(mctx, id, &ustk);
  if (s == nullptr) return -1;
  if (s->type == USTK_SOCK_STREAM && (s->opts & USTK_OPT_ZEROCOPY) != 0) {
    USTK_LOG(kUstkLogError, "Please use callback model with zerocopy socket\n");
    return Fail(EOPNOTSUPP);
  }
  tcp_stream* stream = ReadableStream(s, id);
  if (stream == nullptr) return -1;
  if (flags != 0 && flags != MSG_PEEK) return Fail(EINVAL);
  zsock_rcv_queue* q = stream->recv_vars->rcvq;
  const uint64_t buffered = q != nullptr ? q->merged_len : 0;
  if (stream->state == TCP_ST_CLOSE_WAIT) {
    errno = ECONNRESET;
    if (buffered == 0) return 0;
  } else if (buffered == 0) {
    return Fail(EAGAIN);
  }
  if (flags == MSG_PEEK) {
    if (buffered < len) return Fail(EAGAIN);
    size_t copied = 0;
    tcp_rcv_seg* seg = nullptr;
    TAILQ_FOREACH(seg, &q->in_order, link) {
      if (copied == len) break;
      const size_t n = std::min<size_t>(seg->len, len - copied);
      memcpy(static_cast<uint8_t*>(buf) + copied, seg->data, n);
      copied += n;
    }
    return static_cast<ssize_t>(copied);
  }
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(std::min<size_t>(len, UINT32_MAX), buffered));
  const int got = want > 0 ? dequeue_tcp_seg_copy(q, buf, want) : 0;
  const ssize_t n = got > 0 ? got : 0;
  AfterRead(ustk, stream);
  RearmRead(ustk, s, stream, n > 0);
  if (n == 0 && stream->state != TCP_ST_CLOSE_WAIT) return Fail(EAGAIN);
  return n;
}

int ustk_readv(ustk_context* mctx, int id, const iovec* iov, int iovcnt) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = LookupForRead(mctx, id, &ustk);
  if (s == nullptr) return -1;
  tcp_stream* stream = ReadableStream(s, id);
  if (stream == nullptr) return -1;
  if (stream->close_reason != NOT_CLOSED) {
    USTK_LOG(kUstkLogError, "tcp stream<%p> is somehow closed.\n", static_cast<void*>(stream));
    return Fail(ENOTCONN);
  }
  if (iov == nullptr || iovcnt <= 0) return Fail(EINVAL);
  zsock_rcv_queue* q = stream->recv_vars->rcvq;
  if (q == nullptr) return Fail(EAGAIN);
  if ((s->opts & USTK_OPT_ZEROCOPY) != 0) {
    const int n = dequeue_tcp_seg_iov(q, const_cast<iovec*>(iov), iovcnt);
    AfterRead(ustk, stream);
    if (n <= 0) return Fail(EAGAIN);
    return n;
  }
  if (stream->state == TCP_ST_CLOSE_WAIT) {
    errno = ENOTCONN;
    if (q->merged_len == 0) return 0;
  } else if (q->merged_len == 0) {
    return Fail(EAGAIN);
  }
  int64_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    if (iov[i].iov_len == 0) continue;
    if (q->merged_len == 0) {
      errno = EAGAIN;
      break;
    }
    const uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(std::min<size_t>(iov[i].iov_len, UINT32_MAX), q->merged_len));
    const int got = dequeue_tcp_seg_copy(q, iov[i].iov_base, want);
    if (got <= 0) break;
    total += got;
    if (static_cast<size_t>(got) < iov[i].iov_len) {
      errno = EAGAIN;
      break;
    }
  }
  AfterRead(ustk, stream);
  RearmRead(ustk, s, stream, total > 0);
  if (total == 0 && stream->state != TCP_ST_CLOSE_WAIT) return Fail(EAGAIN);
  return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
}

namespace {

tcp_stream* WritableStream(stack_socket* s, int id, bool need_open) {
  if (s->type != USTK_SOCK_STREAM) {
    USTK_LOG(kUstkLogError, "Not an end socket. id: %d\n", id);
    errno = ENOTSOCK;
    return nullptr;
  }
  tcp_stream* stream = StreamOf(s);
  if (stream == nullptr || (stream->state != TCP_ST_ESTABLISHED && stream->state != TCP_ST_CLOSE_WAIT) ||
      (need_open && stream->close_reason != NOT_CLOSED) || stream->send_vars->sndq == nullptr) {
    errno = ENOTCONN;
    return nullptr;
  }
  return stream;
}

// Copies pieces into the send queue; the bytes queued.
int64_t CopyPieces(tcp_stream* stream, const iovec* pieces, int count) {
  stream_send_vars* sv = stream->send_vars;
  zsock_snd_queue* q = sv->sndq;
  int carrying = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len > 0) ++carrying;
  }
  int64_t total = 0;
  int index = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    RecomputeSendWindow(sv);
    if (sv->snd_wnd == 0) {
      errno = EAGAIN;
      break;
    }
    const uint32_t len = static_cast<uint32_t>(std::min<size_t>(pieces[i].iov_len, sv->snd_wnd));
    const bool cut = len < pieces[i].iov_len;
    const int n = cut ? index + 1 : carrying;
    const uint32_t copied = queue_snd_buf_merge_copy(q, pieces[i].iov_base, len, index, n, SegmentSize(sv));
    total += copied;
    RecomputeSendWindow(sv);
    // A full buffer is ordinary back-pressure, met many times a second by a
    // busy sender: below the syslog threshold (each syslog line costs a
    // socket and a connect with no log daemon).
    if (sv->snd_wnd == 0) {
      USTK_LOG(kUstkLogInfo, "stream: %u:%u Sending buffer became full!! snd_wnd: %u\n", StreamIdHi(stream),
               StreamIdLo(stream), 0u);
    }
    if (cut || copied < len) break;
    ++index;
  }
  return total;
}

}  // namespace

ssize_t ustk_write(ustk_context* mctx, int id, const void* buf, size_t len) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  if (s->type == USTK_SOCK_STREAM && (s->opts & USTK_OPT_ZEROCOPY) != 0) {
    USTK_LOG(kUstkLogError, "Please use callback model with zerocopy sockets\n");
    return Fail(EOPNOTSUPP);
  }
  tcp_stream* stream = WritableStream(s, id, false);
  if (stream == nullptr) return -1;
  if (len == 0) return (s->opts & USTK_OPT_NONBLOCK) != 0 ? Fail(EAGAIN) : 0;
  const iovec piece{const_cast<void*>(buf), len};
  const int64_t n = CopyPieces(stream, &piece, 1);
  if (n > 0) QueueSend(ustk, stream);
  if (stream->send_vars->snd_wnd > 0 && LevelTriggered(s, USTK_EPOLLOUT)) Raise(ustk, s, USTK_EPOLLOUT);
  if (n == 0) return Fail(EAGAIN);
  return n;
}

int ustk_writev(ustk_context* mctx, int id, const iovec* iov, int iovcnt) {
  ustk_manager* ustk = nullptr;
  stack_socket* s = Lookup(mctx, id, &ustk);
  if (s == nullptr) return -1;
  tcp_stream* stream = WritableStream(s, id, true);
  if (stream == nullptr) return -1;
  if ((iov == nullptr && iovcnt > 0) || iovcnt < 0) return Fail(EINVAL);
  stream_send_vars* sv = stream->send_vars;
  zsock_snd_queue* q = sv->sndq;
  if ((s->opts & USTK_OPT_ZEROCOPY) != 0) {
    // The queue keeps 32-bit lengths, and the caller counts every iovec
    // queued as whole: a longer one is refused before any is queued.
    for (int i = 0; i < iovcnt; ++i) {
      if (iov[i].iov_len > UINT32_MAX) return Fail(EINVAL);
    }
    const bool had_backlog = !TAILQ_EMPTY(&q->backlog);
    if (check_backlog_queue(q, sv->max_seg_len) != 0) {
      ++q->counters[SNDQ_FROM_BACKLOG];
      return Fail(EAGAIN);
    }
    // A remainder that now fits goes out even when nothing new comes.
    if (had_backlog) QueueSend(ustk, stream);
    int queued = 0;
    for (int i = 0; i < iovcnt; ++i) {
      const uint32_t type = is_wybuf_mem(iov[i].iov_base, iov[i].iov_len) ? ZSOCK_BUF_WYBUF : ZSOCK_BUF_OTHER;
      const int r = queue_snd_buf(q, iov[i].iov_base, static_cast<uint32_t>(iov[i].iov_len), sv->max_seg_len, type);
      if (r == 0) {
        ++queued;
        continue;
      }
      ++q->counters[SNDQ_OUTSTANDING];
      if (r == -2) ++queued;
      break;
    }
    RecomputeSendWindow(sv);
    if (queued == 0) return Fail(EAGAIN);
    QueueSend(ustk, stream);
    return queued;
  }
  const int64_t n = CopyPieces(stream, iov, iovcnt);
  if (n > 0) QueueSend(ustk, stream);
  if (sv->snd_wnd > 0 && LevelTriggered(s, USTK_EPOLLOUT)) Raise(ustk, s, USTK_EPOLLOUT);
  if (n == 0) return (s->opts & USTK_OPT_NONBLOCK) != 0 ? Fail(EAGAIN) : 0;
  return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

int ustk_check_and_get_tport(ustk_context* mctx, uint16_t* port) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr || port == nullptr) return -1;
  return get_ephemeral_dport(ustk, port);
}

void ustk_put_tport(ustk_context* mctx, uint16_t port) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk != nullptr) put_ephemeral_port(ustk, port);
}

int ustk_get_tport_cfg_range(ustk_context* mctx, uint16_t* first, uint16_t* last) {
  if (mctx == nullptr || first == nullptr || last == nullptr) return Fail(EINVAL);
  *first = mctx->port_min;
  *last = mctx->port_max;
  return 0;
}

int ustk_check_res_leak(ustk_context* mctx) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr) return -1;
  return is_stream_leak(ustk);
}

bool ustk_send_room(ustk_context* mctx, int id) {
  ustk_manager* ustk = GetUSTKManager(mctx);
  if (ustk == nullptr || id < 0 || id >= CONFIG.max_concurrency) return true;
  const stack_socket* s = &ustk->smap[id];
  const tcp_stream* stream = s->type == USTK_SOCK_STREAM ? StreamOf(s) : nullptr;
  if (stream == nullptr || stream->send_vars == nullptr || stream->send_vars->sndq == nullptr ||
      (s->opts & USTK_OPT_ZEROCOPY) != 0) {
    return true;
  }
  return zsock_snd_queue_free(stream->send_vars->sndq) > 0;
}

uint64_t ustk_send_space_freed(ustk_context* mctx) {
  const ustk_manager* ustk = mctx != nullptr ? GetUSTKManager(mctx) : nullptr;
  return ustk != nullptr ? ustk->snd_space_freed : 0;
}

int ustk_check_port_link_status(uint32_t local_ip) { return dpdk_port_link_status(local_ip) > 0 ? 1 : 0; }

int ustk_get_out_if(uint32_t daddr, uint32_t saddr, int* gateway, uint32_t* nexthop) {
  uint8_t gw = 0;
  uint32_t hop = 0;
  const int nif = GetOutputInterface(daddr, saddr, &gw, &hop);
  if (gateway != nullptr) *gateway = gw;
  if (nexthop != nullptr) *nexthop = hop;
  return nif;
}

}  // namespace zelbo::tolm::network::ustk
