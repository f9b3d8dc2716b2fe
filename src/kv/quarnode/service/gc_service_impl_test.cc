// The GC service through the real RPC layer on 127.0.0.1, over the real
// cluster membership, with the slot service's data path, the region and the
// GC manager faked behind it.
#include "kv/quarnode/service/gc_service_impl.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

using common::rpc::Controller;
using test::CountOf;
using test::FakeGc;
using test::FakeSlotIo;
using test::FakeVersionOps;
using test::HasRecord;
using test::LogCapture;

class GcServiceTest : public test::RpcDoorTest {
 protected:
  slotserverpb::NewGcResponse NewGc(int slot, int64_t region, Controller* cntl,
                                    const std::string& host = "127.0.0.1:7000", int level = slotserverpb::kIdle) {
    slotserverpb::GcService_Stub stub(&channel_);
    slotserverpb::NewGcRequest req;
    req.set_gc_host(host);
    req.set_pool_id(3);
    req.set_slot_sn(slot);
    req.set_region_sn(region);
    req.set_gc_level(static_cast<slotserverpb::GcLevel>(level));
    req.set_task_id(77);
    slotserverpb::NewGcResponse resp;
    stub.NewGc(cntl, &req, &resp, nullptr);
    return resp;
  }

  // Runs fn on I/O worker `worker` and waits for it: whatever the worker was
  // given before has run too.
  static void RunOnWorker(size_t worker, std::function<void()> fn) {
    std::promise<void> ran;
    ASSERT_TRUE(scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__, [&] {
      fn();
      ran.set_value();
    }));
    ran.get_future().wait();
  }

  // The region's normal-GC garbage count, read on its worker.
  static uint64_t Garbage(const std::shared_ptr<region::Region>& r) {
    uint64_t count = 0;
    bool bitmap = true;
    RunOnWorker(1, [&] { r->normal_gc()->GetGcIOCount(&count, &bitmap); });
    EXPECT_FALSE(bitmap);
    return count;
  }
};

