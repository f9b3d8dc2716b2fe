// Cuts appends to an erasure-coded chunk into shard writes the way the chunk
// store client does: the bytes of each data shard at its place, the parity
// of every stripe an append completes to the code shards, and the bytes of
// the stripe left open sent whole to every code shard as its extent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/chunkstore_standin/ec_codec.h"

namespace zelbo::tolm::tools::chunkstore::test {

struct ShardWrite {
  uint32_t shard = 0;  // position in the group
  uint32_t offset = 0;
  std::string data;
  std::string metas;
  bool extent = false;  // a code shard's write, with tx
  uint32_t tx_offset = 0;
  uint32_t tx_length = 0;
  uint32_t lc_chunk_size = 0;
};

class EcChunkWriter {
 public:
  EcChunkWriter(const EcCodec& codec, uint32_t unit) : codec_(codec), unit_(unit) {}

  // The shard writes of one append, data shards first; metas are data / 64
  // bytes or none.
  std::vector<ShardWrite> Append(std::string_view data, std::string_view metas);

  // Everything appended so far.
  const std::string& logical() const { return logical_; }
  const std::string& logical_metas() const { return metas_; }
  // Data shard i's bytes as a chunk server should hold them.
  std::string DataShard(uint32_t i) const;

 private:
  const EcCodec& codec_;
  const uint32_t unit_;
  std::string logical_;
  std::string metas_;
};

}  // namespace zelbo::tolm::tools::chunkstore::test
