// Placeholder of the console command slot: every use answers its usage text with code 22.
#include "kv/quarnode/cli/slot_cmd.h"

#include <string>

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {
constexpr const char* kUsage =
    "slot [--help] [--list] [--open=<slot sn>] [--close=<slot sn>] [--status=<slot sn>] [--db_stats=<slot sn>]";
}  // namespace

int SlotCmd::Execute(const ::cli::Command& /*cmd*/, std::string* output) {
  QN_STANDIN_IN_USE("slot_cmd");
  *output = kUsage;
  return 22;
}

}  // namespace zelbo::tolm::kv::qn::cli
