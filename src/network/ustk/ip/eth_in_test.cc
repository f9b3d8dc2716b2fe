#include "network/ustk/ip/eth_in.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/testing/frames.h"
#include "network/ustk/testing/stack.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;
using test::Ip;

constexpr const char* kPortA = "10.66.0.1";
constexpr const char* kPortB = "10.67.0.1";
constexpr const char* kPeer = "10.66.0.2";
const test::Mac kPeerMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// eth_in, unknown_l3_pkts, invalid_ipv4_hdr, invalid_ipv4_cksum,
// ipv4_frag_drop, ipv4_in, unknown_l4_pkts.
using Counters = std::array<uint64_t, 7>;

struct InputCase {
  const char* name = "";
  size_t raw_len = 0;  // > 0: only an Ethernet header of `raw_type` and zeros
  uint16_t raw_type = 0;
  test::Ipv4Fields ip{};
  const char* dst = kPortA;
  bool bad_icmp = false;
  size_t data_len = 32;
  Counters delta{};
  bool answered = false;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

// Two ports; the peer on port A is known from arp.conf, so that answers
// need no resolution of their own.
class NetworkInputTest : public test::StackTest, public ::testing::WithParamInterface<InputCase> {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (IsSkipped()) return;
    Configure({{"ring_a", kPortA, 24, 1}, {"ring_b", kPortB, 24, 2}});
    WriteArpConf("{ ip = \"10.66.0.2\"; prefix = 32; mac = \"02:11:22:33:44:55\"; }");
    Start();
  }
  Counters Read() const {
    const ustk_manager* u = Core();
    return {u->eth_in,         u->unknown_l3_pkts, u->invalid_ipv4_hdr, u->invalid_ipv4_cksum,
            u->ipv4_frag_drop, u->ipv4_in,         u->unknown_l4_pkts};
  }
  Bytes FrameOf(const InputCase& c) {
    if (c.raw_len > 0) {
      Bytes f = test::EthernetFrame(Peer(0).mac(), kPeerMac, c.raw_type, {});
      f.resize(c.raw_len);
      return f;
    }
    test::Ipv4Fields ip = c.ip;
    ip.src = Ip(kPeer);
    ip.dst = Ip(c.dst);
    const Bytes icmp = test::IcmpEcho(8, 0x1234, 7, test::Data(c.data_len), c.bad_icmp);
    return test::EthernetFrame(Peer(0).mac(), kPeerMac, test::kTypeIpv4, test::Ipv4Packet(ip, icmp));
  }
};

TEST_P(NetworkInputTest, FramesAreCheckedCountedAndEchoRequestsAnswered) {
  if (IsSkipped()) return;
  const InputCase& c = GetParam();
  const Counters before = Read();
  const std::vector<Bytes> sent = Exchange(FrameOf(c));
  const Counters after = Read();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i] - before[i], c.delta[i]) << "counter " << i;
  EXPECT_TRUE(Peer(1).Receive().empty());
  if (!c.answered) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  const test::Parsed r = test::Parse(sent[0]);
  EXPECT_EQ(r.dst, kPeerMac);
  EXPECT_EQ(r.src, Peer(0).mac());
  EXPECT_EQ(r.type, test::kTypeIpv4);
  EXPECT_EQ(r.version_ihl, 0x45);
  EXPECT_EQ(r.tos, 0);
  EXPECT_EQ(r.frag, 0x4000);
  EXPECT_EQ(r.ttl, 64);
  EXPECT_EQ(r.protocol, 1);
  EXPECT_TRUE(r.ip_checksum_ok);
  EXPECT_EQ(test::IpText(r.ip_src), kPortA) << "from the address pinged";
  EXPECT_EQ(test::IpText(r.ip_dst), kPeer);
  EXPECT_EQ(r.icmp_type, 0);
  EXPECT_EQ(r.icmp_code, 0);
  EXPECT_EQ(r.icmp_id, 0x1234);
  EXPECT_EQ(r.icmp_seq, 7);
  EXPECT_EQ(r.icmp_data, test::Data(c.data_len));
  EXPECT_TRUE(r.icmp_checksum_ok);
}

InputCase Raw(const char* name, size_t len, uint16_t type, Counters delta) {
  InputCase c;
  c.name = name;
  c.raw_len = len;
  c.raw_type = type;
  c.delta = delta;
  return c;
}
InputCase Echo(const char* name, Counters delta, bool answered) {
  InputCase c;
  c.name = name;
  c.delta = delta;
  c.answered = answered;
  return c;
}
template <typename Fn>
InputCase With(InputCase c, Fn fn) {
  fn(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, NetworkInputTest,
    ::testing::Values(
        Raw("ShorterThanAHeaderIsNotCounted", 13, test::kTypeIpv4, {}),
        Raw("Ipv6IsAnUnknownL3", 14, 0x86DD, {1, 1, 0, 0, 0, 0, 0}),
        With(Echo("HeaderLengthFour", {1, 0, 1, 0, 0, 0, 0}, false), [](InputCase& c) { c.ip.ihl = 4; }),
        With(Echo("TotalLengthBeyondTheFrame", {1, 0, 1, 0, 0, 0, 0}, false),
             [](InputCase& c) { c.ip.total_length = 200; }),
        With(Echo("BadHeaderChecksum", {1, 0, 0, 1, 0, 0, 0}, false), [](InputCase& c) { c.ip.bad_checksum = true; }),
        With(Echo("MoreFragments", {1, 0, 0, 0, 1, 0, 0}, false), [](InputCase& c) { c.ip.frag = 0x6000; }),
        With(Echo("FragmentOffset", {1, 0, 0, 0, 1, 0, 0}, false), [](InputCase& c) { c.ip.frag = 0x0001; }),
        With(Echo("DontFragmentOnlyIsDelivered", {1, 0, 0, 0, 0, 1, 0}, true), [](InputCase&) {}),
        With(Echo("NoFlagsIsDelivered", {1, 0, 0, 0, 0, 1, 0}, true), [](InputCase& c) { c.ip.frag = 0; }),
        With(Echo("AnotherPortsAddressIsDroppedSilently", {1, 0, 0, 0, 0, 0, 0}, false),
             [](InputCase& c) { c.dst = kPortB; }),
        With(Echo("BadEchoChecksumIsNotAnswered", {1, 0, 0, 0, 0, 1, 0}, false),
             [](InputCase& c) { c.bad_icmp = true; }),
        With(Echo("UnknownProtocol", {1, 0, 0, 0, 0, 1, 1}, false), [](InputCase& c) { c.ip.protocol = 17; }),
        With(Echo("EchoWithoutData", {1, 0, 0, 0, 0, 1, 0}, true), [](InputCase& c) { c.data_len = 0; }),
        With(Echo("StandardPingOddLength", {1, 0, 0, 0, 0, 1, 0}, true), [](InputCase& c) { c.data_len = 57; }),
        With(Echo("LongerThanAHeaderBuffer", {1, 0, 0, 0, 0, 1, 0}, true), [](InputCase& c) { c.data_len = 1400; })),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelbo::tolm::network::ustk
