/*
 * Tests the life of a stack around the run loop: starting it, creating and destroying the contexts
 * of its cores, and changing its settings. The failed-start cases break one configuration step,
 * check that nothing stays behind, repair it and start again in the same process. The context
 * tests use one thread for each additional core and follow the shares of queues and ports, the RCU
 * registration and the master role as cores come and go. The settings tests work on process-wide
 * state such as CONFIG and the signal handlers.
 */
#include "network/ustk/core.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/tcp/lport.h"
#include "network/ustk/testing/core_thread.h"
#include "network/ustk/testing/stack.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Builds the expected log line. A format with a single placeholder ignores b, and text beyond 255
// characters is cut.
std::string Text(const char* format, int a, int b = 0) {
  char buf[256];
  snprintf(buf, sizeof(buf), format, a, b);
  return buf;
}

// One way to make a start fail, with its repair and the log line that the failure must produce
// exactly once.
struct BrokenStart {
  const char* name;
  // Breaks the configuration of `t` so that a step after the management
  // service's start fails; the other undoes it.
  std::function<void(test::StackTest&)> br;
  std::function<void(test::StackTest&)> mend;
  const char* message;
};
void PrintTo(const BrokenStart& c, std::ostream* os) { *os << c.name; }

class FailedStartTest : public test::StackTest, public ::testing::WithParamInterface<BrokenStart> {};

// Runs the same start twice, first broken and then mended. The second one would fail if the first
// had left a port, a lock file or other state behind.
TEST_P(FailedStartTest, IsUndoneSoThatTheSameStartSucceedsAfterwards) {
  if (IsSkipped()) return;
  const BrokenStart& c = GetParam();
  Configure({{"ring_a", "10.66.0.1", 24, 1}});
  c.br(*this);
  {
    test::LogLines log;
    ASSERT_EQ(Init(), -1);
    EXPECT_EQ(log.Count(c.message), 1u);
  }
  EXPECT_EQ(ustk_layout(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(RpcPath())) << "the management service is closed";
  EXPECT_FALSE(std::filesystem::exists(RpcPath() + ".lock"));
  // A context needs a started stack, so after the failed start even a core of the set is refused.
  EXPECT_EQ(ustk_create_context(Cpu(0)), nullptr);

  c.mend(*this);
  ASSERT_EQ(Init(), 0) << "nothing of the failed start stands in the way";
  ctx_ = ustk_create_context(Cpu(0));
  ASSERT_NE(ctx_, nullptr);
  contexts_.push_back(ctx_);
  EXPECT_TRUE(std::filesystem::exists(RpcPath()));
  Run();
}

// The first case hides port.conf by renaming it, which leaves the port without its address. The
// second asks for 200 queues, and its repair writes the main configuration without that setting.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStartTest,
    ::testing::Values(BrokenStart{
                          "PortWithoutAddress",
                          [](test::StackTest& t) { std::filesystem::rename(t.dir_ + "/port.conf", t.dir_ + "/saved"); },
                          [](test::StackTest& t) { std::filesystem::rename(t.dir_ + "/saved", t.dir_ + "/port.conf"); },
                          "Error occured while seting the port 0."},
                      BrokenStart{"MoreQueuesThanThePacketTablesHold",
                                  [](test::StackTest& t) { t.WriteMainConf("queue_num = 200;"); },
                                  [](test::StackTest& t) { t.WriteMainConf(""); }, "Failed to load io module."}),
    [](const auto& info) { return std::string(info.param.name); });

class ContextTest : public test::StackTest {
 protected:
  // A port with a queue per core, zero-copy transmission (no data pools).
  void StartCores(int cores) {
    Configure({{"ring_a", "10.66.0.1", 24, 1, static_cast<unsigned>(cores)}});
    ASSERT_EQ(Init(cores, nullptr, true), 0);
  }
  // A context for core `i` made on thread `t`.
  ustk_context* CreateOn(test::CoreThread& t, int i) {
    // The result comes back through a captured local, so this relies on Call returning only after
    // the function has run.
    ustk_context* ctx = nullptr;
    t.Call([&] { ctx = ustk_create_context(Cpu(i)); });
    return ctx;
  }
  // The tests pass the thread that created the context, so creation and destruction happen on the
  // same one.
  void DestroyOn(test::CoreThread& t, ustk_context* ctx) {
    t.Call([&] { ustk_destroy_context(ctx); });
  }
};

