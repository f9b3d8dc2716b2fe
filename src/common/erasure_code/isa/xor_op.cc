/*
 * Builds a parity buffer as the XOR of n equally long sources. region_xor checks alignment, gives
 * the longest prefix made of whole blocks to a vector path and leaves the rest to CopyThenByteXor.
 * Each path starts from source 0, so the old contents of the parity never enter the result. The
 * vector kernels rely on their caller for alignment and for sizes that are whole blocks.
 */
#include "common/erasure_code/isa/xor_op.h"

#include <emmintrin.h>

#include <cstring>

#include "common/crc32c.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

// Source 0 copied and the others XORed in, byte by byte, over [from, to).
void CopyThenByteXor(unsigned char** src, unsigned char* parity, int n, uint32_t from, uint32_t to) {
  // An empty range is normal: a size that is a whole number of blocks leaves no tail.
  if (from >= to) return;
  std::memcpy(parity + from, src[0] + from, to - from);
  for (int i = 1; i < n; ++i) byte_xor(src[i] + from, parity + from, src[i] + to);
}

}  // namespace

void region_xor(unsigned char** src, unsigned char* parity, int n, uint32_t size) {
  if (n <= 0 || size == 0) return;
  if (n == 1) {
    std::memcpy(parity, src[0], size);
    return;
  }
  bool aligned = is_aligned(parity, EC_ISA_VECTOR_OP_WORDSIZE);
  // One misaligned buffer sends the whole call down the byte path, since the vector loads and
  // stores need 16-byte addresses.
  for (int i = 0; aligned && i < n; ++i) aligned = is_aligned(src[i], EC_ISA_VECTOR_OP_WORDSIZE);
  if (!aligned) {
    CopyThenByteXor(src, parity, n, 0, size);
    return;
  }
  // The SSE2 kernel's table has room for a bounded number of sources; more go
  // the 16-byte way.
  if (tolm_arch_intel_sse2 != 0 && n <= EC_ISA_VECTOR_SSE2_MAX_SOURCES) {
    // With size 300 the kernel takes 256 bytes and the tail is 44. Below 64 the body is 0 and the
    // tail does all the work.
    const uint32_t body = size - size % EC_ISA_VECTOR_SSE2_WORDSIZE;
    if (size >= EC_ISA_STREAMING_MIN_BYTES) {
      region_sse2_xor(reinterpret_cast<char**>(src), reinterpret_cast<char*>(parity), n, body);
    } else {
      region_sse2_xor_cached(reinterpret_cast<char**>(src), reinterpret_cast<char*>(parity), n, body);
    }
    CopyThenByteXor(src, parity, n, body, size);
    return;
  }
  const uint32_t body = size - size % EC_ISA_VECTOR_OP_WORDSIZE;
  // vector_xor accumulates into its destination, so the parity must hold source 0 first.
  std::memcpy(parity, src[0], body);
  for (int i = 1; i < n; ++i) {
    // The body is a multiple of 16, which keeps the end pointer aligned and lets the word loop
    // stop exactly on it.
    vector_xor(reinterpret_cast<vector_op_t*>(src[i]), reinterpret_cast<vector_op_t*>(parity),
               reinterpret_cast<vector_op_t*>(src[i] + body));
  }
  CopyThenByteXor(src, parity, n, body, size);
}

namespace {

// The 64-byte kernel: four vector words of every source XORed in registers,
// then written once, with streaming stores or ordinary ones.
template <bool kStreaming>
inline void Sse2Xor(char* const* src, char* parity, int n, uint32_t size) {
  // A size that is not a multiple of 64 would make the last round read and write past the end.
  for (uint32_t off = 0; off < size; off += EC_ISA_VECTOR_SSE2_WORDSIZE) {
    const auto* s0 = reinterpret_cast<const __m128i*>(src[0] + off);
    __m128i x0 = _mm_load_si128(s0);
    __m128i x1 = _mm_load_si128(s0 + 1);
    __m128i x2 = _mm_load_si128(s0 + 2);
    __m128i x3 = _mm_load_si128(s0 + 3);
    for (int i = 1; i < n; ++i) {
      const auto* s = reinterpret_cast<const __m128i*>(src[i] + off);
      x0 = _mm_xor_si128(x0, _mm_load_si128(s));
      x1 = _mm_xor_si128(x1, _mm_load_si128(s + 1));
      x2 = _mm_xor_si128(x2, _mm_load_si128(s + 2));
      x3 = _mm_xor_si128(x3, _mm_load_si128(s + 3));
    }
    auto* p = reinterpret_cast<__m128i*>(parity + off);
    if constexpr (kStreaming) {
      _mm_stream_si128(p, x0);
      _mm_stream_si128(p + 1, x1);
      _mm_stream_si128(p + 2, x2);
      _mm_stream_si128(p + 3, x3);
    } else {
      _mm_store_si128(p, x0);
      _mm_store_si128(p + 1, x1);
      _mm_store_si128(p + 2, x2);
      _mm_store_si128(p + 3, x3);
    }
  }
}

}  // namespace

void region_sse2_xor(char** src, char* parity, int n, uint32_t size) {
  TOLM_ASSERT(!(size % EC_ISA_VECTOR_SSE2_WORDSIZE));
  TOLM_ASSERT(n <= EC_ISA_VECTOR_SSE2_MAX_SOURCES);
  // The fixed table is what limits n here; the cached variant passes src straight through.
  char* vbuf[EC_ISA_VECTOR_SSE2_MAX_SOURCES];
  for (int i = 0; i < n; ++i) vbuf[i] = src[i];
  Sse2Xor<true>(vbuf, parity, n, size);
  // The streaming stores bypass the cache: order them before later stores.
  _mm_sfence();
}

void region_sse2_xor_cached(char** src, char* parity, int n, uint32_t size) {
  TOLM_ASSERT(!(size % EC_ISA_VECTOR_SSE2_WORDSIZE));
  Sse2Xor<false>(src, parity, n, size);
}

void vector_xor(vector_op_t* cw, vector_op_t* dw, vector_op_t* ew) {
  TOLM_ASSERT(is_aligned(cw, EC_ISA_VECTOR_OP_WORDSIZE));
  TOLM_ASSERT(is_aligned(dw, EC_ISA_VECTOR_OP_WORDSIZE));
  TOLM_ASSERT(is_aligned(ew, EC_ISA_VECTOR_OP_WORDSIZE));
  while (cw < ew) *dw++ ^= *cw++;
}

// The end pointer belongs to the source cw; dw just advances in step and needs as many bytes.
void byte_xor(unsigned char* cw, unsigned char* dw, unsigned char* ew) {
  while (cw < ew) *dw++ ^= *cw++;
}

}  // namespace zelbo::tolm::common
