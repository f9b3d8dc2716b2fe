// A server on 127.0.0.1, at a port the system picks, and a channel to it: the
// door of the tests that call services through the real RPC layer.
#pragma once

#include <google/protobuf/service.h>

#include <initializer_list>
#include <string>

#include "common/rpc/channel.h"
#include "common/rpc/server.h"

namespace zelbo::tolm::common::rpc::test {

class LoopbackDoor {
 public:
  // Adds `services`, starts the server and opens the channel. 0, or the code
  // of the first step that failed.
  int Open(std::initializer_list<google::protobuf::Service*> services, const ChannelOptions& options,
           ServiceOwnership ownership = SERVER_DOESNT_OWN_SERVICE) {
    for (google::protobuf::Service* s : services) {
      if (int rc = server.AddService(s, ownership); rc != 0) return rc;
    }
    if (int rc = server.Start("127.0.0.1:0", nullptr); rc != 0) return rc;
    address = "127.0.0.1:" + std::to_string(server.listen_port());
    return channel.Init(address, &options);
  }

  // Refuses new calls and waits until every handler has finished.
  void Close() {
    server.Stop(0);
    server.Join();
  }

  Server server;
  Channel channel;
  std::string address;  // "127.0.0.1:<port>" once open
};

}  // namespace zelbo::tolm::common::rpc::test
