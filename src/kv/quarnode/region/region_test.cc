#include "kv/quarnode/region/region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/death.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region_control.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

using test::FakeIndexBackend;
using test::FakeRegionControl;
using test::RegionTestPeer;
using test::WalWorkerLoop;

constexpr int64_t kRegion = 21;
constexpr int32_t kSlot = 3;
constexpr int64_t kSize = 16384;

// A write that notes its answer in a shared list.
class NotingWriteIO : public WriteIO {
 public:
  NotingWriteIO(int id, std::shared_ptr<std::vector<std::pair<int, int>>> answers)
      : id_(id), answers_(std::move(answers)) {}
  void Commit(int code) override {
    answers_->emplace_back(id_, code);
    delete this;
  }

 private:
  const int id_;
  std::shared_ptr<std::vector<std::pair<int, int>>> answers_;
};

// What an asynchronous region call answered, from any thread.
template <typename T>
class Answer {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_;
    value_ = std::move(value);
    worker_ = scheduler::IoWorker::GetTlsIndex();
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  T Value() {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  int Worker() {
    std::lock_guard<std::mutex> l(mu_);
    return worker_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  T value_{};
  int worker_ = -1;
};

class RegionLifecycleTest : public ::testing::Test {
 protected:
  RegionLifecycleTest() {
    test::PublishConf({});
    FakeRegionControl::Get().Reset();
    loop_ = std::make_unique<WalWorkerLoop>();
    region_ = Make();
  }
  ~RegionLifecycleTest() override {
    if (backend_ != nullptr) backend_->ReleaseWrites();
    loop_->Run([this] { region_.reset(); });
    FakeRegionControl::Get().Uninstall();
  }

  static std::shared_ptr<Region> Make() {
    auto r = std::make_shared<Region>(kRegion, kSlot);
    r->set_worker_key(WalWorkerLoop::kWorkerKey);
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(kSlot);
    meta.set_region_sn(kRegion);
    meta.set_region_size(kSize);
    EXPECT_EQ(r->InitMeta(meta), 0);
    return r;
  }

  // Gives the region an index over a fake backend and a data object.
  void Attach() {
    auto index = std::make_shared<RegionIndex>(FakeIndexBackend::Make(kRegion, &backend_),
                                               test::WithProcessThreads(region::RegionIndexOptions()));
    loop_->Run([&] {
      ASSERT_EQ(region_->InitIndex(index), 0);
      region_->core()->object = std::make_shared<object::Object>(kRegion, nullptr);
    });
  }

  // One write-cache entry, so that a flush has a layer to write. Worker.
  void PutOne() {
    object::DataLocation loc;
    loc.lba = 1;
    loc.length = 4096;
    loc.version = 1;
    loc.block.mutable_chunk()->set_chunk_id(5);
    region_->region_index()->PutDataIndex(loc, 1);
  }

  // Opens on the worker; the answer once region control ended the load
  // with `err`.
  void Open(bool full, common::Error err, Answer<common::Error>* answer) {
    loop_->Run(
        [&] { region_->Open(Region::OpenOptions{full}, [answer](common::Error e) { answer->Set(std::move(e)); }); });
    if (FakeRegionControl::Get().Pending().empty()) return;
    ASSERT_TRUE(FakeRegionControl::Get().CompleteNext(std::move(err)));
    ASSERT_TRUE(loop_->WaitUntil([answer] { return answer->Calls() == 1; }));
  }

  std::unique_ptr<WalWorkerLoop> loop_;
  std::shared_ptr<Region> region_;
  FakeIndexBackend* backend_ = nullptr;
};

TEST(RegionConstructionTest, SlotIsCheckedBeforeRegion) {
  TOLM_EXPECT_ASSERTION_FAILS(Region(0, 0), "slot_sn > 0");
  TOLM_EXPECT_ASSERTION_FAILS(Region(0, 1), "region_sn > 0");
}

TEST_F(RegionLifecycleTest, ConstructionTakesNumbersAndConfiguration) {
  EXPECT_EQ(region_->get_region_sn(), kRegion);
  EXPECT_EQ(region_->get_slot_sn(), kSlot);
  EXPECT_EQ(region_->get_region_size(), kSize);
  EXPECT_EQ(region_->state(), Region::kStateNotOpen);
  EXPECT_EQ(region_->get_current_lsn(), -1);
  EXPECT_EQ(region_->region_index(), nullptr);
  ASSERT_TRUE(region_->normal_gc());
  EXPECT_FALSE(region_->normal_gc()->bitmap());  // until a full open
  TOLM_EXPECT_ASSERTION_FAILS(region_->get_version(), "current_version > 0");
}

TEST_F(RegionLifecycleTest, VersionOnlyRises) {
  struct Case {
    int64_t start, update, want;
  };
  const Case cases[] = {{0, 0, 1}, {0, -5, 0}, {5, 3, 5}, {5, 9, 9}, {5, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start * 100 + c.update);
    region_->core()->version = c.start;
    region_->UpdateVersion(c.update);
    EXPECT_EQ(region_->core()->version, c.want);
  }
}

TEST_F(RegionLifecycleTest, ReadyRegionRefusesMetaIndexAndOpen) {
  Attach();
  region_->core()->state.store(Region::kStateReady);
  slotdbpb::RegionMeta other;
  other.set_slot_sn(kSlot);
  other.set_region_sn(kRegion);
  other.set_region_size(4096);
  EXPECT_EQ(region_->InitMeta(other), -13154);
  EXPECT_EQ(region_->get_region_size(), kSize);
  RegionIndex* before = region_->region_index();
  auto index = std::make_shared<RegionIndex>(std::make_unique<FakeIndexBackend>(kRegion),
                                             test::WithProcessThreads(region::RegionIndexOptions()));
  EXPECT_EQ(region_->InitIndex(index), -13154);
  EXPECT_EQ(region_->region_index(), before);
  Answer<common::Error> answer;
  Open(true, common::Error(), &answer);
  EXPECT_EQ(answer.Value().Code(), -13154);
  EXPECT_EQ(FakeRegionControl::Get().Started(), 0u);
  // A record of another region is a caller's fault.
  region_->core()->state.store(Region::kStateNotOpen);
  other.set_region_sn(kRegion + 1);
  TOLM_EXPECT_ASSERTION_FAILS(region_->InitMeta(other), "meta.region_sn\\(\\) == get_region_sn\\(\\)");
}

TEST_F(RegionLifecycleTest, OpenStateTable) {
  struct Case {
    int from;
    bool full;
    int want_state;
    int want_code;
  };
  const Case cases[] = {
      {Region::kStateNotOpen, false, Region::kStatePartial, 0},
      {Region::kStateNotOpen, true, Region::kStateReady, 0},
      {Region::kStatePartial, true, Region::kStateReady, 0},
      {Region::kStatePartial, false, Region::kStatePartial, -1},
      {Region::kStateClosed, true, Region::kStateClosed, -13156},
      {Region::kStateClosed, false, Region::kStateClosed, -13156},
      // A region being deleted loads "successfully" and stays deleting.
      {Region::kStateDeleting, true, Region::kStateDeleting, 0},
      {Region::kStateDeleting, false, Region::kStateDeleting, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << (c.full ? " full" : " partial"));
    loop_->Run([this] { region_ = Make(); });
    region_->core()->state.store(c.from);
    Answer<common::Error> answer;
    Open(c.full, common::Error(), &answer);
    EXPECT_EQ(answer.Value().Code(), c.want_code);
    EXPECT_EQ(answer.Worker(), 0);  // answered on the region's worker
    EXPECT_EQ(region_->state(), c.want_state);
    // The GC bookkeeping is set up by a load that made the region ready.
    const bool finished = c.want_code == 0 && c.want_state == Region::kStateReady;
    loop_->Run([&] { EXPECT_EQ(static_cast<bool>(region_->normal_gc()->bitmap()), finished); });
  }
  // The context carries what region control needs.
  loop_->Run([this] {
    region_ = Make();
    region_->set_writer_index(5);
    region_->Open(Region::OpenOptions{true}, [](common::Error) {});
  });
  const std::vector<ReloadContext> pending = FakeRegionControl::Get().Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0]->full);
  EXPECT_EQ(pending[0]->slot_sn, kSlot);
  EXPECT_EQ(pending[0]->region_sn, kRegion);
  EXPECT_EQ(pending[0]->core, region_->core());
  EXPECT_EQ(pending[0]->writer_index, 5u);
}

