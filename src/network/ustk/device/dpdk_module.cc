#include "network/ustk/device/dpdk_module.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <rte_cycles.h>
#include <rte_ether.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/base/rss.h"
#include "network/ustk/device/driver_guard.h"
#include "network/ustk/device/flow_rules.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/device/ustk_wybuf.h"

namespace zelbo::tolm::network::ustk {

rte_eth_dev_info port_dev_info[kUstkMaxPorts];
rte_mempool* pktmbuf_rx_pool[kUstkMaxPorts][kUstkMaxQueues];
rte_mempool* pktmbuf_tx_hdr_pool[kUstkMaxCores];
rte_mempool* pktmbuf_tx_data_pool[kUstkMaxCores];
rte_mempool* pktmbuf_tx_payload_pool[kUstkMaxCores];
rte_mempool* pktmbuf_tx_snd_seg_pool[kUstkMaxCores];
rte_mempool* pktmbuf_rx_rcv_seg_pool[kUstkMaxCores];

namespace {

constexpr int kPoolNameLen = 26;
constexpr int kStdMtu = 1500;
constexpr uint32_t kEthOverhead = 18;  // header and CRC
constexpr uint64_t kPortRssTypes = RTE_ETH_RSS_IPV4 | RTE_ETH_RSS_NONFRAG_IPV4_TCP | RTE_ETH_RSS_NONFRAG_IPV4_UDP;

uint8_t symmetric_rss_key[40];

bool MlxDriver(const rte_eth_dev_info* info) {
  return info->driver_name != nullptr && strstr(info->driver_name, "mlx") != nullptr;
}

int DpdkLinkGet(uint16_t port, rte_eth_link* link) { return rte_eth_link_get_nowait(port, link); }

const dpdk_module_hooks kDefaultHooks = {MlxDriver, DpdkLinkGet, 90, 100000};
dpdk_module_hooks g_hooks = kDefaultHooks;

void FreePool(rte_mempool** pool) {
  if (*pool == nullptr) return;
  rte_mempool_free(*pool);
  *pool = nullptr;
}

struct PortAddress {
  uint32_t ip = 0;
  uint32_t netmask = 0;
  uint16_t vlan_id = 0;
  char name[kUstkDevNameLen] = {};
};

// The kernel interface whose MAC is the port's gives its address, netmask,
// name and mtu; none leaves them empty.
int get_port_info(uint16_t port, const rte_ether_addr& mac, PortAddress* out) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    USTK_LOG(kUstkLogError, "sock fd for nic port<%u> create failed.<errno:%u>\n", static_cast<unsigned>(port),
             static_cast<unsigned>(errno));
    return -1;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    close(fd);
    USTK_LOG(kUstkLogError, "kernel nic port info query failed.\n");
    return -1;
  }
  int ret = 0;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    ifreq req{};
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", it->ifa_name);
    if (ioctl(fd, SIOCGIFHWADDR, &req) != 0 || memcmp(req.ifr_hwaddr.sa_data, mac.addr_bytes, 6) != 0) continue;
    if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
      ret = -1;
      break;
    }
    out->ip = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
    if (ioctl(fd, SIOCGIFNETMASK, &req) != 0) {
      ret = -1;
      break;
    }
    out->netmask = reinterpret_cast<const sockaddr_in*>(&req.ifr_netmask)->sin_addr.s_addr;
    snprintf(out->name, IFNAMSIZ, "%s", it->ifa_name);
    if (ioctl(fd, SIOCGIFMTU, &req) == 0 && req.ifr_mtu != CONFIG.mtu) CONFIG.mtu = req.ifr_mtu;
    break;
  }
  freeifaddrs(list);
  close(fd);
  return ret;
}

