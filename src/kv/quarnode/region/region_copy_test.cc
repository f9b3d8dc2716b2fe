#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/copy_version.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/rpcclient/slot_server_stub.h"
#include "kv/quarnode/rpcclient/testing/index_peer.h"
#include "kv/quarnode/testing/call_log.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/region_data_fixture.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/small_full_cache.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

namespace pb = slotserverpb;
using test::CountOf;
using test::IndexPeer;
using test::RegionTestPeer;

constexpr int64_t kSourceRegion = 77;
constexpr int32_t kSourceSlot = 5;
constexpr int64_t kSourceVersion = 2;
constexpr int64_t kCopyVersion = 4;

pb::RegionIndex Blank(uint32_t lba, uint32_t byte = 0) {
  pb::RegionIndex e;
  e.set_lba(lba);
  e.set_version(kSourceVersion);
  e.mutable_blank()->set_byte(byte);
  return e;
}

pb::RegionIndex Repeated(uint32_t lba, const std::string& sequence) {
  pb::RegionIndex e;
  e.set_lba(lba);
  e.set_version(kSourceVersion);
  e.mutable_repeated()->set_sequence(sequence);
  return e;
}

// The copy of a version from a stand-in peer server on 127.0.0.1 into the
// data-path test region; the source blocks lie in the same in-memory chunks,
// written there by the source region's own data object.
class RegionVersionCopyTest : public test::RegionDataTest {
 protected:
  void SetUp() override {
    RegionDataTest::SetUp();
    SetUpPull();
  }
  // The stand-in peer is trusted; the fixture's Start makes a new
  // environment, so it is set again after each.
  void SetUpPull() {
    CopyPullSettings pull;
    pull.stubs = &stubs_;
    pull.call.trust.cluster_network = "127.0.0.1/32";
    env_->SetCopyPull(pull);
  }
  void TearDown() override {
    loop_->Run([&] { source_.reset(); });
    RegionDataTest::TearDown();
  }

  CopyVersionOptions Options(int64_t version = kCopyVersion, int64_t source_region = kSourceRegion) {
    CopyVersionOptions o;
    o.source_slot_sn = kSourceSlot;
    o.source_region_sn = source_region;
    o.copy_version = version;
    o.source_addr = peer_.address();
    o.slot_sn = kSlot;
    o.region_sn = kRegion;
    return o;
  }

  struct Reply {
    int code = 1;
    pb::CopyStatus status = pb::kInit_Copy;
  };
  // One copy request, on the worker.
  Reply Copy(const CopyVersionOptions& options) {
    Reply r;
    loop_->Run([&] { r.code = region_->CopyVersion(options, &r.status).Code(); });
    return r;
  }
  Reply Copy() { return Copy(Options()); }

  pb::CopyStatus Status() {
    pb::CopyStatus s = pb::kInit_Copy;
    loop_->Run([&] {
      if (const auto& helper = RegionTestPeer::CopyHelper(region_.get())) s = helper->Status();
    });
    return s;
  }
  // Waits until the job reached `status` (a loaded machine may take long
  // over 25000 entries: the bound only ends a broken run).
  bool WaitStatus(pb::CopyStatus status) {
    return loop_->WaitUntil(
        [&] {
          const auto& helper = RegionTestPeer::CopyHelper(region_.get());
          return helper && helper->Status() == status;
        },
        std::chrono::seconds(120));
  }

  // Writes `blocks` blocks at `lba` through the source region's data object
  // (block i filled with fill + i) and serves them from the peer's index.
  void WriteSource(uint32_t lba, uint32_t blocks, char fill) {
    loop_->Run([&] {
      if (source_) return;
      std::vector<uint64_t> ids;
      ASSERT_EQ(scripted_->AllocChunk(1, 2, &ids), 0);
      source_ = std::make_shared<object::Object>(kSourceRegion, nullptr);
      ASSERT_EQ(source_->Init(std::make_shared<test::FakeWALMeta>(kSourceRegion), ids), 0);
    });
    common::IOSlice data;
    for (uint32_t i = 0; i < blocks; ++i) data.append(std::string(4096, static_cast<char>(fill + i)));
    bool done = false;
    object::DataLocation landed;
    int result = 1;
    loop_->Run([&] {
      source_->Write(0, kSourceVersion, common::OffsetSlice(int64_t{lba} * 4096, data),
                     [&](const object::DataLocation& l, int64_t, int r) {
                       landed = l;
                       result = r;
                       done = true;
                     });
    });
    ASSERT_TRUE(loop_->WaitUntil([&] { return done; }));
    ASSERT_EQ(result, 0);
    for (uint32_t i = 0; i < blocks; ++i) {
      pb::RegionIndex e =
          test::ChunkEntry(lba + i, landed.block.chunk().chunk_id(), landed.block.chunk().chunk_lba() + i);
      e.set_version(kSourceVersion);
      peer_.service().SetEntry(lba + i, e);
    }
  }

  // A source block stored straight into a fresh chunk with a meta of our
  // making: `meta_lba` is the LBA its meta names and `meta_crc_of` the bytes
  // its CRC was taken over.
  pb::RegionIndex RawSource(uint32_t lba, uint32_t meta_lba, const std::string& block, const std::string& meta_crc_of) {
    std::vector<uint64_t> ids;
    loop_->Run([&] { ASSERT_EQ(scripted_->AllocChunk(1, 1, &ids), 0); });
    wal::blockmeta::IOBlockMeta m;
    m.set_op(wal::kIOWrite);
    m.set_crc32(common::crc32v(meta_crc_of));
    m.set_lsn(9);
    m.set_version(kSourceVersion);
    m.set_lba(meta_lba);
    common::IOSlice data;
    data.append(block);
    common::IOSlice meta;
    meta.append(reinterpret_cast<const char*>(m.bytes()), wal::kBlockMetaSize);
    bool done = false;
    int result = 1;
    loop_->Run([&] {
      scripted_->AppendChunk(ids.at(0), data, meta, wal::AppendOptions(), [&](int r, uint32_t) {
        result = r;
        done = true;
      });
    });
    EXPECT_TRUE(loop_->WaitUntil([&] { return done; }));
    EXPECT_EQ(result, 0);
    pb::RegionIndex e = test::ChunkEntry(lba, ids.at(0), 0);
    e.set_version(kSourceVersion);
    return e;
  }

