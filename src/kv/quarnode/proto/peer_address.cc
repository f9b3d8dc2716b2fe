/*
 * Parses peer addresses and subnets through the common address helpers and turns the results into
 * host order. CheckPeerInNetwork joins the two: it refuses an unusable peer first, then reads the
 * network strictly, then compares the masked addresses.
 */
#include "kv/quarnode/proto/peer_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <string>

#include "common/server_address.h"
#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {

PeerAddress ParsePeerAddress(std::string_view text) {
  uint16_t n_port = 0;
  const uint32_t n_ip = common::StrToInAddr(std::string(text), &n_port);
  return PeerAddress{ntohl(n_ip), ntohs(n_port)};
}

bool ParseSubnet(std::string_view text, uint32_t* ip, uint8_t* bits) {
  uint32_t n_ip = 0;
  const bool ok = common::ParseSubnetMask(std::string(text), &n_ip, bits);
  // The address is written even when parsing fails, so callers must look at the result first; a
  // null ip skips it.
  if (ip) *ip = ntohl(n_ip);
  return ok;
}

namespace {

// The network is read strictly: "0.0.0.0/0" is a deliberate "any", a text
// that does not parse never is. ParseSubnetMask reads 0.0.0.0 for an address
// that does not parse and keeps only the low 8 bits of the mask length.
bool ParseNetworkStrictly(std::string_view text, uint32_t* net, int* bits) {
  uint8_t low_bits = 0;
  uint32_t n_net = 0;
  if (!common::ParseSubnetMask(std::string(text), &n_net, &low_bits)) return false;
  const size_t slash = text.find('/');
  if (n_net == 0) {
    std::string_view addr = text.substr(0, slash);
    while (!addr.empty() && std::isspace(static_cast<unsigned char>(addr.front()))) addr.remove_prefix(1);
    if (addr != "0.0.0.0") return false;
  }
  std::string_view len = text.substr(slash + 1);
  while (!len.empty() && std::isspace(static_cast<unsigned char>(len.front()))) len.remove_prefix(1);
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are removed first.
  if (!len.empty() && len.front() == '+') len.remove_prefix(1);
  int value = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), value);
  (void)end;
  if (ec != std::errc() || value < 0 || value > 32) return false;
  *net = ntohl(n_net);
  *bits = value;
  return true;
}

}  // namespace

int CheckPeerInNetwork(std::string_view address, std::string_view cluster_network) {
  const PeerAddress peer = ParsePeerAddress(address);
  if (peer.ip == 0 || peer.port == 0) return -error::kErrorKvInvalidParameters;
  uint32_t net = 0;
  int bits = 0;
  if (!ParseNetworkStrictly(cluster_network, &net, &bits)) return -error::kErrorKvInvalidParameters;
  // Lengths 0 and 32 are handled apart because shifting a 32-bit value by 32 is undefined; 24
  // gives 0xFFFFFF00.
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (bits == 0 ? 0u : ~((1u << (32 - bits)) - 1));
  if ((peer.ip & mask) != (net & mask)) return -error::kErrorKvInvalidParameters;
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::proto
