/*
 * Creates, ends, destroys and prints the TCP streams of one core. A stream is three pool records
 * (the stream, its send and its receive variables) tied together by pointers, entered in the flow
 * table and counted in flow_cnt. InitializeTCPStreamManager has to run first, because creation
 * hashes the four-tuple with the random key it stores. A stream's end goes through CloseStream,
 * which publishes reason and state, and then either through an epoll event to its socket or
 * straight into DestroyTCPStream. Destruction takes the stream off its lists, finishes its queues
 * and only then returns the records to the pools, and it is put off while a request queue still
 * holds the stream.
 */
#include "network/ustk/tcp/tcp_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <rte_malloc.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/ip/ip_out.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/tcp/lport.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_stream_queue.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"

namespace zelbo::tolm::network::ustk {

// Indexed directly by stream->state in TCPStateToString, so the order here must follow the numeric
// values of the states. A new state needs both an entry here and a larger kTcpStateCount; an entry
// left out would be a null pointer.
const char* const state_str[kTcpStateCount] = {
    "TCP_ST_CLOSED",      "TCP_ST_LISTEN",     "TCP_ST_SYN_SENT",   "TCP_ST_SYN_RCVD",
    "TCP_ST_ESTABILSHED", "TCP_ST_FIN_WAIT_1", "TCP_ST_FIN_WAIT_2", "TCP_ST_CLOSE_WAIT",
    "TCP_ST_CLOSING",     "TCP_ST_LAST_ACK",   "TCP_ST_TIME_WAIT",
};

// Same order as the close reason enum: index 5, for example, is RESET in both.
const char* const close_reason_str[kTcpCloseReasonCount] = {
    "NOT_CLOSED", "CLOSE", "CLOSED", "CONN_FAIL", "CONN_LOST", "RESET", "NO_MEM", "DENIED", "TIMEDOUT",
};

namespace {

// The stack side of an epoll instance's queues.
constexpr int kEpollStackQueue = 2;

// The id carries the core number in its top 8 bits and a per-core counter in the lower 24, as
// CreateTCPStream builds it. An id of 0x02000005 is logged as 2:5.
uint32_t IdHigh(const tcp_stream* s) { return s->id >> 24; }
uint32_t IdLow(const tcp_stream* s) { return s->id & 0xFFFFFF; }

// b has to stay within 1 to 63: with 0 the right shift would be by 64 bits, which is undefined for
// a 64-bit value. SipRound passes constants from 13 to 32.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, changing v in place. Additions wrap modulo 2^64 as the algorithm expects, and
// the order of the steps is part of the hash, so they can't be rearranged freely.
void SipRound(uint64_t v[4]) {
  v[0] += v[1];
  v[1] = Rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = Rotl(v[0], 32);
  v[2] += v[3];
  v[3] = Rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = Rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = Rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = Rotl(v[2], 32);
}

// The monotonic clock isn't moved by changes of the wall clock, so the time part of an initial
// sequence number doesn't jump back when the date is set.
uint64_t MonotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Fills `out` from the kernel's generator; false after logging.
bool RandomKey(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < len) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from `got` until the
    // buffer is full. A call interrupted by a signal is repeated; any other error, or a result of
    // 0, ends in failure with the buffer possibly partly filled.
    const ssize_t n = getrandom(p + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      USTK_LOG(kUstkLogError, "Failed to get the key of the initial sequence numbers, errno %d\n", errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// The epoll the stream's socket registered with, or null.
ustk_epoll* EpollOf(const ustk_manager* ustk, const stack_socket* socket) {
  // epoll_id is an index into epoll_map; a negative one means no epoll, and max_concurrency is the
  // exclusive upper bound. The entry itself may also be null, so callers test the result.
  if (socket->epoll_id < 0 || ustk->epoll_map == nullptr || socket->epoll_id >= CONFIG.max_concurrency) return nullptr;
  return ustk->epoll_map[socket->epoll_id];
}

// Drops the event silently when the socket has no epoll. Whether the socket registered for the
// event isn't checked here; the Raise functions do that before calling.
void AddStackEvent(ustk_manager* ustk, stack_socket* socket, uint32_t event) {
  ustk_epoll* ep = EpollOf(ustk, socket);
  if (ep != nullptr) AddEpollEvent(ep, kEpollStackQueue, socket, event);
}

// Clears the link only while it still points at this stream, so a socket that refers to another
// object keeps it.
void Unlink(stack_socket* socket, tcp_stream* stream) {
  if (socket != nullptr && socket->object == stream) socket->object = nullptr;
}

// The stream goes last because the pointers to the other two records are read from it. The send
// and receive queues aren't released here, so they must be finished before this call or their
// pointers are lost.
void PutRecords(ustk_manager* ustk, tcp_stream* stream) {
  MPFreeChunk(ustk->rv_pool, stream->recv_vars);
  MPFreeChunk(ustk->sv_pool, stream->send_vars);
  MPFreeChunk(ustk->flow_pool, stream);
}

// A stream without socket may wait in the accept queue of the listener of
// its local address and port.
void LeaveAcceptQueue(ustk_manager* ustk, tcp_stream* stream) {
  // A stream with a socket is taken as no longer waiting for accept, which saves the listener
  // lookup.
  if (stream->socket != nullptr || ustk->listeners == nullptr) return;
  const listener_key key{stream->saddr, stream->sport};
  stack_listener* listener = wytcp_flow_lookup_listener(ustk, &key);
  if (listener != nullptr) StreamQueueRemove(listener->acceptq, stream);
}

// The stream's socket; without one, a line naming the event (epoll flag).
stack_socket* SocketFor(const tcp_stream* stream, const char* event) {
  if (stream->socket == nullptr) {
    USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "stream: %u:%u, Raising %s without a socket!\n", IdHigh(stream),
                  IdLow(stream), event);
  }
  return stream->socket;
}

// `arg` must be the vector that DestroyResidueFlows hands to the table walk.
void CollectStream(tcp_stream* stream, void* arg) { static_cast<std::vector<tcp_stream*>*>(arg)->push_back(stream); }

// Reduces the test to 0 or 1 for printing; EPOLLET, the top bit, would otherwise show as
// 2147483648.
unsigned SocketEventBit(uint32_t events, uint32_t bit) { return (events & bit) != 0 ? 1 : 0; }

void DumpSocket(const stack_socket* s) {
  if (s == nullptr) {
    USTK_LOG(kUstkLogNotice, "Socket: (null)\n");
    return;
  }
  const uint32_t r = s->registered_events;
  const uint32_t p = s->pending_events;
  USTK_LOG(kUstkLogNotice,
           "Socket id: %d, type: %d, opts: %u\nepoll: %u (IN: %u, OUT: %u, ERR: %u, RDHUP: %u, ET: %u)\nevents: %u "
           "(IN: %u, OUT: %u, ERR: %u, RDHUP: %u, ET: %u)\n",
           s->id, s->type, s->opts, r, SocketEventBit(r, EPOLLIN), SocketEventBit(r, EPOLLOUT),
           SocketEventBit(r, EPOLLERR), SocketEventBit(r, EPOLLRDHUP), SocketEventBit(r, EPOLLET), p,
           SocketEventBit(p, EPOLLIN), SocketEventBit(p, EPOLLOUT), SocketEventBit(p, EPOLLERR),
           SocketEventBit(p, EPOLLRDHUP), SocketEventBit(p, EPOLLET));
}

}  // namespace

uint64_t ustk_siphash24(const uint64_t key[2], const void* data, size_t len) {
  uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
                   key[1] ^ 0x7465646279746573ULL};
  const auto* in = static_cast<const uint8_t*>(data);
  // Length rounded down to full 8-byte words. The 12-byte tuple of TCPInitialSequence gives 8: one
  // word through the loop and 4 bytes left for the final word.
  const size_t whole = len - len % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    memcpy(&m, in + i, 8);  // little-endian host
    v[3] ^= m;
    SipRound(v);
    SipRound(v);
    v[0] ^= m;
  }
  // The final word holds the low byte of the length on top and the 0 to 7 leftover bytes below it,
  // lowest first. For 12 bytes the top byte is 0x0C and the last 4 input bytes fill the low half.
  // It is mixed in even when no bytes are left over.
  uint64_t last = static_cast<uint64_t>(len & 0xFF) << 56;
  for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
  v[3] ^= last;
  SipRound(v);
  SipRound(v);
  v[0] ^= last;
  v[2] ^= 0xFF;
  for (int i = 0; i < 4; ++i) SipRound(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

uint32_t TCPInitialSequence(const ustk_manager* ustk, uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport,
                            uint64_t usec) {
  // The fields are packed by hand into exactly 12 bytes, so no struct padding with undefined
  // content can get into the hash. The same tuple thus gives the same hash for as long as the key
  // stays.
  uint8_t tuple[12];
  memcpy(tuple, &saddr, 4);
  memcpy(tuple + 4, &daddr, 4);
  memcpy(tuple + 8, &sport, 2);
  memcpy(tuple + 10, &dport, 2);
  // Keeps the low 32 bits of hash and clock and lets the sum wrap, as sequence numbers do. For one
  // tuple the number advances by 1 per microsecond and comes round after 2^32 microseconds, about
  // 71.6 minutes.
  return static_cast<uint32_t>(ustk_siphash24(ustk->iss_key, tuple, sizeof(tuple))) + static_cast<uint32_t>(usec);
}

// Returns -1 when no key could be read; the lists are already initialised by then, but streams
// shouldn't be created, since their sequence numbers depend on the key.
int InitializeTCPStreamManager(ustk_manager* ustk) {
  TAILQ_INIT(&ustk->sndq_release_list);
  ustk->sndq_release_cnt = 0;
  TAILQ_INIT(&ustk->timewait_list);
  TAILQ_INIT(&ustk->timeout_list);
  return RandomKey(ustk->iss_key, sizeof(ustk->iss_key)) ? 0 : -1;
}

// Builds the stream in steps, and each failure undoes exactly the steps before it: records, then
// flow table entry and count, then socket link. The unnamed int parameter is ignored.
tcp_stream* CreateTCPStream(ustk_manager* ustk, stack_socket* socket, int, uint32_t saddr, uint16_t sport,
                            uint32_t daddr, uint16_t dport) {
  auto* stream = static_cast<tcp_stream*>(MPAllocateChunk(ustk->flow_pool));
  if (stream == nullptr) {
    USTK_LOG(kUstkLogError, "Cannot allocate memory for the stream. CONFIG.max_concurrency: %d, concurrent: %u\n",
             CONFIG.max_concurrency, static_cast<unsigned>(ustk->flow_cnt));
    return nullptr;
  }
  // Zeroing clears every list and queue flag, which DestroyTCPStream and OnRequestQueue later rely
  // on. Fields whose idle value isn't 0 are set explicitly below.
  memset(stream, 0, sizeof(*stream));
  auto* rv = static_cast<stream_recv_vars*>(MPAllocateChunk(ustk->rv_pool));
  // The second record is tried only if the first was obtained, so a null sv stands for either
  // failure and the one branch below handles both.
  auto* sv = rv != nullptr ? static_cast<stream_send_vars*>(MPAllocateChunk(ustk->sv_pool)) : nullptr;
  if (sv == nullptr) {
    if (rv != nullptr) MPFreeChunk(ustk->rv_pool, rv);
    MPFreeChunk(ustk->flow_pool, stream);
    return nullptr;
  }
  memset(rv, 0, sizeof(*rv));
  memset(sv, 0, sizeof(*sv));
  stream->recv_vars = rv;
  stream->send_vars = sv;

  const int cpu = ustk->thread_ctx != nullptr ? ustk->thread_ctx->cpu : 0;
  // The counter is masked to 24 bits so that it can't spill into the core number. Core 3 with
  // counter 5 gives 0x03000005; after 2^24 streams the low part starts again from 0.
  stream->id = (static_cast<uint32_t>(cpu) << 24) | (ustk->next_stream_id++ & 0xFFFFFF);
  stream->saddr = saddr;
  stream->sport = sport;
  stream->daddr = daddr;
  stream->dport = dport;
  // -1 because 0 would be a valid queue index.
  stream->tx_queue = -1;
  // The insert is given nothing but the stream, so the four-tuple has to be filled in before it.
  if (wytcp_flow_insert(ustk, stream) < 0) {
    USTK_LOG(kUstkLogError, "stream: %u:%u, Failed to insert the stream into hash table.\n", IdHigh(stream),
             IdLow(stream));
    PutRecords(ustk, stream);
    return nullptr;
  }
  stream->on_hash_table = 1;
  ++ustk->flow_cnt;
  // Linked only after the insert succeeded, so the failures above leave the socket untouched; the
  // one further down has to call Unlink.
  if (socket != nullptr) {
    socket->object = stream;
    stream->socket = socket;
  }

  stream->state = TCP_ST_LISTEN;
  // DestroyTCPStream takes any index from 0 up as being on the retransmission list, so the zero
  // left by memset would be wrong here.
  stream->on_rto_idx = -1;
  // 40 bytes are the IPv4 and TCP headers without options: an MTU of 1500 gives an mss of 1460.
  // eff_mss also leaves out the 12 bytes of the timestamp option, giving 1448.
  sv->mss = CONFIG.mtu > 0 ? static_cast<uint16_t>(CONFIG.mtu - 40) : kTcpDefaultMss;
  sv->eff_mss = static_cast<uint16_t>(sv->mss - kTcpTimestampLen);
  sv->wscale_me = 7;
  sv->wscale_peer = 0;

  uint8_t via_gw = 0;
  sv->nif_out = static_cast<int8_t>(GetOutputInterface(daddr, saddr, &via_gw, &stream->gwaddr));
  stream->via_gw = via_gw != 0 ? 1 : 0;
  sv->tso_on = 0;
  sv->max_seg_len = kTcpInitMaxSegLen;
  // Segmentation offload is used only if the entry for the chosen output interface has the flag.
  // Without a match the stream keeps kTcpInitMaxSegLen and tso_on stays 0.
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    const eth_entry& e = CONFIG.eths[i];
    if (e.ifindex == sv->nif_out && (e.flags & ETH_FLAG_TSO) != 0) {
      sv->max_seg_len = kTcpTsoMaxSegLen;
      sv->tso_on = 1;
      break;
    }
  }

  sv->iss = TCPInitialSequence(ustk, saddr, sport, daddr, dport, MonotonicUsec());
  rv->irs = 0;
  // snd_nxt, snd_una and snd_max all start at iss, meaning that nothing has been sent and nothing
  // awaits an acknowledgement.
  stream->snd_nxt = sv->iss;
  sv->snd_una = sv->iss;
  sv->snd_max = sv->iss;
  sv->snd_wnd = static_cast<uint32_t>(CONFIG.sndbuf_size);
  stream->rcv_nxt = 0;
  rv->rcv_wnd = kTcpInitRcvWnd;
  // With irs at 0 this wraps to 0xFFFFFFFF, which the signed comparison of SeqLt places just
  // before 0.
  rv->snd_wl1 = rv->irs - 1;
  sv->rto = kTcpInitRto;

  // The data starts at iss + 1 because the SYN itself takes up one sequence number.
  sv->sndq = zsock_snd_queue_init(ustk, sv->iss + 1, static_cast<uint32_t>(CONFIG.sndbuf_size), stream);
  if (sv->sndq == nullptr) {
    // The stream is already in the table, counted and perhaps linked to a socket; all of that has
    // to be undone before the records go back, or the table and the socket would point at a freed
    // chunk.
    wytcp_flow_remove(ustk, stream);
    --ustk->flow_cnt;
    Unlink(socket, stream);
    PutRecords(ustk, stream);
    USTK_LOG(kUstkLogError, "Cannot allocate memory for the stream sndbuf.\n");
    return nullptr;
  }
  return stream;
}

// When destruction is put off, nothing else is undone: the stream stays in the flow table and on
// its lists. Otherwise `stream` is invalid on return, and so are its send and receive variables.
void DestroyTCPStream(ustk_manager* ustk, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  stream_recv_vars* rv = stream->recv_vars;
  // A request still queued for it would be taken on a freed record.
  if (OnRequestQueue(sv)) {
    stream->delay_free = 1;
    if (sv->on_connectq) USTK_LOG(kUstkLogError, "delay free tcp stream %u:%u\n", IdHigh(stream), IdLow(stream));
    return;
  }
  if (USTK_LOG_FSTAT.enabled) {
    if (sv->sndq != nullptr) {
      USTK_LOG(kUstkLogInfo, "stream: %u:%u, send buffer sndq_len: %u, rtxq_len: %u\n", IdHigh(stream), IdLow(stream),
               sv->sndq->sndq_len, sv->sndq->rtxq_len);
    }
    if (rv->rcvq != nullptr) {
      USTK_LOG(kUstkLogInfo, "stream: %u:%u, recv buffer merged_len: %zu, tatal_len: %zu\n", IdHigh(stream),
               IdLow(stream), static_cast<size_t>(rv->rcvq->merged_len), static_cast<size_t>(rv->rcvq->total_len));
    }
  }
  // Copied now because the port is given back after PutRecords, when the stream can no longer be
  // read.
  const bool bound = stream->is_bound_addr != 0;
  const uint16_t port = stream->sport;
  ++ustk->snd_space_freed;  // its writer learns the end at its next write

  RemoveFromControlList(ustk, stream);
  RemoveFromSendList(ustk, stream);
  RemoveFromACKList(ustk, stream);
  if (stream->on_rto_idx >= 0) RemoveFromRTOList(ustk, stream);
  if (stream->on_timewait_list) RemoveFromTimewaitList(ustk, stream);
  if (CONFIG.tcp_timeout > 0) RemoveFromTimeoutList(ustk, stream);
  LeaveAcceptQueue(ustk, stream);

  zsock_snd_queue_fini(ustk, sv->sndq);
  sv->sndq = nullptr;
  // A stream may end without a receive queue, since CreateTCPStream makes only the send queue. The
  // fini call releases what the queue holds, and its header is then freed separately.
  if (rv->rcvq != nullptr) {
    zsock_rcv_queue_fini(rv->rcvq);
    rte_free(rv->rcvq);
    rv->rcvq = nullptr;
  }
  // The flag keeps the removal and the decrement of flow_cnt together, so a stream that isn't in
  // the table isn't counted off.
  if (stream->on_hash_table) {
    wytcp_flow_remove(ustk, stream);
    stream->on_hash_table = 0;
    --ustk->flow_cnt;
  }
  PutRecords(ustk, stream);
  // The port is stored in network order, while the port allocator is given host order.
  if (bound) put_ephemeral_port(ustk, ntohs(port));
}

// One set flag is enough. DestroyResidueFlows clears this same set by hand, so a flag added here
// must be added there too, or leftover streams would only be marked delay_free at shutdown.
bool OnRequestQueue(const stream_send_vars* sv) {
  return sv->on_connectq || sv->on_sendq || sv->on_ackq || sv->on_closeq || sv->on_resetq || sv->on_closeq_int ||
         sv->on_resetq_int;
}

// Destroys whatever streams are still in the flow table. Returns -1 for a null manager and 0
// otherwise, also when there is no table.
int DestroyResidueFlows(ustk_manager* ustk) {
  if (ustk == nullptr) return -1;
  if (ustk->tcp_flow_table == nullptr) return 0;
  std::vector<tcp_stream*> streams;
  // The streams are gathered first because DestroyTCPStream removes each one from the table, which
  // would change the table in the middle of the walk.
  wytcp_flow_for_each(ustk->tcp_flow_table, CollectStream, &streams);
  const int cpu = ustk->thread_ctx != nullptr ? ustk->thread_ctx->cpu : -1;
  for (tcp_stream* stream : streams) {
    // The flags below are cleared through send_vars, so a stream without that record is passed
    // over.
    if (stream->send_vars == nullptr) continue;
    USTK_LOG(kUstkLogNotice, "CPU %d: Destroying residue stream(%p) id:%u\n", cpu, static_cast<void*>(stream),
             stream->id);
    // The request queues go with the core: nothing will take it off them.
    stream_send_vars* sv = stream->send_vars;
    sv->on_connectq = sv->on_sendq = sv->on_ackq = sv->on_closeq = sv->on_resetq = 0;
    sv->on_closeq_int = sv->on_resetq_int = 0;
    DestroyTCPStream(ustk, stream);
  }
  return 0;
}

// An event is passed on only if the socket registered for EPOLLIN; a stream without a socket, such
// as one not yet accepted, just gets a log line that includes its state.
void RaiseReadEvent(ustk_manager* ustk, tcp_stream* stream) {
  stack_socket* s = stream->socket;
  if (s == nullptr) {
    USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "stream: %u:%u, stream->state:%u, Raising read without a socket!\n",
                  IdHigh(stream), IdLow(stream), stream->state);
    return;
  }
  if ((s->registered_events & EPOLLIN) != 0) AddStackEvent(ustk, s, EPOLLIN);
}