TEST_F(GcServiceTest, NewGcTable) {
  HoldSlot(1, 1);
  FakeVersionOps& ops = FakeVersionOps::Get();
  auto ready = ops.AddRegion(1, 10, 1, 0);
  ops.AddRegion(1, 11, 1, 0, 0, 0, region::Region::kStateDeleting);
  ops.AddRegion(1, 12, 1, 0, 0, 0, region::Region::kStatePartial);
  struct Case {
    const char* name;
    int slot;
    int64_t region;
    int start_gc_code;
    std::string host;
    int level;
    int want_code;  // 0: no header at all
    bool starts_gc;
    bool clears;               // the ready region's GC statistics start afresh
    const char* error_record;  // "": none
  };
  const Case cases[] = {
      {"slot not held", 2, 10, 0, "127.0.0.1:7000", 1, -13151, false, false, ""},
      {"ready region", 1, 10, 0, "127.0.0.1:7000", 1, 0, true, true, ""},
      {"region being deleted", 1, 11, 0, "127.0.0.1:7000", 1, 0, true, false, ""},
      {"region not ready", 1, 12, 0, "127.0.0.1:7000", 1, -13155, false, false,
       "get region slot = 1 region = 12 failed, error = -13155"},
      {"region not found", 1, 13, 0, "127.0.0.1:7000", 1, -13153, false, false,
       "get region slot = 1 region = 13 failed, error = -13153"},
      {"gc start fails", 1, 11, 13001, "127.0.0.1:7000", 1, -13001, true, false,
       "StartGc index = 1 region = 11 failed, error = {code: -13001"},
      {"gc host outside the cluster network", 1, 10, 0, "10.9.9.9:7000", 1, -13000, false, false,
       "refused gc host '10.9.9.9:7000' outside cluster network 127.0.0.1/24"},
      {"gc level above the job levels", 1, 10, 0, "127.0.0.1:7000", 99, -13000, false, false,
       "refused gc level 99: remote=127.0.0.1:"},
      {"negative gc level", 1, 10, 0, "127.0.0.1:7000", -5, -13000, false, false, "refused gc level -5: remote="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnWorker(1, [&] { ready->normal_gc()->StatisticRegionWrite(0, 5, false); });
    const uint64_t garbage = Garbage(ready);
    ASSERT_GT(garbage, 0u);
    WithGc([&](FakeGc& g) {
      g.gc_starts.clear();
      g.start_gc_code = c.start_gc_code;
    });
    LogCapture capture;
    Controller cntl;
    slotserverpb::NewGcResponse resp = NewGc(c.slot, c.region, &cntl, c.host, c.level);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(c.want_code != 0, resp.has_header());
    EXPECT_EQ(c.want_code, resp.header().err().code());
    // The reset is posted to the slot's worker before the answer is sent.
    EXPECT_EQ(c.clears ? 0u : garbage, Garbage(ready));
    const std::string logs = capture.Take();
    WithGc([&](FakeGc& g) {
      ASSERT_EQ(c.starts_gc ? 1u : 0u, g.gc_starts.size());
      if (c.starts_gc) {
        EXPECT_EQ(3, g.gc_starts[0].pool_id);
        EXPECT_EQ(c.slot, g.gc_starts[0].slot_sn);
        EXPECT_EQ(c.region, g.gc_starts[0].region_sn);
        EXPECT_EQ(slotserverpb::kIdle, g.gc_starts[0].level);
        EXPECT_EQ(c.host, g.gc_starts[0].gc_host);
        EXPECT_FALSE(g.gc_starts[0].force);
      }
    });
    EXPECT_TRUE(HasRecord(logs, 2, "[NewGc()] [10/1:")) << logs;
    if (c.error_record[0] != '\0') {
      // A peer can repeat them: they pass the burst limiter.
      EXPECT_TRUE(HasRecord(logs, 4, c.error_record)) << logs;
      EXPECT_NE(std::string::npos, test::LineWith(logs, c.error_record).find("[NewGc()] [10/1:")) << logs;
    } else {
      EXPECT_FALSE(HasRecord(logs, 4, "")) << logs;
    }
  }
}

// A slot moving away takes no GC job (its database refuses the job's
// records): the caller hears so at once instead of a start that never runs.
TEST_F(GcServiceTest, NewGcOfASlotMovingAwayIsRefused) {
  HoldSlot(1, 1, SlotStatus_State_READ_ONLY_DB);
  FakeVersionOps::Get().AddRegion(1, 10, 1, 0);
  FakeVersionOps::Get().AddRegion(1, 11, 1, 0, 0, 0, region::Region::kStateDeleting);
  for (int64_t region : {10, 11}) {
    SCOPED_TRACE(region);
    WithGc([](FakeGc& g) { g.gc_starts.clear(); });
    LogCapture capture;
    Controller cntl;
    slotserverpb::NewGcResponse resp = NewGc(1, region, &cntl);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(-13124, resp.header().err().code());
    WithGc([](FakeGc& g) { EXPECT_TRUE(g.gc_starts.empty()); });
    EXPECT_TRUE(HasRecord(capture.Take(), 4, "moves away")) << region;
  }
  std::shared_ptr<Slot> slot;
  ASSERT_EQ(0, FakeSlotIo::Get().service->GetSlot(1, &slot));
  slot->state.store(SlotStatus_State_READY);
  Controller cntl;
  EXPECT_FALSE(NewGc(1, 10, &cntl).has_header());
  WithGc([](FakeGc& g) { EXPECT_EQ(1u, g.gc_starts.size()); });
}

TEST_F(GcServiceTest, GetGcInfoTable) {
  slotserverpb::GcService_Stub stub(&channel_);
  WithGc([](FakeGc& g) {
    g.last_info.set_region_sn(1);
    g.last_info.set_host("last");
    g.cur_info.set_region_sn(2);
    g.cur_info.set_host("current");
    g.region_size = 1 << 30;
  });
  for (int code : {0, -13153}) {
    SCOPED_TRACE(code);
    WithGc([&](FakeGc& g) { g.gc_info_code = code; });
    slotserverpb::GetGcInfoRequest req;
    req.set_slot_sn(1);
    req.set_region_sn(2);
    slotserverpb::GetGcInfoResponse resp;
    Controller cntl;
    stub.GetGcInfo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_TRUE(resp.has_last_info());
    EXPECT_TRUE(resp.has_cur_info());
    // A success carries a header whose code is an explicit 0.
    EXPECT_TRUE(resp.has_header());
    EXPECT_TRUE(resp.header().has_err());
    EXPECT_EQ(code, resp.header().err().code());
    if (code == 0) {
      EXPECT_EQ("last", resp.last_info().host());
      EXPECT_EQ("current", resp.cur_info().host());
      EXPECT_EQ(1 << 30, resp.region_size());
    } else {
      EXPECT_EQ(0u, resp.last_info().ByteSizeLong());
      EXPECT_EQ(0u, resp.cur_info().ByteSizeLong());
      EXPECT_EQ(0, resp.region_size());
    }
  }
}

// A full GC arms a job for every region: a request that names no pool (an
// empty one) or a level outside the job levels is refused and arms nothing.
TEST_F(GcServiceTest, StartFullGcRefusesRequestsWithoutPoolOrLevel) {
  // (name, pool, level); zeros are not sent, so the first is an empty request.
  const std::tuple<const char*, int32_t, int> cases[] = {
      {"empty request", 0, 0},
      {"no pool", 0, slotserverpb::kDeep},
      {"level above the job levels", 8, 99},
      {"negative level", 8, -5},
  };
  slotserverpb::GcService_Stub stub(&channel_);
  for (const auto& [name, pool, level] : cases) {
    SCOPED_TRACE(name);
    LogCapture capture;
    slotserverpb::StartFullGcRequest req;
    req.set_pool_id(pool);
    req.set_gc_level(static_cast<slotserverpb::GcLevel>(level));
    slotserverpb::StartFullGcResponse resp;
    Controller cntl;
    stub.StartFullGc(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(-13000, resp.header().err().code());
    WithGc([](FakeGc& g) { EXPECT_TRUE(g.full_gcs.empty()); });
    const std::string logs = capture.Take();
    EXPECT_TRUE(HasRecord(logs, 4, "refused full gc: remote=127.0.0.1:")) << logs;
    EXPECT_TRUE(HasRecord(logs, 2, "[AdmitCall()] slotserverpb.GcService.StartFullGc from 127.0.0.1:")) << logs;
  }
}

// One peer repeating an audited call: its audit lines stop at the window's
// burst, which says that the rest are counted.
TEST_F(GcServiceTest, RepeatedAuditedCallsLogABoundedTrail) {
  LogCapture capture;
  slotserverpb::GcService_Stub stub(&channel_);
  constexpr int kCalls = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    slotserverpb::StartFullGcRequest req;  // no pool: refused
    slotserverpb::StartFullGcResponse resp;
    Controller cntl;
    stub.StartFullGc(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(-13000, resp.header().err().code());
  }
  const int64_t windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() / 10;
  const std::string logs = capture.Take();
  const int lines = CountOf(logs, "[AdmitCall()] slotserverpb.GcService.StartFullGc from 127.0.0.1:");
  EXPECT_GE(lines, 1) << logs;
  EXPECT_LE(lines, 5 * static_cast<int>(windows + 1)) << logs;
  EXPECT_GE(CountOf(logs, "; its further calls within 10 s are counted, not logged"), 1) << logs;
}

TEST_F(GcServiceTest, StartFullGcAnswersEmpty) {
  LogCapture capture;
  slotserverpb::GcService_Stub stub(&channel_);
  slotserverpb::StartFullGcRequest req;
  req.set_pool_id(8);
  req.set_gc_level(slotserverpb::kDeep);
  req.set_gc_host("10.1.1.1:1");  // not used
  slotserverpb::StartFullGcResponse resp;
  Controller cntl;
  cntl.set_log_id(4242);
  stub.StartFullGc(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(0u, resp.ByteSizeLong());
  // Spread over 500 s by the idle GC.
  WithGc([](FakeGc& g) {
    EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{500u, slotserverpb::kDeep}}), g.full_gcs);
  });
  const std::string logs = capture.Take();
  // The caller's log id travels with the call.
  EXPECT_NE(std::string::npos, logs.find(", log id<4242>: pool=8, gc level=2\n")) << logs;
  EXPECT_TRUE(HasRecord(logs, 2, "[AdmitCall()] slotserverpb.GcService.StartFullGc from 127.0.0.1:")) << logs;
}

