// The client end of the data-path message protocol: one thread's
// connection to one peer. The thread that makes a client sends through it
// and receives its replies on its own sub-queue.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "common/error.h"

namespace zelbo::tolm::common {
class IOSlice;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::network {

// How Open connects.
struct IoChannelOption {
  std::string conn_type;       // "SHARED" or "DEDICATED"
  std::string transport_type;  // "rdma", "kovu-dpdk" or "kernel-tcp"
  std::string transport_mode;  // for "rdma": "rc" or "xrc"
};

class ProtocolClient {
 public:
  // No connection yet; `sub_queue` is the owning thread's.
  explicit ProtocolClient(int sub_queue);
  // Closes the connection.
  virtual ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Connects to "a.b.c.d:port"; 0 on success.
  virtual common::Error Open(const std::string& addr, IoChannelOption& option);
  // Repeated calls are harmless.
  virtual void Close();
  // Completes `header` in place and queues the request with `data` for the
  // peer's sub-queue; `ctx` comes back with the outcome. After an error no
  // outcome comes.
  virtual common::Error Send(int priority, int remote_sub_queue, const iovec& header, const common::IOSlice& data,
                             void* ctx);

  int sub_queue() const { return sub_queue_; }

 protected:
  const int sub_queue_;
};

}  // namespace zelbo::tolm::network
