// Replicated appends through the real client and pool, chunk I/O over the
// RPC layer, against the stand-in chunk store (3 replicas) on loopback,
// beside a plain generated gRPC unary call carrying the same bytes at the
// same concurrency, both in the same run. Each row: 4 KiB or 1 MiB
// appends, 1 or 16 in flight (one chunk per append in flight).
//   appends_per_s, MBps        ours
//   plain_calls_per_s, plain_MBps
//   ratio                      ours / plain (throughput; 1 = as fast)
// An append goes to every replica, so ours carries three times the bytes
// the plain call does. The erasure-coded rows append to the stand-in's
// k 2, m 1 pool: one and a half times the bytes, plus the parity encoding.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/tolm_log.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/store_benches/plain_call_bench.h"

namespace {

namespace cc = zelbo::tolm::store::cc;
namespace standin = zelbo::tolm::tools::chunkstore;

constexpr uint32_t kAppendPool = 1;  // the stand-in's 3-replica pool
constexpr uint32_t kECPool = 2;      // the stand-in's k 2, m 1 pool

// Appends of `size` bytes (and their metas) to chunks of `pool`, `inflight`
// at once, `total` in all; seconds taken, or a negative value when an
// append failed.
double RunAppends(uint32_t size, uint32_t inflight, uint32_t total, uint32_t pool = kAppendPool) {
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
  if (core.AllocChunk(pool, inflight, &chunks) != 0 || chunks.size() != inflight) return -1;

  struct Slot {
    cc::AioAppendChunkContext ctx;
    std::function<void(bool)> done;
  };
  std::vector<Slot> slots(inflight);
  const std::string data(size, 'd');
  const std::string meta(size / 64, 'm');
  return cc::bench::InFlightSeconds(core, inflight, total, [&](uint32_t i, std::function<void(bool)> done) {
    Slot& s = slots[i];
    s.ctx = cc::AioAppendChunkContext();
    s.ctx.chunk_id = chunks[i];
    s.ctx.data.append(data);
    s.ctx.meta.append(meta);
    s.ctx.priv = &s;
    s.done = std::move(done);
    s.ctx.callback_complete = [](cc::AioAppendChunkContext* c) { static_cast<Slot*>(c->priv)->done(c->ret != 0); };
    return core.AioAppendChunk(&s.ctx) == 0;
  });
}

// The same number of plain unary calls, each carrying `size` bytes and
// their metas' worth.
double RunPlain(uint32_t size, uint32_t inflight, uint32_t total) {
  zelbo::tolm::rpctest::EchoRequest req;
  req.set_payload(std::string(size + size / 64, 'd'));
  return cc::bench::PlainCallSeconds(req, 0, inflight, total);
}

void AppendRow(benchmark::State& state, uint32_t pool) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const auto inflight = static_cast<uint32_t>(state.range(1));
  // Bounded by the stand-in's memory: three copies of every byte.
  const uint32_t total = size >= (1u << 20) ? 48 : 3000;
  for (auto _ : state) {
    const double ours = RunAppends(size, inflight, total, pool);
    const double plain = RunPlain(size, inflight, total);
    if (ours <= 0 || plain <= 0) {
      state.SkipWithError("an append or a plain call failed");
      return;
    }
    state.SetIterationTime(ours);
    const double mb = double(size) * total / 1e6;
    state.counters["appends_per_s"] = total / ours;
    state.counters["MBps"] = mb / ours;
    state.counters["plain_calls_per_s"] = total / plain;
    state.counters["plain_MBps"] = mb / plain;
    state.counters["ratio"] = plain / ours;
  }
}

void BM_ReplicatedAppend(benchmark::State& state) { AppendRow(state, kAppendPool); }
void BM_ECAppend(benchmark::State& state) { AppendRow(state, kECPool); }

// 4 KiB and 1 MiB, 1 and 16 in flight.
void AppendRows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "inflight"})
      ->Args({4096, 1})
      ->Args({4096, 16})
      ->Args({1 << 20, 1})
      ->Args({1 << 20, 16})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ReplicatedAppend)->Apply(AppendRows);
BENCHMARK(BM_ECAppend)->Apply(AppendRows);

}  // namespace
