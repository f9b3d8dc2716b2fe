/*
 * Carries the transport core's channels over a user-space TCP stack on DPDK, with one stack
 * context per worker, bound to one CPU. InitCtx starts DPDK, the buffers and the socket library
 * and gives each worker a private record; CreateSockCtx then creates the worker's stack context
 * and, for servers, its listeners. From there polling drives the data path: KovuRunStack flushes
 * queued sends and runs the stack, KovuPollSockGroup turns socket events into accepts, reads and
 * closes. Shared Tcp helpers do the framing and call back through kSockOps. Teardown is
 * DestroySockCtx per worker, then ExitCtx.
 */
#include "network/transport/kovu_tcp_transport/kovu_tcp_transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_vfio.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/connection.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log_limit.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/rcu.h"
#include "network/ustk/base/sock.h"
#include "network/ustk/config.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/socket/api.h"
#include "network/ustk/socket/eventpoll.h"
#include "network/ustk/socket/sock_ustk.h"

namespace zelbo::tolm::network::transport {
namespace kovu_tcp {

namespace us = zelbo::tolm::network::ustk;

constexpr int kPollEvents = 128;
// CPU numbers stay below this so that CPU_SET and CPU_ISSET stay inside a cpu_set_t, which holds
// 1024 on Linux.
constexpr int kCpuBits = 1024;
constexpr uint32_t kReserveWrs = 256;
// Bounds the stack runs ExitCtx spends waiting for contexts to empty, summed over the workers and
// not per worker.
constexpr int kLeakVisits = 1002;
// 2^31 per port. InitCtx multiplies by the port count in 64 bits: two ports give 0x100000000,
// which 32 bits cannot hold.
constexpr uint64_t kWybufPerPort = 0x80000000ull;
constexpr int kIommuPaBelow = 48;  // units up to 47 bits need physical addresses
// A flush that moved nothing waits for a new send, a connection or freed
// send space; after this many stack runs it goes once all the same.
constexpr uint32_t kIdleFlushRuns = 4096;

static_assert(sizeof(us::stack_epoll_event) == 12, "the socket group writes packed 12-byte events");

// ---- Settings and test hooks ----

common::Mutex g_hooks_mu;  // the hooks are set by tests between contexts
std::string g_conf_dir GUARDED_BY(g_hooks_mu) = "/etc/tolm/kovu";
std::string g_sys_root GUARDED_BY(g_hooks_mu) = "/sys";
std::string g_proc_root GUARDED_BY(g_hooks_mu) = "/proc";
std::string g_impl_name GUARDED_BY(g_hooks_mu) = "wytcp";
// Substitutes for platform calls; a null member means the real call. It is read without
// g_hooks_mu, on the data path too, so it must not change while a context runs.
KovuPlatform g_platform;
std::vector<std::string> g_last_eal GUARDED_BY(g_hooks_mu);

int EalInit(int argc, char** argv) {
  return g_platform.eal_init != nullptr ? g_platform.eal_init(argc, argv) : rte_eal_init(argc, argv);
}
int EalErrno() { return g_platform.eal_errno != nullptr ? g_platform.eal_errno() : rte_errno; }
int VfioNoIommu() {
  return g_platform.vfio_noiommu != nullptr ? g_platform.vfio_noiommu() : rte_vfio_noiommu_is_enabled();
}
int ProcessType() {
  return g_platform.process_type != nullptr ? g_platform.process_type() : static_cast<int>(rte_eal_process_type());
}
int WybufInit(uint64_t total) {
  return g_platform.wybuf_init != nullptr ? g_platform.wybuf_init(total) : us::wytcp_wybuf_init(total, nullptr);
}
int WybufPostInit(const char* allow) {
  return g_platform.wybuf_post_init != nullptr ? g_platform.wybuf_post_init(allow) : us::wytcp_wybuf_post_init(allow);
}

// ---- Records ----

struct KovuWrkPriv : TcpWrkPriv_t {
  // Made by CreateSockCtx on the worker's thread and kept through DestroySockCtx; ExitCtx destroys
  // it.
  void* sock_ctx = nullptr;
  us::net_impl* sock_lib = nullptr;
  const char* allow_list = nullptr;
  us::sock_group* sock_group[kQxMaxDomains] = {};
  // kKovuNoCpu until CreateSockCtx finds the thread on a CPU of the core list; HasStack is false
  // until then.
  uint16_t bound_cpu = kKovuNoCpu;
  cpu_set_t cpu_set{};
  TcpLink pending_list;
  uint16_t worker_id = 0;
  bool flush_due = true;  // the next stack run flushes the send list
  // Freed-space counter as FlushDue saw it when it last allowed a flush; a different value means
  // that send space was freed since.
  uint64_t space_seen = 0;
  uint32_t runs_unflushed = 0;
};

// One per context, held by the transport slot's priv from InitCtx to ExitCtx. allow and conf_dir
// must not be changed once the library has started: its options and the workers' allow_list are
// pointers into these strings.
struct KovuCtxPriv {
  uint8_t rr_dev = 0;
  KovuWrkPriv* wrk = nullptr;
  int worker_num = 0;
  std::string allow;
  us::net_impl* lib = nullptr;
  std::string conf_dir;  // the options record points into it
};

// Null before InitCtx has stored the record and after ExitCtx has freed it; ExitCtx relies on this
// to do nothing the second time.
KovuCtxPriv* CtxPriv(qx_ctx* ctx) {
  qx_transport* t = ctx != nullptr ? ctx->transports[kQxTransportKovu] : nullptr;
  return t != nullptr ? static_cast<KovuCtxPriv*>(t->priv) : nullptr;
}

KovuWrkPriv* Priv(const qx_worker* w) {
  return w != nullptr ? static_cast<KovuWrkPriv*>(w->priv[kQxPrivKovuTcp]) : nullptr;
}

// CreateSockCtx may leave a worker without a stack and still return 0, so the data path asks here
// before it touches the context or the library.
bool HasStack(const KovuWrkPriv* p) {
  return p != nullptr && p->sock_ctx != nullptr && p->sock_lib != nullptr && p->bound_cpu != kKovuNoCpu;
}

// The user-space part when the peer sent one, else its kernel part.
const uint8_t* ChosenPart(qx_ep* ep, uint8_t) {
  uint8_t* p = TcpRemotePart(ep, 0);
  return p != nullptr ? p : TcpRemotePart(ep, 1);
}

// The stack's calls for a worker run with the thread's lcore id set to
// the worker's CPU.
class LcoreScope {
 public:
  // Scopes may nest, as when KovuPollSockGroup closes a channel: each one restores the value it
  // found. With no record or no bound CPU the id is left as it is.
  explicit LcoreScope(const KovuWrkPriv* p) : saved_(RTE_PER_LCORE(_lcore_id)) {
    if (p != nullptr && p->bound_cpu != kKovuNoCpu) {
      RTE_PER_LCORE(_lcore_id) = p->bound_cpu;
    }
  }
  ~LcoreScope() { RTE_PER_LCORE(_lcore_id) = saved_; }
  LcoreScope(const LcoreScope&) = delete;
  LcoreScope& operator=(const LcoreScope&) = delete;

