// The peers allowed to call the server's RPC door: a list of IPv4 networks.
// An inactive list (the default) allows every peer, as the door always did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelbo::tolm::kv::qn {

class PeerAllowList {
 public:
  // Inactive: allows every peer.
  PeerAllowList() = default;

  // Reads entries "a.b.c.d/bits" (bits 0..32) or "a.b.c.d" (one host),
  // separated by commas, semicolons or white space. Malformed entries are
  // left out and appended to *bad (when given). Any non-blank text makes the
  // list active, so a list whose entries are all malformed allows nobody:
  // a typo never opens the door.
  static PeerAllowList Parse(std::string_view text, std::vector<std::string>* bad = nullptr);

  bool active() const { return active_; }
  // The peer's address in host byte order.
  bool Allows(uint32_t host_ip) const;
  // The text the list was parsed from.
  const std::string& text() const { return text_; }

 private:
  bool active_ = false;
  std::string text_;
  std::vector<std::pair<uint32_t, uint32_t>> nets_;  // (network, mask), host order
};

}  // namespace zelbo::tolm::kv::qn
