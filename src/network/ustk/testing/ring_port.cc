#include "network/ustk/testing/ring_port.h"

#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_ring.h>

#include <vector>

namespace zelbo::tolm::network::ustk::test {

int AddRingPort(const std::string& name, unsigned queues, uint8_t mac_last_byte, unsigned ring_size) {
  std::vector<rte_ring*> rings;
  for (unsigned q = 0; q < queues; ++q) {
    const std::string ring_name = name + "_r" + std::to_string(q);
    rte_ring* ring = rte_ring_create(ring_name.c_str(), ring_size, SOCKET_ID_ANY, RING_F_SP_ENQ | RING_F_SC_DEQ);
    if (ring == nullptr) return -1;
    rings.push_back(ring);
  }
  const int port = rte_eth_from_rings(name.c_str(), rings.data(), queues, rings.data(), queues, SOCKET_ID_ANY);
  if (port < 0 || mac_last_byte == 0) return port;
  return SetRingMac(port, mac_last_byte) ? port : -1;
}

bool SetRingMac(int port, uint8_t mac_last_byte) {
  // Ring devices have no default-address setting; their one address slot
  // is free while it reads all zeros.
  rte_ether_addr mac = {{0x02, 0, 0, 0, 0, mac_last_byte}};
  if (rte_eth_dev_mac_addr_add(static_cast<uint16_t>(port), &mac, 0) != 0) return false;
  rte_ether_addr got{};
  return rte_eth_macaddr_get(static_cast<uint16_t>(port), &got) == 0 && rte_is_same_ether_addr(&got, &mac);
}

}  // namespace zelbo::tolm::network::ustk::test
