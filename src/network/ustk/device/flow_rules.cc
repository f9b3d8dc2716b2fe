/*
 * Builds rte_flow rules that match TCP over IPv4 by destination port range or by one source port,
 * and spreads the matches over receive queues with RSS. The public functions choose the queues and
 * fill in the TCP match; CreateTcpRule adds the rest of the pattern, asks the port for its hash
 * types and creates the rule. Driver calls go through the table that g_flow_ops points at, which a
 * test can swap for its own.
 */
#include "network/ustk/device/flow_rules.h"

#include <arpa/inet.h>
#include <errno.h>
#include <rte_ethdev.h>
#include <rte_flow.h>

#include <cstdlib>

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
  // Any other refusal still counts as support: a port may reject an empty pattern and yet take
  // real rules.
  return ret != -ENOSYS && ret != -ENODEV;
}

int DpdkRssHashConfGet(uint16_t port, rte_eth_rss_conf* conf) { return rte_eth_dev_rss_hash_conf_get(port, conf); }

const flow_driver_ops kDpdkFlowOps = {DpdkFlowSupported, rte_flow_isolate, rte_flow_flush, rte_flow_create,
                                      DpdkRssHashConfGet};
// A plain pointer with no lock, read by each function that reaches the driver: swap it only while
// no other thread is making rules.
const flow_driver_ops* g_flow_ops = &kDpdkFlowOps;

const char* FlowErrorText(const rte_flow_error& error) { return error.message != nullptr ? error.message : ""; }

// One ingress rule: Ethernet, IPv4 carrying TCP, the TCP item given, spread
// by RSS over `queues`. A refusal is logged when `log_refusal` is set.
int CreateTcpRule(uint16_t port, const rte_flow_item_tcp& match, const rte_flow_item_tcp* last,
                  const rte_flow_item_tcp& mask, const uint16_t* queues, uint16_t n, bool log_refusal = true) {
  auto* rss = static_cast<rte_flow_action_rss*>(calloc(1, sizeof(rte_flow_action_rss)));
  // Zeroed, so rss_key is null and the query below asks for the hash types alone.
  auto* rss_conf = static_cast<rte_eth_rss_conf*>(calloc(1, sizeof(rte_eth_rss_conf)));
  if (rss == nullptr || rss_conf == nullptr) {
    free(rss);
    free(rss_conf);
    return -1;
  }
  uint64_t types = 0;
  if (g_flow_ops->rss_hash_conf_get(port, rss_conf) == 0) types = rss_conf->rss_hf;
  // A failed query and a port that reports no hash types both leave 0 here and take the default.
  if (types == 0) types = kFlowDefaultRssTypes;

  rte_flow_attr attr{};
  attr.group = 0;
  attr.priority = 0;
  attr.ingress = 1;
  rte_flow_item_ipv4 ip_spec{};
  rte_flow_item_ipv4 ip_mask{};
  // Only the protocol byte is masked in; the zero bits in the rest of the mask let any address
  // through.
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
  // Only pointed at, not copied here, so the caller's array must last until create returns.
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
  // For 30720-32767 the difference is 2047 = 0x07FF and the complement 0xF800, so the top five
  // bits are compared. The arithmetic runs in host order; htons has to come last.
  mask.hdr.dst_port = htons(static_cast<uint16_t>(~static_cast<uint16_t>(high - low)));
  return CreateTcpRule(port, match, &last, mask, queues, n);
}

void FillQueues(uint16_t* queues, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) queues[i] = i;
}

}  // namespace

// The table is not copied, so it must outlive its use here.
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

// The driver's answer is dropped: a port with nothing to flush, or one that refuses, also gives 0.
int port_flow_flush(uint16_t port) {
  rte_flow_error error{};
  g_flow_ops->flush(port, &error);
  return 0;
}

int port_flow_tcp_add_dst(uint16_t port, uint16_t n, uint16_t low, uint16_t high) {
  USTK_LOG(kUstkLogNotice, "setup flow for port range %u-%u\n", static_cast<unsigned>(low),
           static_cast<unsigned>(high));
  uint16_t queues[RTE_MAX_QUEUES_PER_PORT];
  // The bound is checked before FillQueues, which writes n entries into the array on the stack.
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
  // All ones reads the same in either byte order, so this needs no htons.
  mask.hdr.src_port = 0xFFFF;
  // With log_refusal false, a refusal shows only in the -1 returned.
  return CreateTcpRule(port, match, nullptr, mask, queues, n, /*log_refusal=*/false);
}

}  // namespace zelbo::tolm::network::ustk