  // The LBAs of the write blocks the log appended with success since its
  // append number `from`.
  std::vector<uint32_t> LandedLbas(size_t from) {
    std::vector<uint32_t> lbas;
    const std::vector<test::FaultChunk::AppendCall> calls = fault_->appends();
    for (size_t i = from; i < calls.size(); ++i) {
      if (calls[i].result != 0) continue;
      common::IOSlice meta = calls[i].meta;
      wal::blockmeta::IOBlockMeta m;
      while (meta.cutn(m.bytes(), wal::kBlockMetaSize) == wal::kBlockMetaSize) {
        if (m.op() == wal::kIOWrite) lbas.push_back(m.lba());
      }
    }
    return lbas;
  }

  std::vector<std::pair<int64_t, size_t>> Batches() { return backend_->VersionBlockBatches(); }
  std::map<BlockKey, slotdbpb::RegionBlock> Stored() { return backend_->Stored(); }

  IndexPeer peer_;
  SlotServerStubCache stubs_;
  std::shared_ptr<object::Object> source_;
};

TEST_F(RegionVersionCopyTest, BlankEntriesBatchedAndFinished) {
  Start({}, 1, int64_t{25000} * 4096);
  SetUpPull();
  for (uint32_t lba = 0; lba < 25000; ++lba) peer_.service().SetEntry(lba, Blank(lba, 0x5a));
  test::LogCapture logs;
  const Reply first = Copy();
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));

  EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{4, 10000}, {4, 10000}, {4, 5000}}));
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 25000u);
  for (const auto& [key, block] : stored) {
    ASSERT_EQ(key.second, kCopyVersion);
    ASSERT_TRUE(block.has_blank());
    ASSERT_EQ(block.blank().byte(), 0u);  // the source's fill byte stays behind
  }
  EXPECT_EQ(fault_->append_count(), 0u);  // nothing moved through the log
  const std::string text = logs.Take();
  EXPECT_EQ(CountOf(text, "copy version finish, copy_index_size=25000,"), 1) << text.substr(0, 2000);
  EXPECT_EQ(CountOf(text, "read copy index success, copy_index_size=25000,"), 1);
  // The copied versions' cache entries are dropped.
  const std::vector<std::string> calls = backend_->Calls();
  EXPECT_NE(test::IndexOf(calls, "DeleteRegionCache"), -1);
  EXPECT_NE(test::IndexOf(calls, "InvalidateCacheVersion"), -1);

  // Finished: the same request copies nothing again.
  const int pulls = peer_.service().calls();
  const Reply again = Copy();
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.status, pb::kFinish_Copy);
  EXPECT_EQ(peer_.service().calls(), pulls);
  EXPECT_EQ(Batches().size(), 3u);
}

TEST_F(RegionVersionCopyTest, EmptySourceFinishesAtOnce) {
  test::LogCapture logs;
  EXPECT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(CountOf(logs.Take(), "copy version finish, copy_index_size=0,"), 1);
  EXPECT_EQ(peer_.service().calls(), 1);
}

// A copy of a version older than the region's would log and index its
// blocks under the region's newer ones: refused before anything is pulled.
// A version at or above the region's is copied; a finished job is still
// reported once the region's version passed it.
TEST_F(RegionVersionCopyTest, AVersionOlderThanTheRegionsIsRefused) {
  WriteSource(10, 1, 'a');
  loop_->Run([&] { region_->core()->version = kCopyVersion + 1; });
  {
    test::LogCapture logs;
    const Reply r = Copy();
    EXPECT_EQ(r.code, -error::kErrorSSWriteVersionEarlier);
    EXPECT_EQ(r.status, pb::kError_Copy);
    EXPECT_EQ(CountOf(logs.Take(), "copy version 4 is older than the region's version 5: refused"), 1);
  }
  EXPECT_EQ(peer_.service().calls(), 0);
  EXPECT_TRUE(Stored().empty());

  loop_->Run([&] { region_->core()->version = kCopyVersion; });
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_EQ(Stored().count({10, kCopyVersion}), 1u);
  loop_->Run([&] { region_->core()->version = kCopyVersion + 3; });
  const Reply again = Copy();
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.status, pb::kFinish_Copy);
}

// A region named as its own source: refused at the start as an invalid
// parameter, before anything is pulled, and the finished job of its real
// source stays.
TEST_F(RegionVersionCopyTest, ACopyIntoTheRegionItselfIsRefused) {
  WriteSource(10, 1, 'a');
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  const int calls = peer_.service().calls();
  CopyVersionOptions itself = Options();
  itself.source_slot_sn = kSlot;
  itself.source_region_sn = kRegion;
  test::LogCapture logs;
  const Reply r = Copy(itself);
  EXPECT_EQ(r.code, -13000);
  EXPECT_EQ(r.status, pb::kError_Copy);
  EXPECT_EQ(CountOf(logs.Take(), "copy version of a region into itself: refused"), 1);
  EXPECT_EQ(Status(), pb::kFinish_Copy);
  EXPECT_EQ(peer_.service().calls(), calls);
}

// While a rollback to version 4 runs, every version a copy may take is at
// or above its new one: at it the job overwrites the copied blocks, above it
// they would sit on its half-written image. Refused before anything is
// pulled; once the job ended the copy runs.
TEST_F(RegionVersionCopyTest, ACopyWhileARollbackRunsIsRefused) {
  WriteSource(10, 1, 'a');
  qnslotdbpb::RollbackInfo running;
  running.set_region_sn(kRegion);
  running.set_rollback_version(1);
  running.set_new_version(kCopyVersion);
  running.set_rollback_status(qnslotdbpb::RollbackInfo::PROCESSING);
  backend_->SetRollbackInfo(running);
  loop_->Run([&] {
    ASSERT_TRUE(region_->region_index()->RestoreRollback().ok());
    region_->core()->version = kCopyVersion;
  });
  for (int64_t version : {kCopyVersion, kCopyVersion + 1}) {
    SCOPED_TRACE(version);
    const Reply r = Copy(Options(version));
    EXPECT_EQ(r.code, -error::kErrorSSRollbackInProgress);
    EXPECT_EQ(r.status, pb::kError_Copy);
  }
  EXPECT_EQ(peer_.service().calls(), 0);
  EXPECT_TRUE(Stored().empty());

  loop_->Run([&] { region_->region_index()->SetRollbackFinish(); });
  ASSERT_TRUE(
      loop_->WaitUntil([&] { return !region_->region_index()->rollback_meta().processing; }, std::chrono::seconds(10)));
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_EQ(Stored().count({10, kCopyVersion}), 1u);
}

