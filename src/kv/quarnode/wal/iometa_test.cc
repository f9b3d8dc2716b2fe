/*
 * Pins down the bytes that header encoding writes, and the return code and log line of both block
 * checks. The table tests start from values that pass, spoil one or more of them, and compare the
 * outcome exactly, so the order of the checks and the wording of the messages are part of what is
 * tested. Each check runs on a thread of its own with a log capture around it, which keeps one
 * case's limiter state and output out of the next. The last test reads and writes metas at an odd
 * address.
 */
#include "kv/quarnode/wal/iometa.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/buffer/ioslice.h"
#include "kv/quarnode/testing/log_capture.h"

namespace zelbo::tolm::kv::qn::wal {
namespace iometa_check {
namespace {

// A 4096-byte block of non-zero bytes, different for each seed.
common::IOSlice PatternBlock(int seed) {
  std::string bytes(kBlockSize, '\0');
  // Seed 0 starts with 1, 8, 15 and seed 1 with 14, 21, 28, so a checksum taken over the wrong
  // block does not match merely because the contents are equal.
  for (uint32_t i = 0; i < kBlockSize; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13 + 1) % 251);
  common::IOSlice s;
  s.append(bytes);
  return s;
}

std::array<unsigned char, kBlockMetaSize> MetaBytes(const common::IOSlice& metas, uint32_t index) {
  std::array<unsigned char, kBlockMetaSize> out{};
  // Metas lie back to back, so meta 2 starts at twice kBlockMetaSize. Copying them out spares the
  // caller any concern about how the slice is laid out.
  metas.copy_to(out.data(), kBlockMetaSize, static_cast<uint64_t>(index) * kBlockMetaSize);
  return out;
}

struct Checked {
  // Neither success nor a negated error code, so a check that never ran is noticed.
  int code = 1;
  std::string log;
};

// Runs one check on a thread of its own and captures its line (the capture
// starts the call site's limiter afresh).
Checked CheckOnFreshThread(const std::function<int()>& check) {
  Checked out;
  std::thread t([&] {
    // Has to exist before the check runs, or the line would be missed, and on this same thread.
    qn::test::LogCapture cap;
    out.code = check();
    out.log = cap.Take();
  });
  // Only after the join may out be read here; the thread writes it without a lock.
  t.join();
  return out;
}

// A passing check logs nothing; a failing one exactly one error line that
// ends with `line`.
void ExpectLog(const Checked& got, const std::string& line, const std::string& what) {
  if (line.empty()) {
    EXPECT_EQ(got.log, "") << what;
    return;
  }
  // One newline means one line: a check that logged and then went on to a second failure would
  // show up here.
  EXPECT_EQ(qn::test::CountOf(got.log, "\n"), 1) << what << "\n" << got.log;
  // The captured line starts with its level, and the checks report at error level.
  EXPECT_EQ(got.log.substr(0, 2), "4 ") << what << "\n" << got.log;
  // With the newline included, the match must reach the very end of the capture. What stands
  // between the level and the message is left unchecked.
  const std::string tail = line + "\n";
  // The size is tested first because the subtraction is unsigned and would wrap for a capture
  // shorter than the tail.
  EXPECT_TRUE(got.log.size() >= tail.size() && got.log.compare(got.log.size() - tail.size(), tail.size(), tail) == 0)
      << what << "\nwant line ending: " << line << "\ngot: " << got.log;
}

}  // namespace
}  // namespace iometa_check

