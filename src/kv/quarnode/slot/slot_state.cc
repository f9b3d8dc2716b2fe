#include "kv/quarnode/slot/slot_state.h"

#include "common/error.h"

namespace zelbo::tolm::kv::qn {

int CheckSlotClose(bool refuse_opening, std::atomic<SlotStatus_State>* state) {
  SlotStatus_State current = state->load();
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

}  // namespace zelbo::tolm::kv::qn
