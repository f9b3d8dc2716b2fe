#include "network/ustk/ip/arp.h"

#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/ip/ip_out.h"
#include "network/ustk/testing/frames.h"
#include "network/ustk/testing/stack.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;
using test::Ip;
using test::Mac;

constexpr const char* kPortA = "10.66.0.1";
constexpr const char* kPortB = "10.67.0.1";
constexpr const char* kPeer = "10.66.0.2";
const Mac kPeerMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

uint32_t NowMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

std::string MacOf(uint32_t ip) {
  const uint8_t* mac = nullptr;
  if (GetDestinationHWaddr(ip, 0, &mac) != 0) return "none";
  char text[18];
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}
std::string MacText(const Mac& m) {
  char text[18];
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

// Two ports, A (10.66.0.1) and B (10.67.0.1), nothing resolved yet.
class ArpTest : public test::StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (IsSkipped()) return;
    Configure({{"ring_a", kPortA, 24, 1}, {"ring_b", kPortB, 24, 2}});
    Start();
    stream_.saddr = Ip(kPortA);
    stream_.daddr = Ip(kPeer);
    stream_.tx_queue = 0;
    stream_.send_vars = &send_vars_;
    send_vars_.nif_out = -1;
  }
  // Sends what the core queued on port `i`, without a loop iteration (its
  // ARP timer would take the test's times for its own).
  std::vector<Bytes> Flush(size_t i = 0) {
    Core()->io_module->send_pkts(Core()->thread_ctx, Peer(i).port(), 0);
    return Peer(i).Receive();
  }
  Bytes Arp(uint16_t op, const Mac& sha, const char* spa, const Mac& tha, const char* tpa, size_t port = 0) {
    return test::EthernetFrame(op == 1 ? test::kBroadcastMac : Peer(port).mac(), sha, test::kTypeArp,
                               test::ArpMessage(op, sha, Ip(spa), tha, Ip(tpa)));
  }
  void ExpectRequestFor(const Bytes& frame, const char* target) {
    const test::Parsed p = test::Parse(frame);
    EXPECT_EQ(p.dst, test::kBroadcastMac);
    EXPECT_EQ(p.src, Peer(0).mac());
    EXPECT_EQ(p.type, test::kTypeArp);
    EXPECT_EQ(p.arp_op, 1);
    EXPECT_EQ(p.sha, Peer(0).mac());
    EXPECT_EQ(test::IpText(p.spa), kPortA);
    EXPECT_EQ(p.tha, Mac{});
    EXPECT_EQ(test::IpText(p.tpa), target);
    EXPECT_EQ(p.arp_len, kArpPayloadLen);
    EXPECT_TRUE(p.arp_padding_zero);
  }

  tcp_stream stream_{};
  stream_send_vars send_vars_{};
};

TEST_F(ArpTest, SegmentsToAnUnresolvedAddressSendOneRequestUntilItTimesOut) {
  if (IsSkipped()) return;
  const uint32_t t0 = NowMs();
  EXPECT_EQ(IPOutput(Core(), &stream_, 20, t0), nullptr);
  EXPECT_EQ(IPOutput(Core(), &stream_, 20, t0 + 900), nullptr);
  std::vector<Bytes> sent = Flush();
  ASSERT_EQ(sent.size(), 1u) << "one request for both segments";
  ExpectRequestFor(sent[0], kPeer);
  EXPECT_EQ(Core()->no_dmac, 2u);
  EXPECT_EQ(Core()->arp_out, 1u);
  EXPECT_EQ(arp_pending_count(), 1);
  EXPECT_EQ(send_vars_.nif_out, Peer(0).port()) << "the route is kept on the stream";

  test::LogLines log;
  ARPTimer(Core(), t0 + kArpTimeoutMs);
  EXPECT_EQ(arp_pending_count(), 1) << "a second old is not yet timed out";
  ARPTimer(Core(), t0 + kArpTimeoutMs + 1);
  EXPECT_EQ(arp_pending_count(), 0);
  char line[64];
  snprintf(line, sizeof(line), "[CPU%2d] ARP request for %s timed out.", ctx_->cpu, kPeer);
  EXPECT_EQ(log.Count(line), 1u);

  EXPECT_EQ(IPOutput(Core(), &stream_, 20, t0 + kArpTimeoutMs + 1), nullptr);
  sent = Flush();
  ASSERT_EQ(sent.size(), 1u) << "a new request after the timeout";
  ExpectRequestFor(sent[0], kPeer);
}

