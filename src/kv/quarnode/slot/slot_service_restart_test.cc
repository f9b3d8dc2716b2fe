// Slots closed and opened again over a real slot service, meta service and
// region control: what the regions wrote is there after the reopening.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/metaindex/meta_service.h"
#include "kv/quarnode/region/copy_version.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/rpcclient/slot_server_stub.h"
#include "kv/quarnode/rpcclient/testing/index_peer.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/slot/region_db.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/fault_chunk.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/slot_db_env.h"
#include "kv/quarnode/testing/slot_outcomes.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/small_full_cache.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::SlotTables;
using Outcome = test::SlotOutcome;
using Outcomes = test::SlotOutcomes;

// A region's backend over its slot database that refuses the batches of a
// version copy while `refuse` is set: the copy stops with its blocks in the
// log and none of its entries stored, as a stop between the two leaves it.
// A recovery's rewrite first runs `before_recovery` when one is set: the
// test acts between the recovery's flush and its rewrite.
// The index cache kinds a reopened slot's blocks go through (the LRU kind
// keeps its entries on a region drop, the 2Q kind does not); a test that
// picks one puts the default back when it ends.
struct CacheKind {
  const char* kind;
  indexcache::IndexCache::Factory factory;
};
const CacheKind kCacheKinds[] = {
    {"lru", [](unsigned n) { return std::make_shared<indexcache::LruCacheProxy>(n); }},
    {"2q", [](unsigned n) { return std::make_shared<indexcache::TwoQCache>(n, false, false); }},
};
struct CacheFactoryReset {
  ~CacheFactoryReset() { indexcache::IndexCache::SetFactory(nullptr); }
};

class GatedRegionDB : public RegionDB {
 public:
  GatedRegionDB(int64_t region_sn, std::shared_ptr<SlotDB> db, const std::atomic<bool>* refuse,
                const std::function<void()>* before_recovery)
      : RegionDB(region_sn, std::move(db)), refuse_(refuse), before_recovery_(before_recovery) {}
  common::Error WriteRegionVersionBlocks(int64_t version, const object::VersionBlocks& blocks) override {
    if (refuse_->load()) return common::Error(-EIO);
    return RegionDB::WriteRegionVersionBlocks(version, blocks);
  }
  common::Error RecoveryVersion(int64_t recovery_version, int64_t* lba_num, int64_t* valid_version) override {
    if (*before_recovery_) (*before_recovery_)();
    return RegionDB::RecoveryVersion(recovery_version, lba_num, valid_version);
  }

 private:
  const std::atomic<bool>* refuse_;
  const std::function<void()>* before_recovery_;
};

// A real slot service, meta service and region control over the one I/O
// worker of the log tests, whose regions log into in-memory chunks that
// outlive a slot's close.
class SlotRestartTest : public ::testing::Test {
 protected:
  static constexpr int32_t kSlot = 9;

  void SetUp() override {
    resources_out_ = test::FullCacheResourcesOut();
    test::PublishConf({});
    env_ = std::make_unique<test::SlotDbTestEnv>();
    loop_ = std::make_unique<test::WalWorkerLoop>();
    loop_->Run([this] { chunks_ = test::ScriptedMemChunk::Install(); });
    meta_ = std::make_unique<MetaService>([] { return MetaSpace{2, "slots"}; });
    ASSERT_EQ(0, meta_->Open().Code());
    service_ = std::make_shared<SlotService>();
    SlotService::OpenOptions o;
    o.threads = test::ProcessThreads();
    o.meta_service = meta_.get();
    service_->Open(o);
    auto general = [](std::function<void()> fn) {
      return region::ControlEnv::Builtin(test::ProcessThreads()).post_general(std::move(fn));
    };
    SlotTables::SetRunners(
        *service_, [general](size_t, std::function<void()> fn) { return general(std::move(fn)) ? 0 : -1; }, general);
    auto env = std::make_shared<region::ControlEnv>(region::ControlEnv::Builtin(test::ProcessThreads()));
    std::weak_ptr<SlotService> weak = service_;
    env->get_slot_db = [weak](int32_t slot_sn, std::shared_ptr<SlotDB>* out) {
      std::shared_ptr<SlotService> s = weak.lock();
      return s ? s->GetSlotDB(slot_sn, out) : -error::kErrorSSSlotNotFound;
    };
    env->new_index_backend = [weak, this](int32_t slot_sn, int64_t region_sn) -> std::unique_ptr<region::IndexBackend> {
      std::shared_ptr<SlotService> s = weak.lock();
      std::shared_ptr<SlotDB> db;
      if (!s || s->GetSlotDB(slot_sn, &db) != 0) return nullptr;
      return std::make_unique<GatedRegionDB>(region_sn, std::move(db), &refuse_copy_batches_, &before_recovery_);
    };
    env->post_writer = [general](uint64_t, std::function<void()> fn) { return general(std::move(fn)); };
    env->post_worker = [this](uint64_t, std::function<void()> fn) { return loop_->Post(std::move(fn)); };
    env->select_data_pool = [this](uint64_t, std::function<void(int, const common::Error&)> cb) {
      (void)loop_->Post([cb] { cb(1, common::Error::NoError()); });
    };
    env->start_delete_gc = [this](int32_t slot_sn, int64_t region_sn) {
      common::MutexLock l(deletes_mu_);
      deletes_.emplace_back(slot_sn, region_sn);
    };
    // The regions' logs take their chunks from the in-memory pool 1.
    SpaceCache::Hooks hooks;
    hooks.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    hooks.post = [this](size_t, std::function<void()> fn) { return loop_->Post(std::move(fn)); };
    space_ = std::make_shared<SpaceCache>(hooks);
    slotmasterpb::SpaceConfig config;
    config.set_version(1);
    config.set_space_name("space");
    config.set_meta_pool_id(2);
    config.add_data_pools(1);
    space_->set_space_config(config);
    env->space_cache = space_.get();
    region::SetControlEnv(env);
  }

  void TearDown() override {
    service_->CloseAllSlots();
    // The regions' logs close on their worker.
    loop_->Run([this] {
      service_.reset();
      source_.reset();
    });
    region::SetControlEnv(nullptr);
    region::SetDefaultRegionEnv(nullptr);
    loop_.reset();
    meta_->Close();
    env_.reset();
    // When an earlier case loaded the full cache's pools, the slots took
    // resources from them; the closes gave them back, maybe after the
    // answer, and the checks the server's timer runs return them to the
    // pools for the next case.
    EXPECT_TRUE(common::test::WaitUntil([this] {
      test::RecycleReleasedFullCaches();
      return test::FullCacheResourcesOut() == resources_out_;
    }));
  }

  Outcome Open(int32_t slot = kSlot) {
    const int tag = ++opened_;
    service_->OpenSlot(slot, true, outcomes_.Retry(tag));
    return outcomes_.Wait(tag);
  }
  std::pair<int, SlotStatus_State> Close(int32_t slot) {
    std::promise<std::pair<int, SlotStatus_State>> closed;
    SlotService::CloseSlotOptions o;
    o.callback = [&closed](common::Error e, SlotStatus_State s) { closed.set_value({e.Code(), s}); };
    service_->CloseSlot(slot, o);
    return closed.get_future().get();
  }
  int Create(int32_t slot, const std::vector<int64_t>& regions, int64_t initial_version = 1) {
    std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params;
    for (int64_t sn : regions) {
      slotserverpb::CreateSlotRegionRequest_RegionParameters p;
      p.set_region_sn(sn);
      p.set_region_size(1 << 20);
      p.set_initial_version(initial_version);
      params.push_back(p);
    }
    std::promise<int> created;
    service_->CreateSlotRegion(slot, params, [&created](common::Error e) { created.set_value(e.Code()); });
    return created.get_future().get();
  }
  int Write(int64_t region_sn, int64_t version, int64_t offset, const std::string& bytes, int32_t slot = kSlot) {
    common::IOSlice data;
    EXPECT_EQ(0, data.append(bytes));
    std::promise<int> done;
    service_->Write(0, slot, region_sn, version, offset, data,
                    [&done](int32_t code, uint32_t) { done.set_value(code); });
    return done.get_future().get();
  }
  std::pair<int, std::string> Read(int64_t region_sn, int64_t version, int64_t offset, uint32_t length,
                                   int32_t slot = kSlot) {
    std::promise<std::pair<int, std::string>> done;
    service_->Read(0, slot, region_sn, version, offset, length, [&done](int32_t code, const ReadData& rd) {
      done.set_value({code, code == 0 ? rd.MergeFullData().to_string() : std::string()});
    });
    return done.get_future().get();
  }

