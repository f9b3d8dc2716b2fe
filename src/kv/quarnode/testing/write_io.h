// Test helper: region write requests with reproducible bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/testing/random_bytes.h"
#include "kv/quarnode/region/region_io.h"

namespace zelbo::tolm::kv::qn::test {

// A write or clone write of `length` bytes at `offset` (the bytes follow
// from the offset), or a discard of that range (no data).
inline std::unique_ptr<WriteIO> MakeWriteIO(int32_t type, int64_t offset, int64_t length) {
  auto io = std::make_unique<WriteIO>();
  io->type_ = type;
  io->offset_ = offset;
  io->length_ = length;
  if (type != kTypeDiscard) {
    common::IOSlice data;
    data = common::test::RandomBytes(static_cast<size_t>(length), static_cast<uint32_t>(offset));
    io->slice_ = common::OffsetSlice(offset, std::move(data));
  }
  return io;
}

// A block of 4096 reproducible bytes.
inline common::IOSlice MakeBlock(uint32_t seed) {
  common::IOSlice block;
  block = common::test::RandomBytes(4096, seed);
  return block;
}

}  // namespace zelbo::tolm::kv::qn::test
