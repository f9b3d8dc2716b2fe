// Records shared by the log front end, the appender and the replay: the op
// record, the region tag, the IO block meta and the append completion.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

namespace zelbo::tolm::kv::qn::wal {

static_assert(std::endian::native == std::endian::little, "block metas are stored little-endian");

// Data block size of a log chunk; every block carries one 64-byte meta.
inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kBlockMetaSize = 64;

// Op kinds. kOpNone is never valid; the kind is stored in byte 0 of every
// IO block meta of the op.
inline constexpr int32_t kOpNone = 0;
inline constexpr int32_t kIOWrite = 1;
inline constexpr int32_t kIODiscard = 2;

// Op flags, stored in byte 1 of every IO block meta of the op (readers
// before them ignore the byte, which was always 0).
// kOpFlagCopy: a block of a version copy. Its entry reaches the index only
// with the copy's batch write, never from the log: replay leaves the record
// alone, stored batch or not, and the region's version with it.
inline constexpr uint8_t kOpFlagCopy = 0x01;

// One log record request. Lives in the caller's storage while it is
// appended, is copied into the appender's queue and handed back by
// reference to the completion.
struct Op {
  int32_t cookie = 0;  // request priority; carried, never logged
  int32_t op = kOpNone;
  int64_t version = 0;
  uint8_t flags = 0;   // kOpFlag*; write ops only
  uint32_t lba = 0;    // first region block
  uint32_t count = 0;  // blocks covered
  int64_t lsn = 0;     // assigned by the log
  // Set by the appender when the append succeeds: block index within the
  // chunk where the data starts, and the data bytes appended.
  uint32_t chunk_lba = 0;
  uint32_t length = 0;
  // common::PerfClock nanoseconds when the op entered the log; 0 when not
  // stamped (such an op never times out).
  int64_t start_ns = 0;
};

// The region's tag, written into every chunk header: the region serial
// number, 8 bytes.
struct WALTagMeta {
  int64_t region_sn = 0;
};
static_assert(sizeof(WALTagMeta) == 8);

// Completion of an append: (result, chunk id, op). Result 0 with the chunk
// the data landed in, or a negative code with chunk 0.
using AppendDone = std::function<void(int, uint64_t, const Op&)>;

namespace blockmeta {

// Fixed-offset access to a 64-byte on-disk meta. Fields are copied in and
// out byte-wise, so a meta may sit at any address (they are cut from slices)
// and the 8-byte tag of a header at offset 20 needs no alignment.
class RawMeta {
 public:
  const unsigned char* bytes() const { return bytes_; }
  unsigned char* bytes() { return bytes_; }

 protected:
  template <typename T>
  T Get(uint32_t offset) const {
    T v;
    std::memcpy(&v, bytes_ + offset, sizeof(T));
    return v;
  }
  template <typename T>
  void Set(uint32_t offset, T v) {
    std::memcpy(bytes_ + offset, &v, sizeof(T));
  }

  unsigned char bytes_[kBlockMetaSize] = {};
};

// The meta of one data block of a logged op. Write form: one per block, lba
// = first LBA + block index. Discard form: one zero block whose meta also
// holds lba_end = first LBA + block count.
//   0 u8 op | 1 u8 flags | 2 u16 nremains | 4 u32 crc32 | 8 i64 lsn
//   16 i64 version | 24 u32 lba | 28 u32 lba_end | 32..63 zero
class IOBlockMeta : public RawMeta {
 public:
  uint8_t op() const { return Get<uint8_t>(0); }
  uint8_t flags() const { return Get<uint8_t>(1); }
  // Blocks of the same op after this one.
  uint16_t nremains() const { return Get<uint16_t>(2); }
  // Raw CRC-32C (seed 0, no inversion) of the block; 0 is never compared.
  uint32_t crc32() const { return Get<uint32_t>(4); }
  int64_t lsn() const { return Get<int64_t>(8); }
  int64_t version() const { return Get<int64_t>(16); }
  uint32_t lba() const { return Get<uint32_t>(24); }
  uint32_t lba_end() const { return Get<uint32_t>(28); }

  void set_op(uint8_t v) { Set(0, v); }
  void set_flags(uint8_t v) { Set(1, v); }
  void set_nremains(uint16_t v) { Set(2, v); }
  void set_crc32(uint32_t v) { Set(4, v); }
  void set_lsn(int64_t v) { Set(8, v); }
  void set_version(int64_t v) { Set(16, v); }
  void set_lba(uint32_t v) { Set(24, v); }
  void set_lba_end(uint32_t v) { Set(28, v); }
};
static_assert(sizeof(IOBlockMeta) == kBlockMetaSize);
static_assert(alignof(IOBlockMeta) == 1);

}  // namespace blockmeta
}  // namespace zelbo::tolm::kv::qn::wal
