// The result of one region read: the block pieces of the read window, with
// views of them for the doors.
#pragma once

#include <cstdint>
#include <set>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::kv::qn {

class ReadData {
 public:
  // The whole requested range, zero bytes where nothing was read.
  common::IOSlice MergeFullData() const;
  // Only the blocks that hold data, whole 4096-byte blocks in ascending
  // order; their LBAs are added to *valid_lbas (must be given).
  common::IOSlice GetValidData(std::set<int64_t>* valid_lbas) const;
};

}  // namespace zelbo::tolm::kv::qn
