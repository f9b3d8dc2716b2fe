#include "network/ustk/tcp/flow.h"

#include <arpa/inet.h>
#include <errno.h>
#include <rte_ethdev.h>
#include <rte_flow.h>
#include <rte_hash.h>
#include <rte_jhash.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/ustk/base/log.h"
#include "network/ustk/base/rss.h"
#include "network/ustk/config.h"

namespace zelbo::tolm::network::ustk {

namespace {

// IPv4, fragmented IPv4, TCP and UDP over IPv4: what the rules hash on when
// the port does not say.
constexpr uint64_t kFlowDefaultRssTypes = 0x3C;

// An empty rule to validate: the framework answers ENOSYS (or ENODEV) only
// for a port without flow operations.
bool DpdkFlowSupported(uint16_t port) {
  rte_flow_attr attr{};
  attr.ingress = 1;
  rte_flow_item pattern[] = {{RTE_FLOW_ITEM_TYPE_END, nullptr, nullptr, nullptr}};
  rte_flow_action actions[] = {{RTE_FLOW_ACTION_TYPE_END, nullptr}};
  rte_flow_error error{};
  const int ret = rte_flow_validate(port, &attr, pattern, actions, &error);
  return ret != -ENOSYS && ret != -ENODEV;
}

int DpdkRssHashConfGet(uint16_t port, rte_eth_rss_conf* conf) { return rte_eth_dev_rss_hash_conf_get(port, conf); }

const flow_driver_ops kDpdkFlowOps = {DpdkFlowSupported, rte_flow_isolate, rte_flow_flush, rte_flow_create,
                                      DpdkRssHashConfGet};
const flow_driver_ops* g_flow_ops = &kDpdkFlowOps;

const char* FlowErrorText(const rte_flow_error& error) { return error.message != nullptr ? error.message : ""; }

// One ingress rule: Ethernet, IPv4 carrying TCP, the TCP item given, spread
// by RSS over `queues`. A refusal is logged when `log_refusal` is set.
int CreateTcpRule(uint16_t port, const rte_flow_item_tcp& match, const rte_flow_item_tcp* last,
                  const rte_flow_item_tcp& mask, const uint16_t* queues, uint16_t n, bool log_refusal = true) {
  auto* rss = static_cast<rte_flow_action_rss*>(calloc(1, sizeof(rte_flow_action_rss)));
  auto* rss_conf = static_cast<rte_eth_rss_conf*>(calloc(1, sizeof(rte_eth_rss_conf)));
  if (rss == nullptr || rss_conf == nullptr) {
    free(rss);
    free(rss_conf);
    return -1;
  }
  uint64_t types = 0;
  if (g_flow_ops->rss_hash_conf_get(port, rss_conf) == 0) types = rss_conf->rss_hf;
  if (types == 0) types = kFlowDefaultRssTypes;

  rte_flow_attr attr{};
  attr.group = 0;
  attr.priority = 0;
  attr.ingress = 1;
  rte_flow_item_ipv4 ip_spec{};
  rte_flow_item_ipv4 ip_mask{};
  ip_spec.hdr.next_proto_id = IPPROTO_TCP;
  ip_mask.hdr.next_proto_id = 0xFF;
  const rte_flow_item pattern[] = {
      {RTE_FLOW_ITEM_TYPE_ETH, nullptr, nullptr, nullptr},
      {RTE_FLOW_ITEM_TYPE_IPV4, &ip_spec, nullptr, &ip_mask},
      {RTE_FLOW_ITEM_TYPE_TCP, &match, last, &mask},
      {RTE_FLOW_ITEM_TYPE_END, nullptr, nullptr, nullptr},
  };
  rss->func = RTE_ETH_HASH_FUNCTION_DEFAULT;
  rss->level = 0;
  rss->types = types;
  rss->key_len = sizeof(kUstkRssKey);
  rss->key = kUstkRssKey;
  rss->queue_num = n;
  rss->queue = queues;
  const rte_flow_action actions[] = {
      {RTE_FLOW_ACTION_TYPE_RSS, rss},
      {RTE_FLOW_ACTION_TYPE_END, nullptr},
  };
  rte_flow_error error{};
  rte_flow* flow = g_flow_ops->create(port, &attr, pattern, actions, &error);
  free(rss);
  free(rss_conf);
  if (flow == nullptr) {
    if (log_refusal) {
      USTK_LOG(kUstkLogError, "failed to create flow: %d %s\n", static_cast<int>(error.type), FlowErrorText(error));
    }
    return -1;
  }
  return 0;
}

// Destination ports low..high: match low, last high, mask NOT (high - low).
int CreateDstRangeRule(uint16_t port, const uint16_t* queues, uint16_t n, uint16_t low, uint16_t high) {
  rte_flow_item_tcp match{};
  rte_flow_item_tcp last{};
  rte_flow_item_tcp mask{};
  match.hdr.dst_port = htons(low);
  last.hdr.dst_port = htons(high);
  mask.hdr.dst_port = htons(static_cast<uint16_t>(~static_cast<uint16_t>(high - low)));
  return CreateTcpRule(port, match, &last, mask, queues, n);
}

void FillQueues(uint16_t* queues, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) queues[i] = i;
}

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

void flow_set_driver_ops(const flow_driver_ops* ops) { g_flow_ops = ops != nullptr ? ops : &kDpdkFlowOps; }

bool port_has_rte_flow(uint16_t port) { return !CONFIG.rte_flow_off && g_flow_ops->supported(port); }

int port_flow_isolate(uint16_t port) {
  rte_flow_error error{};
  const int ret = g_flow_ops->isolate(port, 1, &error);
  if (ret < 0) {
    USTK_LOG(kUstkLogError, "failed to isolated flow, err type: %d, msg: %s\n", static_cast<int>(error.type),
             FlowErrorText(error));
  }
  return ret;
}

int port_flow_flush(uint16_t port) {
  rte_flow_error error{};
  g_flow_ops->flush(port, &error);
  return 0;
}

int port_flow_tcp_add_dst(uint16_t port, uint16_t n, uint16_t low, uint16_t high) {
  USTK_LOG(kUstkLogNotice, "setup flow for port range %u-%u\n", static_cast<unsigned>(low),
           static_cast<unsigned>(high));
  uint16_t queues[RTE_MAX_QUEUES_PER_PORT];
  if (n > RTE_MAX_QUEUES_PER_PORT) return -1;
  FillQueues(queues, n);
  return CreateDstRangeRule(port, queues, n, low, high);
}

int per_cpu_port_flow_tcp_add_dst(uint16_t port, const uint16_t* queues, uint16_t n, uint16_t low, uint16_t high) {
  return CreateDstRangeRule(port, queues, n, low, high);
}

int port_flow_tcp_add_src(uint16_t port, uint16_t n, uint16_t sport) {
  uint16_t queues[RTE_MAX_QUEUES_PER_PORT];
  if (n > RTE_MAX_QUEUES_PER_PORT) return -1;
  FillQueues(queues, n);
  rte_flow_item_tcp match{};
  rte_flow_item_tcp mask{};
  match.hdr.src_port = htons(sport);
  mask.hdr.src_port = 0xFFFF;
  return CreateTcpRule(port, match, nullptr, mask, queues, n, /*log_refusal=*/false);
}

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
