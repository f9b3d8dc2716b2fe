/*
 * Tests the environment from its creation up to a real RocksDB database running on it. The
 * backends sit in a process-wide pool, so a test first fills the pool, with scripted backends or
 * with the local tree behind a fault injector, and only then asks for an environment, which mounts
 * its file system and opens files through its backend. The scripted backend serves to check exact
 * calls, statuses and message texts; the local tree serves where real files, threads or processes
 * matter. ReleaseEnv closes what is still registered and hands the backend back, so databases and
 * files have to be gone before it runs.
 */
#include "kv/tolmdb/env/env.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/testing/log_capture.h"
#include "include/tolm_log/tolm_log.h"
#include "kv/tolmdb/testing/faulty_local_fs.h"
#include "kv/tolmdb/testing/scripted_fs.h"
#include "kv/tolmdb/testing/test_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zelbo::tolm::kv::db {
namespace {

using test::ScriptedFs;

// Members are destroyed in reverse order, so the work directory, declared first, outlives the
// backends that may have files in it.
class VantrelEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { FS::ResetForTest(); }
  void TearDown() override {
    // The hook made by UseScripted captures this fixture, so it must not stay installed after the
    // test.
    SetMakeFsHookForTest(nullptr);
    FS::ResetForTest();
  }

  // Pool of scripted backends; `scripted` is the one GlobalInit makes.
  void UseScripted(const std::function<void(ScriptedFs*)>& prepare = nullptr) {
    SetMakeFsHookForTest([this, prepare](int) {
      auto fs = std::make_shared<ScriptedFs>();
      // The file system the tests name exists from the start, so an env mounts it at once unless
      // mount_results says otherwise.
      fs->filesystems.insert("DBFS");
      if (prepare) prepare(fs.get());
      made.push_back(fs);
      return fs;
    });
    Configs c("");
    c.db_fs_type = 1;
    // With a single client the env under test is sure to use the backend that `scripted` points
    // to.
    c.qn_vantrel_client_num = 1;
    ASSERT_EQ(0, FS::GlobalInit(c, 0));
    scripted = made.front();
  }
  // The local tree behind a fault injector.
  void UseLocal(int64_t clients = 4) { ASSERT_EQ(0, faulty.StartPool(clients)); }

  test::ScopedWorkDir dir;
  std::vector<std::shared_ptr<ScriptedFs>> made;
  test::FaultyLocalFs faulty;
  std::shared_ptr<ScriptedFs> scripted;
};

TEST_F(VantrelEnvTest, EnvTypeDecidesWhetherAnEnvIsMade) {
  Configs c("");
  c.db_fs_type = 1;
  ASSERT_EQ(0, FS::GlobalInit(c, 2));  // forces "PosixEnv"
  EXPECT_EQ(nullptr, db::VantrelEnv::GetEnv(3, "DBFS"));
  // The type must match in full: a name that merely begins with the right one makes no env.
  c.db_env_type = "VantrelEnvX";
  ASSERT_EQ(0, FS::GlobalInit(c, 0));
  EXPECT_EQ(nullptr, db::VantrelEnv::GetEnv(3, "DBFS"));
  c.db_env_type = "VantrelEnv";
  ASSERT_EQ(0, FS::GlobalInit(c, 0));
  auto a = db::VantrelEnv::GetEnv(3, "DBFS");
  auto b = db::VantrelEnv::GetEnv(3, "DBFS");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // GetEnv does not cache: the same pool and name give two objects with two mounts.
  EXPECT_NE(a, b);
  EXPECT_NE(a->fs_id(), b->fs_id());  // each mounts for itself
  EXPECT_EQ(0, a->err());
  EXPECT_EQ(0, a->GetLeaseTime());
}

