/*
 * Tests the functor and redefinition adapters against a fake store client that accepts or refuses
 * a submission and completes accepted ones when polled. One fixture runs the completion itself on
 * a refusal, the other releases the context and returns the code, which are the two protocols the
 * adapters expect. Completions record what they see in a struct reached through the context's user
 * pointer, so a wrong swap shows in the record. The in-flight counter belongs to the fixture and
 * has to return to its starting value. Death tests then check which precondition fails first, by
 * the expression named in the abort message.
 */
#include "kv/communal/chunk/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/communal/testing/chunk_test_util.h"
#include "kv/communal/testing/fake_store_client.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::communal::chunk {
namespace {

using store::cc::AioBatchReadChunkContext;
using store::cc::AioDeleteChunkContext;
using store::cc::AioReadChunkContext;
using store::cc::AioSealChunkContext;
using store::cc::AioSparseReadChunkContext;
using DeleteCallback = std::function<void(int)>;
using SealFn = decltype(AioSealChunkContext::callback_complete);
using BatchFn = decltype(AioBatchReadChunkContext::callback_complete_);
using SparseFn = decltype(AioSparseReadChunkContext::callback_complete);

// A callable that counts its live copies, so a function object that the
// context leaks or frees twice shows in `live`.
struct LiveCallback {
  // Counts objects, not owners: a moved-from callback is still alive until its destructor runs, so
  // the move constructor adds one as well. Wrapping a temporary in a std::function goes to 2 and
  // falls back to 1 when the temporary dies.
  LiveCallback(int* live, std::function<void(int)> body) : live(live), body(std::move(body)) { ++*live; }
  LiveCallback(const LiveCallback& o) : live(o.live), body(o.body) { ++*live; }
  LiveCallback(LiveCallback&& o) noexcept : live(o.live), body(std::move(o.body)) { ++*live; }
  ~LiveCallback() { --*live; }
  void operator()(int ret) const { body(ret); }

  int* live;
  std::function<void(int)> body;
};

// Drives functor contexts the way the store-backed chunk client does.
class FunctorContextTest : public ::testing::Test {
 protected:
  // A delete with a function object: a refusal completes at once; always 0.
  int DeleteChunk(uint64_t chunk_id, DeleteCallback callback, int store_ret = 0) {
    auto* context = NewFunctorContext<AioDeleteChunkContext>(std::move(callback), &inflight_);
    context->chunk_id = chunk_id;
    context->callback_complete = &CompleteFunctorStatus<DeleteCallback, AioDeleteChunkContext>;
    // A refused context will not be completed by the store, so its record would stay allocated and
    // counted. Running the completion here frees it and tells the caller through the callback,
    // which is why the return value stays 0. The context is gone after this call.
    if (int r = store_.Submit(context, store_ret); r != 0) {
      context->ret = r;
      context->callback_complete(context);
    }
    return 0;
  }

  // How far the counter fell during one poll.
  int Completion(int max) {
    // This is the net change: an operation started from a callback during the poll cancels out one
    // that completed.
    const int before = inflight_;
    store_.ProcessCompletion(max);
    return before - inflight_;
  }

  int inflight_ = 0;
  test::FakeStoreClient store_;
};

TEST_F(FunctorContextTest, RefusedSubmissionCallsBackOnceBeforeReturning) {
  for (int code : {-error::kErrorChunkClientWrongParameters, -5}) {
    SCOPED_TRACE(code);
    // Starting above zero tells a proper decrement from a reset: the counter goes from 2 to 3
    // during the callback and back to 2.
    inflight_ = 2;
    int live = 0;
    int calls = 0;
    int got = 1;
    bool returned = false;
    store_.RefuseNext(code);
    DeleteCallback callback = LiveCallback(&live, [&](int ret) {
      ++calls;
      got = ret;
      // The flag is set after DeleteChunk returns, so finding it false proves that the callback
      // ran inside the call.
      EXPECT_FALSE(returned);
      EXPECT_EQ(inflight_, 3);
    });
    EXPECT_EQ(DeleteChunk(7, std::move(callback)), 0);
    returned = true;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, code);
    EXPECT_EQ(inflight_, 2);
    // Zero while the local `callback` is still in scope: the function object was moved into the
    // record and died with it.
    EXPECT_EQ(live, 0);
    EXPECT_EQ(store_.pending(), 0u);
  }
}

