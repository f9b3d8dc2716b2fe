// The admission of a slot close.
#pragma once

#include <atomic>

#include "kv/quarnode/metaindex/slot_status.h"

namespace zelbo::tolm::kv::qn {

// Lock-free: -kErrorSSSlotClosing while another close runs. With
// `refuse_opening` a DOWN slot is admitted as it is and an UP slot gets
// -kErrorSSSlotOpening; otherwise the state moves to CLOSING and 0 is
// returned. Of concurrent closes exactly one is admitted.
int CheckSlotClose(bool refuse_opening, std::atomic<SlotStatus_State>* state);

}  // namespace zelbo::tolm::kv::qn
