/*
 * Exercises GcInfo against a real GcDB on the fixture's database, with the slot service replaced
 * by callbacks that log their calls as strings. Entry() builds a new entry over the shared db_, so
 * a test can put a record in the database first and see how the entry picks it up. The tests cover
 * how a job ends, the one-time loading of record and size, the status mapping, and the logging of
 * failed lookups and writes.
 */
#include "kv/quarnode/gc/gc_info.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "kv/quarnode/testing/slot_db_fixture.h"

namespace zelbo::tolm::kv::qn::gc {
namespace {

using Status = gcservicepb::JobStatusReport;
using Info = slotserverpb::GcInfo;

constexpr int64_t kRegion = 7;

class GcInfoTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    // Needs handle_, so the base SetUp has to run first.
    db_ = std::make_shared<GcDB>(handle_);
  }

  // The callbacks capture the fixture, so an entry must not call them after the test object is
  // gone. Their strings read slot/region, as in "size 3/7".
  std::shared_ptr<GcInfo> Entry() {
    GcInfoEnv env;
    env.region_size = [this](int64_t region, int32_t slot, int64_t* bytes) {
      ++size_lookups_;
      calls_.push_back("size " + std::to_string(slot) + "/" + std::to_string(region));
      // Leaves *bytes alone on a failure, so a size seen after one comes from the entry and not
      // from this callback.
      if (size_rc_ == 0) *bytes = size_;
      return size_rc_;
    };
    env.set_capacity = [this](int32_t slot, int64_t region, uint64_t bytes) {
      calls_.push_back("cap " + std::to_string(slot) + "/" + std::to_string(region) + " " + std::to_string(bytes));
    };
    env.set_capacity_without_snap = [this](int32_t slot, int64_t region, uint64_t bytes) {
      calls_.push_back("nosnap " + std::to_string(slot) + "/" + std::to_string(region) + " " + std::to_string(bytes));
    };
    return std::make_shared<GcInfo>(kPool, kSlot, kRegion, db_, env);
  }

  // A previous successful job in the 'K' record.
  Info StorePrevious() {
    Info prev;
    prev.set_region_sn(kRegion);
    prev.set_slot_sn(kSlot);
    prev.set_valid_data_num(5);
    prev.set_gc_status(Info::kStatusDone);
    EXPECT_EQ(db_->WriteGcInfo(kRegion, prev), 0);
    return prev;
  }

  Info Stored() {
    Info info;
    EXPECT_EQ(db_->ReadGcInfo(kRegion, &info), 0);
    return info;
  }

  std::shared_ptr<GcDB> db_;
  std::vector<std::string> calls_;
  int size_lookups_ = 0;
  int size_rc_ = 0;
  int64_t size_ = 1 << 30;
};

// Compares the serialized bytes, which covers the fields a test does not name one by one.
bool SameMessage(const Info& a, const Info& b) { return a.SerializeAsString() == b.SerializeAsString(); }

