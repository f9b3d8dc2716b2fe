// Placeholder of the slot service and the space cache: the server holds no
// slot, so there is nothing to open or close.
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("slot"); }
}  // namespace

SlotService::SlotService() = default;
SlotService::~SlotService() = default;

void SlotService::Open(const OpenOptions& options) {
  InUse();
  options_ = options;
}

void SlotService::Close() {}

SpaceCache::SpaceCache() = default;
SpaceCache::~SpaceCache() = default;

}  // namespace zelbo::tolm::kv::qn
