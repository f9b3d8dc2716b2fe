// The connection thread's wake-up descriptor: other threads queue their
// events on the context's event ring and write here; the connection thread
// reads it when epoll reports it readable.
#pragma once

#include <cstdint>

namespace zelbo::tolm::network::transport {

// A non-blocking event descriptor, or -1 (errno set).
int qx_eventfd_init();
// Adds one to the counter: 0, or -1 (errno set).
int qx_eventfd_notify(int fd);
// Reads and clears the counter into `value`: the bytes read (8), or -1
// (errno set; EAGAIN when nothing was written since the last read).
int qx_eventfd_wait(int fd, uint64_t* value);
void qx_eventfd_close(int fd);

}  // namespace zelbo::tolm::network::transport
