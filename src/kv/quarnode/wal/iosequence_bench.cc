// Cost of the log's batching queue per 4 KiB IO: queue, gather a batch of 32
// and complete it, against the floor of moving the same owned IOs through a
// plain deque and calling their callbacks. Both run interleaved in the same
// iterations; the counters report IOs per second of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>

#include "kv/quarnode/wal/iosequence.h"

namespace zelbo::tolm::kv::qn::wal::append {
namespace {

constexpr int kBatch = 32;
constexpr uint32_t kIOBytes = kBlockSize;

void BM_IOSequenceBatchOf32(benchmark::State& state) {
  common::IOSlice data;
  data.resize(kIOBytes);
  common::IOSlice meta;
  meta.resize(kBlockMetaSize);
  Op op;
  op.op = kIOWrite;
  op.version = 1;
  op.count = 1;
  int64_t answered = 0;
  auto done = [&answered](int result, uint64_t chunk, const Op& o) {
    answered += result == 0 ? 1 : 0;
    benchmark::DoNotOptimize(chunk);
    benchmark::DoNotOptimize(o.chunk_lba);
  };

  IOSequence seq;
  std::deque<std::unique_ptr<IO>> plain;
  int64_t lsn = 0;
  uint32_t written = 0;
  std::chrono::nanoseconds seq_time{0};
  std::chrono::nanoseconds plain_time{0};
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      op.lsn = ++lsn;
      seq.add_io(op, data, meta, done);
    }
    seq.prepare_to_append(kBatch * kIOBytes, 1u << 30, written, 16384);
    seq.finish_append(0, 7, written);
    written += kBatch * kIOBytes;
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto io = std::make_unique<IO>();
      op.lsn = ++lsn;
      io->op = op;
      io->data = data;
      io->meta = meta;
      io->done = done;
      plain.push_back(std::move(io));
    }
    while (!plain.empty()) {
      std::unique_ptr<IO> io = std::move(plain.front());
      plain.pop_front();
      io->done(0, 7, io->op);
    }
    const Clock::time_point t2 = Clock::now();
    seq_time += t1 - t0;
    plain_time += t2 - t1;
  }
  if (answered != 2 * kBatch * static_cast<int64_t>(state.iterations())) state.SkipWithError("IOs went unanswered");
  const double ios = static_cast<double>(kBatch) * static_cast<double>(state.iterations());
  const double seq_rate = ios / std::chrono::duration<double>(seq_time).count();
  const double plain_rate = ios / std::chrono::duration<double>(plain_time).count();
  state.counters["seq_ios_per_s"] = seq_rate;
  state.counters["deque_ios_per_s"] = plain_rate;
  state.counters["seq_to_deque"] = seq_rate / plain_rate;
}
BENCHMARK(BM_IOSequenceBatchOf32);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal::append