 private:
  unsigned saved_;
};

// Null means that the stack has no counter of freed send space, and FlushDue then allows a flush
// on every run. A substitute from g_platform goes first, whatever the socket library.
uint64_t (*SpaceFreedFn(const KovuWrkPriv* p))(void*) {
  if (g_platform.send_space_freed != nullptr) {
    return g_platform.send_space_freed;
  }
  if (p->sock_lib != us::wytcp_net_impl()) {
    return nullptr;
  }
  return [](void* ctx) { return us::ustk_send_space_freed(static_cast<us::ustk_context*>(ctx)); };
}

bool (*SendRoomFn(const us::sock* s))(us::sock*) {
  if (g_platform.send_room != nullptr) {
    return g_platform.send_room;
  }
  return s != nullptr && s->impl == us::wytcp_net_impl() ? &us::wytcp_sock_send_room : nullptr;
}

// A refused write waits for room in the socket's send queue when the stack
// can tell of it (TcpSockOps::wait_writable and send_room).
bool WaitWritable(TcpChannel* ch) { return SendRoomFn(static_cast<us::sock*>(ch->sock)) != nullptr; }
bool SendRoom(TcpChannel* ch) {
  auto* s = static_cast<us::sock*>(ch->sock);
  bool (*room)(us::sock*) = SendRoomFn(s);
  return room == nullptr || s == nullptr || room(s);
}

// Whether a blocked write could go now: a write refused for a full send
// queue is not tried again each run (which cost the worker's other
// connections a refused call a poll while a peer's window stayed shut),
// only once something came that may let it go.
bool FlushDue(KovuWrkPriv* p) {
  // The order of the tests matters, since the last one counts: runs_unflushed grows only on runs
  // with no other reason to flush. After a flush that moved nothing, 4095 idle runs answer false
  // and the 4096th answers true; FlushSend sets the count back to 0.
  uint64_t (*freed)(void*) = SpaceFreedFn(p);
  if (freed == nullptr) {
    return true;
  }
  const uint64_t now = freed(p->sock_ctx);
  if (p->flush_due || now != p->space_seen || ++p->runs_unflushed >= kIdleFlushRuns) {
    p->space_seen = now;
    return true;
  }
  return false;
}

// Set by the stack writes of a flush: something went, or failed for good.
thread_local bool t_flush_moved = false;

void FlushSend(qx_ctx* ctx, KovuWrkPriv* p) {
  if (!FlushDue(p)) {
    return;
  }
  p->runs_unflushed = 0;
  // Cleared before the flush, because StackWritev sets the flag for whoever calls it, inside a
  // flush of this function or not.
  t_flush_moved = false;
  TcpFlushSend(ctx, p);
  // Progress earns another flush on the next run, as more may fit by then; without progress the
  // next one waits for a reason FlushDue knows.
  p->flush_due = t_flush_moved;
}

void RunStackOnce(KovuWrkPriv* p) {
  if (HasStack(p)) {
    us::sock_run_stack(p->sock_lib, p->sock_ctx);
  }
}

void MarkConnected(KovuWrkPriv* p, TcpChannel* ch) {
  // The channel leaves its list here, so a loop over pending_list must have read the next link
  // before calling this.
  TcpListUnlink(&ch->pending.link);
  TcpMarkConnected(ch);
  p->flush_due = true;  // what was queued before the connection goes now
}

// ---- Socket calls of the data path ----

ssize_t StackWritev(TcpChannel* ch, const iovec* iov, int count) {
  // A hard error counts as movement too, so that the next run flushes again; a refusal (EAGAIN,
  // EWOULDBLOCK, EINTR) or a return of 0 does not.
  ssize_t n = us::sock_writev(static_cast<us::sock*>(ch->sock), iov, count);
  if (n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    t_flush_moved = true;
  }
  return n;
}
ssize_t StackRecv(TcpChannel* ch, void* buf, size_t len) {
  return us::sock_recv(static_cast<us::sock*>(ch->sock), buf, len, 0);
}
ssize_t StackReadv(TcpChannel* ch, const iovec* iov, int count) {
  return us::sock_readv(static_cast<us::sock*>(ch->sock), iov, count);
}
int BindFirst(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpFrameHdr_t* hdr);
void CloseFromDataPath(qx_ctx* ctx, TcpChannel* ch) { KovuCloseChannel(ctx, ch); }
TcpChannel* ConnectChannel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int remote_idx, uint16_t local_wrk, uint16_t retry,
                           uint8_t domain, uint8_t primary);

// The stack lets go of a closed socket when it runs.
void Shut(TcpWrkPriv_t* priv, TcpChannel* ch) {
  auto* p = static_cast<KovuWrkPriv*>(priv);
  // On a channel that is already shut this part is passed over, since sock is null from the first
  // time, and the stack still runs. The socket leaves its group before it is closed, so the group
  // holds no closed socket; the read vectors are freed along with it.
  if (ch->sock != nullptr) {
    if (p->sock_group[ch->domain_id % kQxMaxDomains] != nullptr) {
      us::sock_group_remove_sock(p->sock_group[ch->domain_id % kQxMaxDomains], static_cast<us::sock*>(ch->sock));
    }
    us::sock_close(static_cast<us::sock*>(ch->sock));
    ch->sock = nullptr;
    delete[] ch->rx_iov;
    delete[] ch->rx_iov_orig;
    ch->rx_iov = ch->rx_iov_orig = nullptr;
  }
  RunStackOnce(p);
}

// The close line (TcpSockOps::closed_line).
constexpr char kClosedLine[] =
    "kovu ch %p in lwrk %u rwork %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%u,returnIO %u,sndIO:%u,"
    "tcp_flow_cnt:%u,borrow wr:%u,inflight wr:%u>\n";

// As on the kernel transport: the replies due in one poll go into the
// stack in one vectored write per channel (one copy into its send queue,
// one wake of its sender), and one read takes every frame the socket holds
// into the channel's staging buffer; each stack call costs a socket lookup
// and its queue bookkeeping whatever it carries.
constexpr int kJoinIov = 1024;
// The first members are filled by position, so this list has to follow the order of the fields in
// TcpSockOps; adding or moving a field there shifts the values here.
const TcpSockOps kSockOps = [] {
  TcpSockOps ops = {
      &StackWritev, &StackRecv, &StackReadv,     &CloseFromDataPath, &BindFirst, kQxPrivKovuTcp,   "kovu",
      kJoinIov,     true,       &ConnectChannel, &ChosenPart,        &Shut,      kKovuFreeDelayMs, kClosedLine,
      false,        true};
  ops.wait_writable = &WaitWritable;
  ops.send_room = &SendRoom;
  return ops;
}();

// Creates the domain's group at first use. The result may be null, for one when the worker has no
// stack, and callers test for it. domain must be below kQxMaxDomains, as it is used as an index
// unchecked.
us::sock_group* GroupOf(KovuWrkPriv* p, int domain) {
  if (p->sock_group[domain] == nullptr && HasStack(p)) {
    p->sock_group[domain] = us::sock_group_create(p->sock_lib, p->sock_ctx);
  }
  return p->sock_group[domain];
}

// Ties a socket to its channel. KovuPollSockGroup finds the channel through this slot and skips
// events of a socket whose slot is empty, so it has to be set for channels and listeners alike.
void SetAppArg(void* sock, void* value) {
  void** slot = us::sock_get_app_argaddr(static_cast<us::sock*>(sock));
  if (slot != nullptr) {
    *slot = value;
  }
}

// ---- Connecting ----

// Usable as a source: its port has link.
bool PortUp(void* p, const qx_device* dev) {
  return us::sock_check_port_link_status(static_cast<KovuWrkPriv*>(p)->sock_lib, dev->ipv4);
}

// The stack has a route to the peer's address from the source.
bool Routed(void* p, const qx_device* src, uint32_t ip_be) {
  int gw = 0;
  uint32_t hop = 0;
  return us::sock_get_route_outif(static_cast<KovuWrkPriv*>(p)->sock_lib, ip_be, src->ipv4, &gw, &hop) >= 0;
}

// One channel to remote worker entry `remote_idx`, on the calling worker.
TcpChannel* ConnectChannel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int remote_idx, uint16_t local_wrk, uint16_t retry,
                           uint8_t domain, uint8_t primary) {
  // The worker index is tested before it is used on ctx->workers, and the endpoint before
  // TcpEpClosing looks at it.
  if (ctx == nullptr || ep == nullptr || local_wrk >= ctx->worker_num || TcpEpClosing(ep) || remote_idx < 0 ||
      remote_idx >= kQxMaxWorkers) {
    return nullptr;
  }
  KovuWrkPriv* p = Priv(&ctx->workers[local_wrk]);
  const uint8_t* part = ChosenPart(ep, primary);
  if (!HasStack(p) || part == nullptr) {
    return nullptr;
  }
  LcoreScope lcore(p);
  KovuCtxPriv* cp = CtxPriv(ctx);
  // Goes in with the request and comes back completed: src, ip and port, used below, are filled by
  // TcpStartConnect.
  TcpConnectPlan to{dev, ep, remote_idx, local_wrk, retry, domain, primary};
  TcpChannel* ch =
      TcpStartConnect(ctx, kTcpKindKovu, part, cp != nullptr ? &cp->rr_dev : nullptr, {&PortUp, &Routed, p}, &to);
  if (ch == nullptr) {
    return nullptr;
  }
  char local[INET_ADDRSTRLEN] = {};
  const char* local_text = inet_ntop(AF_INET, &to.src->ipv4, local, sizeof(local));
  auto* s = us::sock_connect(p->sock_lib, to.ip, to.port, local_text, p->sock_ctx);
  if (s == nullptr) {
    QX_LOG(kQxLogError, "client kovu connect sock allocation failed<%s:%u>.\n", to.ip, to.port);
    QX_LOG(kQxLogError, "kovu failed to connect the server.<%s:%u>\n", to.ip, to.port);
    // The channel has not joined the endpoint or a list yet, so deleting it is enough here.
    delete ch;
    return nullptr;
  }
  ch->sock = s;
  us::sock_group* g = GroupOf(p, domain);
  ch->sock_group = g;
  if (g != nullptr) {
    us::sock_group_add_sock(g, s);
  }
  SetAppArg(s, ch);
  print_ep_ip(ep,
              "[KovuConnectChannel]kovu lwrk%d rwrk%d io ch<%p epoll[%u]:%p> connecting remote node %s:%u "
              "successfully.\n",
              local_wrk, ch->remote_wrk, static_cast<void*>(ch), domain, static_cast<void*>(g), to.ip, to.port);
  int ret = TcpJoinEndpoint(ctx, p, ch);
  if (ret != 0) {
    QX_LOG(kQxLogError, "kovu io channel can't update lb cache,ret:%d.\n", ret);
    return nullptr;
  }
  TcpListAppend(&p->pending_list, &ch->pending.link);
  return ch;
}

