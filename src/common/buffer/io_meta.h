// IO meta record: the leading 28 bytes of a data block's 64-byte block meta.
//
// Layout (little-endian, no alignment required):
//   0  u8   op          kind of the logged operation
//   1  u8   reserved    never read or written here
//   2  u16  nremains    blocks of the same write that follow this one
//   4  u32  crc32       raw CRC-32C (from 0) of the 4096-byte data block
//   8  i64  lsn
//   16 i64  version
//   24 u32  lba         block number of the data block
// Bytes 28 to 31 of the block meta take part only in the validity test.
//
// Functions return 0, or -22 (-EINVAL) without writing any output.
#pragma once

#include <cstdint>

namespace zelbo::tolm::common {

class IOPiece;
class IOSlice;

constexpr uint32_t kIOMetaRecordSize = 28;

struct IOMeta {
  uint32_t op = 0;        // 8 bits on disk
  uint32_t nremains = 0;  // 16 bits on disk
  uint32_t lba = 0;
  uint32_t crc32 = 0;
  int64_t lsn = 0;
  int64_t version = 0;
};

int ReadIOMeta(const void* buf, uint32_t len, IOMeta* meta);
// Writes bytes 0 and 2 to 27; byte 1 is left as it was. op and nremains are
// cut to 8 and 16 bits.
int WriteIOMeta(const IOMeta& meta, void* buf, uint32_t len);

int ReadIOMetaCRC32(const void* buf, uint32_t len, uint32_t* crc);
int ReadIOMetaCRC32(const IOPiece& piece, uint32_t* crc);
// The record starts at byte `pos` of the slice (block i's meta: pos = i * 64).
int ReadIOMetaCRC32(const IOSlice& slice, uint64_t pos, uint32_t* crc);
int ReadIOMetaCRC32(const IOSlice& slice, uint32_t* crc);
int WriteIOMetaCRC32(uint32_t crc, void* buf, uint32_t len);

int ReadIOMetaLBA(const IOSlice& slice, uint64_t pos, uint32_t* lba);
int WriteIOMetaLBA(uint32_t lba, void* buf, uint32_t len);

// True when buf holds at least 32 bytes that are not blank; blank means bytes
// 0-3 and 8-31 are all zero (the CRC bytes are not examined).
bool IsIOMetaValid(const void* buf, uint32_t len);

}  // namespace zelbo::tolm::common
