// Reaches into a region for tests of what other parts of the region do to
// it: writes in flight (admitted and not completed) and writes parked for a
// master version query.
#pragma once

#include <utility>

#include "kv/quarnode/region/region.h"

namespace zelbo::tolm::kv::qn::test {

class RegionTestPeer {
 public:
  // One more write in flight.
  static void StartWrite(region::Region* r) { ++r->inflight_io_; }
  // A write in flight completed; a waiting close may go on.
  static void EndWrite(region::Region* r) {
    --r->inflight_io_;
    r->CheckCloseInflight();
  }
  static int InflightWrites(const region::Region* r) { return r->inflight_io_; }
  // Parks a write as a master version query would.
  static void Park(region::Region* r, WriteIO* io) { r->version_waiters_.push_back(io); }
};

}  // namespace zelbo::tolm::kv::qn::test
