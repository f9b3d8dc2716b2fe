// Frames a test peer sends to the stack and the parts of what the stack
// sends back: Ethernet, IPv4, ICMP echo and ARP, written and read byte by
// byte (network order), independent of the stack's own header code.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelbo::tolm::network::ustk::test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kTypeArp = 0x0806;

// 02:00:00:00:00:<last>, as the ring ports get.
inline Mac RingMac(uint8_t last) { return {0x02, 0, 0, 0, 0, last}; }
// Network order.
inline uint32_t Ip(const char* text) { return inet_addr(text); }
// Takes the address in network order, as Ip() returns it.
inline std::string IpText(uint32_t addr) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

// High byte first: 0x0806 is stored as 08 06. The buffer must already reach at + 2, because
// nothing here grows it.
inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// Copies the bytes as they lie in memory. The address is already in network order, so a swap here
// would reverse it on a little-endian host.
inline void PutAddr(Bytes& b, size_t at, uint32_t addr) {
  const auto* p = reinterpret_cast<const uint8_t*>(&addr);
  for (int i = 0; i < 4; ++i) b[at + i] = p[i];
}
inline uint32_t GetAddr(const Bytes& b, size_t at) {
  uint32_t addr = 0;
  auto* p = reinterpret_cast<uint8_t*>(&addr);
  for (int i = 0; i < 4; ++i) p[i] = b[at + i];
  return addr;
}

