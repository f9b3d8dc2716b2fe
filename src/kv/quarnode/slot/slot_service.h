// The slots and regions of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

namespace region {
class Region;
}
class ReadData;

class SlotService {
 public:
  // ---- lookups, any thread ----

  // The I/O worker that owns the slot; false, *worker untouched, when this
  // server does not hold the slot.
  bool GetSlotIoWorker(int slot_sn, size_t* worker) const;
  // 0 and the region when it is ready; -13151 slot not held, -13000 region
  // sn below 1, -13153 no such region; -13157 being deleted (or its stored
  // metadata is), -13155 any other state (the region handed out for both).
  int GetRegion(int64_t region_sn, int slot_sn, std::shared_ptr<region::Region>* region) const;
  // Appends (slot sn, sub-queue id) for every slot whose I/O worker has a
  // network sub-queue of the data door.
  void ListSlotSubQueue(std::vector<std::pair<int, int>>* pairs) const;
  // The server's current slot view version.
  int64_t view_version() const;

  // ---- region control, any thread; the completion runs exactly once ----

  // On the calling thread: slot sn below 1 gives -13000, an empty batch 0,
  // a slot not held -13151; otherwise the slot's worker creates the regions.
  void CreateSlotRegion(int32_t slot_sn, std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params,
                        std::function<void(common::Error)> complete);
  // The same checks, then the slot's worker deletes the regions.
  void DeleteSlotRegion(int32_t slot_sn, std::unordered_set<int64_t> regions,
                        std::function<void(common::Error)> complete);
  // CreateSlotRegion of {region_sn, region_size, initial_version}.
  void NewRegion(const slotserverpb::NewRegionRequest& request, const std::function<void(common::Error)>& complete);
  // DeleteSlotRegion of {region_sn}.
  void MarkRegionDeleted(const slotserverpb::DeleteRegionRequest& request,
                         const std::function<void(common::Error)>& complete);

  // ---- region data: the callback runs exactly once, on the slot's worker
  // (a slot not held, asked off the workers: -13151 on the calling thread) ----

  struct DiscardCallbackInfo {
    int64_t version = 0;           // the discard's version
    int64_t discarded_offset = 0;  // first discarded block x 4096
    int64_t discarded_length = 0;  // bytes discarded
  };

  void Write(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
             const common::IOSlice& data, std::function<void(int32_t, uint32_t)> callback);
  // The ReadData is valid only during the callback.
  void Read(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, uint32_t length,
            std::function<void(int32_t, const ReadData&)> callback);
  void Discard(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
               std::function<void(int32_t, const DiscardCallbackInfo&)> callback);
};

}  // namespace zelbo::tolm::kv::qn
