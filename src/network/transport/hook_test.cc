/*
 * Exercises the hook table through its public calls: registering, running and deregistering. The
 * fixture builds a fresh table around each test. The five hooks append their letters to a string
 * passed as a1, so what Run returns shows which hooks ran and in what order. HookC alone takes its
 * result from a2, which lets a test choose whether the chain stops there.
 */
#include "network/transport/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

// Each hook appends its name to the trace passed as a1 and answers what a2
// points to.
std::string* Trace(void* a1) { return static_cast<std::string*>(a1); }
int Answer(void* a2) { return a2 != nullptr ? *static_cast<int*>(a2) : QX_HOOK_NOT_HANDLED; }
int HookA(void* a1, void*, void*, void*, void*) {
  *Trace(a1) += "A";
  return QX_HOOK_NOT_HANDLED;
}
int HookB(void* a1, void*, void*, void*, void*) {
  *Trace(a1) += "B";
  return QX_HOOK_NOT_HANDLED;
}
int HookC(void* a1, void* a2, void*, void*, void*) {
  *Trace(a1) += "C";
  return Answer(a2);
}
int HookD(void* a1, void*, void*, void*, void*) {
  *Trace(a1) += "D";
  return QX_HOOK_NOT_HANDLED;
}
int HookE(void* a1, void*, void*, void*, void*) {
  *Trace(a1) += "E";
  return QX_HOOK_NOT_HANDLED;
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qx_hooks_init(&ctx_), 0); }
  void TearDown() override {
    qx_hooks_clean(&ctx_);
    EXPECT_EQ(ctx_.hooks, nullptr);
  }

  // Returns the letters of the hooks that ran; result, when given, receives what qx_hook_run
  // answered. An empty string means that no hook of the type ran.
  std::string Run(int type, int* answer = nullptr, int* result = nullptr) {
    std::string trace;
    int r = qx_hook_run(type, &trace, answer);
    if (result != nullptr) {
      *result = r;
    }
    return trace;
  }

  qx_ctx ctx_;
};

