#include "network/ustk/ip/ip_out.h"

#include <netinet/in.h>
#include <rte_byteorder.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/ip/arp.h"
#include "network/ustk/ip/eth_out.h"
#include "network/ustk/ip/neighbour.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr uint16_t kIpDontFragment = 0x4000;
constexpr uint8_t kIpTtl = 64;

// The route table's answer: true with a port (a route naming none sends
// the lookup on to the kernel's routes).
bool StaticRoute(uint32_t daddr, uint32_t saddr, int* nif, uint32_t* gw) {
  for (int i = 0; i < CONFIG.routes; ++i) {
    const route_entry& r = CONFIG.rtable[i];
    if ((daddr & r.netmask) != r.masked) continue;
    if (saddr != 0 ? r.saddr != saddr : r.prefix <= 0) continue;
    if (r.nif < 0) return false;
    *nif = r.nif;
    *gw = r.gwaddr;
    return true;
  }
  return false;
}

void WriteIpv4Header(rte_ipv4_hdr* iph, uint8_t protocol, uint16_t ip_id, uint32_t saddr, uint32_t daddr,
                     uint16_t payload_len) {
  iph->version_ihl = 0x45;
  iph->type_of_service = 0;
  iph->total_length = rte_cpu_to_be_16(static_cast<uint16_t>(payload_len + kIpv4HeaderLen));
  iph->packet_id = rte_cpu_to_be_16(ip_id);
  iph->fragment_offset = rte_cpu_to_be_16(kIpDontFragment);
  iph->time_to_live = kIpTtl;
  iph->next_proto_id = protocol;
  iph->hdr_checksum = 0;
  iph->src_addr = saddr;
  iph->dst_addr = daddr;
}

// The port computes the header checksum when it offers to; else here.
void IpChecksum(ustk_manager* ustk, rte_ipv4_hdr* iph, int nif, int queue) {
  int cmd = 0;
  if (iph->next_proto_id == IPPROTO_ICMP) cmd = DEV_CTL_TX_IP_CSUM;
  if (iph->next_proto_id == IPPROTO_TCP) cmd = DEV_CTL_TX_IP_CSUM_SW;
  const io_module_ops* io = ustk->io_module;
  if (cmd != 0 && io->dev_ctl != nullptr && io->dev_ctl(ustk->thread_ctx, nif, queue, cmd, iph) == 0) return;
  iph->hdr_checksum = rte_ipv4_cksum(iph);
}

rte_ipv4_hdr* IpHeader(rte_mbuf* m) { return rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, kEthHeaderLen); }

}  // namespace

int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* nexthop) {
  *is_gateway = 0;
  int nif = -1;
  uint32_t gw = 0;
  if (StaticRoute(daddr, saddr, &nif, &gw)) {
    *nexthop = gw;
    *is_gateway = gw != 0;
    return nif;
  }
  find_outif_from_ip(daddr, saddr, &nif, &gw);
  if (nif < 0 && CONFIG.gateway != nullptr) {
    nif = CONFIG.gateway->nif;
    gw = CONFIG.gateway->gwaddr;
  }
  *nexthop = gw;
  *is_gateway = gw != 0;
  if (nif < 0) {
    const uint8_t* d = UstkAddrBytes(daddr);
    const uint8_t* s = UstkAddrBytes(saddr);
    USTK_LOG(kUstkLogNotice, "No route to %u.%u.%u.%u, from %u.%u.%u.%u\n", d[0], d[1], d[2], d[3], s[0], s[1], s[2],
             s[3]);
  }
  return nif;
}

rte_mbuf* IPOutputStandalone(ustk_manager* ustk, uint8_t protocol, uint16_t ip_id, uint32_t saddr, uint32_t daddr,
                             uint16_t payload_len, int queue) {
  uint8_t via_gw = 0;
  uint32_t gw = 0;
  const int nif = GetOutputInterface(daddr, saddr, &via_gw, &gw);
  if (nif < 0) return nullptr;
  const uint8_t* haddr = nullptr;
  if (GetDestinationHWaddr(daddr, via_gw, &haddr) != 0) {
    ++ustk->no_dmac;
    return nullptr;
  }
  rte_mbuf* m =
      EthernetOutput(ustk, kEtherTypeIpv4, nif, queue, haddr, static_cast<uint16_t>(payload_len + kIpv4HeaderLen));
  if (m == nullptr) return nullptr;
  rte_ipv4_hdr* iph = IpHeader(m);
  WriteIpv4Header(iph, protocol, ip_id, saddr, daddr, payload_len);
  IpChecksum(ustk, iph, nif, queue);
  return m;
}

rte_mbuf* IPOutput(ustk_manager* ustk, tcp_stream* stream, uint16_t tcp_len, uint32_t cur_ts) {
  stream_send_vars* sv = stream->send_vars;
  if (sv->nif_out < 0) {
    uint8_t via_gw = 0;
    uint32_t gw = 0;
    sv->nif_out = static_cast<int8_t>(GetOutputInterface(stream->daddr, stream->saddr, &via_gw, &gw));
    stream->gwaddr = gw;
    stream->via_gw = via_gw;
  }
  if (sv->d_haddr == nullptr) {
    const uint32_t next_hop = stream->via_gw ? stream->gwaddr : stream->daddr;
    if (GetDestinationHWaddr(next_hop, stream->via_gw, &sv->d_haddr) != 0) {
      ++ustk->no_dmac;
      RequestARP(ustk, next_hop, sv->nif_out, stream->tx_queue, cur_ts);
      return nullptr;
    }
  }
  rte_mbuf* m = EthernetOutput(ustk, kEtherTypeIpv4, sv->nif_out, stream->tx_queue, sv->d_haddr,
                               static_cast<uint16_t>(tcp_len + kIpv4HeaderLen));
  if (m == nullptr) return nullptr;
  rte_ipv4_hdr* iph = IpHeader(m);
  WriteIpv4Header(iph, IPPROTO_TCP, sv->ip_id++, stream->saddr, stream->daddr, tcp_len);
  IpChecksum(ustk, iph, sv->nif_out, stream->tx_queue);
  ++ustk->ipv4_out;
  return m;
}

}  // namespace zelbo::tolm::network::ustk
