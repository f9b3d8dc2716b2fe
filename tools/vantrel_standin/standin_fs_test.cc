// The stand-in over the real RPC layer on 127.0.0.1, driven through the
// generated stubs as the stream file system client drives it.
#include "tools/vantrel_standin/standin_fs.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "common/rpc/testing/test_certificates.h"
#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "tools/vantrel_standin/journal.h"
#include "tools/vantrel_standin/probe.h"
#include "tools/vantrel_standin/testing/fs_client.h"

namespace zelbo::tolm::tools::vantrel_standin {
namespace {

namespace pb = google::protobuf;
namespace rpc = common::rpc;
namespace v = ::vantrel;
using test::Chunk;
using test::FsClient;
using namespace std::chrono_literals;

// This is both the name of the test file system and the first element of its paths, which is why
// the tests pass it to GetFsInfo and "reshard" as well as putting it in front of "/...".
// KeptFileSystemsMustMatchTheOptions spells the same name out as "standin_meta:1:1", so the two
// must change together.
const std::string kRoot = "standin_meta";

class VantrelStandinFs : public ::testing::Test {
 protected:
  void StartFs(StandinFsOptions o) {
    first_fs_ = o.file_systems.front().id;
    fs_ = std::make_unique<StandinFs>(std::move(o));
    ASSERT_EQ("", fs_->Start());
    address_ = fs_->listen_address().as_str();
    a_ = NewClient();
  }
  void StartFs() { StartFs(test::TestOptions(lines_)); }

  // A client with an id of its own and the current map.
  std::unique_ptr<FsClient> NewClient(int32_t timeout_ms = 10000) {
    auto c = std::make_unique<FsClient>(address_, timeout_ms);
    // The id and the map come first because the client's request headers are built from them:
    // client id, file system and shard versions. EXPECT is used since gtest's ASSERT macros need a
    // function that returns void, so a failure here is recorded and the client is still returned.
    EXPECT_EQ(0, c->ApplyId());
    EXPECT_EQ(0, c->FetchMap(first_fs_));
    return c;
  }

