/*
 * Brings the checksum forms down to one chained CRC-32C over contiguous bytes. Slices are walked
 * run by run, with the register after one run seeding the next, and the crc32v forms start from
 * seed 0.
 */
#include "common/buffer/checksum.h"

#include <algorithm>
#include <mutex>

#include "common/buffer/ioslice.h"
#include "common/crc32c.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {
// The engine takes 32-bit lengths.
constexpr uint64_t kRun = uint64_t{1} << 30;
}  // namespace

void crc32_init() {
  static std::once_flag once;
  std::call_once(once, [] { ::crc32_init(); });
}

uint32_t crc32c_runs(uint32_t seed, const void* data, uint64_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // A length of 2^32 + 5 takes four runs of 2^30 and leaves 5 bytes for the final call.
  while (len > kRun) {
    seed = ::crc32c(p, static_cast<uint32_t>(kRun), seed);
    // A null pointer has to stay null, or the later runs would no longer stand for zero bytes.
    if (p != nullptr) p += kRun;
    len -= kRun;
  }
  return ::crc32c(p, static_cast<uint32_t>(len), seed);
}

uint32_t crc32v(const void* data, uint64_t len) { return crc32c(0, data, len); }

uint32_t crc32v(const std::string& s) { return crc32c(0, s.data(), s.size()); }

uint32_t crc32c(uint32_t seed, const IOPiece& piece) { return crc32c(seed, piece.data(), piece.size()); }

uint32_t crc32v(const IOPiece& piece) { return crc32c(0, piece.data(), piece.size()); }

uint32_t crc32c(uint32_t seed, const IOSlice& slice) {
  const uint32_t n = slice.backing_block_num();
  for (uint32_t i = 0; i < n; ++i) {
    const IOPiece run = slice.backing_block(i);
    if (run.size() > 0) seed = crc32c(seed, run.data(), run.size());
  }
  return seed;
}

uint32_t crc32v(const IOSlice& slice) { return crc32c(0, slice); }

uint32_t crc32c(uint32_t seed, const IOSlice& slice, uint64_t pos, uint64_t len) {
  const uint32_t n = slice.backing_block_num();
  uint32_t i = 0;
  for (; i < n; ++i) {
    const uint64_t run_len = slice.backing_block(i).size();
    // A position equal to the run's length belongs to a later run, so the test is strict.
    if (run_len > pos) break;
    pos -= run_len;
  }
  if (i == n || len == 0) return seed;
  for (; i < n && len > 0; ++i) {
    const IOPiece run = slice.backing_block(i);
    // Only the first run starts at an offset. With runs of 4096, pos 4095 and len 2 take one byte
    // here and one from the next run.
    const uint64_t take = std::min(run.size() - pos, len);
    seed = crc32c(seed, run.data() + pos, take);
    len -= take;
    pos = 0;
  }
  return seed;
}

uint32_t crc32v(const IOSlice& slice, uint64_t pos, uint64_t len) { return crc32c(0, slice, pos, len); }

size_t CRC32Blocks(const IOSlice& slice, uint32_t block_size, std::vector<uint32_t>* out) {
  TOLM_ASSERT(out);
  TOLM_ASSERT(block_size > 0);
  if (out == nullptr) return 0;
  if (block_size == 0) return out->size();
  // Rounds up: 10000 bytes in blocks of 4096 give 14095 / 4096 = 3.
  const uint64_t blocks = (slice.size() + block_size - 1) / block_size;
  out->reserve(out->size() + blocks);
  // The cuts consume this copy, which leaves the caller's slice whole.
  IOSlice rest(slice);
  IOSlice one;
  // By size: pieces of zero bytes may remain, and cutting them moves nothing.
  while (rest.size() > 0) {
    rest.cutn(&one, block_size);
    out->push_back(crc32v(one));
    one.clear();
  }
  return out->size();
}

}  // namespace zelbo::tolm::common
