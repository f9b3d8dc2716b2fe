/*
 * Moves packet bursts between a stack core and its DPDK ports. dpdk_init_handle gives the core a
 * context with a table of ready transmit buffers for each port and queue; dpdk_get_tx_buf reserves
 * the next one, dpdk_dev_ctl sets checksum offloads on the one reserved last, and dpdk_send_pkts
 * hands the reserved ones to the driver and refills the slots. On the way in, dpdk_receive_pkts
 * fetches a burst, dpdk_get_rx_buf hands out its packets, and the next receive on that pair frees
 * them. Bursts on guarded ports run between EnterPortBurst and LeaveDriverBurst.
 */
#include "network/ustk/device/io_module.h"

#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_pause.h>
#include <rte_tcp.h>

#include <cstring>
#include <vector>

#include "network/ustk/base/log.h"
#include "network/ustk/base/rss.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/driver_guard.h"

namespace zelbo::tolm::network::ustk {

// Filled by position: the entries must keep the member order of io_module_ops.
io_module_ops dpdk_module_func = {dpdk_load_module,    dpdk_init_handle, dpdk_attach_devices,  dpdk_get_tx_buf,
                                  dpdk_send_pkts,      dpdk_get_rx_buf,  dpdk_receive_pkts,    dpdk_select,
                                  dpdk_release_handle, dpdk_dev_ctl,     dpdk_port_link_status};
io_module_ops* current_iomodule_func = &dpdk_module_func;

std::atomic<uint64_t> tx_dropped[kUstkMaxPorts];

namespace {

constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint32_t kEthHdrLen = 14;
constexpr uint32_t kMaxStdFrame = 1514;

// Cycle count of the last drop warning for each port, shared by the cores that send on it.
std::atomic<uint64_t> g_last_drop_log_tsc[kUstkMaxPorts];

dpdk_io_context* Io(thread_context* ctx) { return static_cast<dpdk_io_context*>(ctx->io_private_context); }

// Calls fn(port, queue) for every active port and every queue of the core.
template <typename Fn>
void ForEachPair(const thread_context* ctx, Fn fn) {
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (!UstkPortActive(CONFIG.eths[i])) continue;
    for (uint16_t k = 0; k < ctx->queue_cnt; ++k) fn(CONFIG.eths[i].ifindex, ctx->queues[k]);
  }
}

// Each freed slot is set to null and null slots are skipped, so partly filled tables can be passed
// and a second pass frees nothing twice.
void FreeSlots(pkt_mbuf_table& t, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (t.m_table[i] == nullptr) continue;
    rte_pktmbuf_free(t.m_table[i]);
    t.m_table[i] = nullptr;
  }
}

// The type is big-endian in bytes 12 and 13 of the frame: 0x08 then 0x06 gives 0x0806, ARP.
uint16_t EtherType(rte_mbuf* m) {
  const auto* frame = rte_pktmbuf_mtod(m, const uint8_t*);
  return static_cast<uint16_t>(frame[12] << 8 | frame[13]);
}

// Fills the empty transmit slots below `empty_to`, lowest first, until the
// pool runs dry; a reservation stops at the first slot left empty.
void Refill(const thread_context* ctx, pkt_mbuf_table& t, int port, int queue) {
  rte_mempool* pool = pktmbuf_tx_hdr_pool[ctx->cpu];
  for (uint16_t i = 0; i < t.empty_to; ++i) {
    if (t.m_table[i] != nullptr) continue;
    t.m_table[i] = pool != nullptr ? rte_pktmbuf_alloc(pool) : nullptr;
    if (t.m_table[i] == nullptr) {
      // refill_short keeps this to one line per shortage; it is cleared once a refill fills all
      // its slots. empty_to stays set, so a later dpdk_send_pkts tries again.
      if (t.refill_short == 0) {
        USTK_LOG(kUstkLogError, "cpu %d failed to allocate wmbuf[%d][%d] on port device.\n", ctx->cpu, port, queue);
      }
      t.refill_short = 1;
      return;
    }
  }
  t.empty_to = 0;
  t.refill_short = 0;
}