  int64_t Version(int64_t region_sn) {
    int64_t version = -1;
    loop_->Run([&] {
      std::shared_ptr<region::Region> region;
      if (service_->GetRegion(region_sn, kSlot, &region) == 0) version = region->get_version();
    });
    return version;
  }
  // What the GC manager does once the master named `raised` for a job at
  // `job_version`: the region takes the version with the job's check
  // record. The answer of the record, once its slot flush ran.
  int RaiseForGcJob(int64_t region_sn, int64_t job_version, int64_t raised) {
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> answered = answer->get_future();
    loop_->Run([&] {
      std::shared_ptr<region::Region> region;
      if (service_->GetRegion(region_sn, kSlot, &region) != 0) return answer->set_value(-1);
      region->WriteGcCheckInfo(kSlot, region_sn, job_version, raised, {}, 0,
                               [answer](int32_t code) { answer->set_value(code); });
    });
    while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) env_->slot_flush.RunAll();
    return answered.get();
  }

  // Runs `fn` on the region on its worker; false when there is no region.
  bool OnRegion(int64_t region_sn, const std::function<void(region::Region*)>& fn) {
    bool found = false;
    loop_->Run([&] {
      std::shared_ptr<region::Region> region;
      if (service_->GetRegion(region_sn, kSlot, &region) != 0) return;
      found = true;
      fn(region.get());
    });
    return found;
  }
  // The versions listed for the block at LBA 0; {-code} on an error.
  std::vector<int64_t> ListVersions(int64_t region_sn) {
    std::promise<std::vector<int64_t>> listed;
    service_->ListVersion(region_sn, kSlot, 0, [&listed](int code, const std::vector<int64_t>& versions) {
      listed.set_value(code == 0 ? versions : std::vector<int64_t>{-code});
    });
    return listed.get_future().get();
  }
  // The region's write cache flushed to the slot database: the code.
  int FlushRegion(int64_t region_sn) {
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> answered = answer->get_future();
    if (!OnRegion(region_sn, [answer](region::Region* r) {
          r->region_index()->Flush(__FILE__, __LINE__, [answer](common::Error e) { answer->set_value(e.Code()); });
        }))
      return -1;
    while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) env_->slot_flush.RunAll();
    return answered.get();
  }
  // A version recovery of the region, as the console starts one: (code,
  // valid version) once answered.
  std::pair<int, int64_t> Recover(int64_t region_sn, int64_t version) {
    auto answer = std::make_shared<std::promise<std::pair<int, int64_t>>>();
    std::future<std::pair<int, int64_t>> answered = answer->get_future();
    loop_->Run([&] {
      std::shared_ptr<region::Region> region;
      if (service_->GetRegion(region_sn, kSlot, &region) != 0) return answer->set_value({-1, 0});
      region->RecoveryVersion(version, [answer](int code, int64_t valid, int64_t) {
        answer->set_value({code, valid});
      });
    });
    while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) env_->slot_flush.RunAll();
    return answered.get();
  }

  // The rollback jobs of the regions loaded from now on write `batch`
  // blocks, then wait `interval_ms`.
  static void SetRollbackPacing(uint32_t batch, uint32_t interval_ms) {
    auto env = std::make_shared<region::ControlEnv>(*region::GetControlEnv());
    env->index_options.snapshot_batch_write_num = batch;
    env->index_options.snapshot_write_interval_ms = interval_ms;
    region::SetControlEnv(env);
  }
  // Creates `region` with `image` at version 1 and other blocks at 2, opens
  // the slot again with rollback jobs paced one block an hour, and starts
  // the rollback of version 1 to 3; returns once the job wrote its first
  // block and waits.
  void StartPacedRollback(int64_t region, const std::string& image) {
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_EQ(0, Create(kSlot, {region}));
    ASSERT_EQ(0, Write(region, 1, 0, image));
    ASSERT_EQ(0, Write(region, 2, 0, std::string(image.size(), 'x')));
    SetRollbackPacing(1, 3600 * 1000);
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_EQ(slotserverpb::kProcessing_Rollback, Rollback(region, 1, 3));
    ASSERT_TRUE(common::test::WaitUntil([&] {
      env_->slot_flush.RunAll();
      return Read(region, 3, 0, 4096) == std::make_pair(0, image.substr(0, 4096));
    }));
  }
  // Stops the slot while the paced rollback runs and opens it again: the
  // job comes back running at version 3.
  void ReopenMidRollback(int64_t region) {
    env_->slot_flush.RunAll();
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    EXPECT_EQ(3, Version(region));
    EXPECT_TRUE(RollbackMeta(region).processing);
  }
  // Opens the slot again unpaced and waits for the job's end: finished,
  // `image` whole at version 3.
  void FinishPacedRollback(int64_t region, const std::string& image) {
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    SetRollbackPacing(1, 0);
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_TRUE(common::test::WaitUntil([&] {
      env_->slot_flush.RunAll();
      return !RollbackMeta(region).processing;
    }));
    EXPECT_EQ(slotserverpb::kFinish_Rollback, RollbackMeta(region).status);
    EXPECT_TRUE((std::make_pair(0, image) == Read(region, 3, 0, 8192)));
  }
  // The answer to a rollback request; code != 0 answers kError_Rollback.
  slotserverpb::RollbackStatus Rollback(int64_t region_sn, int64_t rollback_version, int64_t new_version) {
    slotserverpb::RollbackStatus status = slotserverpb::kError_Rollback;
    loop_->Run([&] {
      std::shared_ptr<region::Region> region;
      if (service_->GetRegion(region_sn, kSlot, &region) != 0) return;
      if (!region->RollbackVersion(rollback_version, new_version, &status).ok()) status = slotserverpb::kError_Rollback;
    });
    return status;
  }
  region::RollbackVersionMeta RollbackMeta(int64_t region_sn) {
    region::RollbackVersionMeta meta;
    loop_->Run([&] {
      std::shared_ptr<region::Region> region;
      if (service_->GetRegion(region_sn, kSlot, &region) == 0) meta = region->region_index()->rollback_meta();
    });
    return meta;
  }

  // ------------------------------------------------------- version copy
  static constexpr int64_t kSourceRegion = 77;
  static constexpr int64_t kSourceVersion = 2;
  // The regions made from now on pull a copy's index from a stand-in peer
  // on loopback, whose entries locate blocks `fill`, `fill` + 1, ... at LBA
  // 0 onward, written by a source region's data object into the in-memory
  // chunks.
  void ServeCopySource(uint32_t blocks, char fill) {
    peer_ = std::make_unique<test::IndexPeer>();
    auto env = std::make_shared<region::RegionEnv>(*region::DefaultRegionEnv());
    env->copy_pull = [this] {
      region::CopyPullSettings pull;
      pull.stubs = &stubs_;
      pull.call.trust.cluster_network = "127.0.0.1/32";
      return pull;
    };
    region::SetDefaultRegionEnv(env);
    common::IOSlice data;
    for (uint32_t i = 0; i < blocks; ++i) data.append(std::string(4096, static_cast<char>(fill + i)));
    bool done = false;
    object::DataLocation landed;
    int result = 1;
    loop_->Run([&] {
      std::vector<uint64_t> ids;
      ASSERT_EQ(chunks_->AllocChunk(1, 1, &ids), 0);
      source_ = std::make_shared<object::Object>(kSourceRegion, nullptr);
      ASSERT_EQ(source_->Init(std::make_shared<test::FakeWALMeta>(kSourceRegion), ids), 0);
      source_->Write(0, kSourceVersion, common::OffsetSlice(0, data),
                     [&](const object::DataLocation& l, int64_t, int r) {
                       landed = l;
                       result = r;
                       done = true;
                     });
    });
    ASSERT_TRUE(loop_->WaitUntil([&] { return done; }));
    ASSERT_EQ(result, 0);
    for (uint32_t i = 0; i < blocks; ++i) {
      slotserverpb::RegionIndex e =
          test::ChunkEntry(i, landed.block.chunk().chunk_id(), landed.block.chunk().chunk_lba() + i);
      e.set_version(kSourceVersion);
      peer_->service().SetEntry(i, e);
    }
  }
  region::CopyVersionOptions CopyOptions(int64_t region_sn, int64_t version) {
    region::CopyVersionOptions o;
    o.source_slot_sn = kSlot + 1;
    o.source_region_sn = kSourceRegion;
    o.copy_version = version;
    o.source_addr = peer_->address();
    o.slot_sn = kSlot;
    o.region_sn = region_sn;
    return o;
  }
  // One copy request: (code, status).
  std::pair<int, slotserverpb::CopyStatus> Copy(const region::CopyVersionOptions& options) {
    std::pair<int, slotserverpb::CopyStatus> r{1, slotserverpb::kInit_Copy};
    loop_->Run([&] {
      std::shared_ptr<region::Region> region;
      if (service_->GetRegion(options.region_sn, kSlot, &region) != 0) return;
      r.first = region->CopyVersion(options, &r.second).Code();
    });
    return r;
  }
  // Waits until the region's copy job reached `status`.
  bool WaitCopy(int64_t region_sn, slotserverpb::CopyStatus status) {
    return loop_->WaitUntil(
        [&] {
          std::shared_ptr<region::Region> region;
          if (service_->GetRegion(region_sn, kSlot, &region) != 0) return false;
          const auto& helper = test::RegionTestPeer::CopyHelper(region.get());
          return helper && helper->Status() == status;
        },
        std::chrono::seconds(60));
  }

  std::atomic<bool> refuse_copy_batches_{false};
  // Set before a recovery starts and cleared after it answered.
  std::function<void()> before_recovery_;
  std::unique_ptr<test::IndexPeer> peer_;
  SlotServerStubCache stubs_;
  std::shared_ptr<object::Object> source_;

  std::unique_ptr<test::SlotDbTestEnv> env_;
  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<test::ScriptedMemChunk> chunks_;
  std::unique_ptr<MetaService> meta_;
  std::shared_ptr<SpaceCache> space_;
  std::shared_ptr<SlotService> service_;
  Outcomes outcomes_;
  int opened_ = 0;
  // The delete jobs the regions asked for: (slot, region).
  common::Mutex deletes_mu_;
  std::vector<std::pair<int32_t, int64_t>> deletes_ GUARDED_BY(deletes_mu_);
  std::vector<std::pair<int32_t, int64_t>> Deletes() {
    common::MutexLock l(deletes_mu_);
    return deletes_;
  }
  uint64_t resources_out_ = 0;
};

