// The Reed-Solomon codec over ISA-L (GF(2^8)) and its plugin "isa".
//
// Techniques: "reed_sol_van" (Vandermonde matrix: 2 <= k <= 32, 1 <= m <= 4,
// k <= 21 when m is 4) and "cauchy" (Cauchy matrix: k >= 2, m >= 1); for
// both k + m is at most 256, the size of the field. Both matrices are
// systematic, and the Vandermonde one's first coding row is all ones, so one
// lost data shard or parity shard 0 is rebuilt by XOR. A single parity shard
// (m = 1) is always the XOR of the data.
//
// Coding matrices and tables live in the plugin's table cache and are built
// once per thread and (technique, k, m); decoding tables once per loss
// pattern. A codec is used on the thread whose registry made it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa_tablecache.h"

namespace zelbo::tolm::common {

class ErasureCodeIsa : public ErasureCode {
 public:
  ErasureCodeIsa(ErasureCodeIsaTableCache& tcache, int k, int m) : k_(k), m_(m), tcache_(tcache) {}

  // The CPU probe, parse, and on success prepare; returns parse's result.
  int init() override;
  uint32_t get_chunk_count() const override { return static_cast<uint32_t>(k_ + m_); }
  uint32_t get_data_chunk_count() const override { return static_cast<uint32_t>(k_); }
  // ceil(object_size / k), rounded up to a multiple of get_alignment().
  uint32_t get_chunk_size(uint32_t object_size) const override;

  int encode_chunks(const std::set<int>& want, std::map<int, rpc::IOBuf>* encoded) override;
  int encode_chunks(std::vector<void*>* buffers, uint32_t length) override;
  int decode_chunks(const std::set<int>& want, const std::map<int, rpc::IOBuf>& chunks,
                    std::map<int, rpc::IOBuf>* decoded) override;

  // Writes the m coding chunks from the k data chunks.
  virtual void isa_encode(unsigned char** data, unsigned char** coding, int blocksize) = 0;
  // Rebuilds the chunks of `erasures` (ascending, ended by -1) in place; 0, or
  // -1 when they cannot be rebuilt.
  virtual int isa_decode(std::vector<int> erasures, unsigned char** data, unsigned char** coding, int blocksize) = 0;
  // The same once the buffers are assigned: `erasures` holds the `nerrs`
  // lost indexes (ascending, no -1), `source` the first `r` (k when enough
  // survive) surviving buffers and `target` the buffers of the first `s` lost
  // (at most m). The decode calls take this form.
  virtual int isa_decode_assigned(const int* erasures, int nerrs, unsigned char** source, unsigned char** target, int r,
                                  int s, int blocksize) = 0;
  virtual int get_alignment() const = 0;
  virtual void prepare() = 0;
  virtual int parse() = 0;

  int k() const { return k_; }
  int m() const { return m_; }

 protected:
  int k_;
  int m_;
  ErasureCodeIsaTableCache& tcache_;

  // One decode's losses and buffers, in the codec's scratch.
  struct Assigned {
    int* erasures;
    unsigned char** source;
    unsigned char** target;
    int nerrs = 0;
    int r = 0;
    int s = 0;
    // Bit i set for each lost shard i; 0 when the code has more shards than
    // bits (the pattern is then known by its erasures only).
    uint64_t lost = 0;
  };
  template <typename Shard>
  Assigned AssignShards(Shard shard);

  // One decode's lost indexes and buffers (sources, then targets), kept
  // between calls: a decode allocates nothing once it has run.
  std::vector<int> decode_erasures_;
  std::vector<unsigned char*> decode_buffers_;
};

class ErasureCodeIsaDefault : public ErasureCodeIsa {
 public:
  static constexpr int kVandermonde = 0;
  static constexpr int kCauchy = 1;

  ErasureCodeIsaDefault(ErasureCodeIsaTableCache& tcache, int matrix, int k, int m)
      : ErasureCodeIsa(tcache, k, m), matrixtype(matrix) {}
  // The tables belong to the cache.
  ~ErasureCodeIsaDefault() override = default;

  void isa_encode(unsigned char** data, unsigned char** coding, int blocksize) override;
  int isa_decode(std::vector<int> erasures, unsigned char** data, unsigned char** coding, int blocksize) override;
  using ErasureCodeIsa::decode_chunks;
  int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* buffers, uint32_t length) override;
  int isa_decode_assigned(const int* erasures, int nerrs, unsigned char** source, unsigned char** target, int r, int s,
                          int blocksize) override;
  int get_alignment() const override { return 32; }
  // Takes the coding matrix and tables of (matrixtype, k, m) from the cache,
  // building and storing them on a miss.
  void prepare() override;
  // 0, or -22 for parameters out of the technique's range (logged).
  int parse() override;

  const unsigned char* coding_matrix() const { return encode_coeff; }
  const unsigned char* encoding_tables() const { return encode_tbls; }

  int matrixtype;

 private:
  unsigned char* encode_coeff = nullptr;  // (k + m) rows of k bytes
  unsigned char* encode_tbls = nullptr;   // ec_init_tables of the m coding rows
  // The loss pattern (Assigned::lost) and decoding table of the last decode
  // that took a table: a stripe read degraded by a missing shard repeats its
  // pattern, and then needs neither the signature nor the cache's lookup.
  // Consulted only while debug lines are off, so that a logged decode still
  // shows its lookup.
  uint64_t last_lost_ = 0;
  unsigned char* last_table_ = nullptr;
  // The last pattern's shards by index: last_index_ holds its k sources (the
  // first k survivors), then its nerrs lost shards; a list that is a run of
  // consecutive indexes also has its first index (else -1), so that a
  // vector-form decode of the pattern hands that part of the caller's own
  // vector to the kernel and copies no pointers.
  int last_nerrs_ = 0;
  int last_source_run_ = -1;
  int last_target_run_ = -1;
  std::vector<int> last_index_;

  // The decode once the shards are assigned: the checks, the XOR paths and
  // the last pattern's table, inline; any other table out of line.
  int Rebuild(const Assigned& a, int blocksize);
  int RebuildWithTable(const Assigned& a, int blocksize);
  // Keeps `table` as the one of the pattern `lost` (of `nerrs` shards, at most
  // m) and the pattern's shard lists.
  void KeepLastPattern(uint64_t lost, int nerrs, unsigned char* table);
  // The vector-form decode of the last pattern, at info level and above.
  int RebuildLastPattern(void* const* buffers, uint32_t length);
  // The same when the sources or the targets are not a run: copies their
  // pointers into the scratch.
  int RebuildLastPatternCopied(unsigned char** shards, uint32_t length);
  // The vector-form decode of any other pattern.
  int AssignAndRebuild(const std::vector<void*>& chunks, std::vector<void*>* buffers, uint32_t length);
};

class ErasureCodePluginIsa : public ErasureCodePlugin {
 public:
  // "reed_sol_van" or "cauchy"; any other technique, or k and m out of range,
  // gives -22 with *codec untouched.
  int factory(const std::string& matrix_type, uint32_t k, uint32_t m, ErasureCodeInterfaceRef* codec) override;

  ErasureCodeIsaTableCache tcache;
};

// `i` is among the erasures before their -1.
bool erasure_contains(const std::vector<int>& erasures, int i);

}  // namespace zelbo::tolm::common