// Only reports a packet recorded for another queue; it is sent all the same. ARP frames are
// exempt.
void PreSend(pkt_mbuf_table& t, uint16_t n, int queue) {
  for (uint16_t i = 0; i < n; ++i) {
    const uint32_t recorded = *ustk_mbuf_queue(t.m_table[i]);
    const uint16_t type = EtherType(t.m_table[i]);
    if (static_cast<int>(recorded) != queue && type != kEtherTypeArp) {
      USTK_LOG(kUstkLogError, "get pkt queue_idx:%d; ctx queue:%d, ip_proto:%u\n", static_cast<int>(recorded), queue,
               static_cast<unsigned>(type));
    }
  }
}

void CountDropped(int port, uint16_t dropped) {
  tx_dropped[port].fetch_add(dropped, std::memory_order_relaxed);
  const uint64_t now = rte_get_tsc_cycles();
  uint64_t last = g_last_drop_log_tsc[port].load(std::memory_order_relaxed);
  // At most one warning a second for each port: rte_get_tsc_hz is the number of cycles in a
  // second.
  if (now - last < rte_get_tsc_hz()) return;
  // Of several cores arriving here at once, the exchange lets one log; the others have already
  // added to the count.
  if (!g_last_drop_log_tsc[port].compare_exchange_strong(last, now)) return;
  USTK_LOG(kUstkLogWarning, "port %d takes no packets, %u dropped (%lu in all)\n", port, static_cast<unsigned>(dropped),
           static_cast<unsigned long>(tx_dropped[port].load()));
}

void PostReceive(thread_context* ctx, rte_mbuf** burst, uint16_t n, int queue) {
  for (uint16_t i = 0; i < n; ++i) {
    rte_mbuf* b = burst[i];
    if (!(b->ol_flags & RTE_MBUF_F_RX_RSS_HASH)) {
      b->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
      // Without a hash from the adapter, the receiving queue's number stands in for it and the
      // flag is set, so later readers find a value.
      b->hash.rss = static_cast<uint32_t>(queue);
      continue;
    }
    const int expected = ustk_hash_queue(ctx, b->hash.rss);
    if (expected != queue) {
      USTK_LOG(kUstkLogWarning,
               "<fdir lo:%u, hi:%u>pkt hash<hash.rss:%u<queue_idx:%d>> doesn't match to queue<queue:%d>\n",
               b->hash.fdir.lo, b->hash.fdir.hi, b->hash.rss, expected, queue);
    }
  }
}

const eth_entry* PortEntry(int port) {
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (CONFIG.eths[i].ifindex == port) return &CONFIG.eths[i];
  }
  return nullptr;
}

// Assigns ol_flags rather than adding to it, so flags set earlier on the packet are lost. A
// version_ihl of 0x45 gives 5 * 4 = 20 bytes of header.
void SetIpCsum(rte_mbuf* m, const rte_ipv4_hdr* ip) {
  m->ol_flags = RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4;
  m->l2_len = kEthHdrLen;
  m->l3_len = static_cast<uint16_t>((ip->version_ihl & 0x0F) * 4);
}

// The pseudo-header sum into the checksum field of the TCP header behind `ip`.
void WritePseudoSum(rte_mbuf* m, rte_ipv4_hdr* ip) {
  auto* tcp = reinterpret_cast<rte_tcp_hdr*>(reinterpret_cast<uint8_t*>(ip) + (ip->version_ihl & 0x0F) * 4);
  tcp->cksum = rte_ipv4_phdr_cksum(ip, m->ol_flags);
}

int TcpIpCsum(rte_mbuf* m, int port) {
  auto* ip = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, kEthHdrLen);
  const auto* tcp =
      reinterpret_cast<const rte_tcp_hdr*>(reinterpret_cast<const uint8_t*>(ip) + (ip->version_ihl & 0x0F) * 4);
  m->l2_len = kEthHdrLen;
  m->l3_len = static_cast<uint16_t>((ip->version_ihl & 0x0F) * 4);
  // data_off holds the length in its upper four bits: 0x80 gives 8 * 4 = 32 bytes.
  m->l4_len = static_cast<uint16_t>((tcp->data_off >> 4) * 4);
  m->ol_flags = RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4 | RTE_MBUF_F_TX_TCP_CKSUM;
  const eth_entry* e = PortEntry(port);
  if (m->pkt_len > kMaxStdFrame && e != nullptr && (e->flags & ETH_FLAG_TSO) &&
      (port_dev_info[port].tx_offload_capa & RTE_ETH_TX_OFFLOAD_TCP_CKSUM)) {
    uint16_t mtu = 0;
    rte_eth_dev_get_mtu(static_cast<uint16_t>(port), &mtu);
    m->ol_flags |= RTE_MBUF_F_TX_TCP_SEG;
    // Payload per segment: an MTU of 1500 with 20 bytes of IP and 32 of TCP header leaves 1448.
    m->tso_segsz = static_cast<uint16_t>(mtu - m->l3_len - m->l4_len);
  }
  // Comes after the flags are final: with RTE_MBUF_F_TX_TCP_SEG set, rte_ipv4_phdr_cksum leaves
  // the length out of the sum, as segmentation needs.
  WritePseudoSum(m, ip);
  return 0;
}

