// Placeholder of the performance reports: no periodic report.
#include "kv/quarnode/perf/report.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::perf {

namespace {
void InUse() { QN_STANDIN_IN_USE("perf_report"); }
}  // namespace

void StartReport() { InUse(); }
void StopReport() { InUse(); }

}  // namespace zelbo::tolm::kv::qn::perf
