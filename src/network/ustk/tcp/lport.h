// Four small services of the stack cores: the core's pool of ephemeral TCP
// ports (chosen so that the reply traffic's RSS hash lands on the core's
// own queue), growable bit arrays, and the grace-period wait that lets a
// thread free what the cores may still read.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

// Bits of a capacity, then one guard word (value 2) that stops the scans.
struct wytcp_bit_array;

wytcp_bit_array* wytcp_bit_array_create(uint32_t n);
// -22 for a null handle, -12 without memory (unchanged), else 0; new bits
// and bits from n upwards are clear.
int wytcp_bit_array_resize(wytcp_bit_array** handle, uint32_t n);
void wytcp_bit_array_free(wytcp_bit_array** handle);
uint32_t wytcp_bit_array_capacity(const wytcp_bit_array* array);
int wytcp_bit_array_get(const wytcp_bit_array* array, uint32_t i);
// -22 at or above the capacity.
int wytcp_bit_array_set(wytcp_bit_array* array, uint32_t i);
void wytcp_bit_array_clear(wytcp_bit_array* array, uint32_t i);
// -1 when none.
int64_t wytcp_bit_array_find_first_set(const wytcp_bit_array* array, uint32_t i);
// At or above the capacity when no bit below it is clear.
int64_t wytcp_bit_array_find_first_clear(const wytcp_bit_array* array, uint32_t i);

// Ports and addresses in host order, as the RSS functions take them.
struct ephemeral_port_pool {
  uint32_t port_min;
  uint32_t port_max;
  int num_ephemeral_used;
  wytcp_bit_array* in_use;
  uint32_t refcnt[];  // one per port of the range
};

// The range comes from the core's layout entry (0..0 without one).
int ephemeral_port_init(ustk_manager* ustk);
void ephemeral_port_fini(ustk_manager* ustk);
uint32_t get_local_ephemeral_port_num(const ephemeral_port_pool* pool);
// A free port when one passes the queue tests, else one shared with streams
// to other destinations; -1 when none.
int get_ephemeral_port(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t dport, uint16_t queue,
                       int check_rss);
// 1 when a port the caller chose may be used; takes nothing.
int check_ephemeral_port(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                         uint16_t queue, int check_rss);
// Keeps a port of the range, else picks an unused one into *port; 0 or -1.
int get_ephemeral_dport(ustk_manager* ustk, uint16_t* port);
void put_ephemeral_port(ustk_manager* ustk, uint16_t port);
int is_stream_leak(ustk_manager* ustk);

// Cores mark themselves active; a waiter sees each registered core end one
// more loop iteration.
struct pal_rcu_lock {
  std::atomic<uint8_t> grace;
  std::atomic<uint8_t> active[kUstkMaxCores];
  std::atomic<uint8_t> registered[kUstkMaxCores];
};
extern pal_rcu_lock g_worker_rcu_lock;

void pal_rcu_init();
void pal_rcu_register(int core);
void pal_rcu_unregister(int core);
// The end of a core's loop iteration.
inline void pal_rcu_quiescent(int core) { g_worker_rcu_lock.active[core].store(0, std::memory_order_release); }
// 0 once every registered core passed a quiescent point; a core stuck for a
// second stops the process.
int pal_rcu_wait(pal_rcu_lock* lock);

}  // namespace zelbo::tolm::network::ustk
