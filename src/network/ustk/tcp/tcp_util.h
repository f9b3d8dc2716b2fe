// What both TCP directions share: the options of a received SYN and the
// timestamp of any segment, the TCP checksum over one buffer or over a
// header and a separate payload, the flag bits, and a stream's id as logs
// print it. No state of their own.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

// TCP header flag bits, and WACK_SEQ (not a header bit): the segment
// carries seq = snd_nxt - 1, a window probe.
enum : uint8_t {
  TCP_FLAG_FIN = 0x01,
  TCP_FLAG_SYN = 0x02,
  TCP_FLAG_RST = 0x04,
  TCP_FLAG_PSH = 0x08,
  TCP_FLAG_ACK = 0x10,
  WACK_SEQ = 0x80,
};

inline constexpr uint32_t kTcpHeaderLen = 20;
// NOP, NOP, timestamp on every segment; MSS, NOP, NOP, timestamp, NOP,
// window scale on a SYN.
inline constexpr uint32_t kTcpOptLen = 12;
// The smallest MSS taken from a peer: below it a segment has no room for
// data beside the timestamp option.
inline constexpr uint16_t kTcpMinPeerMss = 88;
// The largest window scale there is; a larger shift is taken as this one.
inline constexpr uint8_t kTcpMaxWscale = 14;
inline constexpr uint32_t kTcpSynOptLen = 20;

// "%u:%u" of a stream id: core, counter.
inline uint32_t StreamIdHi(const tcp_stream* s) { return s->id >> 24; }
inline uint32_t StreamIdLo(const tcp_stream* s) { return s->id & 0xFFFFFF; }

// Wall-clock milliseconds, 32 bits (the age of ts_recent).
uint32_t TCPWallClockMs();

// Reads the options of a SYN into the stream. The walk stops at kind 0, at
// a length byte below 2, at an option that does not fit or whose length is
// not its kind's, keeping what was read before: -1 then, else 0.
int ParseTCPOptions(tcp_stream* stream, uint32_t cur_ts, const uint8_t* opts, int len);
// 1 with TSval and TSecr (host order) when a whole timestamp option lies
// within the options, else 0.
int ParseTCPTimestamp(const tcp_stream* stream, uint32_t ts[2], const uint8_t* opts, int len);
// The checksum of a whole segment (addresses in network order): 0 over a
// correct segment; else the value to store into the zeroed field.
uint16_t TCPCalcChecksum(const void* buf, uint32_t len, uint32_t saddr, uint32_t daddr);
// The same over a header (even length) and a separate payload; a null
// payload or a length of 0 counts the header only.
uint16_t TCPCalcChecksumNew(const void* header, uint32_t header_len, const void* payload, uint32_t payload_len,
                            uint32_t saddr, uint32_t daddr);
// Diagnostic: the option bytes and what they say, to standard output.
void PrintTCPOptions(const uint8_t* opts, int len);

}  // namespace zelbo::tolm::network::ustk