// The pages a job asks the peer for and what it ends in: a full page asks
// again from one block past its last LBA (only the first page flushes), a
// page reaching the region's end stops the pull, entries past the end are
// dropped, and a peer whose pages do not rise fails the job with nothing
// written.
TEST_F(RegionVersionCopyTest, PagesAskedAndHowTheJobEnds) {
  constexpr int64_t kBlocks = 4;
  struct Case {
    const char* name;
    std::vector<uint32_t> entries;
    int64_t read_limit;
    bool not_rising;
    std::vector<int64_t> offsets;
    pb::CopyStatus end;
    size_t stored;
  };
  const Case cases[] = {
      {"exactly one page", {0, 1}, 2, false, {0, 8192}, pb::kFinish_Copy, 2},
      {"short page", {0, 2}, 3, false, {0}, pb::kFinish_Copy, 2},
      {"full page reaching the end", {1, 2, 3}, 3, false, {0}, pb::kFinish_Copy, 3},
      {"entries past the end", {1, 3, 4, 9}, 10, false, {0}, pb::kFinish_Copy, 2},
      {"pages that do not rise", {0, 1}, 2, true, {0, 8192}, pb::kError_Copy, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start({}, 1, kBlocks * 4096);
    CopyPullSettings pull;
    pull.stubs = &stubs_;
    pull.call.trust.cluster_network = "127.0.0.1/32";
    pull.read_limit = c.read_limit;
    env_->SetCopyPull(pull);
    IndexPeer peer;
    for (uint32_t lba : c.entries) peer.service().SetEntry(lba, Blank(lba));
    peer.service().SetIgnoreOffset(c.not_rising);
    CopyVersionOptions o = Options();
    o.source_addr = peer.address();
    EXPECT_EQ(Copy(o).status, pb::kProcessing_Copy);
    ASSERT_TRUE(WaitStatus(c.end));
    std::vector<int64_t> offsets;
    const auto pages = peer.service().pages();
    for (size_t i = 0; i < pages.size(); ++i) {
      offsets.push_back(pages[i].offset);
      EXPECT_EQ(pages[i].flush, i == 0);
      EXPECT_EQ(pages[i].limit, c.read_limit);
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(Stored().size(), c.stored);
    for (const auto& [key, block] : Stored()) EXPECT_LT(key.first, static_cast<uint32_t>(kBlocks));
  }
}

// A source whose node restarts answers "not ready" until it has opened the
// region again: the job waits for it instead of failing.
TEST_F(RegionVersionCopyTest, SourceNotReadyForAWhileStillFinishes) {
  Start({}, 1, 4 * 4096);
  CopyPullSettings pull;
  pull.stubs = &stubs_;
  pull.call.trust.cluster_network = "127.0.0.1/32";
  pull.call.not_ready_pause_ms = 20;
  env_->SetCopyPull(pull);
  IndexPeer peer;
  for (uint32_t lba : {0u, 2u}) peer.service().SetEntry(lba, Blank(lba));
  peer.service().SetHeaderErrorTimes(-13155, 2);
  CopyVersionOptions o = Options();
  o.source_addr = peer.address();
  EXPECT_EQ(Copy(o).status, pb::kProcessing_Copy);
  pb::CopyStatus end = pb::kProcessing_Copy;
  ASSERT_TRUE(loop_->WaitUntil(
      [&] {
        const auto& helper = RegionTestPeer::CopyHelper(region_.get());
        end = helper ? helper->Status() : pb::kProcessing_Copy;
        return end == pb::kFinish_Copy || end == pb::kError_Copy;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(end, pb::kFinish_Copy);
  EXPECT_EQ(peer.service().pages().size(), 3u);
  EXPECT_EQ(Stored().size(), 2u);
}

// Chunk blocks are read from the source chunk, written into this region's
// log at the copied version and indexed where they landed; blank and
// repeated entries move no data.
TEST_F(RegionVersionCopyTest, CopiesBlocksAndIndexesWhereTheyLanded) {
  WriteSource(10, 3, 'a');
  WriteSource(20, 1, 'x');
  peer_.service().SetEntry(5, Blank(5, 9));
  peer_.service().SetEntry(15, Repeated(15, "ab"));
  const size_t source_appends = fault_->append_count();

  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));

  // Blocks in flight together share the log's appends.
  EXPECT_GE(fault_->append_count() - source_appends, 1u);
  EXPECT_LE(fault_->append_count() - source_appends, 4u);
  EXPECT_EQ(LandedLbas(source_appends), (std::vector<uint32_t>{10, 11, 12, 20}));
  EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{kCopyVersion, 6}}));
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 6u);
  for (uint32_t lba : {10u, 11u, 12u, 20u}) {
    SCOPED_TRACE(lba);
    ASSERT_EQ(stored.count({lba, kCopyVersion}), 1u);
    const slotdbpb::RegionBlock& b = stored.at({lba, kCopyVersion});
    ASSERT_TRUE(b.has_chunk());
    EXPECT_EQ(b.chunk().source(), slotdbpb::RegionBlock_Chunk_Source_COPY);
  }
  EXPECT_EQ(stored.at({15, kCopyVersion}).repeated().sequence(), "ab");
  EXPECT_EQ(stored.at({5, kCopyVersion}).blank().byte(), 0u);

  // The copied bytes read back from this region at the copied version.
  loop_->Run([&] { region_->core()->version = kCopyVersion; });
  for (uint32_t lba : {10u, 11u, 12u, 20u}) {
    const char fill = lba == 20 ? 'x' : static_cast<char>('a' + (lba - 10));
    EXPECT_EQ(ReadBack(int64_t{lba} * 4096, 4096, kCopyVersion), std::string(4096, fill)) << lba;
  }
  EXPECT_EQ(Inflight(), 0);
}

