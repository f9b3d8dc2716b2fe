// Replay speed over a 64 MiB log of 4 KiB writes, block metas only, against
// the floor of reading the same metas with the chunk agent in 1 MiB pieces.
// Both run on one in-memory I/O worker in the same iterations; the counters
// report ops/s of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/chunk_routine.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "kv/quarnode/testing/test_workers.h"
#include "kv/quarnode/wal/iometa.h"
#include "kv/quarnode/wal/replay.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

// The log splits into exactly 64 pieces of kPiece, so no read runs past its end. ReadMetas stops
// at this length, not at an answer from the chunk.
constexpr uint32_t kLogBytes = 64u << 20;
constexpr uint32_t kHeaderBlocks = 4;
constexpr uint32_t kPiece = 1048576;

// A region with one chunk and a checkpoint of chunk 0 and LSN 0, so a replay starts at the chunk's
// first op. The callbacks given to GetDataPool and AppendChunkList are dropped without a call, so
// nothing may wait for them.
class ReplayWALMeta : public WALMeta {
 public:
  // Has to equal the region_sn that WriteLog puts in the chunk's header, or the replay refuses the
  // chunk as foreign.
  explicit ReplayWALMeta(uint64_t chunk) : chunk_(chunk) { tag_.region_sn = 1; }
  void GetDataPool(std::function<void(int, int)>) override {}
  uint64_t io_worker() const override { return 0; }
  WALTagMeta* user_tag() override { return &tag_; }
  int GetCheckPoint(uint64_t* chunk_id, int64_t* lsn) override {
    *chunk_id = 0;
    *lsn = 0;
    return 0;
  }
  int InitChunkListSeq(int64_t) override { return 0; }
  int LoadChunkList(std::vector<uint64_t>* ids) override {
    *ids = {chunk_};
    return 0;
  }
  void AppendChunkList(std::vector<uint64_t>, std::function<void(int)>) override {}
  common::TimedExecutor* timer() const override { return timer::GetTimer(); }
  common::Executor* general_executor() const override { return executor::GetExecutor(); }

 private:
  uint64_t chunk_;
  WALTagMeta tag_;
};

// One in-memory I/O worker plus the executor and the timer, once.
void StartWorkerOnce() {
  static std::once_flag once;
  // The benchmark library may call the benchmark function several times while it settles the
  // iteration count, and this start-up must not be repeated then.
  std::call_once(once, [] {
    Env::get_env()->memstore = 1;
    Env::get_env()->nop = 0;
    common::crc32_init();
    TOLM_CHECK_EQ(executor::InitializeExecutor(), 0);
    TOLM_CHECK_EQ(timer::InitializeTimer(executor::GetExecutor()), 0);
    TOLM_CHECK_EQ(executor::StartExecutor().Code(), 0);
    TOLM_CHECK_EQ(timer::GetTimer()->Start(), 0);
    // The worker stays for the process's life, as the executor and timer do.
    scheduler::Scheduler* s = (new qn::test::TestWorkers())->Install();
    s->SetWorkerCount(1);
    s->AddRoutineFactor([] { return std::make_unique<ChunkRoutine>(); });
    TOLM_CHECK_EQ(s->Start().Code(), 0);
  });
}

// A sealed log chunk: a header run, then one 4 KiB write per block.
uint64_t WriteLog(uint32_t* ops) {
  communal::chunk::MemChunk client(communal::chunk::kInitMemory, communal::chunk::MemChunk::kDefaultChunkSize);
  TOLM_CHECK_EQ(client.Init(0), 0);
  std::vector<uint64_t> ids;
  TOLM_CHECK_EQ(client.AllocChunk(1, 1, &ids), 0);
  const uint64_t chunk = ids.at(0);
  WALTagMeta tag;
  tag.region_sn = 1;
  common::IOSlice header;
  header.resize(kHeaderBlocks * kBlockSize);
  common::IOSlice body;
  body.resize(kLogBytes - kHeaderBlocks * kBlockSize, 'w');
  common::IOSlice data;
  data.append(header);
  data.append(body);
  common::IOSlice metas;
  // The header's metas go in first and the loop adds one per op behind them, which keeps metas in
  // the order of the blocks in data.
  TOLM_CHECK_EQ(EncodeHeader(&tag, 0, kHeaderBlocks * kBlockSize, header, &metas), 0);
  *ops = kLogBytes / kBlockSize - kHeaderBlocks;
  blockmeta::IOBlockMeta meta;
  meta.set_op(static_cast<uint8_t>(kIOWrite));
  // The body's blocks all hold the same bytes, so one checksum serves for every op; the loop
  // changes LSN, version and LBA only.
  meta.set_crc32(common::crc32v(body, 0, kBlockSize));
  // Of 16384 blocks 4 are header, which leaves 16380 ops: LSN 1 to 16380 on LBA 0 to 16379.
  for (uint32_t i = 0; i < *ops; ++i) {
    meta.set_lsn(i + 1);
    meta.set_version(i + 1);
    meta.set_lba(i);
    metas.append(meta.bytes(), kBlockMetaSize);
  }
  // Starts as a failure, so the check below also catches an append whose callback has not run by
  // the end of Completion.
  int r = 1;
  (void)client.AppendChunk(chunk, data, metas, [&](int res, uint32_t) { r = res; });
  (void)client.SealChunk(chunk, 0, [](int, uint32_t) {});
  (void)client.Completion(-1);
  TOLM_CHECK_EQ(r, 0);
  return chunk;
}

