// Options of a received SYN, the timestamp of any segment, and the TCP
// checksum over one buffer or a header and a separate payload.
#include "network/ustk/tcp/tcp_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/testing/tcp_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;

// Option bytes and what both parsers must make of them. Fields the options do not reach keep the
// defaults of StreamRecord, such as an mss of 1460; the effective mss has no field since it is
// always 12 less.
struct OptionCase {
  const char* name;
  Bytes opts;
  bool tso;
  int rc;
  uint16_t mss;
  uint16_t max_seg_len;
  uint8_t wscale;
  bool sack;
  bool timestamp;
  uint32_t ts_recent;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// A stream record with the creation defaults the option walk starts from.
struct StreamRecord {
  tcp_stream stream{};
  stream_send_vars sv{};
  stream_recv_vars rv{};
  StreamRecord(bool tso) {
    // The record points into itself, so it has to stay where it was built: a copy would still
    // refer to the members of the first one.
    stream.send_vars = &sv;
    stream.recv_vars = &rv;
    sv.mss = 1460;
    sv.eff_mss = 1448;
    sv.tso_on = tso ? 1 : 0;
    // The starting value depends on offload because ParseTCPOptions rewrites max_seg_len only when
    // offload is off.
    sv.max_seg_len = tso ? kTcpTsoMaxSegLen : kTcpInitMaxSegLen;
  }
};

const Bytes kFull = {0x02, 0x04, 0x05, 0xb4, 0x01, 0x03, 0x03, 0x07, 0x04, 0x02,
                     0x08, 0x0a, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x09};

class TcpOptionsTest : public ::testing::TestWithParam<OptionCase> {};

// Both parsers share one walk over the options, so each case feeds them the same bytes.
// ParseTCPOptions writes values as it meets them and reports a malformed option afterwards, which
// is why a result of -1 can come with changed fields.
TEST_P(TcpOptionsTest, TheWalkReadsWhatFitsAndStopsAtAMalformedOption) {
  const OptionCase& c = GetParam();
  StreamRecord r(c.tso);
  // 777 is an arbitrary current time; it must turn up unchanged in ts_last_ts_upd whenever a
  // timestamp was read.
  EXPECT_EQ(ParseTCPOptions(&r.stream, 777, c.opts.data(), static_cast<int>(c.opts.size())), c.rc);
  EXPECT_EQ(r.sv.mss, c.mss);
  EXPECT_EQ(r.sv.eff_mss, c.mss - 12);
  EXPECT_EQ(r.sv.max_seg_len, c.max_seg_len);
  EXPECT_EQ(r.sv.wscale_peer, c.wscale);
  EXPECT_EQ(r.stream.sack_permit, c.sack ? 1 : 0);
  EXPECT_EQ(r.stream.saw_timestamp, c.timestamp ? 1 : 0);
  EXPECT_EQ(r.rv.ts_recent, c.ts_recent);
  if (c.timestamp) {
    EXPECT_EQ(r.rv.ts_last_ts_upd, 777u);
    // The parser takes this from the real clock, so the test can ask no more than that it was set.
    EXPECT_NE(r.rv.ts_recent_wall, 0u);
  }
  uint32_t ts[2] = {0, 0};
  // ParseTCPTimestamp returns whether it found the option and not how the walk ended, so a
  // malformed option in front of a timestamp reads as no timestamp.
  EXPECT_EQ(ParseTCPTimestamp(&r.stream, ts, c.opts.data(), static_cast<int>(c.opts.size())), c.timestamp ? 1 : 0);
  if (c.timestamp) {
    EXPECT_EQ(ts[0], c.ts_recent);
  }
}

// The stopping cases place the bad option among good ones: what came before counts, what follows
// does not. In cut_timestamp_is_not_found the MSS of 1440 is kept and gives 1428, yet the result
// is -1. A length byte below 2 has to stop the walk, since a length of 0 would never move it
// forward. An unknown kind is stepped over by its own length, and an end-of-list option ends the
// walk with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpOptionsTest,
    ::testing::Values(
        OptionCase{"all_four", kFull, false, 0, 1460, 1448, 7, true, true, 0x11223344},
        OptionCase{"segmentation_offload_keeps_its_length", kFull, true, 0, 1460, kTcpTsoMaxSegLen, 7, true, true,
                   0x11223344},
        OptionCase{"mss_1000", {0x02, 0x04, 0x03, 0xe8}, false, 0, 1000, 988, 0, false, false, 0},
        OptionCase{"length_byte_0_stops",
                   {0x02, 0x04, 0x05, 0xb4, 0x03, 0x00, 0x07, 0x01, 0x04, 0x02},
                   false,
                   -1,
                   1460,
                   1448,
                   0,
                   false,
                   false,
                   0},
        OptionCase{"length_byte_1_stops",
                   {0x01, 0x03, 0x03, 0x07, 0x04, 0x01, 0x02, 0x04, 0x05, 0xb4},
                   false,
                   -1,
                   1460,
                   1448,
                   7,
                   false,
                   false,
                   0},
        OptionCase{"cut_timestamp_is_not_found",
                   {0x02, 0x04, 0x05, 0xa0, 0x01, 0x01, 0x08, 0x0a, 0x11, 0x22, 0x33, 0x44},
                   false,
                   -1,
                   1440,
                   1428,
                   0,
                   false,
                   false,
                   0},
        OptionCase{"length_past_the_end", {0x01, 0x01, 0x03, 0x09, 0x07}, false, -1, 1460, 1448, 0, false, false, 0},
        OptionCase{"kind_byte_alone_at_the_end", {0x01, 0x01, 0x01, 0x02}, false, -1, 1460, 1448, 0, false, false, 0},
        OptionCase{"wrong_length_for_its_kind",
                   {0x02, 0x03, 0x05, 0x01, 0x03, 0x03, 0x07},
                   false,
                   -1,
                   1460,
                   1448,
                   0,
                   false,
                   false,
                   0},
        OptionCase{"end_of_list_ends_it", {0x00, 0x02, 0x04, 0x05, 0xb4}, false, 0, 1460, 1448, 0, false, false, 0},
        OptionCase{"unknown_kind_skipped_by_its_length",
                   {0x1e, 0x04, 0xaa, 0xbb, 0x01, 0x03, 0x03, 0x05},
                   false,
                   0,
                   1460,
                   1448,
                   5,
                   false,
                   false,
                   0}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(TcpTimestampTest, TheFirstWholeTimestampIsFoundBehindOtherOptions) {
  const Bytes opts = test::Cat({{0x01, 0x01, 0x04, 0x02}, test::TsOption(0xA1B2C3D4, 0x01020304)});
  uint32_t ts[2] = {0, 0};
  // A null stream will do here, as the function leaves that parameter unused.
  ASSERT_EQ(ParseTCPTimestamp(nullptr, ts, opts.data(), static_cast<int>(opts.size())), 1);
  EXPECT_EQ(ts[0], 0xA1B2C3D4u);
  EXPECT_EQ(ts[1], 0x01020304u);
  // The header ends two bytes into the echo word.
  EXPECT_EQ(ParseTCPTimestamp(nullptr, ts, opts.data(), static_cast<int>(opts.size()) - 2), 0);
  // With no bytes to walk the result is 0 and ts keeps its earlier values.
  EXPECT_EQ(ParseTCPTimestamp(nullptr, ts, opts.data(), 0), 0);
}

// A 32-byte header with the timestamp option and `payload`, checksum field 0.
Bytes Segment(const Bytes& payload) {
  test::TcpSegment s;
  s.sport = 30800;
  s.dport = 5000;
  s.seq = 0x01020304;
  s.ack = 0x0A0B0C0D;
  s.flags = test::kAck | test::kPsh;
  s.options = test::TsOption(100, 200);
  s.payload = payload;
  Bytes b = test::TcpBytes(0, 0, s);
  // Bytes 16 and 17 of a TCP header are the checksum field. It must be zero while the sum is
  // computed, or the old value would count as data.
  b[16] = b[17] = 0;
  return b;
}

TEST(TcpChecksumTest, ASegmentSumsToZeroAndOneFlippedByteShows) {
  const uint32_t src = inet_addr("10.66.0.1");
  const uint32_t dst = inet_addr("10.66.0.2");
  // A payload of 0 leaves the header alone, and 1 and 999 make the segment odd, so that its last
  // byte has no partner in its 16-bit word.
  for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{999}, size_t{1448}}) {
    SCOPED_TRACE(len);
    Bytes seg = Segment(test::Data(len, 3));
    const uint16_t sum = TCPCalcChecksum(seg.data(), static_cast<uint32_t>(seg.size()), src, dst);
    // Stored without a byte swap: the sum is taken over words as they lie in memory, so the result
    // is already in the order of the segment.
    memcpy(&seg[16], &sum, 2);
    // The same value as an independent sum over pseudo-header and segment.
    EXPECT_EQ(test::TcpChecksum(src, dst, seg), 0);
    // With the complement in place the words add up to 0xFFFF, whose complement is the 0 expected
    // here.
    EXPECT_EQ(TCPCalcChecksum(seg.data(), static_cast<uint32_t>(seg.size()), src, dst), 0);
    if (len > 0) {
      // Flipping this bit changes one 16-bit word by 0x20 or 0x2000, never by a multiple of
      // 0xFFFF, so the folded sum has to differ.
      seg[32 + len / 2] ^= 0x20;
      EXPECT_NE(TCPCalcChecksum(seg.data(), static_cast<uint32_t>(seg.size()), src, dst), 0);
    }
  }
}

