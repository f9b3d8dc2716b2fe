#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kv/quarnode/region/region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "kv/quarnode/testing/region_data_fixture.h"
#include "kv/quarnode/testing/region_peer.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::Answered;
using test::RegionTestPeer;

constexpr uint64_t kMissingChunk = 0x01000000000fffff;

using test::ChunkBlock;

slotdbpb::RegionBlock Blank(uint32_t byte) {
  slotdbpb::RegionBlock b;
  b.mutable_blank()->set_byte(byte);
  return b;
}

slotdbpb::RegionBlock Repeated(const std::string& sequence) {
  slotdbpb::RegionBlock b;
  b.mutable_repeated()->set_sequence(sequence);
  return b;
}

class RegionReadPathTest : public test::RegionDataTest {
 protected:
  // Waits until the region handed `n` closures to the timer in all.
  bool WaitTimers(size_t n) {
    return loop_->WaitUntil([&] { return env_->Delays().size() >= n; });
  }
  // Where the write of (lba, version) landed, as the region index holds it
  // (in the write cache or already flushed).
  slotdbpb::RegionBlock Landed(uint32_t lba, int64_t version) {
    RegionIndex::IndexPtr found;
    loop_->Run([&] {
      region_->region_index()->QueryDataIndex(version, lba, 1, true,
                                              [&](common::Error err, RegionIndex::IndexPtr blocks, bool) {
                                                EXPECT_TRUE(err.ok()) << err;
                                                found = blocks ? blocks : std::make_shared<object::VersionBlocks>();
                                              });
    });
    EXPECT_TRUE(loop_->WaitUntil([&] { return found != nullptr; }));
    if (!found || found->size() != 1 || found->begin()->second.first != version) {
      ADD_FAILURE() << "no entry at lba " << lba << " version " << version;
      return slotdbpb::RegionBlock();
    }
    return found->begin()->second.second;
  }
};

