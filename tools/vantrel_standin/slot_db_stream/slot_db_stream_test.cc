// A slot database on the stream file system (db_fs_type 0): the registry's
// stream backends, each with its own client, against the stand-in fs master
// and metadata server and the stand-in chunk store, in process on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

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

class SlotDbOnStream : public ::testing::Test {
 protected:
  void SetUp() override {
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
    master_ = std::make_unique<tools::vantrel_standin::StandinFs>(std::move(fm));
    ASSERT_EQ("", master_->Start());

    // Chunk I/O over the RPC layer.
    store::cc::ChunkClientSetUseBrpc();
    // The clients and their chunk store client read their settings from the
    // server's configuration file.
    const std::string conf = dir_.work() + "/tolm.conf";
    std::ofstream(conf) << "[global]\nfm_addr_list = " << master_->listen_address().as_str()
                        << "\ncm_addr_list = " << cms_->master_address().as_str()
                        << "\n[chunkclient]\ncc_fc_use_rdma = false\n[vantrel_client]\nvtl_client_op_max_retry = 7\n";
    Configs c("");
    c.db_fs_type = 0;
    c.qn_vantrel_client_num = 2;
    c.config_file = conf;
    ASSERT_EQ(0, FS::GlobalInit(c, 0));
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
  static std::string Key(int i) { return "r" + std::to_string(100000 + i); }
  static std::string Value(int i) { return std::string(100 + i % 50, static_cast<char>('a' + i % 26)); }

  test::ScopedWorkDir dir_;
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
  ASSERT_EQ(0, other.Initialize());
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

}  // namespace
}  // namespace zelbo::tolm::kv::db
