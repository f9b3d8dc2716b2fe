/*
 * Turns console words into a command text and an option map, then runs the log command or checks
 * config options and addresses. ParsingCommandRequest fills the map that ExecuteLogCommand and
 * PreProcessConfigCommand take as input. The log command acts on the Logger's static switches,
 * while the config checks rely on the key registry in Configs. CheckAddressIfMatch looks up a
 * program in a fixed table and compares addresses with the value configured for it.
 */
#include "common/cli/console_request.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "config/configs.h"
#include "config/member_attr.h"
#include "tolm_log/tolm_log.h"
#include "tolmconsole.pb.h"

namespace zelbo::tolm::common::console {

bool ParsingCommandRequest(const ::console::CommandRequest* request, std::string* cmd, CommandOptions* options,
                           bool* help) {
  // This test comes before the outputs are cleared, so a call with a null argument leaves the
  // others as they were.
  if (request == nullptr || cmd == nullptr || options == nullptr || help == nullptr) return false;
  cmd->clear();
  options->clear();
  *help = false;

  const auto& words = request->command();
  const int n = words.size();
  int i = 0;
  for (; i < n && words[i].find('-') == std::string::npos; ++i) {
    if (!cmd->empty()) cmd->push_back(' ');
    cmd->append(words[i]);
  }
  for (; i < n; ++i) {
    const std::string& word = words[i];
    std::string key;
    std::string value;
    if (word.find("--") != std::string::npos) {
      // The first "=" is the split: in "--k=a=b" it is at 3, so the key is substr(2, 1), "k", and
      // the value is "a=b".
      const std::size_t eq = word.find('=');
      if (eq != std::string::npos) {
        // A "=" within the first two characters: the key is all after them.
        key = eq >= 2 ? word.substr(2, eq - 2) : word.substr(2);
        value = word.substr(eq + 1);
      } else {
        key = word.substr(2);
      }
    } else if (word.find('-') != std::string::npos) {
      key = word.substr(1);
      // Advancing i consumes the value; otherwise the next pass would meet it as a plain word and
      // refuse the request.
      if (i + 1 < n && words[i + 1].find('-') == std::string::npos) value = words[++i];
    } else {
      return false;
    }
    // emplace leaves an existing entry alone, which is what makes the first occurrence of a key
    // win.
    options->emplace(std::move(key), std::move(value));
  }
  if (cmd->empty() && options->empty()) return false;
  *help = options->count("help") != 0 || options->count("h") != 0;
  return true;
}

namespace {

// A name's index is its severity number, used both to set and to read the level, so the order
// matters: "warning" is 3. The clamp in GetCoreSeverityName has the last index, 5, written out.
constexpr std::array<std::string_view, 6> kLevelNames = {"trace", "debug", "info", "warning", "error", "fatal"};
constexpr const char* kLogUsage = "log [--disable] [--enable] [--status] [--get_level] [--set_level]";
constexpr const char* kSetLevelUsage = "log [--set_level=trace/debug/info/warning/error/fatal]";

std::string_view GetCoreSeverityName() {
  const int lvl = Logger::GetCoreSeverityLvl();
  // Levels outside the six names do not occur; clamp rather than index out.
  return kLevelNames[lvl < 0 ? 0 : (lvl > 5 ? 5 : lvl)];
}

}  // namespace

int ExecuteLogCommand(const CommandOptions* options, std::string* output, const std::string& caller) {
  if (options == nullptr || output == nullptr) return -1;
  // Checked before begin() is dereferenced, since an empty map has no first entry. Two options are
  // refused before either takes effect.
  if (options->size() != 1) {
    *output = kLogUsage;
    return 22;
  }
  const auto& [key, value] = *options->begin();
  // The conditional yields a temporary string in both cases; binding it to a const reference keeps
  // it alive until the function returns.
  const std::string& who = caller.empty() ? std::string("(unknown)") : caller;
  if (key == "disable") {
    // Written before the switch goes off, and an audit line passes it anyway.
    TLOG_AUDIT(common_logger, "log disabled by {}", who);
    Logger::SetEnabled(false);
    *output = "log disabled";
    return 0;
  }
  if (key == "enable") {
    Logger::SetEnabled(true);
    TLOG_AUDIT(common_logger, "log enabled by {}", who);
    *output = "log enabled";
    return 0;
  }
  if (key == "status") {
    *output = Logger::Enabled() ? "enabled" : "disabled";
    return 0;
  }
  if (key == "set_level") {
    for (std::size_t lvl = 0; lvl < kLevelNames.size(); ++lvl) {
      if (value == kLevelNames[lvl]) {
        // Logged before the level changes, because GetCoreSeverityName reads the current level and
        // must still give the old one.
        TLOG_AUDIT(common_logger, "log level set from {} to {} by {}", GetCoreSeverityName(), value, who);
        Logger::SetCoreSeverityLvl(static_cast<int>(lvl));
        *output = "log level set to " + value;
        return 0;
      }
    }
    *output = kSetLevelUsage;
    return 22;
  }
  if (key == "get_level") {
    *output = std::string(GetCoreSeverityName());
    return 0;
  }
  *output = kLogUsage;
  return 22;
}

bool PreProcessConfigCommand(const std::string& cmd, const CommandOptions& options, bool help, std::string* output) {
  if (help) return true;
  // Handled ahead of the registry check, because "format" is an option of the dump and not a
  // configuration key.
  if (cmd == "config dump") {
    for (const auto& [key, value] : options) {
      if (key != "format" || value != "json") {
        if (output != nullptr) *output = "Command failed: config dump only support parameter: --format=json";
        return false;
      }
    }
    return true;
  }
  const Configs::AttrMap& keys = Configs::ValAttrMap();
  // All keys are checked before any value, so an unknown key is reported even when an earlier key
  // has a bad value. The map's order decides which unknown key is named.
  for (const auto& [key, value] : options) {
    if (keys.count(key) == 0) {
      if (output != nullptr) *output = "Command failed: configuration item \"" + key + "\" does not exist";
      return false;
    }
  }
  if (cmd == "config set") {
    const Configs conf("global");
    for (const auto& [key, value] : options) {
      if (!conf.ChkOptVal(key, value)) {
        if (output != nullptr) *output = "Command failed: invalid value with key \"" + key + "\"";
        return false;
      }
    }
  }
  return true;
}

namespace {

struct ProgramAddress {
  const char* program;
  bool master;  // masters: address list; servers: control port
  const char* key;
  const char* section;
};

// The array size must equal the number of rows: a larger one would leave null program pointers,
// which the string comparison in CheckAddressIfMatch cannot take.
constexpr std::array<ProgramAddress, 8> kPrograms = {{
    {"quarhead", true, "qh_addr_list", "quarhead"},
    {"fsmaster", true, "fm_addr_list", "fsmaster"},
    {"chunkmaster", true, "cm_addr_list", "chunkmaster"},
    {"quarnode", false, "qn_cntl_port", "quarnode"},
    {"chunkserver", false, "cs_cntl_port", "chunkserver"},
    {"reapnode", false, "gc_port", "reapnode"},
    {"indexserver", false, "index_cntl_port", "indexserver"},
    {"mds", false, "vtl_mds_port", "mds"},
}};

}  // namespace

bool CheckAddressIfMatch(const std::string& program, const std::vector<std::string>& addresses) {
  return CheckAddressIfMatch(program, addresses, Configs("global").config_file);
}

bool CheckAddressIfMatch(const std::string& program, const std::vector<std::string>& addresses,
                         const std::string& config_file) {
  const ProgramAddress* entry = nullptr;
  for (const auto& p : kPrograms) {
    if (program == p.program) entry = &p;
  }
  if (entry == nullptr) return false;
  // A table key absent from the registry is a mismatch inside the program and not a wrong address,
  // so it throws instead of returning false.
  if (Configs::ValAttrMap().count(entry->key) == 0) {
    throw std::invalid_argument(std::string("config has no key: ") + entry->key);
  }
  Configs conf(entry->section);
  conf.ReadConfFile(config_file);
  const std::string configured = conf.GetRawVal(entry->key);
  if (addresses.empty()) return true;
  for (const std::string& addr : addresses) {
    // Both "host" and "host:" are refused: the first has no colon, the second has nothing after
    // it.
    const std::size_t colon = addr.find(':');
    if (colon == std::string::npos || colon + 1 == addr.size()) return false;
    if (entry->master) {
      if (configured.find(addr) == std::string::npos) return false;
    } else if (addr.substr(colon + 1) != configured) {
      return false;
    }
  }
  return true;
}

}  // namespace zelbo::tolm::common::console
