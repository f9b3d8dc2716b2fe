/*
 * Sets up a command-line program and brings it to its end: RPC log lines go to stderr, options
 * become an exit code or a go-ahead, and a signal ends the wait. BlockStopSignals and
 * WaitForStopSignal work as a pair on one signal set, the block first. ParseCommandLine fills vm
 * and prints help or errors itself, so its caller has only to return a code of 0 or more.
 */
#include "tools/standin_common/program.h"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "common/rpc/log_sink.h"
#include "common/rpc/settings.h"

namespace zelbo::tolm::tools::standin_common {

namespace po = boost::program_options;
namespace logging = common::rpc::logging;

namespace {

class StderrSink : public logging::LogSink {
 public:
  explicit StderrSink(const char* program) : program_(program) {}

  bool OnLogMessage(int severity, const char* file, int line, std::string_view content) override {
    if (severity >= logging::BLOG_WARNING) {
      // The view need not end in a null byte, so its length goes along as the precision, which
      // printf takes as an int.
      std::fprintf(stderr, "%s: rpc %s:%d: %.*s\n", program_.c_str(), file, line, static_cast<int>(content.size()),
                   content.data());
    }
    return true;
  }

 private:
  const std::string program_;
};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void LogRpcToStderr(const char* program) {
  common::rpc::DisableMutexDeadlockDetection();
  // Never freed: a line may be on its way to it until the process ends.
  logging::SetLogSink(new StderrSink(program));
}

int ParseCommandLine(const char* program, int argc, char** argv, const po::options_description& shown,
                     po::variables_map* vm, const po::options_description* hidden,
                     const po::positional_options_description* positional) {
  po::options_description all;
  // Parsing knows both sets while the printed text uses `shown` alone, so hidden options work
  // without being listed.
  all.add(shown);
  if (hidden != nullptr) all.add(*hidden);
  try {
    po::command_line_parser parser(argc, argv);
    parser.options(all);
    // Without a positional description, a stray word is left unused, as
    // Boost leaves it.
    if (positional != nullptr) parser.positional(*positional);
    po::store(parser.run(), *vm);
    po::notify(*vm);
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n" << shown << std::endl;
    return 2;
  }
  if (vm->count("help")) {
    std::cout << shown << std::endl;
    return 0;
  }
  return -1;
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int sig = 0;
  // A signal that came after the block but before this call is still pending, and sigwait returns
  // with it at once.
  sigwait(&set, &sig);
}

}  // namespace zelbo::tolm::tools::standin_common
