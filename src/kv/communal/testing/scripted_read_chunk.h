// An in-memory chunk client that records every chunk read it is asked for
// and can answer chosen chunks' reads with a scripted result: inside the
// call (as a client that rejects a request at once) or held until the test
// releases it. Everything else is MemChunk's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "kv/communal/chunk/memchunk.h"

namespace zelbo::tolm::kv::communal::chunk::test {

class ScriptedReadChunk : public MemChunk {
 public:
  struct ReadCall {
    uint64_t chunk_id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  enum class Answer {
    kInline,  // the callback runs inside ReadChunk with the scripted result
    kHeld,    // the read waits for Release: a failure is then delivered, a
              // result of 0 becomes MemChunk's read (delivered by Completion)
  };

  ScriptedReadChunk() : MemChunk(kInitMemory, kDefaultChunkSize) {}

  // Makes one and installs it as the calling thread's chunk client.
  static std::shared_ptr<ScriptedReadChunk> Install();

  // The reads of this chunk are answered as scripted.
  void Script(uint64_t chunk_id, Answer answer, int result);
  // Answers the oldest held read of this chunk; false when none is held.
  bool Release(uint64_t chunk_id);

  const std::vector<ReadCall>& reads() const { return reads_; }

  using MemChunk::ReadChunk;
  int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, const ReadOptions& options,
                ReadChunkCallback callback) override;

 private:
  struct Scripted {
    Answer answer;
    int result;
  };
  std::map<uint64_t, Scripted> script_;
  std::map<uint64_t, std::deque<std::function<void()>>> held_;
  std::vector<ReadCall> reads_;
};

}  // namespace zelbo::tolm::kv::communal::chunk::test
