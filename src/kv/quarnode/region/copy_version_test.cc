/*
 * Checks the copy job's helper on its own: the printed options, the answer to a request in each
 * status, and the index pull from a test peer. The request test sets the status by hand, since no
 * region drives the job here. The pull tests share a fixture whose settings reach the peer, put
 * entries into it, and look at the queue, the log text and the calls the peer counted. Expected
 * error codes are written as numbers, so a changed constant shows as a failure.
 */
#include "kv/quarnode/region/copy_version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kv/quarnode/rpcclient/slot_server_stub.h"
#include "kv/quarnode/rpcclient/testing/index_peer.h"
#include "kv/quarnode/testing/log_capture.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

namespace pb = slotserverpb;
using test::IndexPeer;

// Valid LBAs are 0 to 15; 16 is the first one past the end.
constexpr int64_t kRegionBlocks = 16;
constexpr int64_t kRegionSize = kRegionBlocks * 4096;

// The address is only a placeholder for tests that do not pull; those that do put their peer's
// address in its place.
CopyVersionOptions Options(int64_t source_region_sn, int64_t copy_version) {
  CopyVersionOptions o;
  o.source_slot_sn = 2;
  o.source_region_sn = source_region_sn;
  o.copy_version = copy_version;
  o.source_addr = common::ServerAddress("127.0.0.1:9100");
  o.slot_sn = 3;
  o.region_sn = 21;
  return o;
}

pb::RegionIndex Blank(uint32_t lba, uint32_t byte = 0) {
  pb::RegionIndex e;
  e.set_lba(lba);
  e.mutable_blank()->set_byte(byte);
  return e;
}

// 4096 bytes is the longest pattern the pull accepts and 4097 the shortest it refuses.
pb::RegionIndex Repeated(uint32_t lba, size_t bytes) {
  pb::RegionIndex e;
  e.set_lba(lba);
  e.mutable_repeated()->set_sequence(std::string(bytes, 'r'));
  return e;
}

// No kind of block is set, so the entry takes RefuseEntry's default branch.
pb::RegionIndex NoBlock(uint32_t lba) {
  pb::RegionIndex e;
  e.set_lba(lba);
  return e;
}

TEST(CopyVersionHelperTest, PrintsOptionsAsTheLogsShowThem) {
  std::ostringstream os;
  os << Options(5, 7);
  EXPECT_EQ(os.str(),
            "{source_slot_sn=2, source_region_sn=5, copy_version=7, source_addr=127.0.0.1:9100, slot_sn=3, "
            "region_sn=21}");
}

