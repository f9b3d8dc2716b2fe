/*
 * Both jobs find the server's slot service and hand it the work; without one they report
 * kErrorKvNotInitialized and UNDEFINED before Start returns. The prepare also wraps the report, so
 * that a successful open is followed by a delayed check of the slot's state.
 */
#include "kv/quarnode/cluster/slot_immigration.h"

#include <memory>

#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

void SlotImmigrationPrepareJob::Start(const Report& report) {
  TLOG_INFO(slot_logger, "slot={} db.", slot_sn_);
  std::shared_ptr<SlotService> service = GetServerSlotService();
  if (!service) {
    report(common::Error(error::kErrorKvNotInitialized), SlotStatus_State_UNDEFINED, 0);
    return;
  }
  // Copied out of the job, which may be a temporary already destroyed when the open answers.
  const int32_t slot_sn = slot_sn_;
  std::weak_ptr<SlotService> weak_service = service;
  service->OpenSlot(slot_sn_, false,
                    [slot_sn, report, weak_service](common::Error err, SlotStatus_State state, int retry_ms) {
                      report(err, state, retry_ms);
                      if (!err.ok()) return;
                      std::shared_ptr<SlotService> slots = weak_service.lock();
                      std::shared_ptr<Slot> slot;
                      // The service is held weakly, so a pending open does not extend its life;
                      // with the service or the slot gone there is nothing to watch.
                      if (!slots || slots->GetSlot(slot_sn, &slot) != 0) return;
                      migration::CheckSlotStateLater(slot, SlotStatus_State_PRE_READY, kHoldSeconds);
                    });
}

void SlotImmigrationCommitJob::Start(const Report& report) {
  TLOG_INFO(slot_logger, "slot={} db.", slot_sn_);
  std::shared_ptr<SlotService> service = GetServerSlotService();
  if (!service) {
    report(common::Error(error::kErrorKvNotInitialized), SlotStatus_State_UNDEFINED);
    return;
  }
  service->CompleteOpenSlot(slot_sn_, report);
}

}  // namespace zelbo::tolm::kv::qn
