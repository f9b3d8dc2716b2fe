// Moving a slot into this server: the prepare opens it only as far as
// PRE_READY, the commit completes the open to READY. A prepared slot that
// gets no commit in time closes itself.
#pragma once

#include <cstdint>

#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn {

class SlotImmigrationPrepareJob {
 public:
  using Report = SlotService::ReportSlotStatusRetry;

  explicit SlotImmigrationPrepareJob(int32_t slot_sn) : slot_sn_(slot_sn) {}

  // Hands the open to the slot service and returns; `report` gets the
  // outcome once, before the watchdog is armed.
  void Start(const Report& report);

  // How long a prepared slot waits for the commit before closing itself.
  static constexpr uint32_t kHoldSeconds = 15;

 private:
  int32_t slot_sn_;
};

class SlotImmigrationCommitJob {
 public:
  using Report = SlotService::ReportSlotStatus;

  explicit SlotImmigrationCommitJob(int32_t slot_sn) : slot_sn_(slot_sn) {}

  // Hands the completion to the slot service; its answer goes to `report`
  // unchanged.
  void Start(const Report& report);

 private:
  int32_t slot_sn_;
};

}  // namespace zelbo::tolm::kv::qn
