// The slot states of the master's slot status, as the slot databases report
// them. Numbers are the master schema's (SlotStatus.State); when that schema
// joins the build this becomes an alias of its generated enum.
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn {

enum SlotStatus_State : int32_t {
  SlotStatus_State_UNDEFINED = 0,
  SlotStatus_State_DOWN = 1,
  SlotStatus_State_UP = 2,
  SlotStatus_State_READY = 3,
  SlotStatus_State_READ_ONLY_DB = 4,
  SlotStatus_State_PRE_READY = 5,
  SlotStatus_State_FINAL_LOAD_LOG = 6,
  SlotStatus_State_CLOSING = 7,
  SlotStatus_State_REPAIRING = 8,
  SlotStatus_State_STOPPED = 9,
};

}  // namespace zelbo::tolm::kv::qn
