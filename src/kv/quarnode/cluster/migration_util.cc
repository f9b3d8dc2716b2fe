/*
 * Keeps one process-wide view of the server and lets the migration jobs close slots and post work
 * through it. Readers copy the shared pointer under the mutex and use the copy afterwards, so a
 * view replaced meanwhile lives until they are done. Both kinds of close start in StartClose and
 * finish through OnCloseDone, which holds back the report when another close is running. The
 * watchdog has two halves, arming and checking, with only a weak reference to the slot in between.
 */
#include "kv/quarnode/cluster/migration_util.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::migration {

namespace {

// Guards the pointer alone; an installed view is const and is read without the lock.
common::Mutex s_server_mu;
std::shared_ptr<const MigrationServer> s_server GUARDED_BY(s_server_mu);

// The cast relies on both enums giving the same numbers to the same states.
std::string StateName(SlotStatus_State state) {
  return slotmasterpb::SlotStatus_State_Name(static_cast<slotmasterpb::SlotStatus_State>(state));
}

// The start of every close completion; true when the close went ahead (the
// slot was not already closing).
bool OnCloseDone(int32_t slot_sn, const common::Error& err, SlotStatus_State state) {
  const bool closing = err.Is(error::kErrorSSSlotClosing);
  TLOG_INFO(slot_logger, "close slot={} {}. state={}.", slot_sn, closing ? "closing" : "done", StateName(state));
  // With both close flags clear the slot service never refuses an opening slot.
  TOLM_CHECK_NE(err.Code(), -static_cast<int>(error::kErrorSSSlotOpening));
  return !closing;
}

void StartClose(int32_t slot_sn, std::function<void(common::Error, SlotStatus_State)> done) {
  SlotService::CloseSlotOptions options;
  options.callback = std::move(done);
  std::shared_ptr<SlotService> service = GetServerSlotService();
  if (!service) {
    TLOG_WARN(slot_logger, "close slot={}: no slot service", slot_sn);
    // Answered on the caller's thread, before StartClose returns. OnCloseDone takes this error for
    // a finished close, so the caller's report still goes out.
    options.callback(common::Error(error::kErrorKvNotInitialized), SlotStatus_State_UNDEFINED);
    return;
  }
  service->CloseSlot(slot_sn, options);
}

}  // namespace

void SetMigrationServer(std::shared_ptr<const MigrationServer> server) {
  common::MutexLock l(s_server_mu);
  s_server = std::move(server);
}

std::shared_ptr<const MigrationServer> GetMigrationServer() {
  common::MutexLock l(s_server_mu);
  return s_server;
}

common::TimedExecutor* GetMigrationTimer() {
  std::shared_ptr<const MigrationServer> server = GetMigrationServer();
  // The view does not own what it points to: the server must keep the timer alive for as long as
  // callers use this raw pointer.
  return server ? server->timer : nullptr;
}

common::Executor* GetMigrationExecutor() {
  std::shared_ptr<const MigrationServer> server = GetMigrationServer();
  return server ? server->executor : nullptr;
}

common::Executor* GetMigrationSlotFlusher() {
  std::shared_ptr<const MigrationServer> server = GetMigrationServer();
  return server ? server->slot_flusher : nullptr;
}

bool ScheduleOnWorker(size_t worker, std::function<void()> fn) {
  std::shared_ptr<const MigrationServer> server = GetMigrationServer();
  // An installed function has the last word: when it refuses, the scheduler is not tried.
  if (server && server->schedule) return server->schedule(worker, std::move(fn));
  scheduler::Scheduler* s = server ? server->scheduler : nullptr;
  // With no scheduler, fn is dropped without running and the caller sees the same false as for a
  // refusal.
  return s && s->Schedule(worker, __FILE__, __LINE__, std::move(fn));
}

slotmasterpb::SpaceConfig GetSpaceConfig() {
  std::shared_ptr<const MigrationServer> server = GetMigrationServer();
  return server && server->space_config ? server->space_config() : slotmasterpb::SpaceConfig();
}

void CloseSlotThenReportErr(int32_t slot_sn, const SlotService::ReportSlotStatus& report, const common::Error& err) {
  StartClose(slot_sn, [slot_sn, report, err](common::Error close_err, SlotStatus_State state) {
    if (!OnCloseDone(slot_sn, close_err, state)) return;
    // The close's own error is not passed on, so the failed step stays visible: err -13122 and a
    // close ending in DOWN give (-13122, DOWN).
    if (report) report(err, err.ok() ? SlotStatus_State_UNDEFINED : state);
  });
}

void CheckSlotStateLater(const std::shared_ptr<Slot>& slot, SlotStatus_State state, uint32_t delay_s) {
  if (!slot || slot->state.load() != state) return;
  common::TimedExecutor* timer = GetMigrationTimer();
  if (!timer) {
    TLOG_WARN(slot_logger, "slot={} hold state: \"{}\": no timer, no watchdog", slot->slot_sn, StateName(state));
    return;
  }
  // Widened before the multiplication: 35 s is 35,000,000,000 ns, too much for 32 bits, while the
  // largest uint32 delay, about 4.29e18 ns, still fits in int64.
  const auto when = std::chrono::steady_clock::now() + std::chrono::nanoseconds(int64_t{delay_s} * 1'000'000'000);
  // The closure stays queued for the whole delay; a strong reference would keep a closed slot's
  // memory until then.
  std::weak_ptr<Slot> weak = slot;
  timer->DoExecuteAt(__FILE__, __LINE__, when, [weak, state] { CheckSlotState(weak, state); });
}

void CheckSlotState(const std::weak_ptr<Slot>& weak, SlotStatus_State state) {
  std::shared_ptr<Slot> slot = weak.lock();
  if (!slot || slot->state.load() != state) return;
  TLOG_WARN(slot_logger, "slot={} hold state: \"{}\" too long, didn't wait for next command. self close.",
            slot->slot_sn, StateName(state));
  std::shared_ptr<SlotService> service = GetServerSlotService();
  std::shared_ptr<Slot> current;
  // A slot closed and opened again under the same sn is another object: left alone.
  if (!service || service->GetSlot(slot->slot_sn, &current) != 0 || current != slot) return;
  CloseSlot(slot);
}

void CloseSlot(const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  const int32_t slot_sn = slot->slot_sn;
  StartClose(slot_sn, [slot_sn](common::Error err, SlotStatus_State state) {
    if (!OnCloseDone(slot_sn, err, state)) return;
    // Fetched when the close ends, not when it starts: the view may have been replaced or removed
    // meanwhile, and without one the report is dropped.
    std::shared_ptr<const MigrationServer> server = GetMigrationServer();
    if (server && server->report_slot_status) (void)server->report_slot_status(slot_sn, state);
  });
}

}  // namespace zelbo::tolm::kv::qn::migration
