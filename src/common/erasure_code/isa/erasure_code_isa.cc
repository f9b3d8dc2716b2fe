#include "common/erasure_code/isa/erasure_code_isa.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/crc32c.h"
#include "common/erasure_code/isa/xor_op.h"
#include "common/rpc/iobuf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

// GF(2^8) has 256 elements: a Cauchy matrix of more rows repeats entries (or
// divides by zero) and stops being invertible, and the XOR kernel's table
// holds this many sources.
constexpr size_t kMaxIsaChunks = 256;

// The pointer arrays of one encode live on the stack, sized for the widest
// code (k + m <= kMaxIsaChunks).
using ChunkPtrs = std::array<unsigned char*, kMaxIsaChunks>;

// ISA-L's kernels read the tables with 32-byte loads: from a cache line
// boundary none of them straddles two lines (malloc gives 16 bytes). The
// cache frees them with free(), which aligned_alloc's memory allows.
unsigned char* AllocTable(size_t bytes) {
  constexpr size_t kLine = 64;
  auto* p = static_cast<unsigned char*>(std::aligned_alloc(kLine, (bytes + kLine - 1) / kLine * kLine));
  TOLM_ASSERT(p != nullptr);
  return p;
}

unsigned char* FirstByte(const rpc::IOBuf& buf) {
  // Shard blocks are ours or the caller's writable memory (encode_prepare and
  // decode make them so).
  return static_cast<unsigned char*>(const_cast<void*>(buf.fetch1()));
}

}  // namespace

bool erasure_contains(const std::vector<int>& erasures, int i) {
  for (int e : erasures) {
    if (e == -1) return false;
    if (e == i) return true;
  }
  return false;
}

// ---- ErasureCodeIsa ----

int ErasureCodeIsa::init() {
  tolm_arch_probe();
  const int r = parse();
  if (r == 0) prepare();
  return r;
}

uint32_t ErasureCodeIsa::get_chunk_size(uint32_t object_size) const {
  // 64-bit: an object size near 4 GiB must not wrap to a tiny chunk.
  const uint64_t k = static_cast<uint64_t>(k_);
  uint64_t chunk = (object_size + k - 1) / k;
  const uint64_t alignment = static_cast<uint64_t>(get_alignment());
  if (chunk % alignment != 0) {
    const uint64_t padded = chunk + alignment - chunk % alignment;
    TLOG_DEBUG(common_logger, "get_chunk_size: {} padded to {}", chunk, padded);
    chunk = padded;
  }
  return static_cast<uint32_t>(chunk);
}

int ErasureCodeIsa::encode_chunks(const std::set<int>& /*want*/, std::map<int, rpc::IOBuf>* encoded) {
  const int n = k_ + m_;
  ChunkPtrs chunks;
  for (int i = 0; i < n; ++i) chunks[i] = FirstByte((*encoded)[i]);
  isa_encode(chunks.data(), chunks.data() + k_, static_cast<int>((*encoded)[0].length()));
  return 0;
}

int ErasureCodeIsa::encode_chunks(std::vector<void*>* buffers, uint32_t length) {
  if (m_ > 1) {
    // ISA-L's kernel takes the caller's pointer array as it stands: a copy
    // written just before the call cost a 4 KiB stripe a quarter of its time
    // here (the kernel's loads of the fresh copy waited on its stores). Only
    // ISA-L's assembly reads the array through this type.
    auto** chunks = reinterpret_cast<unsigned char**>(buffers->data());
    isa_encode(chunks, chunks + k_, static_cast<int>(length));
    return 0;
  }
  const int n = k_ + m_;
  ChunkPtrs chunks;
  for (int i = 0; i < n; ++i) chunks[i] = static_cast<unsigned char*>((*buffers)[i]);
  isa_encode(chunks.data(), chunks.data() + k_, static_cast<int>(length));
  return 0;
}

