#include "tools/standin_common/ports.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/test_ports.h"

namespace zelbo::tolm::tools::standin_common {
namespace {

namespace fs = std::filesystem;

// Whether a port's lock can be taken in `dir`.
bool TakesALock(const fs::path& dir) {
  const int fd = ::zelbo::tolm::test::ReserveTestPortAt(dir / "20000");
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The lock directory is shared as /tmp is whoever made it and under any
// umask; a symlink or a file in its place gives way to this user's own.
TEST(StandinPorts, TheLockDirectoryIsSharedLikeTmpOrThisUsersOwn) {
  const std::string base = ::zelbo::tolm::test::MakeTempDir("qn-port-dirs");
  const fs::path shared = fs::path(base) / "ports";
  fs::path own = shared;
  own += "-" + std::to_string(::geteuid());
  const fs::path elsewhere = fs::path(base) / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool shared_used;
  };
  const Case cases[] = {
      {"absent", [] {}, true},
      {"ours, made 0755 by an earlier run", [&] { ::mkdir(shared.c_str(), 0755); }, true},
      {"a symlink to a directory", [&] { fs::create_directory_symlink(elsewhere, shared); }, false},
      {"a file", [&] { std::ofstream(shared).put('x'); }, false},
  };
  const mode_t umask_was = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    fs::remove_all(own);
    fs::remove_all(elsewhere);
    ::mkdir(elsewhere.c_str(), 0755);
    ::chmod(elsewhere.c_str(), 0755);
    c.plant();
    const fs::path dir = ::zelbo::tolm::test::TestPortsDirAt(shared);
    EXPECT_EQ(c.shared_used ? shared : own, dir);
    EXPECT_EQ(c.shared_used ? (S_IFDIR | 01777) : (S_IFDIR | 0700), ModeOf(dir)) << std::oct << ModeOf(dir);
    EXPECT_TRUE(TakesALock(dir));
    // Nothing made or changed through the symlink.
    EXPECT_EQ(S_IFDIR | 0755, ModeOf(elsewhere)) << std::oct << ModeOf(elsewhere);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  ::umask(umask_was);
  ::zelbo::tolm::test::RemoveTempDir(base);
}

// A run as another user beside a directory it cannot use (another's, 0755)
// took no port at all; it now takes them in one of its own, never in a
// directory of that name that someone else made for it, and in a shared one
// it locks the files another user made there.
TEST(StandinPorts, AnotherUserTakesPortsBesideADirectoryItCannotUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a child as another user needs root";
  constexpr uid_t kOther = 65534;
  const std::string base = ::zelbo::tolm::test::MakeTempDir("qn-port-users");
  ASSERT_EQ(0, ::chmod(base.c_str(), 01777));  // as /tmp is
  const fs::path shared = fs::path(base) / "ports";
  fs::path own = shared;
  own += "-" + std::to_string(kOther);
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0755));
  // The child's verdict: 0 `want`, locked; 1 another or no lock; 2 none.
  const auto run_as_other = [&](const fs::path& want) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(3);
      const fs::path dir = ::zelbo::tolm::test::TestPortsDirAt(shared);
      if (dir.empty()) ::_exit(2);
      ::_exit(dir == want && TakesALock(dir) ? 0 : 1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(0, run_as_other(own));
  EXPECT_EQ(S_IFDIR | 0755, ModeOf(shared)) << "another's directory is left as it is";
  fs::remove_all(own);
  ASSERT_EQ(0, ::mkdir(own.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(own.c_str(), 0777));
  EXPECT_EQ(2, run_as_other(own)) << "a planted directory of its name is not used";
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const int fd = ::zelbo::tolm::test::ReserveTestPortAt(shared / "20000");
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(0, run_as_other(shared)) << "a lock file of another user's";
  ::zelbo::tolm::test::RemoveTempDir(base);
}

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
