// Input of received frames on a stack core: untagged Ethernet II with IPv4
// or ARP. IPv4 headers are checked (length, checksum, fragments, the
// receiving port's address) before ICMP and TCP see the payload; what is
// dropped is counted on the core.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

// `ifidx`: the receiving port's entry in CONFIG.eths.
void ProcessPacket(ustk_manager* ustk, int ifidx, uint32_t cur_ts, rte_mbuf* pkt);
// `len`: the frame's length after the Ethernet header.
void ProcessIPv4Packet(ustk_manager* ustk, uint32_t cur_ts, int ifidx, rte_mbuf* pkt, uint32_t len);

}  // namespace zelbo::tolm::network::ustk
