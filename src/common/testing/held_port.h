#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zelbo::tolm::test {

// Keeps a loopback port for a test whose server stops and starts again on
// the same port: a bound socket that never listens. While it is held, no
// other process's bind or outgoing connection takes the port, yet a server
// setting SO_REUSEADDR (ours and gRPC's do) can bind and listen on it, and
// connections while no server listens are refused as on a free port.
class HeldPort {
 public:
  explicit HeldPort(const char* ip = "127.0.0.1") : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof(sa);
    if (::inet_pton(AF_INET, ip, &sa.sin_addr) != 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string address() const { return ip_ + ":" + std::to_string(port_); }

 private:
  std::string ip_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zelbo::tolm::test
