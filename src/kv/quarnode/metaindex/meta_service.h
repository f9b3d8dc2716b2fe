// The registry of the slot databases by slot number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/error.h"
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
  // Closes every registered slot database and empties the registry; a
  // repeated call finds it empty.
  void Close();

  // Before the first slot opens; slot databases report (slot, state)
  // through a copy of it.
  void SetReportState(ReportState report) { report_state_ = std::move(report); }

 private:
  SpaceSource space_;
  ReportState report_state_;
};

}  // namespace zelbo::tolm::kv::qn
