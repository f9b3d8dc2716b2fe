// Packet capture of the stack's traffic to pcap files.
#pragma once

namespace zelbo::tolm::network::ustk {

// At start-up; 0 or -1.
int init_pcap();
// Undoes init_pcap (a failed start-up, shut-down).
void fini_pcap();

}  // namespace zelbo::tolm::network::ustk