TEST_F(RegionLifecycleTest, LoadFailureReachesTheOpener) {
  Answer<common::Error> answer;
  Open(true, common::Error(error::kErrorSSInvalidRegionMeta), &answer);
  EXPECT_EQ(answer.Value().Code(), -13149);
  EXPECT_EQ(region_->state(), Region::kStateNotOpen);
  EXPECT_FALSE(region_->normal_gc()->bitmap());
}

TEST_F(RegionLifecycleTest, OpenEndingAfterTheRegionWasDroppedStillAnswers) {
  Answer<common::Error> answer;
  loop_->Run([&] {
    region_->Open(Region::OpenOptions{true}, [&answer](common::Error e) { answer.Set(std::move(e)); });
    region_.reset();
  });
  test::LogCapture logs;
  ASSERT_TRUE(FakeRegionControl::Get().CompleteNext(common::Error()));
  ASSERT_TRUE(loop_->WaitUntil([&answer] { return answer.Calls() == 1; }));
  EXPECT_TRUE(answer.Value().ok());
  EXPECT_TRUE(test::HasRecord(logs.Take(), 3, "region=21 already unloaded.")) << "no warning";
}

TEST_F(RegionLifecycleTest, CloseAnswersParkedWritesAfterReturningAndWaitsForWritesInFlight) {
  Attach();
  region_->core()->state.store(Region::kStateReady);
  auto answers = std::make_shared<std::vector<std::pair<int, int>>>();
  Answer<common::Error> closed;
  loop_->Run([&] {
    for (int id = 1; id <= 3; ++id) RegionTestPeer::Park(region_.get(), new NotingWriteIO(id, answers));
    RegionTestPeer::StartWrite(region_.get());
    RegionTestPeer::StartWrite(region_.get());
    PutOne();
    region_->Close([&closed](const common::Error& e) { closed.Set(e); }, /*flush_index=*/true);
    EXPECT_TRUE(answers->empty());  // not while Close runs
    EXPECT_EQ(region_->state(), Region::kStateClosed);
  });
  loop_->Run([] {});  // the worker ran what Close posted
  EXPECT_EQ(*answers, (std::vector<std::pair<int, int>>{{1, -13156}, {2, -13156}, {3, -13156}}));
  loop_->Run([&] { RegionTestPeer::EndWrite(region_.get()); });
  EXPECT_EQ(closed.Calls(), 0);
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 0);  // the flush comes after the writes
  loop_->Run([&] { RegionTestPeer::EndWrite(region_.get()); });
  ASSERT_TRUE(loop_->WaitUntil([&closed] { return closed.Calls() == 1; }));
  EXPECT_TRUE(closed.Value().ok());
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 1);
  EXPECT_EQ(backend_->CallCount("DeleteRegionCache"), 1);
}

