// A stack with one ring port (10.66.0.1/24) and a context on this thread,
// for tests of streams and their queues: streams to 10.66.0.2 made and
// destroyed as the TCP engine does. Streams a test leaves go with the
// context at its tear-down.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/testing/stack.h"

namespace zelbo::tolm::network::ustk::test {

inline constexpr const char* kStreamLocal = "10.66.0.1";
inline constexpr const char* kStreamPeer = "10.66.0.2";

class StreamTest : public StackTest {
 protected:
  // The port and wytcp.conf `extra` keys; Start() afterwards.
  void ConfigurePort(const std::string& extra = "") { Configure({{"ring_a", kStreamLocal, 24, 1}}, extra); }
  // A stream from local port `sport` to the peer's `dport`.
  tcp_stream* NewStream(uint16_t sport = 30800, uint16_t dport = 5000, stack_socket* socket = nullptr) {
    return CreateTCPStream(Core(), socket, 0, inet_addr(kStreamLocal), htons(sport), inet_addr(kStreamPeer),
                           htons(dport));
  }
};

}  // namespace zelbo::tolm::network::ustk::test
