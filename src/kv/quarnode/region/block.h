// Region blocks handed around by LBA.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::kv::qn {

// Block data keyed by LBA, ascending. A value normally holds the 4096-byte
// block of its LBA; one read back from a chunk may hold several consecutive
// blocks starting at its LBA.
using DataSet = absl::btree_map<uint32_t, common::IOSlice>;

}  // namespace zelbo::tolm::kv::qn
