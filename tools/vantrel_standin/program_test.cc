// The vantrel_standin program run as an operator runs it: its first line,
// faults on its standard input, SIGTERM, refused starts, the probe, and
// kill -9 amid a stream of changes on a state directory.
#include "tools/vantrel_standin/testing/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "chunk_server.pb.h"
#include "common/rpc/errno.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "tools/chunkstore_standin/pool_map.h"
#include "tools/chunkstore_standin/shard_core.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/vantrel_standin/journal.h"
#include "tools/vantrel_standin/testing/fs_client.h"

namespace zelbo::tolm::tools::vantrel_standin {
namespace {

namespace v = ::vantrel;
using test::Chunk;
using test::FsClient;
using test::Program;
using namespace std::chrono_literals;

const std::string kFs = "standin_meta";

class VantrelStandinProgram : public ::testing::Test {
 protected:
  void TearDown() override { zelbo::tolm::test::RemoveTempDir(dir_); }

  // Starts the program with `args` after its path; the address it listens
  // on, or "" when it did not come up.
  std::string Serve(Program* p, std::vector<std::string> args, const std::string& name = "standin") {
    args.insert(args.begin(), VANTREL_STANDIN_BIN);
    EXPECT_TRUE(p->Start(args, dir_, name));
    // Port 0 means it did not come up. The expectation here only records that, with both outputs;
    // the caller's ASSERT on the empty address is what ends the test.
    const int port = p->WaitForPort();
    EXPECT_NE(0, port) << p->Out() << p->Err();
    return port == 0 ? "" : "127.0.0.1:" + std::to_string(port);
  }