// What a copy request does to the job in each status, and what the check
// before it foretells: only the source region and the version tell jobs
// apart.
TEST(CopyVersionHelperTest, RequestAgainstEachStatus) {
  // `code` and `restart` hold for the first check and for the first GetCopyStatus call alike;
  // `reported` is what that call leaves in the status.
  struct Row {
    const char* name;
    pb::CopyStatus job;
    CopyVersionOptions request;
    int code;
    pb::CopyStatus reported;  // the caller presets kInit_Copy
    bool restart;
    bool again_restarts = false;  // the same request once more
  };
  // Address and slot differ but the pair (5, 7) does not, so the request counts as the running
  // job's own.
  CopyVersionOptions other_peer = Options(5, 7);
  other_peer.source_addr = common::ServerAddress("127.0.0.2:9200");
  other_peer.source_slot_sn = 9;
  const Row rows[] = {
      {"processing, same pair", pb::kProcessing_Copy, Options(5, 7), 0, pb::kProcessing_Copy, false},
      {"processing, same pair from another peer", pb::kProcessing_Copy, other_peer, 0, pb::kProcessing_Copy, false},
      {"processing, other version", pb::kProcessing_Copy, Options(5, 8), -13187, pb::kError_Copy, false},
      {"processing, other source region", pb::kProcessing_Copy, Options(6, 7), -13187, pb::kError_Copy, false},
      {"finished, same pair", pb::kFinish_Copy, Options(5, 7), 0, pb::kFinish_Copy, false},
      {"finished, other pair", pb::kFinish_Copy, Options(5, 8), 0, pb::kInit_Copy, true},
      {"failed, same pair: told, then restarted", pb::kError_Copy, Options(5, 7), 0, pb::kError_Copy, false, true},
      {"failed, other pair", pb::kError_Copy, Options(6, 7), 0, pb::kInit_Copy, true},
      {"init, same pair", pb::kInit_Copy, Options(5, 7), 0, pb::kInit_Copy, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new helper for each row, since telling a failure uses it up; SetCopyStatus(kError_Copy)
    // starts with the failure untold.
    CopyVersionHelper helper(Options(5, 7));
    helper.SetCopyStatus(row.job);
    // The check a batch makes first answers the same and changes nothing.
    bool would_restart = false;
    // A refusal gives -13187 (kErrorSSCopyInProgress) and leaves would_restart false.
    EXPECT_EQ(helper.CheckCopyStatus(row.request, false, &would_restart).Code(), row.code);
    EXPECT_EQ(would_restart, row.restart);
    // Asked after the same request of the batch, which told the failure.
    would_restart = false;
    EXPECT_EQ(helper.CheckCopyStatus(row.request, true, &would_restart).Code(), row.code);
    // For the failed row with the same pair this is false || true: the earlier request would get
    // the report and this one the restart.
    EXPECT_EQ(would_restart, row.restart || row.again_restarts);
    pb::CopyStatus reported = pb::kInit_Copy;
    bool restart = false;
    // Runs after both checks: had one of them marked the failure as told, the failed row would
    // restart here instead of reporting kError_Copy.
    EXPECT_EQ(helper.GetCopyStatus(row.request, &reported, &restart).Code(), row.code);
    EXPECT_EQ(reported, row.reported);
    EXPECT_EQ(restart, row.restart);
    // The running job keeps its options and status.
    EXPECT_EQ(helper.Status(), row.job);
    EXPECT_EQ(helper.options().copy_version, 7);
    // The failure has been told by now, so the check answers restart even without asked_before.
    if (row.again_restarts) {
      would_restart = false;
      EXPECT_EQ(helper.CheckCopyStatus(row.request, false, &would_restart).Code(), 0);
      EXPECT_TRUE(would_restart);
      EXPECT_EQ(helper.GetCopyStatus(row.request, &reported, &restart).Code(), 0);
      EXPECT_TRUE(restart);
    }
  }
}

class CopyVersionPullTest : public ::testing::Test {
 protected:
  CopyVersionPullTest() {
    pull_.stubs = &stubs_;
    pull_.call.trust.cluster_network = "127.0.0.1/32";
  }

  CopyVersionOptions Source() {
    CopyVersionOptions o = Options(5, 7);
    o.source_addr = peer_.address();
    return o;
  }

  IndexPeer peer_;
  SlotServerStubCache stubs_;
  CopyPullSettings pull_;
};

// An index the receiving region cannot take is refused whole: nothing is
// queued, so nothing of it is ever written.
TEST_F(CopyVersionPullTest, RefusesAnIndexTheRegionCannotTake) {
  struct Row {
    const char* name;
    pb::RegionIndex bad;
  };
  const Row rows[] = {
      {"entry without a block", NoBlock(3)},
      {"chunk 0", test::ChunkEntry(3, 0, 9)},
      {"repeated pattern longer than a block", Repeated(3, 4097)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row's peer holds a good entry at LBA 1 and the bad one at LBA 3. The good one comes
    // first and would be left in the queue if entries were queued as they are checked.
    IndexPeer peer;
    peer.service().SetEntry(1, Blank(1));
    peer.service().SetEntry(row.bad.lba(), row.bad);
    CopyVersionOptions o = Options(5, 7);
    o.source_addr = peer.address();
    CopyVersionHelper helper(o);
    test::LogCapture logs;
    // -13116 is kErrorSSBadRegionIndexValue, given by the helper after the pull itself succeeded.
    EXPECT_EQ(helper.ReadCopyIndex(kRegionSize, pull_).Code(), -13116);
    EXPECT_TRUE(helper.copy_indexes().empty());
    const std::string text = logs.Take();
    EXPECT_NE(text.find("bad copy index entry: lba=" + std::to_string(row.bad.lba())), std::string::npos) << text;
  }
}

// Entries at or past the receiving region's end are dropped (the pull stops
// there); a bad entry among them does not matter, as it is never taken.
TEST_F(CopyVersionPullTest, EntriesPastTheRegionsEndAreDropped) {
  peer_.service().SetEntry(3, Blank(3));
  peer_.service().SetEntry(kRegionBlocks - 1, Blank(kRegionBlocks - 1));
  peer_.service().SetEntry(kRegionBlocks, Blank(kRegionBlocks));
  // Inside the region this entry would be refused; the tail is cut before entries are checked, so
  // here it is merely dropped.
  peer_.service().SetEntry(kRegionBlocks + 4, NoBlock(kRegionBlocks + 4));
  CopyVersionHelper helper(Source());
  test::LogCapture logs;
  ASSERT_TRUE(helper.ReadCopyIndex(kRegionSize, pull_).ok());
  std::vector<uint32_t> lbas;
  for (const pb::RegionIndex& e : helper.copy_indexes()) lbas.push_back(e.lba());
  EXPECT_EQ(lbas, (std::vector<uint32_t>{3, kRegionBlocks - 1}));
  const std::string text = logs.Take();
  EXPECT_NE(text.find("copy index past the region's end dropped: entries=2 first_lba=16,"), std::string::npos) << text;
}

TEST_F(CopyVersionPullTest, QueuesTheEntriesInTheSourcesOrder) {
  // The entries are set in falling order and expected back rising; the pattern of exactly one
  // block passes.
  peer_.service().SetEntry(15, Repeated(15, 4096));
  peer_.service().SetEntry(2, test::ChunkEntry(2, 0x0100000000000005, 3));
  peer_.service().SetEntry(0, Blank(0, 7));
  CopyVersionHelper helper(Source());
  ASSERT_TRUE(helper.ReadCopyIndex(kRegionSize, pull_).ok());
  std::vector<uint32_t> lbas;
  for (const pb::RegionIndex& e : helper.copy_indexes()) lbas.push_back(e.lba());
  EXPECT_EQ(lbas, (std::vector<uint32_t>{0, 2, 15}));
  EXPECT_EQ(helper.copy_indexes().front().blank().byte(), 7u);  // the walk drops it, not the pull
}

TEST_F(CopyVersionPullTest, SettingsThatReachNoPeerFailWithoutACall) {
  struct Row {
    const char* name;
    bool stubs;
    const char* network;
    int code;
  };
  // -13001 is the helper's own kErrorKvNotInitialized, while -13000 comes out of the pull. The
  // call count at the end shows that no row got as far as a request.
  const Row rows[] = {
      {"no peer stubs", false, "127.0.0.1/32", -13001},
      {"source outside the cluster network", true, "10.1.0.0/16", -13000},
      {"cluster network that does not parse", true, "nonsense", -13000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CopyPullSettings pull = pull_;
    if (!row.stubs) pull.stubs = nullptr;
    pull.call.trust.cluster_network = row.network;
    CopyVersionHelper helper(Source());
    EXPECT_EQ(helper.ReadCopyIndex(kRegionSize, pull).Code(), row.code);
  }
  EXPECT_EQ(peer_.service().calls(), 0);
}

// A page size below 1 would never end the pull: it counts as the default.
TEST_F(CopyVersionPullTest, PageSizeBelowOneAsksForTheDefault) {
  peer_.service().SetEntry(4, Blank(4));
  for (int64_t limit : {0, -3}) {
    SCOPED_TRACE(limit);
    pull_.read_limit = limit;
    CopyVersionHelper helper(Source());
    ASSERT_TRUE(helper.ReadCopyIndex(kRegionSize, pull_).ok());
    EXPECT_EQ(helper.copy_indexes().size(), 1u);
  }
  const std::vector<test::IndexPeerService::PageAsk> pages = peer_.service().pages();
  // pages() adds up over both rounds of the loop: one page for each pull.
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& p : pages) EXPECT_EQ(p.limit, 10000);
}

// A failed job drops what it pulled and collected; a restart begins empty
// and counts afresh.
TEST_F(CopyVersionPullTest, FailureDropsTheJobAndARestartBeginsAfresh) {
  peer_.service().SetEntry(1, Blank(1));
  peer_.service().SetEntry(2, Blank(2));
  CopyVersionHelper helper(Source());
  ASSERT_TRUE(helper.ReadCopyIndex(kRegionSize, pull_).ok());
  // ResetBlocks counts entries without looking into them, so an empty block will do.
  helper.copy_blocks()[1] = {7, slotdbpb::RegionBlock()};
  helper.ResetBlocks();
  helper.copy_blocks()[2] = {7, slotdbpb::RegionBlock()};
  helper.SetCopyFailed();
  EXPECT_EQ(helper.Status(), pb::kError_Copy);
  EXPECT_TRUE(helper.copy_indexes().empty());
  EXPECT_TRUE(helper.copy_blocks().empty());
  // LBA 1 went through ResetBlocks and counts; LBA 2 was still in the batch when the job failed
  // and does not.
  EXPECT_EQ(helper.copied_count(), 1);

  helper.ResetOptions(Source());
  EXPECT_EQ(helper.Status(), pb::kInit_Copy);
  EXPECT_EQ(helper.copied_count(), 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
