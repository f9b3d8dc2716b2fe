// Reed-Solomon parity of k data units and m code units over ISA-L, with the
// matrix an erasure-coded pool names (`ec_type` 0: Vandermonde, 1: Cauchy),
// as the chunk store client computes it: one code unit (m = 1) is the XOR
// of the data units with either matrix. The stand-in never computes parity
// on the I/O path: it checks stored stripes, and tests make parity and
// rebuild lost units with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelbo::tolm::tools::chunkstore {

class EcCodec {
 public:
  // Null and *why set for shard counts or an ec_type it cannot code.
  static std::unique_ptr<EcCodec> Make(uint32_t k, uint32_t m, uint32_t ec_type, std::string* why);

  uint32_t k() const { return k_; }
  uint32_t m() const { return m_; }

  // Writes the m parity units of the k data units, each `len` bytes.
  void Encode(const std::vector<const uint8_t*>& data, size_t len, const std::vector<uint8_t*>& parity) const;

  // Rebuilds unit `lost` (0 to k+m-1) from the units in `present` (index ->
  // len bytes), of which it uses the k lowest. False when fewer than k are
  // present or `lost` is among them.
  bool Rebuild(const std::map<uint32_t, const uint8_t*>& present, size_t len, uint32_t lost, uint8_t* out) const;

 private:
  EcCodec(uint32_t k, uint32_t m, std::vector<uint8_t> matrix);

  uint32_t k_;
  uint32_t m_;
  std::vector<uint8_t> matrix_;  // (k + m) x k, identity on top
  std::vector<uint8_t> tables_;  // ec_init_tables of the m code rows
};

}  // namespace zelbo::tolm::tools::chunkstore
