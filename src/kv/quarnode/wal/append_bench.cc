// 4 KiB log writes through the appender with 64 in flight, against the floor
// of appending the same blocks and metas to a memory chunk one at a time.
// Both run interleaved in the same iterations on the same thread; the
// counters report ops per second of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/wal/append.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

constexpr int kInFlight = 64;
constexpr int kPool = 1;

// The benchmark hands the appender its chunks itself; refills never answer.
class BenchWALMeta : public WALMeta {
 public:
  void GetDataPool(std::function<void(int, int)>) override {}
  uint64_t io_worker() const override { return 0; }
  WALTagMeta* user_tag() override { return &tag_; }
  int GetCheckPoint(uint64_t*, int64_t*) override { return 0; }
  int InitChunkListSeq(int64_t) override { return 0; }
  int LoadChunkList(std::vector<uint64_t>*) override { return 0; }
  void AppendChunkList(std::vector<uint64_t>, std::function<void(int)>) override {}

 private:
  WALTagMeta tag_{1};
};

void BM_AppendIO4KInFlight64(benchmark::State& state) {
  common::crc32_init();
  auto client = std::make_shared<communal::chunk::MemChunk>(communal::chunk::kInitMemory,
                                                            communal::chunk::MemChunk::kDefaultChunkSize);
  if (client->Init(0) != 0) {
    state.SkipWithError("memory chunk client");
    return;
  }
  std::shared_ptr<communal::chunk::ChunkClient> base = client;
  communal::chunk::SetTlsClient(std::move(base));

  auto appender = std::make_shared<AppendWAL>(std::make_shared<BenchWALMeta>());
  auto wal = std::make_shared<WAL>(0, appender);
  auto more_chunks = [&](int n) {
    std::vector<uint64_t> ids;
    client->AllocChunk(kPool, n, &ids);
    return ids;
  };
  appender->InitChunkList(more_chunks(4));

  // The same 64 blocks and metas for both sides.
  common::IOSlice block;
  block.resize(kBlockSize, 'w');
  std::vector<Op> ops(kInFlight);
  std::vector<common::IOSlice> metas(kInFlight);
  for (int i = 0; i < kInFlight; ++i) {
    ops[i].op = kIOWrite;
    ops[i].version = 1;
    ops[i].lba = static_cast<uint32_t>(i);
    ops[i].count = 1;
    wal->InitOp(ops[i]);
    wal->EncodeWriteMeta(ops[i], block, &metas[i]);
  }

  int done = 0;
  uint64_t log_chunk = 0;
  uint64_t floor_chunk = more_chunks(1).front();
  uint32_t floor_len = 0;
  int64_t lsn = 0;
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds log_time{0};
  std::chrono::nanoseconds floor_time{0};
  for (auto _ : state) {
    if (appender->chunk_list().size() < 2) appender->InitChunkList(more_chunks(4));
    done = 0;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) {
      ops[i].lsn = ++lsn;
      appender->AppendIO(ops[i], block, metas[i], [&](int r, uint64_t chunk, const Op&) {
        if (r == 0 && chunk != log_chunk) {
          // Sealed chunks are dropped so the run keeps its memory flat.
          if (log_chunk != 0) client->DeleteChunk(log_chunk, [](int) {});
          log_chunk = chunk;
        }
        ++done;
      });
    }
    while (done < kInFlight) client->Completion(-1);
    const Clock::time_point t1 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) {
      if (floor_len + kBlockSize > communal::chunk::MemChunk::kDefaultChunkSize) {
        client->DeleteChunk(floor_chunk, [](int) {});
        floor_chunk = more_chunks(1).front();
        floor_len = 0;
      }
      bool landed = false;
      client->AppendChunk(floor_chunk, block, metas[i], [&](int, uint32_t length) {
        floor_len = length;
        landed = true;
      });
      while (!landed) client->Completion(-1);
    }
    const Clock::time_point t2 = Clock::now();
    log_time += t1 - t0;
    floor_time += t2 - t1;
  }
  const double ops_done = static_cast<double>(kInFlight) * static_cast<double>(state.iterations());
  const double log_rate = ops_done / std::chrono::duration<double>(log_time).count();
  const double floor_rate = ops_done / std::chrono::duration<double>(floor_time).count();
  state.counters["append_io_ops_per_s"] = log_rate;
  state.counters["memchunk_ops_per_s"] = floor_rate;
  state.counters["append_io_to_memchunk"] = log_rate / floor_rate;

  appender->Close();
  appender->StartAppend();  // answers nothing queued; seals the chunk
  client->Completion(-1);
  client->Close();
  communal::chunk::DestroyTls();
}
BENCHMARK(BM_AppendIO4KInFlight64);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
