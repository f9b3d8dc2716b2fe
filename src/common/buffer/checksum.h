// CRC-32C checksums over the system's buffers.
//
// Every checksum is the raw CRC-32C register (common/crc32c.h): crc32c(seed, D)
// starts from `seed`, crc32v(D) = crc32c(0, D), and nothing is inverted.
// Chaining holds: crc32c(crc32c(s, A), B) == crc32c(s, A followed by B), so the
// result never depends on how the bytes are split into pieces. Lengths are
// 64-bit; inputs of 4 GiB and more are fed as chained runs.
//
// common::crc32_init() must run once before the first checksum (the server
// calls it at start-up); it is safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/crc32c.h"

namespace zelbo::tolm::common {

class IOPiece;
class IOSlice;

// Selects the CRC-32C implementation once per process.
void crc32_init();

// Inputs of 1 GiB and more, as chained runs of the engine's 32-bit lengths.
uint32_t crc32c_runs(uint32_t seed, const void* data, uint64_t len);

// A null `data` stands for `len` zero bytes. Inline down to the engine's
// dispatch: small checksums are on every request's path.
inline uint32_t crc32c(uint32_t seed, const void* data, uint64_t len) {
  if (__builtin_expect(len > (uint64_t{1} << 30), 0)) return crc32c_runs(seed, data, len);
  return ::crc32c(data, static_cast<uint32_t>(len), seed);
}
uint32_t crc32v(const void* data, uint64_t len);
uint32_t crc32v(const std::string& s);
uint32_t crc32c(uint32_t seed, const IOPiece& piece);
uint32_t crc32v(const IOPiece& piece);

// Over all pieces in order.
uint32_t crc32c(uint32_t seed, const IOSlice& slice);
uint32_t crc32v(const IOSlice& slice);
// Over the bytes [pos, pos + len) of the slice; a range running past the end
// stops there, a position at or past the end gives the seed back.
uint32_t crc32c(uint32_t seed, const IOSlice& slice, uint64_t pos, uint64_t len);
uint32_t crc32v(const IOSlice& slice, uint64_t pos, uint64_t len);

// Appends one checksum per block_size bytes of the slice to *out (the last
// block may be shorter) and returns out's element count. block_size > 0.
size_t CRC32Blocks(const IOSlice& slice, uint32_t block_size, std::vector<uint32_t>* out);

}  // namespace zelbo::tolm::common
