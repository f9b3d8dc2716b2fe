// Next hops and routes learnt from the kernel, for ports the kernel shares
// with the stack: "/proc/net/arp" and "/proc/net/route" merged into two
// hash tables of 1024 buckets that the output paths read without locks
// (an entry is complete before a fence publishes it; nothing is freed while
// the stack runs). Writers take one mutex. Also the data-plane commands: up
// to 16 handlers a stack core runs on another thread's request.
#pragma once

#include <cstdint>

#include "network/ustk/config.h"
#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

constexpr int kNeighBuckets = 1024;
constexpr int kDpCmdSlots = 16;
constexpr uint8_t kDpCmdIdle = 64;
constexpr uint8_t kDpCmdTaken = 65;  // a core performs its command now
// The command the start-up registers: the core's CPU usage.
constexpr uint8_t kDpCmdCpuUsage = 0;

struct neigh_arp_entry {
  neigh_arp_entry* next;
  neigh_arp_entry** pprev;
  uint32_t ip;  // network order
  uint8_t haddr[6];
};

struct neigh_route_node {
  neigh_route_node* next;
  neigh_route_node** pprev;
  route_entry route;
};

// Stops the process without memory.
void init_neighbour();
// The kernel files to read; null restores "/proc/net/arp" and
// "/proc/net/route" (tests).
void neighbour_set_files(const char* arp_file, const char* route_file);
void update_route_neighbour(const char* ifname, uint32_t dst, uint32_t gw, uint32_t mask);
// 0 and the entry's MAC through `out`, or -1.
int find_mac_from_ip(uint32_t ip, uint8_t** out);
// The port id and gateway of the route to `dst` (from `src` when not 0);
// outputs untouched when none. With src 0 a default route never answers.
void find_outif_from_ip(uint32_t dst, uint32_t src, int* nif, uint32_t* gw);
// Bucket of an address (network order): CRC32C with the table's seed.
uint32_t neigh_bucket(uint32_t addr);
// The first entry of an ARP bucket and the first node of a route bucket
// (tests and dumps).
const neigh_arp_entry* neigh_arp_bucket(uint32_t bucket);
const neigh_route_node* neigh_route_bucket(uint32_t bucket);

using dpcmd_handler = void (*)(void* arg);
// 0, or -1 above 15 or for a taken slot.
int sys_dpcmd_register(uint32_t cmd, dpcmd_handler handler);
void sys_dpcmd_unregister(uint32_t cmd);
void sys_dpcmd_unregister_all();
// Runs command `cmd` on the core of `ustk` and marks it idle again.
void pal_dpcmd_process(ustk_manager* ustk, uint32_t cmd, void* arg);
// On a thread other than the cores: out[core] = each ready core's busy
// share (hundredths of a percent), measured on the core by command 0.
// Waits up to `timeout_ms` for the cores to run their loops; a core that
// did not (its command is withdrawn, logged) keeps its out[core]. The
// number of such cores.
inline constexpr int kCpuUsageWaitMs = 3000;
int pal_get_cpu_usage(uint32_t out[kUstkMaxCores], int timeout_ms = kCpuUsageWaitMs);

}  // namespace zelbo::tolm::network::ustk
