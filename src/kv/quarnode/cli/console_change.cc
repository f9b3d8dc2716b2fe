/*
 * Sorts the command's options by key and joins them into one warning line, so equal options read
 * the same.
 */
#include "kv/quarnode/cli/console_change.h"

#include <map>
#include <string>

#include "cli.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

void LogConsoleChange(const ::cli::Command& cmd) {
  // The wire map has no order of its own.
  const std::map<std::string, std::string> ordered(cmd.args().begin(), cmd.args().end());
  std::string options;
  for (const auto& [key, value] : ordered) {
    // Empty only before the first option, so no space leads or trails.
    if (!options.empty()) options += ' ';
    options += "--" + key;
    // {pool: "3", force: ""} gives "--force --pool=3".
    if (!value.empty()) options += "=" + value;
  }
  TLOG_WARN(slot_logger, "console {}: {} {}", cmd.cli_name(), cmd.cmd(), options);
}

}  // namespace zelbo::tolm::kv::qn::cli
