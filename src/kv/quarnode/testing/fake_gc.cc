/*
 * Stands in for the GC manager and the idle-GC scheduler by recording calls and doing no GC work.
 * The two classes hold no state: their methods write arguments and counters into the single FakeGc
 * record under its mutex, and those that answer read the codes and results a test put there. A
 * start-up initializer installs their makers through gc::InstallGcMakers. Tests use the record's
 * fields directly and need mu for that while other threads may call.
 */
#include "kv/quarnode/testing/fake_gc.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/gc/gc_services.h"
#include "kv/quarnode/testing/call_log.h"

namespace zelbo::tolm::kv::qn::test {

// Created on first use and never destroyed, so threads still running at process exit can record
// into it.
FakeGc& FakeGc::Get() {
  static FakeGc* f = new FakeGc;
  return *f;
}

// Also clears programmed answers such as start_gc_code, so a test sets its answers after this
// call. Assigning fresh Env values lets go of what the last SetEnv handed in. The makers stay
// installed.
void FakeGc::Reset() {
  std::lock_guard<std::mutex> l(mu);
  init_local_addrs.clear();
  init_names.clear();
  init_meta = nullptr;
  close_calls = 0;
  idle_start_calls = 0;
  gc_env = gc::GcManager::Env();
  gc_env_calls = 0;
  idle_env = gc::IdleGcScheduler::Env();
  idle_env_calls = 0;
  idle_options = gc::IdleGcScheduler::Options();
  idle_options_calls = 0;
  gc_starts.clear();
  start_gc_code = 0;
  gc_info_code = 0;
  gc_info_queries.clear();
  last_info.Clear();
  cur_info.Clear();
  region_size = 0;
  db_loads.clear();
  db_load_code = 0;
  dropped_gc_info.clear();
  full_gcs.clear();
  gc_under_way.clear();
  next_region_calls = 0;
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn::test {

namespace {

class FakeGcManager : public gc::GcManager {
 public:
  common::Error Init(const std::string& local_addr, const std::string& server_name, MetaService* meta) override;
  void SetEnv(Env env) override;
  void Close() override;
  common::Error StartGc(int pool_id, int slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                        const std::string& gc_host, bool force) override;
  bool GcUnderWay(int64_t region_sn) override;
  common::Error GetGcInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int pool_id, int slot_sn,
                          int64_t region_sn, int64_t* region_size) override;
  common::Error GetGcInfoFromDb(int pool_id, int slot_sn) override;
  void DelGcInfo(const std::vector<int64_t>& region_sns) override;
};

class FakeIdleGc : public gc::IdleGcScheduler {
 public:
  void SetEnv(Env env) override;
  void SetOptions(const Options& options) override;
  void Start() override;
  void ScheduleRegions(uint32_t seconds, slotserverpb::GcLevel level) override;
  void ScheduleNextRegion() override;
};

}  // namespace

gc::GcMakers FakeGcMakers() {
  // The manager's maker comes first, the scheduler's second. Each call makes a new object, yet all
  // of them share the one FakeGc, so calls on several objects add up in the same lists.
  return {[] { return std::make_unique<FakeGcManager>(); }, [] { return std::make_unique<FakeIdleGc>(); }};
}

namespace {

// Every cluster client of a binary that links the fakes gets them.
[[maybe_unused]] const bool kInstalled = [] {
  // Runs while the binary's static objects are set up; kInstalled has no other use here than to
  // trigger it.
  gc::InstallGcMakers(FakeGcMakers());
  return true;
}();

common::Error FakeGcManager::Init(const std::string& local_addr, const std::string& server_name, MetaService* meta) {
  // Added before mu is taken, so CallLog never runs with mu held. Of these fakes' methods, Init
  // and Close are the two that also write to CallLog.
  CallLog::Get().Add("gc.Init");
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.init_local_addrs.push_back(local_addr);
  f.init_names.push_back(server_name);
  f.init_meta = meta;
  return common::Error::NoError();
}

void FakeGcManager::SetEnv(Env env) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.gc_env = std::move(env);
  ++f.gc_env_calls;
}

void FakeGcManager::Close() {
  CallLog::Get().Add("gc.Close");
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.close_calls;
}

common::Error FakeGcManager::StartGc(int pool_id, int slot_sn, int64_t region_sn, slotserverpb::GcLevel level,
                                     const std::string& gc_host, bool force) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  // Recorded before the answer, so a start refused through start_gc_code still shows up. The
  // region isn't added to gc_under_way; a test sets that itself.
  f.gc_starts.push_back({pool_id, slot_sn, region_sn, static_cast<int>(level), gc_host, force});
  return common::Error(f.start_gc_code);
}

bool FakeGcManager::GcUnderWay(int64_t region_sn) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  return f.gc_under_way.count(region_sn) != 0;
}

common::Error FakeGcManager::GetGcInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int pool_id,
                                       int slot_sn, int64_t region_sn, int64_t* region_size) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.gc_info_queries.push_back({pool_id, slot_sn, region_sn});
  // The query is already logged at this point, so failed ones are in the list as well.
  if (f.gc_info_code != 0) return common::Error(f.gc_info_code);
  *last_info = f.last_info;
  *cur_info = f.cur_info;
  *region_size = f.region_size;
  return common::Error::NoError();
}

common::Error FakeGcManager::GetGcInfoFromDb(int pool_id, int slot_sn) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.db_loads.emplace_back(pool_id, slot_sn);
  return common::Error(f.db_load_code);
}

void FakeGcManager::DelGcInfo(const std::vector<int64_t>& region_sns) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  // One entry per call, an empty list included, so the size is the number of calls.
  f.dropped_gc_info.push_back(region_sns);
}

void FakeIdleGc::SetEnv(Env env) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.idle_env = std::move(env);
  ++f.idle_env_calls;
}

void FakeIdleGc::SetOptions(const Options& options) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.idle_options = options;
  ++f.idle_options_calls;
}

void FakeIdleGc::Start() {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.idle_start_calls;
}

void FakeIdleGc::ScheduleRegions(uint32_t seconds, slotserverpb::GcLevel level) {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.full_gcs.emplace_back(seconds, static_cast<int>(level));
}

void FakeIdleGc::ScheduleNextRegion() {
  FakeGc& f = FakeGc::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.next_region_calls;
}

}  // namespace

}  // namespace zelbo::tolm::kv::qn::test