// ---- Accepted channels ----

// The peer's address of a stack socket (network order) and port: false
// when the socket has none.
bool PeerOf(us::sock* s, uint32_t* peer_be, uint16_t* peer_port) {
  char self[INET_ADDRSTRLEN] = {};
  char peer[INET_ADDRSTRLEN] = {};
  uint16_t sport = 0;
  return us::sock_getaddr(s, self, sizeof(self), &sport, peer, sizeof(peer), peer_port) == 0 &&
         inet_pton(AF_INET, peer, peer_be) == 1;
}

int BindFirst(qx_ctx* ctx, qx_worker*, TcpWrkPriv_t*, TcpChannel* ch, const TcpFrameHdr_t* hdr) {
  // Ties an accepted channel to an endpoint by a frame header. The peer address is read from the
  // socket again and not taken from the frame; -1 when the socket cannot give one.
  uint32_t peer_be = 0;
  uint16_t cport = 0;
  if (!PeerOf(static_cast<us::sock*>(ch->sock), &peer_be, &cport)) {
    return -1;
  }
  return TcpBindAccepted(ctx, ch, hdr, peer_be);
}

void AcceptChannel(qx_ctx* ctx, qx_worker* worker, KovuWrkPriv* p, TcpChannel* listen_ch, int domain) {
  // One event may stand for several connections, so the loop takes them until sock_accept has no
  // more.
  for (;;) {
    us::sock* s = us::sock_accept(static_cast<us::sock*>(listen_ch->sock));
    if (s == nullptr) {
      return;
    }
    uint32_t peer_be = 0;
    uint16_t peer_port = 0;
    // A refused peer costs its own socket alone; the loop goes on to the next connection.
    if (!PeerOf(s, &peer_be, &peer_port) || !TcpAdmitAccepted(ctx, p, peer_be, peer_port)) {
      us::sock_close(s);
      continue;
    }
    TcpChannel* ch = TcpNewChannel(ctx, kTcpKindKovu, listen_ch->dev, static_cast<uint8_t>(domain), worker->id);
    if (ch == nullptr) {
      us::sock_close(s);
      QX_LOG(kQxLogError, "new client sock calloc failed on worker%u.\n", worker->id);
      return;
    }
    ch->device = listen_ch->device;
    ch->sock_group = listen_ch->sock_group;
    ch->sock = s;
    if (ch->sock_group != nullptr) {
      us::sock_group_add_sock(static_cast<us::sock_group*>(ch->sock_group), s);
    }
    SetAppArg(s, ch);
    TcpChannelOpened(p, ch);
    TcpAcceptedOpened(p, ch, peer_be, peer_port);
    TcpListAppend(&p->pending_list, &ch->pending.link);
    QX_LOG_COUNTED(
        ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogInfo,
        "kovu sock ch %p is accepted successfully, new ch<%p,epoll:%p> is created for local wrk %u.<listen_ch:%p>\n",
        static_cast<void*>(s), static_cast<void*>(ch), ch->sock_group, worker->id, static_cast<void*>(listen_ch));
  }
}

// ---- Listening ----

void CloseListeners(KovuWrkPriv* p) {
  // By reference, so each slot is cleared as it is freed and a second call finds nothing to do. A
  // listener leaves its group before its socket is closed.
  for (TcpChannel*& l : p->listen_chs) {
    if (l == nullptr) {
      continue;
    }
    if (l->sock_group != nullptr) {
      us::sock_group_remove_sock(static_cast<us::sock_group*>(l->sock_group), static_cast<us::sock*>(l->sock));
    }
    us::sock_close(static_cast<us::sock*>(l->sock));
    delete l;
    l = nullptr;
  }
  p->listen_ch = nullptr;
}

int CreateListen(qx_ctx* ctx, qx_worker* worker, KovuWrkPriv* p) {
  uint16_t port = 0;
  if (us::sock_check_and_get_tport(p->sock_lib, p->sock_ctx, &port) != 0) {
    QX_LOG(kQxLogError, "failed to get valid tcp listen port<%u>.\n", port);
    return kQxErrKovuNoPort;
  }
  int ret = 0;
  // The same port is opened on the address of each device. The first failure ends the loop, and
  // what earlier rounds opened is undone below.
  for (int i = 0; i < ctx->device_num && ret == 0; ++i) {
    char ip[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &ctx->devices[i].ipv4, ip, sizeof(ip)) == nullptr) {
      QX_LOG(kQxLogError, "failed to conversion server ip from net to string.\n");
      ret = kQxErrStartListen;
      break;
    }
    us::sock* s = us::sock_listen(p->sock_lib, ip, port, p->sock_ctx);
    if (s == nullptr) {
      QX_LOG(kQxLogError, "server wytcp listen sock allocation failed.<%s:%u>\n", ip, port);
      ret = kQxErrListen;
      break;
    }
    us::sock_group* g = GroupOf(p, p->srv_domain);
    TcpChannel* l = g != nullptr ? TcpNewListener(ctx, kTcpKindKovu, i, p->srv_domain, worker->id) : nullptr;
    // This socket is not in listen_chs yet, so CloseListeners would miss it: both the socket and
    // the listener record, possibly null, are released here.
    if (l == nullptr || us::sock_group_add_sock(g, s) != 0) {
      QX_LOG(kQxLogError, "failed to calloc memory for kovu listen sock.\n");
      delete l;
      us::sock_close(s);
      ret = kQxErrNoMemory;
      break;
    }
    l->sock = s;
    l->sock_group = g;
    l->device = i;
    p->listen_chs[i] = l;
    SetAppArg(s, l);
    QX_LOG(kQxLogInfo, "kovu sock %p<%p> successful listening on wrk%u, %s:%u<%u><kovu_wrk_priv:%p>.\n",
           static_cast<void*>(s), static_cast<void*>(l), worker->id, ip, port, port, static_cast<void*>(p));
  }
  if (ret != 0) {
    us::sock_release_tcp_port(p->sock_lib, p->sock_ctx, port);
    CloseListeners(p);
    return ret;
  }
  // Set on success alone: DestroySockCtx takes a nonzero listen_port as one it has to give back,
  // and the failure path above has given it back already.
  p->listen_ch = p->listen_chs[0];
  p->listen_port = port;
  return 0;
}

