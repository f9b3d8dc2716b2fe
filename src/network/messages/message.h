// The header that begins every data-path message: 44 packed little-endian
// bytes. Senders fill it in place in their head buffer; the setters store
// one byte each and stop the process on a value that does not fit.
#pragma once

#include <cstdint>

namespace zelbo::tolm::network {

constexpr uint16_t kMessageMagic = 0xB59E;

#pragma pack(push, 1)
struct Message {
  uint16_t magic = kMessageMagic;
  uint32_t head_crc = 0;
  uint32_t data_crc = 0;
  uint16_t version = 1;
  uint8_t ret = 0;
  uint8_t type = 0;
  uint8_t priority = 0;
  uint8_t role = 0;
  uint8_t subqueue = 0;  // the sender's own sub-queue, where the answer goes
  uint8_t header_len = 0;
  uint32_t data_len = 0;
  uint8_t reserved0[4] = {};
  uint64_t seq = 0;
  uint16_t process_time = 0;
  uint8_t reserved1[8] = {};

  // 0 to 255; anything else ends the process (SIGKILL).
  void SetPriority(int pri);
  void SetLocalSubQueue(int sub);
};
#pragma pack(pop)

static_assert(sizeof(Message) == 44, "the message header is 44 bytes");

}  // namespace zelbo::tolm::network