void setup_device(uint16_t port, bool active, const rte_eth_dev_info* info, const rte_ether_addr& mac,
                  const PortAddress& address) {
  eth_entry& e = CONFIG.eths[CONFIG.eth_nums];
  memset(&e, 0, sizeof(e));
  snprintf(e.dev_name, sizeof(e.dev_name), "%s", address.name);
  e.vlan_id = address.vlan_id;
  e.ifindex = port;
  e.ip_addr = address.ip;
  e.netmask = address.netmask;
  memcpy(e.haddr, mac.addr_bytes, sizeof(e.haddr));
  if (active) e.flags |= ETH_FLAG_ACTIVE;
  if ((info->tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO) && CONFIG.tso) e.flags |= ETH_FLAG_TSO;
  if (g_hooks.kernel_shared(info)) e.flags |= ETH_FLAG_KERNEL_SHARED;
  ++CONFIG.eth_nums;
}

bool CreateRxPools() {
  const bool jumbo = CONFIG.mtu > kStdMtu;
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    const eth_entry& e = CONFIG.eths[i];
    if (!UstkPortActive(e)) continue;
    for (int q = 0; q < CONFIG.hwq_num; ++q) {
      char name[kPoolNameLen];
      // A cut name could match another pool's: refuse it instead.
      const int len =
          snprintf(name, sizeof(name), jumbo ? "jumbombuf_pool_rx-%d-%d" : "mbuf_pool_rx-%d-%d", e.ifindex, q);
      if (len < 0 || len >= static_cast<int>(sizeof(name))) {
        USTK_LOG(kUstkLogError, "pktmbuf_rx_pool[%d][%d]: pool name too long\n", e.ifindex, q);
        return false;
      }
      pktmbuf_rx_pool[e.ifindex][q] = wytcp_wybuf_mempool_create(name, static_cast<uint32_t>(CONFIG.rxmbuf_pool_size),
                                                                 jumbo ? kJumboRxElementSize : kRxElementSize, 64);
      if (pktmbuf_rx_pool[e.ifindex][q] == nullptr) {
        USTK_LOG(kUstkLogError, "failed to create pktmbuf_rx_pool[%d][%d]\n", e.ifindex, q);
        return false;
      }
    }
  }
  return true;
}

// "<prefix>-<core>"; a cut name could match another pool's: refused.
bool CorePoolName(char (&name)[kPoolNameLen], const char* prefix, int core) {
  const int len = snprintf(name, sizeof(name), "%s-%d", prefix, core);
  if (len < 0 || len >= static_cast<int>(sizeof(name))) {
    USTK_LOG(kUstkLogError, "%s-%d: pool name too long\n", prefix, core);
    return false;
  }
  return true;
}

rte_mempool* SegPool(const char* prefix, int core, int count) {
  char name[kPoolNameLen];
  if (!CorePoolName(name, prefix, core)) return nullptr;
  return rte_mempool_create(name, static_cast<unsigned>(count), kSegRecordSize, 64, 0, nullptr, nullptr, nullptr,
                            nullptr, static_cast<int>(rte_socket_id()),
                            RTE_MEMPOOL_F_NO_SPREAD | RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET);
}

