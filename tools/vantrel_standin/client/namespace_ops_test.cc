/*
 * Runs the client's namespace calls against a scripted metadata server and checks both the result
 * and the requests that arrive there. A path is first checked, then joined to the file system's
 * name, then routed to a shard whose ids and versions fill the request header. Tests queue replies
 * on the server before the call that takes them, and use a delayed reply when something must
 * happen while a call is running. Client state and asynchronous starts are reached through OnLoop,
 * while blocking calls are made from test threads.
 */
#include "vantrel/client/namespace_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "tools/vantrel_standin/client/testing/namespace_rig.h"
#include "vantrel/client/client/work_queue.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::CountAt;
using test::NamespaceRig;
using test::RouteTo;
using test::ScopedLogLevel;
using test::ScriptedMds;
using ::zelbo::tolm::test::ScopedCapture;
constexpr uint32_t kFs = NamespaceRig::kFsId;

// Slashes at both ends are dropped, inner ones are kept, and a path with nothing left gives the
// file system's name alone. The name is prefixed without looking at the path, so "db" becomes
// "db/db".
TEST(VtlNamespace, FullPathTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/", "db/a/b"}, {"///", "db"},      {"/", "db"},       {"", "db"},        {"a//b", "db/a//b"},
      {"a", "db/a"},       {"a/b/", "db/a/b"}, {"a/b", "db/a/b"}, {"//a//", "db/a"}, {"db", "db/db"},
  };
  for (const auto& [path, full] : cases) EXPECT_EQ(CoFileSystemOpBase::FullPath("db", path), full) << path;
}

// A path is refused if a whole component is "." or "..", or if it holds a NUL byte; dots inside a
// longer component, as in "..." or ".a", are fine. The NUL case gives its length, 3, because a
// plain literal would end at the NUL and test just "a".
TEST(VtlNamespace, PathAllowedTable) {
  const std::pair<std::string, bool> cases[] = {
      {"a/b", true},
      {"a//b/", true},
      {".a/b..", true},
      {"...", true},
      {"", true},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"/.", false},
      {"a/b/..", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(CoFileSystemOpBase::PathAllowed(path), ok) << path;
}

class VtlNamespaceOps : public ::testing::Test {
 protected:
  NamespaceRig rig_;
};

// Every request carries the route's header: the client, the map's versions,
// and the shard type and version of the route it took.
TEST_F(VtlNamespaceOps, RequestHeadersComeFromTheRoute) {
  ASSERT_EQ(rig_.client->CreateFile(kFs, "/a/b/"), 0);
  ASSERT_EQ(rig_.client->CreateDir(kFs, "d"), 0);
  ASSERT_EQ(rig_.client->DeleteFile(kFs, "a/b"), 0);
  ASSERT_EQ(rig_.client->DeleteDir(kFs, "d/"), 0);
  ASSERT_EQ(rig_.client->RenameDir(kFs, "d", "e"), 0);
  bool exist = true;
  ASSERT_EQ(rig_.client->Access(kFs, "a", &exist), 0);
  const uint64_t client_id = rig_.client_id();
  // Without this, a client that had no id yet would match a header left at its default of 0.
  ASSERT_NE(client_id, 0u);
  const std::vector<ScriptedMds::Request> got = rig_.mds.Requests();
  ASSERT_EQ(got.size(), 6u);
  const std::vector<std::string> methods = {"DealCreateFile", "DealCreateDir", "DealDeleteFile",
                                            "DealDeleteDir",  "DealRenameDir", "DealQueryPath"};
  // The calls above block one after another, so requests arrive in call order and the index pairs
  // each with its method. The size check before the loop keeps that index within the list of
  // methods.
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].method);
    EXPECT_EQ(got[i].method, methods[i]);
    const ::vantrel::MetaOPCommon& h = got[i].info;
    EXPECT_EQ(h.client_id(), client_id);
    EXPECT_EQ(h.mds_id(), 1u);
    EXPECT_EQ(h.fs_id(), kFs);
    EXPECT_EQ(h.fs_ver(), 31u);
    EXPECT_EQ(h.fsmap_ver(), 21u);
    EXPECT_EQ(h.shard_ver().type(), ::vantrel::NAME_SHARD_VERSION);
    EXPECT_EQ(h.shard_ver().ver(), 11u);
  }
  // The three spellings of one path make one request path.
  EXPECT_EQ(got[0].As<::vantrel::CreateFileRequest>().path(), "db/a/b");
  EXPECT_EQ(got[2].As<::vantrel::DeleteFileRequest>().path(), "db/a/b");
  EXPECT_EQ(got[3].As<::vantrel::DeleteDirRequest>().path(), "db/d");
  EXPECT_EQ(got[4].As<::vantrel::RenameDirRequest>().old_path(), "db/d");
  EXPECT_EQ(got[4].As<::vantrel::RenameDirRequest>().new_path(), "db/e");
}

