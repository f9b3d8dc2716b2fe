// The data door's part of the console's "health" answer: its connections
// and what its connection limits refused or closed, and whether it is
// healthy (listening, not full).
#pragma once

#include <string>

#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::kv::qn {

// "data door: open connections: N, refused: P per peer, F full, closed: H
// at the handshake limit, I idle, E to make room; workers' data ports: open
// connections: C, refused: R per peer, closed: Q at the handshake limit";
// unhealthy, with the reason, while the door does not listen or is full (at
// its qn_data_max_connections with no idle connection to close for a new
// one, or refusing connections for it within the last 2 s).
struct DataDoorHealth {
  bool healthy = true;
  std::string why;
  std::string text;
};
DataDoorHealth DescribeDataDoor(const network::ServerConnStats& stats);

// The whole answer: the RPC door's ("fine; open connections: N" or
// "unhealthy: <why>; open connections: N") with the data door's reason
// added to an unhealthy state, and the data door's text after it:
// "fine; open connections: 2; data door: open connections: 5, ...",
// "unhealthy: the data door is full (...); open connections: 2; data door: ...".
std::string WithDataDoorHealth(const std::string& rpc_door, const DataDoorHealth& data_door);

}  // namespace zelbo::tolm::kv::qn
