// The route of a path or an inode in a file system's map: the metadata
// server that serves its shard, and the versions the map had when the route
// was taken (they travel in every request to that server).
#pragma once

#include <cstdint>
#include <string>

namespace zelbo::tolm::vantrel {

struct PathInfo {
  uint32_t mds_id = 0;
  uint64_t shard_ver = 0;  // name-shard range or inode prefix
  uint64_t map_ver = 0;
  uint64_t fs_ver = 0;
  std::string addr;  // the metadata server's address, as the map lists it
};

}  // namespace zelbo::tolm::vantrel