void RaiseWriteEvent(ustk_manager* ustk, tcp_stream* stream) {
  stack_socket* s = SocketFor(stream, "write");
  if (s != nullptr && (s->registered_events & EPOLLOUT) != 0) AddStackEvent(ustk, s, EPOLLOUT);
}

void RaiseCloseEvent(ustk_manager* ustk, tcp_stream* stream) {
  stack_socket* s = SocketFor(stream, "close");
  if (s == nullptr) return;
  // Raises at most one event, the first of these that the socket registered. With EPOLLIN and
  // EPOLLRDHUP registered it gets only EPOLLRDHUP; with EPOLLIN alone the close shows up as
  // readable. If none is registered, nothing is raised.
  for (uint32_t event :
       {static_cast<uint32_t>(EPOLLRDHUP), static_cast<uint32_t>(EPOLLHUP), static_cast<uint32_t>(EPOLLIN)}) {
    if ((s->registered_events & event) != 0) {
      AddStackEvent(ustk, s, event);
      return;
    }
  }
}

void RaiseErrorEvent(ustk_manager* ustk, tcp_stream* stream) {
  stack_socket* s = SocketFor(stream, "error");
  if (s == nullptr) return;
  // Looked up only for the log line, where null is fine; AddStackEvent does its own lookup and
  // handles the missing epoll.
  ustk_epoll* ep = EpollOf(ustk, s);
  USTK_LOG(kUstkLogNotice,
           "stream:%u:%u dport/sport(%u/%u),socket:%p,epoll events:0x%x,state:%u,close_reason:%u,ep:%p,ep fd:%d\n",
           IdHigh(stream), IdLow(stream), ntohs(stream->dport), ntohs(stream->sport), static_cast<void*>(s),
           s->registered_events, stream->state, stream->close_reason, static_cast<void*>(ep), s->epoll_id);
  if ((s->registered_events & EPOLLERR) != 0) {
    AddStackEvent(ustk, s, EPOLLERR);
  } else {
    USTK_LOG_FLAG(USTK_LOG_EPOLL, kUstkLogInfo, "stream: %u:%u, Raising error but epoll without error flag!\n",
                  IdHigh(stream), IdLow(stream));
  }
}

