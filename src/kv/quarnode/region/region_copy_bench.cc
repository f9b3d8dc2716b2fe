// A version copy of 16 MiB and 64 MiB of chunk blocks from a stand-in peer
// on 127.0.0.1 into a region on one I/O worker over in-memory chunks, each
// log append of the copy answered at once or after a delay (a store's
// durable append): the job's window of blocks in flight against a window of
// one block, which is the copy block after block (one read, one log write,
// then the next). Both run in the same iterations; the counters report MiB
// per second of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/region/copy_version.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/rpcclient/slot_server_stub.h"
#include "kv/quarnode/rpcclient/testing/index_peer.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region_env.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/fault_chunk.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {
namespace copy_bench {
namespace {

constexpr int64_t kTarget = 21;
constexpr int32_t kTargetSlot = 3;
constexpr int64_t kSource = 77;
constexpr uint32_t kWriteBlocks = 64;  // per source write

struct CopySetup {
  std::unique_ptr<test::WalWorkerLoop> loop;
  test::FakeRegionEnv env;
  test::IndexPeer peer;
  SlotServerStubCache stubs;
  std::shared_ptr<Region> region;
  std::shared_ptr<object::Object> object;
  std::shared_ptr<object::Object> source;
  std::shared_ptr<test::FaultChunk> fault;
  int64_t next_version = 2;

  explicit CopySetup(uint32_t blocks) {
    common::crc32_init();
    loop = std::make_unique<test::WalWorkerLoop>();
    CopyPullSettings pull;
    pull.stubs = &stubs;
    pull.call.trust.cluster_network = "127.0.0.1/32";
    env.SetCopyPull(pull);
    loop->Run([&] {
      std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
      TOLM_ASSERT(client);
      fault = test::FaultChunk::Install(client);
      std::vector<uint64_t> ids;
      TOLM_CHECK_EQ(client->AllocChunk(1, 2, &ids), 0);
      RegionOptions options;
      options.normal_gc_use_bitmap = false;
      options.env = env.env();
      region = std::make_shared<Region>(kTarget, kTargetSlot, options);
      region->set_worker_key(test::WalWorkerLoop::kWorkerKey);
      slotdbpb::RegionMeta meta;
      meta.set_slot_sn(kTargetSlot);
      meta.set_region_sn(kTarget);
      meta.set_region_size(int64_t{blocks} * 4096);
      TOLM_CHECK_EQ(region->InitMeta(meta), 0);
      test::FakeIndexBackend* backend = nullptr;
      TOLM_CHECK_EQ(region->InitIndex(std::make_shared<RegionIndex>(test::FakeIndexBackend::Make(kTarget, &backend),
                                                                    test::WithProcessThreads(RegionIndexOptions()))),
                    0);
      region->core()->version = 1;
      object = std::make_shared<object::Object>(kTarget, nullptr);
      TOLM_CHECK_EQ(object->Init(std::make_shared<test::FakeWALMeta>(kTarget), ids), 0);
      region->core()->object = object;
      region->core()->state.store(Region::kStateReady);
      std::vector<uint64_t> source_ids;
      TOLM_CHECK_EQ(client->AllocChunk(1, 2, &source_ids), 0);
      source = std::make_shared<object::Object>(kSource, nullptr);
      TOLM_CHECK_EQ(source->Init(std::make_shared<test::FakeWALMeta>(kSource), source_ids), 0);
    });
    WriteSource(blocks);
  }
  ~CopySetup() {
    loop->Run([&] {
      region.reset();
      object.reset();
      source.reset();
    });
  }

  // The source region's blocks, written through its own data object and
  // served from the peer's index.
  void WriteSource(uint32_t blocks) {
    common::IOSlice data;
    data.append(std::string(size_t{kWriteBlocks} * 4096, 's'));
    for (uint32_t lba = 0; lba < blocks; lba += kWriteBlocks) {
      bool done = false;
      object::DataLocation landed;
      loop->Run([&] {
        source->Write(0, 1, common::OffsetSlice(int64_t{lba} * 4096, data),
                      [&](const object::DataLocation& l, int64_t, int r) {
                        TOLM_CHECK_EQ(r, 0);
                        landed = l;
                        done = true;
                      });
      });
      TOLM_CHECK_EQ(loop->WaitUntil([&] { return done; }, std::chrono::seconds(60)), true);
      for (uint32_t i = 0; i < kWriteBlocks; ++i) {
        slotserverpb::RegionIndex e =
            test::ChunkEntry(lba + i, landed.block.chunk().chunk_id(), landed.block.chunk().chunk_lba() + i);
        e.set_version(1);
        peer.service().SetEntry(lba + i, e);
      }
    }
  }

  // One whole copy (pull, blocks, batches) with the given window; its time.
  std::chrono::nanoseconds Copy(uint32_t window, uint32_t run, uint32_t blocks, std::chrono::microseconds delay) {
    if (delay.count() > 0) {
      test::FaultChunk::AppendFault late;
      late.delay = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
      fault->ScriptAppends(std::vector<test::FaultChunk::AppendFault>(blocks, late));
    }
    CopyVersionOptions o;
    o.source_slot_sn = 5;
    o.source_region_sn = kSource;
    o.copy_version = next_version++;
    o.source_addr = peer.address();
    o.slot_sn = kTargetSlot;
    o.region_sn = kTarget;
    const auto t0 = std::chrono::steady_clock::now();
    loop->Run([&] {
      test::RegionTestPeer::SetCopyWindow(region.get(), window, run);
      slotserverpb::CopyStatus status = slotserverpb::kInit_Copy;
      TOLM_CHECK_EQ(region->CopyVersion(o, &status).Code(), 0);
    });
    const bool finished = loop->WaitUntil(
        [&] { return test::RegionTestPeer::CopyHelper(region.get())->Status() == slotserverpb::kFinish_Copy; },
        std::chrono::seconds(600));
    TOLM_CHECK_EQ(finished, true);
    const auto took = std::chrono::steady_clock::now() - t0;
    fault->ScriptAppends({});
    return took;
  }
};

void BM_VersionCopy(benchmark::State& state) {
  const auto mib = static_cast<uint32_t>(state.range(0));
  const uint32_t blocks = mib * 256;
  const std::chrono::microseconds delay(state.range(1));
  CopySetup s(blocks);
  std::chrono::nanoseconds one{0};
  std::chrono::nanoseconds window{0};
  for (auto _ : state) {
    one += s.Copy(1, 1, blocks, delay);
    window += s.Copy(kCopyWindowBlocks, kCopyRunBlocks, blocks, delay);
  }
  const double copied = static_cast<double>(mib) * static_cast<double>(state.iterations());
  const double one_rate = copied / std::chrono::duration<double>(one).count();
  const double window_rate = copied / std::chrono::duration<double>(window).count();
  state.counters["one_block_mib_per_s"] = one_rate;
  state.counters["window_mib_per_s"] = window_rate;
  state.counters["window_to_one_block"] = window_rate / one_rate;
}
// (MiB, microseconds each log append of the copy takes)
BENCHMARK(BM_VersionCopy)
    ->ArgNames({"mib", "append_us"})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({16, 1000})
    ->Args({64, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace copy_bench
}  // namespace zelbo::tolm::kv::qn::region
