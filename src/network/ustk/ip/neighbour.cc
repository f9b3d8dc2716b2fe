#include "network/ustk/ip/neighbour.h"

#include <rte_debug.h>
#include <rte_hash_crc.h>
#include <rte_malloc.h>
#include <rte_pause.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/ip/arp.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr uint32_t kNeighSeed = 0xEAAD8405;
constexpr unsigned kAtfCom = 0x2;
constexpr unsigned kRtfUp = 0x1;

// One writer at a time changes the lists (and frees them); the cores read
// them without the lock, through the release stores of LinkAt.
common::Mutex g_neigh_writer;
// Heads 0..1023: ARP entries; 1024..2047: route nodes. Set before the cores
// start, cleared under the writer lock at the end.
void** g_neigh_ctx = nullptr;
std::string g_arp_file GUARDED_BY(g_neigh_writer) = "/proc/net/arp";
std::string g_route_file GUARDED_BY(g_neigh_writer) = "/proc/net/route";

dpcmd_handler g_dpcmd_handlers[kDpCmdSlots];

neigh_arp_entry** ArpHead(uint32_t ip) { return reinterpret_cast<neigh_arp_entry**>(&g_neigh_ctx[neigh_bucket(ip)]); }
neigh_route_node** RouteHead(uint32_t dst) {
  return reinterpret_cast<neigh_route_node**>(&g_neigh_ctx[kNeighBuckets + neigh_bucket(dst)]);
}

// Links `n` where `*link` points now: its own pointers first, then a fence,
// then the store that makes readers see it.
template <typename Node>
void LinkAt(Node** link, Node* n) {
  Node* next = *link;
  n->next = next;
  n->pprev = link;
  std::atomic_thread_fence(std::memory_order_release);
  __atomic_store_n(link, n, __ATOMIC_RELEASE);
  if (next != nullptr) next->pprev = &n->next;
}

template <typename Node>
void FreeList(Node** head) {
  for (Node* n = *head; n != nullptr;) {
    Node* next = n->next;
    rte_free(n);
    n = next;
  }
  *head = nullptr;
}

// The static entry of the default route's gateway, once its MAC is known.
void SetArpGateway(uint32_t ip, const uint8_t mac[6]) {
  if (CONFIG.gateway == nullptr || ip != CONFIG.gateway->gwaddr) return;
  // The ARP table's own append: the cores learn into the same table.
  if (__atomic_load_n(&CONFIG.arp_gateway, __ATOMIC_ACQUIRE) == nullptr) {
    arp_entry* e = arp_table_append(ip, 0, CONFIG.gateway->netmask, mac);
    if (e != nullptr) __atomic_store_n(&CONFIG.arp_gateway, e, __ATOMIC_RELEASE);
  }
  USTK_LOG(kUstkLogNotice, "ARP Gateway SET from kernel!\n");
}

void update_arp_neighbour(uint32_t ip, const uint8_t mac[6]) EXCLUSIVE_LOCKS_REQUIRED(g_neigh_writer) {
  neigh_arp_entry** head = ArpHead(ip);
  neigh_arp_entry* e = *head;
  while (e != nullptr && e->ip != ip) e = e->next;
  const uint8_t* a = UstkAddrBytes(ip);
  if (e != nullptr) {
    if (memcmp(e->haddr, mac, 6) == 0) return;
    USTK_LOG(kUstkLogNotice,
             "update entry for ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x, old: "
             "%02x:%02x:%02x:%02x:%02x:%02x\n",
             a[0], a[1], a[2], a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], e->haddr[0], e->haddr[1],
             e->haddr[2], e->haddr[3], e->haddr[4], e->haddr[5]);
    memcpy(e->haddr, mac, 6);
  } else {
    e = static_cast<neigh_arp_entry*>(rte_malloc("neigh_arp", sizeof(neigh_arp_entry), 8));
    if (e == nullptr) {
      USTK_LOG(kUstkLogError, "neigh entry oom\n");
      return;
    }
    e->ip = ip;
    memcpy(e->haddr, mac, 6);
    USTK_LOG(kUstkLogNotice, "add new arp entry, ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2],
             a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    LinkAt(head, e);
  }
  SetArpGateway(ip, mac);
}

int Prefix(uint32_t mask) { return __builtin_popcount(mask); }

