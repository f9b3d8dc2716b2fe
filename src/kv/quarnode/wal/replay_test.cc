/*
 * Runs ReplayWAL on a real worker loop against log chunks built block by block, and checks which
 * ops it hands over, which reads it issues and how it ends. A test builds chunks, damages their
 * metas or data where needed, writes them, and sets the chunk list and checkpoint on the fake meta
 * before it starts the load. The batch callback runs on the worker and stores its arguments in a
 * Recorder, which the test thread polls and then examines. Restart replaces worker, meta, chunk
 * client and writer together, so chunks and scripted answers have to be set up after it. CreateWAL
 * on the finished replay then shows whether the load left a usable log and at which LSN it goes
 * on.
 */
#include "kv/quarnode/wal/replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/replay_mem_chunk.h"
#include "kv/quarnode/testing/wal_log_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

using test::LogChunkBuilder;
using test::ReplayMemChunk;

// Used for the fake meta and, by default, for the chunks' tags. The two have to agree; the
// "foreign tag" case builds its chunk with 8 to break that.
constexpr int64_t kRegion = 7;
constexpr uint32_t kMiB = 1048576;

// One call of the batch callback, with the worker it ran on.
struct Call {
  int err = 0;
  bool done = false;
  uint64_t last_chunk = 0;
  std::vector<OpMeta> ops;
  int64_t max_lsn = 0;
  int64_t max_version = 0;
  int worker = -2;
};

// Collects the callback's calls under a lock, since the worker adds to them while the test thread
// asks whether the load has ended.
class Recorder {
 public:
  // Result of the n-th call (0-based); true when not set.
  void AnswerFalseAt(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    false_at_ = n;
  }
  ReplayWAL::IOBatchCallback Callback() {
    // The callback holds a bare pointer to the Recorder, which therefore has to outlive the load.
    return [this](int err, bool done, uint64_t last_chunk, std::vector<OpMeta>&& ops, int64_t max_lsn,
                  int64_t max_version) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(
          {err, done, last_chunk, std::move(ops), max_lsn, max_version, scheduler::IoWorker::GetTlsIndex()});
      // The call just stored has index size - 1. With false_at_ left at -1 no index matches, and
      // the load is told to go on each time.
      return static_cast<int>(calls_.size()) - 1 != false_at_;
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so the caller can walk through the calls without the lock.
    return calls_;
  }
  bool Ended() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (calls_.empty()) return false;
    const Call& last = calls_.back();
    // A load ends in one of three ways: a done call, an error, or the false answer that the test
    // asked for.
    return last.done || last.err != 0 || static_cast<int>(calls_.size()) - 1 == false_at_;
  }
  // Every op handed over, in order.
  std::vector<int64_t> Lsns() const {
    // Takes no lock of its own: calls() locks mu_, and a second lock on the same thread would
    // hang.
    std::vector<int64_t> out;
    for (const Call& c : calls())
      for (const OpMeta& o : c.ops) out.push_back(o.lsn);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  int false_at_ = -1;
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  // Both ends are included, and from above to gives an empty list.
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// A header and one-block writes of LSN from..to.
LogChunkBuilder Ops(int64_t header_lsn, int64_t from, int64_t to, int64_t region = kRegion) {
  LogChunkBuilder b(region);
  b.Header(header_lsn);
  // The LSN also serves as version and LBA. Ops(0, 1, 10) is 4 header blocks and 10 ops, 14 blocks
  // in all, and to below from, as in Ops(10, 1, 0), leaves a chunk with a header only.
  for (int64_t lsn = from; lsn <= to; ++lsn) b.Write(lsn, lsn, static_cast<uint32_t>(lsn), 1);
  return b;
}

class WalReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart({}); }
  void TearDown() override { loop_.reset(); }

  // A fresh worker (and empty chunk tables) reading `conf`.
  void Restart(const std::map<std::string, std::string>& conf) {
    // The old worker goes before the new conf is published and the new one starts after it, so no
    // worker sees a mix of two settings.
    loop_.reset();
    qn::test::PublishConf(conf);
    loop_ = std::make_unique<test::WalWorkerLoop>();
    meta_ = std::make_shared<test::FakeWALMeta>(kRegion);
    loop_->Run([this] { client_ = ReplayMemChunk::Install(); });
    writer_ = std::make_unique<test::LogChunkWriter>();
  }

  // Runs a load to its end (or to the batch call that stopped it).
  std::shared_ptr<ReplayWAL> Load(Recorder* rec, bool partial = false) {
    // The replay is returned so that the test can ask it for a log; rec must live until the load
    // has ended.
    auto replay = std::make_shared<ReplayWAL>(meta_);
    if (partial) {
      replay->PartialLoad(rec->Callback());
    } else {
      replay->Replay(rec->Callback());
    }
    EXPECT_TRUE(loop_->WaitUntil([rec] { return rec->Ended(); }));
    // Anything wrongly following the end would be queued by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An empty closure sent through the loop after the sleep gives a late batch call its turn
    // before the test counts the calls.
    loop_->Run([] {});
    return replay;
  }

  // A full replay run to its end with the log lines it wrote.
  struct Loaded {
    std::vector<Call> calls;
    std::vector<int64_t> lsns;
    std::string log;
    std::shared_ptr<ReplayWAL> replay;
  };
  Loaded LoadCaptured() {
    // Set up before the load, so that the lines of its first steps are caught too.
    test::LogCapture capture;
    Recorder rec;
    auto replay = Load(&rec);
    // rec dies at this return while the replay, whose callback points to it, lives on in the
    // result. That works because Load has waited for the end of the load.
    return {rec.calls(), rec.Lsns(), capture.Take(), std::move(replay)};
  }

  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<test::FakeWALMeta> meta_;
  std::shared_ptr<ReplayMemChunk> client_;
  std::unique_ptr<test::LogChunkWriter> writer_;
};

