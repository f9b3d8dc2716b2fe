/*
 * Turns appends to one erasure-coded chunk into the writes its shards get. The writer keeps all
 * data and metas appended so far, so appends must come in chunk order on one object; a stripe
 * finished by a later append is encoded together with its earlier bytes. ClientEncoder wraps the
 * client's own erasure code plugin in the encoder type the writer uses for parity.
 */
#include "tools/chunkstore_standin/testing/ec_writer.h"

#include <algorithm>
#include <memory>

#include "common/erasure_code/erasure_code.h"

namespace zelbo::tolm::tools::chunkstore::test {

// The encoder keeps a reference to the codec, which must therefore outlive this writer.
EcChunkWriter::EcChunkWriter(const EcCodec& codec, uint32_t unit)
    : k_(codec.k()),
      m_(codec.m()),
      unit_(unit),
      encode_([&codec](const std::vector<const uint8_t*>& data, size_t len, const std::vector<uint8_t*>& parity) {
        codec.Encode(data, len, parity);
      }) {}

// Returns null and sets *why when ec_type is neither 0 nor 1 (code -22, no plugin asked) or the
// factory fails.
EcChunkWriter::Encoder ClientEncoder(uint32_t k, uint32_t m, uint32_t ec_type, std::string* why) {
  const char* technique = ec_type == 0 ? "reed_sol_van" : ec_type == 1 ? "cauchy" : nullptr;
  common::ErasureCodeInterfaceRef codec;
  const int rc = technique == nullptr
                     ? -22
                     : common::ErasureCodePluginRegistry::instance()->factory("isa", technique, k, m, &codec);
  if (rc != 0) {
    *why = "the client has no codec of k=" + std::to_string(k) + " m=" + std::to_string(m) + " ec_type " +
           std::to_string(ec_type) + ": " + std::to_string(rc);
    return nullptr;
  }
  return [codec, k, m](const std::vector<const uint8_t*>& data, size_t len, const std::vector<uint8_t*>& parity) {
    std::vector<void*> buffers;
    // The plugin takes one list: k data buffers, then m parity buffers.
    for (uint32_t i = 0; i < k; ++i) buffers.push_back(const_cast<uint8_t*>(data.at(i)));
    for (uint32_t j = 0; j < m; ++j) buffers.push_back(parity.at(j));
    codec->encode(&buffers, static_cast<uint32_t>(len));
  };
}

std::vector<ShardWrite> EcChunkWriter::Append(std::string_view data, std::string_view metas) {
  const uint32_t k = k_;
  const uint32_t m = m_;
  const uint64_t u = unit_;
  const uint64_t w = k * u;
  const uint64_t before = logical_.size();
  const uint64_t after = before + data.size();
  // Metas are cut by logical offset, one byte per 64 data bytes, so either every append brings
  // them or none does.
  const bool with_metas = !metas.empty();
  logical_.append(data);
  metas_.append(metas);
  std::vector<ShardWrite> writes(k + m);
  const uint64_t base = (before / w) * u;
  for (uint32_t i = 0; i < k + m; ++i) {
    writes[i].shard = i;
    writes[i].lc_chunk_size = static_cast<uint32_t>(after);
  }
  // Data shards: every appended byte on its shard, units of one shard adjacent.
  for (uint64_t p = before; p < after;) {
    const uint64_t i = (p % w) / u;
    const uint64_t end = std::min(after, (p / w) * w + (i + 1) * u);
    writes[i].data.append(logical_, p, end - p);
    if (with_metas) writes[i].metas.append(metas_, p >> 6, (end - p) >> 6);
    p = end;
  }
  const uint64_t c = before % w;
  for (uint32_t i = 0; i < k; ++i) {
    // With k 2 and a unit of 4096, an append from 4096 to 12288 has c 4096: shard 0 has its unit
    // already and is written at 4096, shard 1 at 0.
    const uint64_t done = c > i * u ? std::min(c - i * u, u) : 0;
    writes[i].offset = static_cast<uint32_t>(base + done);
  }
  // Code shards: the parity of each stripe completed, then the open stripe.
  std::vector<std::string> parity(m, std::string(u, '\0'));
  std::vector<std::string> meta_parity(m, std::string(u >> 6, '\0'));
  for (uint64_t s = before / w; (s + 1) * w <= after; ++s) {
    for (const bool meta : {false, true}) {
      if (meta && !with_metas) continue;
      const std::string& src = meta ? metas_ : logical_;
      const uint64_t len = meta ? u >> 6 : u;
      std::vector<const uint8_t*> in;
      std::vector<uint8_t*> out;
      for (uint32_t i = 0; i < k; ++i) in.push_back(reinterpret_cast<const uint8_t*>(src.data()) + (s * k + i) * len);
      for (uint32_t j = 0; j < m; ++j)
        out.push_back(reinterpret_cast<uint8_t*>((meta ? meta_parity : parity)[j].data()));
      encode_(in, len, out);
      for (uint32_t j = 0; j < m; ++j) {
        (meta ? writes[k + j].metas : writes[k + j].data).append(meta ? meta_parity[j] : parity[j]);
      }
    }
  }
  // Bytes of the open stripe go to the code shards unencoded. The append from 4096 to 12288 leaves
  // a tail from 8192; had it ended at 6144, max would start the tail at 4096, so earlier bytes are
  // not sent again.
  const uint64_t tail = std::max(before, (after / w) * w);
  for (uint32_t j = 0; j < m; ++j) {
    ShardWrite& cw = writes[k + j];
    cw.data.append(logical_, tail, after - tail);
    if (with_metas) cw.metas.append(metas_, tail >> 6, (after - tail) >> 6);
    cw.offset = static_cast<uint32_t>(base);
    cw.extent = true;
    cw.tx_length = static_cast<uint32_t>(after - tail);
    cw.tx_offset = static_cast<uint32_t>(after - cw.tx_length);
  }
  std::vector<ShardWrite> out;
  for (auto& sw : writes) {
    if (sw.extent || !sw.data.empty()) out.push_back(std::move(sw));
  }
  return out;
}

// Expects i below k. With k 2 and a unit of 4096, 14336 bytes give shard 1 the ranges 4096 to 8192
// and 12288 to 14336.
std::string EcChunkWriter::DataShard(uint32_t i) const {
  const uint64_t u = unit_;
  const uint64_t w = k_ * u;
  std::string out;
  for (uint64_t s = 0; s * w < logical_.size(); ++s) {
    const uint64_t from = s * w + i * u;
    if (from >= logical_.size()) break;
    out.append(logical_, from, std::min<uint64_t>(u, logical_.size() - from));
  }
  return out;
}

}  // namespace zelbo::tolm::tools::chunkstore::test
