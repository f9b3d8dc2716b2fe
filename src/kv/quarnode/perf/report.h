// The periodic performance report of the server.
#pragma once

namespace zelbo::tolm::kv::qn::perf {

// Schedules the first report 60 seconds from now.
void StartReport();
// Stops the periodic report and every task of it; for good.
void StopReport();

}  // namespace zelbo::tolm::kv::qn::perf
