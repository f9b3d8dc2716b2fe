// A small RDMA data path for the transport's features: a context with
// workers, traffic domains, devices and a registered buffer area; endpoints
// whose channels are loopback queue-pair pairs of the fake verbs layer; and
// the core's part of sending, completion delivery, receive delivery and
// buffer return, with the hooks at the points where the core runs them. It
// installs the core rows the features call (endpoint and channel walks,
// counts, sends of the transport's own messages, pending lists, work-request
// pools, memory keys, statistics dumps, close and reset) and records what
// they were asked. The clock is driven by the test. One at a time per
// process; everything runs on the test's thread.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/load_balancer.h"
#include "network/transport/rndv.h"
#include "network/transport/testing/fake_core.h"
#include "network/transport/testing/fake_verbs.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport::test {

struct FakeLinkOptions {
  int workers = 2;
  int domains = 1;  // domain d: priority d, client service
  uint32_t io_depth = 4;
  uint8_t fc_enable = 1;
  int devices = 1;
  uint32_t transports = 1u << kQxTransportRc;
  int requests = 64;  // receive requests in each channel's pool
};

// The immediate data of the fake transports' sends: the message class in
// bits 0-3 and the receiving worker in bits 9-16.
inline uint32_t FakeImm(uint8_t kind, uint16_t worker) { return (kind & 0xfu) | (uint32_t{worker} << 9); }

class FakeLink {
 public:
  explicit FakeLink(const FakeLinkOptions& options = {});
  ~FakeLink();
  FakeLink(const FakeLink&) = delete;
  FakeLink& operator=(const FakeLink&) = delete;

  static FakeLink* current();
  // The rendezvous operations of the fake transports: the receiving worker
  // into the immediate data, the channel's pool, its queue pair.
  static qx_rndv_ops RndvOps(int transport);

  qx_ctx* ctx() { return core_.ctx(); }
  qx_worker* worker(int i) { return core_.worker(i); }
  FakeVerbs& verbs() { return verbs_; }

  // The clock, in microseconds; the context's copy follows at once.
  void SetNow(uint64_t us);
  void Advance(uint64_t us) { SetNow(now_ + us); }
  uint64_t now() const { return now_; }

  // An endpoint of the transport type with one channel per domain and no
  // peer; accepted ones have a listener.
  qx_ep* AddEp(int transport, bool accepted);
  // An opened and an accepted endpoint whose channels of each domain are
  // the two sides of a loopback pair.
  std::pair<qx_ep*, qx_ep*> AddPair(int transport = kQxTransportRc);
  FakeRdmaChannel* channel(qx_ep* ep, int domain = 0);
  qx_ep* peer(qx_ep* ep);

  // Registered memory for messages: a meta block, or data bytes.
  uint8_t* NewMeta();
  uint8_t* NewData(size_t len);
  // The send descriptor of a meta block.
  qx_wr* TxDesc(uint8_t* meta) { return reinterpret_cast<qx_wr*>(meta + ctx()->tx_desc_off); }

  // send_message_internal on `domain`'s channel of the endpoint: a flow-
  // control credit (when the context has the policy), the PRE_SEND hooks,
  // the post; a failed post gives the credit back. 0 or the code.
  int Send(qx_ep* ep, int worker, const std::vector<iovec>& pieces, uint16_t remote_sub_queue, int domain = 0,
           uint8_t kind = 0, void* user_ctx = nullptr);
  // Turns what arrived at the endpoint's queue pairs into received requests
  // in the receiving workers' event rings; the count.
  int Deliver(qx_ep* ep);
  // Completions of every queue pair, then the worker's pending list of the
  // domain: completed requests pass the PRE_SEND_DONE hooks, the rest are
  // delivered as send completions. The count delivered.
  int TxDone(int worker, int domain = 0);
  // The requests in the worker's event ring of the domain (as many as it
  // held at the start) pass PRE_RECV_DONE; the rest are delivered, then
  // POST_RECV_DONE. The count delivered.
  int RxDone(int worker, int domain = 0);
  // ReturnMem of a delivered request: the PRE_RETURN_MEM hooks, then (when
  // none handled it) the worker's and the endpoint's returned counts and
  // the pool, as the core and the RDMA transports do.
  void Return(qx_wr* wr);

  struct Received {
    qx_wr* wr;
    int worker;
    std::vector<uint8_t> header;  // the first piece
    std::vector<uint8_t> data;    // the request's data as delivered
  };
  std::vector<Received> TakeReceived();
  // Every arrival Deliver took, with the endpoint it arrived at.
  std::vector<std::pair<qx_ep*, FakeArrival>> TakeWire();
  struct SendDone {
    qx_wr* wr;
    int status;
  };
  std::vector<SendDone> TakeSendDone();
  uint32_t pending(int worker, int domain = 0) const;
  // Requests free in the channel's pool; returned twice fails the test.
  uint32_t pool_free(FakeRdmaChannel* ch) const;
  int pool_requeued(FakeRdmaChannel* ch) const;

  // Set by the test.
  int send_result = 0;       // the transport's own sends fail with this when not 0
  int keepalive_result = 0;  // the endpoints' keep-alive frames
  // Recorded.
  std::vector<uint64_t> closed;
  std::vector<uint64_t> reset;
  std::vector<uint64_t> keepalives;
  std::vector<uint64_t> secondary_created;
  std::vector<uint64_t> secondary_destroyed;
  int worker_dumps = 0;
  int global_dumps = 0;
  std::vector<int> reports;  // the report callback's values
  static void Report(int event, void* arg);

 private:
  struct Pool {
    std::deque<qx_wr*> free;
    std::set<qx_wr*> out;
    int requeued = 0;
  };
  struct Channel {
    FakeRdmaChannel ch;
    Pool pool;
  };
  struct Ep {
    qx_ep ep;
    int listener = 0;
    Ep* peer = nullptr;
    std::vector<std::unique_ptr<Channel>> channels;
    uint64_t counts[kQxMaxDomains][kQxMaxWorkers][4] = {};
  };
  friend struct FakeLinkRows;

  static bool ReadClock(uint64_t* us);
  Ep* Find(qx_ep* ep);
  Channel* Find(qx_channel* ch);
  Ep* NewEp(int transport, bool accepted);
  int Post(qx_wr* desc, const std::vector<iovec>& pieces, uint16_t remote_sub_queue, uint8_t kind);
  void PollCompletions();

  // Constructed first: the clock the core reads at start.
  struct ClockSource {
    ClockSource();
    ~ClockSource();
  } clock_source_;
  FakeVerbs verbs_;
  FakeCore core_;
  FakeLinkOptions options_;
  uint64_t now_ = 0;
  qx_mr buf_area_{};
  void* buf_mem_ = nullptr;
  std::vector<uint8_t*> blocks_;  // memory to free
  uint8_t* app_ = nullptr;
  size_t app_used_ = 0;
  std::vector<std::unique_ptr<Ep>> eps_;
  std::deque<qx_wr*> pending_[kQxMaxWorkers][kQxMaxDomains];
  std::vector<Received> received_;
  std::vector<std::pair<qx_ep*, FakeArrival>> wire_;
  std::vector<SendDone> send_done_;
  qx_lb_ops lb_{};
};

}  // namespace zelbo::tolm::network::transport::test
