#include "network/ustk/ip/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rte_byteorder.h>
#include <rte_icmp.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/base/rss.h"
#include "network/ustk/config.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/ip/eth_out.h"
#include "network/ustk/ip/ip_out.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr uint16_t kIcmpHeaderLen = 8;

// One's-complement sum over `len` bytes, inverted: 0 over a message whose
// checksum field holds its checksum.
uint16_t IcmpChecksum(const void* data, uint16_t len) { return static_cast<uint16_t>(~rte_raw_cksum(data, len)); }

// Writes the echo message behind the IPv4 header of `m` and records `queue`.
void WriteEcho(rte_mbuf* m, int queue, uint8_t type, uint16_t id_be, uint16_t seq_be, const uint8_t* data,
               uint16_t data_len) {
  *ustk_mbuf_queue(m) = static_cast<uint32_t>(queue);
  auto* icmph = rte_pktmbuf_mtod_offset(m, rte_icmp_hdr*, kEthHeaderLen + kIpv4HeaderLen);
  icmph->icmp_type = type;
  icmph->icmp_code = 0;
  icmph->icmp_cksum = 0;
  icmph->icmp_ident = id_be;
  icmph->icmp_seq_nb = seq_be;
  memcpy(icmph + 1, data, data_len);
  icmph->icmp_cksum = IcmpChecksum(icmph, static_cast<uint16_t>(kIcmpHeaderLen + data_len));
}

}  // namespace

int ProcessICMPPacket(ustk_manager* ustk, rte_mbuf* pkt, const rte_ipv4_hdr* iph, uint16_t ip_len) {
  if (!UstkIsLocalAddress(iph->dst_addr) || ip_len < kIcmpHeaderLen) return 1;
  const auto* icmph =
      reinterpret_cast<const rte_icmp_hdr*>(reinterpret_cast<const uint8_t*>(iph) + (iph->version_ihl & 0x0F) * 4);
  switch (icmph->icmp_type) {
    case kIcmpEchoRequest: {
      const int queue = ustk_hash_queue(ustk->thread_ctx, pkt->hash.rss);
      if (IcmpChecksum(icmph, ip_len) != 0) return 1;
      rte_mbuf* m = IPOutputStandalone(ustk, IPPROTO_ICMP, 0, iph->dst_addr, iph->src_addr, ip_len, queue);
      if (m == nullptr) return 1;
      WriteEcho(m, queue, kIcmpEchoReply, icmph->icmp_ident, icmph->icmp_seq_nb,
                reinterpret_cast<const uint8_t*>(icmph + 1), static_cast<uint16_t>(ip_len - kIcmpHeaderLen));
      break;
    }
    case kIcmpUnreachable:
      USTK_LOG(kUstkLogError, "[INFO] ICMP Destination Unreachable message received\n");
      break;
    case kIcmpTimeExceeded:
      USTK_LOG(kUstkLogError, "[INFO] ICMP Time Exceeded message received\n");
      break;
    default:
      USTK_LOG(kUstkLogError, "[INFO] Unsupported ICMP message type %x received\n",
               static_cast<unsigned>(icmph->icmp_type));
      break;
  }
  return 1;
}

void RequestICMP(ustk_manager* ustk, uint32_t saddr, uint32_t daddr, uint16_t icmp_id, uint16_t icmp_seq,
                 const uint8_t* data, uint16_t len) {
  const uint32_t hs = ntohl(saddr);
  const uint32_t hd = ntohl(daddr);
  int queue = 0;
  if (CONFIG.s_hash) {
    queue = static_cast<int>(GetRSSQueue(hs, hd, 0, 0, static_cast<uint32_t>(CONFIG.hwq_num)));
  } else if (CONFIG.vorun_hash) {
    queue = static_cast<int>(GetRSSQueueWYDPU(hs, hd, 0, 0, static_cast<uint32_t>(CONFIG.hwq_num)));
  } else if (ustk->thread_ctx->queue_cnt != 0) {
    queue = ustk->thread_ctx->queues[GetRSSQueue(hs, hd, 0, 0, ustk->thread_ctx->queue_cnt)];
  }
  rte_mbuf* m =
      IPOutputStandalone(ustk, IPPROTO_ICMP, 0, saddr, daddr, static_cast<uint16_t>(len + kIcmpHeaderLen), queue);
  if (m == nullptr) return;
  WriteEcho(m, queue, kIcmpEchoRequest, rte_cpu_to_be_16(icmp_id), rte_cpu_to_be_16(icmp_seq), data, len);
}

void DumpICMPPacket(const rte_icmp_hdr* icmph, uint32_t saddr, uint32_t daddr) {
  const auto* s = reinterpret_cast<const uint8_t*>(&saddr);
  const auto* d = reinterpret_cast<const uint8_t*>(&daddr);
  USTK_LOG(kUstkLogNotice, "ICMP header: \n");
  USTK_LOG(kUstkLogNotice, "Type: %d, Code: %d, ID: %d, Sequence: %d\n", icmph->icmp_type, icmph->icmp_code,
           rte_be_to_cpu_16(icmph->icmp_ident), rte_be_to_cpu_16(icmph->icmp_seq_nb));
  USTK_LOG(kUstkLogNotice, "Sender IP: %u.%u.%u.%u\n", s[0], s[1], s[2], s[3]);
  USTK_LOG(kUstkLogNotice, "Target IP: %u.%u.%u.%u\n", d[0], d[1], d[2], d[3]);
}

}  // namespace zelbo::tolm::network::ustk
