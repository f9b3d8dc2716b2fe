#include "kv/tolmdb/fs/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kv/tolmdb/fs/errfs.h"
#include "kv/tolmdb/fs/localfs.h"
#include "kv/tolmdb/fs/vantrel.h"
#include "kv/tolmdb/testing/scripted_fs.h"

namespace zelbo::tolm::kv::db {
namespace {

using test::ScriptedFs;

// Every backend the pool makes is a ScriptedFs whose Initialize answers the
// next value of `init_results` (0 once they run out).
class DbFsRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FS::ResetForTest();
    SetMakeFsHookForTest([this](int type) {
      made_types.push_back(type);
      auto fs = std::make_shared<ScriptedFs>();
      if (!init_results.empty()) {
        fs->init_result = init_results.front();
        init_results.erase(init_results.begin());
      }
      made.push_back(fs);
      return fs;
    });
  }
  void TearDown() override {
    SetMakeFsHookForTest(nullptr);
    FS::ResetForTest();
  }

  static Configs Config(int64_t clients, int64_t fs_type = 1) {
    Configs c("");
    c.db_fs_type = fs_type;
    c.qn_vantrel_client_num = clients;
    return c;
  }
  // Index of fs in `made`, -1 when not one of ours.
  int IndexOf(const std::shared_ptr<FS>& fs) const {
    for (size_t i = 0; i < made.size(); ++i) {
      if (made[i] == fs) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<int> Users() const {
    std::vector<int> out;
    for (const auto& e : FS::PoolSnapshotForTest()) out.push_back(e.second);
    return out;
  }

  std::vector<int> init_results;
  std::vector<int> made_types;
  std::vector<std::shared_ptr<ScriptedFs>> made;
};

TEST_F(DbFsRegistryTest, PoolGrowsToCapacityThenSharesTheLeastUsed) {
  ASSERT_EQ(0, FS::GlobalInit(Config(4), 0));
  std::vector<int> got;
  std::vector<std::shared_ptr<FS>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(FS::GetFs());
    got.push_back(IndexOf(held.back()));
  }
  // The backend made by GlobalInit first, three new ones, then #0 and #1
  // again (all tied at one user; the first in pool order wins).
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 0, 1}), got);
  EXPECT_EQ((std::vector<int>{2, 2, 1, 1}), Users());
  EXPECT_EQ(4u, made.size());
}

TEST_F(DbFsRegistryTest, IdleEntryIsReusedBeforeANewBackendIsMade) {
  ASSERT_EQ(0, FS::GlobalInit(Config(4), 0));
  auto a = FS::GetFs();
  auto b = FS::GetFs();
  ASSERT_EQ(1, IndexOf(b));
  FS::PutFs(a);
  EXPECT_EQ(nullptr, a);
  auto c = FS::GetFs();
  EXPECT_EQ(0, IndexOf(c));
  EXPECT_EQ(2u, made.size());
  EXPECT_EQ((std::vector<int>{1, 1}), Users());
}