bool CreateCorePools(int core) {
  char name[kPoolNameLen];
  const auto tx_count = static_cast<unsigned>(CONFIG.txmbuf_pool_size);
  const int socket = static_cast<int>(rte_socket_id());
  if (!CorePoolName(name, "mbuf_pool_tx", core)) return false;
  pktmbuf_tx_hdr_pool[core] = wytcp_wybuf_mempool_create(name, tx_count, kTxHdrElementSize, 64);
  if (pktmbuf_tx_hdr_pool[core] == nullptr) {
    USTK_LOG(kUstkLogError, "failed to create each cpu%d tx hdr mbuf_poll [%d]\n", core, core);
    return false;
  }
  if (CONFIG.tx_zero_copy == 0) {
    if (!CorePoolName(name, "mbuf_pool_tx_data", core)) return false;
    pktmbuf_tx_data_pool[core] = rte_pktmbuf_pool_create(name, tx_count, 64, kTxDataPriv, kTxDataRoom, socket);
    if (pktmbuf_tx_data_pool[core] == nullptr) {
      USTK_LOG(kUstkLogError, "failed to create each cpu%d tx data mbuf_poll [%d]\n", core, core);
      return false;
    }
  }
  if (!CorePoolName(name, "mbuf_tx_payload", core)) return false;
  pktmbuf_tx_payload_pool[core] = rte_pktmbuf_pool_create(name, tx_count, 512, 0, 0, socket);
  if (pktmbuf_tx_payload_pool[core] == nullptr) {
    USTK_LOG(kUstkLogError, "failed to allocate zcopy tx payload pool\n");
    return false;
  }
  pktmbuf_tx_snd_seg_pool[core] = SegPool("mbuf_snd_seg", core, CONFIG.sock_snd_seg);
  if (pktmbuf_tx_snd_seg_pool[core] == nullptr) {
    USTK_LOG(kUstkLogError, "failed to allocate snd seg pool<i:%d;tx_snd_seg_size:%d>\n", core, CONFIG.sock_snd_seg);
    return false;
  }
  pktmbuf_rx_rcv_seg_pool[core] = SegPool("mbuf_rcv_seg", core, CONFIG.sock_rcv_seg);
  if (pktmbuf_rx_rcv_seg_pool[core] == nullptr) {
    USTK_LOG(kUstkLogError, "failed to allocate rcv seg pool\n");
    return false;
  }
  return true;
}

int allocate_rxtx_queues() {
  bool ok = CreateRxPools();
  for (int core = 0; ok && core < kUstkMaxCores; ++core) {
    if (CPU_ISSET(core, &CONFIG.cpu_mask)) ok = CreateCorePools(core);
  }
  if (ok) return 0;
  free_rxtx_queues();
  return -1;
}

const char* ErrText(int ret) { return strerror(ret < 0 ? -ret : ret); }

// A port offers fewer queues than configured: every core must poll only
// queues that exist, so the layout is dealt again (no context exists yet).
int LowerQueues(uint16_t max_rx_queues) {
  if (max_rx_queues >= CONFIG.hwq_num) return 0;
  CONFIG.hwq_num = max_rx_queues;
  return ustk_hwq_and_tcp_port_assign();
}

rte_eth_conf PortConf(uint16_t p, const rte_eth_dev_info& info, bool flow) {
  rte_eth_conf conf{};
  conf.rxmode.offloads = info.rx_offload_capa & ~RTE_ETH_RX_OFFLOAD_TCP_LRO;
  conf.txmode.offloads = info.tx_offload_capa & ~RTE_ETH_TX_OFFLOAD_MBUF_FAST_FREE;
  if (!(info.tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_TSO)) {
    USTK_LOG(kUstkLogNotice, "port%d change mtu from %u to %u,beacuse of not suporrt tso.\n", p,
             static_cast<unsigned>(CONFIG.mtu), static_cast<unsigned>(kStdMtu));
    if (CONFIG.mtu > kStdMtu) CONFIG.mtu = kStdMtu;
  }
  uint32_t mtu = static_cast<uint32_t>(CONFIG.mtu);
  if (info.max_rx_pktlen > kEthOverhead && info.max_rx_pktlen - kEthOverhead < mtu) {
    mtu = info.max_rx_pktlen - kEthOverhead;
  }
  conf.rxmode.mtu = mtu;
  USTK_LOG(kUstkLogNotice, "port %d <pci:%s> use mtu %u.\n", p, info.device != nullptr ? rte_dev_name(info.device) : "",
           mtu);
  if (info.flow_type_rss_offloads != 0 || (info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_RSS_HASH)) {
    conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
    conf.rx_adv_conf.rss_conf.rss_hf = kPortRssTypes;
    if (!flow && !CONFIG.vorun_hash) {
      memcpy(symmetric_rss_key, kUstkRssKey, sizeof(symmetric_rss_key));
      conf.rx_adv_conf.rss_conf.rss_key = symmetric_rss_key;
      conf.rx_adv_conf.rss_conf.rss_key_len = sizeof(symmetric_rss_key);
    }
  }
  return conf;
}

