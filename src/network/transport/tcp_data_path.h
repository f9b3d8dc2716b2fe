// The data path both TCP transports share: the frame on the stream, the
// worker's send queue and its flush, send completions, the receive state
// machine of a channel, the receive descriptors a worker keeps, delivery to
// the endpoint's receive callback and the return of delivered buffers.
//
// Every message is one frame: a 16-byte header, the message's first buffer,
// then its other buffers back to back. The receiver rebuilds it in a receive
// descriptor: the first buffer into the descriptor's header area (its meta
// block), all data into one data buffer.
//
// Everything here runs on the worker that owns the channel; nothing is
// locked. The two transports differ only in their socket calls and in what
// binds an accepted channel, which they give as a TcpSockOps table per
// channel kind; the table's life-cycle rows serve tcp_channel.h.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "network/transport/transport.h"

extern "C" {
struct qx_buf_t;
}

namespace zelbo::tolm::network::transport {

static_assert(std::endian::native == std::endian::little, "the frame is little-endian on the wire");

inline constexpr int kQxErrSendClosed = -1729;  // the channel closed before the message went out
inline constexpr int kQxErrChClosing = -1740;
inline constexpr int kQxErrRingEmpty = -1746;
inline constexpr int kQxErrBuildMsg = -1747;
inline constexpr int kQxErrNoLargeBuf = -1756;
inline constexpr int kQxErrBorrowLimit = -1760;
inline constexpr int kQxErrWrite = -1761;

inline constexpr uint32_t kTcpFrameMagic = 0x5A5AA5A5;
inline constexpr uint32_t kTcpFrameHdrLen = 16;
inline constexpr uint64_t kTcpMaxPending = 32;      // per channel
inline constexpr uint64_t kTcpFlushAtQueued = 255;  // per worker
inline constexpr int kTcpFlushVisit = 257;
inline constexpr int kTcpReadLoops = 64;
inline constexpr int kTcpDeliverMax = 64;
// A kernel channel's receive staging buffer: one read takes in every frame
// the socket holds up to this size.
inline constexpr uint32_t kTcpStageLen = 32 * 1024;
// Requests of one channel joined into one vectored write.
inline constexpr int kTcpJoinMax = 64;
inline constexpr uint32_t kTcpBorrowBatch = 256;
// Sent requests of up to this many iovecs (the frame header included) leave
// their blocks to the worker's next sends, at most kTcpReqCacheMax of them.
inline constexpr int kTcpReqCacheIov = 4;
inline constexpr uint32_t kTcpReqCacheMax = 256;
inline constexpr uint32_t kTcpLocalPoolMax = 255;  // a return above it goes to the shared ring
inline constexpr uint8_t kTcpNoOwner = 0xFF;
inline constexpr uint8_t kTcpKindKovu = 3;   // channel kind, user-space stack
inline constexpr uint8_t kTcpKindPosix = 4;  // channel kind, kernel sockets
inline constexpr uint8_t kTcpRxKovu = 9;     // receive descriptor kind
inline constexpr uint8_t kTcpRxPosix = 10;
// Lines that any host can cause once per connection to a data port (its
// accept, a read error, its close): at most kTcpLogLines per window from
// each call site, over all channels (QX_LOG_COUNTED).
inline constexpr uint64_t kTcpLogWindowUs = 1000000;
inline constexpr uint32_t kTcpLogLines = 8;
inline constexpr int kTcpLatRows = 4;  // tx_send, tx_done, rx_recv, rx_done
inline constexpr int kTcpLatBuckets = 14;

// The frame header as it is on the wire.
struct TcpFrameHdr_t {
  uint8_t src_worker;     // low 8 bits of the sending worker
  uint8_t dst_sub_queue;  // the receiver ignores it
  uint8_t primary;
  uint8_t reserved;
  uint16_t ep_id;  // the client-side port of the endpoint's control connection
  uint16_t hdr_len;
  uint32_t data_len;
  uint32_t magic;
};
static_assert(sizeof(TcpFrameHdr_t) == kTcpFrameHdrLen, "the frame header has 16 bytes");
static_assert(offsetof(TcpFrameHdr_t, magic) == 12, "the magic ends the frame header");

// Channel flag bits (TcpChannel::tcp_flags).
inline constexpr uint16_t kTcpHdrDone = 0x0001;
inline constexpr uint16_t kTcpSendBlocked = 0x0002;
inline constexpr uint16_t kTcpFlushSeen = 0x0004;
inline constexpr uint16_t kTcpConnected = 0x0008;
inline constexpr uint16_t kTcpInLbCache = 0x0010;
inline constexpr uint16_t kTcpClosing = 0x0020;
inline constexpr uint16_t kTcpListening = 0x0040;
inline constexpr uint16_t kTcpRxAttached = 0x0080;
// The socket refused a write and the transport reports it writable again
// (TcpSockOps::wait_writable): the flush passes the channel by until then.
inline constexpr uint16_t kTcpWaitWritable = 0x0100;
inline constexpr uint16_t kTcpCloseLogged = 0x0200;
inline constexpr uint16_t kTcpRdErrLogged = 0x0400;
inline constexpr uint16_t kTcpMagicLogged = 0x0800;
inline constexpr uint16_t kTcpAllocLogged = 0x1000;
inline constexpr uint16_t kTcpFreeLogged = 0x2000;

// An intrusive list: a head is a link whose ends point at itself.
struct TcpLink {
  TcpLink* prev = this;
  TcpLink* next = this;
};
inline bool TcpListEmpty(const TcpLink* head) { return head->next == head; }
inline void TcpListInit(TcpLink* head) { head->prev = head->next = head; }
inline void TcpListAppend(TcpLink* head, TcpLink* e) {
  e->prev = head->prev;
  e->next = head;
  head->prev->next = e;
  head->prev = e;
}
inline void TcpListUnlink(TcpLink* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->prev = e->next = e;
}

struct qx_device;
struct TcpWrkPriv_t;

// TCP channel records alive in the process (frees wait for grace periods:
// tests wait for this before they end the transport).
uint64_t TcpLiveChannels();

struct TcpChannel;
// A close posted to a channel's worker reads the record when it runs, which
// may be after the grace period of its free (an idle worker holds none
// back) or at a forced exit: each such close holds the record, and the last
// of them deletes it when the free came first. TcpHoldForClose before the
// post; TcpDropCloseHold after the close ran or the post failed, and
// TcpAskFree where the free would delete: each returns whether the caller
// deletes the record now.
void TcpHoldForClose(TcpChannel* ch);
bool TcpDropCloseHold(TcpChannel* ch);
bool TcpAskFree(TcpChannel* ch);

// A TCP channel: the core's channel record and the TCP part.
struct TcpChannel : qx_channel {
  TcpChannel();
  ~TcpChannel();
  TcpChannel(const TcpChannel&) = delete;
  TcpChannel& operator=(const TcpChannel&) = delete;

