// Cluster membership: the master client, the GC manager and idle GC.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "kv/quarnode/metaindex/slot_status.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

class Cluster {
 public:
  Cluster();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Joins the cluster as `name`: builds the master client from the
  // configuration, starts the GC manager and idle GC and opens the master
  // connection (leader search, registration, slot stream).
  common::Error Open(const std::string& name);
  // Leaves; a repeated call does nothing.
  void Close();
  // Reports a slot's state to the master; -kErrorKvNotInitialized without a master client.
  common::Error ReportSlotStatus(int32_t slot, SlotStatus_State state);

  // Starts one region's GC through the GC manager with the GC server
  // `gc_host`. A region lookup code other than 0 and -kErrorSSRegionDeleting is returned;
  // kIdle / kNormal become their bitmap levels while the region's GC bitmap
  // is not initialised.
  common::Error StartGc(int32_t pool_id, int32_t slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                        const std::string& gc_host);
  // The region's last and current GC records and its size.
  common::Error GetGcInfo(slotserverpb::GcInfo* last, slotserverpb::GcInfo* current, int32_t pool_id, int32_t slot_sn,
                          int64_t region_sn, int64_t* region_size);
  // Schedules one GC at `level` for every region of the server, spread over
  // 500 seconds on the server timer.
  void CmdStartGc(slotserverpb::GcLevel level);
};

}  // namespace zelbo::tolm::kv::qn
