#include "network/ustk/ip/eth_out.h"

#include <rte_ether.h>
#include <rte_mbuf.h>

#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"

namespace zelbo::tolm::network::ustk {

namespace {

const eth_entry& PortOf(int ifindex) {
  if (ifindex < CONFIG.eth_nums && CONFIG.eths[ifindex].ifindex == ifindex) return CONFIG.eths[ifindex];
  for (int i = 0; i < CONFIG.eth_nums; ++i) {
    if (CONFIG.eths[i].ifindex == ifindex) return CONFIG.eths[i];
  }
  return CONFIG.eths[0];
}

}  // namespace

rte_mbuf* EthernetOutput(ustk_manager* ustk, uint16_t h_proto, int ifindex, int queue, const uint8_t* dst_haddr,
                         uint16_t payload_len) {
  if (ifindex < 0) {
    USTK_LOG(kUstkLogError, "No interface set!\n");
    return nullptr;
  }
  rte_mbuf* m =
      ustk->io_module->get_tx_buf(ustk->thread_ctx, ifindex, queue, static_cast<uint16_t>(payload_len + kEthHeaderLen));
  if (m == nullptr) {
    ++ustk->no_mbuf;
    return nullptr;
  }
  auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
  memcpy(eth->dst_addr.addr_bytes, dst_haddr, RTE_ETHER_ADDR_LEN);
  memcpy(eth->src_addr.addr_bytes, PortOf(ifindex).haddr, RTE_ETHER_ADDR_LEN);
  eth->ether_type = rte_cpu_to_be_16(h_proto);
  ++ustk->eth_out;
  return m;
}

}  // namespace zelbo::tolm::network::ustk
