#include "network/ustk/memory_mgt.h"

#include <rte_lcore.h>
#include <rte_mempool.h>

#include "network/ustk/base/log.h"

namespace zelbo::tolm::network::ustk {

rte_mempool* MPCreate(const char* name, uint32_t chunk_size, uint64_t total_size) {
  if (chunk_size == 0) return nullptr;
  const uint32_t elt = RTE_ALIGN_CEIL(chunk_size, 64u);
  rte_mempool* pool =
      rte_mempool_create(name, static_cast<unsigned>(total_size / chunk_size), elt, 0, 0, nullptr, nullptr, nullptr,
                         nullptr, static_cast<int>(rte_socket_id()), RTE_MEMPOOL_F_NO_SPREAD);
  if (pool == nullptr) USTK_LOG(kUstkLogError, "Can't allocate memory for mempool!\n");
  return pool;
}

void* MPAllocateChunk(rte_mempool* pool) {
  void* chunk = nullptr;
  return rte_mempool_get(pool, &chunk) == 0 ? chunk : nullptr;
}

void MPFreeChunk(rte_mempool* pool, void* chunk) { rte_mempool_put(pool, chunk); }

void MPDestroy(rte_mempool* pool) { rte_mempool_free(pool); }

uint32_t MPGetFreeChunks(rte_mempool* pool) { return rte_mempool_avail_count(pool); }

}  // namespace zelbo::tolm::network::ustk