// All bits asked for must be offered; a 0 asks for nothing and passes.
bool Offers(int port, uint64_t tx, uint64_t rx) {
  const rte_eth_dev_info& info = port_dev_info[port];
  return (info.tx_offload_capa & tx) == tx && (info.rx_offload_capa & rx) == rx;
}

}  // namespace

void io_module_test_reset() {
  for (int port = 0; port < kUstkMaxPorts; ++port) {
    tx_dropped[port].store(0);
    g_last_drop_log_tsc[port].store(0);
  }
}

uint32_t* ustk_mbuf_queue(rte_mbuf* m) { return &m->dynfield1[0]; }

// Under s_hash or vorun_hash the result is a queue among all hwq_num and is returned as it is.
// Otherwise it is an index into the core's own queues, turned into a queue number through
// ctx->queues.
int ustk_hash_queue(const thread_context* ctx, uint32_t hash) {
  if (CONFIG.s_hash || CONFIG.vorun_hash) {
    return static_cast<int>(GetHwRSSQueue(hash, 127, static_cast<uint32_t>(CONFIG.hwq_num)));
  }
  const uint32_t c = ctx->queue_cnt;
  if (c == 0) return 0;
  // c & (c - 1) is 0 just for powers of two: 4 queues (4 & 3 = 0) take 127, 6 queues (6 & 5 = 4)
  // take 511.
  return ctx->queues[GetHwRSSQueue(hash, (c & (c - 1)) == 0 ? 127 : 511, c)];
}

int dpdk_init_handle(thread_context* ctx) {
  // Zeroed memory matters: null slots are what FreeSlots and Refill take as empty, and the lengths
  // start at 0.
  auto* io = static_cast<dpdk_io_context*>(rte_zmalloc("io_private_context", sizeof(dpdk_io_context), 64));
  if (io == nullptr) {
    USTK_LOG(kUstkLogError, "Failed to initialize ctxt->io_private_context: Can't allocate memory\n");
    return -1;
  }
  ctx->io_private_context = io;
  rte_mempool* pool = pktmbuf_tx_hdr_pool[ctx->cpu];
  bool ok = true;
  // Tables filled so far by this call, freed newest first on a shortage.
  std::vector<pkt_mbuf_table*> filled;
  ForEachPair(ctx, [&](int p, int q) {
    if (!ok) return;
    pkt_mbuf_table& t = io->wmbuf[p][q];
    filled.push_back(&t);
    for (int i = 0; i < kIoBurst; ++i) {
      t.m_table[i] = pool != nullptr ? rte_pktmbuf_alloc(pool) : nullptr;
      if (t.m_table[i] == nullptr) {
        USTK_LOG(kUstkLogError, "Failed to allocate cpu%d, wmbuf[%d][%d].m_table[%d]\n", ctx->cpu, p, q, i);
        ok = false;
        return;
      }
    }
    t.len = 0;
  });
  if (ok) return 0;
  // The context stays attached after a failure; dpdk_release_handle can still free it and skips
  // the slots emptied here.
  for (auto it = filled.rbegin(); it != filled.rend(); ++it) FreeSlots(**it, kIoBurst);
  return -1;
}

int dpdk_attach_devices(thread_context*) { return 0; }