// Up to 256 descriptors of a normal domain's shared pool go to the worker
// now, so the first frames need no borrowing.
void Reserve(qx_ctx* ctx, TcpWrkPriv_t* priv, int d) {
  if (ctx->wr_pool[d] == nullptr) {
    return;
  }
  void* batch[kReserveWrs];
  uint32_t n = qx_ring_dequeue_burst(ctx->wr_pool[d]->ring, batch, kReserveWrs);
  for (uint32_t i = 0; i < n; ++i) {
    auto* w = static_cast<qx_wr*>(batch[i]);
    // The receive record is built in place inside the descriptor's meta area, at tx_desc_off, so
    // it needs no allocation of its own and its memory belongs to the descriptor.
    TcpRxExt* ext = new (static_cast<uint8_t*>(w->meta) + ctx->tx_desc_off) TcpRxExt;
    ext->wr = w;
    TcpListAppend(&priv->local_pool[d].list, &ext->link);
    ++priv->local_pool[d].count;
  }
}

// ---- Core list, DPDK arguments and the allow list ----

bool AllHex(const std::string& s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

// Accepts decimal numbers separated by single commas: "2,13" gives 2 and 13, while "1,,2", "3,"
// and "0-3" are refused. cur is -1 between numbers, which is how an empty item is told from 0. On
// false, cpus may hold the numbers read so far.
bool ParseList(const std::string& s, std::vector<int>* cpus) {
  if (s.empty()) {
    return false;
  }
  int cur = -1;
  for (size_t i = 0; i <= s.size(); ++i) {
    // One step past the end acts as a comma and so stores the last number.
    char c = i < s.size() ? s[i] : ',';
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      // Tested after each digit, so a long run of digits cannot overflow cur.
      if (cur >= kCpuBits) {
        return false;
      }
    } else if (c == ',') {
      if (cur < 0) {
        return false;
      }
      cpus->push_back(cur);
      cur = -1;
    } else {
      return false;
    }
  }
  return true;
}

// ---- Hooks ----

// The shared text starts with a newline; this transport's does not.
int DumpWorkerStat(void* a1, void* a2, void* a3, void* a4, void*) {
  return TcpDumpWorkerStat(kTcpKindKovu, a1, a2, a3, a4);
}

// Registered by InitCtx and removed by ExitCtx. A type refuses two hooks of equal priority, so 2
// has to stay unique among the worker dump hooks.
const qx_hook kDumpHook = {&DumpWorkerStat, QX_HOOK_TYPE_DUMP_WORKER_STAT, 2};

// ---- Table slots ----

int StartDpdk(qx_ctx* ctx, const std::string& allow) {
  std::vector<std::string> args;
  if (!KovuEalArgs(ctx->cpu, allow, VfioNoIommu() != 0, static_cast<int>(getpid()), &args)) {
    QX_LOG(kQxLogError, "kovu core list \"%s\" refused: only [list] or a hex mask.\n", ctx->cpu);
    return kQxErrNotInit;
  }
  {
    common::MutexLock lock(g_hooks_mu);
    g_last_eal = args;
  }
  std::string line;
  for (const std::string& a : args) {
    line += " " + a;
  }
  QX_LOG(kQxLogInfo, "[DPDK EAL parameters: %s]\n", line.c_str());
  // The pointers lead into the strings of args, so args must not be changed until EalInit has
  // returned. argc leaves out the closing null.
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int ret = EalInit(static_cast<int>(args.size()), argv.data());
  if (ret < 0) {
    int e = EalErrno();
    // DPDK starts once per process, so a context created after an earlier start lands here and
    // counts as started.
    if (e == EALREADY) {
      QX_LOG(kQxLogInfo, "DPDK already initialized\n");
      return 0;
    }
    QX_LOG(kQxLogError, "Failed to initialize DPDK\n");
    return -e;
  }
  return 0;
}

void FreeCtxPriv(qx_ctx* ctx, KovuCtxPriv* cp) {
  delete cp;
  ctx->transports[kQxTransportKovu]->priv = nullptr;
}

void ExitCtx(qx_ctx* ctx) {
  // Also the way out for InitCtx when it fails after the record is in place. Workers must have
  // stopped using their records by now, since the whole array is freed here.
  KovuCtxPriv* cp = CtxPriv(ctx);
  if (cp == nullptr) {
    return;
  }
  for (int w = 0; w < cp->worker_num; ++w) {
    KovuWrkPriv* p = &cp->wrk[w];
    TcpPrivExit(p);
    if (p->sock_ctx != nullptr) {
      LcoreScope lcore(p);
      RunStackOnce(p);
    }
  }
  // The stack lets go of a context's streams over some runs.
  int left = 0;
  for (int w = 0; w < cp->worker_num; ++w) {
    left += cp->wrk[w].sock_ctx != nullptr ? 1 : 0;
  }
  // Contexts are visited in turn until each has let go or the shared budget is spent. With four
  // workers that stay busy, 1002 visits are 250 full rounds and two more. The inner test of visits
  // keeps the bound exact in the middle of a round.
  for (int visits = 0; left > 0 && visits < kLeakVisits;) {
    for (int w = 0; w < cp->worker_num && visits < kLeakVisits; ++w) {
      KovuWrkPriv* p = &cp->wrk[w];
      if (p->sock_ctx == nullptr) {
        continue;
      }
      ++visits;
      LcoreScope lcore(p);
      us::sock_run_stack(p->sock_lib, p->sock_ctx);
      // 0 means that the context holds nothing any longer; its destruction waits for that.
      if (us::check_sock_res_leak(p->sock_lib, p->sock_ctx) == 0) {
        us::destroy_sock_context(p->sock_lib, p->sock_ctx);
        p->sock_ctx = nullptr;
        --left;
      }
    }
  }
  // Cleared before the array is freed, so that Priv answers null from now on. The library is
  // closed after the contexts that were made from it.
  for (int w = 0; w < cp->worker_num; ++w) {
    ctx->workers[w].priv[kQxPrivKovuTcp] = nullptr;
  }
  us::sock_library_fini(cp->lib);
  delete[] cp->wrk;
  qx_hooks_deregister(&kDumpHook, 1);
  FreeCtxPriv(ctx, cp);
  QX_LOG(kQxLogInfo, "kovu context exit successfully.\n");
}

