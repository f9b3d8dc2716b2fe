#include "network/ustk/config.h"

#include <arpa/inet.h>
#include <libconfig.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/ustk/base/log.h"
#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

ustk_config CONFIG;

namespace {

constexpr int kConfigPathLen = 256;
constexpr int kMinPoolSize = 4096;
constexpr int kMinMtu = 69;
constexpr int kMaxMtu = 9000;
constexpr int kMaxPort = 65535;
constexpr int kNoCore = 256;

// Frees the libconfig tree on every way out.
class ConfigFile {
 public:
  ConfigFile() { config_init(&cfg_); }
  ~ConfigFile() { config_destroy(&cfg_); }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  bool Read(const char* path) { return config_read_file(&cfg_, path) == CONFIG_TRUE; }
  config_setting_t* Lookup(const char* path) { return config_lookup(&cfg_, path); }

 private:
  config_t cfg_;
};

bool GetInt(const config_setting_t* group, const char* name, int* out) {
  return config_setting_lookup_int(group, name, out) == CONFIG_TRUE;
}

bool GetText(const config_setting_t* group, const char* name, const char** out) {
  return config_setting_lookup_string(group, name, out) == CONFIG_TRUE;
}

uint32_t RoundUpPow2(uint32_t v) {
  v -= 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

int SecondsToMs(int seconds) {
  if (seconds <= 0) return seconds;
  return static_cast<int>(std::min<int64_t>(int64_t{seconds} * 1000, INT_MAX));
}

void SetDefaults() {
  free(CONFIG.route_file);
  free(CONFIG.arp_file);
  free(CONFIG.port_file);
  free(CONFIG.rtable);
  free(CONFIG.arp_table);
  memset(&CONFIG, 0, sizeof(CONFIG));
  CONFIG.num_cores = 1;
  CONFIG.max_concurrency = 10;
  CPU_ZERO(&CONFIG.cpu_mask);
  CPU_SET(0, &CONFIG.cpu_mask);
  CONFIG.rcvbuf_size = 87380;
  CONFIG.sndbuf_size = 16384;
  CONFIG.rcvbuf_max = 6291456;
  CONFIG.sndbuf_max = 81920000;
  CONFIG.hwq_num = 1;
  snprintf(CONFIG.rpc_addr, sizeof(CONFIG.rpc_addr), "%s", kUstkDefaultRpcAddr);
  CONFIG.rpc_cpu = 0;
  CONFIG.rpc_allow_remote = 0;
  CONFIG.port_min = 30720;
  CONFIG.port_max = 32767;
  CONFIG.sock_tx_ring_size = 4096;
  CONFIG.sock_rx_ring_size = 16384;
  CONFIG.rxmbuf_pool_size = 4096;
  CONFIG.txmbuf_pool_size = 4096;
  CONFIG.sock_snd_seg = 1048576;
  CONFIG.sock_rcv_seg = CONFIG.rxmbuf_pool_size;
  CONFIG.nb_descs = 2048;
  CONFIG.nb_tx_mbufs = 8192;
  CONFIG.cycle_num = 1;
  CONFIG.mtu = 1500;
  CONFIG.pcap_pool_size = 32768;
  CONFIG.pcap_data_room = 65535;
}

int LowestCore(const cpu_set_t& set) {
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return kNoCore;
}

// A positive value rounded up to a power of two, with its message.
void RoundedRing(const config_setting_t* global, const char* key, const char* message, int* field) {
  int value = 0;
  if (!GetInt(global, key, &value) || value <= 0) return;
  *field = static_cast<int>(RoundUpPow2(static_cast<uint32_t>(value)));
  USTK_LOG(kUstkLogWarning, message, static_cast<unsigned>(*field));
}

bool IsEnable(const config_setting_t* global, const char* key) {
  const char* text = nullptr;
  return GetText(global, key, &text) && strcmp(text, "enable") == 0;
}

int ParseConfiguration(ConfigFile& file) {
  config_setting_t* global = file.Lookup("global");
  if (global == nullptr) {
    USTK_LOG(kUstkLogError, "missing global section\n");
    return -1;
  }
  int value = 0;
  const char* text = nullptr;
  if (GetInt(global, "max_concurrency", &value)) {
    if (value < 0) {
      USTK_LOG(kUstkLogError, "maximum concurrency should be larger than 0.\n");
      return -1;
    }
    CONFIG.max_concurrency = value;
  }
  if (GetInt(global, "max_num_buffers", &value)) {
    if (value < 0) {
      USTK_LOG(kUstkLogError, "maximum # buffers should be larger than 0.\n");
      return -1;
    }
    CONFIG.max_num_buffers = value;
  }
  if (GetInt(global, "rcvbuf", &value)) {
    if (value >= kUstkMinSocketBuffer && value <= CONFIG.rcvbuf_max) {
      CONFIG.rcvbuf_size = value;
    } else {
      USTK_LOG(kUstkLogError, "invalid rcvbuf_size %u, using default value:%u\n", static_cast<unsigned>(value),
               static_cast<unsigned>(CONFIG.rcvbuf_size));
    }
  }
  if (GetInt(global, "sndbuf", &value)) {
    if (value >= kUstkMinSocketBuffer && value <= CONFIG.sndbuf_max) {
      CONFIG.sndbuf_size = value;
    } else {
      USTK_LOG(kUstkLogError, "invalid sndbuf_size %u, using default value:%u\n", static_cast<unsigned>(value),
               static_cast<unsigned>(CONFIG.sndbuf_size));
    }
  }
  if (GetInt(global, "tcp_timeout", &value)) CONFIG.tcp_timeout = SecondsToMs(value);
  if (GetInt(global, "tcp_timewait", &value)) CONFIG.tcp_timewait = SecondsToMs(value);
  // "io": the DPDK packet I/O module is the only one; any value selects it.
  if (GetInt(global, "rpc_cpu", &value)) {
    CONFIG.rpc_cpu = value;
  } else {
    CONFIG.rpc_cpu = LowestCore(CONFIG.cpu_mask);
    USTK_LOG(kUstkLogNotice, "rpc core not specified, pick ustk cpu:%d\n", CONFIG.rpc_cpu);
  }
  if (GetText(global, "rpc", &text)) {
    snprintf(CONFIG.rpc_addr, sizeof(CONFIG.rpc_addr), "%s", text);
    rpc_stub_init();
  }
  if (IsEnable(global, "rpc_allow_remote")) CONFIG.rpc_allow_remote = 1;
  int port_min = 0;
  int port_max = 0;
  if (!GetInt(global, "port_min", &port_min) || !GetInt(global, "port_max", &port_max)) {
    USTK_LOG(kUstkLogError, "failed to find port range\n");
    return -1;
  }
  if (static_cast<unsigned>(port_min) > static_cast<unsigned>(port_max) || static_cast<unsigned>(port_min) > kMaxPort ||
      static_cast<unsigned>(port_max) > kMaxPort) {
    USTK_LOG(kUstkLogError, "invalid port range\n");
    return -1;
  }
  CONFIG.port_min = port_min;
  CONFIG.port_max = port_max;
  if (GetInt(global, "rxmbuf_pool_size", &value)) CONFIG.rxmbuf_pool_size = std::max(value, kMinPoolSize);
  if (GetInt(global, "txmbuf_pool_size", &value)) CONFIG.txmbuf_pool_size = std::max(value, kMinPoolSize);
  RoundedRing(global, "sock_tx_ring_size", "sock tx ring overwritten to %u\n", &CONFIG.sock_tx_ring_size);
  RoundedRing(global, "sock_rx_ring_size", "sock rx ring overwritten to %u\n", &CONFIG.sock_rx_ring_size);
  RoundedRing(global, "sock_snd_seg", "sock snd seg overwritten to %u\n", &CONFIG.sock_snd_seg);
  CONFIG.sock_rcv_seg = CONFIG.rxmbuf_pool_size;
  if (GetInt(global, "sock_rcv_seg", &value)) {
    if (value != 0 && static_cast<unsigned>(value) >= static_cast<unsigned>(CONFIG.rxmbuf_pool_size)) {
      CONFIG.sock_rcv_seg = static_cast<int>(RoundUpPow2(static_cast<uint32_t>(value)));
      USTK_LOG(kUstkLogWarning, "sock rcv seg overwritten to %u\n", static_cast<unsigned>(CONFIG.sock_rcv_seg));
    } else {
      USTK_LOG(kUstkLogWarning, "invalid sock_rcv_seg size: %u\n", static_cast<unsigned>(value));
    }
  }
  RoundedRing(global, "nb_descs", "nb_descs overwritten to %u\n", &CONFIG.nb_descs);
  if (GetInt(global, "nb_tx_mbufs", &value)) {
    if (value > 4095) {
      CONFIG.nb_tx_mbufs = static_cast<int>(RoundUpPow2(static_cast<uint32_t>(value)));
      USTK_LOG(kUstkLogWarning, "nb_tx_mbufs overwritten to %u\n", static_cast<unsigned>(CONFIG.nb_tx_mbufs));
    } else {
      USTK_LOG(kUstkLogError, "invalid nb_tx_mbufs, ignored\n");
    }
  }
  if (IsEnable(global, "tso")) {
    CONFIG.tso = 1;
    USTK_LOG(kUstkLogWarning, "TSO is enabled, will be used if NIC supports it\n");
  }
  if (GetInt(global, "cycle_num", &value)) CONFIG.cycle_num = std::max(value, 1);
  if (GetInt(global, "queue_num", &value) && value > CONFIG.num_cores) CONFIG.hwq_num = value;
  if (GetInt(global, "mtu", &value)) {
    if (value < kMinMtu) {
      USTK_LOG(kUstkLogError, "mtu is too small<%u>, can't work.\n", static_cast<unsigned>(value));
      return -1;
    }
    CONFIG.mtu = std::min(value, kMaxMtu);
  }
  if (IsEnable(global, "s_hash")) CONFIG.s_hash = 1;
  // For virtual ports (net_tap) that offer flow rules but may refuse ours.
  if (GetText(global, "rte_flow", &text) && strcmp(text, "disable") == 0) CONFIG.rte_flow_off = 1;
  if (GetText(global, "log_dir", &text)) {
    if (text[0] == '/' && strlen(text) < sizeof(CONFIG.log_dir) - 2) {
      snprintf(CONFIG.log_dir, sizeof(CONFIG.log_dir), "%s", text);
    } else {
      USTK_LOG(kUstkLogError, "log_dir must be an absolute path below %zu characters, ignored\n",
               sizeof(CONFIG.log_dir) - 2);
    }
  }
  // Small capture pools for machines (and tests) without the default's memory.
  if (GetInt(global, "pcap_pool_size", &value)) CONFIG.pcap_pool_size = std::clamp(value, 64, 1 << 20);
  if (GetInt(global, "pcap_data_room", &value)) CONFIG.pcap_data_room = std::clamp(value, 256, 65535);
  if (IsEnable(global, "vorun_hash")) {
    CONFIG.vorun_hash = 1;
    if (CONFIG.s_hash) {
      USTK_LOG(kUstkLogError, "s_hash and vorun_hash cannot coexist.\n");
      return -1;
    }
  }
  return 0;
}

char* PathIn(const char* dir, const char* name) {
  char path[kConfigPathLen];
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  return strdup(path);
}

uint32_t ParseIpv4(const char* text, bool* ok) {
  in_addr addr{};
  *ok = text != nullptr && inet_pton(AF_INET, text, &addr) == 1;
  return addr.s_addr;
}

int PopCount(uint32_t v) { return __builtin_popcount(v); }

eth_entry* FindPort(const char* name) {
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (strcmp(CONFIG.eths[i].dev_name, name) == 0) return &CONFIG.eths[i];
  }
  return nullptr;
}

void SortByPrefixDesc(route_entry* first, route_entry* last) {
  std::stable_sort(first, last, [](const route_entry& a, const route_entry& b) { return a.prefix > b.prefix; });
}

int SetRoutingTableFromFile() {
  if (CONFIG.route_file == nullptr) {
    USTK_LOG(kUstkLogNotice, "not found static route file.\n");
    return 0;
  }
  ConfigFile file;
  config_setting_t* list = nullptr;
  if (!file.Read(CONFIG.route_file) || (list = file.Lookup("routes")) == nullptr) {
    USTK_LOG(kUstkLogError, "Skip loading static routing table\n");
    return -1;
  }
  const int count = config_setting_length(list);
  if (count == 0) {
    USTK_LOG(kUstkLogError, "No routes found\n");
    return -1;
  }
  struct HeldRoute {
    std::string ifname, daddr, gwaddr;
  };
  std::vector<HeldRoute> defaults;
  constexpr size_t kHeldTextLen = 127;
  for (int i = 0; i < count; ++i) {
    const config_setting_t* elem = config_setting_get_elem(list, i);
    const char *daddr = nullptr, *gwaddr = nullptr, *ifname = nullptr;
    int prefix = 0;
    if (elem == nullptr || !GetText(elem, "daddr", &daddr) || !GetText(elem, "gwaddr", &gwaddr) ||
        !GetInt(elem, "prefix", &prefix) || !GetText(elem, "ifname", &ifname)) {
      USTK_LOG(kUstkLogError, "Invalid route entry\n");
      continue;
    }
    if (prefix == 0) {
      defaults.push_back({std::string(ifname).substr(0, kHeldTextLen), std::string(daddr).substr(0, kHeldTextLen),
                          std::string(gwaddr).substr(0, kHeldTextLen)});
    } else if (CONFIG.gateway == nullptr) {
      EnrollRouteTableEntry(ifname, daddr, gwaddr, prefix);
    }
  }
  if (!defaults.empty() && CONFIG.gateway == nullptr) {
    const HeldRoute& last = defaults.back();
    EnrollRouteTableEntry(last.ifname.c_str(), last.daddr.c_str(), last.gwaddr.c_str(), 0);
  }
  return 0;
}

bool ParseMac(const char* text, uint8_t out[6]) {
  unsigned parts[6];
  int consumed = -1;
  if (sscanf(text, "%x:%x:%x:%x:%x:%x%n", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4], &parts[5],
             &consumed) != 6 ||
      consumed < 0 || text[consumed] != '\0') {
    return false;
  }
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(parts[i] & 0xFF);
  return true;
}

