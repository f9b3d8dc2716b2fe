/*
 * Keeps one core pointer per thread, so Current returns what the same thread last set, and null
 * before that.
 */
#include "store/client/chunkclient/io/chunk_core.h"

#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::store::cc {

namespace {
thread_local ChunkCore* current_core = nullptr;
}  // namespace

uint64_t CoreClockNow() { return common::PerfClock::FioNow(); }

ChunkCore* ChunkCore::Current() { return current_core; }

void ChunkCore::SetCurrent(ChunkCore* core) { current_core = core; }

}  // namespace zelbo::tolm::store::cc
