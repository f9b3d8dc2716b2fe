// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) engine.
//
// Every function here is a raw register update: the value passed in is the
// starting register and the result is the register after the last byte. No
// initial and no final inversion is applied anywhere. The published CRC-32C of
// a message M is crc32c(M, len, 0xFFFFFFFF) ^ 0xFFFFFFFF; the system's own
// checksums start from 0 and are never inverted.
//
// A null data pointer stands for `len` zero bytes and reads no memory.
//
// Two implementations exist: a slice-by-8 table routine and an SSE4.2 routine
// (ISA-L's crc32_iscsi). crc32_init() picks one from the CPU probe; both give
// bit-identical results. Code outside the engine calls the common::crc32c /
// common::crc32v wrappers (common/buffer/checksum.h), which take 64-bit lengths.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

using crc32c_fn_t = uint32_t (*)(uint32_t crc, const uint8_t* data, uint32_t len);

// T0 (bytewise table of the reflected polynomial) and the slicing tables T1..T7,
// each T(k)[i] = (T(k-1)[i] >> 8) ^ T0[T(k-1)[i] & 0xFF].
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o32;
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o40;
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o48;
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o56;
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o64;
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o72;
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o80;
extern const std::array<uint32_t, 256> sctp_crc_tableil8_o88;
// Copy of T0 used by the bytewise routine.
extern const std::array<uint32_t, 256> crc32_table_iscsi_base;

// The selected implementation; null until crc32_init() has run. Written only by
// crc32_init().
extern std::atomic<crc32c_fn_t> crc32c_func;

// CPU feature flags from cpuid leaf 1, set (never cleared) by the probe, which
// runs during static initialisation. Other subsystems read them.
extern int tolm_arch_probed;
extern int tolm_arch_intel_pclmul;
extern int tolm_arch_intel_sse42;
extern int tolm_arch_intel_sse41;
extern int tolm_arch_intel_ssse3;
extern int tolm_arch_intel_sse3;
extern int tolm_arch_intel_sse2;
extern int tolm_arch_intel_aesni;

// Software slice-by-8 update.
uint32_t crc32c_soft_sctp(uint32_t crc, const uint8_t* data, uint32_t len);
// One byte at a time; the short-input and tail path of the SSE4.2 routine.
uint32_t crc32c_bytewise(uint32_t crc, const uint8_t* data, uint32_t len);
// SSE4.2 update. Call only when tolm_arch_intel_sse42 is set.
uint32_t crc32c_intel_fast(uint32_t crc, const uint8_t* data, uint32_t len);
int has_crc32c_intel_fast();
// Arm placeholders: never selected on x86-64, return 0.
uint32_t crc32c_arm(uint32_t crc, const uint8_t* data, uint32_t len);
uint32_t crc32c_arm_hw(uint32_t crc, const uint8_t* data, uint32_t len);
int has_crc32c_arm();
int has_crc32c_arm_hw();

// Update over `len` zero bytes in O(log len), without touching memory.
uint32_t crc32c_zeros(uint32_t crc, uint64_t len);

crc32c_fn_t crc32c_func_addr();

// Selects the implementation for a caller that came before crc32_init();
// returns it.
crc32c_fn_t crc32c_select_on_first_use();

// Dispatches to the selected implementation. Note the argument order: data
// first, starting register last. Selects the implementation on first use if
// crc32_init() has not run yet. Inline: a 512-byte checksum takes about 25 ns,
// and each call level in front of the kernel cost it a few percent.
inline uint32_t crc32c(const void* data, uint32_t len, uint32_t crc) {
  crc32c_fn_t fn = crc32c_func.load(std::memory_order_acquire);
  if (__builtin_expect(fn == nullptr, 0)) fn = crc32c_select_on_first_use();
  return fn(crc, static_cast<const uint8_t*>(data), len);
}

// Runs the probe and selects the implementation. A routine already selected is
// only ever replaced by the SSE4.2 one.
void crc32_init();

// Runs tolm_arch_intel_probe() once per process; always returns 1.
int tolm_arch_probe();
// Returns 1 when the CPU reports no cpuid leaf above 0 (no flag set), else 0.
int tolm_arch_intel_probe();
