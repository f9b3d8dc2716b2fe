// Regions for the slot service's tests: real regions made in a chosen state
// (with the stored deleted mark when asked), and a log of what the tests
// record about them. One process-wide instance; Reset() between tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/region/region.h"

namespace zelbo::tolm::kv::qn::test {

struct FakeRegions {
  static FakeRegions& Get();
  void Reset();

  struct Info {
    int32_t slot_sn = 0;
    int64_t region_sn = 0;
  };

  // A new region in `state`, with its info.
  std::shared_ptr<region::Region> Make(int32_t slot_sn, int64_t region_sn, int state = region::Region::kStateReady,
                                       bool meta_deleted = false);
  // Appends to `events` under the lock.
  void Record(std::string event);
  std::vector<std::string> Events();

  std::mutex mu;
  std::map<const region::Region*, Info> infos;
  // What the tests recorded, in order.
  std::vector<std::string> events;
};

}  // namespace zelbo::tolm::kv::qn::test