// Reads element `i` of the ARP list into `entry`; false after logging why.
bool ReadArpEntry(const config_setting_t* elem, int i, arp_entry* entry) {
  const char* ip_text = nullptr;
  const char* mac_text = nullptr;
  int prefix = 0;
  bool ok = false;
  if (!GetText(elem, "ip", &ip_text)) {
    USTK_LOG(kUstkLogError, "ARP idx:%d missing IP address\n", i);
    return false;
  }
  const uint32_t ip = ParseIpv4(ip_text, &ok);
  if (!ok) {
    USTK_LOG(kUstkLogError, "ARP idx:%d Invalid IP address:%s\n", i, ip_text);
    return false;
  }
  if (!GetInt(elem, "prefix", &prefix)) {
    USTK_LOG(kUstkLogError, "ARP idx:%d missing prefix\n", i);
    return false;
  }
  if (prefix > 32) {
    USTK_LOG(kUstkLogError, "ARP idx:%d invalid prefix value:%d\n", i, prefix);
    return false;
  }
  if (!GetText(elem, "mac", &mac_text)) {
    USTK_LOG(kUstkLogError, "ARP idx:%d missing mac\n", i);
    return false;
  }
  if (!ParseMac(mac_text, entry->haddr)) {
    USTK_LOG(kUstkLogError, "ARP idx:%d invalid mac address:%s\n", i, mac_text);
    return false;
  }
  entry->ip = ip;
  entry->prefix = prefix;
  entry->mask = UstkPrefixToNetmask(prefix);
  entry->masked = ip & entry->mask;
  return true;
}

