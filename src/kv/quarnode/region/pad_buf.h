// Gathers an unaligned write's own bytes and the old contents of the blocks
// around them until the write's whole-block range is covered.
#pragma once

#include "common/buffer/offsetslicelist.h"
#include "kv/quarnode/region/block.h"
#include "kv/quarnode/region/write_op.h"

namespace zelbo::tolm::kv::qn::aligned {

struct PadBuf {
  // Adds the blocks, each under the bytes already held (the write's own
  // bytes win). Every LBA must still be in pad_lbas; stops the process
  // otherwise. True when no LBA is left to supply.
  bool set_padding(const DataSet& data);
  // Supplies every block still missing as zeros, one shared zero block.
  void fill_blanks();

  // Blocks still needed: the head and/or the tail block of the write.
  WriteOp::LBASet pad_lbas;
  // Ordered, disjoint pieces gathered so far.
  common::OffsetSliceList pad_data;
};

}  // namespace zelbo::tolm::kv::qn::aligned
