#include "common/erasure_code/isa/xor_op.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/erasure_code/testing/ec_testing.h"
#include "common/testing/random_bytes.h"

namespace zelbo::tolm::common {
namespace {

constexpr uint32_t kXorGuard = 64;
constexpr unsigned char kXorGuardByte = 0xC5;
constexpr unsigned char kXorUntouched = 0x3A;

enum class Misalign { kNone, kOneSourceOdd, kParityOdd };

// region_xor against a byte-wise reference, over every path: sizes around the
// 16- and 64-byte words and above the size written with streaming stores,
// aligned and odd addresses, the SSE2 flag on and off,
// source counts beyond the SSE2 kernel's table and below zero. Guard bytes
// around the parity catch writes outside it; n <= 0 and size 0 must leave the
// parity as it was.
TEST(RegionXorTest, MatchesByteWiseReferenceOnEveryPath) {
  const int counts[] = {-1, 0, 1, 3, 300};
  const uint32_t sizes[] = {0, 1, 3, 100, 128, 300, EC_ISA_STREAMING_MIN_BYTES + 67};
  const Misalign misaligns[] = {Misalign::kNone, Misalign::kOneSourceOdd, Misalign::kParityOdd};
  for (int flag : {1, 0}) {
    test::ScopedSse2Flag sse2(flag);
    for (int n : counts) {
      for (uint32_t size : sizes) {
        if (size > EC_ISA_STREAMING_MIN_BYTES / 2 && n > 3) continue;  // the large size with a few sources
        for (Misalign misalign : misaligns) {
          SCOPED_TRACE(testing::Message() << "sse2=" << flag << " n=" << n << " size=" << size
                                          << " misalign=" << static_cast<int>(misalign));
          const int sources = n > 0 ? n : 1;
          test::AlignedShards src(sources, size + 1);
          std::vector<unsigned char*> ptrs;
          for (int i = 0; i < sources; ++i) {
            src.set(i, test::RandomBytes(size + 1, 100 + i));
            ptrs.push_back(src.at(i) + ((misalign == Misalign::kOneSourceOdd && i == sources / 2) ? 1 : 0));
          }
          const uint32_t parity_off = kXorGuard + (misalign == Misalign::kParityOdd ? 1 : 0);
          test::AlignedShards out(1, size + 2 * kXorGuard + 1);
          out.fill(0, kXorGuardByte);
          unsigned char* parity = out.at(0) + parity_off;
          std::memset(parity, kXorUntouched, size);

          std::string want(size, static_cast<char>(kXorUntouched));
          if (n > 0 && size > 0) {
            for (uint32_t j = 0; j < size; ++j) {
              unsigned char x = 0;
              for (int i = 0; i < n; ++i) x ^= ptrs[i][j];
              want[j] = static_cast<char>(x);
            }
          }
          region_xor(ptrs.data(), parity, n, size);

          EXPECT_EQ(std::string(reinterpret_cast<char*>(parity), size), want);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(out.at(0)), parity_off),
                    std::string(parity_off, static_cast<char>(kXorGuardByte)));
          EXPECT_EQ(std::string(reinterpret_cast<char*>(parity + size), kXorGuard),
                    std::string(kXorGuard, static_cast<char>(kXorGuardByte)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::common