TEST_F(WalReplayTest, RoundTripGivesExactOps) {
  LogChunkBuilder b(kRegion);
  b.Header(0).Write(1, 11, 10, 1);
  // The 3-block write is a version copy's: every block's meta says so.
  const uint32_t copied = b.blocks();
  b.Write(2, 12, 20, 3).Discard(3, 13, 32, 16);
  // The header takes blocks 0 to 3 and the first op block 4, so copied is 5 and the flag goes on
  // blocks 5 to 7.
  for (uint32_t k = copied; k < copied + 3; ++k) b.io_meta(k)->set_flags(kOpFlagCopy);
  const uint64_t chunk = writer_->Write(b);
  meta_->SetChunkList(0, {chunk});
  Recorder rec;
  auto replay = Load(&rec);
  const auto calls = rec.calls();
  // The single read gives one batch, and the end comes as a call of its own without ops.
  ASSERT_EQ(calls.size(), 2u);
  struct Want {
    int32_t op;
    int64_t lsn, version;
    uint32_t lba, count, chunk_lba, length;
    uint8_t flags;
  } want[] = {
      {kIOWrite, 1, 11, 10, 1, 4, 4096, 0},
      {kIOWrite, 2, 12, 20, 3, 5, 12288, kOpFlagCopy},
      {kIODiscard, 3, 13, 32, 16, 0, 4096, 0},
  };
  ASSERT_EQ(calls[0].ops.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const OpMeta& o = calls[0].ops[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(o.op, want[i].op);
    EXPECT_EQ(o.lsn, want[i].lsn);
    EXPECT_EQ(o.version, want[i].version);
    EXPECT_EQ(o.lba, want[i].lba);
    EXPECT_EQ(o.count, want[i].count);
    // Counted in blocks from the chunk's start, header included. The discard has no data in the
    // log, so its place is 0; its length is the one block it takes up there, not the 16 blocks it
    // discards.
    EXPECT_EQ(o.chunk_lba, want[i].chunk_lba);
    EXPECT_EQ(o.length, want[i].length);
    EXPECT_EQ(o.flags, want[i].flags);
    EXPECT_EQ(o.cookie, 0);
    EXPECT_EQ(o.start_ns, 0);
    // The replay hands over metas only; whoever needs the data finds it through the chunk id and
    // chunk_lba.
    EXPECT_TRUE(o.data.empty());
  }
  EXPECT_EQ(calls[0].err, 0);
  EXPECT_FALSE(calls[0].done);
  EXPECT_EQ(calls[0].last_chunk, chunk);
  EXPECT_EQ(calls[0].max_lsn, 3);
  EXPECT_EQ(calls[0].max_version, 13);
  EXPECT_EQ(calls[1].err, 0);
  EXPECT_TRUE(calls[1].done);
  EXPECT_EQ(calls[1].last_chunk, chunk);
  EXPECT_TRUE(calls[1].ops.empty());
  for (const Call& c : calls) EXPECT_EQ(c.worker, 0);
  auto log = replay->CreateWAL();
  ASSERT_TRUE(log);
  // The new log carries on from the highest LSN that was replayed.
  EXPECT_EQ(log->lsn(), 3);
}

TEST_F(WalReplayTest, OpAcrossReadsComesOnceFromTheReadThatEndsIt) {
  // Blocks 0-3 header, 4-253 one-block ops, 254-256 a 3-block op across
  // the 1 MiB boundary, 257 one more op.
  LogChunkBuilder a = Ops(0, 1, 250);
  a.Write(251, 251, 1000, 3).Write(252, 252, 2000, 1);
  // The first read of the second chunk ends inside its only op.
  LogChunkBuilder b(kRegion);
  b.Header(252).Write(253, 253, 5000, 300);
  const uint64_t ca = writer_->Write(a);
  const uint64_t cb = writer_->Write(b);
  meta_->SetChunkList(0, {ca, cb});
  Recorder rec;
  Load(&rec);
  const auto calls = rec.calls();
  // Four reads, but the third one ends inside the 300-block op and completes nothing, so it makes
  // no call. The fourth call is the end.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].ops.size(), 250u);
  ASSERT_EQ(calls[1].ops.size(), 2u);
  const OpMeta& split = calls[1].ops[0];
  EXPECT_EQ(split.lsn, 251);
  EXPECT_EQ(split.lba, 1000u);
  EXPECT_EQ(split.count, 3u);
  // The op's first block lies in the read before, so its start has to be carried over from there
  // and not taken from the read that completes it.
  EXPECT_EQ(split.chunk_lba, 254u);
  EXPECT_EQ(split.length, 3u * 4096);
  ASSERT_EQ(calls[2].ops.size(), 1u);
  EXPECT_EQ(calls[2].last_chunk, cb);
  EXPECT_EQ(calls[2].ops[0].lba, 5000u);
  EXPECT_EQ(calls[2].ops[0].count, 300u);
  EXPECT_EQ(calls[2].ops[0].chunk_lba, 4u);
  EXPECT_TRUE(calls[3].done);
  EXPECT_EQ(rec.Lsns(), Range(1, 253));
  // The first chunk has 258 blocks, so 2 are left after 1 MiB; the second has 304, which leaves
  // 48.
  const std::vector<ReplayMemChunk::Read> reads = {
      {ca, 0, kMiB}, {ca, kMiB, 2 * 4096}, {cb, 0, kMiB}, {cb, kMiB, 304 * 4096 - kMiB}};
  EXPECT_EQ(client_->reads(), reads);
}

TEST_F(WalReplayTest, ReadsArePiecesOfWholeBlocksAtLeastOneMiB) {
  struct Case {
    // Values that are zero, negative or below 1 MiB fall back to 1 MiB pieces. 2101250 is rounded
    // down to whole blocks: 513 * 4096 = 2101248, which is 2 MiB + 4096, and the last read takes
    // the remaining 127 blocks.
    const char* batch;  // nullptr: default
    uint32_t chunk_bytes;
    std::vector<std::pair<uint32_t, uint32_t>> reads;  // offset, length
  } cases[] = {
      {nullptr, 3 * kMiB, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB}}},
      {nullptr, 5 * kMiB / 2, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}}},
      {"0", 5 * kMiB / 2, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}}},
      {"-1", 5 * kMiB / 2, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}}},
      {"4097", 5 * kMiB / 2, {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}}},
      {"2101250", 5 * kMiB / 2, {{0, 2 * kMiB + 4096}, {2 * kMiB + 4096, kMiB / 2 - 4096}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch ? c.batch : "default");
    std::map<std::string, std::string> conf;
    if (c.batch) conf["qn_wal_read_batch"] = c.batch;
    Restart(conf);
    // One-block ops fill the chunk behind its 4 header blocks: 2.5 MiB is 640 blocks and so 636
    // ops.
    const int64_t ops = c.chunk_bytes / 4096 - 4;
    const uint64_t chunk = writer_->Write(Ops(0, 1, ops));
    meta_->SetChunkList(0, {chunk});
    Recorder rec;
    Load(&rec);
    std::vector<ReplayMemChunk::Read> want;
    for (const auto& [off, len] : c.reads) want.push_back({chunk, off, len});
    EXPECT_EQ(client_->reads(), want);
    EXPECT_EQ(rec.Lsns(), Range(1, ops));
    // One call for each read and one for the end. This holds because every op is a single block,
    // so each read completes some.
    EXPECT_EQ(rec.calls().size(), c.reads.size() + 1);
  }
}