// Any one client that loses its lease stops the process: the pool answers
// the lease with the least time left, not the oldest renewal of a longer
// one, and passes over the backends that hold none.
TEST_F(DbFsRegistryTest, ThePooledLeaseWithTheLeastTimeLeft) {
  EXPECT_EQ(0, FS::PooledClientLease().lease_ms) << "no pool yet";
  ASSERT_EQ(0, FS::GlobalInit(Config(4), 0));
  std::vector<std::shared_ptr<FS>> held;
  for (int i = 0; i < 4; ++i) held.push_back(FS::GetFs());
  ASSERT_EQ(4u, made.size());
  EXPECT_EQ(0, FS::PooledClientLease().lease_ms) << "none holds a lease";
  const struct {
    ClientLease leases[4];
    const char* master;  // the one answered; null: none
  } cases[] = {
      {{{}, {"b", 20000, 30000}, {"c", 25000, 60000}, {"d", 1000, 30000}}, "b"},
      {{{"a", 29000, 60000}, {"b", 20000, 30000}, {}, {}}, "b"},
      {{{"a", 31000, 30000}, {"b", 20000, 30000}, {}, {}}, "a"},
      {{{}, {}, {}, {"d", 0, 30000}}, "d"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) made[i]->client_lease = c.leases[i];
    const ClientLease got = FS::PooledClientLease();
    EXPECT_EQ(c.master, got.master);
    EXPECT_GT(got.lease_ms, 0) << c.master;
  }
  // A failed heartbeat of any client is told, the latest, even when
  // another's lease has less time left; one of a client without a lease
  // is not.
  made[0]->client_lease = {"a", 20000, 30000};
  made[1]->client_lease = {"b", 1000, 30000, 900, 12308};
  made[2]->client_lease = {"c", 2000, 30000, 300, 12601};
  made[3]->client_lease = {"", 100, 0, 50, 12308};
  ClientLease got = FS::PooledClientLease();
  EXPECT_EQ("a", got.master);
  EXPECT_EQ(300, got.heartbeat_failed_ms_ago);
  EXPECT_EQ(12601, got.heartbeat_error);
  made[2]->client_lease = {"c", 2000, 30000};
  made[1]->client_lease = {"b", 1000, 30000};
  EXPECT_EQ(-1, FS::PooledClientLease().heartbeat_failed_ms_ago) << "all renewed since";
  // Given back, a backend's client keeps its lease: it is still pooled.
  made[3]->client_lease = {"d", 100, 30000};
  made[1]->client_lease = {"b", 25000, 30000};
  FS::PutFs(held[1]);
  EXPECT_EQ("b", FS::PooledClientLease().master);
  FS::GlobalShut();
  EXPECT_EQ(0, FS::PooledClientLease().lease_ms) << "shut: none";
}

TEST_F(DbFsRegistryTest, CapacityComesFromClientNumber) {
  struct Case {
    int64_t clients;
    int capacity;
  };
  for (Case c : {Case{0, 2}, Case{-3, 2}, Case{1, 1}, Case{4, 4}, Case{(1LL << 32) + 3, 3}}) {
    FS::ResetForTest();
    ASSERT_EQ(0, FS::GlobalInit(Config(c.clients), 0));
    EXPECT_EQ(c.capacity, FS::PoolCapacityForTest()) << c.clients;
  }
  // Capacity 1: everyone shares the one backend.
  FS::ResetForTest();
  ASSERT_EQ(0, FS::GlobalInit(Config(1), 0));
  auto x = FS::GetFs();
  auto y = FS::GetFs();
  EXPECT_EQ(x, y);
  EXPECT_EQ((std::vector<int>{2}), Users());
}

TEST_F(DbFsRegistryTest, FailedInitializeIsNeverPooled) {
  init_results = {0, -12308, 0};
  ASSERT_EQ(0, FS::GlobalInit(Config(4), 0));
  auto first = FS::GetFs();
  auto failed = FS::GetFs();
  EXPECT_EQ(nullptr, failed);
  EXPECT_EQ(1u, FS::PoolSnapshotForTest().size());
  auto retried = FS::GetFs();
  ASSERT_NE(nullptr, retried);
  EXPECT_EQ(2, IndexOf(retried));
  EXPECT_EQ((std::vector<int>{1, 1}), Users());

  // GlobalInit reports its backend's failure and pools nothing.
  FS::ResetForTest();
  init_results = {-12534};
  EXPECT_EQ(-12534, FS::GlobalInit(Config(4), 0));
  EXPECT_TRUE(FS::PoolSnapshotForTest().empty());
}

TEST_F(DbFsRegistryTest, NoCrashBeforeGlobalInit) {
  EXPECT_EQ(nullptr, FS::GetFs());
  std::shared_ptr<FS> none;
  FS::PutFs(none);
  std::shared_ptr<FS> foreign = std::make_shared<ScriptedFs>();
  FS::PutFs(foreign);
  EXPECT_EQ(nullptr, foreign);
  EXPECT_TRUE(made.empty());
}

