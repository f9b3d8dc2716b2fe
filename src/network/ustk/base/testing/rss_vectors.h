// Toeplitz hash vectors of the stack's symmetric key, shared by the hash's
// own test and its check against the packet framework's hash.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

namespace zelbo::tolm::network::ustk::test {

struct RssVector {
  const char* saddr;
  const char* daddr;
  uint16_t sport;
  uint16_t dport;
  uint32_t hash;
};

inline constexpr RssVector kRssVectors[] = {
    {"10.0.0.1", "10.0.0.2", 1234, 80, 0xC78DC78D},
    {"192.168.0.1", "192.168.0.199", 30720, 5001, 0xB389B389},
    {"10.0.0.2", "10.0.0.1", 80, 1234, 0xC78DC78D},
    {"0.0.0.0", "0.0.0.0", 0, 0, 0},
};

// Dotted quad to a host-order address.
inline uint32_t HostIpv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

}  // namespace zelbo::tolm::network::ustk::test
