#include "kv/quarnode/testing/fake_gc.h"

#include "common/error.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/gc/gc_mgr.h"
#include "kv/quarnode/gc/idle_gc.h"
#include "kv/quarnode/testing/call_log.h"

namespace zelbo::tolm::kv::qn::test {

FakeGc& FakeGc::Get() {
  static FakeGc* f = new FakeGc;
  return *f;
}

void FakeGc::Reset() {
  std::lock_guard<std::mutex> l(mu);
  init_local_addrs.clear();
  init_names.clear();
  init_meta = nullptr;
  close_calls = 0;
  idle_start_calls = 0;
  dropped_gc_info.clear();
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn::gc {

using test::CallLog;
using test::FakeGc;

GcMgr::GcMgr() = default;
GcMgr::~GcMgr() = default;

common::Error GcMgr::Init(const std::string& local_addr, const std::string& server_name, MetaService* meta) {
  CallLog::Get().Add("gc.Init");
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.init_local_addrs.push_back(local_addr);
  f.init_names.push_back(server_name);
  f.init_meta = meta;
  return common::Error::NoError();
}

void GcMgr::Close() {
  CallLog::Get().Add("gc.Close");
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.close_calls;
}

common::Error GcMgr::StartGc(int, int, int64_t, slotserverpb::GcLevel, const std::string&, bool) {
  return common::Error(error::kErrorKvNotInitialized);
}

common::Error GcMgr::GetGcInfo(slotserverpb::GcInfo*, slotserverpb::GcInfo*, int, int, int64_t, int64_t*) {
  return common::Error(error::kErrorKvNotInitialized);
}

common::Error GcMgr::GetGcInfoFromDb(int, int) { return common::Error(error::kErrorKvNotInitialized); }

IdleGc::IdleGc() = default;
IdleGc::~IdleGc() = default;

void IdleGc::Start() {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.idle_start_calls;
}

void IdleGc::ScheduleRegions(uint32_t, slotserverpb::GcLevel) {}
void IdleGc::ScheduleNextRegion() {}

}  // namespace zelbo::tolm::kv::qn::gc

namespace zelbo::tolm::kv::qn {

void Cluster::DelGcInfo(const std::vector<int64_t>& region_sns) {
  test::FakeGc& f = test::FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.dropped_gc_info.push_back(region_sns);
}

}  // namespace zelbo::tolm::kv::qn
