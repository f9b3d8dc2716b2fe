// The checks of a sparse read's segment list; the read itself is the
// normal read's template (pool_read.cc).
#include <vector>

#include "common/error.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

// Returns 0 if the list can be read as it stands, otherwise a negative code for the first problem
// met. One pass looks at each segment and its successor: offsets must rise strictly and ranges
// must not overlap, though they may touch.
int Pool::CheckSparseReadContext(AioSparseReadChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  const std::vector<ReadSegment*>& segs = ctx->segments;
  if (segs.empty()) return -error::kErrorChunkClientWrongParameters;
  // Stands in when the client has no options, so the count and size limits below apply in either
  // case.
  static const ChunkClientOptions kDefaults;
  const ChunkClientOptions* o = client_->options() != nullptr ? client_->options() : &kDefaults;
  if (segs.size() > o->max_sparse_io_cnt) {
    TLOG_WARN(chunkclient_logger, "sparse read io count is more than {}, chunk_id={}", o->max_sparse_io_cnt, chunk_id);
    return -error::kErrorChunkClientWrongParameters;
  }
  const uint64_t chunk_size = client_->cdmap()->GetChunkSizeByPoolId(static_cast<uint8_t>(GetPoolID()));
  uint64_t total = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const ReadSegment* seg = segs[i];
    if (seg == nullptr) {
      TLOG_WARN(chunkclient_logger, "sparse read context segment {} is null, chunk_id={}", i, chunk_id);
      return -error::kErrorChunkClientWrongParameters;
    }
    if (seg->length == 0) {
      TLOG_WARN(chunkclient_logger, "sparse read context length is not allow 0, chunk_id={}", chunk_id);
      return -error::kErrorChunkClientWrongParameters;
    }
    // Summed in 64 bits and compared after each segment, so the list is refused as soon as the
    // limit is passed.
    total += seg->length;
    if (total > o->max_sparse_io_size) {
      TLOG_WARN(chunkclient_logger, "sparse read io size is more than {}, chunk_id={}", o->max_sparse_io_size,
                chunk_id);
      return -error::kErrorChunkClientWrongParameters;
    }
    // In 64 bits: an end past 2^32 is past every chunk size, not a wrap.
    const uint64_t end = uint64_t{seg->offset} + seg->length;
    // Only the last end is compared with the chunk size. Every earlier segment ends at or before
    // the next one's offset, so the last end is the largest.
    if (i + 1 == segs.size()) {
      if (end > chunk_size) {
        TLOG_WARN(chunkclient_logger, "sparse read is exceed chunk max size {}, chunk_id={}, pre_end={}", chunk_size,
                  chunk_id, end);
        return -error::kErrorChunkClientExceedLength;
      }
      return 0;
    }
    const ReadSegment* next = segs[i + 1];
    if (next == nullptr) continue;  // reported as that segment's own
    // Equal offsets are refused here as well, so a repeated segment counts as out of order, not as
    // an overlap.
    if (next->offset <= seg->offset) {
      TLOG_WARN(chunkclient_logger, "sparse read context offset is not in order, chunk_id={}, pre_start={}, offset={}",
                chunk_id, seg->offset, next->offset);
      return -error::kErrorChunkClientWrongParameters;
    }
    // After a segment at 0 of 8192 bytes, a next offset of 4096 is refused and 8192 is accepted.
    if (next->offset < end) {
      TLOG_WARN(chunkclient_logger, "sparse read context is not allow to recover, chunk_id={}, pre_end={}, offset={}",
                chunk_id, end, next->offset);
      return -error::kErrorChunkClientWrongParameters;
    }
  }
  return 0;
}

}  // namespace zelbo::tolm::store::cc
