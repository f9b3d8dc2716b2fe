/*
 * Drives Vantrel over a scripted client that logs its calls as text, so a test can compare both
 * the result and what reached the client, in order. A test scripts answers by op name, calls the
 * wrapper, then drains the log and looks at the table of open descriptors. Between them the tests
 * cover closing before delete, rename and unmount, 32-bit limits, and which calls end the process
 * when the client is dead. The last test works on process-wide state, the registered facade and
 * the backend pool, so it resets both before and after itself.
 */
#include "kv/tolmdb/fs/vantrel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/configs.h"

namespace zelbo::tolm::kv::db {
namespace {

// The answer that splits the wrapper's calls in two: some hand it back to the caller, others end
// the process with SIGKILL. Each group has its own test below.
constexpr int kDead = -12537;
// 4294967296, the first value that no longer fits in 32 bits; k4G - 1 is the largest that does.
constexpr uint64_t k4G = 1ull << 32;

// Records every call as "Op(args)" and answers each op with the next
// scripted value, else a natural success (0; OpenFile: the next descriptor
// from 3; reads and appends: the length).
class ScriptedClient final : public VantrelClientOps {
 public:
  std::vector<std::string> calls;
  // Keyed by the bare op name, such as "CloseFile". Values are used up front to back, one per
  // call, and a drained queue falls back to the natural answer. A key that matches no op is
  // silently ignored.
  std::map<std::string, std::deque<int64_t>> answers;
  int next_fd = 3;
  FileStat stat_to_give{77, 0};

  int Init(const StopHook& /*stopping*/) override { return Int("Init()", 0); }
  void UnInit() override { calls.push_back("UnInit()"); }
  int GetLeaseTime() override { return Int("GetLeaseTime()", 12534); }
  // Unscripted, creating and deleting a file system answer -12534 rather than 0, so a test that
  // wants success here has to script it.
  int CreateFS(uint32_t pool, const std::string& n) override { return Int(Fmt("CreateFS", pool, n), -12534); }
  int DeleteFS(uint32_t pool, const std::string& n) override { return Int(Fmt("DeleteFS", pool, n), -12534); }
  int MountFS(uint32_t pool, const std::string& n) override { return Int(Fmt("MountFS", pool, n), 1); }
  int UnMountFS(int fs) override { return Int(Fmt("UnMountFS", fs), 0); }
  int CreateDirectory(int fs, const std::string& p) override { return Int(Fmt("CreateDirectory", fs, p), 0); }
  int DeleteDirectory(int fs, const std::string& p) override { return Int(Fmt("DeleteDirectory", fs, p), 0); }
  int CreateFile(int fs, const std::string& p) override { return Int(Fmt("CreateFile", fs, p), 0); }
  int DeleteFile(int fs, const std::string& p) override { return Int(Fmt("DeleteFile", fs, p), 0); }
  int ListDirectory(int fs, const std::string& d, std::vector<std::string>*) override {
    return Int(Fmt("ListDirectory", fs, d), 0);
  }
  int RenameFile(int fs, const std::string& a, const std::string& b) override {
    return Int(Fmt("RenameFile", fs, a + "," + b), 0);
  }
  int RenameDirectory(int fs, const std::string& a, const std::string& b) override {
    return Int(Fmt("RenameDirectory", fs, a + "," + b), 0);
  }
  int IsExist(int fs, const std::string& p) override { return Int(Fmt("IsExist", fs, p), 0); }
  int OpenFile(int fs, const std::string& p, uint32_t mode) override {
    // next_fd advances even when a scripted answer replaces it, because the argument is evaluated
    // before the lookup. After one scripted open on a new client, the next unscripted one returns
    // 4, not 3.
    return Int(Fmt("OpenFile", fs, p + "," + std::to_string(mode)), next_fd++);
  }
  int CloseFile(int fd) override { return Int(Fmt("CloseFile", fd), 0); }
  int GetFileStat(int fs, const std::string& p, FileStat* stat) override {
    *stat = stat_to_give;  // the client writes its record even when it fails
    return Int(Fmt("GetFileStat", fs, p), 0);
  }
  int64_t Pread(int fd, uint64_t off, uint64_t len, void*) override {
    // The buffer is never written; only the returned count imitates a read, so tests cannot check
    // contents through this client.
    return Answer(Fmt("Pread", fd, std::to_string(off) + "," + std::to_string(len)), static_cast<int64_t>(len));
  }
  int64_t Read(int fd, uint64_t len, void*) override {
    return Answer(Fmt("Read", fd, std::to_string(len)), static_cast<int64_t>(len));
  }
  int64_t Append(int fd, const void*, uint64_t len) override {
    return Answer(Fmt("Append", fd, std::to_string(len)), static_cast<int64_t>(len));
  }
  int Seek(int fd, uint64_t off) override { return Int(Fmt("Seek", fd, std::to_string(off)), 0); }
  int64_t Tell(int fd) override { return Answer(Fmt("Tell", fd), 0); }

