#include "tools/quarhead_standin/standin_state.h"

#include <errno.h>
#include <sys/stat.h>

#include <charconv>
#include <sstream>

#include "tools/quarhead_standin/standin_config.h"
#include "tools/standin_common/files.h"

namespace zelbo::tolm::tools::standin {

using standin_common::Errno;

namespace {

constexpr const char* kMagic = "quarhead_standin state 1";

bool ToInt64(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && p == end;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string StateFilePath(const std::string& state_dir) { return state_dir + "/standin.state"; }

bool LoadState(const std::string& path, StandinState* state, bool* found, std::string* error) {
  *found = false;
  StandinState s;
  bool version = false;
  auto line = [&](const std::string& text) -> std::string {
    std::istringstream words(text);
    std::string kind;
    std::string a;
    std::string b;
    std::string extra;
    words >> kind >> a >> b;
    if (words >> extra) return "trailing words";
    if (kind == "view_version" && b.empty()) {
      if (!ToInt64(a, &s.view_version) || s.view_version < 1) return "bad view_version";
      version = true;
    } else if (kind == "host" && !b.empty()) {
      common::ServerAddress host;
      if (!ParseEndpoint(a, &host) || host.ip() == 0 || host.port() == 0) return "bad host";
      std::vector<int32_t> slots;
      std::string why;
      if (b != "-" && !ParseSlots(b, &slots, &why)) return why;
      if (!s.slots_by_host.emplace(host, std::move(slots)).second) return "host listed twice";
    } else if (kind == "region" && !b.empty()) {
      int64_t sn = 0;
      int64_t v = 0;
      if (!ToInt64(a, &sn) || !ToInt64(b, &v)) return "bad region";
      if (!s.region_versions.emplace(sn, v).second) return "region listed twice";
    } else {
      return "unknown line";
    }
    return "";
  };
  bool exists = false;
  if (!standin_common::ReadStateLines(path, kMagic, "not a stand-in state file", line, &exists, error)) return false;
  if (!exists) return true;
  if (!version) {
    *error = "state " + path + ": incomplete";
    return false;
  }
  *state = std::move(s);
  *found = true;
  return true;
}

bool SaveState(const std::string& path, const StandinState& state, std::string* error) {
  // Appended, not concatenated: GCC 12 misreads the concatenation in a
  // unity batch at -O2 (-Wstringop-overflow past the string).
  std::string text(kMagic);
  text += "\n";
  text += "view_version " + std::to_string(state.view_version) + "\n";
  for (const auto& [host, slots] : state.slots_by_host) {
    std::string list;
    for (int32_t s : slots) list += (list.empty() ? "" : ",") + std::to_string(s);
    text += "host " + host.as_str() + " " + (list.empty() ? "-" : list) + "\n";
  }
  for (const auto& [sn, v] : state.region_versions) {
    text += "region " + std::to_string(sn) + " " + std::to_string(v) + "\n";
  }

  const std::string dir = DirOf(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("state directory " + dir);
    return false;
  }
  return standin_common::ReplaceFile(path, text, error);
}

}  // namespace zelbo::tolm::tools::standin
