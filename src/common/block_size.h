// The block of region data: every LBA names one, every stored block carries
// one block meta, and every checksum list has one entry per block.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zelbo::tolm::common {

inline constexpr uint32_t BLOCK_SIZE = 4096;

// True when v is a whole number of blocks (also for negative v).
constexpr bool IsAlignedBlock(int64_t v) { return (v & static_cast<int64_t>(BLOCK_SIZE - 1)) == 0; }

}  // namespace zelbo::tolm::common

#define TOLM_BLOCK_SIZE (::zelbo::tolm::common::BLOCK_SIZE)
// x rounded down / up to a multiple of a (a power of two), in x's type; a
// negative x rounds as in two's complement.
#define TOLM_ALIGN_DOWN(x, a) ((x) & ~(static_cast<std::remove_cvref_t<decltype(x)>>(a) - 1))
#define TOLM_ALIGN_UP(x, a) TOLM_ALIGN_DOWN((x) + (static_cast<std::remove_cvref_t<decltype(x)>>(a) - 1), a)
