#include "network/messages/message.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <type_traits>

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

namespace {

// Packed fields cannot bind to the stream's references: each goes through a
// copy, one-byte fields as numbers.
template <typename T>
auto Num(T v) {
  if constexpr (sizeof(T) == 1) {
    return static_cast<unsigned>(v);
  } else {
    return v;
  }
}

// A field list: "name: value", joined by ", ".
class Meta {
 public:
  explicit Meta(std::ostream& os) : os_(os) { os_ << " META: {"; }
  ~Meta() { os_ << "}"; }
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;

  template <typename T>
  Meta& Field(const char* name, T value) {
    Name(name);
    os_ << Num(value);
    return *this;
  }
  // Lower-case hexadecimal without a prefix; the stream goes back to
  // decimal.
  Meta& Hex(const char* name, uint8_t value) {
    Name(name);
    os_ << std::hex << static_cast<unsigned>(value) << std::dec;
    return *this;
  }
  // Two upper-case hexadecimal digits; the stream's settings are kept.
  Meta& Hex2(const char* name, uint8_t value) {
    Name(name);
    const std::ios_base::fmtflags flags = os_.flags();
    const char fill = os_.fill();
    os_ << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << static_cast<unsigned>(value);
    os_.flags(flags);
    os_.fill(fill);
    return *this;
  }

 private:
  void Name(const char* name) {
    if (!first_) os_ << ", ";
    first_ = false;
    os_ << name << ": ";
  }

