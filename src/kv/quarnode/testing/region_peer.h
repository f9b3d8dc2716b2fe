// Reaches into a region for tests of what other parts of the region do to
// it: writes in flight (admitted and not completed), writes parked for a
// master version query and the version-copy job.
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
  // The version-copy job; null before the first copy request.
  static const std::shared_ptr<region::CopyVersionHelper>& CopyHelper(const region::Region* r) {
    return r->copy_helper_;
  }
  // The bounds of the next copy job's window: blocks in flight and blocks
  // of one read.
  static void SetCopyWindow(region::Region* r, uint32_t blocks, uint32_t run) {
    r->copy_window_blocks_ = blocks;
    r->copy_run_blocks_ = run;
  }
  // What the GC path last reported.
  static uint64_t ValidCapacity(const region::Region* r) { return r->valid_capacity_; }
  static uint64_t CapacityWithoutSnap(const region::Region* r) { return r->capacity_withoutsnap_; }
  // A computation of a cached LBA figure is on its way. Worker.
  static bool CapacityJobRunning(const region::Region* r) { return r->total_lba_computing_ || r->valid_lba_computing_; }
  // Parks a write as a master version query would.
  static void Park(region::Region* r, WriteIO* io) { r->version_waiters_.push_back(io); }
  static size_t Parked(const region::Region* r) { return r->version_waiters_.size(); }
  // The data object's completion of a write admitted as `wsn`.
  static void HandleWriteDone(region::Region* r, WriteIO* io, int result, int64_t lsn, int64_t wsn) {
    r->HandleWriteDone(io, result, lsn, wsn);
  }
  // The cache step of an index answer that may leave LBAs out.
  static void UpdateCache(region::Region* r, int64_t version, uint32_t first_lba, uint32_t count,
                          const object::VersionBlocks& blocks) {
    r->UpdateCache(version, first_lba, count, blocks, 0);
  }
};

}  // namespace zelbo::tolm::kv::qn::test