int LoadArpFile() {
  ConfigFile file;
  if (!file.Read(CONFIG.arp_file)) {
    USTK_LOG(kUstkLogError, "Skip loading static ARP table\n");
    return -1;
  }
  config_setting_t* list = file.Lookup("arp");
  if (list == nullptr) {
    USTK_LOG(kUstkLogError, "No ARP section found\n");
    return -1;
  }
  const int count = config_setting_length(list);
  if (count == 0) {
    USTK_LOG(kUstkLogError, "No ARP entry found\n");
    return -1;
  }
  // A file larger than the table is refused whole rather than written past its end.
  if (count > kUstkMaxArpEntries || CONFIG.arp_table == nullptr) {
    USTK_LOG(kUstkLogError, "ARP idx:%d table full\n", kUstkMaxArpEntries);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    arp_entry* entry = &CONFIG.arp_table[i];
    if (!ReadArpEntry(config_setting_get_elem(list, i), i, entry)) return -1;
    if (CONFIG.gateway != nullptr && entry->ip == CONFIG.gateway->gwaddr) {
      CONFIG.arp_gateway = entry;
      USTK_LOG(kUstkLogNotice, "ARP Gateway SET!\n");
    }
  }
  CONFIG.arp_entries = count;
  return 0;
}

// Validates element `i` of the port list and, when complete, writes it out.
bool ReadPortElement(const config_setting_t* elem, int i, uint16_t* vlan_id, uint32_t* ip, uint32_t* netmask,
                     char name[kUstkDevNameLen]) {
  int vlan = 0;
  int prefix = 0;
  const char* ip_text = nullptr;
  const char* ifname = nullptr;
  if (!GetInt(elem, "vlan_id", &vlan)) {
    USTK_LOG(kUstkLogError, "port info idx:%d missing vlan id.\n", i);
    return false;
  }
  if (!GetText(elem, "ip", &ip_text)) {
    USTK_LOG(kUstkLogError, "port info idx:%d missing IP address.\n", i);
    return false;
  }
  if (!GetInt(elem, "prefix", &prefix)) {
    USTK_LOG(kUstkLogError, "port info idx:%d missing ip prefix.\n", i);
    return false;
  }
  if (!GetText(elem, "ifname", &ifname)) {
    USTK_LOG(kUstkLogError, "port info idx:%d missing ifname.\n", i);
    return false;
  }
  bool ok = false;
  const uint32_t addr = ParseIpv4(ip_text, &ok);
  if (!ok) {
    USTK_LOG(kUstkLogError, "port info\tidx:%d Invalid IP address:%s\n", i, ip_text);
    return false;
  }
  *vlan_id = static_cast<uint16_t>(vlan);
  *ip = addr;
  *netmask = prefix > 32 ? 0xFFFFFFFFu : UstkPrefixToNetmask(prefix);
  snprintf(name, kUstkDevNameLen, "%s", ifname);
  return true;
}

}  // namespace

