/*
 * Runs the packet I/O functions on live framework ports: a ring port that hands sent frames back
 * to its own receive side, and a memif port that nobody connects to. The fixture loads the module,
 * fills in a thread_context by hand and opens the I/O handle; the tests then reserve, send and
 * receive frames and look straight into the context's tables. The ring passes buffers by pointer,
 * so a test can follow one buffer from its transmit slot to the receive burst. Configuration and
 * ports have to be in place before the module is loaded.
 */
#include "network/ustk/device/io_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_bus_vdev.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/testing/port_setup.h"

namespace zelbo::tolm::network::ustk {
namespace {

// EtherTypes in host order; Frame writes the high byte first. In decimal 0x0800 is the 2048 that
// the log line about a wrong queue shows.
constexpr uint16_t kIpv4 = 0x0800;
constexpr uint16_t kArp = 0x0806;

// One core on one ring port (port 0, queue 0) whose sends come back as
// receives.
class IoModuleTest : public test::PortSetupTest {
 protected:
  // A framework ring holds one entry less than its size: the default takes 1023 frames, more than
  // a full table of 512, while a size of 64 is full after 63.
  void Start(unsigned ring_size = 1024, bool zero_copy = false) {
    Configure(1);
    CONFIG.txmbuf_pool_size = 2048;
    CONFIG.tx_zero_copy = zero_copy ? 1 : 0;
    ASSERT_EQ(AddPort("ring_io", 1, 1, ring_size), 0);
    LoadAndInit();
  }
  // Apart from Start so that a test can bring its own port. The layout is read only after the
  // module has loaded, and the handle is opened last, once the context knows its core and queues.
  void LoadAndInit() {
    ASSERT_EQ(dpdk_load_module(), 0);
    ctx_.cpu = cpus_[0];
    ctx_.queues = ustk_layout()[0].queues;
    ctx_.queue_cnt = ustk_layout()[0].queue_cnt;
    ASSERT_EQ(dpdk_init_handle(&ctx_), 0);
  }
  void TearDown() override {
    // A skipped test never opened a handle and leaves this pointer null.
    if (ctx_.io_private_context != nullptr) dpdk_release_handle(&ctx_);
    PortSetupTest::TearDown();
  }
  // Reserves a frame of `len` bytes with `type` and the recorded `queue`.
  rte_mbuf* Frame(uint16_t len, uint16_t type, uint32_t queue = 0) {
    rte_mbuf* m = dpdk_get_tx_buf(&ctx_, 0, 0, len);
    if (m == nullptr) return nullptr;
    auto* frame = rte_pktmbuf_mtod(m, uint8_t*);
    memset(frame, 0, 14);
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type);
    *ustk_mbuf_queue(m) = queue;
    return m;
  }
  dpdk_io_context* Io() { return static_cast<dpdk_io_context*>(ctx_.io_private_context); }

  thread_context ctx_{};
};

TEST_F(IoModuleTest, TransmitTableHands512FramesThenNoneAndStartsAgainAfterSend) {
  if (IsSkipped()) return;
  Start();
  for (int i = 0; i < kIoBurst; ++i) ASSERT_NE(Frame(60, kIpv4), nullptr) << i;
  EXPECT_EQ(dpdk_get_tx_buf(&ctx_, 0, 0, 60), nullptr);
  // After this send 512 frames wait in the ring while the refill has put 512 others into the
  // table, so the header pool must cover two full tables.
  EXPECT_EQ(dpdk_send_pkts(&ctx_, 0, 0), kIoBurst);
  EXPECT_EQ(Io()->wmbuf[0][0].len, 0);
  rte_mbuf* again = Frame(60, kIpv4);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, Io()->wmbuf[0][0].m_table[0]);