void Post(std::function<void()> fn) {
  TOLM_ASSERT(scheduler::GetScheduler()->Schedule(0, __FILE__, __LINE__, std::move(fn)));
}

// Reads the chunk's metas in 1 MiB pieces on the worker; the pieces' meta
// bytes.
uint64_t ReadMetas(uint64_t chunk) {
  struct Reader {
    uint64_t chunk;
    uint32_t offset = 0;
    uint64_t bytes = 0;
    std::promise<uint64_t> done;
    void Next(const std::shared_ptr<Reader>& self) {
      if (offset >= kLogBytes) {
        done.set_value(bytes);
        return;
      }
      ReadOptions options;
      options.flags = ChunkReader::kMetaOnlyFlag;
      const uint32_t at = offset;
      // Moved on before the read goes out, as the read's callback calls Next again and must find
      // the next piece's offset.
      offset += kPiece;
      chunkagent::ReadChunk(chunk, at, kPiece, options,
                            [self](int r, const common::IOSlice&, const common::IOSlice& metas) {
                              TOLM_CHECK_EQ(r, 0);
                              self->bytes += metas.size();
                              self->Next(self);
                            });
    }
  };
  // Each pending callback holds a reference, so the Reader lives until its last read has answered.
  // One read is in flight at a time.
  auto reader = std::make_shared<Reader>();
  reader->chunk = chunk;
  std::future<uint64_t> bytes = reader->done.get_future();
  Post([reader] { reader->Next(reader); });
  // Blocks the calling thread until the chain of reads ends, so a call from the worker itself
  // would wait for work that cannot run.
  return bytes.get();
}

// A full replay of the chunk; the ops handed over.
uint64_t Replay(const std::shared_ptr<WALMeta>& meta) {
  auto ops = std::make_shared<uint64_t>(0);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  auto replay = std::make_shared<ReplayWAL>(meta);
  replay->Replay([ops, done](int err, bool end, uint64_t, std::vector<OpMeta>&& batch, int64_t, int64_t) {
    // An error aborts here, because a failed load does not set end and the wait below would not
    // return.
    TOLM_CHECK_EQ(err, 0);
    *ops += batch.size();
    // A promise can be set once, so this relies on the replay reporting its end a single time. The
    // count is read after that, which is why it needs no lock.
    if (end) done->set_value();
    return true;
  });
  ended.get();
  return *ops;
}

void BM_ReplayMetasOnly64MiB(benchmark::State& state) {
  StartWorkerOnce();
  uint32_t ops = 0;
  const uint64_t chunk = WriteLog(&ops);
  auto meta = std::make_shared<ReplayWALMeta>(chunk);
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds replay_time{0};
  std::chrono::nanoseconds read_time{0};
  // Replay and plain read follow each other in one iteration, so that a change in the machine's
  // speed falls on both. The checks come after t2 and stay out of both times.
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const uint64_t replayed = Replay(meta);
    const Clock::time_point t1 = Clock::now();
    const uint64_t meta_bytes = ReadMetas(chunk);
    const Clock::time_point t2 = Clock::now();
    TOLM_CHECK_EQ(replayed, uint64_t{ops});
    // The plain read brings the metas of all 16384 blocks, the header's included, although both
    // rates are worked out from the 16380 ops.
    TOLM_CHECK_EQ(meta_bytes, uint64_t{kLogBytes / kBlockSize * kBlockMetaSize});
    replay_time += t1 - t0;
    read_time += t2 - t1;
  }
  const double total = static_cast<double>(ops) * static_cast<double>(state.iterations());
  const double replay_rate = total / std::chrono::duration<double>(replay_time).count();
  const double read_rate = total / std::chrono::duration<double>(read_time).count();
  state.counters["replay_ops_per_s"] = replay_rate;
  state.counters["read_ops_per_s"] = read_rate;
  // The op total cancels out, so this is read time over replay time: 0.5 means that the replay
  // took twice as long as the bare reads.
  state.counters["replay_to_read"] = replay_rate / read_rate;
}
BENCHMARK(BM_ReplayMetasOnly64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
