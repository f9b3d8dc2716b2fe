#include "vantrel/client/filesystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/wait_until.h"
#include "config/configs.h"
#include "master_client.pb.h"
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/file.h"
#include "vantrel/client/testing/fake_fs_master.h"
#include "vantrel/client/testing/scripted_file_layer.h"
#include "vantrel/common/FsMap.h"
#include "vantrel/common/FsMap_fixture.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::AllocScriptedChunks;
using test::FakeFsMaster;
using test::OnLoop;
using MapCall = std::tuple<int, uint64_t, uint64_t>;

constexpr uint64_t kFsVer = 4;

using Shard = vantrel::test::FixtureShard;

::vantrel::GetFsMapResponse MapOf(uint64_t map_ver, const std::vector<Shard>& shards) {
  return vantrel::test::FsMapOf(map_ver, kFsVer, shards);
}

::vantrel::GetFsMapResponse Map(uint64_t map_ver) { return vantrel::test::ThreeShardMap(map_ver, kFsVer); }

int Count(tolm::test::ScopedCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::shared_ptr<FileSystem> Detached() {
  store::cc::PoolInfo pool;
  pool.pool_id = 3;
  return std::make_shared<FileSystem>(1, "fs1", pool, std::weak_ptr<Client>(), nullptr);
}

TEST(VtlFileSystem, PathsAndInodesRouteThroughTheCachedMap) {
  auto fs = Detached();
  PathInfo info;
  EXPECT_EQ(fs->GetFsMapVersion(), 0u);
  EXPECT_FALSE(fs->PathMapping("fs1/a", info));
  // A boundary right behind "fs1/d" tells the two forms apart: the single
  // form keeps the trailing slash, the listing drops it.
  auto rsp = MapOf(7, {{"", "fs1/d/", 1}, {"fs1/d/", "", 2}});
  fs->UpdateMapCB(0, &rsp);
  EXPECT_EQ(fs->GetFsMapVersion(), 7u);
  ASSERT_TRUE(fs->PathMapping("fs1/d/", info));
  EXPECT_EQ(info.shard_ver, 12u);
  ASSERT_TRUE(fs->PathMapping("fs1/d", info));
  EXPECT_EQ(info.shard_ver, 11u);
  std::vector<PathInfo> infos;
  ASSERT_TRUE(fs->PathMapping("fs1/d//", infos));
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].shard_ver, 11u);
  EXPECT_EQ(infos[1].shard_ver, 12u);
  // Nothing but slashes is refused before the map is asked.
  for (const char* path : {"", "/", "///"}) {
    tolm::test::ScopedCapture capture;
    info.mds_id = 99;
    infos.clear();
    EXPECT_FALSE(fs->PathMapping(path, info)) << path;
    EXPECT_FALSE(fs->PathMapping(path, infos)) << path;
    EXPECT_EQ(info.mds_id, 99u);
    EXPECT_TRUE(infos.empty());
    EXPECT_EQ(Count(capture, "path is error"), 0);
  }
  // Inode numbers by their upper half.
  for (uint64_t low : {1ull, 0xffffffffull}) {
    ASSERT_TRUE(fs->InodeNumMapping((uint64_t{5} << 32) | low, info));
    EXPECT_EQ(info.mds_id, 2u);
    EXPECT_EQ(info.shard_ver, 105u);
  }
  EXPECT_FALSE(fs->InodeNumMapping(uint64_t{7} << 32, info));
}