// The order counts. The affinity is saved before DPDK can change it, the core list is checked
// before it reaches DPDK, and the configuration file is looked for before the library starts.
// Until the record is stored in the transport slot, a failure has to free cp itself; from then on
// ExitCtx does the cleaning up.
int InitCtx(qx_ctx* ctx) {
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<ctx:%p>\n", static_cast<void*>(ctx));
    return kQxErrNotInit;
  }
  cpu_set_t saved;
  CPU_ZERO(&saved);
  if (sched_getaffinity(0, sizeof(saved), &saved) != 0) {
    QX_LOG(kQxLogError, "failed to get the main thread cpu affinity.<errno:%u>\n", static_cast<unsigned>(errno));
    return kQxErrInvalid;
  }
  if (ctx->cpu == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<corelist:%p>\n", static_cast<const void*>(ctx->cpu));
    return kQxErrNotInit;
  }
  // DPDK's start pins this thread: a start that fails later gives the
  // affinity back too.
  struct AffinityBack {
    const cpu_set_t* saved;
    bool armed = true;
    ~AffinityBack() {
      if (armed) {
        sched_setaffinity(0, sizeof(*saved), saved);
      }
    }
  } affinity_back{&saved};
  // Refused before anything starts: the list reaches DPDK's command line.
  std::vector<std::string> core_opt;
  std::vector<int> cpus;
  if (!KovuCoreOption(ctx->cpu, &core_opt, &cpus)) {
    QX_LOG(kQxLogError, "kovu core list \"%s\" refused: only [list] or a hex mask.\n", ctx->cpu);
    return kQxErrNotInit;
  }
  auto* cp = new (std::nothrow) KovuCtxPriv;
  if (cp == nullptr) {
    QX_LOG(kQxLogError, "kovu failed to calloc ctx_priv.\n");
    return kQxErrNoMemory;
  }
  std::vector<uint32_t> ips;
  for (int d = 0; d < ctx->device_num; ++d) {
    ips.push_back(ctx->devices[d].ipv4);
  }
  cp->allow = KovuGetBdfByIp(ips);
  int n = 0;
  // Each entry ends in a comma, so the commas count the ports: "a,b," gives 2. With no entry the
  // device count stands in.
  for (char c : cp->allow) {
    n += c == ',' ? 1 : 0;
  }
  if (n == 0) {
    n = ctx->device_num;
  }
  std::string conf_dir;
  std::string impl_name;
  {
    common::MutexLock lock(g_hooks_mu);
    conf_dir = g_conf_dir;
    impl_name = g_impl_name;
  }
  if (ctx->kovu_opt != 0) {
    int ret = StartDpdk(ctx, cp->allow);
    if (ret != 0) {
      delete cp;
      return ret;
    }
  }
  if (WybufInit(static_cast<uint64_t>(n) * kWybufPerPort) < 0) {
    QX_LOG(kQxLogError, "Error initializing wybuf.\n");
    delete cp;
    return kQxErrInvalid;
  }
  if (ProcessType() == 0 && WybufPostInit(cp->allow.empty() ? nullptr : cp->allow.c_str()) < 0) {
    QX_LOG(kQxLogError, "Error post initializing wybuf.\n");
    delete cp;
    return kQxErrInvalid;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) {
    CPU_SET(c, &set);
  }
  struct stat st {};
  if (::stat((conf_dir + "/wytcp.conf").c_str(), &st) != 0) {
    QX_LOG(kQxLogError, "The configuration file of kovu is missing.\n");
    delete cp;
    return kQxErrNotInit;
  }
  // Stored before params is filled, because params takes a pointer into this copy, which outlives
  // the local string.
  cp->conf_dir = conf_dir;
  us::ustk_init_params params{};
  params.conf_dir = cp->conf_dir.c_str();
  params.cpus = set;
  params.dev_list = cp->allow.empty() ? nullptr : cp->allow.c_str();
  cp->lib = us::sock_library_init(impl_name.c_str(), &params);
  if (cp->lib == nullptr) {
    QX_LOG(kQxLogError, "Failed to initialize wytcp lib.\n");
    delete cp;
    return kQxErrInvalid;
  }
  cp->wrk = new (std::nothrow) KovuWrkPriv[ctx->worker_num];
  if (cp->wrk == nullptr) {
    QX_LOG(kQxLogError, "Failed to calloc TcpWrkPriv_t array.\n");
    us::sock_library_fini(cp->lib);
    delete cp;
    return kQxErrNoMemory;
  }
  cp->worker_num = ctx->worker_num;
  ctx->transports[kQxTransportKovu]->priv = cp;
  for (int w = 0; w < ctx->worker_num; ++w) {
    KovuWrkPriv* p = &cp->wrk[w];
    TcpPrivInit(p);
    TcpListInit(&p->pending_list);
    p->sock_lib = cp->lib;
    p->allow_list = cp->allow.empty() ? nullptr : cp->allow.c_str();
    p->cpu_set = set;
    p->bound_cpu = kKovuNoCpu;
    p->worker_id = static_cast<uint16_t>(w);
    p->msg_ring = qx_ring_create(kTcpMsgRing);
    ctx->workers[w].priv[kQxPrivKovuTcp] = p;
    if (p->msg_ring == nullptr) {
      QX_LOG(kQxLogError, "failed to create msg queue for each work%u.\n", static_cast<unsigned>(w));
      ExitCtx(ctx);
      return kQxErrInvalid;
    }
  }
  TcpSetSockOps(kTcpKindKovu, &kSockOps);
  qx_hooks_register(&kDumpHook, 1);
  // Disarmed because the affinity is given back by hand next, where a failure can be reported and
  // ends the context.
  affinity_back.armed = false;
  if (sched_setaffinity(0, sizeof(saved), &saved) != 0) {
    QX_LOG(kQxLogError, "failed to recover the main thread cpu affinity.<errno:%u>\n", static_cast<unsigned>(errno));
    ExitCtx(ctx);
    return kQxErrInvalid;
  }
  QX_LOG(kQxLogInfo, "kovu context init successfully.<kovu_wrk_priv:%p>\n", static_cast<void*>(cp->wrk));
  return 0;
}

// Has to run on the worker's own thread, since it reads that thread's affinity and sets its lcore
// id. A thread with no CPU, or on one outside the core list, is not an error: the result is 0, no
// CPU is bound and the worker gets no stack.
int CreateSockCtx(qx_worker* worker, WorkerInitOptions* opts) {
  qx_ctx* ctx = get_qx_ctx();
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || p == nullptr || opts == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(worker), static_cast<void*>(opts));
    return kQxErrNotInit;
  }
  cpu_set_t aff;
  CPU_ZERO(&aff);
  int cpu = -1;
  if (sched_getaffinity(0, sizeof(aff), &aff) == 0) {
    // Takes the lowest CPU of the affinity; a thread allowed on 5 and 9 is bound to 5.
    for (int c = 0; c < kCpuBits && cpu < 0; ++c) {
      cpu = CPU_ISSET(c, &aff) ? c : -1;
    }
  }
  unsigned origin = RTE_PER_LCORE(_lcore_id);
  if (cpu < 0) {
    QX_LOG(kQxLogError, "kovu work id %u doesn't bind any core.\n", worker->id);
    return 0;
  }
  if (!CPU_ISSET(cpu, &p->cpu_set)) {
    QX_LOG(kQxLogError, "kovu work id %u isn't bind the valid core <%u>.\n", worker->id, static_cast<unsigned>(cpu));
    return 0;
  }
  p->bound_cpu = static_cast<uint16_t>(cpu);
  // Not done by an LcoreScope, so the id remains after a success; origin is put back when the
  // context cannot be created.
  RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(cpu);
  // A worker started again after a failed start keeps the context it has:
  // the stack takes one per CPU.
  if (p->sock_ctx == nullptr) {
    p->sock_ctx = us::create_sock_context(p->sock_lib, cpu);
  }
  if (p->sock_ctx == nullptr) {
    QX_LOG(kQxLogError, "Failed to create kovu mctx for wrk %u cpu %u.\n", worker->id, static_cast<unsigned>(cpu));
    p->bound_cpu = kKovuNoCpu;
    RTE_PER_LCORE(_lcore_id) = origin;
    return kQxErrStartListen;
  }
  TcpFindDomains(ctx, p);
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (ctx->domains[d].priority == 0) {
      Reserve(ctx, p, d);
    }
  }
  QX_LOG(kQxLogInfo, "kovu wrk %u cpu %u<origin_cpu:%u> context create ok, reserve %d wrs.\n", worker->id,
         static_cast<unsigned>(p->bound_cpu), origin, static_cast<int>(TcpReserveCount(p)));
  if ((opts->service_type_mask & kTcpServerBit) == 0) {
    return 0;
  }
  int ret = CreateListen(ctx, worker, p);
  if (ret != 0) {
    TcpReleaseDescriptors(ctx, p);
  }
  return ret;
}