// The landed block that fills a batch to 10000 entries: the batch is written
// before the next entry is taken.
TEST_F(RegionVersionCopyTest, BlockThatFillsTheBatchWritesItBeforeTheNextEntry) {
  for (uint32_t lba = 0; lba < 9999; ++lba) peer_.service().SetEntry(lba, Blank(lba));
  WriteSource(9999, 1, 'c');
  peer_.service().SetEntry(10000, Blank(10000));
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{kCopyVersion, 10000}, {kCopyVersion, 1}}));
  EXPECT_TRUE(Stored().at({9999, kCopyVersion}).has_chunk());
}

// A copy onto a region with blocks of its own, read through a real slot
// cache of each type: every read answers what the index holds at its
// version, whichever version was read and cached first, also through a
// fresh cache after a restart (which knows only the region's version).
// The target holds 'o' at LBA 10 from a write at 1; the copy brings 'a'.
class RegionCopyCacheTest : public RegionVersionCopyTest {
 protected:
  void TearDown() override {
    DropCache();
    RegionVersionCopyTest::TearDown();
  }
  // The slot database's cache of `type` in place of the fake's entries,
  // knowing the region's version as the region's open tells it.
  void UseCache(const std::string& type) {
    DropCache();
    test::LoadSmallFullCache();
    loop_->Run([&] {
      indexcache::IndexCacheOptions options;
      options.type = type;
      cache_ = indexcache::IndexCache::CreateInstance(1000, options);
      cache_->InitCacheResource(kSlot);
      cache_->SetRegionLatestVersion(kRegion, region_->core()->version);
      backend_->UseCache(cache_);
    });
  }
  // A fresh region on a cache of `type` with a block of its own, 'o' at
  // LBA 10 and version 1, in the slot database.
  void StartWithOwnBlock(const std::string& type) {
    loop_->Run([&] { source_.reset(); });
    Start({});
    SetUpPull();
    UseCache(type);
    test::Answered* w = Write(kTypeWrite, 10 * 4096, 4096, 1, 'o');
    ASSERT_TRUE(Wait(w));
    ASSERT_EQ(w->code, 0);
    FlushIndex();
  }
  // Reads LBA 10 at each version in turn: each answers its byte.
  void ExpectReads(const std::vector<std::pair<int64_t, char>>& reads) {
    std::string got;
    std::string want;
    for (const auto& [version, byte] : reads) {
      got += ByteAt(version);
      want += byte;
    }
    EXPECT_EQ(got, want);
  }
  void DropCache() {
    if (!cache_) return;
    loop_->Run([&] {
      backend_->UseCache(nullptr);
      cache_->ReleaseCacheResource();
      cache_.reset();
    });
    test::RecycleReleasedFullCaches();
  }
  void FlushIndex() {
    bool done = false;
    common::Error err;
    loop_->Run([&] {
      region_->region_index()->Flush(__FILE__, __LINE__, [&](common::Error e) {
        err = e;
        done = true;
      });
    });
    ASSERT_TRUE(loop_->WaitUntil([&] { return done; }));
    ASSERT_TRUE(err.ok()) << err;
  }
  char ByteAt(int64_t version) { return ReadBack(10 * 4096, 4096, version).front(); }

  std::shared_ptr<indexcache::IndexCache> cache_;
};