// Each row breaks one rule the lookups rely on; the refresh refuses it and
// the map routes as before.
TEST(VtlFileSystem, ARefusedMapLeavesRoutingAndVersionAsTheyWere) {
  using Info = ::vantrel::FsMapInfo;
  const std::pair<const char*, std::function<void(Info*)>> rows[] = {
      {"no name shard", [](Info* m) { m->clear_shardrange_list(); }},
      {"first start not empty", [](Info* m) { m->mutable_shardrange_list(0)->set_start("a"); }},
      {"starts not ascending",
       [](Info* m) {
         m->mutable_shardrange_list(1)->set_start("");
         m->mutable_shardrange_list(0)->set_end("");
       }},
      {"gap", [](Info* m) { m->mutable_shardrange_list(0)->set_end("fs1/f"); }},
      {"last end bounded", [](Info* m) { m->mutable_shardrange_list(2)->set_end("fs1/z"); }},
      {"owner without address", [](Info* m) { m->mutable_shardrange_list(1)->set_mds_id(9); }},
      {"unix socket", [](Info* m) { m->mutable_mds_addr_list(0)->set_addr("unix:/tmp/mds.sock"); }},
      {"port 0", [](Info* m) { m->mutable_mds_addr_list(0)->set_addr("127.0.0.1:0"); }},
  };
  auto fs = Detached();
  auto good = Map(5);
  fs->UpdateMapCB(0, &good);
  for (const auto& [name, spoil] : rows) {
    SCOPED_TRACE(name);
    auto bad = Map(6);
    spoil(bad.mutable_fsmap_info());
    bad.mutable_fsmap_info()->mutable_mds_addr_list(1)->set_addr("127.0.0.1:9999");
    tolm::test::ScopedCapture capture;
    fs->UpdateMapCB(0, &bad);
    EXPECT_EQ(Count(capture, "Update fsmap for fs with id:1 failed. r=12526"), 1);
    EXPECT_EQ(Count(capture, "Refused fsmap 6 for fs with id:1"), 1);
    EXPECT_EQ(fs->GetFsMapVersion(), 5u);
    PathInfo info;
    ASSERT_TRUE(fs->PathMapping("fs1/h", info));
    EXPECT_EQ(info.mds_id, 2u);
    EXPECT_EQ(info.addr, "127.0.0.1:7002");
    EXPECT_EQ(info.map_ver, 5u);
  }
}

TEST(VtlFileSystem, WithoutItsClientNothingIsQueuedAndTheBugIsLoggedEachTime) {
  auto fs = Detached();
  tolm::test::ScopedCapture capture;
  auto [client, r] = fs->GetClientRef();
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(r, 12529);
  int calls = 0;
  FileSystem::WaitMapUpdateCtx map_wait;
  map_wait.cb = [&](int, uint64_t, uint64_t) { ++calls; };
  EXPECT_EQ(fs->UpdateMapAsync(&map_wait), 12529);
  FileSystem::WaitChunkAllocCtx alloc_wait;
  alloc_wait.need_num = 1;
  alloc_wait.cb = [&](int) { ++calls; };
  EXPECT_EQ(fs->AllocChunkAsync(&alloc_wait), 12529);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fs->map_waiters() + fs->alloc_waiters(), 0u);
  EXPECT_FALSE(fs->is_updating_map());
  EXPECT_FALSE(fs->is_allocing());
  EXPECT_EQ(Count(capture, "[BUG] client is already release. It's unexpected."), 3);
  // The unmount of a file system whose client is gone still succeeds.
  auto unmount = std::make_shared<UnMountFSAsyncContext>();
  EXPECT_EQ(fs->UnMountFSAsync(unmount), 0);
  EXPECT_EQ(unmount->ret, 0);
}

// A file system whose refresh and allocation count as in flight, so that
// requests queue without a call.
class BusyFs : public FileSystem {
 public:
  BusyFs() : FileSystem(1, "fs1", store::cc::PoolInfo{}, std::weak_ptr<Client>(), nullptr) {
    is_updating_map_ = true;
    is_allocing_ = true;
  }
};

TEST(VtlFileSystem, DestroyingItCallsNoQueuedWaiter) {
  int calls = 0;
  FileSystem::WaitMapUpdateCtx map_wait;
  map_wait.cb = [&](int, uint64_t, uint64_t) { ++calls; };
  FileSystem::WaitChunkAllocCtx alloc_wait;
  alloc_wait.cb = [&](int) { ++calls; };
  {
    auto fs = std::make_shared<BusyFs>();
    ASSERT_EQ(fs->UpdateMapAsync(&map_wait), 0);
    ASSERT_EQ(fs->AllocChunkAsync(&alloc_wait), 0);
  }
  EXPECT_EQ(calls, 0);
}

