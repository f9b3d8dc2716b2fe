// 4 KiB reads through the region object (chunk locations, every block checked
// against its meta) against the floor of reading the same blocks with the
// chunk agent unchecked. Both run interleaved in the same iterations on one
// thread over a memory chunk, 64 reads in flight; the counters report reads
// per second of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/wal/chunk.h"
#include "kv/quarnode/wal/types.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::object {
namespace {

// A divisor of kBlocks: each iteration takes the next 64 blocks, so 16 iterations cover the chunk
// and the window wraps without splitting.
constexpr int kInFlight = 64;
constexpr uint32_t kBlocks = 1024;
constexpr uint32_t kFirstChunkLba = 4;  // behind a header stripe, as a log lays it out

void BM_ObjectRead4KInFlight64(benchmark::State& state) {
  common::crc32_init();
  auto client = std::make_shared<communal::chunk::MemChunk>(communal::chunk::kInitMemory,
                                                            communal::chunk::MemChunk::kDefaultChunkSize);
  if (client->Init(0) != 0) {
    state.SkipWithError("memory chunk client");
    return;
  }
  // Both sides read through the client set for this thread, so it goes in before the first read.
  // `client` stays behind as the handle that drives completions.
  std::shared_ptr<communal::chunk::ChunkClient> base = client;
  communal::chunk::SetTlsClient(std::move(base));

  // A chunk holding kBlocks one-block writes with their metas.
  std::vector<uint64_t> ids;
  TOLM_CHECK_EQ(client->AllocChunk(1, 1, &ids), 0);
  const uint64_t chunk = ids.at(0);
  // Data and metas both start with four filler blocks, so the i-th written block and its meta
  // share one position. Growing only one of them would pair each block with another's meta.
  common::IOSlice data;
  data.resize(kFirstChunkLba * wal::kBlockSize);
  common::IOSlice metas;
  metas.resize(kFirstChunkLba * wal::kBlockMetaSize);
  std::vector<Locations> locations(kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    const std::string block(wal::kBlockSize, static_cast<char>('a' + i % 26));
    data.append(block);
    wal::blockmeta::IOBlockMeta meta;
    meta.set_op(static_cast<uint8_t>(wal::kIOWrite));
    meta.set_crc32(common::crc32v(block));
    meta.set_lsn(i + 1);
    meta.set_version(1);
    // The region LBA, not the place in the chunk: block 10 sits at chunk LBA 14 and its meta says
    // 10. It has to equal the location's lba below, or the object's check fails the read.
    meta.set_lba(i);
    metas.append(meta.bytes(), wal::kBlockMetaSize);
    DataLocation l;
    l.lba = i;
    l.length = wal::kBlockSize;
    l.version = 1;
    l.block.mutable_chunk()->set_chunk_id(chunk);
    l.block.mutable_chunk()->set_chunk_lba(kFirstChunkLba + i);
    locations[i] = {l};
  }
  // Starts at 1, so the check below also fails when the callback has not run at all.
  int appended = 1;
  client->AppendChunk(chunk, data, metas, [&](int r, uint32_t) { appended = r; });
  client->Completion(-1);
  TOLM_CHECK_EQ(appended, 0);

  // No Init: reads need no log. The null counters keep latency points out of the measured time.
  auto object = std::make_shared<Object>(1, nullptr);
  wal::ReadOptions options;
  uint32_t next = 0;
  int done = 0;
  int failed = 0;
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds object_time{0};
  std::chrono::nanoseconds floor_time{0};
  for (auto _ : state) {
    const uint32_t first = next;
    next = (next + kInFlight) % kBlocks;
    done = 0;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) {
      object->Read(0, locations[(first + i) % kBlocks], [&](DataSet&& blocks, int64_t, int r) {
        if (r != 0 || blocks.size() != 1) ++failed;
        ++done;
      });
    }
    while (done < kInFlight) client->Completion(-1);
    const Clock::time_point t1 = Clock::now();
    // The loop above drained all object reads, so no late completion of theirs can be counted for
    // the floor.
    done = 0;
    for (int i = 0; i < kInFlight; ++i) {
      const uint32_t b = (first + i) % kBlocks;
      // The offset is in bytes: block 10 is read from (4 + 10) * 4096 = 57344.
      wal::chunkagent::ReadChunk(chunk, (kFirstChunkLba + b) * wal::kBlockSize, wal::kBlockSize, options,
                                 [&](int r, const common::IOSlice& d, const common::IOSlice&) {
                                   if (r != 0 || d.size() != wal::kBlockSize) ++failed;
                                   ++done;
                                 });
    }
    while (done < kInFlight) client->Completion(-1);
    const Clock::time_point t2 = Clock::now();
    // The clock stops only after the last completion, so each span covers issuing and finishing
    // the same 64 blocks.
    object_time += t1 - t0;
    floor_time += t2 - t1;
  }
  if (failed != 0) state.SkipWithError("a read failed");
  // One side's reads; the other issued as many, so the ratio below equals floor_time /
  // object_time, and a value under 1 is the cost of the object's path.
  const double reads = static_cast<double>(kInFlight) * static_cast<double>(state.iterations());
  const double object_rate = reads / std::chrono::duration<double>(object_time).count();
  const double floor_rate = reads / std::chrono::duration<double>(floor_time).count();
  state.counters["object_read_ops_per_s"] = object_rate;
  state.counters["read_chunk_ops_per_s"] = floor_rate;
  state.counters["object_read_to_read_chunk"] = object_rate / floor_rate;

  client->Close();
  communal::chunk::DestroyTls();
}
BENCHMARK(BM_ObjectRead4KInFlight64);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::object
