#include "tools/standin_common/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "common/testing/test_ports.h"

namespace zelbo::tolm::tools::standin_common {

namespace {

constexpr int kLowest = 20000;

bool Binds(const in_addr& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = ip;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool ListenPortFree(const std::string& ip, int port) {
  in_addr addr{};
  return inet_pton(AF_INET, ip.c_str(), &addr) == 1 && port > 0 && port < 65536 &&
         !::zelbo::tolm::test::TestPortReserved(port) && Binds(addr, port);
}

int ListenPort(const std::string& ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return 0;
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int span = std::max(1000, low - kLowest);
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = kLowest + static_cast<int>(rng() % static_cast<unsigned>(span));
    if (ListenPortFree(ip, port)) return port;
  }
  return 0;
}

}  // namespace zelbo::tolm::tools::standin_common