TEST_F(RegionCopyCacheTest, ReadsAtEitherVersionAnswerTheIndex) {
  struct Case {
    const char* name;
    const char* type;
    int64_t region_version;  // when the copy starts
    int64_t copy_version;
    // Versions read before the copy, through a fresh cache (after a
    // restart: filled by reads alone) when `fresh`.
    std::vector<int64_t> read_before;
    bool fresh;
    bool restart;  // a fresh cache after the copy
    std::vector<std::pair<int64_t, char>> reads;
  };
  const std::vector<Case> cases = {
      {"older version read first", "2q", 1, 4, {}, false, false, {{1, 'o'}, {4, 'a'}, {1, 'o'}, {4, 'a'}}},
      {"copied version read first", "2q", 1, 4, {}, false, false, {{4, 'a'}, {1, 'o'}, {4, 'a'}, {1, 'o'}}},
      {"both read before the copy", "2q", 1, 4, {1, 4}, false, false, {{1, 'o'}, {4, 'a'}, {4, 'a'}}},
      {"copy at the region's version", "2q", 4, 4, {4, 1}, false, false, {{4, 'a'}, {1, 'o'}, {4, 'a'}}},
      {"after a restart", "2q", 1, 4, {}, false, true, {{1, 'o'}, {4, 'a'}, {4, 'a'}, {1, 'o'}}},
      {"full cache alone", "full_cache", 1, 4, {}, false, false, {{1, 'o'}, {4, 'a'}, {1, 'o'}, {4, 'a'}}},
      {"full cache alone after a restart", "full_cache", 1, 4, {}, false, true, {{1, 'o'}, {4, 'a'}, {4, 'a'}}},
      {"lru: copied version read before", "lru", 1, 4, {4}, true, false, {{4, 'a'}, {1, 'o'}, {4, 'a'}}},
      {"lru: copy at the region's version", "lru", 4, 4, {4}, true, false, {{4, 'a'}, {1, 'o'}, {4, 'a'}}},
      {"lru: older version read before", "lru", 1, 4, {1}, true, false, {{1, 'o'}, {4, 'a'}, {1, 'o'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWithOwnBlock(c.type));
    loop_->Run([&] { region_->core()->version = c.region_version; });
    if (c.fresh) UseCache(c.type);
    for (int64_t v : c.read_before) ASSERT_EQ(ByteAt(v), 'o') << v;

    WriteSource(10, 1, 'a');
    ASSERT_EQ(Copy(Options(c.copy_version)).status, pb::kProcessing_Copy);
    ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
    // The full cache's collector runs between the copy and the reads, as
    // its timer would.
    loop_->Run([] { test::StepFullCacheCheck(); });
    if (c.restart) UseCache(c.type);
    ExpectReads(c.reads);
  }
}

// A copy at the region's own version, the top one too: the region's entries
// cached at that version go with the copy's end, the copied block reads back.
TEST_F(RegionCopyCacheTest, CopyAtTheRegionsVersionDropsTheEntriesCachedAtIt) {
  for (const int64_t version : {int64_t{4}, std::numeric_limits<int64_t>::max()}) {
    for (const char* type : {"lru", "2q"}) {
      SCOPED_TRACE(std::string(type) + " at " + std::to_string(version));
      loop_->Run([&] { source_.reset(); });
      Start({});
      SetUpPull();
      UseCache(type);
      loop_->Run([&] { region_->core()->version = version; });
      test::Answered* w = Write(kTypeWrite, 10 * 4096, 4096, version, 'o');
      ASSERT_TRUE(Wait(w));
      ASSERT_EQ(w->code, 0);
      FlushIndex();
      ASSERT_EQ(ByteAt(version), 'o');

      WriteSource(10, 1, 'a');
      ASSERT_EQ(Copy(Options(version)).status, pb::kProcessing_Copy);
      ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
      ExpectReads({{version, 'a'}, {version, 'a'}});
    }
  }
}

// At one LBA and version the later of a region's own write and a copy wins,
// whether or not the write's layer reached the slot database first: a copy
// at the region's version replaces the blocks written there before it
// started, and a write taken while the copy runs stays. The region is at 4
// and the source brings 'a' at LBA 10 and 'b' at LBA 11.
TEST_F(RegionCopyCacheTest, TheLaterOfAWriteAndACopyAtTheRegionsVersionWins) {
  struct Case {
    const char* name;
    bool during;  // the write is taken while the copy's pull is held
    bool flush;   // the write's layer reaches the slot database before the copy's batch
    char at10;    // LBA 10 at version 4, before and after a flush
  };
  const std::vector<Case> cases = {
      {"write before the copy, in the write cache", false, false, 'a'},
      {"write before the copy, flushed", false, true, 'a'},
      {"write during the copy, in the write cache", true, false, 'n'},
      {"write during the copy, flushed", true, true, 'n'},
  };
  for (const char* type : {"2q", "lru", "full_cache"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.name);
      loop_->Run([&] { source_.reset(); });
      Start({}, 4);
      SetUpPull();
      UseCache(type);
      WriteSource(10, 2, 'a');
      auto write = [&] {
        // A flush just done keeps the next write's layer in memory: the
        // idle switch waits 2 s after it.
        test::Answered* w = Write(kTypeWrite, 30 * 4096, 4096, 4, 'z');
        ASSERT_TRUE(Wait(w));
        FlushIndex();
        w = Write(kTypeWrite, 10 * 4096, 4096, 4, 'n');
        ASSERT_TRUE(Wait(w));
        ASSERT_EQ(w->code, 0);
        if (c.flush) FlushIndex();
        ASSERT_EQ(ByteAt(4), 'n');
      };
      if (!c.during) ASSERT_NO_FATAL_FAILURE(write());
      const int calls = peer_.service().calls();
      peer_.service().SetHold(c.during);
      ASSERT_EQ(Copy(Options(4)).status, pb::kProcessing_Copy);
      if (c.during) {
        ASSERT_TRUE(loop_->WaitUntil([&] { return peer_.service().calls() == calls + 1; }));
        ASSERT_NO_FATAL_FAILURE(write());
        peer_.service().ReleaseHeld();
      }
      ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
      loop_->Run([] { test::StepFullCacheCheck(); });
      ExpectReads({{4, c.at10}, {4, c.at10}});
      EXPECT_EQ(ReadBack(11 * 4096, 4096, 4), std::string(4096, 'b'));
      FlushIndex();
      loop_->Run([] { test::StepFullCacheCheck(); });
      ExpectReads({{4, c.at10}});
      EXPECT_EQ(ReadBack(11 * 4096, 4096, 4), std::string(4096, 'b'));
    }
  }
}

// The write cache failing to reach the slot database before the first batch
// ends the job failed with nothing stored; the index writes the layer again
// later, and the copy asked again then runs whole over the region's block.
TEST_F(RegionCopyCacheTest, AFailedFlushBeforeTheFirstBatchFailsTheJobAndARetryCopiesAll) {
  loop_->Run([&] { source_.reset(); });
  Start({}, 4);
  SetUpPull();
  WriteSource(10, 2, 'a');
  peer_.service().SetEntry(5, Blank(5, 9));
  // A flush just done keeps the next write's layer in memory for 2 s.
  test::Answered* w = Write(kTypeWrite, 30 * 4096, 4096, 4, 'z');
  ASSERT_TRUE(Wait(w));
  FlushIndex();
  w = Write(kTypeWrite, 10 * 4096, 4096, 4, 'n');
  ASSERT_TRUE(Wait(w));
  ASSERT_EQ(w->code, 0);
  const size_t stored_before = Stored().size();

  backend_->FailNext("WriteBlockIndex", {common::Error(-5)});
  test::LogCapture logs;
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kError_Copy));
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(Stored().size(), stored_before);
  EXPECT_EQ(CountOf(logs.Take(), "flush index before the copy's batches failed, error="), 1);
  const Reply told = Copy();
  EXPECT_EQ(told.code, 0);
  EXPECT_EQ(told.status, pb::kError_Copy);
  EXPECT_EQ(ByteAt(4), 'n');

  const Reply again = Copy();
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{kCopyVersion, 3}}));
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "in the write cache");
    if (flushed) FlushIndex();
    EXPECT_EQ(ReadBack(10 * 4096, 2 * 4096, kCopyVersion), std::string(4096, 'a') + std::string(4096, 'b'));
    EXPECT_EQ(ReadBack(30 * 4096, 4096, kCopyVersion), std::string(4096, 'z'));
    EXPECT_EQ(Stored().at({5, kCopyVersion}).blank().byte(), 0u);
  }
}

