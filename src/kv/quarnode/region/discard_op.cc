/*
 * Computes a discard's aligned bounds once, from the IO's offset and length, then checks that they
 * enclose at least one block.
 */
#include "kv/quarnode/region/discard_op.h"

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::aligned {

DiscardOp::DiscardOp(WriteIO* io, WriteSN wsn)
    : WriteOp(io, wsn),
      aligned_offset_(GetDiscardAlignedOffset(io->offset_)),
      aligned_end_(GetDiscardAlignedEnd(io->offset_, static_cast<uint64_t>(io->length_))) {
  TOLM_CHECK_GT(aligned_end_, aligned_offset_);
}

}  // namespace zelbo::tolm::kv::qn::aligned