  std::string dir_ = zelbo::tolm::test::MakeTempDir("vantrel_standin_program");
};

// Commands are read by a thread of the program, apart from the calls of the clients. So after
// sending a command the test waits for its event line before it calls; otherwise the call could be
// answered before the fault is in place.
TEST_F(VantrelStandinProgram, FaultsOnStandardInputAndStopOnSigterm) {
  Program p;
  const std::string addr = Serve(&p, {"--listen=127.0.0.1:0"});
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(0u, p.Out().find("vantrel_standin: listen " + addr + "\n")) << "the listen line comes first";
  FsClient a(addr);
  ASSERT_EQ(0, a.ApplyId());
  ASSERT_EQ(0, a.FetchMap());
  const uint64_t f = a.CreateAndQuery(kFs + "/f");
  ASSERT_EQ(0, a.Open(f, v::MODE_RW));

  // A reshard: the old header gets 12613, the map the new versions.
  const uint64_t old_map = a.map_version;
  ASSERT_TRUE(p.Send("reshard " + kFs));
  ASSERT_TRUE(p.WaitForOut("vantrel_standin: reshard fs=" + kFs + " map_version=" + std::to_string(old_map + 1)));
  // The client still sends the shard versions of the map it fetched before the reshard. Fetching
  // the map again is the cure, and the same call then answers 0.
  EXPECT_EQ(12613, a.CreateDir(kFs + "/x"));
  const uint64_t old_name_shard = a.name_shard_version;
  const uint64_t old_inode_shard = a.inode_shard_version;
  ASSERT_EQ(0, a.FetchMap());
  EXPECT_EQ(old_map + 1, a.map_version);
  EXPECT_EQ(old_name_shard + 1, a.name_shard_version);
  EXPECT_EQ(old_inode_shard + 1, a.inode_shard_version);
  v::ClientHeartbeatResponse hb;
  // The heartbeat reply carries the current map version for file system 1, so a client can learn
  // of a reshard without running into 12613 first.
  ASSERT_EQ(0, a.Heartbeat(static_cast<uint32_t>(a.client_id), {1}, &hb));
  ASSERT_EQ(1, hb.fsversion_list_size());
  EXPECT_EQ(a.map_version, hb.fsversion_list(0).version());
  EXPECT_EQ(0, a.CreateDir(kFs + "/x"));

  // Two injected answers, then the real one.
  ASSERT_TRUE(p.Send("fail DealUpdateInodeRequest 12609 2"));
  ASSERT_TRUE(p.WaitForOut("vantrel_standin: fail DealUpdateInodeRequest 12609 2"));
  // The same update goes out three times: the count of 2 uses up the injected answers, and the
  // third call shows that the fault ends by itself.
  EXPECT_EQ(12609, a.Update(f, 1, {Chunk(1, 0, false)}));
  EXPECT_EQ(12609, a.Update(f, 1, {Chunk(1, 0, false)}));
  EXPECT_EQ(0, a.Update(f, 1, {Chunk(1, 0, false)}));

  // Silence: the metadata server's calls time out until it ends; the
  // master's heartbeats go on.
  FsClient quick(addr, 300);
  // quick borrows the id and map of a, so its calls are in order in every other way and the
  // silence is the only reason for them to time out.
  quick.TakeIdAndMap(a);
  ASSERT_TRUE(p.Send("silence on"));
  ASSERT_TRUE(p.WaitForOut("vantrel_standin: silence on"));
  // FsClient gives a transport failure as a negative number and a server's answer as zero or a
  // positive code. The kill test below relies on the same split to tell a lost call from a refused
  // one.
  EXPECT_EQ(-common::rpc::ERPCTIMEDOUT, quick.CreateDir(kFs + "/held1"));
  EXPECT_EQ(-common::rpc::ERPCTIMEDOUT, quick.QueryPath(kFs));
  EXPECT_EQ(0, a.Heartbeat(static_cast<uint32_t>(a.client_id), {1}));
  ASSERT_TRUE(p.Send("silence off"));
  ASSERT_TRUE(p.WaitForOut("vantrel_standin: silence off"));
  EXPECT_EQ(0, a.CreateDir(kFs + "/after"));
  bool exists = false;
  // The caller of held1 gave up long ago, yet the directory exists: a timeout does not say that a
  // change was not made.
  EXPECT_EQ(0, a.QueryPath(kFs + "/held1", &exists));
  EXPECT_TRUE(exists) << "held calls are answered when the silence ends";

  // A line that is no command is refused on stderr; the stand-in goes on.
  ASSERT_TRUE(p.Send("format everything"));
  // One thread takes the commands in order, so once the expire line is out, the bad line before it
  // has been dealt with and its message can be looked for without another wait.
  ASSERT_TRUE(p.Send("expire " + std::to_string(a.client_id)));
  ASSERT_TRUE(p.WaitForOut("vantrel_standin: expire client=" + std::to_string(a.client_id)));
  EXPECT_NE(std::string::npos, p.Err().find("vantrel_standin: command: 'format everything' is none of"));
  EXPECT_EQ(12664, a.CreateDir(kFs + "/y"));

  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait());
  EXPECT_NE(std::string::npos, p.Out().find("vantrel_standin: stop\n"));
}

// Writes `data` to every replica of a chunk of the store's replicated pool 1;
// the vdisks written.
std::vector<uint32_t> WriteReplicas(chunkstore::StandinChunkStore& store, uint64_t chunk, const std::string& data) {
  std::vector<uint32_t> vdisks;
  // This first lookup, with vdisk 0, is for the group; the loop then looks up each member to get
  // the position and generation its own request must carry.
  chunkstore::ShardPlace place;
  EXPECT_TRUE(chunkstore::FindShard(*store.maps(), chunk, 0, &place));
  // A failed EXPECT_TRUE does not leave the function, so the null group is handled here; the
  // caller notices the empty list.
  if (place.group == nullptr) return vdisks;
  for (const auto& shard : place.group->init_set()) {
    chunkstore::ShardPlace at;
    EXPECT_TRUE(chunkstore::FindShard(*store.maps(), chunk, shard.vdisk_id(), &at));
    ::store::ChunkIORequest req;
    req.set_chunk_id(chunk);
    req.set_type(::store::WRITE);
    req.set_disk_id(shard.vdisk_id());
    req.set_is_client(true);
    req.set_shard_ver(at.shard_gen);
    req.mutable_lc()->set_shard_idx(at.position);
    req.mutable_lc()->set_chunk_size(static_cast<uint32_t>(data.size()));
    req.set_data_length(static_cast<uint32_t>(data.size()));
    ::store::ChunkIOResponse resp;
    std::string reply;
    // The request goes straight into the store's core, with no connection in between.
    store.core().Serve(shard.vdisk_id(), req, data, &resp, &reply);
    EXPECT_EQ(0, resp.r());
    vdisks.push_back(shard.vdisk_id());
  }
  return vdisks;
}

// With a chunk store named, a deleted file's chunks are purged there through
// the store client once nobody holds the file; a live file's stay.
TEST_F(VantrelStandinProgram, DeletedFilesChunksArePurgedInTheChunkStore) {
  chunkstore::StandinOptions so;
  so.listen = "127.0.0.1:0";
  so.disk_bytes = uint64_t{64} << 20;
  so.log = [](std::string_view) {};
  chunkstore::StandinChunkStore store(so);
  ASSERT_EQ("", store.Start());
  const uint64_t gone = uint64_t{1} << 56 | 1, kept = uint64_t{1} << 56 | 2;
  const std::string data(64 << 10, 'x');
  const std::vector<uint32_t> gone_at = WriteReplicas(store, gone, data);
  const std::vector<uint32_t> kept_at = WriteReplicas(store, kept, data);
  // With an empty list the tombstone loop further down would pass without looking at a single
  // replica.
  ASSERT_EQ(3u, gone_at.size());

  Program p;
  const std::string addr = Serve(&p, {"--listen=127.0.0.1:0", "--chunkstore=" + store.master_address().as_str()});
  ASSERT_FALSE(addr.empty());
  FsClient a(addr);
  ASSERT_EQ(0, a.ApplyId());
  ASSERT_EQ(0, a.FetchMap());
  const uint64_t f = a.CreateAndQuery(kFs + "/db/000005.log");
  const uint64_t g = a.CreateAndQuery(kFs + "/db/000006.sst");
  // Both files get the same open, update and close, so deletion is the only difference between
  // them. The close matters: chunks are freed only once no client holds the file.
  for (auto [ino, chunk] : {std::pair{f, gone}, std::pair{g, kept}}) {
    ASSERT_EQ(0, a.Open(ino, v::MODE_RW));
    ASSERT_EQ(0, a.Update(ino, 1, {Chunk(chunk, static_cast<uint32_t>(data.size()), false)}));
    ASSERT_EQ(0, a.Close(ino, v::MODE_RW));
  }
  ASSERT_EQ(0, a.DeleteFile(kFs + "/db/000005.log"));
  // Chunks are freed on a thread of their own, so the delete may answer before they are gone. The
  // replicas can be looked at only after this line; it also says that the one chunk was freed and
  // none kept back.
  ASSERT_TRUE(p.WaitForOut("vantrel_standin: free inode=" + std::to_string(f) + " fs=1 chunks=1 kept=0"))
      << p.Out() << p.Err();
  for (uint32_t v : gone_at) {
    auto shard = store.core().Shard(v, gone);
    ASSERT_TRUE(shard.has_value());
    EXPECT_TRUE(shard->tombstone) << "vdisk " << v;
  }
  for (uint32_t v : kept_at) {
    auto shard = store.core().Shard(v, kept);
    ASSERT_TRUE(shard.has_value());
    EXPECT_FALSE(shard->tombstone) << "vdisk " << v;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(0, p.Wait());
}

TEST_F(VantrelStandinProgram, ProbePrintsTheLookupAndTheMap) {
  Program p;
  // A given --fs replaces the default instead of adding to it, so standin_meta does not exist in
  // this run; the failed lookup below depends on that.
  const std::string addr = Serve(&p, {"--listen=127.0.0.1:0", "--fs=fs1:3:7"});
  ASSERT_FALSE(addr.empty());
  p.CloseInput();  // an ended stdin (a background job) ends only the commands

  Program probe;
  ASSERT_TRUE(probe.Start({VANTREL_STANDIN_BIN, "--probe=" + addr, "--probe_fs=fs1"}, dir_, "probe"));
  EXPECT_EQ(0, probe.Wait()) << probe.Err();
  const std::string out = probe.Out();
  // The one pool given, 7, is reported both as data pool and as metadata pool.
  EXPECT_NE(std::string::npos, out.find("GetFSInfo: fs_name: \"fs1\" fs_id: 3 data_pool_id: 7 meta_pool_id: 7")) << out;
  EXPECT_NE(std::string::npos, out.find("GetFsMap: fsmap_info { fs_name: \"fs1\" fs_id: 3")) << out;
  // The map names the address the program listens on, with the port it was really given and not
  // the 0 it was started with.
  EXPECT_NE(std::string::npos, out.find("mds_addr_list { mds_id: 1 addr: \"" + addr + "\" }")) << out;

  Program missing;
  ASSERT_TRUE(missing.Start({VANTREL_STANDIN_BIN, "--probe=" + addr, "--probe_fs=standin_meta"}, dir_, "missing"));
  EXPECT_EQ(1, missing.Wait());
  EXPECT_NE(std::string::npos, missing.Out().find("GetFSInfo: r: 11002"));
  // The lookup failed, so there was no id to ask a map for, and the probe prints no line for that
  // call.
  EXPECT_EQ(std::string::npos, missing.Out().find("GetFsMap"));
  EXPECT_NE(std::string::npos, missing.Err().find("r=11002 info is not exist"));

  p.Signal(SIGINT);
  EXPECT_EQ(0, p.Wait());
  Program gone;
  // Nobody listens on the address any more, so this covers a call that gets no answer at all, not
  // one answered with an error code.
  ASSERT_TRUE(gone.Start({VANTREL_STANDIN_BIN, "--probe=" + addr, "--probe_timeout_ms=1000"}, dir_, "gone"));
  EXPECT_EQ(1, gone.Wait());
}

TEST_F(VantrelStandinProgram, RefusedStartsNameTheReason) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* why;
  };
  // Status 2 stands for options that are refused before anything is served; a start that fails
  // later, such as the locked state directory below, ends with 1.
  const Case cases[] = {
      {{"--listen=0.0.0.0:0"}, 2, "name the interface"},
      {{"--listen=192.0.2.1:0"}, 2, "--allow_remote"},
      {{"--fs=a/b:1:1"}, 2, "plain path element"},
      {{"--fs=fs1:0:1"}, 2, "1-65535"},
      {{"--fs=fs1:1:1", "--fs=fs2:1:2"}, 2, "id 1 given twice"},
      {{"--lease_s=0"}, 2, "lease_s"},
      {{"--tls_cert=c.pem"}, 2, "all of"},
      {{"--no_such_flag"}, 2, "unrecognised option"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {VANTREL_STANDIN_BIN};
    // The case's own option should be the only thing wrong, so the others get a loopback address
    // and a free port. Cases that test --listen bring their own.
    if (c.args[0].rfind("--listen=", 0) != 0) args.push_back("--listen=127.0.0.1:0");
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p;
    ASSERT_TRUE(p.Start(args, dir_, "refused" + std::to_string(n++)));
    EXPECT_EQ(c.status, p.Wait()) << c.args[0];
    EXPECT_NE(std::string::npos, p.Err().find(c.why)) << c.args[0] << ": " << p.Err();
    EXPECT_EQ(std::string::npos, p.Out().find("listen")) << c.args[0];
  }
  // One state directory serves one stand-in.
  Program first;
  // `first` has to stay in scope to the end of the test: its process holds the lock that turns the
  // second one away.
  ASSERT_FALSE(Serve(&first, {"--listen=127.0.0.1:0", "--state_dir=" + dir_ + "/state"}).empty());
  Program second;
  ASSERT_TRUE(
      second.Start({VANTREL_STANDIN_BIN, "--listen=127.0.0.1:0", "--state_dir=" + dir_ + "/state"}, dir_, "second"));
  EXPECT_EQ(1, second.Wait());
  EXPECT_NE(std::string::npos, second.Err().find("in use by another stand-in")) << second.Err();
}

// --- kill -9 amid changes. ---

// What a client can see of one file.
struct FileView {
  uint64_t i_no = 0;              // 0: not known yet
  std::optional<uint64_t> mtime;  // unset until the script sets it
  // Chunk id, length and whether it is sealed, in file order; Differ compares the order too.
  std::vector<std::tuple<uint64_t, uint32_t, bool>> chunks;
  bool rw = false;  // open for writing
};

// Keys are full paths that begin with kFs. The same type holds the script's model and what is read
// back from the server, so that Differ can set one against the other.
struct Tree {
  std::set<std::string> dirs;  // below the root
  std::map<std::string, FileView> files;
};

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

void AddParents(Tree* t, const std::string& path) {
  // Goes up from the parent to the root: kFs/w0/s0/a/f adds w0/s0/a, w0/s0 and w0. The path must
  // lie below kFs, since reaching it is what ends the loop.
  for (std::string p = Parent(path); p != kFs; p = Parent(p)) t->dirs.insert(p);
}

// "" when `server` is what `model` says; unknown inode numbers and times
// of the model match anything.
std::string Differ(const Tree& model, const Tree& server) {
  if (model.dirs != server.dirs) return "directories differ";
  // With equal counts, finding each of the model's files on the server is enough to show that the
  // server has no extra ones.
  if (model.files.size() != server.files.size()) return "file counts differ";
  for (const auto& [path, m] : model.files) {
    auto it = server.files.find(path);
    if (it == server.files.end()) return "no file " + path;
    const FileView& s = it->second;
    if ((m.i_no != 0 && m.i_no != s.i_no) || (m.mtime && m.mtime != s.mtime) || m.chunks != s.chunks || m.rw != s.rw) {
      return "file " + path + " differs";
    }
  }
  return "";
}

// Reads everything below the root: a listing walk, each file's inode, and
// whether someone holds it open for writing (b tries, and gives it back).
Tree ReadTree(FsClient& a, FsClient& b) {
  Tree t;
  std::vector<std::string> todo = {kFs};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    std::vector<v::MetaInfo> entries;
    EXPECT_EQ(0, a.List(dir, "", 4096, &entries)) << dir;
    for (const auto& e : entries) {
      if (e.type() == v::DIR) {
        t.dirs.insert(e.path());
        todo.push_back(e.path());
        continue;
      }
      FileView f;
      EXPECT_EQ(0, a.QueryInodeNo(e.path(), &f.i_no)) << e.path();
      v::MetaInodeInfo inode;
      // MODE_QUERY only reads the inode here and is not closed again, unlike the write open below.
      EXPECT_EQ(0, a.Open(f.i_no, v::MODE_QUERY, &inode)) << e.path();
      f.mtime = inode.modify_time();
      for (const auto& c : inode.data_map()) f.chunks.emplace_back(c.chunk_id(), c.chunk_len(), c.is_seal());
      // 12628 is the answer while another client has the file open for writing, so b must be a
      // different client from the one whose holds are tested. A hold that b kept would get in the
      // way of the script's later opens.
      const int r = b.Open(f.i_no, v::MODE_RW);
      EXPECT_TRUE(r == 0 || r == 12628) << r;
      f.rw = r == 12628;
      if (r == 0) {
        EXPECT_EQ(0, b.Close(f.i_no, v::MODE_RW));
      }
      t.files[e.path()] = f;
    }
  }
  return t;
}

