// Bits of a chunk I/O request's io_flag that the stand-in chunk servers act
// on beyond the client's own (2: a read of block metas only), shared with
// the stand-ins that set them. The client passes an append's flags on
// unchanged.
#pragma once

#include <cstdint>

namespace zelbo::tolm::tools::standin_common {

// An append that may fill the stand-in chunk store's reserve (its
// StandinOptions::reserve_bytes): a GC copy, which frees more than it
// takes, so that a store full of garbage can still copy the live blocks
// out of it.
inline constexpr uint64_t kIoFlagUseReserve = 4;

}  // namespace zelbo::tolm::tools::standin_common