  std::shared_ptr<test::LogLines> lines_ = std::make_shared<test::LogLines>();
  std::unique_ptr<StandinFs> fs_;
  std::string address_;
  uint32_t first_fs_ = 1;
  std::unique_ptr<FsClient> a_;
};

// Sends the header exactly as given, where FsClient::CreateDir uses the client's own. The protocol
// table needs this to send headers that are wrong in one chosen field. The result is the answer's
// code, or a negative number when the RPC layer itself failed.
int CreateDirWith(FsClient& c, const v::MetaOPCommon& header, const std::string& path) {
  v::CreateDirRequest req;
  *req.mutable_info() = header;
  req.set_path(path);
  v::CreateDirResponse resp;
  return c.Call("DealCreateDirRequest", req, &resp);
}

// The counterpart of CreateDirWith for a method addressed by inode number. The two together cover
// both header kinds, since path methods are checked against the name shard (12613) and inode
// methods against the inode shard (12615).
int OpenWith(FsClient& c, const v::MetaOPCommon& header, uint64_t i_no) {
  v::OpenInodeRequest req;
  *req.mutable_info() = header;
  req.set_i_no(i_no);
  req.set_mode(v::MODE_RO);
  v::OpenInodeResponse resp;
  return c.Call("DealOpenInodeRequest", req, &resp);
}

// One row per refusal, with the code a client must see. The rows share one namespace and run from
// top to bottom, so their order matters: "create dir with missing parents" makes the n1 that the
// later directory renames start from, and "create file" makes the d/new that "rename a file below
// a file" uses. Moving or removing such a row changes what later rows find.
TEST_F(VantrelStandinFs, ProtocolTable) {
  StartFs();
  FsClient& a = *a_;
  ASSERT_EQ(0, a.CreateDir(kRoot + "/d/sub"));
  const uint64_t f = a.CreateAndQuery(kRoot + "/d/f");
  ASSERT_NE(0u, f);
  ASSERT_EQ(0, a.CreateFile(kRoot + "/d/sub/x"));
  // Longer than the limit by the 12 bytes of the root name and the slash, so kMaxPathBytes + 13 in
  // total. The path is otherwise well formed and lies inside the file system, which leaves its
  // length as the one reason to refuse it.
  const std::string too_long = kRoot + "/" + std::string(kMaxPathBytes, 'l');
  // Starts from a fresh, valid header on each call and lets the row spoil just the fields it is
  // about, so a refusal can be put down to those fields. inode_header does the same for the inode
  // shard.
  auto name_header = [&](const std::function<void(v::MetaOPCommon&)>& edit) {
    v::MetaOPCommon h = a.NameHeader();
    edit(h);
    return h;
  };
  auto inode_header = [&](const std::function<void(v::MetaOPCommon&)>& edit) {
    v::MetaOPCommon h = a.InodeHeader();
    edit(h);
    return h;
  };
  // Ids are granted in ascending order and a_ is the one client of this test, so an id 1000 above
  // its own has not been issued.
  const uint64_t stranger = a.client_id + 1000;

  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  };
  // The codes say what stands in the way, not which method was called. 12618 means a file is
  // already there and 12626 a directory; 12625 is a missing file and 12627 a missing directory,
  // also for paths outside the file system; 12635 means a parent is a file; 12614 is a bad
  // argument. The exception to remember is a file renamed onto a directory, which gets 12660 and
  // not 12626.
  const Case cases[] = {
      // The header, checked in order: client id, file system and server, shard version.
      {"client id 0", [&] { return CreateDirWith(a, name_header([](auto& h) { h.set_client_id(0); }), kRoot + "/h"); },
       12664},
      {"client id never issued",
       [&] { return CreateDirWith(a, name_header([&](auto& h) { h.set_client_id(stranger); }), kRoot + "/h"); }, 12664},
      {"no header at all",
       [&] {
         // The info field is left unset altogether. The client id is the first thing checked, so
         // the answer is the same as for an explicit id of 0.
         v::CreateDirRequest req;
         req.set_path(kRoot + "/h");
         v::CreateDirResponse resp;
         return a.Call("DealCreateDirRequest", req, &resp);
       },
       12664},
      {"unknown client before unknown fs",
       [&] {
         // Two fields are wrong at once, so the code shows which check ran first: 12664 for the
         // client, although file system 99 alone would give 12607.
         return CreateDirWith(a, name_header([](auto& h) { h.set_client_id(0), h.set_fs_id(99); }), kRoot + "/h");
       },
       12664},
      {"unknown fs", [&] { return CreateDirWith(a, name_header([](auto& h) { h.set_fs_id(99); }), kRoot + "/h"); },
       12607},
      {"another metadata server",
       [&] { return CreateDirWith(a, name_header([](auto& h) { h.set_mds_id(2); }), kRoot + "/h"); }, 12607},
      {"unknown fs before a stale shard version",
       [&] {
         // The same trick one step further down the order: the file system is looked up before the
         // shard version is compared, so 12607 wins over 12613.
         return CreateDirWith(a, name_header([](auto& h) { h.set_fs_id(99), h.mutable_shard_ver()->set_ver(1); }),
                              kRoot + "/h");
       },
       12607},
      {"inode-shard kind on a path method", [&] { return CreateDirWith(a, a.InodeHeader(), kRoot + "/h"); }, 12613},
      {"stale name-shard version",
       [&] {
         return CreateDirWith(
             a, name_header([&](auto& h) { h.mutable_shard_ver()->set_ver(a.name_shard_version - 1); }), kRoot + "/h");
       },
       12613},
      {"name-shard kind on an inode method", [&] { return OpenWith(a, a.NameHeader(), f); }, 12615},
      {"stale inode-shard version",
       [&] {
         // This version is one above the current one, while the name-shard row goes one below. A
         // header that is ahead of the server is therefore refused too, not just one that lags
         // behind.
         return OpenWith(a, inode_header([&](auto& h) { h.mutable_shard_ver()->set_ver(a.inode_shard_version + 1); }),
                         f);
       },
       12615},
      {"unknown client on an inode method",
       [&] { return OpenWith(a, inode_header([](auto& h) { h.set_client_id(0); }), f); }, 12664},
      // CreateDir.
      {"create dir with missing parents", [&] { return a.CreateDir(kRoot + "/n1/n2"); }, 0},
      {"create dir that exists", [&] { return a.CreateDir(kRoot + "/d"); }, 12626},
      {"create dir over a file", [&] { return a.CreateDir(kRoot + "/d/f"); }, 12618},
      {"create dir outside the fs", [&] { return a.CreateDir("other/x"); }, 12627},
      {"create dir in a look-alike fs", [&] { return a.CreateDir(kRoot + "X/y"); }, 12627},
      {"create dir with an empty element", [&] { return a.CreateDir(kRoot + "/d//e"); }, 12662},
      {"create dir with a trailing slash", [&] { return a.CreateDir(kRoot + "/d/e/"); }, 12662},
      {"create dir below a file", [&] { return a.CreateDir(kRoot + "/d/f/g"); }, 12635},
      {"create dir of an oversized path", [&] { return a.CreateDir(too_long); }, 12614},
      // CreateFile.
      {"create file", [&] { return a.CreateFile(kRoot + "/d/new"); }, 0},
      {"create file that exists", [&] { return a.CreateFile(kRoot + "/d/f"); }, 12618},
      {"create file over a directory", [&] { return a.CreateFile(kRoot + "/d"); }, 12626},
      {"create file outside the fs", [&] { return a.CreateFile("other/f"); }, 12625},
      {"create file below a file", [&] { return a.CreateFile(kRoot + "/d/f/g"); }, 12635},
      {"create file of an oversized path", [&] { return a.CreateFile(too_long); }, 12614},
      // Lookups.
      {"inode number of a missing file", [&] { return a.QueryInodeNo(kRoot + "/d/none"); }, 12625},
      {"inode number of a directory", [&] { return a.QueryInodeNo(kRoot + "/d"); }, 12625},
      {"query of a missing path", [&] { return a.QueryPath(kRoot + "/d/none"); }, 0},
      // Deletes.
      {"delete a missing file", [&] { return a.DeleteFile(kRoot + "/d/none"); }, 12625},
      {"delete a directory as a file", [&] { return a.DeleteFile(kRoot + "/d/sub"); }, 12625},
      {"delete a missing directory", [&] { return a.DeleteDir(kRoot + "/none"); }, 12627},
      {"delete a file as a directory", [&] { return a.DeleteDir(kRoot + "/d/f"); }, 12627},
      {"delete a directory that is not empty", [&] { return a.DeleteDir(kRoot + "/d"); }, 12608},
      {"delete the root", [&] { return a.DeleteDir(kRoot); }, 12614},
      // Renames.
      {"rename a missing file", [&] { return a.RenameFile(kRoot + "/d/none", kRoot + "/d/g"); }, 12625},
      {"rename a file onto a directory", [&] { return a.RenameFile(kRoot + "/d/f", kRoot + "/d/sub"); }, 12660},
      {"rename a file out of the fs", [&] { return a.RenameFile(kRoot + "/d/f", "other/f"); }, 12625},
      {"rename a file below a file", [&] { return a.RenameFile(kRoot + "/d/new", kRoot + "/d/f/g"); }, 12635},
      {"rename a missing directory", [&] { return a.RenameDir(kRoot + "/none", kRoot + "/x"); }, 12627},
      {"rename the root", [&] { return a.RenameDir(kRoot, kRoot + "/x"); }, 12614},
      {"rename a directory onto a directory", [&] { return a.RenameDir(kRoot + "/n1", kRoot + "/d"); }, 12626},
      {"rename a directory onto a file", [&] { return a.RenameDir(kRoot + "/n1", kRoot + "/d/f"); }, 12618},
      {"rename a directory into itself", [&] { return a.RenameDir(kRoot + "/d", kRoot + "/d/sub/in"); }, 12614},
      {"rename a directory out of the fs", [&] { return a.RenameDir(kRoot + "/n1", "other/n1"); }, 12627},
      // Listing.
      {"list a missing directory", [&] { return a.List(kRoot + "/none", "", 10); }, 12627},
      {"list a file", [&] { return a.List(kRoot + "/d/f", "", 10); }, 12627},
      {"list with max_count 0", [&] { return a.List(kRoot + "/d", "", 0); }, 12614},
      // Inodes.
      {"open an unknown inode", [&] { return a.Open(f + 1000, v::MODE_RO); }, 12636},
      {"open in an unknown mode", [&] { return a.Open(f, static_cast<v::INodeOpenMode>(7)); }, 12614},
      {"close an unknown inode", [&] { return a.Close(f + 1000, v::MODE_RO); }, 12636},
      {"close what is not held", [&] { return a.Close(f, v::MODE_RW); }, 12653},
      {"close a query open", [&] { return a.Close(f, v::MODE_QUERY); }, 12614},
      {"update with another inode's number inside",
       [&] {
         // The outer number names an inode that exists, but the inode carried inside claims to be
         // f + 1. An update replaces the whole inode, so accepting this would store one inode's
         // contents under another's number.
         v::UpdateInodeRequest req;
         *req.mutable_info() = a.InodeHeader();
         req.set_inode_no(f);
         req.mutable_inode_info()->set_i_no(f + 1);
         v::UpdateInodeResponse resp;
         return a.Call("DealUpdateInodeRequest", req, &resp);
       },
       12636},
      {"update an unknown inode", [&] { return a.Update(f + 1000, 1, {}); }, 12636},
      {"update without the write open", [&] { return a.Update(f, 1, {Chunk(1, 0, false)}); }, 12628},
      {"update with an oversized chunk list",
       [&] { return a.Update(f, 1, std::vector<v::MetaChunkInfo>(kMaxDataMapChunks + 1, Chunk(1, 0, false))); }, 12614},
      // The fs master.
      {"look up an unknown fs", [&] { return a.GetFsInfo("nope"); }, 11002},
      {"map of an unknown fs", [&] { return a.FetchMap(99); }, 11002},
  };
  // EXPECT keeps the table going after a wrong row, so one run shows every mismatch. The reply's
  // head is looked at after the call, and just for answers of the metadata server; last_was_mds is
  // how the client tells them from those of the fs master.
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, c.call()) << c.what;
    if (a.last_was_mds) {
      EXPECT_TRUE(a.last_had_head) << c.what << ": every reply carries its head";
    }
  }
}

// A method neither service has is the layer's "no such method".
TEST_F(VantrelStandinFs, AMethodNeitherServiceHasIsNoSuchMethod) {
  StartFs();
  FsClient& a = *a_;
  pb::FileDescriptorProto file;
  file.set_name("vantrel_standin_unserved_test.proto");
  file.set_package("vantrel");
  file.add_dependency("mds_client.proto");
  auto* service = file.add_service();
  service->set_name("ClientToMdsMetaService");
  auto* method = service->add_method();
  method->set_name("DealNothingRequest");
  method->set_input_type(".vantrel.CreateDirRequest");
  method->set_output_type(".vantrel.CreateDirResponse");
  // Laid over the generated pool, so the imported mds_client.proto and its message types are found
  // there while the new service is declared in this pool. It is static because the descriptors
  // taken from it belong to it and must stay valid for as long as the RPC layer may look at them.
  static pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  const pb::FileDescriptor* fd = pool.BuildFile(file);
  ASSERT_NE(nullptr, fd);
  rpc::Controller cntl;
  v::CreateDirRequest req;
  v::CreateDirResponse resp;
  // Without a completion callback the call returns once it is finished, which is why the
  // controller's error can be read on the next line.
  a.channel().CallMethod(fd->service(0)->method(0), &cntl, &req, &resp, nullptr);
  EXPECT_EQ(rpc::ENOMETHOD, cntl.ErrorCode()) << cntl.ErrorText();
}

