/*
 * Exercises peer address parsing, subnet parsing and the network check with tables of texts and
 * expected results. The parsing table pins down what is tolerated, such as leading blanks and
 * trailing text after the port, and the network table shows which of those results then count as
 * unusable. Expected addresses are built in host order, the order the parsers return.
 */
#include "kv/quarnode/proto/peer_address.h"

#include <gtest/gtest.h>

#include "kv/quarnode/proto/proto_codes.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

// Puts the first octet in the top byte, so Ip(10, 0, 0, 1) is 0x0A000001.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(PeerAddress, ParsesLikeEveryPeerAddressOfTheServer) {
  struct Row {
    const char* text;
    uint32_t ip;
    uint16_t port;
  };
  // Address and port are judged separately: a refused port leaves the address filled in, and a bad
  // address still yields its port.
  const Row rows[] = {
      {"10.0.0.1:8000", Ip(10, 0, 0, 1), 8000},
      {"  10.0.0.1:80", Ip(10, 0, 0, 1), 80},  // leading blanks skipped
      {"10.0.0.1:80x", Ip(10, 0, 0, 1), 80},   // trailing text after the port ignored
      {"10.0.0.1: 81", Ip(10, 0, 0, 1), 81},
      {"10.0.0.1", Ip(10, 0, 0, 1), 0},  // no colon, no port
      {"10.0.0.1:", Ip(10, 0, 0, 1), 0},
      {"10.0.0.1:0", Ip(10, 0, 0, 1), 0},
      {"10.0.0.1:65534", Ip(10, 0, 0, 1), 65534},
      {"10.0.0.1:65535", Ip(10, 0, 0, 1), 0},  // refused
      {"10.0.0.1:-80", Ip(10, 0, 0, 1), 0},
      {"10.0.0.1:99999999999", Ip(10, 0, 0, 1), 0},
      {":80", 0, 80},
      {"10.0.0.1 :80", 0, 80},  // blank after the address
      {"300.1.1.1:80", 0, 80},
      {"host.example:80", 0, 80},
      {"", 0, 0},
  };
  for (const Row& row : rows) {
    PeerAddress a = ParsePeerAddress(row.text);
    // The streamed text names the failing row, since all rows share this line.
    EXPECT_EQ(a.ip, row.ip) << row.text;
    EXPECT_EQ(a.port, row.port) << row.text;
  }
}

TEST(PeerAddress, SubnetText) {
  uint32_t ip = 1;
  uint8_t bits = 0;
  EXPECT_TRUE(ParseSubnet("192.168.1.0/24", &ip, &bits));
  EXPECT_EQ(ip, Ip(192, 168, 1, 0));
  EXPECT_EQ(bits, 24);
  EXPECT_FALSE(ParseSubnet("192.168.1.0", &ip, &bits));
  EXPECT_FALSE(ParseSubnet("192.168.1.0/24/8", &ip, &bits));
  // A missing address is accepted here and reads as 0. The network check is stricter and takes a
  // zero address only when it is spelled 0.0.0.0.
  EXPECT_TRUE(ParseSubnet("/24", &ip, &bits));
  EXPECT_EQ(ip, 0u);
  EXPECT_FALSE(ParseSubnet("10.0.0.0/x", &ip, &bits));
}

TEST(PeerAddress, OnlyPeersInsideTheClusterNetworkPass) {
  struct Row {
    const char* address;
    const char* network;
    int want;
  };
  const Row rows[] = {
      {"192.168.1.20:9000", "192.168.1.0/24", 0},
      {"192.168.1.255:1", "192.168.1.7/24", 0},
      {"192.168.2.20:9000", "192.168.1.0/24", -error::kErrorKvInvalidParameters},
      {"10.1.2.3:9000", "192.168.1.0/24", -error::kErrorKvInvalidParameters},
      {"127.0.0.5:9000", "127.0.0.1/24", 0},
      {"127.0.1.5:9000", "127.0.0.1/24", -error::kErrorKvInvalidParameters},
      {"10.9.9.9:9000", "10.0.0.0/8", 0},
      {"10.0.0.1:9000", "10.0.0.1/32", 0},
      {"10.0.0.2:9000", "10.0.0.1/32", -error::kErrorKvInvalidParameters},
      {"8.8.8.8:53", "0.0.0.0/0", 0},  // an explicit "any"
      // Addresses that cannot be used.
      {"192.168.1.20", "192.168.1.0/24", -error::kErrorKvInvalidParameters},
      {"192.168.1.20:0", "192.168.1.0/24", -error::kErrorKvInvalidParameters},
      {"192.168.1.20:65535", "192.168.1.0/24", -error::kErrorKvInvalidParameters},
      {"gc.example:9000", "192.168.1.0/24", -error::kErrorKvInvalidParameters},
      {"", "192.168.1.0/24", -error::kErrorKvInvalidParameters},
      // Networks that do not parse refuse everything.
      {"192.168.1.20:9000", "", -error::kErrorKvInvalidParameters},
      {"192.168.1.20:9000", "192.168.1.0", -error::kErrorKvInvalidParameters},
      {"192.168.1.20:9000", "192.168.1.0/33", -error::kErrorKvInvalidParameters},
      {"192.168.1.20:9000", "bogus/24", -error::kErrorKvInvalidParameters},
      {"192.168.1.20:9000", "192.168.1.0/280", -error::kErrorKvInvalidParameters},  // not 280 mod 256
      {"192.168.1.20:9000", "192.168.1.0/-8", -error::kErrorKvInvalidParameters},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CheckPeerInNetwork(row.address, row.network), row.want) << row.address << " in " << row.network;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::proto