TEST_F(ContextTest, CoresOutsideTheSetTakenOnesAndOnesBeyondTheCoreCountAreRefused) {
  if (IsSkipped()) return;
  StartCores(2);
  test::LogLines log;
  EXPECT_EQ(ustk_create_context(-1), nullptr);
  EXPECT_EQ(log.Count("invalid cpu:-1"), 1u);
  // Two cores were started, with indexes 0 and 1, so index 2 is the first one outside the set.
  EXPECT_EQ(ustk_create_context(Cpu(2)), nullptr);
  EXPECT_EQ(log.Count(Text("Requested cpu id %d not int core mask %d configured to use.", Cpu(2), 2)), 1u);
  // Core numbers end at kUstkMaxCores - 1, which makes this the smallest number beyond the
  // per-core tables.
  EXPECT_EQ(ustk_create_context(kUstkMaxCores), nullptr);

  ctx_ = ustk_create_context(Cpu(0));
  ASSERT_NE(ctx_, nullptr);
  contexts_.push_back(ctx_);
  EXPECT_EQ(ustk_create_context(Cpu(0)), nullptr) << "one context per core";
  EXPECT_EQ(g_ustk[Cpu(0)]->thread_ctx, g_pctx[Cpu(0)]) << "the first context stays intact";

  // With the core count lowered to one, the second core has no share left.
  test::CoreThread second;
  // The other fields stay zero and are therefore ignored, so only the core count changes.
  ustk_conf one{};
  one.num_cores = 1;
  ASSERT_EQ(ustk_setconf(&one), 0);
  EXPECT_EQ(CreateOn(second, 1), nullptr);
  EXPECT_EQ(log.Count("All 1 contexts configured exist."), 1u);
  // A refused creation must also release its claim on the core, or the later attempt on the same
  // core would find it taken.
  EXPECT_EQ(core_running[Cpu(1)].load(), 0);

  // The refusal took no share: the second core gets the second one.
  ustk_conf two{};
  two.num_cores = 2;
  ASSERT_EQ(ustk_setconf(&two), 0);
  ustk_context* other = CreateOn(second, 1);
  ASSERT_NE(other, nullptr);
  // The second of two shares: queue 1 alone, and the 1024 ports from 31744 to 32767, both ends
  // included.
  EXPECT_EQ(std::vector<uint16_t>(other->queues, other->queues + other->queue_cnt), std::vector<uint16_t>{1});
  EXPECT_EQ(other->port_min, 31744);
  EXPECT_EQ(other->port_max, 32767);
  EXPECT_EQ(g_worker_rcu_lock.registered[Cpu(1)].load(), 1) << "a running core joins the grace periods";
  DestroyOn(second, other);
  EXPECT_EQ(g_worker_rcu_lock.registered[Cpu(1)].load(), 0);
  EXPECT_EQ(g_ustk[Cpu(1)], nullptr);
  EXPECT_EQ(g_pctx[Cpu(1)], nullptr);
}

TEST_F(ContextTest, TheMasterRolePassesToTheLowestRunningCoreThenToNone) {
  if (IsSkipped()) return;
  StartCores(3);
  test::CoreThread t1, t2;
  EXPECT_EQ(master_core.load(), -1);
  // The highest core comes first on purpose. Lower cores that join later must not take the role
  // from it, so the role is seen to move only when its holder leaves.
  ustk_context* c2 = CreateOn(t2, 2);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(master_core.load(), Cpu(2)) << "the first context's core";
  ctx_ = ustk_create_context(Cpu(0));
  ASSERT_NE(ctx_, nullptr);
  ustk_context* c1 = CreateOn(t1, 1);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(master_core.load(), Cpu(2));
  // Copied now, because the context is destroyed before the comparison at the end.
  const std::vector<uint16_t> c1_queues(c1->queues, c1->queues + c1->queue_cnt);

  test::LogLines log;
  DestroyOn(t2, c2);
  // Cores 0 and 1 are both running here, and the lower one inherits the role.
  EXPECT_EQ(master_core.load(), Cpu(0));
  EXPECT_EQ(log.Count(Text("CPU %d is now the master thread.", Cpu(0))), 1u);
  ustk_destroy_context(ctx_);
  EXPECT_EQ(master_core.load(), Cpu(1));
  DestroyOn(t1, c1);
  EXPECT_EQ(master_core.load(), -1);

  // A core may come again; it takes its share back and the master role.
  c1 = CreateOn(t1, 1);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(master_core.load(), Cpu(1));
  EXPECT_EQ(std::vector<uint16_t>(c1->queues, c1->queues + c1->queue_cnt), c1_queues);
  DestroyOn(t1, c1);
  // This context was destroyed above, so the fixture must not be left holding a pointer to it.
  ctx_ = nullptr;
}

