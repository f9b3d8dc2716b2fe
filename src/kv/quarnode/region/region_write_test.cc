#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "kv/quarnode/region/consistent_lsn.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/region_data_fixture.h"
#include "kv/quarnode/testing/region_peer.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::Answered;
using test::RegionTestPeer;

constexpr int64_t kSmallRegion = 16384;

// Releases a held operation of the fake backend at the latest when it goes.
struct ReleaseOnExit {
  test::FakeIndexBackend* backend;
  const char* op;
  void Now() const { backend->Release(op); }
  ~ReleaseOnExit() { Now(); }
};

class RegionWriteAdmissionTest : public test::RegionDataTest {
 protected:
  void SetUp() override { Start({}, 100, kSmallRegion); }

  void SetState(int s) {
    loop_->Run([&] { region_->core()->state.store(s); });
  }
  int64_t Version() {
    int64_t v = 0;
    loop_->Run([&] { v = region_->get_version(); });
    return v;
  }
  size_t Parked() {
    size_t n = 0;
    loop_->Run([&] { n = RegionTestPeer::Parked(region_.get()); });
    return n;
  }
};

TEST_F(RegionWriteAdmissionTest, RequestChecksInOrder) {
  struct Case {
    const char* name;
    int32_t type;
    int64_t offset, length, version;
    int state;
    int code;
    int64_t answered_version;  // the version the answer carries
    bool stored;               // the data object took it
  };
  constexpr int kReady = Region::kStateReady;
  const Case cases[] = {
      {"sector aligned write", kTypeWrite, 512, 512, 100, kReady, 0, 100, true},
      {"write at an unaligned offset", kTypeWrite, 100, 412, 100, kReady, -13160, 100, false},
      {"write with an unaligned end", kTypeWrite, 512, 700, 100, kReady, -13161, 100, false},
      {"write ending at the region end", kTypeWrite, 12288, 4096, 100, kReady, 0, 100, true},
      // The end is checked for alignment before the range.
      {"write one byte past the end", kTypeWrite, 12288, 4097, 100, kReady, -13161, 100, false},
      {"discard one byte past the end", kTypeDiscard, 12288, 4097, 100, kReady, -13159, 100, false},
      {"discard of a huge length", kTypeDiscard, 4096, std::numeric_limits<int64_t>::max() - 10, 100, kReady, -13159,
       100, false},
      {"offset at the region end", kTypeDiscard, kSmallRegion, 4096, 100, kReady, -13158, 100, false},
      {"discard of no whole block", kTypeDiscard, 100, 4096, 100, kReady, 0, 100, false},
      {"negative version", kTypeWrite, 0, 4096, -1, kReady, -13000, -1, false},
      {"negative offset", kTypeDiscard, -4096, 4096, 100, kReady, -13000, 100, false},
      {"zero length", kTypeDiscard, 0, 0, 100, kReady, -13162, 100, false},
      {"older version carries the current one", kTypeWrite, 0, 4096, 50, kReady, -13168, 100, false},
      {"partially loaded region", kTypeWrite, 0, 4096, 100, Region::kStatePartial, -13155, 100, false},
      {"region being deleted", kTypeWrite, 0, 4096, 100, Region::kStateDeleting, -13155, 100, false},
      {"closed region", kTypeDiscard, 0, 4096, 100, Region::kStateClosed, -13156, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(c.state);
    Answered* a = Write(c.type, c.offset, c.length, c.version);
    if (!c.stored) {
      // Refused (or empty) requests are answered inside the call.
      EXPECT_EQ(1, a->calls);
    }
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(c.code, a->code);
    EXPECT_EQ(c.answered_version, a->version);
    EXPECT_EQ(c.stored, a->written.length > 0);
    EXPECT_EQ(0, Inflight());
  }
}

TEST_F(RegionWriteAdmissionTest, SpanPastFourGiBRefused) {
  Start({}, 100, int64_t{8} << 30);
  const int64_t max_span = (int64_t{1} << 32) - 4096;
  Answered* fits = Write(kTypeDiscard, 0, max_span, 100);
  Answered* past = Write(kTypeDiscard, 0, max_span + 512, 100);
  ASSERT_TRUE(Wait(fits));
  EXPECT_EQ(0, fits->code);
  EXPECT_EQ(static_cast<uint32_t>(max_span), fits->written.length);
  EXPECT_EQ(-13000, past->code);
}

TEST_F(RegionWriteAdmissionTest, StallChunkLimitAndRateLimit) {
  Start({{"qn_slot_write_cache_layers", "1"}, {"ss_region_chunk_limit", "3"}}, 100, kSmallRegion);
  // Chunk limit (three chunks over the three lists, counted before the
  // write): writes only; nothing counted in flight or for GC.
  backend_->SetChunkLists({7}, {8}, {9});
  std::promise<int> counted;
  loop_->Run(
      [&] { region_->StartQueryChunkAmount([&](int code, const RegionChunkAmount&) { counted.set_value(code); }); });
  ASSERT_EQ(0, counted.get_future().get());
  Answered* limited = Write(kTypeWrite, 0, 4096, 100);
  EXPECT_EQ(13133, limited->code);
  // A refused write wrote nothing, and leaves the version as it was: its
  // raise could never outlive a restart.
  EXPECT_EQ(13133, Write(kTypeWrite, 0, 4096, 101)->code);
  EXPECT_EQ(100, Version());
  loop_->Run([&] { EXPECT_TRUE(region_->normal_gc()->inflight().empty()); });
  EXPECT_EQ(0, Inflight());
  Answered* discard = Write(kTypeDiscard, 0, 4096, 100);
  ASSERT_TRUE(Wait(discard));
  EXPECT_EQ(0, discard->code);
  // The first write done on an idle region starts flushing its index, and
  // that flush goes on through every layer sealed meanwhile: let it end
  // before sealing the layers below.
  ASSERT_TRUE(loop_->WaitUntil([&] {
    const RegionIndex* index = region_->region_index();
    return !index->flushing() && index->immutable_layers().empty();
  }));

  // Two sealed write-cache layers pass a limit of one: writes and discards
  // stall.
  loop_->Run([&] {
    region_->ResetChunkAmount();
    RegionIndex* index = region_->region_index();
    for (uint32_t lba : {1u, 2u}) {
      object::DataLocation l;
      l.lba = lba;
      l.length = 4096;
      l.version = 100;
      l.block.mutable_chunk()->set_chunk_id(0x0100000000000001);
      index->PutDataIndex(l, lba);
      index->SealMutableForTest();
    }
  });
  EXPECT_EQ(-13130, Write(kTypeWrite, 0, 4096, 100)->code);
  EXPECT_EQ(-13130, Write(kTypeDiscard, 0, 4096, 100)->code);
  EXPECT_EQ(-13130, Write(kTypeWrite, 0, 4096, 102)->code);
  EXPECT_EQ(-13130, Write(kTypeDiscard, 0, 4096, 103)->code);
  EXPECT_EQ(100, Version());
  // A discard of no whole block stores nothing either.
  EXPECT_EQ(0, Write(kTypeDiscard, 100, 512, 104)->code);
  EXPECT_EQ(100, Version());
  EXPECT_EQ(0, Inflight());
}

TEST_F(RegionWriteAdmissionTest, VersionStepWithinTheReasonableIncrease) {
  Answered* next = Write(kTypeWrite, 0, 4096, 10100);
  ASSERT_TRUE(Wait(next));
  EXPECT_EQ(0, next->code);
  EXPECT_EQ(10100, Version());
  EXPECT_TRUE(env_->Queried().empty());
}

// A rollback job writes every block again at its new version: a write taken
// at that version before the job ends would be overwritten by it, one above
// it would sit on a half-written image.
TEST_F(RegionWriteAdmissionTest, RollbackInProgressRefusesWritesAtAndAboveItsNewVersion) {
  object::VersionBlocks blocks;
  slotdbpb::RegionBlock chunk;
  chunk.mutable_chunk()->set_chunk_id(41);
  blocks.emplace(0, std::make_pair(int64_t{50}, chunk));
  backend_->SetRollbackBlocks(blocks);
  backend_->Hold("WriteRegionRollbackVersionData");
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  // Worker.
  auto rollback = [&] { return region_->RollbackVersion(50, 200, &status); };
  common::Error started;
  loop_->Run([&] { started = rollback(); });
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(slotserverpb::kProcessing_Rollback, status);
  ASSERT_TRUE(loop_->WaitUntil([&] { return backend_->CallCount("WriteRegionRollbackVersionData") == 1; }));

  struct Case {
    const char* name;
    int32_t type;
    int64_t version;
    int code;
    int64_t answered_version;
  };
  const Case cases[] = {
      {"write at the new version", kTypeWrite, 200, -13186, 200},
      {"discard at the new version", kTypeDiscard, 200, -13186, 200},
      {"write at the old version", kTypeWrite, 100, -13168, 200},
      {"write above the new version", kTypeWrite, 201, -13186, 201},
      {"discard above the new version", kTypeDiscard, 201, -13186, 201},
      // Refused at once, without asking the master.
      {"write far above the new version", kTypeWrite, 200 + 1000000, -13186, 200 + 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answered* a = Write(c.type, 0, 4096, c.version);
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(c.code, a->code);
    EXPECT_EQ(c.answered_version, a->version);
    EXPECT_EQ(c.code == 0, a->written.length > 0);
  }
  EXPECT_TRUE(env_->Queried().empty());
  EXPECT_EQ(200, region_->get_version());

  // Once the job ended, the current version takes writes again.
  backend_->Release("WriteRegionRollbackVersionData");
  ASSERT_TRUE(loop_->WaitUntil([&] {
    const RollbackVersionMeta& meta = region_->region_index()->rollback_meta();
    return !meta.processing && meta.status == slotserverpb::kFinish_Rollback;
  }));
  Answered* after = Write(kTypeWrite, 4096, 4096, 201);
  ASSERT_TRUE(Wait(after));
  EXPECT_EQ(0, after->code);
}

// Until a rollback's record is stored a restart would not know of it: the
// region stays at its version, shown as before, and refuses every write
// until the raise.
TEST_F(RegionWriteAdmissionTest, AStartingRollbackRefusesWritesUntilItsRecordIsStored) {
  backend_->Hold("WriteRollbackInfo");
  const ReleaseOnExit release{backend_, "WriteRollbackInfo"};
  slotserverpb::RollbackStatus status = slotserverpb::kInit_Rollback;
  common::Error started;
  loop_->Run([&] { started = region_->RollbackVersion(50, 200, &status); });
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(slotserverpb::kProcessing_Rollback, status);
  ASSERT_TRUE(loop_->WaitUntil([&] { return backend_->CallCount("WriteRollbackInfo") == 1; }));
  EXPECT_EQ(100, Version());
  EXPECT_EQ(-13186, Write(kTypeWrite, 0, 4096, 100)->code);
  EXPECT_EQ(-13186, Write(kTypeDiscard, 0, 4096, 150)->code);
  EXPECT_EQ(-13168, Write(kTypeWrite, 0, 4096, 99)->code);
  EXPECT_EQ(100, Version());
  release.Now();
  ASSERT_TRUE(loop_->WaitUntil([&] { return region_->get_version() == 200; }));
  Answered* older = Write(kTypeWrite, 0, 4096, 100);
  ASSERT_TRUE(Wait(older));
  EXPECT_EQ(-13168, older->code);
  EXPECT_EQ(200, older->version);
}

// A recovery flushes the write cache, then rewrites the stored index back
// to its version: a write or discard taken before it answered would land
// after the flush and outlive it (or meet its rewrite), so each is refused,
// at any version and without asking the master.
TEST_F(RegionWriteAdmissionTest, RecoveryInProgressRefusesWritesAndDiscards) {
  backend_->SetRecoveryResult(1, 50);
  backend_->Hold("RecoveryVersion");
  // Also when a check fails: a held rewrite would hold up the end of the run.
  const ReleaseOnExit release{backend_, "RecoveryVersion"};
  std::atomic<int> recovered{1};
  loop_->Run([&] { region_->RecoveryVersion(50, [&recovered](int code, int64_t, int64_t) { recovered = code; }); });
  ASSERT_TRUE(loop_->WaitUntil([&] { return backend_->CallCount("RecoveryVersion") == 1; }));

  struct Case {
    const char* name;
    int32_t type;
    int64_t version;
  };
  const Case cases[] = {
      {"write at the current version", kTypeWrite, 100},
      {"discard at the current version", kTypeDiscard, 100},
      {"write above the current version", kTypeWrite, 101},
      {"write far above the current version", kTypeWrite, 100 + 1000000},
      {"write at an older version", kTypeWrite, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answered* a = Write(c.type, 0, 4096, c.version);
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(-13182, a->code);
    EXPECT_EQ(c.version, a->version);
    EXPECT_EQ(0u, a->written.length);
  }
  EXPECT_TRUE(env_->Queried().empty());
  EXPECT_EQ(100, Version());

  // Once it answered, the recovered version takes writes again.
  release.Now();
  ASSERT_TRUE(loop_->WaitUntil([&] { return recovered == 0; }));
  EXPECT_EQ(50, Version());
  Answered* after = Write(kTypeWrite, 4096, 4096, 50);
  ASSERT_TRUE(Wait(after));
  EXPECT_EQ(0, after->code);
}

// A move froze the slot's database: a write or discard taken now would be
// acknowledged from the log while its index could never be stored here, so
// it is refused at once with the code that sends a client to the new owner.
TEST_F(RegionWriteAdmissionTest, AFrozenSlotRefusesWritesAndDiscardsAtOnce) {
  backend_->SetTakesWrites(false);
  for (int32_t type : {kTypeWrite, kTypeDiscard}) {
    SCOPED_TRACE(type);
    Answered* a = Write(type, 4096, 4096, 100);
    EXPECT_EQ(1, a->calls) << "answered inside the call";
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(-13124, a->code);
    EXPECT_EQ(0u, a->written.length);
    EXPECT_EQ(0, Inflight());
  }
  EXPECT_TRUE(env_->Queried().empty());
  backend_->SetTakesWrites(true);
  Answered* after = Write(kTypeWrite, 4096, 4096, 100);
  ASSERT_TRUE(Wait(after));
  EXPECT_EQ(0, after->code);
  EXPECT_EQ(4096u, after->written.length);
}

TEST_F(RegionWriteAdmissionTest, MasterReplyRetestsParkedWritesInArrivalOrder) {
  Answered* first = Write(kTypeWrite, 0, 4096, 10101);
  Answered* second = Write(kTypeWrite, 4096, 4096, 10150);
  Answered* third = Write(kTypeWrite, 8192, 4096, 10300);
  EXPECT_EQ(0, first->calls + second->calls + third->calls);
  ASSERT_TRUE(env_->WaitQueried(1));
  EXPECT_EQ(std::vector<int64_t>{kRegion}, env_->Queried());
  EXPECT_EQ(3u, Parked());
  // The query deadline: the connect and request time-outs of the master
  // calls.
  EXPECT_EQ(std::vector<int64_t>{3100 + 5000}, env_->Delays());

  ASSERT_TRUE(env_->Answer(common::Error(), 10200));
  ASSERT_TRUE(Wait(third));
  EXPECT_EQ(-13168, first->code);
  EXPECT_EQ(10200, first->version);
  EXPECT_EQ(-13168, second->code);
  EXPECT_EQ(0, third->code);
  EXPECT_LT(first->order, second->order);
  EXPECT_LT(second->order, third->order);
  EXPECT_EQ(10300, Version());
  EXPECT_EQ(0u, Parked());

  // The deadline of the answered query finds nothing parked.
  ASSERT_TRUE(env_->Fire());
  EXPECT_EQ(3, answered_);
}

TEST_F(RegionWriteAdmissionTest, FailedOrLateQueryAnswersTooFarAhead) {
  struct Case {
    const char* name;
    bool fail;  // else the deadline passes first
  };
  for (const Case& c : {Case{"failed query", true}, Case{"deadline before the reply", false}}) {
    SCOPED_TRACE(c.name);
    env_->AdvanceUs(1000);
    Answered* a = Write(kTypeWrite, 0, 4096, 20000);
    ASSERT_EQ(1u, Parked());
    if (c.fail) {
      ASSERT_TRUE(env_->Answer(common::Error(error::kErrorKvNotInitialized), 0));
    } else {
      while (env_->Fire()) {
      }
    }
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(-13169, a->code);
    EXPECT_EQ(100, Version());
    if (!c.fail) {
      // The late reply finds no parked write and starts nothing.
      const int before = answered_;
      ASSERT_TRUE(env_->Answer(common::Error(), 100));
      loop_->Run([] {});
      EXPECT_EQ(before, answered_);
    }
    while (env_->Fire()) {
    }
  }
}

TEST_F(RegionWriteAdmissionTest, AtMostOneQueryPerMillisecond) {
  Answered* parked = Write(kTypeWrite, 0, 4096, 20000);
  ASSERT_TRUE(env_->Answer(common::Error(), 100));
  ASSERT_TRUE(Wait(parked));
  EXPECT_EQ(-13169, parked->code);

  env_->AdvanceUs(500);
  Answered* soon = Write(kTypeWrite, 0, 4096, 20000);
  EXPECT_EQ(-13169, soon->code);  // at once, no query

  env_->AdvanceUs(500);
  Answered* later = Write(kTypeWrite, 0, 4096, 20000);
  EXPECT_EQ(0, later->calls);
  ASSERT_TRUE(env_->WaitQueried(2));
  EXPECT_EQ(2u, env_->Queried().size());
  ASSERT_TRUE(env_->Answer(common::Error(), 20000));
  ASSERT_TRUE(Wait(later));
  EXPECT_EQ(0, later->code);
}

TEST_F(RegionWriteAdmissionTest, CloseOrDeletionWhileQueryIsInFlight) {
  struct Case {
    const char* name;
    bool close;
    int code;
  };
  for (const Case& c : {Case{"close", true, -13156}, Case{"marked deleted", false, -13155}}) {
    SCOPED_TRACE(c.name);
    Start({}, 100, kSmallRegion);
    Answered* a = Write(kTypeWrite, 0, 4096, 20000);
    loop_->Run([&] {
      if (c.close) {
        region_->Close([](const common::Error&) {}, false);
      } else {
        (void)region_->MarkDeleted();
      }
    });
    if (!c.close) {
      EXPECT_EQ(0, a->calls);  // answered by the reply
    }
    ASSERT_TRUE(env_->Answer(common::Error(), 20000));
    ASSERT_TRUE(Wait(a));
    EXPECT_EQ(c.code, a->code);
    EXPECT_EQ(1, a->calls);
    EXPECT_EQ(0, Inflight());
  }
}

class RegionWriteExecTest : public test::RegionDataTest {
 protected:
  // A fresh write's request as admission leaves it, for completions driven
  // by the test: counted in flight, with its version registered for GC.
  WriteIO* Admitted(Answered* a, uint32_t lba) {
    auto* io = new test::RecordingWriteIO(a, &answered_, true);
    Prepare(io, kTypeWrite, int64_t{lba} * 4096, 4096, 1, 'x');
    io->written_.lba = lba;
    io->written_.length = 4096;
    io->written_.version = 1;
    io->written_.block.mutable_chunk()->set_chunk_id(0x0100000000000001);
    io->written_.block.mutable_chunk()->set_chunk_lba(lba);
    RegionTestPeer::StartWrite(region_.get());
    region_->normal_gc()->IncreaseInflightIO(1);
    return io;
  }
  int64_t MaxLsn() {
    const auto& layer = region_->region_index()->mutable_layer();
    return layer ? layer->max_lsn : -1;
  }
};

TEST_F(RegionWriteExecTest, OutOfOrderCompletionsAreIndexedAtTheApplyLsn) {
  test::LogCapture capture;
  std::vector<Answered*> a;
  for (int i = 0; i < 5; ++i) a.push_back(&answers_.emplace_back());
  loop_->Run([&] {
    // One more write stays in flight: the busy region keeps its write-cache
    // layer, whose highest LSN shows the LSNs the entries were put with.
    RegionTestPeer::StartWrite(region_.get());
    // A new region: LSN 2 completes first and becomes the apply LSN.
    RegionTestPeer::HandleWriteDone(region_.get(), Admitted(a[0], 10), 0, 2, 1001);
    EXPECT_EQ(2, region_->get_current_lsn());
    EXPECT_EQ(2, MaxLsn());
    // LSN 1 is below it: logged, still indexed.
    RegionTestPeer::HandleWriteDone(region_.get(), Admitted(a[1], 11), 0, 1, 1002);
    EXPECT_EQ(2, region_->get_current_lsn());
    object::VersionBlocks found;
    region_->region_index()->QueryIndex(10, 1, 2, &found);
    EXPECT_EQ(2u, found.size());
    // 4 completes before 3: indexed at 2, then 3 moves the apply LSN over
    // both. A failed write completes its LSN too.
    RegionTestPeer::HandleWriteDone(region_.get(), Admitted(a[2], 12), 0, 4, 1003);
    EXPECT_EQ(2, region_->get_current_lsn());
    RegionTestPeer::HandleWriteDone(region_.get(), Admitted(a[3], 13), -12000, 3, 1004);
    EXPECT_EQ(4, region_->get_current_lsn());
    RegionTestPeer::HandleWriteDone(region_.get(), Admitted(a[4], 14), 0, 5, 1005);
    EXPECT_EQ(5, MaxLsn());
    // Nothing is answered inside the completion.
    EXPECT_EQ(0, answered_);
  });
  ASSERT_TRUE(Wait(a[4]));
  EXPECT_EQ(0, a[0]->code);
  EXPECT_EQ(-12000, a[3]->code);
  EXPECT_EQ(1, Inflight());
  loop_->Run([&] { RegionTestPeer::EndWrite(region_.get()); });
  loop_->Run([&] { EXPECT_EQ(0, region_->normal_gc()->inflight().begin()->second.inflight_io_count); });
  EXPECT_NE(std::string::npos, capture.Take().find("lsn=1 completed at or below the apply lsn=2"));
}

// A write admitted before a recovery and completed after it started: its
// entry reaches the slot database before the recovery's rewrite reads it,
// and none is left in the write cache to outlive the recovery.
TEST_F(RegionWriteExecTest, AWriteInFlightWhenARecoveryStartsIsStoredBeforeItsScan) {
  backend_->SetRecoveryResult(1, 1);
  backend_->Hold("RecoveryVersion");
  // Also when a check fails: a held rewrite would hold up the end of the run.
  const ReleaseOnExit release{backend_, "RecoveryVersion"};
  Answered* a = &answers_.emplace_back();
  std::atomic<int> recovered{1};
  loop_->Run([&] {
    region_->region_index()->SetLastFlushTimeForTest(std::numeric_limits<uint64_t>::max());
    WriteIO* io = Admitted(a, 10);
    region_->RecoveryVersion(1, [&recovered](int code, int64_t, int64_t) { recovered = code; });
    RegionTestPeer::HandleWriteDone(region_.get(), io, 0, 1, 1001);
  });
  ASSERT_TRUE(loop_->WaitUntil([&] { return backend_->CallCount("RecoveryVersion") == 1; }));
  EXPECT_EQ(1u, backend_->Stored().count(BlockKey{10, 1}));
  loop_->Run([&] {
    const RegionIndex* index = region_->region_index();
    EXPECT_TRUE(!index->mutable_layer() || index->mutable_layer()->blocks.empty());
    EXPECT_TRUE(index->immutable_layers().empty());
  });
  release.Now();
  ASSERT_TRUE(loop_->WaitUntil([&] { return recovered == 0; }));
  ASSERT_TRUE(Wait(a));
  EXPECT_EQ(0, a->code);
}

// A recovery waits for the writes in flight before its flush; a region
// dropped meanwhile gets no completion of them (they hold it weakly), so the
// drop answers the recovery, once, and nothing of it runs.
TEST_F(RegionWriteExecTest, ARecoveryWaitingForWritesInFlightIsAnsweredWhenTheRegionIsDropped) {
  Answered* a = &answers_.emplace_back();
  std::atomic<int> calls{0};
  std::atomic<int> code{1};
  WriteIO* io = nullptr;
  loop_->Run([&] {
    io = Admitted(a, 10);
    region_->RecoveryVersion(1, [&calls, &code](int c, int64_t, int64_t) {
      code = c;
      ++calls;
    });
  });
  EXPECT_EQ(0, calls);
  EXPECT_EQ(0, backend_->CallCount("RecoveryVersion"));
  loop_->Run([&] { region_.reset(); });
  EXPECT_EQ(1, calls);
  EXPECT_EQ(-13156, code);
  // The write's own answer is the object's, which the test stands for.
  io->Commit(-13156);
  EXPECT_EQ(1, a->calls);
}

TEST_F(RegionWriteExecTest, OverlappingUnalignedWritesRunOneAfterAnother) {
  // Three writes into one block: each reads its padding only after the
  // previous one was stored and indexed, so none is lost.
  Answered* w1 = Write(kTypeWrite, 0, 1024, 1, 'a');
  Answered* w2 = Write(kTypeWrite, 1024, 1024, 1, 'b');
  Answered* w3 = Write(kTypeWrite, 512, 1024, 1, 'c');
  ASSERT_TRUE(Wait(w3));
  EXPECT_EQ(0, w1->code);
  EXPECT_EQ(0, w2->code);
  EXPECT_EQ(0, w3->code);
  EXPECT_EQ(1, w1->order);
  EXPECT_EQ(2, w2->order);
  EXPECT_EQ(3, w3->order);
  const std::string want =
      std::string(512, 'a') + std::string(1024, 'c') + std::string(512, 'b') + std::string(2048, 0);
  EXPECT_EQ(want, ReadBack(0, 4096));
}

TEST_F(RegionWriteExecTest, DiscardStoresOnlyWholeBlocks) {
  Answered* w = Write(kTypeWrite, 4096, 8192, 1, 'z');
  ASSERT_TRUE(Wait(w));
  Answered* d = Write(kTypeDiscard, 4097, 8191, 1);
  ASSERT_TRUE(Wait(d));
  EXPECT_EQ(0, d->code);
  EXPECT_EQ(2u, d->written.lba);
  EXPECT_EQ(4096u, d->written.length);
  EXPECT_EQ(std::string(4096, 'z') + std::string(4096, 0), ReadBack(4096, 8192));
}

TEST_F(RegionWriteExecTest, RegionGoneWhileTheObjectWrites) {
  Answered* a = &answers_.emplace_back();
  loop_->Run([&] {
    auto* io = new test::RecordingWriteIO(a, &answered_, true);
    Prepare(io, kTypeWrite, 0, 4096, 1, 'q');
    region_->Write(io);
    region_.reset();  // the object lives on in the test
  });
  ASSERT_TRUE(Wait(a));
  EXPECT_EQ(0, a->code);
  EXPECT_EQ(0u, a->written.length);  // nothing of the gone region was touched
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