TEST_F(HookTest, HooksRunByDescendingPriorityWhateverTheOrderOfRegistration) {
  struct Case {
    std::vector<qx_hook> hooks;
    std::string order;
  };
  // The first two cases hold the same hooks in opposite order and must give the same trace. The
  // last one fills the four slots of a type and uses 255, the highest priority a uint8_t holds:
  // 255, 3, 2, 1 gives BDCA.
  const Case cases[] = {
      {{{&HookA, QX_HOOK_TYPE_PRE_RECV_DONE, 90}, {&HookB, QX_HOOK_TYPE_PRE_RECV_DONE, 0}}, "AB"},
      {{{&HookB, QX_HOOK_TYPE_PRE_RECV_DONE, 0}, {&HookA, QX_HOOK_TYPE_PRE_RECV_DONE, 90}}, "AB"},
      // The receive path of a full system: transport 100, flow control 90,
      // rendezvous 0.
      {{{&HookB, QX_HOOK_TYPE_PRE_RECV_DONE, 0},
        {&HookC, QX_HOOK_TYPE_PRE_RECV_DONE, 100},
        {&HookA, QX_HOOK_TYPE_PRE_RECV_DONE, 90}},
       "CAB"},
      {{{&HookA, QX_HOOK_TYPE_DUMP_WORKER_STAT, 1},
        {&HookB, QX_HOOK_TYPE_DUMP_WORKER_STAT, 255},
        {&HookC, QX_HOOK_TYPE_DUMP_WORKER_STAT, 2},
        {&HookD, QX_HOOK_TYPE_DUMP_WORKER_STAT, 3}},
       "BDCA"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(qx_hooks_register(c.hooks.data(), static_cast<int>(c.hooks.size())), 0);
    EXPECT_EQ(Run(c.hooks[0].type), c.order);
    // Three cases share one type, so each must leave it empty: with the first still registered,
    // priorities 90 and 0 of the second would be refused as duplicates.
    qx_hooks_deregister(c.hooks.data(), static_cast<int>(c.hooks.size()));
    EXPECT_EQ(Run(c.hooks[0].type), "");
  }
}

TEST_F(HookTest, FifthHookFailsAndSamePriorityIsRefusedWithAWarning) {
  test::NetLogLines lines;
  const qx_hook four[] = {{&HookA, 3, 1}, {&HookB, 3, 2}, {&HookC, 3, 3}, {&HookD, 3, 4}};
  ASSERT_EQ(qx_hooks_register(four, 4), 0);
  // Same priority as B: refused, not an error, and the next entry goes on.
  const qx_hook dup_then_other[] = {{&HookE, 4, 7}, {&HookE, 3, 2}, {&HookA, 4, 8}};
  EXPECT_EQ(qx_hooks_register(dup_then_other, 3), 0);
  EXPECT_EQ(lines.Count("Hook 3 priority 2 double register.\n", kQxLogWarn), 1);
  EXPECT_EQ(Run(4), "AE");
  // A fifth: -1700, and what follows it is left out.
  const qx_hook fifth[] = {{&HookE, 3, 9}, {&HookE, 5, 0}};
  EXPECT_EQ(qx_hooks_register(fifth, 2), kQxErrInvalid);
  EXPECT_EQ(lines.Count("Failed to register hook caused not enough memory, type 3.\n", kQxLogError), 1);
  EXPECT_EQ(Run(3), "DCBA");
  // Type 5 was free, so an empty trace shows that registration stopped at the failing entry.
  EXPECT_EQ(Run(5), "");
  // Nothing to do for empty arrays.
  EXPECT_EQ(qx_hooks_register(fifth, 0), 0);
  EXPECT_EQ(qx_hooks_register(fifth, -1), 0);
}

TEST_F(HookTest, DeregisteringTheTopHookKeepsTheOthersInOrder) {
  const qx_hook hooks[] = {{&HookA, 2, 10}, {&HookB, 2, 30}, {&HookC, 2, 20}};
  ASSERT_EQ(qx_hooks_register(hooks, 3), 0);
  ASSERT_EQ(Run(2), "BCA");
  qx_hooks_deregister(&hooks[1], 1);
  EXPECT_EQ(Run(2), "CA");
  // A freed slot takes a new hook in its place in the order.
  const qx_hook late = {&HookD, 2, 15};
  ASSERT_EQ(qx_hooks_register(&late, 1), 0);
  // Priority 15 falls between C at 20 and A at 10, although D was registered last.
  EXPECT_EQ(Run(2), "CDA");
}

TEST_F(HookTest, FirstHandlingHookDecidesAndEmptyTypesPassOn) {
  const qx_hook hooks[] = {{&HookA, 6, 100}, {&HookC, 6, 90}, {&HookB, 6, 0}};
  ASSERT_EQ(qx_hooks_register(hooks, 3), 0);
  int handled = 0;
  // Starts at a value that neither run returns, so the check for 0 proves that the hook's answer
  // came through.
  int result = 1;
  EXPECT_EQ(Run(6, &handled, &result), "AC");
  EXPECT_EQ(result, 0);
  int pass = QX_HOOK_NOT_HANDLED;
  EXPECT_EQ(Run(6, &pass, &result), "ACB");
  EXPECT_EQ(result, QX_HOOK_NOT_HANDLED);
  EXPECT_EQ(Run(7, nullptr, &result), "");
  EXPECT_EQ(result, QX_HOOK_NOT_HANDLED);
}

TEST_F(HookTest, NoTableMeansNothingRegistersAndNothingRuns) {
  qx_hooks_clean(&ctx_);
  const qx_hook h = {&HookA, 0, 0};
  EXPECT_EQ(qx_hooks_register(&h, 1), kQxErrInvalid);
  // The trace is null here: HookA would write through it if it ran.
  EXPECT_EQ(qx_hook_run(0, nullptr), QX_HOOK_NOT_HANDLED);
  ASSERT_EQ(qx_hooks_init(&ctx_), 0);
  // The table exists again, so the refusal can come from the type alone: 13 is one past the last
  // valid type, 12.
  const qx_hook bad_type = {&HookA, QX_HOOK_TYPE_COUNT, 0};
  EXPECT_EQ(qx_hooks_register(&bad_type, 1), kQxErrInvalid);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
