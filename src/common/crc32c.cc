#include "common/crc32c.h"

#include <cpuid.h>
#include <immintrin.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

using Table = std::array<uint32_t, 256>;

constexpr std::array<Table, 8> MakeTables() {
  std::array<Table, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr std::array<Table, 8> kTables = MakeTables();
static_assert(kTables[0][1] == 0xF26B8303u);

// Product of two polynomials mod P in the reflected representation (bit 31 is
// x^0). `a` must not be 0.
constexpr uint32_t MultModP(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31;
  uint32_t p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// kX2n[k] = x^(2^k) mod P, for k up to 66 (8 * 2^63 bits).
constexpr int kX2nCount = 67;
constexpr std::array<uint32_t, kX2nCount> MakeX2n() {
  std::array<uint32_t, kX2nCount> t{};
  uint32_t p = 1u << 30;  // x^1
  t[0] = p;
  for (int k = 1; k < kX2nCount; ++k) t[k] = p = MultModP(p, p);
  return t;
}
constexpr std::array<uint32_t, kX2nCount> kX2n = MakeX2n();

// x^(8 * n) mod P.
uint32_t X8nModP(uint64_t n) {
  uint32_t xp = 1u << 31;  // x^0
  int k = 3;
  while (n) {
    if (n & 1) xp = MultModP(kX2n[k], xp);
    n >>= 1;
    ++k;
  }
  return xp;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));  // x86-64 is little-endian
  return v;
}

// ISA-L takes an int length; longer inputs go in chunks of whole runs.
constexpr uint32_t kIsalChunk = 0x40000000u;
constexpr uint32_t kIsalRun = 256;

}  // namespace

constinit const Table sctp_crc_tableil8_o32 = kTables[0];
constinit const Table sctp_crc_tableil8_o40 = kTables[1];
constinit const Table sctp_crc_tableil8_o48 = kTables[2];
constinit const Table sctp_crc_tableil8_o56 = kTables[3];
constinit const Table sctp_crc_tableil8_o64 = kTables[4];
constinit const Table sctp_crc_tableil8_o72 = kTables[5];
constinit const Table sctp_crc_tableil8_o80 = kTables[6];
constinit const Table sctp_crc_tableil8_o88 = kTables[7];
constinit const Table crc32_table_iscsi_base = kTables[0];

constinit std::atomic<crc32c_fn_t> crc32c_func{nullptr};

int tolm_arch_probed = 0;
int tolm_arch_intel_pclmul = 0;
int tolm_arch_intel_sse42 = 0;
int tolm_arch_intel_sse41 = 0;
int tolm_arch_intel_ssse3 = 0;
int tolm_arch_intel_sse3 = 0;
int tolm_arch_intel_sse2 = 0;
int tolm_arch_intel_aesni = 0;

uint32_t crc32c_zeros(uint32_t crc, uint64_t len) {
  if (len == 0 || crc == 0) return crc;
  return MultModP(X8nModP(len), crc);
}

uint32_t crc32c_soft_sctp(uint32_t crc, const uint8_t* data, uint32_t len) {
  if (len == 0) return crc;
  if (data == nullptr) return crc32c_zeros(crc, len);
  const auto& t0 = sctp_crc_tableil8_o32;
  const auto& t1 = sctp_crc_tableil8_o40;
  const auto& t2 = sctp_crc_tableil8_o48;
  const auto& t3 = sctp_crc_tableil8_o56;
  const auto& t4 = sctp_crc_tableil8_o64;
  const auto& t5 = sctp_crc_tableil8_o72;
  const auto& t6 = sctp_crc_tableil8_o80;
  const auto& t7 = sctp_crc_tableil8_o88;

  uint32_t head = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(data) & 3);
  if (head > len) head = len;
  const uint32_t rest = len - head;
  uint32_t blocks = rest / 8;
  const uint32_t tail = rest & 7;

  const uint8_t* p = data;
  for (uint32_t i = 0; i < head; ++i) crc = (crc >> 8) ^ t0[(crc ^ *p++) & 0xFF];
  for (; blocks > 0; --blocks, p += 8) {
    crc ^= Load32(p);
    const uint32_t hi = Load32(p + 4);
    crc = t7[crc & 0xFF] ^ t6[(crc >> 8) & 0xFF] ^ t5[(crc >> 16) & 0xFF] ^ t4[crc >> 24] ^ t3[hi & 0xFF] ^
          t2[(hi >> 8) & 0xFF] ^ t1[(hi >> 16) & 0xFF] ^ t0[hi >> 24];
  }
  for (uint32_t i = 0; i < tail; ++i) crc = (crc >> 8) ^ t0[(crc ^ *p++) & 0xFF];
  return crc;
}

uint32_t crc32c_bytewise(uint32_t crc, const uint8_t* data, uint32_t len) {
  const auto& t = crc32_table_iscsi_base;
  if (data == nullptr) {
    while (len--) crc = (crc >> 8) ^ t[crc & 0xFF];
    return crc;
  }
  while (len--) crc = (crc >> 8) ^ t[(crc ^ *data++) & 0xFF];
  return crc;
}

namespace {
// Three interleaved crc32 streams, joined with carry-less multiplies: the
// pieces ISA-L serves slowly (less than 256 bytes) go through this.
// The streams serve less than a run of ISA-L plus a head; longer input would
// go round the loop again.
constexpr uint32_t kMaxStreamWords = 32;

// kShift[w] = x^(64 * w - 33) mod P: the constant that moves a register over
// w words through one carry-less multiply and one crc32 reduction.
constexpr std::array<uint32_t, 2 * kMaxStreamWords + 1> MakeShifts() {
  std::array<uint32_t, 2 * kMaxStreamWords + 1> t{};
  t[1] = 1u;  // x^31
  for (size_t w = 2; w < t.size(); ++w) t[w] = MultModP(t[w - 1], kX2n[6]);
  return t;
}
constexpr auto kShift = MakeShifts();

[[gnu::target("sse4.2,pclmul")]] inline uint32_t ShiftWords(uint32_t crc, uint32_t words) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(crc)),
                                               _mm_cvtsi32_si128(static_cast<int>(kShift[words])), 0);
  return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(product))));
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

