// IPv4 endpoints and the address helpers of the whole system.
//
// `ServerAddress` keeps ip and port in host order; the n_* accessors convert
// to and from network order (the order socket interfaces use). Text forms are
// "a.b.c.d" and "a.b.c.d:port".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelbo::tolm::common {

class ServerAddress {
 public:
  ServerAddress() = default;
  // Parses text; the port is 0 when the text carries no valid port.
  explicit ServerAddress(const std::string& text) { set_ip(text); }
  // Parses text, then takes `port` (host order) whatever the text said.
  ServerAddress(const std::string& text, uint16_t port) {
    set_ip(text);
    port_ = port;
  }
  // Host-order values.
  static ServerAddress FromHost(uint32_t ip, uint16_t port) {
    ServerAddress a;
    a.ip_ = ip;
    a.port_ = port;
    return a;
  }

  ServerAddress(const ServerAddress&) = default;
  ServerAddress& operator=(const ServerAddress&) = default;
  ServerAddress& operator=(const std::string& text) {
    set_ip(text);
    return *this;
  }

  // ip := the text's address (0.0.0.0 when it does not parse); the port is
  // replaced only when the text carries a valid one.
  void set_ip(const std::string& text);

  uint32_t ip() const { return ip_; }
  uint16_t port() const { return port_; }
  void set_host_ip(uint32_t ip) { ip_ = ip; }
  void set_port(uint16_t port) { port_ = port; }

  void set_n_ip(uint32_t n_ip);
  uint32_t n_ip() const;
  void set_n_port(uint16_t n_port);
  uint16_t n_port() const;

  std::string ip_str() const;
  std::string as_str() const;  // "10.0.0.1:8000"
  uint64_t hash_value() const;

  friend bool operator==(const ServerAddress& a, const ServerAddress& b) {
    return a.ip_ == b.ip_ && a.port_ == b.port_;
  }
  friend bool operator<(const ServerAddress& a, const ServerAddress& b) {
    return a.ip_ != b.ip_ ? a.ip_ < b.ip_ : a.port_ < b.port_;
  }
  friend bool operator!=(const ServerAddress& a, const ServerAddress& b) { return !(a == b); }
  friend bool operator>(const ServerAddress& a, const ServerAddress& b) { return b < a; }
  friend bool operator<=(const ServerAddress& a, const ServerAddress& b) { return !(b < a); }
  friend bool operator>=(const ServerAddress& a, const ServerAddress& b) { return !(a < b); }

 private:
  uint32_t ip_ = 0;    // host order
  uint16_t port_ = 0;  // host order
};

struct ServerAddressHash {
  size_t operator()(const ServerAddress& a) const { return static_cast<size_t>(a.hash_value()); }
};

// Dotted quad of an address in network order.
std::string InAddrToStr(uint32_t n_ip);
// "a.b.c.d:port"; both arguments in network order.
std::string InAddrToStr(uint32_t n_ip, uint16_t n_port);
// Address in network order, 0 when the text is not exactly an IPv4 address
// (leading blanks are allowed, nothing may follow).
uint32_t StrToInAddr(const std::string& text);
// "a.b.c.d[:port]": address and port in network order. *port is 0 when the
// text has no port or one outside 1..65534.
uint32_t StrToInAddr(const std::string& text, uint16_t* port);
// Splits at ',' and ';' and appends one (address, port) pair per item, both in
// network order; an item that does not parse gives (0, 0). Returns 0.
int StrToInAddrs(const std::string& list, std::vector<std::pair<uint32_t, uint16_t>>* out);
// "a.b.c.d/bits": false unless the text has exactly two '/' parts and the
// bits parse. Either output may be null.
bool ParseSubnetMask(const std::string& text, uint32_t* ip, uint8_t* bits);
// Strict "a.b.c.d:port": four dotted numbers (no blanks, no host names), a
// port of digits only from 0 to 65535. 0.0.0.0 is accepted (a listener's
// wildcard): callers that need a peer's address check ip() and port().
// `address` is written only on success.
bool ParseEndpoint(std::string_view text, ServerAddress* address);
// Strict "FIRST-LAST" ports: digits only, 1 <= FIRST <= LAST <= 65535.
// The outputs are written only on success.
bool ParsePortRange(std::string_view text, uint16_t* first, uint16_t* last);
// First local IPv4 interface address inside subnet/bits (network order);
// 0xFFFFFFFF when none. 127.0.0.1 matches only the subnet 127.0.0.1 itself.
// Without an interface address, a subnet text naming a host address of a
// loopback interface's network (127.0.0.2/24) gives that address.
uint32_t GetLocalInAddr(uint32_t subnet, uint8_t bits);
// As GetLocalInAddr, cached per (subnet, bits); misses are not cached.
uint32_t GetSubnetIP(uint32_t subnet, uint8_t bits);
std::string GetSubnetIPStr(uint32_t subnet, uint8_t bits);
// `fallback` when the text is empty or not "a.b.c.d/bits".
uint32_t GetSubnetIP(const std::string& text, uint32_t fallback);
const std::string& GetHostname();
const std::string& GetHostIPStr();
uint32_t GetHostIP();  // network order

// Host facts, read once per process.
class LocalAddressInfo {
 public:
  static LocalAddressInfo& Instance();
  const std::string& hostname() const { return hostname_; }
  const std::string& host_ip_str() const { return host_ip_str_; }
  uint32_t host_ip() const { return host_ip_; }

 private:
  LocalAddressInfo();
  std::string hostname_;
  std::string host_ip_str_;
  uint32_t host_ip_ = 0;  // network order
};

}  // namespace zelbo::tolm::common

template <>
struct std::hash<zelbo::tolm::common::ServerAddress> {
  size_t operator()(const zelbo::tolm::common::ServerAddress& a) const { return static_cast<size_t>(a.hash_value()); }
};

// Formats as_str() with a string's format options ("{:>21}").
template <>
struct fmt::formatter<zelbo::tolm::common::ServerAddress> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zelbo::tolm::common::ServerAddress& a, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(a.as_str(), ctx);
  }
};
