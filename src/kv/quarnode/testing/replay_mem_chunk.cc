/*
 * Wraps the in-memory chunk client so a replay test can steer what recovery sees and check what it
 * asked for. Calls enter through the QueryChunk, ReadChunk and SealChunk overrides, which note the
 * call under mu_, look up what the test set for that chunk, and then go on to MemChunk with the
 * lock released. Changed answers are made in a callback wrapped around the real one, so they
 * arrive the way MemChunk delivers its own. A test installs the client on the thread that will use
 * it before the replay starts.
 */
#include "kv/quarnode/testing/replay_mem_chunk.h"

#include <algorithm>
#include <utility>

#include "common/buffer/ioslice.h"
#include "kv/quarnode/wal/types.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

ReplayMemChunk::ReplayMemChunk() : MemChunk(communal::chunk::kInitMemory, kDefaultChunkSize) {}

std::shared_ptr<ReplayMemChunk> ReplayMemChunk::Install() {
  auto client = std::make_shared<ReplayMemChunk>();
  TOLM_CHECK_EQ(client->Init(0), 0);
  std::shared_ptr<communal::chunk::ChunkClient> base = client;
  communal::chunk::SetTlsClient(std::move(base));
  return client;
}

// Replaces whatever is left of an earlier script for the chunk; an empty list puts MemChunk's
// answers back at once.
void ReplayMemChunk::ScriptQuery(uint64_t chunk_id, std::vector<QueryAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  script_[chunk_id].assign(answers.begin(), answers.end());
}

// The check also guarantees that the search loop in ReadChunk ends, since some block number always
// leaves the remainder `shard`. The loss stays for all later reads of the chunk.
void ReplayMemChunk::LoseShard(uint64_t chunk_id, uint32_t from, uint32_t shards, uint32_t shard) {
  TOLM_CHECK_GT(shards, shard);
  std::lock_guard<std::mutex> lock(mu_);
  lost_[chunk_id] = {from, shards, shard};
}

std::vector<ReplayMemChunk::Read> ReplayMemChunk::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

std::vector<std::chrono::steady_clock::time_point> ReplayMemChunk::query_times(uint64_t chunk_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = times_.find(chunk_id);
  return it == times_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

int ReplayMemChunk::seal_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seal_calls_;
}

int ReplayMemChunk::QueryChunk(uint64_t chunk_id, QueryChunkCallback callback) {
  QueryAnswer answer;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Scripted and unscripted queries are both timed, so the gaps between retries can be measured.
    times_[chunk_id].push_back(std::chrono::steady_clock::now());
    auto it = script_.find(chunk_id);
    if (it != script_.end() && !it->second.empty()) {
      answer = it->second.front();
      it->second.pop_front();
      scripted = true;
    }
  }
  if (!scripted) return MemChunk::QueryChunk(chunk_id, std::move(callback));
  // Delivered from Completion like a real answer.
  return MemChunk::QueryChunk(chunk_id, [cb = std::move(callback), answer, chunk_id](int, const store::cc::ChunkInfo&) {
    store::cc::ChunkInfo info;
    info.chunk_id = chunk_id;
    info.length = answer.length;
    info.sealed = answer.sealed;
    cb(answer.result, info);
  });
}

int ReplayMemChunk::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                              ReadChunkCallback callback) {
  Lost lost;
  bool cut = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.push_back({chunk_id, offset, length});
    auto it = lost_.find(chunk_id);
    if (it != lost_.end()) {
      lost = it->second;
      cut = true;
    }
  }
  if (!cut) return MemChunk::ReadChunk(chunk_id, offset, length, options, std::move(callback));
  // With from 5, shards 3 and shard 1, a read at block 2 starts the search at 5, passes 5 and 6
  // (remainders 2 and 0) and stops at 7, so it brings the 5 blocks 2 to 6. A read that starts on a
  // missing block brings none, and still answers with MemChunk's result.
  uint32_t first_missing = std::max(offset / wal::kBlockSize, lost.from);
  while (first_missing % lost.shards != lost.shard) ++first_missing;
  const uint32_t blocks = first_missing - offset / wal::kBlockSize;
  return MemChunk::ReadChunk(
      chunk_id, offset, length, options,
      [cb = std::move(callback), blocks](int r, const common::IOSlice& data, const common::IOSlice& meta) {
        common::IOSlice d;
        common::IOSlice m;
        (void)data.append_to(&d, uint64_t{blocks} * wal::kBlockSize);
        (void)meta.append_to(&m, uint64_t{blocks} * wal::kBlockMetaSize);
        cb(r, d, m);
      });
}

int ReplayMemChunk::SealChunk(uint64_t chunk_id, uint32_t length, SealChunkCallback callback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++seal_calls_;
  }
  return MemChunk::SealChunk(chunk_id, length, std::move(callback));
}

}  // namespace zelbo::tolm::kv::qn::test
