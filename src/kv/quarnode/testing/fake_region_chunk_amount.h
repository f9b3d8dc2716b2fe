// A programmable chunk-amount check for region tests: what Estimate answers
// and what a query reports, per region, with a log of the calls. One
// process-wide instance; Reset() between tests. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kv/quarnode/region/region_chunk_amount.h"

namespace zelbo::tolm::kv::qn::test {

struct FakeChunkAmounts {
  static FakeChunkAmounts& Get();
  void Reset();

  // What the checker of region `region_sn` answers; regions without one
  // estimate 0 and report zero counts with code 0.
  struct Script {
    int estimate = 0;
    int query_code = 0;
    int64_t chunk_num = 0;
    int64_t gc_chunk_num = 0;
    int64_t last_gc_chunk_num = 0;
  };
  void Set(int64_t region_sn, const Script& script);
  // Runs inside each MaybeStartQuery; when set, it answers instead of the
  // script (the callback may be empty). Guarded by mu.
  std::function<void(const region::RegionChunkAmount& amount, int interval_s,
                     const region::CheckRegionChunkAmount::Callback& callback)>
      on_query;
  // "Estimate <region>", "Query <region> <interval>", "Reset <region>".
  std::vector<std::string> Calls();

  std::mutex mu;
  std::map<int64_t, Script> scripts;  // guarded by mu
  std::vector<std::string> calls;     // guarded by mu
};

}  // namespace zelbo::tolm::kv::qn::test
