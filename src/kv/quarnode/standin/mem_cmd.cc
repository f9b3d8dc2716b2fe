// Placeholder of the console command mem: every use answers its usage text with code 22.
#include "kv/quarnode/cli/mem_cmd.h"

#include <string>

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {
constexpr const char* kUsage = "mem [--help] [--release] [--heap-profiler=start/stop]";
}  // namespace

int MemCmd::Execute(const ::cli::Command& /*cmd*/, std::string* output) {
  QN_STANDIN_IN_USE("mem_cmd");
  *output = kUsage;
  return 22;
}

}  // namespace zelbo::tolm::kv::qn::cli
