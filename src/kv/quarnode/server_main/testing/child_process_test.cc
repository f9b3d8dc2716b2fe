// The process tests' ports are reserved the way the shell tests reserve
// theirs, so neither takes a port the other holds while its server is down.
#include "kv/quarnode/server_main/testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zelbo::tolm::kv::qn::test {
namespace {

using ::zelbo::tolm::test::ReserveTestPort;
using ::zelbo::tolm::test::TestPortLockFile;
using ::zelbo::tolm::test::TestPortReserved;

std::string LockFile(int port) { return TestPortLockFile(port).string(); }

// What pick_ports (free_ports.sh) does with a port's file: true when a shell
// test could take the port.
bool ShellCanTake(int port) {
  const std::string cmd = "flock -n " + LockFile(port) + " true";
  return std::system(cmd.c_str()) == 0;
}

// A number no test picks as a port (above 65535), of this process alone: its
// lock file is nobody else's.
int PrivateNumber() { return 100000 + static_cast<int>(::getpid()); }

TEST(TestPorts, APairIsHeldAgainstTheShellTestsUntilGivenBack) {
  const int port = FreePortPair();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(ShellCanTake(port));
  EXPECT_FALSE(ShellCanTake(port + 1));
  // Held by this process: it is not handed out twice.
  EXPECT_EQ(ReserveTestPort(port), -1);
  EXPECT_TRUE(TestPortReserved(port));

  const int fd = ReserveTestPort(PrivateNumber());
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ShellCanTake(PrivateNumber()));
  ::close(fd);
  EXPECT_FALSE(TestPortReserved(PrivateNumber()));
  EXPECT_TRUE(ShellCanTake(PrivateNumber()));
  std::remove(LockFile(PrivateNumber()).c_str());
}

TEST(TestPorts, APortAnotherProcessHoldsIsNotReservedUntilItLetsGo) {
  const int number = PrivateNumber();
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string file = LockFile(number);
  std::filesystem::create_directories(TestPortLockFile(number).parent_path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other holder, as a shell test holds its ports; it lets go when
    // the parent closes its end of `release`. System calls only, after fork.
    ::close(locked[0]);
    ::close(release[1]);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(locked[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_TRUE(TestPortReserved(number));
  EXPECT_EQ(ReserveTestPort(number), -1);
  ::close(release[1]);
  ::waitpid(child, nullptr, 0);
  const int fd = ReserveTestPort(number);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  ::close(locked[0]);
  std::remove(LockFile(number).c_str());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::test
