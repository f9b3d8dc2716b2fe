/*
 * Runs the mem command in process and checks its return codes and exact replies. Each run builds a
 * fresh command object, so the only state that passes from one run to the next is the process-wide
 * heap profiler. The tests therefore depend on the profiler being idle when they begin, and the
 * one that starts it also stops it. The cases that need real statistics or a real dump are built
 * only with tcmalloc.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "kv/quarnode/cli/mem_cmd.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

constexpr const char* kMemUsage = "mem [--help] [--release] [--heap-profiler=start/stop]";

// Presets the output to "stale", so a path that forgets to clear or set it fails the comparison.
int RunMem(const std::vector<std::pair<std::string, std::string>>& args, std::string* out,
           const std::string& log_dir = "") {
  ::cli::Command c;
  c.set_cmd("mem");
  for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
  *out = "stale";
  return MemCmd(log_dir).Execute(c, out);
}

TEST(MemCmd, ProfilePrefixJoinsTheLogDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/log/x", "/var/log/x/quarnode-1234"},
      {"/var/log/x/", "/var/log/x/quarnode-1234"},
      {"", "quarnode-1234"},
      {"/", "/quarnode-1234"},
  };
  for (const auto& [dir, prefix] : cases) EXPECT_EQ(HeapProfilePrefix(dir, 1234), prefix) << dir;
}

TEST(MemCmd, OptionsInOrderAndTheUsage) {
  std::string out;
  EXPECT_EQ(RunMem({}, &out), 22);
  EXPECT_EQ(out, kMemUsage);
  EXPECT_EQ(RunMem({{"help", ""}}, &out), 22);
  EXPECT_EQ(out, kMemUsage);
  // Success is an empty reply, which also proves that the preset text was cleared.
  EXPECT_EQ(RunMem({{"release", ""}}, &out), 0);
  EXPECT_EQ(out, "");
  // Actions the profiler does not know: refused as usage, the value echoed.
  for (const std::string v : {"", "bogus", "starts"}) {
    // "starts" shows that the whole word is compared and not just its beginning.
    EXPECT_EQ(RunMem({{"heap-profiler", v}}, &out), 22);
    EXPECT_EQ(out, "mem --heap-profiler=" + v + ": unknown argument. use =start/stop.");
  }
  EXPECT_EQ(RunMem({{"heap-profiler", "stop"}}, &out), 0);
  EXPECT_EQ(out, "mem --heap-profiler=stop: not running.");
}

#if QN_WITH_TCMALLOC
TEST(MemCmd, StatusComesFirstAndShowsTheAllocatorsStatistics) {
  std::string out;
  // Status answers alone: the profiler start given beside it is not carried out, so the next test
  // still finds the profiler idle.
  EXPECT_EQ(RunMem({{"release", ""}, {"status", ""}, {"heap-profiler", "start"}}, &out), 0);
  EXPECT_NE(out.find("MALLOC"), std::string::npos) << out;
  EXPECT_LE(out.size(), 4096u);
  // A zero byte here would mean that the buffer's padding got into the reply.
  EXPECT_EQ(out.find('\0'), std::string::npos);
}

TEST(MemCmd, HeapProfilerStartsOnceAndStopsWithADump) {
  // The pid in the name keeps test processes running at the same time out of each other's
  // directory, which matters for the file count below.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("memcmd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string prefix = (dir / ("quarnode-" + std::to_string(getpid()))).string();

  std::string out;
  EXPECT_EQ(RunMem({{"heap-profiler", "START"}}, &out, dir.string()), 0);
  EXPECT_EQ(out, "mem --heap-profiler=START: prefix=" + prefix + ".");
  // No log directory is passed this time: a running profiler is reported before any prefix is
  // built.
  EXPECT_EQ(RunMem({{"heap-profiler", "start"}}, &out), 0);
  EXPECT_EQ(out, "mem --heap-profiler=start: already running.");
  EXPECT_EQ(RunMem({{"heap-profiler", "Stop"}}, &out), 0);
  EXPECT_EQ(out, "mem --heap-profiler=Stop: ok.");
  EXPECT_EQ(RunMem({{"heap-profiler", "stop"}}, &out), 0);
  EXPECT_EQ(out, "mem --heap-profiler=stop: not running.");

  // The stop wrote its dump under the prefix, and only the first start ran.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename().string());
  // (The profiler numbers its dumps on across sessions of one process.)
  ASSERT_EQ(files.size(), 1u);
  // The closing dot ends the pid, so a file of pid 123 cannot pass for one of pid 12.
  const std::string base = "quarnode-" + std::to_string(getpid()) + ".";
  EXPECT_EQ(files[0].rfind(base, 0), 0u) << files[0];
  EXPECT_TRUE(files[0].ends_with(".heap")) << files[0];
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
