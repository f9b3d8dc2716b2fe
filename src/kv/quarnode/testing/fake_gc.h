// A recording GC manager and idle-GC scheduler for tests of the cluster
// membership and the server object.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
  // Region lists handed to Cluster::DelGcInfo, one entry per call.
  std::vector<std::vector<int64_t>> dropped_gc_info;  // guarded by mu
};

}  // namespace zelbo::tolm::kv::qn::test