 private:
  // Builds the text the tests compare against: op "Pread", a = 3 and rest "0,4" give
  // "Pread(3,0,4)". An empty rest also drops its comma, so an empty path looks the same as no
  // path.
  template <typename A>
  static std::string Fmt(const char* op, A a, const std::string& rest = "") {
    return std::string(op) + "(" + std::to_string(a) + (rest.empty() ? "" : "," + rest) + ")";
  }
  // Logs the call before looking for a scripted answer, so calls scripted to fail appear in the
  // log as well.
  int64_t Answer(std::string call, int64_t natural) {
    // Has to be cut out before the next line moves the string away.
    const std::string op = call.substr(0, call.find('('));
    calls.push_back(std::move(call));
    auto it = answers.find(op);
    if (it == answers.end() || it->second.empty()) return natural;
    const int64_t v = it->second.front();
    it->second.pop_front();
    return v;
  }
  // Narrows to int, so answers scripted for ops that go through here must fit in an int. Pread,
  // Read, Append and Tell use Answer directly and keep all 64 bits.
  int Int(std::string call, int natural) { return static_cast<int>(Answer(std::move(call), natural)); }
};

class VantrelFs : public ::testing::Test {
 protected:
  VantrelFs() {
    auto c = std::make_unique<ScriptedClient>();
    // Taken before the move, after which c is empty. The pointer is valid only as long as fs
    // lives.
    client = c.get();
    fs = std::make_unique<Vantrel>(std::move(c));
  }
  // Empties the log as it returns it, so the next check sees only calls made since this one.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> out;
    out.swap(client->calls);
    return out;
  }
  // Relies on GetAllFileIds returning false when nothing is recorded. A true result does not mean
  // that file system 1 has a descriptor: the unmount test gets true and an empty set for file
  // system 9.
  bool TableEmpty() {
    absl::flat_hash_set<int> ids;
    return !fs->open_files().GetAllFileIds(1, &ids);
  }

