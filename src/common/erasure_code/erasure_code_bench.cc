// Encode and decode throughput of the Reed-Solomon codec against ISA-L's
// ec_encode_data called directly on the same buffers and the same coding
// tables (the codec's own, from its table cache). A single loss of a data
// shard takes the codec's XOR path; the baseline then rebuilds it with a
// one-row table. Decode loses the first one or two data shards. Rates are
// stripe (data) bytes per second; ratio = ours / ISA-L's.
//
// Where the shards, the tables and the pointer arrays lie against each other
// modulo 4 KiB changes ISA-L's speed on small stripes by up to 1.5x: a load
// whose page offset matches a store still in flight waits for it. One heap
// layout would measure that lottery, so each row runs both sides over
// kLayouts placements of the shards within their pages, the two sides
// alternating on each.
//
// Logs at the server's default level, info (printed in the context lines):
// below it every decode writes a line and the figures would measure the
// logging.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "tolm_log/tolm_log.h"

namespace {

using zelbo::tolm::common::AlignedAlloc;
using zelbo::tolm::common::AlignedFree;
using zelbo::tolm::common::ErasureCodeInterfaceRef;
using zelbo::tolm::common::ErasureCodeIsaDefault;
using zelbo::tolm::common::ErasureCodePluginIsa;
using zelbo::tolm::common::ErasureCodePluginRegistry;
using Clock = std::chrono::steady_clock;

constexpr int kLayouts = 8;
constexpr uint32_t kPage = 4096;

// The k + m shard buffers of one stripe (data shards random), each at its own
// 64-byte-aligned offset into a page of its own, with the pointer vectors of
// both sides.
struct Layout {
  Layout(int n, uint32_t len, int layout) {
    std::mt19937 gen(1);
    for (int i = 0; i < n; ++i) {
      void* mem = AlignedAlloc(kPage, len + kPage);
      owned.emplace_back(mem, &AlignedFree);
      const uint32_t offset = 64 * static_cast<uint32_t>((i * 11 + layout * 17) % (kPage / 64));
      auto* p = static_cast<unsigned char*>(mem) + offset;
      for (uint32_t j = 0; j < len; ++j) p[j] = static_cast<unsigned char>(gen());
      shards.push_back(p);
      ptrs.push_back(p);
    }
  }

  std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
  std::vector<unsigned char*> shards;
  std::vector<void*> ptrs;
};

// One case: its codec, its layouts and the Vandermonde matrix that ISA-L alone
// works from. Args: k, m, stripe bytes.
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
    for (int l = 0; l < kLayouts; ++l) layouts.emplace_back(k + m, len, l);
    gf_gen_rs_matrix(matrix.data(), k + m, k);
  }

  const int k;
  const int m;
  const uint64_t stripe;
  const uint32_t len;
  ErasureCodeInterfaceRef codec;
  std::vector<Layout> layouts;
  std::vector<unsigned char> matrix;
};

// Per iteration, on each layout, runs our side and then ISA-L's
// reps / kLayouts times; sets the rates.
template <typename Ours, typename Isal>
void Compare(benchmark::State& state, uint64_t stripe_bytes, Ours ours, Isal isal) {
  const uint64_t reps = std::max<uint64_t>(1, (4u << 20) / stripe_bytes / kLayouts);
  Clock::duration t_ours{0}, t_isal{0};
  for (auto _ : state) {
    for (int l = 0; l < kLayouts; ++l) {
      const auto t0 = Clock::now();
      for (uint64_t i = 0; i < reps; ++i) ours(l);
      const auto t1 = Clock::now();
      for (uint64_t i = 0; i < reps; ++i) isal(l);
      const auto t2 = Clock::now();
      t_ours += t1 - t0;
      t_isal += t2 - t1;
    }
    benchmark::ClobberMemory();
  }
  const double bytes = static_cast<double>(state.iterations() * reps * kLayouts * stripe_bytes);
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
  auto* tables = const_cast<unsigned char*>(static_cast<ErasureCodeIsaDefault*>(c.codec.get())->encoding_tables());
  std::vector<unsigned char> own(32 * k * m);
  ec_init_tables(k, m, &c.matrix[k * k], own.data());
  if (std::memcmp(own.data(), tables, own.size()) != 0) state.SkipWithError("encoding tables differ from ISA-L's");
  Compare(
      state, c.stripe, [&](int l) { c.codec->encode(&c.layouts[l].ptrs, c.len); },
      [&](int l) {
        unsigned char** data = c.layouts[l].shards.data();
        ec_encode_data(static_cast<int>(c.len), k, m, tables, data, data + k);
      });
}

