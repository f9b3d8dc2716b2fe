/*
 * Fills headers with CalcCrc32Io, changes bytes or lengths, and compares the codes VerifyCrc32Io
 * returns; other cases check the sums, the total length and the printed form directly. The small
 * helpers build the data, a header whose lengths agree, and an entry pointing at it. Each test has
 * its own messages, and those that look for log text create their capture before the calls that
 * log.
 */
#include "network/utils/crc_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/buffer/ioslice.h"
#include "common/testing/log_capture.h"
#include "network/messages/message.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {
namespace {

// Field order is head_crc_on, data_crc_on, crc_mode.
constexpr CrcInfo kBothSampled{true, true, 0};

// Byte i is (31 * i + 7) mod 256, starting 7, 38, 69, 100. The bytes repeat every 256, so offsets
// 0, 1024 and 2048 start the same four bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

common::IOSlice SliceOf(const std::string& s) {
  common::IOSlice out;
  out.append(s);
  return out;
}

// A request header with its lengths set for `data` bytes.
Message Header(uint32_t data_len) {
  Message m(1, 1);
  // Must agree with the length Entry gives, or VerifyCrc32Io stops at the header length and never
  // reaches a checksum.
  m.SetHeaderLength(kMessageHeaderLen);
  m.data_len = data_len;
  m.seq = 77;
  return m;
}

// Points at the caller's Message without copying, so later changes to it are what gets checked.
// The length is fixed and does not follow header_len, which lets a test set the two apart.
iovec Entry(Message* m) { return iovec{m, kMessageHeaderLen}; }

// Searches everything captured so far, so a match does not tell which call logged it.
bool Logged(tolm::test::ScopedCapture& capture, const std::string& text) {
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(NetCrcIo, LengthsAreCheckedFirstWhateverTheSwitches) {
  tolm::test::ScopedCapture capture;
  const CrcInfo off{false, false, 0};
  Message m = Header(0);
  m.header_len = 48;
  common::IOSlice none;
  const iovec head = Entry(&m);
  EXPECT_EQ(VerifyCrc32Io(off, head, none), -11827);
  EXPECT_TRUE(Logged(capture, "invalid header length. actual: 44, expect: 48"));

  Message d = Header(10);
  common::IOSlice nine = SliceOf(Pattern(9));
  EXPECT_EQ(VerifyCrc32Io(off, Entry(&d), nine), -11828);
  EXPECT_TRUE(Logged(capture, "invalid data length. actual: 9, expect: 10"));
  // The checksum fields of d were never filled, so the 0 below also shows that neither was
  // compared.
  d.data_len = 9;
  EXPECT_EQ(VerifyCrc32Io(off, Entry(&d), nine), 0) << "nothing else is checked with both off";
}

// A peer's header entry shorter than the fixed header, whose length byte
// agrees with it: refused on its length, before any field or checksum
// range is taken from it.
TEST(NetCrcIo, HeaderEntryShorterThanTheHeaderIsRefused) {
  tolm::test::ScopedCapture capture;
  common::IOSlice none;
  // With header_len equal to the entry's length, the equality check alone would let these through;
  // only the minimum size refuses them. The last value, 43, is one byte short.
  for (const uint32_t len : {0u, 4u, 9u, 12u, kMessageHeaderLen - 1}) {
    SCOPED_TRACE(len);
    Message m = Header(0);
    m.header_len = static_cast<uint8_t>(len);
    const iovec head{&m, len};
    EXPECT_EQ(VerifyCrc32Io(kBothSampled, head, none), -11827);
  }
  EXPECT_TRUE(Logged(capture, "invalid header length. actual: 4, expect at least: 44"));
  // The length is a full header's, so the null base alone causes the refusal.
  const iovec missing{nullptr, kMessageHeaderLen};
  EXPECT_EQ(VerifyCrc32Io(kBothSampled, missing, none), -11827);
}

// One corrupted byte after the checksums were filled, by where it lies and
// what the receiver checks.
TEST(NetCrcIo, CorruptionSeenAsTheSettingSays) {
  tolm::test::ScopedCapture capture;
  const std::string data = Pattern(4096);
  // For 4096 bytes the sample takes four bytes at each of 0, 1024, 2048, 3072 and 4092. Offset 5
  // falls between samples, while 4093 lies in the last one, 4092 to 4095.
  const struct {
    const char* name;
    CrcInfo info;
    int header_byte;  // -1: none
    int data_byte;    // -1: none
    int result;
  } cases[] = {
      {"intact", kBothSampled, -1, -1, 0},
      {"sample misses offset 5", kBothSampled, -1, 5, 0},
      {"sample sees offset 1024", kBothSampled, -1, 1024, -11816},
      {"sample sees the last 4 bytes", kBothSampled, -1, 4093, -11816},
      {"full sees offset 5", {true, true, 1}, -1, 5, -11816},
      {"data checksum off", {true, false, 0}, -1, 1024, 0},
      {"header after version", kBothSampled, 30, -1, -11815},
      {"header checksum off", {false, true, 0}, 30, -1, 0},
      {"magic is not covered", kBothSampled, 0, -1, 0},
      {"header first, then data", kBothSampled, 30, 1024, -11815},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Header(4096);
    common::IOSlice sent = SliceOf(data);
    // The same setting fills and checks, so a checksum that is switched off is neither written nor
    // compared in that case.
    CalcCrc32Io(c.info, sent, Entry(&m));
    // A copy is corrupted, so the next case starts again from intact data.
    std::string received = data;
    if (c.data_byte >= 0) received[static_cast<size_t>(c.data_byte)] ^= 0x40;
    // Byte 30 is past the version field and in neither length field; a changed length would be
    // refused earlier, with a length code instead of -11815.
    if (c.header_byte >= 0) reinterpret_cast<char*>(&m)[c.header_byte] ^= 0x01;
    common::IOSlice got = SliceOf(received);
    EXPECT_EQ(VerifyCrc32Io(c.info, Entry(&m), got), c.result);
  }
  EXPECT_TRUE(Logged(capture, "msg data error.  calculate crc: "));
  EXPECT_TRUE(Logged(capture, "msg head error.  calculate crc: "));
}

TEST(NetCrcIo, EmptyDataIsNeitherFilledNorCompared) {
  Message m = Header(0);
  // A marker value: it must survive the fill, and the check must still give 0 with it in place.
  m.data_crc = 0xDEADBEEF;
  common::IOSlice none;
  CalcCrc32Io(kBothSampled, none, Entry(&m));
  EXPECT_EQ(uint32_t{m.data_crc}, 0xDEADBEEFu);  // copies: the header is packed
  EXPECT_NE(uint32_t{m.head_crc}, 0u);
  EXPECT_EQ(VerifyCrc32Io(kBothSampled, Entry(&m), none), 0);
  // Switched off, a field is left as it was.
  Message k = Header(4);
  k.head_crc = 5;
  k.data_crc = 6;
  common::IOSlice four = SliceOf("abcd");
  CalcCrc32Io({false, false, 0}, four, Entry(&k));
  EXPECT_EQ(uint32_t{k.head_crc}, 5u);
  EXPECT_EQ(uint32_t{k.data_crc}, 6u);
}

// What the sampled checksum covers, against crc32v of exactly those bytes.
TEST(NetCrcIo, SampleCoverage) {
  const CrcInfo sample{true, true, 0};
  const CrcInfo full{true, true, 1};
  const std::string three = Pattern(3);
  // Three bytes are too few for one 4-byte sample, and the sampled mode then covers them all, as
  // the full mode does.
  EXPECT_EQ(CRC32Data(sample, SliceOf(three)), CRC32Data(full, SliceOf(three)));
  EXPECT_EQ(CRC32Data(sample, common::IOSlice()), 0u);

  // At 1028 bytes the last four are the sample at 1024 and count once. At 1029 the last four start
  // at 1025, so bytes 1025 to 1027 go into the sum twice.
  const struct {
    size_t size;
    std::vector<size_t> offsets;  // of the 4-byte samples, in order
  } cases[] = {{1028, {0, 1024}}, {1029, {0, 1024, 1025}}, {4096, {0, 1024, 2048, 3072, 4092}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Pattern(c.size);
    std::string samples;
    for (size_t off : c.offsets) samples += data.substr(off, 4);
    EXPECT_EQ(CRC32Data(sample, SliceOf(data)), common::crc32v(samples.data(), samples.size()));
    EXPECT_EQ(CRC32Data(full, SliceOf(data)), common::crc32v(data.data(), data.size()));
  }
}

TEST(NetCrcIo, UnknownMethodGivesZero) {
  tolm::test::ScopedCapture capture;
  EXPECT_EQ(CRC32Data({true, true, 7}, SliceOf("some data")), 0u);
  EXPECT_TRUE(Logged(capture, "not support crc method: 7"));
}

// The transport-vector forms view the entries in place: data split over
// entries checks the same as one slice.
TEST(NetCrcIo, BufferVectorForms) {
  const std::string data = Pattern(8192);
  std::string a = data.substr(0, 4096);
  std::string b = data.substr(4096);
  Message m = Header(8192);
  iovec entries[3] = {Entry(&m), {a.data(), a.size()}, {b.data(), b.size()}};
  const transport::BufVectorT msg{entries, 3};
  // The header counts too: 44 + 4096 + 4096 = 8236.
  EXPECT_EQ(GetLength(msg), 8236u);
  EXPECT_EQ(GetLength(transport::BufVectorT{entries, 0}), 0u);
  EXPECT_EQ(GetLength(transport::BufVectorT{entries, -1}), 0u);

  CalcCrc32Io(kBothSampled, msg);
  // Built with the same fields as m, so the header checksums can be compared as well as the
  // data's.
  Message whole = Header(8192);
  CalcCrc32Io(kBothSampled, SliceOf(data), Entry(&whole));
  EXPECT_EQ(uint32_t{m.head_crc}, uint32_t{whole.head_crc});
  EXPECT_EQ(uint32_t{m.data_crc}, uint32_t{whole.data_crc});
  EXPECT_EQ(VerifyCrc32Io(kBothSampled, msg), 0);
  // This is offset 8191 of the data. The entry points into b, so the change reaches the check
  // without rebuilding the vector, while m keeps the sum of the old bytes.
  b[4095] ^= 1;  // in the last 4 bytes
  EXPECT_EQ(VerifyCrc32Io(kBothSampled, msg), -11816);

  Message bare = Header(0);
  iovec only = Entry(&bare);
  // With the header as the only entry the data is an empty slice, which agrees with the data_len
  // of 0.
  CalcCrc32Io(kBothSampled, transport::BufVectorT{&only, 1});
  EXPECT_EQ(VerifyCrc32Io(kBothSampled, transport::BufVectorT{&only, 1}), 0);

  // A null array gives back the starting value even with a count of 3.
  EXPECT_EQ(CRC32Calc(1234, nullptr, 3), 1234u);
  EXPECT_EQ(CRC32Calc(1234, entries + 1, 0), 1234u);
  EXPECT_EQ(CRC32Calc(9, entries + 1, 2), common::crc32c(common::crc32c(9, a.data(), a.size()), b.data(), b.size()));
}

TEST(NetCrcIo, PrintedVector) {
  char x[3];
  char y[5];
  iovec entries[2] = {{x, 3}, {y, 5}};
  std::ostringstream os;
  os << transport::BufVectorT{entries, 2};
  std::ostringstream want;
  // The casts to void* matter: a char* would be streamed as text, reading arrays that were never
  // filled.
  want << "element: 0, addr: " << static_cast<const void*>(&entries[0]) << ", [" << static_cast<void*>(x)
       << ", 3] element: 1, addr: " << static_cast<const void*>(&entries[1]) << ", [" << static_cast<void*>(y)
       << ", 5] ";
  EXPECT_EQ(os.str(), want.str());
}

}  // namespace
}  // namespace zelbo::tolm::network
