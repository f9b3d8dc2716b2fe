// The GC manager: runs region GC jobs with the GC server and keeps the GC
// records of the regions. The cluster membership owns it.
#pragma once

#include <cstdint>
#include <functional>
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

  // Merges each run of consecutive GC versions of the region: the block-index
  // versions the run spans are compacted and the run's GC-version records but
  // the last deleted. `done` is called once: with the code of the first
  // failing step at once on this thread, or with 0 from the general executor
  // (on this thread when the executor refuses the post). The slot database
  // and the executor come from the GC job environment.
  static void CompactionGcversion(int64_t slot_sn, int64_t region_sn, std::function<void(int)> done);

  // The store the compaction works on; the slot database in the server.
  struct GcVersionStore {
    std::function<common::Error(std::vector<int64_t>* versions)> list;
    // Compacts the block-index versions from `from` up to `to`; *count grows
    // by the entries dropped.
    std::function<common::Error(int64_t from, int64_t to, int* count)> compact;
    // Deletes the GC-version records of [from, to).
    std::function<common::Error(int64_t from, int64_t to)> delete_range;
    // Posts the success callback; false when refused.
    std::function<bool(std::function<void()>)> post;
  };
  static void CompactionGcversion(int64_t slot_sn, int64_t region_sn, const GcVersionStore& store,
                                  std::function<void(int)> done);
};

}  // namespace zelbo::tolm::kv::qn::gc