TEST_F(VantrelEnvTest, SetupMountsCreatesOrRecordsTheFailure) {
  struct Case {
    const char* name;
    std::deque<int> mounts;
    std::optional<int> create;
    int fs_id;
    int err;
    std::vector<std::string> ops;
  };
  // A mount that answers "not exist" is tried once more before anything is created, which catches
  // a file system made meanwhile. If it is still missing, it is created and mounted whatever the
  // creation answered. The last mount decides: with creation -1 and mount 7 the env is good,
  // because somebody else created it. If that mount says "not exist" again after creation failed
  // with -12308, err() keeps -12308, the more useful code. Any other mount failure, such as
  // -12410, ends the setup at once, without a retry or a creation.
  const std::vector<Case> cases = {
      {"mounted", {5}, std::nullopt, 5, 0, {"MountFS"}},
      {"created then mounted",
       {-error::kErrorInfoNotExist, -error::kErrorInfoNotExist, 6},
       0,
       6,
       0,
       {"MountFS", "MountFS", "CreateFS", "MountFS"}},
      {"create fails",
       {-error::kErrorInfoNotExist, -error::kErrorInfoNotExist, -error::kErrorInfoNotExist},
       -12308,
       -1,
       -12308,
       {"MountFS", "MountFS", "CreateFS", "MountFS"}},
      {"created meanwhile by this process",
       {-error::kErrorInfoNotExist, 8},
       std::nullopt,
       8,
       0,
       {"MountFS", "MountFS"}},
      {"created meanwhile by another",
       {-error::kErrorInfoNotExist, -error::kErrorInfoNotExist, 7},
       -1,
       7,
       0,
       {"MountFS", "MountFS", "CreateFS", "MountFS"}},
      {"second mount fails",
       {-error::kErrorInfoNotExist, -error::kErrorInfoNotExist, -12308},
       0,
       -1,
       -12308,
       {"MountFS", "MountFS", "CreateFS", "MountFS"}},
      {"mount fails", {-12410}, std::nullopt, -1, -12410, {"MountFS"}},
  };
  UseScripted();
  for (const Case& c : cases) {
    scripted->calls.clear();
    // One entry is used up per MountFS call, so the list must be as long as the number of mounts
    // in ops.
    scripted->mount_results = c.mounts;
    scripted->create_fs_result = c.create;
    db::VantrelEnv env(3, "DBFS");
    EXPECT_EQ(c.fs_id, env.fs_id()) << c.name;
    EXPECT_EQ(c.err, env.err()) << c.name;
    EXPECT_EQ(c.ops, scripted->OpSequence()) << c.name;
  }
}

// The slot databases of a fresh file system open side by side: every env
// mounts it, one creates it, and none logs a failed creation.
TEST_F(VantrelEnvTest, EnvsOfAFreshFileSystemMountItSideBySide) {
  UseLocal();
  tolm::test::ScopedCapture capture;
  constexpr int kRounds = 20;
  constexpr int kEnvs = 8;
  for (int round = 0; round < kRounds; ++round) {
    // A file system is new only once, so each round takes its own name to get another chance at
    // the race.
    const std::string name = "fresh" + std::to_string(round);
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::unique_ptr<db::VantrelEnv>> envs(kEnvs);
    // A start gate: the threads spin until all eight have arrived, so the constructors overlap as
    // much as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kEnvs; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kEnvs) std::this_thread::yield();
        envs[i] = std::make_unique<db::VantrelEnv>(3, name);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kEnvs; ++i) {
      EXPECT_EQ(0, envs[i]->err()) << name << " env " << i;
      EXPECT_GE(envs[i]->fs_id(), 0) << name << " env " << i;
    }
  }
  // Losing the race to create is normal, so no round may leave a record at error level or above,
  // even though every env ended up mounted.
  for (const auto& r : capture.Records()) EXPECT_LT(r.severity, logger::level::error) << r.message;
}