TEST_F(VantrelStandinFs, OneMapVersionEverywhereAndAMapThatRoutes) {
  StandinFsOptions o = test::TestOptions(lines_);
  // Each entry is name, id, data pool. The ids and pools all differ (7, 3, 8, 4), so a swapped
  // field shows up in the checks below, which equal defaults of 1 and 1 would hide.
  o.file_systems = {{"fs1", 7, 3}, {"fs2", 8, 4}};
  StartFs(o);
  FsClient& a = *a_;
  v::GetFSInfoResponse info;
  ASSERT_EQ(0, a.GetFsInfo("fs1", &info));
  EXPECT_EQ("fs1", info.fs_name());
  EXPECT_EQ(7u, info.fs_id());
  EXPECT_EQ(3u, info.data_pool_id());
  v::GetFsMapResponse map;
  ASSERT_EQ(0, a.FetchMap(7, &map));
  const v::FsMapInfo& m = map.fsmap_info();
  EXPECT_EQ("fs1", m.fs_name());
  EXPECT_EQ(3u, m.data_pool_id());
  EXPECT_FALSE(m.is_invalid());
  EXPECT_EQ(info.fs_version(), m.fs_version());
  EXPECT_EQ(info.map_version(), m.map_version());
  // One name shard covering every path, one inode shard named by the fs id,
  // both on the one server at the address it listens on.
  ASSERT_EQ(1, m.shardrange_list_size());
  EXPECT_EQ("", m.shardrange_list(0).start());
  EXPECT_EQ("", m.shardrange_list(0).end());
  EXPECT_EQ(kMdsId, m.shardrange_list(0).mds_id());
  ASSERT_EQ(1, m.inodeprefix_list_size());
  EXPECT_EQ(7u, m.inodeprefix_list(0).inode_prefix_id());
  ASSERT_EQ(1, m.mds_addr_list_size());
  EXPECT_EQ(kMdsId, m.mds_addr_list(0).mds_id());
  EXPECT_EQ(address_, m.mds_addr_list(0).addr());

  v::ClientHeartbeatResponse hb;
  // The list asks for 8, 7, 7 and 99, and two entries come back. The answer follows the order of
  // the request, drops the repeated 7 and leaves out 99 without failing the heartbeat.
  ASSERT_EQ(0, a.Heartbeat(static_cast<uint32_t>(a.client_id), {8, 7, 7, 99}, &hb));
  ASSERT_EQ(2, hb.fsversion_list_size()) << hb.ShortDebugString();
  EXPECT_EQ(8u, hb.fsversion_list(0).fs_id());
  EXPECT_EQ(7u, hb.fsversion_list(1).fs_id());
  EXPECT_EQ(m.map_version(), hb.fsversion_list(1).version());

  // The metadata server's answer carries the same versions, and inode
  // numbers carry the shard's prefix.
  const uint64_t i_no = a.CreateAndQuery("fs1/x");
  // The upper 32 bits of an inode number are the file system's id and the lower 32 a number within
  // it. For file system 7 a lower half of 1 would give 7 << 32 | 1 = 30064771073. The inode shard
  // is found by this prefix, so numbers of different file systems cannot collide.
  EXPECT_EQ(7u, i_no >> 32);
  EXPECT_NE(0u, i_no & 0xffffffffu);
  EXPECT_EQ(m.map_version(), a.last_head.common_info().fsmap_ver());
  EXPECT_EQ(7u, a.last_head.common_info().fs_id());
  // Paths of one fs are not those of another.
  a.FetchMap(8);
  // The client now holds the map of 8 and sends its requests to that file system. "fs1/x" lies
  // outside it and is answered like a missing file, although it exists in 7.
  EXPECT_EQ(12625, a.QueryInodeNo("fs1/x"));
  EXPECT_NE(i_no, a.CreateAndQuery("fs2/x"));
}

