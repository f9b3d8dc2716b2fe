/*
 * Checks blocks read back from a log chunk and cuts block data into one entry per LBA. VerifyIO
 * compares the sizes first, then walks data and metas side by side, one block to one meta, and
 * stops at the first block that fails. Its log lines are limited in rate, so the returned code,
 * not the log, is the full record of failures.
 */
#include "kv/quarnode/region/block.h"

#include <utility>

#include "common/block_size.h"
#include "common/buffer/checksum.h"
#include "common/error.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/wal/iometa.h"
#include "kv/quarnode/wal/types.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

constexpr uint32_t kBlock = common::BLOCK_SIZE;
constexpr uint32_t kMetaSize = wal::kBlockMetaSize;
constexpr common::LogLimit kLimit = kEverySecondLogLimit;

}  // namespace

int VerifyIO(int64_t region_sn, const object::DataLocation& location, const common::IOSlice& data,
             const common::IOSlice& meta, int64_t* lsn) {
  // Returns before *lsn is touched, so the caller's preset stays.
  if (!location.block.has_chunk()) return 0;
  const uint64_t chunk_id = location.block.chunk().chunk_id();
  const uint32_t chunk_lba = location.block.chunk().chunk_lba();
  const uint32_t location_crc = location.block.chunk().crc32();
  if (data.empty()) {
    TLOG_LIMIT(slot_logger, error, kLimit.interval_s, kLimit.max,
               "read empty data: region={} lba={}, chunk={{id: {}, lba: {}}}.", region_sn, location.lba, chunk_id,
               chunk_lba);
    return -error::kErrorSSReadZeroLength;
  }
  if (meta.empty()) {
    TLOG_LIMIT(slot_logger, error, kLimit.interval_s, kLimit.max,
               "read empty meta: region={} lba={}, chunk={{id: {}, lba: {}}}.", region_sn, location.lba, chunk_id,
               chunk_lba);
    return -error::kErrorSSReadIncorrectMeta;
  }
  // A size that disagrees with the location is the one failure here that logs nothing.
  if (data.size() != location.length) return -error::kErrorSSReadIncorrectMeta;
  // Has to come before the division below, which would round 100 bytes down to one meta and let it
  // match a single block.
  if (meta.size() % kMetaSize != 0) {
    TLOG_LIMIT(slot_logger, error, kLimit.interval_s, kLimit.max,
               "read unaligned meta: region={} lba={}, chunk={{id: {}, lba: {}}}, meta size={} unaligned.", region_sn,
               location.lba, chunk_id, chunk_lba, meta.size());
    return -error::kErrorSSReadIncorrectMeta;
  }
  // Rounds up, since a short last block has a meta of its own: 6000 bytes give (6000 + 4095) /
  // 4096 = 2 blocks.
  const uint64_t blocks = (data.size() + kBlock - 1) / kBlock;
  const uint64_t metas = meta.size() / kMetaSize;
  if (blocks != metas) {
    TLOG_LIMIT(slot_logger, error, kLimit.interval_s, kLimit.max,
               "read block/meta count not match: region={} lba={}, chunk={{id: {}, lba: {}}}, block count={} != meta "
               "count={}.",
               region_sn, location.lba, chunk_id, chunk_lba, blocks, metas);
    return -error::kErrorSSReadIncorrectMeta;
  }
  // Cut from copies: the caller's slices stay whole, and the cuts share the
  // bytes.
  common::IOSlice rest_meta = meta;
  common::IOSlice rest_data = data;
  wal::blockmeta::IOBlockMeta m;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint32_t lba = location.lba + static_cast<uint32_t>(i);
    const uint32_t block_chunk_lba = chunk_lba + static_cast<uint32_t>(i);
    TOLM_CHECK_EQ(rest_meta.cutn(m.bytes(), kMetaSize), uint64_t{kMetaSize});
    common::IOSlice block;
    // A short last block comes out shorter than kBlock, and its CRC is computed over just those
    // bytes.
    rest_data.cutn(&block, kBlock);
    // Comes before the LBA check, so a meta that is implausible and also names another LBA is
    // reported as incorrect meta. The version only has to be positive; it is not compared with
    // location.version.
    if (m.op() < 1 || m.op() > wal::blockmeta::kMaxIOBlockOp || m.lsn() <= 0 || m.version() <= 0) {
      TLOG_LIMIT(slot_logger, error, kLimit.interval_s, kLimit.max,
                 "read invalid meta: region={} lba={}, chunk={{id: {}, lba: {}, crc: {}}}, meta={{lba: {}, version: "
                 "{}, crc: {}}}.",
                 region_sn, lba, chunk_id, block_chunk_lba, location_crc, m.lba(), m.version(), m.crc32());
      return -error::kErrorSSReadIncorrectMeta;
    }
    if (m.lba() != lba) {
      TLOG_LIMIT(slot_logger, error, kLimit.interval_s, kLimit.max,
                 "read lba not match: region={} lba={}, chunk={{id: {}, lba: {}, crc32: {}}}, meta={{lba: {}, version: "
                 "{}, crc32: {}}}.",
                 region_sn, lba, chunk_id, block_chunk_lba, location_crc, m.lba(), m.version(), m.crc32());
      return -error::kErrorSSReadIncorrectLba;
    }
    if (m.crc32() != 0) {
      const uint32_t crc = common::crc32v(block);
      if (crc != m.crc32()) {
        TLOG_LIMIT(slot_logger, error, kLimit.interval_s, kLimit.max,
                   "read crc32 not match: region={} lba={} version={}, chunk={{id: {}, lba: {}, crc32: {}}}, "
                   "calc_crc32: {}, meta={{lba: {}, version: {}, crc32: {}}}.",
                   region_sn, lba, location.version, chunk_id, block_chunk_lba, location_crc, crc, m.lba(), m.version(),
                   m.crc32());
        return -error::kErrorSSReadIncorrectCrc;
      }
    }
    // Set only after the block has passed every check, so a failure in the next round leaves this
    // LSN in place.
    if (lsn != nullptr) *lsn = m.lsn();
  }
  return 0;
}

void SplitDataSetBlock(DataSet* data_set) {
  TOLM_ASSERT(data_set);
  // Inserting into a btree_map invalidates its iterators, so new entries wait here until the loop
  // over data_set is done.
  DataSet pieces;
  for (auto& [lba, slice] : *data_set) {
    if (slice.size() <= kBlock) continue;
    common::IOSlice tail;
    // The tail has to be taken before resize drops it from the slice. A 10000-byte value at LBA 5
    // keeps 4096 bytes there, and its 5904-byte tail becomes 4096 bytes at 6 and 1808 at 7.
    slice.append_to(&tail, slice.size() - kBlock, kBlock);
    slice.resize(kBlock);
    uint32_t next = lba;
    while (!tail.empty()) {
      common::IOSlice piece;
      tail.cutn(&piece, kBlock);
      pieces[++next] = std::move(piece);
    }
  }
  for (auto& [lba, piece] : pieces) (*data_set)[lba] = std::move(piece);
}

common::IOSlice GetBlankBuffer(uint32_t length) {
  common::IOSlice buf;
  buf.resize(length);
  return buf;
}

}  // namespace zelbo::tolm::kv::qn
