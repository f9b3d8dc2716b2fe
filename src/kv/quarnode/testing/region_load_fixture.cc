/*
 * Runs region loads under a replaced control environment and turns their asynchronous answer into
 * one the test thread can wait for. SetUp installs hooks that hand out the fixture's slot
 * database, build a fake index backend and queue slot-writer tasks. A test then stores a log,
 * builds a context around a LoadOutcome and loads it on the worker. TearDown uninstalls the hooks
 * before it releases the state they point to.
 */
#include "kv/quarnode/testing/region_load_fixture.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/slot_tables.h"

namespace zelbo::tolm::kv::qn::test {

std::function<void(common::Error)> LoadOutcome::Callback() {
  // Holds a bare pointer to the outcome, which must therefore outlive the load.
  return [this](common::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    ++calls_;
    err_ = std::move(err);
    // Notifying with mu_ held keeps the waiter inside Wait until the notify is done, so a test
    // that then drops the outcome does not destroy cv_ during the call.
    cv_.notify_all();
  };
}

bool LoadOutcome::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  // Only a bound for a hang: a loaded machine may be slow.
  return cv_.wait_for(l, std::chrono::seconds(120), [this] { return calls_ > 0; });
}

int LoadOutcome::calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

int LoadOutcome::code() {
  std::lock_guard<std::mutex> l(mu_);
  return err_.Code();
}

void RegionLoadTest::SetUp() {
  SlotDbTest::SetUp();
  PublishConf({});
  loop_ = std::make_unique<WalWorkerLoop>();
  writer_ = std::make_unique<LogChunkWriter>();
  stored_meta_.set_slot_sn(kSlot);
  stored_meta_.set_region_sn(kRegion);
  stored_meta_.set_region_size(1 << 20);
  // Starts from the built-in hooks; those not assigned below stay as they are.
  auto env = std::make_shared<region::ControlEnv>(region::ControlEnv::Builtin(test::ProcessThreads()));
  env->get_slot_db = [this](int32_t slot_sn, std::shared_ptr<SlotDB>* db) {
    if (slot_sn != kSlot) return -error::kErrorSSSlotNotFound;
    *db = slotdb_;
    return 0;
  };
  env->new_index_backend = [this](int32_t, int64_t region_sn) {
    // Reads stored_meta_, checkpoint_ and fail_checkpoint_ when a backend is made, so a test sets
    // them before the load. backend_ points to the newest backend.
    auto backend = FakeIndexBackend::Make(region_sn, &backend_);
    EXPECT_TRUE(backend->WriteRegionMeta(stored_meta_).ok());
    backend->SetStoredCheckPoint(checkpoint_);
    if (fail_checkpoint_) backend->FailNext("ReadCheckPoint", {common::Error(error::kErrorSSRegionNotFound)});
    return std::unique_ptr<region::IndexBackend>(std::move(backend));
  };
  env->post_writer = [this](uint64_t writer, std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    writer_tasks_.emplace_back(writer, std::move(fn));
    return true;
  };
  env->post_general = [this](std::function<void()> fn) {
    if (refuse_general_) return false;
    return region::ControlEnv::Builtin(test::ProcessThreads()).post_general(std::move(fn));
  };
  region::SetControlEnv(env);
}

void RegionLoadTest::TearDown() {
  region::SetControlEnv(nullptr);
  // The cores are released on the worker thread, so this has to come before the loop is reset.
  loop_->Run([this] { cores_.clear(); });
  loop_.reset();
  SlotDbTest::TearDown();
}

std::vector<uint64_t> RegionLoadTest::StoreLog(const std::vector<LogChunkBuilder>& chunks) {
  std::vector<uint64_t> ids;
  // The flag is true for the last chunk alone: with three chunks, i + 1 is 1, 2, 3, giving false,
  // false, true.
  for (size_t i = 0; i < chunks.size(); ++i) ids.push_back(writer_->Write(chunks[i], i + 1 == chunks.size()));
  EXPECT_TRUE(slotdb_->WriteRegionMeta(stored_meta_).ok());
  EXPECT_TRUE(slotdb_->AppendChunkList(kRegion, 0, 1, ids).ok());
  // Needs at least one chunk, as front() is undefined on an empty list. The checkpoint reaches
  // only backends made afterwards, so StoreLog comes before Load.
  checkpoint_.set_chunk_id(ids.front());
  checkpoint_.set_lsn(0);
  return ids;
}

region::ReloadContext RegionLoadTest::NewContext(bool full, int32_t state, LoadOutcome* outcome) {
  auto core = std::make_shared<region::RegionCore>();
  core->state.store(state);
  cores_.push_back(core);
  auto ctx = std::make_shared<region::OpenRegionContext>();
  ctx->full = full;
  ctx->slot_sn = kSlot;
  ctx->region_sn = kRegion;
  ctx->core = core;
  ctx->worker_index = WalWorkerLoop::kWorkerKey;
  ctx->writer_index = 3;
  ctx->callback = outcome->Callback();
  return ctx;
}

void RegionLoadTest::Load(const region::ReloadContext& ctx, LoadOutcome* outcome) {
  loop_->Run([ctx] { region::OpenRegionControl(ctx); });
  // A failed ASSERT returns from Load only; the calling test carries on.
  ASSERT_TRUE(outcome->Wait());
}

std::vector<std::pair<uint64_t, std::function<void()>>> RegionLoadTest::TakeWriterTasks() {
  std::lock_guard<std::mutex> l(mu_);
  // The list is swapped out under the lock and the caller runs the tasks without it, so a task may
  // post more; those wait for the next call.
  return std::exchange(writer_tasks_, {});
}

int RegionLoadTest::EntryKind(const std::shared_ptr<region::RegionCore>& core, uint32_t lba, int64_t version) {
  int kind = -1;
  loop_->Run([&] {
    object::VersionBlocks blocks;
    // Queries a range of one block, so a block without an entry is simply absent from the result.
    core->index->QueryIndex(lba, version, 1, &blocks);
    auto it = blocks.find(lba);
    kind = it == blocks.end() ? slotdbpb::RegionBlock::BLOCK_NOT_SET : it->second.second.block_case();
  });
  return kind;
}

std::shared_ptr<SlotService> RegionLoadTest::ServiceWithDeletedRegion(int64_t sn) {
  auto service = std::make_shared<SlotService>();
  service->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
  SlotTables::AddSlot(*service, kSlot, 0, SlotStatus_State_READY, slotdb_);
  slotdbpb::RegionMeta meta;
  meta.set_slot_sn(kSlot);
  meta.set_region_sn(sn);
  meta.set_region_size(1 << 20);
  meta.mutable_deleted()->set_deleted(true);
  EXPECT_TRUE(slotdb_->WriteRegionMeta(meta).ok());
  // Put together by hand rather than loaded, with metadata and state matching the deletion stored
  // above.
  auto r = std::make_shared<region::Region>(sn, kSlot);
  r->core()->SetMeta(meta);
  r->core()->state.store(region::Region::kStateDeleting);
  SlotTables::AddRegion(*service, kSlot, sn, r, 0);
  return service;
}

}  // namespace zelbo::tolm::kv::qn::test