namespace {

// Eight different bytes, so that a swapped or shifted byte in the encoded tag shows.
constexpr WALTagMeta kTag{0x0102030405060708};

TEST(WalIoMeta, EncodeHeaderWritesOneMetaPerBlockByteForByte) {
  common::IOSlice data;
  // The data is only sized, not filled with a pattern. The expected checksum bytes below are 0,
  // the value that VerifyHeader does not compare.
  data.resize(16384);
  common::IOSlice metas;
  ASSERT_EQ(EncodeHeader(&kTag, 7, 16384, data, &metas), 0);
  ASSERT_EQ(metas.size(), 4u * kBlockMetaSize);
  for (uint32_t i = 0; i < 4; ++i) {
    const unsigned char nremains = static_cast<unsigned char>(3 - i);
    // flag | reserved | nremains | crc32 | last_lsn | header_version | tag (low byte first) | zeros
    const std::array<unsigned char, kBlockMetaSize> want = {
        0xAA, 0, nremains, 0, 0,    0,    0,    0,    7,    0,    0,    0,   0, 0, 0, 0,  //
        1,    0, 0,        0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    // The list above names 28 bytes and the array zeroes the rest, so this comparison also proves
    // that the tail of the meta stays zero.
    EXPECT_EQ(iometa_check::MetaBytes(metas, i), want) << "block " << i;
  }
}

TEST(WalIoMeta, EncodeHeaderChecksumsEachBlockOnItsOwn) {
  common::IOSlice data;
  // Three different blocks: one checksum over the whole stripe, or the first block's repeated,
  // would fail below.
  for (int i = 0; i < 3; ++i) data.append(iometa_check::PatternBlock(i));
  common::IOSlice metas;
  metas.append("x");  // encoding appends behind what is there
  ASSERT_EQ(EncodeHeader(&kTag, 9, 3 * kBlockSize, data, &metas), 0);
  ASSERT_EQ(metas.size(), 1 + 3u * kBlockMetaSize);
  // Drops the "x" so that meta i starts at i * kBlockMetaSize again.
  metas.pop_front(1);
  for (uint32_t i = 0; i < 3; ++i) {
    blockmeta::HeaderBlockMeta h;
    metas.copy_to(h.bytes(), kBlockMetaSize, static_cast<uint64_t>(i) * kBlockMetaSize);
    const uint32_t want = common::crc32v(iometa_check::PatternBlock(static_cast<int>(i)));
    // A checksum of 0 would switch off the comparison in VerifyHeader, and the read-back below
    // would then prove nothing about it.
    EXPECT_NE(want, 0u);
    EXPECT_EQ(h.crc32(), want) << "block " << i;
    EXPECT_EQ(h.nremains(), 2 - i);
    // What was written reads back as a valid header of this region.
    EXPECT_EQ(VerifyHeader(&kTag, &h, 1, i * kBlockSize, 9, iometa_check::PatternBlock(static_cast<int>(i))), 0);
  }
}

TEST(WalIoMeta, EncodeHeaderOfAnEmptyStripeAppendsNothing) {
  common::IOSlice metas;
  // Length 0 is a multiple of the block size and equals the size of the empty data, so neither
  // assertion fires and the loop does not run.
  EXPECT_EQ(EncodeHeader(&kTag, 7, 0, common::IOSlice(), &metas), 0);
  EXPECT_TRUE(metas.empty());
}

TEST(WalIoMetaDeathTest, EncodeHeaderRefusesAMisfitStripe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  common::IOSlice metas;
  common::IOSlice odd;
  // The data is exactly as long as the stripe claims, which leaves the alignment as the only thing
  // wrong.
  odd.resize(1000);
  // EXPECT_DEATH matches what the child writes to stderr, so the child first points its stdout
  // there in case the assertion text goes to stdout.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        EncodeHeader(&kTag, 7, 1000, odd, &metas);
      },
      "TOLM_IS_ALIGNED_BLOCK\\(stripe_length\\)");
  // Here the stripe length is aligned, two blocks, but the data holds only one. The first
  // assertion passes and the second stops the process.
  common::IOSlice one_block;
  one_block.resize(kBlockSize);
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        EncodeHeader(&kTag, 7, 2 * kBlockSize, one_block, &metas);
      },
      "data_size == stripe_length");
}