TEST_F(VantrelStandinFs, NamespaceChangesKeepInodesWhereTheyBelong) {
  StartFs();
  FsClient& a = *a_;
  bool exists = false;
  v::FSMetaType type = v::FILE;
  // Missing parents are made.
  const uint64_t f = a.CreateAndQuery(kRoot + "/db/wal/000001.log");
  ASSERT_NE(0u, f);
  ASSERT_EQ(0, a.QueryPath(kRoot + "/db/wal", &exists, &type));
  EXPECT_TRUE(exists);
  EXPECT_EQ(v::DIR, type);
  ASSERT_EQ(0, a.QueryPath(kRoot + "/db/wal/000001.log", &exists, &type));
  EXPECT_EQ(v::FILE, type);
  EXPECT_EQ(0, a.QueryPath(kRoot, &exists, &type));
  EXPECT_TRUE(exists);

  // A rename replaces an existing target: the target's inode goes, the
  // source's inode lives on under the new name (the database's CURRENT).
  const uint64_t current = a.CreateAndQuery(kRoot + "/db/CURRENT");
  const uint64_t tmp = a.CreateAndQuery(kRoot + "/db/CURRENT.tmp");
  // The target is held open for writing when the rename replaces it, so the checks below also show
  // that an open does not keep the old inode in place here. Compare
  // DeletedFilesChunksAreFreedOnceNobodyHoldsThem, where free_chunk is set and a holder can still
  // query a deleted inode.
  ASSERT_EQ(0, a.Open(current, v::MODE_RW));
  ASSERT_EQ(0, a.RenameFile(kRoot + "/db/CURRENT.tmp", kRoot + "/db/CURRENT"));
  uint64_t now_current = 0;
  ASSERT_EQ(0, a.QueryInodeNo(kRoot + "/db/CURRENT", &now_current));
  EXPECT_EQ(tmp, now_current);
  EXPECT_EQ(12625, a.QueryInodeNo(kRoot + "/db/CURRENT.tmp"));
  EXPECT_EQ(12636, a.Open(current, v::MODE_QUERY));
  // Renaming a file onto itself must succeed without treating it as a replaced target, or its own
  // inode would be deleted. The next rename, which starts from the same path, would then fail with
  // 12625.
  EXPECT_EQ(0, a.RenameFile(kRoot + "/db/CURRENT", kRoot + "/db/CURRENT"));
  // A rename to a new place makes its parents.
  ASSERT_EQ(0, a.RenameFile(kRoot + "/db/CURRENT", kRoot + "/old/db/CURRENT"));
  EXPECT_EQ(0, a.QueryPath(kRoot + "/old/db", &exists, &type));
  EXPECT_EQ(v::DIR, type);

  // A directory moves with its whole subtree, inodes kept.
  ASSERT_EQ(0, a.RenameDir(kRoot + "/db", kRoot + "/moved/db"));
  uint64_t moved = 0;
  ASSERT_EQ(0, a.QueryInodeNo(kRoot + "/moved/db/wal/000001.log", &moved));
  EXPECT_EQ(f, moved);
  EXPECT_EQ(0, a.QueryPath(kRoot + "/db/wal", &exists));
  EXPECT_FALSE(exists);
  // Siblings whose names begin alike stay where they are, also "db!",
  // which sorts between "db" and what lies below it.
  ASSERT_EQ(0, a.CreateDir(kRoot + "/moved/dbx"));
  ASSERT_EQ(0, a.CreateFile(kRoot + "/moved/db!"));
  // In byte order '!' (0x21) comes before '/' (0x2f), so the paths run "db", "db!", "db/wal". A
  // check that looked just at the path following "db" would meet the sibling and take the
  // directory for empty.
  EXPECT_EQ(12608, a.DeleteDir(kRoot + "/moved/db")) << "its children come after the sibling";
  ASSERT_EQ(0, a.RenameDir(kRoot + "/moved/db", kRoot + "/db2"));
  ASSERT_EQ(0, a.QueryInodeNo(kRoot + "/db2/wal/000001.log", &moved));
  EXPECT_EQ(f, moved);
  EXPECT_EQ(0, a.QueryPath(kRoot + "/moved/dbx", &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(0, a.QueryPath(kRoot + "/moved/db!", &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(0, a.QueryPath(kRoot + "/moved/db/wal", &exists));
  EXPECT_FALSE(exists);

  // Deleting a file deletes its inode; an emptied directory goes.
  ASSERT_EQ(0, a.DeleteFile(kRoot + "/db2/wal/000001.log"));
  EXPECT_EQ(12636, a.Open(f, v::MODE_QUERY));
  EXPECT_EQ(0, a.DeleteDir(kRoot + "/db2/wal"));
  EXPECT_EQ(0, a.DeleteDir(kRoot + "/db2"));
  // Inode numbers are never handed out twice.
  const uint64_t again = a.CreateAndQuery(kRoot + "/db2/wal/000001.log");
  // The deleted file's number must not return under the same path: a client that still remembers f
  // would otherwise reach the new file's inode in place of getting 12636.
  EXPECT_GT(again, f);
}

TEST_F(VantrelStandinFs, ListingPagesAreExclusiveAndAFullPageIsFollowedByAnEmptyOne) {
  StartFs();
  FsClient& a = *a_;
  const std::string dir = kRoot + "/d";
  // 4096 children: 4093 files "f...", a directory "s" with a subtree, a
  // file "s!" that sorts between "s" and "s/...", and "t0", which sorts
  // right after that subtree.
  std::set<std::string> want;
  // 4093 files here plus "s", "s!" and "t0" make exactly 4096 children, the page size asked for
  // below. That puts the end of the directory right at the end of a page, the case a paging loop
  // gets wrong most easily.
  for (int i = 0; i < 4093; ++i) {
    const std::string p = dir + "/f" + std::to_string(i);
    ASSERT_EQ(0, a.CreateFile(p)) << p;
    want.insert(p);
  }
  // Creating this file also makes "s" and "s/inner". Of the subtree, just "s" goes into `want`:
  // deeper paths share the directory's prefix but are not its children.
  ASSERT_EQ(0, a.CreateFile(dir + "/s/inner/deep"));
  ASSERT_EQ(0, a.CreateFile(dir + "/s/x"));
  ASSERT_EQ(0, a.CreateFile(dir + "/s!"));
  ASSERT_EQ(0, a.CreateFile(dir + "/t0"));
  want.insert(dir + "/s");
  want.insert(dir + "/s!");
  want.insert(dir + "/t0");
  ASSERT_EQ(0, a.CreateFile(kRoot + "/d2/not-mine"));  // a look-alike sibling directory

  std::vector<v::MetaInfo> page;
  ASSERT_EQ(0, a.List(dir, "", 4096, &page));
  ASSERT_EQ(4096u, page.size());
  std::set<std::string> got;
  for (size_t i = 0; i < page.size(); ++i) {
    got.insert(page[i].path());
    if (i > 0) {
      EXPECT_LT(page[i - 1].path(), page[i].path());
    }
    EXPECT_EQ(page[i].path() == dir + "/s" ? v::DIR : v::FILE, page[i].type()) << page[i].path();
  }
  EXPECT_EQ(want, got);
  std::vector<v::MetaInfo> second;
  // A full page does not tell the client whether more follows, so it has to ask again from the
  // last path. The answer is an empty page with code 0, not an error.
  ASSERT_EQ(0, a.List(dir, page.back().path(), 4096, &second));
  EXPECT_TRUE(second.empty());

  // The client's loop with smaller pages sees every child once.
  std::vector<v::MetaInfo> all;
  std::string start;
  int pages = 0;
  for (;;) {
    std::vector<v::MetaInfo> p;
    ASSERT_EQ(0, a.List(dir, start, 1000, &p));
    ++pages;
    all.insert(all.end(), p.begin(), p.end());
    // A page shorter than asked for ends the loop. 4096 children in pages of 1000 give four full
    // pages and one of 96, hence the five pages expected below.
    if (p.size() < 1000) break;
    start = p.back().path();
  }
  EXPECT_EQ(5, pages);
  EXPECT_EQ(4096u, all.size());
  std::set<std::string> once;
  for (const auto& e : all) EXPECT_TRUE(once.insert(e.path()).second) << e.path();

  // `start` is exclusive, and a start before the directory lists from its first child.
  std::vector<v::MetaInfo> after;
  ASSERT_EQ(0, a.List(dir, page[9].path(), 3, &after));
  ASSERT_EQ(3u, after.size());
  EXPECT_EQ(page[10].path(), after[0].path());
  // "a" sorts before every path of this directory, so the listing begins at the first child.
  // `start` is compared as a plain string and need not name an entry, or even lie in the
  // directory.
  ASSERT_EQ(0, a.List(dir, "a", 1, &after));
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(page[0].path(), after[0].path());
  // After "s!" come the descendants of "s", which are not children.
  ASSERT_EQ(0, a.List(dir, dir + "/s!", 1, &after));
  // The listing has to skip "s/inner", "s/inner/deep" and "s/x" and still fill the page. Counting
  // skipped paths against max_count would return an empty page here, which a client reads as the
  // end, and "t0" would be lost.
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(dir + "/t0", after[0].path());
  // The root lists its own children only.
  ASSERT_EQ(0, a.List(kRoot, "", 100, &after));
  // Thousands of paths below "d" sort between "d" and "d2". The second entry shows that the
  // listing passes over the whole subtree and goes on with the next child.
  ASSERT_EQ(2u, after.size());
  EXPECT_EQ(dir, after[0].path());
  EXPECT_EQ(kRoot + "/d2", after[1].path());
}

// The rule under test is one write open per inode, whoever asks, with read and query opens free
// beside it. Opens are kept per client and mode: an update needs the caller's own write open, and
// a close gives back just an open that the caller took in that mode.
TEST_F(VantrelStandinFs, WriteOpensAreExclusiveAndClosesAnswerTheirCodes) {
  StartFs();
  FsClient& a = *a_;
  auto b = NewClient();
  const uint64_t f = a.CreateAndQuery(kRoot + "/f");
  ASSERT_NE(0u, f);

  v::MetaInodeInfo inode;
  ASSERT_EQ(0, a.Open(f, v::MODE_RW, &inode));
  EXPECT_EQ(f, inode.i_no());
  EXPECT_EQ(12628, a.Open(f, v::MODE_RW)) << "the holder's own second write open: one writer, one chunk list";
  EXPECT_EQ(12628, b->Open(f, v::MODE_RW));
  EXPECT_EQ(0, b->Open(f, v::MODE_RO)) << "readers alongside the writer";
  EXPECT_EQ(0, b->Open(f, v::MODE_QUERY));
  EXPECT_EQ(12628, b->Update(f, 5, {Chunk(1, 0, false)}));

  // The update replaces the whole inode and needs the write open.
  ASSERT_EQ(0, a.Update(f, 10, {Chunk(11, 100, true), Chunk(12, 50, true), Chunk(13, 0, false)}));
  // Three chunks were stored a moment ago and this list has one. The query below finds exactly
  // that one, with its new length of 7, so the server does not merge lists: a writer must send the
  // full list each time or lose the chunks it leaves out.
  ASSERT_EQ(0, a.Update(f, 20, {Chunk(13, 7, false)}));
  ASSERT_EQ(0, b->Open(f, v::MODE_QUERY, &inode));
  EXPECT_EQ(20u, inode.modify_time());
  ASSERT_EQ(1, inode.data_map_size());
  EXPECT_EQ(13u, inode.data_map(0).chunk_id());
  EXPECT_EQ(7u, inode.data_map(0).chunk_len());
  EXPECT_FALSE(inode.data_map(0).is_seal());

  // Closes: 0 for what is held, 12653 for what is not, 12636 for no inode.
  EXPECT_EQ(12653, b->Close(f, v::MODE_RW));
  EXPECT_EQ(0, a.Close(f, v::MODE_RW));
  EXPECT_EQ(12653, a.Close(f, v::MODE_RW));
  EXPECT_EQ(12653, a.Close(f, v::MODE_RO));
  EXPECT_EQ(12628, a.Update(f, 30, {}));
  // b still has its read open from above. Taking the write open beside it is allowed, and the two
  // are closed separately: the read close that follows leaves the write open in place.
  EXPECT_EQ(0, b->Open(f, v::MODE_RW)) << "free for another writer once closed";
  EXPECT_EQ(0, b->Close(f, v::MODE_RO));
  EXPECT_EQ(12653, b->Close(f, v::MODE_RO)) << "one read open was taken, one given back";
  // Deleted while b holds the write open. The inode is gone, so b's close gets 12636 and not
  // 12653, the code for an inode that exists but is not held.
  ASSERT_EQ(0, a.DeleteFile(kRoot + "/f"));
  EXPECT_EQ(12636, b->Close(f, v::MODE_RW));
}

TEST_F(VantrelStandinFs, SilentClientIsExpiredThenAnotherWriterMayOpen) {
  auto offset_s = std::make_shared<std::atomic<int64_t>>(0);
  StandinFsOptions o = test::TestOptions(lines_);
  o.lease_s = 10;
  o.break_silent_ms = 0;  // the lease alone
  // Real time plus an offset: the test jumps over whole leases without sleeping, and time still
  // runs on between the jumps.
  o.clock = [offset_s] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s->load()); };
  StartFs(o);
  FsClient& a = *a_;
  auto b = NewClient();
  const uint64_t f = a.CreateAndQuery(kRoot + "/f");
  ASSERT_EQ(0, a.Open(f, v::MODE_RW));
  const auto a_id = static_cast<uint32_t>(a.client_id);
  const auto b_id = static_cast<uint32_t>(b->client_id);

  // Within twice the lease nothing happens; heartbeats keep b.
  offset_s->store(15);
  ASSERT_EQ(0, b->Heartbeat(b_id, {1}));
  // Called directly so the result does not depend on when the timer last ran. At 15 s client a has
  // been silent for less than twice its 10 s lease, so its write open must still turn b away.
  fs_->ExpireSilentClients();
  EXPECT_EQ(12628, b->Open(f, v::MODE_RW));
  offset_s->store(21);
  // a has now been silent for 21 s, past the limit of 20. b sent a heartbeat at 15 and has been
  // silent for 6, so one call expires the one and spares the other.
  fs_->ExpireSilentClients();
  EXPECT_TRUE(lines_->Contains("vantrel_standin: expire client=" + std::to_string(a_id)));
  EXPECT_FALSE(lines_->Contains("vantrel_standin: expire client=" + std::to_string(b_id)));
  EXPECT_EQ(0, b->Open(f, v::MODE_RW));
  EXPECT_EQ(12664, a.Open(f, v::MODE_RO));

  // The expired id is gone for good: its heartbeat is refused (which ends
  // the client), never renewed; so is an id never granted.
  EXPECT_EQ(12664, a.Heartbeat(a_id, {}));
  EXPECT_EQ(12664, a.Heartbeat(a_id + 5000, {}));
  EXPECT_FALSE(lines_->Contains("adopt client="));
  EXPECT_EQ(12664, a.Open(f, v::MODE_RO));
  EXPECT_EQ(0, b->Update(f, 3, {})) << "the writer after the expiry keeps its open";
  // Made without NewClient() because just the new id matters here. It is above b's, so the number
  // of the expired client is not given to someone else, who would then pass for the old holder.
  FsClient c(address_);
  ASSERT_EQ(0, c.ApplyId());
  EXPECT_GT(c.client_id, b_id);
}

// A server killed with its databases open: the next owner's write open
// ends the silent holder's hold at once instead of after twice the lease,
// and the holder is fenced from then on. A holder that keeps its heartbeats
// keeps its hold, and so does a holder against its own second open.
TEST_F(VantrelStandinFs, WriteOpenBreaksTheHoldOfASilentHolderOnly) {
  auto offset_ms = std::make_shared<std::atomic<int64_t>>(0);
  StandinFsOptions o = test::TestOptions(lines_);
  o.lease_s = 30;
  // The lease of 30 s would expire a client after 60 s, far beyond the 5.5 s this test reaches.
  // Any hold that ends here was broken by a write open and not by the lease.
  o.break_silent_ms = 3000;
  o.clock = [offset_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms->load()); };
  StartFs(o);
  FsClient& a = *a_;
  auto b = NewClient();
  const uint64_t f = a.CreateAndQuery(kRoot + "/f");
  const uint64_t g = a.CreateAndQuery(kRoot + "/g");
  ASSERT_EQ(0, a.Open(f, v::MODE_RW));
  ASSERT_EQ(0, a.Open(g, v::MODE_RW));
  const auto a_id = static_cast<uint32_t>(a.client_id);
  const auto b_id = static_cast<uint32_t>(b->client_id);

  // Heartbeats within the silence keep the hold.
  offset_ms->store(2500);
  ASSERT_EQ(0, a.Heartbeat(a_id, {1}));
  offset_ms->store(5000);
  EXPECT_EQ(12628, b->Open(f, v::MODE_RW)) << "a heartbeat 2.5 s ago";
  // The refusal must come before any look at silence: breaking the hold would expire the very
  // client that is asking.
  EXPECT_EQ(12628, a.Open(f, v::MODE_RW)) << "the holder's own second write open, silent or not";

  offset_ms->store(5500);
  ASSERT_EQ(0, b->Heartbeat(b_id, {1}));
  // The silence is counted from a's heartbeat at 2500 ms, so it is 3000 ms at this point. The open
  // that a tried at 5000 did not restart the count; had it done so, the silence would be 500 ms
  // and b would be refused.
  EXPECT_EQ(0, b->Open(f, v::MODE_RW)) << "the holder silent for 3 s";
  // The text stops at "silent_ms=" because the value includes the real time the test has taken and
  // differs from run to run.
  EXPECT_TRUE(lines_->Contains("vantrel_standin: break hold inode=" + std::to_string(f) +
                               " holder=" + std::to_string(a_id) + " silent_ms="));
  EXPECT_TRUE(lines_->Contains(" for client=" + std::to_string(b_id)));
  // The whole holder went: its other opens too, and whatever it sends now.
  EXPECT_EQ(0, b->Open(g, v::MODE_RW));
  // a is refused as an unknown client (12664) and not for lack of the write open (12628). It
  // cannot write to the file after the new owner has taken over, not even by opening it again
  // under its old id.
  EXPECT_EQ(12664, a.Update(f, 9, {Chunk(7, 0, false)}));
  EXPECT_EQ(12664, a.Heartbeat(a_id, {1}));
  EXPECT_EQ(0, b->Update(f, 9, {}));
}

TEST_F(VantrelStandinFs, WithoutBreakASilentHolderKeepsItsHoldUntilTheLeaseExpiry) {
  auto offset_ms = std::make_shared<std::atomic<int64_t>>(0);
  StandinFsOptions o = test::TestOptions(lines_);
  o.lease_s = 30;
  o.break_silent_ms = 0;
  o.clock = [offset_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms->load()); };
  StartFs(o);
  auto b = NewClient();
  const uint64_t f = a_->CreateAndQuery(kRoot + "/f");
  ASSERT_EQ(0, a_->Open(f, v::MODE_RW));
  // One second short of twice the 30 s lease, and far more than the silence that broke the hold in
  // the test before. With break_silent_ms at 0 a write open leaves the holder alone, however long
  // it has been quiet.
  offset_ms->store(59000);
  ASSERT_EQ(0, b->Heartbeat(static_cast<uint32_t>(b->client_id), {1}));
  EXPECT_EQ(12628, b->Open(f, v::MODE_RW));
  EXPECT_FALSE(lines_->Contains("break hold"));
}

