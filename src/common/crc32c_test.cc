/*
 * Checks that the CRC-32C routines agree bit for bit, with each other and with known values.
 * Routes() lists the callable implementations, and most tests run the same input through each of
 * them, varying start register, length and alignment. Other tests cover the lookup tables, the
 * zero-byte shortcut and the choice of implementation. That last one changes process-wide state
 * and puts it back before it ends.
 */
#include "common/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/testing/random_bytes.h"

namespace {

using Fn = crc32c_fn_t;

struct Route {
  const char* name;
  Fn fn;
};

// The routes that must agree bit for bit. The SSE4.2 route is only callable on
// a CPU that has the instruction.
std::vector<Route> Routes() {
  std::vector<Route> r = {{"soft", crc32c_soft_sctp}, {"bytewise", crc32c_bytewise}};
  // Reads the flag on each call, so the list follows its current value.
  if (tolm_arch_intel_sse42) r.push_back({"sse42", crc32c_intel_fast});
  return r;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  const std::string s = zelbo::tolm::common::test::RandomBytes(n, seed);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The pointer is into the string's own buffer, so the string must outlive it unchanged.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Crc32cEngine, ProbeRanBeforeMain) {
  // Must come before the call below, which would set the flag itself and hide a probe that had not
  // run at startup.
  EXPECT_EQ(tolm_arch_probed, 1);
  EXPECT_EQ(tolm_arch_probe(), 1);
  // Every x86-64 processor has SSE2.
  EXPECT_EQ(tolm_arch_intel_sse2, 1);
}

TEST(Crc32cEngine, TablesFollowTheirRule) {
  EXPECT_EQ(sctp_crc_tableil8_o32[1], 0xF26B8303u);
  EXPECT_EQ(crc32_table_iscsi_base, sctp_crc_tableil8_o32);
  const std::array<uint32_t, 256>* t[] = {&sctp_crc_tableil8_o32, &sctp_crc_tableil8_o40, &sctp_crc_tableil8_o48,
                                          &sctp_crc_tableil8_o56, &sctp_crc_tableil8_o64, &sctp_crc_tableil8_o72,
                                          &sctp_crc_tableil8_o80, &sctp_crc_tableil8_o88};
  for (int k = 1; k < 8; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint32_t prev = (*t[k - 1])[i];
      ASSERT_EQ((*t[k])[i], (prev >> 8) ^ sctp_crc_tableil8_o32[prev & 0xFF]) << "T" << k << "[" << i << "]";
    }
  }
}

// Check values. `inverted` rows use the published convention (start
// 0xFFFFFFFF, final inversion) on top of the raw update; the others are the
// system's raw form from 0.
struct Vector {
  const char* what;
  // A std::string carries its own length, so zero bytes inside the data count.
  std::string data;
  bool inverted;
  uint32_t expect;
};

std::vector<Vector> CheckVectors() {
  std::string asc(32, 0), desc(32, 0);
  for (int i = 0; i < 32; ++i) {
    asc[i] = static_cast<char>(i);
    desc[i] = static_cast<char>(31 - i);
  }
  return {
      {"abc raw", "abc", false, 0x562F9CCDu},
      {"empty raw", "", false, 0u},
      {"zeros raw", std::string(100, '\0'), false, 0u},
      {"123456789 standard", "123456789", true, 0xE3069283u},
      {"32 zero bytes standard", std::string(32, '\0'), true, 0x8A9136AAu},
      {"32 0xFF bytes standard", std::string(32, '\xFF'), true, 0x62A8AB43u},
      {"32 ascending standard", asc, true, 0x46DD794Eu},
      {"32 descending standard", desc, true, 0x113FDB5Cu},
  };
}

TEST(Crc32cEngine, CheckValuesOnEveryRoute) {
  crc32_init();
  for (const Route& r : Routes()) {
    for (const Vector& v : CheckVectors()) {
      // Misalign the data on purpose: the routes split at alignment points.
      for (size_t shift = 0; shift < 8; ++shift) {
        std::string buf(shift, 'x');
        buf += v.data;
        const uint8_t* p = U8(buf) + shift;
        const auto len = static_cast<uint32_t>(v.data.size());
        // The routes apply no inversion, so the published form supplies both here: all ones as the
        // start register and an XOR of the result.
        const uint32_t got = v.inverted ? r.fn(0xFFFFFFFFu, p, len) ^ 0xFFFFFFFFu : r.fn(0, p, len);
        EXPECT_EQ(got, v.expect) << r.name << " " << v.what << " shift " << shift;
      }
    }
  }
  // Goes through the dispatching wrapper, which takes the data first and the register last.
  EXPECT_EQ(crc32c("abc", 3, 0), 0x562F9CCDu);
}

TEST(Crc32cEngine, RoutesAgreeOverLengthsAndAlignments) {
  // The furthest read is alignment 7 plus length 64, which is 71 of the 72 bytes.
  const auto data = RandomBytes(64 + 8, 1);
  const auto routes = Routes();
  for (uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    for (size_t align = 0; align < 8; ++align) {
      for (uint32_t len = 0; len <= 64; ++len) {
        const uint8_t* p = data.data() + align;
        const uint32_t want = crc32c_bytewise(seed, p, len);
        for (const Route& r : routes) {
          ASSERT_EQ(r.fn(seed, p, len), want) << r.name << " align " << align << " len " << len;
        }
      }
    }
  }
}