  // The ring hands the frames back; the stack takes each and holds them
  // until the next receive of the pair.
  rte_mempool* pool = pktmbuf_tx_hdr_pool[cpus_[0]];
  ASSERT_EQ(dpdk_receive_pkts(&ctx_, 0, 0), kIoBurst);
  // Taken while the burst is still held. The count includes the per-core caches, so buffers freed
  // into a cache show up too.
  const unsigned held = rte_mempool_avail_count(pool);
  for (int i = 0; i < kIoBurst; ++i) {
    rte_mbuf* m = dpdk_get_rx_buf(&ctx_, 0, i, 0);
    ASSERT_TRUE(m->ol_flags & RTE_MBUF_F_RX_RSS_HASH) << i;
    ASSERT_EQ(m->hash.rss, 0u) << "the receiving queue stands in for the hash";
  }
  // The ring is empty by now, yet the call still frees the 512 frames of the previous burst, which
  // the pool count below confirms.
  EXPECT_EQ(dpdk_receive_pkts(&ctx_, 0, 0), 0);
  EXPECT_EQ(Io()->rmbuf[0][0].len, 0);
  EXPECT_EQ(rte_mempool_avail_count(pool), held + kIoBurst);
}

// A moment with an empty transmit header pool: the refill stops short, the
// table hands out what it holds and then nothing, and the next send after
// the pool recovers fills every slot again. No slot keeps a buffer it sent
// (the driver's from then on, freed by whoever takes it).
TEST_F(IoModuleTest, ATransmitPoolEmptyForAMomentIsRefilledAtTheNextSendAndNoSlotKeepsASentBuffer) {
  if (IsSkipped()) return;
  Start();
  std::vector<rte_mbuf*> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(Frame(60, kIpv4));
    ASSERT_NE(sent.back(), nullptr);
  }
  rte_mempool* pool = pktmbuf_tx_hdr_pool[cpus_[0]];
  std::vector<rte_mbuf*> held;
  while (rte_mbuf* m = rte_pktmbuf_alloc(pool)) held.push_back(m);
  // Three buffers for ten used slots: the refill reaches slots 0 to 2 and leaves 3 to 9 empty.
  for (int i = 0; i < 3; ++i) {
    rte_pktmbuf_free(held.back());
    held.pop_back();
  }
  test::LogLines log;
  ASSERT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 10);
  const pkt_mbuf_table& t = Io()->wmbuf[0][0];
  // This test never receives, so sent frames stay in the ring and cannot come back through the
  // pool: a match means that a slot kept its old pointer. The list is captured by reference and so
  // covers frames sent later.
  auto keeps_a_sent_one = [&] {
    for (rte_mbuf* m : t.m_table) {
      if (m != nullptr && std::find(sent.begin(), sent.end(), m) != sent.end()) return true;
    }
    return false;
  };
  EXPECT_FALSE(keeps_a_sent_one());
  EXPECT_EQ(log.Count("failed to allocate wmbuf[0][0] on port device."), 1u);
  for (int i = 0; i < 3; ++i) {
    sent.push_back(Frame(60, kIpv4));
    ASSERT_NE(sent.back(), nullptr) << i;
  }
  EXPECT_EQ(Frame(60, kIpv4), nullptr) << "an empty slot: nothing until the next send";
  EXPECT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 3);
  EXPECT_FALSE(keeps_a_sent_one());
  EXPECT_EQ(log.Count("failed to allocate wmbuf[0][0] on port device."), 1u) << "once while it lasts";
  for (rte_mbuf* m : held) rte_pktmbuf_free(m);
  // Nothing is reserved, yet the call still fills the empty slots; without that the first Frame of
  // the loop below would get null.
  EXPECT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 0);
  for (int i = 0; i < kIoBurst; ++i) ASSERT_NE(Frame(60, kIpv4), nullptr) << i;
  EXPECT_EQ(dpdk_send_pkts(&ctx_, 0, 0), kIoBurst);
  EXPECT_FALSE(keeps_a_sent_one());
}