// A write below a version copied above the region (the region stays at its
// version) changes that LBA at the region's version only: a read at the
// copied version still answers the copied block, from the write cache or
// once flushed, through every cache type, whichever version was read first,
// also when the region then moves up to the copied version.
TEST_F(RegionCopyCacheTest, WriteBelowTheCopiedVersionLeavesTheCopiedBlock) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<int64_t> read_before;  // before the write, after the copy
    bool raise;                        // a write at the copied version elsewhere before the reads
    bool flush;                        // the writes reach the slot database before the reads
    std::vector<std::pair<int64_t, char>> reads;
  };
  const std::vector<Case> cases = {
      {"2q", "2q", {}, false, true, {{4, 'a'}, {1, 'n'}, {4, 'a'}}},
      {"2q: both read before", "2q", {1, 4}, false, true, {{1, 'n'}, {4, 'a'}, {1, 'n'}}},
      {"2q: region moves up", "2q", {1}, true, true, {{4, 'a'}, {1, 'n'}, {4, 'a'}}},
      {"2q: write not flushed", "2q", {4}, false, false, {{4, 'a'}, {1, 'n'}, {4, 'a'}}},
      {"2q: write not flushed, region moves up", "2q", {}, true, false, {{1, 'n'}, {4, 'a'}, {1, 'n'}}},
      {"full cache alone", "full_cache", {1}, false, true, {{4, 'a'}, {1, 'n'}, {4, 'a'}}},
      {"full cache alone: region moves up", "full_cache", {}, true, true, {{4, 'a'}, {1, 'n'}, {4, 'a'}}},
      {"lru", "lru", {1, 4}, false, true, {{4, 'a'}, {1, 'n'}, {4, 'a'}}},
      {"lru: region moves up", "lru", {1}, true, true, {{1, 'n'}, {4, 'a'}, {4, 'a'}}},
      {"lru: write not flushed", "lru", {}, false, false, {{4, 'a'}, {1, 'n'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartWithOwnBlock(c.type));

    WriteSource(10, 1, 'a');
    ASSERT_EQ(Copy(Options(4)).status, pb::kProcessing_Copy);
    ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
    loop_->Run([] { test::StepFullCacheCheck(); });
    for (int64_t v : c.read_before) ASSERT_EQ(ByteAt(v), v < 4 ? 'o' : 'a') << v;

    test::Answered* w = Write(kTypeWrite, 10 * 4096, 4096, 1, 'n');
    ASSERT_TRUE(Wait(w));
    ASSERT_EQ(w->code, 0);
    if (c.raise) {
      w = Write(kTypeWrite, 20 * 4096, 4096, 4, 'r');
      ASSERT_TRUE(Wait(w));
      ASSERT_EQ(w->code, 0);
    }
    if (c.flush) FlushIndex();
    ExpectReads(c.reads);
  }
}

// The console's index reads follow the read path's rule after a write
// below a copied version: at the copied version the cache read leaves the
// written LBA to the database and the database read answers the copied
// block; at the write's own version both answer the write.
TEST_F(RegionCopyCacheTest, ConsoleIndexReadsAfterAWriteBelowTheCopiedVersion) {
  struct Read {
    int64_t version;
    bool by_cache;
    int64_t want_version;  // 0: LBA 10 left unanswered
  };
  const std::vector<Read> reads = {{4, true, 0}, {4, false, 4}, {1, true, 1}, {1, false, 1}};
  for (const char* type : {"2q", "lru", "full_cache"}) {
    SCOPED_TRACE(type);
    ASSERT_NO_FATAL_FAILURE(StartWithOwnBlock(type));
    WriteSource(10, 1, 'a');
    ASSERT_EQ(Copy(Options(4)).status, pb::kProcessing_Copy);
    ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
    loop_->Run([] { test::StepFullCacheCheck(); });
    for (int64_t v : {int64_t{1}, int64_t{4}}) ASSERT_EQ(ByteAt(v), v < 4 ? 'o' : 'a') << v;
    test::Answered* w = Write(kTypeWrite, 10 * 4096, 4096, 1, 'n');
    ASSERT_TRUE(Wait(w));
    ASSERT_EQ(w->code, 0);

    for (const Read& r : reads) {
      SCOPED_TRACE(testing::Message() << "version " << r.version << (r.by_cache ? " by cache" : " by database"));
      object::VersionBlocks out;
      loop_->Run([&] {
        RegionIndex* index = region_->region_index();
        if (r.by_cache) {
          RegionIndex::CacheCounter counter;
          index->RangeDataIndexByCache(10, 1, r.version, &out, &counter);
          EXPECT_EQ(counter.cache_misses, r.want_version == 0 ? 1u : 0u);
          return;
        }
        RegionIndex::ReadFromDB read;
        if (index->RangeDataIndexBypassCache(10, 1, r.version, &out, &read) == 0) {
          ASSERT_TRUE(read);
          ASSERT_TRUE(read(&out).ok());
        }
      });
      if (r.want_version == 0) {
        EXPECT_EQ(out.count(10), 0u);
        continue;
      }
      ASSERT_EQ(out.count(10), 1u);
      EXPECT_EQ(out.at(10).first, r.want_version);
      ASSERT_TRUE(out.at(10).second.has_chunk());
      EXPECT_EQ(out.at(10).second.chunk().source() == slotdbpb::RegionBlock_Chunk_Source_COPY, r.want_version == 4);
    }
  }
}

// While a job runs (its pull held by the peer), the same pair reports it
// and another pair is refused without disturbing it.
TEST_F(RegionVersionCopyTest, RequestsWhileAJobRuns) {
  peer_.service().SetEntry(1, Blank(1));
  peer_.service().SetHold(true);
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(loop_->WaitUntil([&] { return peer_.service().calls() == 1; }));

  struct Row {
    const char* name;
    CopyVersionOptions options;
    int code;
    pb::CopyStatus status;
  };
  CopyVersionOptions same_pair_other_peer = Options();
  same_pair_other_peer.source_addr = common::ServerAddress("127.0.0.1:1");
  same_pair_other_peer.source_slot_sn = 99;
  const Row rows[] = {
      {"same pair", Options(), 0, pb::kProcessing_Copy},
      {"same pair named through another peer", same_pair_other_peer, 0, pb::kProcessing_Copy},
      {"other version", Options(kCopyVersion + 1), -13187, pb::kError_Copy},
      {"other source region", Options(kCopyVersion, kSourceRegion + 1), -13187, pb::kError_Copy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply r = Copy(row.options);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(Status(), pb::kProcessing_Copy);
  }
  EXPECT_EQ(peer_.service().calls(), 1);  // nothing else was started

  peer_.service().ReleaseHeld();
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{kCopyVersion, 1}}));
}

