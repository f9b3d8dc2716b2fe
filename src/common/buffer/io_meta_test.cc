/*
 * Pins down the record's exact bytes and its refusals: encoding against a fixed byte image, round
 * trips with oversized fields, lengths one byte too short, and fields that straddle slice pieces.
 * Some buffers are filled with a marker byte first, so a write outside the record shows up, and
 * some outputs start with a known value, so a write on failure does too. The last test combines
 * the CRC and LBA readers to detect a changed block.
 */
#include "common/buffer/io_meta.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "common/buffer/ioslice.h"
#include "common/testing/block_leak_check.h"

namespace zelbo::tolm::common {
namespace {

// The literal ties the tests to the number in the header's contract rather than to the platform's
// EINVAL.
constexpr int kEinval = -22;

bool SameMeta(const IOMeta& a, const IOMeta& b) {
  return a.op == b.op && a.nremains == b.nremains && a.lba == b.lba && a.crc32 == b.crc32 && a.lsn == b.lsn &&
         a.version == b.version;
}

class IOMetaTest : public test::BlockLeakCheck {};

TEST_F(IOMetaTest, FixedByteLayout) {
  IOMeta m;
  m.op = 0x12;
  m.nremains = 0x3456;
  m.crc32 = 0x89ABCDEFu;
  m.lsn = 0x0102030405060708;
  // In two's complement, -2 is FE followed by seven FF bytes when stored low byte first, so this
  // also checks that the sign survives.
  m.version = -2;
  m.lba = 0xCAFEBABEu;
  std::array<unsigned char, 32> buf;
  buf.fill(0xEE);
  // The length given is exactly the record's 28 bytes, so the last four of the 32 must keep 0xEE.
  ASSERT_EQ(WriteIOMeta(m, buf.data(), 28), 0);
  const std::array<unsigned char, 32> want = {0x12, 0xEE, 0x56, 0x34,  // op, reserved (untouched), nremains
                                              0xEF, 0xCD, 0xAB, 0x89,  // crc32
                                              0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // lsn
                                              0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // version
                                              0xBE, 0xBA, 0xFE, 0xCA,                          // lba
                                              0xEE, 0xEE, 0xEE, 0xEE};  // past the record: untouched
  EXPECT_EQ(buf, want);
}

TEST_F(IOMetaTest, RoundTripsByteForByte) {
  struct Case {
    uint32_t op, nremains;
    // 256 and 65536 have their one set bit just above the field and come back as 0, while 0x1FF
    // and 0x1FFFF come back as 0xFF and 0xFFFF.
    uint32_t op_back, nremains_back;  // after the cut to 8 and 16 bits
  };
  const Case cases[] = {
      {0, 0, 0, 0}, {255, 65535, 255, 65535}, {256, 65536, 0, 0}, {0x1FF, 0x1FFFF, 0xFF, 0xFFFF}, {7, 1, 7, 1}};
  for (const Case& c : cases) {
    IOMeta m;
    m.op = c.op;
    m.nremains = c.nremains;
    m.lba = 123456;
    m.crc32 = 0xDEADBEEF;
    m.lsn = -5;
    m.version = INT64_MAX;
    unsigned char a[64];
    unsigned char b[64];
    // Both buffers get the same fill, so the memcmp over 64 bytes also covers byte 1 and the tail,
    // which WriteIOMeta does not touch.
    std::memset(a, 0x5A, sizeof(a));
    std::memset(b, 0x5A, sizeof(b));
    ASSERT_EQ(WriteIOMeta(m, a, sizeof(a)), 0);
    IOMeta back;
    ASSERT_EQ(ReadIOMeta(a, 28, &back), 0);
    IOMeta want = m;
    want.op = c.op_back;
    want.nremains = c.nremains_back;
    EXPECT_TRUE(SameMeta(back, want)) << c.op << "/" << c.nremains;
    ASSERT_EQ(WriteIOMeta(back, b, sizeof(b)), 0);
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0) << "re-encoding gives the same bytes";
    EXPECT_EQ(a[1], 0x5A) << "the reserved byte is left alone";
    EXPECT_TRUE(IsIOMetaValid(a, 32));
  }
}

TEST_F(IOMetaTest, ShortOrNullBuffersAreRefused) {
  unsigned char buf[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  IOMeta m;
  m.lba = 77;
  IOMeta out;
  out.lba = 999;
  uint32_t crc = 42;

  EXPECT_EQ(ReadIOMeta(buf, 27, &out), kEinval);
  EXPECT_EQ(out.lba, 999u) << "nothing is written on failure";
  EXPECT_EQ(ReadIOMeta(nullptr, 28, &out), kEinval);
  EXPECT_EQ(ReadIOMeta(buf, 28, nullptr), kEinval);
  EXPECT_EQ(ReadIOMeta(buf, 28, &out), 0);

  // A snapshot to show that the three writers change nothing when refused one byte short: 27 of 28
  // bytes, or 7 of 8 for the CRC.
  unsigned char before[32];
  std::memcpy(before, buf, sizeof(buf));
  EXPECT_EQ(WriteIOMeta(m, buf, 27), kEinval);
  EXPECT_EQ(WriteIOMetaLBA(5, buf, 27), kEinval);
  EXPECT_EQ(WriteIOMetaCRC32(5, buf, 7), kEinval);
  EXPECT_EQ(std::memcmp(before, buf, sizeof(buf)), 0);
  EXPECT_EQ(WriteIOMeta(m, nullptr, 28), kEinval);
  EXPECT_EQ(WriteIOMetaLBA(5, nullptr, 28), kEinval);
  EXPECT_EQ(WriteIOMetaCRC32(5, nullptr, 8), kEinval);

  EXPECT_EQ(ReadIOMetaCRC32(buf, 7, &crc), kEinval);
  EXPECT_EQ(crc, 42u);
  EXPECT_EQ(ReadIOMetaCRC32(buf, 8, nullptr), kEinval);
  EXPECT_EQ(ReadIOMetaCRC32(nullptr, 8, &crc), kEinval);
  EXPECT_EQ(WriteIOMetaCRC32(0x01020304, buf, 8), 0);
  EXPECT_EQ(ReadIOMetaCRC32(buf, 8, &crc), 0);
  EXPECT_EQ(crc, 0x01020304u);
  EXPECT_EQ(ReadIOMetaCRC32(IOPiece(buf, 7), &crc), kEinval);
  EXPECT_EQ(ReadIOMetaCRC32(IOPiece(buf, 8), &crc), 0);
  EXPECT_EQ(WriteIOMetaLBA(0x0A0B0C0D, buf, 28), 0);
  EXPECT_EQ(ReadIOMeta(buf, 28, &out), 0);
  EXPECT_EQ(out.lba, 0x0A0B0C0Du);
}

TEST_F(IOMetaTest, SliceFormsReadAcrossPieces) {
  // Three 64-byte block metas in one slice, cut into pieces that split the
  // CRC and LBA fields.
  std::string metas(3 * 64, '\0');
  for (uint32_t i = 0; i < 3; ++i) {
    IOMeta m;
    m.op = 1;
    m.crc32 = 0x11111111u * (i + 1);
    m.lba = 1000 + i;
    ASSERT_EQ(WriteIOMeta(m, metas.data() + i * 64, 64), 0);
  }
  IOSlice s;
  IOSlice junk;
  // Six-byte pieces cut through the CRC at bytes 4 to 7 of the first meta and the LBA at bytes 88
  // to 91. The push to junk takes the next byte of the shared block, so neighbouring pieces of s
  // do not continue each other and stay separate: 192 / 6 = 32 pieces.
  for (size_t off = 0; off < metas.size(); off += 6) {
    s.append(metas.data() + off, std::min<size_t>(6, metas.size() - off));
    junk.push_back('j');
  }
  ASSERT_GT(s.piece_count(), 30u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t crc = 0, lba = 0;
    EXPECT_EQ(ReadIOMetaCRC32(s, i * 64, &crc), 0);
    EXPECT_EQ(crc, 0x11111111u * (i + 1));
    EXPECT_EQ(ReadIOMetaLBA(s, i * 64, &lba), 0);
    EXPECT_EQ(lba, 1000 + i);
  }
  uint32_t crc = 0;
  EXPECT_EQ(ReadIOMetaCRC32(s, &crc), 0);
  EXPECT_EQ(crc, 0x11111111u);

  // The slice ends inside the field: a 90-byte slice has no LBA at pos 64.
  IOSlice short_slice;
  s.append_to(&short_slice, 90, 0);
  uint32_t lba = 7;
  EXPECT_EQ(ReadIOMetaLBA(short_slice, 64, &lba), kEinval);
  EXPECT_EQ(lba, 7u);
  // At pos 64 the CRC lies at bytes 68 to 71, inside the 90, while the LBA would need bytes 88 to
  // 91.
  EXPECT_EQ(ReadIOMetaCRC32(short_slice, 64, &crc), 0);
  EXPECT_EQ(ReadIOMetaCRC32(short_slice, 1000, &crc), kEinval);
  EXPECT_EQ(ReadIOMetaLBA(short_slice, 0, nullptr), kEinval);
  EXPECT_EQ(ReadIOMetaCRC32(short_slice, 0, nullptr), kEinval);
}

TEST_F(IOMetaTest, BlankRecordsAreNotValid) {
  struct Case {
    const char* what;
    uint32_t len;
    int set_byte;  // -1: none
    bool valid;
  };
  // Single set bytes probe the edges of the tested ranges: 4 and 7 are ignored as CRC, 31 is the
  // last that counts, and a length of 31 is refused even though byte 0 is set.
  const Case cases[] = {
      {"31 bytes", 31, 0, false},        {"32 zero bytes", 32, -1, false}, {"crc byte 4 only", 32, 4, false},
      {"crc byte 7 only", 32, 7, false}, {"op byte", 32, 0, true},         {"reserved byte", 32, 1, true},
      {"lsn byte", 32, 8, true},         {"byte 28", 32, 28, true},        {"byte 30", 32, 30, true},
      {"byte 31", 32, 31, true},
  };
  for (const Case& c : cases) {
    unsigned char buf[32] = {};
    if (c.set_byte >= 0) buf[c.set_byte] = 1;
    EXPECT_EQ(IsIOMetaValid(buf, c.len), c.valid) << c.what;
  }
  unsigned char crc_only[32] = {};
  WriteIOMetaCRC32(0xFFFFFFFFu, crc_only, 32);
  EXPECT_FALSE(IsIOMetaValid(crc_only, 32));
  EXPECT_FALSE(IsIOMetaValid(nullptr, 32));
}

TEST_F(IOMetaTest, ReaderCheckCatchesCorruption) {
  // What the chunk reader does per block: the meta's CRC and LBA must match
  // the data that came with it.
  std::string data(4096, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  unsigned char meta[64] = {};
  IOMeta m;
  m.op = 1;
  m.lba = 42;
  m.crc32 = crc32v(data);
  ASSERT_EQ(WriteIOMeta(m, meta, sizeof(meta)), 0);
  IOSlice metas;
  metas.append(meta, sizeof(meta));

  // The conditions run left to right, so a failed read gives false before crc or lba is compared.
  auto matches = [&](const std::string& block, const IOSlice& ms, uint32_t want_lba) {
    uint32_t crc = 0, lba = 0;
    return ReadIOMetaCRC32(ms, 0, &crc) == 0 && ReadIOMetaLBA(ms, 0, &lba) == 0 && crc == crc32v(block) &&
           lba == want_lba;
  };
  EXPECT_TRUE(matches(data, metas, 42));
  std::string flipped = data;
  // A CRC detects any single-bit error, so one flipped bit is enough to make the block's checksum
  // differ.
  flipped[1000] ^= 0x10;
  EXPECT_FALSE(matches(flipped, metas, 42));
  EXPECT_FALSE(matches(data, metas, 43));
  unsigned char bad_meta[64];
  std::memcpy(bad_meta, meta, sizeof(meta));
  // Byte 5 lies inside the stored CRC, so here the data is right and the record is wrong.
  bad_meta[5] ^= 0x01;
  IOSlice bad;
  bad.append(bad_meta, sizeof(bad_meta));
  EXPECT_FALSE(matches(data, bad, 42));
}

}  // namespace
}  // namespace zelbo::tolm::common
