#include "network/ustk/ip/arp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <rte_arp.h>
#include <rte_byteorder.h>
#include <rte_cycles.h>
#include <rte_ether.h>
#include <rte_mbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/ip/eth_out.h"
#include "network/ustk/ip/neighbour.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr const char* kPingProgram = "/usr/bin/ping";
constexpr uint16_t kArpHardwareEther = 1;
constexpr uint8_t kBroadcast[RTE_ETHER_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct arp_request {
  uint32_t ip;  // network order
  int nif;
  uint32_t ts;
};

// Outstanding requests: any core adds, the receiving core removes, the
// master core expires.
struct arp_manager {
  common::SpinLock lock;
  std::list<arp_request> list GUARDED_BY(lock);
  std::atomic<int> cnt{0};
};
arp_manager g_arpm;

// Serialises appends to the static table (the cores read it without it:
// an entry is filled before the count that shows it).
common::SpinLock g_table_lock;
std::atomic<uint64_t> g_full_log_tsc{0};

std::atomic<arp_ping_launcher> g_launcher{nullptr};
common::Mutex g_children_mutex;
std::vector<pid_t> g_children GUARDED_BY(g_children_mutex);  // pings spawned and not yet reaped

// The static table's answer for `dip`, or null.
const arp_entry* StaticLookup(uint32_t dip) {
  const arp_entry* table = CONFIG.arp_table;
  if (table == nullptr) return nullptr;
  const int n = __atomic_load_n(&CONFIG.arp_entries, __ATOMIC_ACQUIRE);
  const arp_entry* best = nullptr;
  int8_t best_prefix = 0;
  for (int i = 0; i < n; ++i) {
    const arp_entry& e = table[i];
    const auto prefix = static_cast<int8_t>(e.prefix);
    if (prefix == 1) {
      if (e.ip == dip) return &e;
      continue;
    }
    if ((dip & e.mask) == e.masked && prefix > 0 && prefix > best_prefix) {
      best = &e;
      best_prefix = prefix;
    }
  }
  return best;
}

arp_entry* AppendLocked(uint32_t ip, int prefix, uint32_t mask, const uint8_t haddr[6])
    EXCLUSIVE_LOCKS_REQUIRED(g_table_lock) {
  const int n = CONFIG.arp_entries;
  if (CONFIG.arp_table == nullptr || n >= kUstkMaxArpEntries) {
    const uint64_t now = rte_get_tsc_cycles();
    uint64_t last = g_full_log_tsc.load(std::memory_order_relaxed);
    if ((last == 0 || now - last >= rte_get_tsc_hz()) && g_full_log_tsc.compare_exchange_strong(last, now)) {
      const uint8_t* a = UstkAddrBytes(ip);
      USTK_LOG(kUstkLogError, "ARP table full (%d entries), %u.%u.%u.%u not learnt\n", kUstkMaxArpEntries, a[0], a[1],
               a[2], a[3]);
    }
    return nullptr;
  }
  arp_entry& e = CONFIG.arp_table[n];
  e.ip = ip;
  e.prefix = prefix;
  e.mask = mask;
  e.masked = ip & mask;
  memcpy(e.haddr, haddr, sizeof(e.haddr));
  __atomic_store_n(&CONFIG.arp_entries, n + 1, __ATOMIC_RELEASE);
  return &e;
}

// A sender seen in an ARP packet becomes a static entry; another core may
// have learnt it meanwhile.
void LearnSender(uint32_t ip, const uint8_t haddr[6]) {
  common::MutexLock lock(g_table_lock);
  if (StaticLookup(ip) == nullptr) {
    arp_entry* e = AppendLocked(ip, 32, 0xFFFFFFFFu, haddr);
    if (e != nullptr && CONFIG.gateway != nullptr && ip == CONFIG.gateway->gwaddr) {
      __atomic_store_n(&CONFIG.arp_gateway, e, __ATOMIC_RELEASE);
    }
  }
}

void LearnIfUnknown(uint32_t ip, const uint8_t haddr[6]) {
  const uint8_t* known = nullptr;
  if (GetDestinationHWaddr(ip, 0, &known) != 0) LearnSender(ip, haddr);
}

const eth_entry* PortById(int nif) {
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (CONFIG.eths[i].ifindex == nif) return &CONFIG.eths[i];
  }
  return nullptr;
}

