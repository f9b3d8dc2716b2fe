/*
 * Checks the joined health answer word for word for a data door that serves, is full or has
 * stopped, beside an RPC door that is fine or not. Each row runs DescribeDataDoor and
 * WithDataDoorHealth together, so a change to the wording of either shows here.
 */
#include "kv/quarnode/message/data_door_health.h"

#include <gtest/gtest.h>

namespace zelbo::tolm::kv::qn {
namespace {

TEST(DataDoorHealth, TheAnswerJoinsBothDoorsAndEitherMakesItUnhealthy) {
  network::ServerConnStats serving;
  // Every count has a value of its own, so two arguments swapped in the format call would change
  // the text.
  serving.listening = true;
  serving.open = 5;
  serving.max_connections = 2048;
  serving.refused_per_peer = 3;
  serving.refused_full = 7;
  serving.closed_handshake = 11;
  serving.closed_idle = 13;
  serving.evicted_idle = 17;
  serving.channels_open = 19;
  serving.channels_refused = 23;
  serving.channels_closed_handshake = 29;
  // Copied once the counts are set: the three states differ in one flag each and share the same
  // expected counts text.
  network::ServerConnStats full = serving;
  full.full = true;
  network::ServerConnStats stopped = serving;
  stopped.listening = false;
  const std::string counts =
      "data door: open connections: 5, refused: 3 per peer, 7 full, closed: 11 at the handshake limit, 13 idle, 17 "
      "to make room; workers' data ports: open connections: 19, refused: 23 per peer, closed: 29 at the handshake "
      "limit";
  // In the last row both doors are down: the RPC door's reason comes first, and the data door's
  // goes in before the connection count.
  const struct {
    const char* rpc;
    const network::ServerConnStats* data;
    std::string want;
  } cases[] = {
      {"fine; open connections: 2", &serving, "fine; open connections: 2; " + counts},
      {"fine; open connections: 2", &full,
       "unhealthy: the data door is full (at most 2048 connections; new connections refused: 7 so far); open "
       "connections: 2; " +
           counts},
      {"fine; open connections: 0", &stopped,
       "unhealthy: the data door is not serving; open connections: 0; " + counts},
      {"unhealthy: the rpc door is not serving; open connections: 0", &serving,
       "unhealthy: the rpc door is not serving; open connections: 0; " + counts},
      {"unhealthy: the rpc door is not serving; open connections: 0", &stopped,
       "unhealthy: the rpc door is not serving; the data door is not serving; open connections: 0; " + counts},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithDataDoorHealth(c.rpc, DescribeDataDoor(*c.data)), c.want) << c.rpc;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
