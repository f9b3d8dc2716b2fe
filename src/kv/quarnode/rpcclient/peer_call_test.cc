#include "kv/quarnode/rpcclient/peer_call.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/errno.h"
#include "common/testing/log_capture.h"
#include "kv/quarnode/rpcclient/slot_server_stub.h"
#include "kv/quarnode/rpcclient/testing/index_peer.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::ChunkEntry;
using test::IndexPeer;

constexpr int64_t kGiB = int64_t{1} << 30;

bool Logged(tolm::test::ScopedCapture& capture, const std::string& text) {
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<uint32_t> Lbas(const std::vector<slotserverpb::RegionIndex>& entries) {
  std::vector<uint32_t> out;
  for (const auto& e : entries) out.push_back(e.lba());
  return out;
}

class PeerIndexCallTest : public ::testing::Test {
 protected:
  PeerIndexCallTest() {
    options_.trust.cluster_network = "127.0.0.1/24";
    options_.timeout_ms = 10000;
  }

  CopyIndexSource Source() const {
    CopyIndexSource s;
    s.address = peer_.address_text();
    s.slot_sn = 3;
    s.region_sn = 41;
    s.version = 7;
    return s;
  }

  common::Error ReadLbas(std::set<uint32_t>* lbas, const std::string& address) {
    return ReadRemoteIndexLba(cache_, address, 3, 41, 7, 0, 0, options_, lbas);
  }

  IndexPeer peer_;
  SlotServerStubCache cache_;
  PeerCallOptions options_;
};

// The copy client's paging: first page from 0 with flush, later pages from
// one block past the last LBA without; a short page or the end of the
// receiving region stops it.
TEST_F(PeerIndexCallTest, PagesThroughTheIndexUntilAShortPageOrTheRegionEnd) {
  struct Row {
    std::vector<uint32_t> entries;
    int64_t limit;
    int64_t region_size;
    std::vector<int64_t> want_offsets;
    std::vector<uint32_t> want_lbas;
  };
  const Row rows[] = {
      {{0, 1, 5}, 2, kGiB, {0, 8192}, {0, 1, 5}},
      {{0, 1, 2, 3}, 2, 8192, {0}, {0, 1}},  // the next offset reaches the region end
      {{0, 1, 2, 3}, 2, 16384, {0, 8192}, {0, 1, 2, 3}},
      {{0, 1, 2, 3}, 2, kGiB, {0, 8192, 16384}, {0, 1, 2, 3}},  // a full last page asks once more
      {{7, 9}, 1, kGiB, {0, 32768, 40960}, {7, 9}},
      {{}, 3, kGiB, {0}, {}},
  };
  for (const Row& row : rows) {
    IndexPeer peer;
    for (uint32_t lba : row.entries) peer.service().SetEntry(lba, ChunkEntry(lba, 900 + lba, lba * 2));
    CopyIndexSource source = Source();
    source.address = peer.address_text();
    std::vector<slotserverpb::RegionIndex> got;
    const common::Error err = ReadCopyIndex(cache_, source, row.region_size, row.limit, options_, &got);
    ASSERT_EQ(err.Code(), 0) << err;

    EXPECT_EQ(Lbas(got), row.want_lbas) << "limit " << row.limit << " size " << row.region_size;
    const auto pages = peer.service().pages();
    ASSERT_EQ(pages.size(), row.want_offsets.size()) << "limit " << row.limit << " size " << row.region_size;
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].offset, row.want_offsets[i]);
      EXPECT_EQ(pages[i].flush, i == 0);
      EXPECT_EQ(pages[i].limit, row.limit);
      EXPECT_EQ(pages[i].slot_sn, 3);
      EXPECT_EQ(pages[i].region_sn, 41);
      EXPECT_EQ(pages[i].version, 7);
    }
  }
}

TEST_F(PeerIndexCallTest, CopiesEntriesAsTheSourceSendsThem) {
  peer_.service().SetEntry(0, ChunkEntry(0, 0xAB00000000000001ull, 17));
  slotserverpb::RegionIndex rep;
  rep.mutable_repeated()->set_sequence("abc");
  peer_.service().SetEntry(1, rep);
  slotserverpb::RegionIndex blank;
  blank.mutable_blank()->set_byte(0);
  peer_.service().SetEntry(4, blank);
  std::vector<slotserverpb::RegionIndex> got;
  ASSERT_EQ(ReadCopyIndex(cache_, Source(), kGiB, 10000, options_, &got).Code(), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].chunk().chunk_id(), 0xAB00000000000001ull);
  EXPECT_EQ(got[0].chunk().chunk_lba(), 17u);
  EXPECT_EQ(got[1].repeated().sequence(), "abc");
  EXPECT_TRUE(got[2].has_blank());
  EXPECT_EQ(got[2].lba(), 4u);
}