TEST_F(VantrelStandinFs, InjectedFailuresDelaysSilenceAndReshards) {
  StartFs();
  FsClient& a = *a_;
  const uint64_t f = a.CreateAndQuery(kRoot + "/f");
  ASSERT_EQ(0, a.Open(f, v::MODE_RW));

  // The count is used up by calls, so two updates fail and the third goes through without a
  // clearing command. An injected answer replaces the real one; the file's write open is
  // untouched, which is why the third update succeeds.
  ASSERT_TRUE(fs_->Command("fail DealUpdateInodeRequest 12609 2").ok);
  EXPECT_TRUE(lines_->Contains("vantrel_standin: fail DealUpdateInodeRequest 12609 2"));
  EXPECT_EQ(12609, a.Update(f, 1, {}));
  EXPECT_EQ(12609, a.Update(f, 1, {}));
  EXPECT_EQ(0, a.Update(f, 1, {}));
  // Calls answered with an injected code are counted like the others: two failures and one success
  // make three.
  EXPECT_EQ(3, fs_->CallCount("DealUpdateInodeRequest"));
  ASSERT_TRUE(fs_->Command("fail DealClientHeartbeatRequest 12308 1").ok);
  EXPECT_EQ(12308, a.Heartbeat(static_cast<uint32_t>(a.client_id), {}));
  EXPECT_EQ(0, a.Heartbeat(static_cast<uint32_t>(a.client_id), {}));

  ASSERT_TRUE(fs_->Command("delay DealCreateDirRequest 300").ok);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, a.CreateDir(kRoot + "/late"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(fs_->Command("delay DealCreateDirRequest 0").ok);

  // Silence holds the metadata server's calls, not the master's.
  FsClient quick(address_, 300);
  // Takes over the id and map of `a`, so it needs no calls of its own before the silence starts.
  // Its timeout of 300 ms keeps the wait for the held call short.
  quick.TakeIdAndMap(a);
  ASSERT_TRUE(fs_->Command("silence on").ok);
  EXPECT_EQ(-rpc::ERPCTIMEDOUT, quick.CreateDir(kRoot + "/held"));
  EXPECT_EQ(0, a.Heartbeat(static_cast<uint32_t>(a.client_id), {1}));
  // The client has given up by now, but the server still holds its call. Ending the silence
  // therefore runs the request after the timeout, and the directory exists below although its
  // creator saw a failure. A timeout does not mean that a change was not made.
  EXPECT_EQ(1u, fs_->HeldCalls());
  ASSERT_TRUE(fs_->Command("silence off").ok);
  EXPECT_EQ(0u, fs_->HeldCalls());
  bool exists = false;
  EXPECT_EQ(0, a.QueryPath(kRoot + "/held", &exists));
  EXPECT_TRUE(exists) << "a held call is answered when the silence ends";

  // After a reshard the old header is refused and the map names the new
  // versions everywhere.
  const uint64_t old_map = a.map_version;
  ASSERT_TRUE(fs_->Command("reshard " + kRoot).ok);
  EXPECT_TRUE(lines_->Contains("vantrel_standin: reshard fs=" + kRoot + " map_version=" + std::to_string(old_map + 1)));
  // The client still sends the versions of its old map. One reshard raises both shard versions, so
  // path methods fail with 12613 and inode methods with 12615 until the map is fetched again.
  EXPECT_EQ(12613, a.CreateDir(kRoot + "/x"));
  EXPECT_EQ(12615, a.Open(f, v::MODE_QUERY));
  ASSERT_EQ(0, a.FetchMap());
  EXPECT_EQ(old_map + 1, a.map_version);
  v::GetFSInfoResponse info;
  ASSERT_EQ(0, a.GetFsInfo(kRoot, &info));
  EXPECT_EQ(a.map_version, info.map_version());
  EXPECT_EQ(0, a.CreateDir(kRoot + "/x"));
  EXPECT_EQ(0, a.Update(f, 2, {})) << "opens outlive a reshard";

  ASSERT_TRUE(fs_->Command("expire " + std::to_string(a.client_id)).ok);
  EXPECT_EQ(12664, a.CreateDir(kRoot + "/y"));

  // `why` is a piece of the expected message, not all of it, so the wording around it may change
  // without breaking the table.
  struct Bad {
    const char* line;
    const char* why;
  };
  // Two kinds of refusal are told apart. A line whose word count or keyword fits no command gets
  // "none of", as with the missing N; a line of the right shape with a bad value gets a message
  // about that value. CODE 0 is refused because 0 is the code of success, and an ID that is not a
  // number is answered like an unknown client.
  const Bad bad[] = {
      {"", "empty line"},
      {"fail DealNothing 1 1", "no method"},
      {"fail DealUpdateInodeRequest 0 1", "CODE"},
      {"fail DealUpdateInodeRequest x 1", "CODE"},
      {"fail DealUpdateInodeRequest 1 -1", "N must"},
      {"fail DealUpdateInodeRequest 1", "none of"},
      {"delay DealCreateDirRequest -5", "MS must"},
      {"delay DealCreateDirRequest 99999999999", "MS must"},
      {"silence maybe", "none of"},
      {"reshard nope", "no file system"},
      {"expire 12", "no client"},
      {"expire x", "no client"},
      {"format disk", "none of"},
  };
  for (const Bad& c : bad) {
    const CommandResult r = fs_->Command(c.line);
    EXPECT_FALSE(r.ok) << c.line;
    EXPECT_NE(std::string::npos, r.text.find(c.why)) << c.line << ": " << r.text;
  }
}

TEST_F(VantrelStandinFs, MutualTlsServesOnlyTrustedClients) {
  rpc::test::TestCertificates certs;
  if (!certs.made()) GTEST_SKIP() << "needs the openssl tool to make test certificates";
  StandinFsOptions o = test::TestOptions(lines_);
  o.tls_cert = certs.File("srv.pem");
  o.tls_key = certs.File("srv.key");
  o.tls_ca = certs.File("ca.pem");
  // Started by hand and not through StartFs(), which would go on to make a client without a
  // certificate; this server turns such a client away.
  fs_ = std::make_unique<StandinFs>(o);
  ASSERT_EQ("", fs_->Start());
  ProbeOptions p;
  p.master = fs_->listen_address().as_str();
  p.fs_name = kRoot;
  p.timeout = 5s;
  p.tls_cert = certs.File("cli.pem");
  p.tls_key = certs.File("cli.key");
  p.tls_ca = certs.File("ca.pem");
  v::GetFSInfoResponse info;
  v::GetFsMapResponse map;
  bool map_asked = false;
  ASSERT_EQ("", RunProbe(p, &info, &map, &map_asked));
  EXPECT_EQ(1u, info.fs_id());
  EXPECT_EQ(p.master, map.fsmap_info().mds_addr_list(0).addr());
  // A client without a certificate, or with one of another CA, gets nothing.
  FsClient plain(p.master, 2000);
  // Negative means the RPC layer failed, so the call did not get as far as an answer code from the
  // service.
  EXPECT_LT(plain.ApplyId(), 0);
  // The CA used to check the server stays as it was, so the client's own certificate is the one
  // thing that differs from the probe that succeeded.
  p.tls_cert = certs.File("rogue.pem");
  p.tls_key = certs.File("rogue.key");
  EXPECT_NE("", RunProbe(p, &info, &map, &map_asked));
}

TEST_F(VantrelStandinFs, StopAnswersHeldAndDelayedCalls) {
  StartFs();
  FsClient held_client(address_);
  held_client.TakeIdAndMap(*a_);
  fs_->SetSilence(true);
  fs_->SetDelay("DealGetFSInfoRequest", 60000);
  // Both results start at 1, so a 0 at the end can come just from a call that was answered with
  // success.
  std::atomic<int> held_r{1};
  std::atomic<int> delayed_r{1};
  std::thread held([&] { held_r = held_client.CreateDir(kRoot + "/h"); });
  std::thread delayed([&] { delayed_r = a_->GetFsInfo(kRoot); });
  // Both calls must have reached the server before Stop(), one held by the silence and one waiting
  // out its delay. Stopping earlier would test calls that never arrived.
  ASSERT_TRUE(common::test::WaitUntil(
      [&] { return fs_->HeldCalls() == 1 && fs_->CallCount("DealGetFSInfoRequest") == 1; }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  fs_->Stop();
  held.join();
  delayed.join();
  EXPECT_EQ(0, held_r.load());
  EXPECT_EQ(0, delayed_r.load());
  // The delay was set to 60 s, so finishing within 30 shows that Stop() answered the call early
  // and did not wait the delay out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

// The state directory: what a restart finds.
class VantrelStandinState : public VantrelStandinFs {
 protected:
  void TearDown() override {
    fs_.reset();
    zelbo::tolm::test::RemoveTempDir(root_);
  }
  StandinFsOptions StateOptions() {
    StandinFsOptions o = test::TestOptions(lines_);
    o.state_dir = root_ + "/state";
    return o;
  }
  // Stops the running stand-in and starts another on the same directory.
  void Restart(StandinFsOptions o) {
    fs_->Stop();
    fs_.reset();
    lines_->lines.clear();
    fs_ = std::make_unique<StandinFs>(std::move(o));
    ASSERT_EQ("", fs_->Start());
    address_ = fs_->listen_address().as_str();
  }
  // A client of the restarted stand-in that keeps its id.
  std::unique_ptr<FsClient> Reconnect(const FsClient& old) {
    // The old client still points at the old address, so a new one is made and given the old id.
    // It does not apply for an id: whether the restarted server still knows the one it issued is
    // part of what the tests check.
    auto c = std::make_unique<FsClient>(address_);
    c->client_id = old.client_id;
    EXPECT_EQ(0, c->FetchMap());
    return c;
  }

  std::string root_ = zelbo::tolm::test::MakeTempDir("vantrel_standin_state");
};

// The chunk store's side of freeing: what was freed, and a code to answer
// while one is set.
struct FreedChunks {
  std::mutex mu;
  // A multiset, so a chunk freed twice counts 2 and fails the checks for exactly 1.
  std::multiset<uint64_t> freed;
  int fail_code = 0;
  std::function<int(uint64_t)> Freer() {
    return [this](uint64_t id) {
      std::lock_guard<std::mutex> l(mu);
      if (fail_code != 0) return fail_code;
      freed.insert(id);
      return 0;
    };
  }
  size_t Count(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    return freed.count(id);
  }
};

// The pool sits in the top 8 bits and the sequence number below it, so `seq` must stay under 2^56.
// PoolChunk(1, 1) is 72057594037927937. The shift binds tighter than the |, so no brackets are
// needed.
constexpr uint64_t PoolChunk(uint64_t pool, uint64_t seq) { return pool << 56 | seq; }

// A file with these chunks; its inode number.
uint64_t FileWith(FsClient& c, const std::string& path, const std::vector<uint64_t>& chunks) {
  const uint64_t f = c.CreateAndQuery(path);
  EXPECT_NE(0u, f);
  std::vector<v::MetaChunkInfo> list;
  for (uint64_t id : chunks) list.push_back(Chunk(id, 4096, true));
  // The update needs the write open, and the close gives it back. Without the close the file would
  // still count as held, and the freeing tests would wait for chunks that are kept on purpose.
  EXPECT_EQ(0, c.Open(f, v::MODE_RW));
  EXPECT_EQ(0, c.Update(f, 1, list));
  EXPECT_EQ(0, c.Close(f, v::MODE_RW));
  return f;
}

// A deleted file's chunks are freed once no client holds it, and only those
// that no other file names and that lie in the file system's pool; a file
// replaced by a rename is deleted too. The deleted inode opens no more.
TEST_F(VantrelStandinFs, DeletedFilesChunksAreFreedOnceNobodyHoldsThem) {
  FreedChunks store;
  StandinFsOptions o = test::TestOptions(lines_);
  o.free_chunk = store.Freer();
  StartFs(o);
  FsClient& a = *a_;
  auto b = NewClient();
  // Each chunk stands for one rule. `shared` is in a deleted file and in a live one, `foreign`
  // lies in pool 2 while the file system uses pool 1, `held` belongs to a file a reader has open,
  // `replaced` to the target of a rename, and `live` moves with the renamed file and is also named
  // by 000003.sst.
  const uint64_t c1 = PoolChunk(1, 1), c2 = PoolChunk(1, 2), held = PoolChunk(1, 3), shared = PoolChunk(1, 4),
                 own = PoolChunk(1, 5), foreign = PoolChunk(2, 6), replaced = PoolChunk(1, 7), live = PoolChunk(1, 8);
  const uint64_t plain = FileWith(a, kRoot + "/db/000001.log", {c1, c2});
  const uint64_t open = FileWith(a, kRoot + "/db/000002.sst", {held});
  FileWith(a, kRoot + "/db/000003.sst", {shared, live});
  FileWith(a, kRoot + "/db/000004.sst", {shared, own, foreign});
  FileWith(a, kRoot + "/db/CURRENT", {replaced});
  FileWith(a, kRoot + "/db/CURRENT.tmp", {live});
  ASSERT_EQ(0, b->Open(open, v::MODE_RO));

  ASSERT_EQ(0, a.DeleteFile(kRoot + "/db/000001.log"));
  ASSERT_EQ(0, a.DeleteFile(kRoot + "/db/000002.sst"));
  ASSERT_EQ(0, a.DeleteFile(kRoot + "/db/000004.sst"));
  ASSERT_EQ(0, a.RenameFile(kRoot + "/db/CURRENT.tmp", kRoot + "/db/CURRENT"));
  EXPECT_EQ(12636, a.Open(plain, v::MODE_RO));
  // Freeing goes on after the delete has been answered, so the test waits for it. The replaced
  // file is the last of the deletions; the chunks of 000001.log, the first, are then checked
  // without a wait of their own.
  ASSERT_TRUE(common::test::WaitUntil([&] { return store.Count(replaced) == 1; }));
  ASSERT_TRUE(common::test::WaitUntil([&] { return store.Count(own) == 1; }));
  EXPECT_EQ(1u, store.Count(c1));
  EXPECT_EQ(1u, store.Count(c2));
  // Named by a live file, or of another pool: kept.
  EXPECT_EQ(0u, store.Count(shared));
  EXPECT_EQ(0u, store.Count(foreign));
  EXPECT_EQ(0u, store.Count(live));
  // Held open by a reader: kept until it lets go, and still readable.
  EXPECT_EQ(0u, store.Count(held));
  v::MetaInodeInfo inode;
  // b still holds its read open and can read the chunk list of the deleted file. a holds nothing
  // there, so for it the inode is already gone (12636).
  ASSERT_EQ(0, b->Open(open, v::MODE_QUERY, &inode));
  EXPECT_EQ(held, inode.data_map(0).chunk_id());
  EXPECT_EQ(12636, a.Open(open, v::MODE_QUERY));
  ASSERT_EQ(0, b->Close(open, v::MODE_RO));
  ASSERT_TRUE(common::test::WaitUntil([&] { return store.Count(held) == 1; }));
  EXPECT_TRUE(lines_->WaitFor("free inode=" + std::to_string(open)));
  // Every deleted inode is gone once freed; the live files keep theirs.
  ASSERT_TRUE(common::test::WaitUntil([&] {
    // An unlink_inode record in the snapshot is a deleted file whose chunks are still to be freed.
    // When none is left, every deletion has been carried through.
    const Batch state = fs_->StateSnapshot();
    for (const Delta& d : state.deltas()) {
      if (d.has_unlink_inode()) return false;
    }
    return true;
  }));
  uint64_t i_no = 0;
  ASSERT_EQ(0, a.QueryInodeNo(kRoot + "/db/CURRENT", &i_no));
  ASSERT_EQ(0, a.Open(i_no, v::MODE_QUERY, &inode));
  EXPECT_EQ(live, inode.data_map(0).chunk_id());
  EXPECT_EQ(0u, store.Count(live));
}

// Equals compares repeated fields in order, so two snapshots match just when their records also
// come in the same sequence. The snapshot has to list the same state in the same order each time.
bool SameState(const Batch& a, const Batch& b) { return pb::util::MessageDifferencer::Equals(a, b); }

TEST_F(VantrelStandinState, RestartKeepsIdsNamespaceInodesAndOpensWithAFreshLease) {
  auto offset_s = std::make_shared<std::atomic<int64_t>>(0);
  StandinFsOptions o = StateOptions();
  o.lease_s = 10;
  o.break_silent_ms = 0;  // the lease alone
  o.clock = [offset_s] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s->load()); };
  StartFs(o);
  auto b = NewClient();
  const uint64_t f = a_->CreateAndQuery(kRoot + "/db/MANIFEST-000001");
  const uint64_t g = a_->CreateAndQuery(kRoot + "/db/tmp");
  ASSERT_EQ(0, a_->Open(f, v::MODE_RW));
  ASSERT_EQ(0, a_->Update(f, 77, {Chunk(5, 4096, true), Chunk(6, 10, false)}));
  ASSERT_EQ(0, b->Open(f, v::MODE_RO));
  ASSERT_EQ(0, a_->RenameFile(kRoot + "/db/tmp", kRoot + "/db/CURRENT"));
  ASSERT_EQ(0, a_->RenameDir(kRoot + "/db", kRoot + "/db1"));
  const Batch before = fs_->StateSnapshot();

  // One second before the 20 s limit. If the restart carried the old silence over, both clients
  // would be expired shortly afterwards.
  offset_s->store(19);  // both leases nearly out when the stand-in ends
  Restart(o);
  EXPECT_TRUE(SameState(before, fs_->StateSnapshot()));
  EXPECT_TRUE(lines_->Contains("vantrel_standin: state " + o.state_dir + " records="));
  // Issued ids are accepted before any heartbeat; the opens are still held.
  auto a2 = Reconnect(*a_);
  auto b2 = Reconnect(*b);
  v::MetaInodeInfo inode;
  ASSERT_EQ(0, a2->Open(f, v::MODE_QUERY, &inode));
  EXPECT_EQ(77u, inode.modify_time());
  ASSERT_EQ(2, inode.data_map_size());
  EXPECT_EQ(12628, b2->Open(f, v::MODE_RW));
  EXPECT_EQ(0, a2->Update(f, 78, {}));
  EXPECT_EQ(0, b2->Close(f, v::MODE_RO));
  uint64_t current = 0;
  ASSERT_EQ(0, a2->QueryInodeNo(kRoot + "/db1/CURRENT", &current));
  EXPECT_EQ(g, current);
  // Ids and inode numbers go on above the old ones.
  auto c = NewClient();
  EXPECT_GT(c->client_id, b->client_id);
  EXPECT_GT(c->CreateAndQuery(kRoot + "/new"), g);
  // Holders got a fresh lease from the restart, not what was left of theirs.
  offset_s->store(19 + 15);
  fs_->ExpireSilentClients();
  EXPECT_FALSE(lines_->Contains("expire client="));
  EXPECT_EQ(12628, b2->Open(f, v::MODE_RW));
  // c has to outlive the next jump, so it speaks up at 34 s and is silent for just 6 s when the
  // others reach 21.
  ASSERT_EQ(0, c->Heartbeat(static_cast<uint32_t>(c->client_id), {}));
  offset_s->store(19 + 21);
  fs_->ExpireSilentClients();
  EXPECT_TRUE(lines_->Contains("vantrel_standin: expire client=" + std::to_string(a_->client_id)));
  EXPECT_EQ(0, c->Open(f, v::MODE_RW));
}

TEST_F(VantrelStandinState, JournalCutMidRecordLoadsWithoutIt) {
  StandinFsOptions o = StateOptions();
  StartFs(o);
  ASSERT_EQ(0, a_->CreateDir(kRoot + "/kept"));
  const Batch before = fs_->StateSnapshot();
  ASSERT_EQ(0, a_->CreateDir(kRoot + "/last"));
  fs_->Stop();
  const std::string journal = Journal::JournalPath(o.state_dir);
  const auto size = std::filesystem::file_size(journal);
  std::filesystem::resize_file(journal, size - 5);

  Restart(o);
  EXPECT_TRUE(lines_->Contains("torn last record"));
  EXPECT_TRUE(SameState(before, fs_->StateSnapshot()));
  a_ = Reconnect(*a_);
  bool exists = true;
  ASSERT_EQ(0, a_->QueryPath(kRoot + "/last", &exists));
  EXPECT_FALSE(exists);
  ASSERT_EQ(0, a_->QueryPath(kRoot + "/kept", &exists));
  EXPECT_TRUE(exists);
  // The journal goes on from the cut.
  ASSERT_EQ(0, a_->CreateDir(kRoot + "/after"));
  const Batch after = fs_->StateSnapshot();
  Restart(o);
  // The second start finds no torn record, so the damaged tail was removed before "/after" was
  // appended. A record written behind leftover bytes could not be read back.
  EXPECT_FALSE(lines_->Contains("torn"));
  EXPECT_TRUE(SameState(after, fs_->StateSnapshot()));
}

TEST_F(VantrelStandinState, FoldedJournalRestartsTheSame) {
  StandinFsOptions o = StateOptions();
  o.journal_fold_bytes = 1024;
  StartFs(o);
  // 60 rounds of create, open and update outgrow the 1024-byte limit many times over. Every third
  // file is deleted while its write open is still held, so the folds also have to carry removals
  // and opens: 20 files go and 40 stay, each with an open.
  for (int i = 0; i < 60; ++i) {
    const uint64_t f = a_->CreateAndQuery(kRoot + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i));
    ASSERT_NE(0u, f);
    ASSERT_EQ(0, a_->Open(f, v::MODE_RW));
    ASSERT_EQ(0, a_->Update(f, i, {Chunk(i, i, false)}));
    if (i % 3 == 0) {
      ASSERT_EQ(0, a_->DeleteFile(kRoot + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i)));
    }
  }
  EXPECT_TRUE(std::filesystem::exists(Journal::SnapshotPath(o.state_dir)));
  // Twice the fold limit, because the journal may pass the limit by the latest records before it
  // is folded.
  EXPECT_LE(std::filesystem::file_size(Journal::JournalPath(o.state_dir)), 2048u);
  const Batch before = fs_->StateSnapshot();
  Restart(o);
  EXPECT_TRUE(SameState(before, fs_->StateSnapshot()));
}

