// Header block metas of a log chunk and the checks that replay runs on every
// block it reads back.
//
// A log chunk starts with one stripe of zero data whose blocks carry header
// metas (region tag, the LSN the appender had completed when it started the
// chunk); every later block belongs to an op and carries an IO block meta
// (types.h). The checks change nothing: each failure logs one line to
// slot_logger (rate-limited per call site) and returns its code.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::common {
class IOSlice;
}

namespace zelbo::tolm::kv::qn::wal {

namespace blockmeta {

inline constexpr uint8_t kHeaderFlag = 0xAA;
inline constexpr int32_t kHeaderVersion = 1;
// IO block op codes a reader accepts; 0xAA and above mark headers or junk.
inline constexpr uint8_t kMaxIOBlockOp = 169;

// The meta of a chunk header block.
//   0 u8 flag 0xAA | 1 zero | 2 u16 nremains | 4 u32 crc32 | 8 i64 last_lsn
//   16 i32 header_version | 20 8 bytes region tag | 28..63 zero
class HeaderBlockMeta : public RawMeta {
 public:
  uint8_t flag() const { return Get<uint8_t>(0); }
  // Header blocks after this one.
  uint16_t nremains() const { return Get<uint16_t>(2); }
  uint32_t crc32() const { return Get<uint32_t>(4); }
  int64_t last_lsn() const { return Get<int64_t>(8); }
  int32_t header_version() const { return Get<int32_t>(16); }
  int64_t region_sn() const { return Get<int64_t>(kTagOffset); }
  bool SameTag(const WALTagMeta& tag) const;

  void set_flag(uint8_t v) { Set(0, v); }
  void set_nremains(uint16_t v) { Set(2, v); }
  void set_crc32(uint32_t v) { Set(4, v); }
  void set_last_lsn(int64_t v) { Set(8, v); }
  void set_header_version(int32_t v) { Set(16, v); }
  void set_tag(const WALTagMeta& tag);

  static constexpr uint32_t kTagOffset = 20;
};
static_assert(sizeof(HeaderBlockMeta) == kBlockMetaSize);
static_assert(alignof(HeaderBlockMeta) == 1);

}  // namespace blockmeta

// What the reader knows when it checks one IO block.
struct IOBlockRelevant {
  struct Block {
    int64_t lsn = 0;
    uint32_t nremains = 0;  // 0: no record in progress
  };
  const WALTagMeta* tag = nullptr;  // printed as the region
  uint64_t chunk_id = 0;
  uint32_t offset = 0;     // byte offset of the block in the chunk
  int64_t header_lsn = 0;  // last_lsn of this chunk's header
  int64_t last_lsn = 0;    // LSN of the last whole record accepted
  Block last_block;        // previous block of the record being read
};

// Appends one header meta per 4096 bytes of `data` to `metas`: flag 0xAA,
// nremains counting down to 0, the block's CRC, last_lsn, version 1 and the
// tag. `data` is one stripe (stripe_length bytes, a multiple of 4096; a
// misuse is fatal). Returns 0.
int EncodeHeader(const WALTagMeta* tag, int64_t last_lsn, uint32_t stripe_length, const common::IOSlice& data,
                 common::IOSlice* metas);

// Checks one header block read back from `chunk_id` at byte `offset`.
// `last_lsn` is the LSN replay accepted last (0 or less: none yet); `data`
// is the block's 4096 bytes or empty when only metas were read. Checks in
// order, the first failure wins (each negated): flag/LSN/version
// (kErrorSSWalInvalidHeader), CRC (kErrorSSReadIncorrectCrc), tag
// (kErrorSSWalInvalidRegionSn), header LSN above `last_lsn`
// (kErrorSSWalDiscontinuousLsn). 0 when all pass.
int VerifyHeader(const WALTagMeta* tag, const blockmeta::HeaderBlockMeta* header, uint64_t chunk_id, uint32_t offset,
                 int64_t last_lsn, const common::IOSlice& data);

// Checks one IO block against what the reader knows. In order (each
// negated): op, LSN and version (kErrorSSReadIncorrectMeta), CRC
// (kErrorSSReadIncorrectCrc), continuation of the record in progress, LSN
// window against the header and the last accepted record (both
// kErrorSSWalDiscontinuousLsn). 0 when all pass.
int VerifyIOBlock(const IOBlockRelevant& relevant, const blockmeta::IOBlockMeta* meta, const common::IOSlice& data);

}  // namespace zelbo::tolm::kv::qn::wal