TEST_F(SlotRestartTest, ReopenedSlotIsReadyAndReadsItsBlocksBack) {
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {11, 12, 13}));
  const std::map<int64_t, std::string> blocks = {{11, std::string(4096, 'a')},
                                                 {12, std::string(8192, 'b')},
                                                 {13, std::string(4096, 'c') + std::string(4096, 'd')}};
  for (const auto& [sn, bytes] : blocks) {
    ASSERT_EQ(0, Write(sn, 1, 4096 * sn, bytes)) << sn;
  }

  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  ASSERT_TRUE(service_->ListRegion().empty());

  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  EXPECT_EQ(3u, service_->ListRegion(kSlot).size());
  for (const auto& [sn, bytes] : blocks) {
    std::shared_ptr<region::Region> region;
    EXPECT_EQ(0, service_->GetRegion(sn, kSlot, &region)) << sn;
    EXPECT_EQ(std::make_pair(0, bytes), Read(sn, 1, 4096 * sn, static_cast<uint32_t>(bytes.size()))) << sn;
  }
}

// A memory-store process started again on the slot databases of an earlier
// one: the chunks their regions' logs name ended with that process. Such a
// region answers the loss, never zeros with success, while its slot serves,
// new regions work, and deleting it frees its number.
TEST_F(SlotRestartTest, ARegionWhoseChunksEndedWithTheirProcessAnswersTheLoss) {
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {11, 12}));
  const std::string bytes(8192, 'a');
  ASSERT_EQ(0, Write(11, 1, 0, bytes));
  ASSERT_EQ(0, Write(12, 1, 4096, bytes));
  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  // A new start: the memory store is empty and its ids follow the clock's.
  loop_->Run([this] { chunks_->Close(); });
  const uint64_t before = communal::chunk::MemChunk::SetSequenceStart(uint64_t{1} << 40);
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  for (const int64_t lost : {11, 12}) {
    SCOPED_TRACE(lost);
    EXPECT_EQ(std::make_pair(-error::kErrorSSChunkLost, std::string()), Read(lost, 1, 0, 8192));
    EXPECT_EQ(-error::kErrorSSChunkLost, Write(lost, 1, 0, bytes));
  }
  ASSERT_EQ(0, Create(kSlot, {13}));
  ASSERT_EQ(0, Write(13, 1, 0, bytes));
  EXPECT_EQ(std::make_pair(0, bytes), Read(13, 1, 0, 8192));

  std::promise<int> deleted;
  service_->DeleteSlotRegion(kSlot, {11}, [&deleted](common::Error e) { deleted.set_value(e.Code()); });
  EXPECT_EQ(0, deleted.get_future().get());
  // The next opening finds the same loss, and the new region whole.
  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  EXPECT_EQ(-error::kErrorSSChunkLost, Read(12, 1, 0, 8192).first);
  EXPECT_EQ(std::make_pair(0, bytes), Read(13, 1, 0, 8192));
  communal::chunk::MemChunk::SetSequenceStart(before);
}

// A GC job raises the region's version past every write the job collects
// over; no write is logged at the raised version, yet a writer at an older
// one stays refused after every reopening.
TEST_F(SlotRestartTest, VersionRaisedForAGcJobHoldsAcrossReopens) {
  constexpr int64_t kRegion = 11;
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, std::string(4096, 'a')));

  for (int64_t raised : {2, 3, 5}) {
    SCOPED_TRACE(raised);
    const int64_t before = Version(kRegion);
    ASSERT_EQ(0, RaiseForGcJob(kRegion, before, raised));
    for (int reopen = 0; reopen < 2; ++reopen) {
      ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
      ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
      EXPECT_EQ(raised, Version(kRegion));
      EXPECT_EQ(-13168, Write(kRegion, before, 0, std::string(4096, 'x')));
    }
    // A write at the raised version is logged and indexed at it: the next
    // layer's flush must not take the record back below it either.
    if (raised == 3) ASSERT_EQ(0, Write(kRegion, raised, 4096, std::string(4096, 'b')));
  }
  // Nothing the refused writes carried landed (compared whole: a mismatch
  // would print 8 KiB).
  EXPECT_TRUE((std::make_pair(0, std::string(4096, 'a') + std::string(4096, 'b')) == Read(kRegion, 5, 0, 8192)));
}

