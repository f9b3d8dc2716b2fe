#include "tools/chunkstore_standin/ec_codec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>

namespace zelbo::tolm::tools::chunkstore {

namespace {
// Above this ISA-L's matrices stop being invertible for every choice of k.
constexpr uint32_t kMaxUnits = 32;
}  // namespace

std::unique_ptr<EcCodec> EcCodec::Make(uint32_t k, uint32_t m, uint32_t ec_type, std::string* why) {
  if (k == 0 || m == 0 || k + m > kMaxUnits) {
    *why = "k=" + std::to_string(k) + " m=" + std::to_string(m) + " is no code of 1 to " + std::to_string(kMaxUnits) +
           " units with parity";
    return nullptr;
  }
  std::vector<uint8_t> matrix(size_t{k + m} * k);
  if (ec_type == 0) {
    gf_gen_rs_matrix(matrix.data(), static_cast<int>(k + m), static_cast<int>(k));
  } else if (ec_type == 1) {
    gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(k + m), static_cast<int>(k));
  } else {
    *why = "ec_type " + std::to_string(ec_type) + " has no code on this platform (0 or 1)";
    return nullptr;
  }
  // The client makes a single code unit the XOR of the data whatever the
  // matrix: its row is all ones (a Vandermonde matrix's first is already).
  if (m == 1) std::fill(matrix.begin() + size_t{k} * k, matrix.end(), uint8_t{1});
  return std::unique_ptr<EcCodec>(new EcCodec(k, m, std::move(matrix)));
}

EcCodec::EcCodec(uint32_t k, uint32_t m, std::vector<uint8_t> matrix)
    : k_(k), m_(m), matrix_(std::move(matrix)), tables_(size_t{32} * k * m) {
  ec_init_tables(static_cast<int>(k_), static_cast<int>(m_), &matrix_[size_t{k_} * k_], tables_.data());
}

void EcCodec::Encode(const std::vector<const uint8_t*>& data, size_t len, const std::vector<uint8_t*>& parity) const {
  std::vector<uint8_t*> in(data.size());
  for (size_t i = 0; i < data.size(); ++i) in[i] = const_cast<uint8_t*>(data[i]);
  std::vector<uint8_t*> out(parity);
  ec_encode_data(static_cast<int>(len), static_cast<int>(k_), static_cast<int>(m_),
                 const_cast<uint8_t*>(tables_.data()), in.data(), out.data());
}

bool EcCodec::Rebuild(const std::map<uint32_t, const uint8_t*>& present, size_t len, uint32_t lost,
                      uint8_t* out) const {
  if (lost >= k_ + m_ || present.count(lost) != 0) return false;
  std::vector<uint32_t> rows;
  for (const auto& [idx, unit] : present) {
    if (idx < k_ + m_ && rows.size() < k_) rows.push_back(idx);
  }
  if (rows.size() < k_) return false;
  // The rows of the units used, inverted, map them back to the data units.
  std::vector<uint8_t> sub(size_t{k_} * k_);
  for (uint32_t r = 0; r < k_; ++r) {
    for (uint32_t c = 0; c < k_; ++c) sub[r * k_ + c] = matrix_[rows[r] * k_ + c];
  }
  std::vector<uint8_t> inverse(sub.size());
  if (gf_invert_matrix(sub.data(), inverse.data(), static_cast<int>(k_)) != 0) return false;
  // The lost unit's row over the data units, times the inverse.
  std::vector<uint8_t> row(k_);
  for (uint32_t c = 0; c < k_; ++c) {
    uint8_t v = 0;
    for (uint32_t j = 0; j < k_; ++j) v ^= gf_mul(matrix_[lost * k_ + j], inverse[j * k_ + c]);
    row[c] = v;
  }
  std::vector<uint8_t> tables(size_t{32} * k_);
  ec_init_tables(static_cast<int>(k_), 1, row.data(), tables.data());
  std::vector<uint8_t*> in(k_);
  for (uint32_t r = 0; r < k_; ++r) in[r] = const_cast<uint8_t*>(present.at(rows[r]));
  uint8_t* outs[1] = {out};
  ec_encode_data(static_cast<int>(len), static_cast<int>(k_), 1, tables.data(), in.data(), outs);
  return true;
}

}  // namespace zelbo::tolm::tools::chunkstore
