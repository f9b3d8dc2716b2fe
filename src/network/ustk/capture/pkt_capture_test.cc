// Packet capture driven directly: sessions made as the control thread
// makes them, bursts handed to the hook as the cores hand them, the file
// read back with libpcap once the dumper let the session go.
#include "network/ustk/capture/pkt_capture.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <rte_mbuf.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/testing/eal.h"
#include "network/ustk/testing/frames.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;

const test::Mac kA = test::RingMac(1);
const test::Mac kB = test::RingMac(2);

// Headers take 14 + 20 + 20 = 54 bytes, so the default payload makes a frame of 74. The default
// frag sets don't-fragment alone, which the tuple filter must let through.
Bytes TcpFrame(const char* src, const char* dst, uint16_t sport, uint16_t dport, size_t payload = 20,
               uint16_t frag = 0x4000, uint8_t protocol = 6) {
  Bytes tcp(20 + payload, 0);
  test::Put16(tcp, 0, sport);
  test::Put16(tcp, 2, dport);
  // A data offset of 5 words, the 20-byte TCP header without options.
  tcp[12] = 0x50;
  test::Ipv4Fields f;
  f.src = test::Ip(src);
  f.dst = test::Ip(dst);
  f.protocol = protocol;
  f.frag = frag;
  return test::EthernetFrame(kB, kA, test::kTypeIpv4, test::Ipv4Packet(f, tcp));
}

