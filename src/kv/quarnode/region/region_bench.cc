// 4 KiB writes and reads through the region (checks, write buffer, index,
// completion step) against the region's data object called directly, on one
// I/O worker in memory-store mode. Both run interleaved in the same
// iterations, 64 requests in flight; the counters report operations per
// second of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/testing/bench_io.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {
namespace {

// Divides kBlocks evenly (1024 / 64 = 16), so a round starting at a multiple of 64 never wraps
// inside itself. The fill loop of the read benchmark relies on this, as it computes first + i
// without a modulo.
constexpr int kInFlight = 64;
constexpr uint32_t kBlocks = 1024;
constexpr int64_t kRegion = 5;
constexpr int32_t kSlot = 1;

using test::BenchReadIO;
using test::BenchWriteIO;
// Every round keeps kInFlight requests in flight.
struct Round : test::BenchRound {
  Round() : BenchRound(kInFlight) {}
};

// A ready region over the fake index backend with its data object, made on
// the worker.
struct Setup {
  // Declared first, so the loop is destroyed after the other members. The destructor body needs it
  // alive to release region and object on the worker.
  std::unique_ptr<test::WalWorkerLoop> loop;
  std::shared_ptr<Region> region;
  std::shared_ptr<object::Object> object;
  common::IOSlice block;

  Setup() {
    common::crc32_init();
    loop = std::make_unique<test::WalWorkerLoop>();
    // One shared 4096-byte payload; each write wraps it in an OffsetSlice with its own offset.
    block.append(std::string(4096, 'b'));
    loop->Run([&] {
      // The worker's own in-memory chunk client.
      std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
      TOLM_ASSERT(client);
      std::vector<uint64_t> ids;
      TOLM_CHECK_EQ(client->AllocChunk(1, 2, &ids), 0);
      RegionOptions options;
      options.normal_gc_use_bitmap = false;
      region = std::make_shared<Region>(kRegion, kSlot, options);
      slotdbpb::RegionMeta meta;
      meta.set_slot_sn(kSlot);
      meta.set_region_sn(kRegion);
      meta.set_region_size(int64_t{kBlocks} * 4096);
      TOLM_CHECK_EQ(region->InitMeta(meta), 0);
      test::FakeIndexBackend* backend = nullptr;
      TOLM_CHECK_EQ(region->InitIndex(std::make_shared<RegionIndex>(test::FakeIndexBackend::Make(kRegion, &backend))),
                    0);
      // Matches the version_ of 1 that the region requests below carry.
      region->core()->version = 1;
      object = std::make_shared<object::Object>(kRegion, nullptr);
      TOLM_CHECK_EQ(object->Init(std::make_shared<test::FakeWALMeta>(kRegion), ids), 0);
      // The region and the direct calls share this one object, so both paths end in the same data
      // object. The ready state is stored last, once index and object are in place.
      region->core()->object = object;
      region->core()->state.store(Region::kStateReady);
    });
  }
  ~Setup() {
    // Setup keeps its own reference to the object, so dropping the region first cannot take the
    // object away beneath it.
    loop->Run([&] {
      region.reset();
      object.reset();
    });
  }

