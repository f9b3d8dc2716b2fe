// Average latencies of one thread's chunk-store client, in nanoseconds, as
// the client reports them for the workers' performance dumps. Zero where the
// client measures nothing.
#pragma once

#include <cstdint>

namespace zelbo::tolm::store::cc {

struct ChunkClientLatencies {
  uint64_t write_send = 0;
  uint64_t read_send = 0;
  uint64_t cq_wait = 0;           // completion-queue wait
  uint64_t write_create = 0;      // write request creation
  uint64_t read_create = 0;       // read request creation
  uint64_t encode = 0;
  uint64_t decode = 0;
  uint64_t ec_encode = 0;         // erasure-code encode
  uint64_t ec_decode = 0;         // erasure-code decode
  uint64_t new_request = 0;
  uint64_t write_shard_max = 0;   // largest write shard reply
  uint64_t read_shard_max = 0;    // largest read shard reply
};

}  // namespace zelbo::tolm::store::cc
