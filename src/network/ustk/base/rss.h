// Software receive-side scaling: which receive queue the adapter steers a
// TCP connection to, so that a core can pick local ports whose packets come
// back to it. Every input is in host order.
#pragma once

#include <cstdint>

namespace zelbo::tolm::network::ustk {

// The 40-byte key programmed into the ports: 0x6D 0x5A twenty times. Being
// symmetric, swapping both addresses and both ports keeps the hash.
extern const uint8_t kUstkRssKey[40];

// Toeplitz hash of (saddr, daddr, sport, dport).
uint32_t UstkRssHash(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);

// (hash & 0x7F) % queues: a 128-entry redirection, so never above 127.
uint32_t GetRSSQueue(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t queues);
// ((hash * queues) >> 32, low 8 bits) % queues: adapters that map by multiplication.
uint32_t GetRSSQueueWYDPU(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t queues);
// (hash & mask) % queues for a hash the adapter computed.
uint32_t GetHwRSSQueue(uint32_t hash, uint32_t mask, uint32_t queues);

}  // namespace zelbo::tolm::network::ustk