// A block the job cannot copy ends it with kError_Copy; the entries
// collected before it are not written. The same request then reads the
// failure, and the one after it starts again from a new pull.
TEST_F(RegionVersionCopyTest, BlockThatCannotBeCopiedFailsTheJob) {
  const std::string block(4096, 'k');
  struct Row {
    const char* name;
    std::function<pb::RegionIndex()> entry;
    const char* logged;
  };
  const Row rows[] = {
      {"missing source chunk", [] { return test::ChunkEntry(40, 0x0100000000000fffull, 0); },
       "read copy data callback falied"},
      {"corrupt block", [&] { return RawSource(40, 40, block, std::string(4096, 'j')); },
       "verify copy data failed, lba=40"},
      {"block of another LBA", [&] { return RawSource(40, 41, block, block); }, "verify copy data failed, lba=40"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start({});
    SetUpPull();
    peer_.service().SetEntry(39, Blank(39));
    peer_.service().SetEntry(40, row.entry());
    peer_.service().SetEntry(41, Blank(41));
    const size_t appends = fault_->append_count();
    test::LogCapture logs;
    ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
    ASSERT_TRUE(WaitStatus(pb::kError_Copy));
    EXPECT_TRUE(Batches().empty());
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(fault_->append_count(), appends);  // the bad block was not written
    EXPECT_EQ(CountOf(logs.Take(), row.logged), 1);

    // The same request is told the failure, then, sent once more,
    // restarts the job with a new pull.
    const int pulls = peer_.service().calls();
    const Reply told = Copy();
    EXPECT_EQ(told.code, 0);
    EXPECT_EQ(told.status, pb::kError_Copy);
    EXPECT_EQ(peer_.service().calls(), pulls);
    const Reply again = Copy();
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.status, pb::kProcessing_Copy);
    ASSERT_TRUE(WaitStatus(pb::kError_Copy));
    EXPECT_GT(peer_.service().calls(), pulls);
  }
}

TEST_F(RegionVersionCopyTest, FailedBatchWriteFailsTheJob) {
  peer_.service().SetEntry(1, Blank(1));
  backend_->FailNext("WriteRegionVersionBlocks", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  test::LogCapture logs;
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kError_Copy));
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(CountOf(logs.Take(), "write copy index black data failed, error="), 1);
}

// A source the cluster does not trust is never asked.
TEST_F(RegionVersionCopyTest, UntrustedSourceFailsWithoutACall) {
  CopyPullSettings pull;
  pull.stubs = &stubs_;
  pull.call.trust.cluster_network = "10.9.0.0/16";
  env_->SetCopyPull(pull);
  peer_.service().SetEntry(1, Blank(1));
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kError_Copy));
  EXPECT_EQ(peer_.service().calls(), 0);
  EXPECT_TRUE(Stored().empty());
}

// Close waits for the copied blocks whose writes are in flight; the job
// then stops, as the region is no longer ready, with its batch unwritten
// and the blocks past its window never read.
TEST_F(RegionVersionCopyTest, CloseWaitsForTheCopiedBlocksInFlight) {
  peer_.service().SetEntry(1, Blank(1));
  WriteSource(2, 3, 'p');
  loop_->Run([&] { RegionTestPeer::SetCopyWindow(region_.get(), 2, 2); });
  test::FaultChunk::AppendFault held;
  held.held = true;
  fault_->ScriptAppends({held});
  const size_t appends = fault_->append_count();

  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(loop_->WaitUntil([&] { return RegionTestPeer::InflightWrites(region_.get()) == 2; }));
  loop_->Run([] {});
  EXPECT_EQ(Inflight(), 2);  // the window is full

  bool closed = false;
  loop_->Run([&] { region_->Close([&closed](const common::Error&) { closed = true; }, false); });
  loop_->Run([] {});
  EXPECT_FALSE(closed);

  fault_->ReleaseHeld();
  ASSERT_TRUE(loop_->WaitUntil([&] { return closed; }));
  ASSERT_TRUE(WaitStatus(pb::kError_Copy));
  EXPECT_EQ(Inflight(), 0);
  // The held block landed; the one queued behind it may have been answered
  // "closed" by the closing log; the third was never read.
  const std::vector<uint32_t> landed = LandedLbas(appends);
  ASSERT_FALSE(landed.empty());
  EXPECT_EQ(landed.front(), 2u);
  EXPECT_EQ(std::count(landed.begin(), landed.end(), 4u), 0);
  EXPECT_TRUE(Batches().empty());
}

// A move freezes the slot's database under a running job: the blocks in
// flight land, and nothing after them is read or written into the log,
// where the database could index none of it.
TEST_F(RegionVersionCopyTest, ASlotFrozenUnderTheJobStopsItsWalk) {
  WriteSource(2, 20, 'p');
  loop_->Run([&] { RegionTestPeer::SetCopyWindow(region_.get(), 2, 2); });
  test::FaultChunk::AppendFault held;
  held.held = true;
  fault_->ScriptAppends({held});
  const size_t appends = fault_->append_count();
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(loop_->WaitUntil([&] { return RegionTestPeer::InflightWrites(region_.get()) == 2; }));

  test::LogCapture logs;
  backend_->SetTakesWrites(false);
  backend_->FailNext("WriteRegionVersionBlocks", {common::Error(error::kErrorSSSlotUnwritable)});
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitStatus(pb::kError_Copy));
  ASSERT_TRUE(loop_->WaitUntil([&] { return RegionTestPeer::InflightWrites(region_.get()) == 0; }));
  EXPECT_LE(LandedLbas(appends).size(), 2u);
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(CountOf(logs.Take(), "no longer takes writes"), 1);
}