namespace {
// Null unless a test sets it. It is atomic because the setter and CloseStream may run on different
// threads.
std::atomic<void (*)(const tcp_stream*)> close_hook{nullptr};
}  // namespace

void SetStreamCloseHookForTest(void (*hook)(const tcp_stream*)) { close_hook.store(hook); }

void CloseStream(tcp_stream* stream, uint8_t state, uint8_t reason) {
  __atomic_store_n(&stream->close_reason, reason, __ATOMIC_RELAXED);
  // At this point the hook sees the new reason while stream->state still holds the old state. The
  // hook is loaded once, so the pointer tested is the one called, even if it is being replaced.
  if (auto* hook = close_hook.load(std::memory_order_relaxed)) hook(stream);
  SetStreamState(stream, state);
}

// Without a socket the stream may already be freed on return, so callers mustn't touch it
// afterwards. With one it stays allocated, and its owner can still read the state and the reason,
// which are set before the event goes out.
void EndStream(ustk_manager* ustk, tcp_stream* stream, uint8_t reason, uint8_t state) {
  CloseStream(stream, state, reason);
  if (stream->socket != nullptr) {
    RaiseErrorEvent(ustk, stream);
  } else {
    DestroyTCPStream(ustk, stream);
  }
}

// The bound check turns a value outside the table into "UNKNOWN" instead of reading past the end
// of state_str.
const char* TCPStateToString(const tcp_stream* stream) {
  return stream->state < kTcpStateCount ? state_str[stream->state] : "UNKNOWN";
}