TEST_F(VantrelEnvTest, WithoutABackendEveryFileOperationFails) {
  SetMakeFsHookForTest([](int) {
    auto fs = std::make_shared<ScriptedFs>();
    // The backend fails to initialize and GlobalInit passes the code on. GetEnv still returns an
    // object, with err() and fs_id() at -1, so a caller must check err() and not just the pointer.
    fs->init_result = -12308;
    return fs;
  });
  Configs c("");
  c.db_fs_type = 1;
  EXPECT_EQ(-12308, FS::GlobalInit(c, 0));
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  ASSERT_NE(nullptr, env);
  EXPECT_EQ(-1, env->err());
  EXPECT_EQ(-1, env->fs_id());
  std::unique_ptr<rocksdb::WritableFile> w;
  std::vector<std::string> names;
  uint64_t size = 9;
  // A made-up non-null pointer that is never dereferenced. Finding nullptr afterwards proves that
  // LockFile sets the output on failure too.
  rocksdb::FileLock* lock = reinterpret_cast<rocksdb::FileLock*>(0x1);
  EXPECT_TRUE(env->NewWritableFile("f", &w, rocksdb::EnvOptions()).IsIOError());
  EXPECT_TRUE(env->FileExists("f").IsIOError());
  EXPECT_TRUE(env->GetChildren("d", &names).IsIOError());
  EXPECT_TRUE(env->CreateDirIfMissing("d").IsIOError());
  EXPECT_TRUE(env->GetFileSize("f", &size).IsIOError());
  EXPECT_EQ(0u, size);
  EXPECT_TRUE(env->LockFile("LOCK", &lock).IsIOError());
  EXPECT_EQ(nullptr, lock);
  // The failed operations must not overwrite the code that says the env never had a backend.
  EXPECT_EQ(-1, env->err());
}

TEST_F(VantrelEnvTest, ExistenceAnswersMapToStatuses) {
  UseScripted();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  scripted->files["f"] = "x";
  scripted->dirs.insert("d");

  EXPECT_TRUE(env->FileExists("f").ok());
  rocksdb::Status s = env->FileExists("nope");
  EXPECT_TRUE(s.IsNotFound());
  // A missing file is a bare NotFound with no message attached.
  EXPECT_EQ(nullptr, s.getState());

  std::unique_ptr<rocksdb::Directory> dir_obj;
  EXPECT_TRUE(env->NewDirectory("d", &dir_obj).ok());
  EXPECT_NE(nullptr, dir_obj);
  EXPECT_TRUE(env->NewDirectory("nodir", &dir_obj).IsIOError());  // not NotFound

  scripted->calls.clear();
  EXPECT_TRUE(env->CreateDirIfMissing("d").ok());
  // Existence is all that is asked: a plain file of that name also counts as present, so no
  // directory is created and the answer is OK.
  EXPECT_TRUE(env->CreateDirIfMissing("f").ok());
  EXPECT_TRUE(scripted->CallsOf("CreateDirectory").empty());
  EXPECT_TRUE(env->CreateDirIfMissing("new").ok());
  EXPECT_EQ(1u, scripted->CallsOf("CreateDirectory").size());

  // The two queries treat their output differently on failure: the size is set to 0, while the
  // modification time keeps the caller's value.
  uint64_t size = 7;
  EXPECT_TRUE(env->GetFileSize("missing", &size).IsIOError());
  EXPECT_EQ(0u, size);
  EXPECT_TRUE(env->GetFileSize("f", &size).ok());
  EXPECT_EQ(1u, size);
  uint64_t mtime = 5;
  EXPECT_TRUE(env->GetFileModificationTime("missing", &mtime).IsIOError());
  EXPECT_EQ(5u, mtime);

  EXPECT_TRUE(env->LinkFile("f", "g").IsNotSupported());
  EXPECT_EQ(0u, env->GetThreadID());

  // The question itself failing is an I/O error, with the exact text.
  scripted->is_exist_result = -12308;
  s = env->FileExists("a/b");
  EXPECT_TRUE(s.IsIOError());
  // getState() is the message without the "IO error: " prefix. The trailing newline belongs to the
  // text.
  EXPECT_STREQ("FileExists/IsExist call failed with error -12308 on path a/b.\n", s.getState());
  EXPECT_STREQ("CreateDirIfMissing/IsExist call failed with error -12308 on name a.\n",
               env->CreateDirIfMissing("a").getState());
  EXPECT_STREQ("NewDirectory/IsExist call failed with error -12308 on path a.\n",
               env->NewDirectory("a", &dir_obj).getState());
}