TEST(VtlFileSystem, OpenCountsPerInodeAndMode) {
  auto fs = Detached();
  const inode_no_t ino = (uint64_t{5} << 32) + 9;
  fs->AddOpenedInode(ino, kFileOpenReadOnly);
  fs->AddOpenedInode(ino, kFileOpenReadOnly);
  fs->AddOpenedInode(ino, kFileOpenReadWrite);
  ASSERT_EQ(fs->opened_inodes().count(ino), 1u);
  EXPECT_EQ(fs->opened_inodes().at(ino).rw_ref, 1u);
  EXPECT_EQ(fs->opened_inodes().at(ino).ro_ref, 2u);
  EXPECT_EQ(fs->GetInodeRWRefCount(ino), 1u);
  EXPECT_EQ(fs->GetInodeRWRefCount(ino + 1), 0u);
  fs->RemoveOpenedInode(ino + 1, kFileOpenReadWrite);  // unknown: nothing
  fs->RemoveOpenedInode(ino, kFileOpenReadWrite);
  EXPECT_EQ(fs->GetInodeRWRefCount(ino), 0u);
  fs->RemoveOpenedInode(ino, kFileOpenReadOnly);
  ASSERT_EQ(fs->opened_inodes().size(), 1u);
  fs->RemoveOpenedInode(ino, kFileOpenReadOnly);
  EXPECT_TRUE(fs->opened_inodes().empty());
}

TEST(VtlFileSystemDeathTest, BrokenOpenPairingStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void(FileSystem&)> act;
    const char* message;
  } cases[] = {
      {"unknown mode on open", [](FileSystem& fs) { fs.AddOpenedInode(1, kFileOpenQuery); }, "Unknown open mode."},
      {"read-write close without an open",
       [](FileSystem& fs) {
         fs.AddOpenedInode(1, kFileOpenReadOnly);
         fs.RemoveOpenedInode(1, kFileOpenReadWrite);
       },
       "c.rw_ref"},
      {"read-only close without an open",
       [](FileSystem& fs) {
         fs.AddOpenedInode(1, kFileOpenReadWrite);
         fs.RemoveOpenedInode(1, kFileOpenReadOnly);
       },
       "c.ro_ref"},
  };
  for (const auto& c : cases) {
    auto fs = Detached();
    // The assertion's text goes to stdout: send it where the check looks.
    EXPECT_DEATH(
        {
          ::dup2(2, 1);
          c.act(*fs);
        },
        c.message)
        << c.name;
  }
}

// A started client leased from the fake fs master, over the scripted chunk
// store, and fs1 (pool 3) made on it.
class VtlRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ChunkClientWrapper::SetFactoryForTest([] { return new AllocScriptedChunks; });
    ASSERT_EQ(master_.Start(), 0);
    test::UseFastSettings();
    // Held map requests must not time out on a slow machine. Channels keep
    // the time-out they were made with: set it before the first call.
    ClientConfigs::GetInstance()->configs->vtl_client_brpc_timeout_ms = 60000;
    client_ = Client::CreateInstance("host");
    client_->set_fm_addr_list({master_.addr()});
    client_->Start();
    ASSERT_TRUE(common::test::WaitUntil([this] { return client_->state().load() == Client::kStateClientIdApplied; },
                                        std::chrono::seconds(20)));
    chunks_ = Loop([this] { return std::dynamic_pointer_cast<AllocScriptedChunks>(client_->chunk_client()); });
    ASSERT_TRUE(chunks_);
    fs_ = NewFs(1, "fs1");
  }
  void TearDown() override {
    client_->Stop();
    ChunkClientWrapper::SetFactoryForTest(nullptr);
  }

  std::shared_ptr<FileSystem> NewFs(uint32_t id, const std::string& name) {
    store::cc::PoolInfo pool;
    pool.pool_id = 3;
    return std::make_shared<FileSystem>(id, name, pool, client_, client_->chunk_client());
  }
  template <typename F>
  auto Loop(F fn) -> decltype(fn()) {
    return OnLoop(*client_, std::move(fn));
  }
  // Checks `pred` on the loop until it holds (up to 10 s).
  bool Eventually(const std::function<bool()>& pred) {
    return common::test::WaitUntil([&] { return Loop(pred); });
  }

  FakeFsMaster master_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<AllocScriptedChunks> chunks_;
  std::shared_ptr<FileSystem> fs_;
};

// Map waiters with stable addresses; their calls are the loop's.
struct MapWaiters {
  explicit MapWaiters(std::vector<uint64_t> wants) : ctxs(wants.size()), calls(wants.size()) {
    for (size_t i = 0; i < wants.size(); ++i) {
      ctxs[i].want_map_ver = wants[i];
      ctxs[i].cb = [this, i](int r, uint64_t m, uint64_t f) {
        calls[i].emplace_back(r, m, f);
        order.push_back(static_cast<int>(i));
      };
    }
  }
  size_t Called() const {
    size_t n = 0;
    for (const auto& c : calls) n += c.size();
    return n;
  }
  std::vector<FileSystem::WaitMapUpdateCtx> ctxs;
  std::vector<std::vector<MapCall>> calls;
  std::vector<int> order;
};

