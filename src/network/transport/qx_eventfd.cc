/*
 * Wraps an eventfd as a wake-up counter: notifies add up until one wait takes the sum and resets
 * it, so three notifies before a wait yield 3.
 */
#include "network/transport/qx_eventfd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace zelbo::tolm::network::transport {

int qx_eventfd_init() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

int qx_eventfd_notify(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
  // A full counter still wakes the reader.
  return n == sizeof(one) || (n < 0 && errno == EAGAIN) ? 0 : -1;
}

int qx_eventfd_wait(int fd, uint64_t* value) {
  ssize_t n;
  do {
    n = ::read(fd, value, sizeof(*value));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void qx_eventfd_close(int fd) {
  // A -1 from a failed init may be passed here.
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace zelbo::tolm::network::transport
