// The load of one region back from its slot database and its log, as the
// region starts it: the load's state and its entry point (region control,
// slot/control.cc, runs it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"

namespace zelbo::tolm::kv::qn::perf {
struct SlotCounters;
}  // namespace zelbo::tolm::kv::qn::perf

namespace zelbo::tolm::kv::qn::region {

struct RegionCore;

// The state of one load. Made by Region::Open with every field zero, always
// held through a ReloadContext, alive until the last stage holding it
// returned.
struct OpenRegionContext {
  // A full load (the region ends ready) or a partial one (sealed log only;
  // the region ends partial).
  bool full = false;
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  std::shared_ptr<RegionCore> core;
  uint64_t worker_index = 0;
  uint64_t writer_index = 0;
  // The opener's completion; must be set.
  std::function<void(common::Error)> callback;
  // Chunk of the last non-empty batch replayed; 0 before the first.
  uint64_t chunk = 0;
  int32_t batch_num = 0;
  int32_t op_num = 0;
  std::shared_ptr<perf::SlotCounters> counters;

  // Ends the load: on success moves the core's state (a full load from not
  // open or partial to ready, a partial load from not open to partial; any
  // other state refuses), then calls `callback` exactly once. A region that
  // turns out deleted answers success whatever the error.
  void Done(common::Error err);
};

using ReloadContext = std::shared_ptr<OpenRegionContext>;

// Starts the load the context describes; its end reaches ctx->Done exactly
// once. The context and its callback must be set.
void OpenRegionControl(ReloadContext ctx);

}  // namespace zelbo::tolm::kv::qn::region
