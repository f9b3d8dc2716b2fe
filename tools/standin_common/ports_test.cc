#include "tools/standin_common/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/test_ports.h"

namespace zelbo::tolm::tools::standin_common {
namespace {

TEST(StandinPorts, AListenPortLiesBelowTheEphemeralRangeAndTakesAListener) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  for (int i = 0; i < 20; ++i) {
    const int port = ListenPort("127.0.0.2");
    ASSERT_GE(port, 20000);
    ASSERT_LT(port, std::max(low, 21000));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))) << port;
    EXPECT_EQ(0, ::listen(fd, 1)) << port;
    ::close(fd);
  }
}

TEST(StandinPorts, NoPortForAnAddressThatIsNotThisHostsOrDoesNotParse) {
  for (const char* ip : {"not an address", "", "192.0.2.1", "::1"}) {
    EXPECT_EQ(0, ListenPort(ip)) << ip;
  }
}

TEST(StandinPorts, APortATestReservedIsNotFreeUntilGivenBack) {
  // A port free now, found without ListenPort (which keeps what it picks).
  int port = 0;
  for (int p = 20000 + static_cast<int>(::getpid() % 10000); p < 32000 && port == 0; ++p) {
    if (ListenPortFree("127.0.0.2", p)) port = p;
  }
  ASSERT_GT(port, 0);
  const int fd = ::zelbo::tolm::test::ReserveTestPort(port);
  if (fd < 0) GTEST_SKIP() << "port " << port << " was reserved by another test meanwhile";
  EXPECT_FALSE(ListenPortFree("127.0.0.2", port));
  ::close(fd);
  EXPECT_TRUE(ListenPortFree("127.0.0.2", port));
}

// A stand-in's port is reserved before it is checked and until the process
// ends: a shell test's pick_ports (flock -n on the port's file) passes it
// over while the stand-in's listener is not bound yet, and after.
TEST(StandinPorts, APickedPortStaysReservedAgainstTheOtherTests) {
  std::vector<int> picked;
  for (int i = 0; i < 8; ++i) {
    const int port = ListenPort("127.0.0.2");
    ASSERT_GT(port, 0);
    picked.push_back(port);
  }
  for (int port : picked) {
    EXPECT_TRUE(::zelbo::tolm::test::TestPortReserved(port)) << port;
    const std::string cmd = "flock -n " + ::zelbo::tolm::test::TestPortLockFile(port).string() + " true";
    EXPECT_NE(0, std::system(cmd.c_str())) << port;
  }
  std::sort(picked.begin(), picked.end());
  EXPECT_EQ(picked.end(), std::adjacent_find(picked.begin(), picked.end())) << "a port picked twice";
}

// The ports are the host's, whatever TMPDIR says: a run under a TMPDIR of its
// own (a bench run) kept its locks apart and took the ports other runs held.
TEST(StandinPorts, AReservationHoldsAcrossTmpdirs) {
  const char* was = std::getenv("TMPDIR");
  const std::string before = was != nullptr ? was : "";
  ::setenv("TMPDIR", "/nonexistent-tmp-of-a-bench-run", 1);
  const int port = ListenPort("127.0.0.2");
  const std::string under_other = ::zelbo::tolm::test::TestPortLockFile(port).string();
  if (before.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", before.c_str(), 1);
  }
  ASSERT_GT(port, 0);
  EXPECT_EQ(under_other, ::zelbo::tolm::test::TestPortLockFile(port).string());
  EXPECT_TRUE(::zelbo::tolm::test::TestPortReserved(port));
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin_common
