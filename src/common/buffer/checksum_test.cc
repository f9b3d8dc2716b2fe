/*
 * Checks that a checksum depends on the bytes and the seed alone, not on how a slice is cut into
 * pieces. Fixed values anchor the plain form first; the slice, range and per-block forms are then
 * compared with it over the same pseudo-random bytes. The remaining cases cover zero-byte pieces,
 * lengths beyond 32 bits, a refused block size and repeated initialisation.
 */
#include "common/buffer/checksum.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/crc32c.h"
#include "common/testing/block_leak_check.h"
#include "common/testing/death.h"
#include "common/testing/random_bytes.h"

namespace zelbo::tolm::common {
namespace {

using test::RandomBytes;

class Crc32cBufferTest : public test::BlockLeakCheck {
 protected:
  // The bytes as slices of different shapes: one piece, and pieces of
  // `piece` bytes each in blocks of their own (user data).
  IOSlice OnePiece(const std::string& bytes) {
    IOSlice s;
    s.append(bytes);
    return s;
  }
  IOSlice ManyPieces(const std::string& bytes, size_t piece) {
    IOSlice s;
    for (size_t off = 0; off < bytes.size(); off += piece) {
      // Each piece lives in a heap string of its own. The string is also passed as the deleter's
      // argument, so it is freed with the piece and not at the end of this loop.
      auto* h = new std::string(bytes.substr(off, piece));
      s.append_user_data(
          h->data(), h->size(), [](void* p) { delete static_cast<std::string*>(p); }, h);
    }
    return s;
  }
};

TEST_F(Crc32cBufferTest, CheckValuesAndEmptyInputs) {
  EXPECT_EQ(crc32v(std::string("abc")), 0x562F9CCDu);
  EXPECT_EQ(crc32v("abc", 3), 0x562F9CCDu);
  EXPECT_EQ(crc32v(IOPiece("abc", 3)), 0x562F9CCDu);
  // Starting from all ones and inverting the result gives the standard CRC-32C, whose check value
  // for "123456789" is E3069283. The library itself does neither step.
  EXPECT_EQ(crc32c(0xFFFFFFFFu, "123456789", 9) ^ 0xFFFFFFFFu, 0xE3069283u);
  EXPECT_EQ(crc32v("", 0), 0u);
  // With no bytes to process the seed comes back unchanged, which chaining relies on.
  EXPECT_EQ(crc32c(77, "", 0), 77u);
  EXPECT_EQ(crc32c(77, IOSlice()), 77u);
  EXPECT_EQ(crc32v(IOSlice()), 0u);
}

TEST_F(Crc32cBufferTest, LayoutDoesNotMatter) {
  const std::string bytes = RandomBytes(100000, 1);
  const uint32_t want = crc32v(bytes);
  EXPECT_EQ(crc32v(OnePiece(bytes)), want);
  EXPECT_EQ(crc32v(ManyPieces(bytes, 2500)), want);  // 40 pieces
  // An odd piece size: 14285 pieces of 7 bytes and a last one of 5.
  EXPECT_EQ(crc32v(ManyPieces(bytes, 7)), want);
  EXPECT_EQ(crc32c(9, ManyPieces(bytes, 2500)), crc32c(9, bytes.data(), bytes.size()));
  EXPECT_EQ(crc32v(ManyPieces(bytes, 2500), 0, bytes.size()), want);
}

TEST_F(Crc32cBufferTest, RangesOverPieceBoundaries) {
  const std::string bytes = RandomBytes(8192, 2);
  struct Range {
    uint64_t pos, len;
  };
  // Among these, {8000, 5000} is clipped to 192 bytes, {8192, 10} and {9000, 10} start at or past
  // the end, and {4095, 2} straddles the boundary between two 4096-byte pieces.
  const Range ranges[] = {{4096, 4096}, {0, 8192}, {1, 8190},  {100, 1000}, {8000, 5000},
                          {8191, 1},    {0, 0},    {8192, 10}, {9000, 10},  {4095, 2}};
  for (size_t piece : {size_t{8192}, size_t{4096}, size_t{1000}, size_t{3}}) {
    const IOSlice s = piece == 8192 ? OnePiece(bytes) : ManyPieces(bytes, piece);
    for (const Range& r : ranges) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " pos " + std::to_string(r.pos) + " len " +
                   std::to_string(r.len));
      // substr throws for a position past the end, so those ranges get the empty string
      // explicitly. For the others it clips the length just as the slice form does.
      const std::string part = r.pos >= bytes.size() ? "" : bytes.substr(r.pos, r.len);
      EXPECT_EQ(crc32v(s, r.pos, r.len), crc32v(part));
      EXPECT_EQ(crc32c(5, s, r.pos, r.len), crc32c(5, part.data(), part.size()));
    }
  }
  // A range past the end of a 500-byte slice covers bytes 100 to 499.
  const IOSlice small = ManyPieces(bytes.substr(0, 500), 64);
  EXPECT_EQ(crc32v(small, 100, 1000), crc32v(bytes.substr(100, 400)));
}