// Reserves the next slot and returns its buffer, which stays in the table until dpdk_send_pkts.
// Null means the table is full, the slot could not be refilled, or no buffer holds len bytes;
// nothing is reserved then.
rte_mbuf* dpdk_get_tx_buf(thread_context* ctx, int port, int queue, uint16_t len) {
  if (port < 0 || port >= kUstkMaxPorts || queue < 0 || queue >= kIoMaxQueues) return nullptr;
  pkt_mbuf_table& t = Io(ctx)->wmbuf[port][queue];
  if (t.len == kIoBurst) return nullptr;
  rte_mbuf* m = t.m_table[t.len];
  if (m == nullptr) return nullptr;
  // Header buffers hold control frames; a longer frame (an echo reply)
  // takes a data buffer in its slot rather than running past the buffer.
  // Without data buffers (zero-copy transmission) a receive buffer of the
  // pair serves.
  if (len > rte_pktmbuf_tailroom(m)) {
    rte_mempool* data_pool = pktmbuf_tx_data_pool[ctx->cpu];
    if (data_pool == nullptr) data_pool = pktmbuf_rx_pool[port][queue];
    rte_mbuf* big = data_pool != nullptr ? rte_pktmbuf_alloc(data_pool) : nullptr;
    if (big == nullptr || len > rte_pktmbuf_tailroom(big)) {
      // big may be null here, which rte_pktmbuf_free accepts. The slot still has its header
      // buffer, since that is freed only once the larger one is known to fit.
      rte_pktmbuf_free(big);
      return nullptr;
    }
    rte_pktmbuf_free(m);
    t.m_table[t.len] = m = big;
  }
  m->data_len = len;
  m->pkt_len = len;
  m->nb_segs = 1;
  m->next = nullptr;
  ++t.len;
  return m;
}

// Sends what is reserved on the pair and returns how many packets the driver took, which can be
// fewer than were reserved. The table is empty afterwards either way.
int dpdk_send_pkts(thread_context* ctx, int port, int queue) {
  pkt_mbuf_table& t = Io(ctx)->wmbuf[port][queue];
  const uint16_t n = t.len;
  if (n == 0) {
    // Nothing to send is also the chance to make up for an earlier refill that ran short.
    if (t.empty_to != 0) Refill(ctx, t, port, queue);
    return 0;
  }
  PreSend(t, n, queue);
  // Before the burst, because the driver owns the buffers it takes and may free them at once.
  capture_pkt(static_cast<uint16_t>(port), static_cast<uint16_t>(queue), t.m_table, n, 0);
  uint16_t sent = 0;
  const bool guarded = DriverPortGuarded(port);
  // idle counts tries in a row without progress and starts over whenever the driver takes
  // something. A try refused by the guard counts too, so a port that stays down cannot hold the
  // core here.
  for (int idle = 0; sent < n && idle < kTxStallTries;) {
    uint16_t took = 0;
    if (!guarded || EnterPortBurst(ctx->cpu, port)) {
      took = rte_eth_tx_burst(static_cast<uint16_t>(port), static_cast<uint16_t>(queue), t.m_table + sent,
                              static_cast<uint16_t>(n - sent));
      if (guarded) LeaveDriverBurst(ctx->cpu);
    }
    sent = static_cast<uint16_t>(sent + took);
    idle = took != 0 ? 0 : idle + 1;
    if (took == 0) rte_pause();
  }
  if (sent < n) {
    rte_pktmbuf_free_bulk(t.m_table + sent, n - sent);
    CountDropped(port, static_cast<uint16_t>(n - sent));
  }
  // The driver owns what it took, the rest is freed: no slot keeps either.
  for (uint16_t i = 0; i < n; ++i) t.m_table[i] = nullptr;
  t.len = 0;
  // Keeps the larger mark. Say 8 were sent and the refill got only 5 buffers: slots 5 to 7 are
  // empty and empty_to stays 8. Sending the 5 must not lower it to 5, or those three slots would
  // never be refilled.
  if (n > t.empty_to) t.empty_to = n;
  Refill(ctx, t, port, queue);
  return sent;
}

// index must be below the count the last receive returned. rx_burst is shared by all pairs of the
// core, so fetch the packets before receiving on another pair. Storing the buffer in the pair's
// table is what lets the next receive free it.
rte_mbuf* dpdk_get_rx_buf(thread_context* ctx, int port, int index, int queue) {
  dpdk_io_context* io = Io(ctx);
  rte_mbuf* m = io->rx_burst[index];
  io->rmbuf[port][queue].m_table[index] = m;
  return m;
}

