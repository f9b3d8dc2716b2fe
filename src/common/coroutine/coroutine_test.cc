/*
 * Drives coroutines through a toy environment whose queue and clock advance when a test says so,
 * so that each interleaving is fixed by the order of calls. A typical test spawns a coroutine,
 * drains the queue until the body suspends, then continues it through a wake-up callback, a timer
 * or a queued resumption, and checks states and results along the way. The signs that tie a
 * wake-up to one particular suspension run through most of the cases, up to the collector that
 * gathers the results of several children. The last tests measure the stack itself: how deep a
 * body may go, whether stacks are reused and what an overflow does.
 */
#include "common/coroutine/coroutine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/coroutine/stack_pool.h"
#include "common/coroutine/testing/toy_env.h"
#include "common/testing/log_capture.h"

namespace zelbo::tolm::common::coroutine {
namespace {

using test::ToyEnv;
using Body = AnonymousCoroutine::Body;

// Returns a shared owner because Prepare and GenResumeCallback throw std::bad_weak_ptr on a
// coroutine that has none.
std::shared_ptr<CoroutineBase> Make(Body fn) { return std::make_shared<AnonymousCoroutine>(std::move(fn)); }

// Searched for as a substring, so it must follow the wording of the log record. If the two drifted
// apart, the checks that expect no record would still pass and only the one that expects a record
// would notice.
constexpr const char* kAbnormal = "Coroutine destruct with abnormal state which may cause a potential memleak.";

// Counts the matching records and checks the severity and channel of each on the way; a mismatch
// is reported without stopping the count.
int CountAbnormal(::zelbo::tolm::test::ScopedCapture& capture) {
  int n = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.find(kAbnormal) != std::string::npos) {
      EXPECT_EQ(r.severity, 5);
      EXPECT_EQ(r.channel, "common");
      ++n;
    }
  }
  return n;
}

// In a fresh process (the death-test child), whatever ran before here.
TEST(CoroutineSignDeathTest, FirstIsOneAndDrawsAreConsecutive) {
  // The "threadsafe" style runs the test binary again for the child, so its sign counter starts
  // afresh. A merely forked child would inherit the signs that earlier tests drew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint32_t first = GetSign();
        const uint32_t second = GetSign();
        std::_Exit(first == 1 && second == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A coroutine that waits on a sign handed out through `wake`, then finishes
// with 7; `entered` counts entries into its body.
struct Waiter {
  // Declared first and so destroyed last: `wake` and `co` may still hold the coroutine that was
  // spawned here.
  ToyEnv env;
  std::function<void()> wake;
  uint32_t sign = 0;
  int entered = 0;
  int after = 0;
  std::shared_ptr<CoroutineBase> co;

  // Builds the coroutine but leaves spawning to the caller. The body captures `this`, so the
  // Waiter must stay in place while the coroutine can run. `entered` and `after` stand on either
  // side of the suspension: 1 and 0 while it waits, 1 and 1 once it is over.
  void Start() {
    co = Make([this](std::weak_ptr<CoroutineBase> self) {
      ++entered;
      wake = self.lock()->GenResumeCallback(&sign);
      self.lock()->Suspend(sign);
      ++after;
      return 7;
    });
  }
};

TEST(CoroutineResume, OnlyTheCurrentSignOfASuspendedCoroutineContinuesIt) {
  struct Case {
    const char* name;
    int32_t state_before;  // where the coroutine is when resumed
  };
  const Case cases[] = {{"prepared", CoroutineBase::kPrepared},
                        {"suspended, stale sign", CoroutineBase::kSuspended},
                        {"finished", CoroutineBase::kFinished}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Waiter w;
    w.Start();
    int done = 0;
    ASSERT_EQ(w.env.Spawn(std::shared_ptr<CoroutineBase>(w.co), [&](CoroutineBase*, int r) { done = r; }), 0);
    // Each step moves the coroutine one state on: Spawn leaves it prepared with its start queued,
    // Drain runs it up to the suspension, and wake() runs it to the end on the calling thread,
    // without another Drain.
    if (c.state_before != CoroutineBase::kPrepared) w.env.Drain();
    if (c.state_before == CoroutineBase::kFinished) w.wake();
    ASSERT_EQ(w.co->state(), c.state_before);
    const int entered = w.entered;
    const int after = w.after;
    w.co->Resume(w.co->sign() - 1);
    w.co->Resume(w.co->sign());
    if (c.state_before == CoroutineBase::kSuspended) {
      // The current sign does continue it; a stale one before did nothing.
      EXPECT_EQ(w.after, after + 1);
      EXPECT_EQ(w.co->state(), CoroutineBase::kFinished);
    } else {
      EXPECT_EQ(w.co->state(), c.state_before);
      EXPECT_EQ(w.entered, entered);
      EXPECT_EQ(w.after, after);
    }
    // Brings the prepared case to its end too: Drain starts the body, which suspends, and wake()
    // finishes it. The other two cases have finished by now, so `done` is 7 in all three.
    w.env.Drain();
    if (w.co->state() == CoroutineBase::kSuspended) w.wake();
    EXPECT_EQ(done, 7);
  }
}

TEST(CoroutineResume, ARunningCoroutineIgnoresResumesOfItself) {
  ToyEnv env;
  int seen_state = -1;
  auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
    auto me = self.lock();
    // This carries the coroutine's own current sign, so comparing signs would not turn it away;
    // the running state has to.
    me->Resume(me->sign());
    me->Resume(0);
    seen_state = me->state();
    return 0;
  });
  env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr);
  env.Drain();
  EXPECT_EQ(seen_state, CoroutineBase::kRunning);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
}

