/*
 * Runs DBInstance over MetaIndexDB handles on a file system whose appends can be made to fail, and
 * checks the error codes and states it reports. The tests attach handles opened through the
 * fixture and take the instance from undefined through read-write, frozen and read-only to closed.
 * The fixture keeps its own reference to those handles, so a test can look at a handle's state
 * after the instance has let go of it. The numbers are negated error constants: -13121 unexpected
 * state, -13122 already closed, -13123 unwritable, -13124 in emigration.
 */
#include "kv/quarnode/slot/db_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/quarnode/testing/slot_db_env.h"

namespace zelbo::tolm::kv::qn {
namespace {

using Instance = ::zelbo::tolm::kv::qn::DBInstance;

using test::CountLogs;
using test::ScopedLogCapture;
using test::SlotDbTestEnv;

constexpr int32_t kPool = 2;
const char* const kFs = "slotmeta";

class DbInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = std::make_unique<SlotDbTestEnv>(test::SlotDbFs::kFaultyLocal); }
  void TearDown() override {
    // Some handles were already closed by the test, so a second Close must be harmless. The
    // handles are dropped before the environment they were opened in.
    for (auto& h : handles_) h->Close();
    handles_.clear();
    env_.reset();
  }

  std::shared_ptr<MetaIndexDB> OpenHandle(int32_t slot, bool read_only = false) {
    auto h = std::make_shared<MetaIndexDB>(slot);
    h->SetReportState([](SlotStatus_State) {});
    // Registered before the opening, so a handle that fails to open is closed by TearDown too.
    handles_.push_back(h);
    common::Error err = read_only ? h->OpenReadOnly(kPool, kFs, nullptr) : h->Open(kPool, kFs, nullptr);
    // EXPECT rather than ASSERT, because a failing ASSERT returns void and this function returns a
    // handle.
    EXPECT_EQ(err.Code(), 0) << err;
    return h;
  }

  static common::Error Put(Instance& db, const std::string& k, const std::string& v) {
    return db.Put(kv::db::kDefaultWriteOptions, k, v);
  }
  static common::Error Get(Instance& db, const std::string& k, std::string* v) {
    return db.Get(kv::db::kDefaultReadOptions, k, v);
  }
  static common::Error Scan(Instance& db, std::vector<std::string>* keys) {
    return db.Iterate(kv::db::kDefaultReadOptions, "", [&](rocksdb::Iterator* it) {
      for (; it->Valid(); it->Next()) keys->push_back(it->key().ToString());
    });
  }

  std::unique_ptr<SlotDbTestEnv> env_;
  std::vector<std::shared_ptr<MetaIndexDB>> handles_;
};

TEST_F(DbInstanceTest, UnopenedInstanceRefusesEverything) {
  Instance db;
  std::string v;
  std::vector<std::string> keys;
  EXPECT_EQ(db.slot_sn(), -1);
  EXPECT_EQ(db.state(), kDBStateUndefined);
  EXPECT_EQ(Get(db, "@a", &v).Code(), -13122);
  EXPECT_EQ(Scan(db, &keys).Code(), -13122);
  EXPECT_EQ(Put(db, "@a", "1").Code(), -13123);
  EXPECT_EQ(db.Delete(kv::db::kDefaultWriteOptions, "@a").Code(), -13123);
  rocksdb::WriteBatch batch;
  EXPECT_EQ(db.Write(kv::db::kDefaultWriteOptions, &batch).Code(), -13123);
  EXPECT_EQ(db.CompactVersionRange(nullptr, 1, 2, nullptr).Code(), -13123);
  EXPECT_EQ(db.Flush().Code(), -13123);
  EXPECT_EQ(db.MakeUnwritable().Code(), -13121);
  // Starts non-null so that the emptying can be seen. This handle is never opened, so it stays out
  // of handles_.
  auto previous = std::make_shared<MetaIndexDB>(99);
  EXPECT_EQ(db.SwitchToReadOnly(nullptr, &previous).Code(), -13121);
  EXPECT_FALSE(previous);  // emptied even on failure
  std::string prop;
  EXPECT_FALSE(db.GetProperty("rocksdb.estimate-num-keys", &prop));
}

