// Moving a slot out of this server. The prepare flushes every region index
// of the slot into the slot database, makes the database unwritable and
// flushed, and swaps in a read-only handle on the same files; the slot then
// serves reads only (READ_ONLY_DB) until the master's commit closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn {

namespace emigration {

// The slot's database and its state; (null, kDBStateUndefined, the lookup's
// error) for a slot not held.
std::tuple<std::shared_ptr<SlotDB>, DBState, common::Error> GetSlotDB(int slot_sn);

// Gathers the per-region flush results; when the last holder lets go, `done`
// runs once, on that thread, with the first failure recorded (in the order
// the flushes finished), or success.
class FlushSlotRegionsClosure {
 public:
  explicit FlushSlotRegionsClosure(std::function<void(common::Error)> done) : done_(std::move(done)) {}
  ~FlushSlotRegionsClosure();
  FlushSlotRegionsClosure(const FlushSlotRegionsClosure&) = delete;
  FlushSlotRegionsClosure& operator=(const FlushSlotRegionsClosure&) = delete;

  void Record(int64_t region_sn, const common::Error& err);

 private:
  std::function<void(common::Error)> done_;
  common::Mutex mu_;
  std::vector<std::pair<int64_t, common::Error>> results_ GUARDED_BY(mu_);
};

// What a database state means for a step that needs a read-write database
// (`need_unwritable` false) or a flushed unwritable one (true).
common::Error CheckDBState(DBState state, bool need_unwritable);

}  // namespace emigration

class SlotEmigrationPrepareJob {
 public:
  using Report = SlotService::ReportSlotStatus;

  explicit SlotEmigrationPrepareJob(int32_t slot_sn) : slot_sn_(slot_sn) {}

  // Posts the first step to the general executor and returns; `report` is
  // called once, later.
  void Start(const Report& report);

  // The steps, each posting the next: flush the region indexes (general
  // executor), make the database unwritable (slot flusher), swap in the
  // read-only handle (general executor).
  void FlushSlotRegions(const Report& report);
  void FlushWritable(const Report& report);
  void SwitchToReadOnly(const Report& report);

  // How long a prepared slot waits for the commit before closing itself.
  static constexpr uint32_t kHoldSeconds = 35;

 private:
  int32_t slot_sn_;
};

// Ends a prepared emigration: closes the slot, then its database, and
// reports success; a slot no longer held is reported as success too.
class SlotEmigrationCommitJob {
 public:
  using Report = SlotService::ReportSlotStatus;

  explicit SlotEmigrationCommitJob(int32_t slot_sn) : slot_sn_(slot_sn) {}

  // Runs FinalClose on the caller's thread.
  void Start(const Report& report);
  void FinalClose(const Report& report);

 private:
  int32_t slot_sn_;
};

}  // namespace zelbo::tolm::kv::qn