// The header checks, in order; the first failing one decides the code and
// the one line logged.
TEST(WalIoMeta, VerifyHeaderCodesAndLines) {
  const WALTagMeta tag{42};
  const common::IOSlice block = iometa_check::PatternBlock(5);
  const uint32_t crc = common::crc32v(block);
  // The checksum is computed, not written out, so the expected line is put together from it.
  // Several cases share this line.
  const std::string bad_crc_line = "read region=42 chunk=9, offset=8192: header crc32=" + std::to_string(crc + 1) +
                                   " not match data crc32=" + std::to_string(crc) + ".";
  struct Case {
    const char* name;
    // Applied last to a header that would pass, so a case names only what it spoils.
    std::function<void(blockmeta::HeaderBlockMeta*)> change;
    // The LSN that replay accepted last. The header says 10 unless a case changes it, so 9 here
    // makes the header run ahead and 0 turns the comparison off.
    int64_t last_lsn;
    bool with_data;
    int code;
    std::string line;
  };
  // The three cases with "wins" in their name break several checks at once and expect the code of
  // the earliest, which fixes the order flag, checksum, region, LSN.
  const std::vector<Case> cases = {
      {"valid", [](auto*) {}, 10, true, 0, ""},
      {"flag ab", [](auto* h) { h->set_flag(0xAB); }, 10, true, -error::kErrorSSWalInvalidHeader,
       "read region=42 chunk=9 offset=8192: invalid header: flag=ab, lsn=10, header_version=1."},
      {"negative lsn", [](auto* h) { h->set_last_lsn(-1); }, 10, true, -error::kErrorSSWalInvalidHeader,
       "read region=42 chunk=9 offset=8192: invalid header: flag=aa, lsn=-1, header_version=1."},
      {"version 0", [](auto* h) { h->set_header_version(0); }, 10, true, -error::kErrorSSWalInvalidHeader,
       "read region=42 chunk=9 offset=8192: invalid header: flag=aa, lsn=10, header_version=0."},
      {"lsn 0 is a valid header", [](auto* h) { h->set_last_lsn(0); }, 10, true, 0, ""},
      {"crc 0 is not compared", [](auto* h) { h->set_crc32(0); }, 10, true, 0, ""},
      {"crc mismatch", [&](auto* h) { h->set_crc32(crc + 1); }, 10, true, -error::kErrorSSReadIncorrectCrc,
       bad_crc_line},
      {"crc without data is not compared", [&](auto* h) { h->set_crc32(crc + 1); }, 10, false, 0, ""},
      {"other region", [](auto* h) { h->set_tag(WALTagMeta{43}); }, 10, true, -error::kErrorSSWalInvalidRegionSn,
       "read region=42 chunk=9, offset=8192: header region_sn=43 not match."},
      {"no lsn accepted yet", [](auto*) {}, 0, true, 0, ""},
      {"header at the accepted lsn", [](auto*) {}, 10, true, 0, ""},
      {"header below the accepted lsn", [](auto*) {}, 11, true, 0, ""},
      {"header above the accepted lsn", [](auto*) {}, 9, true, -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=8192: header->last_lsn=10 not match last_lsn=9."},
      {"flag wins over crc, region and lsn",
       [&](auto* h) {
         // Together with the 9 for last_lsn, all four checks would fail on this header; only the
         // flag may be reported.
         h->set_flag(0);
         h->set_crc32(crc + 1);
         h->set_tag(WALTagMeta{43});
       },
       9, true, -error::kErrorSSWalInvalidHeader,
       "read region=42 chunk=9 offset=8192: invalid header: flag=0, lsn=10, header_version=1."},
      {"crc wins over region and lsn",
       [&](auto* h) {
         // The flag is left valid here, so the checksum is the first check to fail.
         h->set_crc32(crc + 1);
         h->set_tag(WALTagMeta{43});
       },
       9, true, -error::kErrorSSReadIncorrectCrc, bad_crc_line},
      {"region wins over lsn", [](auto* h) { h->set_tag(WALTagMeta{43}); }, 9, true, -error::kErrorSSWalInvalidRegionSn,
       "read region=42 chunk=9, offset=8192: header region_sn=43 not match."},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that no change carries over. nremains is not set, since
    // VerifyHeader does not look at it.
    blockmeta::HeaderBlockMeta h;
    h.set_flag(blockmeta::kHeaderFlag);
    h.set_last_lsn(10);
    h.set_header_version(1);
    h.set_tag(tag);
    h.set_crc32(crc);
    c.change(&h);
    const common::IOSlice data = c.with_data ? block : common::IOSlice();
    // Chunk 9 and offset 8192 are the numbers that the expected lines contain.
    const iometa_check::Checked got =
        iometa_check::CheckOnFreshThread([&] { return VerifyHeader(&tag, &h, 9, 8192, c.last_lsn, data); });
    EXPECT_EQ(got.code, c.code) << c.name;
    iometa_check::ExpectLog(got, c.line, c.name);
  }
}

// The IO block checks: meta fields, CRC, continuation of the record in
// progress, then the LSN window against the header and the last record.
TEST(WalIoMeta, VerifyIOBlockCodesAndLines) {
  const WALTagMeta tag{42};
  const common::IOSlice block = iometa_check::PatternBlock(3);
  const uint32_t crc = common::crc32v(block);
  const std::string bad_crc_line = "read region=42 chunk=9, offset=20480: record crc32=" + std::to_string(crc + 1) +
                                   " not match data crc32=" + std::to_string(crc) + ".";
  // The cases below give their values in this order. The block's own fields come first, then the
  // reader's knowledge, then the expected outcome.
  struct Case {
    const char* name;
    int op;
    int64_t lsn;
    int64_t version;
    uint32_t nremains;
    // The value written into the meta: crc matches the block, crc + 1 does not, and 0 turns the
    // comparison off.
    uint32_t stored_crc;
    bool with_data;
    int64_t header_lsn;
    int64_t last_lsn;
    // Left as {} it has nremains 0, so no record is in progress and the continuation check is
    // skipped. {13, 2} means that two more blocks of LSN 13 are due.
    IOBlockRelevant::Block last_block;
    int code;
    std::string line;
  };
  // The window cases use header 10 and last 12, where 12 and 13 pass but 11 and 14 do not. With
  // both at 10 any higher LSN passes, as 25 shows. Inside a record {13, 2} lets only LSN 13 with
  // nremains 1 through.
  const std::vector<Case> cases = {
      // Meta fields.
      {"op 0",
       0,
       11,
       3,
       0,
       crc,
       true,
       10,
       10,
       {},
       -error::kErrorSSReadIncorrectMeta,
       "read region=42 chunk=9, offset=20480: incorrect meta op=0, lsn=11, version=3."},
      {"op 170 is a header flag",
       170,
       11,
       3,
       0,
       crc,
       true,
       10,
       10,
       {},
       -error::kErrorSSReadIncorrectMeta,
       "read region=42 chunk=9, offset=20480: incorrect meta op=170, lsn=11, version=3."},
      {"op 169", 169, 25, 3, 0, crc, true, 10, 10, {}, 0, ""},
      {"discard", kIODiscard, 11, 3, 0, 0, true, 10, 10, {}, 0, ""},
      {"lsn 0",
       1,
       0,
       3,
       0,
       crc,
       true,
       10,
       10,
       {},
       -error::kErrorSSReadIncorrectMeta,
       "read region=42 chunk=9, offset=20480: incorrect meta op=1, lsn=0, version=3."},
      {"version 0",
       1,
       11,
       0,
       0,
       crc,
       true,
       10,
       10,
       {},
       -error::kErrorSSReadIncorrectMeta,
       "read region=42 chunk=9, offset=20480: incorrect meta op=1, lsn=11, version=0."},
      // Checksum.
      {"crc mismatch", 1, 11, 3, 0, crc + 1, true, 10, 10, {}, -error::kErrorSSReadIncorrectCrc, bad_crc_line},
      {"crc without data", 1, 11, 3, 0, crc + 1, false, 10, 10, {}, 0, ""},
      {"crc 0 is not compared", 1, 11, 3, 0, 0, true, 10, 10, {}, 0, ""},
      // LSN window: nothing accepted since the header.
      {"any lsn above the header", 1, 25, 3, 0, crc, true, 10, 10, {}, 0, ""},
      {"lsn at the header",
       1,
       10,
       3,
       0,
       crc,
       true,
       10,
       10,
       {},
       -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=20480: record->lsn=10 discontinuous with header_lsn=10, last_lsn=10."},
      // After a record: the same LSN again or the next one.
      {"repeat of the last record", 1, 12, 3, 0, crc, true, 10, 12, {}, 0, ""},
      {"next record", 1, 13, 3, 0, crc, true, 10, 12, {}, 0, ""},
      {"lsn below the last record",
       1,
       11,
       3,
       0,
       crc,
       true,
       10,
       12,
       {},
       -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=20480: record->lsn=11 discontinuous with header_lsn=10, last_lsn=12."},
      {"gap after the last record",
       1,
       14,
       3,
       0,
       crc,
       true,
       10,
       12,
       {},
       -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=20480: record->lsn=14 discontinuous with header_lsn=10, last_lsn=12."},
      {"header above the last record",
       1,
       13,
       3,
       0,
       crc,
       true,
       12,
       10,
       {},
       -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=20480: record->lsn=13 discontinuous with header_lsn=12, last_lsn=10."},
      // Inside a record.
      {"next block of the record", 1, 13, 3, 1, crc, true, 10, 13, {13, 2}, 0, ""},
      {"record ends early",
       1,
       13,
       3,
       0,
       crc,
       true,
       10,
       13,
       {13, 2},
       -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=20480: record: {lsn: 13, nremains: 0} discontinuous with last_block: "
       "{lsn: 13, nremains: 2}."},
      {"another lsn inside a record",
       1,
       14,
       3,
       1,
       crc,
       true,
       10,
       13,
       {13, 2},
       -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=20480: record: {lsn: 14, nremains: 1} discontinuous with last_block: "
       "{lsn: 13, nremains: 2}."},
      // The first failing check decides.
      {"op wins over crc",
       0,
       11,
       3,
       0,
       crc + 1,
       true,
       10,
       10,
       {},
       -error::kErrorSSReadIncorrectMeta,
       "read region=42 chunk=9, offset=20480: incorrect meta op=0, lsn=11, version=3."},
      {"crc wins over lsn window",
       1,
       10,
       3,
       0,
       crc + 1,
       true,
       10,
       10,
       {},
       -error::kErrorSSReadIncorrectCrc,
       bad_crc_line},
      {"continuation wins over lsn window",
       1,
       9,
       3,
       0,
       crc,
       true,
       10,
       13,
       {13, 2},
       -error::kErrorSSWalDiscontinuousLsn,
       "read region=42 chunk=9, offset=20480: record: {lsn: 9, nremains: 0} discontinuous with last_block: "
       "{lsn: 13, nremains: 2}."},
  };
  for (const Case& c : cases) {
    blockmeta::IOBlockMeta meta;
    // The table keeps op as an int; its values reach 170 and fit the byte.
    meta.set_op(static_cast<uint8_t>(c.op));
    meta.set_lsn(c.lsn);
    meta.set_version(c.version);
    meta.set_nremains(static_cast<uint16_t>(c.nremains));
    meta.set_crc32(c.stored_crc);
    // VerifyIOBlock does not read the address, so one value does for all cases.
    meta.set_lba(100);
    IOBlockRelevant rel;
    rel.tag = &tag;
    rel.chunk_id = 9;
    // Gives 5 * 4096 = 20480, the offset in the expected lines.
    rel.offset = 5 * kBlockSize;
    rel.header_lsn = c.header_lsn;
    rel.last_lsn = c.last_lsn;
    rel.last_block = c.last_block;
    const common::IOSlice data = c.with_data ? block : common::IOSlice();
    // A thread per case also means that a limiter used up by one failure cannot swallow the line
    // of the next.
    const iometa_check::Checked got = iometa_check::CheckOnFreshThread([&] { return VerifyIOBlock(rel, &meta, data); });
    EXPECT_EQ(got.code, c.code) << c.name;
    iometa_check::ExpectLog(got, c.line, c.name);
  }
}

// Metas are cut from slices at any address; fields are read at their byte
// offsets whatever the alignment.
TEST(WalIoMeta, MetasReadAtAnyAddress) {
  // The array is aligned to 8, so the address one byte further is certain to be odd. Without
  // alignas it could be aligned by chance.
  alignas(8) unsigned char raw[1 + kBlockMetaSize] = {};
  unsigned char* at = raw + 1;
  const unsigned char io_bytes[32] = {2,    0,    5,    0,    0x78, 0x56, 0x34, 0x12, 11, 0, 0, 0, 0,  0, 0, 0,
                                      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 32, 0, 0, 0, 48, 0, 0, 0};
  std::memcpy(at, io_bytes, sizeof(io_bytes));
  const auto* io = reinterpret_cast<const blockmeta::IOBlockMeta*>(at);
  EXPECT_EQ(io->op(), kIODiscard);
  EXPECT_EQ(io->nremains(), 5);
  EXPECT_EQ(io->crc32(), 0x12345678u);
  EXPECT_EQ(io->lsn(), 11);
  EXPECT_EQ(io->version(), -2);
  EXPECT_EQ(io->lba(), 32u);
  EXPECT_EQ(io->lba_end(), 48u);

  // Clears the spare byte in front as well, so what set_tag writes next is the only non-zero
  // content.
  std::memset(raw, 0, sizeof(raw));
  auto* h = reinterpret_cast<blockmeta::HeaderBlockMeta*>(at);
  // A negative number has its high bytes set, so both ends of the field can be told from the zeros
  // around it.
  h->set_tag(WALTagMeta{-3});
  EXPECT_EQ(h->region_sn(), -3);
  EXPECT_EQ(at[20], 0xFD);
  EXPECT_EQ(at[27], 0xFF);
  // The tag covers bytes 20 to 27. The neighbours 19 and 28 must still be 0, or set_tag wrote too
  // far or at the wrong offset.
  EXPECT_EQ(at[19], 0);
  EXPECT_EQ(at[28], 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