void UpdateRouteLocked(const char* ifname, uint32_t dst, uint32_t gw, uint32_t mask)
    EXCLUSIVE_LOCKS_REQUIRED(g_neigh_writer) {
  eth_entry* port = nullptr;
  for (int i = 0; i < CONFIG.eth_nums && port == nullptr; ++i) {
    if (strcmp(CONFIG.eths[i].dev_name, ifname) == 0) port = &CONFIG.eths[i];
  }
  if (port == nullptr) return;
  port->flags |= ETH_FLAG_ACTIVE;
  if (port->ifindex < 0) return;
  auto* node = static_cast<neigh_route_node*>(rte_zmalloc("neigh_route", sizeof(neigh_route_node), 8));
  if (node == nullptr) {
    USTK_LOG(kUstkLogError, "neigh route entry oom.\n");
    return;
  }
  route_entry& r = node->route;
  r.saddr = port->ip_addr;
  r.daddr = dst;
  r.gwaddr = gw;
  r.netmask = mask;
  r.masked = dst & mask;
  r.prefix = Prefix(mask);
  r.nif = port->ifindex;

  neigh_route_node** link = RouteHead(dst);
  while (*link != nullptr && (*link)->route.daddr != dst) link = &(*link)->next;
  // Every node of the destination is checked, not only its first: each sync
  // and each route miss reads the kernel table again, and duplicates would
  // pile up.
  for (const neigh_route_node* n = *link; n != nullptr && n->route.daddr == dst; n = n->next) {
    if (n->route.prefix == r.prefix && n->route.nif == r.nif) {
      rte_free(node);
      return;
    }
  }
  // Same destinations by decreasing prefix: after those with a larger one.
  while (*link != nullptr && (*link)->route.daddr == dst && (*link)->route.prefix > r.prefix) {
    link = &(*link)->next;
  }
  LinkAt(link, node);
  if (CONFIG.gateway == nullptr && mask == 0) CONFIG.gateway = &node->route;
  const uint8_t* d = UstkAddrBytes(dst);
  USTK_LOG(kUstkLogNotice, "update route entry for ip:%u.%u.%u.%u, outif:%s<%d>\n", d[0], d[1], d[2], d[3], ifname,
           r.nif);
}

