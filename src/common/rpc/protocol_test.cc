// The wire body: protobuf bytes then attachment, moved as slice references.
#include "common/rpc/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rpc/errno.h"
#include "common/rpc/test_proto/echo.pb.h"

namespace zelbo::tolm::common::rpc::internal {
namespace {

std::atomic<int> g_released{0};

IOBuf CountedBlock(const std::string& bytes) {
  char* mem = new char[bytes.size()];
  std::memcpy(mem, bytes.data(), bytes.size());
  IOBuf b;
  b.append_user_data(mem, bytes.size(), [](void* m) {
    ++g_released;
    delete[] static_cast<char*>(m);
  });
  return b;
}

TEST(ProtocolTest, BodyRoundTripSharesAndReleasesBlocks) {
  g_released = 0;
  rpctest::EchoRequest req;
  req.set_message("hello");
  {
    IOBuf att = CountedBlock(std::string(5000, 'z'));
    const void* att_bytes = att.fetch1();
    grpc::ByteBuffer body = SerializeBody(req, att);
    att.clear();
    EXPECT_EQ(0, g_released.load());  // the body holds the block

    rpctest::EchoRequest got;
    IOBuf got_att;
    ASSERT_TRUE(ParseBody(body, 5000, &got, &got_att));
    EXPECT_EQ("hello", got.message());
    EXPECT_EQ(std::string(5000, 'z'), got_att.to_string());
    EXPECT_EQ(att_bytes, got_att.fetch1());  // not copied

    // Sizes that do not fit the body are refused; no size: all protobuf.
    rpctest::EchoRequest bad;
    IOBuf bad_att;
    EXPECT_FALSE(ParseBody(body, static_cast<int64_t>(body.Length()) + 1, &bad, &bad_att));
    EXPECT_FALSE(ParseBody(SerializeBody(req, IOBuf()), -1, &bad, &bad_att) && bad.message() != "hello");
  }
  EXPECT_EQ(1, g_released.load());  // every reference taken on the way was given back

  g_released = 0;
  {
    IOBuf src = CountedBlock("abcdef");
    grpc::ByteBuffer bb = ToByteBuffer(src);
    src.clear();
    IOBuf out;
    AppendByteBuffer(bb, &out);
    EXPECT_EQ("abcdef", out.to_string());
  }
  EXPECT_EQ(1, g_released.load());
}

// A body as the transport hands it over: the same bytes cut into slices
// anywhere, the protobuf bytes ending inside a slice, at its end, or past
// it. The attachment comes back byte for byte, every slice reference given
// back once the buffers go.
TEST(ProtocolTest, BodySplitAcrossSlices) {
  rpctest::EchoRequest req;
  req.set_message(std::string(40, 'm'));
  const std::string pb = req.SerializeAsString();
  std::string att;
  for (int i = 0; i < 4096; ++i) att += static_cast<char>('a' + i % 26);
  const std::string wire = pb + att;
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // slice ends before the last
    int64_t attachment;        // the header's size
    bool parses;
  };
  const int64_t all = static_cast<int64_t>(wire.size());
  const std::vector<Case> cases = {
      {"one slice", {}, 4096, true},
      {"protobuf ends inside the first slice", {pb.size() + 100, pb.size() + 2000}, 4096, true},
      {"protobuf fills the first slice", {pb.size(), pb.size() + 1}, 4096, true},
      {"protobuf across slices", {3, 10, pb.size() + 7}, 4096, true},
      {"all attachment", {1000}, all, true},
      {"attachment larger than the body", {1000}, all + 1, false},
      {"protobuf cut short", {pb.size() - 5}, 4096 + 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_released = 0;
    int blocks = 0;
    std::vector<size_t> ends = c.cuts;
    ends.push_back(wire.size());
    {
      IOBuf src;
      size_t from = 0;
      for (size_t end : ends) {
        src.append(CountedBlock(wire.substr(from, end - from)));
        from = end;
        ++blocks;
      }
      grpc::ByteBuffer body = ToByteBuffer(src);
      src.clear();
      rpctest::EchoRequest got;
      IOBuf got_att;
      const bool parsed = ParseBody(body, c.attachment, &got, &got_att);
      if (c.parses) {
        ASSERT_TRUE(parsed);
        // All attachment: an empty protobuf.
        EXPECT_EQ(c.attachment == all ? "" : req.message(), got.message());
        EXPECT_EQ(c.attachment == all ? wire : att, got_att.to_string());
      } else {
        EXPECT_FALSE(parsed);
        EXPECT_TRUE(got_att.empty());
      }
      body.Clear();
      // The slices with attachment bytes stay with the attachment, shared.
      int held = 0;
      for (size_t end : ends) held += parsed && end > wire.size() - static_cast<size_t>(c.attachment) ? 1 : 0;
      EXPECT_EQ(blocks - held, g_released.load());
    }
    EXPECT_EQ(blocks, g_released.load());
  }
}

TEST(ProtocolTest, ErrorTextAndPeerParsing) {
  const std::string text = "100% \xC3\xA9\n\x01 done";
  const std::string enc = EncodeErrorText(text);
  for (unsigned char c : enc) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << int(c);
  EXPECT_EQ(text, DecodeErrorText(enc));
  EXPECT_EQ("50%", DecodeErrorText("50%"));  // a stray '%' stays

  EXPECT_EQ("127.0.0.1:5000", ParsePeer("ipv4:127.0.0.1:5000").as_str());
  EXPECT_EQ("0.0.0.0:0", ParsePeer("ipv6:[::1]:5000").as_str());
  EXPECT_EQ("ipv4:10.0.0.1:80", ToGrpcTarget("10.0.0.1:80"));
  EXPECT_EQ("dns:host:80", ToGrpcTarget("dns:host:80"));
}

TEST(ProtocolTest, LogIdAndHandlerStatus) {
  const std::string ok = "18446744073709551615", bad = "12x", neg = "-1";
  Metadata md;
  EXPECT_EQ(0u, LogId(md));
  md.emplace(kLogIdKey, grpc::string_ref(ok));
  EXPECT_EQ(18446744073709551615ull, LogId(md));
  for (const std::string* v : {&bad, &neg}) {
    Metadata m;
    m.emplace(kLogIdKey, grpc::string_ref(*v));
    EXPECT_EQ(0u, LogId(m)) << *v;
  }
  // A handler's failure is UNKNOWN to plain gRPC peers, except a call the
  // server dropped while stopping.
  EXPECT_EQ(grpc::StatusCode::UNKNOWN, ToGrpcCode(EINTERNAL, true));
  EXPECT_EQ(grpc::StatusCode::UNKNOWN, ToGrpcCode(ERPCAUTH, true));
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE, ToGrpcCode(ELOGOFF, true));
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc::internal
