/*
 * Turns a text of IPv4 networks into (network, mask) pairs and tests peer addresses against them.
 * Parse cuts the text at separators, has ParseEntry decode each piece and keeps the results in
 * text order; Allows scans them and stops at the first match. Both sides are in host byte order.
 */
#include "kv/quarnode/peer_allowlist.h"

#include <arpa/inet.h>

#include <charconv>

namespace zelbo::tolm::kv::qn {

namespace {

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "a.b.c.d" or "a.b.c.d/bits" -> (network, mask) in host order.
bool ParseEntry(std::string_view entry, uint32_t* net, uint32_t* mask) {
  std::string_view addr = entry;
  int bits = 32;
  const size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    std::string_view b = entry.substr(slash + 1);
    if (b.empty()) return false;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    // The number must fill the whole suffix, so "/24x" is refused as well as "/33".
    if (ec != std::errc() || p != b.data() + b.size() || bits < 0 || bits > 32) return false;
  }
  // inet_pton needs a terminated string, which a view into the text is not.
  const std::string a(addr);
  in_addr in{};
  if (inet_pton(AF_INET, a.c_str(), &in) != 1) return false;
  *mask = bits == 0 ? 0u : ~0u << (32 - bits);
  *net = ntohl(in.s_addr) & *mask;
  return true;
}

}  // namespace

PeerAllowList PeerAllowList::Parse(std::string_view text, std::vector<std::string>* bad) {
  PeerAllowList list;
  list.text_ = std::string(text);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    if (j > i) {
      list.active_ = true;
      const std::string_view entry = text.substr(i, j - i);
      uint32_t net = 0, mask = 0;
      if (ParseEntry(entry, &net, &mask)) {
        list.nets_.emplace_back(net, mask);
      } else if (bad != nullptr) {
        bad->emplace_back(entry);
      }
    }
    i = j;
  }
  return list;
}

bool PeerAllowList::Allows(uint32_t host_ip) const {
  if (!active_) return true;
  for (const auto& [net, mask] : nets_) {
    if ((host_ip & mask) == net) return true;
  }
  return false;
}

}  // namespace zelbo::tolm::kv::qn