  qx_device* dev = nullptr;
  uint8_t destroyed = 0;  // never reconnected; other threads set it through atomic_ref
  // Closes posted to the worker and not run yet; the top bit once the free
  // is asked for (TcpHoldForClose).
  std::atomic<uint32_t> close_refs{0};
  void* sock = nullptr;  // user-space stack socket
  void* sock_group = nullptr;
  int epoll_fd = -1;  // kernel: the (worker, domain) epoll instance
  int fd = -1;        // kernel: -1 after close
  uint16_t local_wrk = 0;
  uint16_t remote_wrk = 0xFFFF;
  iovec* rx_iov = nullptr;  // 2 entries, advanced as bytes arrive
  int rx_iovcnt = 0;
  iovec* rx_iov_orig = nullptr;
  uint32_t rx_prev = 0;
  uint32_t rx_got = 0;
  qx_wr* rx_desc = nullptr;     // the attached descriptor
  uint64_t rx_held = 0;         // data bytes of frames attached and not delivered yet
  uint32_t rx_held_frames = 0;  // frames attached and not delivered yet
  uint64_t tx_pending = 0;
  uint64_t snd_io = 0;
  std::atomic<uint64_t> recv_io{0};  // read by the connection thread before the free
  std::atomic<uint64_t> return_io{0};
  uint8_t* hdr_wptr = nullptr;
  alignas(4) uint8_t hdr_buf[kTcpFrameHdrLen] = {};
  uint16_t snd_error_cnt = 0;
  uint16_t hdr_got = 0;
  timespec conn_start{};
  uint16_t retry = 0;
  uint16_t tcp_flags = 0;
  uint8_t on_ep_list = 0;  // linked into the endpoint's channel list (connection thread)
  uint8_t listen_dev = 0;  // a listening channel: the device it is bound to
  uint8_t down_told = 0;   // the core heard of its loss (connection thread)
  TcpChannel* free_next = nullptr;
  // Staged reads (TcpSockOps::stage_reads): bytes taken from the socket and
  // not parsed yet lie in rx_stage[stage_head, stage_tail). A channel left
  // with staged bytes (its gate, a descriptor shortage, the read budget) is
  // on its worker's parked list: the socket may not become readable again.
  std::unique_ptr<uint8_t[]> rx_stage;
  uint32_t stage_head = 0;
  uint32_t stage_tail = 0;
  struct ParkLink {
    TcpLink link;
    TcpChannel* ch = nullptr;
  } parked;
  uint64_t parked_pass = 0;  // TcpWrkPriv_t::read_pass of its last parked read
  // User-space channels whose connect or accept has not completed yet are
  // on their worker's pending list.
  ParkLink pending;
  timespec closed_at{};  // when the connection thread set it closed
  // Accepted at the worker's data port (tcp_channel.h): its peer, and while
  // it has not named its connection, its place on the worker's list of such
  // channels.
  uint8_t accepted = 0;
  uint32_t peer_be = 0;
  uint16_t peer_port = 0;  // host order
  ParkLink unnamed;
  uint64_t vouched_until_ms = 0;  // its peer's connection vouched for it until then
  // On its worker's drain list while its endpoint drains for the peer's idle
  // close and it still carries requests (tcp_channel.h).
  ParkLink draining;
};

// A receive descriptor's TCP part. It lives in the meta block's send slot,
// which a receive request never uses for sending.
struct TcpRxExt {
  TcpLink link;  // local pool, ready list or inflight list
  qx_wr* wr = nullptr;
  void* inline_data = nullptr;  // kept aside while a large buffer is attached
  qx_buf_t* big = nullptr;
  uint64_t t_start = 0;  // attached
  uint64_t t_done = 0;   // complete
  uint16_t hdr_len = 0;
};

// One queued message.
struct TcpSendReq {
  TcpLink link;
  TcpChannel* ch = nullptr;
  qx_tx_desc* tx_desc = nullptr;
  int domain = 0;
  uint32_t sent = 0;
  uint64_t total = 0;  // frame header, first buffer and data
  int status = 0;
  iovec* iov = nullptr;  // where the next write starts
  int iovcnt = 0;
  int iov_orig_cnt = 0;
  uint64_t t_queued = 0;
  uint64_t t_sent = 0;
  uint64_t t_done = 0;
  TcpFrameHdr_t hdr{};
  iovec iov_orig[1];  // iov_orig_cnt entries follow; [0] is the frame header
};

// Receive descriptors kept by one worker for one domain. Only that worker
// touches the pool while it polls (it takes and returns them per frame),
// so nothing takes `lock`: held there it would cost a locked instruction
// per frame.
struct TcpLocalPool {
  QxSpinFlag lock;  // the record's; taken nowhere (see above)
  uint32_t count = 0;
  TcpLink list;
};

// A kept block of a sent request (TcpWrkPriv_t::req_cache).
struct TcpReqBlock {
  TcpReqBlock* next = nullptr;
};

// A worker's record of one TCP transport. Counters are written by the
// worker and read by dumps on other threads.
struct TcpWrkPriv_t {
  TcpWrkPriv_t() = default;
  ~TcpWrkPriv_t();
  TcpWrkPriv_t(const TcpWrkPriv_t&) = delete;
  TcpWrkPriv_t& operator=(const TcpWrkPriv_t&) = delete;