TEST_F(RegionReadPathTest, RequestChecks) {
  constexpr int64_t kSize = 16384;
  Start({}, 7, kSize);
  struct Case {
    const char* name;
    int64_t offset;
    uint64_t length;
    int64_t version;
    int state;
    int code;
    int64_t answered_version;
  };
  constexpr int kReady = Region::kStateReady;
  const Case cases[] = {
      {"sector aligned window", 512, 512, 7, kReady, 0, 7},
      {"version 0 reads the current one", 0, 4096, 0, kReady, 0, 7},
      {"newer version", 0, 4096, 9, kReady, 0, 9},
      {"older version", 0, 4096, 3, kReady, 0, 3},
      {"window ending at the region end", 8192, 8192, 7, kReady, 0, 7},
      {"unaligned offset", 100, 512, 7, kReady, -13160, 7},
      {"unaligned length", 0, 1000, 7, kReady, -13161, 7},
      {"zero length", 0, 0, 7, kReady, -13000, 7},
      {"negative version", 0, 512, -1, kReady, -13000, -1},
      {"offset at the region end", kSize, 512, 7, kReady, -13158, 7},
      {"one sector past the end", 12288, 4608, 7, kReady, -13159, 7},
      {"huge length", 4096, ~uint64_t{0} - 511, 7, kReady, -13159, 7},
      {"closed region", 0, 512, 7, Region::kStateClosed, -13156, 7},
      {"partially loaded region", 0, 512, 7, Region::kStatePartial, -13155, 7},
      {"region not open", 0, 512, 7, Region::kStateNotOpen, -13155, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_->Run([&] { region_->core()->state.store(c.state); });
    Answered* a = Read(c.offset, c.length, c.version);
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(c.code, a->code);
    EXPECT_EQ(c.answered_version, a->version);
    if (c.code == 0) {
      EXPECT_EQ(std::string(c.length, 0), a->data);
    }
  }
}

TEST_F(RegionReadPathTest, WindowOfFourGiBRefused) {
  Start({}, 1, int64_t{8} << 30);
  EXPECT_EQ(-13000, Read(0, uint64_t{1} << 32, 1)->code);
  EXPECT_EQ(-13000, Read(512, (uint64_t{1} << 32) - 4096, 1)->code);  // widened to whole blocks
}

// Regions are at most 2^32 - 1 blocks; one of 2^32 made by an earlier
// release keeps its size, but its last block's end LBA would wrap to 0:
// that block is refused, the one before it is served.
TEST_F(RegionReadPathTest, TheLastBlockOfARegionOfTwoToTheThirtyTwoBlocksIsRefused) {
  constexpr int64_t kSize = int64_t{1} << 44;
  Start({}, 1, kSize);
  struct Case {
    const char* name;
    int32_t type;
    int64_t offset;
    int code;
  };
  const Case cases[] = {
      {"read of the last block", kTypeRead, kSize - 4096, -13158},
      {"write of the last block", kTypeWrite, kSize - 4096, -13158},
      {"discard of the last block", kTypeDiscard, kSize - 4096, -13158},
      {"write of the block before", kTypeWrite, kSize - 8192, 0},
      {"read of the block before", kTypeRead, kSize - 8192, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answered* a = c.type == kTypeRead ? Read(c.offset, 4096, 1) : Write(c.type, c.offset, 4096, 1);
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(c.code, a->code);
  }
  EXPECT_EQ(std::string(4096, 'w'), ReadBack(kSize - 8192, 4096));
}

TEST_F(RegionReadPathTest, ChunkGoneRequeriesOncePastTheCache) {
  struct Case {
    const char* name;
    bool stored_gone;
    int code;
  };
  for (const Case& c : {Case{"re-query finds blank blocks", false, 0}, Case{"gone again", true, -12102}}) {
    SCOPED_TRACE(c.name);
    Start({});
    test::LogCapture capture;
    backend_->SetCacheEntry(3, 1, ChunkBlock(kMissingChunk, 0));
    backend_->StoreEntry(3, 1, c.stored_gone ? ChunkBlock(kMissingChunk, 0) : Blank(0));
    Answered* a = Read(3 * 4096, 4096, 1);
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(c.code, a->code);
    EXPECT_EQ(c.code == 0 ? std::string(4096, 0) : std::string(), a->data);
    EXPECT_EQ(0u, a->blocks);
    ASSERT_FALSE(backend_->Invalidations().empty());
    EXPECT_EQ((std::multimap<uint32_t, int64_t>{{3, 1}}), backend_->Invalidations().front());
    EXPECT_EQ(c.stored_gone ? 2u : 1u, backend_->Invalidations().size());
    EXPECT_EQ(1, backend_->CallCount("ReadBlockIndex"));
    EXPECT_TRUE(env_->Delays().empty());  // no timer
    EXPECT_NE(std::string::npos, capture.Take().find("region=21 versoin=1 chunk not found"));
  }
}

TEST_F(RegionReadPathTest, OtherFailuresRetryOnTheTimer) {
  enum Meanwhile { kNothing, kDropRegion, kCloseRegion };
  struct Case {
    const char* name;
    Meanwhile meanwhile;  // while the first retry waits
    int code;
    std::vector<int64_t> delays;
  };
  const Case cases[] = {
      {"two retries, then the error", kNothing, -13165, {499, 998}},
      {"region gone while the timer waits", kDropRegion, -13156, {499}},
      // A stopping server's timer never runs again: the close answers the
      // read, and the timer's late run answers nothing more.
      {"region closed while the timer waits", kCloseRegion, -13156, {499}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    Answered* w = Write(kTypeWrite, 0, 4096, 1, 'x');
    ASSERT_TRUE(Wait(w));
    // Block 3 named by the cache at the place of block 0: the block's meta
    // names another LBA, a failure that is no missing chunk.
    backend_->SetCacheEntry(3, 1, Landed(0, 1));
    Answered* a = Read(3 * 4096, 4096, 1);
    for (size_t i = 0; i < c.delays.size(); ++i) {
      ASSERT_TRUE(WaitTimers(i + 1));
      EXPECT_EQ(0, a->calls);
      if (c.meanwhile == kDropRegion) loop_->Run([&] { region_.reset(); });
      if (c.meanwhile == kCloseRegion) {
        loop_->Run([&] { region_->Close([](const common::Error&) {}, false); });
        ASSERT_TRUE(Wait(a));
        EXPECT_EQ(c.code, a->code);
      }
      ASSERT_TRUE(env_->Fire());
    }
    ASSERT_TRUE(Wait(a));
    loop_->Run([] {});
    EXPECT_EQ(1, a->calls);
    EXPECT_EQ(c.code, a->code);
    EXPECT_EQ(c.delays, env_->Delays());
    EXPECT_EQ(0u, a->blocks);  // nothing unverified reaches the requester
  }
}

// A read whose region goes while its index lookup waits holds the region
// only weakly: the region goes at once, and the read is answered "region
// closed" when the lookup answers.
TEST_F(RegionReadPathTest, RegionGoneWhileTheIndexLookupWaits) {
  backend_->Hold("ReadBlockIndex");
  Answered* a = Read(8 * 4096, 4096, 1);
  ASSERT_TRUE(loop_->WaitUntil([&] { return backend_->CallCount("ReadBlockIndex") == 1; }));
  std::weak_ptr<Region> weak = region_;
  loop_->Run([&] { region_.reset(); });
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(0, a->calls);
  backend_->Release("ReadBlockIndex");
  ASSERT_TRUE(Wait(a));
  loop_->Run([] {});
  EXPECT_EQ(1, a->calls);
  EXPECT_EQ(-13156, a->code);
}

// A database answer that comes after the region's cache was dropped (at a
// version copy's finish, a rollback's) may predate what the drop was for:
// it answers the read but is not cached. Without a drop it is.
TEST_F(RegionReadPathTest, AnswerAfterACacheDropIsNotCached) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped meanwhile" : "no drop");
    Start({});
    backend_->StoreEntry(8, 1, Blank(0));
    backend_->Hold("ReadBlockIndex");
    Answered* a = Read(8 * 4096, 4096, 1);
    ASSERT_TRUE(loop_->WaitUntil([&] { return backend_->CallCount("ReadBlockIndex") == 1; }));
    if (drop) loop_->Run([&] { region_->region_index()->DeleteRegionCache(); });
    backend_->Release("ReadBlockIndex");
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(0, a->code);
    EXPECT_EQ(a->data, std::string(4096, '\0'));
    EXPECT_EQ(backend_->InsertedCaches().size(), drop ? 0u : 1u);
  }
}

TEST_F(RegionReadPathTest, DirectReadAnswersTheLocations) {
  Answered* w = Write(kTypeWrite, 4096, 8192, 1, 'x');
  ASSERT_TRUE(Wait(w));
  Answered* a = Read(4096, 8192, 0, true);
  ASSERT_TRUE(Wait(a));
  EXPECT_EQ(0, a->code);
  EXPECT_EQ(0u, a->blocks);
  ASSERT_EQ(1u, a->locations.size());
  EXPECT_EQ(1u, a->locations[0].lba);
  EXPECT_EQ(8192u, a->locations[0].length);
  EXPECT_EQ(Landed(1, 1).chunk().chunk_id(), a->locations[0].block.chunk().chunk_id());
}

TEST_F(RegionReadPathTest, DatabaseAnswersReachTheCacheCompleted) {
  // Nothing found anywhere: the cache gets a blank block for every LBA.
  Answered* a = Read(8 * 4096, 3 * 4096, 1);
  ASSERT_TRUE(Wait(a));
  EXPECT_EQ(0, a->code);
  EXPECT_TRUE(a->locations.empty());
  auto inserted = backend_->InsertedCaches();
  ASSERT_EQ(1u, inserted.size());
  ASSERT_EQ(3u, inserted[0].second.size());
  for (const auto& [lba, entry] : inserted[0].second) {
    EXPECT_EQ(0, entry.first);
    EXPECT_EQ(0u, entry.second.blank().byte()) << lba;
    EXPECT_TRUE(entry.second.has_blank()) << lba;
  }

  // An answer that leaves LBAs out: missing LBAs, blocks of no kind and what
  // a discard left become blank zero blocks; other repeated blocks stay.
  object::VersionBlocks answer;
  answer[10] = {1, Repeated("")};
  answer[11] = {1, Repeated(std::string(2, '\0'))};
  answer[12] = {1, Repeated("ab")};
  answer[13] = {1, slotdbpb::RegionBlock()};
  answer[14] = {1, ChunkBlock(5, 9)};
  loop_->Run([&] { RegionTestPeer::UpdateCache(region_.get(), 1, 10, 6, answer); });
  inserted = backend_->InsertedCaches();
  ASSERT_EQ(2u, inserted.size());
  const object::VersionBlocks& cached = inserted[1].second;
  ASSERT_EQ(6u, cached.size());
  for (uint32_t lba : {10u, 11u, 13u, 15u}) {
    EXPECT_TRUE(cached.at(lba).second.has_blank()) << lba;
    EXPECT_EQ(0u, cached.at(lba).second.blank().byte()) << lba;
  }
  EXPECT_EQ("ab", cached.at(12).second.repeated().sequence());
  EXPECT_EQ(9u, cached.at(14).second.chunk().chunk_lba());
  EXPECT_EQ(0, cached.at(15).first);

  // A complete answer goes over as it is, repeated blocks included.
  answer[15] = {1, Repeated("")};
  loop_->Run([&] { RegionTestPeer::UpdateCache(region_.get(), 1, 10, 6, answer); });
  inserted = backend_->InsertedCaches();
  ASSERT_EQ(3u, inserted.size());
  EXPECT_TRUE(inserted[2].second.at(10).second.has_repeated());
}

class RegionDataPathTest : public test::RegionDataTest {};

TEST_F(RegionDataPathTest, UnalignedWriteReadBack) {
  Answered* w = Write(kTypeWrite, 512, 512, 1, 'A');
  ASSERT_TRUE(Wait(w));
  ASSERT_EQ(0, w->code);
  Answered* r = Read(0, 4096, 0);
  ASSERT_TRUE(Wait(r));
  EXPECT_EQ(0, r->code);
  EXPECT_EQ(1, r->version);
  EXPECT_EQ(std::string(512, 0) + std::string(512, 'A') + std::string(3072, 0), r->data);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
