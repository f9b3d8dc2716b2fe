// The per-core stack records, the process-wide start-up and shut-down, the
// contexts of the stack cores and their run loop, and the division of
// hardware queues and TCP port ranges among the cores.
//
// Each stack core has one ustk_manager and one thread_context, built, run
// and torn down on the thread that runs the core's loop; that thread alone
// writes them afterwards. The caller holds a ustk_context handle per core.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/queue.h>

#include <atomic>
#include <cstdint>

struct rte_hash;
struct rte_mempool;

namespace zelbo::tolm::network::ustk {

constexpr int kUstkMaxCores = 256;
// The highest cpu id a context may name.
constexpr int kUstkMaxCpuId = 1023;
// The global sender and one per port.
constexpr int kUstkMaxSenders = 33;
constexpr int kUstkConnectQueueSize = 10240;

// One stack core's share, in context creation order.
struct nic_q_tcp_layout {
  uint16_t* queues;  // hardware queue ids
  uint16_t cpu;      // written by the context creation
  uint16_t queue_cnt;
  uint16_t port_min;  // the core's ephemeral TCP port range
  uint16_t port_max;
};

struct ephemeral_port_pool;
struct io_module_ops;
struct stream_queue;
struct internal_stream_queue;
struct ustk_epoll;
struct rto_hashstore;

// The caller's handle of one core.
struct ustk_context {
  int cpu;
  uint16_t* queues;   // the layout's list, shared
  uint16_t used_idx;  // next queue an outgoing connection uses
  uint16_t queue_cnt;
  uint16_t port_min;
  uint16_t port_max;
};

enum : uint32_t {
  USTK_CTX_TORN_DOWN = 0x1,
};

struct thread_context {
  int cpu;
  uint16_t* queues;
  uint16_t queue_cnt;
  uint16_t port_min;
  uint16_t port_max;
  pthread_t thread;  // the thread that created the context
  std::atomic<uint32_t> flags;
  struct ustk_manager* ustk;
  void* io_private_context;
};

struct stream_send_vars;
struct stream_recv_vars;
struct tcp_stream;
struct tcp_sender;
// Streams linked through one of their links (sender lists, timer lists).
TAILQ_HEAD(tcp_stream_list, tcp_stream);

enum : uint8_t {
  TCP_ST_CLOSED = 0,
  TCP_ST_LISTEN = 1,
  TCP_ST_SYN_SENT = 2,
  TCP_ST_SYN_RCVD = 3,
  TCP_ST_ESTABLISHED = 4,
  TCP_ST_FIN_WAIT_1 = 5,
  TCP_ST_FIN_WAIT_2 = 6,
  TCP_ST_CLOSE_WAIT = 7,
  TCP_ST_CLOSING = 8,
  TCP_ST_LAST_ACK = 9,
  TCP_ST_TIME_WAIT = 10,
};

// Called when the stack is done with a buffer the application wrote
// zero-copy: kind 0, the last reference to an allocator buffer is gone and
// `buffer` is its start; kind 1, a buffer outside the allocator is no longer
// used and `buffer` is the start of the released segment.
using ustk_release_fn = void (*)(void* buffer, int kind, void* arg);

// A connection, owned by one core. Addresses and ports in network order.
struct tcp_stream {
  struct stack_socket* socket;  // null while waiting to be accepted, or after the socket let go
  uint32_t id;                  // core << 24 | per-core counter
  uint32_t saddr;
  uint32_t daddr;
  uint32_t gwaddr;  // next hop of the output route, 0 when directly attached
  uint16_t sport;
  uint16_t dport;
  uint8_t state;
  uint8_t close_reason;
  uint8_t on_hash_table;
  uint8_t on_timewait_list;
  uint8_t closed;         // the application closed its socket
  uint8_t is_bound_addr;  // the local port came from the ephemeral pool
  uint8_t need_wnd_adv;   // a zero window was advertised
  uint8_t delay_free;     // destroyed while on the connect queue
  int16_t on_rto_idx;     // retransmission wheel slot, -1 when none
  uint8_t on_timeout_list : 1;
  uint8_t on_rcv_br_list : 1;
  uint8_t on_snd_br_list : 1;
  uint8_t saw_timestamp : 1;
  uint8_t sack_permit : 1;
  uint8_t control_wait : 1;  // a FIN waits for the queued data
  uint8_t have_reset : 1;
  uint8_t via_gw : 1;  // the output route goes through gwaddr
  int32_t tx_queue;    // -1 until set
  uint32_t snd_nxt;
  uint32_t rcv_nxt;
  stream_recv_vars* recv_vars;
  stream_send_vars* send_vars;
  uint64_t tcp_in;
  uint64_t tcp_out;
  uint64_t xmit_queue_empty;
  uint64_t retransmits;
  uint64_t no_snd_seg;
  uint64_t invalid_tcp_seq;
  uint64_t full_peer_win;
  uint64_t invalid_payload_len;
  uint64_t fast_retrans;
  uint64_t invalid_ack;
  uint64_t no_timestamp;
  uint64_t paws_drops;
  uint64_t challenge_acks;  // in-window RSTs not at rcv_nxt, SYNs on synchronised streams and
                            // ACKs of bytes never sent, answered by an ACK
  uint32_t last_active_ts;  // loop time of the last activity, for the idle timeout
  uint8_t log_on;
  ustk_release_fn release_cb;  // may be unset
  void* release_cb_arg;
};

struct zsock_snd_queue;
struct zsock_rcv_queue;

struct stream_send_vars {
  uint16_t ip_id;  // IP identification counter
  uint16_t mss;
  uint16_t eff_mss;      // mss less the timestamp option
  uint16_t max_seg_len;  // largest payload of one data segment
  uint8_t wscale_me;
  uint8_t wscale_peer;
  uint8_t tso_on;
  int8_t nif_out;  // output port id, negative until resolved
  uint32_t snd_una;
  // The highest sequence number sent: snd_nxt goes back on a retransmission
  // timeout, but a bare ACK must not fall behind what the peer already has,
  // or the peer drops it as old, window update and all.
  uint32_t snd_max;
  uint32_t snd_wnd;  // free space of the send queue
  uint32_t peer_wnd;
  uint32_t iss;
  uint32_t fss;  // sequence number of our FIN, 0 before the close
  uint8_t nrtx;
  uint8_t max_nrtx;
  uint32_t rto;  // ms
  uint32_t ts_rto;
  uint32_t cwnd;
  uint32_t ssthresh;
  uint32_t ts_lastack_sent;
  uint32_t last_ack_sent;
  uint8_t is_wack : 1;  // a window-update ACK is pending
  uint8_t ack_cnt : 6;  // ACKs pending
  uint8_t on_control_list;
  uint8_t on_send_list;
  uint8_t on_ack_list;
  uint8_t on_connectq;
  uint8_t on_sendq;
  uint8_t on_ackq;
  uint8_t on_closeq;
  uint8_t on_resetq;
  uint8_t on_closeq_int : 1;
  uint8_t on_resetq_int : 1;
  uint8_t is_fin_sent : 1;
  uint8_t is_fin_ackd : 1;
  // Formally on the send list, but parked on the sender's window-wait list
  // until an ACK moves the usable window's right edge or the persist timer
  // fires: a shut window is not tried again every loop iteration.
  uint8_t on_wnd_wait : 1;
  uint8_t persist_armed : 1;  // the wheel holds the stream for a window probe
  uint8_t persist_shift;      // back-off of the window probes
  uint32_t wnd_wait_edge;     // snd_una + usable window when parked
  tcp_sender* list_sender;    // the sender whose lists hold the stream
  TAILQ_ENTRY(tcp_stream) control_link;
  TAILQ_ENTRY(tcp_stream) send_link;
  TAILQ_ENTRY(tcp_stream) ack_link;
  TAILQ_ENTRY(tcp_stream) timer_link;  // a wheel slot or the timewait list
  TAILQ_ENTRY(tcp_stream) timeout_link;
  zsock_snd_queue* sndq;
  const uint8_t* d_haddr;  // next hop's MAC once resolved; points into a table that lives until shut-down
};

struct stream_recv_vars {
  uint32_t rcv_wnd;
  uint32_t irs;
  uint32_t snd_wl1;
  uint32_t snd_wl2;
  uint8_t dup_acks;
  uint32_t last_ack_seq;
  uint32_t ts_recent_wall;  // wall-clock ms at which ts_recent was taken
  uint32_t ts_recent;
  uint32_t ts_lastack_rcvd;
  uint32_t ts_last_ts_upd;
  uint32_t ts_tw_expire;
  uint32_t srtt;
  uint32_t mdev;
  uint32_t mdev_max;
  uint32_t rttvar;
  uint32_t rtt_seq;
  zsock_rcv_queue* rcvq;  // made at the first accepted payload
};

// A listening socket's bound address (network order, address 0 for any)
// and the streams that wait to be accepted.
struct stack_listener {
  uint32_t saddr;
  uint16_t sport;
  stream_queue* acceptq;
  stack_socket* socket;  // told of new connections (EPOLLIN), may be null
};

enum : int {
  USTK_SOCK_UNUSED = 0,
  USTK_SOCK_STREAM = 1,
  USTK_SOCK_LISTENER = 3,
  USTK_SOCK_EPOLL = 4,
};

// One entry of a core's socket table; entry i has id i.
struct stack_socket {
  int id;
  int type;
  uint32_t opts;
  sockaddr_in saddr;
  void* object;  // the stream, listener or epoll instance
  int epoll_id;
  uint32_t registered_events;
  uint32_t pending_events;
  uint64_t epoll_data;
  stack_socket* free_next;
};

// The TCP output of one port (interface -1: the global one). The TCP
// engine keeps its control, send and ACK lists here.
struct tcp_sender {
  int ifidx;
  tcp_stream_list control_list;   // through send_vars->control_link
  tcp_stream_list send_list;      // through send_vars->send_link
  tcp_stream_list ack_list;       // through send_vars->ack_link
  tcp_stream_list wnd_wait_list;  // through send_vars->send_link: parked at a shut window
  uint32_t control_list_cnt;
  uint32_t send_list_cnt;  // the streams the data writer walks (not the parked ones)
  uint32_t ack_list_cnt;
  uint32_t wnd_wait_cnt;
};

struct ustk_manager {
  rte_mempool* flow_pool;
  rte_mempool* rv_pool;
  rte_mempool* sv_pool;
  rte_hash* tcp_flow_table;
  stack_socket* smap;
  stack_socket* free_smap;  // FIFO: taken at the head, returned at the tail
  stack_socket** free_smap_tail;
  ephemeral_port_pool* ephemeral_ports;
  uint32_t next_stream_id;
  int flow_cnt;  // live streams
  thread_context* thread_ctx;
  ustk_epoll** epoll_map;
  int epoll_max_id;
  int epoll_min_id;
  uint32_t ts_last_event;
  rte_hash* listeners;
  stream_queue* connectq;
  stream_queue* sendq;
  stream_queue* ackq;
  stream_queue* closeq;
  stream_queue* resetq;
  stream_queue* destroyq;
  internal_stream_queue* closeq_int;
  internal_stream_queue* resetq_int;
  tcp_sender* senders[kUstkMaxSenders];  // 0: global; i + 1: port entry i
  int sender_cnt;                        // allocated entries of senders
  rto_hashstore* rto_store;
  uint32_t rto_list_cnt;          // streams on the retransmission wheel
  tcp_stream_list timewait_list;  // through send_vars->timer_link, by expiry
  uint32_t timewait_list_cnt;
  tcp_stream_list timeout_list;  // through send_vars->timeout_link, by last activity
  uint32_t timeout_list_cnt;
  uint64_t rto_check_cnt;
  uint64_t timewait_check_cnt;
  uint64_t timeout_check_cnt;
  // Challenge ACKs sent in the current second (loop time), per core.
  uint32_t challenge_ack_ts;
  uint32_t challenge_ack_cnt;
  // Send queues of destroyed streams, freed once the core's transmit pools
  // are idle.
  TAILQ_HEAD(, zsock_snd_queue) sndq_release_list;
  uint32_t sndq_release_cnt;
  uint64_t iss_key[2];  // the keyed initial sequence numbers, from getrandom()
  uint32_t cur_ts;      // loop time, ms
  int wakeup_flag;
  uint64_t loop_cnt;
  uint64_t process_cnt;
  uint64_t rx_poll_cnt;
  uint64_t epoll_wakeups;
  // Ethernet
  uint64_t eth_in;
  uint64_t eth_out;
  uint64_t no_mbuf;
  uint64_t unknown_l3_pkts;
  // IPv4
  uint64_t ipv4_out;
  uint64_t ipv4_in;
  uint64_t no_dmac;
  uint64_t invalid_ipv4_cksum;
  uint64_t invalid_ipv4_hdr;
  uint64_t unknown_l4_pkts;
  uint64_t ipv4_frag_drop;
  uint64_t arp_in;
  uint64_t arp_out;
  // TCP
  uint64_t tcp_in;
  uint64_t tcp_out;
  uint64_t xmit_queue_empty;
  uint64_t retransmits;
  uint64_t no_snd_seg;
  uint64_t invalid_tcp_hdr;
  uint64_t invalid_tcp_cksum;
  uint64_t invalid_tcp_seq;
  uint64_t full_peer_win;
  uint64_t invalid_payload_len;
  uint64_t invalid_tcp_opt;  // option walks stopped at a malformed option
  uint64_t challenge_acks;
  // Moves whenever an ACK or a stream's end frees send-queue space: a
  // writer refused for a full queue need not try again before it moves.
  uint64_t snd_space_freed;
  io_module_ops* io_module;
  uint8_t ready;                // 1 once the context is complete
  std::atomic<uint8_t> dp_cmd;  // pending data-plane command; 64: none
  void* dp_cmd_arg;
  uint8_t busy;  // busy time is being counted
  uint64_t busy_cycles;
  uint64_t idle_cycles;
  uint64_t last_tsc;
};

// Contexts by core; written at context creation and tear-down, read by the
// control thread and the management methods.
extern ustk_manager* g_ustk[kUstkMaxCores];
extern thread_context* g_pctx[kUstkMaxCores];
extern std::atomic<int> core_running[kUstkMaxCores];
// The core of the first context; it alone runs the ARP timer and polls the
// management service. -1 while no context exists.
extern std::atomic<int> master_core;

// The stack's settings that a caller may read and change.
struct ustk_conf {
  int num_cores;
  int max_concurrency;
  int max_num_buffers;
  int rcvbuf_size;
  int sndbuf_size;
  int tcp_timewait;  // ms
  int tcp_timeout;   // ms
};

struct ustk_init_params;

// Once, after the packet framework's environment and the DMA allocator.
// 0, or -1 after logging with nothing of the start-up left behind.
int ustk_init(const ustk_init_params* params);
// On the thread that will run the core's loop; null after logging. A core
// outside the configured set, one that has a context already, and a context
// beyond the configured number of cores are refused.
ustk_context* ustk_create_context(int cpu);
void ustk_destroy_context(ustk_context* mctx);
// After every context is destroyed.
void ustk_destroy();

int ustk_getconf(ustk_conf* conf);
// Takes the positive values only.
int ustk_setconf(const ustk_conf* conf);
// SIGINT handlers are only recorded (the application's own); others are
// installed.
sighandler_t ustk_register_signal(int sig, sighandler_t handler);
sighandler_t ustk_app_signal_handler();
int ustk_core_affinitize(int cpu);
// Starts the management service on `addr`: 0, or negative after logging.
int ustk_rpc_initialize(const char* addr);

// The loop time's source (ms, wrapping); null restores the wall clock.
// Tests drive timers with a clock of their own.
using ustk_loop_clock_fn = uint32_t (*)();
void ustk_set_loop_clock(ustk_loop_clock_fn clock);

// Runs cycle_num iterations of the core's loop; 1 when the core has live
// streams afterwards.
int wytcp_run_stack(ustk_context* mctx);
// Data-plane command 0: the calling core's busy share since the last
// sample, in hundredths of a percent, through `arg` (uint32_t*).
void dpcmd_cpu_usage(void* arg);
// Busy-time accounting at TSC `now` (tests give their own clock).
void ustk_busy_begin(ustk_manager* ustk, uint64_t now);
void ustk_busy_end(ustk_manager* ustk, uint64_t now);
// The busy share in hundredths of a percent; zeroes the counters.
uint32_t ustk_cpu_usage_sample(ustk_manager* ustk, uint64_t now);

// Deals hwq_num queues round-robin over num_cores cores and cuts the port
// range into power-of-two blocks (the whole range each with s_hash or
// vorun_hash) into CONFIG.layout, replacing an earlier layout. 0, or -1
// after logging (fewer queues than cores, no memory).
int ustk_hwq_and_tcp_port_assign();
void ustk_free_layout();
nic_q_tcp_layout* ustk_layout();
// Entries of the layout (0 without one).
int ustk_layout_count();

}  // namespace zelbo::tolm::network::ustk
