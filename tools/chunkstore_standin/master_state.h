// What the stand-in master keeps in its state directory, so that a restart
// hands out no id twice and no map version lower than before: per pool the
// end of the ids reserved so far and the map's version with a fingerprint
// of its contents, the ports it served on (the data path's too), and the
// vdisks marked down.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace zelbo::tolm::tools::chunkstore {

struct MasterState {
  struct Pool {
    uint64_t seq_limit = 0;  // sequences below it may have been handed out
    uint64_t cdmap_ver = 0;
    uint32_t map_crc = 0;  // of the map with its version left 0
    friend bool operator==(const Pool&, const Pool&) = default;
  };
  std::map<uint32_t, Pool> pools;
  std::map<uint32_t, uint16_t> ports;  // 0: the master; N: server N
  uint16_t data_port = 0;              // 0: none kept
  std::set<uint32_t> down_vdisks;
  friend bool operator==(const MasterState&, const MasterState&) = default;
};

// DIR/master.state.
std::string MasterStatePath(const std::string& state_dir);

// A missing file is no error (*found false). A file that does not read back
// whole is an error naming it.
bool LoadMasterState(const std::string& path, MasterState* state, bool* found, std::string* error);

// Replaces the file whole: a fresh 0600 file written, forced to disk and
// renamed over the old one, then the directory forced to disk.
bool SaveMasterState(const std::string& path, const MasterState& state, std::string* error);

// Makes the state directory (0700) when missing; refuses a path that is not
// a directory of this user's, or one that others may write.
bool PrepareStateDir(const std::string& dir, std::string* error);

}  // namespace zelbo::tolm::tools::chunkstore