TEST(CoroutineResume, ALateTimerDoesNothingAndKeepsItsCoroutineAliveUntilItFires) {
  ToyEnv env;
  std::function<void()> first, second;
  int phase = 0;
  auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
    auto me = self.lock();
    uint32_t s1 = 0;
    first = me->GenResumeCallback(&s1);
    // The timer gets a copy of the callback, so both carry s1 and whichever comes second finds
    // that sign used up.
    env.AddTimer(std::function<void()>(first), 50);  // also woken by `first`
    me->Suspend(s1);
    phase = 1;
    uint32_t s2 = 0;
    second = me->GenResumeCallback(&s2);
    env.AddTimer(std::function<void()>(second), 100);
    me->Suspend(s2);
    phase = 2;
    return 0;
  });
  // Taken before the move, which leaves the test without a strong reference; the expiry checks
  // below depend on that.
  std::weak_ptr<CoroutineBase> alive = co;
  env.Spawn(std::move(co), nullptr);
  env.Drain();
  first();
  // A callback holds a strong reference to its coroutine. Kept here, it would hide whether the
  // timers let go of theirs.
  first = nullptr;
  ASSERT_EQ(phase, 1);
  const uint32_t waiting_on = alive.lock()->sign();
  env.Advance(50);  // the first timer: its sign is stale now
  EXPECT_EQ(phase, 1);
  EXPECT_EQ(alive.lock()->state(), CoroutineBase::kSuspended);
  EXPECT_EQ(alive.lock()->sign(), waiting_on);
  second();
  second = nullptr;
  EXPECT_EQ(phase, 2);
  EXPECT_FALSE(alive.expired()) << "the pending timer holds it";
  env.Advance(50);  // the second timer fires on a finished coroutine
  EXPECT_EQ(phase, 2);
  EXPECT_TRUE(alive.expired());
}

TEST(CoroutineSleep, ZeroDoesNotSuspendAndOthersWaitOnTheTimer) {
  ToyEnv env;
  std::vector<int> trace;
  auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
    auto me = self.lock();
    me->SleepMs(0);
    trace.push_back(me->state());
    me->SleepMs(30);
    trace.push_back(static_cast<int>(env.NowMs()));
    return 0;
  });
  env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr);
  env.Drain();
  ASSERT_EQ(trace, std::vector<int>{CoroutineBase::kRunning});
  // One deadline, at 30: the sleep of zero added no timer. The steps of 29 and 1 that follow test
  // both sides of that deadline.
  EXPECT_EQ(env.TimerDeadlines(), std::vector<uint64_t>{30});
  env.Advance(29);
  EXPECT_EQ(trace.size(), 1u);
  env.Advance(1);
  EXPECT_EQ(trace, (std::vector<int>{CoroutineBase::kRunning, 30}));
}

TEST(CoroutineCall, ReturnsTheChildsResultOrARefusalWithoutSuspending) {
  ToyEnv env;
  int child_ran = 0;
  std::vector<int> got;
  auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
    auto me = self.lock();
    auto child = [&](int r) {
      return Make([&, r](std::weak_ptr<CoroutineBase> c) {
        ++child_ran;
        c.lock()->SleepMs(5);
        return r;
      });
    };
    got.push_back(me->Call(child(42)));
    // Set after the first Call has returned, so the refusal hits the start of child 43 and is used
    // up before the third Call.
    env.RefuseRuns(1);
    const uint32_t sign_before = me->sign();
    got.push_back(me->Call(child(43)));
    // No suspension happened: the sign of the last wait is still the child's.
    got.push_back(me->sign() == sign_before ? 1 : 0);
    // This form takes the constructor arguments and builds the child itself.
    got.push_back(me->Call<AnonymousCoroutine>(Body([](std::weak_ptr<CoroutineBase>) { return 44; })));
    return 0;
  });
  env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr);
  env.Drain();
  env.Advance(5);
  // The first child sleeps until 5 ms, and the same Advance then carries the parent through the
  // refusal and the third child. `child_ran` stays at 1 because the refused body was not entered.
  EXPECT_EQ(got, (std::vector<int>{42, ToyEnv::kBusy, 1, 44}));
  EXPECT_EQ(child_ran, 1);
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
}

