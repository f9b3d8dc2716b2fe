// TCP output: the control, ACK and send lists of the per-port senders,
// drained once per run-loop iteration, and the segments built for them.
// Data leaves zero-copy from the stream's send queue behind a freshly built
// header. Nothing is sent from the input path except the resets to
// segments without a stream (SendTCPPacketStandalone) and challenge ACKs.
// Run-loop thread only.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

// EnqueueACK requests.
enum : int {
  ACK_EACH = 0,    // one more ACK is owed
  ACK_ONCE = 1,    // at least one ACK is owed
  ACK_WINDOW = 2,  // a window probe is owed
};

// Results of TransmitStreamData.
inline constexpr int kTransmitBacklog = -1;     // data still waits in the send queue's backlog
inline constexpr int kTransmitWindowFull = -2;  // the stream's window is full
inline constexpr int kTransmitStop = -3;        // a send failed

// The sender whose lists the stream goes on.
tcp_sender* GetSender(ustk_manager* ustk, const tcp_stream* stream);

// Each does nothing for a stream that is on the list already.
void AddtoControlList(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts);
void AddtoSendList(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts);
void EnqueueACK(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts, int request);
// A stream parked at a shut window goes back on the send list.
void WakeFromWindowWait(ustk_manager* ustk, tcp_stream* stream);
// After an ACK: a parked stream goes back when the usable window's edge
// moved past where it was at parking, else keeps a timer running.
void WindowWaitAfterAck(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts);

// Drain one list, looking only at the streams on it at entry and at most
// `thresh` of them; the number of streams taken.
int WriteTCPControlList(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh);
int WriteTCPACKList(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh);
int WriteTCPDataList(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh);

// Data segments of one stream: the number sent, kTransmitBacklog,
// kTransmitWindowFull or kTransmitStop.
int TransmitStreamData(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts);
// One segment of the stream with `flags` and an optional payload buffer
// chained behind the header (its reference passes to the packet): the
// sequence space used, -1 when the payload exceeds the MSS, -2 without a
// packet buffer (the payload reference is then still the caller's).
int SendTCPPacket(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts, uint8_t flags, rte_mbuf* payload,
                  uint16_t payload_len);
// A segment without a stream, addresses and ports in network order:
// payload length plus 1 for SYN or FIN, or -1.
int SendTCPPacketStandalone(ustk_manager* ustk, uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport,
                            uint32_t seq, uint32_t ack_seq, uint16_t window, uint8_t flags, const uint8_t* payload,
                            uint16_t payload_len, uint32_t tsval, uint32_t tsecr);
// Diagnostic: the streams on the sender's control list, at level 0.
void DumpControlList(ustk_manager* ustk, tcp_sender* sender);

}  // namespace zelbo::tolm::network::ustk
