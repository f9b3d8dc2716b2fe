// Collection of the I/O workers' statistics texts.
#pragma once

#include <string>
#include <vector>

namespace zelbo::tolm::kv::qn::perf {

// Appends one network statistics text per I/O worker, in worker order. Posts
// a task to every worker and waits at most 5 seconds for all of them: 0, or
// -110 when not every worker answered in time (nothing is appended then).
int CollectNetwork(std::vector<std::string>* per_worker_dump);

}  // namespace zelbo::tolm::kv::qn::perf
