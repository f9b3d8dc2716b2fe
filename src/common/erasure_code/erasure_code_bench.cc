// Encode and decode throughput of the Reed-Solomon codec against ISA-L's
// ec_encode_data called directly on the same buffers and the same coding
// tables (the codec's own, from its table cache). A single loss of a data
// shard takes the codec's XOR path; the baseline then rebuilds it with a
// one-row table. Decode loses the first one or two data shards. Rates are
// stripe (data) bytes per second; ratio = ours / ISA-L's, in the same run.
//
// Fresh buffers every call, as the first stripe of each read gets them: each
// row holds `placements` copies of its stripe (64 for a 4 KiB stripe, fewer
// for a large one, never under 8) and every timed call, on either side, takes
// the next copy, so no call sees the shard buffers or the pointer vectors of
// the call before it and nothing kept from an earlier call (a cache of
// pointers) could help either side. ISA-L's side decodes straight from the call's shard
// vector (the lost shards first, then the first k survivors) and so builds
// no pointer arrays; the codec finds the lost shards and assigns its sources
// and targets on every call. A 4 KiB row's copies hold 352 KiB (8 + 3) or
// 384 KiB (4 + 2) of shards, which the calls find in the second-level cache.
//
// The copies differ in where their shards lie in their pages: where the
// shards, the tables and the pointer arrays lie against each other modulo
// 4 KiB changes ISA-L's speed on small stripes by up to 1.5x (a load whose
// page offset matches a store still in flight waits for it), and one heap
// layout would measure that lottery. Each iteration times each side once
// over 4 MiB of stripes, alternating which goes first; a figure comes from
// the side's median timing, so that a timing during which another process
// took the CPU moves neither figure.
//
// Another build: QN_EC_BENCH_BASE naming that build's erasure_code_bench runs
// it on each row (once, just before the row's own timings) and adds its
// figures: base_GBps (its ours_GBps), base_ratio (its ratio to ISA-L) and
// vs_base = ours_GBps / base_GBps. vs_base compares the codecs when both
// programs time alike (the same bench source); base_ratio beside ratio
// compares them whatever each program's timing.
//
// Logs at the server's default level, info (printed in the context lines):
// below it every decode writes a line and the figures would measure the
// logging. Log lines go to standard error: standard output carries the
// figures alone (clean JSON with --benchmark_format=json).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <isa-l/erasure_code.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "tolm_log/tolm_log.h"

extern char** environ;

namespace {

using zelbo::tolm::common::AlignedAlloc;
using zelbo::tolm::common::AlignedFree;
using zelbo::tolm::common::ErasureCodeInterfaceRef;
using zelbo::tolm::common::ErasureCodeIsaDefault;
using zelbo::tolm::common::ErasureCodePluginIsa;
using zelbo::tolm::common::ErasureCodePluginRegistry;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPage = 4096;

// How many copies of its stripe a row rotates through: 64 (each shard at
// every 64-byte offset of a page once), fewer where their shards would pass
// 16 MiB, never under 8.
int Placements(int n, uint32_t len) {
  const uint64_t set = uint64_t{static_cast<uint32_t>(n)} * (len + kPage);
  return static_cast<int>(std::clamp<uint64_t>((16u << 20) / set, 8, 64));
}

// ---- Log lines to standard error ----

// Without a sink of its own the logging core prints records on standard
// output, in the middle of the figures.
class StderrBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view& rec) {
    const auto severity = rec["Severity"].extract<boost::log::trivial::severity_level>();
    const auto message = rec["Message"].extract<std::string>();
    std::fprintf(stderr, "[%s] %s\n", severity ? boost::log::trivial::to_string(*severity) : "?",
                 message ? message->c_str() : "");
  }
};

const bool kLogsToStderr = [] {
  boost::log::core::get()->add_sink(
      boost::make_shared<boost::log::sinks::synchronous_sink<StderrBackend>>(boost::make_shared<StderrBackend>()));
  return true;
}();

// ---- Another build's figures ----

struct BaseFigures {
  bool found = false;
  double gbps = 0;
  double ratio = 0;
};