TEST_F(DbInstanceTest, OpenOnlyFromUndefinedOrClosed) {
  auto rw = OpenHandle(3);
  Instance db;
  ASSERT_EQ(db.Open(rw).Code(), 0);
  EXPECT_EQ(db.slot_sn(), 3);
  // A second handle is refused while one is attached, and the slot number stays 3 instead of
  // becoming 4.
  auto other = OpenHandle(4);
  EXPECT_EQ(db.Open(other).Code(), -13121);
  EXPECT_EQ(db.slot_sn(), 3);
  ASSERT_EQ(Put(db, "@a", "1").Code(), 0);

  db.Close();
  EXPECT_EQ(db.state(), kDBStateClosed);
  EXPECT_EQ(rw->state(), MetaIndexDB::kStateClosed);
  std::string v;
  EXPECT_EQ(Get(db, "@a", &v).Code(), -13122);
  // The failed Open above left this handle open and unattached, so it can be attached now.
  ASSERT_EQ(db.Open(other).Code(), 0);
  EXPECT_EQ(db.state(), kDBStateOpenReadWrite);
  EXPECT_EQ(db.slot_sn(), 4);
}

TEST_F(DbInstanceTest, EmigrationFreezesThenSwitchesToReadOnly) {
  auto rw = OpenHandle(5);
  Instance db;
  ASSERT_EQ(db.Open(rw).Code(), 0);
  ASSERT_EQ(Put(db, "@a", "1").Code(), 0);

  std::shared_ptr<MetaIndexDB> previous;
  EXPECT_EQ(db.SwitchToReadOnly(rw, &previous).Code(), -13121);  // not frozen yet

  ASSERT_EQ(db.MakeUnwritable().Code(), 0);
  EXPECT_EQ(db.state(), kDBStateFlushedNotWritable);
  EXPECT_EQ(Put(db, "@b", "2").Code(), -13123);
  std::string v;
  ASSERT_EQ(Get(db, "@a", &v).Code(), 0);
  EXPECT_EQ(v, "1");
  // Repeating the freeze after a good flush succeeds, so a caller may simply retry it.
  EXPECT_EQ(db.MakeUnwritable().Code(), 0);

  auto ro = OpenHandle(5, true);
  ASSERT_EQ(db.SwitchToReadOnly(ro, &previous).Code(), 0);
  EXPECT_EQ(previous, rw);
  EXPECT_EQ(db.state(), kDBStateReadOnly);
  EXPECT_EQ(db.slot_sn(), 5);
  ASSERT_EQ(Get(db, "@a", &v).Code(), 0);
  EXPECT_EQ(v, "1");
  std::string prop;
  EXPECT_TRUE(db.GetProperty("rocksdb.estimate-num-keys", &prop));
  EXPECT_EQ(Put(db, "@b", "2").Code(), -13123);
  EXPECT_EQ(db.Flush().Code(), -13123);
  EXPECT_EQ(db.MakeUnwritable().Code(), -13123);
  // Here previous still holds rw from the first switch; the refused second one empties it although
  // it moves nothing.
  EXPECT_EQ(db.SwitchToReadOnly(ro, &previous).Code(), -13124);
  EXPECT_FALSE(previous);

  // Close closes the read-only handle; the read-write one is the caller's.
  db.Close();
  EXPECT_EQ(ro->state(), MetaIndexDB::kStateClosed);
  EXPECT_EQ(rw->state(), MetaIndexDB::kStateOpen);
  // A closed instance answers -13122 here, one never opened -13121.
  EXPECT_EQ(db.MakeUnwritable().Code(), -13122);
  db.Close();
  EXPECT_EQ(db.state(), kDBStateClosed);
}

