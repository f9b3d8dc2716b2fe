#include "common/server_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <unordered_set>

namespace zelbo::tolm::common {
namespace {

uint32_t N(const char* ip) {
  in_addr a{};
  EXPECT_EQ(1, inet_pton(AF_INET, ip, &a)) << ip;
  return a.s_addr;
}

TEST(ServerAddressTest, ParsePrintHash) {
  ServerAddress a("10.0.0.1:8000");
  EXPECT_EQ("10.0.0.1:8000", a.as_str());
  EXPECT_EQ("10.0.0.1", a.ip_str());
  EXPECT_EQ(167772161u, a.ip());
  EXPECT_EQ(8000, a.port());
  EXPECT_EQ(htons(8000), a.n_port());
  EXPECT_EQ(N("10.0.0.1"), a.n_ip());
  EXPECT_EQ(0x38A674D2875DBDF0ULL, a.hash_value());
  EXPECT_EQ(0xE6546B64ULL, ServerAddress().hash_value());
  EXPECT_EQ("10.0.0.1:8000", fmt::format("{}", a));
  EXPECT_EQ("   10.0.0.1:8000", fmt::format("{:>16}", a));
  EXPECT_EQ("10.0.0.1:8", fmt::format("{:.{}}", a, 10));

  // The port argument wins over the text's port.
  EXPECT_EQ("10.0.0.3:99", ServerAddress("10.0.0.3:80", 99).as_str());
  EXPECT_EQ("0.0.0.0:0", ServerAddress("not an address").as_str());

  ServerAddress b;
  b.set_n_ip(N("192.168.7.9"));
  b.set_n_port(htons(65000));
  EXPECT_EQ("192.168.7.9:65000", b.as_str());
}

// The one strict parser of configured endpoints: each text either parses to
// exactly the address named, or is refused without touching the output.
TEST(ServerAddressTest, ParsePortRangeIsStrict) {
  struct Case {
    const char* text;
    int first;  // 0: refused
    int last;
  };
  const Case cases[] = {
      {"40000-40063", 40000, 40063},
      {"1-65535", 1, 65535},
      {"9211-9211", 9211, 9211},
      {"0-10", 0, 0},
      {"10-9", 0, 0},
      {"1-65536", 0, 0},
      {"40000", 0, 0},
      {"40000-", 0, 0},
      {"-40000", 0, 0},
      {"1-2-3", 0, 0},
      {" 1-2", 0, 0},
      {"1 -2", 0, 0},
      {"+1-2", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t first = 7;
    uint16_t last = 7;
    const bool ok = ParsePortRange(c.text, &first, &last);
    EXPECT_EQ(ok, c.first != 0) << c.text;
    EXPECT_EQ(first, ok ? c.first : 7) << c.text;
    EXPECT_EQ(last, ok ? c.last : 7) << c.text;
  }
}

TEST(ServerAddressTest, ParseEndpointIsStrict) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9050", "127.0.0.1:9050"},
      {"10.1.2.3:0", "10.1.2.3:0"},
      {"0.0.0.0:80", "0.0.0.0:80"},  // a listener's wildcard
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1: 80", nullptr},
      {"127.0.0.1:80x", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {":80", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"localhost:80", nullptr},
      {"1.2.3:80", nullptr},
      {"256.1.1.1:80", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerAddress out("9.9.9.9:9");
    const bool ok = ParseEndpoint(c.text, &out);
    EXPECT_EQ(ok, c.want != nullptr);
    EXPECT_EQ(out.as_str(), c.want != nullptr ? c.want : "9.9.9.9:9");
  }
}

TEST(ServerAddressTest, AssignmentKeepsPortUnlessTextHasValidOne) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2:8000"},        {"10.0.0.2:0", "10.0.0.2:8000"},  {"10.0.0.2:65535", "10.0.0.2:8000"},
      {"10.0.0.2:65534", "10.0.0.2:65534"}, {"10.0.0.2:-5", "10.0.0.2:8000"}, {"bogus:81", "0.0.0.0:81"},
  };
  for (const auto& c : cases) {
    ServerAddress a("10.0.0.1:8000");
    a = std::string(c.text);
    EXPECT_EQ(c.expect, a.as_str()) << c.text;
  }
  ServerAddress a("10.0.0.1:8000");
  const ServerAddress& self = a;
  a = self;
  EXPECT_EQ("10.0.0.1:8000", a.as_str());
}

TEST(ServerAddressTest, OrderingAndHashingInContainers) {
  ServerAddress lo("10.0.0.1:9000"), hi("10.0.0.2:1"), lo2("10.0.0.1:9001");
  EXPECT_TRUE(lo < hi);
  EXPECT_TRUE(lo < lo2);
  EXPECT_TRUE(ServerAddress("200.0.0.1:1") > ServerAddress("100.0.0.1:2"));  // unsigned compare
  std::map<ServerAddress, int> m{{hi, 1}, {lo2, 2}, {lo, 3}};
  EXPECT_EQ(lo, m.begin()->first);
  std::unordered_set<ServerAddress> s{lo, ServerAddress("10.0.0.1:9000")};
  EXPECT_EQ(1u, s.size());
}

TEST(ServerAddressTest, StrToInAddr) {
  struct Case {
    const char* text;
    const char* ip;  // null: 0
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"}, {"  \t10.0.0.1", "10.0.0.1"}, {"10.0.0.1 ", nullptr},
      {"10.0.0.1:80", nullptr}, {"300.1.1.1", nullptr},       {"", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ip ? N(c.ip) : 0u, StrToInAddr(c.text)) << c.text;
  }

  struct PortCase {
    const char* text;
    const char* ip;
    int port;
  } pcases[] = {
      {"10.0.0.1:80x", "10.0.0.1", 80},  {":80", nullptr, 80},
      {"10.0.0.1:", "10.0.0.1", 0},      {"10.0.0.1", "10.0.0.1", 0},
      {"10.0.0.1:65535", "10.0.0.1", 0}, {"10.0.0.1:99999999999", "10.0.0.1", 0},
      {"10.0.0.1: 7", "10.0.0.1", 7},
  };
  for (const auto& c : pcases) {
    uint16_t port = 1234;
    EXPECT_EQ(c.ip ? N(c.ip) : 0u, StrToInAddr(c.text, &port)) << c.text;
    EXPECT_EQ(htons(static_cast<uint16_t>(c.port)), port) << c.text;
  }

  EXPECT_EQ("10.0.0.1", InAddrToStr(N("10.0.0.1")));
  EXPECT_EQ("10.0.0.1:8080", InAddrToStr(N("10.0.0.1"), htons(8080)));
}

TEST(ServerAddressTest, StrToInAddrsSplitsAtCommaAndSemicolon) {
  std::vector<std::pair<uint32_t, uint16_t>> out{{7, 7}};
  EXPECT_EQ(0, StrToInAddrs("10.0.0.1:80;10.0.0.2:81,10.0.0.3", &out));
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ(std::make_pair(7u, uint16_t{7}), out[0]);  // existing elements stay
  EXPECT_EQ(std::make_pair(N("10.0.0.1"), htons(80)), out[1]);
  EXPECT_EQ(std::make_pair(N("10.0.0.2"), htons(81)), out[2]);
  EXPECT_EQ(std::make_pair(N("10.0.0.3"), uint16_t{0}), out[3]);

  out.clear();
  StrToInAddrs("a,,b", &out);
  EXPECT_EQ(3u, out.size());
  for (const auto& p : out) EXPECT_EQ(std::make_pair(0u, uint16_t{0}), p);
  out.clear();
  StrToInAddrs("", &out);
  EXPECT_EQ(1u, out.size());
}

TEST(ServerAddressTest, ParseSubnetMask) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;  // null: 0
    int bits;
  } cases[] = {
      {"192.168.1.0/24", true, "192.168.1.0", 24}, {"192.168.1.0", false, nullptr, 32},
      {"192.168.1.0/24/8", false, nullptr, 32},    {"/24", true, nullptr, 24},
      {"10.0.0.0/x", false, "10.0.0.0", 32},       {"10.0.0.0/264", true, "10.0.0.0", 8},
  };
  for (const auto& c : cases) {
    uint32_t ip = 99;
    uint8_t bits = 99;
    EXPECT_EQ(c.ok, ParseSubnetMask(c.text, &ip, &bits)) << c.text;
    EXPECT_EQ(c.ip ? N(c.ip) : 0u, ip) << c.text;
    EXPECT_EQ(c.bits, bits) << c.text;
  }
  EXPECT_TRUE(ParseSubnetMask("10.0.0.0/8", nullptr, nullptr));
}

