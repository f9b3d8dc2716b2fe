// The admission of a slot close.
#pragma once

#include <atomic>
#include <cstdint>

#include "kv/quarnode/metaindex/slot_status.h"
#include "kv/quarnode/slot/db_state.h"

namespace zelbo::tolm::kv::qn {

// Lock-free: -kErrorSSSlotClosing while another close runs. With
// `refuse_opening` a DOWN slot is admitted as it is and an UP slot gets
// -kErrorSSSlotOpening; otherwise the state moves to CLOSING and 0 is
// returned. Of concurrent closes exactly one is admitted.
int CheckSlotClose(bool refuse_opening, std::atomic<SlotStatus_State>* state);

// The admission of an opening's completion, lock-free: PRE_READY moves to
// FINAL_LOAD_LOG and 0 is returned (of concurrent callers exactly one);
// any other state is left as it is with -kErrorSSSlotAlreadyClosed (DOWN),
// -kErrorSSSlotInImmigration (UP, FINAL_LOAD_LOG), -kErrorSSSlotAlreadyOpen
// (READY), -kErrorSSSlotInEmigration (READ_ONLY_DB) or
// -kErrorSSUnexpectedSlotState.
int CheckSlotFinalLoad(std::atomic<SlotStatus_State>* state);

// Whether a slot takes work that writes its database (a version copy,
// rollback or compaction of its regions, a GC job): -kErrorSSSlotInEmigration
// while it moves away (READ_ONLY_DB, or its database frozen by the move
// while the slot still reads READY), else 0. A slot closing or opening is
// left to the region lookups, which answer it.
int CheckSlotTakesWrites(SlotStatus_State state, DBState db_state);

// The region-count limits of a slot before a batch of `new_regions` is
// created: `total` counts every region sn the slot lists, `deleted` those of
// them marked deleted (never more than total). Reads ss_region_undeleted_limit
// and ss_region_number_limit from the current configuration; a limit below 1
// does not apply, a sum equal to a limit passes. 0 or -kErrorSSTooManyRegions.
int CheckSlotRegionLimit(int32_t slot_sn, int32_t total, int32_t deleted, int32_t new_regions);

}  // namespace zelbo::tolm::kv::qn