int dpdk_receive_pkts(thread_context* ctx, int port, int queue) {
  dpdk_io_context* io = Io(ctx);
  pkt_mbuf_table& r = io->rmbuf[port][queue];
  // Packets of the previous burst end here, even when this call then returns 0; nobody may still
  // hold them.
  if (r.len != 0) {
    FreeSlots(r, r.len);
    r.len = 0;
  }
  // While the driver's callback runs (its peer may be leaving) the port
  // simply has nothing this time.
  const bool guarded = DriverPortGuarded(port);
  if (guarded && !EnterPortBurst(ctx->cpu, port)) return 0;
  const uint16_t n =
      rte_eth_rx_burst(static_cast<uint16_t>(port), static_cast<uint16_t>(queue), io->rx_burst, kIoBurst);
  if (guarded) LeaveDriverBurst(ctx->cpu);
  if (n == 0) return 0;
  PostReceive(ctx, io->rx_burst, n, queue);
  capture_pkt(static_cast<uint16_t>(port), static_cast<uint16_t>(queue), io->rx_burst, n, 1);
  r.len = n;
  return n;
}

int dpdk_select(thread_context*) { return 0; }

void dpdk_release_handle(thread_context* ctx) {
  dpdk_io_context* io = Io(ctx);
  // A second call finds the context null and does nothing.
  if (io == nullptr) return;
  ForEachPair(ctx, [&](int p, int q) { FreeSlots(io->wmbuf[p][q], kIoBurst); });
  rte_free(io);
  ctx->io_private_context = nullptr;
}

int dpdk_dev_ctl(thread_context* ctx, int port, int queue, int cmd, void* arg) {
  // Answered before the table is looked at, so it needs neither a reserved packet nor a context.
  if (cmd == DEV_CTL_DRIVER_NAME) {
    *static_cast<const char**>(arg) = port_dev_info[port].driver_name;
    return 0;
  }
  pkt_mbuf_table& t = Io(ctx)->wmbuf[port][queue];
  if (t.len == 0) return -1;
  // The packet reserved last, so offloads are set after its dpdk_get_tx_buf and before the next
  // one.
  rte_mbuf* m = t.m_table[t.len - 1];
  auto* ip = static_cast<rte_ipv4_hdr*>(arg);
  switch (cmd) {
    case DEV_CTL_TX_IP_CSUM:
      if (!Offers(port, RTE_ETH_TX_OFFLOAD_IPV4_CKSUM, 0)) return -1;
      SetIpCsum(m, ip);
      return 0;
    case DEV_CTL_TX_TCP_CSUM:
      if (!Offers(port, RTE_ETH_TX_OFFLOAD_TCP_CKSUM, 0)) return -1;
      // Adds to the flags, so a caller that wants both checksums asks for the IP one first:
      // SetIpCsum would overwrite this flag, and it also sets the header lengths.
      m->ol_flags |= RTE_MBUF_F_TX_TCP_CKSUM;
      WritePseudoSum(m, ip);
      return 0;
    case DEV_CTL_TX_TCPIP_CSUM:
      if (!Offers(port, RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM, 0)) return -1;
      // Finds the IP header in the packet itself, at byte 14, and does not use arg.
      return TcpIpCsum(m, port);
    case DEV_CTL_RX_IP_CSUM:
      return Offers(port, 0, RTE_ETH_RX_OFFLOAD_IPV4_CKSUM) ? 0 : -1;
    case DEV_CTL_RX_TCP_CSUM:
      return Offers(port, 0, RTE_ETH_RX_OFFLOAD_TCP_CKSUM) ? 0 : -1;
    case DEV_CTL_TX_IP_CSUM_SW:
      if (!Offers(port, RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM, 0)) return -1;
      SetIpCsum(m, ip);
      ip->hdr_checksum = rte_ipv4_cksum(ip);
      return 0;
    default:
      return -1;
  }
}

// Link state of the first active port with this address. No such port, a negative ifindex and a
// failed query all read as 0, link down.
int dpdk_port_link_status(uint32_t ip) {
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    const eth_entry& e = CONFIG.eths[i];
    if (!UstkPortActive(e) || e.ip_addr != ip) continue;
    if (e.ifindex < 0) return 0;
    rte_eth_link link{};
    if (rte_eth_link_get_nowait(static_cast<uint16_t>(e.ifindex), &link) != 0) return 0;
    return link.link_status;
  }
  return 0;
}

}  // namespace zelbo::tolm::network::ustk