// One step of the script: what it changes in the model and the call that
// does it. Steps repeat in cycles of nine over four work directories.
struct Step {
  std::string what;
  // `apply` works on a copy of the model, while `send` gets the model as it was before the step,
  // since that is where it finds the inode number for its call. `send` returns 0 when the change
  // was acknowledged.
  std::function<void(Tree*)> apply;
  std::function<int(FsClient&, const Tree&)> send;
};

Step ScriptStep(uint64_t n) {
  // The step depends on n alone, so a step that a kill undid can be built again exactly. For n =
  // 31, c is 3 and the remainder 4: directory w3/s3 is renamed to w3/m3.
  const uint64_t c = n / 9;
  const std::string w = kFs + "/w" + std::to_string(c % 4);
  const std::string s = w + "/s" + std::to_string(c);
  const std::string m = w + "/m" + std::to_string(c);
  const std::string cur = w + "/cur";
  auto ino = [](const Tree& t, const std::string& path) {
    auto it = t.files.find(path);
    return it == t.files.end() ? uint64_t{0} : it->second.i_no;
  };
  // Stands in for a step that a cycle leaves out: it counts as acknowledged without any call.
  auto nothing = [](FsClient&, const Tree&) { return 0; };
  switch (n % 9) {
    case 0:
      return {"create " + s + "/a/f",
              [=](Tree* t) {
                AddParents(t, s + "/a/f");
                t->files[s + "/a/f"] = FileView{};
              },
              [=](FsClient& a, const Tree&) { return a.CreateFile(s + "/a/f"); }};
    case 1:
      return {"open " + s + "/a/f", [=](Tree* t) { t->files[s + "/a/f"].rw = true; },
              [=](FsClient& a, const Tree& t) { return a.Open(ino(t, s + "/a/f"), v::MODE_RW); }};
    case 2: {
      std::vector<std::tuple<uint64_t, uint32_t, bool>> chunks;
      // A cycle has c % 4 + 1 chunks, of which only the last is unsealed. For c = 2 they are 20,
      // 21 and 22, with lengths 0, 100 and 200.
      for (uint64_t j = 0; j <= c % 4; ++j) chunks.emplace_back(c * 10 + j, static_cast<uint32_t>(j * 100), j < c % 4);
      return {"update " + s + "/a/f",
              [=](Tree* t) {
                FileView& f = t->files[s + "/a/f"];
                f.mtime = 1000 + c;
                f.chunks = chunks;
              },
              [=](FsClient& a, const Tree& t) {
                std::vector<v::MetaChunkInfo> list;
                for (const auto& [id, len, sealed] : chunks) list.push_back(Chunk(id, len, sealed));
                return a.Update(ino(t, s + "/a/f"), 1000 + c, list);
              }};
    }
    case 3:
      return {"create " + s + "/a/g", [=](Tree* t) { t->files[s + "/a/g"] = FileView{}; },
              [=](FsClient& a, const Tree&) { return a.CreateFile(s + "/a/g"); }};
    case 4:
      return {"rename dir " + s,
              [=](Tree* t) {
                Tree out;
                auto move = [&](const std::string& p) {
                  // The slash in the prefix keeps a directory whose name merely begins like s,
                  // such as s13 beside s1, from moving along. The file in it is still open for
                  // writing here, and its hold and inode number move with it.
                  return p == s || p.rfind(s + "/", 0) == 0 ? m + p.substr(s.size()) : p;
                };
                for (const auto& d : t->dirs) out.dirs.insert(move(d));
                for (const auto& [p, f] : t->files) out.files[move(p)] = f;
                *t = std::move(out);
              },
              [=](FsClient& a, const Tree&) { return a.RenameDir(s, m); }};
    case 5:
      return {"rename " + m + "/a/f onto " + cur,
              [=](Tree* t) {
                // From the fifth cycle on this replaces the cur of four cycles before. In w0 and
                // w2 that one is still open for writing, as only odd cycles close theirs.
                t->files[cur] = t->files[m + "/a/f"];
                t->files.erase(m + "/a/f");
              },
              [=](FsClient& a, const Tree&) { return a.RenameFile(m + "/a/f", cur); }};
    case 6:
      if (c % 4 != 3) return {"nothing", [](Tree*) {}, nothing};
      return {"delete " + m + "/a/g", [=](Tree* t) { t->files.erase(m + "/a/g"); },
              [=](FsClient& a, const Tree&) { return a.DeleteFile(m + "/a/g"); }};
    case 7:
      // Runs only in the cycles that also deleted g. With f renamed away in step 5, directory a is
      // empty by now.
      if (c % 4 != 3) return {"nothing", [](Tree*) {}, nothing};
      return {"delete dir " + m + "/a", [=](Tree* t) { t->dirs.erase(m + "/a"); },
              [=](FsClient& a, const Tree&) { return a.DeleteDir(m + "/a"); }};
    default:
      // Even cycles leave cur open on purpose of the model: its rw stays true, and the next start
      // must still report the hold.
      if (c % 2 != 1) return {"nothing", [](Tree*) {}, nothing};
      return {"close " + cur, [=](Tree* t) { t->files[cur].rw = false; },
              [=](FsClient& a, const Tree& t) { return a.Close(ino(t, cur), v::MODE_RW); }};
  }
}

