/*
 * Turns the data door's connection counts into a verdict with a text, and joins both to the RPC
 * door's answer. The join goes by that answer's wording, so its leading "fine" and its "; open
 * connections:" must keep their form.
 */
#include "kv/quarnode/message/data_door_health.h"

#include <fmt/format.h>

namespace zelbo::tolm::kv::qn {

DataDoorHealth DescribeDataDoor(const network::ServerConnStats& s) {
  DataDoorHealth h;
  h.text = fmt::format(
      "data door: open connections: {}, refused: {} per peer, {} full, closed: {} at the handshake limit, {} idle, "
      "{} to make room; workers' data ports: open connections: {}, refused: {} per peer, closed: {} at the handshake "
      "limit",
      s.open, s.refused_per_peer, s.refused_full, s.closed_handshake, s.closed_idle, s.evicted_idle, s.channels_open,
      s.channels_refused, s.channels_closed_handshake);
  // Not listening comes before full, so a door in both states gives only the first reason.
  if (!s.listening) {
    h.healthy = false;
    h.why = "the data door is not serving";
  } else if (s.full) {
    h.healthy = false;
    h.why = fmt::format("the data door is full (at most {} connections; new connections refused: {} so far)",
                        s.max_connections, s.refused_full);
  }
  return h;
}

std::string WithDataDoorHealth(const std::string& rpc_door, const DataDoorHealth& data_door) {
  static constexpr std::string_view kFine = "fine";
  std::string out = rpc_door;
  if (!data_door.healthy) {
    if (out.compare(0, kFine.size(), kFine) == 0) {
      // Only the leading word is replaced: "; open connections: 2" stays behind the reason.
      out = "unhealthy: " + data_door.why + out.substr(kFine.size());
    } else {
      // "unhealthy: <why>; open connections: N": the data door's reason
      // after the RPC door's.
      const size_t at = out.find("; open connections:");
      // Without the marker the reason goes at the end, so it is never lost.
      out.insert(at == std::string::npos ? out.size() : at, "; " + data_door.why);
    }
  }
  return out + "; " + data_door.text;
}

}  // namespace zelbo::tolm::kv::qn
