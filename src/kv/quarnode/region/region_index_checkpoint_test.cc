/*
 * Checks how the region index answers for its checkpoint, last chunk and apply LSN, and how check
 * info is written after a flush. A fake backend plays the slot database and can hold writes or
 * fail a named call, while a worker loop runs the steps that touch the write-cache layers. Tests
 * set up stored and held checkpoints separately, often with different numbers, so that an answer
 * reveals which of the two it came from.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::WalWorkerLoop;

constexpr int64_t kCheckpointRegion = 12;

// The chunk comes first and the LSN second, the reverse of nothing in the type system: both are
// integers, so a swap would compile.
slotdbpb::CheckPoint Cp(uint64_t chunk, int64_t lsn) {
  slotdbpb::CheckPoint c;
  c.set_chunk_id(chunk);
  c.set_lsn(lsn);
  return c;
}

// One block at `lba`: a chunk block when `chunk` is not 0, else a repeated
// block (which names no chunk).
object::DataLocation Block(uint32_t lba, uint64_t chunk) {
  // Each call to a `mutable_` accessor marks that kind of block as present, so an empty repeated
  // block is still recognisable as one.
  object::DataLocation loc;
  loc.lba = lba;
  loc.length = 4096;
  loc.version = 1;
  if (chunk != 0) {
    loc.block.mutable_chunk()->set_chunk_id(chunk);
  } else {
    loc.block.mutable_repeated();
  }
  return loc;
}

// Owns the worker loop and the index under test. `backend_` is a plain pointer filled by MakeIndex
// and refers to the current index's backend, so it must be read again after each rebuild.
class RegionIndexCheckpointTest : public ::testing::Test {
 protected:
  RegionIndexCheckpointTest() {
    test::PublishConf({});
    loop_ = std::make_unique<WalWorkerLoop>();
    MakeIndex();
  }
  ~RegionIndexCheckpointTest() override {
    // Layers may have left writes held, so they are released before the index goes. The index is
    // then dropped on the loop, where its layer state is used, while `loop_` still exists.
    backend_->ReleaseWrites();
    loop_->Run([this] { index_.reset(); });
  }

  // Called from the constructor and again inside tests that need a fresh index. The old index is
  // let go first, because Make overwrites `backend_` and the old backend could then no longer be
  // released.
  void MakeIndex() {
    if (index_) {
      backend_->ReleaseWrites();
      loop_->Run([this] { index_.reset(); });
    }
    index_ = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kCheckpointRegion, &backend_),
                                           test::WithProcessThreads(region::RegionIndexOptions()));
    // Flush and check-info steps are scheduled under this key, so it has to match the loop's key
    // for them to run there.
    index_->set_io_worker(WalWorkerLoop::kWorkerKey);
  }

  // Layers, oldest first, of (chunk or 0, LSN) blocks; every layer but the
  // last is sealed and held unwritten, the last stays mutable.
  void Layers(const std::vector<std::vector<std::pair<uint64_t, int64_t>>>& layers) {
    // Held before the first flush: a completed write would pop the layer from the sealed list and
    // the test would lose it.
    backend_->HoldWrites();
    loop_->Run([&] {
      uint32_t lba = 0;
      for (size_t i = 0; i < layers.size(); ++i) {
        // `lba` runs on across layers, so no block replaces another and each layer keeps its own
        // chunk and LSN.
        for (const auto& [chunk, lsn] : layers[i]) index_->PutDataIndex(Block(lba++, chunk), lsn);
        // Flush seals the mutable layer before it looks at whether a write is under way, so a
        // second call still adds a layer while the first write is held. For {4,20}, {5,30}, {}
        // this gives two sealed layers and an empty mutable one.
        if (i + 1 < layers.size()) index_->Flush(__FILE__, __LINE__, [](common::Error) {});
      }
    });
  }

  // Turns the callback into a blocking call. The wait is outside Run because the flush and the
  // cache merge post further steps to the same loop, which must be free to run them; `p` stays
  // alive until the answer arrives.
  common::Error CheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version) {
    std::promise<common::Error> p;
    loop_->Run([&] { index_->WriteCheckInfo(checkpoint, version, [&p](const common::Error& e) { p.set_value(e); }); });
    return p.get_future().get();
  }

  // Reads the checkpoint held in memory, in contrast to StoredCheckPoint on the backend, and
  // expects one to be held.
  slotdbpb::CheckPoint Held() {
    slotdbpb::CheckPoint c;
    EXPECT_TRUE(index_->GetCheckPoint(&c));
    return c;
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<RegionIndex> index_;
};

TEST_F(RegionIndexCheckpointTest, NewRegionLoadsEmptyCheckpointWithoutTheDatabase) {
  backend_->SetStoredCheckPoint(Cp(9, 99));
  index_->CreateEmptyCheckPoint();
  // Starts from non-zero values so that the zeros below prove the load overwrote them.
  slotdbpb::CheckPoint c = Cp(1, 1);
  ASSERT_TRUE(index_->LoadCheckPoint(&c).ok());
  EXPECT_EQ(c.chunk_id(), 0u);
  EXPECT_EQ(c.lsn(), 0);
  EXPECT_EQ(backend_->CallCount("ReadCheckPoint"), 0);
}

// Both getters walk from the mutable layer to the newest sealed one and onward, but each skips
// layers by its own field. In "mutable without chunk" the LSN 50 comes from the mutable layer,
// whose chunk is 0, so chunk 4 comes from the sealed layer beneath.
TEST_F(RegionIndexCheckpointTest, ApplyLsnAndLastChunkFromNewestLayerThenCheckpoint) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<uint64_t, int64_t>>> layers;  // oldest first, the last mutable
    bool checkpoint_unreadable;
    int64_t want_lsn;
    uint64_t want_chunk;
  };
  const std::vector<Case> cases = {
      {"newest sealed layer", {{{4, 20}}, {{5, 30}}, {}}, false, 30, 5},
      {"mutable layer first", {{{4, 20}}, {{6, 40}}}, false, 40, 6},
      // A layer of repeated blocks names no chunk: the next older one does.
      {"mutable without chunk", {{{4, 20}}, {{0, 50}}}, false, 50, 4},
      {"no layer", {}, false, 12, 3},
      {"no layer, unreadable checkpoint", {}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeIndex();
    // Chunk 3 and LSN 12 are lower than those of the layers, so they appear in a result just when
    // no layer supplied one.
    backend_->SetStoredCheckPoint(Cp(3, 12));
    if (!c.layers.empty()) Layers(c.layers);
    if (c.checkpoint_unreadable) {
      backend_->FailNext("ReadCheckPoint", {common::Error(error::kErrorSSSlotAlreadyClosed)});
    }
    loop_->Run([&] { EXPECT_EQ(index_->GetApplyLsn(), c.want_lsn); });
    if (c.checkpoint_unreadable) {
      // Armed again because the LSN query used up the first failure. GetApplyLsn turns the failed
      // read into 0, whereas GetLastChunk returns the error and leaves `chunk` unset.
      backend_->FailNext("ReadCheckPoint", {common::Error(error::kErrorSSSlotAlreadyClosed)});
    }
    uint64_t chunk = 0;
    loop_->Run([&] { EXPECT_EQ(index_->GetLastChunk(&chunk).ok(), !c.checkpoint_unreadable); });
    EXPECT_EQ(chunk, c.want_chunk);
  }
}

TEST_F(RegionIndexCheckpointTest, LastChunkMovesTheStoredAndHeldCheckpoint) {
  index_->SetCheckPoint(Cp(3, 100));
  // Changes the chunk from 3 to 7 and carries LSN 100 over, both in the database and in memory.
  ASSERT_TRUE(index_->WriteLastChunk(7).ok());
  EXPECT_EQ(backend_->StoredCheckPoint().chunk_id(), 7u);
  EXPECT_EQ(backend_->StoredCheckPoint().lsn(), 100);
  EXPECT_EQ(Held().chunk_id(), 7u);
  EXPECT_EQ(Held().lsn(), 100);

  // Nothing held yet: the stored checkpoint is read, moved and then held.
  MakeIndex();
  backend_->SetStoredCheckPoint(Cp(2, 40));
  ASSERT_TRUE(index_->WriteLastChunk(8).ok());
  EXPECT_EQ(Held().chunk_id(), 8u);
  EXPECT_EQ(Held().lsn(), 40);

  // A failed write leaves the held checkpoint as it was.
  backend_->FailNext("WriteCheckPoint", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  EXPECT_EQ(index_->WriteLastChunk(9).Code(), -13122);
  EXPECT_EQ(Held().chunk_id(), 8u);
}

TEST_F(RegionIndexCheckpointTest, CheckInfoStoresBothAndMergesTheHigherIntoTheCache) {
  // The arguments are version 9, chunk 5 and LSN 100. The next call gives the database LSN 50 and
  // version 12: it stores both as given, while memory keeps LSN 100 and raises the version.
  index_->StoreCheckPoint(9, 5, 100);
  ASSERT_TRUE(CheckInfo(Cp(2, 50), 12).ok());
  EXPECT_EQ(backend_->StoredCheckPoint().chunk_id(), 2u);
  EXPECT_EQ(backend_->StoredCheckPoint().lsn(), 50);
  EXPECT_EQ(backend_->StoredVersion(), 12);
  // The held checkpoint keeps its higher LSN; the version rises.
  EXPECT_EQ(Held().chunk_id(), 5u);
  EXPECT_EQ(Held().lsn(), 100);
  int64_t version = 0;
  ASSERT_TRUE(index_->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 12);

  // The opposite mix: LSN 200 is higher and version 3 is lower. Position and version are therefore
  // merged independently of each other.
  ASSERT_TRUE(CheckInfo(Cp(6, 200), 3).ok());
  EXPECT_EQ(Held().chunk_id(), 6u);
  EXPECT_EQ(Held().lsn(), 200);
  ASSERT_TRUE(index_->LoadCheckPointVersion(&version).ok());
  EXPECT_EQ(version, 12);  // never lowered

  // The merge is posted after a successful write, so LSN 300 does not reach the held checkpoint.
  backend_->FailNext("WriteCheckInfo", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  EXPECT_EQ(CheckInfo(Cp(7, 300), 20).Code(), -13122);
  EXPECT_EQ(Held().lsn(), 200);
}

TEST_F(RegionIndexCheckpointTest, CheckInfoAfterAFailedFlushWritesNothing) {
  // Gives the flush a layer to write; with nothing cached it would succeed at once and the failure
  // below would not be met.
  loop_->Run([&] { index_->PutDataIndex(Block(1, 4), 60); });
  // This error also makes the index stop flushing, so no timed retry is armed while the test
  // finishes.
  backend_->FailNext("WriteBlockIndex", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  EXPECT_EQ(CheckInfo(Cp(4, 60), 5).Code(), -13122);
  EXPECT_EQ(backend_->CallCount("WriteCheckInfo"), 0);
  EXPECT_EQ(backend_->StoredVersion(), 0);
}

// The held chunk 3 and stored chunk 8 differ to show that the checkpoint chunk is read from the
// database, not from memory.
TEST_F(RegionIndexCheckpointTest, ChunkListReadsTheStoredCheckpointOnlyWhenAsked) {
  index_->SetCheckPoint(Cp(3, 1));  // held, but not what is asked for
  backend_->SetStoredCheckPoint(Cp(8, 1));
  std::vector<uint64_t> chunks;
  ASSERT_TRUE(index_->ReadChunkList(&chunks, nullptr).ok());
  // The whole call list is compared, which proves that a null pointer skips the checkpoint read.
  EXPECT_EQ(backend_->Calls(), std::vector<std::string>{"ReadChunkList"});
  uint64_t checkpoint_chunk = 0;
  ASSERT_TRUE(index_->ReadChunkList(&chunks, &checkpoint_chunk).ok());
  EXPECT_EQ(checkpoint_chunk, 8u);
  backend_->FailNext("ReadChunkList", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  EXPECT_EQ(index_->ReadChunkList(&chunks, &checkpoint_chunk).Code(), -13122);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
