// The poller scheduler: which poller each I/O worker runs next.
//
// PollCompletion asks the context's policy for the worker's next poller with
// index 0, 1, ... and runs each through qx_sched_run_poller until the policy
// answers null. Every worker holds one poller set per enabled transport and
// rotates through it with a per-call limit; one timer token lets exactly one
// worker at a time run the low-precision timers; under RC the receive
// completion queues of a domain are lent to one worker per call. The mixed
// policies rotate through an active list that each worker rebuilds itself
// after the load balancer switches a transport's pollers on or off.
//
// next_poller, the token and RX-queue handling and the after-poller hooks
// run on the polling worker, several workers at once; init and destroy run
// under the exclusive side of the control lock while no worker polls.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

inline constexpr int kQxSchedPolicyTypes = 7;
inline constexpr int kQxRxCqSlotMax = 16;
inline constexpr uint32_t kQxRdmaSeqLimit = 6;
inline constexpr uint32_t kQxKovuSeqLimit = 3;
inline constexpr uint32_t kQxPosixSeqLimit = 2;

// Positions of the pollers in an RDMA set, in rotation order.
enum QxRdmaPoller : int {
  kQxPollerRefill = 0,
  kQxPollerPollTxCq,
  kQxPollerTxDone,
  kQxPollerPollRxCq,
  kQxPollerRxDone,
  kQxPollerTimer,
  kQxRdmaPollers,
};

struct qx_rx_cq_slot {
  uint32_t count = 0;
  qx_cq* cqs[kQxRxCqSlotMax] = {};
};

// The refill poller's argument: per domain the channels waiting for receive
// buffers.
struct qx_refill_ctx {
  qx_ring* rings[kQxMaxDomains] = {};
  std::atomic<uint32_t> detached{0};
  qx_poller_op slowpath = nullptr;
  uint8_t flags = 0;
};

struct qx_poller_set {
  static constexpr uint16_t kActive = 1u << 0;

  uint16_t cursor = 0;
  std::atomic<uint16_t> flags{0};  // switched by the load balancer's thread
  uint16_t poller_num = 0;
  qx_poller* pollers = nullptr;
  // RDMA sets only.
  qx_rx_cq_slot rx_slots[kQxMaxDomains];
  qx_ring* tx_rings[kQxMaxDomains] = {};
  qx_refill_ctx* refill = nullptr;
};

struct qx_sched_worker;
using qx_sched_reload_fn = void (*)(qx_ctx* ctx, qx_worker* worker);

struct qx_sched_worker {
  qx_poller** active = nullptr;
  uint32_t active_num = 0;
  uint32_t active_cap = 0;
  uint32_t cursor = 0;
  std::atomic<uint32_t> reload_requested{0};
  std::atomic<uint32_t> reload_applied{0};
  qx_sched_reload_fn reload = nullptr;
  QxSpinFlag lock;            // orders reloads when reload_locked; guards no member
  uint8_t reload_locked = 0;  // 0: the reload runs on the worker without the lock
  qx_poller_set* sets[kQxMaxTransports] = {};
};

struct qx_sched_cq_list {
  int device = 0;
  uint32_t count = 0;
  qx_cq** cqs = nullptr;
};

struct qx_sched_rdma_ctx {
  uint32_t dev_num = 0;
  uint32_t seq_limit = kQxRdmaSeqLimit;
  qx_sched_cq_list* tx_cqs = nullptr;     // per device
  qx_sched_cq_list* rx_cqs = nullptr;     // per device (RC)
  qx_ring* rx_rings[kQxMaxDomains] = {};  // RC: a domain's receive queues not lent out
};

struct qx_sched_tcp_ctx {
  uint32_t dev_num = 0;
  uint32_t seq_limit = 0;
};

struct qx_sched_ctx {
  qx_ring* timer_ring = nullptr;  // holds the timer token (the context's clock)
  qx_sched_rdma_ctx* rc = nullptr;
  qx_sched_rdma_ctx* xrc = nullptr;
  qx_sched_tcp_ctx* kovu = nullptr;
  qx_sched_tcp_ctx* posix = nullptr;
};

using qx_next_poller_fn = qx_poller* (*)(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);

// A policy: its type and 14 operations; an absent one is null and its
// callers skip it. The TCP policies attach nothing; the XRC ones have no
// reattach_refill (an XRC channel's receive side stays with its worker).
struct qx_sched_policy {
  uint64_t type;
  qx_next_poller_fn next_poller;
  int (*attach_txq)(qx_ctx*, qx_channel*);
  int (*detach_txq)(qx_ctx*, qx_channel*);
  int (*reattach_txq)(qx_ctx*, qx_worker*);
  int (*attach_rxq)(qx_ctx*, qx_channel*);
  int (*detach_rxq)(qx_ctx*, qx_channel*);
  int (*attach_refill)(qx_ctx*, qx_channel*);
  int (*detach_refill)(qx_ctx*, qx_channel*);
  int (*reattach_refill)(qx_ctx*, qx_worker*);
  int (*query_poller_stats)(qx_ctx*, qx_worker*, char*, int);
  void (*enable_pollers)(qx_ctx*, int transport);
  void (*disable_pollers)(qx_ctx*, int transport);
  int (*init)(qx_ctx*);
  void (*destroy)(qx_ctx*);
};

