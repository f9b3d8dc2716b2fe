// ICMP: echo requests to the stack's addresses are answered from the
// address pinged; other messages are logged.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

struct rte_mbuf;
struct rte_ipv4_hdr;
struct rte_icmp_hdr;

namespace zelbo::tolm::network::ustk {

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpUnreachable = 3;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;

// `ip_len`: the IPv4 payload length. Returns 1.
int ProcessICMPPacket(ustk_manager* ustk, rte_mbuf* pkt, const rte_ipv4_hdr* iph, uint16_t ip_len);
// Sends an echo request (addresses in network order).
void RequestICMP(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t icmp_id, uint16_t icmp_seq,
                 const uint8_t* data, uint16_t len);
void DumpICMPPacket(const rte_icmp_hdr* icmph, uint32_t saddr, uint32_t daddr);

}  // namespace zelbo::tolm::network::ustk
