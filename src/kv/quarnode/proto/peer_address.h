// Addresses of peers named inside requests ("ip:port" texts) and the check
// that such a peer lies on the cluster network.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelbo::tolm::kv::qn::proto {

struct PeerAddress {
  uint32_t ip = 0;    // host order; 0 when the address part does not parse
  uint16_t port = 0;  // 0 when missing or refused
};

// Reads "ip:port" the way the server reads every peer address
// (common::StrToInAddr): the text before the first colon, leading white space
// skipped, must be a dotted IPv4 address and nothing more; the decimal after
// the colon (leading blanks and a sign allowed, trailing characters ignored)
// is the port when it lies in 1..65534.
PeerAddress ParsePeerAddress(std::string_view text);

// Reads a subnet "a.b.c.d/bits" (common::ParseSubnetMask, ip in host order).
// False unless the text has exactly one '/' and the bits parse; bits keep
// their low 8 bits, and 32 or more mean a host.
bool ParseSubnet(std::string_view text, uint32_t* ip, uint8_t* bits);

// 0 when `address` names an IPv4 address and port inside `cluster_network`;
// -kErrorKvInvalidParameters otherwise, also when the network is not "a.b.c.d/bits" with bits in
// 0..32. Requests that
// make the server connect to a peer they name (a GC server, the source of a
// copy or a clone) pass this check first; callers log the refused address.
int CheckPeerInNetwork(std::string_view address, std::string_view cluster_network);

}  // namespace zelbo::tolm::kv::qn::proto