// This run's --benchmark_min_time, if given, so that the other build times
// its rows as long.
std::vector<std::string> SharedArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) {
    if (arg.rfind("--benchmark_min_time=", 0) == 0) out.push_back(arg);
  }
  return out;
}

// Runs `program` on the one row `row` and reads its figures from the JSON file
// it writes; its own output (where an older build also printed log lines) is
// dropped.
BaseFigures RunBase(const std::string& program, const std::string& row) {
  BaseFigures figures;
  char path[] = "/tmp/ec_bench_base_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::fprintf(stderr, "QN_EC_BENCH_BASE: no temporary file: %s\n", std::strerror(errno));
    return figures;
  }
  close(fd);
  std::vector<std::string> args = {program, "--benchmark_filter=^" + row + "$", std::string("--benchmark_out=") + path,
                                   "--benchmark_out_format=json"};
  for (auto& arg : SharedArgs()) args.push_back(std::move(arg));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Without the variable: a program of this source would run its own base.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QN_EC_BENCH_BASE=", 17) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0) {
    std::fprintf(stderr, "QN_EC_BENCH_BASE: cannot run %s: %s\n", program.c_str(), std::strerror(spawned));
  } else if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "QN_EC_BENCH_BASE: %s failed on %s (status %d)\n", program.c_str(), row.c_str(), status);
  } else {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    const boost::json::value doc = boost::json::parse(text.str(), error);
    const boost::json::object* top = doc.if_object();
    const boost::json::value* rows = (error || top == nullptr) ? nullptr : top->if_contains("benchmarks");
    if (rows != nullptr && rows->is_array()) {
      for (const auto& r : rows->as_array()) {
        const boost::json::object* o = r.if_object();
        const boost::json::value* name = o ? o->if_contains("name") : nullptr;
        const boost::json::value* gbps = o ? o->if_contains("ours_GBps") : nullptr;
        const boost::json::value* ratio = o ? o->if_contains("ratio") : nullptr;
        if (name && name->is_string() && name->as_string() == row && gbps && gbps->is_number() && ratio &&
            ratio->is_number()) {
          figures = {true, gbps->to_number<double>(), ratio->to_number<double>()};
        }
      }
    }
    if (!figures.found)
      std::fprintf(stderr, "QN_EC_BENCH_BASE: %s has no figures for %s\n", program.c_str(), row.c_str());
  }
  unlink(path);
  return figures;
}

// With QN_EC_BENCH_BASE set, adds the other build's figures of `row`,
// measured on the row's first run.
void AddBaseFigures(benchmark::State& state, const std::string& row) {
  const char* program = std::getenv("QN_EC_BENCH_BASE");
  if (program == nullptr || *program == '\0') return;
  static std::map<std::string, BaseFigures> measured;
  auto it = measured.find(row);
  if (it == measured.end()) it = measured.emplace(row, RunBase(program, row)).first;
  if (!it->second.found) return;
  state.counters["base_GBps"] = it->second.gbps;
  state.counters["base_ratio"] = it->second.ratio;
  state.counters["vs_base"] = state.counters["ours_GBps"] / it->second.gbps;
}

// The row's name as the program prints it: `prefix`, then "/name:value" for
// each argument.
std::string RowName(const char* prefix, const std::vector<const char*>& names, const benchmark::State& state) {
  std::string row = prefix;
  for (size_t i = 0; i < names.size(); ++i) row += "/" + std::string(names[i]) + ":" + std::to_string(state.range(i));
  return row;
}

// ---- The rows ----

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
        placements(Placements(k + m, len)),
        matrix(k * (k + m)) {
    if (ErasureCodePluginRegistry::instance()->factory("isa", "reed_sol_van", k, m, &codec) != 0) {
      state.SkipWithError("no codec");
    }
    for (int l = 0; l < placements; ++l) layouts.emplace_back(k + m, len, l);
    gf_gen_rs_matrix(matrix.data(), k + m, k);
  }

  const int k;
  const int m;
  const uint64_t stripe;
  const uint32_t len;
  const int placements;
  ErasureCodeInterfaceRef codec;
  std::vector<Layout> layouts;
  std::vector<unsigned char> matrix;
};

