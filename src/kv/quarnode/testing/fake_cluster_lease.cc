/*
 * Defines Cluster::KeepAlive as a bump of one process-wide atomic counter, which tests read or set
 * through the reference from FakeClusterLease::KeepAlives.
 */
#include "kv/quarnode/testing/fake_cluster_lease.h"

#include "kv/quarnode/cluster/cluster.h"

namespace zelbo::tolm::kv::qn::test {

std::atomic<int>& FakeClusterLease::KeepAlives() {
  static std::atomic<int>* n = new std::atomic<int>(0);
  return *n;
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn {

void Cluster::KeepAlive() { ++test::FakeClusterLease::KeepAlives(); }

}  // namespace zelbo::tolm::kv::qn