// The master handed out a version for a GC job, but the server stopped
// before the region stored it: the region loads at the master's version,
// so a writer refused at the older one before stays refused. Without an
// answer in time, or with one below the stored version, the stored one
// holds.
TEST_F(SlotRestartTest, ReopenedRegionTakesTheMastersVersionWhenAbove) {
  static constexpr int64_t kRegion = 11;
  // In order: each case's write at its loaded version is stored for the
  // next one.
  struct Case {
    const char* name;
    int64_t master;  // < 0: an error; 0: never answers
    int64_t loaded;
  };
  const Case cases[] = {
      {"master below", 4, 6},       {"master fails", -error::kErrorKvNotInitialized, 6},
      {"master silent", 0, 6},      {"master one above", 7, 7},
      {"master far above", 12, 12},
  };
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 6, 0, std::string(4096, 'a')));
  ASSERT_EQ(6, Version(kRegion));
  auto asked = std::make_shared<std::atomic<int>>(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    auto env = std::make_shared<region::ControlEnv>(*region::GetControlEnv());
    env->master_query_deadline_ms = 50;
    env->query_region_version = [c, asked](int64_t region_sn, std::function<void(common::Error, int64_t)> reply) {
      EXPECT_EQ(kRegion, region_sn);
      ++*asked;
      if (c.master == 0) return;
      if (c.master < 0) return reply(common::Error(static_cast<int>(c.master)), 0);
      // From another thread, as the master's client answers.
      std::thread([reply, v = c.master] { reply(common::Error(), v); }).detach();
    };
    region::SetControlEnv(env);
    const int before = asked->load();
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    EXPECT_EQ(before + 1, asked->load());
    EXPECT_EQ(c.loaded, Version(kRegion));
    EXPECT_EQ(-13168, Write(kRegion, c.loaded - 1, 4096, std::string(4096, 'x')));
    ASSERT_EQ(0, Write(kRegion, c.loaded, 4096, std::string(4096, 'b')));
  }
  EXPECT_TRUE((std::make_pair(0, std::string(4096, 'a') + std::string(4096, 'b')) == Read(kRegion, 12, 0, 8192)));
}

// A region's version after a reopening is the one it had before, when all
// it holds is stored records: the version it was created at, and a version
// copy's entries (blank ones move no data, so the log holds none of them).
// A copy at the region's version leaves it there; one above it does not move
// it, neither live nor after the reopening.
TEST_F(SlotRestartTest, ARegionsVersionHoldsAcrossReopensAfterACopy) {
  struct Case {
    const char* name;
    int64_t created;
    int64_t copied;  // 0: no copy
    int64_t want;
  };
  const Case cases[] = {
      {"created at 9", 9, 0, 9},
      {"created at 9, copied at 9", 9, 9, 9},
      {"created at 1, copied at 9", 1, 9, 1},
  };
  int64_t region = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++region;
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_EQ(0, Create(kSlot, {region}, c.created));
    if (c.copied > 0) {
      // What the copy's batch write stores, straight into the slot database.
      object::VersionBlocks blocks;
      for (uint32_t lba : {0u, 1u}) blocks[lba].second.mutable_blank()->set_byte(0);
      for (auto& [lba, entry] : blocks) entry.first = c.copied;
      std::promise<common::Error> stored;
      loop_->Run([&] {
        std::shared_ptr<region::Region> r;
        ASSERT_EQ(0, service_->GetRegion(region, kSlot, &r));
        r->region_index()->WriteCopyVersionDataIndex(c.copied, blocks,
                                                     [&stored](const common::Error& e) { stored.set_value(e); });
      });
      ASSERT_TRUE(stored.get_future().get().ok());
    }
    ASSERT_EQ(c.want, Version(region));
    for (int reopen = 0; reopen < 2; ++reopen) {
      ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
      ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
      EXPECT_EQ(c.want, Version(region));
      if (c.want > 1) EXPECT_EQ(-13168, Write(region, c.want - 1, 8192, std::string(4096, 'x')));
    }
    // The copied blocks read back at the copied version, the write at the
    // region's own.
    if (c.copied > 0) EXPECT_EQ(std::make_pair(0, std::string(4096, '\0')), Read(region, c.copied, 0, 4096));
    ASSERT_EQ(0, Write(region, c.want, 8192, std::string(4096, 'w')));
    EXPECT_EQ(std::make_pair(0, std::string(4096, 'w')), Read(region, c.want, 8192, 4096));
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  }
}

// A version copy above the region's version cut short with its blocks in
// the log and none of its entries stored (a stop between the two): the next
// open replays those blocks as the copy's, not as writes at the copied
// version. The region's version stays, the writes it took before still go
// in, nothing of the copy reads back, and the same copy asked again ends
// with the whole source at the copied version.
TEST_F(SlotRestartTest, AVersionCopyCutShortLeavesTheRegionAsItWasAndRunsAgain) {
  constexpr int64_t kRegion = 11;
  constexpr int64_t kCopied = 4;
  constexpr uint32_t kBlocks = 4;
  const std::string own(4096, 'w');
  std::string source;
  for (uint32_t i = 0; i < kBlocks; ++i) source += std::string(4096, static_cast<char>('a' + i));
  ASSERT_NO_FATAL_FAILURE(ServeCopySource(kBlocks, 'a'));
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, own));

  refuse_copy_batches_ = true;
  ASSERT_EQ(std::make_pair(0, slotserverpb::kProcessing_Copy), Copy(CopyOptions(kRegion, kCopied)));
  ASSERT_TRUE(WaitCopy(kRegion, slotserverpb::kError_Copy));
  ASSERT_EQ(1, Version(kRegion));
  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  refuse_copy_batches_ = false;
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  EXPECT_EQ(1, Version(kRegion));
  EXPECT_EQ(0, Write(kRegion, 1, 4 * 4096, own));
  // Compared whole: a failure would print 16 KiB.
  EXPECT_TRUE((std::make_pair(0, own + std::string(3 * 4096, '\0')) == Read(kRegion, kCopied, 0, kBlocks * 4096)));

  ASSERT_EQ(std::make_pair(0, slotserverpb::kProcessing_Copy), Copy(CopyOptions(kRegion, kCopied)));
  ASSERT_TRUE(WaitCopy(kRegion, slotserverpb::kFinish_Copy));
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen);
    EXPECT_EQ(1, Version(kRegion));
    EXPECT_TRUE((std::make_pair(0, source) == Read(kRegion, kCopied, 0, kBlocks * 4096)));
    EXPECT_TRUE((std::make_pair(0, own) == Read(kRegion, 1, 0, 4096)));
    EXPECT_EQ(0, Write(kRegion, 1, 5 * 4096, own));
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  }
}

// A copy above the region's version whose log records the checkpoint
// passed before a reopen: a block the region writes below the copied
// version after the reopen must not hide the copied one, from the write
// cache, from the slot database or through the index cache, and not after
// another reopen either.
TEST_F(SlotRestartTest, AWriteBelowACopiedVersionAfterAReopenLeavesTheCopiedBlock) {
  const CacheFactoryReset reset;
  constexpr int64_t kCopied = 4;
  constexpr uint32_t kBlocks = 2;
  std::string source;
  for (uint32_t i = 0; i < kBlocks; ++i) source += std::string(4096, static_cast<char>('a' + i));
  ASSERT_NO_FATAL_FAILURE(ServeCopySource(kBlocks, 'a'));
  int64_t region = 40;
  for (const CacheKind& c : kCacheKinds) {
    SCOPED_TRACE(c.kind);
    indexcache::IndexCache::SetFactory(c.factory);
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_EQ(0, Create(kSlot, {++region}));
    ASSERT_EQ(0, Write(region, 1, 0, std::string(kBlocks * 4096, 'o')));
    ASSERT_EQ(std::make_pair(0, slotserverpb::kProcessing_Copy), Copy(CopyOptions(region, kCopied)));
    ASSERT_TRUE(WaitCopy(region, slotserverpb::kFinish_Copy));
    // A later write flushed: the checkpoint passes the copy's log records.
    ASSERT_EQ(0, Write(region, 1, 8 * 4096, std::string(4096, 'x')));
    ASSERT_EQ(0, FlushRegion(region));
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_EQ(1, Version(region));

    // A flush just done keeps the next write's layer in memory: the idle
    // switch waits 2 s after it.
    ASSERT_EQ(0, Write(region, 1, 9 * 4096, std::string(4096, 'x')));
    ASSERT_EQ(0, FlushRegion(region));
    ASSERT_EQ(0, Write(region, 1, 0, std::string(4096, 'n')));
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(step == 0 ? "in the write cache" : step == 1 ? "flushed" : "reopened");
      if (step == 1) ASSERT_EQ(0, FlushRegion(region));
      if (step == 2) {
        ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
        ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
      }
      // Each read twice: the first may fill the cache the second reads.
      for (int again = 0; again < 2; ++again) {
        // Compared whole: a failure would print 8 KiB.
        EXPECT_TRUE((std::make_pair(0, source) == Read(region, kCopied, 0, kBlocks * 4096)));
        EXPECT_TRUE((std::make_pair(0, std::string(4096, 'n')) == Read(region, 1, 0, 4096)));
      }
      EXPECT_EQ(1, Version(region));
    }
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  }
}

