// Function-object operations per second through functor contexts (created,
// accepted by a store stand-in, completed from its poll), and their ratio to
// a plain new/delete of the same store context with a direct call of the same
// std::function, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "kv/communal/chunk/context.h"
#include "kv/communal/testing/fake_store_client.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::communal::chunk {
namespace {

using store::cc::AioDeleteChunkContext;
using DeleteCallback = std::function<void(int)>;

// A pass submits 65536 operations and polls after every 128 of them, which makes 512 polls before
// the final drain.
constexpr int kOps = 1 << 16;
constexpr int kPollEvery = 128;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_FunctorContextDelete(benchmark::State& state) {
  int inflight = 0;
  uint64_t completed = 0;
  const DeleteCallback callback = [&completed](int ret) { completed += (ret == 0); };
  test::FakeStoreClient store;
  // Both sums grow over the iterations, since each iteration runs the two loops one after the
  // other. The framework's own time covers both loops, so the rates come from these sums.
  std::chrono::steady_clock::duration functor_time{};
  std::chrono::steady_clock::duration plain_time{};
  int failures = 0;

  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOps; ++i) {
      // NewFunctorContext moves from its argument, so each operation needs a fresh copy. The copy
      // falls inside the timed span and counts against the functor side.
      DeleteCallback copy = callback;
      auto* context = NewFunctorContext<AioDeleteChunkContext>(std::move(copy), &inflight);
      context->chunk_id = static_cast<uint64_t>(i);
      context->callback_complete = &CompleteFunctorStatus<DeleteCallback, AioDeleteChunkContext>;
      failures += store.Submit(context) != 0;
      if ((i + 1) % kPollEvery == 0) store.ProcessCompletion(kPollEvery);
    }
    while (store.pending() > 0) store.ProcessCompletion(kPollEvery);
    // The clock is read after the drain, so completions left over from the last poll are paid for
    // too.
    functor_time += std::chrono::steady_clock::now() - start;

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOps; ++i) {
      auto* context = new AioDeleteChunkContext();
      context->chunk_id = static_cast<uint64_t>(i);
      // Keeps the compiler from removing the allocation and its delete as a pair without effect.
      benchmark::DoNotOptimize(context);
      callback(context->ret);
      delete context;
    }
    plain_time += std::chrono::steady_clock::now() - start;
  }
  // A refused submission would leave its record counted, so a zero counter means each record was
  // completed and freed.
  if (failures != 0 || inflight != 0) state.SkipWithError("functor operations did not all complete");
  benchmark::DoNotOptimize(completed);

  const double ops = static_cast<double>(state.iterations()) * kOps;
  const double functor_rate = ops / Seconds(functor_time);
  const double plain_rate = ops / Seconds(plain_time);
  state.counters["functor_ops/s"] = functor_rate;
  state.counters["plain_new_delete_ops/s"] = plain_rate;
  state.counters["ratio_to_plain"] = plain_rate > 0 ? functor_rate / plain_rate : 0;
}
// Five fixed iterations give 327680 operations for each side.
BENCHMARK(BM_FunctorContextDelete)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace zelbo::tolm::kv::communal::chunk