// Entry records: ten per second per thread; every call is still served.
TEST_F(GcServiceTest, EntryRecordsLimitedToTenPerSecond) {
  HoldSlot(1, 0);
  FakeVersionOps::Get().AddRegion(1, 11, 0, 0, 0, 0, region::Region::kStateDeleting);
  service::GcServiceImpl svc(&slots_, cluster_.get(), scheduler::GetScheduler(), SettingsOf(Snapshot{}));
  struct Done : google::protobuf::Closure {
    void Run() override { ++runs; }
    int runs = 0;
  };
  Done done;
  // The limiter's window is a whole second of the monotonic clock: start
  // early in one, so the eleven calls share it.
  for (;;) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ts.tv_nsec < 700000000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LogCapture capture;
  std::thread([&] {  // the capture started the limiter afresh
    for (int i = 0; i < 11; ++i) {
      Controller cntl;
      slotserverpb::NewGcRequest req;
      req.set_gc_host("127.0.0.1:7000");
      req.set_slot_sn(1);
      req.set_region_sn(11);
      slotserverpb::NewGcResponse resp;
      svc.NewGc(&cntl, &req, &resp, &done);
    }
  })
      .join();
  const std::string logs = capture.Take();
  EXPECT_EQ(11, done.runs);
  WithGc([](FakeGc& g) { EXPECT_EQ(11u, g.gc_starts.size()); });
  EXPECT_EQ(10, CountOf(logs, ": pool=0, slot=1, region=11, gc level=0\n")) << logs;
  EXPECT_TRUE(HasRecord(logs, 2, "[NewGc()] [10/1:1] remote<0.0.0.0:0>, log id<0>: pool=0")) << logs;
}

// Every method answers an empty request through the door, the region
// service's beside it too (run under AddressSanitizer, this also shows that
// no handler reads the request after the reply freed it).
TEST_F(GcServiceTest, EveryMethodAnswersAnEmptyRequest) {
  for (google::protobuf::Service* svc : {static_cast<google::protobuf::Service*>(gc_service_.get()),
                                         static_cast<google::protobuf::Service*>(region_service_.get())}) {
    const google::protobuf::ServiceDescriptor* sd = svc->GetDescriptor();
    for (int i = 0; i < sd->method_count(); ++i) {
      const google::protobuf::MethodDescriptor* m = sd->method(i);
      SCOPED_TRACE(m->full_name());
      std::unique_ptr<google::protobuf::Message> req(svc->GetRequestPrototype(m).New());
      std::unique_ptr<google::protobuf::Message> resp(svc->GetResponsePrototype(m).New());
      Controller cntl;
      channel_.CallMethod(m, &cntl, req.get(), resp.get(), nullptr);
      EXPECT_NE(common::rpc::ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