// A region stored deleted whose delete job a stop cut short: the slot's
// next open starts the job again once the slot serves; the other regions
// ask for none.
TEST_F(SlotRestartTest, ARegionBeingDeletedAsksForItsDeleteJobAgainAtTheNextOpen) {
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {11, 12}));
  std::promise<int> deleted;
  service_->DeleteSlotRegion(kSlot, {12}, [&deleted](common::Error e) { deleted.set_value(e.Code()); });
  ASSERT_EQ(0, deleted.get_future().get());
  ASSERT_TRUE(common::test::WaitUntil([this] { return !Deletes().empty(); }));
  EXPECT_EQ(Deletes(), (std::vector<std::pair<int32_t, int64_t>>{{kSlot, 12}}));

  for (int reopen = 1; reopen <= 2; ++reopen) {
    SCOPED_TRACE(reopen);
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_TRUE(common::test::WaitUntil([&] { return Deletes().size() == static_cast<size_t>(reopen) + 1; }));
    EXPECT_EQ(Deletes().back(), std::make_pair(kSlot, int64_t{12}));
    std::shared_ptr<region::Region> region;
    EXPECT_EQ(-error::kErrorSSRegionDeleting, service_->GetRegion(12, kSlot, &region));
    EXPECT_EQ(0, service_->GetRegion(11, kSlot, &region));
  }
}

// A rollback a stop cut short (its record stored running, the region at
// its new version, some blocks written again): the next open refuses writes
// at the new version, which the job would overwrite, and starts the job
// again by itself; once it ended, the region holds the rolled-back image and
// takes writes again.
TEST_F(SlotRestartTest, ARollbackCutShortRefusesWritesUnderItAndEndsByItself) {
  constexpr int64_t kRegion = 11;
  const std::string image = std::string(4096, 'a') + std::string(4096, 'b');
  const std::string written(4096, 'y');
  ASSERT_NO_FATAL_FAILURE(StartPacedRollback(kRegion, image));

  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  EXPECT_EQ(3, Version(kRegion));
  EXPECT_EQ(-13186, Write(kRegion, 3, 8192, written));
  EXPECT_EQ(slotserverpb::kProcessing_Rollback, Rollback(kRegion, 1, 3));

  // Cut short again; unpaced, the job of the next open ends by itself.
  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  SetRollbackPacing(1, 0);
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_TRUE(common::test::WaitUntil([&] {
    env_->slot_flush.RunAll();
    const region::RollbackVersionMeta meta = RollbackMeta(kRegion);
    return !meta.processing && meta.status == slotserverpb::kFinish_Rollback;
  }));
  EXPECT_TRUE((std::make_pair(0, image) == Read(kRegion, 3, 0, 8192)));
  EXPECT_EQ(0, Write(kRegion, 3, 8192, written));
  EXPECT_EQ(std::make_pair(0, written), Read(kRegion, 3, 8192, 4096));
  EXPECT_EQ(slotserverpb::kFinish_Rollback, Rollback(kRegion, 1, 3));
}

// Cut short before the region's version was stored: the record alone says
// the job ran. The region loads at the job's new version, refusing writes
// there until the job, started again, ended.
TEST_F(SlotRestartTest, ARollbackCutShortBeforeItsVersionWasStoredLoadsAtItsVersion) {
  constexpr int64_t kRegion = 11;
  const std::string image(4096, 'a');
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, image));
  ASSERT_EQ(0, Write(kRegion, 2, 0, std::string(4096, 'x')));
  qnslotdbpb::RollbackInfo record;
  record.set_region_sn(kRegion);
  record.set_rollback_version(1);
  record.set_new_version(3);
  record.set_rollback_status(qnslotdbpb::RollbackInfo::PROCESSING);
  ASSERT_TRUE(service_->NewRegionIndexBackend(kSlot, kRegion)->WriteRollbackInfo(record).ok());
  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  SetRollbackPacing(1, 3600 * 1000);
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  EXPECT_EQ(3, Version(kRegion));
  EXPECT_EQ(-13186, Write(kRegion, 3, 4096, std::string(4096, 'y')));
  EXPECT_EQ(-13168, Write(kRegion, 2, 4096, std::string(4096, 'y')));

  ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  SetRollbackPacing(1, 0);
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_TRUE(common::test::WaitUntil([&] {
    env_->slot_flush.RunAll();
    return !RollbackMeta(kRegion).processing;
  }));
  EXPECT_EQ(slotserverpb::kFinish_Rollback, RollbackMeta(kRegion).status);
  EXPECT_EQ(std::make_pair(0, image), Read(kRegion, 3, 0, 4096));
  EXPECT_EQ(0, Write(kRegion, 3, 4096, std::string(4096, 'y')));
}

// A write admitted before a rollback started is indexed only once its log
// append lands: the job waits for it before its flush and scan, so the
// image covers it. Scanned before, the block it wrote stood at the new
// version where the rolled-back version had none.
TEST_F(SlotRestartTest, ARollbackWaitsForTheWritesInFlightBeforeItsScan) {
  constexpr int64_t kRegion = 11;
  const std::string image(4096, 'a');
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, image));
  std::shared_ptr<test::FaultChunk> fault;
  loop_->Run([&] { fault = test::FaultChunk::Install(chunks_); });
  fault->ScriptAppends({test::FaultChunk::AppendFault{.held = true}});
  std::promise<int> written;
  common::IOSlice data;
  ASSERT_EQ(0, data.append(std::string(4096, 'n')));
  service_->Write(0, kSlot, kRegion, 2, 4096, data, [&written](int32_t code, uint32_t) { written.set_value(code); });
  ASSERT_TRUE(loop_->WaitUntil([&] { return fault->append_count() == 1; }));
  ASSERT_EQ(slotserverpb::kProcessing_Rollback, Rollback(kRegion, 1, 3));
  fault->ReleaseHeld();
  ASSERT_EQ(0, written.get_future().get());
  ASSERT_TRUE(common::test::WaitUntil([&] {
    env_->slot_flush.RunAll();
    return !RollbackMeta(kRegion).processing;
  }));
  EXPECT_EQ(slotserverpb::kFinish_Rollback, RollbackMeta(kRegion).status);
  EXPECT_TRUE((std::make_pair(0, image + std::string(4096, '\0')) == Read(kRegion, 3, 0, 8192)))
      << "the block written at version 2 outlived the rollback to version 1";
  EXPECT_EQ(std::make_pair(0, std::string(4096, 'n')), Read(kRegion, 2, 4096, 4096));
  loop_->Run([&] {
    std::shared_ptr<communal::chunk::ChunkClient> inner = chunks_;
    communal::chunk::SetTlsClient(std::move(inner));
  });
}