TEST_F(FunctorContextTest, AcceptedCompletesFromThePollStillCountedDuringTheCallback) {
  inflight_ = 3;
  int live = 0;
  int calls = 0;
  int got = 1;
  DeleteCallback callback = LiveCallback(&live, [&](int ret) {
    ++calls;
    got = ret;
    EXPECT_EQ(inflight_, 4);
  });
  auto* context = NewFunctorContext<AioDeleteChunkContext>(std::move(callback), &inflight_);
  EXPECT_FALSE(callback);
  EXPECT_EQ(context->ret, -1);
  // The store context is the first member of the record, so both have the same address and the
  // record pointer in `priv` equals the context pointer.
  EXPECT_EQ(context->priv, static_cast<void*>(context));
  // The completion has to be installed before the submission; creating the record does not do it.
  EXPECT_EQ(context->callback_complete, nullptr);
  EXPECT_EQ(inflight_, 4);
  EXPECT_EQ(live, 1);

  context->callback_complete = &CompleteFunctorStatus<DeleteCallback, AioDeleteChunkContext>;
  // Being accepted and succeeding are separate: the submission returns 0, and the -5 arrives later
  // through the completion.
  ASSERT_EQ(store_.Submit(context, -5), 0);
  EXPECT_EQ(calls, 0);
  // A poll with 0 still completes the pending operation.
  EXPECT_EQ(Completion(0), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, -5);
  EXPECT_EQ(inflight_, 3);
  EXPECT_EQ(live, 0);
}

