/*
 * Builds the metas of a log chunk's header stripe and checks header and IO blocks that replay
 * reads back. The encoder fills one meta and reuses it for the whole stripe, changing only the
 * countdown and the checksum between appends. Both checks look at the block by itself first,
 * fields before checksum, and then compare it with what the reader knows, leaving at the first
 * failure. They keep nothing between calls, so the caller carries the last accepted LSN and the
 * previous block forward.
 */
#include "kv/quarnode/wal/iometa.h"

#include <cstring>

#include "common/buffer/checksum.h"
#include "common/buffer/ioslice.h"
#include "tolm_log/tolm_log.h"

// Both checks report through the per-call-site limiter: a damaged chunk
// replayed again and again must not flood the log.
#define WAL_META_ERROR(...) TLOG_LIMIT(slot_logger, error, 1, 1, __VA_ARGS__)

namespace zelbo::tolm::kv::qn::wal {

namespace blockmeta {

bool HeaderBlockMeta::SameTag(const WALTagMeta& tag) const {
  // Works on bytes because the tag starts at offset 20, which is no multiple of 8, and the meta
  // itself may lie at any address.
  return std::memcmp(bytes_ + kTagOffset, &tag, sizeof(WALTagMeta)) == 0;
}

void HeaderBlockMeta::set_tag(const WALTagMeta& tag) { std::memcpy(bytes_ + kTagOffset, &tag, sizeof(WALTagMeta)); }

}  // namespace blockmeta

// A failed assertion prints this name, and the death test matches on it.
#define TOLM_IS_ALIGNED_BLOCK(n) ((n) % kBlockSize == 0)

int EncodeHeader(const WALTagMeta* tag, int64_t last_lsn, uint32_t stripe_length, const common::IOSlice& data,
                 common::IOSlice* metas) {
  TOLM_ASSERT(TOLM_IS_ALIGNED_BLOCK(stripe_length));
  const uint64_t data_size = data.size();
  // An empty stripe passes both assertions: n is 0 and nothing is appended.
  TOLM_ASSERT(data_size == stripe_length);

  blockmeta::HeaderBlockMeta header;
  header.set_flag(blockmeta::kHeaderFlag);
  header.set_last_lsn(last_lsn);
  header.set_header_version(blockmeta::kHeaderVersion);
  header.set_tag(*tag);
  const uint32_t n = stripe_length / kBlockSize;
  for (uint32_t i = 0; i < n; ++i) {
    // A stripe of 16384 bytes has n = 4 and counts 3, 2, 1, 0.
    header.set_nremains(static_cast<uint16_t>(n - 1 - i));
    header.set_crc32(common::crc32v(data, static_cast<uint64_t>(i) * kBlockSize, kBlockSize));
    metas->append(header.bytes(), kBlockMetaSize);
  }
  return 0;
}

int VerifyHeader(const WALTagMeta* tag, const blockmeta::HeaderBlockMeta* header, uint64_t chunk_id, uint32_t offset,
                 int64_t last_lsn, const common::IOSlice& data) {
  const int64_t region = tag->region_sn;
  // LSN 0 is valid here: the appender may start a chunk before it has completed any record.
  if (header->flag() != blockmeta::kHeaderFlag || header->last_lsn() < 0 || header->header_version() <= 0) {
    WAL_META_ERROR("read region={} chunk={} offset={}: invalid header: flag={:x}, lsn={}, header_version={}.", region,
                   chunk_id, offset, static_cast<unsigned>(header->flag()), header->last_lsn(),
                   header->header_version());
    return -error::kErrorSSWalInvalidHeader;
  }
  // A stored checksum of 0 means there is none to compare, and a read of metas alone has no data
  // to compare it with.
  if (header->crc32() != 0 && !data.empty()) {
    const uint32_t crc = common::crc32v(data);
    if (crc != header->crc32()) {
      WAL_META_ERROR("read region={} chunk={}, offset={}: header crc32={} not match data crc32={}.", region, chunk_id,
                     offset, header->crc32(), crc);
      return -error::kErrorSSReadIncorrectCrc;
    }
  }
  if (!header->SameTag(*tag)) {
    WAL_META_ERROR("read region={} chunk={}, offset={}: header region_sn={} not match.", region, chunk_id, offset,
                   header->region_sn());
    return -error::kErrorSSWalInvalidRegionSn;
  }
  // A header may lag behind replay but not run ahead of it: with 9 accepted, a header at 10 fails,
  // while with 11 accepted it passes.
  if (last_lsn > 0 && header->last_lsn() > last_lsn) {
    WAL_META_ERROR("read region={} chunk={}, offset={}: header->last_lsn={} not match last_lsn={}.", region, chunk_id,
                   offset, header->last_lsn(), last_lsn);
    return -error::kErrorSSWalDiscontinuousLsn;
  }
  return 0;
}

int VerifyIOBlock(const IOBlockRelevant& relevant, const blockmeta::IOBlockMeta* meta, const common::IOSlice& data) {
  const int64_t region = relevant.tag->region_sn;
  const uint64_t chunk = relevant.chunk_id;
  const uint32_t offset = relevant.offset;
  const int64_t lsn = meta->lsn();
  if (meta->op() < 1 || meta->op() > blockmeta::kMaxIOBlockOp || lsn <= 0 || meta->version() <= 0) {
    WAL_META_ERROR("read region={} chunk={}, offset={}: incorrect meta op={}, lsn={}, version={}.", region, chunk,
                   offset, static_cast<unsigned>(meta->op()), lsn, meta->version());
    return -error::kErrorSSReadIncorrectMeta;
  }
  if (meta->crc32() != 0 && !data.empty()) {
    const uint32_t crc = common::crc32v(data);
    if (crc != meta->crc32()) {
      WAL_META_ERROR("read region={} chunk={}, offset={}: record crc32={} not match data crc32={}.", region, chunk,
                     offset, meta->crc32(), crc);
      return -error::kErrorSSReadIncorrectCrc;
    }
  }
  const IOBlockRelevant::Block& last = relevant.last_block;
  // Inside a record the LSN stays and the count drops by one: after {13, 2} only LSN 13 with
  // nremains 1 fits. A previous count of 0 means that record was complete, so this check is
  // skipped.
  if (last.nremains != 0 && (meta->nremains() + 1u != last.nremains || lsn != last.lsn)) {
    WAL_META_ERROR(
        "read region={} chunk={}, offset={}: record: {{lsn: {}, nremains: {}}} discontinuous with last_block: "
        "{{lsn: {}, nremains: {}}}.",
        region, chunk, offset, lsn, meta->nremains(), last.lsn, last.nremains);
    return -error::kErrorSSWalDiscontinuousLsn;
  }
  const int64_t header_lsn = relevant.header_lsn;
  const int64_t last_lsn = relevant.last_lsn;
  // With header 10 and last 12, LSNs 12 and 13 pass while 11 and 14 fail. With header and last
  // both 10 nothing has followed the header yet, so there is no upper bound and 25 passes too.
  if (header_lsn >= lsn || last_lsn > lsn || header_lsn > last_lsn || (header_lsn < last_lsn && lsn > last_lsn + 1)) {
    WAL_META_ERROR("read region={} chunk={}, offset={}: record->lsn={} discontinuous with header_lsn={}, last_lsn={}.",
                   region, chunk, offset, lsn, header_lsn, last_lsn);
    return -error::kErrorSSWalDiscontinuousLsn;
  }
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::wal