TEST_F(DbInstanceTest, StatusesBecomeErrors) {
  auto rw = OpenHandle(6);
  Instance db;
  ASSERT_EQ(db.Open(rw).Code(), 0);
  std::string v;
  {
    // Captures only this one Get, so that log lines of later steps cannot enter the count.
    ScopedLogCapture logs;
    common::Error missing = Get(db, "@nothing", &v);
    EXPECT_EQ(missing.Code(), -1);
    EXPECT_EQ(CountLogs(logs.Records(), "db=6 err="), 0);  // not found is no failure to log
  }

  ASSERT_EQ(Put(db, "@a", "1").Code(), 0);
  int32_t count = 0;
  rocksdb::Slice prefix("@");
  EXPECT_EQ(db.CompactVersionRange(&prefix, 1, 5, &count).Code(), 0);

  // A handle closed under the instance: writes see the shutdown as a closed
  // slot, scans keep RocksDB's code.
  rw->Close();
  // The instance is still in its read-write state, so Put passes the state check and the refusal
  // comes from the handle's status.
  EXPECT_EQ(Put(db, "@a", "2").Code(), -13122);
  EXPECT_EQ(Get(db, "@a", &v).Code(), -13122);
  std::vector<std::string> keys;
  common::Error scan = Scan(db, &keys);
  EXPECT_EQ(scan.Code(), -8);
  EXPECT_NE(std::string(scan.Message()).find("Shutdown"), std::string::npos) << scan;
}

TEST_F(DbInstanceTest, WriteIoErrorKeepsItsCodeAndText) {
  auto rw = OpenHandle(7);
  Instance db;
  ASSERT_EQ(db.Open(rw).Code(), 0);
  // Set after the opening, which needs working appends itself.
  env_->fault().FailAppendsAfter(0);
  ScopedLogCapture logs;
  common::Error err = Put(db, "@a", "1");
  EXPECT_EQ(err.Code(), -5);
  EXPECT_EQ(CountLogs(logs.Records(), "db=7 err={code: -5, message: \"IO error"), 1);
  EXPECT_NE(std::string(err.Message()).find("IO error"), std::string::npos) << err;
}

TEST_F(DbInstanceTest, FailedFlushIsReportedRetriedAndBlocksTheSwitch) {
  auto rw = OpenHandle(8);
  Instance db;
  ASSERT_EQ(db.Open(rw).Code(), 0);
  // Gives the flush something to write, so that the fault hits it.
  ASSERT_EQ(Put(db, "@a", "1").Code(), 0);
  env_->fault().FailAppendsAfter(0);
  EXPECT_EQ(db.Flush().Code(), -5);

  // The freeze reports the failed flush and flushes again next time.
  common::Error frozen = db.MakeUnwritable();
  EXPECT_NE(frozen.Code(), 0) << frozen;
  // The state advances although the flush failed: writes are refused from here on, and only the
  // flush is still owed.
  EXPECT_EQ(db.state(), kDBStateFlushedNotWritable);
  // Emigration never leaves unflushed data behind: no switch until a flush
  // has succeeded.
  std::shared_ptr<MetaIndexDB> previous;
  EXPECT_EQ(db.SwitchToReadOnly(rw, &previous).Code(), -error::kErrorSSSlotFlushDb);
  EXPECT_FALSE(previous);
  EXPECT_EQ(db.state(), kDBStateFlushedNotWritable);
  EXPECT_EQ(db.slot_sn(), 8);

  // Healed first, so that the reopening run by the timer finds working appends.
  env_->fault().Heal();
  env_->timer.RunAll();  // the handle reopens after the stopped database
  EXPECT_EQ(rw->state(), MetaIndexDB::kStateOpen);
  // The first call makes up for the failed flush; the second finds none owed.
  EXPECT_EQ(db.MakeUnwritable().Code(), 0);
  EXPECT_EQ(db.MakeUnwritable().Code(), 0);
  std::string v;
  // The value outlived the failed flushes and the reopening.
  ASSERT_EQ(Get(db, "@a", &v).Code(), 0);
  EXPECT_EQ(v, "1");
  auto ro = OpenHandle(8, true);
  ASSERT_EQ(db.SwitchToReadOnly(ro, &previous).Code(), 0);
  EXPECT_EQ(previous, rw);
  EXPECT_EQ(db.state(), kDBStateReadOnly);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
