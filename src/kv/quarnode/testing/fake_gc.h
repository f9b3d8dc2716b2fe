// A recording GC manager and idle-GC scheduler for tests of the cluster
// membership, the server object and the doors that reach GC through it.
// One process-wide record; Reset() between tests. A binary that links it
// has every cluster client made with these fakes (installed at start-up).
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/gc/gc_services.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {
class MetaService;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::test {

struct FakeGc {
  static FakeGc& Get();
  void Reset();

  std::mutex mu;
  std::vector<std::string> init_local_addrs;  // guarded by mu
  std::vector<std::string> init_names;        // guarded by mu
  MetaService* init_meta = nullptr;           // guarded by mu
  int close_calls = 0;                        // guarded by mu
  int idle_start_calls = 0;                   // guarded by mu

  // The environments and settings last handed in, and how often.
  gc::GcManager::Env gc_env;                  // guarded by mu
  int gc_env_calls = 0;                       // guarded by mu
  gc::IdleGcScheduler::Env idle_env;          // guarded by mu
  int idle_env_calls = 0;                     // guarded by mu
  gc::IdleGcScheduler::Options idle_options;  // guarded by mu
  int idle_options_calls = 0;                 // guarded by mu

  // GcMgr::StartGc: each call, answered with start_gc_code.
  struct GcStart {
    int pool_id = 0;
    int slot_sn = 0;
    int64_t region_sn = 0;
    int level = 0;
    std::string gc_host;
    bool force = false;
  };
  std::vector<GcStart> gc_starts;  // guarded by mu
  int start_gc_code = 0;           // guarded by mu
  // GcMgr::GcUnderWay answers true for these regions.
  std::set<int64_t> gc_under_way;  // guarded by mu

  // GcMgr::GetGcInfo: on gc_info_code 0 the records and size below fill the
  // outputs; otherwise they stay untouched. Each call's arguments are kept.
  struct GcInfoQuery {
    int pool_id = 0;
    int slot_sn = 0;
    int64_t region_sn = 0;
  };
  int gc_info_code = 0;                       // guarded by mu
  std::vector<GcInfoQuery> gc_info_queries;   // guarded by mu
  slotserverpb::GcInfo last_info, cur_info;   // guarded by mu
  int64_t region_size = 0;                    // guarded by mu
  std::vector<std::pair<int, int>> db_loads;  // (pool, slot) of GetGcInfoFromDb; guarded by mu
  int db_load_code = 0;                       // guarded by mu

  // GcMgr::DelGcInfo: the region list of each call.
  std::vector<std::vector<int64_t>> dropped_gc_info;  // guarded by mu

  // IdleGc::ScheduleRegions: (seconds, level) of each call.
  std::vector<std::pair<uint32_t, int>> full_gcs;  // guarded by mu
  int next_region_calls = 0;                       // guarded by mu
};

// The makers of the fakes, as installed at start-up.
gc::GcMakers FakeGcMakers();

}  // namespace zelbo::tolm::kv::qn::test