// However many blocks wait, no more than the window's are in flight.
TEST_F(RegionVersionCopyTest, TheWindowBoundsTheBlocksInFlight) {
  WriteSource(0, 150, 'a');
  WriteSource(150, 150, 'a');
  test::FaultChunk::AppendFault held;
  held.held = true;
  fault_->ScriptAppends({held});
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(loop_->WaitUntil(
      [&] { return RegionTestPeer::InflightWrites(region_.get()) == static_cast<int>(kCopyWindowBlocks); }));
  for (int i = 0; i < 5; ++i) loop_->Run([] {});
  EXPECT_EQ(Inflight(), static_cast<int>(kCopyWindowBlocks));
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{kCopyVersion, 300}}));
  EXPECT_EQ(Inflight(), 0);
}

// Blocks read together and landing while others are in flight still make
// the batches the entries make one by one: adjacent blocks of a chunk that
// belong to LBAs apart, a run longer than one read, and a batch that fills
// up while blocks of the next run are in flight. Each LBA reads back its
// own block.
TEST_F(RegionVersionCopyTest, BlocksInFlightMakeTheBatchesOfTheirEntries) {
  // The source chunk holds 30, 10, 20 in that order: 10 and 20 are read
  // together, 30 on its own.
  WriteSource(30, 1, 'x');
  WriteSource(10, 1, 'y');
  WriteSource(20, 1, 'z');
  constexpr uint32_t kBlanks = 9995;
  for (uint32_t lba = 200; lba < 200 + kBlanks; ++lba) peer_.service().SetEntry(lba, Blank(lba));
  // 3 + 9995 entries leave room for 2 of these in the first batch.
  WriteSource(12000, 40, 'A');
  ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
  ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
  EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{kCopyVersion, 10000}, {kCopyVersion, 38}}));
  const auto stored = Stored();
  EXPECT_EQ(stored.size(), 10038u);
  for (uint32_t lba : {10u, 20u, 30u, 12000u, 12001u, 12002u, 12039u}) {
    ASSERT_EQ(stored.count({lba, kCopyVersion}), 1u) << lba;
    EXPECT_EQ(stored.at({lba, kCopyVersion}).chunk().source(), slotdbpb::RegionBlock_Chunk_Source_COPY) << lba;
  }
  loop_->Run([&] { region_->core()->version = kCopyVersion; });
  EXPECT_EQ(ReadBack(10 * 4096, 4096, kCopyVersion), std::string(4096, 'y'));
  EXPECT_EQ(ReadBack(20 * 4096, 4096, kCopyVersion), std::string(4096, 'z'));
  EXPECT_EQ(ReadBack(30 * 4096, 4096, kCopyVersion), std::string(4096, 'x'));
  std::string run;
  for (int i = 0; i < 40; ++i) run += std::string(4096, static_cast<char>('A' + i));
  EXPECT_EQ(ReadBack(int64_t{12000} * 4096, 40 * 4096, kCopyVersion), run);
  EXPECT_EQ(Inflight(), 0);
}

// One block that cannot be copied while others are in flight fails the job
// once: nothing after it is read or written, nothing of the job is indexed,
// and the blocks landing after the failure touch neither the failed job nor
// the restart that follows it.
TEST_F(RegionVersionCopyTest, OneBlockFailingAmongOthersInFlightFailsTheJobOnce) {
  struct Row {
    const char* name;
    bool missing_chunk;  // else every log write fails
    const char* logged;
    std::vector<uint32_t> landed;
  };
  const Row rows[] = {
      {"source chunk missing", true, "read copy data callback falied", {1, 2, 3}},
      {"log writes fail", false, "write copy data falied", {}},
  };
  const char* failures[] = {"read copy data callback falied", "write copy data falied", "verify copy data failed",
                            "no longer ready"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    loop_->Run([&] { source_.reset(); });
    Start({{"qn_wal_io_timeout_ms", "100"}});
    SetUpPull();
    WriteSource(1, 3, 'a');
    WriteSource(7, 2, 'g');
    if (row.missing_chunk) {
      peer_.service().SetEntry(5, test::ChunkEntry(5, 0x0100000000000fffull, 0));
    } else {
      WriteSource(5, 1, 'e');
    }
    const size_t appends = fault_->append_count();
    if (!row.missing_chunk) fault_->FailAllAppends(-error::kErrorChunkClientConnectFail);
    {
      test::LogCapture logs;
      ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
      ASSERT_TRUE(WaitStatus(pb::kError_Copy));
      ASSERT_TRUE(loop_->WaitUntil([&] { return RegionTestPeer::InflightWrites(region_.get()) == 0; }));
      loop_->Run([] {});
      const std::string text = logs.Take();
      for (const char* failure : failures) {
        EXPECT_EQ(CountOf(text, failure), failure == std::string(row.logged) ? 1 : 0) << failure;
      }
    }
    EXPECT_EQ(Status(), pb::kError_Copy);
    EXPECT_TRUE(Batches().empty());
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(LandedLbas(appends), row.landed);

    // Told once; the next request, over a source that can be copied now,
    // copies every entry once.
    fault_->FailAllAppends(0);
    if (row.missing_chunk) WriteSource(5, 1, 'e');
    EXPECT_EQ(Copy().status, pb::kError_Copy);
    ASSERT_EQ(Copy().status, pb::kProcessing_Copy);
    ASSERT_TRUE(WaitStatus(pb::kFinish_Copy));
    EXPECT_EQ(Batches(), (std::vector<std::pair<int64_t, size_t>>{{kCopyVersion, 6}}));
    loop_->Run([&] { region_->core()->version = kCopyVersion; });
    EXPECT_EQ(ReadBack(4096, 8 * 4096, kCopyVersion),
              std::string(4096, 'a') + std::string(4096, 'b') + std::string(4096, 'c') + std::string(4096, 0) +
                  std::string(4096, 'e') + std::string(4096, 0) + std::string(4096, 'g') + std::string(4096, 'h'));
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