TEST_F(GcInfoTest, FinishJob) {
  struct Case {
    const char* name;
    int32_t before, after, valid, valid_nosnap;
    bool has_header;
    int32_t error_code;
    std::vector<std::string> calls;
    Info::GCStatus last_status;  // kStatusError: the job failed
  };
  // INT_MIN chunks before and 1 after would wrap to INT_MAX in 32 bits and look like freed chunks;
  // in 64 bits the difference is negative and nothing is posted. INT_MAX valid blocks give
  // 2147483647 * 4096 = 8796093018112 bytes, far beyond int32.
  const std::vector<Case> cases = {
      {"success frees chunks", 10, 7, 100, 80, true, 0, {"cap 3/7 409600", "nosnap 3/7 327680"}, Info::kStatusDone},
      {"no header counts as success",
       10,
       7,
       100,
       80,
       false,
       0,
       {"cap 3/7 409600", "nosnap 3/7 327680"},
       Info::kStatusDone},
      {"nothing freed", 10, 10, 100, 80, true, 0, {}, Info::kStatusNotNeedGc},
      {"more after than before", 10, 12, 100, 80, true, 0, {}, Info::kStatusNotNeedGc},
      {"counts that wrap in int32", INT_MIN, 1, 100, 80, true, 0, {}, Info::kStatusNotNeedGc},
      {"counts too large for int32 products",
       10,
       7,
       INT_MAX,
       1,
       true,
       0,
       {"cap 3/7 8796093018112", "nosnap 3/7 4096"},
       Info::kStatusDone},
      {"negative valid count", 10, 7, -1, 80, true, 0, {}, Info::kStatusDone},
      {"failed job", 10, 7, 100, 80, true, 13004, {}, Info::kStatusError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // The cases share one database, so the record is put back each time; otherwise the failed job
    // would be compared with what the case before it stored.
    const Info prev = StorePrevious();
    auto entry = Entry();
    gcservicepb::SubmitGcInfo plan;
    plan.set_chunk_num_before_gc(c.before);
    plan.set_chunk_num_after_gc(c.after);
    plan.set_valid_data_num(c.valid);
    plan.set_valid_data_num_withoutsnap(c.valid_nosnap);
    entry->SetCurInfo(plan, "10.0.0.9:9000", slotserverpb::kIdle);
    gcservicepb::FinishJob job;
    if (c.has_header) job.mutable_header()->set_error_code(c.error_code);
    job.set_gc_end_time(1234);
    entry->SetLastInfo(job);

    // Checked before GetInfo, whose size lookup would add its own string to calls_. The comparison
    // also fixes the order: capacity first, then capacity without snapshots.
    EXPECT_EQ(calls_, c.calls);
    Info last, cur;
    int64_t size = 0;
    entry->GetInfo(&last, &cur, &size, kPool, kSlot, kRegion);
    if (c.last_status == Info::kStatusError) {
      EXPECT_EQ(cur.gc_status(), Info::kStatusError);
      // The job reports 13004 and the entry holds it negated, after its trip through
      // common::Error.
      EXPECT_EQ(cur.error_code(), -13004);
      EXPECT_EQ(cur.error_message(), "kv layer parse message failed");
      EXPECT_EQ(cur.gc_end_time(), 1234);
      EXPECT_TRUE(SameMessage(last, prev));
      // The finish writes last_info_ even for a failed job, so this shows that the write put back
      // the same record.
      EXPECT_TRUE(SameMessage(Stored(), prev));
    } else {
      EXPECT_EQ(last.gc_status(), c.last_status);
      EXPECT_EQ(last.region_sn(), kRegion);
      EXPECT_EQ(last.slot_sn(), kSlot);
      EXPECT_EQ(last.host(), "10.0.0.9:9000");
      EXPECT_EQ(last.level(), slotserverpb::kIdle);
      EXPECT_EQ(last.gc_end_time(), 1234);
      // A successful finish clears the current information, ids included.
      EXPECT_EQ(cur.ByteSizeLong(), 0u);
      EXPECT_TRUE(SameMessage(Stored(), last));
    }
  }
}

TEST_F(GcInfoTest, GetInfoReadsTheRecordAndTheSizeOnce) {
  const Info prev = StorePrevious();
  auto entry = Entry();
  Info last, cur;
  // Starts at -1 so that the value seen later must have been written by GetInfo.
  int64_t size = -1;
  entry->GetInfo(&last, &cur, &size, kPool, kSlot, kRegion);
  EXPECT_TRUE(SameMessage(last, prev));
  EXPECT_EQ(cur.slot_sn(), kSlot);
  EXPECT_EQ(cur.region_sn(), kRegion);
  EXPECT_EQ(cur.gc_status(), Info::kStatusQueueing);
  EXPECT_EQ(size, 1 << 30);
  EXPECT_EQ(calls_, (std::vector<std::string>{"size 3/7"}));

  // Neither the record nor the size is read again.
  Info changed;
  // Both sources now hold other values than the entry has cached, so a second read of either would
  // show in the results.
  changed.set_valid_data_num(99);
  ASSERT_EQ(db_->WriteGcInfo(kRegion, changed), 0);
  size_ = 5;
  entry->GetInfo(&last, &cur, &size, kPool, kSlot, kRegion);
  EXPECT_TRUE(SameMessage(last, prev));
  EXPECT_EQ(size, 1 << 30);
  EXPECT_EQ(size_lookups_, 1);
}

TEST_F(GcInfoTest, FailedSizeLookupIsLoggedAndRetried) {
  auto entry = Entry();
  Info last, cur;
  int64_t size = -1;
  size_rc_ = -13153;
  test::ScopedLogCapture logs;
  entry->GetInfo(&last, &cur, &size, kPool, kSlot, kRegion);
  EXPECT_EQ(size, 0);
  // The entry's one read of the record found nothing, so the last information is an empty message.
  EXPECT_EQ(last.ByteSizeLong(), 0u);  // no record
  EXPECT_EQ(test::CountLogs(logs.Records(), "get region=7 failed"), 1);

  size_rc_ = 0;
  entry->GetInfo(&last, &cur, &size, kPool, kSlot, kRegion);
  EXPECT_EQ(size, 1 << 30);
  // The second lookup shows that a failure is not cached, unlike the success in the test above.
  EXPECT_EQ(size_lookups_, 2);
}

TEST_F(GcInfoTest, GetInfoForAnotherSlotWarnsAndAnswersFromTheEntry) {
  auto entry = Entry();
  Info last, cur;
  int64_t size = 0;
  test::ScopedLogCapture logs;
  entry->GetInfo(&last, &cur, &size, kPool + 1, kSlot + 1, kRegion);
  EXPECT_EQ(cur.slot_sn(), kSlot);
  // The lookup went out with the entry's slot 3, not with the 4 of the request.
  EXPECT_EQ(calls_, (std::vector<std::string>{"size 3/7"}));
  EXPECT_EQ(test::CountLogs(logs.Records(), "gc info asked for pool=3 slot=4 region=7"), 1);
}

TEST_F(GcInfoTest, StatusReportsMapToTheServerStatus) {
  struct Case {
    // An int, so that the table can hold 9, a value the status switch has no case for.
    int reported;
    Info::GCStatus expected;
  };
  const std::vector<Case> cases = {
      {Status::kStatusQueueing, Info::kStatusScanning},   {Status::kStatusScanning, Info::kStatusScanning},
      {Status::kStatusReplaying, Info::kStatusReplaying}, {Status::kStatusDone, Info::kStatusDone},
      {Status::kStatusError, Info::kStatusError},         {9, Info::kStatusReplaying},
  };
  auto entry = Entry();
  entry->UpdateCurInfo(0, 0, 0, Status::kStatusReplaying);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    // The case before leaves the error status behind. Going back to replaying first lets the check
    // show that an unknown status keeps the earlier one.
    if (c.reported == 9) entry->UpdateCurInfo(0, 0, 0, Status::kStatusReplaying);
    test::ScopedLogCapture logs;
    // Distinct values, so that swapped arguments would show in the checks below.
    entry->UpdateCurInfoWithMilestone(1, 2, 3, static_cast<Status::Status>(c.reported), 10, 11, 12, 13, 14, 15);
    Info cur;
    entry->GetCurInfo(&cur);
    EXPECT_EQ(cur.gc_status(), c.expected);
    EXPECT_EQ(cur.moved_data_num2hot(), 1);
    EXPECT_EQ(cur.moved_data_num2warm(), 2);
    EXPECT_EQ(cur.moved_data_num2cold(), 3);
    EXPECT_EQ(cur.gc_join_queue_time(), 10);
    EXPECT_EQ(cur.gc_start_replaying_time(), 15);
    EXPECT_EQ(test::CountLogs(logs.Records(), "gc task is unknown status=9"), c.reported == 9 ? 1 : 0);
  }
}