// One ring's name is the beginning of the other's. Only ring10 is listed, and a plain substring
// search would wrongly find ring1 in it and activate both ports.
TEST_F(ContextTest, TheDeviceListNamesWholeDevices) {
  if (IsSkipped()) return;
  Configure({{"ring1", "10.66.0.1", 24, 1}, {"ring10", "10.67.0.1", 24, 2}});
  ASSERT_EQ(Init(1, "--vdev=net_ring_ring10,x"), 0);
  ASSERT_EQ(CONFIG.eth_nums, 2);
  EXPECT_FALSE(UstkPortActive(CONFIG.eths[0])) << CONFIG.eths[0].dev_name;
  EXPECT_TRUE(UstkPortActive(CONFIG.eths[1])) << CONFIG.eths[1].dev_name;
}

// Zero and negative fields mean "leave as it is". The values 0 and -1 cover both kinds, while the
// one positive field shows that the rest of the same call still takes effect.
TEST(StackSettings, OnlyPositiveValuesAreTaken) {
  EXPECT_EQ(ustk_getconf(nullptr), -1);
  EXPECT_EQ(ustk_setconf(nullptr), -1);
  CONFIG.max_concurrency = 64;
  CONFIG.tcp_timeout = 5000;
  CONFIG.sndbuf_size = 16384;
  ustk_conf change{};
  change.max_concurrency = 0;
  change.tcp_timeout = -1;
  change.sndbuf_size = 32768;
  test::LogLines log;
  ASSERT_EQ(ustk_setconf(&change), 0);
  EXPECT_EQ(log.Count("Configuration updated by ustk_setconf()."), 1u);
  ustk_conf now{};
  ASSERT_EQ(ustk_getconf(&now), 0);
  EXPECT_EQ(now.max_concurrency, 64);
  EXPECT_EQ(now.tcp_timeout, 5000);
  EXPECT_EQ(now.sndbuf_size, 32768);
}

void Handler(int) {}
void OtherHandler(int) {}

// For SIGINT the stack keeps the application's handler in a record of its own and returns the
// previous entry, while the process's real handler stays as it was. The first expectation needs
// that record to be empty when the test begins.
TEST(StackSettings, TheApplicationsInterruptHandlerIsOnlyRecorded) {
  struct sigaction before {};
  // With no new action given, sigaction only reads the current one.
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  EXPECT_EQ(ustk_register_signal(SIGINT, Handler), nullptr);
  EXPECT_EQ(ustk_register_signal(SIGINT, OtherHandler), Handler);
  EXPECT_EQ(ustk_app_signal_handler(), OtherHandler);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "not installed";
  // Registering null empties the record again, so no handler of this test stays behind.
  EXPECT_EQ(ustk_register_signal(SIGINT, nullptr), OtherHandler);

  // Other signals are installed for real, so the previous handler is kept and put back at the end.
  const sighandler_t previous = ustk_register_signal(SIGUSR2, Handler);
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, Handler);
  signal(SIGUSR2, previous);
}

TEST(StackSettings, AffinityNeedsAnOnlineProcessor) {
  ASSERT_TRUE(test::StartEal());
  // Processors count from zero, so the online count is the first number past the end: with 8
  // online the loop tries -1 and 8.
  for (const int cpu : {-1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))}) {
    // Cleared first, so that EINVAL can only come from the call being tested.
    errno = 0;
    EXPECT_EQ(ustk_core_affinitize(cpu), -1) << cpu;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(ustk_core_affinitize(test::AllowedCpus()[0]), 0);
}

TEST(StackSettings, TheManagementServiceNeedsAnAddress) {
  test::LogLines log;
  EXPECT_EQ(ustk_rpc_initialize(nullptr), -EINVAL);
  EXPECT_EQ(log.Count("RPC: listen addr is NULL"), 1u);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