TEST_F(RegionLifecycleTest, EveryCloseWaitingForWritesIsAnsweredOnce) {
  Attach();
  Answer<common::Error> first, second;
  loop_->Run([&] {
    RegionTestPeer::StartWrite(region_.get());
    region_->Close([&first](const common::Error& e) { first.Set(e); }, false);
    region_->Close([&second](const common::Error& e) { second.Set(e); }, false);
    // The deletion mark closes the object too, with a step of its own.
    EXPECT_TRUE(region_->MarkDeleted().ok());
  });
  EXPECT_EQ(first.Calls() + second.Calls(), 0);
  loop_->Run([&] { RegionTestPeer::EndWrite(region_.get()); });
  EXPECT_EQ(first.Calls(), 1);
  EXPECT_EQ(second.Calls(), 1);
  EXPECT_TRUE(first.Value().ok());
  EXPECT_TRUE(second.Value().ok());
}

TEST_F(RegionLifecycleTest, CloseFlushFailureReachesTheCaller) {
  Attach();
  backend_->FailNext("WriteBlockIndex", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  Answer<common::Error> closed;
  loop_->Run([&] {
    PutOne();
    region_->Close([&closed](const common::Error& e) { closed.Set(e); }, true);
  });
  ASSERT_TRUE(loop_->WaitUntil([&closed] { return closed.Calls() == 1; }));
  EXPECT_EQ(closed.Value().Code(), -13122);
}

TEST_F(RegionLifecycleTest, CloseWithoutObjectOrWritesAnswersAtOnce) {
  test::LogCapture logs;
  Answer<common::Error> closed;
  loop_->Run([&] {
    region_->Close([&closed](const common::Error& e) { closed.Set(e); }, true);
    EXPECT_EQ(closed.Calls(), 1);
  });
  EXPECT_TRUE(closed.Value().ok());
  const std::string log = logs.Take();
  EXPECT_TRUE(test::HasRecord(log, 2, "start close region=21 slot=3")) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "region=21, apply lsn=-1, checkpoint=-1")) << log;
}

TEST_F(RegionLifecycleTest, MarkDeletedClosesWithoutFlushAndDropsGc) {
  Attach();
  region_->core()->state.store(Region::kStateReady);
  region_->core()->meta.mutable_creation();
  loop_->Run([&] {
    PutOne();
    EXPECT_TRUE(region_->MarkDeleted().ok());
  });
  EXPECT_EQ(region_->state(), Region::kStateDeleting);
  EXPECT_TRUE(region_->IsMetaDeleted());
  EXPECT_FALSE(region_->normal_gc());
  EXPECT_EQ(backend_->CallCount("DeleteRegionCache"), 1);
  EXPECT_EQ(backend_->CallCount("WriteBlockIndex"), 0);
  EXPECT_EQ(backend_->CallCount("WriteRegionMeta"), 0);
}

// -------------------------------------------------------------- GC hooks

class RegionGcTest : public RegionLifecycleTest {
 protected:
  RegionGcTest() {
    Attach();
    region_->core()->state.store(Region::kStateReady);
    loop_->Run([this] { region_->UpdateVersion(1); });
  }

  // On the worker: admits `count` writes of `version` to the GC's books.
  void InFlight(int64_t version, int count) {
    loop_->Run([&] {
      for (int i = 0; i < count; ++i) region_->normal_gc()->IncreaseInflightIO(version);
    });
  }
  // On the worker: one write of `version` completes.
  void Complete(int64_t version) {
    loop_->Run([&] { region_->normal_gc()->DecreaseInflightIO(version, region_->get_version()); });
  }
  void Launch(int64_t version, Answer<int32_t>* answer) {
    loop_->Run([&] {
      region_->WriteGcCheckInfo(kSlot, kRegion, version, -1, {11, 12}, 1,
                                [answer](int32_t code) { answer->Set(code); });
    });
  }
};

