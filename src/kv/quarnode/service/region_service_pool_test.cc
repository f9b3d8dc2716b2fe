// Pool and cluster information through the real RPC layer on 127.0.0.1: each
// call is answered by the chunk client of the I/O worker its log id picks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rpc/controller.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "kv/quarnode/testing/wait_record.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

using common::rpc::Controller;
using test::FakeChunkInfo;
using test::HasRecord;
using test::LogCapture;
using test::WaitForRecord;

class PoolInfoRpcTest : public test::RpcDoorTest {
 protected:
  PoolInfoRpcTest() : RpcDoorTest(kVersionDoor) {}

 protected:
  // Runs fn with the fake store's mutex held. The mutex is not recursive, so fn must not call
  // Calls or WithChunk itself.
  template <class Fn>
  static void WithChunk(Fn fn) {
    std::lock_guard<std::mutex> l(FakeChunkInfo::Get().mu);
    fn(FakeChunkInfo::Get());
  }
  // Returns a copy made under the lock, so a test can look through the calls while workers may
  // still add to the original.
  static std::vector<FakeChunkInfo::Call> Calls() {
    std::lock_guard<std::mutex> l(FakeChunkInfo::Get().mu);
    return FakeChunkInfo::Get().calls;
  }

  // The null closure makes the stub call synchronous, so resp is complete when it is returned.
  // Failed covers the RPC itself; a store error arrives in the reply header and does not trip this
  // check, which lets the failure test use the same helper.
  slotserverpb::GetPoolsCapacityInfoResponse Capacity(const std::vector<int32_t>& pools) {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::GetPoolsCapacityInfoRequest req;
    for (int32_t p : pools) req.add_pool_ids(p);
    slotserverpb::GetPoolsCapacityInfoResponse resp;
    Controller cntl;
    stub.GetPoolsCapacityInfo(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return resp;
  }
  slotserverpb::ListPoolsInfoResponse Pools() {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::ListPoolsInfoRequest req;
    slotserverpb::ListPoolsInfoResponse resp;
    Controller cntl;
    stub.ListPoolsInfo(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return resp;
  }
  slotserverpb::GetClusterInfoResponse Cluster() {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::GetClusterInfoRequest req;
    slotserverpb::GetClusterInfoResponse resp;
    Controller cntl;
    stub.GetClusterInfo(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return resp;
  }
};

TEST_F(PoolInfoRpcTest, ConsecutiveCallsRotateOverTheWorkers) {
  // Other handlers that draw a log id move the rotation on as well.
  {
    // This call's result is not checked; it is made for the log id it draws, just before the four
    // calls that are compared. It does not show up among the fake's calls.
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::QueryServerConfigRequest req;
    slotserverpb::QueryServerConfigResponse resp;
    Controller cntl;
    stub.QueryServerConfig(&cntl, &req, &resp, nullptr);
  }
  Capacity({1});
  Pools();
  Cluster();
  Capacity({});
  const auto calls = Calls();
  // Stops the test on a wrong count, as the loop and the checks below index both arrays by
  // position.
  ASSERT_EQ(4u, calls.size());
  // Log ids 1, 2, 3, 4 on three workers.
  const int want[] = {1, 2, 0, 1};
  // The expected worker is the log id modulo 3: 1 and 2 stay as they are, 3 wraps to 0 and 4 to 1.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(want[i], calls[i].worker) << calls[i].op;
  EXPECT_EQ("GetCapacityInfo", calls[0].op);
  EXPECT_EQ("ListPoolsInfo", calls[1].op);
  EXPECT_EQ("GetClusterInfo", calls[2].op);
  EXPECT_TRUE(calls[3].pool_ids.empty());  // an empty list passes unchanged
}

TEST_F(PoolInfoRpcTest, RepliesCarryTheStoresAnswer) {
  WithChunk([](FakeChunkInfo& f) {
    f.capacity.available_cluster_capacity = 1000;
    f.capacity.total_cluster_capacity = 4000;
    // The first three values are the pool id, the available and the total capacity; the fourth has
    // no field in the reply. The pools add up to 300 of 1200, unlike the cluster's 1000 of 4000,
    // so a reply that summed the pools would fail.
    f.capacity.pool_cap_infos.push_back({7, 100, 400, 3});
    f.capacity.pool_cap_infos.push_back({2, 200, 800, 3});
    f.pools.push_back({});
    f.pools.back().pool_id = 9;
    f.pools.back().pool_name = "gold";
    f.wwn = "wwn-1";
  });
  const auto cap = Capacity({7, 2, -1});
  // Success leaves the header unset, so its mere presence in a reply signals an error.
  EXPECT_FALSE(cap.has_header());
  EXPECT_EQ(1000, cap.cluster_available_capacity());
  EXPECT_EQ(4000, cap.cluster_total_capacity());
  ASSERT_EQ(2, cap.infos_size());
  // Pool 7 comes before pool 2, as in the fake's list, which shows that the reply is not sorted.
  EXPECT_EQ(7, cap.infos(0).pool_id());
  EXPECT_EQ(100, cap.infos(0).available_capacity());
  EXPECT_EQ(400, cap.infos(0).total_capacity());
  EXPECT_EQ(2, cap.infos(1).pool_id());
  const auto calls = Calls();
  ASSERT_EQ(1u, calls.size());
  // The -1 in the request has become the largest 32-bit unsigned value, and the ids kept their
  // order.
  EXPECT_EQ((std::vector<uint32_t>{7, 2, 0xFFFFFFFFu}), calls[0].pool_ids);

  const auto pools = Pools();
  ASSERT_EQ(1, pools.infos_size());
  EXPECT_EQ(9, pools.infos(0).pool_id());
  EXPECT_EQ("gold", pools.infos(0).pool_name());
  EXPECT_EQ("wwn-1", Cluster().info().wwn());

  // A null result with code 0 leaves the reply empty.
  WithChunk([](FakeChunkInfo& f) { f.null_capacity = true; });
  const auto empty = Capacity({7});
  EXPECT_FALSE(empty.has_header());
  EXPECT_EQ(0, empty.infos_size());
  // The fake still holds the total of 4000 set above, so the zero here is the field's default and
  // not a copied value.
  EXPECT_EQ(0, empty.cluster_total_capacity());
}

TEST_F(PoolInfoRpcTest, FailureCodesOfEitherSign) {
  // The store is filled first, so that the empty replies below come from the failure code and not
  // from an empty store.
  WithChunk([](FakeChunkInfo& f) {
    f.capacity.pool_cap_infos.push_back({7, 100, 400, 3});
    f.pools.push_back({});
    f.wwn = "never-sent";
  });
  for (int code : {12302, -12302}) {
    SCOPED_TRACE(code);
    // Only the code changes between rounds; the pools and the name stay in place.
    WithChunk([code](FakeChunkInfo& f) { f.code = code; });
    LogCapture cap;
    const auto c = Capacity({7});
    // Both rounds expect the same negative code: 12302 is turned into -12302, and -12302 stays as
    // it is.
    EXPECT_EQ(-12302, c.header().err().code());
    EXPECT_EQ(0, c.infos_size());
    const auto p = Pools();
    EXPECT_EQ(-12302, p.header().err().code());
    EXPECT_EQ(0, p.infos_size());
    const auto i = Cluster();
    EXPECT_EQ(-12302, i.header().err().code());
    EXPECT_FALSE(i.has_info());
    if (code > 0) {  // first round: each worker thread's first record passes its limiter
      // The routines log after they run the closure, so the client can have its reply before the
      // record is written. Waiting for the record of the last call closes that gap.
      const std::string logs = WaitForRecord(cap, "us. code=12302");
      EXPECT_TRUE(HasRecord(logs, 2, "us. r=12302")) << logs;
      // The name is empty in the record although the fake holds "never-sent", since the routine
      // logs it only for code 0.
      EXPECT_TRUE(HasRecord(logs, 2, "GetClusterInfoRoutine, wwn=,remote=127.0.0.1:")) << logs;
      EXPECT_TRUE(HasRecord(logs, 2, "us. code=12302")) << logs;
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