// The hardware route hands ISA-L whole 256-byte runs from an 8-byte boundary
// and joins three streams for the rest: every alignment around those seams.
TEST(Crc32cEngine, RoutesAgreeAcrossRunSeams) {
  const auto data = RandomBytes(8192 + 8, 9);
  for (size_t align = 0; align < 8; ++align) {
    // With pclmul present, 71 bytes are 8 words, too few for the three-stream loop. 72 are 9
    // words, one round of 3 per stream, and 95 leave 2 words and 7 bytes after that round. 256
    // goes to ISA-L whole, 257 leaves a single byte, and 8191 splits into 7936 for ISA-L and 255
    // for the streams.
    for (uint32_t len : {71u, 72u, 95u, 255u, 256u, 257u, 263u, 264u, 300u, 511u, 512u, 513u, 519u, 767u, 4095u, 4096u,
                         4097u, 4103u, 8191u}) {
      const uint8_t* p = data.data() + align;
      const uint32_t want = crc32c_soft_sctp(0x9E3779B9u, p, len);
      for (const Route& r : Routes()) {
        ASSERT_EQ(r.fn(0x9E3779B9u, p, len), want) << r.name << " align " << align << " len " << len;
      }
    }
  }
}

TEST(Crc32cEngine, NullDataIsZeroBytes) {
  const std::vector<uint8_t> zeros(200000, 0);
  for (const Route& r : Routes()) {
    // 15 and 16 sit on either side of the hardware route's short-input limit; a null pointer has
    // to be caught before that branch reads memory.
    for (uint32_t len : {0u, 1u, 7u, 15u, 16u, 17u, 100u, 4096u, 100001u, 200000u}) {
      for (uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
        EXPECT_EQ(r.fn(seed, nullptr, len), r.fn(seed, zeros.data(), len)) << r.name << " len " << len;
      }
      // A zero register stays zero over zero bytes, because entry 0 of the table is 0.
      EXPECT_EQ(r.fn(0, nullptr, len), 0u);
    }
  }
}

TEST(Crc32cEngine, ZeroUpdateMatchesBytewise) {
  // The fixed seed gives the same 300 cases on every run.
  std::mt19937 gen(7);
  for (int i = 0; i < 300; ++i) {
    const uint32_t len = gen() % 70000;
    const uint32_t seed = gen();
    // The left side multiplies by one power of x for each set bit of the length, the right side
    // steps byte by byte. Lengths below 70000 have up to 17 bits, so entries 3 to 19 of the power
    // table come into play.
    ASSERT_EQ(crc32c_zeros(seed, len), crc32c_bytewise(seed, nullptr, len)) << "len " << len;
  }
}

TEST(Crc32cEngine, ChainingAtEverySplit) {
  const auto data = RandomBytes(100, 3);
  for (const Route& r : Routes()) {
    const uint32_t whole = r.fn(0x5A5A5A5Au, data.data(), 100);
    // Cuts 0 and 100 make one piece empty, which must hand the register through unchanged.
    for (uint32_t cut = 0; cut <= 100; ++cut) {
      const uint32_t a = r.fn(0x5A5A5A5Au, data.data(), cut);
      // The first result is passed on as it is; a routine that inverted at either end would break
      // this.
      ASSERT_EQ(r.fn(a, data.data() + cut, 100 - cut), whole) << r.name << " cut " << cut;
    }
  }
}

TEST(Crc32cEngine, LongInputsAgree) {
  // Long enough for ISA-L's folding loops; odd start and end.
  const auto data = RandomBytes((1 << 20) + 13, 5);
  // 1048581 bytes starting at offset 3. When pclmul is present, the hardware route gives 1048576
  // to ISA-L and finishes the last 5 bytes itself.
  const uint32_t want = crc32c_soft_sctp(7, data.data() + 3, (1 << 20) + 5);
  if (tolm_arch_intel_sse42) {
    EXPECT_EQ(crc32c_intel_fast(7, data.data() + 3, (1 << 20) + 5), want);
  }
  EXPECT_EQ(crc32c_bytewise(7, data.data() + 3, (1 << 20) + 5), want);
}

TEST(Crc32cEngine, SelectionFollowsTheProbe) {
  crc32_init();
  if (tolm_arch_intel_sse42) {
    EXPECT_EQ(crc32c_func_addr(), &crc32c_intel_fast);
  } else {
    EXPECT_EQ(crc32c_func_addr(), &crc32c_soft_sctp);
  }

  // A processor without SSE4.2 gets the table routine.
  const int saved_flag = tolm_arch_intel_sse42;
  const crc32c_fn_t saved_fn = crc32c_func.load();
  // The probe won't set this again, since tolm_arch_probed is already 1. The checks from here on
  // are EXPECT, not ASSERT, so a failure still reaches the lines that restore the flag and the
  // pointer.
  tolm_arch_intel_sse42 = 0;
  // Without SSE4.2, crc32_init() installs the table routine only over a null pointer, so the
  // earlier choice has to be cleared first.
  crc32c_func.store(nullptr);
  crc32_init();
  EXPECT_EQ(crc32c_func_addr(), &crc32c_soft_sctp);
  EXPECT_EQ(crc32c("abc", 3, 0), 0x562F9CCDu);
  // A routine already chosen stays without SSE4.2.
  crc32_init();
  EXPECT_EQ(crc32c_func_addr(), &crc32c_soft_sctp);
  tolm_arch_intel_sse42 = saved_flag;
  crc32c_func.store(saved_fn);

  EXPECT_EQ(has_crc32c_arm(), 0);
  EXPECT_EQ(has_crc32c_arm_hw(), 0);
  EXPECT_EQ(has_crc32c_intel_fast(), 1);
}

}  // namespace