// Writes above a running rollback's new version, first while the job runs,
// then while the job a stop cut short runs again: each is refused, as one
// taken would sit on a half-written image and, once flushed, raise the
// stored version past the job's, which then fails whenever it starts again.
// Once the job ended the region holds the whole image and takes them.
TEST_F(SlotRestartTest, WritesAboveARunningRollbackAreRefusedAndTheJobEnds) {
  constexpr int64_t kRegion = 11;
  const std::string image = std::string(4096, 'a') + std::string(4096, 'b');
  const std::string written(4096, 'y');
  ASSERT_NO_FATAL_FAILURE(StartPacedRollback(kRegion, image));
  for (const char* phase : {"the job runs", "the job cut short runs again"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(-13186, Write(kRegion, 4, 8192, written));
    EXPECT_EQ(-13186, Write(kRegion, 5, 12288, written));
    env_->slot_flush.RunAll();
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    EXPECT_TRUE(RollbackMeta(kRegion).processing);
  }

  ASSERT_NO_FATAL_FAILURE(FinishPacedRollback(kRegion, image));
  EXPECT_EQ(slotserverpb::kFinish_Rollback, Rollback(kRegion, 1, 3));
  EXPECT_EQ(0, Write(kRegion, 4, 8192, written));
  EXPECT_TRUE((std::make_pair(0, image + written) == Read(kRegion, 4, 0, 12288)));
}

// A GC job's check record while a rollback runs, first as the job runs,
// then as the job a stop cut short runs again. One whose raise (the job's
// version + 1, or the master's version the region took) passes the job's new
// version is refused: stored, it would fail the job at every start. One that
// stays at or below it is taken. Once the job ended, the raise is taken.
TEST_F(SlotRestartTest, GcChecksRaisingPastARunningRollbackAreRefusedAndTheJobEnds) {
  constexpr int64_t kRegion = 11;
  const std::string image = std::string(4096, 'a') + std::string(4096, 'b');
  ASSERT_NO_FATAL_FAILURE(StartPacedRollback(kRegion, image));
  struct Case {
    const char* name;
    int64_t job_version;
    int64_t master_version;
    int code;
  };
  const Case cases[] = {
      {"job version above", 5, 0, -13186},
      {"master version above", 1, 7, -13186},
      {"raise to the new version", 2, 3, 0},
  };
  for (const char* phase : {"the job runs", "the job cut short runs again"}) {
    SCOPED_TRACE(phase);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.code, RaiseForGcJob(kRegion, c.job_version, c.master_version));
    }
    ASSERT_NO_FATAL_FAILURE(ReopenMidRollback(kRegion));
  }

  ASSERT_NO_FATAL_FAILURE(FinishPacedRollback(kRegion, image));
  EXPECT_EQ(0, RaiseForGcJob(kRegion, 5, 0));
  EXPECT_EQ(6, Version(kRegion));
}

// A version recovery while a rollback runs, first as the job runs, then as
// the job a stop cut short runs again: each is refused and changes nothing,
// as one taken would undo the blocks the job wrote at its new version and
// lower the stored version under it, so the image at the new version is
// left half done. Once the job ended the recovery runs (and moves the
// newest blocks, the job's image, to the version it names).
TEST_F(SlotRestartTest, RecoveriesUnderARunningRollbackAreRefusedAndTheJobEnds) {
  constexpr int64_t kRegion = 11;
  const std::string image = std::string(4096, 'a') + std::string(4096, 'b');
  ASSERT_NO_FATAL_FAILURE(StartPacedRollback(kRegion, image));
  for (const char* phase : {"the job runs", "the job cut short runs again"}) {
    SCOPED_TRACE(phase);
    for (int64_t version : {3, 2, 1}) {
      SCOPED_TRACE(version);
      EXPECT_EQ(-13186, Recover(kRegion, version).first);
      EXPECT_EQ(3, Version(kRegion));
      EXPECT_EQ(std::make_pair(0, image.substr(0, 4096)), Read(kRegion, 3, 0, 4096));
    }
    ASSERT_NO_FATAL_FAILURE(ReopenMidRollback(kRegion));
  }

  ASSERT_NO_FATAL_FAILURE(FinishPacedRollback(kRegion, image));
  EXPECT_EQ(std::make_pair(0, int64_t{2}), Recover(kRegion, 2));
  EXPECT_EQ(2, Version(kRegion));
  EXPECT_TRUE((std::make_pair(0, image) == Read(kRegion, 2, 0, 8192)));
}

// Both versions of a block still in the region's write cache, then a
// recovery to the older one: the newest block moves down to it, so the
// entry at the newer version is gone from the listing, and no reopening
// (whose replay would put back what the cache held) brings it back.
TEST_F(SlotRestartTest, ARecoveryMovesTheEntriesStillInTheWriteCache) {
  constexpr int64_t kRegion = 6;
  const std::string newest(4096, 'B');
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  // No idle flush: both entries stay in the write cache until asked for.
  ASSERT_TRUE(OnRegion(kRegion, [](region::Region* r) {
    r->region_index()->SetLastFlushTimeForTest(std::numeric_limits<uint64_t>::max());
  }));
  ASSERT_EQ(0, Write(kRegion, 1, 0, std::string(4096, 'A')));
  ASSERT_EQ(0, Write(kRegion, 2, 0, newest));
  ASSERT_EQ(std::vector<int64_t>({1, 2}), ListVersions(kRegion));

  EXPECT_EQ(std::make_pair(0, int64_t{1}), Recover(kRegion, 1));
  for (const char* phase : {"recovered", "reopened"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(1, Version(kRegion));
    EXPECT_EQ(std::vector<int64_t>({1}), ListVersions(kRegion));
    for (int64_t version : {1, 2}) EXPECT_TRUE((std::make_pair(0, newest) == Read(kRegion, version, 0, 4096)));
    env_->slot_flush.RunAll();
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  }
  // A write at the newer version again is a new one, alone at it.
  ASSERT_EQ(0, Write(kRegion, 2, 0, std::string(4096, 'C')));
  EXPECT_EQ(std::vector<int64_t>({1, 2}), ListVersions(kRegion));
}

// Writes while a recovery runs, between its flush and its rewrite: each is
// refused, as one taken would land after the flush and stand above the
// recovered version beside its rewrite. Once answered, the region holds only
// the recovered version (also after a reopening) and takes writes again.
TEST_F(SlotRestartTest, WritesWhileARecoveryRunsAreRefusedAndNoneOutlivesIt) {
  constexpr int64_t kRegion = 7;
  const std::string newest(4096, 'B');
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, std::string(4096, 'A')));
  ASSERT_EQ(0, Write(kRegion, 2, 0, newest));
  std::vector<int> during;
  before_recovery_ = [&] {
    during.push_back(Write(kRegion, 2, 0, std::string(4096, 'C')));
    during.push_back(Write(kRegion, 3, 4096, std::string(4096, 'D')));
  };
  EXPECT_EQ(std::make_pair(0, int64_t{1}), Recover(kRegion, 1));
  before_recovery_ = nullptr;
  EXPECT_EQ(std::vector<int>({-13182, -13182}), during);
  for (const char* phase : {"recovered", "reopened"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(1, Version(kRegion));
    EXPECT_EQ(std::vector<int64_t>({1}), ListVersions(kRegion));
    EXPECT_TRUE((std::make_pair(0, newest + std::string(4096, '\0')) == Read(kRegion, 3, 0, 8192)));
    env_->slot_flush.RunAll();
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  }
  ASSERT_EQ(0, Write(kRegion, 2, 0, std::string(4096, 'C')));
  EXPECT_EQ(std::vector<int64_t>({1, 2}), ListVersions(kRegion));
}