TEST_F(VantrelEnvTest, ChildrenListingFailuresAreNotMissingDirectories) {
  UseScripted();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  scripted->dirs.insert("d");
  scripted->files["d/1"] = "";
  scripted->files["d/2"] = "";

  std::vector<std::string> names = {"old"};
  // For a directory that is not there the caller's vector is left alone. A successful listing
  // replaces its contents with names relative to the directory, "1" and not "d/1".
  EXPECT_TRUE(env->GetChildren("missing", &names).IsNotFound());
  EXPECT_EQ((std::vector<std::string>{"old"}), names);
  EXPECT_TRUE(env->GetChildren("d", &names).ok());
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), names);

  // The directory exists but listing it fails. This must be an IOError, since NotFound would make
  // an unreadable directory look like a missing one. The vector is emptied this time.
  scripted->list_result = -5;
  names = {"old"};
  rocksdb::Status s = env->GetChildren("d", &names);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_TRUE(names.empty());
  scripted->list_result = -error::kErrorInfoNotExist;  // vanished meanwhile
  EXPECT_TRUE(env->GetChildren("d", &names).IsNotFound());
  // The listing works again, so the last failure comes from the existence check alone.
  scripted->list_result.reset();
  scripted->is_exist_result = -12308;
  EXPECT_TRUE(env->GetChildren("d", &names).IsIOError());
}

TEST_F(VantrelEnvTest, FileOpensRecordDescriptorsAndFailures) {
  UseScripted();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  scripted->files["f"] = "0123456789";

  std::unique_ptr<rocksdb::SequentialFile> seq;
  std::unique_ptr<rocksdb::RandomAccessFile> rnd;
  ASSERT_TRUE(env->NewSequentialFile("f", &seq, rocksdb::EnvOptions()).ok());
  ASSERT_TRUE(env->NewRandomAccessFile("f", &rnd, rocksdb::EnvOptions()).ok());
  // Each open has its own descriptor, so one path can be recorded twice. Destroying one file
  // object closes and removes just its own entry.
  EXPECT_EQ(2u, env->open_files().CountPath(env->fs_id(), "f"));
  seq.reset();
  EXPECT_EQ(1u, env->open_files().CountPath(env->fs_id(), "f"));

  rocksdb::Status s = env->NewSequentialFile("missing", &seq, rocksdb::EnvOptions());
  EXPECT_TRUE(s.IsIOError());
  // err() takes the code of a failed open, so it can change during the life of the env and is not
  // just the result of the mount.
  EXPECT_EQ(-error::kErrorInfoNotExist, env->err());
  EXPECT_EQ(nullptr, seq);

  // Descriptor 0 is "not opened": a failure whose stored code is 0.
  scripted->open_result = 0;
  s = env->NewRandomAccessFile("f", &rnd, rocksdb::EnvOptions());
  EXPECT_TRUE(s.IsIOError());
  std::string state = s.getState();
  // The text ends with the stored code, here the six characters "-> r=0". As err() is 0 as well
  // after this failure, the returned status is the only sign of it.
  EXPECT_EQ("-> r=0", state.substr(state.size() - 6)) << state;
  EXPECT_NE(std::string::npos, state.find("NewRandomAccessFile(fs_id="));
  EXPECT_EQ(0, env->err());
  scripted->open_result.reset();

  std::unique_ptr<rocksdb::WritableFile> w;
  ASSERT_TRUE(env->NewWritableFile("new", &w, rocksdb::EnvOptions()).ok());
  EXPECT_EQ(0, env->err());
}

