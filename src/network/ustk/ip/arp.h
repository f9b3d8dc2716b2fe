// Next-hop resolution: the static ARP table of CONFIG (from "arp.conf" and
// every sender learnt from ARP packets), then the kernel's neighbours, then
// the default gateway's entry. Unresolved addresses get one ARP request
// each, kept in one process-wide list until a reply or until they are older
// than a second; the master core expires them. The stack answers ARP
// requests for its own addresses.
//
// The static table is read by every core without a lock: entries are only
// appended, each complete before the count that covers it grows; appends
// take one lock.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "network/ustk/config.h"
#include "network/ustk/core.h"

struct rte_mbuf;
struct rte_arp_hdr;

namespace zelbo::tolm::network::ustk {

constexpr uint32_t kArpTimeoutMs = 1000;
constexpr uint16_t kArpPayloadLen = 46;

// 0, or -1 without memory.
int InitARPTable();
void DestoryARPTable();

// 0 and the hardware address of `dip` (network order) through `haddr`
// (valid until shut-down), or -1. With is_gateway the default gateway's
// entry answers last.
int GetDestinationHWaddr(uint32_t dip, uint8_t is_gateway, const uint8_t** haddr);
// The MAC of the port with DPDK port id `ifindex`, or null.
const uint8_t* GetHWaddr(int ifindex);

// Sends one request for `ip` on port id `nif` unless one is outstanding.
int RequestARP(ustk_manager* ustk, uint32_t ip, int nif, int queue, uint32_t cur_ts);
// An ARP frame received on port entry `ifidx`. Returns 1.
int ProcessARPPacket(ustk_manager* ustk, uint32_t cur_ts, int ifidx, rte_mbuf* pkt);
// The master core's expiry of outstanding requests, once per loop ms.
void ARPTimer(ustk_manager* ustk, uint32_t cur_ts);
void DumpARPPacket(const rte_arp_hdr* arph);

// Appends a static entry under the table's lock; null when the table is
// full or missing. A full table is logged at most once a second.
arp_entry* arp_table_append(uint32_t ip, int prefix, uint32_t mask, const uint8_t haddr[6]);
// Outstanding requests.
int arp_pending_count();

// Starts the kernel's own resolution of `ip` for a port shared with it:
// "/usr/bin/ping -c 1 <ip>" without environment. The child's pid, or -1.
using arp_ping_launcher = pid_t (*)(uint32_t ip);
// Null restores the ping; tests count the calls instead.
void arp_set_ping_launcher(arp_ping_launcher launcher);
pid_t LearnMacByPing(uint32_t ip);
// LearnMacByPing with another program in place of "/usr/bin/ping" (tests).
pid_t arp_spawn_ping(const char* program, uint32_t ip);
// Children started and not yet reaped; ARPTimer reaps them.
int arp_ping_children();

}  // namespace zelbo::tolm::network::ustk