TEST_F(ArpTest, AReplyResolvesThePendingAddressAndSegmentsGoOut) {
  if (IsSkipped()) return;
  EXPECT_EQ(IPOutput(Core(), &stream_, 20, NowMs()), nullptr);
  ASSERT_EQ(Flush().size(), 1u);
  EXPECT_TRUE(Exchange(Arp(2, kPeerMac, kPeer, Peer(0).mac(), kPortA)).empty()) << "a reply is not answered";
  EXPECT_EQ(arp_pending_count(), 0);
  EXPECT_EQ(MacOf(Ip(kPeer)), MacText(kPeerMac));

  for (uint16_t id = 0; id < 2; ++id) {
    rte_mbuf* m = IPOutput(Core(), &stream_, 20, NowMs());
    ASSERT_NE(m, nullptr);
    *ustk_mbuf_queue(m) = 0;
    memset(rte_pktmbuf_mtod_offset(m, uint8_t*, 34), 0, 20);
    const std::vector<Bytes> sent = Flush();
    ASSERT_EQ(sent.size(), 1u);
    const test::Parsed p = test::Parse(sent[0]);
    EXPECT_EQ(p.dst, kPeerMac);
    EXPECT_EQ(p.src, Peer(0).mac());
    EXPECT_EQ(p.version_ihl, 0x45);
    EXPECT_EQ(p.total_length, 40);
    EXPECT_EQ(p.id, id) << "the stream's identification counts up";
    EXPECT_EQ(p.frag, 0x4000);
    EXPECT_EQ(p.ttl, 64);
    EXPECT_EQ(p.protocol, 6);
    EXPECT_TRUE(p.ip_checksum_ok);
    EXPECT_EQ(test::IpText(p.ip_src), kPortA);
    EXPECT_EQ(test::IpText(p.ip_dst), kPeer);
  }
  EXPECT_EQ(Core()->ipv4_out, 2u);
}

TEST_F(ArpTest, AnUnsolicitedReplyIsLearntAndRemovesNothing) {
  if (IsSkipped()) return;
  EXPECT_EQ(IPOutput(Core(), &stream_, 20, NowMs()), nullptr);
  ASSERT_EQ(Flush().size(), 1u);
  const Mac other = {0x02, 0x99, 0, 0, 0, 3};
  EXPECT_TRUE(Exchange(Arp(2, other, "10.66.0.3", Peer(0).mac(), kPortA)).empty());
  EXPECT_EQ(MacOf(Ip("10.66.0.3")), MacText(other));
  EXPECT_EQ(arp_pending_count(), 1);
  EXPECT_EQ(Core()->arp_in, 1u);
}