int InstallRules(uint16_t p, uint16_t nq, bool flow) {
  if (CONFIG.s_hash && flow) {
    const int ret =
        port_flow_tcp_add_dst(p, nq, static_cast<uint16_t>(CONFIG.port_min), static_cast<uint16_t>(CONFIG.port_max));
    if (ret < 0) USTK_LOG(kUstkLogError, "failed configure src flow, port:%u, err:%d\n", p, ret);
    return ret;
  }
  if (CONFIG.vorun_hash || !flow) return 0;
  const nic_q_tcp_layout* layout = ustk_layout();
  for (int i = 0; layout != nullptr && i < ustk_layout_count(); ++i) {
    const nic_q_tcp_layout& l = layout[i];
    const int ret = per_cpu_port_flow_tcp_add_dst(p, l.queues, l.queue_cnt, l.port_min, l.port_max);
    if (ret < 0) {
      USTK_LOG(kUstkLogError, "failed configure rte flow,nic port:%u, tcp port %u-%u, err:%d\n", p,
               static_cast<unsigned>(l.port_min), static_cast<unsigned>(l.port_max), ret);
      return ret;
    }
  }
  return 0;
}

// Steps 3 to 11 of one port; 0, or -1 after logging (the port stays
// unstarted or is stopped by the caller).
int StartPort(uint16_t p, uint16_t nq) {
  const rte_eth_dev_info& info = port_dev_info[p];
  const bool flow = port_has_rte_flow(p);
  const rte_eth_conf conf = PortConf(p, info, flow);
  int ret = rte_eth_dev_configure(p, nq, nq, &conf);
  if (ret < 0) {
    USTK_LOG(kUstkLogError, "failed to configure device, port:%u, err:%s\n", p, ErrText(ret));
    return -1;
  }
  ret = rte_eth_dev_set_mtu(p, static_cast<uint16_t>(conf.rxmode.mtu));
  if (ret == -ENOTSUP) {
    // Virtual ports without an mtu setting take the configured one.
    USTK_LOG(kUstkLogNotice, "port%u keeps its mtu, the device sets none.\n", p);
  } else if (ret < 0) {
    USTK_LOG(kUstkLogError, "failed to set port%u's mtu<%u>, err:%s\n", p, conf.rxmode.mtu, ErrText(ret));
    return -1;
  }
  const int socket = rte_eth_dev_socket_id(p);
  const auto descs = static_cast<uint16_t>(CONFIG.nb_descs);
  rte_eth_rxconf rxconf{};
  rxconf.rx_thresh.pthresh = 8;
  rxconf.rx_thresh.hthresh = 8;
  rxconf.rx_thresh.wthresh = 4;
  rxconf.rx_free_thresh = 32;
  for (uint16_t q = 0; q < nq; ++q) {
    ret = rte_eth_rx_queue_setup(p, q, descs, static_cast<unsigned>(socket), &rxconf, pktmbuf_rx_pool[p][q]);
    if (ret < 0) {
      USTK_LOG(kUstkLogError, "faild setup rx queue, port:%u, queue:%d, err:%s\n", p, q, ErrText(ret));
      return -1;
    }
  }
  rte_eth_txconf txconf{};
  txconf.tx_thresh.pthresh = 36;
  for (uint16_t q = 0; q < nq; ++q) {
    ret = rte_eth_tx_queue_setup(p, q, descs, static_cast<unsigned>(socket), &txconf);
    if (ret < 0) {
      USTK_LOG(kUstkLogError, "failed setup tx queue, port:%u, queue:%d, err:%s\n", p, q, ErrText(ret));
      return -1;
    }
  }
  if (flow) {
    port_flow_flush(p);
    ret = port_flow_isolate(p);
    if (ret < 0) {
      USTK_LOG(kUstkLogError, "failed configure flow, port:%u, err:%d\n", p, ret);
      return -1;
    }
  }
  // A memif port starts and stops where its driver's callbacks run.
  ret = StartDriverPort(p);
  if (ret < 0) {
    USTK_LOG(kUstkLogError, "failed starting device, port:%u, err:%d\n", p, ret);
    return -1;
  }
  if (InstallRules(p, nq, flow) < 0) return -1;
  if (rte_eth_dev_info_get(p, &port_dev_info[p]) != 0) {
    USTK_LOG(kUstkLogError, "failed to update dev info on port:%u\n", p);
    return -1;
  }
  return 0;
}

