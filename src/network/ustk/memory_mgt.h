// Chunk pools: fixed-size elements for one core's records, without a
// per-core cache since only that core uses the pool.
#pragma once

#include <cstdint>

struct rte_mempool;

namespace zelbo::tolm::network::ustk {

// total_size / chunk_size elements of chunk_size rounded up to 64 bytes, on
// the caller's NUMA socket; null after logging.
rte_mempool* MPCreate(const char* name, uint32_t chunk_size, uint64_t total_size);
// Null when empty; elements are not cleared.
void* MPAllocateChunk(rte_mempool* pool);
void MPFreeChunk(rte_mempool* pool, void* chunk);
void MPDestroy(rte_mempool* pool);
uint32_t MPGetFreeChunks(rte_mempool* pool);

}  // namespace zelbo::tolm::network::ustk
