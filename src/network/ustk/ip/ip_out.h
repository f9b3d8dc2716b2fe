// IPv4 output: the route and next hop of a destination, and IPv4 headers
// for TCP streams (whose route and next-hop MAC are cached on the stream)
// and for packets without a stream. Headers carry DF, TTL 64, no options;
// checksums go to the port when it offers them.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

constexpr uint16_t kIpv4HeaderLen = 20;

// The output port id for `daddr` (from `saddr` when not 0), with the
// gateway and whether the route goes through it; -1 when none.
int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop);
// A frame for `payload_len` bytes after the IPv4 header, or null (no route,
// no next-hop MAC, no buffer). Addresses in network order.
rte_mbuf* IPOutputStandalone(ustk_manager* ustk, uint8_t protocol, uint16_t ip_id, uint32_t saddr, uint32_t daddr,
                             uint16_t payload_len, int queue);
// A frame for a TCP segment of `tcp_len` bytes of the stream, or null. An
// unknown next hop gets an ARP request and the segment is not sent now.
rte_mbuf* IPOutput(ustk_manager* ustk, tcp_stream* stream, uint16_t tcp_len, uint32_t cur_ts);

}  // namespace zelbo::tolm::network::ustk