TEST(ServerAddressTest, LocalAddressesOnLoopback) {
  EXPECT_EQ(N("127.0.0.1"), GetLocalInAddr(N("127.0.0.1"), 32));
  EXPECT_EQ(0xFFFFFFFFu, GetLocalInAddr(N("127.0.0.0"), 8));  // loopback only for its exact address
  // Any other host address of the loopback network is this host's own, so
  // several servers on one machine have one each within a shared network:
  // not the network's address or its broadcast.
  for (const char* own : {"127.0.0.2", "127.0.3.4", "127.255.255.254"}) {
    EXPECT_EQ(N(own), GetLocalInAddr(N(own), 24)) << own;
    EXPECT_EQ(N(own), GetLocalInAddr(N(own), 32)) << own;
  }
  EXPECT_EQ(0xFFFFFFFFu, GetLocalInAddr(N("127.0.0.255"), 24));
  EXPECT_EQ(N("127.0.0.2"), GetSubnetIP("127.0.0.2/24", 5));
  EXPECT_EQ(N("127.0.0.1"), GetSubnetIP("127.0.0.1/32", 5));
  EXPECT_EQ("127.0.0.1", GetSubnetIPStr(N("127.0.0.1"), 32));
  EXPECT_EQ("", GetSubnetIPStr(0, 0));
  EXPECT_EQ(5u, GetSubnetIP("", 5));
  EXPECT_EQ(5u, GetSubnetIP("127.0.0.1", 5));
  // No interface has the address 0.0.0.0; a miss is not cached.
  EXPECT_EQ(0xFFFFFFFFu, GetSubnetIP("0.0.0.0/32", 5));
  EXPECT_EQ(0xFFFFFFFFu, GetSubnetIP(0, 32));
  EXPECT_EQ("", GetSubnetIPStr(N("255.255.255.255"), 32));

  // Concurrent first use: every thread sees the same cached answer.
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100; ++j)
        if (GetSubnetIPStr(N("127.0.0.1"), 32) != "127.0.0.1") ++bad;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, bad.load());

  EXPECT_FALSE(GetHostname().empty());
  EXPECT_NE(N("127.0.0.1"), GetHostIP());
  EXPECT_EQ(InAddrToStr(GetHostIP()), GetHostIPStr());
}

}  // namespace
}  // namespace zelbo::tolm::common
