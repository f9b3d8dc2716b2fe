#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "config/configs.h"
#include "fmt/format.h"
#include "tools/vantrel_standin/client/testing/namespace_rig.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/namespace_ops.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::CountAt;
using test::NamespaceRig;
using test::RouteTo;
using test::ScopedLogLevel;
using test::ScriptedMds;
using ::zelbo::tolm::test::ScopedCapture;
constexpr uint32_t kListFs = NamespaceRig::kFsId;

::vantrel::ListResponse Page(const std::vector<std::string>& names, int r = 0) {
  ::vantrel::ListResponse reply;
  if (r != 0) reply.mutable_response()->set_r(r);
  for (const std::string& n : names) {
    auto* e = reply.add_entrys();
    e->set_path(n);
    e->set_type(::vantrel::FILE);
  }
  return reply;
}

std::vector<std::string> Numbered(const std::string& prefix, int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(fmt::format("{}{:05d}", prefix, i));
  return out;
}

std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const DirEntry& e : entries) out.push_back(e.path);
  return out;
}

class VtlListDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(second_.Start(), 0);
    rig_.fs->SetListRoutes(std::vector<PathInfo>{RouteTo(rig_.mds, 1, 11), RouteTo(second_, 2, 22)});
  }
  void SetMaxCount(unsigned long n) { ClientConfigs::GetInstance()->configs->vtl_client_max_list_count = n; }

  NamespaceRig rig_;
  ScriptedMds second_;
};

// With the default page of 4096: the first shard's page is full, the
// second's is not; the next pass asks the first alone, after the last name
// it returned (as returned, the full path).
TEST_F(VtlListDir, SecondPassAsksOnlyTheShardWhosePageWasFull) {
  rig_.mds.Push("DealList", Page(Numbered("db/d/a", 0, 4096)));
  rig_.mds.Push("DealList", Page({}));
  second_.Push("DealList", Page(Numbered("db/d/b", 0, 10)));
  std::vector<DirEntry> entries;
  ASSERT_EQ(rig_.client->ListDir(kListFs, "/d/", entries), 0);
  ASSERT_EQ(entries.size(), 4106u);
  const auto first = rig_.mds.Requests("DealList");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].As<::vantrel::ListRequest>().start(), "");
  EXPECT_EQ(first[1].As<::vantrel::ListRequest>().start(), "db/d/a04095");
  for (const auto& r : first) {
    EXPECT_EQ(r.As<::vantrel::ListRequest>().dir_path(), "db/d");
    EXPECT_EQ(r.As<::vantrel::ListRequest>().max_count(), 4096u);
    EXPECT_EQ(r.info.shard_ver().ver(), 11u);
  }
  ASSERT_EQ(second_.Count("DealList"), 1);
  EXPECT_EQ(second_.Requests()[0].info.mds_id(), 2u);
  EXPECT_EQ(entries.front().path, "a00000");
  EXPECT_EQ(entries[4095].path, "a04095");
  EXPECT_EQ(entries[4096].path, "b00000");
}

TEST_F(VtlListDir, ExactlyFullPageIsFollowedByOneMoreRequest) {
  rig_.fs->SetListRoutes(std::vector<PathInfo>{RouteTo(rig_.mds, 1, 11)});
  SetMaxCount(3);
  rig_.mds.Push("DealList", Page({"db/d/x", "db/d/y", "db/d/z"}));
  rig_.mds.Push("DealList", Page({}));
  std::vector<DirEntry> entries;
  ASSERT_EQ(rig_.client->ListDir(kListFs, "d", entries), 0);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"x", "y", "z"}));
  ASSERT_EQ(rig_.mds.Count("DealList"), 2);
  EXPECT_EQ(rig_.mds.Requests()[1].As<::vantrel::ListRequest>().start(), "db/d/z");
}

// Names lose the directory's prefix; the merged list is sorted byte-wise,
// a proper prefix first, bytes above 0x7f after ASCII, equal names kept.
TEST_F(VtlListDir, MergedNamesAreStrippedAndSortedBytewise) {
  rig_.mds.Push("DealList", Page({"db/d/ab", "db/d/\xc3\xa9", "db/d/b"}));
  second_.Push("DealList", Page({"db/d/a", "db/d/B", "db/d/b"}));
  std::vector<DirEntry> entries;
  ASSERT_EQ(rig_.client->ListDir(kListFs, "d", entries), 0);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"B", "a", "ab", "b", "b", "\xc3\xa9"}));
}

