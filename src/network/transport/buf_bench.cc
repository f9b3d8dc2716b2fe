// 4 KiB buffers lent from the buffer area and filled, as the blocks of a
// request or a reply are on an I/O worker, with 256 buffers in flight: over
// a fresh area, where the pool lends chunk after chunk and every buffer of
// the first pass lands on a page never touched, and over an area faulted in
// first (qx_buf_prefault, as the server does at start). Each run takes a
// fresh area and stays within its first pass.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <deque>
#include <vector>

#include "network/transport/buf.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {
namespace {

constexpr uint64_t kArea = uint64_t{256} << 20;
constexpr uint32_t kBlock = 4096;
constexpr size_t kInFlight = 256;
constexpr int64_t kBuffers = 50000;  // about 200 MiB: within the first pass

void BM_FillBuffer4K(benchmark::State& state) {
  const bool prefault = state.range(0) != 0;
  void* mem = mmap(nullptr, kArea, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) {
    state.SkipWithError("no memory for the area");
    return;
  }
  qx_mr area{};
  area.addr = reinterpret_cast<uint64_t>(mem);
  area.len = kArea;
  area.flags = kQxMrBuffer;
  if (qx_buf_domain_init() != 0 || qx_buf_init(&area) != 0) {
    state.SkipWithError("no buffer pool");
    munmap(mem, kArea);
    return;
  }
  if (prefault) qx_buf_prefault(kArea);
  const int domain = qx_domain_id_alloc();
  const std::vector<char> src(kBlock, 'd');
  std::deque<qx_buf_t*> held;
  for (auto _ : state) {
    if (held.size() == kInFlight) {
      qx_buf_put(held.front());
      held.pop_front();
    }
    qx_buf_t* b = qx_buf_get(domain, kBlock, 0);
    if (b == nullptr) {
      state.SkipWithError("area used up");
      break;
    }
    std::memcpy(b->addr, src.data(), kBlock);
    benchmark::DoNotOptimize(b->addr);
    held.push_back(b);
  }
  for (qx_buf_t* b : held) qx_buf_put(b);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kBlock);
  qx_domain_id_free(domain);
  qx_buf_uninit();
  qx_buf_domain_uninit();
  munmap(mem, kArea);
}
BENCHMARK(BM_FillBuffer4K)->ArgName("prefault")->Arg(0)->Arg(1)->Iterations(kBuffers)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace zelbo::tolm::network::transport