  ScriptedClient* client;  // owned by fs
  std::unique_ptr<Vantrel> fs;
};

using Calls = std::vector<std::string>;

TEST_F(VantrelFs, ClosingAnUnrecordedOrClosedDescriptorNeverReachesTheClient) {
  EXPECT_EQ(0, fs->CloseFile(9));
  EXPECT_EQ(Calls{}, TakeCalls());

  ASSERT_EQ(3, fs->OpenFile(1, "a", kFileAuthRead));
  // Two failures are queued but only one may be used. If the second close reached the client it
  // would return -5 instead of 0.
  client->answers["CloseFile"] = {-5, -5};
  EXPECT_EQ(-5, fs->CloseFile(3));  // a failed close forgets the descriptor too
  EXPECT_EQ(0, fs->CloseFile(3));
  EXPECT_EQ((Calls{"OpenFile(1,a,0)", "CloseFile(3)"}), TakeCalls());
  EXPECT_TRUE(TableEmpty());
}

TEST_F(VantrelFs, DeleteAndRenameCloseWhatIsOpenOnThePathFirst) {
  ASSERT_EQ(3, fs->OpenFile(1, "LOG", kFileAuthReadWrite));
  ASSERT_EQ(4, fs->OpenFile(1, "LOG", kFileAuthRead));
  ASSERT_EQ(5, fs->OpenFile(2, "LOG", kFileAuthRead));  // same path, other fs
  TakeCalls();
  // A failed close does not stop the delete.
  client->answers["CloseFile"] = {-5};
  EXPECT_EQ(0, fs->DeleteFile(1, "LOG"));
  Calls calls = TakeCalls();
  ASSERT_EQ(3u, calls.size());
  // The two closes may come in either order, so only they are sorted; the delete must still be
  // last. Had it run between them, a CloseFile would be left in the third place and the comparison
  // would fail.
  std::sort(calls.begin(), calls.begin() + 2);
  EXPECT_EQ((Calls{"CloseFile(3)", "CloseFile(4)", "DeleteFile(1,LOG)"}), calls);
  EXPECT_TRUE(fs->open_files().FileIdsOf(1, "LOG").empty());
  // Descriptors 3 and 4 were dropped although one of their closes returned -5, so closing 3 again
  // answers 0 and logs nothing.
  EXPECT_EQ(0, fs->CloseFile(3));
  EXPECT_EQ(Calls{}, TakeCalls());

  // Nothing open on the source: only the rename.
  EXPECT_EQ(0, fs->RenameFile(1, "CURRENT.tmp", "CURRENT"));
  EXPECT_EQ((Calls{"RenameFile(1,CURRENT.tmp,CURRENT)"}), TakeCalls());
  // Open on the source: closed, then renamed. A directory rename closes
  // nothing below it.
  ASSERT_EQ(6, fs->OpenFile(1, "d/x", kFileAuthRead));
  EXPECT_EQ(0, fs->RenameDirectory(1, "d", "e"));
  EXPECT_EQ(0, fs->RenameFile(1, "d/x", "y"));
  EXPECT_EQ((Calls{"OpenFile(1,d/x,0)", "RenameDirectory(1,d,e)", "CloseFile(6)", "RenameFile(1,d/x,y)"}), TakeCalls());
  // Descriptor 5 has outlived the delete and the renames on file system 1, which shows that the
  // table matches on file system as well as path.
  EXPECT_EQ((absl::flat_hash_set<int>{5}), fs->open_files().FileIdsOf(2, "LOG"));
}

TEST_F(VantrelFs, UnmountClosesEveryDescriptorOfTheFileSystemFirst) {
  EXPECT_EQ(0, fs->UnMountFS(1));
  EXPECT_EQ((Calls{"UnMountFS(1)"}), TakeCalls());

  ASSERT_EQ(3, fs->OpenFile(1, "a", kFileAuthRead));
  ASSERT_EQ(4, fs->OpenFile(1, "b", kFileAuthRead));
  ASSERT_EQ(5, fs->OpenFile(2, "a", kFileAuthRead));
  TakeCalls();
  // Only other file systems' descriptors: the set stays empty.
  absl::flat_hash_set<int> ids;
  EXPECT_TRUE(fs->open_files().GetAllFileIds(9, &ids));
  EXPECT_TRUE(ids.empty());

  client->answers["UnMountFS"] = {-11002};
  // The unmount's own code is returned, and by then the closes have already been made; a failed
  // unmount does not hold them back.
  EXPECT_EQ(-11002, fs->UnMountFS(1));
  Calls calls = TakeCalls();
  ASSERT_EQ(3u, calls.size());
  std::sort(calls.begin(), calls.begin() + 2);
  EXPECT_EQ((Calls{"CloseFile(3)", "CloseFile(4)", "UnMountFS(1)"}), calls);
  EXPECT_EQ((absl::flat_hash_set<int>{5}), fs->open_files().FileIdsOf(2, "a"));
}

TEST_F(VantrelFs, OpenModesMapAndOnlyDescriptorsAreRecorded) {
  struct Case {
    int auth;
    int client_answer;
    const char* call;
    bool recorded;
  };
  // Modes 0, 1 and 2 go down unchanged, while 3 goes down as 1. The rows answering -11002, -12505
  // and 0 show that the caller gets the client's value back but that neither a negative code nor 0
  // is recorded as a descriptor.
  const std::vector<Case> cases = {
      {0, 3, "OpenFile(1,f,0)", true},  {1, 4, "OpenFile(1,f,1)", true},       {2, 5, "OpenFile(1,f,2)", true},
      {3, 6, "OpenFile(1,f,1)", true},  {1, -11002, "OpenFile(1,f,1)", false}, {1, -12505, "OpenFile(1,f,1)", false},
      {1, 0, "OpenFile(1,f,1)", false},
  };
  for (const Case& c : cases) {
    client->answers["OpenFile"] = {c.client_answer};
    EXPECT_EQ(c.client_answer, fs->OpenFile(1, "f", static_cast<FileAuth>(c.auth))) << c.auth;
    EXPECT_EQ(Calls{c.call}, TakeCalls()) << c.auth;
    // Files opened by earlier rows stay recorded, so the check looks for this row's own answer
    // instead of comparing the whole set.
    EXPECT_EQ(c.recorded, fs->open_files().FileIdsOf(1, "f").contains(c.client_answer)) << c.client_answer;
  }
}

TEST_F(VantrelFs, FileStatIsCopiedOnlyOnSuccessWithoutAModificationTime) {
  // Starts non-zero so that both outcomes show. After the failed call the fields must be 0,
  // neither the old 123 and 456 nor the 88 that the client wrote.
  FileStat stat{123, 456};
  client->stat_to_give = {88, 0};
  client->answers["GetFileStat"] = {-11002};
  EXPECT_EQ(-11002, fs->GetFileStat(1, "missing", &stat));
  EXPECT_EQ(0u, stat.file_len);
  EXPECT_EQ(0u, stat.last_modify);

  stat = {123, 456};
  EXPECT_EQ(0, fs->GetFileStat(1, "there", &stat));
  EXPECT_EQ(88u, stat.file_len);
  EXPECT_EQ(0u, stat.last_modify);
}

TEST_F(VantrelFs, OffsetsAndLengthsBeyondThirtyTwoBitsAreRefusedBeforeTheClient) {
  char buf[4];
  struct Case {
    const char* what;
    std::function<int64_t()> call;
  };
  // In the "pread end" row both arguments fit in 32 bits but their sum does not: 4294967294 + 4 =
  // 4294967298. The k4G lengths far exceed buf, which does not matter because the calls are
  // refused before any bytes move.
  const std::vector<Case> refused = {
      {"pread offset", [&] { return fs->Pread(3, k4G, buf, 1); }},
      {"pread length", [&] { return fs->Pread(3, 0, buf, k4G); }},
      {"pread end", [&] { return fs->Pread(3, k4G - 2, buf, 4); }},
      {"seek", [&] { return static_cast<int64_t>(fs->Seek(3, k4G)); }},
      {"read", [&] { return fs->Read(3, buf, k4G); }},
      {"append", [&] { return fs->Append(3, buf, k4G); }},
  };
  // Even a dead client is not asked: the refusal does not stop the process.
  client->answers["Pread"] = {kDead};
  for (const Case& c : refused) {
    EXPECT_EQ(-22, c.call()) << c.what;
    EXPECT_EQ(Calls{}, TakeCalls()) << c.what;
  }
  // The dead answer was never used up, so it is still queued; without this the Pread below would
  // receive it and end the process.
  client->answers.clear();
  // The last addressable byte still goes through.
  EXPECT_EQ(1, fs->Pread(3, k4G - 2, buf, 1));
  EXPECT_EQ(0, fs->Seek(3, k4G - 1));
  EXPECT_EQ((Calls{"Pread(3,4294967294,1)", "Seek(3,4294967295)"}), TakeCalls());
  // Tell hands the facade's 64-bit value on unchanged.
  client->answers["Tell"] = {3000000000ll};
  // 3000000000 is above the int maximum of 2147483647, so narrowing anywhere on the way would
  // change the result.
  EXPECT_EQ(3000000000ll, fs->Tell(3));
}

TEST_F(VantrelFs, UnguardedCallsReturnADeadClientsCode) {
  struct Case {
    const char* op;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"Init", [&] { return fs->Initialize({}); }},
      {"GetLeaseTime", [&] { return fs->GetLeaseTime(); }},
      {"CreateFS", [&] { return fs->CreateFS(1, "x"); }},
      {"DeleteFS", [&] { return fs->DeleteFS(1, "x"); }},
      {"CreateDirectory", [&] { return fs->CreateDirectory(1, "d"); }},
      {"DeleteDirectory", [&] { return fs->DeleteDirectory(1, "d"); }},
  };
  for (const Case& c : cases) {
    client->answers[c.op] = {kDead};
    EXPECT_EQ(kDead, c.call()) << c.op;
  }
  // The loop used up the scripted answer, so the natural one is back: one dead answer does not
  // make the wrapper refuse later calls.
  EXPECT_EQ(12534, fs->GetLeaseTime());
  EXPECT_EQ(0, fs->Sync(3));
}