[[gnu::target("sse4.2")]] inline uint32_t HwBytes(uint32_t crc, const uint8_t* p, uint32_t n) {
  if (n >= 4) {
    crc = _mm_crc32_u32(crc, Load32(p));
    p += 4;
    n -= 4;
  }
  while (n-- > 0) crc = _mm_crc32_u8(crc, *p++);
  return crc;
}

[[gnu::target("sse4.2,pclmul")]] uint32_t ThreeStreams(uint32_t crc, const uint8_t* p, uint32_t len) {
  uint32_t words = len / 8;
  // Below three words a stream the join costs more than it saves.
  while (words >= 3 * 3) {
    const uint32_t w = std::min(words / 3, kMaxStreamWords);
    uint64_t c0 = crc, c1 = 0, c2 = 0;
    const uint8_t* p1 = p + 8 * w;
    const uint8_t* p2 = p1 + 8 * w;
    for (uint32_t i = 0; i < w; ++i) {
      c0 = _mm_crc32_u64(c0, Load64(p + 8 * i));
      c1 = _mm_crc32_u64(c1, Load64(p1 + 8 * i));
      c2 = _mm_crc32_u64(c2, Load64(p2 + 8 * i));
    }
    crc = ShiftWords(static_cast<uint32_t>(c0), 2 * w) ^ ShiftWords(static_cast<uint32_t>(c1), w) ^
          static_cast<uint32_t>(c2);
    p += 24 * w;
    words -= 3 * w;
  }
  uint64_t c = crc;
  for (; words > 0; --words, p += 8) c = _mm_crc32_u64(c, Load64(p));
  return HwBytes(static_cast<uint32_t>(c), p, len & 7);
}
}  // namespace

uint32_t crc32c_intel_fast(uint32_t crc, const uint8_t* data, uint32_t len) {
  uint8_t* p = const_cast<uint8_t*>(data);  // ISA-L's signature is not const-correct
  // Whole runs, the usual sizes of blocks and sectors: ISA-L at once.
  if ((len & (kIsalRun - 1)) == 0 && len != 0 && len <= kIsalChunk && p != nullptr && tolm_arch_intel_pclmul != 0) {
    return crc32_iscsi(p, static_cast<int>(len), crc);
  }
  if (data == nullptr) return crc32c_zeros(crc, len);
  if (len < 16) return HwBytes(crc, data, len);
  // ISA-L runs at full speed over whole 256-byte runs wherever they start;
  // a shorter rest falls into its serial loop, several times slower. (Cutting
  // the input to end on an 8-byte boundary, as this once did, turned every
  // misaligned 4 KiB buffer into such a rest.) The rest goes through three
  // hardware streams.
  const bool streams = tolm_arch_intel_pclmul != 0;
  uint32_t bulk = streams ? len & ~uint32_t{kIsalRun - 1} : len;
  while (bulk > 0) {
    const uint32_t n = bulk > kIsalChunk ? kIsalChunk : bulk;
    crc = crc32_iscsi(p, static_cast<int>(n), crc);
    p += n;
    bulk -= n;
    len -= n;
  }
  return len == 0 ? crc : ThreeStreams(crc, p, len);
}

int has_crc32c_intel_fast() { return 1; }

uint32_t crc32c_arm(uint32_t, const uint8_t*, uint32_t) { return 0; }
uint32_t crc32c_arm_hw(uint32_t, const uint8_t*, uint32_t) { return 0; }
int has_crc32c_arm() { return 0; }
int has_crc32c_arm_hw() { return 0; }

crc32c_fn_t crc32c_func_addr() { return crc32c_func.load(std::memory_order_acquire); }

void crc32_init() {
  tolm_arch_probe();
  if (tolm_arch_intel_sse42 && has_crc32c_intel_fast()) {
    crc32c_func.store(crc32c_intel_fast, std::memory_order_release);
    return;
  }
  crc32c_fn_t expected = nullptr;
  crc32c_func.compare_exchange_strong(expected, crc32c_soft_sctp, std::memory_order_acq_rel);
}

// A caller that forgets crc32_init() gets the selection on first use rather
// than a call through a null pointer.
crc32c_fn_t crc32c_select_on_first_use() {
  static const bool selected = (crc32_init(), true);
  (void)selected;
  return crc32c_func.load(std::memory_order_acquire);
}

int tolm_arch_intel_probe() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax == 0) return 1;
  __cpuid(1, eax, ebx, ecx, edx);
  if (ecx & 0x2) tolm_arch_intel_pclmul = 1;
  if (ecx & 0x100000) tolm_arch_intel_sse42 = 1;
  if (ecx & 0x80000) tolm_arch_intel_sse41 = 1;
  if (ecx & 0x200) tolm_arch_intel_ssse3 = 1;
  if (ecx & 0x1) tolm_arch_intel_sse3 = 1;
  if (edx & 0x4000000) tolm_arch_intel_sse2 = 1;
  if (ecx & 0x2000000) tolm_arch_intel_aesni = 1;
  return 0;
}

int tolm_arch_probe() {
  if (tolm_arch_probed == 0) {
    tolm_arch_intel_probe();
    tolm_arch_probed = 1;
  }
  return 1;
}

namespace {
// The flags are valid before main.
[[maybe_unused]] const int kProbedAtStart = tolm_arch_probe();
}  // namespace
