/*
 * Opens and closes slot databases through a concurrent map holding at most one handle per slot.
 * Loading checks the slot number and space settings before touching the map, then finds or inserts
 * a handle and opens it after the map call has returned. Handles are shared pointers, so one can
 * outlive its entry. Unloading removes the entry first and closes the handle afterwards, so a load
 * arriving in between makes a fresh handle.
 */
#include "kv/quarnode/metaindex/meta_service.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

MetaService::MetaService(SpaceSource space) : space_(std::move(space)) {}

common::Error MetaService::Open() { return common::Error::NoError(); }

bool MetaService::ValidFsName(const std::string& name) {
  // "." and ".." consist of allowed characters, so the loop alone would accept them. A name such
  // as "a/b" fails there at the slash.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

common::Error MetaService::LoadIndex(int32_t slot, std::shared_ptr<MetaIndexDB>* index, int32_t* lease_time) {
  TOLM_ASSERT(index);
  // The slot number comes from the master: a bad one is an answer, not a crash.
  if (slot <= 0) {
    TLOG_ERROR(slot_logger, "load index: invalid slot={}", slot);
    return common::Error(EINVAL);
  }
  // Without a source the default space has pool 0, which the next check rejects.
  MetaSpace space = space_ ? space_() : MetaSpace();
  if (space.meta_pool_id < 1) {
    TLOG_ERROR(slot_logger, "slot={} invalid meta pool={}", slot, space.meta_pool_id);
    return common::Error(error::kErrorISInvalidMetaPool);
  }
  // The name becomes a directory of the database file system.
  if (!ValidFsName(space.meta_fs)) {
    TLOG_ERROR(slot_logger, "slot={} invalid meta fs='{}'", slot, space.meta_fs);
    return common::Error(error::kErrorISInvalidMetaPool);
  }
  TOLM_ASSERT(report_state_);

  std::shared_ptr<MetaIndexDB> index_to_load;
  // The first callback must run for a new entry as well as an existing one, since it alone sets
  // index_to_load.
  indexes_.find_or_insert(
      slot, [&](const auto& entry) { index_to_load = entry.second; },
      [&]() {
        auto made = std::make_shared<MetaIndexDB>(slot);
        // The handle keeps its own copy of the report function and no pointer to this service.
        made->SetReportState([slot, report = report_state_](SlotStatus_State state) { report(slot, state); });
        return made;
      });
  TOLM_ASSERT(index_to_load);

  common::Error err = index_to_load->Open(space.meta_pool_id, space.meta_fs, lease_time);
  if (err.ok() || err.Is(error::kErrorISIndexAlreadyOpen) || err.Is(error::kErrorISIndexParallelOpen)) {
    *index = std::move(index_to_load);
    return common::Error::NoError();
  }
  indexes_.erase(slot);
  return err;
}

void MetaService::UnloadIndex(int32_t slot) {
  if (!indexes_.contains(slot)) return;
  std::shared_ptr<MetaIndexDB> taken;
  // Taking the handle inside the erase callback ensures that the one closed is the one removed,
  // and that only one of two concurrent unloads gets it.
  indexes_.erase_if(slot, [&](const auto& entry) {
    taken = entry.second;
    return true;
  });
  if (taken) taken->Close();
}

common::Error MetaService::GetIndex(int32_t slot, std::shared_ptr<MetaIndexDB>* index) const {
  bool found = indexes_.find(slot, [&](const auto& entry) {
    if (index != nullptr) *index = entry.second;
  });
  return found ? common::Error::NoError() : common::Error(error::kErrorISIndexNotFound);
}

void MetaService::Close() {
  std::vector<std::pair<int32_t, std::shared_ptr<MetaIndexDB>>> all;
  indexes_.for_each([&](const auto& entry) { all.emplace_back(entry.first, entry.second); });
  std::vector<std::shared_ptr<MetaIndexDB>> taken;
  for (auto& [slot, held] : all) {
    const std::shared_ptr<MetaIndexDB>& handle = held;  // clang 14 cannot capture a binding
    indexes_.erase_if(slot, [&](const auto& entry) {
      // An entry goes only if it still holds the handle seen in the first pass: if slot 7 was
      // unloaded and loaded again in between, its new handle stays registered.
      if (entry.second != handle) return false;
      taken.push_back(handle);
      return true;
    });
  }
  all.clear();
  // Closing can wait up to the timed-close limit: never under a spin lock.
  for (auto& handle : taken) handle->Close();
}

}  // namespace zelbo::tolm::kv::qn
