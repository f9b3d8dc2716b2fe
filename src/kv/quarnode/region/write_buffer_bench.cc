// Cost of the write buffer per 4 KiB aligned write with 32 in flight: NewOp
// of each write, then DeleteOp and CheckNext as each completes, against the
// floor of making and deleting the same ops with WriteOp::New alone. Both run
// interleaved in the same iterations; the counters report cycles per second
// of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "kv/quarnode/region/write_buffer.h"

namespace zelbo::tolm::kv::qn::aligned {
namespace {

constexpr int kInFlight = 32;
constexpr int64_t kIOBytes = 4096;

void BM_WriteBufferAligned4KiB(benchmark::State& state) {
  common::IOSlice data;
  data.resize(kIOBytes);
  // Distinct blocks, as a sequential writer would send them.
  std::vector<WriteIO> ios(kInFlight);
  for (int i = 0; i < kInFlight; ++i) {
    ios[i].type_ = kTypeWrite;
    ios[i].offset_ = i * kIOBytes;
    ios[i].length_ = kIOBytes;
    ios[i].slice_ = common::OffsetSlice(i * kIOBytes, data);
  }
  WriteBuffer buf;
  std::vector<WriteSN> wsns(kInFlight);
  std::vector<std::unique_ptr<WriteOp>> plain(kInFlight);
  int64_t ready = 0;
  WriteSN plain_wsn = 0;
  std::chrono::nanoseconds buf_time{0};
  std::chrono::nanoseconds plain_time{0};
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) {
      WriteOp* op = buf.NewOp(&ios[i]);
      ready += op != nullptr && op->state() == kOpReady ? 1 : 0;
      wsns[i] = op != nullptr ? op->wsn() : 1;
    }
    for (int i = 0; i < kInFlight; ++i) {
      buf.DeleteOp(wsns[i]);
      benchmark::DoNotOptimize(buf.CheckNext());
    }
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) plain[i] = WriteOp::New(&ios[i], ++plain_wsn);
    for (int i = 0; i < kInFlight; ++i) {
      benchmark::DoNotOptimize(plain[i].get());
      plain[i].reset();
    }
    const Clock::time_point t2 = Clock::now();
    buf_time += t1 - t0;
    plain_time += t2 - t1;
  }
  if (ready != kInFlight * static_cast<int64_t>(state.iterations())) state.SkipWithError("a write was held back");
  const double cycles = static_cast<double>(kInFlight) * static_cast<double>(state.iterations());
  const double buf_rate = cycles / std::chrono::duration<double>(buf_time).count();
  const double plain_rate = cycles / std::chrono::duration<double>(plain_time).count();
  state.counters["buffer_cycles_per_s"] = buf_rate;
  state.counters["new_delete_per_s"] = plain_rate;
  state.counters["buffer_to_new_delete"] = buf_rate / plain_rate;
}
BENCHMARK(BM_WriteBufferAligned4KiB);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::aligned