// The first poll takes the counter from 1 to 2 when the callback starts the second delete, then to
// 1 when the first is done, a net drop of 0. The second delete waits for the next poll, which
// reports 1.
TEST_F(FunctorContextTest, CallbackStartingAnotherOperationNetsNoDrop) {
  int second = 0;
  ASSERT_EQ(DeleteChunk(1,
                        [&](int ret) {
                          ASSERT_EQ(ret, 0);
                          DeleteChunk(2, [&](int) { ++second; });
                        }),
            0);
  EXPECT_EQ(Completion(0), 0);
  EXPECT_EQ(inflight_, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(Completion(0), 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(inflight_, 0);
}

// What the caller's own completion saw.
struct Seen {
  // The starting values differ from what the tests expect to be recorded, so a completion that did
  // not run cannot pass for one that did.
  int calls = 0;
  int ret = 1;
  void* priv = nullptr;
  SealFn completion = nullptr;
  int inflight = -1;
  // Points at the fixture's counter, so the completion can read it while the operation is still
  // being completed.
  const int* counter = nullptr;
  // What the completion does with its context after recording.
  enum Action { kKeep, kFree, kResubmitOnce } action = kKeep;
  // OnSeal is a plain function without access to the fixture, so the test supplies the
  // resubmission as a function object.
  std::function<void(AioSealChunkContext*)> resubmit;
};

// Finding `seen` through `priv` works only if the redefinition gave the caller's pointer back
// before this call. Everything is recorded before the action, because a delete ends the context
// and a resubmission swaps its pair again.
void OnSeal(AioSealChunkContext* context) {
  auto* seen = static_cast<Seen*>(context->priv);
  ++seen->calls;
  seen->ret = context->ret;
  seen->priv = context->priv;
  seen->completion = context->callback_complete;
  seen->inflight = *seen->counter;
  if (seen->action == Seen::kFree) {
    // Allowed because CompleteRedefined uses nothing but its own record once the caller's
    // completion has returned.
    delete context;
  } else if (seen->action == Seen::kResubmitOnce && seen->calls == 1) {
    seen->resubmit(context);
  }
}

struct BatchSeen {
  int calls = 0;
  int ret = 1;
  void* priv = nullptr;
  BatchFn completion = nullptr;
  uint32_t success = 0;
};

// The batch counterpart of OnSeal. It also records how many member reads succeeded.
void OnBatch(AioBatchReadChunkContext* batch) {
  auto* seen = static_cast<BatchSeen*>(batch->priv_);
  ++seen->calls;
  seen->ret = batch->ret;
  seen->priv = batch->priv_;
  seen->completion = batch->callback_complete_;
  seen->success = batch->success_cnt;
}

struct SparseSeen {
  int calls = 0;
  int ret = 1;
  void* priv = nullptr;
  SparseFn completion = nullptr;
  int inflight = -1;
  const int* counter = nullptr;
};

void OnSparse(AioSparseReadChunkContext* context) {
  auto* seen = static_cast<SparseSeen*>(context->priv);
  ++seen->calls;
  seen->ret = context->ret;
  seen->priv = context->priv;
  seen->completion = context->callback_complete;
  seen->inflight = *seen->counter;
}

// Drives caller contexts the way the chunk client's context overloads do.
class RedefineContextTest : public ::testing::Test {
 protected:
  // The pair is swapped before the submission so that the store sees the adapter's completion. On
  // a refusal the caller learns the code from the return value, so the context is released and its
  // completion is not called.
  int SealChunk(AioSealChunkContext* context, int store_ret = 0) {
    RedefineContext<SealFn>(context, &inflight_);
    const int r = store_.Submit(context, store_ret);
    if (r != 0) ReleaseRedefineContext<SealFn>(context);
    return r;
  }

  // failed_ret is the result given to the member reads; 0 lets them succeed.
  int BatchRead(AioBatchReadChunkContext* batch, int failed_ret = 0) {
    RedefineContextPrivNoRet<BatchFn>(batch, &inflight_);
    const int r = store_.Submit(batch, failed_ret);
    if (r != 0) ReleaseRedefineContextPriv<BatchFn>(batch);
    return r;
  }

  // The context comes from the heap because one of the cases deletes it inside the completion. In
  // the other cases the test has to delete it.
  AioSealChunkContext* NewSeal(Seen* seen) {
    auto* context = new AioSealChunkContext();
    context->chunk_id = 9;
    context->priv = seen;
    context->callback_complete = &OnSeal;
    seen->counter = &inflight_;
    return context;
  }

  int inflight_ = 0;
  test::FakeStoreClient store_;
};

TEST_F(RedefineContextTest, RefusedGivesTheContextBackWithoutCalling) {
  inflight_ = 4;
  Seen seen;
  auto* context = NewSeal(&seen);
  // A value of the caller's own, to show that the redefinition sets `ret` to -1 and that the
  // release does not bring the 3 back.
  context->ret = 3;
  store_.RefuseNext(-error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(SealChunk(context), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(context->callback_complete, &OnSeal);
  EXPECT_EQ(context->priv, &seen);
  EXPECT_EQ(context->ret, -1);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(inflight_, 4);
  // The refused context was not queued, so a poll finds nothing and the caller's completion stays
  // uncalled.
  EXPECT_EQ(store_.ProcessCompletion(0), 0);
  EXPECT_EQ(seen.calls, 0);
  delete context;
}

TEST_F(RedefineContextTest, AcceptedCallsTheCallersCompletionWithItsOwnPair) {
  struct Case {
    const char* name;
    Seen::Action action;
    int store_ret;
    int calls;
  };
  // The last number is how often the caller's completion has run after two polls; the resubmitting
  // case is the one that reaches 2.
  for (const Case& c : std::vector<Case>{{"keep", Seen::kKeep, -5, 1},
                                         {"completion frees", Seen::kFree, 0, 1},
                                         {"completion resubmits once", Seen::kResubmitOnce, 0, 2}}) {
    SCOPED_TRACE(c.name);
    inflight_ = 1;
    Seen seen;
    seen.action = c.action;
    auto* context = NewSeal(&seen);
    // This runs inside the caller's completion, so the context is redefined again while the first
    // CompleteRedefined is still on the stack. That is fine because the second redefinition makes
    // a record of its own.
    seen.resubmit = [this](AioSealChunkContext* again) { EXPECT_EQ(SealChunk(again, 0), 0); };
    ASSERT_EQ(SealChunk(context, c.store_ret), 0);
    EXPECT_EQ(inflight_, 2);
    EXPECT_EQ(store_.ProcessCompletion(0), 1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ret, c.store_ret);
    EXPECT_EQ(seen.priv, &seen);
    EXPECT_EQ(seen.completion, &OnSeal);
    // One from the start plus the seal, which stays counted until its completion has returned.
    EXPECT_EQ(seen.inflight, 2);
    // Matters for the resubmitting case: the counter rose to 3 during the first completion and
    // fell to 2 after it, and this poll finishes the second seal and brings it to 1. In the other
    // cases nothing is pending.
    store_.ProcessCompletion(0);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(inflight_, 1);
    if (c.action != Seen::kFree) {
      EXPECT_EQ(context->callback_complete, &OnSeal);
      EXPECT_EQ(context->priv, &seen);
      delete context;
    }
  }
}

// The store calls the adapter for the latest record, which puts the earlier adapter and record
// back and calls that one, which in turn restores OnSeal. Both decrements come after the nested
// calls return, so OnSeal still sees 2 and the counter ends at 0.
TEST_F(RedefineContextTest, StackedRedefinitionsEndInOneCallerCompletion) {
  Seen seen;
  auto* context = NewSeal(&seen);
  RedefineContext<SealFn>(context, &inflight_);
  ASSERT_EQ(SealChunk(context), 0);
  EXPECT_EQ(inflight_, 2);
  EXPECT_EQ(store_.ProcessCompletion(0), 1);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.inflight, 2);
  EXPECT_EQ(inflight_, 0);
  EXPECT_EQ(context->callback_complete, &OnSeal);
  EXPECT_EQ(context->priv, &seen);
  delete context;
}

// The sparse read's result field is the store's alone: the redefinition and
// its release change only the completion and `priv`, and give both back.
TEST_F(RedefineContextTest, SparseReadRedefinitionTouchesOnlyCompletionAndPriv) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    inflight_ = 1;
    SparseSeen seen;
    seen.counter = &inflight_;
    store::cc::ReadSegment segment;
    AioSparseReadChunkContext context;
    context.chunk_id = 11;
    context.io_flag = 2;
    // An arbitrary value that has to survive the redefinition and a refusal. In the accepted case
    // the store replaces it with -5.
    context.ret = 42;
    context.segments = {&segment};
    context.priv = &seen;
    context.callback_complete = &OnSparse;

    RedefineContextNoRet<SparseFn>(&context, &inflight_);
    EXPECT_EQ(context.ret, 42);
    EXPECT_NE(context.priv, static_cast<void*>(&seen));
    EXPECT_NE(context.callback_complete, &OnSparse);
    EXPECT_EQ(inflight_, 2);
    if (refused) {
      store_.RefuseNext(-error::kErrorChunkClientWrongParameters);
      // A refusal returns the refusal code and drops the -5, which was meant for a completion that
      // will not come.
      ASSERT_EQ(store_.Submit(&context, -5), -error::kErrorChunkClientWrongParameters);
      ReleaseRedefineContext<SparseFn>(&context);
      EXPECT_EQ(context.ret, 42);
      EXPECT_EQ(store_.ProcessCompletion(0), 0);
      EXPECT_EQ(seen.calls, 0);
    } else {
      ASSERT_EQ(store_.Submit(&context, -5), 0);
      EXPECT_EQ(store_.ProcessCompletion(0), 1);
      EXPECT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.ret, -5);
      EXPECT_EQ(seen.priv, static_cast<void*>(&seen));
      EXPECT_EQ(seen.completion, &OnSparse);
      EXPECT_EQ(seen.inflight, 2);
    }
    EXPECT_EQ(context.priv, static_cast<void*>(&seen));
    EXPECT_EQ(context.callback_complete, &OnSparse);
    // The inputs must come through unchanged, down to the same segment pointer.
    EXPECT_EQ(context.chunk_id, 11u);
    EXPECT_EQ(context.io_flag, 2u);
    ASSERT_EQ(context.segments.size(), 1u);
    EXPECT_EQ(context.segments[0], &segment);
    EXPECT_EQ(inflight_, 1);
  }
}

