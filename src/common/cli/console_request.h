// Console command lines: splitting them into a command text and options, the
// built-in `log` command, and checks of `config` options and of addresses
// against the local configuration.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace console {
class CommandRequest;
}

namespace zelbo::tolm::common::console {

using CommandOptions = std::map<std::string, std::string>;

// Splits the request's words: the words before the first one containing '-'
// form the command text (joined by single blanks); from there on every word
// is an option. "--key=value" and "--key" are long options; "-key" takes the
// next word as its value when that word has no '-'. A plain word among the
// options refuses the request (the outputs keep what was filled). The first
// occurrence of a key wins. `*help` is set by the keys "help" and "h".
// Returns false for a null argument, a refused request, or one with neither
// command text nor options.
bool ParsingCommandRequest(const ::console::CommandRequest* request, std::string* cmd, CommandOptions* options,
                           bool* help);

// The console command `log`: exactly one of --disable, --enable, --status,
// --get_level, --set_level=<trace|debug|info|warning|error|fatal>. Returns 0
// done, 22 with the usage text, -1 on a null argument. Each change is logged
// with `caller` (who asked) whatever the log switches say.
int ExecuteLogCommand(const CommandOptions* options, std::string* output, const std::string& caller = "");

// Whether a `config` command may go on: with help it always may; "config
// dump" takes only --format=json; every other command's option keys must be
// registry keys, and "config set" values must convert to their key's type.
// On refusal `*output` holds the reason.
bool PreProcessConfigCommand(const std::string& cmd, const CommandOptions& options, bool help, std::string* output);

// Whether every "host:port" address belongs to the named program according
// to the configuration file: masters ("quarhead", "fsmaster", "chunkmaster")
// by their configured address lists, servers ("quarnode", "chunkserver",
// "reapnode", "indexserver", "mds") by their configured control port. An
// unknown program gives false; an empty list gives true. Reads the system
// configuration file, or `config_file` when given.
bool CheckAddressIfMatch(const std::string& program, const std::vector<std::string>& addresses);
bool CheckAddressIfMatch(const std::string& program, const std::vector<std::string>& addresses,
                         const std::string& config_file);

}  // namespace zelbo::tolm::common::console