// A source whose node restarts answers for a while that its slot or region
// is not open yet: the page is asked again, a bounded time; other refusals
// end the pull at once.
TEST_F(PeerIndexCallTest, SourceNotOpenYetIsAskedAgainForABoundedTime) {
  struct Case {
    int32_t code;
    int times;
    int64_t wait_ms;
    int32_t want;
    int max_calls;
  };
  const Case cases[] = {
      {-13155, 2, 5000, 0, 4},          // region not ready
      {-13151, 2, 5000, 0, 4},          // slot not found
      {-13119, 2, 5000, 0, 4},          // slot closing
      {-13155, 1000, 300, -13155, 20},  // never ready: fails once the wait is spent
      {-13153, 1, 5000, -13153, 1},     // region not found: at once
      {-13184, 1, 5000, -13184, 1},     // any other refusal: at once
  };
  options_.not_ready_pause_ms = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code=" << c.code << " times=" << c.times);
    tolm::test::ScopedCapture capture;
    IndexPeer peer;
    for (uint32_t lba : {0u, 1u, 2u}) peer.service().SetEntry(lba, ChunkEntry(lba, 0xAB00000000000001ull, lba));
    peer.service().SetHeaderErrorTimes(c.code, c.times);
    options_.not_ready_wait_ms = c.wait_ms;
    CopyIndexSource source = Source();
    source.address = peer.address_text();
    std::vector<slotserverpb::RegionIndex> got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadCopyIndex(cache_, source, kGiB, 2, options_, &got).Code(), c.want);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::vector<test::IndexPeerService::PageAsk> pages = peer.service().pages();
    if (c.want == 0) {
      EXPECT_EQ(Lbas(got), (std::vector<uint32_t>{0, 1, 2}));
      // The refused first page is asked again as a first page: from 0, with flush.
      ASSERT_EQ(pages.size(), static_cast<size_t>(c.times) + 2);
      for (int i = 0; i <= c.times; ++i) {
        EXPECT_EQ(pages[i].offset, 0);
        EXPECT_TRUE(pages[i].flush);
      }
      EXPECT_EQ(pages.back().offset, 2 * 4096);
      EXPECT_TRUE(Logged(capture, "asking again"));
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_GE(pages.size(), 1u);
      EXPECT_LE(pages.size(), static_cast<size_t>(c.max_calls));
      EXPECT_LT(took, std::chrono::milliseconds(c.wait_ms + 2000));
      EXPECT_TRUE(Logged(capture, "ReadRegionIndex response failed, options: "));
    }
  }
}

// A source whose node restarts refuses connections until it listens again:
// asked again within the same bounded wait as a source not open yet. One
// that stays away fails with its connection error once the wait is spent.
TEST_F(PeerIndexCallTest, SourceThatRefusesConnectionsIsAskedAgainForABoundedTime) {
  options_.not_ready_pause_ms = 50;
  common::ServerAddress at;
  {
    IndexPeer gone;
    at = gone.address();
  }
  CopyIndexSource source = Source();
  source.address = at.as_str();
  {
    SCOPED_TRACE("back after a second");
    tolm::test::ScopedCapture capture;
    options_.not_ready_wait_ms = 8000;
    std::unique_ptr<IndexPeer> back;
    std::thread restart([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      back = std::make_unique<IndexPeer>(at, [](test::IndexPeerService& service) {
        for (uint32_t lba : {0u, 1u, 2u}) service.SetEntry(lba, ChunkEntry(lba, 5, lba));
      });
    });
    std::vector<slotserverpb::RegionIndex> got;
    const common::Error err = ReadCopyIndex(cache_, source, kGiB, 2, options_, &got);
    restart.join();
    EXPECT_EQ(err.Code(), 0) << err;
    EXPECT_EQ(Lbas(got), (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_NE(back, nullptr);
    const auto pages = back->service().pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].offset, 0);
    EXPECT_TRUE(pages[0].flush) << "the refused first page is asked again as a first page";
    EXPECT_TRUE(Logged(capture, "asking again"));
  }
  {
    SCOPED_TRACE("never back");
    tolm::test::ScopedCapture capture;
    options_.not_ready_wait_ms = 600;
    std::vector<slotserverpb::RegionIndex> got;
    const auto start = std::chrono::steady_clock::now();
    const common::Error err = ReadCopyIndex(cache_, source, kGiB, 2, options_, &got);
    EXPECT_EQ(err.Code(), -EHOSTDOWN) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600 + 3000));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(Logged(capture, "asking again"));
    EXPECT_TRUE(Logged(capture, "ReadRegionIndex cntl failed, options: "));
  }
}

