// Reads through the real client and pool, chunk I/O over the RPC layer,
// against the stand-in chunk store on loopback, beside a plain generated
// gRPC unary call that returns the same bytes at the same concurrency,
// both in the same run. Each row: 4 KiB or 1 MiB reads with their metas,
// 1 or 16 in flight, of one chunk written before the clock starts.
//   reads_per_s, MBps          ours
//   plain_calls_per_s, plain_MBps
//   ratio                      ours / plain (throughput; 1 = as fast)
// Replicated reads ask one replica; erasure-coded ones (the stand-in's
// k 2, m 1 pool) the data shards that hold the range, or, with data shard
// 0 taken out by the client's test setting, a full stripe that is decoded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pool.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/store_benches/plain_call_bench.h"

namespace pool_read_bench {
namespace {

namespace cc = zelbo::tolm::store::cc;
namespace standin = zelbo::tolm::tools::chunkstore;

constexpr uint32_t kRepPool = 1;  // the stand-in's 3-replica pool
constexpr uint32_t kECPool = 2;   // the stand-in's k 2, m 1 pool

// Reads of `size` bytes (and their metas) at offset 0 of one chunk of
// `pool`, `inflight` at once, `total` in all; seconds taken, or a negative
// value when a read failed or came back short.
double RunReads(uint32_t pool, uint32_t size, uint32_t inflight, uint32_t total, bool degraded) {
  standin::StandinOptions o;
  o.listen = "127.0.0.1:0";
  o.servers = 3;
  o.log = [](std::string_view) {};
  standin::StandinChunkStore store(o);
  if (!store.Start().empty()) return -1;
  cc::ChunkClientOptions options;
  options.cm_addr_list = {store.master_address().as_str()};
  options.use_brpc = true;
  cc::ChunkClientImpl core(options.cm_addr_list, 0, /*use_brpc=*/true);
  if (core.Init(&options) != 0) return -1;
  cc::PoolInfo info;
  if (core.OpenPool(pool, &info) != 0) return -1;
  std::vector<uint64_t> chunks;
  if (core.AllocChunk(pool, 1, &chunks) != 0 || chunks.size() != 1) return -1;
  const uint64_t chunk = chunks[0];
  {
    zelbo::tolm::common::IOSlice data, meta;
    data.append(std::string(size, 'd'));
    meta.append(std::string(size / 64, 'm'));
    uint32_t length = 0;
    if (core.AppendChunk(chunk, data, meta, &length) != 0) return -1;
  }
  if (degraded) {
    auto* ec = dynamic_cast<cc::ECBackend*>(core.GetPool(pool)->GetPGBackend(core.cdmap()->GetPGIdByChunkId(chunk)));
    if (ec == nullptr) return -1;
    cc::MockDownSettings down;
    down.shards = {0};
    ec->set_mock_down(down);
  }

  struct Slot {
    cc::AioReadChunkContext ctx;
    std::function<void(bool)> done;
  };
  std::vector<Slot> slots(inflight);
  return cc::bench::InFlightSeconds(core, inflight, total, [&](uint32_t i, std::function<void(bool)> done) {
    Slot& s = slots[i];
    s.ctx = cc::AioReadChunkContext();
    s.ctx.chunk_id = chunk;
    s.ctx.offset = 0;
    s.ctx.length = size;
    s.ctx.priv = &s;
    s.done = std::move(done);
    s.ctx.callback_complete = [](cc::AioReadChunkContext* c) {
      const bool whole = c->ret == 0 && c->data.size() == c->length && c->meta.size() == c->length / 64;
      static_cast<Slot*>(c->priv)->done(!whole);
    };
    return core.AioReadChunk(&s.ctx) == 0;
  });
}

// Plain calls each answered with `size` bytes and their metas' worth (at
// most the echo service's 1 MiB: the 1 MiB rows leave the plain call the
// metas).
double RunPlain(uint32_t size, uint32_t inflight, uint32_t total) {
  zelbo::tolm::rpctest::EchoRequest req;
  const size_t answer = std::min<size_t>(size + size / 64, 1u << 20);
  req.set_resp_payload_size(static_cast<int64_t>(answer));
  return cc::bench::PlainCallSeconds(req, answer, inflight, total);
}

void ReadRow(benchmark::State& state, uint32_t pool, bool degraded) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const auto inflight = static_cast<uint32_t>(state.range(1));
  const uint32_t total = size >= (1u << 20) ? 200 : 5000;
  for (auto _ : state) {
    const double ours = RunReads(pool, size, inflight, total, degraded);
    const double plain = RunPlain(size, inflight, total);
    if (ours <= 0 || plain <= 0) {
      state.SkipWithError("a read or a plain call failed");
      return;
    }
    state.SetIterationTime(ours);
    const double mb = double(size) * total / 1e6;
    state.counters["reads_per_s"] = total / ours;
    state.counters["MBps"] = mb / ours;
    state.counters["plain_calls_per_s"] = total / plain;
    state.counters["plain_MBps"] = mb / plain;
    state.counters["ratio"] = plain / ours;
  }
}

void BM_ReplicatedRead(benchmark::State& state) { ReadRow(state, kRepPool, false); }
void BM_ECRead(benchmark::State& state) { ReadRow(state, kECPool, false); }
void BM_ECReadDataShardDown(benchmark::State& state) { ReadRow(state, kECPool, true); }

// 4 KiB and 1 MiB, 1 and 16 in flight.
void ReadRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "inflight"})
      ->Args({4096, 1})
      ->Args({4096, 16})
      ->Args({1 << 20, 1})
      ->Args({1 << 20, 16})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ReplicatedRead)->Apply(ReadRows);
BENCHMARK(BM_ECRead)->Apply(ReadRows);
BENCHMARK(BM_ECReadDataShardDown)->Apply(ReadRows);

}  // namespace
}  // namespace pool_read_bench
