// Region loading within a slot's opening or completion.
#include "common/error.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn {

void SlotService::OpenSlotRegionClosure::Finish(int code) {
  if (done_) done_(common::Error(code));
}

// Not built yet: every region load is refused.
void SlotService::OpenSlotRegions(const std::shared_ptr<OpenSlotRegionClosure>& closure) {
  while (!closure->pending_metas_.empty()) {
    closure->pending_metas_.pop_front();
    closure->Done(-error::kErrorKvNotInitialized);
  }
}

void SlotService::CompleteOpenSlotRegions(const std::shared_ptr<OpenSlotRegionClosure>& closure,
                                          const std::shared_ptr<std::deque<int64_t>>& regions) {
  while (!regions->empty()) {
    regions->pop_front();
    closure->Done(-error::kErrorKvNotInitialized);
  }
}

void SlotService::OpenRegion(const slotdbpb::RegionMeta& /*meta*/, const std::shared_ptr<Slot>& /*slot*/,
                             bool /*full_open*/, const std::function<void(common::Error)>& complete) {
  if (complete) complete(common::Error(error::kErrorKvNotInitialized));
}

void SlotService::CompleteOpenRegion(int64_t /*region_sn*/, int32_t /*slot_sn*/, size_t /*worker*/,
                                     const std::function<void(common::Error)>& complete) {
  if (complete) complete(common::Error(error::kErrorKvNotInitialized));
}

}  // namespace zelbo::tolm::kv::qn