  std::atomic<uint32_t> borrow_wr_cnt{0};  // all domains (the dumps)
  // Each domain's borrowed descriptors, which its own limit (twice its
  // io depth) counts: a busy domain does not use up another's.
  std::atomic<uint32_t> borrow_wr_dom[kQxMaxDomains] = {};
  // Passes of TcpReadParked: a channel it read in the current pass is not
  // read again for a readable event of the same poll.
  uint64_t read_pass = 0;
  std::atomic<uint32_t> tcp_flow_cnt{0};
  std::atomic<uint64_t> tx_io_queued_cnt{0};
  std::atomic<uint64_t> tx_io_done_cnt{0};
  std::atomic<uint64_t> rx_io_queued_cnt{0};
  std::atomic<uint64_t> rx_io_done_cnt{0};
  std::atomic<uint64_t> rx_drop_io_cnt{0};
  std::atomic<uint64_t> tx_drop_io_cnt{0};
  std::atomic<uint64_t> tx_write_cnt{0};  // vectored writes made (one carries many requests)
  std::atomic<uint64_t> rx_read_cnt{0};   // staged channels' socket reads made (one takes many frames)
  qx_ring* msg_ring = nullptr;
  TcpLink send_list;
  TcpLink done_list;
  // Blocks of completed small requests, taken by the next sends: a reply
  // costs no allocation of its own. Freed with the record.
  TcpReqBlock* req_cache = nullptr;
  uint32_t req_cache_cnt = 0;
  TcpLink ready_list[kQxMaxDomains];
  TcpLocalPool local_pool[kQxMaxDomains];
  std::atomic<uint64_t> inflight_cnt{0};
  TcpLink inflight_list;
  TcpLink parked_list;  // channels with staged bytes left (TcpChannel::parked)
  std::atomic<uint64_t> lat_hist[kTcpLatRows][kTcpLatBuckets] = {};
  // Connection management of the kernel transport.
  int epoll_fd[kQxMaxDomains] = {-1, -1, -1, -1};
  uint8_t srv_domain = 0;
  uint8_t cli_domain = 0;
  uint16_t listen_port = 0;
  TcpChannel* listen_ch = nullptr;  // the first listener; one per device in listen_chs
  TcpChannel* listen_chs[kQxMaxDevices] = {};
  TcpLink retry_list;
  TcpChannel* free_pending = nullptr;  // closed channels the connection thread could not take yet
  // Channels accepted here that have not named their connection yet, and
  // their count by peer address (network order); the next look at them.
  TcpLink unnamed_list;
  std::unordered_map<uint32_t, uint32_t> unnamed_by_peer;
  uint64_t unnamed_look_ms = 0;
  TcpLink drain_list;  // channels of draining endpoints with requests in flight
  // The record's; taken nowhere: the lists above are the worker's own, and
  // other threads hand it work through msg_ring.
  QxSpinFlag spin;
};

// What differs between the two TCP transports.
struct TcpSockOps {
  // Socket calls: the kernel's, or the user-space stack's.
  ssize_t (*writev)(TcpChannel* ch, const iovec* iov, int count) = nullptr;
  ssize_t (*recv)(TcpChannel* ch, void* buf, size_t len) = nullptr;
  ssize_t (*readv)(TcpChannel* ch, const iovec* iov, int count) = nullptr;
  // The transport's own close of a channel, on its worker.
  void (*close)(qx_ctx* ctx, TcpChannel* ch) = nullptr;
  // Binds an accepted channel by its first frame: 0, or a negative code
  // after which the channel is closed and the frame counted as a drop.
  int (*bind_first)(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch,
                    const TcpFrameHdr_t* hdr) = nullptr;
  int priv_slot = 0;         // the worker's private slot of the transport
  const char* name = "tcp";  // in log lines
  // Requests of one channel TcpFlushSend may join into one write, by their
  // iovecs (0: each request is written alone).
  int join_iov = 0;
  // Reads go through the channel's staging buffer: one read takes many
  // frames, whose bytes are copied out of it; a body larger than what is
  // staged is read straight into its descriptor.
  bool stage_reads = false;