void DumpStream(ustk_manager*, const tcp_stream* stream) {
  // The addresses are kept in network order, so their bytes in memory are already in dotted order
  // and need no conversion; the ports do, hence ntohs.
  const auto* sa = reinterpret_cast<const uint8_t*>(&stream->saddr);
  const auto* da = reinterpret_cast<const uint8_t*>(&stream->daddr);
  USTK_LOG(kUstkLogNotice, "========== Stream %u:%u: %u.%u.%u.%u(%u) -> %u.%u.%u.%u(%u) ==========\n", IdHigh(stream),
           IdLow(stream), sa[0], sa[1], sa[2], sa[3], ntohs(stream->sport), da[0], da[1], da[2], da[3],
           ntohs(stream->dport));
  DumpSocket(stream->socket);
  const stream_send_vars* sv = stream->send_vars;
  const stream_recv_vars* rv = stream->recv_vars;
  // The header line and the socket are printed even for a stream that lacks one of its companion
  // records; everything after this reads both.
  if (sv == nullptr || rv == nullptr) return;
  USTK_LOG(kUstkLogNotice,
           "on_hash_table: %u, on_control_list: %u (wait: %u), on_send_list: %u, on_ack_list: %u, is_wack: %u, "
           "ack_cnt: %u\non_rto_idx: %d, on_timewait_list: %u, on_timeout_list: %u, on_rcv_br_list: %u, "
           "on_snd_br_list: %u\non_sendq: %u, on_ackq: %u, closed: %u, on_closeq: %u, on_closeq_int: %u, on_resetq: "
           "%u, on_resetq_int: %u\nhave_reset: %u, is_fin_sent: %u, is_fin_ackd: %u, saw_timestamp: %u, sack_permit: "
           "%u, is_bound_addr: %u, need_wnd_adv: %u\n",
           stream->on_hash_table, sv->on_control_list, stream->control_wait, sv->on_send_list, sv->on_ack_list,
           sv->is_wack, sv->ack_cnt, stream->on_rto_idx, stream->on_timewait_list, stream->on_timeout_list,
           stream->on_rcv_br_list, stream->on_snd_br_list, sv->on_sendq, sv->on_ackq, stream->closed, sv->on_closeq,
           sv->on_closeq_int, sv->on_resetq, sv->on_resetq_int, stream->have_reset, sv->is_fin_sent, sv->is_fin_ackd,
           stream->saw_timestamp, stream->sack_permit, stream->is_bound_addr, stream->need_wnd_adv);
  USTK_LOG(kUstkLogNotice, "========== Send variables ==========\n");
  USTK_LOG(kUstkLogNotice, "ip_id: %u, mss: %u, eff_mss: %u, wscale (me, peer): (%u, %u), nif_out: %d\n", sv->ip_id,
           sv->mss, sv->eff_mss, sv->wscale_me, sv->wscale_peer, sv->nif_out);
  USTK_LOG(kUstkLogNotice,
           "snd_nxt: %u, snd_una: %u, iss: %u, fss: %u\nsnd_wnd: %u, peer_wnd: %u, cwnd: %u, ssthresh: %u\n",
           stream->snd_nxt, sv->snd_una, sv->iss, sv->fss, sv->snd_wnd, sv->peer_wnd, sv->cwnd, sv->ssthresh);
  if (const zsock_snd_queue* q = sv->sndq) {
    USTK_LOG(kUstkLogNotice, "Send buffer: init_seq: %u, sb head: %u, sndq_len: %u, rtxq_len: %u, size: %u\n",
             q->init_seq, q->head, q->sndq_len, q->rtxq_len, q->size);
  } else {
    USTK_LOG(kUstkLogNotice, "Send buffer: (null)\n");
  }
  USTK_LOG(kUstkLogNotice, "nrtx: %u, max_nrtx: %u, rto: %u, ts_rto: %u, ts_lastack_sent: %u\n", sv->nrtx, sv->max_nrtx,
           sv->rto, sv->ts_rto, sv->ts_lastack_sent);
  USTK_LOG(kUstkLogNotice, "========== Receive variables ==========\n");
  USTK_LOG(kUstkLogNotice, "rcv_nxt: %u, irs: %u, rcv_wnd: %u, snd_wl1: %u, snd_wl2: %u\n", stream->rcv_nxt, rv->irs,
           rv->rcv_wnd, rv->snd_wl1, rv->snd_wl2);
  if (const zsock_rcv_queue* q = rv->rcvq) {
    USTK_LOG(kUstkLogNotice, "Receive buffer: init_seq: %u, rb head: %u, merged_len: %zu, total_len: %zu, size: %zu\n",
             q->init_seq, q->head, static_cast<size_t>(q->merged_len), static_cast<size_t>(q->total_len),
             static_cast<size_t>(q->size));
  } else {
    USTK_LOG(kUstkLogNotice, "Receive buffer: (null)\n");
  }
  USTK_LOG(kUstkLogNotice, "last_ack_seq: %u, dup_acks: %u\n", rv->last_ack_seq, rv->dup_acks);
  USTK_LOG(kUstkLogNotice, "ts_recent: %u, ts_lastack_rcvd: %u, ts_last_ts_upd: %u, ts_tw_expire: %u\n", rv->ts_recent,
           rv->ts_lastack_rcvd, rv->ts_last_ts_upd, rv->ts_tw_expire);
  USTK_LOG(kUstkLogNotice, "srtt: %u, mdev: %u, mdev_max: %u, rttvar: %u, rtt_seq: %u\n", rv->srtt, rv->mdev,
           rv->mdev_max, rv->rttvar, rv->rtt_seq);
}

}  // namespace zelbo::tolm::network::ustk
