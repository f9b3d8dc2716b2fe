// Block descriptors of the index for tests.
#pragma once

#include <cstdint>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::test {

// Block `chunk_lba` of chunk `chunk_id`, with its CRC and source.
inline slotdbpb::RegionBlock ChunkBlock(
    uint64_t chunk_id, uint32_t chunk_lba = 0, uint32_t crc32 = 0,
    slotdbpb::RegionBlock::Chunk::Source source = slotdbpb::RegionBlock::Chunk::REGION) {
  slotdbpb::RegionBlock block;
  auto* chunk = block.mutable_chunk();
  chunk->set_chunk_id(chunk_id);
  chunk->set_chunk_lba(chunk_lba);
  chunk->set_crc32(crc32);
  chunk->set_source(source);
  return block;
}

}  // namespace zelbo::tolm::kv::qn::test
