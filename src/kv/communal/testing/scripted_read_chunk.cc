/*
 * Wraps MemChunk so that reads of chosen chunks get a scripted answer. Each read is logged first,
 * then passed to MemChunk, answered on the spot, or stored as a closure that Release runs later,
 * oldest first per chunk.
 */
#include "kv/communal/testing/scripted_read_chunk.h"

#include <utility>

namespace zelbo::tolm::kv::communal::chunk::test {

std::shared_ptr<ScriptedReadChunk> ScriptedReadChunk::Install() {
  auto client = std::make_shared<ScriptedReadChunk>();
  SetTlsClient(std::shared_ptr<ChunkClient>(client));
  return client;
}

void ScriptedReadChunk::Script(uint64_t chunk_id, Answer answer, int result) {
  script_[chunk_id] = Scripted{answer, result};
}

bool ScriptedReadChunk::Release(uint64_t chunk_id) {
  auto it = held_.find(chunk_id);
  if (it == held_.end() || it->second.empty()) return false;
  // Taken out of the queue before it runs, because its callback may read the same chunk again and
  // add to this queue.
  auto answer = std::move(it->second.front());
  it->second.pop_front();
  answer();
  return true;
}

int ScriptedReadChunk::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                                 ReadChunkCallback callback) {
  reads_.push_back({chunk_id, offset, length});
  auto it = script_.find(chunk_id);
  if (it == script_.end()) return MemChunk::ReadChunk(chunk_id, offset, length, options, std::move(callback));
  // Copied, so scripting the chunk anew doesn't change reads already held.
  const Scripted scripted = it->second;
  if (scripted.answer == Answer::kInline) {
    callback(scripted.result, common::IOSlice(), common::IOSlice());
    return 0;
  }
  held_[chunk_id].push_back([this, scripted, chunk_id, offset, length, options, cb = std::move(callback)]() mutable {
    if (scripted.result != 0) {
      cb(scripted.result, common::IOSlice(), common::IOSlice());
    } else {
      MemChunk::ReadChunk(chunk_id, offset, length, options, std::move(cb));
    }
  });
  return 0;
}

}  // namespace zelbo::tolm::kv::communal::chunk::test