// A peer whose pages do not move forward would keep the pull going forever.
TEST_F(PeerIndexCallTest, PageThatDoesNotAdvanceEndsThePull) {
  for (uint32_t lba : {0u, 1u}) peer_.service().SetEntry(lba, ChunkEntry(lba, 5, lba));
  peer_.service().SetIgnoreOffset(true);
  tolm::test::ScopedCapture capture;
  std::vector<slotserverpb::RegionIndex> got;
  EXPECT_EQ(ReadCopyIndex(cache_, Source(), kGiB, 2, options_, &got).Code(), -13116);
  EXPECT_EQ(peer_.service().pages().size(), 2u);
  EXPECT_TRUE(Logged(capture, "ReadRegionIndex response bad page, options: "));
}

TEST_F(PeerIndexCallTest, LimitBelowOneCallsNobody) {
  std::vector<slotserverpb::RegionIndex> got;
  EXPECT_EQ(ReadCopyIndex(cache_, Source(), kGiB, 0, options_, &got).Code(), -22);
  EXPECT_EQ(peer_.service().calls(), 0);
}

TEST_F(PeerIndexCallTest, LbaClientCollectsIntoTheCallersSet) {
  peer_.service().SetChunkLbas({2, 3, 9});
  std::set<uint32_t> lbas{1, 3};
  tolm::test::ScopedCapture capture;
  ASSERT_EQ(ReadLbas(&lbas, peer_.address_text()).Code(), 0);
  EXPECT_EQ(lbas, (std::set<uint32_t>{1, 2, 3, 9}));
  const auto asks = peer_.service().lba_asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].slot_sn(), 3);
  EXPECT_EQ(asks[0].region_sn(), 41);
  EXPECT_EQ(asks[0].version(), 7);
  EXPECT_EQ(asks[0].offset(), 0);
  EXPECT_EQ(asks[0].length(), 0);
  EXPECT_TRUE(Logged(capture, "ReadRemoteIndexLba response success, remote_addr: " + peer_.address_text()));
}

// What a failed peer call does to the result and to the cached stub.
TEST_F(PeerIndexCallTest, FailuresAndTheCachedStub) {
  // A reply header with an error: that code, and the stub stays.
  {
    tolm::test::ScopedCapture capture;
    peer_.service().SetHeaderError(-13153);
    std::set<uint32_t> lbas;
    EXPECT_EQ(ReadLbas(&lbas, peer_.address_text()).Code(), -13153);
    EXPECT_TRUE(lbas.empty());
    std::vector<slotserverpb::RegionIndex> got;
    EXPECT_EQ(ReadCopyIndex(cache_, Source(), kGiB, 2, options_, &got).Code(), -13153);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(cache_.size(), 1u);
    EXPECT_EQ(cache_.stubs_built(), 1u);
    EXPECT_TRUE(Logged(capture, "ReadRemoteIndexLba response failed, remote_addr: " + peer_.address_text()));
    EXPECT_TRUE(Logged(capture, "ReadRegionIndex response failed, options: "));
    peer_.service().SetHeaderError(0);
  }
  // A reply without header is a success.
  {
    std::set<uint32_t> lbas;
    EXPECT_EQ(ReadLbas(&lbas, peer_.address_text()).Code(), 0);
  }
  // A time-out: 1008, and the stub stays.
  {
    tolm::test::ScopedCapture capture;
    peer_.service().SetHold(true);
    options_.timeout_ms = 200;
    std::set<uint32_t> lbas;
    const common::Error err = ReadLbas(&lbas, peer_.address_text());
    EXPECT_EQ(err.Code(), -common::rpc::ERPCTIMEDOUT) << err;
    peer_.service().ReleaseHeld();
    options_.timeout_ms = 10000;
    EXPECT_EQ(cache_.size(), 1u);
    EXPECT_TRUE(Logged(capture, "ReadRemoteIndexLba cntl failed, remote_addr: " + peer_.address_text()));
    EXPECT_FALSE(Logged(capture, "remove slot server stub"));
    EXPECT_EQ(ReadLbas(&lbas, peer_.address_text()).Code(), 0);
    EXPECT_EQ(cache_.stubs_built(), 1u);
  }
  // A peer that refuses the connection: the stub is dropped and the next call
  // builds a new channel.
  {
    IndexPeer gone;
    const std::string addr = gone.address_text();
    gone.Stop();
    tolm::test::ScopedCapture capture;
    std::set<uint32_t> lbas;
    const common::Error first = ReadLbas(&lbas, addr);
    EXPECT_NE(first.Code(), 0);
    EXPECT_NE(first.Code(), -common::rpc::ERPCTIMEDOUT) << first;
    EXPECT_EQ(cache_.size(), 1u);  // only the live peer's stub is left
    EXPECT_TRUE(Logged(capture, "remove slot server stub: " + addr));
    CopyIndexSource source = Source();
    source.address = addr;
    std::vector<slotserverpb::RegionIndex> got;
    options_.not_ready_wait_ms = 0;  // asked once
    EXPECT_NE(ReadCopyIndex(cache_, source, kGiB, 2, options_, &got).Code(), 0);
    EXPECT_EQ(cache_.stubs_built(), 3u);  // a new channel for the second call
    EXPECT_TRUE(Logged(capture, "ReadRegionIndex cntl failed, options: "));
  }
}

