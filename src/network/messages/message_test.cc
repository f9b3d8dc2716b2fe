/*
 * Pins the byte layout of the message header, the range limits of its setters, the header check
 * and the printed form. The layout tests take a pattern-filled HeadBuffer, let WritableMessage
 * build a record at its start, and then compare raw bytes rather than fields, so a field that
 * moves or changes width shows up. The multi-byte expectations hold on a little-endian host, since
 * fields are stored in native order. Calls expected to end the process run in a death-test child,
 * so the test itself goes on.
 */
#include "network/messages/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "common/error.h"
#include "common/testing/death.h"

namespace zelbo::tolm::network {
namespace {

// A head buffer larger than any record, filled with a pattern so that bytes
// a record must not touch show.
struct HeadBuffer {
  // Differs from zero and from the bytes the header constructor writes (9E, B5, 01, 2C), so an
  // untouched byte can't pass for a written one.
  static constexpr uint8_t kFill = 0xA5;
  HeadBuffer() { std::memset(bytes, kFill, sizeof(bytes)); }
  // 128 bytes leave room behind the longest record, the 124-byte chunk request. The alignment
  // makes bytes + 1 an odd address, which the header check test relies on.
  alignas(8) uint8_t bytes[128];
  // Points into this same object, so a copied HeadBuffer would still refer to the original's
  // bytes.
  iovec iov{bytes, sizeof(bytes)};
};

TEST(NetMsgHeader, AFreshInnerMsgIsMagicVersionAndLengthOverZeros) {
  HeadBuffer head;
  // Built over the A5 fill, so each zero found below was stored by construction and wasn't there
  // before.
  WritableMessage<InnerMsg> msg(&head.iov);
  EXPECT_EQ(static_cast<void*>(msg.Get()), head.bytes);
  // Construction cuts the length from the buffer's 128 to the record's 44.
  EXPECT_EQ(head.iov.iov_len, 44u);
  for (size_t i = 0; i < 44; ++i) {
    uint8_t want = 0;
    switch (i) {
      case 0:
        want = 0x9E;
        break;
      case 1:
        want = 0xB5;
        break;
      case 10:
        want = 0x01;
        break;
      case 17:
        // header_len at offset 17: 0x2C is 44, set by InnerMsg's constructor.
        want = 0x2C;
        break;
      default:
        break;
    }
    EXPECT_EQ(head.bytes[i], want) << "offset " << i;
  }
  for (size_t i = 44; i < sizeof(head.bytes); ++i) {
    // ASSERT stops at the first overwritten byte instead of reporting up to 84 of them.
    ASSERT_EQ(head.bytes[i], HeadBuffer::kFill) << "the record wrote past its end at " << i;
  }
}

TEST(NetMsgHeader, AReplyRecordFixesItsTypeAndLeavesTheLengthForSendTime) {
  HeadBuffer head;
  WritableMessage<RegionWriteReply> reply(&head.iov);
  EXPECT_EQ(head.iov.iov_len, 84u);
  EXPECT_EQ(reply->type, 2);
  EXPECT_EQ(reply->version, 1);
  EXPECT_EQ(reply->header_len, 0);
  EXPECT_EQ(reply->magic, kMessageMagic);
  for (size_t i = 0; i < 84; ++i) {
    // The non-zero bytes: the magic at 0 and 1, the low byte of version at 10 and the type at 13.
    // Offset 17 isn't skipped, so header_len must still be zero.
    if (i == 0 || i == 1 || i == 10 || i == 13) continue;
    EXPECT_EQ(head.bytes[i], 0) << "offset " << i;
  }
  EXPECT_EQ(head.bytes[13], 2);
  EXPECT_EQ(head.bytes[84], HeadBuffer::kFill);
}

// Every field sits at its wire offset, little-endian: a value written
// through the record is read back from the bytes.
TEST(NetMsgHeader, FieldsSitAtTheirWireOffsets) {
  struct Case {
    const char* field;
    std::function<void(Message*)> set;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"head_crc", [](Message* m) { m->head_crc = 0x04030201; }, 2, {1, 2, 3, 4}},
      {"data_crc", [](Message* m) { m->data_crc = 0x08070605; }, 6, {5, 6, 7, 8}},
      {"ret", [](Message* m) { m->SetHeaderError(4); }, 12, {4}},
      {"type", [](Message* m) { m->SetType(35); }, 13, {35}},
      {"priority", [](Message* m) { m->SetPriority(7); }, 14, {7}},
      {"subqueue", [](Message* m) { m->SetLocalSubQueue(31); }, 16, {31}},
      {"header_len", [](Message* m) { m->SetHeaderLength(124); }, 17, {124}},
      {"data_len", [](Message* m) { m->data_len = 0x00100000; }, 18, {0, 0, 0x10, 0}},
      {"extra_len", [](Message* m) { m->extra_len = 0x0A0B0C0D; }, 22, {0x0D, 0x0C, 0x0B, 0x0A}},
      {"seq", [](Message* m) { m->seq = 0x1122334455667788ull; }, 26, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"process_time", [](Message* m) { m->process_time = 65535; }, 34, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    HeadBuffer head;
    WritableMessage<InnerMsg> msg(&head.iov);
    // Taken after construction, so the magic, version and header_len already in place must also
    // survive the store under test.
    std::vector<uint8_t> before(head.bytes, head.bytes + 44);
    c.set(msg.Get());
    for (size_t i = 0; i < 44; ++i) {
      // For seq, offset 26 with 8 bytes covers 26 to 33. Offset 34, where process_time starts,
      // must keep its old value, so a store that is too wide fails here.
      const bool inside = i >= c.offset && i < c.offset + c.bytes.size();
      EXPECT_EQ(head.bytes[i], inside ? c.bytes[i - c.offset] : before[i]) << "offset " << i;
    }
  }
}

TEST(NetMsgHeader, PrintInnerMsg) {
  InnerMsg msg;
  msg.SetType(1);
  msg.seq = 7;
  std::ostringstream os;
  os << msg;
  EXPECT_EQ(os.str(),
            " HEAD: {magic: 46494, seq: 7, version: 1, ret: 0, type: 1, priority: 0, role: 0, subqueue: 0, header len: "
            "44, data len: 0, head_crc: 0, data_crc: 0}");
}

// One-byte fields print as numbers (65 is not 'A'), the wide ones unsigned;
// process_time does not show.
TEST(NetMsgHeader, PrintedFieldsAreUnsignedDecimals) {
  InnerMsg msg;
  msg.version = 0xFFFF;
  msg.SetHeaderError(255);
  msg.SetType(65);
  msg.SetPriority(66);
  msg.role = 67;
  msg.SetLocalSubQueue(200);
  msg.SetHeaderLength(255);
  msg.data_len = 0xFFFFFFFFu;
  msg.seq = 0xFFFFFFFFFFFFFFFFull;
  // The top bit is set: printed as a signed number this would come out negative, not as
  // 2147483648.
  msg.head_crc = 0x80000000u;
  msg.data_crc = 1;
  msg.process_time = 1234;
  std::ostringstream os;
  os << msg;
  EXPECT_EQ(os.str(),
            " HEAD: {magic: 46494, seq: 18446744073709551615, version: 65535, ret: 255, type: 65, priority: 66, role: "
            "67, subqueue: 200, header len: 255, data len: 4294967295, head_crc: 2147483648, data_crc: 1}");
}

TEST(NetMsgHeader, TheHeaderCheckReportsTheFirstFailingCondition) {
  struct Case {
    const char* name;
    size_t len;
    std::function<void(uint8_t*)> change;
    int code;
  };
  const Case cases[] = {
      {"a good header", 44, nullptr, 0},
      {"a longer head buffer", 128, nullptr, 0},
      {"43 bytes with a good magic and version", 43, nullptr, -11803},
      {"empty", 0, nullptr, -11803},
      {"type 36", 44, [](uint8_t* b) { b[13] = 36; }, 0},
      {"type 0", 44, [](uint8_t* b) { b[13] = 0; }, -11833},
      {"type 37", 44, [](uint8_t* b) { b[13] = 37; }, -11833},
      {"type 255", 44, [](uint8_t* b) { b[13] = 255; }, -11833},
      {"version 0, before the type", 44,
       [](uint8_t* b) {
         // Version and type are both bad here; getting -11831 rather than -11833 proves the
         // version is checked first.
         b[10] = 0;
         b[13] = 0;
       },
       -11831},
      {"version 256", 44,
       [](uint8_t* b) {
         // Bytes 00 01 read as 256, so a check that looked at the low byte alone would wrongly see
         // version 0.
         b[10] = 0;
         b[11] = 1;
       },
       0},
      {"magic with its bytes swapped, before the version", 44,
       [](uint8_t* b) {
         b[0] = 0xB5;
         b[1] = 0x9E;
         b[10] = 0;
       },
       -11830},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadBuffer head;
    WritableMessage<InnerMsg> msg(&head.iov);
    // InnerMsg leaves the type at 0, which the check rejects with -11833, so the good cases need a
    // valid one.
    msg->SetType(1);
    // Cases given nullptr hold an empty std::function, and calling that would throw.
    if (c.change) c.change(head.bytes);
    // An odd address: the check reads the fields by copy.
    std::memmove(head.bytes + 1, head.bytes, 64);
    // Built by hand because head.iov still points at the unshifted bytes and its length is already
    // 44.
    iovec iov{head.bytes + 1, c.len};
    EXPECT_EQ(CheckHeader(&iov), c.code);
  }
  // The length alone would pass; the null base must be caught before the header is read.
  iovec no_base{nullptr, 44};
  EXPECT_EQ(CheckHeader(&no_base), -error::kErrorNetworkInvalidHeader);
  EXPECT_EQ(CheckHeader(nullptr), -error::kErrorNetworkInvalidHeader);
}

TEST(NetMsgHeader, SettersStoreTheirWholeRange) {
  InnerMsg msg;
  // 128 is the first value that a signed byte would hand back as negative; 0 and 255 are the ends
  // of the range.
  for (int v : {0, 1, 128, 255}) {
    msg.SetHeaderError(v);
    msg.SetType(v);
    msg.SetPriority(v);
    msg.SetLocalSubQueue(v);
    msg.SetHeaderLength(static_cast<uint32_t>(v));
    EXPECT_EQ(msg.ret, v);
    EXPECT_EQ(msg.type, v);
    EXPECT_EQ(msg.priority, v);
    EXPECT_EQ(msg.subqueue, v);
    EXPECT_EQ(msg.header_len, v);
  }
}

// Out of range is a programming error: the fatal form, SIGKILL, even though
// the abort switch (on by default) would choose SIGABRT.
TEST(NetMsgHeader, SettersOutOfRangeKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGKILL proves that the fatal form ignores the switch just while the switch is on, so the test
  // stops here otherwise.
  ASSERT_TRUE(assertion::RaiseAbort());
  struct Case {
    std::function<void(Message*)> set;
    // Used as part of a regular expression; these texts contain no characters that need escaping.
    const char* expression;
  };
  const Case cases[] = {
      {[](Message* m) { m->SetHeaderLength(256); }, "len <= UINT8_MAX"},
      {[](Message* m) { m->SetType(-1); }, "type >= 0 && type <= UINT8_MAX"},
      {[](Message* m) { m->SetType(256); }, "type >= 0 && type <= UINT8_MAX"},
      {[](Message* m) { m->SetHeaderError(256); }, "err >= 0 && err <= UINT8_MAX"},
      {[](Message* m) { m->SetPriority(-1); }, "pri >= 0 && pri <= UINT8_MAX"},
      {[](Message* m) { m->SetLocalSubQueue(-1); }, "sub >= 0 && sub <= UINT8_MAX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    InnerMsg msg;
    // Death tests match against stderr alone, so the child first points stdout there and the
    // message is found on either stream.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          c.set(&msg);
        },
        testing::KilledBySignal(SIGKILL), std::string("tolm fatal `") + c.expression + "' failed at");
  }
}

// The record's own checks follow the abort switch.
TEST(NetMsgHeader, AWritableMessageNeedsABufferOfTheRecordsSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t bytes[128] = {};
  // One byte short of the 84-byte reply, the closest length that must be refused.
  iovec shorter{bytes, 83};
  TOLM_EXPECT_ASSERTION_FAILS(WritableMessage<RegionWriteReply> w(&shorter), "iov->iov_len >= sizeof\\(MessageT\\)");
  // 128 passes the length check, which comes first, so the null base is what fails.
  iovec no_base{nullptr, 128};
  TOLM_EXPECT_ASSERTION_FAILS(WritableMessage<InnerMsg> w(&no_base), "iov->iov_base != nullptr");
  // The exact size is accepted: the bound is inclusive and no spare room is needed.
  iovec exact{bytes, 84};
  WritableMessage<RegionWriteReply> w(&exact);
  EXPECT_EQ(exact.iov_len, 84u);
}

}  // namespace
}  // namespace zelbo::tolm::network
