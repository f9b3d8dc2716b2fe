/*
 * Checks the service that keeps one open index handle per slot: loading, lookup, unloading,
 * refusals, and recovery after a failed open or an outside close. The fixture hands the service
 * two callbacks, one supplying the pool and file system and one recording state reports, and both
 * lock mu_. Failure tests check the returned code and then look the slot up again, because a
 * refused load must leave no entry behind.
 */
#include "kv/quarnode/metaindex/meta_service.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/testing/slot_db_env.h"

namespace zelbo::tolm::kv::qn {
namespace {

using Handle = ::zelbo::tolm::kv::qn::MetaIndexDB;
using Service = ::zelbo::tolm::kv::qn::MetaService;

using test::SlotDbTestEnv;

class MetaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<SlotDbTestEnv>(test::SlotDbFs::kFaultyLocal);
    // The space is asked for through a callback, so a change made after Open still reaches later
    // loads; the bad-space cases depend on that.
    service_ = std::make_unique<Service>([this] {
      std::lock_guard<std::mutex> g(mu_);
      return space_;
    });
    service_->SetReportState([this](int32_t slot, SlotStatus_State state) {
      std::lock_guard<std::mutex> g(mu_);
      reports_.emplace_back(slot, state);
    });
    ASSERT_EQ(service_->Open().Code(), 0);
  }
  void TearDown() override {
    // The service closes its databases before env_, which they run on, is destroyed.
    service_->Close();
    service_.reset();
    env_.reset();
  }
  // Both fields change under one lock, so the callback cannot pair a new pool with an old file
  // system name.
  void SetSpace(int32_t pool, std::string fs) {
    std::lock_guard<std::mutex> g(mu_);
    space_.meta_pool_id = pool;
    space_.meta_fs = std::move(fs);
  }

  std::unique_ptr<SlotDbTestEnv> env_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  MetaSpace space_{4, "meta"};
  std::vector<std::pair<int32_t, SlotStatus_State>> reports_;
};

TEST_F(MetaServiceTest, LoadFindAndUnloadBySlot) {
  std::shared_ptr<Handle> a;
  std::shared_ptr<Handle> b;
  ASSERT_EQ(service_->LoadIndex(1, &a, nullptr).Code(), 0);
  ASSERT_EQ(service_->LoadIndex(2, &b, nullptr).Code(), 0);
  EXPECT_EQ(a->slot(), 1);
  EXPECT_EQ(b->slot(), 2);
  EXPECT_EQ(a->state(), Handle::kStateOpen);
  EXPECT_EQ(a->pool(), 4);
  EXPECT_EQ(a->fs(), "meta");

  // A second load hands out the same open handle.
  std::shared_ptr<Handle> again;
  ASSERT_EQ(service_->LoadIndex(1, &again, nullptr).Code(), 0);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->state(), Handle::kStateOpen);

  std::shared_ptr<Handle> found;
  ASSERT_EQ(service_->GetIndex(2, &found).Code(), 0);
  EXPECT_EQ(found, b);
  // With a null output GetIndex is a plain presence check, the form the later tests use.
  EXPECT_EQ(service_->GetIndex(2, nullptr).Code(), 0);
  EXPECT_EQ(service_->GetIndex(3, &found).Code(), -13112);

  // Unloading closes the handle even while others still hold it.
  service_->UnloadIndex(2);
  EXPECT_EQ(service_->GetIndex(2, nullptr).Code(), -13112);
  EXPECT_EQ(b->state(), Handle::kStateClosed);
  std::string v;
  // Holding b keeps the object alive but not its database: a read after the close returns a status
  // instead of a value.
  EXPECT_TRUE(b->Get(kv::db::kDefaultReadOptions, "@x", &v).IsShutdownInProgress());
  service_->UnloadIndex(2);  // not loaded: nothing
  EXPECT_EQ(service_->GetIndex(1, nullptr).Code(), 0);
}