TEST_F(RegionGcTest, CheckRecordWaitsForEveryWriteAtOrBelowItsVersion) {
  test::LogCapture logs;
  InFlight(5, 2);
  InFlight(4, 1);
  Answer<int32_t> answer;
  Launch(5, &answer);
  EXPECT_GE(region_->get_version(), 6);
  const std::string parked = logs.Take();
  // At the oldest version in flight; it moves to version 5 once that drains.
  EXPECT_EQ(test::CountOf(parked, "version=4 already have inflightio=1"), 1) << parked;
  EXPECT_EQ(test::CountOf(parked, "WriteGcCheckInfo slot=3 region=21 version=5."), 0);

  // It runs only once the v4 write and both v5 writes have completed.
  Complete(4);
  const std::string handed = logs.Take();
  EXPECT_EQ(test::CountOf(handed, "version=5 already have inflightio=2"), 1) << handed;
  Complete(5);
  EXPECT_EQ(test::CountOf(logs.Take(), "WriteGcCheckInfo slot=3 region=21 version=5."), 0);
  EXPECT_EQ(answer.Calls(), 0);
  Complete(5);
  EXPECT_EQ(test::CountOf(logs.Take(), "WriteGcCheckInfo slot=3 region=21 version=5."), 1);
  ASSERT_TRUE(loop_->WaitUntil([&answer] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.Value(), 0);
}

TEST_F(RegionGcTest, CheckRecordRunsAtOnceWhenOnlyNewerWritesAreInFlight) {
  test::LogCapture logs;
  InFlight(7, 1);
  Answer<int32_t> answer;
  Launch(5, &answer);
  EXPECT_EQ(test::CountOf(logs.Take(), "WriteGcCheckInfo slot=3 region=21 version=5."), 1);
  ASSERT_TRUE(loop_->WaitUntil([&answer] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.Value(), 0);
  EXPECT_GE(region_->get_version(), 6);
}

TEST_F(RegionGcTest, EveryLaunchIsAnsweredOnce) {
  struct Case {
    std::string name;
    int state;
    int32_t want;
  };
  const Case refused[] = {
      {"not ready", Region::kStateDeleting, -13155},
      {"closed", Region::kStateClosed, -13156},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    region_->core()->state.store(c.state);
    const int64_t version = region_->get_version();
    Answer<int32_t> answer;
    Launch(5, &answer);
    EXPECT_EQ(answer.Calls(), 1);
    EXPECT_EQ(answer.Value(), c.want);
    EXPECT_EQ(region_->get_version(), version);  // nothing changed
  }

  // A launch parked behind a write is dropped when the region is marked
  // deleted: answered "closed", once.
  region_->core()->state.store(Region::kStateReady);
  region_->core()->meta.mutable_creation();
  InFlight(4, 1);
  Answer<int32_t> dropped;
  Launch(5, &dropped);
  EXPECT_EQ(dropped.Calls(), 0);
  loop_->Run([&] { EXPECT_TRUE(region_->MarkDeleted().ok()); });
  ASSERT_TRUE(loop_->WaitUntil([&dropped] { return dropped.Calls() >= 1; }));
  EXPECT_EQ(dropped.Value(), -13156);
  loop_->Run([] {});
  EXPECT_EQ(dropped.Calls(), 1);
}

TEST_F(RegionGcTest, CheckInfoReadsCheckpointAndVersionOffTheWorker) {
  struct Case {
    std::string name;
    std::string fail;  // backend operation failing once, if any
    int32_t want_code;
    uint64_t want_chunk;
    int64_t want_version;
  };
  const Case cases[] = {
      {"both read", "", 0, 44, 9},
      {"checkpoint fails", "ReadCheckPoint", -13156, 0, 0},
      {"version fails", "ReadRegionVersion", -13156, 44, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    region_->core()->state.store(0);
    Attach();
    region_->core()->state.store(Region::kStateReady);
    slotdbpb::CheckPoint stored;
    stored.set_chunk_id(44);
    stored.set_lsn(5);
    backend_->SetStoredCheckPoint(stored);
    ASSERT_TRUE(backend_->WriteRegionVersion(9).ok());
    if (!c.fail.empty()) backend_->FailNext(c.fail, {common::Error(error::kErrorSSRegionClosed)});
    struct Info {
      int32_t code = 1;
      uint64_t chunk = 0;
      int64_t version = -1;
    };
    Answer<Info> answer;
    loop_->Run([&] {
      region_->GetCheckInfo([&answer](int32_t code, const slotdbpb::CheckPoint& cp, int64_t version) {
        answer.Set(Info{code, cp.chunk_id(), version});
      });
    });
    ASSERT_TRUE(loop_->WaitUntil([&answer] { return answer.Calls() == 1; }));
    EXPECT_EQ(answer.Value().code, c.want_code);
    EXPECT_EQ(answer.Value().chunk, c.want_chunk);
    EXPECT_EQ(answer.Value().version, c.want_version);
    EXPECT_NE(answer.Worker(), WalWorkerLoop::kWorkerKey);
  }
}

TEST(RegionCheckInfoTest, RegionThatIsGoneAnswersClosed) {
  test::PublishConf({});
  WalWorkerLoop loop;
  // Not held by any shared owner: to the job it is already gone.
  Region region(kRegion, kSlot);
  Answer<int32_t> answer;
  loop.Run([&] {
    region.GetCheckInfo([&answer](int32_t code, const slotdbpb::CheckPoint&, int64_t) { answer.Set(code); });
  });
  ASSERT_TRUE(loop.WaitUntil([&answer] { return answer.Calls() == 1; }));
  EXPECT_EQ(answer.Value(), -13156);
}

TEST_F(RegionGcTest, WithoutGcStateTheHooksStayQuiet) {
  region_->core()->meta.mutable_creation();
  loop_->Run([&] {
    EXPECT_FALSE(region_->IsIdleGcNeedRun());
    EXPECT_TRUE(region_->MarkDeleted().ok());
  });
  test::LogCapture logs;
  loop_->Run([&] {
    EXPECT_FALSE(region_->IsIdleGcNeedRun());
    region_->SetBitmapFromIndex("anything");
  });
  EXPECT_TRUE(test::HasRecord(logs.Take(), 2, "normal gc pointer is nullptr.")) << "no record";
}

// The GC figures the console and the GC start read: written only while the
// region is ready with GC state; the bitmap counts as initialised without GC
// state or bitmap.
TEST_F(RegionGcTest, GcCountAndBitmapStatusFollowTheGcState) {
  struct Seen {
    uint64_t count = 99;
    bool use_bitmap = false;
    bool bitmap_init = false;
  };
  auto read = [this] {
    Seen seen;
    loop_->Run([&] {
      region_->GetGcIOCount(&seen.count, &seen.use_bitmap);
      seen.bitmap_init = region_->GetBitmapInitStatus();
    });
    return seen;
  };
  Seen s = read();
  EXPECT_EQ(s.count, 0u) << "no bitmap yet";
  EXPECT_TRUE(s.use_bitmap);
  EXPECT_TRUE(s.bitmap_init);

  loop_->Run([&] {
    ASSERT_TRUE(region_->normal_gc()->Init(0, kSize).ok());
    region_->normal_gc()->StatisticRegionWrite(0, 3, false);
  });
  s = read();
  uint64_t counted = 0;
  loop_->Run([&] { counted = static_cast<uint64_t>(region_->normal_gc()->bitmap()->io_count()); });
  EXPECT_EQ(s.count, counted);
  EXPECT_GT(s.count, 0u);
  EXPECT_FALSE(s.bitmap_init) << "waits for the GC server's bitmap";

  region_->core()->state.store(Region::kStatePartial);
  s = read();
  EXPECT_EQ(s.count, 99u);
  EXPECT_FALSE(s.use_bitmap);

  region_->core()->state.store(Region::kStateReady);
  region_->core()->meta.mutable_creation();
  loop_->Run([&] { EXPECT_TRUE(region_->MarkDeleted().ok()); });
  region_->core()->state.store(Region::kStateReady);  // only the GC state is gone
  s = read();
  EXPECT_EQ(s.count, 99u);
  EXPECT_FALSE(s.use_bitmap);
  EXPECT_TRUE(s.bitmap_init);
}

// ------------------------------------------------------------- index read

class RegionReadIndexTest : public RegionLifecycleTest {
 protected:
  RegionReadIndexTest() {
    Attach();
    region_->core()->state.store(Region::kStateReady);
    region_->core()->version = 7;
    // LBAs 0..3 at v7, LBA 0 also at v9 (above the current version).
    loop_->Run([&] {
      for (uint32_t lba = 0; lba < 4; ++lba) region_->region_index()->PutDataIndex(Chunk(lba, 7), 1);
      region_->region_index()->PutDataIndex(Chunk(0, 9), 2);
    });
  }

  static object::DataLocation Chunk(uint32_t lba, int64_t version) {
    object::DataLocation loc;
    loc.lba = lba;
    loc.length = 4096;
    loc.version = version;
    loc.block.mutable_chunk()->set_chunk_id(100 + lba);
    return loc;
  }

  struct Got {
    int code = 1;
    ReadIndexResult result;
  };
  Got Read(int64_t version, int64_t offset, int64_t length) {
    std::promise<Got> p;
    loop_->Run([&] {
      region_->ReadIndex(version, offset, length, [&p](int code, const ReadIndexResult& r) { p.set_value({code, r}); });
    });
    return p.get_future().get();
  }
};

TEST_F(RegionReadIndexTest, ChecksAndRange) {
  struct Case {
    std::string name;
    int64_t version, offset, length;
    int want_code;
    uint32_t want_start, want_end;
    std::vector<std::pair<uint32_t, int64_t>> want;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 4096 * 4096;
  const std::vector<Case> cases = {
      {"two blocks", 7, 4096, 8192, 0, 1, 3, {{1, 7}, {2, 7}}},
      {"length 0 reads to the end", 7, 8192, 0, 0, 2, 4, {{2, 7}, {3, 7}}},
      {"version 0 is the current one", 0, 0, 4096, 0, 0, 1, {{0, 7}}},
      {"newer version", 9, 0, 4096, 0, 0, 1, {{0, 9}}},
      {"offset at the end", 7, kSize, 0, -13158, 0, 0, {}},
      {"unaligned offset", 7, 512, 4096, -13160, 0, 0, {}},
      {"unaligned length", 7, 0, 512, -13161, 0, 0, {}},
      {"negative version", -1, 0, 4096, -13000, 0, 0, {}},
      {"negative offset", 7, -4096, 4096, -13000, 0, 0, {}},
      {"negative length", 7, 0, -4096, -13000, 0, 0, {}},
      {"past the end", 7, 8192, 12288, -13159, 0, 0, {}},
      {"huge length", 7, 4096, kMax, -13159, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Got got = Read(c.version, c.offset, c.length);
    EXPECT_EQ(got.code, c.want_code);
    EXPECT_EQ(got.result.start_lba, c.want_start);
    EXPECT_EQ(got.result.end_lba, c.want_end);
    std::vector<std::pair<uint32_t, int64_t>> keys;
    for (const auto& [lba, entry] : got.result.blocks) keys.emplace_back(lba, entry.first);
    EXPECT_EQ(keys, c.want);
  }
}

TEST_F(RegionReadIndexTest, LengthZeroIsLogged) {
  const int level = ::zelbo::tolm::Logger::GetCoreSeverityLvl();
  ::zelbo::tolm::Logger::SetCoreSeverityLvl(::zelbo::tolm::logger::level::debug);
  test::LogCapture logs;
  Read(7, 8192, 0);
  ::zelbo::tolm::Logger::SetCoreSeverityLvl(level);
  const std::string log = logs.Take();
  EXPECT_TRUE(test::HasRecord(log, 1, "region=21 offset=8192 length=0 read_length=8192")) << log;
}

// A whole-range read of a large region holds its stored entries only, read
// window by window, so a window with data costs no entry per blank LBA; past
// qn_read_index_max_entries stored entries it is refused.
TEST_F(RegionReadIndexTest, AWholeLargeRegionHoldsItsStoredEntriesWithinTheBound) {
  constexpr uint32_t kHigh = (1u << 20) - 1;  // the last LBA of 4 GiB
  backend_->StoreEntry((1u << 18) + 1, 3, Chunk((1u << 18) + 1, 3).block);
  backend_->StoreEntry(kHigh, 5, Chunk(kHigh, 5).block);
  loop_->Run([&] { region_->core()->meta.set_region_size(int64_t{1} << 32); });
  const std::vector<std::pair<uint32_t, int64_t>> stored = {{0, 7},    {1, 7}, {2, 7}, {3, 7}, {(1u << 18) + 1, 3},
                                                            {kHigh, 5}};
  struct Case {
    const char* bound;
    int code;
    size_t entries;
  };
  for (const Case& c : {Case{nullptr, 0, stored.size()}, Case{"6", 0, stored.size()}, Case{"5", -13191, 0},
                        Case{"0", 0, stored.size()}}) {
    SCOPED_TRACE(c.bound != nullptr ? c.bound : "default");
    test::PublishConf(c.bound != nullptr ? std::map<std::string, std::string>{{"qn_read_index_max_entries", c.bound}}
                                         : std::map<std::string, std::string>{});
    const Got got = Read(7, 0, 0);
    EXPECT_EQ(got.code, c.code);
    std::vector<std::pair<uint32_t, int64_t>> keys;
    for (const auto& [lba, entry] : got.result.blocks) keys.emplace_back(lba, entry.first);
    if (c.code == 0) {
      EXPECT_EQ(keys, stored);
      EXPECT_EQ(got.result.end_lba, uint64_t{1} << 20);
    } else {
      EXPECT_TRUE(keys.empty());
    }
  }
  test::PublishConf({});
}

// A whole region of 2^44 bytes: 1,024 windows at the default bound, their
// block-index cache read in pieces of 2^17 LBAs.
constexpr int kWholeRegionWindows = 1024;
constexpr int kWholeRegionCachePieces = 1 << 15;

// Once the caches of a whole region's windows are walked, their database
// parts run one after the other without the worker, which takes the read
// back only for the answer. (A round trip to the worker per window took
// seconds on a busy host: the door's call timed out.)
TEST_F(RegionReadIndexTest, AWholeRegionIsReadWithoutTheWorkerBetweenWindows) {
  constexpr uint32_t kLast = 0xFFFFFFFFu;
  backend_->StoreEntry(kLast, 5, Chunk(kLast, 5).block);
  loop_->Run([&] { region_->core()->meta.set_region_size(int64_t{1} << 44); });
  std::promise<Got> answered;
  loop_->Run([&] {
    region_->ReadIndex(7, 0, 0, [&answered](int code, const ReadIndexResult& r) { answered.set_value({code, r}); });
  });
  ASSERT_TRUE(
      common::test::WaitUntil([&] { return backend_->CallCount("QueryCacheBlockIndex") == kWholeRegionCachePieces; }));
  std::promise<void> release;
  ASSERT_TRUE(loop_->Post([held = release.get_future().share()] { held.wait(); }));
  EXPECT_TRUE(common::test::WaitUntil([&] { return backend_->CallCount("ReadBlockIndex") == kWholeRegionWindows; }))
      << backend_->CallCount("ReadBlockIndex");
  release.set_value();
  const Got got = answered.get_future().get();
  EXPECT_EQ(got.code, 0);
  std::vector<std::pair<uint32_t, int64_t>> keys;
  for (const auto& [lba, entry] : got.result.blocks) keys.emplace_back(lba, entry.first);
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, int64_t>>{{0, 7}, {1, 7}, {2, 7}, {3, 7}, {kLast, 5}}));
  EXPECT_EQ(got.result.end_lba, uint64_t{1} << 32);
}

// The caches of a whole region's windows are walked in steps: a task queued
// on the worker meanwhile runs between two of them, not after the whole
// walk (a walk of 2^32 LBAs held the worker for 22 s and a 4 KiB read behind
// it timed out).
TEST_F(RegionReadIndexTest, AWorkerTaskRunsBetweenTheStepsOfAWholeRegionWalk) {
  backend_->SetDelay("QueryCacheBlockIndex", std::chrono::milliseconds(2));
  loop_->Run([&] { region_->core()->meta.set_region_size(int64_t{1} << 44); });
  std::promise<Got> answered;
  loop_->Run([&] {
    region_->ReadIndex(7, 0, 0, [&answered](int code, const ReadIndexResult& r) { answered.set_value({code, r}); });
  });
  std::promise<int> walked;
  ASSERT_TRUE(loop_->Post([&] { walked.set_value(backend_->CallCount("QueryCacheBlockIndex")); }));
  EXPECT_LT(walked.get_future().get(), kWholeRegionCachePieces);
  backend_->SetDelay("QueryCacheBlockIndex", std::chrono::milliseconds(0));
  const Got got = answered.get_future().get();
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.result.blocks.size(), 4u);
  EXPECT_EQ(backend_->CallCount("QueryCacheBlockIndex"), kWholeRegionCachePieces);
}

// The full cache looks every LBA of a window up: with the fake costing as
// much (10 ms per 2^20 LBAs), a task posted behind a walk that reads the
// block-index cache waits for about one step, not for a window of
// qn_read_index_max_entries LBAs (4M LBAs took 25 to 50 ms, and 4 KiB reads
// on the worker saw 70 to 110 ms beside the walk). The database is still
// read once per window, and entries cached in any piece are answered.
TEST_F(RegionReadIndexTest, AWorkerTaskWaitsForAboutOneStepOfACostlyCacheWalk) {
  constexpr uint64_t kLbas = uint64_t{1} << 24;
  constexpr uint32_t kCachedLba = (1u << 22) + (1u << 17) + 5;  // second window, second piece
  backend_->SetCacheEntry(kCachedLba, 6, Chunk(kCachedLba, 6).block);
  loop_->Run([&] { region_->core()->meta.set_region_size(static_cast<int64_t>(kLbas) * 4096); });
  backend_->SetCacheCostPerMiLbas(std::chrono::milliseconds(10));
  for (const Region::IndexWalk walk : {Region::IndexWalk::kRegion, Region::IndexWalk::kCache}) {
    SCOPED_TRACE(static_cast<int>(walk));
    const uint64_t before = backend_->CacheLbasAsked();
    const int db_before = backend_->CallCount("ReadBlockIndex");
    std::promise<Got> answered;
    std::promise<uint64_t> waited;
    ASSERT_TRUE(loop_->Post([&] {
      // Queued behind the walk's first step, however late this thread runs.
      EXPECT_TRUE(loop_->Post([&] { waited.set_value(backend_->CacheLbasAsked() - before); }));
      region_->WalkIndex(walk, 7, 0, kLbas, [&answered](int code, const ReadIndexResult& r) {
        answered.set_value({code, r});
      });
    }));
    // 10 ms of the cache's cost at most: what a read may wait beside a walk.
    EXPECT_LE(waited.get_future().get(), uint64_t{1} << 20);
    const Got got = answered.get_future().get();
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.result.blocks.size(), 5u);  // LBAs 0..3 of the write cache, the cached one
    EXPECT_EQ(got.result.blocks.count(kCachedLba), 1u);
    EXPECT_EQ(backend_->CacheLbasAsked() - before, kLbas);
    // One read per window of 4M LBAs; none where the cache alone is asked.
    EXPECT_EQ(backend_->CallCount("ReadBlockIndex") - db_before, walk == Region::IndexWalk::kRegion ? 4 : 0);
  }
}

// A flush that lands between a window's cache pieces moves entries from the
// write cache into the block-index cache and the database: a walk that read
// the write cache after those pieces found them in neither cache (the
// console's getCachemeta, and with a full cache the peer's index pull of a
// copy, answered without them).
TEST_F(RegionReadIndexTest, AFlushBetweenTheCachePiecesOfAWindowLosesNoEntry) {
  constexpr uint64_t kLbas = uint64_t{1} << 22;  // one window, 32 pieces
  loop_->Run([&] { region_->core()->meta.set_region_size(static_cast<int64_t>(kLbas) * 4096); });
  backend_->SetCacheCostPerMiLbas(std::chrono::milliseconds(100));
  for (const Region::IndexWalk walk : {Region::IndexWalk::kCache, Region::IndexWalk::kRegion}) {
    SCOPED_TRACE(static_cast<int>(walk));
    loop_->Run([&] {
      for (uint32_t lba = 0; lba < 4; ++lba) region_->region_index()->PutDataIndex(Chunk(lba, 7), 3);
    });
    std::promise<Got> answered;
    std::promise<int> flushed;
    ASSERT_TRUE(loop_->Post([&] {
      region_->region_index()->Flush(__FILE__, __LINE__, [&flushed](common::Error e) { flushed.set_value(e.Code()); });
      region_->WalkIndex(walk, 7, 0, kLbas, [&answered](int code, const ReadIndexResult& r) {
        answered.set_value({code, r});
      });
    }));
    EXPECT_EQ(flushed.get_future().get(), 0);
    const Got got = answered.get_future().get();
    EXPECT_EQ(got.code, 0);
    std::vector<std::pair<uint32_t, int64_t>> entries;
    for (const auto& [lba, block] : got.result.blocks) entries.emplace_back(lba, block.first);
    EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, int64_t>>{{0, 7}, {1, 7}, {2, 7}, {3, 7}}));
  }
  backend_->SetCacheCostPerMiLbas(std::chrono::milliseconds(0));
}