// The ARP message of a frame of ours: 28 bytes, then zero padding.
void WriteArp(rte_mbuf* m, uint16_t opcode, const uint8_t* sha, uint32_t sip, const uint8_t* tha, uint32_t tip) {
  auto* arph = rte_pktmbuf_mtod_offset(m, rte_arp_hdr*, kEthHeaderLen);
  memset(arph, 0, kArpPayloadLen);
  arph->arp_hardware = rte_cpu_to_be_16(kArpHardwareEther);
  arph->arp_protocol = rte_cpu_to_be_16(kEtherTypeIpv4);
  arph->arp_hlen = RTE_ETHER_ADDR_LEN;
  arph->arp_plen = 4;
  arph->arp_opcode = rte_cpu_to_be_16(opcode);
  memcpy(arph->arp_data.arp_sha.addr_bytes, sha, RTE_ETHER_ADDR_LEN);
  arph->arp_data.arp_sip = sip;
  memcpy(arph->arp_data.arp_tha.addr_bytes, tha, RTE_ETHER_ADDR_LEN);
  arph->arp_data.arp_tip = tip;
}

void ReapChildren() {
  common::MutexLock lock(g_children_mutex);
  for (auto it = g_children.begin(); it != g_children.end();) {
    int status = 0;
    const pid_t r = waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) {
      it = g_children.erase(it);
    } else {
      ++it;
    }
  }
}

pid_t DefaultLauncher(uint32_t ip) { return arp_spawn_ping(kPingProgram, ip); }

}  // namespace

int InitARPTable() {
  CONFIG.arp_entries = 0;
  CONFIG.arp_gateway = nullptr;
  free(CONFIG.arp_table);
  CONFIG.arp_table = static_cast<arp_entry*>(calloc(kUstkMaxArpEntries, sizeof(arp_entry)));
  {
    common::MutexLock lock(g_arpm.lock);
    g_arpm.list.clear();
    g_arpm.cnt = 0;
  }
  if (CONFIG.arp_table == nullptr) {
    perror("calloc");
    return -1;
  }
  return 0;
}

void DestoryARPTable() {
  free(CONFIG.arp_table);
  CONFIG.arp_table = nullptr;
  CONFIG.arp_gateway = nullptr;
  CONFIG.arp_entries = 0;
  common::MutexLock lock(g_arpm.lock);
  g_arpm.list.clear();
  g_arpm.cnt = 0;
}

arp_entry* arp_table_append(uint32_t ip, int prefix, uint32_t mask, const uint8_t haddr[6]) {
  common::MutexLock lock(g_table_lock);
  return AppendLocked(ip, prefix, mask, haddr);
}

int arp_pending_count() { return g_arpm.cnt.load(); }

int GetDestinationHWaddr(uint32_t dip, uint8_t is_gateway, const uint8_t** haddr) {
  if (const arp_entry* e = StaticLookup(dip); e != nullptr) {
    *haddr = e->haddr;
    return 0;
  }
  uint8_t* mac = nullptr;
  if (find_mac_from_ip(dip, &mac) == 0) {
    *haddr = mac;
    return 0;
  }
  const arp_entry* gateway = __atomic_load_n(&CONFIG.arp_gateway, __ATOMIC_ACQUIRE);
  if (is_gateway && gateway != nullptr) {
    *haddr = gateway->haddr;
    return 0;
  }
  return -1;
}

const uint8_t* GetHWaddr(int ifindex) {
  const eth_entry* e = PortById(ifindex);
  return e != nullptr ? e->haddr : nullptr;
}

int RequestARP(ustk_manager* ustk, uint32_t ip, int nif, int queue, uint32_t cur_ts) {
  {
    common::MutexLock lock(g_arpm.lock);
    for (const arp_request& r : g_arpm.list) {
      if (r.ip == ip) return 0;
    }
    g_arpm.list.push_back({ip, nif, cur_ts});
    ++g_arpm.cnt;
  }

  eth_entry* port = const_cast<eth_entry*>(PortById(nif));
  if (port == nullptr) return 0;
  if (port->flags & ETH_FLAG_KERNEL_SHARED) {
    const uint16_t before = __atomic_fetch_or(&port->flags, ETH_FLAG_PINGED, __ATOMIC_ACQ_REL);
    if (!(before & ETH_FLAG_PINGED)) LearnMacByPing(ip);
  }
  rte_mbuf* m = EthernetOutput(ustk, kEtherTypeArpFrame, nif, queue, kBroadcast, kArpPayloadLen);
  if (m == nullptr) return 0;
  static constexpr uint8_t kZero[RTE_ETHER_ADDR_LEN] = {};
  WriteArp(m, RTE_ARP_OP_REQUEST, port->haddr, port->ip_addr, kZero, ip);
  ++ustk->arp_out;
  return 0;
}

