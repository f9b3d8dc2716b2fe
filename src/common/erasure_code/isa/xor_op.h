// XOR parity kernels: with a single parity shard the parity is the byte-wise
// XOR of the data shards, and one lost shard the XOR of the others.
//
// region_xor picks the way: a 64-byte SSE2 kernel when every buffer is 16-byte
// aligned and the CPU has SSE2 (tolm_arch_intel_sse2, read on every call), a
// 16-byte vector path when aligned without it, and a byte-wise path otherwise.
// The SSE2 kernel writes a large parity with streaming stores and one store
// fence, and a small one (a 4 KiB stripe's shard, which the caller reads next)
// with ordinary stores, which keep it in the cache and need no fence. The
// kernels keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::common {

// One vector word and the SSE2 kernel's block, in bytes.
inline constexpr int EC_ISA_VECTOR_OP_WORDSIZE = 16;
inline constexpr int EC_ISA_VECTOR_SSE2_WORDSIZE = 64;
// Sources the SSE2 kernel takes in one call.
inline constexpr int EC_ISA_VECTOR_SSE2_MAX_SOURCES = 256;
// Parities of this many bytes and more are written with streaming stores:
// past the first-level cache a cached store first reads its line, and a
// 1 MiB stripe's 128 KiB shard (8 + 3) was rebuilt 6 to 11 per cent slower
// that way.
inline constexpr uint32_t EC_ISA_STREAMING_MIN_BYTES = 64 * 1024;

// A 128-bit word of two 64-bit integers, loaded and stored aligned.
typedef long long vector_op_t __attribute__((vector_size(EC_ISA_VECTOR_OP_WORDSIZE)));

inline bool is_aligned(const void* p, size_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

// parity[j] = src[0][j] ^ ... ^ src[n - 1][j] for j < size. Writes nothing
// when n <= 0 or size is 0.
void region_xor(unsigned char** src, unsigned char* parity, int n, uint32_t size);

// The same for a size that is a multiple of 64, every buffer 16-byte aligned
// and n at most EC_ISA_VECTOR_SSE2_MAX_SOURCES; the parity is written with
// streaming stores, ordered by a store fence at the end.
void region_sse2_xor(char** src, char* parity, int n, uint32_t size);
// The same with ordinary stores and no fence, for any n.
void region_sse2_xor_cached(char** src, char* parity, int n, uint32_t size);

// dw[i] ^= cw[i] for the words from cw up to ew; all three 16-byte aligned.
void vector_xor(vector_op_t* cw, vector_op_t* dw, vector_op_t* ew);

// dw[i] ^= cw[i] for the bytes from cw up to ew.
void byte_xor(unsigned char* cw, unsigned char* dw, unsigned char* ew);

}  // namespace zelbo::tolm::common
