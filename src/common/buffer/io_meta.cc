/*
 * Moves the meta record between raw bytes and IOMeta, field by field at fixed offsets. The buffer
 * forms check the length before they touch memory; the slice forms go by the byte count that
 * IOSlice::copy_to returns, since a field may lie across several pieces. Nothing is kept between
 * calls.
 */
#include "common/buffer/io_meta.h"

#include <cerrno>
#include <cstring>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::common {

namespace {

constexpr uint32_t kCrcOffset = 4;
constexpr uint32_t kLbaOffset = 24;
constexpr uint32_t kValidityBytes = 32;

template <typename T>
T Load(const unsigned char* p) {
  // Going through memcpy lets p have any alignment, which a read through a T pointer would not.
  T v;
  std::memcpy(&v, p, sizeof(v));  // x86-64 is little-endian
  return v;
}

template <typename T>
void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof(v));
}

}  // namespace

int ReadIOMeta(const void* buf, uint32_t len, IOMeta* meta) {
  if (buf == nullptr || meta == nullptr || len < kIOMetaRecordSize) return -EINVAL;
  const auto* p = static_cast<const unsigned char*>(buf);
  meta->op = p[0];
  meta->nremains = Load<uint16_t>(p + 2);
  meta->crc32 = Load<uint32_t>(p + kCrcOffset);
  meta->lsn = Load<int64_t>(p + 8);
  meta->version = Load<int64_t>(p + 16);
  meta->lba = Load<uint32_t>(p + kLbaOffset);
  return 0;
}

int WriteIOMeta(const IOMeta& meta, void* buf, uint32_t len) {
  if (buf == nullptr || len < kIOMetaRecordSize) return -EINVAL;
  auto* p = static_cast<unsigned char*>(buf);
  p[0] = static_cast<unsigned char>(meta.op);
  // Store takes its width from the argument's type, so the cast keeps this write to bytes 2 and 3;
  // a 32-bit value would run on into the CRC.
  Store(p + 2, static_cast<uint16_t>(meta.nremains));
  Store(p + kCrcOffset, meta.crc32);
  Store(p + 8, meta.lsn);
  Store(p + 16, meta.version);
  Store(p + kLbaOffset, meta.lba);
  return 0;
}

int ReadIOMetaCRC32(const void* buf, uint32_t len, uint32_t* crc) {
  // The CRC ends at byte 8, so a buffer shorter than a whole record still serves.
  if (buf == nullptr || crc == nullptr || len < kCrcOffset + 4) return -EINVAL;
  *crc = Load<uint32_t>(static_cast<const unsigned char*>(buf) + kCrcOffset);
  return 0;
}

int ReadIOMetaCRC32(const IOPiece& piece, uint32_t* crc) {
  // Lengths beyond 32 bits are long enough.
  const uint32_t len = piece.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(piece.size());
  return ReadIOMetaCRC32(piece.data(), len, crc);
}

int ReadIOMetaCRC32(const IOSlice& slice, uint64_t pos, uint32_t* crc) {
  if (crc == nullptr) return -EINVAL;
  // A local takes the copy first, so a field cut off by the end of the slice leaves *crc as it
  // was. With pos 64 the CRC comes from bytes 68 to 71.
  uint32_t v;
  if (slice.copy_to(&v, sizeof(v), pos + kCrcOffset) != sizeof(v)) return -EINVAL;
  *crc = v;
  return 0;
}

int ReadIOMetaCRC32(const IOSlice& slice, uint32_t* crc) { return ReadIOMetaCRC32(slice, 0, crc); }

int WriteIOMetaCRC32(uint32_t crc, void* buf, uint32_t len) {
  if (buf == nullptr || len < kCrcOffset + 4) return -EINVAL;
  Store(static_cast<unsigned char*>(buf) + kCrcOffset, crc);
  return 0;
}

int ReadIOMetaLBA(const IOSlice& slice, uint64_t pos, uint32_t* lba) {
  if (lba == nullptr) return -EINVAL;
  uint32_t v;
  if (slice.copy_to(&v, sizeof(v), pos + kLbaOffset) != sizeof(v)) return -EINVAL;
  *lba = v;
  return 0;
}

int WriteIOMetaLBA(uint32_t lba, void* buf, uint32_t len) {
  if (buf == nullptr || len < kIOMetaRecordSize) return -EINVAL;
  Store(static_cast<unsigned char*>(buf) + kLbaOffset, lba);
  return 0;
}

bool IsIOMetaValid(const void* buf, uint32_t len) {
  if (buf == nullptr || len < kValidityBytes) return false;
  const auto* p = static_cast<const unsigned char*>(buf);
  for (uint32_t i = 0; i < kValidityBytes; ++i) {
    // A block with nothing but its CRC filled in still counts as blank.
    if (i >= kCrcOffset && i < kCrcOffset + 4) continue;
    if (p[i] != 0) return true;
  }
  return false;
}

}  // namespace zelbo::tolm::common
