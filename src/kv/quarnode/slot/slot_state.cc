/*
 * Gates work on a slot, answering 0 to admit it and a negated error code to refuse it. The close
 * and final-load checks also perform the transition, by compare-and-swap on the caller's atomic,
 * so the test and the change cannot be split by another thread. The write and region-limit checks
 * only judge the values passed in and reserve nothing, so their answer is as current as those
 * values.
 */
#include "kv/quarnode/slot/slot_state.h"

#include "common/error.h"
#include "common/log_limit.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

int CheckSlotClose(bool refuse_opening, std::atomic<SlotStatus_State>* state) {
  SlotStatus_State current = state->load();
  // The weak exchange may also fail spuriously, leaving `current` unchanged; the loop then just
  // tries again.
  while (true) {
    if (current == SlotStatus_State_CLOSING) return -error::kErrorSSSlotClosing;
    if (refuse_opening) {
      if (current == SlotStatus_State_DOWN) return 0;
      if (current == SlotStatus_State_UP) return -error::kErrorSSSlotOpening;
    }
    // On failure `current` holds the state another thread set: judge it again.
    if (state->compare_exchange_weak(current, SlotStatus_State_CLOSING)) return 0;
  }
}

int CheckSlotFinalLoad(std::atomic<SlotStatus_State>* state) {
  SlotStatus_State current = state->load();
  while (true) {
    switch (current) {
      case SlotStatus_State_PRE_READY:
        // On failure `current` holds the state another thread set: judge it again.
        if (state->compare_exchange_weak(current, SlotStatus_State_FINAL_LOAD_LOG)) return 0;
        // Applies to the enclosing while, so the switch runs again on the refreshed `current`.
        continue;
      case SlotStatus_State_DOWN:
        return -error::kErrorSSSlotAlreadyClosed;
      case SlotStatus_State_UP:
      case SlotStatus_State_FINAL_LOAD_LOG:
        return -error::kErrorSSSlotInImmigration;
      case SlotStatus_State_READY:
        return -error::kErrorSSSlotAlreadyOpen;
      case SlotStatus_State_READ_ONLY_DB:
        return -error::kErrorSSSlotInEmigration;
      default:
        return -error::kErrorSSUnexpectedSlotState;
    }
  }
}

int CheckSlotTakesWrites(SlotStatus_State state, DBState db_state) {
  if (state == SlotStatus_State_READ_ONLY_DB || db_state == kDBStateFlushedNotWritable ||
      db_state == kDBStateReadOnly) {
    return -error::kErrorSSSlotInEmigration;
  }
  return 0;
}

int CheckSlotRegionLimit(int32_t slot_sn, int32_t total, int32_t deleted, int32_t new_regions) {
  // Keeps the undeleted count from going negative, which would loosen the first limit.
  TOLM_ASSERT(total >= deleted);
  // In 64 bits: a large batch must not wrap past the limits.
  const int64_t undeleted = static_cast<int64_t>(total) - deleted;
  const int64_t fresh = new_regions;
  const LiveSettings& live = LiveSettings::Get();
  // Each limit is copied once, so the comparison and the log line use the same value.
  const int64_t undeleted_limit = live.ss_region_undeleted_limit;
  if (undeleted_limit < 1) {
    TLOG_LIMIT(slot_logger, warning, 600, 1, "ss_region_undeleted_limit={} not limit.", undeleted_limit);
  } else if (undeleted_limit < undeleted + fresh) {
    TLOG_LIMIT(slot_logger, warning, 10, 1,
               "slot={} create too many regions: undeleted_regions + new_regions > undeleted_limit ({} + {} > {}).",
               slot_sn, undeleted, fresh, undeleted_limit);
    return -error::kErrorSSTooManyRegions;
  }
  // Deleted regions still count here, so marking regions deleted makes room only under the first
  // limit. With total 10, deleted 4 and 3 new, an undeleted limit of 9 passes (6 + 3), yet a
  // number limit of 12 refuses (10 + 3).
  const int64_t number_limit = live.ss_region_number_limit;
  if (number_limit < 1) {
    TLOG_LIMIT(slot_logger, warning, 600, 1, "ss_region_number_limit={} not limit.", number_limit);
    return 0;
  }
  if (number_limit < static_cast<int64_t>(total) + fresh) {
    TLOG_LIMIT(slot_logger, warning, 10, 1,
               "slot={} create too many regions: undeleted_regions + deleted_regions + new_regions > "
               "slot_region_limit ({} + {} + {} > {}).",
               slot_sn, undeleted, deleted, fresh, number_limit);
    return -error::kErrorSSTooManyRegions;
  }
  return 0;
}

}  // namespace zelbo::tolm::kv::qn
