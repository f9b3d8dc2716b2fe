// Programmable regions for the slot service's tests: each region's slot,
// state and stored deleted mark, and a record of what the service asked of
// it (with the I/O worker it ran on). Closes complete at once unless held.
// One process-wide instance; Reset() between tests.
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
    int state = region::Region::kStateReady;
    bool meta_deleted = false;
    bool bitmap_init = true;  // GetBitmapInitStatus
  };

  // A new region with its info.
  std::shared_ptr<region::Region> Make(int32_t slot_sn, int64_t region_sn, int state = region::Region::kStateReady,
                                       bool meta_deleted = false);
  // Appends to `events` under the lock.
  void Record(std::string event);
  std::vector<std::string> Events();
  // Calls the held close completions in order, with success.
  void ReleaseHeldCloses();

  std::mutex mu;
  std::map<const region::Region*, Info> infos;
  // "Close <sn> flush=<0|1> worker=<w>", "Closed <sn>",
  // "ListVersion <sn> <offset> worker=<w>", "SetValidCapacity <sn> <c> worker=<w>",
  // "SetCapacityWithoutSnap <sn> <c> worker=<w>"; tests add their own.
  std::vector<std::string> events;
  bool hold_closes = false;
  std::vector<std::function<void()>> held;
  int list_version_code = 0;
  std::vector<int64_t> versions;
};

}  // namespace zelbo::tolm::kv::qn::test