  // Runs `issue` on the worker and waits for kInFlight answers; the time.
  std::chrono::nanoseconds RunRound(Round* round, const std::function<void()>& issue) {
    // The future can be taken only once, so a Round serves a single RunRound call. It is taken
    // before the post, ahead of the worker's first answer.
    std::future<void> finished = round->finished.get_future();
    // The clock starts before the post, so the time includes the handoff to the worker and the
    // wake-up of this thread, for both paths alike.
    const auto t0 = std::chrono::steady_clock::now();
    const bool posted = loop->Post(issue);
    TOLM_ASSERT(posted);
    // The requests refer to the caller's Round on the stack, so returning earlier would leave them
    // with a dangling reference.
    finished.wait();
    return std::chrono::steady_clock::now() - t0;
  }
};

void Report(benchmark::State& state, const char* name, std::chrono::nanoseconds region_time,
            std::chrono::nanoseconds object_time) {
  // Each path issues 64 requests per iteration: 300 iterations give 19200 operations for each.
  const double ops = static_cast<double>(kInFlight) * static_cast<double>(state.iterations());
  const double region_rate = ops / std::chrono::duration<double>(region_time).count();
  const double object_rate = ops / std::chrono::duration<double>(object_time).count();
  state.counters[std::string("region_") + name + "_ops_per_s"] = region_rate;
  state.counters[std::string("object_") + name + "_ops_per_s"] = object_rate;
  // Both rates share the same ops, so this equals object_time / region_time: 0.5 means the region
  // path took twice as long.
  state.counters[std::string("region_") + name + "_to_object"] = region_rate / object_rate;
}

void BM_RegionWrite4KInFlight64(benchmark::State& state) {
  Setup s;
  uint32_t next = 0;
  int failed = 0;
  std::chrono::nanoseconds region_time{0};
  std::chrono::nanoseconds object_time{0};
  for (auto _ : state) {
    const uint32_t first = next;
    // Wraps to 0 after 16 iterations, since (960 + 64) % 1024 = 0, so later iterations overwrite
    // blocks already written.
    next = (next + kInFlight) % kBlocks;
    Round by_region;
    region_time += s.RunRound(&by_region, [&] {
      for (int i = 0; i < kInFlight; ++i) {
        auto* io = new BenchWriteIO(&by_region);
        const int64_t offset = int64_t{(first + i) % kBlocks} * 4096;
        io->type_ = kTypeWrite;
        io->version_ = 1;
        io->offset_ = offset;
        io->length_ = 4096;
        io->slice_ = common::OffsetSlice(offset, s.block);
        s.region->Write(io);
      }
    });
    Round by_object;
    object_time += s.RunRound(&by_object, [&] {
      for (int i = 0; i < kInFlight; ++i) {
        const int64_t offset = int64_t{(first + i) % kBlocks} * 4096;
        // The callback counts the result and drops the location, so nothing here enters these
        // direct writes in the region index.
        s.object->Write(0, 1, common::OffsetSlice(offset, s.block),
                        [&](const object::DataLocation&, int64_t, int r) { by_object.One(r); });
      }
    });
    failed += by_region.failed + by_object.failed;
  }
  if (failed != 0) state.SkipWithError("a write failed");
  Report(state, "write", region_time, object_time);
}
// The fixed count bounds the data written: 2 * 64 * 4 KiB = 512 KiB per iteration, 150 MiB of
// payload over 300.
BENCHMARK(BM_RegionWrite4KInFlight64)->Iterations(300);

void BM_RegionRead4KInFlight64(benchmark::State& state) {
  Setup s;
  // Every block written once through the region; the object reads the
  // locations the writes landed at, as the region index holds them.
  std::vector<object::Locations> locations(kBlocks, object::Locations(1));
  // The last round has first = 960 and covers blocks 960 to 1023.
  for (uint32_t first = 0; first < kBlocks; first += kInFlight) {
    Round round;
    s.RunRound(&round, [&] {
      for (int i = 0; i < kInFlight; ++i) {
        auto* io = new BenchWriteIO(&round);
        io->type_ = kTypeWrite;
        io->version_ = 1;
        io->offset_ = int64_t{first + i} * 4096;
        io->length_ = 4096;
        io->slice_ = common::OffsetSlice(io->offset_, s.block);
        s.region->Write(io);
      }
    });
    TOLM_CHECK_EQ(round.failed, 0);
  }
  // The index is queried on the worker, like the region's other work, after all the fill writes
  // have been answered.
  s.loop->Run([&] {
    object::VersionBlocks found;
    s.region->region_index()->QueryIndex(0, 1, kBlocks, &found);
    // A block absent from the index would leave its default location in the table, and the direct
    // reads would then use it.
    TOLM_CHECK_EQ(found.size(), size_t{kBlocks});
    for (const auto& [lba, entry] : found) {
      object::DataLocation& l = locations[lba][0];
      l.lba = lba;
      l.length = 4096;
      l.version = entry.first;
      l.block = entry.second;
    }
  });
  uint32_t next = 0;
  int failed = 0;
  std::chrono::nanoseconds region_time{0};
  std::chrono::nanoseconds object_time{0};
  for (auto _ : state) {
    const uint32_t first = next;
    next = (next + kInFlight) % kBlocks;
    Round by_region;
    region_time += s.RunRound(&by_region, [&] {
      for (int i = 0; i < kInFlight; ++i) {
        auto* io = new BenchReadIO(&by_region);
        io->type_ = kTypeRead;
        io->version_ = 1;
        io->read_.Init(int64_t{(first + i) % kBlocks} * 4096, 4096);
        s.region->Read(io);
      }
    });
    Round by_object;
    object_time += s.RunRound(&by_object, [&] {
      for (int i = 0; i < kInFlight; ++i) {
        // A read that reports success but returns other than one block is passed on as -1; a
        // nonzero r goes through unchanged.
        s.object->Read(0, locations[(first + i) % kBlocks],
                       [&](DataSet&& blocks, int64_t, int r) { by_object.One(r == 0 && blocks.size() != 1 ? -1 : r); });
      }
    });
    failed += by_region.failed + by_object.failed;
  }
  if (failed != 0) state.SkipWithError("a read failed");
  Report(state, "read", region_time, object_time);
}
// 2000 iterations make 125 full passes over the region, 128000 reads for each path.
BENCHMARK(BM_RegionRead4KInFlight64)->Iterations(2000);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::region
