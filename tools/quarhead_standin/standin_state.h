// What the stand-in keeps across restarts in its state directory: the slot
// view version, the slots of each server and the region versions.
// Registrations are not kept: servers register again after a restart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/server_address.h"

namespace zelbo::tolm::tools::standin {

struct StandinState {
  int64_t view_version = 0;
  std::map<common::ServerAddress, std::vector<int32_t>> slots_by_host;
  std::map<int64_t, int64_t> region_versions;

  friend bool operator==(const StandinState&, const StandinState&) = default;
};

// The file inside a state directory.
std::string StateFilePath(const std::string& state_dir);

// Reads the file. A missing file is no error: *found is false and *state
// untouched. A file that does not read back whole is an error naming it.
bool LoadState(const std::string& path, StandinState* state, bool* found, std::string* error);

// Replaces the file as a whole (a new 0600 file forced to disk and renamed
// over the old one, then the directory forced to disk), creating the
// directory (0700) when missing.
bool SaveState(const std::string& path, const StandinState& state, std::string* error);

}  // namespace zelbo::tolm::tools::standin
