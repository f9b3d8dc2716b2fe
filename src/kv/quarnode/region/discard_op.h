// The op of a discard: only the whole blocks inside the discarded range.
#pragma once

#include "kv/quarnode/region/write_op.h"

namespace zelbo::tolm::kv::qn::aligned {

class DiscardOp : public WriteOp {
 public:
  // Stops the process unless the range holds at least one whole block; the
  // region answers a discard without one before it makes an op.
  DiscardOp(WriteIO* io, WriteSN wsn);

  RegionOffset aligned_offset() const override { return aligned_offset_; }
  RegionOffset aligned_end() const override { return aligned_end_; }

 private:
  RegionOffset aligned_offset_;
  RegionOffset aligned_end_;
};

}  // namespace zelbo::tolm::kv::qn::aligned
