// What the slot migration jobs share: closing a slot after a failed step and
// reporting the step's error, closing a slot on the server's own initiative,
// and the watchdog that closes a slot left too long in a state only the
// master's next command may end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn::scheduler {
class Scheduler;
}

namespace zelbo::tolm::kv::qn::migration {

// What the migration jobs reach of the server they run in, beside the slot
// service of the stream view (GetServerSlotService). The server object
// installs it; an unset member falls back as noted.
struct MigrationServer {
  // Reports a slot's state to the master without call id; unset: dropped.
  std::function<common::Error(int32_t slot, SlotStatus_State state)> report_slot_status;
  // The server's space configuration; unset: an empty one.
  std::function<slotmasterpb::SpaceConfig()> space_config;
  // Where delayed checks go; null: none.
  common::TimedExecutor* timer = nullptr;
  // The general executor and the slot-flush executor; null: none.
  common::Executor* executor = nullptr;
  common::Executor* slot_flusher = nullptr;
  // Posts to an I/O worker; false when refused. Unset: `scheduler`.
  std::function<bool(size_t worker, std::function<void()> fn)> schedule;
  // The server's I/O scheduler (not owned); null: nothing is posted. The
  // server installs a view without it before the scheduler goes.
  scheduler::Scheduler* scheduler = nullptr;
};
// Replaces the installed view; null removes it.
void SetMigrationServer(std::shared_ptr<const MigrationServer> server);
std::shared_ptr<const MigrationServer> GetMigrationServer();
// The installed view's; null without one.
common::TimedExecutor* GetMigrationTimer();
common::Executor* GetMigrationExecutor();
common::Executor* GetMigrationSlotFlusher();
// Posts `fn` to the I/O worker; false when refused.
bool ScheduleOnWorker(size_t worker, std::function<void()> fn);
// The installed space configuration; empty without one.
slotmasterpb::SpaceConfig GetSpaceConfig();

// Closes the slot (both close flags clear), then calls `report` once with
// `err` and UNDEFINED when `err` is success, else the close's state. No
// report when another close of the slot is running.
void CloseSlotThenReportErr(int32_t slot_sn, const SlotService::ReportSlotStatus& report, const common::Error& err);

// Arms the watchdog when `slot` holds `state` now: after `delay_s` seconds
// the slot closes itself unless its state moved on. Never cancelled.
void CheckSlotStateLater(const std::shared_ptr<Slot>& slot, SlotStatus_State state, uint32_t delay_s);
// The watchdog's check, on the timer's executor.
void CheckSlotState(const std::weak_ptr<Slot>& slot, SlotStatus_State state);

// Closes the slot (both close flags clear) and tells the master its final
// state, unless another close of the slot is running.
void CloseSlot(const std::shared_ptr<Slot>& slot);

}  // namespace zelbo::tolm::kv::qn::migration
