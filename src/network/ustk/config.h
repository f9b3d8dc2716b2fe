// The stack's process-wide settings, CONFIG, filled once by
// LoadConfiguration from the defaults, the caller's core set and four files
// of the configuration directory ("wytcp.conf", "port.conf", "route.conf",
// "arp.conf"); then read by every core without locks. The route table and
// the static ARP table are built from the active ports and the side files.
#pragma once

#include <sched.h>

#include <cstdint>

namespace zelbo::tolm::network::ustk {

constexpr int kUstkMaxPorts = 32;
constexpr int kUstkMaxRoutes = 256;
constexpr int kUstkMaxArpEntries = 1024;
constexpr int kUstkDevNameLen = 128;
constexpr int kUstkRpcAddrLen = 256;

// The management service's default address: below a directory only the
// server may write (the service makes and checks it).
inline constexpr const char* kUstkDefaultRpcAddr = "/run/ustk/wytcp.sock";

enum : uint16_t {
  ETH_FLAG_TSO = 1,
  ETH_FLAG_ACTIVE = 2,
  ETH_FLAG_KERNEL_SHARED = 4,
  ETH_FLAG_PINGED = 8,
};

// One port. Addresses in network order.
struct eth_entry {
  char dev_name[kUstkDevNameLen];
  uint8_t haddr[6];
  uint16_t vlan_id;
  int ifindex;  // the DPDK port id
  uint32_t netmask;
  uint32_t ip_addr;
  uint16_t flags;
};

inline bool UstkPortActive(const eth_entry& e) { return (e.flags & ETH_FLAG_ACTIVE) != 0; }

// The bytes of an address in network order, first octet first: for printing.
inline const uint8_t* UstkAddrBytes(const uint32_t& addr) { return reinterpret_cast<const uint8_t*>(&addr); }

struct route_entry {
  uint32_t saddr;
  uint32_t daddr;
  uint32_t gwaddr;  // 0: directly connected
  uint32_t netmask;
  uint32_t masked;
  int prefix;
  int nif;
};

struct arp_entry {
  uint32_t ip;
  int prefix;
  uint32_t mask;
  uint32_t masked;
  uint8_t haddr[6];
};

struct ustk_config {
  eth_entry eths[kUstkMaxPorts];
  int eth_nums;
  route_entry* rtable;  // kUstkMaxRoutes entries
  route_entry* gateway;
  int routes;
  arp_entry* arp_table;  // kUstkMaxArpEntries entries
  arp_entry* arp_gateway;
  int arp_entries;
  int num_cores;
  int max_concurrency;
  cpu_set_t cpu_mask;
  int max_num_buffers;
  int rcvbuf_size;
  int sndbuf_size;
  int rcvbuf_max;
  int sndbuf_max;
  int tcp_timewait;  // ms
  int tcp_timeout;   // ms; <= 0: off
  int hwq_num;
  char rpc_addr[kUstkRpcAddrLen];
  int rpc_cpu;
  // "rpc_allow_remote" = "enable": the unauthenticated management service may
  // listen on TCP addresses other than loopback.
  uint8_t rpc_allow_remote;
  char* route_file;
  char* arp_file;
  char* port_file;
  int port_min;
  int port_max;
  int sock_tx_ring_size;
  int sock_rx_ring_size;
  int rxmbuf_pool_size;
  int txmbuf_pool_size;
  int sock_snd_seg;
  int sock_rcv_seg;
  int nb_descs;
  int nb_tx_mbufs;
  int cycle_num;
  int mtu;
  int tso;
  uint8_t tx_zero_copy;
  uint8_t s_hash;
  uint8_t vorun_hash;
  uint8_t rte_flow_off;  // every port counts as one without flow rules
  // "log_dir": an absolute directory; capture files are made only there
  // (empty: no captures).
  char log_dir[kUstkRpcAddrLen];
  int pcap_pool_size;  // "pcap_pool_size": buffers of a capture session
  int pcap_data_room;  // "pcap_data_room": bytes of each (at most 65535)
  void* layout;        // nic_q_tcp_layout[num_cores] (core.h)
};

extern ustk_config CONFIG;

// The smallest socket buffer, in bytes, that the configuration or the
// management service may set.
inline constexpr int kUstkMinSocketBuffer = 4096;

// Whether `addr` (network order) is the address of one of the ports.
inline bool UstkIsLocalAddress(uint32_t addr) {
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (CONFIG.eths[i].ip_addr == addr) return true;
  }
  return false;
}

// What the starter of the stack hands over.
struct ustk_init_params {
  const char* conf_dir;  // null: defaults only
  cpu_set_t cpus;        // the stack cores
  const char* dev_list;  // names of the ports to use, null for all
  uint8_t tx_zero_copy;
};

// 0, or -1 after logging why.
int LoadConfiguration(const ustk_init_params* params);
void UnloadConfiguration();

// Address of the port named `dev_name` from the port file: the "portinfo"
// element whose "ifname" is `dev_name`, else the last element. 0 even when
// an element is incomplete (the outputs keep what was read); -1 when the
// file or its list is missing.
int load_port_conf_info(const char* dev_name, uint16_t* vlan_id, uint32_t* ip, uint32_t* netmask,
                        char name[kUstkDevNameLen]);

int SetRoutingTable();
int SetARPTable();
int EnrollRouteTableEntry(const char* ifname, const char* daddr, const char* gwaddr, int prefix);

// Netmask (network order) of a prefix length; 0 for p <= 0.
uint32_t UstkPrefixToNetmask(int prefix);

// Neighbour and route sync and the ARP table's own state.
void sync_route_neighbour();
void sync_arp_neighbour();
void destory_neighbour();
int InitARPTable();
void DestoryARPTable();
// The management side's hook for a configured service address.
void rpc_stub_init();

}  // namespace zelbo::tolm::network::ustk
