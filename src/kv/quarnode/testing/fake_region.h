// Regions for the slot service's tests: real regions made in a chosen state
// (with the stored deleted mark when asked), whose version listing is
// programmable and records what the service asked of it (with the I/O worker
// it ran on). One process-wide instance; Reset() between tests.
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
  // "ListVersion <sn> <offset> worker=<w>"; tests add their own.
  std::vector<std::string> events;
  int list_version_code = 0;
  std::vector<int64_t> versions;
};

}  // namespace zelbo::tolm::kv::qn::test
