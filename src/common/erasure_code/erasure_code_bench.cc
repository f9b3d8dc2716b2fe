// Encode and decode throughput of the Reed-Solomon codec against ISA-L's
// ec_encode_data called directly on the same buffers, with its tables made
// once. Rates are stripe (data) bytes per second; ratio = ours / ISA-L's.
// Decode loses the first one or two data shards. Logs at the server's default
// level, info: below it every decode writes a line and the figures would
// measure the logging.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/erasure_code/erasure_code.h"
#include "tolm_log/tolm_log.h"

namespace {

using zelbo::tolm::common::AlignedAlloc;
using zelbo::tolm::common::AlignedFree;
using zelbo::tolm::common::ErasureCodeInterfaceRef;
using zelbo::tolm::common::ErasureCodePluginRegistry;
using Clock = std::chrono::steady_clock;

// One case: its codec, the k + m shard buffers of one stripe (data shards
// random) and the Vandermonde matrix that ISA-L alone works from. Args: k, m,
// stripe bytes.
struct Case {
  explicit Case(benchmark::State& state)
      : k(static_cast<int>(state.range(0))),
        m(static_cast<int>(state.range(1))),
        stripe(static_cast<uint64_t>(state.range(2))),
        len(static_cast<uint32_t>(stripe / k)),
        matrix(k * (k + m)) {
    zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
    if (ErasureCodePluginRegistry::instance()->factory("isa", "reed_sol_van", k, m, &codec) != 0) {
      state.SkipWithError("no codec");
    }
    std::mt19937 gen(1);
    for (int i = 0; i < k + m; ++i) {
      auto* p = static_cast<unsigned char*>(AlignedAlloc(64, len));
      for (uint32_t j = 0; j < len; ++j) p[j] = static_cast<unsigned char>(gen());
      shards.push_back(p);
      ptrs.push_back(p);
    }
    gf_gen_rs_matrix(matrix.data(), k + m, k);
  }
  ~Case() {
    for (auto* p : shards) AlignedFree(p);
  }

  const int k;
  const int m;
  const uint64_t stripe;
  const uint32_t len;
  ErasureCodeInterfaceRef codec;
  std::vector<unsigned char*> shards;
  std::vector<void*> ptrs;
  std::vector<unsigned char> matrix;
};

// Runs both sides `reps` times per iteration, alternating, and sets the rates.
template <typename Ours, typename Isal>
void Compare(benchmark::State& state, uint64_t stripe_bytes, Ours ours, Isal isal) {
  const uint64_t reps = std::max<uint64_t>(1, (4u << 20) / stripe_bytes);
  Clock::duration t_ours{0}, t_isal{0};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < reps; ++i) ours();
    const auto t1 = Clock::now();
    for (uint64_t i = 0; i < reps; ++i) isal();
    const auto t2 = Clock::now();
    t_ours += t1 - t0;
    t_isal += t2 - t1;
    benchmark::ClobberMemory();
  }
  const double bytes = static_cast<double>(state.iterations() * reps * stripe_bytes);
  const double ours_gbps = bytes / std::chrono::duration<double>(t_ours).count() / 1e9;
  const double isal_gbps = bytes / std::chrono::duration<double>(t_isal).count() / 1e9;
  state.counters["ours_GBps"] = ours_gbps;
  state.counters["isal_GBps"] = isal_gbps;
  state.counters["ratio"] = ours_gbps / isal_gbps;
}

void BM_EncodeVsIsal(benchmark::State& state) {
  Case c(state);
  if (!c.codec) return;
  const int k = c.k;
  const int m = c.m;
  std::vector<unsigned char> tables(32 * k * m);
  ec_init_tables(k, m, &c.matrix[k * k], tables.data());
  unsigned char** data = c.shards.data();
  Compare(
      state, c.stripe, [&] { c.codec->encode(&c.ptrs, c.len); },
      [&] { ec_encode_data(static_cast<int>(c.len), k, m, tables.data(), data, data + k); });
}

// Args: k, m, stripe bytes, lost data shards (the first ones).
void BM_DecodeVsIsal(benchmark::State& state) {
  Case c(state);
  if (!c.codec) return;
  const int k = c.k;
  const int lost = static_cast<int>(state.range(3));
  if (c.codec->encode(&c.ptrs, c.len) != 0) state.SkipWithError("encode failed");
  std::vector<void*> chunks = c.ptrs;
  std::set<int> want;
  for (int i = 0; i < lost; ++i) {
    chunks[i] = nullptr;
    want.insert(i);
  }
  c.codec->decode(want, chunks, &c.ptrs, c.len);  // builds and stores the decoding table

  // ISA-L alone: rows of the first k survivors, inverted once; the lost rows
  // of the inverse are the decoding matrix.
  std::vector<unsigned char> b(k * k), d(k * k), rows(lost * k), tables(32 * k * lost);
  std::vector<unsigned char*> sources, targets;
  for (int i = 0; i < k + c.m; ++i) {
    if (i < lost) {
      targets.push_back(c.shards[i]);
    } else if (static_cast<int>(sources.size()) < k) {
      std::memcpy(&b[sources.size() * k], &c.matrix[i * k], k);
      sources.push_back(c.shards[i]);
    }
  }
  if (gf_invert_matrix(b.data(), d.data(), k) != 0) state.SkipWithError("singular");
  std::memcpy(rows.data(), d.data(), lost * k);
  ec_init_tables(k, lost, rows.data(), tables.data());

  Compare(
      state, c.stripe, [&] { c.codec->decode(want, chunks, &c.ptrs, c.len); },
      [&] { ec_encode_data(static_cast<int>(c.len), k, lost, tables.data(), sources.data(), targets.data()); });
}

BENCHMARK(BM_EncodeVsIsal)->ArgNames({"k", "m", "stripe"})->ArgsProduct({{4}, {2}, {4096, 1 << 20}});
BENCHMARK(BM_EncodeVsIsal)->ArgNames({"k", "m", "stripe"})->ArgsProduct({{8}, {3}, {4096, 1 << 20}});
BENCHMARK(BM_DecodeVsIsal)->ArgNames({"k", "m", "stripe", "lost"})->ArgsProduct({{4}, {2}, {4096, 1 << 20}, {1, 2}});
BENCHMARK(BM_DecodeVsIsal)->ArgNames({"k", "m", "stripe", "lost"})->ArgsProduct({{8}, {3}, {4096, 1 << 20}, {1, 2}});

}  // namespace
