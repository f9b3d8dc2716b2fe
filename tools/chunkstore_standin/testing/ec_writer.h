// Cuts appends to an erasure-coded chunk into shard writes the way the chunk
// store client does: the bytes of each data shard at its place, the parity
// of every stripe an append completes to the code shards, and the bytes of
// the stripe left open sent whole to every code shard as its extent.
#pragma once

#include <cstdint>
#include <functional>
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
  // Writes the m parity units of k data units of `len` bytes each.
  using Encoder =
      std::function<void(const std::vector<const uint8_t*>& data, size_t len, const std::vector<uint8_t*>& parity)>;

  // Parity made by `codec`, or by `encode`.
  EcChunkWriter(const EcCodec& codec, uint32_t unit);
  EcChunkWriter(uint32_t k, uint32_t m, uint32_t unit, Encoder encode)
      : k_(k), m_(m), unit_(unit), encode_(std::move(encode)) {}

  // The shard writes of one append, data shards first; metas are data / 64
  // bytes or none.
  std::vector<ShardWrite> Append(std::string_view data, std::string_view metas);

  // Everything appended so far.
  const std::string& logical() const { return logical_; }
  const std::string& logical_metas() const { return metas_; }
  // Data shard i's bytes as a chunk server should hold them.
  std::string DataShard(uint32_t i) const;

 private:
  const uint32_t k_;
  const uint32_t m_;
  const uint32_t unit_;
  const Encoder encode_;
  std::string logical_;
  std::string metas_;
};

// Parity as the chunk store client makes it: its codec of `ec_type`'s
// technique (0 Vandermonde, 1 Cauchy) over k data and m code units. Null,
// and *why, when the client has no such codec.
EcChunkWriter::Encoder ClientEncoder(uint32_t k, uint32_t m, uint32_t ec_type, std::string* why);

}  // namespace zelbo::tolm::tools::chunkstore::test
