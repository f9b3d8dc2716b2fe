/*
 * Ties a thread-local chunk client to the life of a worker. Init, CycleRun and Destroy reach the
 * client through thread-local calls alone, so all three must run on the same thread.
 */
#include "kv/quarnode/scheduler/chunk_routine.h"

#include <cstdint>

#include "common/perf_clock/perf_clock.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "network/network.h"

namespace zelbo::tolm::kv::qn {

namespace chunk = communal::chunk;

namespace {
// The chunk client's count parameter for a worker.
constexpr int kChunkClientDepth = 10;
}  // namespace

int ChunkRoutine::Init(int /*worker_index*/) {
  const auto flag = static_cast<chunk::InitFlag>(Env::ChunkInitFlag());
  return chunk::InitTls(flag, kChunkClientDepth, network::GetTlsSubQueueId());
}

int ChunkRoutine::CycleRun() {
  perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
  // Without a thread counter the clock is not read and the poll goes untimed.
  const uint64_t start = counters != nullptr ? common::PerfClock::FioNow() : 0;

  // Read anew on each turn; the cast keeps the low 32 bits, so 4294967301 polls with 5.
  const auto max = static_cast<int32_t>(LiveSettings::Get().qn_chunk_completion_num);
  const int count = chunk::CompletionTls(max);

  if (count > 0 && counters != nullptr) {
    counters->chunk_completion_time_.Add(static_cast<long>(common::PerfClock::FioNow() - start));
  }
  return count;
}

void ChunkRoutine::Destroy() {
  // An empty handle skips the close but not the release.
  if (auto client = chunk::GetTlsClient()) client->Close();
  chunk::DestroyTls();
}

}  // namespace zelbo::tolm::kv::qn
