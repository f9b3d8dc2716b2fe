// CRC-32C over the RPC layer's buffers, with the conventions of
// common/buffer/checksum.h: raw register, chained over the blocks in order,
// the same result whatever the block boundaries.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/rpc/iobuf.h"

namespace zelbo::tolm::common {

uint32_t crc32c(uint32_t seed, std::string_view bytes);
uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf);
uint32_t crc32v(const rpc::IOBuf& buf);
// Over the bytes [pos, pos + len); a range running past the end stops there,
// a position at or past the end gives the seed back.
uint32_t crc32c(uint32_t seed, const rpc::IOBuf& buf, uint64_t pos, uint64_t len);
uint32_t crc32v(const rpc::IOBuf& buf, uint64_t pos, uint64_t len);
// Appends one checksum per block_size bytes (the last may be shorter) and
// returns out's element count. block_size > 0.
size_t CRC32Blocks(const rpc::IOBuf& buf, uint32_t block_size, std::vector<uint32_t>* out);

}  // namespace zelbo::tolm::common