TEST_F(VantrelEnvTest, NewWritableFileOverAnExistingNameStartsEmpty) {
  UseScripted();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  scripted->files["f"] = std::string(100, 'o');
  scripted->calls.clear();
  std::unique_ptr<rocksdb::WritableFile> w;
  ASSERT_TRUE(env->NewWritableFile("f", &w, rocksdb::EnvOptions()).ok());
  // The order matters: the old file is removed before the open, so the three new bytes become the
  // whole content and do not follow the 100 old ones.
  EXPECT_EQ((std::vector<std::string>{"IsExist", "DeleteFile", "OpenFile"}), scripted->OpSequence());
  ASSERT_TRUE(w->Append("new").ok());
  EXPECT_EQ("new", scripted->files["f"]);
}

TEST_F(VantrelEnvTest, RewrittenFileOnTheLocalTreeHoldsOnlyTheNewBytes) {
  UseLocal();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  ASSERT_TRUE(env->CreateDirIfMissing("d").ok());
  // The long content is written first and the short one second. A file that was reused without
  // being emptied would still be 100 bytes long, not 3.
  for (const std::string& bytes : {std::string(100, 'o'), std::string("new")}) {
    std::unique_ptr<rocksdb::WritableFile> w;
    ASSERT_TRUE(env->NewWritableFile("d/MANIFEST", &w, rocksdb::EnvOptions()).ok());
    ASSERT_TRUE(w->Append(bytes).ok());
    ASSERT_TRUE(w->Sync().ok());
    ASSERT_TRUE(w->Close().ok());
  }
  uint64_t size = 0;
  ASSERT_TRUE(env->GetFileSize("d/MANIFEST", &size).ok());
  EXPECT_EQ(3u, size);
  // One Sync per pass reaches the backend, and Close adds none.
  EXPECT_EQ(2, faulty.at(0)->sync_calls.load());
}

TEST_F(VantrelEnvTest, LockAndUnlockMessages) {
  UseScripted();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");

  rocksdb::FileLock* lock = nullptr;
  ASSERT_TRUE(env->LockFile("LOCK", &lock).ok());
  ASSERT_NE(nullptr, lock);
  // For OpenFile the scripted backend records the open mode in the length field. The lock file is
  // opened for reading and writing.
  EXPECT_EQ(kFileAuthReadWrite, scripted->CallsOf("OpenFile").back().length);
  EXPECT_EQ(1u, env->open_files().CountPath(env->fs_id(), "LOCK"));
  EXPECT_TRUE(env->UnlockFile(lock).ok());
  EXPECT_EQ(0u, env->open_files().CountPath(env->fs_id(), "LOCK"));

  // This code means that another holder has the file open, and it gets its own wording. Any other
  // code, such as -12308 below, gives the plain "open lock failed" text.
  scripted->open_result = -error::kErrorFileNotClosed;
  lock = reinterpret_cast<rocksdb::FileLock*>(0x1);
  rocksdb::Status s = env->LockFile("LOCK", &lock);
  EXPECT_EQ(nullptr, lock);
  EXPECT_TRUE(s.IsIOError());
  EXPECT_EQ(fmt::format("LOCK: open lock failed: already locked by others, {}.", common::Error(-12505)), s.getState());
  EXPECT_EQ(0, env->err());  // a lock failure is not a file-open failure
  scripted->open_result = -12308;
  s = env->LockFile("LOCK", &lock);
  EXPECT_EQ(fmt::format("LOCK: open lock failed: {}.", common::Error(-12308)), s.getState());
  scripted->open_result.reset();

  ASSERT_TRUE(env->LockFile("LOCK", &lock).ok());
  scripted->close_results = {-error::kErrorFileNotOpened};
  s = env->UnlockFile(lock);
  EXPECT_TRUE(s.IsIOError());
  EXPECT_EQ(fmt::format("LOCK: unlock failed: file already close, {}.", common::Error(-12506)), s.getState());
  // The entry is dropped although the close failed, so a later release of the env does not close
  // that number again.
  EXPECT_EQ(0u, env->open_files().CountPath(env->fs_id(), "LOCK"));
}

