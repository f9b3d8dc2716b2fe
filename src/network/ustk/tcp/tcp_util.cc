#include "network/ustk/tcp/tcp_util.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zelbo::tolm::network::ustk {

namespace {

enum : uint8_t {
  TCP_OPT_END = 0,
  TCP_OPT_NOP = 1,
  TCP_OPT_MSS = 2,
  TCP_OPT_WSCALE = 3,
  TCP_OPT_SACK_PERMIT = 4,
  TCP_OPT_TIMESTAMP = 8,
};

// The length a known kind must have; 0 for kinds skipped by their length.
int KnownOptLen(uint8_t kind) {
  switch (kind) {
    case TCP_OPT_MSS:
      return 4;
    case TCP_OPT_WSCALE:
      return 3;
    case TCP_OPT_SACK_PERMIT:
      return 2;
    case TCP_OPT_TIMESTAMP:
      return 10;
    default:
      return 0;
  }
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Walks the options, calling fn(kind, option start, length) for each
// option other than NOP that fits. False when a malformed option ended the
// walk (kind 0 ends it well).
template <typename Fn>
bool WalkOptions(const uint8_t* opts, int len, Fn fn) {
  int i = 0;
  while (i < len) {
    const uint8_t kind = opts[i];
    if (kind == TCP_OPT_END) return true;
    if (kind == TCP_OPT_NOP) {
      ++i;
      continue;
    }
    if (i + 1 >= len) return false;
    const int optlen = opts[i + 1];
    if (optlen < 2 || i + optlen > len) return false;
    const int want = KnownOptLen(kind);
    if (want != 0 && optlen != want) return false;
    if (!fn(kind, opts + i, optlen)) return true;
    i += optlen;
  }
  return true;
}

uint32_t PseudoSum(uint32_t saddr, uint32_t daddr, uint32_t len) {
  // Words as they lie in memory (network order), like the segment's.
  uint32_t sum = (saddr & 0xFFFF) + (saddr >> 16) + (daddr & 0xFFFF) + (daddr >> 16);
  sum += htons(IPPROTO_TCP);
  sum += htons(static_cast<uint16_t>(len));
  return sum;
}

// The one's-complement sum of the bytes as 16-bit words in memory order,
// congruent to the framework's 16-bit loop (what Fold keeps) but taken 8
// bytes an add: a 4 KiB message's checksums were a fifth of a stack core's
// time with the 16-bit loop. Below 2^33.
uint64_t RawSum(const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  unsigned __int128 acc = 0;
  for (; len >= 32; p += 32, len -= 32) {
    uint64_t w[4];
    memcpy(w, p, sizeof(w));
    acc += w[0];
    acc += w[1];
    acc += w[2];
    acc += w[3];
  }
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    acc += w;
  }
  // The tail starts at an even offset: its bytes keep their word halves.
  uint64_t tail = 0;
  memcpy(&tail, p, len);
  acc += tail;
  uint64_t sum = static_cast<uint64_t>(acc) + static_cast<uint64_t>(acc >> 64);
  sum += sum < static_cast<uint64_t>(acc >> 64) ? 1 : 0;
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  return (sum & 0xFFFFFFFF) + (sum >> 32);
}

uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

}  // namespace

uint32_t TCPWallClockMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

int ParseTCPOptions(tcp_stream* stream, uint32_t cur_ts, const uint8_t* opts, int len) {
  stream_send_vars* sv = stream->send_vars;
  stream_recv_vars* rv = stream->recv_vars;
  const bool ok = WalkOptions(opts, len, [&](uint8_t kind, const uint8_t* o, int) {
    switch (kind) {
      case TCP_OPT_MSS:
        sv->mss = std::max(static_cast<uint16_t>(o[2] << 8 | o[3]), kTcpMinPeerMss);
        sv->eff_mss = static_cast<uint16_t>(sv->mss - kTcpOptLen);
        if (!sv->tso_on) sv->max_seg_len = sv->eff_mss;
        break;
      case TCP_OPT_WSCALE:
        sv->wscale_peer = std::min(o[2], kTcpMaxWscale);
        break;
      case TCP_OPT_SACK_PERMIT:
        stream->sack_permit = 1;
        break;
      case TCP_OPT_TIMESTAMP:
        stream->saw_timestamp = 1;
        rv->ts_recent = Be32(o + 2);
        rv->ts_last_ts_upd = cur_ts;
        rv->ts_recent_wall = TCPWallClockMs();
        break;
      default:
        break;
    }
    return true;
  });
  return ok ? 0 : -1;
}

int ParseTCPTimestamp(const tcp_stream*, uint32_t ts[2], const uint8_t* opts, int len) {
  int found = 0;
  WalkOptions(opts, len, [&](uint8_t kind, const uint8_t* o, int) {
    if (kind != TCP_OPT_TIMESTAMP) return true;
    ts[0] = Be32(o + 2);
    ts[1] = Be32(o + 6);
    found = 1;
    return false;
  });
  return found;
}

uint16_t TCPCalcChecksum(const void* buf, uint32_t len, uint32_t saddr, uint32_t daddr) {
  const uint64_t sum = static_cast<uint64_t>(PseudoSum(saddr, daddr, len)) + RawSum(buf, len);
  return Fold(sum);
}

uint16_t TCPCalcChecksumNew(const void* header, uint32_t header_len, const void* payload, uint32_t payload_len,
                            uint32_t saddr, uint32_t daddr) {
  if (payload == nullptr) payload_len = 0;
  uint64_t sum = static_cast<uint64_t>(PseudoSum(saddr, daddr, header_len + payload_len));
  sum += RawSum(header, header_len);
  if (payload_len != 0) sum += RawSum(payload, payload_len);
  return Fold(sum);
}

void PrintTCPOptions(const uint8_t* opts, int len) {
  for (int i = 0; i < len; ++i) printf("%u ", opts[i]);
  printf("\n");
  WalkOptions(opts, len, [](uint8_t kind, const uint8_t* o, int optlen) {
    printf("Option: %d", kind);
    printf(", length: %d", optlen);
    uint32_t w[2];
    switch (kind) {
      case TCP_OPT_MSS:
        printf(", MSS: %u", static_cast<unsigned>(o[2] << 8 | o[3]));
        break;
      case TCP_OPT_SACK_PERMIT:
        printf(", SACK permit");
        break;
      case TCP_OPT_TIMESTAMP:
        // The two words as they lie in the segment.
        __builtin_memcpy(w, o + 2, sizeof(w));
        printf(", TSval: %u, TSref: %u", w[0], w[1]);
        break;
      case TCP_OPT_WSCALE:
        printf(", Wscale: %u", o[2]);
        break;
      default:
        break;
    }
    printf("\n");
    return true;
  });
}

}  // namespace zelbo::tolm::network::ustk
