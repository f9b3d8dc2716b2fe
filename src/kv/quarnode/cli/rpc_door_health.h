// The RPC door's part of the console's "health": whether it serves, with
// its reason when it does not. Apart from the rest of health (cli/health.h):
// the door's own tests, which run no server object, read it too.
#pragma once

#include <cstdint>
#include <string>

namespace zelbo::tolm::common::rpc {
class Server;
}

namespace zelbo::tolm::kv::qn::cli {

struct RpcDoorFacts {
  bool serving = false;
  bool out_of_descriptors = false;
  // Refusing connections for QUARNODE_RPC_MAX_CONNECTIONS lately.
  bool full = false;
  uint64_t refused_full = 0;
  int open = 0;
};
RpcDoorFacts RpcDoorOf(const common::rpc::Server& door);
// Why the door is unhealthy; "" while it serves.
std::string RpcDoorWhy(const RpcDoorFacts& door);
// "fine; open connections: N", or "unhealthy: <why>; open connections: N".
std::string RpcDoorLine(const RpcDoorFacts& door);

}  // namespace zelbo::tolm::kv::qn::cli
