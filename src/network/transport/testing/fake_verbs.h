// A stand-in for the RDMA side of the transport: operation tables for the
// RC and XRC types (completion queues, the worker-affinity and resource
// queries) and loopback queue-pair pairs on the software verbs device
// (testing/softverbs) that carry sends with immediate data and chained RDMA
// READs between registered regions, with completions per queue pair, and
// post failures, lost sends, failed READs and queue-pair states set by the
// test. The transport reaches a pair through ibv_post_send on the queue
// pair it hands out, which records what was posted and passes it on to the
// device. One at a time per process (it runs the software device).
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport::softverbs {
class SoftVerbs;
}

namespace zelbo::tolm::network::transport::test {

class FakeQp;

// An RDMA channel of the fake transports: the channel record and what the
// queries answer for it.
struct FakeRdmaChannel : qx_channel {
  uint16_t worker = 0;        // query 0: the worker it belongs to
  int affinity_result = 0;    // query 0 fails with this when not 0
  uint64_t rx_left = 1;       // RC query 2: receive resources left
  bool dump_at_once = false;  // query 5 clears the flag
  FakeQp* qp = nullptr;
};

// What a completion queue of the fake queue pairs holds.
struct FakeCompletion {
  uint64_t wr_id = 0;
  ibv_wc_status status = IBV_WC_SUCCESS;
  ibv_wc_opcode opcode = IBV_WC_SEND;
};

// A message as the peer's queue pair received it: the gathered bytes of a
// send and its immediate data.
struct FakeArrival {
  std::vector<uint8_t> bytes;
  uint32_t first_len = 0;  // bytes of the first gathered piece
  uint32_t imm = 0;        // host order
};

// One side of a loopback pair: a queue pair of the software device with
// completion queues of its own and receives always posted. Posted sends
// arrive at the peer at once; posted RDMA READs copy from the peer's
// registered memory at once. Signalled requests and failures complete into
// this side's queue.
class FakeQp {
 public:
  FakeQp() = default;
  ~FakeQp();
  FakeQp(const FakeQp&) = delete;
  FakeQp& operator=(const FakeQp&) = delete;
  ibv_qp* qp() { return &qp_; }
  FakeQp* peer() const { return peer_; }
  // Posts fail with this errno (0: they work).
  void FailPosts(int err) { fail_errno_ = err; }
  // READs, or sends, complete with this status.
  void FailReads(ibv_wc_status status) { read_status_ = status; }
  void FailSends(ibv_wc_status status) { send_status_ = status; }
  void SetState(int state) { state_.store(state); }
  int state() const { return state_.load(); }

  std::vector<FakeCompletion> TakeCompletions();
  std::vector<FakeArrival> TakeArrivals();
  // Requests posted (each of a chain), by opcode.
  int posted(ibv_wr_opcode op) const;
  // The wr_id of every signalled request posted, in order.
  std::vector<uint64_t> signalled() const;
  // For every chain of READs posted: its length and the 1-based positions
  // of the signalled ones.
  struct ReadChain {
    int length = 0;
    std::vector<int> signalled;
  };
  std::vector<ReadChain> read_chains() const;

 private:
  friend class FakeVerbs;
  static constexpr int kRecvs = 64;
  static constexpr uint32_t kRecvSize = 32 * 1024;
  static int PostSend(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad);
  // Takes the device's completions of this side's sends.
  void DrainSends();
  // Takes the receives that sends of the peer completed, as arrivals
  // (first pieces' lengths in order), and posts the receives again.
  void CollectArrivals(const std::vector<uint32_t>& first_lens);
  void PostRecv(int index);

  ibv_qp qp_{};  // what the transport posts to
  ibv_qp* real_ = nullptr;
  ibv_cq* send_cq_ = nullptr;
  ibv_cq* recv_cq_ = nullptr;
  std::vector<uint8_t> recv_mem_;
  ibv_mr* recv_mr_ = nullptr;
  std::mutex recv_mu_;
  FakeQp* peer_ = nullptr;
  int fail_errno_ = 0;
  ibv_wc_status read_status_ = IBV_WC_SUCCESS;
  ibv_wc_status send_status_ = IBV_WC_SUCCESS;
  std::atomic<int> state_{IBV_QPS_RTS};
  mutable std::mutex mu_;
  std::deque<FakeCompletion> completions_;
  std::deque<FakeArrival> arrivals_;
  std::map<int, int> posted_;
  std::vector<uint64_t> signalled_;
  std::vector<ReadChain> read_chains_;
};

class FakeVerbs {
 public:
  FakeVerbs();
  ~FakeVerbs();
  FakeVerbs(const FakeVerbs&) = delete;
  FakeVerbs& operator=(const FakeVerbs&) = delete;

  static FakeVerbs* current();
  // The RC (0) or XRC (1) table.
  static const qx_transport_ops* Table(int type);
  // Puts both tables into the transport list of the real core.
  void InstallTables();

  // XRC query 2: resources left for (worker, domain, device); 1 unless set.
  void SetXrcLeft(int worker, int domain, int device, uint64_t left);
  // Query calls made, by command.
  int queries(int what) const;
  int live_cqs() const { return live_cqs_.load(); }

  // Registers [addr, addr + len) with the device and answers its local and
  // remote key (they are equal).
  uint32_t Register(const void* addr, uint64_t len);
  // The key of the region covering the range (local and remote are equal),
  // or 0.
  uint32_t KeyOf(uint64_t addr, uint64_t len) const;
  // The region memory of a key covering the range, or null.
  uint8_t* Resolve(uint32_t key, uint64_t addr, uint64_t len) const;

  // A connected pair of queue pairs.
  std::pair<FakeQp*, FakeQp*> NewPair();

 private:
  struct Region {
    uint64_t addr;
    uint64_t len;
    uint32_t key;
  };
  friend struct FakeVerbsOps;

  std::unique_ptr<softverbs::SoftVerbs> soft_;
  ibv_context* device_ = nullptr;
  ibv_pd* pd_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Region> regions_;
  std::vector<ibv_mr*> mrs_;
  std::map<uint64_t, uint64_t> xrc_left_;
  std::atomic<int> queries_[8] = {};
  std::atomic<int> live_cqs_{0};
  std::vector<std::unique_ptr<FakeQp>> qps_;
  ibv_context context_{};
};

}  // namespace zelbo::tolm::network::transport::test
