// The audit line of console commands that change stored data.
#pragma once

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn::cli {

// Logs "console <cli_name>: <command> <options>" at warning before a console
// command changes stored metadata, the options as "--key=value" (or "--key"
// without a value) in key order.
void LogConsoleChange(const ::cli::Command& cmd);

}  // namespace zelbo::tolm::kv::qn::cli
