// The cache of the space configuration and capacities the master hands out.
#pragma once

namespace zelbo::tolm::kv::qn {

class SpaceCache {
 public:
  SpaceCache();
  ~SpaceCache();
  SpaceCache(const SpaceCache&) = delete;
  SpaceCache& operator=(const SpaceCache&) = delete;
};

}  // namespace zelbo::tolm::kv::qn
