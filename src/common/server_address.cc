/*
 * Converts IPv4 addresses and ports between text, host order and network order, and finds which of
 * this machine's addresses lies in a given subnet. ServerAddress keeps host order, while the free
 * functions take and return addresses in network order. A subnet text goes through ParseSubnetMask
 * to a sharded cache, which scans the interfaces with GetLocalInAddr on a miss. Parsing reports a
 * bad address as 0, whereas a subnet lookup reports no match as 0xFFFFFFFF, so callers must not
 * mix the two.
 */
#include "common/server_address.h"

#include <absl/container/node_hash_map.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "common/mutex.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common {

void ServerAddress::set_ip(const std::string& text) {
  uint16_t n_port = 0;
  ip_ = ntohl(StrToInAddr(text, &n_port));
  if (n_port != 0) port_ = ntohs(n_port);
}

void ServerAddress::set_n_ip(uint32_t n_ip) { ip_ = ntohl(n_ip); }
uint32_t ServerAddress::n_ip() const { return htonl(ip_); }
void ServerAddress::set_n_port(uint16_t n_port) { port_ = ntohs(n_port); }
uint16_t ServerAddress::n_port() const { return htons(port_); }

std::string ServerAddress::ip_str() const { return InAddrToStr(n_ip()); }

std::string ServerAddress::as_str() const { return ip_str() + ":" + std::to_string(port_); }

// The port is multiplied and folded before it meets the address, so that neighbouring ports on one
// host spread over the whole 64 bits.
uint64_t ServerAddress::hash_value() const {
  constexpr uint64_t kMul = 0xC6A4A7935BD1E995ULL;
  uint64_t k = static_cast<uint64_t>(port_) * kMul;
  k ^= k >> 47;
  k *= kMul;
  uint64_t h = static_cast<uint64_t>(ip_) ^ k;
  h *= kMul;
  return h + 0xE6546B64ULL;
}

std::string InAddrToStr(uint32_t n_ip) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = n_ip;
  if (inet_ntop(AF_INET, &a, buf, sizeof(buf)) == nullptr) return std::string();
  return buf;
}

std::string InAddrToStr(uint32_t n_ip, uint16_t n_port) {
  return InAddrToStr(n_ip) + ":" + std::to_string(ntohs(n_port));
}

uint32_t StrToInAddr(const std::string& text) {
  if (text.empty()) return 0;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str() + i, &a) != 1) return 0;
  return a.s_addr;
}

// The port comes back in network order, and stays 0 when it is absent, not a number or outside 1
// to 65534; the address is returned in each of these cases.
uint32_t StrToInAddr(const std::string& text, uint16_t* port) {
  *port = 0;
  const size_t colon = text.find(':');
  const uint32_t ip = StrToInAddr(colon == std::string::npos ? text : text.substr(0, colon));
  if (colon == std::string::npos) return ip;
  int n = 0;
  try {
    n = std::stoi(text.substr(colon + 1), nullptr, 10);
  } catch (const std::exception&) {
    return ip;
  }
  if (n >= 1 && n <= 65534) *port = htons(static_cast<uint16_t>(n));
  return ip;
}