void DestroySockCtx(qx_worker* worker) {
  qx_ctx* ctx = get_qx_ctx();
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || p == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p>\n", static_cast<void*>(worker));
    return;
  }
  // Posted messages and one stack run come first, so that work already queued still finds its
  // sockets. The stack context itself is left to ExitCtx.
  LcoreScope lcore(p);
  TcpRunThreadMsgs(p);
  RunStackOnce(p);
  CloseListeners(p);
  if (p->listen_port != 0) {
    us::sock_release_tcp_port(p->sock_lib, p->sock_ctx, p->listen_port);
    p->listen_port = 0;
  }
  for (int d = 0; d < kQxMaxDomains; ++d) {
    if (p->sock_group[d] != nullptr) {
      // One last poll handles events still waiting in the group before it closes; the listeners
      // are gone by then, so no connection is accepted here.
      KovuPollSockGroup(ctx, worker, d, nullptr, kPollEvents);
      us::sock_group_close(p->sock_group[d]);
      p->sock_group[d] = nullptr;
    }
  }
  QX_LOG(kQxLogInfo, "kovu wrk %u inflight %d wrs,drop them.\n", worker->id, static_cast<int>(p->inflight_cnt.load()));
  TcpReleaseDescriptors(ctx, p);
}

void* CreateChannel(qx_ctx* ctx, qx_device*, qx_ep* ep, int domain, int primary) {
  return TcpCreateChannel(ctx, ep, domain, primary, kTcpKindKovu, true);
}

void DestroyChannelSlot(qx_ctx* ctx, qx_channel* channel) { KovuDestroyChannel(ctx, channel); }

// The kernel transport's process_msg and channel states: the same moves.
const qx_transport_ops kKovuOps =
    TcpTransportOps({kQxTransportKovu, &KovuSendMessage, &CreateChannel, &DestroyChannelSlot, &KovuSetupMsg, &InitCtx,
                     &ExitCtx, &CreateSockCtx, &DestroySockCtx});

}  // namespace kovu_tcp

using namespace kovu_tcp;  // NOLINT: this file's helpers

int KovuSendMessage(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                    Mode* mode) {
  // The refusals differ and their order is visible to callers: bad arguments, then a closing
  // channel, then a worker without a record. A null worker ends in the third, through Priv.
  if (ctx == nullptr || channel == nullptr || bufs == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p,%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(worker),
           static_cast<void*>(channel), static_cast<void*>(bufs));
    return kQxErrNotInit;
  }
  auto* ch = static_cast<TcpChannel*>(channel);
  if ((ch->tcp_flags & kTcpClosing) != 0) {
    return kQxErrChClosing;
  }
  KovuWrkPriv* p = Priv(worker);
  if (p == nullptr) {
    return kQxErrNotInit;
  }
  LcoreScope lcore(p);
  // Notices a finished connection without waiting for the next KovuRunStack, at the price of one
  // stack run per send until the channel is connected.
  if ((ch->tcp_flags & kTcpConnected) == 0 && ch->sock != nullptr) {
    RunStackOnce(p);
    if (us::sock_is_connected(static_cast<us::sock*>(ch->sock))) {
      TcpMarkConnected(ch);
      p->flush_due = true;
    }
  }
  // A backlog above kTcpMaxPending refuses the message and flushes at once, past the check in
  // FlushDue; a channel exactly at the limit still takes one more.
  if (ch->tx_pending > kTcpMaxPending) {
    TcpFlushSend(ctx, p);
    return kQxErrSendQueueFull;
  }
  if (mode == nullptr) {
    QX_LOG(kQxLogError, "kovu build send msg failed.\n");
    return kQxErrKovuBuildMsg;
  }
  int rc = TcpPostSend(ctx, worker, channel, tx_desc, bufs, mode);
  if (rc == 0) {
    // Makes the next KovuRunStack flush, so that a new message does not wait for freed space or
    // for the idle count.
    p->flush_due = true;
  }
  return rc;
}

// One turn of a worker's stack, reached from the core through the table filled in
// qx_install_kovu_tcp_transport. Channels still connecting are checked after the run, because the
// run is what moves their handshakes on.
int KovuRunStack(qx_ctx* ctx, qx_worker* worker, int, void*, int) {
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || !HasStack(p)) {
    return 0;
  }
  LcoreScope lcore(p);
  TcpRunRetries(p);
  TcpCheckAccepted(ctx, p, kTcpKindKovu);
  TcpCheckDrains(ctx, p);
  // What the last poll's callbacks and other calls queued enters the stack
  // first, so that this run sends it in the run's one packet burst (the
  // segments carry the acknowledgements owed) instead of a turn later.
  FlushSend(ctx, p);
  us::sock_run_stack(p->sock_lib, p->sock_ctx);
  TcpSendDone(ctx, worker, p);
  for (TcpLink* l = p->pending_list.next; l != &p->pending_list;) {
    // The cast relies on the link being the first member of ParkLink.
    TcpChannel* ch = reinterpret_cast<TcpChannel::ParkLink*>(l)->ch;
    // Read before the channel is handled, since MarkConnected takes it off the list.
    l = l->next;
    if ((ch->tcp_flags & kTcpConnected) != 0) {
      continue;
    }
    if (us::sock_is_connected(static_cast<us::sock*>(ch->sock))) {
      MarkConnected(p, ch);
    }
  }
  TcpRetryPendingFrees(ctx, p);
  return 0;
}

int KovuThreadMsgRunBatch(qx_ctx* ctx, qx_worker* worker, int, void*, int) {
  // Runs what KovuPostThreadMsg queued, under the worker's lcore id. Unlike KovuRunStack it asks
  // for no stack, so messages run on a worker without one too.
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || p == nullptr) {
    return kQxErrNotInit;
  }
  LcoreScope lcore(p);
  TcpRunThreadMsgs(p);
  return 0;
}

