#include "kv/quarnode/wal/wal.h"

#include <utility>

#include "common/buffer/checksum.h"
#include "common/perf_clock/perf_clock.h"
#include "common/perf_logger.h"
#include "kv/quarnode/wal/append.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {

namespace {

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

// Checksum of a zero block, once per thread.
uint32_t ZeroBlockCrc() {
  thread_local const uint32_t crc = common::crc32v(nullptr, kBlockSize);
  return crc;
}

// One past the last LBA a block meta can name.
constexpr uint64_t kLbaLimit = uint64_t{1} << 32;

}  // namespace

WAL::WAL(int64_t lsn, std::shared_ptr<AppendWAL> append) : lsn_(lsn), append_(std::move(append)) {}

int WAL::Load(const std::vector<uint64_t>& ids) {
  append_->InitChunkList(ids);
  return 0;
}

void WAL::InitOp(Op& op) {
  common::PerfLogger* perf = GetPerfLogger();
  if (perf->enabled()) {
    perf->Begin(kPointQueuing);
    op.start_ns = Now();
  } else {
    op.start_ns = 0;
  }
  op.lsn = ++lsn_;
}

void WAL::EncodeWriteMeta(const Op& op, const common::IOSlice& data, common::IOSlice* metas) {
  common::PerfLogger* perf = GetPerfLogger();
  const bool timed = perf->enabled();
  blockmeta::IOBlockMeta meta;
  meta.set_op(static_cast<uint8_t>(op.op));
  meta.set_lsn(op.lsn);
  meta.set_version(op.version);
  const uint64_t size = data.size();
  for (uint32_t k = 0; static_cast<uint64_t>(k) * kBlockSize < size; ++k) {
    meta.set_nremains(static_cast<uint16_t>(op.count - 1 - k));
    meta.set_lba(op.lba + k);
    const int64_t t0 = timed ? Now() : 0;
    meta.set_crc32(common::crc32v(data, static_cast<uint64_t>(k) * kBlockSize, kBlockSize));
    if (timed) perf->Record(kPointCrc32, static_cast<uint64_t>(Now() - t0));
    metas->append(meta.bytes(), kBlockMetaSize);
  }
  if (timed) perf->Record(kPointEncode, static_cast<uint64_t>(Now() - op.start_ns));
}

bool WAL::ValidRange(const Op& op, bool end_stored) {
  const uint64_t end = static_cast<uint64_t>(op.lba) + op.count;
  // A discard meta stores the end itself, so it must fit 32 bits too.
  return op.count != 0 && (end_stored ? end < kLbaLimit : end <= kLbaLimit);
}

void WAL::Append(Op& op, const common::IOSlice& data, AppendDone done) {
  TOLM_ASSERT(op.op > kOpNone);
  TOLM_ASSERT(data.size() > 0);
  TOLM_ASSERT(done);
  // Metas that disagree with their data, or whose block count wraps, would
  // make the region unreadable at the next replay.
  if (!ValidRange(op, false) || op.count > kMaxOpBlocks ||
      data.size() != static_cast<uint64_t>(op.count) * kBlockSize) {
    TLOG_LIMIT(slot_logger, error, 10, 1, "region={}: refused op={} lba={} count={} with {} data bytes.",
               append_->get_region_sn(), op.op, op.lba, op.count, data.size());
    done(kErrWrongParameters, 0, op);
    return;
  }
  if (append_->IsBufferFull()) {
    done(kErrWriteBufferFull, 0, op);
    return;
  }
  InitOp(op);
  common::IOSlice metas;
  EncodeWriteMeta(op, data, &metas);
  append_->AppendIO(op, data, metas, std::move(done));
}

void WAL::Discard(Op& op, DiscardDone done) {
  TOLM_ASSERT(op.op > kOpNone);
  TOLM_ASSERT(done);
  if (!ValidRange(op, true)) {
    TLOG_LIMIT(slot_logger, error, 10, 1, "region={}: refused discard lba={} count={}.", append_->get_region_sn(),
               op.lba, op.count);
    done(kErrWrongParameters, op);
    return;
  }
  if (append_->IsBufferFull()) {
    done(kErrWriteBufferFull, op);
    return;
  }
  InitOp(op);
  common::IOSlice data;
  data.resize(kBlockSize);
  blockmeta::IOBlockMeta meta;
  meta.set_op(static_cast<uint8_t>(op.op));
  meta.set_nremains(0);
  meta.set_crc32(ZeroBlockCrc());
  meta.set_lsn(op.lsn);
  meta.set_version(op.version);
  meta.set_lba(op.lba);
  meta.set_lba_end(op.lba + op.count);
  common::IOSlice metas;
  metas.append(meta.bytes(), kBlockMetaSize);
  append_->AppendIO(op, data, metas,
                    [done = std::move(done)](int result, uint64_t /*chunk_id*/, const Op& o) { done(result, o); });
}

void WAL::Close() { append_->Close(); }

common::PerfLogger* WAL::GetPerfLogger() const { return append_->allocation()->perf_logger(); }

}  // namespace zelbo::tolm::kv::qn::wal
