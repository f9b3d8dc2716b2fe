// The server end of the data-path message protocol: listens on one
// address and hands the requests of every accepted connection to the
// registered dispatchers.
#pragma once

#include <cstdint>
#include <string>

namespace zelbo::tolm::network {

struct IoServerOption {
  // Send-completion callback of the application (context, result); only
  // its presence matters to the server.
  void (*send_call_back)(void* context, int result) = nullptr;
  // Transport workers serving this server.
  uint32_t server_worker_num = 0;
};

class ProtocolServer {
 public:
  ProtocolServer() = default;
  ProtocolServer(const ProtocolServer&) = delete;
  ProtocolServer& operator=(const ProtocolServer&) = delete;
  // Neither stops the server nor touches its connections.
  virtual ~ProtocolServer();

  // Listens on "a.b.c.d:port". 0 or a negated error code. A second start
  // logs "server is started already, do not start repeatly." and returns 0.
  virtual int Start(const std::string& address, IoServerOption& option);
  // Stops listening; logs "server is stoped already or not started yet."
  // when it is not running.
  virtual void Stop();

 protected:
  bool server_started_ = false;
};

}  // namespace zelbo::tolm::network