// A version copy stores its batches at its version while a recovery takes
// the region's index back below it: a copy started while a recovery runs
// would leave its blocks above the recovered version (or see them undone),
// and a recovery while a copy runs would rewrite what the copy has stored so
// far. Each is refused while the other runs, and the one that ran is whole.
TEST_F(SlotRestartTest, AVersionCopyAndARecoveryOfTheRegionRefuseEachOther) {
  constexpr int64_t kRegion = 12;
  constexpr int64_t kCopied = 4;
  constexpr uint32_t kBlocks = 4;
  const std::string newest(4096, 'B');
  std::string source;
  for (uint32_t i = 0; i < kBlocks; ++i) source += std::string(4096, static_cast<char>('a' + i));
  ASSERT_NO_FATAL_FAILURE(ServeCopySource(kBlocks, 'a'));
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, std::string(4096, 'A')));
  ASSERT_EQ(0, Write(kRegion, 2, 0, newest));

  // A copy asked for between the recovery's flush and its rewrite.
  std::pair<int, slotserverpb::CopyStatus> during{1, slotserverpb::kInit_Copy};
  before_recovery_ = [&] { during = Copy(CopyOptions(kRegion, kCopied)); };
  EXPECT_EQ(std::make_pair(0, int64_t{1}), Recover(kRegion, 1));
  before_recovery_ = nullptr;
  EXPECT_EQ(std::make_pair(-13182, slotserverpb::kError_Copy), during);
  EXPECT_EQ(1, Version(kRegion));
  EXPECT_EQ(std::vector<int64_t>({1}), ListVersions(kRegion));
  EXPECT_TRUE((std::make_pair(0, newest) == Read(kRegion, kCopied, 0, 4096)));

  // A recovery asked for while the copy runs.
  std::pair<int, slotserverpb::CopyStatus> started{1, slotserverpb::kInit_Copy};
  auto recovered = std::make_shared<std::promise<int>>();
  std::future<int> answered = recovered->get_future();
  ASSERT_TRUE(OnRegion(kRegion, [&](region::Region* r) {
    started.first = r->CopyVersion(CopyOptions(kRegion, kCopied), &started.second).Code();
    r->RecoveryVersion(1, [recovered](int code, int64_t, int64_t) { recovered->set_value(code); });
  }));
  EXPECT_EQ(std::make_pair(0, slotserverpb::kProcessing_Copy), started);
  ASSERT_TRUE(common::test::WaitUntil([&] {
    env_->slot_flush.RunAll();
    return answered.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }));
  EXPECT_EQ(-13187, answered.get());
  ASSERT_TRUE(WaitCopy(kRegion, slotserverpb::kFinish_Copy));
  for (const char* phase : {"copied", "reopened"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(1, Version(kRegion));
    EXPECT_TRUE((std::make_pair(0, source) == Read(kRegion, kCopied, 0, kBlocks * 4096)));
    EXPECT_TRUE((std::make_pair(0, newest) == Read(kRegion, 1, 0, 4096)));
    env_->slot_flush.RunAll();
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  }
}

// A GC move of a region's block stored while a recovery of the region runs,
// between its scan and its write: the rewrite would store the location it
// scanned, in the chunk the GC frees once its moves are stored, and delete
// the GC's new entry. The move is refused while the recovery runs (the GC
// job fails and frees nothing), so what the recovery stored stays readable;
// so is a GC job's start, whose raise the recovery would set back.
TEST_F(SlotRestartTest, AGcMoveOrJobStartWhileARecoveryRunsIsRefused) {
  constexpr int64_t kRegion = 13;
  const std::string newest(4096, 'B');
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, std::string(4096, 'A')));
  ASSERT_EQ(0, Write(kRegion, 2, 0, newest));
  ASSERT_EQ(0, FlushRegion(kRegion));
  std::shared_ptr<SlotDB> db;
  ASSERT_EQ(0, service_->GetSlotDB(kSlot, &db));
  // LBA 0's entry at `version` or below: its block.
  auto stored = [&](int64_t version) {
    object::VersionBlocks blocks;
    EXPECT_TRUE(db->ReadBlockIndex(kRegion, 0, version, 1, VersionFilter(), &blocks).ok());
    return blocks.count(0) != 0 ? blocks[0].second : slotdbpb::RegionBlock();
  };
  const slotdbpb::RegionBlock scanned = stored(2);
  ASSERT_TRUE(scanned.has_chunk());
  // Where the GC copied the block to: another place of the same chunk.
  slotdbpb::RegionBlock moved = scanned;
  moved.mutable_chunk()->set_chunk_lba(scanned.chunk().chunk_lba() + 100);

  int move = 1;
  int gc_check = 1;
  db->SetRecoveryScannedForTest([&] {
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> answered = done->get_future();
    std::vector<region::IndexBackend::IndexRelocation> relocations;
    relocations.emplace_back(0, 2, moved, scanned);
    ASSERT_TRUE(OnRegion(kRegion, [&](region::Region* r) {
      r->ModifyDataIndex(std::move(relocations), r->recoveries_started(),
                         [done](const common::Error& err) { done->set_value(err.Code()); });
    }));
    move = answered.get();
    // A GC job's start raises the version, which the recovery then sets back.
    gc_check = RaiseForGcJob(kRegion, 5, 6);
  });
  EXPECT_EQ(std::make_pair(0, int64_t{1}), Recover(kRegion, 1));
  db->SetRecoveryScannedForTest(nullptr);
  EXPECT_EQ(-13182, move);
  EXPECT_EQ(-13182, gc_check);
  EXPECT_EQ(1, Version(kRegion));
  const slotdbpb::RegionBlock recovered = stored(1);
  ASSERT_TRUE(recovered.has_chunk());
  // The GC frees the chunk place it moved the block from once told so.
  EXPECT_EQ(move == 0 ? moved.chunk().chunk_lba() : scanned.chunk().chunk_lba(), recovered.chunk().chunk_lba());
  EXPECT_EQ(std::vector<int64_t>({1}), ListVersions(kRegion));
  EXPECT_TRUE((std::make_pair(0, newest) == Read(kRegion, 1, 0, 4096)));
}