// A database whose directory cannot take files (read-only, out of
// descriptors, here a file in the way) says why, as health shows it, not
// "Operation not permitted".
TEST_F(VantrelEnvTest, OpenFailuresOnTheLocalTreeSayWhy) {
  UseLocal();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  ASSERT_EQ(0, env->err());
  std::unique_ptr<rocksdb::WritableFile> w;
  // Makes a plain file named index-5, so that any path below it fails with the system's "Not a
  // directory".
  ASSERT_TRUE(env->NewWritableFile("index-5", &w, rocksdb::EnvOptions()).ok());
  w.reset();
  rocksdb::FileLock* lock = nullptr;
  rocksdb::Status s = env->LockFile("index-5/LOCK", &lock);
  EXPECT_EQ(nullptr, lock);
  // The system's reason has to survive the way through backend, env and status, for a lock, a
  // writable file and a sequential file alike.
  EXPECT_NE(std::string::npos, s.ToString().find("Not a directory")) << s.ToString();
  s = env->NewWritableFile("index-5/000001.log", &w, rocksdb::EnvOptions());
  EXPECT_TRUE(s.IsIOError());
  EXPECT_NE(std::string::npos, s.ToString().find("Not a directory")) << s.ToString();
  std::unique_ptr<rocksdb::SequentialFile> seq;
  s = env->NewSequentialFile("index-5/CURRENT", &seq, rocksdb::EnvOptions());
  EXPECT_NE(std::string::npos, s.ToString().find("Not a directory")) << s.ToString();
  db::VantrelEnv::ReleaseEnv(env);
}

// Tells the leak checker of a sanitizer build that `p` is kept on purpose.
void IntendedLeak(const void* p) {
#if defined(__SANITIZE_ADDRESS__)
  // The header that declares this function is included only in address-sanitizer builds, so the
  // call needs the same guard.
  __lsan_ignore_object(p);
#else
  (void)p;
#endif
}

TEST_F(VantrelEnvTest, ReleaseClosesRegisteredFilesOnceAndReturnsTheBackend) {
  UseScripted();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  scripted->files["a"] = "1";
  std::unique_ptr<rocksdb::RandomAccessFile> r1, r2;
  ASSERT_TRUE(env->NewRandomAccessFile("a", &r1, rocksdb::EnvOptions()).ok());
  ASSERT_TRUE(env->NewRandomAccessFile("a", &r2, rocksdb::EnvOptions()).ok());
  rocksdb::FileLock* lock = nullptr;
  ASSERT_TRUE(env->LockFile("LOCK", &lock).ok());
  // The second value of a pool entry counts the envs using that backend: 1 now, 0 after the
  // release.
  EXPECT_EQ(1, FS::PoolSnapshotForTest()[0].second);

  scripted->calls.clear();
  // ReleaseEnv clears the pointer it is given. This copy keeps the object alive, so that a second
  // release and then the destructor can be checked as well.
  auto held = env;
  db::VantrelEnv::ReleaseEnv(env);
  EXPECT_EQ(nullptr, env);
  // Two readable files and the lock. The count stays at 3 through the second release and the
  // destruction of the env.
  EXPECT_EQ(3u, scripted->CallsOf("CloseFile").size());
  EXPECT_EQ(0, FS::PoolSnapshotForTest()[0].second);
  held->ReleaseOpenFiles();  // a second release closes nothing
  held.reset();
  EXPECT_EQ(3u, scripted->CallsOf("CloseFile").size());
  delete lock;
  // Their descriptors were closed under them: deleting the objects would
  // close the numbers again. They stay for the life of the process.
  IntendedLeak(r1.release());
  IntendedLeak(r2.release());
  // An empty pointer is accepted, so a caller need not check whether it ever got an env.
  std::shared_ptr<db::VantrelEnv> none;
  db::VantrelEnv::ReleaseEnv(none);
}

