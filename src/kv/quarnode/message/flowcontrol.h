// Flow control of the data door: per-worker and process-wide limits on the
// region I/O requests and bytes in flight.
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn::message::flowcontrol {

// Sizes the per-worker counters; before the workers start.
void GlobalInit(uint32_t worker_count);
// Records the calling worker's index in its flow-control state.
void ThreadInit(uint32_t worker_index);
// True while the calling worker must take no new data-door requests.
bool IsControl();

}  // namespace zelbo::tolm::kv::qn::message::flowcontrol