// A GC job reads the region's entries at or below its version when it
// starts; a recovery while it copies deletes or rewrites some of them and
// sets the version back, so writes at the job's version are taken again.
// The job's later index changes, planned on what it read, must leave what
// the recovery and the writes after it stored: a move over a newer write,
// a move that brings back an entry the recovery deleted and a drop of the
// entry the recovery rewrote are all refused.
TEST_F(SlotRestartTest, AGcJobStartedBeforeARecoveryChangesNoEntryAfterIt) {
  constexpr int64_t kRegion = 14;
  const std::string first(4096, 'A'), dropped(4096, 'B'), other(4096, 'C'), newer(4096, 'D');
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  ASSERT_EQ(0, Write(kRegion, 1, 0, first));
  ASSERT_EQ(0, Write(kRegion, 2, 0, dropped));
  ASSERT_EQ(0, Write(kRegion, 2, 4096, other));
  ASSERT_EQ(0, FlushRegion(kRegion));
  std::shared_ptr<SlotDB> db;
  ASSERT_EQ(0, service_->GetSlotDB(kSlot, &db));
  // The entry of `lba` at `version` or below: (its version, its block).
  auto stored = [&](uint32_t lba, int64_t version) {
    object::VersionBlocks blocks;
    EXPECT_TRUE(db->ReadBlockIndex(kRegion, lba, version, 1, VersionFilter(), &blocks).ok());
    return blocks.count(lba) != 0 ? blocks[lba] : std::make_pair(int64_t{-1}, slotdbpb::RegionBlock());
  };
  // Where the GC copied a block to: another place of the same chunk.
  auto moved = [](const slotdbpb::RegionBlock& from) {
    slotdbpb::RegionBlock to = from;
    to.mutable_chunk()->set_chunk_lba(from.chunk().chunk_lba() + 100);
    return to;
  };

  // The job starts at version 2 and reads what it moves and drops.
  int64_t job_recoveries = -2;
  ASSERT_TRUE(OnRegion(kRegion, [&](region::Region* r) { job_recoveries = r->recoveries_started(); }));
  ASSERT_EQ(0, RaiseForGcJob(kRegion, 2, 3));
  const slotdbpb::RegionBlock read0 = stored(0, 2).second;
  const slotdbpb::RegionBlock read1 = stored(1, 2).second;
  ASSERT_TRUE(read0.has_chunk() && read1.has_chunk());

  // Both LBAs' blocks of version 2 are rewritten at version 1, and LBA 0 is
  // written again at version 2.
  ASSERT_EQ(std::make_pair(0, int64_t{1}), Recover(kRegion, 1));
  ASSERT_EQ(0, Write(kRegion, 2, 0, newer));
  ASSERT_EQ(0, FlushRegion(kRegion));
  const std::pair<int64_t, slotdbpb::RegionBlock> newer0 = stored(0, 2);
  const std::pair<int64_t, slotdbpb::RegionBlock> recovered1 = stored(1, 2);
  const std::pair<int64_t, slotdbpb::RegionBlock> recovered0 = stored(0, 1);
  ASSERT_EQ(2, newer0.first);
  ASSERT_EQ(1, recovered1.first);
  ASSERT_EQ(1, recovered0.first);

  auto done = std::make_shared<std::promise<int>>();
  std::future<int> moves = done->get_future();
  std::vector<region::IndexBackend::IndexRelocation> relocations;
  relocations.emplace_back(0, 2, moved(read0), read0);
  relocations.emplace_back(1, 2, moved(read1), read1);
  ASSERT_TRUE(OnRegion(kRegion, [&](region::Region* r) {
    r->ModifyDataIndex(std::move(relocations), job_recoveries,
                       [done](const common::Error& err) { done->set_value(err.Code()); });
  }));
  while (moves.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) env_->slot_flush.RunAll();
  EXPECT_EQ(-13182, moves.get());
  // LBA 0's version 1 was superseded by version 2 when the job read it.
  auto dropped_done = std::make_shared<std::promise<int>>();
  std::future<int> drops = dropped_done->get_future();
  ASSERT_TRUE(OnRegion(kRegion, [&](region::Region* r) {
    r->DeleteDataIndex({{0, 1}}, job_recoveries,
                       [dropped_done](const common::Error& err) { dropped_done->set_value(err.Code()); });
  }));
  while (drops.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) env_->general.RunAll();
  EXPECT_EQ(-13182, drops.get());

  auto place = [](const std::pair<int64_t, slotdbpb::RegionBlock>& e) {
    return std::make_tuple(e.first, e.second.chunk().chunk_id(), e.second.chunk().chunk_lba());
  };
  EXPECT_EQ(place(newer0), place(stored(0, 2)));
  EXPECT_EQ(place(recovered1), place(stored(1, 2)));
  EXPECT_EQ(place(recovered0), place(stored(0, 1)));
  EXPECT_TRUE((std::make_pair(0, newer) == Read(kRegion, 2, 0, 4096)));
  EXPECT_TRUE((std::make_pair(0, other) == Read(kRegion, 2, 4096, 4096)));
  EXPECT_TRUE((std::make_pair(0, dropped) == Read(kRegion, 1, 0, 4096)));

  // A job started after the recovery moves what it read.
  ASSERT_TRUE(OnRegion(kRegion, [&](region::Region* r) { job_recoveries = r->recoveries_started(); }));
  ASSERT_EQ(0, RaiseForGcJob(kRegion, 2, 3));
  auto again = std::make_shared<std::promise<int>>();
  std::future<int> moved_again = again->get_future();
  ASSERT_TRUE(OnRegion(kRegion, [&](region::Region* r) {
    r->ModifyDataIndex({{0, 2, moved(newer0.second), newer0.second}}, job_recoveries,
                       [again](const common::Error& err) { again->set_value(err.Code()); });
  }));
  while (moved_again.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) env_->slot_flush.RunAll();
  EXPECT_EQ(0, moved_again.get());
  EXPECT_EQ(moved(newer0.second).chunk().chunk_lba(), stored(0, 2).second.chunk().chunk_lba());
}

// A recovery rewrites the newest block at the surviving version: a block the
// index cache took from the database before it must not answer afterwards,
// whatever the cache kind (the LRU kinds keep their entries on a region drop).
TEST_F(SlotRestartTest, ARecoveryLeavesNoCachedBlockOfTheVersionsItRewrote) {
  const CacheFactoryReset reset;
  const std::string older(4096, 'A');
  const std::string newest(4096, 'B');
  int64_t region = 30;
  for (const CacheKind& c : kCacheKinds) {
    SCOPED_TRACE(c.kind);
    int made = 0;
    indexcache::IndexCache::SetFactory([&made, &c](unsigned n) {
      ++made;
      return c.factory(n);
    });
    ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
    ASSERT_EQ(1, made);
    ASSERT_EQ(0, Create(kSlot, {++region}));
    ASSERT_EQ(0, Write(region, 1, 0, older));
    ASSERT_EQ(0, FlushRegion(region));
    ASSERT_EQ(0, Write(region, 2, 0, newest));
    ASSERT_EQ(0, FlushRegion(region));
    // Read from the database, and so cached, at each version.
    ASSERT_TRUE((std::make_pair(0, older) == Read(region, 1, 0, 4096)));
    ASSERT_TRUE((std::make_pair(0, newest) == Read(region, 2, 0, 4096)));

    EXPECT_EQ(std::make_pair(0, int64_t{1}), Recover(region, 1));
    EXPECT_EQ(std::vector<int64_t>({1}), ListVersions(region));
    for (int64_t version : {1, 2}) {
      SCOPED_TRACE(version);
      EXPECT_TRUE((std::make_pair(0, newest) == Read(region, version, 0, 4096)));
    }
    ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(kSlot));
  }
}

// Two slots on the one worker share its region map: every request naming
// the other slot is "region not found" and changes nothing, before and
// after both slots close and open again.
TEST_F(SlotRestartTest, RequestsNamingAnotherSlotNeverReachItsRegion) {
  constexpr int32_t kOther = kSlot + 1;
  constexpr int64_t kRegion = 20;
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open(kOther));
  ASSERT_EQ(0, Create(kSlot, {kRegion}));
  const std::string mine(4096, 'a');
  ASSERT_EQ(0, Write(kRegion, 1, 0, mine));

  auto refused = [&](const char* where) {
    SCOPED_TRACE(where);
    std::shared_ptr<region::Region> region;
    EXPECT_EQ(-13153, service_->GetRegion(kRegion, kOther, &region));
    EXPECT_EQ(nullptr, region);
    EXPECT_EQ(-13153, Write(kRegion, 1, 0, std::string(4096, 'b'), kOther));
    EXPECT_EQ(-13153, Read(kRegion, 1, 0, 4096, kOther).first);
    std::promise<int> deleted;
    service_->DeleteSlotRegion(kOther, {kRegion}, [&deleted](common::Error e) { deleted.set_value(e.Code()); });
    EXPECT_EQ(-13153, deleted.get_future().get());
    std::promise<int> listed;
    service_->ListVersion(kRegion, kOther, 0,
                          [&listed](int code, const std::vector<int64_t>&) { listed.set_value(code); });
    EXPECT_EQ(-13153, listed.get_future().get());
    EXPECT_EQ(std::make_pair(0, mine), Read(kRegion, 1, 0, 4096));
    std::vector<int64_t> other;
    EXPECT_TRUE(service_->ListSlotRegion(kOther, &other));
    EXPECT_TRUE(other.empty());
  };
  refused("open");

  for (int32_t slot : {kSlot, kOther}) ASSERT_EQ(std::make_pair(0, SlotStatus_State_DOWN), Close(slot));
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open());
  ASSERT_EQ((Outcome{0, SlotStatus_State_READY, 0}), Open(kOther));
  EXPECT_EQ(1u, service_->ListRegion(kSlot).size());
  EXPECT_TRUE(service_->ListRegion(kOther).empty());
  refused("reopened");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
