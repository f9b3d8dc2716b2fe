/*
 * Pins the sign rule for error codes in reply headers, from the writing side to the reading side.
 * SetReplyError and SetHeaderOk fill a header and the bytes are compared; ErrorFromHeader and
 * ErrorFromCall turn a header, or a failed call, back into a common::Error. Nonzero codes leave
 * negative and arrive negative, whichever sign they started with.
 */
#include "kv/quarnode/proto/reply_header.h"

#include <gtest/gtest.h>

#include <climits>

#include "kv/quarnode/proto/testing/schema_test_util.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

using test::WireHex;

TEST(ReplyHeader, FailureCodesAlwaysTravelNegative) {
  struct Row {
    int code;
    const char* hex;  // the whole reply
  };
  const Row rows[] = {
      {-13151, "0A 06 0A 04 08 BD CD 01"}, {13151, "0A 06 0A 04 08 BD CD 01"},  // a batch operation's positive int
      {-13000, "0A 06 0A 04 08 8F CB 01"}, {-22, "0A 04 0A 02 08 2B"},         {0, ""},  // success leaves no header
  };
  for (const Row& row : rows) {
    slotserverpb::ReadRegionResponse reply;
    SetReplyError(&reply, row.code);
    // The code field is sint32, so the varint holds the zigzag form: -13151 becomes 2 * 13151 - 1
    // = 26301, written BD CD 01.
    EXPECT_EQ(WireHex(reply), row.hex) << row.code;
    EXPECT_TRUE(reply.header().err().msg().empty());
    EXPECT_EQ(reply.header().view_version(), 0);
  }
  // INT_MIN has no positive twin, and 2^40 negated lies below the range of int, so both end at
  // INT_MIN.
  EXPECT_EQ(WireErrorCode(INT_MIN), INT_MIN);
  EXPECT_EQ(WireErrorCode(int64_t{1} << 40), INT_MIN);
}

TEST(ReplyHeader, SetErrorKeepsOtherReplyFields) {
  slotserverpb::DiscardResponse reply;
  reply.set_region_version(7);
  SetReplyError(&reply, 13168);
  EXPECT_EQ(reply.header().err().code(), -13168);
  EXPECT_EQ(reply.region_version(), 7);
}

TEST(ReplyHeader, SuccessfulGetGcInfoCarriesAnEmptyErr) {
  slotserverpb::GetGcInfoResponse reply;
  SetHeaderOk(reply.mutable_header());
  reply.mutable_cur_info();
  reply.mutable_last_info();
  // Eleven characters are the first four bytes: field 1 with two bytes inside, a present err of
  // length zero.
  EXPECT_EQ(WireHex(reply).substr(0, 11), "0A 02 0A 00");
  EXPECT_EQ(ErrorFromHeader(reply.header()).Code(), 0);
}

TEST(ReplyHeader, ReceiverRule) {
  struct Row {
    const char* name;
    bool call_failed;
    int call_code;
    const char* call_text;
    bool has_header;
    int header_code;
    const char* header_msg;
    int want_code;
    const char* want_text;  // nullptr: not checked
  };
  const Row rows[] = {
      {"no header", false, 0, "", false, 0, "", 0, nullptr},
      {"header with code 0", false, 0, "", true, 0, "", 0, nullptr},
      {"negative code", false, 0, "", true, -13153, "", -13153, nullptr},
      {"positive code is a failure", false, 0, "", true, 5, "", -5, nullptr},
      {"code with text", false, 0, "", true, -13153, "gone", -13153, "gone"},
      {"call failure wins over the reply", true, 1008, "timed out", true, -13153, "", -1008, "timed out"},
      {"call failure without a reply", true, -1009, "socket", false, 0, "", -1009, "socket"},
  };
  for (const Row& row : rows) {
    slotserverpb::ReadRegionIndexResponse reply;
    if (row.has_header) {
      reply.mutable_header()->mutable_err()->set_code(row.header_code);
      reply.mutable_header()->mutable_err()->set_msg(row.header_msg);
    }
    // Without a header, reply.header() is the all-zero default, so the rule sees code 0 and no
    // missing object.
    common::Error err = ErrorFromCall(row.call_failed, row.call_code, row.call_text, reply.header());
    EXPECT_EQ(err.Code(), row.want_code) << row.name;
    if (row.want_text) {
      EXPECT_STREQ(err.Message(), row.want_text) << row.name;
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::proto