int check_all_ports_link_status() {
  USTK_LOG(kUstkLogNotice, "Checking link status..........\n");
  rte_eth_link links[kUstkMaxPorts] = {};
  bool any = false;
  for (int i = 0; i < CONFIG.eth_nums; ++i) any = any || UstkPortActive(CONFIG.eths[i]);
  for (int pass = 0; any && pass < g_hooks.link_passes; ++pass) {
    bool all_up = true;
    for (int i = 0; i < CONFIG.eth_nums && all_up; ++i) {
      if (!UstkPortActive(CONFIG.eths[i])) continue;
      rte_eth_link& link = links[i];
      link = {};
      g_hooks.link_get(static_cast<uint8_t>(CONFIG.eths[i].ifindex), &link);
      all_up = link.link_status == RTE_ETH_LINK_UP;
    }
    if (all_up) break;
    rte_delay_us_block(g_hooks.link_wait_us);
  }
  USTK_LOG(kUstkLogNotice, "done\n");
  for (int i = 0; any && i < CONFIG.eth_nums; ++i) {
    if (!UstkPortActive(CONFIG.eths[i])) continue;
    rte_eth_link link{};
    g_hooks.link_get(static_cast<uint8_t>(CONFIG.eths[i].ifindex), &link);
    if (link.link_status == RTE_ETH_LINK_UP) {
      USTK_LOG(kUstkLogNotice, "Port %d Link Up - speed %u Mbps - %s\n", CONFIG.eths[i].ifindex, link.link_speed,
               link.link_duplex == RTE_ETH_LINK_FULL_DUPLEX ? "full-duplex" : "half-duplex\n");
    } else {
      USTK_LOG(kUstkLogNotice, "Port %d Link Down\n", CONFIG.eths[i].ifindex);
    }
  }
  return 0;
}

}  // namespace

void dpdk_module_set_hooks(const dpdk_module_hooks* hooks) {
  g_hooks = hooks != nullptr ? *hooks : kDefaultHooks;
  if (g_hooks.kernel_shared == nullptr) g_hooks.kernel_shared = kDefaultHooks.kernel_shared;
  if (g_hooks.link_get == nullptr) g_hooks.link_get = kDefaultHooks.link_get;
}

void dpdk_module_set_link_wait_ms(int ms) {
  constexpr int kPassUs = 10000;
  g_hooks.link_passes = ms > 0 ? (ms * 1000 + kPassUs - 1) / kPassUs : 0;
  g_hooks.link_wait_us = kPassUs;
}

int setup_dpdk_device(uint16_t port, bool active, const rte_eth_dev_info* dev_info) {
  if (dev_info == nullptr) {
    USTK_LOG(kUstkLogNotice, "port %d info is null.\n", port);
    return -1;
  }
  if (CONFIG.eth_nums >= kUstkMaxPorts) return -1;
  rte_ether_addr mac{};
  rte_eth_macaddr_get(port, &mac);
  if (rte_is_zero_ether_addr(&mac)) {
    USTK_LOG(kUstkLogNotice, "port %d mac is 0x00.\n", port);
    return 0;
  }
  PortAddress address;
  if (g_hooks.kernel_shared(dev_info)) {
    if (get_port_info(port, mac, &address) != 0) return -1;
  } else {
    char dev_name[RTE_ETH_NAME_MAX_LEN] = {};
    rte_eth_dev_get_name_by_port(port, dev_name);
    const int ret = load_port_conf_info(dev_name, &address.vlan_id, &address.ip, &address.netmask, address.name);
    if (ret != 0) return ret;
  }
  setup_device(port, active, dev_info, mac, address);
  const auto* ip = reinterpret_cast<const uint8_t*>(&address.ip);
  const auto* mask = reinterpret_cast<const uint8_t*>(&address.netmask);
  const uint8_t* m = mac.addr_bytes;
  USTK_LOG(kUstkLogNotice,
           "Setup dpdk device, name:%s, ifidx:%u, ip:%u.%u.%u.%u, netmask:%u.%u.%u.%u, "
           "mac:%02x:%02x:%02x:%02x:%02x:%02x\n",
           address.name, static_cast<unsigned>(port), ip[0], ip[1], ip[2], ip[3], mask[0], mask[1], mask[2], mask[3],
           m[0], m[1], m[2], m[3], m[4], m[5]);
  return 0;
}

