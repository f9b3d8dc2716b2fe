#include "network/ustk/testing/ring_peer.h"

#include <gtest/gtest.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <rte_ring.h>

#include <cstring>

#include "network/ustk/testing/ring_port.h"

namespace zelbo::tolm::network::ustk::test {

int RingPeer::Create(const std::string& name, unsigned queues, uint8_t mac_last_byte, unsigned ring_size) {
  pool_ = rte_pktmbuf_pool_create((name + "_peer").c_str(), 2047, 0, 0, RTE_MBUF_DEFAULT_BUF_SIZE, SOCKET_ID_ANY);
  if (pool_ == nullptr) return -1;
  for (unsigned q = 0; q < queues; ++q) {
    const std::string n = name + "_" + std::to_string(q);
    rte_ring* in = rte_ring_create((n + "i").c_str(), ring_size, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    rte_ring* out = rte_ring_create((n + "o").c_str(), ring_size, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (in == nullptr || out == nullptr) return -1;
    to_stack_.push_back(in);
    from_stack_.push_back(out);
  }
  port_ = rte_eth_from_rings(name.c_str(), to_stack_.data(), queues, from_stack_.data(), queues, SOCKET_ID_ANY);
  if (port_ < 0 || !SetRingMac(port_, mac_last_byte)) return port_ = -1;
  mac_ = RingMac(mac_last_byte);
  return port_;
}

bool RingPeer::Send(const Bytes& frame, uint16_t queue, uint64_t ol_flags) {
  rte_mbuf* m = rte_pktmbuf_alloc(send_pool_ != nullptr ? send_pool_ : pool_);
  if (m == nullptr) return false;
  char* data = rte_pktmbuf_append(m, static_cast<uint16_t>(frame.size()));
  if (data == nullptr) {
    rte_pktmbuf_free(m);
    return false;
  }
  memcpy(data, frame.data(), frame.size());
  m->ol_flags = ol_flags;
  if (rte_ring_enqueue(to_stack_.at(queue), m) != 0) {
    rte_pktmbuf_free(m);
    return false;
  }
  return true;
}

std::vector<Bytes> RingPeer::Receive(uint16_t queue) {
  std::vector<Bytes> frames;
  void* obj = nullptr;
  while (rte_ring_dequeue(from_stack_.at(queue), &obj) == 0) {
    auto* m = static_cast<rte_mbuf*>(obj);
    // A frame longer than its buffer was written past the buffer's end.
    for (const rte_mbuf* seg = m; seg != nullptr; seg = seg->next) {
      if (seg->data_off + seg->data_len > seg->buf_len) ADD_FAILURE() << "frame beyond its buffer";
    }
    Bytes frame(rte_pktmbuf_pkt_len(m));
    const void* data = rte_pktmbuf_read(m, 0, static_cast<uint32_t>(frame.size()), frame.data());
    if (data != frame.data()) memcpy(frame.data(), data, frame.size());
    frames.push_back(std::move(frame));
    rte_pktmbuf_free(m);
  }
  return frames;
}

}  // namespace zelbo::tolm::network::ustk::test