TEST(TcpChecksumTest, AHeaderWithASeparatePayloadSumsAsOneBuffer) {
  const uint32_t src = inet_addr("192.168.7.1");
  const uint32_t dst = inet_addr("192.168.7.200");
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{1447}}) {
    SCOPED_TRACE(len);
    const Bytes whole = Segment(test::Data(len, 9));
    // The cut falls after 32 bytes, 20 of header and 12 of options. An even header length keeps
    // the payload bytes in the same halves of their words, without which two separate sums would
    // not add up to the whole.
    const Bytes header(whole.begin(), whole.begin() + 32);
    const Bytes payload(whole.begin() + 32, whole.end());
    EXPECT_EQ(TCPCalcChecksumNew(header.data(), 32, payload.data(), static_cast<uint32_t>(payload.size()), src, dst),
              TCPCalcChecksum(whole.data(), static_cast<uint32_t>(whole.size()), src, dst));
  }
  const Bytes header = Segment({});
  const uint16_t alone = TCPCalcChecksum(header.data(), 32, src, dst);
  // A null payload sets its length to 0 before the pudo-header is summed, so the 5 must not show
  // in the result.
  EXPECT_EQ(TCPCalcChecksumNew(header.data(), 32, nullptr, 5, src, dst), alone);
  // The pointer is valid but the length is 0, so the header bytes must not be counted a second
  // time.
  EXPECT_EQ(TCPCalcChecksumNew(header.data(), 32, header.data(), 0, src, dst), alone);
}

