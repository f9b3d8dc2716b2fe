// Stands in for the adapter's flow calls: records every rule the stack
// builds (attributes, items, RSS action) instead of programming a device.
#pragma once

#include <rte_ethdev.h>
#include <rte_flow.h>

#include <cstdint>
#include <vector>

#include "network/ustk/device/flow_rules.h"

namespace zelbo::tolm::network::ustk::test {

// One rule copied out of the caller's arrays, so it stays readable after they are gone. The specs
// and masks stay zero when the pattern has no such item, and types, key and queues stay empty
// without an RSS action.
struct CapturedRule {
  uint16_t port = 0;
  rte_flow_attr attr{};
  std::vector<rte_flow_item_type> items;
  rte_flow_item_ipv4 ip_spec{};
  rte_flow_item_ipv4 ip_mask{};
  rte_flow_item_tcp tcp_spec{};
  rte_flow_item_tcp tcp_mask{};
  // Tells a TCP item without a range from one whose upper bound is all zero.
  bool has_last = false;
  rte_flow_item_tcp tcp_last{};
  uint64_t types = 0;
  std::vector<uint8_t> key;
  std::vector<uint16_t> queues;
};

// Installed while alive. `rss_query` < 0 makes the hash query fail; else it
// answers `rss_hf`.
class FlowCapture {
 public:
  // The driver table holds plain functions with no object pointer, so settings and records are
  // static. Each construction therefore resets them all, and two captures must not be alive
  // together.
  explicit FlowCapture(bool supported = true, int rss_query = -1, uint64_t rss_hf = 0, bool create_fails = false) {
    supported_ = supported;
    rss_query_ = rss_query;
    rss_hf_ = rss_hf;
    create_fails_ = create_fails;
    fail_port = -1;
    rules.clear();
    isolated.clear();
    static const flow_driver_ops ops = {Supported, Isolate, Flush, Create, RssQuery};
    flow_set_driver_ops(&ops);
  }
  // Uninstalls the table but leaves rules and isolated filled; they can be read until the next
  // capture is constructed.
  ~FlowCapture() { flow_set_driver_ops(nullptr); }
  FlowCapture(const FlowCapture&) = delete;
  FlowCapture& operator=(const FlowCapture&) = delete;

  static inline std::vector<CapturedRule> rules;
  static inline std::vector<uint16_t> isolated;
  // Rules of this port are refused as well (-1: none).
  static inline int fail_port = -1;

 private:
  static bool Supported(uint16_t) { return supported_; }
  static int Isolate(uint16_t port, int, rte_flow_error*) {
    isolated.push_back(port);
    return 0;
  }
  static int Flush(uint16_t, rte_flow_error*) { return 0; }
  static int RssQuery(uint16_t, rte_eth_rss_conf* conf) {
    // The negative value is itself the error code returned, and conf is left untouched.
    if (rss_query_ < 0) return rss_query_;
    conf->rss_hf = rss_hf_;
    return 0;
  }
  static rte_flow* Create(uint16_t port, const rte_flow_attr* attr, const rte_flow_item pattern[],
                          const rte_flow_action actions[], rte_flow_error* error) {
    // A refused rule is not recorded, so rules holds accepted ones alone, in the order of
    // creation.
    if (create_fails_ || port == fail_port) {
      error->type = RTE_FLOW_ERROR_TYPE_HANDLE;
      error->message = "refused";
      return nullptr;
    }
    CapturedRule r;
    r.port = port;
    r.attr = *attr;
    // The pattern must finish with an END item, as there is no count. IPv4 and TCP items need both
    // spec and mask, while last may be null.
    for (const rte_flow_item* it = pattern; it->type != RTE_FLOW_ITEM_TYPE_END; ++it) {
      r.items.push_back(it->type);
      if (it->type == RTE_FLOW_ITEM_TYPE_IPV4) {
        r.ip_spec = *static_cast<const rte_flow_item_ipv4*>(it->spec);
        r.ip_mask = *static_cast<const rte_flow_item_ipv4*>(it->mask);
      } else if (it->type == RTE_FLOW_ITEM_TYPE_TCP) {
        r.tcp_spec = *static_cast<const rte_flow_item_tcp*>(it->spec);
        r.tcp_mask = *static_cast<const rte_flow_item_tcp*>(it->mask);
        r.has_last = it->last != nullptr;
        if (r.has_last) r.tcp_last = *static_cast<const rte_flow_item_tcp*>(it->last);
      }
    }
    for (const rte_flow_action* a = actions; a->type != RTE_FLOW_ACTION_TYPE_END; ++a) {
      if (a->type != RTE_FLOW_ACTION_TYPE_RSS) continue;
      const auto* rss = static_cast<const rte_flow_action_rss*>(a->conf);
      r.types = rss->types;
      // Key and queues are copied by their lengths, since the action only points at them.
      r.key.assign(rss->key, rss->key + rss->key_len);
      r.queues.assign(rss->queue, rss->queue + rss->queue_num);
    }
    rules.push_back(r);
    // The address of this int serves as a non-null handle meaning success. All rules share it, so
    // it cannot identify a rule and must not be dereferenced.
    static int handle;
    return reinterpret_cast<rte_flow*>(&handle);
  }

  static inline bool supported_ = true;
  static inline int rss_query_ = -1;
  static inline uint64_t rss_hf_ = 0;
  static inline bool create_fails_ = false;
};

}  // namespace zelbo::tolm::network::ustk::test