TEST_F(VantrelStandinState, KeptFileSystemsMustMatchTheOptions) {
  StandinFsOptions o = StateOptions();
  StartFs(o);
  ASSERT_EQ(0, a_->CreateFile(kRoot + "/f"));
  fs_->Stop();
  struct Case {
    FsSpec fs;
    const char* why;
  };
  // Each row keeps two of name, id and pool and changes the third. All are refused with the kept
  // entry in the message, written name:id:pool, since kept inode numbers carry the id and kept
  // chunks lie in the pool.
  const Case cases[] = {
      {{"standin_meta", 1, 2}, "does not match the kept standin_meta:1:1"},
      {{"other", 1, 1}, "does not match the kept standin_meta:1:1"},
      {{"standin_meta", 2, 1}, "does not match the kept standin_meta:1:1"},
  };
  for (const Case& c : cases) {
    StandinFsOptions bad = o;
    bad.file_systems = {c.fs};
    StandinFs refused(bad);
    const std::string why = refused.Start();
    EXPECT_NE(std::string::npos, why.find(c.why)) << why;
  }
  // A file system added later joins the kept ones, which are all served.
  StandinFsOptions more = o;
  more.file_systems = {{"fs2", 2, 2}};
  // The new options list just fs2, yet the kept file system is still served with its file, as the
  // lookups below show. Leaving a file system out of the options does not drop it.
  Restart(more);
  a_ = Reconnect(*a_);
  EXPECT_EQ(0, a_->QueryInodeNo(kRoot + "/f"));
  EXPECT_EQ(0, a_->GetFsInfo("fs2"));
}