// Sums taken 8 bytes an add: long segments, all-ones words (a carry out
// of every add) and odd lengths agree with the independent 16-bit sum.
TEST(TcpChecksumTest, LongAndAllOnesSegmentsAgreeWithTheWordSum) {
  const uint32_t src = inet_addr("10.66.0.1");
  const uint32_t dst = inet_addr("10.66.0.2");
  // With the 32-byte header these lengths reach every loop of RawSum: 39 bytes are one 32-byte
  // round and a tail of 7, 4128 are 129 rounds exactly, and 9033 are 282 rounds, one 8-byte word
  // and a tail of 1. The largest, 65032, still fits the 16-bit length of the pseudo-header.
  for (size_t len : {size_t{7}, size_t{33}, size_t{4096}, size_t{9001}, size_t{65000}}) {
    for (bool ones : {false, true}) {
      SCOPED_TRACE(std::to_string(len) + (ones ? " all ones" : ""));
      // Words of all ones overflow 64 bits at nearly every add, so the result is right only if the
      // carries gathered in the upper half of the accumulator are added back.
      Bytes seg = Segment(ones ? Bytes(len, 0xFF) : test::Data(len, 5));
      const uint16_t sum = TCPCalcChecksum(seg.data(), static_cast<uint32_t>(seg.size()), src, dst);
      memcpy(&seg[16], &sum, 2);
      EXPECT_EQ(test::TcpChecksum(src, dst, seg), 0);
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
