// Counts the cluster membership's keep-alives: the lease is not built yet,
// and a master open that succeeds starts it.
#pragma once

#include <atomic>

namespace zelbo::tolm::kv::qn::test {

struct FakeClusterLease {
  static std::atomic<int>& KeepAlives();
};

}  // namespace zelbo::tolm::kv::qn::test
