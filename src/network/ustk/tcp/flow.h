// Where a TCP segment goes in software: each core's stream table (four-tuple
// to stream) and listener table (bound address and port to listener), used
// only by that core. The adapter's flow rules are device/flow_rules.h.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

// The stream key: remote address, local address, remote port, local port
// (network order), then one byte 0.
#pragma pack(push, 1)
struct flow_key {
  uint32_t daddr;
  uint32_t saddr;
  uint16_t dport;
  uint16_t sport;
  uint8_t pad;
};
struct listener_key {
  uint32_t addr;
  uint16_t port;
};
#pragma pack(pop)
static_assert(sizeof(flow_key) == 13 && sizeof(listener_key) == 6);

// lookup3 as the packet framework's jhash computes it.
uint32_t wytcp_flow_hash_func(const void* key, uint32_t length, uint32_t init);
// 0 when the ports match and the addresses match or either is 0.
int wytcp_listerner_cmp(const void* a, const void* b, size_t len);

using flow_cmp_fn = int (*)(const void*, const void*, size_t);
// With a comparison the hash covers the key's last two bytes (the port), so
// that keys the comparison calls equal share a bucket.
rte_hash* wytcp_flow_hash_create(const char* name, uint32_t entries, uint32_t key_len, flow_cmp_fn cmp);
void wytcp_flow_hash_destroy(rte_hash* table);

tcp_stream* wytcp_flow_lookup_establish(ustk_manager* ustk, const flow_key* key);
stack_listener* wytcp_flow_lookup_listener(ustk_manager* ustk, const listener_key* key);
// An existing key gets the new value.
int wytcp_flow_insert(ustk_manager* ustk, tcp_stream* stream);
int wytcp_flow_insert_listener(ustk_manager* ustk, stack_listener* listener);
int wytcp_flow_remove(ustk_manager* ustk, tcp_stream* stream);
int wytcp_flow_remove_listener(ustk_manager* ustk, stack_listener* listener);
// -1 without a table or function; `fn` must not change the table.
int wytcp_flow_for_each(rte_hash* table, void (*fn)(tcp_stream*, void*), void* arg);
int wytcp_flow_for_each_listener(rte_hash* table, void (*fn)(stack_listener*, void*), void* arg);

}  // namespace zelbo::tolm::network::ustk
