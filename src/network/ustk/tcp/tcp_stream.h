// TCP streams and the stream manager of a core: creation and destruction
// of streams, their initial sequence numbers, the events a stream raises to
// its socket's epoll, and a diagnostic dump. A stream and its two
// companion records come from the core's fixed-size pools and are touched
// only by the core's run-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

// Why a stream ended (close_reason).
enum : uint8_t {
  NOT_CLOSED = 0,
  CLOSE = 1,      // the local side ended it
  CLOSED = 2,     // our FIN was acknowledged in LAST_ACK
  CONN_FAIL = 3,  // retransmissions or SYN retries exhausted before ESTABLISHED
  CONN_LOST = 4,  // retransmissions exhausted after ESTABLISHED, no socket
  RESET = 5,      // a RST arrived
  NO_MEM = 6,     // no receive queue could be made
  DENIED = 7,     // the listener's accept queue was full
  TIMEDOUT = 8,   // idle timeout
};

inline constexpr int kTcpStateCount = 11;
inline constexpr int kTcpCloseReasonCount = 9;
extern const char* const state_str[kTcpStateCount];
extern const char* const close_reason_str[kTcpCloseReasonCount];

// A stream's state and close reason change on its core's thread while a
// blocking connect reads them from the application's: the reason is stored
// first and the state released after it, so that a reader that acquires a
// state also sees the reason that came with it.
inline void SetStreamState(tcp_stream* stream, uint8_t state) {
  __atomic_store_n(&stream->state, state, __ATOMIC_RELEASE);
}
void CloseStream(tcp_stream* stream, uint8_t state, uint8_t reason);
// The reader's side (application thread): the state first.
inline uint8_t LoadStreamState(const tcp_stream* stream) { return __atomic_load_n(&stream->state, __ATOMIC_ACQUIRE); }
inline uint8_t LoadCloseReason(const tcp_stream* stream) {
  return __atomic_load_n(&stream->close_reason, __ATOMIC_RELAXED);
}
// Runs `hook` in CloseStream between its two stores; null removes it.
void SetStreamCloseHookForTest(void (*hook)(const tcp_stream*));

// Sequence comparisons by signed 32-bit difference.
inline bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SeqGt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqGeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Default and derived segment sizes.
inline constexpr uint16_t kTcpDefaultMss = 1460;
inline constexpr uint16_t kTcpTimestampLen = 12;
inline constexpr uint16_t kTcpInitMaxSegLen = 1448;
inline constexpr uint16_t kTcpTsoMaxSegLen = 65407;
inline constexpr uint32_t kTcpInitRcvWnd = 14600;
inline constexpr uint32_t kTcpInitRto = 1000;

// A new stream in TCP_ST_LISTEN with its send queue, in the core's flow
// table and linked with `socket` both ways when one is given (addresses
// and ports in network order). Null after logging; the stream id counter
// stays advanced.
tcp_stream* CreateTCPStream(ustk_manager* ustk, stack_socket* socket, int type, uint32_t saddr, uint16_t sport,
                            uint32_t daddr, uint16_t dport);
// Releases the stream and its queues. A stream on one of the queues of the
// socket API's requests (connect, send, ACK, close, reset, and the close
// and reset queues of the run loop's own) only gets delay_free; the run
// loop destroys it when it takes it off the last of them. A stream
// waiting in its listener's accept queue is taken out of it first, so that
// accept never hands it out. The socket record is not touched.
void DestroyTCPStream(ustk_manager* ustk, tcp_stream* stream);
// The stream sits on a queue of the socket API's requests.
bool OnRequestQueue(const stream_send_vars* sv);

// Tell the owning socket's epoll, when the socket registered the event.
void RaiseReadEvent(ustk_manager* ustk, tcp_stream* stream);
void RaiseWriteEvent(ustk_manager* ustk, tcp_stream* stream);
void RaiseCloseEvent(ustk_manager* ustk, tcp_stream* stream);
void RaiseErrorEvent(ustk_manager* ustk, tcp_stream* stream);
// Ends the stream in `state` with `reason`: its socket learns it (the
// socket's close frees it), a stream without one goes now.
void EndStream(ustk_manager* ustk, tcp_stream* stream, uint8_t reason, uint8_t state = TCP_ST_CLOSED);

// Every field at level 2.
void DumpStream(ustk_manager* ustk, const tcp_stream* stream);

// The initial send sequence number of a four-tuple: a keyed hash of the
// tuple (RFC 6528) plus the microsecond clock `usec`.
uint32_t TCPInitialSequence(const ustk_manager* ustk, uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport,
                            uint64_t usec);
// SipHash-2-4 of `data` under the 128-bit `key`.
uint64_t ustk_siphash24(const uint64_t key[2], const void* data, size_t len);

}  // namespace zelbo::tolm::network::ustk