TEST_F(MetaServiceTest, RejectsABadSpace) {
  struct Case {
    int32_t pool;
    std::string fs;
  };
  // The first two cases break the pool rule, the rest keep pool 4 and break the name rule. 256
  // characters is one past the longest accepted name, 255 below. The explicit length 5 keeps the
  // zero byte and the x after it; without it the string would end at "nul".
  const std::vector<Case> cases = {
      {0, "meta"},   {-1, "meta"},
      {4, ""},       {4, "."},
      {4, ".."},     {4, "a/b"},
      {4, "../up"},  {4, std::string(256, 'm')},
      {4, "sp ace"}, {4, std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) {
    SetSpace(c.pool, c.fs);
    std::shared_ptr<Handle> h;
    EXPECT_EQ(service_->LoadIndex(1, &h, nullptr).Code(), -13110) << c.pool << " '" << c.fs << "'";
    EXPECT_FALSE(h);
    EXPECT_EQ(service_->GetIndex(1, nullptr).Code(), -13112);
  }
  EXPECT_TRUE(Service::ValidFsName("meta-fs_1.db"));
  EXPECT_TRUE(Service::ValidFsName(std::string(255, 'm')));
  // Only the exact names "." and ".." are refused for their dots; three dots make an ordinary
  // name.
  EXPECT_TRUE(Service::ValidFsName("..."));
}

TEST_F(MetaServiceTest, RejectsASlotBelowOne) {
  // The slot number comes from the master: an answer and a log line, not an
  // assertion that stops the process.
  for (const int32_t slot : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(slot);
    // Made anew for each slot, so the count of exactly one below cannot include an earlier slot's
    // line.
    test::ScopedLogCapture logs;
    std::shared_ptr<Handle> h;
    EXPECT_EQ(service_->LoadIndex(slot, &h, nullptr).Code(), -22);
    EXPECT_FALSE(h);
    EXPECT_EQ(service_->GetIndex(slot, nullptr).Code(), -13112);
    EXPECT_EQ(test::CountLogs(logs.Records(), "load index: invalid slot=" + std::to_string(slot)), 1);
  }
  EXPECT_TRUE(reports_.empty());
}

TEST_F(MetaServiceTest, FailedOpenDropsTheEntry) {
  env_->fault().FailAppendsAfter(0);
  std::shared_ptr<Handle> h;
  EXPECT_NE(service_->LoadIndex(1, &h, nullptr).Code(), 0);
  EXPECT_FALSE(h);
  EXPECT_EQ(service_->GetIndex(1, nullptr).Code(), -13112);

  env_->fault().Heal();
  // The same slot loads once appends work again, so the failed attempt left nothing that blocks a
  // retry.
  ASSERT_EQ(service_->LoadIndex(1, &h, nullptr).Code(), 0);
  EXPECT_EQ(h->state(), Handle::kStateOpen);
}

TEST_F(MetaServiceTest, ClosedButNotUnloadedHandleIsReplaced) {
  std::shared_ptr<Handle> first;
  ASSERT_EQ(service_->LoadIndex(1, &first, nullptr).Code(), 0);
  // Closed directly on the handle, so the service still has an entry for slot 1 and learns of the
  // close at the next load.
  first->Close();
  std::shared_ptr<Handle> h;
  // This load meets the closed entry, answers -13122 and drops it; a caller has to load once more
  // to get a fresh handle.
  EXPECT_EQ(service_->LoadIndex(1, &h, nullptr).Code(), -13122);
  EXPECT_EQ(service_->GetIndex(1, nullptr).Code(), -13112);
  ASSERT_EQ(service_->LoadIndex(1, &h, nullptr).Code(), 0);
  EXPECT_NE(h, first);
  EXPECT_EQ(h->state(), Handle::kStateOpen);
}

TEST_F(MetaServiceTest, HandlesReportWithTheirSlot) {
  std::shared_ptr<Handle> h;
  ASSERT_EQ(service_->LoadIndex(6, &h, nullptr).Code(), 0);
  h->SafeOp([](kv::db::DB* db) {
    db->ForceStoppedForTest(true);
    return rocksdb::Status::IOError("disk");
  });
  ASSERT_EQ(env_->timer.RunAll(), 1);
  // Locked only after RunAll, since the report callback takes mu_ too and would block on it.
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(reports_, (std::vector<std::pair<int32_t, SlotStatus_State>>{{6, SlotStatus_State_REPAIRING},
                                                                         {6, SlotStatus_State_READY}}));
}

TEST_F(MetaServiceTest, CloseClosesAndForgetsEverySlot) {
  std::vector<std::shared_ptr<Handle>> handles;
  for (int32_t slot = 1; slot <= 5; ++slot) {
    std::shared_ptr<Handle> h;
    ASSERT_EQ(service_->LoadIndex(slot, &h, nullptr).Code(), 0);
    // Keeping the handles lets their state be read after the service has forgotten them.
    handles.push_back(h);
  }
  service_->Close();
  for (int32_t slot = 1; slot <= 5; ++slot) EXPECT_EQ(service_->GetIndex(slot, nullptr).Code(), -13112);
  for (const auto& h : handles) EXPECT_EQ(h->state(), Handle::kStateClosed);
  // The registry can fill again.
  std::shared_ptr<Handle> h;
  EXPECT_EQ(service_->LoadIndex(9, &h, nullptr).Code(), 0);
}

TEST_F(MetaServiceTest, LoadBeforeTheReportCallbackStops) {
  // The process runs database threads: the child must not just fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bare service, since the fixture's own already has its report callback set.
  Service service([] { return MetaSpace{4, "meta"}; });
  std::shared_ptr<Handle> h;
  // The empty pattern matches whatever the child prints, so only its death is checked.
  EXPECT_DEATH(service.LoadIndex(1, &h, nullptr), "");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