uint32_t UstkPrefixToNetmask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return htonl(~((1u << (32 - prefix)) - 1));
}

int LoadConfiguration(const ustk_init_params* params) {
  SetDefaults();
  if (params == nullptr) return -1;
  CONFIG.cpu_mask = params->cpus;
  CONFIG.num_cores = CPU_COUNT(&CONFIG.cpu_mask);
  if (CONFIG.num_cores < 1) {
    USTK_LOG(kUstkLogError, "invalid core count:%d\n", CONFIG.num_cores);
    return -1;
  }
  CONFIG.hwq_num = CONFIG.num_cores;
  CONFIG.rpc_cpu = LowestCore(CONFIG.cpu_mask);
  USTK_LOG(kUstkLogNotice, "Available core(s) to ustk: %u\n", static_cast<unsigned>(CONFIG.num_cores));
  if (params->conf_dir == nullptr) return 0;

  USTK_LOG(kUstkLogNotice, "Loading ustk configuration from: %s\n", params->conf_dir);
  CONFIG.arp_file = PathIn(params->conf_dir, "arp.conf");
  CONFIG.route_file = PathIn(params->conf_dir, "route.conf");
  CONFIG.port_file = PathIn(params->conf_dir, "port.conf");
  char main_path[kConfigPathLen];
  snprintf(main_path, sizeof(main_path), "%s/wytcp.conf", params->conf_dir);
  ConfigFile file;
  if (!file.Read(main_path)) {
    USTK_LOG(kUstkLogError, "Failed to read configuration file: %s\n", main_path);
    return -1;
  }
  if (ParseConfiguration(file) != 0) {
    USTK_LOG(kUstkLogError, "Failed to parse configuration file: %s\n", main_path);
    return -1;
  }
  USTK_LOG(kUstkLogNotice, "Available configure hw queues(s) to ustk: %u\n", static_cast<unsigned>(CONFIG.hwq_num));
  return 0;
}