TEST_F(VantrelEnvTest, NewLoggerCreatesNoFile) {
  UseScripted();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  scripted->calls.clear();
  std::shared_ptr<rocksdb::Logger> logger;
  ASSERT_TRUE(env->NewLogger("a/b/LOG", &logger).ok());
  auto* vl = dynamic_cast<VantrelLogger*>(logger.get());
  ASSERT_NE(nullptr, vl);
  // The logger is named after the directory part of the path: "a/b/LOG" gives "a/b", and "LOG"
  // without a directory gives an empty name. No log file is made, so the backend sees no call at
  // all.
  EXPECT_EQ("a/b", vl->name());
  EXPECT_EQ(rocksdb::InfoLogLevel::HEADER_LEVEL, vl->GetInfoLogLevel());
  ASSERT_TRUE(env->NewLogger("LOG", &logger).ok());
  EXPECT_EQ("", dynamic_cast<VantrelLogger*>(logger.get())->name());
  EXPECT_TRUE(scripted->calls.empty());
}

// ------------------------------------------------------- RocksDB end to end

rocksdb::Options DbOptions(rocksdb::Env* env) {
  rocksdb::Options o;
  o.create_if_missing = true;
  // RocksDB keeps this raw pointer and does not own the env, so the env must outlive any database
  // opened with these options.
  o.env = env;
  return o;
}

// Zero padding makes the byte order of the keys equal to their numeric order.
std::string Key(int i) { return fmt::format("key-{:06d}", i); }

TEST_F(VantrelEnvTest, RocksDbOnLocalFs) {
  UseLocal();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  ASSERT_EQ(0, env->err());
  {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(DbOptions(env.get()), "index-17", &raw).ok());
    // The block ends the database before ReleaseEnv below. Otherwise the release would close
    // descriptors that the database's file objects still hold.
    std::unique_ptr<rocksdb::DB> db(raw);
    // The lock file is held through the env while the database is open.
    EXPECT_EQ(1u, env->open_files().CountPath(env->fs_id(), "index-17/LOCK"));
    for (int i = 0; i < 10000; ++i) {
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), Key(i), "value-" + std::to_string(i)).ok());
    }
    // Moves the entries from memory into a table file, so the second half reads a table back
    // through the env and does not rely on log replay alone.
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  db::VantrelEnv::ReleaseEnv(env);
  for (const auto& e : FS::PoolSnapshotForTest()) EXPECT_EQ(0, e.second);

  // Everything went through the backend: the files are inside its tree.
  EXPECT_TRUE(boost::filesystem::exists("tolm_db_local_fs/pool-3/DBFS/index-17/CURRENT"));
  // The database path seen from the working directory must stay empty, or some file went around
  // the env.
  EXPECT_FALSE(boost::filesystem::exists("index-17"));
  ASSERT_FALSE(faulty.made().empty());
  EXPECT_GT(faulty.at(0)->open_calls.load(), 0);
  EXPECT_GT(faulty.at(0)->append_calls.load(), 0);
  EXPECT_GT(faulty.at(0)->sync_calls.load(), 0);  // table and manifest syncs reach the backend

  env = db::VantrelEnv::GetEnv(3, "DBFS");
  rocksdb::DB* raw = nullptr;
  rocksdb::Options o = DbOptions(env.get());
  // Without creation, Open succeeds only if it finds the database written above. An empty new one
  // cannot pass for it.
  o.create_if_missing = false;
  ASSERT_TRUE(rocksdb::DB::Open(o, "index-17", &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  std::string value;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(db->Get(rocksdb::ReadOptions(), Key(i), &value).ok()) << i;
    ASSERT_EQ("value-" + std::to_string(i), value);
  }
  ASSERT_TRUE(db->Close().ok());
  // The database object must be gone before the env is released.
  db.reset();
  db::VantrelEnv::ReleaseEnv(env);
}

TEST_F(VantrelEnvTest, RocksDbFailsCleanlyOnTheFailingBackend) {
  ::testing::internal::CaptureStdout();
  Configs c("");
  c.db_fs_type = -1;
  // Starting the pool with the failing backend succeeds. The failure shows up only when RocksDB
  // uses files, and must come back from Open as an IOError with no database object.
  ASSERT_EQ(0, FS::GlobalInit(c, 0));
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  ASSERT_NE(nullptr, env);
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(DbOptions(env.get()), "index-17", &raw);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(nullptr, raw);
  db::VantrelEnv::ReleaseEnv(env);
}