TEST(CoroutineLifecycle, ExceptionsReachTheRunnerAndNoCallbackRuns) {
  for (bool after_resume : {false, true}) {
    SCOPED_TRACE(after_resume ? "thrown after a resume" : "thrown at once");
    ToyEnv env;
    std::function<void()> wake;
    int callbacks = 0;
    // The return type must be spelled out: without a return statement it would be deduced as void,
    // which does not fit a body that yields an int.
    auto co = Make([&](std::weak_ptr<CoroutineBase> self) -> int {
      if (after_resume) {
        uint32_t s = 0;
        wake = self.lock()->GenResumeCallback(&s);
        self.lock()->Suspend(s);
      }
      throw std::runtime_error("body failed");
    });
    env.Spawn(std::shared_ptr<CoroutineBase>(co), [&](CoroutineBase*, int) { ++callbacks; });
    if (after_resume) {
      env.Drain();
      // A resumed body runs on the stack of calls that began with wake(), so the exception comes
      // out there. On a first start it comes out of Drain instead.
      EXPECT_THROW(wake(), std::runtime_error);
    } else {
      EXPECT_THROW(env.Drain(), std::runtime_error);
    }
    EXPECT_EQ(callbacks, 0);
    // The exception skips the step to kFinished, and with it the callback.
    EXPECT_EQ(co->state(), CoroutineBase::kRunning);
    wake = nullptr;
  }
}

TEST(CoroutineLifecycle, OnlyAnAbandonedCoroutineLogsTheAbnormalState) {
  ::zelbo::tolm::test::ScopedCapture capture;
  ToyEnv env;
  {
    auto created = Make([](std::weak_ptr<CoroutineBase>) { return 0; });
  }
  auto finished = Make([](std::weak_ptr<CoroutineBase>) { return 0; });
  env.Spawn(std::move(finished), nullptr);
  env.Drain();
  // Checked before the third coroutine exists, so the single record counted at the end can come
  // from that one alone.
  EXPECT_EQ(CountAbnormal(capture), 0);

  bool ran = false;
  int callbacks = 0;
  std::weak_ptr<CoroutineBase> dropped;
  {
    auto co = Make([&](std::weak_ptr<CoroutineBase>) {
      ran = true;
      return 0;
    });
    dropped = co;
    // The queued start now holds the last strong reference, so dropping the queue destroys the
    // coroutine while it is still prepared.
    env.Spawn(std::move(co), [&](CoroutineBase*, int) { ++callbacks; });
  }
  ASSERT_EQ(dropped.lock()->state(), CoroutineBase::kPrepared);
  // On another thread; the record's limiter counts over the process, and
  // the capture started it afresh.
  std::thread([&] { env.DropQueued(); }).join();
  EXPECT_TRUE(dropped.expired());
  EXPECT_FALSE(ran);
  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(CountAbnormal(capture), 1);
}

TEST(CoroutineLifecycle, CallbacksAndSignsAreTakenOnce) {
  ToyEnv env;
  std::vector<int> calls;
  auto co = Make([](std::weak_ptr<CoroutineBase>) { return 5; });
  co->SetCallback([&](CoroutineBase*, int r) { calls.push_back(r); });
  co->SetCallback([&](CoroutineBase*, int r) { calls.push_back(-r); });
  const uint32_t before = GetSign();
  EXPECT_FALSE(co->GenResumeCallback(nullptr));
  EXPECT_FALSE(co->GenResumeCallback(nullptr, nullptr));
  // Signs come from one counter for the process, so consecutive draws show that the two calls
  // above took none. This holds as long as no other thread draws at the same time.
  EXPECT_EQ(GetSign(), before + 1) << "a null sign pointer draws no sign";
  env.Spawn(std::shared_ptr<CoroutineBase>(co), [&](CoroutineBase*, int r) { calls.push_back(100 + r); });
  env.Drain();
  // The first callback wins, even over the one passed to Spawn: otherwise the list would hold -5
  // or 105.
  EXPECT_EQ(calls, std::vector<int>{5});
  EXPECT_EQ(co->result(), 5);
}

