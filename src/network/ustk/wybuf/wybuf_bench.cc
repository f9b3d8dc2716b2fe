// Allocate+free pairs per second per thread, wybuf against glibc malloc and
// free of the same sizes in the same run. glibc runs warm: sizes up to 32 MiB
// come from its heap (not mmap) and it never gives the top of the heap back,
// so neither side pays page faults in its loop (a cold glibc trimming its heap
// after every batch made the ratio 36-164x at 64 KiB and 1 MiB). The
// allocator writes no log.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "network/ustk/wybuf/wybuf.h"

namespace zelbo::tolm::network::ustk {
namespace {

constexpr int kBatch = 64;  // buffers held at once, so frees are not all of the last allocation

template <typename Alloc, typename Free>
double PairsPerSecondPerThread(int threads, uint32_t size, int pairs, Alloc alloc, Free release) {
  std::vector<double> rates(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      void* held[kBatch];
      // Warm the thread's cache first.
      for (int i = 0; i < kBatch; ++i) held[i] = alloc(size);
      for (int i = 0; i < kBatch; ++i) release(held[i]);
      const auto start = std::chrono::steady_clock::now();
      for (int done = 0; done < pairs; done += kBatch) {
        for (int i = 0; i < kBatch; ++i) {
          held[i] = alloc(size);
          *static_cast<volatile char*>(held[i]) = 1;
        }
        for (int i = 0; i < kBatch; ++i) release(held[i]);
      }
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rates[t] = pairs / secs;
    });
  }
  for (auto& w : workers) w.join();
  double sum = 0;
  for (double r : rates) sum += r;
  return sum / threads;
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk

int main() {
  using namespace zelbo::tolm::network::ustk;
  wybuf_options o;
  o.total = 2 * kWybufGiB;
  o.areas = WybufAreaSource::kMemfd;
  o.addresses = WybufAddressSource::kIdentity;
  const std::string area_file = "/tmp/wybuf_bench_conf." + std::to_string(getpid());
  o.area_file = area_file.c_str();
  if (wybuf_init_with(o) != 0) {
    fprintf(stderr, "wybuf_init failed\n");
    return 1;
  }
  std::remove(area_file.c_str());
  // glibc's largest heap-served size (its limit on 64-bit), and no trimming.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  printf("log level: none (the allocator writes no log); malloc: warm (mmap threshold 32 MiB, no trim)\n");
  struct Size {
    const char* name;
    uint32_t bytes;
    int pairs;
  };
  const Size sizes[] = {
      {"64 B", 64, 2000000}, {"4 KiB", 4096, 2000000}, {"64 KiB", 65536, 500000}, {"1 MiB", 1 << 20, 20000}};
  printf("%-8s %-8s %16s %16s %8s\n", "size", "threads", "wybuf pairs/s", "malloc pairs/s", "ratio");
  for (const Size& s : sizes) {
    for (int threads : {1, 4}) {
      const double ours = PairsPerSecondPerThread(threads, s.bytes, s.pairs, wybuf_malloc, wybuf_free);
      const double plain = PairsPerSecondPerThread(
          threads, s.bytes, s.pairs, [](uint32_t n) { return malloc(n); }, [](void* p) { free(p); });
      printf("%-8s %-8d %16.0f %16.0f %8.2f\n", s.name, threads, ours, plain, ours / plain);
    }
  }
  return 0;
}