TEST_F(RedefineContextTest, BatchKeepsTheCallersResultWhenEveryReadSucceeds) {
  struct Case {
    int caller_ret;
    int failed_ret;
    int want;
  };
  // With a caller code of 7, two successful reads leave 7 in place, while failing reads replace it
  // with -5. A caller that wants 0 on success has to set it beforehand.
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {7, 0, 7}, {7, -5, -5}}) {
    SCOPED_TRACE(testing::Message() << c.caller_ret << " " << c.failed_ret);
    AioReadChunkContext reads[2];
    BatchSeen seen;
    AioBatchReadChunkContext batch;
    batch.ret = c.caller_ret;
    batch.priv_ = &seen;
    batch.callback_complete_ = &OnBatch;
    // The batch holds pointers to the reads, so the array must stay alive until the poll has
    // completed them.
    batch.contexts = {&reads[0], &reads[1]};
    ASSERT_EQ(BatchRead(&batch, c.failed_ret), 0);
    EXPECT_EQ(batch.ret, c.caller_ret);
    EXPECT_EQ(inflight_, 1);
    EXPECT_EQ(store_.ProcessCompletion(0), 1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ret, c.want);
    EXPECT_EQ(seen.priv, &seen);
    EXPECT_EQ(seen.completion, &OnBatch);
    EXPECT_EQ(seen.success, c.failed_ret == 0 ? 2u : 0u);
    EXPECT_EQ(inflight_, 0);
  }
}