using VtlMapRefresh = VtlRig;

TEST_F(VtlMapRefresh, ConcurrentWaitersShareOneRequestAndWakeInQueueOrder) {
  MapWaiters w({0, 3, 9});
  ASSERT_EQ(Loop([&] {
              int r = 0;
              for (auto& ctx : w.ctxs) r |= fs_->UpdateMapAsync(&ctx);
              return r;
            }),
            0);
  ASSERT_TRUE(master_.WaitHeld(1));
  EXPECT_TRUE(Loop([&] { return fs_->is_updating_map() && fs_->map_waiters() == 3; }));
  ASSERT_TRUE(master_.ReleaseHeld(0, Map(9)));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 3; }));
  EXPECT_EQ(master_.MapRequests(), 1u);
  EXPECT_EQ(master_.MapRequestFsIds(), std::vector<uint32_t>{1});
  Loop([&] {
    EXPECT_EQ(w.order, (std::vector<int>{0, 1, 2}));
    for (const auto& c : w.calls) EXPECT_EQ(c, (std::vector<MapCall>{{0, 9, kFsVer}}));
    EXPECT_FALSE(fs_->is_updating_map());
    EXPECT_EQ(fs_->GetFsMapVersion(), 9u);
    PathInfo info;
    EXPECT_TRUE(fs_->PathMapping("fs1/x", info));
    EXPECT_EQ(info.addr, "127.0.0.1:7003");
    return 0;
  });
}

TEST_F(VtlMapRefresh, AWaiterWantingANewerMapHoldsEveryoneAndAsksAgainAtOnce) {
  test::ScopedLogLevel debug(1);
  tolm::test::ScopedCapture capture;
  master_.QueueMap(Map(6));
  master_.QueueMap(Map(7));
  MapWaiters w({0, 7});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]) | fs_->UpdateMapAsync(&w.ctxs[1]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  EXPECT_EQ(master_.MapRequests(), 2u);
  Loop([&] {
    EXPECT_EQ(w.calls[0], (std::vector<MapCall>{{0, 7, kFsVer}}));
    EXPECT_EQ(w.calls[1], (std::vector<MapCall>{{0, 7, kFsVer}}));
    EXPECT_EQ(fs_->GetFsMapVersion(), 7u);
    return 0;
  });
  EXPECT_EQ(Count(capture, "A Newer version of fsmap for fs with id:1 found. We need retry update fsmap."), 1);
  EXPECT_EQ(Count(capture, "served no waiter"), 0);
}

TEST_F(VtlMapRefresh, AFailedOrRefusedAnswerFailsTheWaitersAndKeepsTheMap) {
  master_.QueueMap(Map(5));
  MapWaiters first({0});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&first.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return first.Called() == 1; }));

  ::vantrel::GetFsMapResponse busy = Map(8);
  busy.set_r(12657);
  auto unix_target = Map(8);
  unix_target.mutable_fsmap_info()->mutable_mds_addr_list(1)->set_addr("unix:/run/mds.sock");
  const std::pair<::vantrel::GetFsMapResponse, int> answers[] = {{busy, 12657}, {unix_target, 12526}};
  for (const auto& [answer, code] : answers) {
    master_.QueueMap(answer);
    MapWaiters w({0, 0});
    ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]) | fs_->UpdateMapAsync(&w.ctxs[1]); }), 0);
    ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
    Loop([&] {
      for (const auto& c : w.calls) EXPECT_EQ(c, (std::vector<MapCall>{{code, 0, 0}}));
      EXPECT_EQ(fs_->GetFsMapVersion(), 5u);
      PathInfo info;
      EXPECT_TRUE(fs_->PathMapping("fs1/h", info));
      EXPECT_EQ(info.addr, "127.0.0.1:7002");
      EXPECT_FALSE(fs_->is_updating_map());
      return 0;
    });
  }
}

