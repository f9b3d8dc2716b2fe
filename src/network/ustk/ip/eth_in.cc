#include "network/ustk/ip/eth_in.h"

#include <netinet/in.h>
#include <rte_byteorder.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include "network/ustk/config.h"
#include "network/ustk/ip/arp.h"
#include "network/ustk/ip/eth_out.h"
#include "network/ustk/ip/icmp.h"
#include "network/ustk/ip/ip_out.h"
#include "network/ustk/tcp_engine_ops.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr uint16_t kIpMoreFragments = 0x2000;
constexpr uint16_t kIpOffsetMask = 0x1FFF;

bool HeaderChecksumOk(const rte_mbuf* pkt, const rte_ipv4_hdr* iph, uint32_t header_len) {
  switch (pkt->ol_flags & RTE_MBUF_F_RX_IP_CKSUM_MASK) {
    case RTE_MBUF_F_RX_IP_CKSUM_GOOD:
    case RTE_MBUF_F_RX_IP_CKSUM_NONE:  // verified by the port, field not updated
      return true;
    case RTE_MBUF_F_RX_IP_CKSUM_BAD:
      return false;
    default:
      return rte_raw_cksum(iph, header_len) == 0xFFFF;
  }
}

}  // namespace

void ProcessPacket(ustk_manager* ustk, int ifidx, uint32_t cur_ts, rte_mbuf* pkt) {
  const uint32_t len = rte_pktmbuf_data_len(pkt);
  if (len < kEthHeaderLen) return;
  ++ustk->eth_in;
  const auto* eth = rte_pktmbuf_mtod(pkt, const rte_ether_hdr*);
  switch (rte_be_to_cpu_16(eth->ether_type)) {
    case kEtherTypeIpv4:
      ProcessIPv4Packet(ustk, cur_ts, ifidx, pkt, len - kEthHeaderLen);
      break;
    case kEtherTypeArpFrame:
      ProcessARPPacket(ustk, cur_ts, ifidx, pkt);
      break;
    default:
      ++ustk->unknown_l3_pkts;
      break;
  }
}

void ProcessIPv4Packet(ustk_manager* ustk, uint32_t cur_ts, int ifidx, rte_mbuf* pkt, uint32_t len) {
  const auto* iph = rte_pktmbuf_mtod_offset(pkt, const rte_ipv4_hdr*, kEthHeaderLen);
  const uint32_t header_len = (iph->version_ihl & 0x0F) * 4u;
  if (len < kIpv4HeaderLen || (iph->version_ihl >> 4) != 4 || header_len <= 16 || header_len > len) {
    ++ustk->invalid_ipv4_hdr;
    return;
  }
  if (!HeaderChecksumOk(pkt, iph, header_len)) {
    ++ustk->invalid_ipv4_cksum;
    return;
  }
  const uint32_t total = rte_be_to_cpu_16(iph->total_length);
  if (total < header_len || total > len) {
    ++ustk->invalid_ipv4_hdr;
    return;
  }
  if ((rte_be_to_cpu_16(iph->fragment_offset) & (kIpMoreFragments | kIpOffsetMask)) != 0) {
    ++ustk->ipv4_frag_drop;
    return;
  }
  if (iph->dst_addr != CONFIG.eths[ifidx].ip_addr) return;
  ++ustk->ipv4_in;
  const auto payload = static_cast<uint16_t>(total - header_len);
  switch (iph->next_proto_id) {
    case IPPROTO_ICMP:
      ProcessICMPPacket(ustk, pkt, iph, payload);
      break;
    case IPPROTO_TCP:
      current_tcp_engine->process_tcp_packet(ustk, cur_ts, ifidx, pkt, iph, payload);
      break;
    default:
      ++ustk->unknown_l4_pkts;
      break;
  }
}

}  // namespace zelbo::tolm::network::ustk
