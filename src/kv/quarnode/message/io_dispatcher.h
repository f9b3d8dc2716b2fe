// The dispatcher of the region I/O message types of the data door.
#pragma once

#include "network/network.h"
#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::kv::qn {

class IoDispatcher : public network::Dispatcher {
 public:
  // Replies go out through `server`, which outlives the dispatcher.
  explicit IoDispatcher(network::ProtocolServer* server);
  ~IoDispatcher() override;

  // The send-completion callback handed to the data-door server; it does
  // nothing.
  static void SendCallback(void* context, int result);

 private:
  network::ProtocolServer* server_;
};

}  // namespace zelbo::tolm::kv::qn