int KovuPollSockGroup(qx_ctx* ctx, qx_worker* worker, int domain, void*, int budget) {
  if (ctx == nullptr || worker == nullptr || domain < 0 || domain >= kQxMaxDomains ||
      ctx->domains[domain].priority == 1) {
    return 0;
  }
  KovuWrkPriv* p = Priv(worker);
  if (!HasStack(p) || p->sock_group[domain] == nullptr) {
    return 0;
  }
  LcoreScope lcore(p);
  // The flush is the stack run's (KovuRunStack): a second one a turn only
  // tries the blocked channels again.
  TcpSendDone(ctx, worker, p);
  // Staged frames of channels that stopped early wait for no event.
  TcpReadParked(ctx, worker, p, domain);
  us::stack_epoll_event events[kPollEvents];
  // budget does not limit this fetch of at most 128 events; it goes to TcpDeliverReady, whose
  // result is the return value.
  int n = us::sock_group_impl_poll(p->sock_group[domain], kPollEvents, events);
  for (int i = 0; i < n; ++i) {
    auto* s = reinterpret_cast<us::sock*>(static_cast<uintptr_t>(events[i].data));
    void** slot = us::sock_get_app_argaddr(s);
    auto* ch = slot != nullptr ? static_cast<TcpChannel*>(*slot) : nullptr;
    if (ch == nullptr) {
      continue;
    }
    uint32_t ev = events[i].events;
    bool listening = (ch->tcp_flags & kTcpListening) != 0;
    if (!listening && (ch->sock == nullptr || (ch->tcp_flags & kTcpClosing) != 0)) {
      continue;  // closed by an earlier event of this batch
    }
    if ((ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
      if (listening) {
        QX_LOG(kQxLogError, "listen kovu sock detect error.<events[%d].events:0x%x>\n", i, ev);
        continue;
      }
      // What is still readable goes to the endpoint first.
      if ((ev & EPOLLIN) != 0) {
        TcpReadSockData(ctx, worker, p, ch, domain);
        // The read may itself have closed the channel, and then the close below is left out.
        if (ch->sock == nullptr || (ch->tcp_flags & kTcpClosing) != 0) {
          continue;
        }
      }
      if ((ch->tcp_flags & kTcpCloseLogged) == 0) {
        ch->tcp_flags |= kTcpCloseLogged;
        print_ep_ip(ch->ep, "kovu io sock %p:%p,need to close.<events[%d].events:0x%x>\n", static_cast<void*>(ch),
                    ch->sock, i, ev);
      }
      KovuCloseChannel(ctx, ch);
    } else if (listening) {
      AcceptChannel(ctx, worker, p, ch, domain);
    } else if ((ev & EPOLLIN) != 0) {
      TcpReadSockData(ctx, worker, p, ch, domain);
    } else {
      QX_LOG(kQxLogDebug, "other msg detected,num_events:%d, idx:%d, sock:%p\n", n, i, static_cast<void*>(s));
    }
  }
  return TcpDeliverReady(ctx, worker, p, domain, budget);
}

void KovuCloseChannel(qx_ctx* ctx, TcpChannel* ch) {
  // Goes by the channel's own worker and not by the caller's, and sets that worker's lcore id.
  // Without a worker record nothing happens.
  KovuWrkPriv* p = ctx != nullptr && ch->local_wrk < ctx->worker_num ? Priv(&ctx->workers[ch->local_wrk]) : nullptr;
  if (p == nullptr) {
    return;
  }
  LcoreScope lcore(p);
  // A channel closed before: the stack still runs once (Shut runs it too).
  if (!TcpCloseChannel(ctx, ch)) {
    RunStackOnce(p);
  }
}

int KovuDestroyChannel(qx_ctx* ctx, qx_channel* channel) {
  if (channel == nullptr) {
    return kQxErrNotInit;
  }
  auto* ch = static_cast<TcpChannel*>(channel);
  // Without a worker record, as after ExitCtx, there is nothing to close with: a channel already
  // disconnected or closed counts as destroyed, and one in another state is an error.
  if (ctx != nullptr && ch->local_wrk < ctx->worker_num && Priv(&ctx->workers[ch->local_wrk]) != nullptr) {
    return TcpDestroyChannel(ctx, ch);
  }
  uint8_t st = ch->state.load(std::memory_order_acquire);
  if (st == kQxChStateDisconnected || st == kQxChStateClosed) {
    return 0;
  }
  QX_LOG(kQxLogError, "failed to close kovu ch(%p), cur wrk:%u, sock wrk:%p.\n", static_cast<void*>(ch), get_wrk_idx(),
         static_cast<void*>(nullptr));
  return kQxErrKovuNoWorker;
}

int KovuSetupMsg(qx_ctx* ctx, int flag, void* out, void* target) {
  if (out == nullptr || target == nullptr || ctx == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", out, target);
    return kQxErrNotInit;
  }
  if (flag != 0) {
    return 0;
  }
  auto* ep = static_cast<qx_ep*>(target);
  // An opener that finds its peer on the same host switches the endpoint to the kernel transport
  // and writes no part for this one; the server side leaves the choice alone.
  if (!TcpServerSide(ep) && (ep->flags.load(std::memory_order_acquire) & kQxEpSameIp) != 0) {
    // A peer on this host is reached through the kernel.
    ep->transport_type.store(kQxTransportPosix, std::memory_order_relaxed);
    return 0;
  }
  // Both sides announce: the accepting side checks accepted channels
  // against the device addresses the opener lists.
  return TcpWritePart(ctx, static_cast<uint8_t*>(out), ep->transport_type, kQxPrivKovuTcp, true);
}

int KovuPostThreadMsg(qx_worker* worker, void (*fn)(void*), void* arg) {
  // The message runs later, when the worker works through its queue, so arg must live until then.
  return TcpPostThreadMsg(Priv(worker), fn, arg);
}

// Two spellings: "[2,3]" becomes -l 2,3 and a hex mask becomes -c with its text unchanged. The
// brackets decide, so "[12]" is CPU 12 while "12" is the mask 0x12, CPUs 1 and 4. The options are
// appended to args and cpus is replaced; on false both are untouched.
bool KovuCoreOption(const char* corelist, std::vector<std::string>* args, std::vector<int>* cpus) {
  if (corelist == nullptr) {
    return false;
  }
  std::string text = corelist;
  std::vector<int> found;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    std::string list = text.substr(1, text.size() - 2);
    if (!ParseList(list, &found)) {
      return false;
    }
    args->push_back("-l");
    args->push_back(list);
  } else {
    std::string digits =
        text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text.substr(2) : text;
    if (!AllHex(digits)) {
      return false;
    }
    // The mask names the CPUs of its set bits, lowest digit last.
    int bit = 0;
    // From the last digit up, four bits a digit: "1c" gives 2 and 3 from c, then 4 from 1.
    for (size_t i = digits.size(); i-- > 0;) {
      int v = std::isdigit(static_cast<unsigned char>(digits[i])) != 0
                  ? digits[i] - '0'
                  : std::tolower(static_cast<unsigned char>(digits[i])) - 'a' + 10;
      for (int b = 0; b < 4; ++b, ++bit) {
        if ((v & (1 << b)) != 0) {
          if (bit >= kCpuBits) {
            return false;
          }
          found.push_back(bit);
        }
      }
    }
    // A mask of zeros names no CPU and is refused.
    if (found.empty()) {
      return false;
    }
    args->push_back("-c");
    args->push_back(text);
  }
  *cpus = found;
  return true;
}

// Smallest address width among the Intel IOMMU units in sysfs, 0 when none can be read.
// KovuEalArgs takes 0 as too narrow as well, so a host without such units uses physical addresses.
int KovuMinIommuWidth() {
  std::string root;
  {
    common::MutexLock lock(g_hooks_mu);
    root = g_sys_root + "/devices/virtual/iommu";
  }
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    return 0;
  }
  int min = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, "dmar", 4) != 0) {
      continue;
    }
    std::ifstream in(root + "/" + e->d_name + "/intel-iommu/cap");
    std::string line;
    if (!std::getline(in, line)) {
      continue;
    }
    uint64_t cap = std::strtoull(line.c_str(), nullptr, 16);
    // Bits 16 to 21 of the capability register hold the width less one: 0x26 gives 39, and 0x2f
    // gives 48, the first width that does not call for physical addresses.
    int width = static_cast<int>(((cap >> 16) & 0x3f) + 1);
    min = min == 0 || width < min ? width : min;
  }
  ::closedir(dir);
  return min;
}

bool KovuEalArgs(const char* corelist, const std::string& allow, bool noiommu, int pid, std::vector<std::string>* out) {
  std::vector<std::string> core;
  std::vector<int> cpus;
  if (!KovuCoreOption(corelist, &core, &cpus)) {
    return false;
  }
  out->clear();
  // Stands in the place of the program name, which is not read as an option.
  out->push_back("kovu");
  out->push_back("--no-shconf");
  out->insert(out->end(), core.begin(), core.end());
  size_t at = 0;
  // Empty items are skipped, so the closing comma of KovuGetBdfByIp's list adds no option: "a,b,"
  // gives two. An empty list adds no --allow, and DPDK then does not restrict its devices to a
  // list.
  while (at < allow.size()) {
    size_t comma = allow.find(',', at);
    std::string entry = allow.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!entry.empty()) {
      out->push_back("--allow=" + entry);
    }
    if (comma == std::string::npos) {
      break;
    }
    at = comma + 1;
  }
  out->push_back("--log-level=lib.eal:6");
  out->push_back("--log-level=lib.cryptodev:5");
  out->push_back("--log-level=user1:6");
  if (noiommu) {
    out->push_back("--iova-mode=pa");
  }
  int width = KovuMinIommuWidth();
  if (width < kIommuPaBelow) {
    out->push_back("--iova-mode=pa");
  }
  char base[32];
  std::snprintf(base, sizeof(base), "--base-virtaddr=0x%lx", 0x2000000000UL);
  out->push_back(base);
  out->push_back("--match-allocations");
  // The process id keeps the run files of two processes on one host apart.
  out->push_back("--file-prefix=kovu_pid" + std::to_string(pid));
  return true;
}