void UnloadConfiguration() {
  ustk_free_layout();
  free(CONFIG.route_file);
  free(CONFIG.arp_file);
  free(CONFIG.port_file);
  CONFIG.route_file = CONFIG.arp_file = CONFIG.port_file = nullptr;
  free(CONFIG.rtable);
  CONFIG.rtable = nullptr;
  CONFIG.gateway = nullptr;
  CONFIG.routes = 0;
  DestoryARPTable();
  destory_neighbour();
}

int load_port_conf_info(const char* dev_name, uint16_t* vlan_id, uint32_t* ip, uint32_t* netmask,
                        char name[kUstkDevNameLen]) {
  if (CONFIG.port_file == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to get the port configuration file.\n");
    return -1;
  }
  ConfigFile file;
  if (!file.Read(CONFIG.port_file)) {
    USTK_LOG(kUstkLogError, "Failed to read configuration file: %s\n", CONFIG.port_file);
    return -1;
  }
  config_setting_t* list = file.Lookup("portinfo");
  if (list == nullptr) {
    USTK_LOG(kUstkLogError, "the wytcp.conf missing port info.\n");
    return -1;
  }
  const int count = config_setting_length(list);
  // Each port takes the element naming it, so that two ports get their own addresses;
  // a file naming no port keeps the old rule: the last element serves every port.
  int first = 0;
  int last = count - 1;
  for (int i = 0; dev_name != nullptr && i < count; ++i) {
    const char* ifname = nullptr;
    if (GetText(config_setting_get_elem(list, i), "ifname", &ifname) && strcmp(ifname, dev_name) == 0) {
      first = last = i;
      break;
    }
  }
  for (int i = first; i <= last; ++i) {
    if (!ReadPortElement(config_setting_get_elem(list, i), i, vlan_id, ip, netmask, name)) break;
  }
  return 0;
}