// shard(i) gives whether shard i is present and its buffer. One ascending
// pass fills the codec's scratch: the lost indexes, then the sources (the
// first k survivors) and the targets (the first m lost). Counts and sizes are
// kept in locals: the scratch's stores could otherwise alias k_ and m_ and
// reload them every shard.
template <typename Shard>
__attribute__((always_inline)) inline ErasureCodeIsa::Assigned ErasureCodeIsa::AssignShards(Shard shard) {
  const int k = k_;
  const int m = m_;
  const int n = k + m;
  if (static_cast<int>(decode_buffers_.size()) < n) {
    decode_erasures_.resize(n);
    decode_buffers_.resize(n);
  }
  int* erasures = decode_erasures_.data();
  unsigned char** source = decode_buffers_.data();
  unsigned char** target = source + k;
  int nerrs = 0;
  int r = 0;
  int s = 0;
  uint64_t lost = 0;
  for (int i = 0; i < n; ++i) {
    const auto [present, buffer] = shard(i);
    if (!present) {
      erasures[nerrs++] = i;
      lost |= uint64_t{1} << (i & 63);
      if (s < m) target[s++] = buffer;
    } else if (r < k) {
      source[r++] = buffer;
    }
  }
  return Assigned{erasures, source, target, nerrs, r, s, n > 64 ? 0 : lost};
}

int ErasureCodeIsa::decode_chunks(const std::set<int>& /*want*/, const std::map<int, rpc::IOBuf>& chunks,
                                  std::map<int, rpc::IOBuf>* decoded) {
  if (chunks.empty()) return -22;  // no shard to take the length from
  const Assigned a =
      AssignShards([&](int i) { return std::pair(chunks.find(i) != chunks.end(), FirstByte((*decoded)[i])); });
  return isa_decode_assigned(a.erasures, a.nerrs, a.source, a.target, a.r, a.s,
                             static_cast<int>(chunks.begin()->second.length()));
}

// ---- ErasureCodeIsaDefault ----

void ErasureCodeIsaDefault::isa_encode(unsigned char** data, unsigned char** coding, int blocksize) {
  if (m_ == 1) {
    region_xor(data, coding[0], k_, static_cast<uint32_t>(blocksize));
  } else {
    ec_encode_data(blocksize, k_, m_, encode_tbls, data, coding);
  }
}

int ErasureCodeIsaDefault::isa_decode(std::vector<int> erasures, unsigned char** data, unsigned char** coding,
                                      int blocksize) {
  // The erasures are ascending and end with -1: one merged walk.
  size_t e = 0;
  const Assigned a = AssignShards([&](int i) {
    const bool lost = e < erasures.size() && erasures[e] == i;
    if (lost) ++e;
    return std::pair(!lost, i < k_ ? data[i] : coding[i - k_]);
  });
  return Rebuild(a, blocksize);
}

__attribute__((always_inline)) inline int ErasureCodeIsaDefault::RebuildLastPattern(void* const* buffers,
                                                                                    uint32_t length) {
  // As in encode_chunks: only ISA-L's kernels read the arrays through this
  // type, and a run of the caller's vector is the array they take.
  auto** shards = reinterpret_cast<unsigned char**>(const_cast<void**>(buffers));
  if (last_source_run_ >= 0 && last_target_run_ >= 0) {
    ec_encode_data(static_cast<int>(length), k_, last_nerrs_, last_table_, shards + last_source_run_,
                   shards + last_target_run_);
    return 0;
  }
  return RebuildLastPatternCopied(shards, length);
}

// Out of line, for the frame of the repeated pattern's path (decode_chunks).
__attribute__((noinline)) int ErasureCodeIsaDefault::RebuildLastPatternCopied(unsigned char** shards, uint32_t length) {
  const int* index = last_index_.data();
  unsigned char** source = decode_buffers_.data();
  unsigned char** target = source + k_;
  if (last_source_run_ >= 0) {
    source = shards + last_source_run_;
  } else {
    for (int i = 0; i < k_; ++i) source[i] = shards[index[i]];
  }
  if (last_target_run_ >= 0) {
    target = shards + last_target_run_;
  } else {
    for (int p = 0; p < last_nerrs_; ++p) target[p] = shards[index[k_ + p]];
  }
  ec_encode_data(static_cast<int>(length), k_, last_nerrs_, last_table_, source, target);
  return 0;
}