Bytes Prefix(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes ArpFrame() {
  return test::EthernetFrame(test::kBroadcastMac, kA, test::kTypeArp,
                             test::ArpMessage(1, kA, test::Ip("10.0.0.1"), {}, test::Ip("10.0.0.2")));
}

class PacketCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-pcap");
    // Read when a session is created, so these must be set before the first create_pcap_session.
    // The data room includes the headroom, and what remains still holds the 1500-byte segments
    // used below.
    CONFIG.pcap_pool_size = 512;
    CONFIG.pcap_data_room = 2048;
    pool_ = rte_pktmbuf_pool_create("pcap_test_src", 1024, 0, 0, 2048 + RTE_PKTMBUF_HEADROOM, SOCKET_ID_ANY);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(init_pcap(), 0);
  }
  void TearDown() override {
    // Ends any session that a failed test left behind, which closes its file before the directory
    // goes.
    fini_pcap();
    rte_mempool_free(pool_);
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // A packet of one segment, or of segments of at most `seg` bytes.
  rte_mbuf* Packet(const Bytes& frame, size_t seg = 0) {
    // A size of 0 means the whole frame in one segment.
    if (seg == 0) seg = frame.size();
    rte_mbuf* head = nullptr;
    for (size_t at = 0; at < frame.size(); at += seg) {
      rte_mbuf* m = rte_pktmbuf_alloc(pool_);
      const size_t n = std::min(seg, frame.size() - at);
      memcpy(rte_pktmbuf_append(m, static_cast<uint16_t>(n)), frame.data() + at, n);
      if (head == nullptr) {
        head = m;
      } else {
        // Chaining also updates the segment count and total length in the head, from which the
        // capture copies its own.
        EXPECT_EQ(rte_pktmbuf_chain(head, m), 0);
      }
    }
    return head;
  }
  // The frames handed to the hook at `point` in one burst; freed after.
  void Burst(const std::vector<Bytes>& frames, int point = 1, size_t seg = 0) {
    std::vector<rte_mbuf*> pkts;
    for (const Bytes& f : frames) pkts.push_back(Packet(f, seg));
    capture_pkt(0, 0, pkts.data(), static_cast<uint16_t>(pkts.size()), point);
    for (size_t i = 0; i < pkts.size(); ++i) {
      // The hook leaves the packets as they were.
      EXPECT_EQ(rte_pktmbuf_pkt_len(pkts[i]), frames[i].size());
      // Compares the first segment's bytes; the length check before it covers the whole chain.
      EXPECT_EQ(memcmp(rte_pktmbuf_mtod(pkts[i], void*), frames[i].data(), rte_pktmbuf_data_len(pkts[i])), 0);
      // The packets can go at once because the hook queued copies, not the packets themselves.
      rte_pktmbuf_free(pkts[i]);
    }
  }
  // Destroys the session and waits for the dumper to end with it.
  void Finish(int32_t id) {
    // A fatal assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(destroy_pcap_session(id), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Works when this is the last session, as the dumper runs on while others exist. Once it has
    // ended, the file is closed and can be read.
    while (pcap_dumper_running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(pcap_dumper_running());
  }
  // The record lengths of a capture file; -1 alone when it does not open.
  static std::vector<int> Records(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (p == nullptr) return {-1};
    std::vector<int> lengths;
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    // Any result other than 1 ends the loop, be it the end of the file or an error.
    while (pcap_next_ex(p, &hdr, &data) == 1) {
      // Records are never cut: a packet is written whole or not at all.
      EXPECT_EQ(hdr->caplen, hdr->len);
      lengths.push_back(static_cast<int>(hdr->len));
    }
    pcap_close(p);
    return lengths;
  }

  std::string dir_;
  rte_mempool* pool_ = nullptr;
};

// Runs one mix of eight frames through each filter and compares the number of records. Each case
// has its own session, so nothing carries over from one filter to the next.
TEST_F(PacketCaptureTest, FiltersKeepOnlyWhatTheyMatch) {
  const std::vector<Bytes> mixed = {
      TcpFrame("10.0.0.1", "10.0.0.2", 80, 5000),                  // 0: matches src 10.0.0.1
      ArpFrame(),                                                  // 1
      TcpFrame("10.0.0.1", "10.0.0.2", 80, 5000, 20, 0x2000),      // 2: first fragment
      TcpFrame("10.0.0.1", "10.0.0.2", 80, 5000, 20, 0x0010),      // 3: later fragment
      TcpFrame("10.0.0.1", "10.0.0.2", 80, 5000, 20, 0x4000, 17),  // 4: UDP
      TcpFrame("10.0.0.9", "10.0.0.2", 80, 5000),                  // 5: other source
      TcpFrame("10.0.0.1", "10.0.0.2", 81, 5000),                  // 6: other source port
      Prefix(TcpFrame("10.0.0.1", "10.0.0.2", 80, 5000), 33),      // 7: 33 bytes
  };
  pcap_filter none{};
  // Frames 0 and 6 match. The source address alone is set, so the different port of frame 6 does
  // not matter, while 2, 3, 4 and 7 fail on fragment, protocol or length.
  pcap_filter by_src{};
  by_src.src_ip = test::Ip("10.0.0.1");
  by_src.tuple_filter = 1;
  // Frames 0 and 5 match here: the addresses are left at 0, so the other source of frame 5 is
  // accepted.
  pcap_filter by_port{};
  by_port.src_port = htons(80);
  by_port.dst_port = htons(5000);
  by_port.tuple_filter = 1;
  pcap_filter other_dst{};
  other_dst.dst_ip = test::Ip("10.0.0.3");
  other_dst.tuple_filter = 1;
  struct Case {
    const char* what;
    pcap_filter filter;
    const char* bpf;
    size_t records;
  } cases[] = {
      {"no filter keeps everything, ARP and the short frame too", none, nullptr, mixed.size()},
      {"the source address keeps TCP of that source, unfragmented", by_src, nullptr, 2},
      {"ports compared in network order", by_port, nullptr, 2},
      {"a destination that nothing has", other_dst, nullptr, 0},
      {"a BPF program", none, "arp", 1},
  };
  // Gives each case a new file name, which is needed as an existing file is refused, and its
  // parity switches between the two named capture points.
  int point = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = File(std::string("f") + std::to_string(point));
    const int32_t id = create_pcap_session(static_cast<uint32_t>(point % 2), file.c_str(), &c.filter, -1, c.bpf);
    ASSERT_GE(id, 0);
    Burst(mixed, point % 2);
    ASSERT_NO_FATAL_FAILURE(Finish(id));
    EXPECT_EQ(Records(file).size(), c.records);
    ++point;
  }
}