TEST_F(DbFsRegistryTest, GlobalShutShutsDownEveryBackendAndKeepsCapacity) {
  ASSERT_EQ(0, FS::GlobalInit(Config(3), 0));
  auto a = FS::GetFs();
  auto b = FS::GetFs();
  FS::GlobalShut();
  EXPECT_TRUE(FS::PoolSnapshotForTest().empty());
  EXPECT_EQ(3, FS::PoolCapacityForTest());
  for (const auto& fs : made) EXPECT_EQ(1u, fs->CallsOf("Shutdown").size());
  // A holder gives back a backend the pool no longer knows: only its
  // pointer is emptied.
  FS::PutFs(a);
  EXPECT_EQ(nullptr, a);
  // The pool grows again from nothing.
  auto c = FS::GetFs();
  EXPECT_EQ(2, IndexOf(c));
  EXPECT_EQ((std::vector<int>{1}), Users());
}

TEST_F(DbFsRegistryTest, ForcedTypeOverridesTheConfiguration) {
  struct Case {
    int64_t configured;
    int forced;
    int64_t fs_type;
    const char* env_type;
  };
  for (Case c : {Case{0, 1, 1, "VantrelEnv"}, Case{0, 2, 2, "PosixEnv"}, Case{-1, 0, -1, "VantrelEnv"},
                 Case{1, 0, 1, "VantrelEnv"}}) {
    FS::ResetForTest();
    made_types.clear();
    ASSERT_EQ(0, FS::GlobalInit(Config(2, c.configured), c.forced));
    EXPECT_EQ(c.fs_type, GetFsType());
    EXPECT_EQ(c.env_type, GetEnvType());
    auto first = FS::GetFs();
    auto second = FS::GetFs();  // made by GetFs from the stored type
    EXPECT_EQ((std::vector<int>{static_cast<int>(c.fs_type), static_cast<int>(c.fs_type)}), made_types);
  }
  // The env type is a copy: a later InitConfig does not change it.
  std::string before = GetEnvType();
  Configs other("");
  other.db_env_type = "SomethingElse";
  InitConfig(other, 0);
  EXPECT_EQ("VantrelEnv", before);
  EXPECT_EQ("SomethingElse", GetEnvType());
}

TEST_F(DbFsRegistryTest, MakeFsMapsTypesToBackends) {
  SetMakeFsHookForTest(nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_NE(nullptr, dynamic_cast<ErrFs*>(MakeFs(-1).get()));
  ::testing::internal::GetCapturedStdout();
  for (int type : {1, 2, -2, 7}) EXPECT_NE(nullptr, dynamic_cast<LocalFs*>(MakeFs(type).get())) << type;
  // Type 0 is the stream backend, made without starting its client.
  EXPECT_NE(nullptr, dynamic_cast<Vantrel*>(MakeFs(0).get()));
}

TEST_F(DbFsRegistryTest, FailingBackendFillsThePoolNormally) {
  SetMakeFsHookForTest(nullptr);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(0, FS::GlobalInit(Config(3, -1), 0));
  std::vector<std::shared_ptr<FS>> held;
  for (int i = 0; i < 3; ++i) held.push_back(FS::GetFs());
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& fs : held) EXPECT_NE(nullptr, dynamic_cast<ErrFs*>(fs.get()));
  EXPECT_EQ(3u, FS::PoolSnapshotForTest().size());
  EXPECT_EQ("init errfs\ninit errfs\ninit errfs\n", out);
}