int ErasureCodeIsaDefault::decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* buffers,
                                         uint32_t length) {
  const int n = k_ + m_;
  // A degraded read's stripes repeat one pattern: known by its loss mask, it
  // needs no pass that assigns sources and targets (a table decode kept the
  // mask only with at most 64 shards). The assertion on the vectors' sizes
  // (a short vector takes the path that asserts), the assignment and the
  // copies are out of line and the mask loop is not unrolled, so that this
  // path saves three registers instead of six.
  if (last_lost_ != 0 && chunks.size() >= static_cast<size_t>(n) && buffers->size() >= static_cast<size_t>(n)) {
    void* const* in = chunks.data();
    uint64_t lost = 0;
#pragma GCC unroll 1
    for (int i = 0; i < n; ++i) lost |= uint64_t{in[i] == nullptr} << i;
    if (lost == last_lost_ && !logger::ShouldLog(logger::level::debug))
      return RebuildLastPattern(buffers->data(), length);
  }
  return AssignAndRebuild(chunks, buffers, length);
}

// Out of line: the XOR paths' and the table lookup's frame is not set up for
// the repeated pattern above.
__attribute__((noinline)) int ErasureCodeIsaDefault::AssignAndRebuild(const std::vector<void*>& chunks,
                                                                      std::vector<void*>* buffers, uint32_t length) {
  TOLM_ASSERT(chunks.size() >= static_cast<size_t>(k_ + m_) && buffers->size() >= static_cast<size_t>(k_ + m_));
  void* const* in = chunks.data();
  void* const* out = buffers->data();
  const Assigned a =
      AssignShards([&](int i) { return std::pair(in[i] != nullptr, static_cast<unsigned char*>(out[i])); });
  return Rebuild(a, static_cast<int>(length));
}

int ErasureCodeIsaDefault::isa_decode_assigned(const int* erasures, int nerrs, unsigned char** source,
                                               unsigned char** target, int r, int s, int blocksize) {
  Assigned a{const_cast<int*>(erasures), source, target, nerrs, r, s};
  if (k_ + m_ <= 64) {
    for (int p = 0; p < nerrs; ++p) a.lost |= uint64_t{1} << (erasures[p] & 63);
  }
  return Rebuild(a, blocksize);
}

__attribute__((always_inline)) inline int ErasureCodeIsaDefault::Rebuild(const Assigned& a, int blocksize) {
  // Checked before the XOR paths, so that single parity reports two losses
  // instead of stopping the process.
  if (a.nerrs > m_) return -1;
  const auto size = static_cast<uint32_t>(blocksize);

  if (m_ == 1) {
    TOLM_ASSERT(1 == a.nerrs);
    TLOG_TRACE(common_logger, "isa_decode: single parity decoding, reconstruct using region xor [{}]", a.erasures[0]);
    region_xor(a.source, a.target[0], k_, size);
    return 0;
  }
  // Row k of the Vandermonde matrix is all ones, like the identity rows: one
  // such loss is the XOR of k survivors.
  if (matrixtype == kVandermonde && a.nerrs == 1 && a.erasures[0] <= k_) {
    TLOG_TRACE(common_logger, "isa_decode: reconstruct using region xor [{}]", a.erasures[0]);
    TOLM_ASSERT(1 == a.s);
    TOLM_ASSERT(k_ == a.r);
    region_xor(a.source, a.target[0], k_, size);
    return 0;
  }
  if (a.lost != 0 && a.lost == last_lost_ && !logger::ShouldLog(logger::level::debug)) {
    ec_encode_data(blocksize, k_, a.nerrs, last_table_, a.source, a.target);
    return 0;
  }
  return RebuildWithTable(a, blocksize);
}