  // The channel's life cycle (tcp_channel.h).
  // Connects one channel of the endpoint, on worker `local_wrk` (the
  // calling one), to the peer's worker entry `remote_idx`; null on failure.
  TcpChannel* (*connect)(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int remote_idx, uint16_t local_wrk, uint16_t retry,
                         uint8_t domain, uint8_t primary) = nullptr;
  // The peer's handshake part that channels connect by.
  const uint8_t* (*part)(qx_ep* ep, uint8_t primary) = nullptr;
  // Closes the channel's socket, if it has one (on its worker, as it closes).
  void (*shut)(TcpWrkPriv_t* priv, TcpChannel* ch) = nullptr;
  // A closed channel is freed no sooner than this after it was set closed.
  uint64_t free_delay_ms = 0;
  // The line of a close, at most kTcpLogLines per window: printf conversions
  // for the channel, its local and remote worker, the endpoint, the send
  // errors, messages received, returned and sent, the worker's flows,
  // borrowed and in-flight descriptors.
  const char* closed_line = "";
  // The worker dump text keeps its leading newline.
  bool dump_newline = true;
  // The handshake part offers only workers with a listener.
  bool listeners_only = false;
  // The poll reports a socket readable for as long as bytes wait in it
  // (level-triggered): a staged read that came back short is the poll's
  // last on the channel, with no second read to see EAGAIN.
  bool short_read_drains = false;
  // After a write the socket refused as full: true when the transport will
  // tell of the socket taking data again (TcpChannelWritable), so that the
  // flush does not try the channel each pass meanwhile; null or false, it
  // tries again on the next pass.
  bool (*wait_writable)(TcpChannel* ch) = nullptr;
  // Whether a channel waiting so has room to write again, asked by the
  // flush in place of a write (at most once a pass); null: only
  // TcpChannelWritable ends the wait.
  bool (*send_room)(TcpChannel* ch) = nullptr;
};

// Sets the table of channel kind 3 (user-space) or 4 (kernel); null removes it.
void TcpSetSockOps(uint8_t kind, const TcpSockOps* ops);
const TcpSockOps* TcpGetSockOps(uint8_t kind);

// The worker's record of the transport behind channel kind `kind`, or null.
TcpWrkPriv_t* TcpPrivOf(const qx_worker* worker, uint8_t kind);
TcpRxExt* TcpRxExtOf(const qx_ctx* ctx, const qx_wr* wr);
// Nanoseconds of the performance clock.
uint64_t TcpNowNs();
bool TcpPerfOn(const qx_ctx* ctx);

// Sets up and tears down the lists of a record.
void TcpPrivInit(TcpWrkPriv_t* priv);

// post_send: queues the message; writes happen in TcpFlushSend. 0, or
// -1741, -1740 (closing), -1742 (33 pending: nothing queued), -1701, -1747.
int TcpPostSend(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs, Mode* mode);
// return_rx of both transports; `bufs` non-null counts the return.
int TcpReturnRx(qx_ctx* ctx, qx_worker* worker, qx_wr* rx_desc, BufVectorT* bufs);
void TcpFlushSend(qx_ctx* ctx, TcpWrkPriv_t* priv);
// The socket of a channel waiting after a refused write takes data again:
// the next flush writes its queue.
inline void TcpChannelWritable(TcpChannel* ch) { ch->tcp_flags &= static_cast<uint16_t>(~kTcpWaitWritable); }
void TcpSendDone(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv);
// The receive state machine of one readable channel; the channel may be
// closed on return.
void TcpReadSockData(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, int domain);
// Runs TcpReadSockData again for the parked channels of `domain` (their
// staged bytes wait for no readable event). A channel read here is not read
// again by TcpReadSockData before the next call: one read budget a poll,
// as delivery takes one budget a poll.
void TcpReadParked(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, int domain);
// Hands `n` descriptors (already on the inflight list) to their endpoints.
void TcpDeliver(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, qx_wr** descs, int n, int domain);
// Moves up to min(budget, 64) messages of the domain's ready list to the
// inflight list and delivers them; the number delivered. Messages the
// receive gate holds back stay on the list, in order.
int TcpDeliverReady(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, int domain, int budget);

// Data bytes of frames read into buffers and not delivered yet (being read
// or on the ready list): the asking channel's, and those of all the calling
// worker's channels of the gate's service.
struct TcpHeld {
  uint64_t channel = 0;
  uint64_t worker = 0;
};
// The calling worker's receive gate over the domains of one service type:
// lets the receiver serve some peers while it holds others back, and keeps
// frames it would not take out of its buffers. Asked with an endpoint's
// handle before each of its messages is delivered (`deliver` true, `bytes`
// the message's data length, `held` counting it) and before one of its
// channels starts reading a frame (`deliver` false, `bytes` 0). False holds
// the endpoint back on this worker: its queued messages wait, in order, and
// its channels read no further frame (the peer's bytes wait in the socket),
// until an answer lets it through. Both TCP transports honour it; null
// removes it.
using TcpRecvGate = bool (*)(void* arg, uint64_t conn, uint32_t bytes, bool deliver, TcpHeld held);
void TcpSetRecvGate(uint8_t service_type, TcpRecvGate gate, void* arg);
// TcpHeld::worker now, on the calling worker (0 without a gate).
uint64_t TcpGateHeldBytes();
// True while the calling worker hands messages the receive gate let
// through to their receive callback.
bool TcpGatedDelivery();
void TcpLatencyStat(uint64_t ns, int row, TcpWrkPriv_t* priv);
// The bucket of a latency (0..13).
int TcpLatencyBucket(uint64_t ns);

// A closing channel's data path: its messages still on the ready list are
// delivered, its queued sends complete with -1729, an attached descriptor
// goes back uncounted.
void TcpDrainChannel(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch);
// Gives every descriptor of the worker's local pools and inflight list back
// to the shared rings.
void TcpReleaseDescriptors(qx_ctx* ctx, TcpWrkPriv_t* priv);

// The worker dump text ("\nwork[...] ..." and the histogram rows) appended
// at `out` within `room`; the bytes written.
int TcpDumpWorker(const qx_worker* worker, const TcpWrkPriv_t* priv, const char* name, char* out, int room);

}  // namespace zelbo::tolm::network::transport