struct RequestCase {
  const char* name;
  const char* target;
  bool answered;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ArpRequestTest : public ArpTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ArpRequestTest, IsAnsweredWithTheReceivingPortsAddressesForAnyOfTheStacksAddresses) {
  if (IsSkipped()) return;
  const RequestCase& c = GetParam();
  const std::vector<Bytes> sent = Exchange(Arp(1, kPeerMac, kPeer, Mac{}, c.target));
  EXPECT_TRUE(Peer(1).Receive().empty());
  EXPECT_EQ(Core()->arp_in, 1u);
  if (!c.answered) {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(MacOf(Ip(kPeer)), "none") << "nothing learnt";
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  const test::Parsed p = test::Parse(sent[0]);
  EXPECT_EQ(p.dst, kPeerMac);
  EXPECT_EQ(p.src, Peer(0).mac());
  EXPECT_EQ(p.arp_op, 2);
  EXPECT_EQ(p.sha, Peer(0).mac());
  EXPECT_EQ(test::IpText(p.spa), kPortA) << "the receiving port's address";
  EXPECT_EQ(p.tha, kPeerMac);
  EXPECT_EQ(test::IpText(p.tpa), kPeer);
  EXPECT_EQ(p.arp_len, kArpPayloadLen);
  EXPECT_TRUE(p.arp_padding_zero);
  EXPECT_EQ(MacOf(Ip(kPeer)), MacText(kPeerMac)) << "the requester is learnt";
}

INSTANTIATE_TEST_SUITE_P(Targets, ArpRequestTest,
                         ::testing::Values(RequestCase{"ThePortsOwnAddress", kPortA, true},
                                           RequestCase{"AnotherPortsAddress", kPortB, true},
                                           RequestCase{"NotTheStacksAddress", "10.66.0.9", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArpTest, AFullTableLearnsNoMoreAndSaysSoOnceASecond) {
  if (IsSkipped()) return;
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  for (int i = CONFIG.arp_entries; i < kUstkMaxArpEntries; ++i) {
    ASSERT_NE(arp_table_append(htonl(0x0B000000u + static_cast<uint32_t>(i)), 32, 0xFFFFFFFFu, mac), nullptr);
  }
  test::LogLines log;
  EXPECT_TRUE(Exchange(Arp(2, kPeerMac, kPeer, Peer(0).mac(), kPortA)).empty());
  EXPECT_TRUE(Exchange(Arp(2, kPeerMac, "10.66.0.3", Peer(0).mac(), kPortA)).empty());
  EXPECT_EQ(CONFIG.arp_entries, kUstkMaxArpEntries);
  EXPECT_EQ(MacOf(Ip(kPeer)), "none");
  EXPECT_EQ(log.Count("ARP table full (1024 entries)"), 1u);
}

TEST_F(ArpTest, SendersSeenOnSeveralCoresAreEachLearntOnce) {
  if (IsSkipped()) return;
  constexpr int kThreads = 4;
  constexpr int kOwn = 200;
  constexpr int kShared = 50;
  rte_mempool* pool = rte_pktmbuf_pool_create("arp_learn", 2048, 0, 0, RTE_MBUF_DEFAULT_BUF_SIZE, SOCKET_ID_ANY);
  ASSERT_NE(pool, nullptr);
  auto sender = [](int n) { return htonl(0x0A420000u + 1000u + static_cast<uint32_t>(n)); };
  auto mac_of = [](int n) { return Mac{0x02, 0x33, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; };
  std::vector<std::vector<rte_mbuf*>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> senders;
    for (int i = 0; i < kShared; ++i) senders.push_back(i);
    for (int i = 0; i < kOwn; ++i) senders.push_back(kShared + t * kOwn + i);
    for (int n : senders) {
      const Bytes frame = test::EthernetFrame(Peer(0).mac(), mac_of(n), test::kTypeArp,
                                              test::ArpMessage(2, mac_of(n), sender(n), Peer(0).mac(), Ip(kPortA)));
      rte_mbuf* m = rte_pktmbuf_alloc(pool);
      ASSERT_NE(m, nullptr);
      memcpy(rte_pktmbuf_append(m, static_cast<uint16_t>(frame.size())), frame.data(), frame.size());
      work[t].push_back(m);
    }
  }
  const int before = CONFIG.arp_entries;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&work, t] {
      ustk_manager core{};
      for (rte_mbuf* m : work[t]) {
        ProcessARPPacket(&core, 0, 0, m);
        rte_pktmbuf_free(m);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CONFIG.arp_entries - before, kShared + kThreads * kOwn);
  for (int n = 0; n < kShared + kThreads * kOwn; ++n) {
    int copies = 0;
    for (int i = 0; i < CONFIG.arp_entries; ++i) copies += CONFIG.arp_table[i].ip == sender(n) ? 1 : 0;
    ASSERT_EQ(copies, 1) << n;
    ASSERT_EQ(MacOf(sender(n)), MacText(mac_of(n))) << n;
  }
}

std::vector<uint32_t> g_pinged;
pid_t CountPing(uint32_t ip) {
  g_pinged.push_back(ip);
  return -1;
}

TEST_F(ArpTest, APortSharedWithTheKernelStartsOnePing) {
  if (IsSkipped()) return;
  g_pinged.clear();
  arp_set_ping_launcher(CountPing);
  CONFIG.eths[0].flags |= ETH_FLAG_KERNEL_SHARED;
  RequestARP(Core(), Ip(kPeer), Peer(0).port(), 0, NowMs());
  RequestARP(Core(), Ip("10.66.0.3"), Peer(0).port(), 0, NowMs());
  RequestARP(Core(), Ip("10.67.0.2"), Peer(1).port(), 0, NowMs());
  EXPECT_EQ(g_pinged, std::vector<uint32_t>{Ip(kPeer)}) << "once per shared port";
  EXPECT_EQ(Flush(0).size(), 2u) << "and the requests go out all the same";
}

// A stand-in for ping that writes its arguments and environment to `out`.
std::string WriteFakePing(const std::string& dir, const std::string& out) {
  const std::string path = dir + "/ping";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" > " << out << ".tmp\nenv >> " << out << ".tmp\nmv "
                      << out << ".tmp " << out << "\n";
  chmod(path.c_str(), 0700);
  return path;
}

// ARPTimer reaps the pings that have ended.
bool ReapedWithin(std::chrono::seconds limit) {
  ustk_manager core{};
  const auto end = std::chrono::steady_clock::now() + limit;
  while (arp_ping_children() != 0 && std::chrono::steady_clock::now() < end) {
    ARPTimer(&core, NowMs());
    usleep(1000);
  }
  return arp_ping_children() == 0;
}

TEST(ArpPing, RunsWithoutEnvironmentAndIsReapedByTheTimer) {
  const std::string dir = zelbo::tolm::test::MakeTempDir("ustk-ping");
  const std::string out = dir + "/out";
  setenv("USTK_SECRET", "x", 1);
  ASSERT_GT(arp_spawn_ping(WriteFakePing(dir, out).c_str(), Ip("10.0.0.9")), 0);
  EXPECT_TRUE(ReapedWithin(std::chrono::seconds(20)));
  std::ifstream in(out);
  std::string args;
  ASSERT_TRUE(std::getline(in, args));
  EXPECT_EQ(args, "-c 1|10.0.0.9");
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.rfind("PWD=", 0), 0u) << "only what the shell sets itself: " << line;
  }

  test::LogLines log;
  EXPECT_EQ(arp_spawn_ping((dir + "/missing").c_str(), Ip("10.0.0.9")), -1);
  EXPECT_EQ(log.Count("Err on execve to ping -c 1 10.0.0.9"), 1u);
  EXPECT_EQ(arp_ping_children(), 0);
  zelbo::tolm::test::RemoveTempDir(dir);
}

TEST(ArpPing, TheKernelsResolutionIsThePing) {
  if (access("/usr/bin/ping", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ping";
  ASSERT_GT(LearnMacByPing(Ip("127.0.0.1")), 0);
  EXPECT_TRUE(ReapedWithin(std::chrono::seconds(20)));
}

struct LookupCase {
  const char* name;
  const char* ip;
  uint8_t is_gateway;
  int mac;  // last byte of the answer, 0 for none
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

// 10.0.0.0/8 (mac 1), 10.1.0.0/16 (mac 2), a second 10.1.0.0/16 (mac 5),
// 10.2.3.4 with prefix 1 (mac 3), 10.3.0.0 with prefix 0 (mac 4), and a
// gateway entry (mac 6).
class StaticArpTest : public ::testing::TestWithParam<LookupCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitARPTable(), 0);
    Add("10.0.0.0", 8, 1);
    Add("10.1.0.0", 16, 2);
    Add("10.1.0.0", 16, 5);
    Add("10.2.3.4", 1, 3);
    Add("10.3.0.0", 0, 4);
    CONFIG.arp_gateway = Add("172.16.0.1", 32, 6);
  }
  void TearDown() override { DestoryARPTable(); }
  static arp_entry* Add(const char* ip, int prefix, uint8_t last) {
    const uint8_t mac[6] = {2, 0, 0, 0, 0, last};
    return arp_table_append(Ip(ip), prefix, UstkPrefixToNetmask(prefix), mac);
  }
};

TEST_P(StaticArpTest, TheLongestPositivePrefixAnswersAndPrefixOneOnlyItsAddress) {
  const LookupCase& c = GetParam();
  const uint8_t* mac = nullptr;
  const int rc = GetDestinationHWaddr(Ip(c.ip), c.is_gateway, &mac);
  if (c.mac == 0) {
    EXPECT_EQ(rc, -1);
    return;
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(mac[5], c.mac);
}

INSTANTIATE_TEST_SUITE_P(Lookups, StaticArpTest,
                         ::testing::Values(LookupCase{"SixteenBeatsEight", "10.1.2.3", 0, 2},
                                           LookupCase{"OnlyTheEightMatches", "10.5.6.7", 0, 1},
                                           LookupCase{"PrefixOneIsItsAddressOnly", "10.2.3.4", 0, 3},
                                           LookupCase{"PrefixOneMatchesNothingElse", "10.2.3.5", 0, 1},
                                           LookupCase{"PrefixZeroNeverAnswers", "11.3.0.0", 0, 0},
                                           LookupCase{"UnknownWithoutGateway", "192.0.2.1", 0, 0},
                                           LookupCase{"UnknownThroughTheGateway", "192.0.2.1", 1, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelbo::tolm::network::ustk
