// Ports over in-process rings: a net_ring device with `queues` receive and
// transmit queues, for the port set-up on a machine without adapters.
#pragma once

#include <cstdint>
#include <string>

namespace zelbo::tolm::network::ustk::test {

// The new port's id, or -1. A non-zero `mac_last_byte` gives the port the
// MAC 02:00:00:00:00:<byte>; 0 leaves the ring device's all-zero one. Each
// queue sends into the ring it receives from ("<name>_r<queue>", holding
// ring_size - 1 packets).
int AddRingPort(const std::string& name, unsigned queues, uint8_t mac_last_byte, unsigned ring_size = 1024);

// Gives a ring port the MAC 02:00:00:00:00:<mac_last_byte>; false on failure.
bool SetRingMac(int port, uint8_t mac_last_byte);

}  // namespace zelbo::tolm::network::ustk::test
