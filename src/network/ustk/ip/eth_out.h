// Outgoing Ethernet frames: a transmit buffer of the core's table for (port,
// queue) with the Ethernet header written; the caller writes the payload 14
// bytes after the frame start.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

constexpr uint16_t kEthHeaderLen = 14;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArpFrame = 0x0806;

// Null when `ifindex` (DPDK port id) is negative or no buffer is left
// (counted in no_mbuf).
rte_mbuf* EthernetOutput(ustk_manager* ustk, uint16_t h_proto, int ifindex, int queue, const uint8_t* dst_haddr,
                         uint16_t payload_len);

}  // namespace zelbo::tolm::network::ustk