TEST_F(IoModuleTest, OnlyNonArpFramesOfAnotherQueueAreReported) {
  if (IsSkipped()) return;
  Start();
  // The one frame to be reported: it is not ARP, and its recorded queue 3 differs from the sending
  // queue 0. The second is exempt as ARP, the third matches.
  ASSERT_NE(Frame(60, kIpv4, 3), nullptr);
  ASSERT_NE(Frame(60, kArp, 3), nullptr);
  ASSERT_NE(Frame(60, kIpv4, 0), nullptr);
  test::LogLines log;
  EXPECT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 3) << "reported frames are sent all the same";
  EXPECT_EQ(log.Count("get pkt queue_idx:3; ctx queue:0, ip_proto:2048"), 1u);
  EXPECT_EQ(log.Count("get pkt queue_idx"), 1u);
}

TEST_F(IoModuleTest, AHashFromAnotherQueueOfTheCoreIsReported) {
  if (IsSkipped()) return;
  Start();
  // Six queues are no power of two: the hash picks its entry with mask 511,
  // so hash 200 means entry 2 (mask 127 would give entry 0, this queue).
  uint16_t six[] = {0, 9, 9, 9, 9, 9};
  // Kept to be put back below, since the context must not point to a local array once the test has
  // returned.
  uint16_t* own = ctx_.queues;
  const uint16_t own_cnt = ctx_.queue_cnt;
  rte_mbuf* m = Frame(60, kIpv4);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 1);
  // The ring holds this very buffer, so marking it after the send changes what the receive sees.
  // Without the flag the receiving queue would stand in for the hash.
  m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
  // 200 & 511 is 200 and 200 % 6 is 2, whose queue 9 is not the receiving queue 0. With mask 127
  // it would be 72, and 72 % 6 is 0, so nothing would be logged.
  m->hash.rss = 200;
  ctx_.queues = six;
  ctx_.queue_cnt = 6;
  test::LogLines log;
  EXPECT_EQ(dpdk_receive_pkts(&ctx_, 0, 0), 1);
  ctx_.queues = own;
  ctx_.queue_cnt = own_cnt;
  EXPECT_EQ(log.Count("pkt hash<hash.rss:200<queue_idx:9>> doesn't match to queue<queue:0>"), 1u);
}

TEST_F(IoModuleTest, APortThatTakesNothingGetsTheRestDroppedAndCounted) {
  if (IsSkipped()) return;
  Start(64);
  for (int i = 0; i < 100; ++i) ASSERT_NE(Frame(60, kIpv4), nullptr);
  // The counter lives as long as the process, so only its growth is compared: 100 reserved less 63
  // taken makes 37.
  const uint64_t before = tx_dropped[0].load();
  EXPECT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 63) << "the ring holds 63";
  EXPECT_EQ(tx_dropped[0].load() - before, 37u);
  EXPECT_NE(Frame(60, kIpv4), nullptr) << "the core goes on";
}

TEST_F(IoModuleTest, APortWithoutPeerGetsTheRestDroppedAndCounted) {
  if (IsSkipped()) return;
  Configure(1);
  CONFIG.txmbuf_pool_size = 2048;
  const std::string args = "role=server,socket=" + dir_ + "/memif.sock,socket-abstract=no";
  ASSERT_EQ(rte_vdev_init("net_memif_io", args.c_str()), 0);
  uint16_t port = 0;
  ASSERT_EQ(rte_eth_dev_get_port_by_name("net_memif_io", &port), 0);
  rte_eth_dev_info info{};
  ASSERT_EQ(rte_eth_dev_info_get(port, &info), 0);
  ASSERT_EQ(setup_dpdk_device(port, true, &info), 0);
  // Has to be set before LoadAndInit loads the module, as the link of a memif port does not come
  // up without a peer.
  const dpdk_module_hooks no_link_wait = {nullptr, nullptr, 1, 0};
  dpdk_module_set_hooks(&no_link_wait);
  LoadAndInit();
  for (int i = 0; i < 10; ++i) {
    // Frame is tied to port 0, so the buffers are reserved here with the id found by name.
    rte_mbuf* m = dpdk_get_tx_buf(&ctx_, port, 0, 60);
    ASSERT_NE(m, nullptr);
    *ustk_mbuf_queue(m) = 0;
  }
  const uint64_t before = tx_dropped[port].load();
  test::LogLines log;
  EXPECT_EQ(dpdk_send_pkts(&ctx_, port, 0), 0) << "nobody takes them";
  EXPECT_EQ(tx_dropped[port].load() - before, 10u);
  EXPECT_EQ(log.Count("takes no packets, 10 dropped"), 1u);
  EXPECT_NE(dpdk_get_tx_buf(&ctx_, port, 0, 60), nullptr) << "the core goes on";
  rte_eth_dev_stop(port);
}