namespace kovu_tcp {

bool RealBusInfo(const char* ifname, char* bus, int len) {
  // The socket serves as a handle for the ioctl; nothing is sent through it. bus is written on
  // success alone, cut to len.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", ifname);
  req.ifr_data = reinterpret_cast<char*>(&info);
  bool ok = ::ioctl(fd, SIOCETHTOOL, &req) == 0;
  ::close(fd);
  if (ok) {
    std::snprintf(bus, static_cast<size_t>(len), "%s", info.bus_info);
  }
  return ok;
}

bool BusInfo(const char* ifname, std::string* out) {
  char bus[64] = {};
  bool ok = g_platform.if_bus_info != nullptr ? g_platform.if_bus_info(ifname, bus, sizeof(bus))
                                              : RealBusInfo(ifname, bus, sizeof(bus));
  *out = ok ? bus : "";
  return ok;
}

// Interfaces holding an address, by name (a VLAN interface stands for its
// parent), with their flags.
std::vector<std::pair<std::string, short>> InterfacesOf(uint32_t ip) {
  std::vector<std::pair<std::string, short>> found;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return found;
  }
  // Room for 32 addresses. The kernel fills what fits and sets ifc_len to the bytes used, so
  // entries beyond that are not seen.
  ifreq reqs[32];
  ifconf conf{};
  conf.ifc_len = sizeof(reqs);
  conf.ifc_req = reqs;
  if (::ioctl(fd, SIOCGIFCONF, &conf) != 0) {
    QX_LOG(kQxLogError, "failed to set SIOCGIFCONF by ioctl.\n");
    ::close(fd);
    return found;
  }
  int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < n; ++i) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&reqs[i].ifr_addr);
    if (sin->sin_addr.s_addr != ip) {
      continue;
    }
    std::string name = reqs[i].ifr_name;
    // "eth0.100" becomes "eth0"; a name without a dot stays whole, since find then gives npos.
    name = name.substr(0, name.find('.'));
    ifreq fr{};
    std::snprintf(fr.ifr_name, sizeof(fr.ifr_name), "%s", name.c_str());
    // Flags that cannot be read count as 0, so the interface is then not taken for a bonding
    // master.
    short flags = ::ioctl(fd, SIOCGIFFLAGS, &fr) == 0 ? fr.ifr_flags : 0;
    found.emplace_back(name, flags);
  }
  ::close(fd);
  return found;
}

// PCI addresses of the host's RDMA devices, without duplicates: two devices on the same PCI
// function give one entry. Without the directory the result is empty, and KovuGetBdfByIp then lets
// no slave of a bond in.
std::vector<std::string> RdmaPciAddrs(const std::string& sys) {
  std::vector<std::string> out;
  std::string root = sys + "/class/infiniband";
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    return out;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    char link[1024] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ssize_t n = ::readlink((root + "/" + e->d_name + "/device").c_str(), link, sizeof(link) - 1);
    if (n <= 0) {
      continue;
    }
    // The device's own name is its PCI address (the link's last part:
    // the parts before may hold "0000:" of a bridge).
    const char* slash = std::strrchr(link, '/');
    // Keeps the text from "0000:" to the end. A device in another PCI domain has no match and is
    // left out.
    const char* at = std::strstr(slash != nullptr ? slash : link, "0000:");
    if (at != nullptr && std::find(out.begin(), out.end(), at) == out.end()) {
      out.emplace_back(at);
    }
  }
  ::closedir(dir);
  return out;
}

// The slaves a bonding master lists, at most 16; false without its file.
bool BondSlaves(const std::string& proc, const std::string& master, std::vector<std::string>* slaves) {
  std::ifstream in(proc + "/net/bonding/" + master);
  if (!in) {
    QX_LOG(kQxLogError, "failed to open the file about bond configure.<%s>\n", master.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line) && slaves->size() < 16) {
    size_t at = line.find("Interface:");
    if (at == std::string::npos) {
      continue;
    }
    // Slaves appear on lines such as "Slave Interface: eth0"; 10 is the length of "Interface:".
    std::string name = line.substr(at + 10);
    name.erase(0, name.find_first_not_of(" \t"));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) {
      name.pop_back();
    }
    if (!name.empty()) {
      slaves->push_back(name);
    }
  }
  return true;
}

}  // namespace kovu_tcp

// Turns device addresses into the PCI allow list, each entry followed by a comma. A plain
// interface gives its own bus address; a bond gives those of its slaves that RdmaPciAddrs lists
// too. Empty when nothing qualifies.
std::string KovuGetBdfByIp(const std::vector<uint32_t>& ips) {
  std::string sys;
  std::string proc;
  {
    common::MutexLock lock(g_hooks_mu);
    sys = g_sys_root;
    proc = g_proc_root;
  }
  std::vector<std::string> rdma = RdmaPciAddrs(sys);
  std::vector<std::string> list;
  // The list holds at most 33 characters a device, less one.
  const size_t room = ips.size() * 33 - (ips.empty() ? 0 : 1);
  // Counts the comma with each entry. One device has room for 32: two addresses of 12 characters
  // take 26, and a third would need 39 and is left out.
  size_t used = 0;
  auto append = [&](const std::string& bus) {
    // An interface without bus information has nothing to allow.
    if (bus.empty() || bus == "N/A" || std::find(list.begin(), list.end(), bus) != list.end() ||
        used + bus.size() + 1 > room) {
      return;
    }
    list.push_back(bus);
    used += bus.size() + 1;
  };
  for (uint32_t ip : ips) {
    auto ifs = g_platform.if_of_ip != nullptr ? g_platform.if_of_ip(ip) : InterfacesOf(ip);
    for (const auto& [name, flags] : ifs) {
      if ((flags & IFF_MASTER) != 0) {
        std::vector<std::string> slaves;
        if (!BondSlaves(proc, name, &slaves)) {
          // Gives up the remaining interfaces of this address alone; the next address still gets
          // its turn.
          break;
        }
        for (const std::string& s : slaves) {
          std::string bus;
          if (BusInfo(s.c_str(), &bus) && std::find(rdma.begin(), rdma.end(), bus) != rdma.end()) {
            append(bus);
          }
        }
        continue;
      }
      std::string bus;
      if (BusInfo(name.c_str(), &bus)) {
        append(bus);
      }
    }
  }
  std::string out;
  for (const std::string& b : list) {
    out += b + ",";
  }
  return out;
}

// Null brings the real calls back.
void KovuSetPlatform(const KovuPlatform* platform) { g_platform = platform != nullptr ? *platform : KovuPlatform{}; }

void KovuSetConfDir(const char* dir) {
  // InitCtx copies the directory, so a change reaches contexts created later and not a running
  // one; null restores the default.
  common::MutexLock lock(g_hooks_mu);
  g_conf_dir = dir != nullptr ? dir : "/etc/tolm/kovu";
}

void KovuSetSysRoots(const char* sys, const char* proc) {
  common::MutexLock lock(g_hooks_mu);
  g_sys_root = sys != nullptr ? sys : "/sys";
  g_proc_root = proc != nullptr ? proc : "/proc";
}

void KovuSetSockImpl(const char* name) {
  common::MutexLock lock(g_hooks_mu);
  g_impl_name = name != nullptr ? name : "wytcp";
}

void KovuSetClock(void (*now)(timespec* out)) { TcpSetClock(kTcpKindKovu, now); }

TcpChannel* KovuNewChannel(qx_ctx* ctx, uint16_t worker) {
  TcpChannel* ch = TcpNewChannel(ctx, kTcpKindKovu, nullptr, 0, worker);
  ch->tcp_flags = 0;
  return ch;
}

std::vector<std::string> KovuLastEalArgs() {
  // Returns a copy taken under the lock; empty until StartDpdk has built a first argument list,
  // and filled even when that start failed.
  common::MutexLock lock(g_hooks_mu);
  return g_last_eal;
}

const qx_transport_ops* get_kovu_tcp_transport() { return &kovu_tcp::kKovuOps; }

void qx_install_kovu_tcp_transport() {
  // Besides the table of operations the core gets three direct entries for its polling: the stack
  // run, the socket group poll and the message batch.
  TcpInstallTransport(kQxTransportKovu, &kovu_tcp::kKovuOps, [](QxCoreTable* core) {
    core->kovu_run_stack = &KovuRunStack;
    core->kovu_poll_sock_group = &KovuPollSockGroup;
    core->kovu_thread_msg_run_batch = &KovuThreadMsgRunBatch;
  });
}

}  // namespace zelbo::tolm::network::transport