int dpdk_load_module() {
  // The per-core packet tables hold this many queues of a port.
  if (CONFIG.hwq_num > kIoMaxQueues) {
    USTK_LOG(kUstkLogError, "nic hw queue num(%u) more than %u.\n", static_cast<unsigned>(CONFIG.hwq_num),
             static_cast<unsigned>(kIoMaxQueues));
    return -1;
  }
  if (allocate_rxtx_queues() != 0) return -1;
  // Every port's information first: the queue count is the least any port
  // offers, so that the layout, dealt once before any port starts, holds
  // only queues that every port has.
  bool known[kUstkMaxPorts] = {};
  int queues = CONFIG.hwq_num;
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (!UstkPortActive(CONFIG.eths[i])) continue;
    const auto p = static_cast<uint16_t>(CONFIG.eths[i].ifindex);
    if (rte_eth_dev_info_get(p, &port_dev_info[p]) != 0) {
      USTK_LOG(kUstkLogError, "failed to get dev info on port:%u\n", p);
      continue;
    }
    known[p] = true;
    if (port_dev_info[p].max_rx_queues < queues) queues = port_dev_info[p].max_rx_queues;
  }
  if (LowerQueues(static_cast<uint16_t>(queues)) != 0) {
    free_rxtx_queues();
    return -1;
  }
  uint16_t started[kUstkMaxPorts];
  int started_cnt = 0;
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    const auto p = static_cast<uint16_t>(CONFIG.eths[i].ifindex);
    if (!UstkPortActive(CONFIG.eths[i]) || !known[p]) continue;
    if (StartPort(p, static_cast<uint16_t>(CONFIG.hwq_num)) != 0) {
      // Started ports would go on receiving into the pools freed below.
      StopDriverPort(p);
      while (started_cnt > 0) StopDriverPort(started[--started_cnt]);
      free_rxtx_queues();
      return -1;
    }
    started[started_cnt++] = p;
    if (MemifClientPort(p)) WatchMemifClient(p);
  }
  return check_all_ports_link_status();
}

void dpdk_unload_module() {
  ForgetMemifClients();
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (UstkPortActive(CONFIG.eths[i])) StopDriverPort(static_cast<uint16_t>(CONFIG.eths[i].ifindex));
  }
  free_rxtx_queues();
}

void free_rxtx_queues() {
  for (int core = 0; core < kUstkMaxCores; ++core) {
    if (!CPU_ISSET(core, &CONFIG.cpu_mask)) continue;
    FreePool(&pktmbuf_rx_rcv_seg_pool[core]);
    FreePool(&pktmbuf_tx_snd_seg_pool[core]);
    FreePool(&pktmbuf_tx_payload_pool[core]);
    FreePool(&pktmbuf_tx_data_pool[core]);
    FreePool(&pktmbuf_tx_hdr_pool[core]);
  }
  // Every queue's pool, also those above a queue count the load lowered.
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (!UstkPortActive(CONFIG.eths[i])) continue;
    for (rte_mempool*& pool : pktmbuf_rx_pool[CONFIG.eths[i].ifindex]) FreePool(&pool);
  }
}

}  // namespace zelbo::tolm::network::ustk
