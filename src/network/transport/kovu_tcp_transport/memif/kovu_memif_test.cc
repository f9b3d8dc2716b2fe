// Two processes of the user-space TCP transport over a memif pair
// (tools/kovu_peer through memif/memif_rig.h). The control link goes
// 127.0.0.1 -> 127.0.0.2, so the same-host switch stays off and the data
// channels run over the two stacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "network/transport/kovu_tcp_transport/memif/memif_rig.h"
#include "network/transport/testing/raw_peer.h"

namespace zelbo::tolm::network::transport {
namespace {

TEST(QxKovuMemif, TwoProcessPingPong) {
  if (std::filesystem::exists("/var/run/dpdk") && ::access("/var/run/dpdk", W_OK) != 0) {
    GTEST_SKIP() << "the framework needs a writable /var/run/dpdk";
  }
  kovu_rig::MemifPair pair("kovu-memif");
  std::string port;
  std::string why;
  bool started = false;
  bool no_framework = false;
  // The control port is picked free; another process may take it first.
  for (int tries = 0; tries < 5 && !started && !no_framework; ++tries) {
    port = std::to_string(test::PickFreePort("127.0.0.2"));
    started = pair.StartServer({"--role", "echo", "--ctrl", "127.0.0.2", "--port", port, "--seconds", "120"}, &why,
                               &no_framework);
  }
  if (no_framework) {
    GTEST_SKIP() << "the framework cannot start here (memif, memory): " << why;
  }
  ASSERT_TRUE(started) << why;
  int rc = pair.RunClient(
      {"--role", "ping", "--ctrl", "127.0.0.2", "--port", port, "--count", "1000", "--size", "4096", "--seconds", "60"},
      90);
  const std::string out = pair.ClientOut();
  size_t at = out.find("kovu pingpong:");
  ASSERT_NE(at, std::string::npos) << out;
  std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
  EXPECT_NE(out.find("kovu pingpong: sent=1000 received=1000 errors=0 returned=1000 done=1000"), std::string::npos)
      << out;
  EXPECT_EQ(rc, 0) << out;
  // Both ends counted every message, and nothing is left on the worker.
  EXPECT_NE(out.find("recvIO:1000,returnIO 1000,sndIO:1000,tcp_flow_cnt:0"), std::string::npos) << out;
  // The server frees the closed endpoint first (its channel 5 s after the
  // close): a stop that meets that free is another matter.
  EXPECT_TRUE(pair.WaitServerText("totally free ep", 30)) << pair.ServerOut();
  ASSERT_EQ(pair.StopServer(30), 0) << pair.ServerOut();
  EXPECT_NE(pair.ServerOut().find("recvIO:1000,returnIO 1000,sndIO:1000,tcp_flow_cnt:0"), std::string::npos)
      << pair.ServerOut();
  // Clean ends leave no framework run directory.
  EXPECT_FALSE(pair.RunDirLeft());
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
