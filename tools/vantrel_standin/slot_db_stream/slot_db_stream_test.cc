// A slot database on the stream file system (db_fs_type 0): the registry's
// stream backends, each with its own client, against the stand-in fs master
// and metadata server and the stand-in chunk store, in process on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/configs.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/tolmdb/db/db.h"
#include "kv/tolmdb/fs/fs.h"
#include "kv/tolmdb/fs/stream_client/vantrel_facade.h"
#include "kv/tolmdb/fs/vantrel.h"
#include "kv/tolmdb/testing/test_dir.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/vantrel_standin/standin_fs.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"

namespace zelbo::tolm::kv::db {
namespace {

constexpr int kPool = 1;
constexpr const char* kFsName = "standin_meta";
constexpr int kIndex = 21;
constexpr const char* kWriterConfEnv = "QN_DB_KILLED_WRITER_CONF";
constexpr const char* kWriterAckEnv = "QN_DB_KILLED_WRITER_ACK_FD";

std::string Key(int i) { return "r" + std::to_string(100000 + i); }
std::string Value(int i) { return std::string(100 + i % 50, static_cast<char>('a' + i % 26)); }

Configs BackendConfigs(const std::string& conf) {
  Configs c("");
  c.db_fs_type = 0;
  c.qn_vantrel_client_num = 2;
  c.config_file = conf;
  return c;
}

// The writer of the kill case, in a process of its own (this binary started
// again): Puts records until it is killed, and writes each record's number
// to the acknowledgement pipe once its Put has returned.
[[noreturn]] void RunKilledWriter(const std::string& conf, int ack_fd) {
  FS::ResetForTest();
  RegisterVantrelFacade();
  store::cc::ChunkClientSetUseBrpc();
  if (FS::GlobalInit(BackendConfigs(conf), 0) != 0) _exit(3);
  Options o(kPool, kFsName);
  qn::AdjustOptions(&o);
  std::shared_ptr<DB> db;
  if (o.env->err() != 0 || !DB::Open(o, kIndex, &db).ok()) _exit(4);
  rocksdb::ColumnFamilyHandle* cf = db->DefaultColumnFamily();
  for (int i = 0;; ++i) {
    rocksdb::WriteOptions wo = kDefaultWriteOptions;
    wo.sync = i % 7 == 0;
    if (!db->Put(wo, cf, Key(i), 5, Value(i)).ok()) _exit(5);
    if (write(ack_fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(6);
  }
}

class KilledWriterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* conf = std::getenv(kWriterConfEnv);
    const char* fd = std::getenv(kWriterAckEnv);
    if (conf != nullptr && fd != nullptr) RunKilledWriter(conf, std::atoi(fd));
  }
};
::testing::Environment* const g_killed_writer = ::testing::AddGlobalTestEnvironment(new KilledWriterEnvironment);

class SlotDbOnStream : public ::testing::Test {
 protected:
  void SetUp() override {
    StartStandins();
    if (!HasFatalFailure()) InitBackends();
  }
  void StartStandins() {
    FS::ResetForTest();
    RegisterVantrelFacade();
    tools::chunkstore::StandinOptions cms;
    cms.listen = "127.0.0.1:0";
    cms.servers = 3;
    cms.log = [](std::string_view) {};
    cms_ = std::make_unique<tools::chunkstore::StandinChunkStore>(std::move(cms));
    ASSERT_EQ("", cms_->Start());

    tools::vantrel_standin::StandinFsOptions fm;
    fm.listen = "127.0.0.1:0";
    fm.file_systems = {{kFsName, 1, kPool}};
    fm.log = [](std::string_view) {};
    fm.lease_s = kLeaseS;
    fm.clock = [skew = skew_] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew->load()); };
    master_ = std::make_unique<tools::vantrel_standin::StandinFs>(std::move(fm));
    ASSERT_EQ("", master_->Start());

    // The clients and their chunk store client read their settings from the
    // server's configuration file.
    conf_ = dir_.work() + "/tolm.conf";
    std::ofstream(conf_) << "[global]\nfm_addr_list = " << master_->listen_address().as_str()
                         << "\ncm_addr_list = " << cms_->master_address().as_str()
                         << "\n[chunkclient]\ncc_fc_use_rdma = false\n[vantrel_client]\nvtl_client_op_max_retry = 7\n";
  }
  void InitBackends() {
    // Chunk I/O over the RPC layer.
    store::cc::ChunkClientSetUseBrpc();
    ASSERT_EQ(0, FS::GlobalInit(BackendConfigs(conf_), 0));
    ASSERT_EQ(7u, vantrel::client::ClientConfigs::GetInstance()->configs->vtl_client_op_max_retry);
  }
  void TearDown() override {
    Close(db_);
    FS::GlobalShut();
    // Every client is gone: the next set-up reads the masters' addresses
    // (this test's next stand-ins) again.
    vantrel::client::Client::GlobalFinit();
    if (master_) master_->Stop();
    if (cms_) cms_->Stop();
    FS::ResetForTest();
  }

  static Options SlotOptions() {
    Options o(kPool, kFsName);
    qn::AdjustOptions(&o);
    return o;
  }
  static void Close(std::shared_ptr<DB>& db) {
    if (!db) return;
    db->Close().PermitUncheckedError();
    db.reset();
  }