TEST_F(VtlListDir, EntryWithoutANameEndsTheListing) {
  ScopedCapture capture;
  for (const char* bad : {"db/d/", "db/d", "db"}) {
    SCOPED_TRACE(bad);
    rig_.mds.Push("DealList", Page({"db/d/ok", bad}));
    second_.Push("DealList", Page({}));
    std::vector<DirEntry> entries;
    EXPECT_EQ(rig_.client->ListDir(kListFs, "d", entries), 12526);
    EXPECT_EQ(CountAt(capture, std::string("returned the entry '") + bad + "', which has no name.", 4), 1);
  }
}

// One shard fails while its sibling's page is still on its way: the
// listing ends with that code at once, and the late page lands in memory
// the late request owns (run under ASan to see the difference).
TEST_F(VtlListDir, FailedShardEndsTheListingWhileItsSiblingIsOutstanding) {
  rig_.mds.Push("DealList", Page(Numbered("db/d/a", 0, 5), 12627));
  // The sibling's page comes 2 s late: a listing that waited for it would
  // take that long, one that ends at once far less, even on a loaded host.
  second_.Push("DealList", Page(Numbered("db/d/b", 0, 50)), 2000);
  ScopedCapture capture;
  std::vector<DirEntry> entries;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rig_.client->ListDir(kListFs, "d", entries), 12627);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // A failed page's own entries never reach the output.
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(CountAt(capture, "List dir(path=db/d) from shardNamesShard(mds_id=1, ", 3), 1);
  EXPECT_EQ(CountAt(capture, " failed. r=12627", 3), 1);
  // Let the late page arrive and be written while the client still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  std::vector<DirEntry> again;
  second_.Push("DealList", Page({}));
  rig_.mds.Push("DealList", Page({"db/d/c"}));
  ASSERT_EQ(rig_.client->ListDir(kListFs, "d", again), 0);
  EXPECT_EQ(Names(again), (std::vector<std::string>{"c"}));
}

TEST_F(VtlListDir, RefusedStartsEndTheListingWithTheRefusal) {
  // The routes are asked for on the loop right before the pass: fill the
  // start queue there, so that every page request of the pass is refused.
  class Refusing : public test::RoutedFileSystem {
   public:
    using RoutedFileSystem::RoutedFileSystem;
    bool PathMapping(const std::string& path, std::vector<PathInfo>& infos) override {
      std::shared_ptr<Client> c = owner.lock();
      while (c->work_queue()->SubmitJob([] {}, kJobPrio0)) {
      }
      return RoutedFileSystem::PathMapping(path, infos);
    }
    using RoutedFileSystem::PathMapping;
    std::weak_ptr<Client> owner;
  };
  auto fs = std::make_shared<Refusing>(9, "db", store::cc::PoolInfo{}, rig_.client, nullptr);
  fs->owner = rig_.client;
  fs->SetListRoutes(std::vector<PathInfo>{RouteTo(rig_.mds, 1, 11), RouteTo(second_, 2, 22)});
  test::OnLoop(*rig_.client, [&] {
    rig_.client->AddMountedFS(9, fs);
    return 0;
  });
  std::vector<DirEntry> entries;
  EXPECT_EQ(rig_.client->ListDir(9, "d", entries), 12530);
  EXPECT_TRUE(rig_.mds.Requests().empty());
  EXPECT_TRUE(second_.Requests().empty());
}

TEST_F(VtlListDir, NoShardsListsNothing) {
  ScopedLogLevel trace(0);
  ScopedCapture capture;
  rig_.fs->SetListRoutes(std::vector<PathInfo>{});
  std::vector<DirEntry> entries{DirEntry{::vantrel::FILE, "stale"}};
  ASSERT_EQ(rig_.client->ListDir(kListFs, "d", entries), 0);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(CountAt(capture, "List dir(path=db/d) succeed. count=0", 0), 1);
  rig_.fs->SetListRoutes(std::nullopt);
  EXPECT_EQ(rig_.client->ListDir(kListFs, "d", entries), 12533);
  EXPECT_EQ(CountAt(capture, "Get names shards info list of path: 'db/d' failed. ", 3), 1);
}

TEST_F(VtlListDir, PageSizeBelowOneIsTakenAsOneWithOneWarning) {
  rig_.fs->SetListRoutes(std::vector<PathInfo>{RouteTo(rig_.mds, 1, 11)});
  SetMaxCount(0);
  CoListDir::ResetCountWarningForTest();
  ScopedCapture capture;
  for (int i = 0; i < 2; ++i) {
    rig_.mds.Push("DealList", Page({"db/d/x"}));
    rig_.mds.Push("DealList", Page({}));
    std::vector<DirEntry> entries;
    ASSERT_EQ(rig_.client->ListDir(kListFs, "d", entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"x"}));
  }
  EXPECT_EQ(CountAt(capture, "vtl_client_max_list_count=0 is below 1: 1 is used.", 3), 1);
  const auto got = rig_.mds.Requests("DealList");
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_EQ(r.As<::vantrel::ListRequest>().max_count(), 1u);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