double Median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Per iteration, times each side once over 4 MiB of stripes, the side that
// goes first alternating. Call after call a side takes the next placement
// (its own cursor; both visit the same sequence), so that no call finds the
// buffers or pointer vectors of the call before it. Sets the rates from each
// side's median timing.
template <typename Ours, typename Isal>
void Compare(benchmark::State& state, uint64_t stripe_bytes, int placements, Ours ours, Isal isal) {
  const uint64_t reps = std::max<uint64_t>(1, (4u << 20) / stripe_bytes);
  std::vector<double> t_ours, t_isal;
  t_ours.reserve(state.max_iterations);
  t_isal.reserve(state.max_iterations);
  int next_ours = 0;
  int next_isal = 0;
  auto time = [reps, placements](auto& side, int* next) {
    int l = *next;
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < reps; ++i) {
      side(l);
      if (++l == placements) l = 0;
    }
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    *next = l;
    return t;
  };
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      t_ours.push_back(time(ours, &next_ours));
      t_isal.push_back(time(isal, &next_isal));
    } else {
      t_isal.push_back(time(isal, &next_isal));
      t_ours.push_back(time(ours, &next_ours));
    }
    ours_first = !ours_first;
    benchmark::ClobberMemory();
  }
  const double bytes = static_cast<double>(reps * stripe_bytes);
  const double ours_gbps = bytes / Median(t_ours) / 1e9;
  const double isal_gbps = bytes / Median(t_isal) / 1e9;
  state.counters["ours_GBps"] = ours_gbps;
  state.counters["isal_GBps"] = isal_gbps;
  state.counters["ratio"] = ours_gbps / isal_gbps;
  state.counters["placements"] = placements;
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
      state, c.stripe, c.placements, [&](int l) { c.codec->encode(&c.layouts[l].ptrs, c.len); },
      [&](int l) {
        unsigned char** data = c.layouts[l].shards.data();
        ec_encode_data(static_cast<int>(c.len), k, m, tables, data, data + k);
      });
  AddBaseFigures(state, RowName("BM_EncodeVsIsal", {"k", "m", "stripe"}, state));
}

// Args: k, m, stripe bytes, lost data shards (the first ones).
void BM_DecodeVsIsal(benchmark::State& state) {
  Case c(state);
  if (!c.codec) return;
  const int k = c.k;
  const int lost = static_cast<int>(state.range(3));
  std::set<int> want;
  for (int i = 0; i < lost; ++i) want.insert(i);
  std::vector<std::vector<void*>> chunks;
  for (int l = 0; l < c.placements; ++l) {
    Layout& layout = c.layouts[l];
    if (c.codec->encode(&layout.ptrs, c.len) != 0) state.SkipWithError("encode failed");
    chunks.push_back(layout.ptrs);
    for (int i = 0; i < lost; ++i) chunks[l][i] = nullptr;
    // Builds and stores the decoding table.
    if (c.codec->decode(want, chunks[l], &layout.ptrs, c.len) != 0) state.SkipWithError("decode failed");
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
      state, c.stripe, c.placements, [&](int l) { c.codec->decode(want, chunks[l], &c.layouts[l].ptrs, c.len); },
      [&](int l) {
        // The lost shards come first: the first k survivors follow them.
        unsigned char** shards = c.layouts[l].shards.data();
        ec_encode_data(static_cast<int>(c.len), k, lost, table, shards + lost, shards);
      });
  AddBaseFigures(state, RowName("BM_DecodeVsIsal", {"k", "m", "stripe", "lost"}, state));
}

BENCHMARK(BM_EncodeVsIsal)->ArgNames({"k", "m", "stripe"})->ArgsProduct({{4}, {2}, {4096, 1 << 20}});
BENCHMARK(BM_EncodeVsIsal)->ArgNames({"k", "m", "stripe"})->ArgsProduct({{8}, {3}, {4096, 1 << 20}});
BENCHMARK(BM_DecodeVsIsal)->ArgNames({"k", "m", "stripe", "lost"})->ArgsProduct({{4}, {2}, {4096, 1 << 20}, {1, 2}});
BENCHMARK(BM_DecodeVsIsal)->ArgNames({"k", "m", "stripe", "lost"})->ArgsProduct({{8}, {3}, {4096, 1 << 20}, {1, 2}});

}  // namespace