// The parameter is tx_zero_copy, which decides the pool that a long frame's buffer comes from;
// what the test sees must be the same either way.
class LongFrameTest : public IoModuleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LongFrameTest, GetsABufferThatHoldsIt) {
  if (IsSkipped()) return;
  Start(1024, GetParam());
  rte_mbuf* small = Frame(74, kIpv4);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->pool, pktmbuf_tx_hdr_pool[cpus_[0]]) << "a header buffer holds 74 bytes";
  rte_mbuf* m = Frame(1400, kIpv4);
  ASSERT_NE(m, nullptr);
  EXPECT_GE(m->buf_len - m->data_off, 1400);
  EXPECT_EQ(m, Io()->wmbuf[0][0].m_table[1]) << "in the reserved slot";
  auto* frame = rte_pktmbuf_mtod(m, uint8_t*);
  for (int i = 14; i < 1400; ++i) frame[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 2);
  ASSERT_EQ(dpdk_receive_pkts(&ctx_, 0, 0), 2);
  rte_mbuf* back = dpdk_get_rx_buf(&ctx_, 0, 1, 0);
  ASSERT_EQ(rte_pktmbuf_data_len(back), 1400);
  const auto* got = rte_pktmbuf_mtod(back, const uint8_t*);
  for (int i = 14; i < 1400; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(Io()->wmbuf[0][0].m_table[1]->pool, pktmbuf_tx_hdr_pool[cpus_[0]]) << "refilled as usual";
}

INSTANTIATE_TEST_SUITE_P(DataPool, LongFrameTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ZeroCopy" : "WithDataPool"; });

// A frame of `frame_len` bytes holding 20-byte IPv4 and TCP headers.
rte_ipv4_hdr* WriteTcpFrame(rte_mbuf* m) {
  auto* ip = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, 14);
  memset(ip, 0, 40);
  ip->version_ihl = 0x45;
  // The IP length leaves out the Ethernet header: a frame of 1515 bytes carries 1501 here.
  ip->total_length = htons(static_cast<uint16_t>(m->pkt_len - 14));
  ip->next_proto_id = IPPROTO_TCP;
  ip->src_addr = inet_addr("192.168.0.1");
  ip->dst_addr = inet_addr("192.168.0.2");
  // The upper four bits count 32-bit words, so 5 stands for the 20 bytes later expected in l4_len.
  reinterpret_cast<rte_tcp_hdr*>(ip + 1)->data_off = 5 << 4;
  return ip;
}