// Out of line: the signature and the matrices take a large stack frame that
// the repeated pattern's decode above need not set up.
__attribute__((noinline)) int ErasureCodeIsaDefault::RebuildWithTable(const Assigned& a, int blocksize) {
  const int* erasures = a.erasures;
  const int nerrs = a.nerrs;
  if (nerrs == 0) return 0;  // nothing lost, nothing to write
  const int n = k_ + m_;
  std::bitset<kMaxIsaChunks> lost;
  for (int p = 0; p < nerrs; ++p) lost.set(static_cast<size_t>(erasures[p]));
  // The signature is built on the stack: a hit then costs no allocation.
  std::array<int, kMaxIsaChunks> decode_index;
  char text[kMaxIsaChunks * 4];  // sign and at most three digits an entry
  size_t used = 0;
  auto append = [&](char sign, int value) {
    text[used++] = sign;
    used = static_cast<size_t>(std::to_chars(text + used, text + sizeof(text), value).ptr - text);
  };
  for (int i = 0, row = 0; i < k_; ++row) {
    if (lost.test(row)) continue;
    decode_index[i++] = row;
    append('+', row);
  }
  for (int p = 0; p < nerrs; ++p) append('-', erasures[p]);
  const std::string_view signature(text, used);

  unsigned char* table = nullptr;
  if (!tcache_.getDecodingTableFromCache(signature, &table, matrixtype, k_, m_)) {
    const size_t kk = static_cast<size_t>(k_) * k_;
    std::vector<unsigned char> b(kk);
    std::vector<unsigned char> d(kk);
    std::vector<unsigned char> c(static_cast<size_t>(nerrs) * k_);
    for (int i = 0; i < k_; ++i) std::memcpy(&b[i * k_], &encode_coeff[decode_index[i] * k_], k_);
    // ISA-L reports a singular matrix with -1; take any non-zero as failure.
    if (gf_invert_matrix(b.data(), d.data(), k_) != 0) {
      TLOG_ERROR(common_logger, "isa_decode: bad matrix");
      return -1;
    }
    for (int p = 0; p < nerrs; ++p) {
      const int e = erasures[p];
      if (e < k_) {
        std::memcpy(&c[p * k_], &d[e * k_], k_);
        continue;
      }
      for (int i = 0; i < k_; ++i) {
        unsigned char acc = 0;
        for (int j = 0; j < k_; ++j) acc ^= gf_mul(d[j * k_ + i], encode_coeff[e * k_ + j]);
        c[p * k_ + i] = acc;
      }
    }
    table = AllocTable(32 * static_cast<size_t>(k_) * n);
    ec_init_tables(k_, nerrs, c.data(), table);
    tcache_.putDecodingTableToCache(std::string(signature), table, matrixtype, k_, m_);
  }
  KeepLastPattern(a.lost, nerrs, table);
  ec_encode_data(blocksize, k_, nerrs, table, a.source, a.target);
  return 0;
}

void ErasureCodeIsaDefault::KeepLastPattern(uint64_t lost, int nerrs, unsigned char* table) {
  last_lost_ = lost;
  last_table_ = table;
  if (lost == 0) return;
  const int n = k_ + m_;
  if (static_cast<int>(decode_buffers_.size()) < n) {
    decode_erasures_.resize(n);
    decode_buffers_.resize(n);
  }
  last_index_.resize(static_cast<size_t>(n));
  int r = 0;
  int s = 0;
  for (int i = 0; i < n; ++i) {
    if ((lost >> i) & 1) {
      last_index_[k_ + s++] = i;
    } else if (r < k_) {
      last_index_[r++] = i;
    }
  }
  TOLM_ASSERT(r == k_ && s == nerrs);
  last_nerrs_ = nerrs;
  // Ascending and distinct: a list is a run when its span is its length.
  last_source_run_ = last_index_[k_ - 1] - last_index_[0] == k_ - 1 ? last_index_[0] : -1;
  last_target_run_ = last_index_[k_ + s - 1] - last_index_[k_] == s - 1 ? last_index_[k_] : -1;
}

