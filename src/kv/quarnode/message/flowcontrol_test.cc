#include "kv/quarnode/message/flowcontrol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn::message::flowcontrol {
namespace {

using test::PublishConf;

// The clock IsControl reads; starts well past 0 so that a thread's first
// call always sums the totals.
std::atomic<uint64_t> g_now_ns{1000000000ULL};
uint64_t FakeNow() { return g_now_ns.load(); }
void AdvanceUs(uint64_t us) { g_now_ns += us * 1000; }

// Each case's threads are new ones: their flow-control state and their
// snapshot of the configuration start fresh.
void OnThread(const std::function<void()>& fn) { std::thread(fn).join(); }

class FlowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalInit(0);
    GlobalInit(4);
    SetClockForTest(&FakeNow);
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    GlobalInit(0);
    PublishConf({});
  }
};

// Charges `n` requests of `bytes` each on the calling thread's entry.
void Charge(int n, uint32_t bytes) {
  for (int i = 0; i < n; ++i) AddThreadIO(bytes);
}

TEST_F(FlowControlTest, ThreadLimitsHoldFromTheLimitOn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> keys;
    int requests;
    uint32_t bytes;
    bool control;
  };
  const Case cases[] = {
      {"255 requests, defaults", {}, 255, 1, false},
      {"256 requests, defaults", {}, 256, 1, true},
      {"one byte under 16 MiB", {}, 1, 16777215, false},
      {"16 MiB", {}, 1, 16777216, true},
      {"io limit 0 is off", {{"qn_fc_thread_inflight_io", "0"}}, 1000, 1, false},
      {"mem limit -1 is off", {{"qn_fc_thread_inflight_mem", "-1"}}, 1, 16777216, false},
      {"all four off",
       {{"qn_fc_thread_inflight_io", "0"},
        {"qn_fc_thread_inflight_mem", "0"},
        {"qn_fc_inflight_io", "0"},
        {"qn_fc_inflight_mem", "-5"}},
       5000,
       1 << 20,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishConf(c.keys);
    OnThread([&] {
      ThreadInit(1);
      Charge(c.requests, c.bytes);
      EXPECT_EQ(IsControl(), c.control);
      // The thread's own check is never cached: released, it passes at once.
      for (int i = 0; i < c.requests; ++i) SubThreadIO(c.bytes);
      EXPECT_FALSE(IsControl());
      EXPECT_EQ(GetThreadInflightIo(), 0);
      EXPECT_EQ(GetThreadInflightMem(), 0);
    });
  }
}

TEST_F(FlowControlTest, TheGlobalAnswerHoldsForThreeMillisecondsAfterAYes) {
  PublishConf({{"qn_fc_thread_inflight_io", "0"}, {"qn_fc_thread_inflight_mem", "0"}, {"qn_fc_inflight_io", "4"}});
  // Worker 0 holds 4 requests; worker 1 only asks.
  OnThread([] {
    ThreadInit(0);
    Charge(4, 4096);
  });
  OnThread([] {
    ThreadInit(1);
    EXPECT_TRUE(IsControl()) << "the first call sums the totals";
    OnThread([] {
      ThreadInit(0);
      SubThreadIO(4096);
    });
    EXPECT_EQ(GetTotalInflight(), 3);
    AdvanceUs(3000);
    EXPECT_TRUE(IsControl()) << "3000 us after the yes: still held";
    AdvanceUs(1);
    EXPECT_FALSE(IsControl()) << "past 3000 us the totals are below the limit";
    // Back at the limit: a no is kept for 1000 us.
    OnThread([] {
      ThreadInit(0);
      AddThreadIO(4096);
    });
    AdvanceUs(1000);
    EXPECT_FALSE(IsControl());
    AdvanceUs(1);
    EXPECT_TRUE(IsControl());
  });
  OnThread([] {
    ThreadInit(0);
    for (int i = 0; i < 4; ++i) SubThreadIO(4096);
  });
  EXPECT_EQ(GetTotalInflight(), 0);
  EXPECT_EQ(GetTotalInflightMem(), 0);
}

TEST_F(FlowControlTest, TheGlobalMemoryLimit) {
  PublishConf({{"qn_fc_thread_inflight_mem", "0"}, {"qn_fc_inflight_mem", "1000"}});
  OnThread([] {
    ThreadInit(2);
    AddThreadIO(999);
  });
  OnThread([] {
    ThreadInit(3);
    EXPECT_FALSE(IsControl());
    AddThreadIO(1);
    AdvanceUs(1001);
    test::LogCapture capture;
    EXPECT_TRUE(IsControl());
    EXPECT_TRUE(capture.Take().find("flow control: inflight bytes >= config (1000 >= 1000).") != std::string::npos);
    SubThreadIO(1);
  });
  OnThread([] {
    ThreadInit(2);
    SubThreadIO(999);
  });
}

// A request received on one worker and completed on another: each entry
// moves, only the sum is exact. Threads without a valid entry change
// nothing and read 0.
TEST_F(FlowControlTest, EntriesAndThreadsWithoutOne) {
  OnThread([] {
    ThreadInit(0);
    AddThreadIO(4096);
    EXPECT_EQ(GetThreadInflightIo(), 1);
    EXPECT_EQ(GetThreadInflightMem(), 4096);
  });
  OnThread([] {
    ThreadInit(1);
    SubThreadIO(4096);
    EXPECT_EQ(GetThreadInflightIo(), -1);
    EXPECT_EQ(GetThreadInflightMem(), -4096);
  });
  EXPECT_EQ(GetTotalInflight(), 0);
  EXPECT_EQ(GetTotalInflightMem(), 0);
  for (const int index : {-1, 4, 7}) {
    SCOPED_TRACE(index);
    OnThread([index] {
      if (index >= 0) ThreadInit(static_cast<uint32_t>(index));
      AddThreadIO(4096);
      EXPECT_EQ(GetThreadInflightIo(), 0);
      EXPECT_EQ(GetThreadInflightMem(), 0);
      SubThreadIO(1);
      SubThreadIO(1);
    });
    EXPECT_EQ(GetTotalInflight(), 0);
    EXPECT_EQ(GetTotalInflightMem(), 0);
  }
  // Such a thread is still held back by the totals.
  PublishConf({{"qn_fc_inflight_io", "1"}});
  OnThread([] {
    ThreadInit(0);
    AddThreadIO(0);
  });
  OnThread([] { EXPECT_TRUE(IsControl()); });
  OnThread([] {
    ThreadInit(0);
    SubThreadIO(0);
  });
  // Growing keeps what the entries hold; new entries start at 0.
  OnThread([] {
    ThreadInit(3);
    AddThreadIO(10);
  });
  GlobalInit(8);
  EXPECT_EQ(GetTotalInflight(), 1);
  OnThread([] {
    ThreadInit(7);
    EXPECT_EQ(GetThreadInflightIo(), 0);
    ThreadInit(3);
    SubThreadIO(10);
  });
  EXPECT_EQ(GetTotalInflight(), 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::message::flowcontrol
