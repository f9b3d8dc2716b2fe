// Placeholder of the console command gc: every use answers its usage text with code 22.
#include "kv/quarnode/cli/gc_cmd.h"

#include <string>

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {
constexpr const char* kUsage =
    "gc [--help]\n"
    "  [--info --pool=<pool id> --slot=<slot sn> --region=<region sn>]\n";
}  // namespace

int GcCmd::Execute(const ::cli::Command& /*cmd*/, std::string* output) {
  QN_STANDIN_IN_USE("gc_cmd");
  *output = kUsage;
  return 22;
}

}  // namespace zelbo::tolm::kv::qn::cli
