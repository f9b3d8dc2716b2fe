#include "kv/quarnode/proto/peer_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <limits>
#include <string>

#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

// Dotted IPv4 text, leading white space skipped, nothing after it.
bool ParseIpText(std::string_view text, uint32_t* ip) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::string rest(text.substr(i));
  in_addr addr{};
  if (rest.empty() || inet_pton(AF_INET, rest.c_str(), &addr) != 1) return false;
  *ip = ntohl(addr.s_addr);
  return true;
}

uint32_t ParseIp(std::string_view text) {
  uint32_t ip = 0;
  return ParseIpText(text, &ip) ? ip : 0;
}

// Base-10 int with leading blanks and a sign, trailing text ignored; false
// when there are no digits or the value leaves the int range.
bool ParseInt(std::string_view text, int* out) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) return false;
  }
  if (digits == 0) return false;
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

PeerAddress ParsePeerAddress(std::string_view text) {
  PeerAddress addr;
  size_t colon = text.find(':');
  addr.ip = ParseIp(text.substr(0, colon));
  if (colon == std::string_view::npos) return addr;
  int port = 0;
  if (ParseInt(text.substr(colon + 1), &port) && port >= 1 && port <= 65534) {
    addr.port = static_cast<uint16_t>(port);
  }
  return addr;
}

bool ParseSubnet(std::string_view text, uint32_t* ip, uint8_t* bits) {
  if (ip) *ip = 0;
  if (bits) *bits = 32;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  if (ip) *ip = ParseIp(text.substr(0, slash));
  int b = 0;
  if (!ParseInt(text.substr(slash + 1), &b)) return false;
  if (bits) *bits = static_cast<uint8_t>(b & 0xFF);
  return true;
}

int CheckPeerInNetwork(std::string_view address, std::string_view cluster_network) {
  PeerAddress peer = ParsePeerAddress(address);
  if (peer.ip == 0 || peer.port == 0) return -kInvalidParameters;
  // The network is read strictly: "0.0.0.0/0" is a deliberate "any", a text
  // that does not parse never is.
  size_t slash = cluster_network.find('/');
  uint32_t net = 0;
  int bits = 0;
  if (slash == std::string_view::npos || !ParseIpText(cluster_network.substr(0, slash), &net) ||
      !ParseInt(cluster_network.substr(slash + 1), &bits) || bits < 0 || bits > 32) {
    return -kInvalidParameters;
  }
  uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (bits == 0 ? 0u : ~((1u << (32 - bits)) - 1));
  if ((peer.ip & mask) != (net & mask)) return -kInvalidParameters;
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::proto
