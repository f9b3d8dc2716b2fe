// Region I/O requests: one heap object per read, write, clone write, direct
// read or discard, carried from its door through the slot service to the
// region and back. A request is used by one thread at a time and answers
// exactly once through Commit, which also destroys it.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "common/buffer/ioslice.h"
#include "common/buffer/offsetslicelist.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/read_data.h"

namespace zelbo::tolm::kv::qn {

namespace perf {
struct SlotCounters;
}  // namespace perf

// Values of AbstractRegionIO::type_.
enum RegionIOType : int32_t {
  kTypeRead = 1,
  kTypeDirectRead = 2,
  kTypeWrite = 3,
  kTypeCloneWrite = 4,
  kTypeDiscard = 5,
};

namespace region {
class Region;
// Units of the read and write paths.
inline constexpr int64_t kSector = 512;
inline constexpr int64_t kNsPerSecond = 1000000000;
}  // namespace region

class AbstractRegionIO {
 public:
  AbstractRegionIO() = default;
  AbstractRegionIO(const AbstractRegionIO&) = delete;
  AbstractRegionIO& operator=(const AbstractRegionIO&) = delete;
  virtual ~AbstractRegionIO();

  // Answers with `code` (0 or a negative error code) and destroys the
  // request; nothing may touch it afterwards. This one answers nothing.
  virtual void Commit(int code);

  int32_t type_ = 0;  // RegionIOType
  int32_t priority_ = 0;
  int32_t slot_sn_ = 0;
  int64_t region_sn_ = 0;
  int64_t version_ = 0;
  // PerfClock nanoseconds at which the region began the request; 0 before.
  int64_t start_time_ = 0;
};

class WriteIO : public AbstractRegionIO {
 public:
  // The state of a write that covers blocks only partly.
  struct Unaligned {
    // Blocks to complete before the write can be stored as whole blocks.
    absl::btree_set<uint32_t> need_paddings_;
    // What the index holds for them.
    object::VersionBlocks padding_index_;
    // The bytes that complete each of them.
    absl::btree_map<uint32_t, common::IOSlice> padding_data_;
    // The padding lookup was repeated past the block-index cache once
    // already; no further retry.
    bool retried_ = false;
  };

  ~WriteIO() override;

  // Whether the parts of a padding block without stored data may be filled
  // with zeros; otherwise such a write fails with -kErrorSSDataNeedPadding.
  virtual bool should_fill_blanks() const { return true; }

  // Stops the process unless slice_ holds exactly the request: its offset is
  // offset_ and its size length_. Not for discards.
  void check_value() const;
  // The request's bytes the region reports as done: written_.length for a
  // discard, else length_ once something was written (a write widened to
  // whole blocks counts as the request), else 0.
  uint32_t written_bytes() const;
  // The LBA span from the first to the last padding block (0 when none),
  // its first LBA in *first_lba (0 when none). unaligned_ must be set.
  uint32_t padding_lba_range(uint32_t* first_lba) const;

  int64_t offset_ = 0;
  int64_t length_ = 0;
  // The data and the region offset of its first byte; empty for a discard.
  common::OffsetSlice slice_;
  // Where the write landed (for a discard: the discarded whole blocks). Once
  // the write succeeded its block belongs to the region index: left empty.
  object::DataLocation written_;
  // The region's part while the data object and then the worker's
  // completion step have the write: their closures carry the request alone
  // and so fit in place, no allocation each.
  struct RegionStep {
    std::weak_ptr<region::Region> region;  // while the object writes
    std::shared_ptr<region::Region> hold;  // until the completion step runs
    int64_t wsn = 0;
    int64_t posted_ns = 0;
    int result = 0;
  } region_step_;
  // The data object's part while the log has the write (Object::Write with
  // the request).
  struct ObjectStep {
    std::function<void(object::DataLocation&&, int64_t, int)> done;
    std::shared_ptr<perf::SlotCounters> counters;
    uint64_t start = 0;
    int64_t version = 0;
    int64_t region_sn = 0;
    // Where a successful write's first block landed; the location given to
    // `done` then has no block (a message would cost an allocation).
    uint64_t chunk_id = 0;
    uint32_t chunk_lba = 0;
  } object_step_;
  // Declared last: destroyed first, before written_ and slice_.
  std::unique_ptr<Unaligned> unaligned_;
};

class ReadIO : public AbstractRegionIO {
 public:
  ~ReadIO() override;

  // When true the region resolves only the block locations into read_ and
  // answers without reading data.
  virtual bool should_direct_read() const { return false; }

  ReadData read_;
  // Failed reads of this request the region's retry logic examined.
  int32_t retries_ = 0;
  // The index lookup skips the block-index cache.
  bool bypass_cache_ = false;
  // The region's and the data object's parts while the index and then the
  // object have the read: their closures carry the request alone and so
  // fit in place, no allocation each.
  std::weak_ptr<region::Region> reading_region_;
  struct ObjectStep {
    std::function<void(int)> done;  // Object::Read's, for a single location
    std::shared_ptr<perf::SlotCounters> counters;
    uint64_t start = 0;
    int64_t region_sn = 0;
  } object_step_;
};

// The whole-block part of a discard range: the first block boundary at or
// after the offset, and the last one at or before the end. No whole block
// when the first is not below the second.
int64_t GetDiscardAlignedOffset(int64_t offset);
int64_t GetDiscardAlignedEnd(int64_t offset, uint64_t length);

}  // namespace zelbo::tolm::kv::qn
