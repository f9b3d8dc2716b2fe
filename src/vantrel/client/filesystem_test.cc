// The mounted file system without a client: routing through the cached map,
// refused maps, open counts, and the file layer's calls that need no client.
#include "vantrel/client/filesystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "master_client.pb.h"
#include "vantrel/client/file.h"
#include "vantrel/client/testing/fs_rig.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::CountLogged;
using test::Detached;
using test::Map;
using test::MapOf;

TEST(VtlFileSystem, PathsAndInodesRouteThroughTheCachedMap) {
  // This file system has no client and no loop behind it, so its methods are called straight from
  // the test thread.
  auto fs = Detached();
  PathInfo info;
  EXPECT_EQ(fs->GetFsMapVersion(), 0u);
  EXPECT_FALSE(fs->PathMapping("fs1/a", info));
  // A boundary right behind "fs1/d" tells the two forms apart: the single
  // form keeps the trailing slash, the listing drops it.
  auto rsp = MapOf(7, {{"", "fs1/d/", 1}, {"fs1/d/", "", 2}});
  fs->UpdateMapCB(0, &rsp);
  EXPECT_EQ(fs->GetFsMapVersion(), 7u);
  // A range includes its start and excludes its end. The path fs1/d/ equals the boundary and
  // belongs to the second shard, version 12, while fs1/d sorts before it and belongs to the first,
  // version 11.
  ASSERT_TRUE(fs->PathMapping("fs1/d/", info));
  EXPECT_EQ(info.shard_ver, 12u);
  ASSERT_TRUE(fs->PathMapping("fs1/d", info));
  EXPECT_EQ(info.shard_ver, 11u);
  std::vector<PathInfo> infos;
  // The first shard appears in the result only because the slashes are dropped: fs1/d lies in it,
  // whereas fs1/d/ would already be in the second. The shards come in path order.
  ASSERT_TRUE(fs->PathMapping("fs1/d//", infos));
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].shard_ver, 11u);
  EXPECT_EQ(infos[1].shard_ver, 12u);
  // Nothing but slashes is refused before the map is asked.
  for (const char* path : {"", "/", "///"}) {
    tolm::test::ScopedCapture capture;
    // The marker value 99 shows that a refused lookup leaves the caller's output as it was.
    info.mds_id = 99;
    infos.clear();
    EXPECT_FALSE(fs->PathMapping(path, info)) << path;
    EXPECT_FALSE(fs->PathMapping(path, infos)) << path;
    EXPECT_EQ(info.mds_id, 99u);
    EXPECT_TRUE(infos.empty());
    EXPECT_EQ(CountLogged(capture, "path is error"), 0);
  }
  // Inode numbers by their upper half.
  for (uint64_t low : {1ull, 0xffffffffull}) {
    ASSERT_TRUE(fs->InodeNumMapping((uint64_t{5} << 32) | low, info));
    EXPECT_EQ(info.mds_id, 2u);
    EXPECT_EQ(info.shard_ver, 105u);
  }
  // The map has no inode shard 7, so the lookup fails instead of falling back to another shard.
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
         // Both starts become empty, and the first range's end is moved along with the second
         // start. The ranges still join without a gap, so only the ascending order is broken.
         m->mutable_shardrange_list(1)->set_start("");
         m->mutable_shardrange_list(0)->set_end("");
       }},
      {"gap", [](Info* m) { m->mutable_shardrange_list(0)->set_end("fs1/f"); }},
      {"last end bounded", [](Info* m) { m->mutable_shardrange_list(2)->set_end("fs1/z"); }},
      {"owner without address", [](Info* m) { m->mutable_shardrange_list(1)->set_mds_id(9); }},
      {"unix socket", [](Info* m) { m->mutable_mds_addr_list(0)->set_addr("unix:/tmp/mds.sock"); }},
      {"port 0", [](Info* m) { m->mutable_mds_addr_list(0)->set_addr("127.0.0.1:0"); }},
  };
  // All rows share one file system. Version 5 has to survive each refusal, so a map that slipped
  // through would also disturb the rows after it.
  auto fs = Detached();
  auto good = Map(5);
  fs->UpdateMapCB(0, &good);
  for (const auto& [name, spoil] : rows) {
    SCOPED_TRACE(name);
    // Version 6 is newer than the cached 5, so the refusal can only come from the content and not
    // from the version check.
    auto bad = Map(6);
    spoil(bad.mutable_fsmap_info());
    // Server 2 gets another port on top of the row's damage. If a refused map were installed in
    // part, fs1/h would route to 9999 instead of 7002.
    bad.mutable_fsmap_info()->mutable_mds_addr_list(1)->set_addr("127.0.0.1:9999");
    tolm::test::ScopedCapture capture;
    fs->UpdateMapCB(0, &bad);
    EXPECT_EQ(CountLogged(capture, "Update fsmap for fs with id:1 failed. r=12526"), 1);
    EXPECT_EQ(CountLogged(capture, "Refused fsmap 6 for fs with id:1"), 1);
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
  // The missing client is noticed before anything is queued, so the context stays with the caller
  // and its callback is never run.
  EXPECT_EQ(fs->UpdateMapAsync(&map_wait), 12529);
  FileSystem::WaitChunkAllocCtx alloc_wait;
  alloc_wait.need_num = 1;
  alloc_wait.cb = [&](int) { ++calls; };
  EXPECT_EQ(fs->AllocChunkAsync(&alloc_wait), 12529);
  EXPECT_EQ(calls, 0);
  // Both sizes are unsigned, so a sum of 0 means that each queue is empty.
  EXPECT_EQ(fs->map_waiters() + fs->alloc_waiters(), 0u);
  EXPECT_FALSE(fs->is_updating_map());
  EXPECT_FALSE(fs->is_allocing());
  // One line each comes from GetClientRef, the map request and the chunk request. The unmount
  // below is left out of this count.
  EXPECT_EQ(CountLogged(capture, "[BUG] client is already release. It's unexpected."), 3);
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
    // With the flags already up, a request is only appended to its queue. No client is needed, so
    // the calls below return 0 where a detached file system gives 12529.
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
    // The contexts are declared outside this block and outlive the file system, which holds only
    // pointers to them. Its destruction has to drop those pointers without calling back into the
    // waiting operations.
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
  // An inode that was never opened counts as 0; the query needs no entry for it.
  EXPECT_EQ(fs->GetInodeRWRefCount(ino + 1), 0u);
  fs->RemoveOpenedInode(ino + 1, kFileOpenReadWrite);  // unknown: nothing
  fs->RemoveOpenedInode(ino, kFileOpenReadWrite);
  // The read-write count is down to 0, but two read-only opens remain, so the entry itself stays.
  EXPECT_EQ(fs->GetInodeRWRefCount(ino), 0u);
  fs->RemoveOpenedInode(ino, kFileOpenReadOnly);
  // One read-only open is left and keeps the entry. The close after it brings both counts to 0 and
  // removes the entry.
  ASSERT_EQ(fs->opened_inodes().size(), 1u);
  fs->RemoveOpenedInode(ino, kFileOpenReadOnly);
  EXPECT_TRUE(fs->opened_inodes().empty());
}

