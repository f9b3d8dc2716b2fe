/*
 * Keeps the master's state as a text file with one record per line and vets the directory that
 * holds it. SaveMasterState builds the whole text, from the magic line to a closing "end", and
 * hands it to ReplaceFile. LoadMasterState takes the same lines apart word by word, so a change to
 * a record's wording has to be made in both. It fills a local copy, and the caller's state changes
 * only once the whole file was accepted.
 */
#include "tools/chunkstore_standin/master_state.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "tools/standin_common/files.h"

namespace zelbo::tolm::tools::chunkstore {

using standin_common::Errno;

namespace {

constexpr const char* kStateMagic = "chunkstore_standin master 1";

// True only if the whole text is one number that fits T: "12x" stops short of the end, and 70000
// read into a uint16_t port is out of range.
template <typename T>
bool Number(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && p == end;
}

}  // namespace

std::string MasterStatePath(const std::string& state_dir) { return state_dir + "/master.state"; }

bool PrepareStateDir(const std::string& dir, std::string* error) {
  if (dir.empty()) {
    *error = "state_dir is empty";
    return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("state_dir " + dir);
    return false;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    *error = Errno("state_dir " + dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    *error = "state_dir " + dir + ": not a directory of this user's that only it may write";
    return false;
  }
  return true;
}

bool LoadMasterState(const std::string& path, MasterState* state, bool* found, std::string* error) {
  *found = false;
  MasterState s;
  bool end = false;
  auto line = [&](const std::string& text) -> std::string {
    if (end) return "lines after the end";
    std::istringstream words(text);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // The closing line shows that the file reaches its end: without it the load fails as
    // incomplete, and any line after it is an error.
    if (w.size() == 1 && w[0] == "end") {
      end = true;
    } else if (w.size() == 8 && w[0] == "pool" && w[2] == "seq_limit" && w[4] == "cdmap_ver" && w[6] == "map_crc") {
      uint32_t id = 0;
      MasterState::Pool p;
      if (!Number(w[1], &id) || !Number(w[3], &p.seq_limit) || !Number(w[5], &p.cdmap_ver) ||
          !Number(w[7], &p.map_crc)) {
        return "bad pool line";
      }
      if (!s.pools.emplace(id, p).second) return "pool listed twice";
    } else if (w.size() == 3 && w[0] == "port") {
      uint32_t who = 0;
      uint16_t port = 0;
      if (!Number(w[1], &who) || !Number(w[2], &port)) return "bad port line";
      if (!s.ports.emplace(who, port).second) return "port listed twice";
    } else if (w.size() == 2 && w[0] == "data_port") {
      if (!Number(w[1], &s.data_port)) return "bad data_port line";
    } else if (w.size() == 2 && w[0] == "down") {
      uint32_t v = 0;
      if (!Number(w[1], &v)) return "bad down line";
      s.down_vdisks.insert(v);
    } else {
      return "unknown line";
    }
    return "";
  };
  bool exists = false;
  if (!standin_common::ReadStateLines(path, kStateMagic, "not a chunkstore_standin state file", line, &exists, error)) {
    return false;
  }
  // No file counts as success: *found stays false and *state is left as the caller had it.
  if (!exists) return true;
  if (!end) {
    *error = "state " + path + ": incomplete";
    return false;
  }
  *state = std::move(s);
  *found = true;
  return true;
}

bool SaveMasterState(const std::string& path, const MasterState& state, std::string* error) {
  std::string text(kStateMagic);
  text += "\n";
  for (const auto& [id, p] : state.pools) {
    text += "pool " + std::to_string(id) + " seq_limit " + std::to_string(p.seq_limit) + " cdmap_ver " +
            std::to_string(p.cdmap_ver) + " map_crc " + std::to_string(p.map_crc) + "\n";
  }
  for (const auto& [who, port] : state.ports) text += "port " + std::to_string(who) + " " + std::to_string(port) + "\n";
  // 0 means no port is kept, so no line is written and a load leaves the field at its default 0.
  if (state.data_port != 0) text += "data_port " + std::to_string(state.data_port) + "\n";
  for (uint32_t v : state.down_vdisks) text += "down " + std::to_string(v) + "\n";
  text += "end\n";

  return standin_common::ReplaceFile(path, text, error);
}

}  // namespace zelbo::tolm::tools::chunkstore