  std::ostream& os_;
  bool first_ = true;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const RegionWriteRequest& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("local_sub_queue", m.local_sub_queue)
      .Field("slot_sn", int32_t{m.slot_sn})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("length", int32_t{m.length})
      .Field("region_version", int64_t{m.region_version})
      .Field("view_version", int64_t{m.view_version});
  return os;
}

std::ostream& operator<<(std::ostream& os, const RegionReadRequest& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("local_sub_queue", m.local_sub_queue)
      .Field("slot_sn", int32_t{m.slot_sn})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("length", int32_t{m.length})
      .Field("region_version", int64_t{m.region_version})
      .Field("view_version", int64_t{m.view_version})
      .Hex("flags", m.flags);
  return os;
}

std::ostream& operator<<(std::ostream& os, const CloneRegionWriteRequest& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("local_sub_queue", m.subqueue)
      .Field("slot_sn", int32_t{m.slot_sn})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("length", int32_t{m.length})
      .Field("region_version", int64_t{m.region_version})
      .Field("view_version", int64_t{m.view_version})
      .Field("parent_head", int16_t{m.parent_head})
      .Field("parent_tail", int16_t{m.parent_tail});
  return os;
}

std::ostream& operator<<(std::ostream& os, const RegionDirectReadRequest& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("slot_sn", int32_t{m.slot_sn})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("length", int32_t{m.length})
      .Field("region_version", int64_t{m.region_version})
      .Field("view_version", int64_t{m.view_version})
      .Hex("flags", m.flags);
  return os;
}

std::ostream& operator<<(std::ostream& os, const RegionDiscardRequest& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("local_sub_queue", m.subqueue)
      .Field("slot_sn", int32_t{m.slot_sn})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("length", uint32_t{m.length})
      .Field("region_version", int64_t{m.region_version});
  return os;
}

std::ostream& operator<<(std::ostream& os, const RegionWriteReply& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("result_code", int32_t{m.result_code})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("written", int32_t{m.written})
      .Field("region_version", int64_t{m.region_version})
      .Field("view_version", int64_t{m.view_version});
  return os;
}

std::ostream& operator<<(std::ostream& os, const CloneRegionWriteReply& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("result_code", int32_t{m.result_code})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("written", int32_t{m.written})
      .Field("region_version", int64_t{m.region_version})
      .Field("view_version", int64_t{m.view_version})
      .Hex2("sparse_bitmap", m.sparse_bitmap);
  return os;
}

std::ostream& operator<<(std::ostream& os, const RegionReadReply& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("result_code", int32_t{m.result_code})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("read_length", int32_t{m.read_length})
      .Field("region_version", int64_t{m.region_version})
      .Field("view_version", int64_t{m.view_version});
  return os;
}

std::ostream& operator<<(std::ostream& os, const RegionDiscardResponse& m) {
  os << static_cast<const Message&>(m);
  Meta(os)
      .Field("result_code", int32_t{m.result_code})
      .Field("region_sn", int64_t{m.region_sn})
      .Field("offset", int64_t{m.offset})
      .Field("discarded_len", int32_t{m.discarded_len})
      .Field("region_version", int64_t{m.region_version});
  return os;
}

namespace {

// Little-endian stores and loads at a byte position of a message.
template <typename T>
void StoreLE(uint8_t* out, size_t pos, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T LoadLE(const uint8_t* in, size_t pos) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(in[pos + i]) << (8 * i);
  return static_cast<T>(v);
}

void EncodeHeader(const Message& m, uint8_t* out) {
  StoreLE<uint16_t>(out, 0, m.magic);
  StoreLE<uint32_t>(out, 2, m.head_crc);
  StoreLE<uint32_t>(out, 6, m.data_crc);
  StoreLE<uint16_t>(out, 10, m.version);
  out[12] = m.ret;
  out[13] = m.type;
  out[14] = m.priority;
  out[15] = m.role;
  out[16] = m.subqueue;
  out[17] = m.header_len;
  StoreLE<uint32_t>(out, 18, m.data_len);
  StoreLE<uint32_t>(out, 22, m.extra_len);
  StoreLE<uint64_t>(out, 26, m.seq);
  StoreLE<uint16_t>(out, 34, m.process_time);
  std::memcpy(out + 36, m.reserved, sizeof(m.reserved));
}

void DecodeHeader(const uint8_t* in, Message* m) {
  m->magic = LoadLE<uint16_t>(in, 0);
  m->head_crc = LoadLE<uint32_t>(in, 2);
  m->data_crc = LoadLE<uint32_t>(in, 6);
  m->version = LoadLE<uint16_t>(in, 10);
  m->ret = in[12];
  m->type = in[13];
  m->priority = in[14];
  m->role = in[15];
  m->subqueue = in[16];
  m->header_len = in[17];
  m->data_len = LoadLE<uint32_t>(in, 18);
  m->extra_len = LoadLE<uint32_t>(in, 22);
  m->seq = LoadLE<uint64_t>(in, 26);
  m->process_time = LoadLE<uint16_t>(in, 34);
  std::memcpy(m->reserved, in + 36, sizeof(m->reserved));
}

}  // namespace

void ChunkIORequest::EncodeTo(uint8_t* out) const {
  EncodeHeader(*this, out);
  StoreLE<uint32_t>(out, 44, op_type_);
  StoreLE<uint64_t>(out, 48, chunk_id_);
  StoreLE<uint32_t>(out, 56, disk_id_);
  StoreLE<uint32_t>(out, 60, offset_);
  StoreLE<uint32_t>(out, 64, data_length_);
  StoreLE<uint32_t>(out, 68, meta_length_);
  StoreLE<uint64_t>(out, 72, reserved_);
  StoreLE<uint32_t>(out, 80, has_lc_);
  StoreLE<uint32_t>(out, 84, chunk_size_);
  StoreLE<uint32_t>(out, 88, shard_idx_);
  StoreLE<uint64_t>(out, 92, shard_ver_);
  StoreLE<uint32_t>(out, 100, has_tx_);
  StoreLE<uint32_t>(out, 104, tx_chunk_offset_);
  StoreLE<uint32_t>(out, 108, tx_length_);
  StoreLE<uint32_t>(out, 112, is_decode_in_ec_);
  StoreLE<uint64_t>(out, 116, io_flag_);
}

bool ChunkIORequest::DecodeFrom(const void* in, size_t len) {
  if (in == nullptr || len != sizeof(ChunkIORequest)) return false;
  const auto* b = static_cast<const uint8_t*>(in);
  DecodeHeader(b, this);
  op_type_ = LoadLE<uint32_t>(b, 44);
  chunk_id_ = LoadLE<uint64_t>(b, 48);
  disk_id_ = LoadLE<uint32_t>(b, 56);
  offset_ = LoadLE<uint32_t>(b, 60);
  data_length_ = LoadLE<uint32_t>(b, 64);
  meta_length_ = LoadLE<uint32_t>(b, 68);
  reserved_ = LoadLE<uint64_t>(b, 72);
  has_lc_ = LoadLE<uint32_t>(b, 80);
  chunk_size_ = LoadLE<uint32_t>(b, 84);
  shard_idx_ = LoadLE<uint32_t>(b, 88);
  shard_ver_ = LoadLE<uint64_t>(b, 92);
  has_tx_ = LoadLE<uint32_t>(b, 100);
  tx_chunk_offset_ = LoadLE<uint32_t>(b, 104);
  tx_length_ = LoadLE<uint32_t>(b, 108);
  is_decode_in_ec_ = LoadLE<uint32_t>(b, 112);
  io_flag_ = LoadLE<uint64_t>(b, 116);
  return true;
}

void ChunkIOReply::EncodeTo(uint8_t* out) const {
  EncodeHeader(*this, out);
  StoreLE<uint32_t>(out, 44, reserved_);
  StoreLE<int32_t>(out, 48, r_);
  StoreLE<uint32_t>(out, 52, data_length_);
  StoreLE<uint32_t>(out, 56, meta_length_);
  StoreLE<uint64_t>(out, 60, cdmap_ver_);
  StoreLE<uint32_t>(out, 68, chunk_size_);
  StoreLE<uint32_t>(out, 72, shard_idx_);
  StoreLE<uint32_t>(out, 76, ex_length_);
}

bool ChunkIOReply::DecodeFrom(const void* in, size_t len) {
  if (in == nullptr || len != sizeof(ChunkIOReply)) return false;
  const auto* b = static_cast<const uint8_t*>(in);
  DecodeHeader(b, this);
  reserved_ = LoadLE<uint32_t>(b, 44);
  r_ = LoadLE<int32_t>(b, 48);
  data_length_ = LoadLE<uint32_t>(b, 52);
  meta_length_ = LoadLE<uint32_t>(b, 56);
  cdmap_ver_ = LoadLE<uint64_t>(b, 60);
  chunk_size_ = LoadLE<uint32_t>(b, 68);
  shard_idx_ = LoadLE<uint32_t>(b, 72);
  ex_length_ = LoadLE<uint32_t>(b, 76);
  return true;
}

}  // namespace zelbo::tolm::network
