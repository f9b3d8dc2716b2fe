// Placeholder of the GC manager and the idle-GC scheduler: nothing starts,
// and GC calls answer "not initialized".
#include "common/error.h"
#include "kv/quarnode/gc/gc_mgr.h"
#include "kv/quarnode/gc/idle_gc.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {
void InUse() { QN_STANDIN_IN_USE("gc"); }
}  // namespace

GcMgr::GcMgr() = default;
GcMgr::~GcMgr() = default;

common::Error GcMgr::Init(const std::string& /*local_addr*/, const std::string& /*server_name*/,
                          MetaService* /*meta*/) {
  InUse();
  return common::Error::NoError();
}

void GcMgr::Close() {}

common::Error GcMgr::StartGc(int /*pool_id*/, int /*slot_sn*/, int64_t /*region_sn*/, slotserverpb::GcLevel /*level*/,
                             const std::string& /*gc_host*/, bool /*force*/) {
  InUse();
  return common::Error(error::kErrorKvNotInitialized);
}

common::Error GcMgr::GetGcInfo(slotserverpb::GcInfo* /*last_info*/, slotserverpb::GcInfo* /*cur_info*/, int /*pool_id*/,
                               int /*slot_sn*/, int64_t /*region_sn*/, int64_t* /*region_size*/) {
  InUse();
  return common::Error(error::kErrorKvNotInitialized);
}

common::Error GcMgr::GetGcInfoFromDb(int /*pool_id*/, int /*slot_sn*/) {
  InUse();
  return common::Error(error::kErrorKvNotInitialized);
}

// No records to erase.
void GcMgr::DelGcInfo(const std::vector<int64_t>& /*region_sns*/) {}

IdleGc::IdleGc() = default;
IdleGc::~IdleGc() = default;
void IdleGc::Start() {}
void IdleGc::ScheduleRegions(uint32_t /*seconds*/, slotserverpb::GcLevel /*level*/) { InUse(); }
void IdleGc::ScheduleNextRegion() {}

}  // namespace zelbo::tolm::kv::qn::gc
