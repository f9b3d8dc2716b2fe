// The registry of slot database handles by slot number: the slot service
// loads a slot's handle when it opens the slot and unloads it when it closes
// the slot; the GC manager looks handles up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/parallel_map.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/metaindex/slot_status.h"

namespace zelbo::tolm::kv::qn {

// Where the server keeps its slot databases: the space configuration's
// `meta_pool_id` and `meta_fs`.
struct MetaSpace {
  int32_t meta_pool_id = 0;
  std::string meta_fs;
};

class MetaService {
 public:
  using ReportState = std::function<void(int32_t slot, SlotStatus_State state)>;
  // A copy of the current space configuration (the server's space cache).
  using SpaceSource = std::function<MetaSpace()>;

  explicit MetaService(SpaceSource space);
  MetaService(const MetaService&) = delete;
  MetaService& operator=(const MetaService&) = delete;

  // Nothing to do: the registry starts empty.
  common::Error Open();
  // Closes every registered handle and empties the registry. The handles are
  // taken out under the registry's locks and closed outside them.
  void Close();

  // Before the first LoadIndex; takes no lock. Handles made later report
  // (slot, state) through a copy of it.
  void SetReportState(ReportState report) { report_state_ = std::move(report); }

  // Finds or makes the slot's handle and opens it read-write on the space's
  // meta pool and file system; hands it out through *index (never null).
  // -EINVAL (-22, logged) for a slot below 1, registry untouched.
  // kErrorISInvalidMetaPool when the pool is below 1 or the file-system name is not one valid
  // path element (registry untouched). A handle already open, or held by
  // another thread for an open, close or reopen, loads without error. Any
  // other open error removes the entry and is returned.
  common::Error LoadIndex(int32_t slot, std::shared_ptr<MetaIndexDB>* index, int32_t* lease_time);
  // Removes the slot's handle and closes it (outside the registry lock).
  void UnloadIndex(int32_t slot);
  // kErrorISIndexNotFound when the slot is not loaded; `index` may be null.
  common::Error GetIndex(int32_t slot, std::shared_ptr<MetaIndexDB>* index) const;

  // One path element: [A-Za-z0-9._-], not "." or "..", 1..255 bytes.
  static bool ValidFsName(const std::string& name);

 private:
  SpaceSource space_;
  common::ParallelFlatHashMap<int32_t, std::shared_ptr<MetaIndexDB>> indexes_;
  ReportState report_state_;
};

}  // namespace zelbo::tolm::kv::qn