TEST_F(VantrelFs, DeadClientKillsProcess) {
  // In this style the child process runs the test again from its start up to the statement under
  // test, instead of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buf[4];
  FileStat stat;
  std::vector<std::string> names;
  struct Case {
    const char* op;
    std::function<void()> call;
  };
  // The CloseFile row opens a file first, because closing an unrecorded descriptor returns 0
  // without asking the client and the process would survive.
  const std::vector<Case> guarded = {
      {"MountFS", [&] { fs->MountFS(1, "qn"); }},
      {"UnMountFS", [&] { fs->UnMountFS(1); }},
      {"CreateFile", [&] { fs->CreateFile(1, "f"); }},
      {"DeleteFile", [&] { fs->DeleteFile(1, "f"); }},
      {"ListDirectory", [&] { fs->ListDirectory(1, "d", &names); }},
      {"RenameFile", [&] { fs->RenameFile(1, "a", "b"); }},
      {"RenameDirectory", [&] { fs->RenameDirectory(1, "a", "b"); }},
      {"IsExist", [&] { fs->IsExist(1, "f"); }},
      {"OpenFile", [&] { fs->OpenFile(1, "f", kFileAuthRead); }},
      {"CloseFile", [&] { fs->CloseFile(fs->OpenFile(1, "g", kFileAuthRead)); }},
      {"GetFileStat", [&] { fs->GetFileStat(1, "f", &stat); }},
      {"Pread", [&] { fs->Pread(3, 0, buf, 4); }},
      {"Seek", [&] { fs->Seek(3, 0); }},
      {"Tell", [&] { fs->Tell(3); }},
      {"Read", [&] { fs->Read(3, buf, 4); }},
      {"Append", [&] { fs->Append(3, buf, 4); }},
  };
  for (const Case& c : guarded) {
    // The guarded call runs in the child, so the parent's queue keeps the previous row's answer.
    // Left in place, OpenFile's dead answer would kill the CloseFile row while it opens its file,
    // and the row would pass without testing the close.
    client->answers.clear();
    client->answers[c.op] = {kDead};
    // stdout (the failure's own line) joined to stderr: the line names the
    // check, where a stack frame after a call that does not return may not.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          c.call();
        },
        ::testing::KilledBySignal(SIGKILL), "failed at vantrel\\.cc:[0-9]+")
        << c.op;
  }
}

