// The far end of a ring port: the test owns the rings the port receives
// from and sends into, so it hands the stack frames and reads every frame
// the stack sends, queue by queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/ustk/testing/frames.h"

struct rte_mempool;
struct rte_ring;

namespace zelbo::tolm::network::ustk::test {

class RingPeer {
 public:
  RingPeer() = default;
  RingPeer(const RingPeer&) = delete;
  RingPeer& operator=(const RingPeer&) = delete;

  // Creates the port `name` with `queues` queues and the MAC
  // 02:00:00:00:00:<mac_last_byte>; its port id, or -1.
  int Create(const std::string& name, unsigned queues = 1, uint8_t mac_last_byte = 1, unsigned ring_size = 1024);
  int port() const { return port_; }
  const Mac& mac() const { return mac_; }

  // Queues `frame` for the stack's receive on `queue`, with the receive
  // offload flags `ol_flags`; false when the ring or the pool is full.
  bool Send(const Bytes& frame, uint16_t queue = 0, uint64_t ol_flags = 0);
  // Frames come from `pool` from now on (null: the peer's own). Payload the
  // stack keeps by reference must lie in one of the stack's packet pools.
  void UsePool(rte_mempool* pool) { send_pool_ = pool; }
  // Takes what the stack sent on `queue` since the last call; a frame that
  // does not fit its buffer fails the test.
  std::vector<Bytes> Receive(uint16_t queue = 0);

 private:
  int port_ = -1;
  Mac mac_{};
  rte_mempool* pool_ = nullptr;
  rte_mempool* send_pool_ = nullptr;
  std::vector<rte_ring*> to_stack_;
  std::vector<rte_ring*> from_stack_;
};

}  // namespace zelbo::tolm::network::ustk::test