TEST_F(VtlNamespaceOps, RenameGoesToTheOldPathsShardOnly) {
  ScriptedMds other;
  ASSERT_EQ(other.Start(), 0);
  // Prefixes are matched against full paths, so the file system's name is part of them. The first
  // rename's new path falls under this prefix and its old path does not, which tells the two
  // possible routes apart.
  rig_.fs->RoutePrefix("db/dir", RouteTo(other, 9, 99));
  ASSERT_EQ(rig_.client->RenameFile(kFs, "a", "dir/a"), 0);
  ASSERT_EQ(rig_.mds.Count("DealRenameFile"), 1);
  const auto& req = rig_.mds.Requests("DealRenameFile")[0].As<::vantrel::RenameFileRequest>();
  EXPECT_EQ(req.old_path(), "db/a");
  EXPECT_EQ(req.new_path(), "db/dir/a");
  EXPECT_TRUE(other.Requests().empty());
  // And the other way round: the old path's shard is the other server.
  ASSERT_EQ(rig_.client->RenameFile(kFs, "dir/b", "b"), 0);
  ASSERT_EQ(other.Count("DealRenameFile"), 1);
  EXPECT_EQ(other.Requests()[0].info.mds_id(), 9u);
  EXPECT_EQ(other.Requests()[0].info.shard_ver().ver(), 99u);
  // Still the 1 from the first rename: the second left this server alone.
  EXPECT_EQ(rig_.mds.Count("DealRenameFile"), 1);
}

