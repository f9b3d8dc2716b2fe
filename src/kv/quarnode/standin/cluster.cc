// Placeholder of the cluster membership: there is no master client, so the
// server joins no cluster and reports no slot state.
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("cluster"); }
constexpr int kErrNoMaster = 13001;
}  // namespace

Cluster::Cluster() = default;
Cluster::~Cluster() = default;

common::Error Cluster::Open(const std::string& name) {
  InUse();
  TLOG_WARN(slot_logger, "{} joins no cluster: there is no master client yet", name);
  return common::Error::NoError();
}

void Cluster::Close() {}

common::Error Cluster::ReportSlotStatus(int32_t /*slot*/, SlotStatus_State /*state*/) {
  return common::Error(kErrNoMaster);
}

}  // namespace zelbo::tolm::kv::qn
