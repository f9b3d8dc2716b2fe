/*
 * Makes a TCP connection whose source address is chosen by binding before connecting. The local
 * port stays 0, so the kernel picks a free one. The caller owns the returned descriptor and must
 * close it.
 */
#include "network/transport/testing/loopback_dial.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelbo::tolm::network::transport::test {

int DialFrom(const char* src, const char* dst, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, src, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, dst, &remote.sin_addr);
  // A failed socket call skips bind and connect, and the check below keeps close from receiving
  // -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zelbo::tolm::network::transport::test