// The facade a test registers: its start records the configuration file and
// answers `start_result`; each backend gets a scripted client.
struct TestFacade {
  // Shared by the whole process, hence cleared at the start of the test that reads it.
  static inline std::vector<std::string> started_with;
  static inline int start_result = 0;
  static int Start(const std::string& config_file) {
    started_with.push_back(config_file);
    return start_result;
  }
  static std::unique_ptr<VantrelClientOps> Make() { return std::make_unique<ScriptedClient>(); }
};

// A program linked without the stream client library (every layer test
// binary): type 0 fails to start with a code, it does not crash, and the
// pool stays empty. Registered, the pool starts the library once it
// succeeded, with the server's configuration file.
TEST(VantrelFacadeRegistration, TypeZeroNeedsARegisteredFacade) {
  FS::ResetForTest();
  SetMakeFsHookForTest(nullptr);
  // An empty facade counts as none registered.
  SetVantrelFacade({});
  TestFacade::started_with.clear();
  Configs c("");
  c.db_fs_type = 0;
  c.qn_vantrel_client_num = 2;
  c.config_file = "/etc/qn/tolm.conf";

  EXPECT_FALSE(VantrelFacadeRegistered());
  EXPECT_EQ(-12534, FS::GlobalInit(c, 0));
  EXPECT_TRUE(FS::PoolSnapshotForTest().empty());
  EXPECT_EQ(nullptr, FS::GetFs());
  std::shared_ptr<FS> bare = MakeFs(0);
  ASSERT_NE(nullptr, dynamic_cast<Vantrel*>(bare.get()));
  char buf[8];
  EXPECT_EQ(-12534, bare->Initialize({}));
  // The same dead-client check that kills the process for MountFS and OpenFile does not fire on
  // -12534; the code simply comes back.
  EXPECT_EQ(-12534, bare->MountFS(1, "qn"));
  EXPECT_EQ(-12534, bare->OpenFile(1, "f", kFileAuthReadWrite));
  EXPECT_EQ(-12534, bare->Append(3, buf, sizeof(buf)));
  EXPECT_EQ(0, bare->CloseFile(3));  // nothing was recorded
  bare->Shutdown();

  VantrelFacade f;
  f.global_init = &TestFacade::Start;
  f.make_ops = &TestFacade::Make;
  SetVantrelFacade(f);
  EXPECT_TRUE(VantrelFacadeRegistered());
  TestFacade::start_result = -5;
  // A failed start is not remembered as done, so the next GlobalInit tries again.
  EXPECT_EQ(-5, FS::GlobalInit(c, 0));
  EXPECT_TRUE(FS::PoolSnapshotForTest().empty());
  TestFacade::start_result = 0;
  ASSERT_EQ(0, FS::GlobalInit(c, 0));
  // Two clients are configured, yet the pool holds one entry right after GlobalInit.
  ASSERT_EQ(1u, FS::PoolSnapshotForTest().size());
  EXPECT_NE(nullptr, dynamic_cast<Vantrel*>(FS::PoolSnapshotForTest()[0].first.get()));
  FS::GlobalShut();
  // Started once per process.
  ASSERT_EQ(0, FS::GlobalInit(c, 0));
  // Three GlobalInit calls ran with the facade registered: the first failed, the second succeeded
  // and the third skipped the start, which leaves two entries.
  EXPECT_EQ((std::vector<std::string>{c.config_file, c.config_file}), TestFacade::started_with);

  FS::GlobalShut();
  SetVantrelFacade({});
  FS::ResetForTest();
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
