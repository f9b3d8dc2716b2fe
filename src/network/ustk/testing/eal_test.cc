#include "network/ustk/testing/eal.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <rte_eal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

extern char** environ;

namespace zelbo::tolm::network::ustk::test {
namespace {

constexpr const char* kNoteVariable = "USTK_EAL_TEST_NOTE";

// Runs this binary's case `name` in a process of its own (as user 65534 when
// `as_nobody`) whose XDG_RUNTIME_DIR is `runtime` and whose `kNoteVariable`
// names `note`; its wait status, or -1.
int RunCaseAgain(const std::string& name, const std::string& runtime, const std::string& note, bool as_nobody) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back(std::string(kNoteVariable) + "=" + note);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + name;
  char* argv[] = {self.data(), filter.data(), nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(null, 1);
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    if (::chdir("/") != 0) ::_exit(78);
    ::execve(argv[0], argv, envp.data());
    ::_exit(79);
  }
  ::close(null);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child ? status : -1;
}

// A process not run by root keeps the framework's run directory below
// XDG_RUNTIME_DIR (or /tmp), not /var/run: the directory goes with the
// process there too. The case runs itself again, as nobody when root, with
// a runtime directory of its own; that process starts the environment, names
// its run directory and ends as a test binary ends.
TEST(EalRunDir, GoesWithTheProcessOfAnyUser) {
  if (const char* note = getenv(kNoteVariable)) {
    ASSERT_TRUE(StartEal());
    std::ofstream(note) << rte_eal_get_runtime_dir() << "\n";
    return;
  }
  struct Scratch {
    std::string dir = zelbo::tolm::test::MakeTempDir("ustk-eal");
    ~Scratch() { zelbo::tolm::test::RemoveTempDir(dir); }
  } scratch;
  const std::string runtime = scratch.dir + "/run";
  const std::string note = scratch.dir + "/note";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(scratch.dir.c_str(), 0711), 0);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    std::ofstream(note).flush();
    ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
  }
  const int status = RunCaseAgain("EalRunDir.GoesWithTheProcessOfAnyUser", runtime, note, root);
  std::string run_dir;
  std::getline(std::ifstream(note), run_dir);
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become user 65534 (needs CAP_SETUID)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(run_dir.rfind(runtime + "/dpdk/", 0), 0u) << run_dir;
  EXPECT_FALSE(std::filesystem::exists(run_dir)) << run_dir << " is left";
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk::test