// A walk given a time ends once that time has passed, in the cache walk or
// between the database's windows, with a named refusal and no entries (the
// console gave up on a whole region's walk long before it answered).
TEST_F(RegionReadIndexTest, AWalkPastItsTimeIsRefused) {
  loop_->Run([&] { region_->core()->meta.set_region_size(int64_t{1} << 44); });
  for (const char* slow : {"QueryCacheBlockIndex", "ReadBlockIndex"}) {
    SCOPED_TRACE(slow);
    const int before = backend_->CallCount(slow);
    backend_->SetDelay(slow, std::chrono::milliseconds(2));
    std::promise<Got> answered;
    loop_->Run([&] {
      region_->ReadIndex(
          7, 0, 0,
          [&answered](int code, const ReadIndexResult& r) {
            answered.set_value({code, r});
          },
          std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    });
    const Got got = answered.get_future().get();
    backend_->SetDelay(slow, std::chrono::milliseconds(0));
    EXPECT_EQ(got.code, -13193);
    EXPECT_TRUE(got.result.blocks.empty());
    EXPECT_LT(backend_->CallCount(slow) - before, kWholeRegionWindows);
  }
  EXPECT_EQ(Read(7, 0, 0).code, 0);  // no time given: the whole walk
}

TEST_F(RegionReadIndexTest, StateRefusals) {
  region_->core()->state.store(Region::kStateClosed);
  EXPECT_EQ(Read(7, 0, 4096).code, -13156);
  for (int s : {Region::kStateNotOpen, Region::kStatePartial, Region::kStateDeleting}) {
    region_->core()->state.store(s);
    EXPECT_EQ(Read(7, 0, 4096).code, -13155) << s;
  }
}

TEST_F(RegionReadIndexTest, DatabaseAnswersArePassedOnWithoutTheirBlanks) {
  // LBA 5 and beyond: nothing in the write cache. Entries stored for 5 only:
  // the index fills 4 and 6 in blank around it, which no reader wants; 8..9
  // have nothing at all.
  backend_->StoreEntry(5, 3, Chunk(5, 3).block);
  loop_->Run([&] { region_->core()->meta.set_region_size(40960); });
  Got got = Read(7, 16384, 12288);
  EXPECT_EQ(got.code, 0);
  std::vector<std::pair<uint32_t, int64_t>> keys;
  for (const auto& [lba, entry] : got.result.blocks) keys.emplace_back(lba, entry.first);
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, int64_t>>{{5, 3}}));
  got = Read(7, 32768, 8192);
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.result.start_lba, 8u);
  EXPECT_EQ(got.result.end_lba, 10u);
  EXPECT_TRUE(got.result.blocks.empty());
  // A failed database read keeps the asked range.
  backend_->FailNext("ReadBlockIndex", {common::Error(error::kErrorSSSlotAlreadyClosed)});
  got = Read(7, 16384, 8192);
  EXPECT_EQ(got.code, -13122);
  EXPECT_EQ(got.result.start_lba, 4u);
  EXPECT_EQ(got.result.end_lba, 6u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