TEST_F(VtlMapRefresh, ALateOlderAnswerDoesNotTakeTheMapBack) {
  test::ScopedLogLevel debug(1);
  tolm::test::ScopedCapture capture;
  MapWaiters w({0});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(master_.WaitHeld(1));
  // The heartbeat's refresh runs beside the one in flight.
  ASSERT_EQ(Loop([&] { return fs_->SubmitUpdateMapAsync(); }), 0);
  ASSERT_TRUE(master_.WaitHeld(2));
  ASSERT_TRUE(master_.ReleaseHeld(1, Map(8)));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_TRUE(Loop([&] { return w.calls[0] == std::vector<MapCall>{{0, 8, kFsVer}}; }));
  auto older = MapOf(7, {{"", "", 1}});
  ASSERT_TRUE(master_.ReleaseHeld(0, older));
  ASSERT_TRUE(Eventually([&] { return !fs_->is_updating_map(); }));
  ASSERT_TRUE(
      common::test::WaitUntil([&] { return Count(capture, "is older than the cached 8; not installed.") == 1; }));
  Loop([&] {
    EXPECT_EQ(fs_->GetFsMapVersion(), 8u);
    PathInfo info;
    EXPECT_TRUE(fs_->PathMapping("fs1/x", info));
    EXPECT_EQ(info.mds_id, 3u);
    EXPECT_EQ(w.Called(), 1u);
    return 0;
  });
}

TEST_F(VtlMapRefresh, TheFourthUselessAnswerInARowWaitsTheRetryPeriod) {
  ClientConfigs::GetInstance()->configs->vtl_client_op_retry_period_ms = 400;
  tolm::test::ScopedCapture capture;
  for (int i = 0; i < 4; ++i) master_.QueueMap(Map(6));
  master_.QueueMap(Map(7));
  MapWaiters w({7});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_TRUE(Loop([&] { return w.calls[0] == std::vector<MapCall>{{0, 7, kFsVer}}; }));
  const auto times = master_.MapRequestTimes();
  ASSERT_EQ(times.size(), 5u);
  EXPECT_GE(times[4] - times[3], std::chrono::milliseconds(400));
  // The first three were asked again at once: only the fourth is warned of.
  EXPECT_EQ(Count(capture, "4 answers in a row for fs with id:1 served no waiter (fsmap); asking again in 400 ms."), 1);
  EXPECT_EQ(Count(capture, "served no waiter"), 1);
}

// A waiter that asks again from inside its callback (as a retrying
// operation does) is queued for a later answer, not dropped with the
// queue it was woken from.
TEST_F(VtlMapRefresh, AWaiterQueuedFromACallbackIsServedByTheNextAnswer) {
  master_.QueueMap(Map(5));
  master_.QueueMap(Map(6));
  MapWaiters w({0, 6});
  w.ctxs[0].cb = [&](int r, uint64_t m, uint64_t f) {
    w.calls[0].emplace_back(r, m, f);
    EXPECT_EQ(fs_->UpdateMapAsync(&w.ctxs[1]), 0);
  };
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  EXPECT_EQ(master_.MapRequests(), 2u);
  EXPECT_TRUE(Loop([&] { return w.calls[1] == std::vector<MapCall>{{0, 6, kFsVer}} && fs_->map_waiters() == 0; }));
}

TEST_F(VtlMapRefresh, ARefusedStartLeavesNothingInFlight) {
  MapWaiters w({0});
  FileSystem::WaitChunkAllocCtx alloc;
  alloc.need_num = 1;
  alloc.cb = [](int) { ADD_FAILURE() << "a refused request was called"; };
  const auto results = Loop([&] {
    // A full queue refuses every start until the loop drains it.
    while (client_->work_queue()->SubmitJob([] {}, kJobPrio0)) {
    }
    return std::make_pair(fs_->UpdateMapAsync(&w.ctxs[0]), fs_->AllocChunkAsync(&alloc));
  });
  EXPECT_EQ(results.first, 12530);
  EXPECT_EQ(results.second, 12530);
  EXPECT_TRUE(Loop([&] {
    return !fs_->is_updating_map() && !fs_->is_allocing() && fs_->map_waiters() == 0 && fs_->alloc_waiters() == 0;
  }));
  // Once drained, the next request starts a refresh of its own.
  master_.QueueMap(Map(3));
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_EQ(master_.MapRequests(), 1u);
}

