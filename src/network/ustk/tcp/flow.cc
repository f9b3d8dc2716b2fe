#include "network/ustk/tcp/flow.h"

#include <arpa/inet.h>
#include <rte_ethdev.h>
#include <rte_hash.h>
#include <rte_jhash.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelbo::tolm::network::ustk {

namespace {

uint32_t ListenerPortHash(const void* key, uint32_t, uint32_t init) {
  return wytcp_flow_hash_func(static_cast<const uint8_t*>(key) + 4, 2, init);
}

template <typename Value>
Value* LookupData(rte_hash* table, const void* key) {
  if (table == nullptr) return nullptr;
  void* data = nullptr;
  if (rte_hash_lookup_data(table, key, &data) < 0) return nullptr;
  return static_cast<Value*>(data);
}

template <typename Value>
int ForEach(rte_hash* table, void (*fn)(Value*, void*), void* arg) {
  if (table == nullptr || fn == nullptr) return -1;
  const void* key = nullptr;
  void* data = nullptr;
  uint32_t next = 0;
  while (rte_hash_iterate(table, &key, &data, &next) >= 0) fn(static_cast<Value*>(data), arg);
  return 0;
}

flow_key StreamKey(const tcp_stream* s) { return {s->daddr, s->saddr, s->dport, s->sport, 0}; }
listener_key ListenerKey(const stack_listener* l) { return {l->saddr, l->sport}; }

}  // namespace

// rte_jhash loads whole 32-bit words and masks off the bytes past the end, so
// for a length that is not a multiple of four it reads up to three bytes
// beyond the key (the 13-byte flow key, the listener's 2-byte port). Such
// keys are hashed from a zero-padded copy: the masked bytes never reach the
// hash, so the values stay those of the packet framework.
uint32_t wytcp_flow_hash_func(const void* key, uint32_t length, uint32_t init) {
  if (length % 4 == 0) return rte_jhash(key, length, init);
  constexpr uint32_t kLocalWords = 16;
  const uint32_t words = length / 4 + 1;
  uint32_t local[kLocalWords];
  std::vector<uint32_t> heap;
  uint32_t* padded = local;
  if (words > kLocalWords) {
    heap.resize(words);
    padded = heap.data();
  }
  padded[words - 1] = 0;
  memcpy(padded, key, length);
  return rte_jhash(padded, length, init);
}

int wytcp_listerner_cmp(const void* a, const void* b, size_t) {
  const auto* x = static_cast<const listener_key*>(a);
  const auto* y = static_cast<const listener_key*>(b);
  if (x->port != y->port) return 1;
  return x->addr == y->addr || x->addr == 0 || y->addr == 0 ? 0 : 1;
}

rte_hash* wytcp_flow_hash_create(const char* name, uint32_t entries, uint32_t key_len, flow_cmp_fn cmp) {
  rte_hash_parameters params{};
  params.name = name;
  params.entries = entries;
  params.key_len = key_len;
  params.hash_func = cmp != nullptr ? ListenerPortHash : wytcp_flow_hash_func;
  params.hash_func_init_val = 0;
  params.socket_id = SOCKET_ID_ANY;
  params.extra_flag = 0;
  rte_hash* table = rte_hash_create(&params);
  if (table != nullptr && cmp != nullptr) rte_hash_set_cmp_func(table, cmp);
  return table;
}

void wytcp_flow_hash_destroy(rte_hash* table) { rte_hash_free(table); }

tcp_stream* wytcp_flow_lookup_establish(ustk_manager* ustk, const flow_key* key) {
  return LookupData<tcp_stream>(ustk->tcp_flow_table, key);
}

stack_listener* wytcp_flow_lookup_listener(ustk_manager* ustk, const listener_key* key) {
  return LookupData<stack_listener>(ustk->listeners, key);
}

int wytcp_flow_insert(ustk_manager* ustk, tcp_stream* stream) {
  const flow_key key = StreamKey(stream);
  return rte_hash_add_key_data(ustk->tcp_flow_table, &key, stream);
}

int wytcp_flow_insert_listener(ustk_manager* ustk, stack_listener* listener) {
  const listener_key key = ListenerKey(listener);
  return rte_hash_add_key_data(ustk->listeners, &key, listener);
}

int wytcp_flow_remove(ustk_manager* ustk, tcp_stream* stream) {
  const flow_key key = StreamKey(stream);
  return rte_hash_del_key(ustk->tcp_flow_table, &key);
}

int wytcp_flow_remove_listener(ustk_manager* ustk, stack_listener* listener) {
  const listener_key key = ListenerKey(listener);
  return rte_hash_del_key(ustk->listeners, &key);
}

int wytcp_flow_for_each(rte_hash* table, void (*fn)(tcp_stream*, void*), void* arg) { return ForEach(table, fn, arg); }

int wytcp_flow_for_each_listener(rte_hash* table, void (*fn)(stack_listener*, void*), void* arg) {
  return ForEach(table, fn, arg);
}

}  // namespace zelbo::tolm::network::ustk
