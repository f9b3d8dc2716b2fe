/*
 * Computes the Toeplitz hash of a TCP connection in software and maps it to a receive queue.
 * Window() prepares one 32-bit slice of the key for each of the 96 input bits; UstkRssHash XORs
 * together the slices whose input bit is set. The queue functions differ only in how they reduce a
 * hash, and each needs a non-zero queue count.
 */
#include "network/ustk/base/rss.h"

#include <array>

namespace zelbo::tolm::network::ustk {

const uint8_t kUstkRssKey[40] = {0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
                                 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
                                 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A};

namespace {

// One word per input bit: two 32-bit addresses and two 16-bit ports.
constexpr int kRssWindowWords = 96;

// Bits count from the most significant of byte 0, so k = 8 is the top bit of byte 1.
int KeyBit(int k) { return (kUstkRssKey[k / 8] >> (7 - k % 8)) & 1; }

// Word k holds the 32 key bits starting at key bit k. Built once, before
// any core asks (a function-local static is initialised exactly once).
const std::array<uint32_t, kRssWindowWords>& Window() {
  static const std::array<uint32_t, kRssWindowWords> window = [] {
    std::array<uint32_t, kRssWindowWords> w{};
    uint32_t word = 0;
    for (int k = 0; k < 32; ++k) word = (word << 1) | static_cast<uint32_t>(KeyBit(k));
    for (int k = 0; k < kRssWindowWords; ++k) {
      w[k] = word;
      // Slides the slice by one bit. The last read is bit 127, in byte 15, well inside the 40-byte
      // key.
      word = (word << 1) | static_cast<uint32_t>(KeyBit(k + 32));
    }
    return w;
  }();
  return window;
}

void HashBits(uint32_t value, int bits, int first, const std::array<uint32_t, kRssWindowWords>& window,
              uint32_t& result) {
  for (int i = 0; i < bits; ++i) {
    // Takes the value from its highest bit down. For sport, first is 64, so its top bit selects
    // window[64] and its lowest window[79].
    if ((value >> (bits - 1 - i)) & 1u) result ^= window[first + i];
  }
}

}  // namespace

uint32_t UstkRssHash(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
  const auto& window = Window();
  uint32_t result = 0;
  HashBits(saddr, 32, 0, window, result);
  HashBits(daddr, 32, 32, window, result);
  HashBits(sport, 16, 64, window, result);
  HashBits(dport, 16, 80, window, result);
  return result;
}

uint32_t GetRSSQueue(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t queues) {
  // Hash 0xC78DC78D keeps 0x0D, which is 13, and with 4 queues gives queue 1.
  return (UstkRssHash(saddr, daddr, sport, dport) & 0x7Fu) % queues;
}

uint32_t GetRSSQueueWYDPU(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, uint32_t queues) {
  // The product needs 64 bits. Its upper half is already below queues, so up to 256 queues the
  // mask and the remainder change nothing.
  const uint64_t product = static_cast<uint64_t>(UstkRssHash(saddr, daddr, sport, dport)) * queues;
  return static_cast<uint32_t>((product >> 32) & 0xFFu) % queues;
}

uint32_t GetHwRSSQueue(uint32_t hash, uint32_t mask, uint32_t queues) { return (hash & mask) % queues; }

}  // namespace zelbo::tolm::network::ustk