// Each round starts the program on the same state directory, compares the tree it serves with the
// model, then runs the script until the kill. What was acknowledged must be there; the one step
// without an answer may be there whole or not at all.
TEST_F(VantrelStandinProgram, KillNineKeepsEveryAcknowledgedChangeAndNoneInPart) {
  const std::string state = dir_ + "/state";
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Tree model;
  std::optional<Tree> in_flight;  // the model had the step in flight been applied
  uint64_t step = 0;
  uint64_t acked = 0;
  uint64_t a_id = 0;
  uint64_t b_id = 0;
  constexpr int kRounds = 6;
  // Rounds 0 to 5 end in a kill; the extra one only checks what the last kill left and stops the
  // program in the normal way.
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " at step " + std::to_string(step));
    Program p;
    // A small fold size: some kills land amid folds. The clients send no
    // heartbeats: with holds broken after 3 s of silence, a round that took
    // longer (a loaded host) let b's write open expire a, whose next call
    // then answered 12664.
    const std::string addr =
        Serve(&p, {"--listen=127.0.0.1:0", "--state_dir=" + state, "--journal_fold_bytes=4096", "--break_silent_ms=0"},
              "round" + std::to_string(round));
    ASSERT_FALSE(addr.empty());
    FsClient a(addr);
    FsClient b(addr);
    if (round == 0) {
      ASSERT_EQ(0, a.ApplyId("a"));
      ASSERT_EQ(0, b.ApplyId("b"));
      a_id = a.client_id;
      b_id = b.client_id;
    } else {
      // The ids issued before are accepted at once, without a heartbeat.
      a.client_id = a_id;
      b.client_id = b_id;
    }
    ASSERT_EQ(0, a.FetchMap());
    ASSERT_EQ(0, b.FetchMap());
    bool exists = false;
    ASSERT_EQ(0, a.QueryPath(kFs, &exists)) << "the issued id is known";

    const Tree server = ReadTree(a, b);
    if (const std::string diff = Differ(model, server); diff.empty()) {
      // The step in flight did not land (or changed nothing): it runs again.
    } else {
      // Only a step that was under way at the kill can explain a difference. In round 0 there is
      // none, so a new state directory has to match the empty model.
      ASSERT_TRUE(in_flight) << diff;
      const std::string diff2 = Differ(*in_flight, server);
      ASSERT_EQ("", diff2) << "acknowledged: " << diff << "; with the step in flight: " << diff2;
      // The step landed although its answer was lost. The model takes it over and the script moves
      // past it, because it cannot be repeated: the source of a rename, for one, is already gone.
      model = *in_flight;
      ++step;
    }
    // Inode numbers the model did not learn come from the server.
    for (auto& [path, f] : model.files) f.i_no = server.files.at(path).i_no;
    in_flight.reset();
    if (round == kRounds) {
      p.Signal(SIGTERM);
      EXPECT_EQ(0, p.Wait());
      break;
    }

    // The kill comes at a random moment once a few changes went through.
    std::atomic<bool> killed{false};
    std::atomic<uint64_t> round_acked{0};
    // The delay is drawn while the lambda is being made, on the test's own thread, so the random
    // generator is not shared with the killer.
    std::thread killer([&, delay = std::uniform_int_distribution<int>(0, 150)(rng)] {
      while (round_acked.load() < 5 && !killed.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      // Set before the signal: a call that fails because of the kill must find the flag true, or
      // the assertion in the loop below would blame the program.
      killed = true;
      p.Signal(SIGKILL);
    });
    // A failed ASSERT returns from the test at once, and destroying a thread that is still
    // joinable ends the whole process. Setting the flag also lets a killer go that still waits for
    // its five changes. After the regular join this does nothing.
    struct Joiner {
      std::thread& t;
      std::atomic<bool>& stop;
      ~Joiner() {
        stop = true;
        if (t.joinable()) t.join();
      }
    } joiner{killer, killed};
    for (;;) {
      const Step s = ScriptStep(step);
      Tree next = model;
      s.apply(&next);
      const int r = s.send(a, model);
      // No answer came, which is allowed only after the kill. Whether the change was made is
      // unknown, so the predicted tree is kept for the next round and `step` stays where it is.
      if (r < 0) {
        ASSERT_TRUE(killed.load()) << s.what << ": " << r;
        in_flight = std::move(next);
        break;
      }
      // An answer other than 0 is a failure even near a kill: against the right state, no step of
      // the script should be refused.
      ASSERT_EQ(0, r) << s.what;
      model = std::move(next);
      ++step;
      ++acked;
      ++round_acked;
      // `step` has already moved on, so remainder 1 means that the create of f has just run. The
      // open and the update need its inode number, while g is reached by path alone. If the kill
      // makes this query fail, the next round takes the number from the server.
      if (step % 9 == 1) {
        // The file just created: its number, when the stand-in still answers.
        const std::string path =
            kFs + "/w" + std::to_string(((step - 1) / 9) % 4) + "/s" + std::to_string((step - 1) / 9) + "/a/f";
        uint64_t i_no = 0;
        if (a.QueryInodeNo(path, &i_no) == 0) model.files[path].i_no = i_no;
      }
    }
    killer.join();
    // 137, the shell's way of reporting a death by signal 9; a program that had ended by itself
    // before the kill would show another status.
    EXPECT_EQ(128 + SIGKILL, p.Wait());
  }
  // Six killed rounds with at least five acknowledged steps each make 30, counting those that do
  // nothing.
  EXPECT_GE(acked, 30u) << "too few changes ran to show anything";
}

}  // namespace
}  // namespace zelbo::tolm::tools::vantrel_standin
