/*
 * Copies the RPC server's connection state into a plain struct, then words that struct as text.
 * The wording reads nothing but the struct, and the status line takes an empty reason as healthy.
 */
#include "kv/quarnode/cli/rpc_door_health.h"

#include <fmt/format.h>

#include "common/rpc/server.h"

namespace zelbo::tolm::kv::qn::cli {

RpcDoorFacts RpcDoorOf(const common::rpc::Server& door) {
  RpcDoorFacts f;
  f.serving = door.IsRunning();
  f.open = door.open_connections();
  f.out_of_descriptors = door.accept_starved();
  f.full = door.accept_full();
  // Read only when full, so otherwise refused_full stays 0.
  if (f.full) f.refused_full = door.connection_stats().refused_full;
  return f;
}

std::string RpcDoorWhy(const RpcDoorFacts& d) {
  // The first match wins: a stopped door that is also full reports "not serving".
  if (!d.serving) return "the rpc door is not serving";
  if (d.out_of_descriptors) return "the rpc door cannot accept connections (out of file descriptors)";
  if (d.full) return fmt::format("the rpc door is full (new connections refused: {} so far)", d.refused_full);
  return "";
}

std::string RpcDoorLine(const RpcDoorFacts& door) {
  const std::string why = RpcDoorWhy(door);
  return fmt::format("{}; open connections: {}", why.empty() ? "fine" : "unhealthy: " + why, door.open);
}

}  // namespace zelbo::tolm::kv::qn::cli