// A further backend whose fs master does not answer: GetFs gives up at the
// start bound with its own code, waiting outside the pool's lock (another
// user gives a backend back and takes one meanwhile). The start goes on: a
// later caller waits for the same one, no second is made, and once the fs
// master answers it is pooled. A stop asked through GlobalInit's hook ends
// it.
TEST_F(DbFsRegistryTest, AFurtherStartIsWaitedForBoundedAndOutsideThePoolLock) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool stop;  // the process stops; else the fs master comes back
    int want;
  };
  const Case cases[] = {
      {"fs master back", false, -error::kErrorFsMasterApplyClientIdFailed},
      {"stopping", true, -error::kErrorClientReleased},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FS::ResetForTest();
    made.clear();
    SetMakeFsHookForTest([this](int) {
      auto fs = std::make_shared<ScriptedFs>();
      made.push_back(fs);
      return fs;
    });
    FS::SetStartLimitForTest(std::chrono::milliseconds(c.stop ? 3000 : 600));
    std::atomic<bool> stopping{false};
    ASSERT_EQ(0, FS::GlobalInit(Config(3), 0, [&] { return stopping.load(); }));
    auto first = FS::GetFs();
    ASSERT_EQ(0, IndexOf(first));
    // The backends made from here wait for their fs master.
    auto hanging = std::make_shared<ScriptedFs>();
    hanging->init_never_answered = true;
    std::atomic<int> makes{0};
    SetMakeFsHookForTest([&](int) {
      ++makes;
      return hanging;
    });
    const Clock::time_point t0 = Clock::now();
    int why = 0;
    auto waiting = std::async(std::launch::async, [&] { return FS::GetFs(&why); });
    while (hanging->initializing.load() == 0) {
      ASSERT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the further start never began";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Clock::time_point other = Clock::now();
    FS::PutFs(first);
    auto again = FS::GetFs();
    EXPECT_EQ(0, IndexOf(again)) << "the idle backend is handed out again";
    EXPECT_LT(Clock::now() - other, std::chrono::milliseconds(300)) << "another user waited on the start";
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(0)));
    if (c.stop) stopping = true;
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(6)));
    EXPECT_EQ(nullptr, waiting.get());
    EXPECT_EQ(c.want, why);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ((std::vector<int>{1}), Users()) << "nothing pooled before it started";
    if (c.stop) continue;

    auto later = std::async(std::launch::async, [&] { return FS::GetFs(&why); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hanging->init_answered = true;
    ASSERT_EQ(std::future_status::ready, later.wait_for(std::chrono::seconds(3)));
    EXPECT_EQ(hanging, later.get()) << "the start that went on";
    EXPECT_EQ(0, why);
    EXPECT_EQ(1, makes.load()) << "one start at a time";
    EXPECT_EQ((std::vector<int>{1, 1}), Users());
  }
}

// Results are counts, ids and offsets as well as codes: only a negative one
// may become a failure, and its code and text must come through.
TEST(DbFsErrorTest, OnlyNegativeResultsAreFailuresAndKeepTheirCode) {
  const struct {
    int64_t result;
    bool ok;
    int32_t code;
    std::string text;
  } cases[] = {
      {0, true, 0, ""},
      {7, true, 0, ""},                 // a descriptor
      {int64_t{1} << 40, true, 0, ""},  // an offset past the int range
      {-error::kErrorInfoNotExist, false, -11002, "info is not exist"},
      {-error::kErrorFileNotClosed, false, -error::kErrorFileNotClosed,
       error::GetErrorMessage(-error::kErrorFileNotClosed)},
      {kFsErrInvalidArgument, false, -22, error::GetErrorMessage(22)},
      {-1, false, -1, error::GetErrorMessage(1)},
      {std::numeric_limits<int64_t>::min(), false, -1, error::GetErrorMessage(1)},
  };
  for (const auto& c : cases) {
    const common::Error e = FsError(c.result);
    EXPECT_EQ(e.ok(), c.ok) << c.result;
    EXPECT_EQ(e.Code(), c.code) << c.result;
    EXPECT_EQ(e.Message(), c.text) << c.result;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
