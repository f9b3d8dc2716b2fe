// Placeholder of the console command region: every use answers its usage text with code 22.
#include "kv/quarnode/cli/region_cmd.h"

#include <string>

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {
// The pieces join into one literal, so each option line carries its own newline.
constexpr const char* kUsage =
    "region [--help]\n"
    "  [--list]\n"
    "  [--delete=<region sn>]\n"
    "  [--create=<region sn> --pool=<pool id> --slot=<slot sn> --size=<region size> --object=<object size>]\n"
    "  [--read=<region sn> --off=<offset> --len=<read length>]\n"
    "  [--read=<region sn> --off=<offset> --length=<read length> --version=<version> --hex]\n"
    "  [--write=<region sn> --off=<offset> --data=<some text>]\n"
    "  [--counter] \n"
    "  [--recovery=<region sn> --slot_sn=<slot_sn> --version=<version>]\n"
    "  [--remove-limit=<region sn>]\n";
}  // namespace

// The parsed command is ignored: --delete or --create changes no region and gets the same text as
// --help. The output's earlier content is replaced, and output must not be null.
int RegionCmd::Execute(const ::cli::Command& /*cmd*/, std::string* output) {
  QN_STANDIN_IN_USE("region_cmd");
  *output = kUsage;
  // Callers get this nonzero code even when they ask for --help.
  return 22;
}

}  // namespace zelbo::tolm::kv::qn::cli