TEST(CoroutineLifecycle, PrepareNeedsASharedOwner) {
  AnonymousCoroutine loose([](std::weak_ptr<CoroutineBase>) { return 0; });
  EXPECT_THROW(loose.Prepare(), std::bad_weak_ptr);
  uint32_t s = 0;
  EXPECT_THROW(loose.GenResumeCallback(&s), std::bad_weak_ptr);
  ToyEnv env;
  // An empty body is accepted at construction and at Spawn; the error appears when the start is
  // run.
  env.Spawn(Make(Body()), nullptr);
  EXPECT_THROW(env.Drain(), std::bad_function_call);
}

// Children that finish in the order given by their sleeps.
TEST(CoroutineCollector, RefusalsFirstThenCompletionOrderThenEmpty) {
  ToyEnv env;
  std::vector<std::pair<int, int>> got;  // (result, element)
  std::vector<uint32_t> left;
  int last_result = 0;
  // Starts at a value Collect cannot return here, so the 0 checked below must have been written.
  uint32_t last_left = 99;
  auto parent = Make([&](std::weak_ptr<CoroutineBase> self) {
    auto me = self.lock();
    auto collector = Collector<int>::Create(me);
    auto sleeper = [](uint32_t ms, int r) {
      return Make([ms, r](std::weak_ptr<CoroutineBase> c) {
        c.lock()->SleepMs(ms);
        return r;
      });
    };
    // Elements 1..3 finish as 3, 1, 2; -1 and -2 are refused at start.
    env.RefuseRuns(1);
    // A refused target is reported twice: by this return value at once, and later as an ordinary
    // result with its element.
    EXPECT_EQ(collector->AddTarget(sleeper(1, 0), -1), ToyEnv::kBusy);
    EXPECT_EQ(collector->AddTarget(sleeper(20, 10), 1), 0);
    env.RefuseRuns(1);
    EXPECT_EQ(collector->AddTarget(sleeper(1, 0), -2), ToyEnv::kBusy);
    EXPECT_EQ(collector->AddTarget(sleeper(30, 20), 2), 0);
    EXPECT_EQ(collector->AddTarget(sleeper(10, 30), 3), 0);
    // The first two rounds find the refusals waiting. The other three suspend the parent until the
    // children end at 10, 20 and 30 ms. `left` records how many results are still to come after
    // each.
    for (int i = 0; i < 5; ++i) {
      int r = 0, e = 0;
      left.push_back(collector->Collect(r, e));
      got.emplace_back(r, e);
    }
    int e = 77;
    // The fifth result also came with 0 left, so the count alone does not mark the end. The result
    // code does, and the element stays untouched.
    last_left = collector->Collect(last_result, e);
    EXPECT_EQ(e, 77);
    return 0;
  });
  env.Spawn(std::shared_ptr<CoroutineBase>(parent), nullptr);
  env.Drain();
  env.Advance(100);
  EXPECT_EQ(got,
            (std::vector<std::pair<int, int>>{{ToyEnv::kBusy, -1}, {ToyEnv::kBusy, -2}, {30, 3}, {10, 1}, {20, 2}}));
  EXPECT_EQ(left, (std::vector<uint32_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(last_result, -11201);
  EXPECT_EQ(last_left, 0u);
  EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
}

TEST(CoroutineCollector, ALateChildDoesNotWakeAParentWaitingOnSomethingElse) {
  ToyEnv env;
  std::function<void()> wake;
  int phase = 0;
  std::shared_ptr<Collector<int>> kept;
  auto parent = Make([&](std::weak_ptr<CoroutineBase> self) {
    auto me = self.lock();
    kept = Collector<int>::Create(me);
    kept->AddTarget(Make([](std::weak_ptr<CoroutineBase> c) {
                      c.lock()->SleepMs(10);
                      return 3;
                    }),
                    1);
    // Stops collecting and waits on its own sign.
    uint32_t s = 0;
    // Draws a new sign for this wait, so the end of the child must leave the parent suspended:
    // `phase` stays 0 at 10 ms.
    wake = me->GenResumeCallback(&s);
    me->Suspend(s);
    phase = 1;
    int r = 0, e = 0;
    EXPECT_EQ(kept->Collect(r, e), 0u);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(e, 1);
    return 0;
  });
  env.Spawn(std::shared_ptr<CoroutineBase>(parent), nullptr);
  env.Drain();
  env.Advance(10);  // the child finishes and queues its result
  EXPECT_EQ(phase, 0);
  EXPECT_EQ(parent->state(), CoroutineBase::kSuspended);
  // The child's result is already stored, so Collect returns without suspending and the parent
  // finishes inside this call.
  wake();
  EXPECT_EQ(phase, 1);
  EXPECT_EQ(parent->state(), CoroutineBase::kFinished);
}

TEST(CoroutineEnv, AsyncResumeFromAnotherThreadIsQueuedAndNeverRefused) {
  ToyEnv env;
  std::atomic<uint32_t> sign{0};
  std::atomic<bool> done{false};
  auto co = Make([&](std::weak_ptr<CoroutineBase> self) {
    auto me = self.lock();
    for (int i = 0; i < 100; ++i) {
      const uint32_t s = GetSign();
      // Published before Suspend, so the waker may queue the resumption while the body is still
      // running. That is harmless because the queue is run by the thread that runs the body, which
      // gets back to it after the suspension.
      sign.store(s, std::memory_order_release);
      me->Suspend(s);
    }
    done = true;
    return 0;
  });
  env.Spawn(std::shared_ptr<CoroutineBase>(co), nullptr);
  env.Drain();
  env.RefuseRuns(1000);  // refusals of starts do not touch resumptions
  std::thread waker([&] {
    // 0 stands for no sign yet, as signs start at 1. Remembering the last one queues a single
    // resumption for each suspension.
    uint32_t last = 0;
    while (!done.load()) {
      const uint32_t s = sign.load(std::memory_order_acquire);
      if (s != last) {
        EXPECT_EQ(env.AsyncResume(std::shared_ptr<CoroutineBase>(co), s), 0);
        last = s;
      }
      std::this_thread::yield();
    }
  });
  while (!done.load()) {
    if (!env.RunOne()) std::this_thread::yield();
  }
  waker.join();
  env.Drain();
  EXPECT_EQ(co->state(), CoroutineBase::kFinished);
}

// ---- Stacks ----

// About 600 bytes of stack a level; each frame's address escapes into the
// next, so no level can be folded away.
[[gnu::noinline]] int Recurse(int depth, volatile char* prev = nullptr) {
  volatile char frame[512];
  frame[0] = static_cast<char>(prev != nullptr ? prev[0] + 1 : 0);
  frame[1] = 1;
  if (depth <= 0) return frame[0];
  const int r = Recurse(depth - 1, frame);
  // Adding after the call returns keeps this from becoming a tail call, so the frames pile up. For
  // Recurse(2), frame[0] is 0, 1 and 2 on the way down; the deepest level returns 2 and the two
  // above add 1 each, giving 4.
  return r + frame[1];
}

TEST(CoroutineStack, AlmostAllOfTheStackIsUsableAndStacksAreReused) {
  ToyEnv env;
  const size_t usable = CoroutineStackSize();
  EXPECT_GE(usable, 131072u);
  int r = -1;
  // Three quarters of the stack in frames.
  env.Spawn(Make([&](std::weak_ptr<CoroutineBase>) {
              // Dividing by 700 rather than 600 leaves a margin for each level. With 131072 usable
              // bytes this is a depth of 140, or about 84000 bytes of frames.
              r = Recurse(static_cast<int>(usable * 3 / 4 / 700));
              return 0;
            }),
            nullptr);
  env.Drain();
  // Shows that the recursion returned, since `r` began at -1. The sum stays non-negative even
  // where a signed char wraps: at depth 140 the deepest frame[0] is -116, and 140 levels add 1
  // each, giving 24.
  EXPECT_GE(r, 0);
  const StackPoolStats warm = GetStackPoolStats();
  ASSERT_GE(warm.pooled, 1u);
  // Each coroutine finishes before the next is spawned, so one pooled stack serves all ten.
  // Spawned together, they could need more stacks than the pool holds.
  for (int i = 0; i < 10; ++i) {
    env.Spawn(Make([](std::weak_ptr<CoroutineBase>) { return 0; }), nullptr);
    env.Drain();
  }
  EXPECT_EQ(GetStackPoolStats().mapped, warm.mapped) << "a warm start maps no stack";
}

TEST(CoroutineStackDeathTest, ABodyOverflowingItsStackDiesAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Needs a child process, as the overflow ends the one it happens in. At 512 bytes or more a
  // level, 1 << 20 levels ask for at least 512 MiB.
  EXPECT_DEATH(
      {
        ToyEnv env;
        env.Spawn(Make([](std::weak_ptr<CoroutineBase>) { return Recurse(1 << 20); }), nullptr);
        env.Drain();
      },
      "");
}

}  // namespace
}  // namespace zelbo::tolm::common::coroutine