TEST_F(VtlNamespaceOps, AccessWritesTheFlagOnlyOnSuccess) {
  struct Row {
    const char* what;
    int r;
    bool is_exist;
    bool flag_before;
    int want_r;
    bool want_flag;
  };
  // In the two rows answered with 0 the flag starts as the opposite of the answer, so it can only
  // match if the call wrote it.
  const Row rows[] = {
      {"exists", 0, true, false, 0, true},
      {"missing, answered 0", 0, false, true, 0, false},
      {"an error leaves the flag", 12627, true, true, 12627, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::vantrel::QueryPathResponse reply;
    reply.mutable_response()->set_r(row.r);
    reply.set_is_exist(row.is_exist);
    rig_.mds.Push("DealQueryPath", reply);
    // The context itself: the blocking call reads its flag whatever the result.
    auto ctx = std::make_shared<AccessAsyncContext>();
    ctx->client = rig_.client;
    ctx->path = "x";
    ctx->exist = row.flag_before;
    std::promise<void> done;
    ctx->cb = [&](AsyncContext*, void*) { done.set_value(); };
    // The start runs on the loop, but the wait below stays on the test's thread; waiting inside
    // OnLoop would block the loop that has to finish the operation.
    test::OnLoop(*rig_.client, [&] { return rig_.fs->AccessAsync(ctx); });
    done.get_future().wait();
    EXPECT_EQ(ctx->ret, row.want_r);
    EXPECT_EQ(ctx->exist, row.want_flag);
  }
}

TEST_F(VtlNamespaceOps, BadPathsAreRefusedBeforeRouting) {
  const std::string bad[] = {"a/../b", "./a", "a/..", std::string("a\0b", 3)};
  for (const std::string& path : bad) {
    SCOPED_TRACE(path);
    bool exist = false;
    uint32_t fd = 0;
    FileStat stat;
    std::vector<DirEntry> entries;
    EXPECT_EQ(rig_.client->CreateFile(kFs, path), 12614);
    EXPECT_EQ(rig_.client->CreateDir(kFs, path), 12614);
    EXPECT_EQ(rig_.client->DeleteFile(kFs, path), 12614);
    EXPECT_EQ(rig_.client->DeleteDir(kFs, path), 12614);
    EXPECT_EQ(rig_.client->RenameFile(kFs, path, "ok"), 12614);
    // A rename checks both of its paths, so each side gets a turn with the bad one.
    EXPECT_EQ(rig_.client->RenameFile(kFs, "ok", path), 12614);
    EXPECT_EQ(rig_.client->RenameDir(kFs, "ok", path), 12614);
    EXPECT_EQ(rig_.client->Access(kFs, path, &exist), 12614);
    EXPECT_EQ(rig_.client->OpenFile(kFs, path, fd, kFileOpenReadWrite), 12614);
    EXPECT_EQ(rig_.client->Stat(kFs, path, stat), 12614);
    EXPECT_EQ(rig_.client->ListDir(kFs, path, entries), 12614);
  }
  EXPECT_TRUE(rig_.mds.Requests().empty());
  // A refused open must not leave an entry among the client's pending opens.
  EXPECT_EQ(test::OnLoop(*rig_.client, [this] { return rig_.client->opening_count(); }), 0u);
}

TEST_F(VtlNamespaceOps, PathWithoutRouteEndsWith12533AndNamesIt) {
  ScopedLogLevel debug(0);
  ScopedCapture capture;
  // A file system "zz" whose map routes nothing.
  auto none = std::make_shared<test::RoutedFileSystem>(8, "zz", store::cc::PoolInfo{}, rig_.client, nullptr);
  test::OnLoop(*rig_.client, [&] {
    rig_.client->AddMountedFS(8, none);
    return 0;
  });
  EXPECT_EQ(rig_.client->CreateFile(8, "/q/"), 12533);
  // The message names the full path, 'zz/q', and not the "/q/" the caller passed.
  EXPECT_EQ(CountAt(capture, "Get names shard info of path: 'zz/q' failed.", 3), 1);
  std::vector<DirEntry> entries;
  // No route list at all is an error, 12533; an empty list would be a successful listing without
  // entries.
  none->SetListRoutes(std::nullopt);
  EXPECT_EQ(rig_.client->ListDir(8, "q", entries), 12533);
  EXPECT_EQ(CountAt(capture, "Get names shards info list of path: 'zz/q' failed. ", 3), 1);
  EXPECT_TRUE(rig_.mds.Requests().empty());
}

// A retried attempt routes again: the repeated request carries the route
// of that moment, and its answer is the result.
TEST_F(VtlNamespaceOps, RetryAfterAFailedCallTakesAFreshRoute) {
  // The first answer is held back for 400 ms, which gives the other thread time to change the
  // route before the retry.
  rig_.mds.PushCode("DealCreateFile", 12308, 400);
  rig_.mds.SetStandingCode("DealCreateFile", 12618);
  // Waits until the first request has arrived, so that it carries version 11, and only then
  // installs version 77. The loop gives up after 2000 polls, so a request that never comes cannot
  // hang the test.
  std::thread reroute([&] {
    for (int i = 0; i < 2000 && rig_.mds.Count("DealCreateFile") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rig_.fs->RoutePrefix("db", RouteTo(rig_.mds, 1, 77));
  });
  // The client returns 12618 as it is. Since the first answer was 12308, this result must come
  // from the second request.
  EXPECT_EQ(rig_.client->CreateFile(kFs, "a"), 12618);
  reroute.join();
  const auto got = rig_.mds.Requests("DealCreateFile");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].info.shard_ver().ver(), 11u);
  EXPECT_EQ(got[1].info.shard_ver().ver(), 77u);
  // A retry after 12308 routes again but does not refresh the map, unlike the 12613 in the next
  // test.
  EXPECT_EQ(rig_.fs->map_updates.load(), 0);
}