// The peer named by a copy or clone request must be a storage server of the
// cluster network; anything else is refused before a connection is made.
TEST_F(PeerIndexCallTest, RefusesPeersOutsideTheClusterNetwork) {
  struct Row {
    std::string address;
    std::string network;
    bool listed;  // what the master's list says
  };
  const std::string live = peer_.address_text();
  const Row rows[] = {
      {"10.1.2.3:" + std::to_string(peer_.address().port()), "127.0.0.1/24", true},
      {"127.0.1.1:" + std::to_string(peer_.address().port()), "127.0.0.1/24", true},
      {"127.0.0.1:0", "127.0.0.1/24", true},
      {"localhost:9050", "127.0.0.1/24", true},
      {live, "", true},
      {live, "10.0.0.0/8", true},
      {live, "127.0.0.1/24", false},
  };
  for (const Row& row : rows) {
    PeerCallOptions options = options_;
    options.trust.cluster_network = row.network;
    options.trust.is_storage_server = [&](const common::ServerAddress&) { return row.listed; };
    tolm::test::ScopedCapture capture;
    CopyIndexSource source = Source();
    source.address = row.address;
    std::vector<slotserverpb::RegionIndex> got;
    EXPECT_EQ(ReadCopyIndex(cache_, source, kGiB, 2, options, &got).Code(), -13000) << row.address;
    std::set<uint32_t> lbas;
    EXPECT_EQ(ReadRemoteIndexLba(cache_, row.address, 3, 41, 7, 0, 0, options, &lbas).Code(), -13000) << row.address;
    EXPECT_TRUE(Logged(capture, "refused peer source_slot_addr=" + row.address)) << row.address;
    EXPECT_TRUE(Logged(capture, "refused peer clone_slot_addr=" + row.address)) << row.address;
  }
  EXPECT_EQ(peer_.service().calls(), 0);
  EXPECT_EQ(cache_.stubs_built(), 0u);

  // The same peer, listed and inside the network, is called.
  options_.trust.is_storage_server = [](const common::ServerAddress& a) { return a.ip() == 0x7F000001u; };
  std::set<uint32_t> lbas;
  EXPECT_EQ(ReadLbas(&lbas, live).Code(), 0);
  EXPECT_EQ(peer_.service().calls(), 1);
}

TEST(TrustedPeer, LogsTheCallerOfARefusedAddress) {
  PeerTrust trust;
  trust.cluster_network = "192.168.1.0/24";
  tolm::test::ScopedCapture capture;
  EXPECT_EQ(CheckTrustedPeer("192.168.1.20:9000", trust, "source_slot_addr", "10.0.0.9:4000"), 0);
  EXPECT_EQ(CheckTrustedPeer("192.168.2.20:9000", trust, "source_slot_addr", "10.0.0.9:4000"), -13000);
  ASSERT_EQ(capture.Records().size(), 1u);
  const std::string msg = capture.Records()[0].message;  // Records() returns a copy
  EXPECT_NE(msg.find("192.168.2.20:9000"), std::string::npos) << msg;
  EXPECT_NE(msg.find("10.0.0.9:4000"), std::string::npos) << msg;
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
