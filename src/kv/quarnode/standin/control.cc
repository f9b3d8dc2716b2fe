// Placeholder of region control: no region can be loaded yet, so every open
// fails with "kv layer not initialized".
#include "kv/quarnode/slot/control.h"

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

void OpenRegionControl(ReloadContext ctx) {
  TOLM_ASSERT(ctx && ctx->callback);
  QN_STANDIN_IN_USE("control");
  ctx->callback(common::Error(error::kErrorKvNotInitialized));
}

}  // namespace zelbo::tolm::kv::qn::region
