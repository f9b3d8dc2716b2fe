// Placeholder of the cluster membership's GC entry points.
#include "kv/quarnode/cluster/cluster.h"

#include "common/error.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("cluster"); }
}  // namespace

// No GC manager: region GC cannot start and has no records.
common::Error Cluster::StartGc(int32_t /*pool_id*/, int32_t /*slot_sn*/, int64_t /*region_sn*/,
                               slotserverpb::GcLevel /*level*/, const std::string& /*gc_host*/) {
  InUse();
  return common::Error(error::kErrorKvNotInitialized);
}

common::Error Cluster::GetGcInfo(slotserverpb::GcInfo* /*last*/, slotserverpb::GcInfo* /*current*/, int32_t /*pool_id*/,
                                 int32_t /*slot_sn*/, int64_t /*region_sn*/, int64_t* /*region_size*/) {
  InUse();
  return common::Error(error::kErrorKvNotInitialized);
}

void Cluster::CmdStartGc(slotserverpb::GcLevel level) {
  InUse();
  TLOG_INFO(slot_logger, "full gc at level {}: the server holds no region", static_cast<int>(level));
}

// No GC manager, so no GC records to drop.
void Cluster::DelGcInfo(const std::vector<int64_t>& /*region_sns*/) {}

}  // namespace zelbo::tolm::kv::qn
