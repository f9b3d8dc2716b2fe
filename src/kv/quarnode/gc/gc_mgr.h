// The GC manager: runs region GC jobs with the GC server and keeps the GC
// records of the regions. The cluster membership owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
class MetaService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::gc {

class GcMgr {
 public:
  GcMgr();
  ~GcMgr();
  GcMgr(const GcMgr&) = delete;
  GcMgr& operator=(const GcMgr&) = delete;

  // Prepares the manager for the server at `local_addr` ("ip:port") named
  // `server_name`, reading GC records through `meta`.
  common::Error Init(const std::string& local_addr, const std::string& server_name, MetaService* meta);
  void Close();

  // Starts one region's GC with the GC server `gc_host`.
  common::Error StartGc(int pool_id, int slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                        const std::string& gc_host, bool force);
  // The region's last and current GC records (in that order, as a region's
  // GC record hands them out) and its size.
  common::Error GetGcInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int pool_id, int slot_sn,
                          int64_t region_sn, int64_t* region_size);
  common::Error GetGcInfoFromDb(int pool_id, int slot_sn);
  // Erases the GC records of the listed regions; a region without one is
  // skipped.
  void DelGcInfo(const std::vector<int64_t>& region_sns);
};

}  // namespace zelbo::tolm::kv::qn::gc