int SetRoutingTable() {
  CONFIG.routes = 0;
  CONFIG.gateway = nullptr;
  free(CONFIG.rtable);
  CONFIG.rtable = static_cast<route_entry*>(calloc(kUstkMaxRoutes, sizeof(route_entry)));
  if (CONFIG.rtable == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to allocate rtable\n");
    return -1;
  }
  for (int i = 0; i < CONFIG.eth_nums && CONFIG.routes < kUstkMaxRoutes; ++i) {
    const eth_entry& eth = CONFIG.eths[i];
    if ((eth.flags & ETH_FLAG_ACTIVE) == 0) continue;
    route_entry& r = CONFIG.rtable[CONFIG.routes++];
    r.saddr = eth.ip_addr;
    r.daddr = r.masked = eth.ip_addr & eth.netmask;
    r.netmask = eth.netmask;
    r.prefix = PopCount(eth.netmask);
    r.gwaddr = 0;
    r.nif = eth.ifindex;
  }
  const int port_routes = CONFIG.routes;
  SortByPrefixDesc(CONFIG.rtable, CONFIG.rtable + port_routes);
  SetRoutingTableFromFile();
  // The default route, enrolled last, stays last.
  const bool default_last = CONFIG.routes > 0 && CONFIG.gateway == &CONFIG.rtable[CONFIG.routes - 1];
  const int sorted_end = CONFIG.routes - (default_last ? 1 : 0);
  if (sorted_end > port_routes) SortByPrefixDesc(CONFIG.rtable + port_routes, CONFIG.rtable + sorted_end);
  sync_route_neighbour();
  return 0;
}

int EnrollRouteTableEntry(const char* ifname, const char* daddr, const char* gwaddr, int prefix) {
  eth_entry* eth = ifname != nullptr ? FindPort(ifname) : nullptr;
  if (eth == nullptr || eth->ifindex < 0) {
    USTK_LOG(kUstkLogError, "device %s isn't in the ethernet port init table.\n", ifname != nullptr ? ifname : "");
    return -1;
  }
  eth->flags |= ETH_FLAG_ACTIVE;
  if (CONFIG.rtable == nullptr || CONFIG.routes >= kUstkMaxRoutes) {
    USTK_LOG(kUstkLogError, "Maximum routing entry limit (%d) has been reached.Consider increasing MAX_ROUTE_ENTRY.\n",
             kUstkMaxRoutes);
    return -1;
  }
  if (prefix < 0 || prefix > 32) {
    USTK_LOG(kUstkLogError, "Prefix length should be between 0 - 32.\n");
    return -1;
  }
  const uint32_t dest = inet_addr(daddr);
  if (dest == INADDR_NONE && prefix != 0) {
    USTK_LOG(kUstkLogError, "Invalid route daddr\n");
    return -1;
  }
  route_entry& r = CONFIG.rtable[CONFIG.routes++];
  r.saddr = eth->ip_addr;
  r.prefix = prefix;
  r.netmask = UstkPrefixToNetmask(prefix);
  r.daddr = dest;
  r.gwaddr = inet_addr(gwaddr);
  r.masked = dest & r.netmask;
  r.nif = eth->ifindex;
  if (r.netmask == 0) {
    CONFIG.gateway = &r;
    USTK_LOG(kUstkLogNotice, "Default Route GW set!\n");
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&r.daddr);
  USTK_LOG(kUstkLogNotice, "add static route entry for dest ip:%u.%u.%u.%u, outif:%s<%d>\n", b[0], b[1], b[2], b[3],
           ifname, eth->ifindex);
  return 0;
}

int SetARPTable() {
  InitARPTable();
  if (CONFIG.arp_file == nullptr) {
    USTK_LOG(kUstkLogNotice, "not found static arp file.\n");
    return 0;
  }
  const int rc = LoadArpFile();
  if (rc != 0) {
    // A faulty file leaves the static table empty.
    CONFIG.arp_entries = 0;
    CONFIG.arp_gateway = nullptr;
  }
  sync_arp_neighbour();
  return rc;
}

}  // namespace zelbo::tolm::network::ustk