TEST_F(Crc32cBufferTest, WholeRangedAndPerBlockFormsAgree) {
  const std::string bytes = RandomBytes(10000, 3);
  // With 333-byte pieces the first block ends inside a piece: 12 * 333 = 3996, and 100 more bytes
  // come from the thirteenth.
  for (size_t piece : {size_t{10000}, size_t{1000}, size_t{333}}) {
    const IOSlice s = piece == 10000 ? OnePiece(bytes) : ManyPieces(bytes, piece);
    std::vector<uint32_t> sums = {0xAAAAu};  // kept: new sums follow it
    // The result counts the whole vector: one entry kept plus three blocks.
    EXPECT_EQ(CRC32Blocks(s, 4096, &sums), 4u);
    ASSERT_EQ(sums.size(), 4u);
    EXPECT_EQ(sums[0], 0xAAAAu);
    EXPECT_EQ(sums[1], crc32v(bytes.substr(0, 4096)));
    EXPECT_EQ(sums[2], crc32v(s, 4096, 4096));
    EXPECT_EQ(sums[3], crc32v(bytes.substr(8192)));  // the last block is 1808 bytes
    // Chaining the ranges gives the whole.
    uint32_t chained = 0;
    // The last step starts at 8192, asks for 4096 bytes and gets the 1808 that remain.
    for (uint64_t pos = 0; pos < bytes.size(); pos += 4096) chained = crc32c(chained, s, pos, 4096);
    EXPECT_EQ(chained, crc32v(s));
    EXPECT_EQ(s.size(), bytes.size()) << "the source is not consumed";
  }
  std::vector<uint32_t> sums = {1, 2};
  EXPECT_EQ(CRC32Blocks(IOSlice(), 4096, &sums), 2u);
}

TEST_F(Crc32cBufferTest, PiecesOfZeroBytesEndTheBlocks) {
  // Zero-byte pieces after the data, alone, and enough of them for the big
  // view: the loop ends with the bytes, not with the pieces.
  static char nothing[1];
  struct Case {
    const char* name;
    std::string bytes;
    int empty_pieces;
  };
  const Case cases[] = {{"data then one empty piece", "abcdef", 1},
                        {"only an empty piece", "", 1},
                        {"data then many empty pieces", RandomBytes(5000, 4), 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOSlice s = OnePiece(c.bytes);
    // The bytes are static, so no deleter is given.
    for (int i = 0; i < c.empty_pieces; ++i) ASSERT_EQ(s.append_user_data(nothing, 0, nullptr), 0);
    EXPECT_EQ(s.size(), c.bytes.size());
    EXPECT_EQ(s.empty(), c.bytes.empty());
    std::vector<uint32_t> sums;
    std::vector<uint32_t> want;
    // Blocks of 4 bytes: "abcdef" expects the sums of "abcd" and "ef", and the case without data
    // expects none.
    for (size_t off = 0; off < c.bytes.size(); off += 4) want.push_back(crc32v(c.bytes.substr(off, 4)));
    EXPECT_EQ(CRC32Blocks(s, 4, &sums), want.size());
    EXPECT_EQ(sums, want);
  }
}

TEST_F(Crc32cBufferTest, InputsOf4GiBAndMoreAreChained) {
  // A null pointer stands for zero bytes, so no memory is needed. Cutting the
  // length to 32 bits would checksum 5 bytes instead of 4 GiB + 5.
  const uint64_t len = (uint64_t{1} << 32) + 5;
  const uint32_t seed = 0x1234567u;
  // 0xFFFFFFFF + 6 is 2^32 + 5, the same length split at another point than crc32c_runs splits it.
  const uint32_t want = ::crc32c(nullptr, 6, ::crc32c(nullptr, 0xFFFFFFFFu, seed));
  EXPECT_EQ(crc32c(seed, nullptr, len), want);
  EXPECT_EQ(crc32c(seed, IOPiece(nullptr, len)), want);
  EXPECT_NE(want, ::crc32c(nullptr, 5, seed));
  // 12 GiB of zero bytes, compared with the engine's separate function for zeros.
  EXPECT_EQ(crc32c(seed, nullptr, uint64_t{3} << 32), crc32c_zeros(seed, uint64_t{3} << 32));
}

TEST(Crc32cBufferDeathTest, BlockSizeZeroIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint32_t> sums;
  IOSlice s;
  s.append("data");
  TOLM_EXPECT_ASSERTION_FAILS(CRC32Blocks(s, 0, &sums), "block_size > 0");
}

TEST(Crc32cBufferInit, InitIsIdempotentAcrossThreads) {
  std::vector<std::thread> ts;
  // The threads may arrive together; call_once lets one run the set-up while the others wait for
  // it.
  for (int i = 0; i < 4; ++i) ts.emplace_back([] { crc32_init(); });
  for (auto& t : ts) t.join();
  EXPECT_NE(crc32c_func_addr(), nullptr);
  EXPECT_EQ(crc32v("abc", 3), 0x562F9CCDu);
}

}  // namespace
}  // namespace zelbo::tolm::common
