// The main() of every Google Benchmark program of the tree. Benchmarks log
// at the server's default level, info: below it every request writes several
// debug lines, and the figures would measure the logging.
// "--qn_log_level=<trace|debug|info|warning|error|fatal>" asks for another
// level. The level is printed among the context lines ("log_level: info").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "tolm_log/tolm_log.h"

namespace {

constexpr std::string_view kLevelFlag = "--qn_log_level=";
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};

// The level named, or -1.
int LevelOf(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kLevelNames)); ++i) {
    if (name == kLevelNames[i]) return i;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int level = zelbo::tolm::logger::level::info;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.substr(0, kLevelFlag.size()) != kLevelFlag) {
      argv[kept++] = argv[i];
      continue;
    }
    level = LevelOf(arg.substr(kLevelFlag.size()));
    if (level < 0) {
      std::fprintf(stderr, "%s: unknown level in %s\n", argv[0], argv[i]);
      return 1;
    }
  }
  argc = kept;
  zelbo::tolm::Logger::SetCoreSeverityLvl(level);
  benchmark::AddCustomContext("log_level", std::string(kLevelNames[level]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
