// Cost of building the block metas of 4 KiB writes against the floor of
// checksumming the same bytes. Both run interleaved in the same iterations;
// the counters report MiB/s of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/quarnode/wal/append.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

// Each pair of clock reads spans this many ops, which spreads the cost of reading the clock.
constexpr int kOpsPerRound = 64;

// Encoding never reaches the region.
class IdleWALMeta : public WALMeta {
 public:
  void GetDataPool(std::function<void(int, int)>) override {}
  uint64_t io_worker() const override { return 0; }
  WALTagMeta* user_tag() override { return &tag_; }
  int GetCheckPoint(uint64_t*, int64_t*) override { return 0; }
  int InitChunkListSeq(int64_t) override { return 0; }
  int LoadChunkList(std::vector<uint64_t>*) override { return 0; }
  void AppendChunkList(std::vector<uint64_t>, std::function<void(int)>) override {}

 private:
  WALTagMeta tag_;
};

// Each iteration times 64 encodes and then 64 plain checksums of the same block, with t1 closing
// one span and opening the other. A change in CPU speed during the run therefore touches both
// sums.
void BM_EncodeWriteMeta4K(benchmark::State& state) {
  common::crc32_init();
  auto wal = std::make_shared<WAL>(0, std::make_shared<AppendWAL>(std::make_shared<IdleWALMeta>()));
  common::IOSlice data;
  data.resize(kBlockSize, 'w');
  Op op;
  op.op = kIOWrite;
  op.count = 1;
  op.version = 1;
  uint32_t sink = 0;
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds encode_time{0};
  std::chrono::nanoseconds crc_time{0};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kOpsPerRound; ++i) {
      // Numbering the op is part of the measured cost. No counters are attached, so the encoder
      // takes its untimed path.
      wal->InitOp(op);
      // A new slice per op keeps metas from piling up and counts its set-up and release as
      // encoding cost.
      common::IOSlice metas;
      wal->EncodeWriteMeta(op, data, &metas);
      benchmark::DoNotOptimize(metas);
    }
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kOpsPerRound; ++i) sink += common::crc32v(data);
    const Clock::time_point t2 = Clock::now();
    encode_time += t1 - t0;
    crc_time += t2 - t1;
  }
  benchmark::DoNotOptimize(sink);
  // One iteration covers 64 * 4096 bytes, a quarter MiB, so 1000 iterations make 250 MiB.
  const double mib =
      static_cast<double>(kOpsPerRound) * static_cast<double>(state.iterations()) * kBlockSize / (1024.0 * 1024.0);
  const double encode_rate = mib / std::chrono::duration<double>(encode_time).count();
  const double crc_rate = mib / std::chrono::duration<double>(crc_time).count();
  state.counters["encode_MiB_per_s"] = encode_rate;
  state.counters["crc32v_MiB_per_s"] = crc_rate;
  // Equals crc_time / encode_time, as both rates share the same MiB: 0.8 means encoding took 1.25
  // times as long as the checksum alone.
  state.counters["encode_to_crc32v"] = encode_rate / crc_rate;
}
BENCHMARK(BM_EncodeWriteMeta4K);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