// Offers 64 packets against a limit of 10. The limit is reached within the first burst, so the
// second one checks that nothing more is taken afterwards.
TEST_F(PacketCaptureTest, ACountLimitTakesExactlyThatMany) {
  pcap_filter f{};
  // Without this flag the count is ignored.
  f.count_limited = 1;
  f.count = 10;
  const int32_t id = create_pcap_session(1, File("c.pcap").c_str(), &f, -1, nullptr);
  ASSERT_GE(id, 0);
  std::vector<Bytes> burst(32, TcpFrame("10.0.0.1", "10.0.0.2", 80, 5000));
  Burst(burst);
  Burst(burst);
  ASSERT_NO_FATAL_FAILURE(Finish(id));
  EXPECT_EQ(Records(File("c.pcap")).size(), 10u);
}

TEST_F(PacketCaptureTest, ChainedPacketsAreOneRecordAndFilesAreOnlyOurs) {
  pcap_filter f{};
  const int32_t id = create_pcap_session(0, File("s.pcap").c_str(), &f, -1, nullptr);
  ASSERT_GE(id, 0);
  // A second session on the same point is refused.
  {
    test::LogLines log;
    // The slot is tested before the file is opened, so this refusal is about the point and not the
    // new name.
    EXPECT_EQ(create_pcap_session(0, File("t.pcap").c_str(), &f, -1, nullptr), -1);
    EXPECT_EQ(log.Count("capture point 0 already active"), 1u);
  }
  // 54 bytes of headers and 2946 of payload make 3000, split into two segments of 1500. The dumper
  // has to join them into one record.
  Burst({TcpFrame("10.0.0.1", "10.0.0.2", 80, 5000, 3000 - 54)}, 0, 1500);
  ASSERT_NO_FATAL_FAILURE(Finish(id));
  EXPECT_EQ(Records(File("s.pcap")), std::vector<int>{3000});
  struct stat st {};
  ASSERT_EQ(stat(File("s.pcap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file is never reused (nor truncated).
  EXPECT_EQ(create_pcap_session(0, File("s.pcap").c_str(), &f, -1, nullptr), -1);
  EXPECT_EQ(Records(File("s.pcap")), std::vector<int>{3000});
}

TEST_F(PacketCaptureTest, ABadFilterLeavesAHeaderOnlyFileAndTheDumperComesAndGoes) {
  pcap_filter f{};
  {
    test::LogLines log;
    // The expression lacks its port number. It is compiled after the file has been opened, which
    // is why a file remains.
    EXPECT_EQ(create_pcap_session(1, File("bad.pcap").c_str(), &f, -1, "tcp port"), -1);
    EXPECT_EQ(log.Count("failed to compile tcpdump str"), 1u);
  }
  EXPECT_TRUE(Records(File("bad.pcap")).empty());
  struct stat st {};
  ASSERT_EQ(stat(File("bad.pcap").c_str(), &st), 0);
  // A classic pcap file starts with a 24-byte header, written when the dumper is opened.
  EXPECT_EQ(st.st_size, 24);  // the file header alone
  EXPECT_FALSE(pcap_dumper_running());
  // A session starts the dumper (an unusable cpu only costs its pinning);
  // destroying the last one ends it; the next session starts another.
  for (int round = 0; round < 2; ++round) {
    // Cpu 1048576 is beyond the machine's processors, so BindCpu gives up with a warning and the
    // session works all the same.
    const int32_t id = create_pcap_session(1, File("d" + std::to_string(round)).c_str(), &f, 1 << 20, nullptr);
    ASSERT_GE(id, 0);
    // No wait is needed: the flag is set before create returns, and the live session keeps the
    // thread from exiting.
    EXPECT_TRUE(pcap_dumper_running());
    ASSERT_NO_FATAL_FAILURE(Finish(id));
  }
  // No session has this id, and a negative one is rejected before any search.
  EXPECT_EQ(destroy_pcap_session(12345), -1);
  EXPECT_EQ(destroy_pcap_session(-1), -1);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