int StrToInAddrs(const std::string& list, std::vector<std::pair<uint32_t, uint16_t>>* out) {
  size_t begin = 0;
  for (;;) {
    const size_t end = list.find_first_of(",;", begin);
    uint16_t port = 0;
    const uint32_t ip =
        StrToInAddr(list.substr(begin, end == std::string::npos ? std::string::npos : end - begin), &port);
    out->emplace_back(ip, port);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return 0;
}

// Stricter than StrToInAddr: the port is required and must be digits to the end, with 0 allowed.
// The output is written only on success.
bool ParseEndpoint(std::string_view text, ServerAddress* address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string ip(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  uint32_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return false;
  }
  // Letting through only digits and dots also refuses the leading spaces that StrToInAddr would
  // skip.
  if (ip.empty() || ip.find_first_not_of("0123456789.") != std::string::npos) return false;
  const ServerAddress a(ip, static_cast<uint16_t>(port));
  if (a.ip() == 0 && ip != "0.0.0.0") return false;
  *address = a;
  return true;
}

// Accepts exactly "first-last" with 1 <= first <= last <= 65535, such as "8000-8010". Parsing into
// unsigned refuses a minus sign, so "8000--1" fails. The outputs are untouched on failure.
bool ParsePortRange(std::string_view text, uint16_t* first, uint16_t* last) {
  const char* end = text.data() + text.size();
  unsigned a = 0;
  unsigned b = 0;
  auto [dash, e1] = std::from_chars(text.data(), end, a);
  if (e1 != std::errc() || dash == text.data() || dash == end || *dash != '-') return false;
  auto [stop, e2] = std::from_chars(dash + 1, end, b);
  if (e2 != std::errc() || stop != end || stop == dash + 1 || a < 1 || a > b || b > 65535) return false;
  *first = static_cast<uint16_t>(a);
  *last = static_cast<uint16_t>(b);
  return true;
}

// Either output may be null. Both are reset first, so a text without a slash returns false with ip
// 0 and bits 32.
bool ParseSubnetMask(const std::string& text, uint32_t* ip, uint8_t* bits) {
  if (ip != nullptr) *ip = 0;
  if (bits != nullptr) *bits = 32;
  const size_t slash = text.find('/');
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return false;
  if (ip != nullptr) *ip = StrToInAddr(text.substr(0, slash));
  if (bits != nullptr) {
    try {
      *bits = static_cast<uint8_t>(std::stoi(text.substr(slash + 1), nullptr, 10) & 0xFF);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

namespace {

uint32_t NetMask(uint8_t bits) {
  // Zero needs its own case, since shifting a 32-bit value by 32 is undefined. For 16 bits the
  // line below gives ~0xFFFF, which is 0xFFFF0000.
  if (bits == 0) return 0;
  const uint32_t host = bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1u);
  return htonl(host);
}

// The subnet cache: 16 shards, each guarded by its own spin lock.
class SubnetCache {
 public:
  struct Entry {
    uint32_t n_ip;
    std::string text;
  };

  // Looks up (subnet, bits), computing and inserting on a miss; failures are
  // not kept. Returns null when no local address matches.
  const Entry* Get(uint32_t subnet, uint8_t bits) {
    // The prefix length fills the low 8 bits, so each pair has its own key. The top four bits of
    // the product below pick one of the 16 shards.
    const uint64_t key = (static_cast<uint64_t>(subnet) << 8) | bits;
    Shard& s = shards_[(key * 0x9E3779B97F4A7C15ULL) >> 60];
    {
      ReaderMutexLock l(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) return &it->second;
    }
    // The interface scan makes system calls, so it runs with no lock held; two threads missing
    // together may both scan.
    const uint32_t n_ip = GetLocalInAddr(subnet, bits);
    // As a failure is not stored, an address configured later is found by a later call. A stored
    // hit is never refreshed or erased.
    if (n_ip == 0xFFFFFFFFu) return nullptr;
    MutexLock l(s.mu);
    // node_hash_map keeps entries in place, so the pointer stays valid.
    auto [it, inserted] = s.map.try_emplace(key, Entry{n_ip, InAddrToStr(n_ip)});
    (void)inserted;  // another thread's earlier insertion wins
    return &it->second;
  }

 private:
  struct Shard {
    SharedSpinLock mu;
    absl::node_hash_map<uint64_t, Entry> map GUARDED_BY(mu);
  };
  std::array<Shard, 16> shards_;
};

SubnetCache& Cache() {
  static SubnetCache cache;
  return cache;
}

}  // namespace

// Returns the first interface address inside the subnet, in network order. With bits 0 the mask
// matches everything, which gives the first IPv4 address other than 127.0.0.1.
uint32_t GetLocalInAddr(uint32_t subnet, uint8_t bits) {
  const uint32_t mask = NetMask(bits);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0xFFFFFFFFu;
  uint32_t found = 0xFFFFFFFFu;
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    if ((a & mask) != (subnet & mask)) continue;
    if (a == loopback && subnet != loopback) continue;
    found = a;
    break;
  }
  // Every address of a loopback interface's network is this host's own: a
  // subnet text naming one (127.0.0.2/24) names that address, so that
  // servers on one machine each have one inside a network they share. Not
  // the network's address or its broadcast.
  const bool host = bits >= 31 || ((subnet & ~mask) != 0 && (subnet | mask) != 0xFFFFFFFFu);
  for (ifaddrs* p = list; found == 0xFFFFFFFFu && bits > 0 && host && p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    if ((p->ifa_flags & IFF_LOOPBACK) == 0) continue;
    const uint32_t a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    const uint32_t m = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
    // The interface's own netmask decides here, not the one from bits. A zero netmask would match
    // any subnet, so it is ruled out.
    if (m != 0 && (a & m) == (subnet & m)) found = subnet;
  }
  freeifaddrs(list);
  return found;
}

uint32_t GetSubnetIP(uint32_t subnet, uint8_t bits) {
  const auto* e = Cache().Get(subnet, bits);
  return e == nullptr ? 0xFFFFFFFFu : e->n_ip;
}

std::string GetSubnetIPStr(uint32_t subnet, uint8_t bits) {
  if (subnet == 0) return std::string();
  const auto* e = Cache().Get(subnet, bits);
  return e == nullptr ? std::string() : e->text;
}

// The fallback covers only empty or malformed text. A well-formed subnet with no local address
// still gives 0xFFFFFFFF.
uint32_t GetSubnetIP(const std::string& text, uint32_t fallback) {
  if (text.empty()) return fallback;
  uint32_t ip = 0;
  uint8_t bits = 0;
  if (!ParseSubnetMask(text, &ip, &bits)) return fallback;
  return GetSubnetIP(ip, bits);
}

LocalAddressInfo& LocalAddressInfo::Instance() {
  static LocalAddressInfo info;
  return info;
}

LocalAddressInfo::LocalAddressInfo() {
  // The zeroed buffer and the length reduced by one keep the name terminated even if it is cut
  // short.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return;
  hostname_ = name;
  host_ip_ = GetLocalInAddr(0, 0);
  host_ip_str_ = InAddrToStr(host_ip_);
}

const std::string& GetHostname() { return LocalAddressInfo::Instance().hostname(); }
const std::string& GetHostIPStr() { return LocalAddressInfo::Instance().host_ip_str(); }
uint32_t GetHostIP() { return LocalAddressInfo::Instance().host_ip(); }

}  // namespace zelbo::tolm::common
