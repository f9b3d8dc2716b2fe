// TCP input: the checks of a received segment, the resets to segments
// without a stream, passive opens, the state machine, acknowledgement
// processing (window record, duplicate ACKs and fast retransmit, RTT,
// congestion window, release of acknowledged data) and payload delivery
// into the zero-copy receive queue. Run-loop thread only; never blocks.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

struct rte_mbuf;
struct rte_ipv4_hdr;

namespace zelbo::tolm::network::ustk {

// The cwnd a passive stream starts with; the management interface changes it.
extern uint8_t tcp_init_cwnd;
// Challenge ACKs a core sends per second at most.
inline constexpr uint32_t kChallengeAckLimit = 100;
// Lines a second, over all cores, about SYNs on synchronised streams.
inline constexpr uint32_t kWeirdSynLines = 10;
// PAWS: a ts_recent older than this (ms) no longer rejects segments.
inline constexpr uint32_t kPawsIdleMs = 2073600000;

// One TCP segment of `ip_len` bytes behind the IPv4 header. Always 0.
int ProcessTCPPacket(ustk_manager* ustk, uint32_t cur_ts, int ifidx, rte_mbuf* pkt, const rte_ipv4_hdr* iph,
                     int ip_len);
// The acknowledgement of a segment from ESTABLISHED on, with its window
// (as received) taken only when the segment is no older than the one that
// last set it.
void ProcessACK(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts, uint8_t flags, uint32_t seq, uint32_t ack_seq,
                uint16_t window, int payload_len);
// 1 when rcv_nxt advanced, 0 when not, -1 when no receive queue could be made.
int ProcessTCPPayload(ustk_manager* ustk, tcp_stream* stream, uint8_t* payload, uint32_t seq, int payload_len);

}  // namespace zelbo::tolm::network::ustk
