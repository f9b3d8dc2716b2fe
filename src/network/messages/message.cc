#include "network/messages/message.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "common/error.h"
#include "tolm_log/fatal_assert.h"

namespace zelbo::tolm::network {

void Message::SetHeaderError(int err) {
  TOLM_ASSERT_FATAL(err >= 0 && err <= UINT8_MAX);
  ret = static_cast<uint8_t>(err);
}

void Message::SetType(int type) {
  TOLM_ASSERT_FATAL(type >= 0 && type <= UINT8_MAX);
  this->type = static_cast<uint8_t>(type);
}

void Message::SetPriority(int pri) {
  TOLM_ASSERT_FATAL(pri >= 0 && pri <= UINT8_MAX);
  priority = static_cast<uint8_t>(pri);
}

void Message::SetLocalSubQueue(int sub) {
  TOLM_ASSERT_FATAL(sub >= 0 && sub <= UINT8_MAX);
  subqueue = static_cast<uint8_t>(sub);
}

void Message::SetHeaderLength(uint32_t len) {
  TOLM_ASSERT_FATAL(len <= UINT8_MAX);
  header_len = static_cast<uint8_t>(len);
}

int CheckHeader(const iovec* head) {
  if (head == nullptr || head->iov_base == nullptr) {
    return -error::kErrorNetworkInvalidHeader;
  }
  if (head->iov_len < kMessageHeaderLen) {
    return -error::kErrorNetworkHeaderTooShort;
  }
  // The buffer may sit at any address: read the fields by copy.
  const auto* bytes = static_cast<const uint8_t*>(head->iov_base);
  uint16_t magic = 0;
  uint16_t version = 0;
  std::memcpy(&magic, bytes + offsetof(Message, magic), sizeof(magic));
  std::memcpy(&version, bytes + offsetof(Message, version), sizeof(version));
  const uint8_t type = bytes[offsetof(Message, type)];
  if (magic != kMessageMagic) {
    return -error::kErrorNetworkHeaderMagic;
  }
  if (version == 0) {
    return -error::kErrorNetworkHeaderVersion;
  }
  if (type < kMinMessageType || type > kMaxMessageType) {
    return -error::kErrorNetworkHeaderType;
  }
  return 0;
}

std::ostream& operator<<(std::ostream& os, const Message& msg) {
  // Copies: packed fields cannot bind to the stream's references.
  const unsigned magic = msg.magic;
  const unsigned long long seq = msg.seq;
  const unsigned version = msg.version;
  const unsigned data_len = msg.data_len;
  const unsigned head_crc = msg.head_crc;
  const unsigned data_crc = msg.data_crc;
  os << " HEAD: {magic: " << magic << ", seq: " << seq << ", version: " << version
     << ", ret: " << static_cast<unsigned>(msg.ret) << ", type: " << static_cast<unsigned>(msg.type)
     << ", priority: " << static_cast<unsigned>(msg.priority) << ", role: " << static_cast<unsigned>(msg.role)
     << ", subqueue: " << static_cast<unsigned>(msg.subqueue)
     << ", header len: " << static_cast<unsigned>(msg.header_len) << ", data len: " << data_len
     << ", head_crc: " << head_crc << ", data_crc: " << data_crc << "}";
  return os;
}

}  // namespace zelbo::tolm::network