// RFC 1071 over b[at, at + len): 0 over a block holding its own checksum.
inline uint16_t InternetChecksum(const Bytes& b, size_t at, size_t len) {
  // The sum is taken over big-endian words, and an odd last byte counts as the high half of a
  // word. Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402, so the result is 0xFBFD.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += Get16(b, at + i);
  if (len % 2 != 0) sum += static_cast<uint32_t>(b[at + len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Adds neither padding nor a frame check sequence, so a short payload yields a frame below 60
// bytes.
inline Bytes EthernetFrame(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload) {
  Bytes f(14);
  for (int i = 0; i < 6; ++i) {
    f[i] = dst[i];
    f[6 + i] = src[i];
  }
  Put16(f, 12, type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The defaults make a well-formed ICMP packet with the don't-fragment flag set. The other settings
// let a test build headers that contradict the real packet.
struct Ipv4Fields {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t protocol = 1;
  uint8_t ihl = 5;         // header length in 32-bit words; options are zero
  uint16_t frag = 0x4000;  // flags and offset
  int total_length = -1;   // -1: header and payload
  bool bad_checksum = false;
  uint16_t id = 0;
};

inline Bytes Ipv4Packet(const Ipv4Fields& f, const Bytes& payload) {
  // An ihl below 5 is still written into the first byte, but 20 bytes are laid out so that the
  // fixed fields fit: ihl 4 gives 0x44 and a 20-byte header.
  const size_t header = f.ihl >= 5 ? f.ihl * 4u : 20u;
  Bytes p(header, 0);
  p[0] = static_cast<uint8_t>(0x40 | f.ihl);
  Put16(p, 2, static_cast<uint16_t>(f.total_length >= 0 ? f.total_length : static_cast<int>(header + payload.size())));
  Put16(p, 4, f.id);
  Put16(p, 6, f.frag);
  p[8] = 64;
  p[9] = f.protocol;
  PutAddr(p, 12, f.src);
  PutAddr(p, 16, f.dst);
  // Must come after the other header fields and while bytes 10 and 11 are still zero, since the
  // sum covers them all. Flipping one bit is enough to make the checksum wrong.
  Put16(p, 10, static_cast<uint16_t>(InternetChecksum(p, 0, header) ^ (f.bad_checksum ? 0x0100 : 0)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Bytes IcmpEcho(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data, bool bad_checksum = false) {
  Bytes m(8, 0);
  m[0] = type;
  Put16(m, 4, id);
  Put16(m, 6, seq);
  m.insert(m.end(), data.begin(), data.end());
  // Computed last because the ICMP checksum also covers the data, with its own field still zero.
  Put16(m, 2, static_cast<uint16_t>(InternetChecksum(m, 0, m.size()) ^ (bad_checksum ? 0x0001 : 0)));
  return m;
}

// 28 bytes of ARP for Ethernet and IPv4, then zero padding to 46.
inline Bytes ArpMessage(uint16_t op, const Mac& sha, uint32_t spa, const Mac& tha, uint32_t tpa) {
  // 46 bytes is the smallest Ethernet payload, so the frame comes to 60 with its 14-byte header.
  Bytes a(46, 0);
  Put16(a, 0, 1);
  Put16(a, 2, kTypeIpv4);
  a[4] = 6;
  a[5] = 4;
  Put16(a, 6, op);
  for (int i = 0; i < 6; ++i) {
    a[8 + i] = sha[i];
    a[18 + i] = tha[i];
  }
  PutAddr(a, 14, spa);
  PutAddr(a, 24, tpa);
  return a;
}

inline Bytes Data(size_t n, uint8_t seed = 1) {
  Bytes d(n);
  // Seed 1 gives 1, 8, 15 and so on, modulo 256. As 7 is odd, no value repeats within 256 bytes,
  // which makes shifted or swapped data show up.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
  return d;
}

// What a frame says.
struct Parsed {
  Mac dst{}, src{};
  uint16_t type = 0;
  // IPv4
  uint8_t version_ihl = 0, tos = 0, ttl = 0, protocol = 0;
  uint16_t total_length = 0, id = 0, frag = 0;
  uint32_t ip_src = 0, ip_dst = 0;
  bool ip_checksum_ok = false;
  Bytes ip_payload;
  // ICMP
  uint8_t icmp_type = 0, icmp_code = 0;
  uint16_t icmp_id = 0, icmp_seq = 0;
  bool icmp_checksum_ok = false;
  Bytes icmp_data;
  // ARP
  uint16_t arp_op = 0;
  Mac sha{}, tha{};
  uint32_t spa = 0, tpa = 0;
  size_t arp_len = 0;
  bool arp_padding_zero = false;
};

// Whatever the frame is too short or of the wrong type for keeps its default. Numbers come out in
// host order, addresses in network order.
inline Parsed Parse(const Bytes& f) {
  Parsed p;
  if (f.size() < 14) return p;
  for (int i = 0; i < 6; ++i) {
    p.dst[i] = f[i];
    p.src[i] = f[6 + i];
  }
  p.type = Get16(f, 12);
  if (p.type == kTypeIpv4 && f.size() >= 34) {
    p.version_ihl = f[14];
    p.tos = f[15];
    p.total_length = Get16(f, 16);
    p.id = Get16(f, 18);
    p.frag = Get16(f, 20);
    p.ttl = f[22];
    p.protocol = f[23];
    p.ip_src = GetAddr(f, 26);
    p.ip_dst = GetAddr(f, 30);
    const size_t header = (p.version_ihl & 0x0F) * 4u;
    p.ip_checksum_ok = InternetChecksum(f, 14, header) == 0;
    // The payload ends at the IP total length, which drops Ethernet padding: a total length of 28
    // in a 60-byte frame ends at 42, leaving 8 bytes after a 20-byte header.
    const size_t end = std::min(f.size(), size_t{14} + p.total_length);
    if (14 + header <= end)
      p.ip_payload.assign(f.begin() + 14 + static_cast<long>(header), f.begin() + static_cast<long>(end));
    const Bytes& m = p.ip_payload;
    if (p.protocol == 1 && m.size() >= 8) {
      p.icmp_type = m[0];
      p.icmp_code = m[1];
      p.icmp_id = Get16(m, 4);
      p.icmp_seq = Get16(m, 6);
      p.icmp_checksum_ok = InternetChecksum(m, 0, m.size()) == 0;
      p.icmp_data.assign(m.begin() + 8, m.end());
    }
  } else if (p.type == kTypeArp && f.size() >= 42) {
    // Counts the padding too: 46 for a 60-byte frame.
    p.arp_len = f.size() - 14;
    p.arp_op = Get16(f, 20);
    for (int i = 0; i < 6; ++i) {
      p.sha[i] = f[22 + i];
      p.tha[i] = f[32 + i];
    }
    p.spa = GetAddr(f, 28);
    p.tpa = GetAddr(f, 38);
    // Starts true, so a 42-byte frame with no padding at all also passes.
    p.arp_padding_zero = true;
    for (size_t i = 42; i < f.size(); ++i) p.arp_padding_zero = p.arp_padding_zero && f[i] == 0;
  }
  return p;
}

}  // namespace zelbo::tolm::network::ustk::test
