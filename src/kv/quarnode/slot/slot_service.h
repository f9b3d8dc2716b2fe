// The slots and regions of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "kv/quarnode/metaindex/slot_status.h"
#include "kv/quarnode/region/data_locaction.h"
#include "slotdbpb.pb.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class MetaService;
class ReadData;
namespace region {
class Region;
}

// Read paths of SlotService::ReadIndex.
enum ReadIndexType : int {
  kReadIndexRange = 0,  // the index entries of a block range
  kReadIndexPaged = 1,
  kReadIndexDirect = 2,
};

// An index entry: (version, block) per LBA, ascending.
using RegionIndexEntries = object::VersionBlocks;

// The result of SlotService::ReadIndex.
struct ReadIndexResult {
  RegionIndexEntries entries;
};

class SlotService {
 public:
  struct OpenOptions {
    MetaService* meta_service = nullptr;
    // Reports a slot's state to the master.
    std::function<void(int32_t slot, SlotStatus_State state)> report_state;
  };

  SlotService();
  ~SlotService();
  SlotService(const SlotService&) = delete;
  SlotService& operator=(const SlotService&) = delete;

  // Sizes the per-worker region maps to the I/O scheduler's worker count,
  // builds the slot-to-worker balancer and keeps the options. Opens no slot:
  // slots open when the master assigns them.
  void Open(const OpenOptions& options);
  // Closes all slots.
  void Close();

  // ---- lookups, any thread ----

  // The I/O worker that owns the slot; false, *worker untouched, when this
  // server does not hold the slot.
  bool GetSlotIoWorker(int slot_sn, size_t* worker) const;
  // 0 and the region when it is ready; -kErrorSSSlotNotFound slot not held, -kErrorKvInvalidParameters region
  // sn below 1, -kErrorSSRegionNotFound no such region; -kErrorSSRegionDeleting being deleted (or its stored
  // metadata is), -kErrorSSRegionNotReady any other state (the region handed out for both).
  int GetRegion(int64_t region_sn, int slot_sn, std::shared_ptr<region::Region>* region) const;
  // Appends (slot sn, sub-queue id) for every slot whose I/O worker has a
  // network sub-queue of the data door.
  void ListSlotSubQueue(std::vector<std::pair<int, int>>* pairs) const;
  // The server's current slot view version.
  int64_t view_version() const;
  // The slot sns of the slot table.
  std::vector<int> ListSlot() const;
  // The regions of one slot, from its worker's map.
  std::vector<std::shared_ptr<region::Region>> ListRegion(int slot_sn) const;

  // ---- region control, any thread; the completion runs exactly once ----

  // On the calling thread: slot sn below 1 gives -kErrorKvInvalidParameters, an empty batch 0,
  // a slot not held -kErrorSSSlotNotFound; otherwise the slot's worker creates the regions.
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
  // (a slot not held, asked off the workers: -kErrorSSSlotNotFound on the calling thread) ----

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

  // ---- versions, capacities and indexes, entered on the slot's worker ----
  // The list operations stop at the first failing region and hand back the
  // results gathered before it with the code.

  void GetRegionsVersionsCapacity(
      const slotserverpb::GetRegionsVersionCapacityRequest& request,
      std::function<void(int, const std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>&)>
          complete);
  void RollbackRegionsVersion(
      const slotserverpb::RollbackRegionsVersionRequest& request,
      std::function<void(int, const std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>&)>
          complete);
  void CopyRegionsVersion(
      const slotserverpb::CopyRegionsVersionRequest& request,
      std::function<void(int, const std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>&)> complete);
  void GetRegionsCapacity(
      const slotserverpb::GetRegionsCapacityRequest& request,
      std::function<void(int, const std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult>&)> complete);
  void CompactRegionVersion(const slotserverpb::CompactRegionVersionRequest& request,
                            std::function<void(common::Error, int)> complete);
  void DiffRegionVersion(const slotserverpb::DiffRegionVersionRequest& request,
                         std::function<void(common::Error, const std::set<uint32_t>&)> complete);
  // Up to `limit` index entries at `version` from LBA offset/4096 on; the
  // map is empty when the call failed before the index was read.
  void ReadIndexLimit(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, bool flush, int64_t limit,
                      std::function<void(common::Error, std::shared_ptr<RegionIndexEntries>)> complete);
  void ReadIndex(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                 ReadIndexType type, std::function<void(int, const ReadIndexResult&)> complete);

 private:
  OpenOptions options_;
};

}  // namespace zelbo::tolm::kv::qn