// Chunk requests with stable addresses; their results are the loop's.
struct ChunkWaiters {
  explicit ChunkWaiters(const std::vector<uint64_t>& needs) : ctxs(needs.size()), results(needs.size()) {
    for (size_t i = 0; i < needs.size(); ++i) {
      ctxs[i].need_num = needs[i];
      ctxs[i].cb = [this, i](int r) { results[i].push_back(r); };
    }
  }
  size_t Called() const {
    size_t n = 0;
    for (const auto& r : results) n += r.size();
    return n;
  }
  std::vector<FileSystem::WaitChunkAllocCtx> ctxs;
  std::vector<std::vector<int>> results;
};

using VtlFreeChunkPool = VtlRig;

TEST_F(VtlFreeChunkPool, AllocationsServeTheQueuedRequests) {
  constexpr int kWaiting = -1;
  struct Case {
    const char* name;
    std::vector<uint64_t> pool;  // ids already free
    std::vector<uint64_t> needs;
    uint64_t alloc_num;
    uint32_t asked;  // by the first allocation
    std::vector<uint64_t> answer;
    int answer_code;           // negative: the allocation fails
    std::vector<int> results;  // per request: its code, or kWaiting
    uint32_t asked_next;       // by a follow-up allocation, 0: none
    size_t pool_after;
  };
  const Case cases[] = {
      {"one chunk from an empty pool", {}, {1}, 5, 5, {105, 101, 102, 103, 104}, 0, {0}, 0, 5},
      {"a need above the batch size", {}, {8}, 5, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {0}, 0, 8},
      {"a short pool keeps its ids", {1, 2, 3}, {4}, 5, 5, {4, 5, 6, 7, 8}, 0, {0}, 0, 8},
      {"the rest is asked for at once", {}, {2, 10}, 5, 5, {1, 2, 3, 4, 5}, 0, {0, kWaiting}, 10, 5},
      {"a large head holds back nobody", {}, {10, 2}, 5, 10, {1, 2, 3, 4, 5}, 0, {kWaiting, 0}, 10, 5},
      {"two of three in five", {}, {3, 3}, 5, 5, {1, 2, 3, 4, 5}, 0, {0, kWaiting}, 5, 5},
      {"a failure fails every request", {9}, {2, 3}, 5, 5, {}, -12202, {12202, 12202}, 0, 1},
      {"ids already held are stored once", {7}, {3}, 5, 5, {7, 8, 9}, 0, {0}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfigs::GetInstance()->configs->vtl_client_chunk_alloc_num = c.alloc_num;
    auto fs = NewFs(2, "fs2");
    ChunkWaiters w(c.needs);
    const size_t before = chunks_->AllocCounts().size();
    const bool queued = Loop([&] {
      fs->AllocChunkCB(0, c.pool);
      bool ok = true;
      for (auto& ctx : w.ctxs) {
        std::set<uint64_t> got;
        ok = ok && fs->GetFreeChunk(got, ctx.need_num) == 12511 && got.empty();
        ok = ok && fs->AllocChunkAsync(&ctx) == 0;
      }
      return ok && fs->free_chunks().size() == c.pool.size();
    });
    ASSERT_TRUE(queued);
    ASSERT_TRUE(chunks_->WaitAllocs(before + 1));
    EXPECT_EQ(chunks_->AllocCounts().size(), before + 1);  // one call for all
    EXPECT_EQ(chunks_->AllocCounts().back(), c.asked);
    ASSERT_TRUE(chunks_->AnswerAlloc(c.answer, c.answer_code));
    const size_t answered =
        static_cast<size_t>(std::count_if(c.results.begin(), c.results.end(), [](int r) { return r != kWaiting; }));
    ASSERT_TRUE(Eventually([&] { return w.Called() == answered && !fs->is_allocing() == (c.asked_next == 0); }));
    if (c.asked_next != 0) {
      ASSERT_TRUE(chunks_->WaitAllocs(before + 2));
      EXPECT_EQ(chunks_->AllocCounts().back(), c.asked_next);
    }
    Loop([&] {
      for (size_t i = 0; i < c.results.size(); ++i) {
        const std::vector<int> want = c.results[i] == kWaiting ? std::vector<int>{} : std::vector<int>{c.results[i]};
        EXPECT_EQ(w.results[i], want) << "request " << i;
      }
      EXPECT_EQ(fs->free_chunks().size(), c.pool_after);
      // A woken request takes the smallest ids.
      if (c.results[0] == 0) {
        std::set<uint64_t> got;
        EXPECT_EQ(fs->GetFreeChunk(got, c.needs[0]), 0);
        std::set<uint64_t> all(c.pool.begin(), c.pool.end());
        all.insert(c.answer.begin(), c.answer.end());
        EXPECT_EQ(*got.begin(), *all.begin());
        EXPECT_EQ(got.size(), c.needs[0]);
        EXPECT_EQ(fs->free_chunks().size(), c.pool_after - c.needs[0]);
      }
      return 0;
    });
    // Whatever still waits ends with the follow-up's failure.
    if (c.asked_next != 0) {
      ASSERT_TRUE(chunks_->AnswerAlloc({}, -12210));
      ASSERT_TRUE(Eventually([&] { return w.Called() == c.needs.size(); }));
    }
  }
}

TEST_F(VtlFreeChunkPool, TakingCleaningAndAskingAgain) {
  // Ids come out smallest first and leave the pool even when the caller
  // holds them already; a count of 0 takes nothing.
  Loop([&] {
    fs_->AllocChunkCB(0, {30, 10, 20});
    std::set<uint64_t> got = {10};
    EXPECT_EQ(fs_->GetFreeChunk(got, 0), 0);
    EXPECT_EQ(got, std::set<uint64_t>{10});
    EXPECT_EQ(fs_->GetFreeChunk(got, 2), 0);
    EXPECT_EQ(got, (std::set<uint64_t>{10, 20}));
    EXPECT_EQ(fs_->free_chunks(), std::set<uint64_t>{30});
    fs_->CleanFreeChunks();
    EXPECT_EQ(fs_->GetFreeChunk(got, 1), 12511);
    return 0;
  });
  // After a clean the next need allocates again; a second request while it
  // is in flight starts no second call.
  ChunkWaiters w({1, 1});
  ASSERT_EQ(Loop([&] { return fs_->AllocChunkAsync(&w.ctxs[0]) | fs_->AllocChunkAsync(&w.ctxs[1]); }), 0);
  ASSERT_TRUE(chunks_->WaitAllocs(1));
  ASSERT_TRUE(chunks_->AnswerAlloc({41, 42, 43, 44, 45}));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  EXPECT_EQ(chunks_->AllocCounts(), std::vector<uint32_t>{5});
}

TEST_F(VtlFreeChunkPool, ARequestQueuedFromACallbackIsServedByTheNextAllocation) {
  ChunkWaiters w({2, 2});
  w.ctxs[0].cb = [&](int r) {
    w.results[0].push_back(r);
    // Its ids were taken by another append meanwhile: it asks again.
    std::set<uint64_t> got;
    EXPECT_EQ(fs_->GetFreeChunk(got, 5), 0);
    EXPECT_EQ(fs_->GetFreeChunk(got, 2), 12511);
    EXPECT_EQ(fs_->AllocChunkAsync(&w.ctxs[1]), 0);
  };
  ASSERT_EQ(Loop([&] { return fs_->AllocChunkAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(chunks_->WaitAllocs(1));
  ASSERT_TRUE(chunks_->AnswerAlloc({1, 2, 3, 4, 5}));
  ASSERT_TRUE(chunks_->WaitAllocs(2));
  ASSERT_TRUE(chunks_->AnswerAlloc({6, 7, 8, 9, 10}));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  EXPECT_EQ(w.results[1], std::vector<int>{0});
  EXPECT_EQ(Loop([&] { return fs_->free_chunks().size(); }), 5u);
}

TEST_F(VtlFreeChunkPool, AChunkStoreThatKeepsAnsweringTooFewIsPaced) {
  ClientConfigs::GetInstance()->configs->vtl_client_op_retry_period_ms = 300;
  tolm::test::ScopedCapture capture;
  ChunkWaiters w({6});
  ASSERT_EQ(Loop([&] { return fs_->AllocChunkAsync(&w.ctxs[0]); }), 0);
  std::vector<std::chrono::steady_clock::time_point> asked;
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(chunks_->WaitAllocs(i));
    asked.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(chunks_->AnswerAlloc(i < 5 ? std::vector<uint64_t>{} : std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  }
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_EQ(w.results[0], std::vector<int>{0});
  EXPECT_EQ(chunks_->AllocCounts(), (std::vector<uint32_t>{6, 6, 6, 6, 6}));
  EXPECT_GE(asked[4] - asked[3], std::chrono::milliseconds(300));
  EXPECT_EQ(Count(capture, "4 answers in a row for fs with id:1 served no waiter (chunk ids)"), 1);
}

using VtlUnmount = VtlRig;

TEST_F(VtlUnmount, AnOpenInodeRefusesTheUnmount) {
  tolm::test::ScopedCapture capture;
  auto first = std::make_shared<UnMountFSAsyncContext>();
  int completions = 0;
  first->cb = [&](AsyncContext*, void*) { ++completions; };
  const auto refused = Loop([&] {
    client_->AddMountedFS(1, fs_);
    fs_->AddOpenedInode(77, kFileOpenReadWrite);
    const int r = fs_->UnMountFSAsync(first);
    return std::make_pair(r, client_->GetMountedFS(1, nullptr));
  });
  EXPECT_EQ(refused.first, 12505);
  EXPECT_EQ(first->ret, 12505);
  EXPECT_TRUE(refused.second);  // still mounted, still answering
  EXPECT_EQ(Count(capture, "Opened files are found when unmount fs. fs_name=fs1, fsid=1"), 1);
  auto second = std::make_shared<UnMountFSAsyncContext>();
  second->cb = [&](AsyncContext*, void*) { ++completions; };
  const auto done = Loop([&] {
    fs_->RemoveOpenedInode(77, kFileOpenReadWrite);
    const int r = fs_->UnMountFSAsync(second);
    return std::make_pair(r, client_->GetMountedFS(1, nullptr));
  });
  EXPECT_EQ(done.first, 0);
  EXPECT_EQ(second->ret, 0);
  EXPECT_FALSE(done.second);
  EXPECT_EQ(completions, 2);
}

TEST_F(VtlUnmount, QueuedWaitersAreFailedBeforeTheFileSystemLeavesTheTable) {
  std::vector<std::pair<int, bool>> seen;  // code, still in the table
  FileSystem::WaitMapUpdateCtx map_wait;
  map_wait.cb = [&](int r, uint64_t m, uint64_t f) {
    EXPECT_EQ(m + f, 0u);
    seen.emplace_back(r, client_->GetMountedFS(1, nullptr));
  };
  FileSystem::WaitChunkAllocCtx alloc_wait;
  alloc_wait.need_num = 2;
  alloc_wait.cb = [&](int r) { seen.emplace_back(r, client_->GetMountedFS(1, nullptr)); };
  ASSERT_EQ(Loop([&] {
              client_->AddMountedFS(1, fs_);
              return fs_->UpdateMapAsync(&map_wait) | fs_->AllocChunkAsync(&alloc_wait);
            }),
            0);
  ASSERT_TRUE(master_.WaitHeld(1));
  ASSERT_TRUE(chunks_->WaitAllocs(1));
  auto ctx = std::make_shared<UnMountFSAsyncContext>();
  ASSERT_EQ(Loop([&] { return fs_->UnMountFSAsync(ctx); }), 0);
  EXPECT_TRUE(Loop([&] {
    return seen == std::vector<std::pair<int, bool>>{{12504, true}, {12504, true}} &&
           !client_->GetMountedFS(1, nullptr);
  }));
  // The calls in flight end later on the unmounted object: the pool keeps
  // the ids, nobody is called again.
  std::weak_ptr<FileSystem> weak = fs_;
  fs_.reset();
  ASSERT_TRUE(master_.ReleaseHeld(0, Map(4)));
  ASSERT_TRUE(chunks_->AnswerAlloc({1, 2, 3, 4, 5}));
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
  EXPECT_EQ(Loop([&] { return seen.size(); }), 2u);
}

TEST(FileLayerTest, SeekAndTellCompleteAtOnce) {
  auto file = std::make_shared<File>(std::weak_ptr<Client>(), nullptr, Inode{});
  auto seek = std::make_shared<SeekAsyncContext>();
  seek->offset = 4096;
  int calls = 0;
  seek->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(file->Seek(seek), 0);
  auto tell = std::make_shared<TellAsyncContext>();
  tell->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(file->Tell(tell), 0);
  EXPECT_EQ(tell->offset, 4096u);
  EXPECT_EQ(tell->file, file);
  EXPECT_EQ(calls, 2);
  auto append = std::make_shared<AppendAsyncContext>();
  // No client behind the file: the append ends at once.
  EXPECT_EQ(file->AppendAsync(append), 0);
  EXPECT_EQ(append->ret, 12529);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