TEST_F(IoModuleTest, DeviceControlFollowsTheOffloadsThePortOffers) {
  if (IsSkipped()) return;
  Start();
  // A reference into the table that dpdk_dev_ctl goes by, so writing the capability words makes
  // the port offer an offload or not. No frame is sent here, so the ring never has to carry one
  // out.
  rte_eth_dev_info& info = port_dev_info[0];
  // The 16-bit words add up to 0x2479C; folding in the carry gives 0x479E, and its complement
  // 0xB861 is the checksum expected below.
  const uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  alignas(4) uint8_t ip[20];
  memcpy(ip, header, sizeof(ip));

  // Nothing reserved yet: every buffer command fails.
  info.rx_offload_capa = RTE_ETH_RX_OFFLOAD_IPV4_CKSUM;
  EXPECT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_RX_IP_CSUM, nullptr), -1);

  rte_mbuf* m = Frame(60, kIpv4);
  ASSERT_NE(m, nullptr);
  info.tx_offload_capa = 0;
  EXPECT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_TX_IP_CSUM_SW, ip), -1);
  EXPECT_EQ(m->ol_flags, 0u) << "untouched without the offload";
  EXPECT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_RX_IP_CSUM, nullptr), 0);
  EXPECT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_RX_TCP_CSUM, nullptr), -1);
  for (int cmd : {0, 3, 9}) EXPECT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, cmd, ip), -1) << cmd;

  info.tx_offload_capa = RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_TSO;
  // The computed checksum goes into the header passed in, while the offload flags and header
  // lengths go to the frame reserved last.
  ASSERT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_TX_IP_CSUM_SW, ip), 0);
  EXPECT_EQ(ip[10], 0xB8);
  EXPECT_EQ(ip[11], 0x61);
  EXPECT_EQ(m->ol_flags, RTE_MBUF_F_TX_IP_CKSUM | RTE_MBUF_F_TX_IPV4);
  EXPECT_EQ(m->l2_len, 14u);
  EXPECT_EQ(m->l3_len, 20u);
  uint8_t empty[20] = {};
  ASSERT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_TX_IP_CSUM_SW, empty), 0);
  EXPECT_EQ(empty[10], 0xFF);
  EXPECT_EQ(empty[11], 0xFF);

  const char* driver = nullptr;
  ASSERT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_DRIVER_NAME, &driver), 0);
  EXPECT_STREQ(driver, "net_ring");
}

struct SegmentCase {
  uint16_t frame_len;
  bool tso_port;
  bool segmented;
};

TEST_F(IoModuleTest, LongTcpFramesOfATsoPortAreSegmentedByTheDevice) {
  if (IsSkipped()) return;
  Start();
  // The same in all rounds, so only the frame length and the configured flag can make the
  // difference.
  port_dev_info[0].tx_offload_capa =
      RTE_ETH_TX_OFFLOAD_IPV4_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_CKSUM | RTE_ETH_TX_OFFLOAD_TCP_TSO;
  uint16_t mtu = 0;
  ASSERT_EQ(rte_eth_dev_get_mtu(0, &mtu), 0);
  // With an MTU of 1500 the longest frame that needs no cutting has 14 + 1500 = 1514 bytes. One
  // byte more is cut, but only where the port is configured for it.
  const SegmentCase cases[] = {{1514, true, false}, {1515, true, true}, {1515, false, false}};
  for (const auto& c : cases) {
    CONFIG.eths[0].flags = ETH_FLAG_ACTIVE | (c.tso_port ? ETH_FLAG_TSO : 0);
    rte_mbuf* m = Frame(c.frame_len, kIpv4);
    ASSERT_NE(m, nullptr);
    rte_ipv4_hdr* ip = WriteTcpFrame(m);
    ASSERT_EQ(dpdk_dev_ctl(&ctx_, 0, 0, DEV_CTL_TX_TCPIP_CSUM, nullptr), 0);
    EXPECT_EQ((m->ol_flags & RTE_MBUF_F_TX_TCP_SEG) != 0, c.segmented) << c.frame_len;
    EXPECT_EQ(m->l4_len, 20u);
    if (c.segmented) {
      // The MTU less 20 bytes each for the IP and TCP headers: 1460 for an MTU of 1500.
      EXPECT_EQ(m->tso_segsz, mtu - 40);
    }
    const auto* tcp = reinterpret_cast<const rte_tcp_hdr*>(ip + 1);
    EXPECT_EQ(tcp->cksum, rte_ipv4_phdr_cksum(ip, m->ol_flags)) << "length left out only when segmented";
    ASSERT_EQ(dpdk_send_pkts(&ctx_, 0, 0), 1);
    // The ring itself cuts nothing, so a single frame comes back even when it was marked for
    // segmentation.
    ASSERT_EQ(dpdk_receive_pkts(&ctx_, 0, 0), 1);
  }
}

TEST_F(IoModuleTest, LinkStatusAnswersForTheOwnersAddressOnly) {
  if (IsSkipped()) return;
  Start();
  EXPECT_EQ(dpdk_port_link_status(inet_addr("10.66.0.1")), 1);
  EXPECT_EQ(dpdk_port_link_status(inet_addr("10.66.0.2")), 0);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