TEST_F(WalReplayTest, CheckpointDecidesWhereTheLogStarts) {
  // Checkpoint chunk 0 means that the log starts at the first listed chunk, and ops up to the
  // checkpoint LSN are read but not handed over. Any other id makes the replay start at the first
  // place where it is listed: {0, 1, 2, 1} with checkpoint chunk 1 reads 1, 2, 1. Chunk 1 has a
  // header only there, so reading it again adds no ops.
  struct Case {
    const char* what;
    std::vector<LogChunkBuilder> chunks;
    std::vector<int> list;  // indexes into chunks
    int checkpoint_chunk;   // index, -1 for none
    int64_t checkpoint_lsn;
    std::vector<int64_t> handed;
    int64_t max_lsn;
    std::vector<int> read;  // chunks read, in order
  } cases[] = {
      {"no chunks", {}, {}, -1, 0, {}, 0, {}},
      {"fresh apply LSN", {}, {}, -1, -1, {}, 0, {}},
      {"chunk 0 with LSN 400", {Ops(390, 391, 410), Ops(410, 411, 500)}, {0, 1}, -1, 400, Range(401, 500), 500, {0, 1}},
      {"nothing above the checkpoint", {Ops(390, 391, 400)}, {0}, -1, 400, {}, 400, {0}},
      {"checkpoint chunk is the last", {Ops(0, 1, 10), Ops(10, 11, 20)}, {0, 1}, 1, 10, Range(11, 20), 20, {1}},
      {"checkpoint chunk listed twice",
       {Ops(0, 1, 10), Ops(10, 1, 0), Ops(10, 11, 20)},
       {0, 1, 2, 1},
       1,
       10,
       Range(11, 20),
       20,
       {1, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart({});
    std::vector<uint64_t> ids;
    // Chunk ids exist only once the chunks are written, so the table uses indexes and they are
    // translated here.
    for (const LogChunkBuilder& b : c.chunks) ids.push_back(writer_->Write(b));
    std::vector<uint64_t> listed;
    for (int i : c.list) listed.push_back(ids[i]);
    meta_->SetChunkList(0, listed);
    meta_->SetCheckPoint(0, c.checkpoint_chunk < 0 ? 0 : ids[c.checkpoint_chunk], c.checkpoint_lsn);
    Recorder rec;
    auto replay = Load(&rec);
    const auto calls = rec.calls();
    ASSERT_FALSE(calls.empty());
    const Call& last = calls.back();
    EXPECT_EQ(last.err, 0);
    EXPECT_TRUE(last.done);
    // The final call names the chunk of the latest batch that had ops, not the latest chunk read.
    // It stays 0 when the checkpoint covers everything, as in the case that ends at LSN 400.
    uint64_t latest_batch = 0;
    for (const Call& call : calls)
      if (!call.ops.empty()) latest_batch = call.last_chunk;
    EXPECT_EQ(last.last_chunk, latest_batch);
    EXPECT_EQ(last.max_lsn, c.max_lsn);
    EXPECT_EQ(last.worker, 0);
    if (c.chunks.empty()) {
      EXPECT_EQ(last.max_version, 0);
    }
    EXPECT_EQ(rec.Lsns(), c.handed);
    std::vector<uint64_t> first_reads;
    // A read at offset 0 marks the start of a visit, so a chunk that is listed twice shows up
    // twice.
    for (const auto& r : client_->reads())
      if (r.offset == 0) first_reads.push_back(r.chunk_id);
    std::vector<uint64_t> want_reads;
    for (int i : c.read) want_reads.push_back(ids[i]);
    EXPECT_EQ(first_reads, want_reads);
    auto log = replay->CreateWAL();
    ASSERT_TRUE(log);
    Op op;
    log->InitOp(op);
    // The first new op follows the highest LSN known, even if that comes from the checkpoint
    // alone: 400 gives 401. A region without chunks begins at 1, also when its apply LSN is -1.
    EXPECT_EQ(op.lsn, c.max_lsn + 1);
  }
}

TEST_F(WalReplayTest, BadCheckpointFailsTheLoadOnTheWorker) {
  constexpr int kInvalidRegionMeta = -13149;
  // Each case fails before a chunk is read, on a failed call or on a checkpoint and a list that
  // contradict each other. Id 0 cannot be listed, since a checkpoint uses it for "no chunk".
  struct Case {
    const char* what;
    int checkpoint_result;
    int list_result;
    std::vector<uint64_t> list;  // 1: the written chunk
    uint64_t checkpoint_chunk;   // 1: the written chunk
    int64_t checkpoint_lsn;
    int err;
    const char* line;
  } cases[] = {
      {"checkpoint fails", -13000, 0, {1}, 0, 0, -13000, "get region=7 checkpoint failed"},
      {"positive code arrives negated", 13128, 0, {1}, 0, 0, -13128, "get region=7 checkpoint failed"},
      {"chunk list fails", 0, -13000, {1}, 0, 0, -13000, "load region=7 chunk list failed"},
      {"checkpoint chunk without chunks", 0, 0, {}, 5, 0, kInvalidRegionMeta, "checkpoint chunk=5, lsn=0"},
      {"checkpoint LSN without chunks", 0, 0, {}, 0, 9, kInvalidRegionMeta, "checkpoint chunk=0, lsn=9"},
      {"checkpoint chunk not listed", 0, 0, {1}, 99, 0, kInvalidRegionMeta, "checkpoint chunk=99 not in chunk list"},
      {"chunk id 0 listed", 0, 0, {1, 0}, 0, 0, kInvalidRegionMeta, "chunk id 0 in chunk list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart({});
    const uint64_t chunk = writer_->Write(Ops(0, 1, 3));
    std::vector<uint64_t> list;
    for (uint64_t id : c.list) list.push_back(id == 1 ? chunk : id);
    meta_->SetChunkList(c.list_result, list);
    meta_->SetCheckPoint(c.checkpoint_result, c.checkpoint_chunk == 1 ? chunk : c.checkpoint_chunk, c.checkpoint_lsn);
    test::LogCapture capture;
    Recorder rec;
    auto replay = Load(&rec);
    const std::string log = capture.Take();
    const auto calls = rec.calls();
    // A failure arrives as one call with the error, not as a done call, and on the worker even
    // though nothing was read.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].err, c.err);
    EXPECT_FALSE(calls[0].done);
    EXPECT_EQ(calls[0].last_chunk, 0u);
    EXPECT_EQ(calls[0].worker, 0);
    EXPECT_TRUE(client_->reads().empty());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(replay->CreateWAL(), nullptr);
  }
}

TEST_F(WalReplayTest, CorruptMetasEndTheLoad) {
  using Edit = std::function<void(LogChunkBuilder*)>;
  // Blocks 0-3 header, 4 op LSN 1, 5 op LSN 2 (the one edited), 6 op LSN 3.
  auto base = [](int64_t region = kRegion) {
    LogChunkBuilder b(region);
    b.Header(0).Write(1, 1, 100, 1).Write(2, 2, 200, 1).Write(3, 3, 300, 1);
    return b;
  };
  // Turns block 5 into a discard of [lba, lba_end), with the end excluded, so 50 to 50 is empty
  // and refused.
  auto discard = [](uint32_t lba, uint32_t lba_end) {
    return Edit([lba, lba_end](LogChunkBuilder* b) {
      auto* m = b->io_meta(5);
      m->set_op(static_cast<uint8_t>(kIODiscard));
      // The block was built as a write with a checksum of its data; 0 marks a block without one.
      m->set_crc32(0);
      m->set_lba(lba);
      // The end is a 32-bit value that wraps: 0xFFFFFFF0 and 16 blocks make 2^32, stored as 0. An
      // end of 0 is therefore valid behind a start above 0, while 0 to 0 is refused.
      m->set_lba_end(lba_end);
    });
  };
  const std::vector<int64_t> all = {1, 2, 3};
  const std::vector<int64_t> none;
  // The edits cover three outcomes: a bad meta ends the load with an error, an op cut off by the
  // chunk's end is dropped without one, and damaged data is noticed only when verification is on
  // and the block has a checksum. LSNs may repeat but not skip: 2 then 2 passes, 2 then 4 fails.
  struct Case {
    const char* what;
    LogChunkBuilder chunk;
    Edit edit;
    bool verify;
    int err;  // 0: the load succeeds
    std::vector<int64_t> handed;
    const char* line;
  } cases[] = {
      {"intact", base(), nullptr, true, 0, all, nullptr},
      {"zero meta", base(), [](LogChunkBuilder* b) { std::memset(b->io_meta(5)->bytes(), 0, 64); }, false, -13164, none,
       "incorrect meta"},
      {"header flag among IO blocks", base(), [](LogChunkBuilder* b) { b->io_meta(5)->set_op(0xAA); }, false, -13164,
       none, "incorrect meta"},
      {"op code 3", base(), [](LogChunkBuilder* b) { b->io_meta(5)->set_op(3); }, false, -13164, none,
       "incorrect meta op=3"},
      {"discard of nothing", base(), discard(50, 50), false, -13164, none, "incorrect meta discard"},
      {"discard ending before it starts", base(), discard(50, 10), false, -13164, none, "incorrect meta discard"},
      {"discard of 0 at LBA 0", base(), discard(0, 0), false, -13164, none, "incorrect meta discard"},
      {"discard to the last LBA", base(), discard(0xFFFFFFF0u, 0), false, 0, all, nullptr},
      {"foreign tag", base(8), nullptr, false, -13127, none, "region_sn=8 not match"},
      {"LSN two above", base(), [](LogChunkBuilder* b) { b->io_meta(6)->set_lsn(4); }, false, -13128, none,
       "discontinuous"},
      {"equal LSNs", base(), [](LogChunkBuilder* b) { b->io_meta(6)->set_lsn(2); }, false, 0, {1, 2, 2}, nullptr},
      // Torn at the log's end: never answered as written, so the log ends
      // before it.
      {"chunk ends inside an op",
       base(),
       [](LogChunkBuilder* b) { b->io_meta(6)->set_nremains(2); },
       false,
       0,
       {1, 2},
       "torn record {apart_lsn: 3, apart_offset: 24576, nremains: 2}"},
      {"op broken inside the chunk",
       [] {
         // The 3-block op takes blocks 5 to 7, whose nremains count down 2, 1, 0. With LSN 3 on
         // block 6 the op breaks off while 2 blocks are still due, and as more blocks follow it is
         // no torn tail.
         LogChunkBuilder b(kRegion);
         b.Header(0).Write(1, 1, 100, 1).Write(2, 2, 200, 3).Write(3, 3, 300, 1);
         return b;
       }(),
       [](LogChunkBuilder* b) { b->io_meta(6)->set_lsn(3); }, false, -13128, none,
       "record: {lsn: 3, nremains: 1} discontinuous with last_block: {lsn: 2, nremains: 2}"},
      {"damaged block, metas only", base(), [](LogChunkBuilder* b) { b->block_data(5)[9] ^= 1; }, false, 0, all,
       nullptr},
      {"damaged block, verified", base(), [](LogChunkBuilder* b) { b->block_data(5)[9] ^= 1; }, true, -13167, none,
       "not match data crc32"},
      {"damaged block without checksum", base(),
       [](LogChunkBuilder* b) {
         b->block_data(5)[9] ^= 1;
         b->io_meta(5)->set_crc32(0);
       },
       true, 0, all, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart({{"qn_wal_replay_verify_data", c.verify ? "true" : "false"}});
    // Changes the case's own chunk, hence the non-const loop; it has to come before the write.
    if (c.edit) c.edit(&c.chunk);
    const uint64_t chunk = writer_->Write(c.chunk);
    meta_->SetChunkList(0, {chunk});
    const Loaded got = LoadCaptured();
    ASSERT_FALSE(got.calls.empty());
    // Ops decoded before the bad block in the same read are dropped.
    EXPECT_EQ(got.lsns, c.handed);
    // A failed load names the chunk with the bad block, even though no op of it was handed over.
    const Call& last = got.calls.back();
    EXPECT_EQ(last.err, c.err);
    EXPECT_EQ(last.done, c.err == 0);
    EXPECT_EQ(last.last_chunk, c.handed.empty() && c.err == 0 ? 0 : chunk);
    EXPECT_EQ(last.worker, 0);
    if (c.line) {
      EXPECT_NE(got.log.find(c.line), std::string::npos) << got.log;
    }
    EXPECT_EQ(got.replay->CreateWAL() == nullptr, c.err != 0);
  }
}

// An erasure-coded chunk (two data shards) whose last append reached one
// shard only: reads bring the blocks before the first missing one, and the
// reader has moved on by what it asked for.
TEST_F(WalReplayTest, AppendTornAcrossShardsEndsTheChunk) {
  // Blocks 0-1 header, 2-3 LSN 1-2, 4-259 LSN 3 (1 MiB) of which only the
  // even blocks (shard 0) were stored. The 1 MiB reads bring blocks 0-4,
  // then block 256 alone.
  auto torn = [] {
    LogChunkBuilder b(kRegion);
    // The second argument makes the header 2 blocks long, so LSN 3 starts at block 4. That is the
    // logged apart_offset of 4 * 4096 = 16384, with 255 of its 256 blocks to come.
    b.Header(0, 2).Write(1, 1, 100, 1).Write(2, 2, 200, 1).Write(3, 3, 300, 256);
    return b;
  };
  auto next = [](int64_t header_lsn) {
    LogChunkBuilder b(kRegion);
    // LSN 3 is written anew here, which fits a header with last LSN 2. With 3 in the header the
    // same op counts as already answered, and the torn copy as a loss.
    b.Header(header_lsn, 2).Write(3, 3, 300, 2).Write(4, 4, 400, 1);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<LogChunkBuilder> chunks;  // the first one torn
    int err;
    std::vector<int64_t> handed;
    int64_t next_lsn;  // of the log made after a successful replay
    const char* line;
  } cases[] = {
      {"torn at the log's end",
       {torn()},
       0,
       {1, 2},
       2,
       "torn record {apart_lsn: 3, apart_offset: 16384, nremains: 255}"},
      {"the append goes on in the next chunk", {torn(), next(2)}, 0, {1, 2, 3, 4}, 4, "the chunk ends at lsn=2"},
      // The next chunk began after LSN 3 was answered: it was written whole,
      // and losing it is corruption.
      {"answered record lost", {torn(), next(3)}, -13128, {1, 2}, 0, "header->last_lsn=3 not match last_lsn=2"},
  };
  for (const Case& c : cases) {
    // The missing blocks must be noticed from what the reads bring, so the outcome may not depend
    // on data verification.
    for (const char* verify : {"false", "true"}) {
      SCOPED_TRACE(std::string(c.what) + ", data verified: " + verify);
      Restart({{"qn_wal_replay_verify_data", verify}});
      std::vector<uint64_t> ids;
      for (const LogChunkBuilder& b : c.chunks) ids.push_back(writer_->Write(b));
      // Takes the odd blocks from 5 on out of the first chunk, after it was written whole.
      client_->LoseShard(ids[0], 5, 2, 1);
      meta_->SetChunkList(0, ids);
      const Loaded got = LoadCaptured();
      ASSERT_FALSE(got.calls.empty());
      EXPECT_EQ(got.lsns, c.handed);
      EXPECT_EQ(got.calls.back().err, c.err);
      EXPECT_NE(got.log.find(c.line), std::string::npos) << got.log;
      auto wal = got.replay->CreateWAL();
      EXPECT_EQ(wal == nullptr, c.err != 0);
      // The torn op leaves no trace in the LSNs: a log that ends at 2 gives 3 to its next op.
      if (wal) EXPECT_EQ(wal->lsn(), c.next_lsn);
    }
  }
}

TEST_F(WalReplayTest, ChunkStatesDecideWhatIsRead) {
  using A = ReplayMemChunk::QueryAnswer;
  // Answer -12141 is asked again up to two times, so three in a row fail the load and two are
  // followed by the chunk's real answer. Any other error ends a full replay at once. A partial
  // load takes a missing or an open chunk as its regular end, even with closed chunks behind it.
  struct Case {
    const char* what;
    bool partial;
    bool third_open;
    std::vector<A> second;  // scripted answers for the second chunk
    int err;
    // The chunk at which the load stopped, whether or not it gave any ops: the failed query on
    // chunk 1 reports 1, and the open chunk 2 is reported unread.
    int last;                     // index of last_chunk
    std::vector<int64_t> handed;  // chunk i holds LSN 10i+1..10i+10
    int queries_of_second;
  } cases[] = {
      {"partial stops at the open chunk", true, true, {}, 0, 2, Range(1, 20), 1},
      {"partial ends at a missing chunk", true, false, {{-12102, 0, false}}, 0, 1, Range(1, 10), 1},
      {"repeated query fails", false, false, {{-12141}, {-12141}, {-12141}}, -12141, 1, Range(1, 10), 3},
      {"repeated query succeeds", false, false, {{-12141}, {-12141}}, 0, 2, Range(1, 30), 3},
      {"other query error", false, false, {{-12305}}, -12305, 1, Range(1, 10), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart({});
    std::vector<uint64_t> ids;
    ids.push_back(writer_->Write(Ops(0, 1, 10)));
    ids.push_back(writer_->Write(Ops(10, 11, 20)));
    ids.push_back(writer_->Write(Ops(20, 21, 30), c.third_open));
    meta_->SetChunkList(0, ids);
    client_->ScriptQuery(ids[1], c.second);
    Recorder rec;
    auto replay = Load(&rec, c.partial);
    const auto calls = rec.calls();
    ASSERT_FALSE(calls.empty());
    const Call& last = calls.back();
    EXPECT_EQ(last.err, c.err);
    EXPECT_EQ(last.done, c.err == 0);
    EXPECT_EQ(last.last_chunk, ids[c.last]);
    EXPECT_EQ(last.worker, 0);
    EXPECT_EQ(rec.Lsns(), c.handed);
    const auto times = client_->query_times(ids[1]);
    EXPECT_EQ(static_cast<int>(times.size()), c.queries_of_second);
    // The wait before a repeated query grows, and both lower bounds are checked.
    if (times.size() == 3) {
      EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(7));
      EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(14));
    }
    // A partial load leaves the open chunk as it is, neither read nor sealed;
    // FullReplaySealsTheOpenChunk shows the opposite.
    if (c.partial) {
      for (const auto& r : client_->reads()) EXPECT_NE(r.chunk_id, ids[2]);
      EXPECT_EQ(client_->seal_calls(), 0);
    }
    // A partial load gives no log even when it succeeds, since the chunk may still be written to.
    EXPECT_EQ(replay->CreateWAL() == nullptr, c.partial || c.err != 0);
  }
}

TEST_F(WalReplayTest, DeletedChunkIsSkipped) {
  using A = ReplayMemChunk::QueryAnswer;
  struct Case {
    const char* what;
    A answer;
    const char* line;
  } cases[] = {
      {"length 0", {-12117, 0, true}, "length=0. move forward."},
      // The reader keeps no length for a gone chunk: nothing to read.
      {"length kept", {-12117, 8192, true}, "eof."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart({});
    const uint64_t a = writer_->Write(Ops(0, 1, 10));
    const uint64_t b = writer_->Write(Ops(10, 11, 20));
    // Its header gives 10 as the last LSN, the end of the first chunk, because the replay sees
    // nothing of LSN 11 to 20.
    const uint64_t d = writer_->Write(Ops(10, 21, 30));
    meta_->SetChunkList(0, {a, b, d});
    // The chunk is stored and readable; only the scripted answer makes it look deleted, so a read
    // of it would show up in reads().
    client_->ScriptQuery(b, {c.answer});
    test::LogCapture capture;
    Recorder rec;
    auto replay = Load(&rec);
    const std::string log = capture.Take();
    const auto calls = rec.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().done);
    // The first op after a header may carry any LSN above it.
    std::vector<int64_t> want = Range(1, 10);
    for (int64_t l : Range(21, 30)) want.push_back(l);
    EXPECT_EQ(rec.Lsns(), want);
    for (const auto& r : client_->reads()) EXPECT_NE(r.chunk_id, b);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST_F(WalReplayTest, FullReplaySealsTheOpenChunk) {
  const uint64_t a = writer_->Write(Ops(0, 1, 10));
  const uint64_t b = writer_->Write(Ops(10, 11, 20), /*open=*/true);
  meta_->SetChunkList(0, {a, b});
  Recorder rec;
  auto replay = Load(&rec);
  EXPECT_EQ(rec.Lsns(), Range(1, 20));
  EXPECT_TRUE(rec.calls().back().done);
  EXPECT_TRUE(writer_->Query(b).sealed);
  // 4 header blocks and 10 ops: sealing keeps all that was written.
  EXPECT_EQ(writer_->Query(b).length, 14u * 4096);
  auto log = replay->CreateWAL();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->lsn(), 20);
}

TEST_F(WalReplayTest, FalseFromTheCallbackStopsEverything) {
  // 300 ops and the header are 304 blocks, so a second read of this chunk is due when the first
  // batch is answered with false.
  const uint64_t a = writer_->Write(Ops(0, 1, 300));  // two reads
  const uint64_t b = writer_->Write(Ops(300, 301, 310));
  meta_->SetChunkList(0, {a, b});
  Recorder rec;
  rec.AnswerFalseAt(0);
  auto replay = Load(&rec);
  EXPECT_EQ(rec.calls().size(), 1u);
  // Neither the rest of the chunk nor the next one is read, and no done call follows.
  const std::vector<ReplayMemChunk::Read> reads = {{a, 0, kMiB}};
  EXPECT_EQ(client_->reads(), reads);
  EXPECT_EQ(replay->CreateWAL(), nullptr);
}

TEST_F(WalReplayTest, RefusedHandOverFailsTheLoadOnce) {
  const uint64_t a = writer_->Write(Ops(0, 1, 10));
  meta_->SetChunkList(0, {a});
  {
    SCOPED_TRACE("timer stopped before a repeated query");
    // This answer makes the replay ask again after a delay, which needs the timer.
    client_->ScriptQuery(a, {{-12141}});
    timer::StopTimer();  // refuses new closures until joined
    Recorder rec;
    auto replay = Load(&rec);
    timer::JoinTimer();
    // The timer has to run again, as the fixture and the next part go on using this process's
    // timer.
    ASSERT_EQ(timer::GetTimer()->Start(), 0);
    const auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].err, -13003);
    EXPECT_EQ(calls[0].worker, 0);
  }
  {
    SCOPED_TRACE("worker gone");
    // With the worker stopped, the first step of the replay cannot be handed over.
    scheduler::GetScheduler()->Stop();
    scheduler::GetScheduler()->Join();
    Recorder rec;
    auto replay = std::make_shared<ReplayWAL>(meta_);
    replay->Replay(rec.Callback());
    // Load() waits through the worker loop, which is gone here, so the test polls by itself for at
    // least 5 s before it gives up.
    for (int i = 0; i < 1000 && !rec.Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves time for a second call, which the count below would then show. The worker index is
    // not checked, as the error cannot arrive on a stopped worker.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].err, -13003);
    EXPECT_EQ(replay->CreateWAL(), nullptr);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