TEST_F(RedefineContextTest, RefusedBatchGivesThePairBack) {
  BatchSeen seen;
  AioBatchReadChunkContext batch;
  // Unlike a seal, whose `ret` becomes -1, a refused batch keeps the code the caller had set.
  batch.ret = 7;
  batch.priv_ = &seen;
  batch.callback_complete_ = &OnBatch;
  store_.RefuseNext(-5);
  EXPECT_EQ(BatchRead(&batch), -5);
  EXPECT_EQ(batch.priv_, &seen);
  EXPECT_EQ(batch.callback_complete_, &OnBatch);
  EXPECT_EQ(batch.ret, 7);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(inflight_, 0);
}

// A failed plain check prints its line on stdout; join it to stderr, which
// the death test matches.
using test::JoinStdoutToStderr;

// Each statement runs in a child process that is expected to die from SIGABRT, so the parent's
// counter is not touched. The quotes in the patterns mark where the expression begins and ends, so
// `callback' is not matched by a longer expression that merely ends in it.
TEST(ContextDeathTest, FailedChecksNameTheirExpression) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int inflight = 0;
  EXPECT_EXIT(
      {
        JoinStdoutToStderr();
        NewFunctorContext<AioDeleteChunkContext>(DeleteCallback(), &inflight);
      },
      ::testing::KilledBySignal(SIGABRT), "tolm abort `callback' failed at");
  EXPECT_EXIT(
      {
        JoinStdoutToStderr();
        AioSealChunkContext context;
        RedefineContext<SealFn>(&context, &inflight);
      },
      ::testing::KilledBySignal(SIGABRT), "tolm abort `context->callback_complete' failed at");
  EXPECT_EXIT(
      {
        JoinStdoutToStderr();
        AioBatchReadChunkContext batch;
        RedefineContextPrivNoRet<BatchFn>(&batch, &inflight);
      },
      ::testing::KilledBySignal(SIGABRT), "tolm abort `context->callback_complete_' failed at");
}

// Gets the cases below past the check for a missing completion. Where a redefined completion has
// no counter it is really called, since the counter is checked after the call.
void Nothing(AioSealChunkContext*) {}