TEST(VtlFileSystemDeathTest, BrokenOpenPairingStopsTheProcess) {
  // In this style the child process runs the test binary anew instead of continuing from a bare
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void(FileSystem&)> act;
    const char* message;
  } cases[] = {
      {"unknown mode on open", [](FileSystem& fs) { fs.AddOpenedInode(1, kFileOpenQuery); }, "Unknown open mode."},
      {"read-write close without an open",
       [](FileSystem& fs) {
         // The inode is opened in the other mode first, because closing an unknown inode is
         // ignored. With an entry present, the close would take a count of 0 below zero and stops
         // the process.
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
    // Each case gets a file system without any earlier opens, so the counts come from its own
    // steps alone.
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

TEST(FileLayerTest, SeekAndTellCompleteAtOnce) {
  auto file = std::make_shared<File>(std::weak_ptr<Client>(), nullptr, Inode{});
  auto seek = std::make_shared<SeekAsyncContext>();
  seek->offset = 4096;
  int calls = 0;
  seek->cb = [&](AsyncContext*, void*) { ++calls; };
  // Seek completes its context before it returns, so a plain counter is enough and nothing has to
  // be waited for.
  EXPECT_EQ(file->Seek(seek), 0);
  auto tell = std::make_shared<TellAsyncContext>();
  tell->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(file->Tell(tell), 0);
  // Tell returns the position that Seek stored, 4096, without a client or a file system behind the
  // file.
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
