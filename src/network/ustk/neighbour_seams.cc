// Hooks into the ARP module. Until it exists they only keep the static ARP
// table's storage, which the configuration fills.
#include <cstdlib>

#include "network/ustk/config.h"

namespace zelbo::tolm::network::ustk {

void rpc_stub_init() {}

void InitARPTable() {
  free(CONFIG.arp_table);
  CONFIG.arp_table = static_cast<arp_entry*>(calloc(kUstkMaxArpEntries, sizeof(arp_entry)));
  CONFIG.arp_gateway = nullptr;
  CONFIG.arp_entries = 0;
}

void DestoryARPTable() {
  free(CONFIG.arp_table);
  CONFIG.arp_table = nullptr;
  CONFIG.arp_gateway = nullptr;
  CONFIG.arp_entries = 0;
}

}  // namespace zelbo::tolm::network::ustk