// One pass over the route table; true when it answered.
bool FindRoute(uint32_t dst, uint32_t src, int* nif, uint32_t* gw) {
  int best = 0;
  for (int b = 0; b < kNeighBuckets; ++b) {
    for (const neigh_route_node* n = neigh_route_bucket(static_cast<uint32_t>(b)); n != nullptr;
         n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
      const route_entry& r = n->route;
      if ((r.netmask & dst) != r.masked) continue;
      if (src != 0 ? r.saddr != src : r.prefix <= best) {
        if (src == 0) best = r.prefix;
        continue;
      }
      *nif = r.nif;
      *gw = r.gwaddr;
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t neigh_bucket(uint32_t addr) { return rte_hash_crc_4byte(addr, kNeighSeed) & (kNeighBuckets - 1); }

const neigh_arp_entry* neigh_arp_bucket(uint32_t bucket) {
  if (g_neigh_ctx == nullptr) return nullptr;
  return static_cast<const neigh_arp_entry*>(__atomic_load_n(&g_neigh_ctx[bucket], __ATOMIC_ACQUIRE));
}

const neigh_route_node* neigh_route_bucket(uint32_t bucket) {
  if (g_neigh_ctx == nullptr) return nullptr;
  return static_cast<const neigh_route_node*>(__atomic_load_n(&g_neigh_ctx[kNeighBuckets + bucket], __ATOMIC_ACQUIRE));
}

void init_neighbour() {
  g_neigh_ctx = static_cast<void**>(rte_zmalloc("neigh_ctx", 2 * kNeighBuckets * sizeof(void*), 0));
  if (g_neigh_ctx == nullptr) rte_panic("init_neighbour failed case no memory\n");
}

void destory_neighbour() {
  common::MutexLock lock(g_neigh_writer);
  if (g_neigh_ctx == nullptr) return;
  for (int b = 0; b < kNeighBuckets; ++b) {
    FreeList(reinterpret_cast<neigh_arp_entry**>(&g_neigh_ctx[b]));
    FreeList(reinterpret_cast<neigh_route_node**>(&g_neigh_ctx[kNeighBuckets + b]));
  }
  rte_free(g_neigh_ctx);
  g_neigh_ctx = nullptr;
}

void neighbour_set_files(const char* arp_file, const char* route_file) {
  common::MutexLock lock(g_neigh_writer);
  g_arp_file = arp_file != nullptr ? arp_file : "/proc/net/arp";
  g_route_file = route_file != nullptr ? route_file : "/proc/net/route";
}

void sync_arp_neighbour() {
  common::MutexLock lock(g_neigh_writer);
  if (g_neigh_ctx == nullptr) return;
  FILE* f = fopen(g_arp_file.c_str(), "re");
  if (f == nullptr) return;
  char line[512];
  while (fgets(line, sizeof(line), f) != nullptr) {
    uint8_t a[4];
    uint8_t mac[6];
    unsigned type = 0;
    unsigned flags = 0;
    if (sscanf(line, "%hhu.%hhu.%hhu.%hhu %x %x %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &a[0], &a[1], &a[2], &a[3], &type,
               &flags, &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) != 12 ||
        !(flags & kAtfCom)) {
      continue;
    }
    uint32_t ip = 0;
    memcpy(&ip, a, 4);
    update_arp_neighbour(ip, mac);
  }
  fclose(f);
}

void sync_route_neighbour() {
  common::MutexLock lock(g_neigh_writer);
  if (g_neigh_ctx == nullptr) return;
  FILE* f = fopen(g_route_file.c_str(), "re");
  if (f == nullptr) {
    USTK_LOG(kUstkLogError, "failed to open the proc/net/route file.\n");
    return;
  }
  char line[256];
  bool have_default = false;
  char def_if[kUstkDevNameLen] = {};
  uint32_t def_gw = 0;
  uint32_t def_mask = 0;
  bool first = true;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (first) {
      first = false;
      continue;
    }
    const char* p = line;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char ifname[kUstkDevNameLen];
    unsigned dst = 0, gw = 0, flags = 0, mask = 0;
    int refcnt = 0, use = 0, metric = 0;
    if (sscanf(p, "%127s%x%x%x%d%d%d%x", ifname, &dst, &gw, &flags, &refcnt, &use, &metric, &mask) != 8) continue;
    if (!(flags & kRtfUp)) continue;
    if (dst != 0 || gw == 0) {
      UpdateRouteLocked(ifname, dst, gw, mask);
    } else {
      have_default = true;
      snprintf(def_if, sizeof(def_if), "%s", ifname);
      def_gw = gw;
      def_mask = mask;
    }
  }
  fclose(f);
  if (CONFIG.gateway == nullptr && have_default) UpdateRouteLocked(def_if, 0, def_gw, def_mask);
}

void update_route_neighbour(const char* ifname, uint32_t dst, uint32_t gw, uint32_t mask) {
  common::MutexLock lock(g_neigh_writer);
  if (g_neigh_ctx != nullptr) UpdateRouteLocked(ifname, dst, gw, mask);
}

int find_mac_from_ip(uint32_t ip, uint8_t** out) {
  if (g_neigh_ctx == nullptr) return -1;
  for (neigh_arp_entry* e = __atomic_load_n(ArpHead(ip), __ATOMIC_ACQUIRE); e != nullptr;
       e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE)) {
    if (e->ip == ip) {
      *out = e->haddr;
      return 0;
    }
  }
  return -1;
}

void find_outif_from_ip(uint32_t dst, uint32_t src, int* nif, uint32_t* gw) {
  if (g_neigh_ctx == nullptr || FindRoute(dst, src, nif, gw)) return;
  sync_route_neighbour();
  FindRoute(dst, src, nif, gw);
}

int sys_dpcmd_register(uint32_t cmd, dpcmd_handler handler) {
  if (cmd >= kDpCmdSlots || g_dpcmd_handlers[cmd] != nullptr) return -1;
  g_dpcmd_handlers[cmd] = handler;
  return 0;
}

void sys_dpcmd_unregister(uint32_t cmd) {
  if (cmd < kDpCmdSlots) g_dpcmd_handlers[cmd] = nullptr;
}

void sys_dpcmd_unregister_all() {
  for (auto& h : g_dpcmd_handlers) h = nullptr;
}

void pal_dpcmd_process(ustk_manager* ustk, uint32_t cmd, void* arg) {
  if (cmd < kDpCmdSlots && g_dpcmd_handlers[cmd] != nullptr) {
    g_dpcmd_handlers[cmd](arg);
    std::atomic_thread_fence(std::memory_order_release);
  }
  ustk->dp_cmd.store(kDpCmdIdle, std::memory_order_release);
}

int pal_get_cpu_usage(uint32_t out[kUstkMaxCores], int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto late = [&end] { return std::chrono::steady_clock::now() > end; };
  ustk_manager* asked[kUstkMaxCores] = {};
  int missing = 0;
  for (int core = 0; core < kUstkMaxCores; ++core) {
    ustk_manager* ustk = __atomic_load_n(&g_ustk[core], __ATOMIC_ACQUIRE);
    if (ustk == nullptr || __atomic_load_n(&ustk->ready, __ATOMIC_ACQUIRE) == 0) continue;
    // Another command still holds the slot while its core has not run it.
    bool free = true;
    while (free && ustk->dp_cmd.load(std::memory_order_acquire) != kDpCmdIdle) {
      if (late()) {
        free = false;
      } else {
        rte_pause();
      }
    }
    if (!free) {
      USTK_LOG(kUstkLogWarning, "cpu %d is busy with another command, its cpu usage is not measured\n", core);
      ++missing;
      continue;
    }
    ustk->dp_cmd_arg = &out[core];
    std::atomic_thread_fence(std::memory_order_release);
    ustk->dp_cmd.store(kDpCmdCpuUsage, std::memory_order_release);
    asked[core] = ustk;
  }
  for (int core = 0; core < kUstkMaxCores; ++core) {
    ustk_manager* ustk = asked[core];
    if (ustk == nullptr) continue;
    for (;;) {
      uint8_t cmd = ustk->dp_cmd.load(std::memory_order_acquire);
      if (cmd == kDpCmdIdle) break;
      // A core whose loop does not turn: withdrawn while not taken, so that
      // it never writes into `out` after the caller is gone. A taken one is
      // being measured now and ends soon.
      if (cmd == kDpCmdCpuUsage && late()) {
        if (ustk->dp_cmd.compare_exchange_strong(cmd, kDpCmdIdle, std::memory_order_acq_rel)) {
          USTK_LOG(kUstkLogWarning, "cpu %d did not measure its cpu usage within %d ms\n", core, timeout_ms);
          ++missing;
          break;
        }
        continue;
      }
      usleep(1000);
    }
  }
  return missing;
}

}  // namespace zelbo::tolm::network::ustk