// The policy type for the enabled transports (bit per transport type), or
// -1723 for RC with XRC.
int qx_sched_policy_type(uint32_t enabled_transports);
// The policy record of type 0..6; null (logged) otherwise.
const qx_sched_policy* get_sched_policy(int type);

inline constexpr int kQxErrAttach = -1733;     // no matching queue, no eligible worker, a full ring
inline constexpr int kQxErrQueryInfo = -1735;  // the worker-affinity query failed

// Queue and refill attachment of RDMA channels, under the exclusive side
// of the control lock. Each answers 0 or a code; a failure leaves the
// channel as far as it got. The least loaded candidate is the first with
// the strictly smallest count.
//
// attach_txq (both families): the channel's TX queue is the least attached
// one of its device, transport and domain; a queue without a worker goes to
// the ring of the initialised worker of the domain with the fewest queues,
// and stays there.
int qx_sched_attach_xrc_txq_by_average(qx_ctx* ctx, qx_channel* channel);
int qx_sched_attach_rc_distributed_txq_by_average(qx_ctx* ctx, qx_channel* channel);
int qx_sched_detach_txq(qx_ctx* ctx, qx_channel* channel);
// XRC: the first receive queue of the device in the slot of the worker the
// transport names for the channel. RC: the least attached queue of the
// device; RC receive queues are lent to the workers in turn.
int qx_sched_attach_xrc_rxq(qx_ctx* ctx, qx_channel* channel);
int qx_sched_attach_rc_distributed_rxq_by_average(qx_ctx* ctx, qx_channel* channel);
int qx_sched_detach_rxq(qx_ctx* ctx, qx_channel* channel);
// XRC: the refill ring of the channel's worker. RC: the initialised worker
// of the domain with the fewest channels to refill.
int qx_sched_attach_xrc_refill(qx_ctx* ctx, qx_channel* channel);
int qx_sched_attach_rc_distributed_refill_by_average(qx_ctx* ctx, qx_channel* channel);
// Lazy: the channel is marked detached and the refill poller drops it when
// it meets it.
int qx_sched_detach_refill(qx_ctx* ctx, qx_channel* channel);
// A leaving worker (its initialised flag already clear): its TX queues go,
// one at a time, to the least loaded remaining worker of each domain; a
// queue no worker takes is left out of every ring and unmarked, so that
// the next channel attached to it places it again. Always 0.
int qx_sched_reattach_xrc_txq(qx_ctx* ctx, qx_worker* worker);
int qx_sched_reattach_rc_distributed_txq(qx_ctx* ctx, qx_worker* worker);
// RC: the leaving worker's refill channels, detached ones dropped, are
// attached again by average; -1733 at the first that fails (the rest stay
// in the ring). XRC channels stay with their worker.
int qx_sched_reattach_rc_distributed_refill(qx_ctx* ctx, qx_worker* worker);

// The policies' next_poller operations, by type: 0 XRC, 1 RC, 2 user-space
// TCP, 3 kernel TCP, 4 XRC with TCP, 5 RC with TCP, 6 both TCP transports.
qx_poller* qx_sched_xrc_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);
qx_poller* qx_sched_rc_distributed_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);
qx_poller* qx_sched_kovu_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);
qx_poller* qx_sched_posix_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);
qx_poller* qx_sched_xrc_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);
qx_poller* qx_sched_rc_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);
qx_poller* qx_sched_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index);

int qx_sched_init(qx_ctx* ctx);
void qx_sched_destroy(qx_ctx* ctx);
void qx_sched_enable_pollers(qx_ctx* ctx, int transport);
void qx_sched_disable_pollers(qx_ctx* ctx, int transport);
// The measured pollers of a worker as text; 0 when measurement is off.
int qx_sched_query_poller_stats(qx_ctx* ctx, qx_worker* worker, char* buffer, int length);
void qx_sched_reload_poller(qx_ctx* ctx, qx_worker* worker);

// One step of PollCompletion: the PRE_POLL hooks, the poller, the POST_POLL
// hooks and, while measurement is on, the poller's time statistics. Returns
// the poller's work.
int qx_sched_run_poller(qx_ctx* ctx, qx_worker* worker, qx_poller* poller, int domain_id, int budget);
// Adds one call of `ns` nanoseconds to the poller's total, calls, maximum and
// to exactly one bucket: (50,100], (100,200], (200,1000], (1000,10000] or
// above 10000; calls of 50 ns or less raise none.
void qx_sched_account_poller_time(qx_poller* poller, uint64_t ns);

// The after-poller hooks (POST_POLL, priorities 0 and 1).
int qx_sched_after_poller_fn(void* ctx, void* worker, void* poller, void* domain_id, void*);
int qx_sched_rc_distributed_after_poller_fn(void* ctx, void* worker, void* poller, void* domain_id, void*);

}  // namespace zelbo::tolm::network::transport
