/*
 * Stands in for the chunk store where a test needs allocation or sealing to go a certain way.
 * AllocChunk takes the next scripted answer, if there is one, and either parks it in held_ for
 * ReleaseAlloc or sends it off through a MemChunk query; QueryChunk and SealChunk pass through
 * MemChunk and change only what the test armed. The scripts and records share mu_, which is
 * released before callbacks or MemChunk run, while the call counters and the seal-answer switch
 * are atomics.
 */
#include "kv/quarnode/testing/scripted_mem_chunk.h"

#include <utility>

#include "common/error.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

ScriptedMemChunk::ScriptedMemChunk(uint32_t chunk_size) : MemChunk(communal::chunk::kInitMemory, chunk_size) {}

std::shared_ptr<ScriptedMemChunk> ScriptedMemChunk::Install(uint32_t chunk_size) {
  auto client = std::make_shared<ScriptedMemChunk>(chunk_size);
  TOLM_CHECK_EQ(client->Init(0), 0);
  std::shared_ptr<communal::chunk::ChunkClient> base = client;
  communal::chunk::SetTlsClient(std::move(base));
  return client;
}

void ScriptedMemChunk::ScriptAlloc(std::vector<AllocAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

// Returns false if nothing is held, so a test can poll until the allocation has been asked for.
// The answer runs outside the lock because its callback may allocate again, and AllocChunk takes
// mu_.
bool ScriptedMemChunk::ReleaseAlloc() {
  std::function<void()> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_.empty()) return false;
    answer = std::move(held_.front());
    held_.pop_front();
  }
  answer();
  return true;
}

// One chunk at a time: a second call replaces the first, and 0 means none.
void ScriptedMemChunk::SealOnQuery(uint64_t chunk_id) {
  std::lock_guard<std::mutex> lock(mu_);
  seal_on_query_ = chunk_id;
}

std::vector<int> ScriptedMemChunk::alloc_counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

std::vector<int> ScriptedMemChunk::alloc_workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

std::vector<std::chrono::steady_clock::time_point> ScriptedMemChunk::alloc_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return times_;
}

int ScriptedMemChunk::AllocChunk(int pool_id, int count, AllocChunkCallback callback) {
  AllocAnswer answer;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.push_back(count);
    workers_.push_back(scheduler::IoWorker::GetTlsIndex());
    times_.push_back(std::chrono::steady_clock::now());
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
      scripted = true;
    }
  }
  // Counted after the records are written, so a test that sees n calls finds at least n entries in
  // the lists.
  ++alloc_calls_;
  if (!scripted) return MemChunk::AllocChunk(pool_id, count, std::move(callback));
  std::vector<uint64_t> ids;
  // The ids are real even when the result is an error, and their number follows the script, not
  // `count`: asked for 4 with ids = 2, the caller gets 2.
  if (answer.ids > 0) TOLM_CHECK_EQ(MemChunk::AllocChunk(pool_id, answer.ids, &ids), 0);
  // The call itself reports success, and its callback waits for ReleaseAlloc.
  if (answer.hold) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.push_back(
        [cb = std::move(callback), r = answer.result, ids = std::move(ids)]() mutable { cb(r, std::move(ids)); });
    return 0;
  }
  // Delivered from Completion, as the store does: ride on a query of a
  // chunk nobody has (it opens no pool and changes nothing).
  const uint64_t nobody = (static_cast<uint64_t>(kMaxPoolId) << 56) | 0xFFFFFFFFFFFFull;
  return MemChunk::QueryChunk(nobody, [cb = std::move(callback), r = answer.result, ids = std::move(ids)](
                                          int, const store::cc::ChunkInfo&) mutable { cb(r, std::move(ids)); });
}

int ScriptedMemChunk::SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) {
  ++seal_calls_;
  if (!store_sealed_answer_.load()) return MemChunk::SealChunk(chunk_id, length, std::move(callback));
  return MemChunk::SealChunk(chunk_id, length, [cb = std::move(callback)](int r, uint32_t sealed) {
    // Only the code for an already sealed chunk is swapped; other results and the sealed length
    // pass unchanged.
    cb(r == -error::kErrorChunkSealed ? -error::kErrorChunkSealRepeated : r, sealed);
  });
}

std::vector<uint64_t> ScriptedMemChunk::queried() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queried_;
}

int ScriptedMemChunk::QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) {
  bool race = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queried_.push_back(chunk_id);
    race = seal_on_query_ != 0 && seal_on_query_ == chunk_id;
    // Disarmed under the same lock that tested it, so just one query plays the race.
    if (race) seal_on_query_ = 0;
  }
  if (!race) return MemChunk::QueryChunk(chunk_id, std::move(callback));
  return MemChunk::QueryChunk(chunk_id,
                              [this, chunk_id, cb = std::move(callback)](int r, const store::cc::ChunkInfo& info) {
                                // The answer says open; another writer seals it before the caller acts.
                                uint32_t len = 0;
                                (void)DoSealChunk(chunk_id, 0, &len);
                                cb(r, info);
                              });
}

}  // namespace zelbo::tolm::kv::qn::test
