#include "network/ustk/tcp/lport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <rte_cycles.h>
#include <rte_debug.h>
#include <rte_pause.h>
#include <rte_random.h>

#include <cstdlib>
#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/base/rss.h"
#include "network/ustk/config.h"
#include "network/ustk/tcp/flow.h"

namespace zelbo::tolm::network::ustk {

struct wytcp_bit_array {
  uint32_t capacity;
  uint64_t words[];  // (capacity + 63) / 64 words, then the guard
};

pal_rcu_lock g_worker_rcu_lock;

namespace {

constexpr uint64_t kBitArrayGuard = 2;

uint32_t BitWords(uint32_t n) { return (n + 63) / 64; }

wytcp_bit_array* AllocBitArray(uint32_t n) {
  const size_t words = BitWords(n) + 1;
  return static_cast<wytcp_bit_array*>(malloc(sizeof(wytcp_bit_array) + words * sizeof(uint64_t)));
}

// Clears the bits from the capacity to the end of its word and sets the guard.
void SealBitArray(wytcp_bit_array* a) {
  const uint32_t words = BitWords(a->capacity);
  if (a->capacity % 64 != 0) a->words[words - 1] &= (uint64_t{1} << (a->capacity % 64)) - 1;
  a->words[words] = kBitArrayGuard;
}

// Lowest position at or above i whose bit, xor-ed with `flip`, is set; the
// guard word ends the scan.
int64_t ScanBits(const wytcp_bit_array* a, uint32_t i, uint64_t flip) {
  uint32_t w = i / 64;
  uint64_t word = (a->words[w] ^ flip) & (~uint64_t{0} << (i % 64));
  while (word == 0) word = a->words[++w] ^ flip;
  return int64_t{w} * 64 + __builtin_ctzll(word);
}

ephemeral_port_pool* Pool(ustk_manager* ustk) { return ustk->ephemeral_ports; }

bool InRange(const ephemeral_port_pool* pool, uint32_t port) {
  return port >= pool->port_min && port <= pool->port_max;
}

bool PassesQueueTests(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint16_t queue, int check_rss) {
  const auto queues = static_cast<uint32_t>(CONFIG.hwq_num);
  if (check_rss && GetRSSQueue(saddr, daddr, sport, dport, queues) != queue) return false;
  if (CONFIG.vorun_hash && GetRSSQueueWYDPU(saddr, daddr, sport, dport, queues) != queue) return false;
  return true;
}

// Whether an established stream or a listener of the core holds the tuple.
bool TupleTaken(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
  const flow_key key{htonl(daddr), htonl(saddr), htons(dport), htons(sport), 0};
  if (ustk->tcp_flow_table != nullptr && wytcp_flow_lookup_establish(ustk, &key) != nullptr) return true;
  const listener_key lkey{htonl(saddr), htons(sport)};
  return ustk->listeners != nullptr && wytcp_flow_lookup_listener(ustk, &lkey) != nullptr;
}

void TakePort(ephemeral_port_pool* pool, uint32_t port) {
  const uint32_t bit = port - pool->port_min;
  if (pool->refcnt[bit]++ == 0) {
    wytcp_bit_array_set(pool->in_use, bit);
    ++pool->num_ephemeral_used;
  }
}

// Walks the range once from a random start; `shared` looks for ports in
// use that the tuple lets two streams share, otherwise for unused ones.
int PickPort(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t dport, uint16_t queue, int check_rss,
             bool shared) {
  ephemeral_port_pool* pool = Pool(ustk);
  const uint32_t count = get_local_ephemeral_port_num(pool);
  uint32_t candidate = pool->port_min + static_cast<uint32_t>(rte_rand() % count);
  for (uint32_t tried = 0; tried < count;
       ++tried, candidate = candidate == pool->port_max ? pool->port_min : candidate + 1) {
    const bool used = wytcp_bit_array_get(pool->in_use, candidate - pool->port_min) != 0;
    if (used != shared) continue;
    const auto sport = static_cast<uint16_t>(candidate);
    if (!PassesQueueTests(saddr, daddr, sport, dport, queue, check_rss)) continue;
    // An unused port may still be a listener's, or the local port of a
    // stream it accepted: a connect from it to its own address (or to that
    // stream's peer) would meet its own tuple.
    if (TupleTaken(ustk, saddr, daddr, sport, dport)) continue;
    TakePort(pool, candidate);
    return static_cast<int>(candidate);
  }
  return -1;
}

}  // namespace

wytcp_bit_array* wytcp_bit_array_create(uint32_t n) {
  wytcp_bit_array* a = AllocBitArray(n);
  if (a == nullptr) return nullptr;
  a->capacity = n;
  memset(a->words, 0, BitWords(n) * sizeof(uint64_t));
  SealBitArray(a);
  return a;
}

int wytcp_bit_array_resize(wytcp_bit_array** handle, uint32_t n) {
  if (handle == nullptr) return -EINVAL;
  wytcp_bit_array* old = *handle;
  wytcp_bit_array* a = AllocBitArray(n);
  if (a == nullptr) return -ENOMEM;
  const uint32_t words = BitWords(n);
  memset(a->words, 0, words * sizeof(uint64_t));
  if (old != nullptr) memcpy(a->words, old->words, std::min(words, BitWords(old->capacity)) * sizeof(uint64_t));
  a->capacity = n;
  SealBitArray(a);
  free(old);
  *handle = a;
  return 0;
}

void wytcp_bit_array_free(wytcp_bit_array** handle) {
  if (handle == nullptr) return;
  free(*handle);
  *handle = nullptr;
}

uint32_t wytcp_bit_array_capacity(const wytcp_bit_array* array) { return array->capacity; }

int wytcp_bit_array_get(const wytcp_bit_array* array, uint32_t i) {
  if (i >= array->capacity) return 0;
  return static_cast<int>((array->words[i / 64] >> (i % 64)) & 1);
}

int wytcp_bit_array_set(wytcp_bit_array* array, uint32_t i) {
  if (i >= array->capacity) return -EINVAL;
  array->words[i / 64] |= uint64_t{1} << (i % 64);
  return 0;
}

void wytcp_bit_array_clear(wytcp_bit_array* array, uint32_t i) {
  if (i < array->capacity) array->words[i / 64] &= ~(uint64_t{1} << (i % 64));
}

int64_t wytcp_bit_array_find_first_set(const wytcp_bit_array* array, uint32_t i) {
  if (i >= array->capacity) return -1;
  const int64_t pos = ScanBits(array, i, 0);
  return pos < array->capacity ? pos : -1;
}

int64_t wytcp_bit_array_find_first_clear(const wytcp_bit_array* array, uint32_t i) {
  if (i >= array->capacity) return array->capacity;
  return ScanBits(array, i, ~uint64_t{0});
}

int ephemeral_port_init(ustk_manager* ustk) {
  uint32_t port_min = 0;
  uint32_t port_max = 0;
  const nic_q_tcp_layout* layout = ustk_layout();
  for (int i = 0; layout != nullptr && i < ustk_layout_count(); ++i) {
    if (layout[i].cpu == ustk->thread_ctx->cpu) {
      port_min = layout[i].port_min;
      port_max = layout[i].port_max;
      break;
    }
  }
  const uint32_t count = port_max - port_min + 1;
  auto* pool = static_cast<ephemeral_port_pool*>(calloc(1, sizeof(ephemeral_port_pool) + count * sizeof(uint32_t)));
  if (pool == nullptr) {
    USTK_LOG(kUstkLogError, "failed to create ephemeral ports\n");
    return -1;
  }
  pool->in_use = wytcp_bit_array_create(count);
  if (pool->in_use == nullptr) {
    free(pool);
    return -1;
  }
  pool->port_min = port_min;
  pool->port_max = port_max;
  pool->num_ephemeral_used = 0;
  ustk->ephemeral_ports = pool;
  rte_srand(rte_rdtsc());
  return 0;
}

void ephemeral_port_fini(ustk_manager* ustk) {
  ephemeral_port_pool* pool = Pool(ustk);
  if (pool == nullptr) return;
  for (uint32_t port = pool->port_min; port <= pool->port_max; ++port) {
    if (wytcp_bit_array_get(pool->in_use, port - pool->port_min)) {
      USTK_LOG(kUstkLogNotice, "sport %u still in used, maybe stream leak?\n", port);
    }
  }
  if (pool->num_ephemeral_used != 0) {
    USTK_LOG(kUstkLogNotice, "cpu %u: lp->num_ephemeral_used is %d", static_cast<unsigned>(ustk->thread_ctx->cpu),
             pool->num_ephemeral_used);
  }
  wytcp_bit_array_free(&pool->in_use);
  free(pool);
  ustk->ephemeral_ports = nullptr;
}

uint32_t get_local_ephemeral_port_num(const ephemeral_port_pool* pool) { return pool->port_max - pool->port_min + 1; }

int get_ephemeral_port(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t dport, uint16_t queue,
                       int check_rss) {
  const int port = PickPort(ustk, saddr, daddr, dport, queue, check_rss, false);
  if (port >= 0) return port;
  return PickPort(ustk, saddr, daddr, dport, queue, check_rss, true);
}

int check_ephemeral_port(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                         uint16_t queue, int check_rss) {
  if (!PassesQueueTests(saddr, daddr, sport, dport, queue, check_rss)) return 0;
  return TupleTaken(ustk, saddr, daddr, sport, dport) ? 0 : 1;
}

int get_ephemeral_dport(ustk_manager* ustk, uint16_t* port) {
  if (InRange(Pool(ustk), *port)) return 0;
  const int chosen = PickPort(ustk, 0, 0, 0, 0, 0, false);
  if (chosen <= 0) return -1;
  *port = static_cast<uint16_t>(chosen);
  return 0;
}

void put_ephemeral_port(ustk_manager* ustk, uint16_t port) {
  ephemeral_port_pool* pool = Pool(ustk);
  if (!InRange(pool, port)) return;
  const uint32_t bit = port - pool->port_min;
  if (!wytcp_bit_array_get(pool->in_use, bit)) return;
  if (--pool->refcnt[bit] == 0) {
    wytcp_bit_array_clear(pool->in_use, bit);
    --pool->num_ephemeral_used;
  }
}

int is_stream_leak(ustk_manager* ustk) {
  ephemeral_port_pool* pool = Pool(ustk);
  const int64_t bit = wytcp_bit_array_find_first_set(pool->in_use, 0);
  if (bit < 0) return 0;
  if (USTK_LOG_LPORT.enabled) {
    USTK_LOG(kUstkLogInfo, "sport %u still in used, maybe stream leak\n", static_cast<unsigned>(pool->port_min + bit));
  }
  return 1;
}

void pal_rcu_init() {
  g_worker_rcu_lock.grace.store(0);
  for (int i = 0; i < kUstkMaxCores; ++i) {
    g_worker_rcu_lock.active[i].store(0);
    g_worker_rcu_lock.registered[i].store(0);
  }
}

void pal_rcu_register(int core) { g_worker_rcu_lock.registered[core].store(1); }

void pal_rcu_unregister(int core) {
  g_worker_rcu_lock.registered[core].store(0);
  g_worker_rcu_lock.active[core].store(0, std::memory_order_release);
}

int pal_rcu_wait(pal_rcu_lock* lock) {
  const uint64_t start = rte_get_tsc_cycles();
  for (int i = 0; i < kUstkMaxCores; ++i) lock->active[i].store(lock->registered[i].load(), std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  lock->grace.store(1);
  for (;;) {
    bool busy = false;
    for (int i = 0; i < kUstkMaxCores && !busy; ++i) busy = lock->active[i].load(std::memory_order_acquire) != 0;
    if (!busy) break;
    if (rte_get_tsc_cycles() - start > rte_get_tsc_hz()) rte_panic("rcu_wait bug long time release \n");
    rte_pause();
  }
  lock->grace.store(0);
  return 0;
}

}  // namespace zelbo::tolm::network::ustk