int ProcessARPPacket(ustk_manager* ustk, uint32_t, int ifidx, rte_mbuf* pkt) {
  ++ustk->arp_in;
  if (rte_pktmbuf_data_len(pkt) < kEthHeaderLen + sizeof(rte_arp_hdr)) return 1;
  const auto* arph = rte_pktmbuf_mtod_offset(pkt, const rte_arp_hdr*, kEthHeaderLen);
  // Other address formats put the fields elsewhere.
  if (arph->arp_protocol != rte_cpu_to_be_16(kEtherTypeIpv4) || arph->arp_hlen != RTE_ETHER_ADDR_LEN ||
      arph->arp_plen != 4) {
    return 1;
  }
  const rte_arp_ipv4& data = arph->arp_data;
  if (!UstkIsLocalAddress(data.arp_tip)) return 1;
  switch (rte_be_to_cpu_16(arph->arp_opcode)) {
    case RTE_ARP_OP_REQUEST: {
      const int queue = ustk_hash_queue(ustk->thread_ctx, pkt->hash.rss);
      LearnIfUnknown(data.arp_sip, data.arp_sha.addr_bytes);
      const eth_entry& port = CONFIG.eths[ifidx];
      rte_mbuf* m =
          EthernetOutput(ustk, kEtherTypeArpFrame, port.ifindex, queue, data.arp_sha.addr_bytes, kArpPayloadLen);
      if (m == nullptr) break;
      WriteArp(m, RTE_ARP_OP_REPLY, port.haddr, port.ip_addr, data.arp_sha.addr_bytes, data.arp_sip);
      ++ustk->arp_out;
      break;
    }
    case RTE_ARP_OP_REPLY: {
      LearnIfUnknown(data.arp_sip, data.arp_sha.addr_bytes);
      common::MutexLock lock(g_arpm.lock);
      for (auto it = g_arpm.list.begin(); it != g_arpm.list.end(); ++it) {
        if (it->ip == data.arp_sip) {
          g_arpm.list.erase(it);
          --g_arpm.cnt;
          break;
        }
      }
      break;
    }
    default:
      break;
  }
  return 1;
}

void ARPTimer(ustk_manager* ustk, uint32_t cur_ts) {
  ReapChildren();
  if (g_arpm.cnt.load() == 0) return;
  common::MutexLock lock(g_arpm.lock);
  for (auto it = g_arpm.list.begin(); it != g_arpm.list.end();) {
    if (static_cast<int32_t>(cur_ts - kArpTimeoutMs - it->ts) > 0) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &it->ip, ip, sizeof(ip));
      USTK_LOG(kUstkLogNotice, "[CPU%2d] ARP request for %s timed out.\n", ustk->thread_ctx->cpu, ip);
      it = g_arpm.list.erase(it);
      --g_arpm.cnt;
    } else {
      ++it;
    }
  }
  lock.unlock();
  sync_arp_neighbour();
}

void DumpARPPacket(const rte_arp_hdr* arph) {
  const rte_arp_ipv4& d = arph->arp_data;
  // Copies: the packed fields may sit unaligned.
  const uint32_t sender = d.arp_sip;
  const uint32_t target = d.arp_tip;
  const uint8_t* sip = UstkAddrBytes(sender);
  const uint8_t* tip = UstkAddrBytes(target);
  const uint8_t* sha = d.arp_sha.addr_bytes;
  const uint8_t* tha = d.arp_tha.addr_bytes;
  USTK_LOG(kUstkLogNotice, "ARP header: \n");
  USTK_LOG(kUstkLogNotice, "Hardware type: %d (len: %d), protocol type: %d (len: %d), opcode: %d\n",
           rte_be_to_cpu_16(arph->arp_hardware), arph->arp_hlen, rte_be_to_cpu_16(arph->arp_protocol), arph->arp_plen,
           rte_be_to_cpu_16(arph->arp_opcode));
  USTK_LOG(kUstkLogNotice, "Sender IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", sip[0], sip[1], sip[2],
           sip[3], sha[0], sha[1], sha[2], sha[3], sha[4], sha[5]);
  USTK_LOG(kUstkLogNotice, "Target IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", tip[0], tip[1], tip[2],
           tip[3], tha[0], tha[1], tha[2], tha[3], tha[4], tha[5]);
}

void arp_set_ping_launcher(arp_ping_launcher launcher) { g_launcher.store(launcher); }

pid_t LearnMacByPing(uint32_t ip) {
  const arp_ping_launcher launcher = g_launcher.load();
  return launcher != nullptr ? launcher(ip) : DefaultLauncher(ip);
}

pid_t arp_spawn_ping(const char* program, uint32_t ip) {
  char ip_text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, ip_text, sizeof(ip_text));
  char arg0[] = "ping";
  char arg1[] = "-c 1";
  char* argv[] = {arg0, arg1, ip_text, nullptr};
  char* envp[] = {nullptr};
  // The child keeps none of the stack's descriptors and starts with default
  // signal handling and no signal blocked.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    USTK_LOG(kUstkLogError, "Err on execve to ping -c 1 %s\n", ip_text);
    return -1;
  }
  common::MutexLock lock(g_children_mutex);
  g_children.push_back(pid);
  return pid;
}

int arp_ping_children() {
  common::MutexLock lock(g_children_mutex);
  return static_cast<int>(g_children.size());
}

}  // namespace zelbo::tolm::network::ustk