// Every precondition of the templates, each alone or checked before a later
// one that would also fail, with the expression its failure names.
TEST(ContextDeathTest, PreconditionsFailInTheirOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using DeleteRecord = FunctorContext<AioDeleteChunkContext, DeleteCallback>;
  // `run` is executed in the child, and `expression` is the text of the check that must stop it.
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* expression;
  };
  const std::vector<Case> cases = {
      {"functor: empty callback before null counter",
       [] { NewFunctorContext<AioDeleteChunkContext>(DeleteCallback(), nullptr); }, "callback"},
      {"functor: null counter", [] { NewFunctorContext<AioDeleteChunkContext>(DeleteCallback([](int) {}), nullptr); },
       "inflight"},
      {"functor completion: no context", [] { CompleteFunctorStatus<DeleteCallback, AioDeleteChunkContext>(nullptr); },
       "context"},
      {"functor completion: no record",
       [] {
         // With no `priv` set there is no record, and the first half of the combined check fails
         // before the callback is looked at.
         AioDeleteChunkContext context;
         CompleteFunctorStatus<DeleteCallback>(&context);
       },
       "ctx && ctx->callback"},
      {"functor completion: record without counter",
       [] {
         // Built by hand because NewFunctorContext would already stop at the null counter. The
         // callback is set, since it runs before the counter is checked.
         auto* record = new DeleteRecord();
         record->aio_context.priv = record;
         record->callback = [](int) {};
         CompleteFunctorStatus<DeleteCallback>(&record->aio_context);
       },
       "ctx->inflight"},
      {"redefine: no context", [] { RedefineContext<SealFn, AioSealChunkContext>(nullptr, nullptr); }, "context"},
      {"redefine: no completion before null counter",
       [] {
         // The completion and the counter are both missing, so the expression in the message shows
         // which is checked first.
         AioSealChunkContext context;
         RedefineContext<SealFn>(&context, nullptr);
       },
       "context->callback_complete"},
      {"redefine: null counter",
       [] {
         AioSealChunkContext context;
         context.callback_complete = &Nothing;
         RedefineContext<SealFn>(&context, nullptr);
       },
       "inflight"},
      {"redefine without ret: no completion",
       [] {
         AioSparseReadChunkContext context;
         // The counter is valid here, which leaves the missing completion as the one thing wrong.
         int inflight = 0;
         RedefineContextNoRet<SparseFn>(&context, &inflight);
       },
       "context->callback_complete"},
      {"redefined completion: no context", [] { CompleteRedefined<SealFn, AioSealChunkContext>(nullptr); }, "context"},
      {"redefined completion: no record",
       [] {
         AioSealChunkContext context;
         CompleteRedefined<SealFn>(&context);
       },
       "redefined"},
      {"redefined completion: record without the caller's completion",
       [] {
         AioSealChunkContext context;
         // The null completion is noticed after it has been copied back, so the message names the
         // context's field and not the record's.
         context.priv = new RedefineState<SealFn>{nullptr, nullptr, nullptr};
         CompleteRedefined<SealFn>(&context);
       },
       "context->callback_complete"},
      {"redefined completion: record without counter",
       [] {
         AioSealChunkContext context;
         context.priv = new RedefineState<SealFn>{&Nothing, nullptr, nullptr};
         CompleteRedefined<SealFn>(&context);
       },
       "redefined->inflight"},
      {"release: no context", [] { ReleaseRedefineContext<SealFn, AioSealChunkContext>(nullptr); }, "context"},
      {"release: no record",
       [] {
         AioSealChunkContext context;
         ReleaseRedefineContext<SealFn>(&context);
       },
       "redefined"},
      {"release: record without counter",
       [] {
         AioSealChunkContext context;
         // The same record as above, but a release calls no completion on its way to the counter
         // check.
         context.priv = new RedefineState<SealFn>{&Nothing, nullptr, nullptr};
         ReleaseRedefineContext<SealFn>(&context);
       },
       "redefined->inflight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case aborts in a child of its own, so one failure cannot keep the following cases from
    // running.
    EXPECT_EXIT(
        {
          JoinStdoutToStderr();
          c.run();
        },
        ::testing::KilledBySignal(SIGABRT), std::string("tolm abort `") + c.expression + "' failed at");
  }
}

// Completes a context whose `priv` leads to another functor context.
void CompleteForeignContext() {
  // The borrowed `priv` leads to a valid record, so the callback runs and the counter drops. Only
  // then is the address of the record's own context compared with `foreign`, and that check fails
  // before the record is deleted.
  int inflight = 0;
  auto* own = NewFunctorContext<AioDeleteChunkContext>(
      DeleteCallback([](int) { std::fprintf(stderr, "callback ran\n"); }), &inflight);
  AioDeleteChunkContext foreign;
  foreign.priv = own->priv;
  CompleteFunctorStatus<DeleteCallback>(&foreign);
}

// The pattern wants the callback's line ahead of the failed check, which fixes the order: a
// mismatched context is noticed after the callback has run, not before.
TEST(ContextDeathTest, ForeignContextFailsAfterTheCallbackRan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        JoinStdoutToStderr();
        CompleteForeignContext();
      },
      ::testing::KilledBySignal(SIGABRT), "callback ran\n.*tolm check failed at .*`&ctx->aio_context == context'");
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk
