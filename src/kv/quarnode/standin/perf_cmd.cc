// Placeholder of the console command perf: every use answers its usage text with code 22.
#include "kv/quarnode/cli/perf_cmd.h"

#include <string>

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {
constexpr const char* kUsage =
    "perf [--help] [--worker] [--lat] [--slot=<slot sn>] [--read] [--write] [--net] [--net=<worker>] [--reset]\n"
    "perf transport start\n"
    "perf transport stop";
}  // namespace

int PerfCmd::Execute(const ::cli::Command& /*cmd*/, std::string* output) {
  QN_STANDIN_IN_USE("perf_cmd");
  *output = kUsage;
  return 22;
}

}  // namespace zelbo::tolm::kv::qn::cli
