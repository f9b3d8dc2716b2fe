// Packet capture's tap on the packet I/O. A no-op until capture sessions
// exist.
#include <cstdint>

#include "network/ustk/io_module.h"
#include "network/ustk/pkt_capture.h"

namespace zelbo::tolm::network::ustk {

int init_pcap() { return 0; }
void fini_pcap() {}
void capture_pkt(uint16_t, uint16_t, rte_mbuf**, uint16_t, int) {}

}  // namespace zelbo::tolm::network::ustk