TEST_F(GcInfoTest, SecondJobKeepsTheRegionAndAFailedWriteIsLogged) {
  auto entry = Entry();
  for (int job = 0; job < 2; ++job) {
    gcservicepb::SubmitGcInfo plan;
    plan.set_chunk_num_before_gc(4);
    plan.set_chunk_num_after_gc(2);
    entry->SetCurInfo(plan, "h", slotserverpb::kNormal);
    Info cur;
    entry->GetCurInfo(&cur);
    // In the second round this holds just because SetCurInfo fills in the ids again after the
    // first finish cleared them.
    EXPECT_EQ(cur.region_sn(), kRegion) << job;
    entry->SetLastInfo(gcservicepb::FinishJob());
    EXPECT_EQ(Stored().region_sn(), kRegion) << job;
  }

  env_->fault().FailAppendsAfter(0);
  ASSERT_EQ(RawPut("@x", "1").Code(), -5);  // the database stops
  test::ScopedLogCapture logs;
  // No job was started since the last finish, so the counts are 0 and 0 and nothing is freed, yet
  // the record is still written, and that write fails. The region in the log comes from the
  // entry's own id, as the message was cleared.
  entry->SetLastInfo(gcservicepb::FinishJob());
  EXPECT_EQ(test::CountLogs(logs.Records(), "write last gc info failed: region=7 rc=5"), 1);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::gc