// ISA-L's side of a decode on one layout: the first k survivors and the lost
// shards.
struct IsalDecode {
  std::vector<unsigned char*> sources;
  std::vector<unsigned char*> targets;
};

// Args: k, m, stripe bytes, lost data shards (the first ones).
void BM_DecodeVsIsal(benchmark::State& state) {
  Case c(state);
  if (!c.codec) return;
  const int k = c.k;
  const int lost = static_cast<int>(state.range(3));
  std::set<int> want;
  for (int i = 0; i < lost; ++i) want.insert(i);
  std::vector<std::vector<void*>> chunks;
  std::vector<IsalDecode> isal(kLayouts);
  for (int l = 0; l < kLayouts; ++l) {
    Layout& layout = c.layouts[l];
    if (c.codec->encode(&layout.ptrs, c.len) != 0) state.SkipWithError("encode failed");
    chunks.push_back(layout.ptrs);
    for (int i = 0; i < lost; ++i) chunks[l][i] = nullptr;
    // Builds and stores the decoding table.
    if (c.codec->decode(want, chunks[l], &layout.ptrs, c.len) != 0) state.SkipWithError("decode failed");
    for (int i = 0; i < k + c.m; ++i) {
      if (i < lost) {
        isal[l].targets.push_back(layout.shards[i]);
      } else if (static_cast<int>(isal[l].sources.size()) < k) {
        isal[l].sources.push_back(layout.shards[i]);
      }
    }
  }

  // ISA-L alone: rows of the first k survivors, inverted once; the lost rows
  // of the inverse are the decoding matrix.
  std::vector<unsigned char> b(k * k), d(k * k), tables(32 * k * lost);
  for (int r = 0; r < k; ++r) std::memcpy(&b[r * k], &c.matrix[(lost + r) * k], k);
  if (gf_invert_matrix(b.data(), d.data(), k) != 0) state.SkipWithError("singular");
  ec_init_tables(k, lost, d.data(), tables.data());
  // The codec's table of the pattern, when it keeps one (the XOR path does not).
  unsigned char* table = tables.data();
  std::string signature;
  for (int i = lost; i < lost + k; ++i) signature += "+" + std::to_string(i);
  for (int i = 0; i < lost; ++i) signature += "-" + std::to_string(i);
  auto* plugin = static_cast<ErasureCodePluginIsa*>(ErasureCodePluginRegistry::instance()->get("isa"));
  if (plugin->tcache.getDecodingTableFromCache(signature, &table, ErasureCodeIsaDefault::kVandermonde, k, c.m) &&
      std::memcmp(table, tables.data(), tables.size()) != 0) {
    state.SkipWithError("decoding tables differ from ISA-L's");
  }

  Compare(
      state, c.stripe, [&](int l) { c.codec->decode(want, chunks[l], &c.layouts[l].ptrs, c.len); },
      [&](int l) {
        ec_encode_data(static_cast<int>(c.len), k, lost, table, isal[l].sources.data(), isal[l].targets.data());
      });
}

BENCHMARK(BM_EncodeVsIsal)->ArgNames({"k", "m", "stripe"})->ArgsProduct({{4}, {2}, {4096, 1 << 20}});
BENCHMARK(BM_EncodeVsIsal)->ArgNames({"k", "m", "stripe"})->ArgsProduct({{8}, {3}, {4096, 1 << 20}});
BENCHMARK(BM_DecodeVsIsal)->ArgNames({"k", "m", "stripe", "lost"})->ArgsProduct({{4}, {2}, {4096, 1 << 20}, {1, 2}});
BENCHMARK(BM_DecodeVsIsal)->ArgNames({"k", "m", "stripe", "lost"})->ArgsProduct({{8}, {3}, {4096, 1 << 20}, {1, 2}});

}  // namespace