void ErasureCodeIsaDefault::prepare() {
  unsigned char** tables = tcache_.getEncodingTable(matrixtype, k_, m_);
  unsigned char** coeff = tcache_.getEncodingCoefficient(matrixtype, k_, m_);
  const size_t n = static_cast<size_t>(k_ + m_);
  if (*coeff != nullptr) {
    encode_coeff = *coeff;
  } else {
    TLOG_DEBUG(common_logger, "[ cache tables ] creating coeff for k={} m={}", k_, m_);
    unsigned char* a = AllocTable(static_cast<size_t>(k_) * n);
    if (matrixtype == kVandermonde) {
      gf_gen_rs_matrix(a, static_cast<int>(n), k_);
    } else {
      gf_gen_cauchy1_matrix(a, static_cast<int>(n), k_);
    }
    encode_coeff = tcache_.setEncodingCoefficient(matrixtype, k_, m_, a);
  }
  if (*tables != nullptr) {
    encode_tbls = *tables;
  } else {
    TLOG_DEBUG(common_logger, "[ cache tables ] creating tables for k={} m={}", k_, m_);
    unsigned char* t = AllocTable(32 * static_cast<size_t>(k_) * n);
    ec_init_tables(k_, m_, &encode_coeff[k_ * k_], t);
    encode_tbls = tcache_.setEncodingTable(matrixtype, k_, m_, t);
  }
  TOLM_ASSERT((matrixtype == kVandermonde) || (matrixtype == kCauchy));
}

int ErasureCodeIsaDefault::parse() {
  const auto k = static_cast<uint32_t>(k_);
  const auto m = static_cast<uint32_t>(m_);
  if (sanity_check_k_m(k, m) != 0 || uint64_t{k} + m > kMaxIsaChunks) {
    TLOG_ERROR(common_logger, "k or m invalid, k={} m={}", k, m);
    return -22;
  }
  if (matrixtype == kCauchy) return 0;
  int r = 0;
  if (k_ > 32) {
    TLOG_ERROR(common_logger, "Vandermonde: k={} should be less/equal than 32 : revert to k=32", k_);
    k_ = 32;
    r = -22;
  }
  if (m_ > 4) {
    TLOG_ERROR(common_logger, "Vandermonde: m={} should be less than 5 to guarantee an MDS codec: revert to m=4", m_);
    m_ = 4;
    r = -22;
  }
  if (m_ == 4 && k_ > 21) {
    TLOG_ERROR(common_logger,
               "Vandermonde: k={} should be less than 22 to guarantee an MDS codec with m=4: revert to k=21", k_);
    k_ = 21;
    r = -22;
  }
  return r;
}

// ---- ErasureCodePluginIsa ----

ErasureCodePlugin* MakeIsaPlugin() { return new ErasureCodePluginIsa(); }

int ErasureCodePluginIsa::factory(const std::string& matrix_type, uint32_t k, uint32_t m,
                                  ErasureCodeInterfaceRef* codec) {
  int matrix;
  if (matrix_type == "cauchy") {
    matrix = ErasureCodeIsaDefault::kCauchy;
  } else if (matrix_type == "reed_sol_van") {
    matrix = ErasureCodeIsaDefault::kVandermonde;
  } else {
    // The technique comes from the pool's settings: refuse it, do not stop.
    TLOG_ERROR(common_logger, "unknown technique {}", matrix_type);
    return -22;
  }
  auto made = std::make_shared<ErasureCodeIsaDefault>(tcache, matrix, static_cast<int>(k), static_cast<int>(m));
  const int r = made->init();
  if (r != 0) return r;
  *codec = std::move(made);
  return 0;
}

}  // namespace zelbo::tolm::common