TEST_F(VtlNamespaceOps, StaleShardVersionRefreshesTheMapOnceAndRetries) {
  // Just one stale answer is queued, so the repeated request succeeds: two requests, one map
  // update.
  rig_.mds.PushCode("DealDeleteFile", 12613);
  EXPECT_EQ(rig_.client->DeleteFile(kFs, "a"), 0);
  EXPECT_EQ(rig_.mds.Count("DealDeleteFile"), 2);
  EXPECT_EQ(rig_.fs->map_updates.load(), 1);
}

// The operation holds its file system: an unmount while it runs takes the
// file system out of the client's table, and it lives until the operation
// ends.
TEST_F(VtlNamespaceOps, UnmountWhileAnOperationRunsKeepsTheFileSystemUntilItEnds) {
  std::weak_ptr<test::RoutedFileSystem> weak;
  {
    auto fs = std::make_shared<test::RoutedFileSystem>(8, "zz", store::cc::PoolInfo{}, rig_.client, nullptr);
    fs->RoutePrefix("zz", RouteTo(rig_.mds, 1, 11));
    test::OnLoop(*rig_.client, [&] {
      rig_.client->AddMountedFS(8, fs);
      return 0;
    });
    // The inner block ends the test's own shared reference. From then on the file system lives by
    // the client's table and the running operation, and the weak pointer shows when both have let
    // go.
    weak = fs;
  }
  rig_.mds.PushCode("DealCreateFile", 0, 300);
  int created = -1;
  std::thread op([&] { created = rig_.client->CreateFile(8, "a"); });
  // The unmount must come after the request has reached the server and within the 300 ms its
  // answer is held back, or no operation would be running.
  for (int i = 0; i < 2000 && rig_.mds.Count("DealCreateFile") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rig_.client->UnMountFS(8), 0);
  EXPECT_FALSE(weak.expired());
  op.join();
  EXPECT_EQ(created, 0);
  // Polls because the operation's last reference may go slightly later than the blocking call
  // returns.
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rig_.client->CreateFile(8, "b"), 12504);
}

// A refused start completes the context with the refusal: the blocking
// caller gets it instead of waiting for good.
TEST_F(VtlNamespaceOps, RefusedStartCompletesTheContext) {
  auto ctx = std::make_shared<CreateFileAsyncContext>();
  ctx->client = rig_.client;
  ctx->path = "a";
  int calls = 0;
  ctx->cb = [&](AsyncContext*, void*) { ++calls; };
  const int r = test::OnLoop(*rig_.client, [&] {
    // Submits empty jobs until the queue refuses one. This happens on the loop, directly before
    // the start, so that no job is taken off in between and the operation's own job is refused
    // too.
    while (rig_.client->work_queue()->SubmitJob([] {}, kJobPrio0)) {
    }
    return rig_.fs->CreateFileAsync(ctx);
  });
  // The start returns 0 even though it was refused; the refusal reaches the caller through
  // ctx->ret and the callback.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ctx->ret, 12530);
  // Exactly one callback: with none a blocking caller would wait for good, and a second would
  // complete the same context twice.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ctx->fs, rig_.fs);
  // The same through the blocking call.
  rig_.fs->fill_queue_first = true;
  EXPECT_EQ(rig_.client->CreateFile(kFs, "a"), 12530);
  EXPECT_TRUE(rig_.mds.Requests().empty());
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