TEST_F(VantrelEnvTest, RocksDbFailsCleanlyWhenWritesStartFailing) {
  UseLocal();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(DbOptions(env.get()), "index-17", &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "a", "1").ok());
  // The next append to the backend fails. A Put writes its record to the write-ahead log first, so
  // the error must reach the caller of Put.
  faulty.at(0)->FailAppendsAfter(0);
  rocksdb::Status s = db->Put(rocksdb::WriteOptions(), "b", "2");
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  faulty.at(0)->Heal();
  // The log file remembers its failed append even though the backend works again, so Close may
  // return an error. The test accepts either answer and marks the status as deliberately ignored.
  db->Close().PermitUncheckedError();
  db.reset();
  db::VantrelEnv::ReleaseEnv(env);
}

TEST_F(VantrelEnvTest, SecondProcessCannotOpenALockedDatabase) {
  // The child holds the database open; the parent is single-threaded when
  // it forks, and opens only after the child says so.
  int to_parent[2], to_child[2];
  // Both pipes are made before the fork so that the two processes share them: one carries the
  // child's "open" or "failed" byte, the other the parent's permission to finish.
  ASSERT_EQ(0, ::pipe(to_parent));
  ASSERT_EQ(0, ::pipe(to_child));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 'x';
    UseLocal();
    auto env = db::VantrelEnv::GetEnv(3, "DBFS");
    rocksdb::DB* raw = nullptr;
    // The child sends 'o' if it holds the database and 'x' if the open failed. It then blocks on
    // the other pipe, which keeps the lock held while the parent tries. It leaves through _exit,
    // so the copied test runner does not carry on in the child.
    if (rocksdb::DB::Open(DbOptions(env.get()), "index-17", &raw).ok()) c = 'o';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    delete raw;
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so the parent's open below cannot come before the lock is
  // taken.
  ASSERT_EQ(1, ::read(to_parent[0], &c, 1));
  ASSERT_EQ('o', c);

  UseLocal();
  auto env = db::VantrelEnv::GetEnv(3, "DBFS");
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(DbOptions(env.get()), "index-17", &raw);
  EXPECT_EQ(nullptr, raw);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  // The refusal must come from the lock, not from some other I/O error.
  EXPECT_NE(std::string::npos, s.ToString().find("already locked by others")) << s.ToString();

  (void)!::write(to_child[1], &c, 1);
  int status = 0;
  // Waiting for the child to exit makes sure its lock is gone before the next open.
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // With the holder gone the database opens.
  s = rocksdb::DB::Open(DbOptions(env.get()), "index-17", &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  delete raw;
  db::VantrelEnv::ReleaseEnv(env);
}

TEST_F(VantrelEnvTest, FileSystemNameThatEscapesIsRefused) {
  UseLocal();
  // Empty, parent, nested and absolute names would place the tree somewhere other than in one
  // directory of its own. GetEnv still returns an object; the refusal is in err(), and nothing is
  // mounted.
  for (const std::string name : {"", "..", "../escape", "a/b", "/tmp/x"}) {
    auto env = db::VantrelEnv::GetEnv(3, name);
    ASSERT_NE(nullptr, env);
    EXPECT_EQ(-22, env->err()) << name;
    EXPECT_EQ(-1, env->fs_id()) << name;
  }
  // The parent of the work directory may hold nothing but "work", so "../escape" left no trace.
  // The check after it shows that not even the root of the local tree was made for a refused name.
  std::vector<std::string> outer;
  for (const auto& e : boost::filesystem::directory_iterator(dir.outer())) {
    outer.push_back(e.path().filename().string());
  }
  EXPECT_EQ((std::vector<std::string>{"work"}), outer);
  EXPECT_FALSE(boost::filesystem::exists("tolm_db_local_fs"));
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