  static constexpr uint32_t kLeaseS = 30;

  test::ScopedWorkDir dir_;
  std::string conf_;
  // Seconds added to the fs master's clock, to expire a dead client's lease.
  std::shared_ptr<std::atomic<int64_t>> skew_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<tools::chunkstore::StandinChunkStore> cms_;
  std::unique_ptr<tools::vantrel_standin::StandinFs> master_;
  std::shared_ptr<DB> db_;
};

TEST_F(SlotDbOnStream, WritesSurviveFlushCloseAndReopenAndTheOpenDatabaseIsLocked) {
  Options o = SlotOptions();
  ASSERT_EQ(0, o.env->err());
  ASSERT_TRUE(DB::Open(o, kIndex, &db_).ok());
  rocksdb::ColumnFamilyHandle* cf = db_->DefaultColumnFamily();
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(db_->Put(kDefaultWriteOptions, cf, Key(i), 5, Value(i)).ok()) << i;
  }
  ASSERT_TRUE(db_->Flush(rocksdb::FlushOptions()).ok());
  // Written after the flush: only in the write-ahead log on the stream fs.
  ASSERT_TRUE(db_->Put(kDefaultWriteOptions, cf, Key(0), 9, "after flush").ok());

  // A second backend (its own client) cannot take the database's lock, nor
  // open the database, while the first holds it.
  Vantrel other;
  ASSERT_EQ(0, other.Initialize({}));
  const int fs_id = other.MountFS(kPool, kFsName);
  ASSERT_GE(fs_id, 0);
  const std::string lock = "index-" + std::to_string(kIndex) + "/LOCK";
  EXPECT_EQ(-12505, other.OpenFile(fs_id, lock, kFileAuthReadWrite));
  {
    Options o2 = SlotOptions();
    ASSERT_EQ(0, o2.env->err());
    std::shared_ptr<DB> second;
    rocksdb::Status s = DB::Open(o2, kIndex, &second);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_EQ(nullptr, second);
  }
  EXPECT_EQ(2u, FS::PoolSnapshotForTest().size());

  Close(db_);
  // Closed: the lock is free for the other client.
  const int fd = other.OpenFile(fs_id, lock, kFileAuthReadWrite);
  ASSERT_GE(fd, 1);
  EXPECT_EQ(0, other.CloseFile(fd));
  EXPECT_EQ(0, other.UnMountFS(fs_id));
  other.Shutdown();

  Options again = SlotOptions();
  ASSERT_EQ(0, again.env->err());
  ASSERT_TRUE(DB::Open(again, kIndex, &db_).ok());
  cf = db_->DefaultColumnFamily();
  std::string value;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(db_->Get(kDefaultReadOptions, cf, Key(i), 5, &value).ok()) << i;
    ASSERT_EQ(Value(i), value) << i;
  }
  ASSERT_TRUE(db_->Get(kDefaultReadOptions, cf, Key(0), 9, &value).ok());
  EXPECT_EQ("after flush", value);
  EXPECT_TRUE(db_->Get(kDefaultReadOptions, cf, Key(kKeys), 9, &value).IsNotFound());
}

// Without a client of this process at the fs master: the dead writer's lease
// is expired by moving the master's clock, which would expire these too.
class SlotDbOnStreamKilled : public SlotDbOnStream {
 protected:
  void SetUp() override { StartStandins(); }
};

TEST_F(SlotDbOnStreamKilled, EveryPutThatReturnedReadsBackAfterTheWriterIsKilled) {
  // A Put that has returned survives the crash of the writing process, with
  // or without sync: the server's chunk lists and region records, written
  // unsynced, are relied on after a restart.
  int ack[2];
  ASSERT_EQ(0, pipe(ack));
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kWriterConfEnv) + "=" + conf_);
  env_text.push_back(std::string(kWriterAckEnv) + "=" + std::to_string(ack[1]));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SlotDbOnStreamKilled.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ack[0]);
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  close(ack[1]);

  // Killed while it writes, most likely with an append on the way.
  constexpr int kBeforeKill = 300;
  std::set<int> acked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int n = 0;
  while (acked.size() < kBeforeKill && std::chrono::steady_clock::now() < deadline &&
         read(ack[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    acked.insert(n);
  }
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
  ASSERT_EQ(static_cast<size_t>(kBeforeKill), acked.size()) << "the writer did not get going";
  while (read(ack[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acked.insert(n);
  close(ack[0]);

  // Its lease runs out: its database lock and its open files are released.
  skew_->store(3 * kLeaseS);
  master_->ExpireSilentClients();
  InitBackends();
  Options o = SlotOptions();
  ASSERT_EQ(0, o.env->err());
  ASSERT_TRUE(DB::Open(o, kIndex, &db_).ok());
  rocksdb::ColumnFamilyHandle* cf = db_->DefaultColumnFamily();
  std::string value;
  for (const int i : acked) {
    ASSERT_TRUE(db_->Get(kDefaultReadOptions, cf, Key(i), 5, &value).ok()) << i << " of " << acked.size();
    ASSERT_EQ(Value(i), value) << i;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::db
