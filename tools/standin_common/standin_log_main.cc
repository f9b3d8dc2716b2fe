// standin_log: writes its standard input into a stand-in's log file, each
// line with the time it came (" @2026-12-30T20:20:06.648" at its end),
// appended to what an earlier run left, the file rotated by size. The run
// scripts send each stand-in's output through it.
//
//   quarhead_standin ... 2>&1 | standin_log --file=run/standin.log
#include <unistd.h>

#include <boost/program_options.hpp>
#include <csignal>
#include <iostream>

#include "tools/standin_common/program.h"
#include "tools/standin_common/stamped_log.h"

namespace po = boost::program_options;
namespace sc = zelbo::tolm::tools::standin_common;

int main(int argc, char** argv) {
  // It ends with its input: a Ctrl-C meant for the run script must not end
  // it before the stand-in wrote its last lines (it would die of SIGPIPE).
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  po::options_description desc("standin_log options");
  // clang-format off
  desc.add_options()
      ("help", "this text")
      ("file", po::value<std::string>(), "the log file, appended to")
      ("max_bytes", po::value<int64_t>()->default_value(int64_t{64} << 20),
       "rotate before a line takes the file past this size")
      ("keep", po::value<int>()->default_value(3), "old files kept: FILE.1 (newest) to FILE.<keep>");
  // clang-format on
  po::variables_map vm;
  if (const int rc = sc::ParseCommandLine("standin_log", argc, argv, desc, &vm); rc >= 0) return rc;
  if (!vm.count("file")) {
    std::cerr << "standin_log: --file is needed" << std::endl;
    return 2;
  }
  sc::StampedLogOptions o;
  o.path = vm["file"].as<std::string>();
  o.max_bytes = vm["max_bytes"].as<int64_t>();
  o.keep = vm["keep"].as<int>();
  sc::StampedLog log(o);
  if (std::string why = log.Open(); !why.empty()) {
    std::cerr << "standin_log: " << why << std::endl;
    return 1;
  }
  // A line the file does not take is dropped, never the input: the stand-in
  // would die of SIGPIPE on its next line (a full disk ended the stack so).
  const auto say = [](const std::string& why) {
    std::cerr << "standin_log: " << why << "; lines are dropped until it takes them again" << std::endl;
  };
  if (std::string why = sc::CopyLines(STDIN_FILENO, &log, 65536, say); !why.empty()) {
    std::cerr << "standin_log: " << why << std::endl;
    return 1;
  }
  return 0;
}