// A deleted file whose chunks could not be freed yet is kept in the state
// directory: the next start frees them and only then drops the inode.
TEST_F(VantrelStandinState, ChunksNotFreedBeforeAStopAreFreedAfterTheStart) {
  FreedChunks store;
  store.fail_code = 12139;
  StandinFsOptions o = StateOptions();
  o.free_chunk = store.Freer();
  o.free_retry_ms = 20;
  StartFs(o);
  const uint64_t c1 = PoolChunk(1, 11), c2 = PoolChunk(1, 12), keep = PoolChunk(1, 13);
  const uint64_t f = FileWith(*a_, kRoot + "/db/000009.sst", {c1, c2});
  FileWith(*a_, kRoot + "/db/000010.sst", {keep});
  ASSERT_EQ(0, a_->DeleteFile(kRoot + "/db/000009.sst"));
  // The log line proves that a free was tried and refused before the snapshot is taken, so the
  // unlink record found there is a deletion that is really waiting, not one that has yet to start.
  ASSERT_TRUE(
      lines_->WaitFor("free inode=" + std::to_string(f) + " fs=1 chunk=" + std::to_string(c1) + " failed: 12139"));
  const Batch before = fs_->StateSnapshot();
  bool unlinked = false;
  for (const Delta& d : before.deltas()) unlinked |= d.has_unlink_inode() && d.unlink_inode().inode().i_no() == f;
  EXPECT_TRUE(unlinked);

  {
    std::lock_guard<std::mutex> l(store.mu);
    store.fail_code = 0;
  }
  FreedChunks after;
  o.free_chunk = after.Freer();
  Restart(o);
  ASSERT_TRUE(lines_->WaitFor("free inode=" + std::to_string(f) + " fs=1 chunks=2 kept=0"));
  EXPECT_EQ(1u, after.Count(c1));
  EXPECT_EQ(1u, after.Count(c2));
  EXPECT_EQ(0u, after.Count(keep));
  // Started once more to check that dropping the inode was itself written down. If it were not,
  // the file's inode would come back from the journal here.
  Restart(o);
  const Batch state = fs_->StateSnapshot();
  for (const Delta& d : state.deltas()) {
    EXPECT_FALSE(d.has_put_inode() && d.put_inode().inode().i_no() == f);
  }
}

}  // namespace
}  // namespace zelbo::tolm::tools::vantrel_standin
