/*
 * Computes checksums over a buffer by feeding each block's bytes to the pointer-and-length crc32c
 * and passing the result on as the next seed. The crc32v forms start from seed 0, and CRC32Blocks
 * cuts a sharing copy into fixed-size runs and sums each.
 */
#include "common/rpc/iobuf_checksum.h"

#include <algorithm>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

uint32_t crc32c(uint32_t seed, std::string_view bytes) { return crc32c(seed, bytes.data(), bytes.size()); }

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf) {
  for (size_t i = 0; i < buf.backing_block_num(); ++i) {
    const std::string_view b = buf.backing_block(i);
    if (!b.empty()) seed = crc32c(seed, b.data(), b.size());
  }
  return seed;
}

uint32_t crc32v(const rpc::IOBuf& buf) { return crc32c(0, buf); }

uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf, uint64_t pos, uint64_t len) {
  size_t i = 0;
  for (; i < buf.backing_block_num(); ++i) {
    const size_t n = buf.backing_block(i).size();
    // Skips whole blocks until pos falls inside one: with blocks of 4 and 6 bytes, pos 5 becomes 1
    // in the second.
    if (n > pos) break;
    pos -= n;
  }
  if (i == buf.backing_block_num() || len == 0) return seed;
  for (; i < buf.backing_block_num() && len > 0; ++i) {
    const std::string_view b = buf.backing_block(i);
    const uint64_t take = std::min<uint64_t>(b.size() - pos, len);
    seed = crc32c(seed, b.data() + pos, take);
    len -= take;
    pos = 0;
  }
  return seed;
}

uint32_t crc32v(const rpc::IOBuf& buf, uint64_t pos, uint64_t len) { return crc32c(0, buf, pos, len); }

size_t CRC32Blocks(const rpc::IOBuf& buf, uint32_t block_size, std::vector<uint32_t>* out) {
  // A zero size would divide by zero below, and cutn would never empty rest.
  TOLM_ASSERT(block_size > 0);
  // Rounds up: 10000 bytes in blocks of 4096 need 3 entries.
  out->reserve(out->size() + (buf.size() + block_size - 1) / block_size);
  rpc::IOBuf rest(buf);  // shares the blocks
  rpc::IOBuf one;
  while (!rest.empty()) {
    rest.cutn(&one, block_size);
    out->push_back(crc32v(one));
    // cutn appends to its target, so the previous run must be removed first.
    one.clear();
  }
  return out->size();
}

}  // namespace zelbo::tolm::common
