#include "kv/quarnode/wal/append.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/log_limit.h"
#include "common/perf_clock/perf_clock.h"
#include "common/testing/no_block_memory.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/perf/reducer.h"
#include "kv/quarnode/testing/fake_wal_meta.h"
#include "kv/quarnode/testing/fault_chunk.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/scripted_mem_chunk.h"
#include "kv/quarnode/testing/wal_worker_loop.h"
#include "kv/quarnode/wal/failing_appends.h"
#include "kv/quarnode/wal/iometa.h"
#include "kv/quarnode/wal/replay.h"

namespace zelbo::tolm::kv::qn::wal {
namespace {

using test::FaultChunk;
using test::ScriptedMemChunk;
using Fault = FaultChunk::AppendFault;
using std::chrono::milliseconds;

constexpr uint32_t kStripe = 16384;
constexpr uint32_t kSmallChunk = 65536;  // a header stripe and 12 blocks

Fault Delayed(int ms) {
  Fault f;
  f.delay = milliseconds(ms);
  return f;
}

// Lands only when the test calls ReleaseHeld.
Fault Held() {
  Fault f;
  f.held = true;
  return f;
}

Fault Failing(int code, int ms = 0, bool inline_done = false) {
  Fault f = Delayed(ms);
  f.code = code;
  f.inline_done = inline_done;
  return f;
}

struct Answer {
  int result = 1;
  uint64_t chunk = 0;
  Op op;
};

class WalAppenderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loop_) {
      // A refill the script still holds keeps the appender alive through
      // its callback: answer it, and let the answer run, before letting go.
      loop_->Run([this] {
        while (scripted_ != nullptr && scripted_->ReleaseAlloc()) {
        }
      });
      // A retry's timer holds the appender too, and would run it on the next
      // test's worker 0, with that test's chunk client: let it run out here.
      loop_->Run([this] { wal_.reset(); });
      EXPECT_TRUE(loop_->WaitUntil([this] { return appender_.use_count() <= 1; })) << "a retry holds the appender";
      loop_->Run([this] { appender_.reset(); });
    }
    loop_.reset();
  }

  // Starts the worker with `chunks` preallocated ids of `chunk_size` bytes.
  void Start(int chunks = 3, uint32_t chunk_size = ScriptedMemChunk::kDefaultChunkSize,
             const std::map<std::string, std::string>& conf = {}) {
    test::PublishConf(conf);
    loop_ = std::make_unique<test::WalWorkerLoop>();
    meta_ = std::make_shared<test::FakeWALMeta>();
    loop_->Run([&] {
      scripted_ = ScriptedMemChunk::Install(chunk_size);
      fault_ = FaultChunk::Install(scripted_);
      ids_.clear();
      if (chunks > 0) {
        ASSERT_EQ(scripted_->AllocChunk(1, chunks, &ids_), 0);
      }
      appender_ = std::make_shared<AppendWAL>(meta_);
      appender_->InitChunkList(ids_);
      wal_ = std::make_shared<WAL>(0, appender_);
    });
  }

  // Logs a write of `blocks` blocks at `lba`; its answer lands in answers_.
  // `then` runs inside the completion.
  void Write(uint32_t lba, uint32_t blocks, int32_t priority = 0, std::function<void()> then = nullptr) {
    loop_->Run([=, this] { WriteOnWorker(lba, blocks, priority, then); });
  }
  void WriteOnWorker(uint32_t lba, uint32_t blocks, int32_t priority = 0, std::function<void()> then = nullptr) {
    Op op;
    op.cookie = priority;
    op.op = kIOWrite;
    op.version = 1;
    op.lba = lba;
    op.count = blocks;
    common::IOSlice data;
    data.resize(static_cast<size_t>(blocks) * kBlockSize, static_cast<char>('a' + lba % 26));
    wal_->Append(op, data, [this, then](int r, uint64_t chunk, const Op& o) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        answers_.push_back(Answer{r, chunk, o});
      }
      if (then) then();
    });
  }

  std::vector<Answer> Answers() {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }
  bool WaitAnswers(size_t n, milliseconds limit = milliseconds(10000)) {
    return loop_->WaitUntil([&] { return Answers().size() >= n; }, limit);
  }

  // The chunk as the store keeps it.
  std::shared_ptr<communal::chunk::MemChunk::Chunk> StoredChunk(uint64_t id) {
    std::shared_ptr<communal::chunk::MemChunk::Chunk> chunk;
    EXPECT_EQ(scripted_->DoQueryChunk(id, &chunk), 0) << id;
    return chunk;
  }

  // Reads a chunk back as the replay does and checks every block; returns
  // the LSNs of its records in order and the header's last_lsn.
  std::vector<int64_t> ReadBack(uint64_t id, int64_t* header_lsn) {
    auto chunk = StoredChunk(id);
    std::vector<int64_t> lsns;
    if (!chunk) return lsns;
    common::IOSlice data;
    common::IOSlice metas;
    chunk->Read(0, chunk->data_len, &data, &metas, false);
    WALTagMeta* tag = meta_->user_tag();
    uint32_t offset = 0;
    int64_t last = 0;
    for (;;) {
      blockmeta::HeaderBlockMeta header;
      metas.cutn(reinterpret_cast<char*>(header.bytes()), kBlockMetaSize);
      common::IOSlice block;
      data.cutn(&block, kBlockSize);
      EXPECT_EQ(VerifyHeader(tag, &header, id, offset, last, block), 0) << offset;
      last = header.last_lsn();
      offset += kBlockSize;
      if (header.nremains() == 0) break;
    }
    *header_lsn = last;
    IOBlockRelevant rel;
    rel.tag = tag;
    rel.chunk_id = id;
    rel.header_lsn = last;
    rel.last_lsn = last;
    while (data.size() > 0) {
      blockmeta::IOBlockMeta meta;
      metas.cutn(reinterpret_cast<char*>(meta.bytes()), kBlockMetaSize);
      common::IOSlice block;
      data.cutn(&block, kBlockSize);
      rel.offset = offset;
      EXPECT_EQ(VerifyIOBlock(rel, &meta, block), 0) << offset;
      if (meta.nremains() == 0) {
        rel.last_lsn = meta.lsn();
        rel.last_block = {};
        lsns.push_back(meta.lsn());
      } else {
        rel.last_block = {meta.lsn(), meta.nremains()};
      }
      offset += kBlockSize;
    }
    return lsns;
  }

  std::unique_ptr<test::WalWorkerLoop> loop_;
  std::shared_ptr<test::FakeWALMeta> meta_;
  std::shared_ptr<ScriptedMemChunk> scripted_;
  std::shared_ptr<FaultChunk> fault_;
  std::vector<uint64_t> ids_;
  std::shared_ptr<AppendWAL> appender_;
  std::shared_ptr<WAL> wal_;
  std::mutex mu_;
  std::vector<Answer> answers_;
};

// Every answer once, in rising LSN order, with the expected results.
void ExpectAnsweredInOrder(const std::vector<Answer>& answers, const std::vector<int>& results) {
  ASSERT_EQ(answers.size(), results.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].op.lsn, static_cast<int64_t>(i + 1));
    EXPECT_EQ(answers[i].result, results[i]) << "lsn " << answers[i].op.lsn;
  }
}

TEST_F(WalAppenderTest, BatchesBehindTheAppendInFlightAndLaysOutTheChunk) {
  Start();
  // The first append stays in flight while three more IOs arrive.
  fault_->ScriptAppends({Held()});
  Write(10, 1, 3);
  EXPECT_EQ(fault_->append_count(), 1u);  // appended at once
  Write(11, 2, 7);
  Write(13, 1, -2);
  Write(14, 4, 0);
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitAnswers(4));
  auto answers = Answers();
  ExpectAnsweredInOrder(answers, {0, 0, 0, 0});
  const uint64_t chunk = ids_[0];
  const uint32_t want_lba[] = {4, 5, 7, 8};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].chunk, chunk);
    EXPECT_EQ(answers[i].op.chunk_lba, want_lba[i]);
    EXPECT_EQ(answers[i].op.length, answers[i].op.count * kBlockSize);
  }

  auto appends = fault_->appends();
  ASSERT_EQ(appends.size(), 2u);
  // Header stripe and the first IO; then the three that waited, no header.
  EXPECT_EQ(appends[0].data.size(), kStripe + kBlockSize);
  EXPECT_EQ(appends[0].meta.size(), 5u * kBlockMetaSize);
  EXPECT_EQ(common::crc32v(appends[0].data, 0, kStripe), 0u);  // zero stripe
  EXPECT_EQ(appends[0].priority, 3u);
  EXPECT_EQ(appends[1].data.size(), 7u * kBlockSize);
  EXPECT_EQ(appends[1].priority, 7u);  // the batch's largest

  int64_t header_lsn = -1;
  EXPECT_EQ(ReadBack(chunk, &header_lsn), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(header_lsn, 0);
  loop_->Run([&] { EXPECT_EQ(appender_->appended_lsn(), 4); });
}

TEST_F(WalAppenderTest, AnAppendInFlightKeepsTheLogUntilItLands) {
  Start();
  fault_->ScriptAppends({Held()});
  std::weak_ptr<AppendWAL> log;
  loop_->Run([&] {
    WriteOnWorker(0, 1);  // in flight
    WriteOnWorker(1, 1);  // waits for it
    log = appender_;
    // The region lets go of its log meanwhile.
    appender_.reset();
    wal_.reset();
    EXPECT_FALSE(log.expired());
  });
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitAnswers(2));
  ExpectAnsweredInOrder(Answers(), {0, 0});
  // Nothing in flight any more: nothing holds the log.
  EXPECT_TRUE(loop_->WaitUntil([&] { return log.expired(); }));
  int64_t header_lsn = -1;
  loop_->Run([&] { EXPECT_EQ(ReadBack(ids_[0], &header_lsn), (std::vector<int64_t>{1, 2})); });
}

TEST_F(WalAppenderTest, HeaderGoesAloneWhenItAndTheBatchPassOneMiB) {
  Start();
  auto counters = std::make_shared<Counters>();
  loop_->Run([&] { appender_->set_counters(counters); });
  // The header append stays in flight long enough to look at it.
  fault_->ScriptAppends({Held()});
  Write(0, 256, 5);  // exactly 1 MiB
  loop_->Run([&] {
    ASSERT_EQ(fault_->append_count(), 1u);
    EXPECT_TRUE(Answers().empty());
  });
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitAnswers(1));
  auto appends = fault_->appends();
  ASSERT_EQ(appends.size(), 2u);
  EXPECT_EQ(appends[0].data.size(), kStripe);
  EXPECT_EQ(appends[0].meta.size(), 4u * kBlockMetaSize);
  EXPECT_EQ(appends[0].priority, 1u);
  EXPECT_EQ(appends[1].data.size(), 1048576u);
  EXPECT_EQ(appends[1].priority, 5u);
  EXPECT_EQ(Answers()[0].result, 0);
  EXPECT_EQ(Answers()[0].op.chunk_lba, 4u);

  // Only the append that carried records counts.
  const int64_t now = perf::NowSecond();
  int appends_counted = 0;
  long bytes = 0;
  for (size_t i = 0; i < counters->appends.Size(); ++i) {
    if (counters->appends.SecondAt(i) >= now - 5) {
      appends_counted += counters->appends.ValueAt(i);
      bytes += counters->append_bytes.ValueAt(i);
    }
  }
  EXPECT_EQ(appends_counted, 1);
  EXPECT_EQ(bytes, 1048576);
  EXPECT_EQ(counters->largest_append.WindowMax(now), 1048576);
  int64_t header_lsn = -1;
  EXPECT_EQ(ReadBack(ids_[0], &header_lsn), (std::vector<int64_t>{1}));
}

// A write longer than an empty chunk holds behind its header fits no chunk
// of the log: it is refused at once with nothing appended, and the log goes
// on in the chunk it was in (once it went from chunk to chunk, laying a
// header alone into each, for as long as chunks came).
TEST_F(WalAppenderTest, AWriteNoChunkHoldsIsRefusedWithNothingAppended) {
  struct Case {
    const char* name;
    uint32_t blocks;
  } cases[] = {
      {"with its header past one MiB", 300},
      {"with its header within one MiB", kSmallChunk / kBlockSize - kStripe / kBlockSize + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    Start(3, kSmallChunk);
    // Refills wait for the test: a log that wanders off through its chunks
    // stops there.
    const ScriptedMemChunk::AllocAnswer held{0, 1, true};
    scripted_->ScriptAlloc({held, held, held, held});
    Write(0, c.blocks);
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_EQ(Answers()[0].result, -error::kErrorSSLengthOutOfRange);
    loop_->Run([&] { EXPECT_EQ(fault_->append_count(), 0u); });
    Write(400, 1);
    ASSERT_TRUE(WaitAnswers(2));
    EXPECT_EQ(Answers()[1].result, 0);
    EXPECT_EQ(Answers()[1].chunk, ids_[0]);
    TearDown();
  }
}

// The chunk client carries at most so much in one append (each shard's
// message must fit one buffer of its route): a longer write is refused at
// once with nothing sent and no chunk left, and one at the bound goes
// behind a header appended alone (once each failed, went on in the next
// chunk and failed again until the log's time-out).
TEST_F(WalAppenderTest, AWriteTheClientCannotCarryIsRefusedInItsChunk) {
  constexpr uint32_t kBound = 8 * kBlockSize;
  struct Case {
    const char* name;
    uint32_t blocks;
    int want;
    size_t appends;  // appends the write made
  } cases[] = {
      {"past the bound", 9, -error::kErrorSSLengthOutOfRange, 0},
      {"at the bound", 8, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    Start(3, kSmallChunk);
    loop_->Run([&] { fault_->SetMaxAppend(kBound); });
    const ScriptedMemChunk::AllocAnswer held{0, 1, true};
    scripted_->ScriptAlloc({held, held, held, held});
    Write(0, c.blocks);
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_EQ(Answers()[0].result, c.want);
    loop_->Run([&] {
      EXPECT_EQ(fault_->append_count(), c.appends);
      for (const auto& a : fault_->appends()) EXPECT_LE(a.data.size(), kBound);
    });
    Write(400, 1);
    ASSERT_TRUE(WaitAnswers(2));
    EXPECT_EQ(Answers()[1].result, 0);
    EXPECT_EQ(Answers()[1].chunk, ids_[0]);
    EXPECT_EQ(scripted_->seal_calls(), 0);
    TearDown();
  }
}

TEST_F(WalAppenderTest, RotatesFullChunksAndSealsAtTheWrittenLength) {
  Start(5, kSmallChunk);
  // 12 blocks fill the first chunk behind its header.
  Write(0, 12);
  ASSERT_TRUE(WaitAnswers(1));
  // The next one starts the second chunk; the full one is sealed whole.
  Write(20, 1);
  ASSERT_TRUE(WaitAnswers(2));
  // 12 blocks no longer fit behind the 1 written: the second chunk is sealed
  // at its written length and the batch goes to the third.
  Write(30, 12);
  ASSERT_TRUE(WaitAnswers(3));
  auto answers = Answers();
  ExpectAnsweredInOrder(answers, {0, 0, 0});
  EXPECT_EQ(answers[0].chunk, ids_[0]);
  EXPECT_EQ(answers[1].chunk, ids_[1]);
  EXPECT_EQ(answers[2].chunk, ids_[2]);
  loop_->Run([&] {
    auto first = StoredChunk(ids_[0]);
    auto second = StoredChunk(ids_[1]);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->sealed);
    EXPECT_EQ(first->data_len, kSmallChunk);
    EXPECT_TRUE(second->sealed);
    EXPECT_EQ(second->data_len, kStripe + kBlockSize);
    EXPECT_EQ(StoredChunk(ids_[2])->data_len, kSmallChunk);
  });
  // Each new header names what was appended before the chunk was started.
  int64_t header_lsn = -1;
  EXPECT_EQ(ReadBack(ids_[1], &header_lsn), (std::vector<int64_t>{2}));
  EXPECT_EQ(header_lsn, 1);
  EXPECT_EQ(ReadBack(ids_[2], &header_lsn), (std::vector<int64_t>{3}));
  EXPECT_EQ(header_lsn, 2);
}

TEST_F(WalAppenderTest, TakingAChunkRefillsOnlyAtTheThreshold) {
  // One chunk per refill: the threshold is 1 to 3.
  Start(5, kSmallChunk, {{"qn_alloc_chunk_list_num", "1"}});
  Write(0, 11);  // takes the first: 4 left, above any threshold
  ASSERT_TRUE(WaitAnswers(1));
  loop_->Run([&] { EXPECT_EQ(scripted_->alloc_calls(), 0); });
  for (uint32_t i = 1; i <= 2; ++i) {
    // Each fills a chunk of its own; a full one is left at once.
    Write(i * 16, 12);
    ASSERT_TRUE(WaitAnswers(i + 1));
  }
  // One id was left after the last take: a refill started and landed.
  ASSERT_TRUE(loop_->WaitUntil([&] { return appender_->chunk_list().size() >= 2; }));
  EXPECT_GE(scripted_->alloc_calls(), 1);
  ExpectAnsweredInOrder(Answers(), {0, 0, 0});
}

TEST_F(WalAppenderTest, EmptyReserveWaitsForTheAllocation) {
  struct Case {
    const char* name;
    ScriptedMemChunk::AllocAnswer answer;
    int want;
  } cases[] = {
      {"allocated", {0, 3, true}, 0},
      // Given up at once under a time-out of 0: AStoreAwayShorterThanThe-
      // TimeOutIsWaitedOut has refills that are waited for.
      {"failed", {-error::kErrorChunkDiskFull, 0, true}, -error::kErrorChunkDiskFull},
      // A pool id out of range is the server's data pool, not the request.
      {"bad pool id", {-error::kErrorChunkClientWrongParameters, 0, true}, -error::kErrorISInvalidDataPool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    Start(0, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "0"}});
    // A failed refill is retried once by the allocation.
    scripted_->ScriptAlloc({c.answer, c.answer});
    const uint64_t refused_before = StoreFullAppends();
    Write(0, 1);
    Write(1, 2);
    Write(3, 1);
    ASSERT_TRUE(loop_->WaitUntil([&] { return scripted_->alloc_calls() == 1; }));
    loop_->Run([&] {
      EXPECT_TRUE(appender_->waiting_for_chunk());
      EXPECT_EQ(fault_->append_count(), 0u);
      EXPECT_TRUE(Answers().empty());
      EXPECT_TRUE(scripted_->ReleaseAlloc());
    });
    if (c.want != 0) {
      ASSERT_TRUE(loop_->WaitUntil([&] { return scripted_->alloc_calls() == 2; }));
      loop_->Run([&] { EXPECT_TRUE(scripted_->ReleaseAlloc()); });
    }
    ASSERT_TRUE(WaitAnswers(3));
    ExpectAnsweredInOrder(Answers(), {c.want, c.want, c.want});
    // The refill refused for space is what the free-space check counts.
    EXPECT_EQ(StoreFullAppends() - refused_before, c.want == -error::kErrorChunkDiskFull ? 1u : 0u);
    loop_->Run([&] { EXPECT_FALSE(appender_->waiting_for_chunk()); });
    TearDown();
  }
}

// The free-space check tells a store refusing for space by this count: the
// refusal that ends the time-out counts as well, or a log failing every
// write for space leaves two back-offs between counted refusals.
TEST_F(WalAppenderTest, EveryAppendRefusedForSpaceCountsAlsoTheOneThatEndsTheTimeOut) {
  const int full = -error::kErrorChunkDiskFull;
  Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "100"}});
  // The second try comes after the full store's back-off, past the time-out.
  fault_->ScriptAppends({Failing(full), Failing(full)});
  const uint64_t before = StoreFullAppends();
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  ExpectAnsweredInOrder(Answers(), {full});
  EXPECT_EQ(fault_->append_count(), 2u);
  EXPECT_EQ(StoreFullAppends() - before, 2u);
}

TEST_F(WalAppenderTest, FailedAppendsBackOffByTheirError) {
  struct Case {
    const char* name;
    std::vector<int> errors;
    std::vector<int> delays;
    size_t chunk;  // the index of the chunk the write lands in
  } cases[] = {
      {"need seal doubles up to 399",
       std::vector<int>(7, -error::kErrorChunkClientNeedSeal),
       {9, 18, 36, 72, 144, 288, 399},
       7},
      // A full store's refusal keeps the chunk: only the seal moves on.
      {"disk full, then need seal", {-error::kErrorChunkDiskFull, -error::kErrorChunkClientNeedSeal}, {1001, 399}, 1},
      // Doubled too: a store that refuses at once is not asked 1,000 times
      // a second, each time with a fresh chunk.
      {"other errors double from 1 ms",
       {-error::kErrorChunkClientAppending, -error::kErrorChunkClientConnectFail, -error::kErrorChunkClientAppending},
       {1, 2, 4},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    Start(10);
    std::vector<Fault> faults;
    for (int e : c.errors) faults.push_back(Failing(e));
    fault_->ScriptAppends(faults);
    test::LogCapture capture;
    Write(0, 1);
    ASSERT_TRUE(WaitAnswers(1));
    const std::string log = capture.Take();
    size_t pos = 0;
    for (int d : c.delays) {
      const std::string want = "try next " + std::to_string(d) + " ms";
      pos = log.find(want, pos);
      ASSERT_NE(pos, std::string::npos) << want << "\n" << log;
    }
    EXPECT_EQ(test::CountOf(log, "try next"), static_cast<int>(c.delays.size()));
    ExpectAnsweredInOrder(Answers(), {0});
    // One chunk per attempt that must leave it; the landing success resets
    // the delay.
    EXPECT_EQ(Answers()[0].chunk, ids_[c.chunk]);
    loop_->Run([&] { EXPECT_EQ(appender_->retry_backoff_ms(), 0); });
    TearDown();
  }
}

// A new chunk's header finds no buffer memory (the doors' buffers all
// taken): the batch waits, tried again as a failed append is, and lands
// once memory is there again; nothing fails and the process goes on.
TEST_F(WalAppenderTest, AHeaderWithoutMemoryWaitsForIt) {
  Start(5, kSmallChunk);
  // The first chunk fills while the next write waits behind it.
  fault_->ScriptAppends({Held()});
  Write(0, 12);
  Write(20, 1);
  std::unique_ptr<common::test::NoBlockMemory> none;
  loop_->Run([&] { none = std::make_unique<common::test::NoBlockMemory>(); });
  test::LogCapture capture;
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitAnswers(1));
  ASSERT_TRUE(loop_->WaitUntil([&] { return test::CountOf(capture.Take(), "try next") >= 2; }, milliseconds(10000)))
      << capture.Take();
  EXPECT_EQ(Answers().size(), 1u) << "the second write waits";
  loop_->Run([&] { none.reset(); });
  ASSERT_TRUE(WaitAnswers(2));
  ExpectAnsweredInOrder(Answers(), {0, 0});
  EXPECT_EQ(Answers()[1].chunk, ids_[1]);
  const std::string log = capture.Take();
  EXPECT_NE(log.find("new object mem error"), std::string::npos) << log;
  EXPECT_NE(log.find("try next 9 ms"), std::string::npos) << "backing off as for a chunk to seal\n" << log;
}

// Without memory for a new chunk's header for the whole time-out, the write
// fails as a request without transport buffers does: "new object mem error"
// is the chunk client's, and names nothing a client can act on.
TEST_F(WalAppenderTest, AHeaderWithoutMemoryForTheTimeOutFailsItsWriteAsNoMemory) {
  Start(5, kSmallChunk, {{"qn_wal_io_timeout_ms", "100"}});
  fault_->ScriptAppends({Held()});
  Write(0, 12);
  Write(20, 1);
  std::unique_ptr<common::test::NoBlockMemory> none;
  loop_->Run([&] { none = std::make_unique<common::test::NoBlockMemory>(); });
  fault_->ReleaseHeld();
  const bool answered = WaitAnswers(2);
  loop_->Run([&] { none.reset(); });
  ASSERT_TRUE(answered);
  ExpectAnsweredInOrder(Answers(), {0, -error::kErrorNoMemory});
}

TEST_F(WalAppenderTest, NoChunkToAppendRetriesInsideTheCompletion) {
  Start(4);
  fault_->ScriptAppends({Failing(-error::kErrorChunkClientNoChunkToAppend, 0, true)});
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  auto appends = fault_->appends();
  ASSERT_EQ(appends.size(), 2u);
  // The retry was asked while the failed append's completion still ran.
  EXPECT_EQ(appends[1].depth, 1);
  EXPECT_EQ(Answers()[0].result, 0);
}

TEST_F(WalAppenderTest, RetryWritesTheSameBatchBehindANewHeader) {
  Start(4);
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  // The batch in flight fails; two IOs wait behind it.
  fault_->ScriptAppends({Failing(-error::kErrorChunkClientAppending, 30)});
  loop_->Run([&] {
    WriteOnWorker(1, 2);
    WriteOnWorker(3, 1);
    WriteOnWorker(4, 1);
  });
  ASSERT_TRUE(WaitAnswers(4));
  auto answers = Answers();
  ExpectAnsweredInOrder(answers, {0, 0, 0, 0});
  EXPECT_EQ(answers[1].chunk, ids_[1]);
  EXPECT_EQ(answers[1].op.chunk_lba, 4u);  // behind the new header
  auto appends = fault_->appends();
  ASSERT_GE(appends.size(), 3u);
  // The failed attempt and the retry carry the same records.
  EXPECT_EQ(appends[1].chunk_id, ids_[0]);
  EXPECT_EQ(appends[2].chunk_id, ids_[1]);
  EXPECT_EQ(appends[2].data.size(), kStripe + appends[1].data.size());
  loop_->Run([&] {
    auto old = StoredChunk(ids_[0]);
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->sealed);
    EXPECT_EQ(old->data_len, kStripe + kBlockSize);  // its length before the failure
  });
  int64_t header_lsn = -1;
  const auto lsns = ReadBack(ids_[1], &header_lsn);
  EXPECT_EQ(header_lsn, 1);
  ASSERT_FALSE(lsns.empty());
  EXPECT_EQ(lsns.front(), 2);
  EXPECT_EQ(lsns.back(), 4);
}

TEST_F(WalAppenderTest, AppendsNoRetryCanMendAreAnsweredOnce) {
  struct Case {
    const char* name;
    int code;      // injected; 0: a record larger than a chunk
    bool waiting;  // the waiting IOs fail too
    const char* line;
  } cases[] = {
      {"pool not opened", -error::kErrorChunkClientPoolNotOpened, true, "append cannot succeed"},
      {"refused by the store", -error::kErrorChunkClientWrongParameters, false, "append cannot succeed"},
      // Refused before it reaches the store.
      {"larger than a chunk", 0, false, "fits no chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    Start(4, kSmallChunk);
    const int want = c.code != 0 ? c.code : -error::kErrorSSLengthOutOfRange;
    if (c.code != 0) fault_->ScriptAppends({Failing(c.code, 30)});
    test::LogCapture capture;
    loop_->Run([&] {
      WriteOnWorker(0, c.code != 0 ? 1 : 13);  // 13 blocks need more than a chunk
      WriteOnWorker(20, 1);
      WriteOnWorker(21, 1);
    });
    ASSERT_TRUE(WaitAnswers(3));
    ExpectAnsweredInOrder(Answers(), {want, c.waiting ? want : 0, c.waiting ? want : 0});
    const std::string log = capture.Take();
    EXPECT_EQ(test::CountOf(log, "try next"), 0) << log;
    EXPECT_EQ(test::CountOf(log, c.line), 1) << log;
    loop_->Run([&] {
      EXPECT_EQ(appender_->retry_backoff_ms(), 0);
      // A failed append leaves its chunk; a refused record never used it.
      EXPECT_EQ(StoredChunk(ids_[0]) == nullptr || StoredChunk(ids_[0])->sealed, c.code != 0);
    });
    // Nothing loops: a while later no more appends were made.
    const size_t appends = fault_->append_count();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(fault_->append_count(), appends);
    TearDown();
  }
}

// A full memory store stored nothing of the batch: its IOs fail with that
// answer at once (no retry) and the next batch lands as soon as memory is
// there again, in a new chunk: the one holding records before the failed
// LSNs is sealed at its length.
TEST_F(WalAppenderTest, FullMemoryStoreFailsTheBatchAtOnce) {
  Start(4);
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  struct Budget {
    ~Budget() { communal::chunk::MemChunk::SetMemoryBudget(before); }
    uint64_t before = communal::chunk::MemChunk::SetMemoryBudget(communal::chunk::MemChunk::HeldBytes());
  } full;
  test::LogCapture capture;
  loop_->Run([&] {
    WriteOnWorker(1, 1);
    WriteOnWorker(2, 2);
  });
  ASSERT_TRUE(WaitAnswers(3));
  const std::string log = capture.Take();
  EXPECT_EQ(test::CountOf(log, "memory store full; failing the batch"), 1) << log;
  EXPECT_EQ(test::CountOf(log, "try next"), 0) << log;
  EXPECT_EQ(test::CountOf(log, "append cannot succeed"), 0) << log;
  loop_->Run([&] {
    auto chunk = StoredChunk(ids_[0]);
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk->sealed);
    EXPECT_EQ(chunk->data_len, kStripe + kBlockSize);
  });
  communal::chunk::MemChunk::SetMemoryBudget(0);
  Write(3, 1);
  ASSERT_TRUE(WaitAnswers(4));
  const int full_code = -error::kErrorNoMemory;
  ExpectAnsweredInOrder(Answers(), {0, full_code, full_code, 0});
  EXPECT_EQ(Answers()[3].chunk, ids_[1]);
  EXPECT_EQ(Answers()[3].op.chunk_lba, kStripe / kBlockSize);
}

// A full store refuses appends until GC or a delete frees room: the log
// retries in the chunk it has, after the full store's back-off, instead of
// sealing it and taking the next one on every refusal (the region's chunk
// list grew by a chunk a second). A chunk the client will not take again
// (-12312: a replica stored the bytes after all) is left for one new chunk.
TEST_F(WalAppenderTest, AFullStoreIsRetriedInTheSameChunk) {
  const int full = -error::kErrorChunkDiskFull;
  const int last_failed = -error::kErrorChunkClientLastAppendChunk;
  struct Case {
    const char* name;
    std::vector<int> errors;
    size_t chunk;  // the index of the chunk the write lands in
  } cases[] = {
      {"full, full, full", {full, full, full}, 0},
      {"full, then the chunk refused", {full, last_failed, full}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    // Longer than the back-offs: no write times out meanwhile.
    Start(10, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "30000"}});
    std::vector<Fault> faults;
    for (int e : c.errors) faults.push_back(Failing(e));
    fault_->ScriptAppends(faults);
    Write(0, 1);
    ASSERT_TRUE(WaitAnswers(1, milliseconds(20000)));
    ExpectAnsweredInOrder(Answers(), {0});
    EXPECT_EQ(Answers()[0].chunk, ids_[c.chunk]);
    const std::vector<FaultChunk::AppendCall> calls = fault_->appends();
    ASSERT_EQ(calls.size(), c.errors.size() + 1);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].chunk_id, ids_[i <= 1 ? 0 : c.chunk]) << "append " << i;
    }
    loop_->Run([&] {
      EXPECT_EQ(StoredChunk(ids_[0])->sealed, c.chunk != 0);
      // The write is the first record of its chunk, behind its header.
      EXPECT_EQ(StoredChunk(ids_[c.chunk])->data_len, kStripe + kBlockSize);
    });
    TearDown();
  }
}

// A chunk that must be sealed, or an append cut short, is no reason to fail
// a write: the batch goes on in the next chunk, also when the failure came
// after the log's time-out (a slow append, a starved server) and whether or
// not the log times its IOs.
TEST_F(WalAppenderTest, OneFailedAppendGoesOnInTheNextChunkWhateverItsAge) {
  for (int code : {-error::kErrorChunkClientNeedSeal, -error::kErrorChunkClientConnectFail}) {
    for (bool timed : {true, false}) {
      SCOPED_TRACE(std::to_string(code) + (timed ? " logger on" : " logger off"));
      answers_.clear();
      Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "50"}});
      auto counters = std::make_shared<Counters>();
      counters->perf_logger.set_enabled(timed);
      loop_->Run([&] { appender_->set_counters(counters); });
      fault_->ScriptAppends({Failing(code, 80)});
      loop_->Run([&] {
        WriteOnWorker(0, 1);  // in flight
        WriteOnWorker(1, 1);  // waiting
      });
      ASSERT_TRUE(WaitAnswers(2));
      ExpectAnsweredInOrder(Answers(), {0, 0});
      EXPECT_EQ(Answers()[0].chunk, ids_[1]);
      loop_->Run([&] { EXPECT_TRUE(StoredChunk(ids_[0])->sealed); });
      TearDown();
    }
  }
}

// A store that refuses every append for the whole time-out: the writes fail,
// once the failures lasted that long, timed or not, with the store's answer
// as a client reads it: a chunk that must be sealed (every failed shard
// write but a full disk's) is the log's own business, and to the client the
// store could not be reached. The first write after the store healed lands.
TEST_F(WalAppenderTest, AppendsFailingForTheTimeOutFailTheirWrites) {
  constexpr int kTimeoutMs = 100;
  const int unreachable = -error::kErrorChunkClientConnectFail;
  struct Case {
    int code;    // every append's answer
    int answer;  // the writes'
  } cases[] = {
      {unreachable, unreachable},
      {-error::kErrorChunkClientNeedSeal, unreachable},
      // The client's word for a chunk it holds no append state of: the log
      // takes the next one; to a client the store could not take it.
      {-error::kErrorChunkClientNoChunkToAppend, unreachable},
      // A chunk refused after an append a full disk cut short: the full
      // disk is the cause.
      {-error::kErrorChunkClientLastAppendChunk, -error::kErrorChunkDiskFull},
  };
  for (const Case& c : cases) {
    for (bool timed : {true, false}) {
      SCOPED_TRACE(std::to_string(c.code) + (timed ? " logger on" : " logger off"));
      answers_.clear();
      Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", std::to_string(kTimeoutMs)}});
      auto counters = std::make_shared<Counters>();
      counters->perf_logger.set_enabled(timed);
      loop_->Run([&] { appender_->set_counters(counters); });
      fault_->FailAllAppends(c.code);
      const auto begin = std::chrono::steady_clock::now();
      loop_->Run([&] {
        WriteOnWorker(0, 1);  // in flight
        WriteOnWorker(1, 1);  // waiting
      });
      ASSERT_TRUE(WaitAnswers(2));
      EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(kTimeoutMs));
      ExpectAnsweredInOrder(Answers(), {c.answer, c.answer});
      EXPECT_GE(fault_->append_count(), 3u);  // tried again meanwhile
      fault_->FailAllAppends(0);
      Write(2, 1);
      ASSERT_TRUE(WaitAnswers(3));
      EXPECT_EQ(Answers()[2].result, 0);
      TearDown();
    }
  }
}

// A store refusing every append for space: once the batch in flight is
// given up at the time-out, the writes queued behind it, which never reached
// the store, are refused at once with the same answer. Each waited a
// time-out of its own batch before, so a door's worth of writes queued in
// one log was answered over minutes, past the clients' own time-outs.
TEST_F(WalAppenderTest, AFullStoreRefusesTheWritesQueuedBehindAGivenUpAppendAtOnce) {
  const int full = -error::kErrorChunkDiskFull;
  constexpr uint32_t kWrites = 6;
  for (bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "logger on" : "logger off");
    answers_.clear();
    // One write a batch: each queued write would go in a batch of its own.
    Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "100"}, {"qn_wal_buffer_batch", "4096"}});
    auto counters = std::make_shared<Counters>();
    counters->perf_logger.set_enabled(timed);
    loop_->Run([&] { appender_->set_counters(counters); });
    fault_->FailAllAppends(full);
    loop_->Run([&] {
      for (uint32_t lba = 0; lba < kWrites; ++lba) WriteOnWorker(lba, 1);
    });
    ASSERT_TRUE(WaitAnswers(kWrites, milliseconds(30000)));
    ExpectAnsweredInOrder(Answers(), std::vector<int>(kWrites, full));
    // Only the first write was sent: first, and once more after the full
    // store's back-off, past the time-out.
    const std::vector<FaultChunk::AppendCall> calls = fault_->appends();
    EXPECT_EQ(calls.size(), 2u);
    for (const FaultChunk::AppendCall& call : calls) {
      common::IOSlice metas = call.meta;
      ASSERT_GE(metas.size(), kBlockMetaSize);
      metas.pop_front(metas.size() - kBlockMetaSize);
      blockmeta::IOBlockMeta last;
      metas.cutn(reinterpret_cast<char*>(last.bytes()), kBlockMetaSize);
      EXPECT_EQ(last.lsn(), 1);
    }
    // The store has room again: the next write lands.
    fault_->FailAllAppends(0);
    Write(kWrites, 1);
    ASSERT_TRUE(WaitAnswers(kWrites + 1));
    EXPECT_EQ(Answers()[kWrites].result, 0);
    TearDown();
  }
}

// The store goes on refusing for space after the writes it refused for a
// whole time-out: writes logged next (the door lets in those it held
// meanwhile) are refused at their first refusal, not after another
// time-out each, until one lands; a refusal long after the last waits the
// time-out again, as GC may have freed space meanwhile.
TEST_F(WalAppenderTest, AStoreStillFullRefusesTheNextWritesAtTheirFirstRefusal) {
  const int full = -error::kErrorChunkDiskFull;
  // Past one full store's back-off (1001 ms): the first write is refused
  // twice before it is given up.
  Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "1000"}});
  const int listed = FailingAppendsNow().regions;
  fault_->FailAllAppends(full);
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  EXPECT_EQ(fault_->append_count(), 2u);
  // Logged during the back-off after the time-out: it goes with the retry.
  loop_->Run([&] {
    WriteOnWorker(1, 1);
    WriteOnWorker(2, 1);
  });
  ASSERT_TRUE(WaitAnswers(3));
  ExpectAnsweredInOrder(Answers(), {full, full, full});
  EXPECT_EQ(fault_->append_count(), 3u);
  EXPECT_EQ(FailingAppendsNow().regions, listed + 1) << "health still sees the store failing";
  // Room again: the next write lands, and a refusal after it waits again.
  fault_->FailAllAppends(0);
  Write(3, 1);
  ASSERT_TRUE(WaitAnswers(4));
  EXPECT_EQ(Answers()[3].result, 0);
  fault_->ScriptAppends({Failing(full), Fault{}});
  Write(4, 1);
  ASSERT_TRUE(WaitAnswers(5));
  EXPECT_EQ(Answers()[4].result, 0);
}

// Appends fail and the chunk list ran dry: the refill's record of the new
// chunks is pending in a slot database on the failing store, for longer
// than the time-out. The writes still fail at their time-out, with the
// append's answer, also those logged after a time-out; once the record ends
// (here failing twice) and the store is back, the log goes on by itself.
TEST_F(WalAppenderTest, AppendsFailingWhileTheChunkRecordHangsFailAtTheTimeOut) {
  constexpr int kTimeoutMs = 100;
  const int unreachable = -error::kErrorChunkClientConnectFail;
  Start(1, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", std::to_string(kTimeoutMs)}});
  meta_->SetCommitAnswerOn(test::FakeWALMeta::AnswerOn::kHeld);
  meta_->FailCommits(2, -EIO);
  fault_->FailAllAppends(unreachable);
  const auto begin = std::chrono::steady_clock::now();
  loop_->Run([&] {
    WriteOnWorker(0, 1);  // in flight
    WriteOnWorker(1, 1);  // waiting
  });
  ASSERT_TRUE(WaitAnswers(2, milliseconds(20 * kTimeoutMs)));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(kTimeoutMs));
  ExpectAnsweredInOrder(Answers(), {unreachable, unreachable});
  loop_->Run([&] { EXPECT_TRUE(appender_->waiting_for_chunk()); });
  // Logged after the time-out, behind the same pending record.
  Write(2, 1);
  ASSERT_TRUE(WaitAnswers(3, milliseconds(20 * kTimeoutMs)));
  ExpectAnsweredInOrder(Answers(), {unreachable, unreachable, unreachable});
  fault_->FailAllAppends(0);
  meta_->SetCommitAnswerOn(test::FakeWALMeta::AnswerOn::kInline);
  loop_->Run([&] { EXPECT_TRUE(meta_->ReleaseCommit()); });
  ASSERT_TRUE(loop_->WaitUntil([&] { return !appender_->waiting_for_chunk(); }));
  Write(3, 1);
  ASSERT_TRUE(WaitAnswers(4));
  ExpectAnsweredInOrder(Answers(), {unreachable, unreachable, unreachable, 0});
}

// The replay takes a chunk's records only with each LSN the one before it or
// the next: writes failed for the time-out must not leave a hole in their
// chunk, or the region no longer opens after a restart (-13128). A full
// store keeps the chunk writable for its retries, so this is about it most;
// so does a full memory store, whose batch fails at once.
TEST_F(WalAppenderTest, WritesFailedForTheTimeOutLeaveNoHoleInTheirChunk) {
  constexpr int kTimeoutMs = 100;
  for (int code : {-error::kErrorChunkDiskFull, -error::kErrorChunkClientConnectFail, -error::kErrorNoMemory}) {
    SCOPED_TRACE(code);
    answers_.clear();
    Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", std::to_string(kTimeoutMs)}});
    Write(0, 1);
    ASSERT_TRUE(WaitAnswers(1));
    fault_->FailAllAppends(code);
    loop_->Run([&] {
      WriteOnWorker(1, 1);
      WriteOnWorker(2, 1);
    });
    ASSERT_TRUE(WaitAnswers(3));
    fault_->FailAllAppends(0);
    Write(3, 1);
    ASSERT_TRUE(WaitAnswers(4));
    ExpectAnsweredInOrder(Answers(), {0, code, code, 0});
    // The last write may land in a chunk allocated meanwhile.
    std::vector<uint64_t> chunks = ids_;
    if (std::find(ids_.begin(), ids_.end(), Answers()[3].chunk) == ids_.end()) chunks.push_back(Answers()[3].chunk);
    std::vector<int64_t> landed;
    loop_->Run([&] {
      SCOPED_TRACE(code);
      for (uint64_t id : chunks) {
        int64_t header_lsn = 0;
        std::shared_ptr<communal::chunk::MemChunk::Chunk> chunk;
        if (scripted_->DoQueryChunk(id, &chunk) != 0 || chunk->data_len == 0) continue;
        for (int64_t lsn : ReadBack(id, &header_lsn)) landed.push_back(lsn);
      }
    });
    EXPECT_EQ(landed, (std::vector<int64_t>{1, 4}));
    TearDown();
  }
}

// A 1 MiB write sends each new chunk's header alone; a store with room for
// the header but not for the write (a full disk) takes the one and refuses
// the other. The header lands no record: the write still fails once it
// waited the time-out, however many headers landed meanwhile.
TEST_F(WalAppenderTest, HeadersLandingDoNotRestartTheTimeOutOfAWriteThatFails) {
  constexpr int kTimeoutMs = 100;
  struct Case {
    int code;
    int rounds;    // header landed, write refused
    int refusals;  // of the write in the header's chunk, each round
  };
  // A full store's refusal keeps the chunk: its header lands once.
  for (const Case& c : {Case{-error::kErrorChunkDiskFull, 1, 3}, Case{-error::kErrorChunkClientConnectFail, 12, 1}}) {
    SCOPED_TRACE(c.code);
    answers_.clear();
    Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", std::to_string(kTimeoutMs)}});
    std::vector<Fault> script;
    for (int i = 0; i < c.rounds; ++i) {
      script.push_back(Fault{});
      for (int k = 0; k < c.refusals; ++k) script.push_back(Failing(c.code));
    }
    fault_->ScriptAppends(script);
    Write(0, 256);  // exactly 1 MiB
    ASSERT_TRUE(WaitAnswers(1));
    ExpectAnsweredInOrder(Answers(), {c.code});
    EXPECT_LT(fault_->append_count(), static_cast<size_t>(c.rounds * (1 + c.refusals)));
    TearDown();
  }
}

// A store away for less than the time-out: appends fail over and over, the
// chunk list runs dry and the refills fail too, yet every write lands once
// the store answers again, in LSN order.
TEST_F(WalAppenderTest, AStoreAwayShorterThanTheTimeOutIsWaitedOut) {
  Start(3);
  fault_->ScriptAppends(std::vector<Fault>(8, Failing(-error::kErrorChunkClientConnectFail)));
  // The refills of the outage fail, each with the allocation's own retry.
  scripted_->ScriptAlloc(
      std::vector<ScriptedMemChunk::AllocAnswer>(4, {-error::kErrorChunkClientConnectFail, 0, false}));
  loop_->Run([&] {
    WriteOnWorker(0, 1);
    WriteOnWorker(1, 2);
    WriteOnWorker(3, 1);
  });
  ASSERT_TRUE(WaitAnswers(3));
  ExpectAnsweredInOrder(Answers(), {0, 0, 0});
  EXPECT_GE(scripted_->alloc_calls(), 5);
  EXPECT_GE(fault_->append_count(), 9u);
  loop_->Run([&] {
    for (size_t i = 0; i < ids_.size(); ++i) EXPECT_TRUE(StoredChunk(ids_[i])->sealed) << i;
    EXPECT_EQ(appender_->retry_backoff_ms(), 0);
  });
}

// Every region whose writes wait for a store that is away repeats its
// retries: their lines are shared by all regions and come a few times a
// second at most, or a store outage floods the log in proportion to the
// regions.
TEST_F(WalAppenderTest, RetriesWhileTheStoreIsAwayLogAFewLinesNotOneEach) {
  Start(1, kSmallChunk);
  common::ResetLogLimiters();
  test::LogCapture capture;
  constexpr int kFailures = 4;
  fault_->ScriptAppends(std::vector<Fault>(kFailures, Failing(-error::kErrorChunkClientConnectFail)));
  // Each refill is retried once by the allocation itself.
  scripted_->ScriptAlloc(
      std::vector<ScriptedMemChunk::AllocAnswer>(2 * kFailures, {-error::kErrorChunkClientConnectFail, 0, false}));
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  ExpectAnsweredInOrder(Answers(), {0});
  ASSERT_GE(scripted_->alloc_calls(), kFailures);
  ASSERT_GE(fault_->append_count(), static_cast<size_t>(kFailures));
  const std::string log = capture.Take();
  for (const char* line : {"asking for chunks again in", "no chunk available."}) {
    EXPECT_EQ(test::CountOf(log, line), 1) << line << "\n" << log;
  }
}

// Health's list of failing logs: a failed append puts the log on it, and
// the append that lands next takes it off, before the write is answered.
TEST_F(WalAppenderTest, AFailingLogIsListedUntilAnAppendLands) {
  Start();
  ASSERT_EQ(FailingAppendsNow().regions, 0);
  fault_->ScriptAppends({Failing(-error::kErrorChunkClientConnectFail), Held()});
  Write(0, 1, 0, [] { EXPECT_EQ(FailingAppendsNow().regions, 0); });
  ASSERT_TRUE(loop_->WaitUntil([&] { return fault_->append_count() == 2; }));
  EXPECT_EQ(FailingAppendsNow().regions, 1);
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitAnswers(1));
  ExpectAnsweredInOrder(Answers(), {0});
  EXPECT_EQ(FailingAppendsNow().regions, 0);
}

// A store away past the log's time-out while the log waits for a chunk:
// the write waiting fails, and once the refill lands with nothing left to
// append the log is off health's list, no longer failing while idle.
TEST_F(WalAppenderTest, ARefillLandingWithNothingQueuedEndsTheFailingRun) {
  Start(0, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "100"}});
  const int before = FailingAppendsNow().regions;
  // The allocation retries a failed refill once; the next ask is held.
  scripted_->ScriptAlloc({{-error::kErrorChunkClientConnectFail, 0, false},
                          {-error::kErrorChunkClientConnectFail, 0, false},
                          {0, 3, true}});
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  ExpectAnsweredInOrder(Answers(), {-error::kErrorChunkClientConnectFail});
  ASSERT_TRUE(loop_->WaitUntil([&] { return scripted_->alloc_calls() == 3; }));
  EXPECT_EQ(FailingAppendsNow().regions, before + 1);
  loop_->Run([&] { EXPECT_TRUE(scripted_->ReleaseAlloc()); });
  ASSERT_TRUE(loop_->WaitUntil([&] { return !appender_->waiting_for_chunk(); }));
  loop_->Run([] {});
  EXPECT_EQ(FailingAppendsNow().regions, before);
  // A write after it lands at once.
  Write(1, 1);
  ASSERT_TRUE(WaitAnswers(2));
  EXPECT_EQ(Answers()[1].result, 0);
}

// A store that hangs answers nothing: health sees the append in flight
// from a second after it was sent, until its answer comes.
TEST_F(WalAppenderTest, AnAppendInFlightIsSeenUnansweredAfterASecond) {
  Start();
  fault_->ScriptAppends({Held()});
  const int before = FailingAppendsNow().unanswered_regions;
  Write(0, 1);
  ASSERT_TRUE(loop_->WaitUntil([&] { return fault_->append_count() == 1; }));
  const auto now = [] { return static_cast<int64_t>(common::PerfClock::FioNow()); };
  EXPECT_EQ(FailingAppendsNow().unanswered_regions, before) << "under a second";
  const FailingAppends later = FailingAppendsAt(now() + 2 * kUnansweredAfterNs);
  EXPECT_EQ(later.unanswered_regions, before + 1);
  EXPECT_GE(later.longest_unanswered_ns, 2 * kUnansweredAfterNs);
  EXPECT_EQ(later.regions, 0) << "nothing failed";
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitAnswers(1));
  EXPECT_EQ(FailingAppendsAt(now() + 2 * kUnansweredAfterNs).unanswered_regions, before);
}

// A store that answers every append, only late, fails nothing and leaves
// nothing unanswered for a second: health counts such answers for a while.
TEST_F(WalAppenderTest, AnAppendAnsweredLateIsCountedSlowForAWhile) {
  Start();
  const auto now = [] { return static_cast<int64_t>(common::PerfClock::FioNow()); };
  // Counted at the window's end from here: what came before is not.
  const int64_t from = now();
  fault_->ScriptAppends({Delayed(250)});
  Write(0, 1);
  ASSERT_TRUE(WaitAnswers(1));
  EXPECT_EQ(Answers()[0].result, 0);
  const FailingAppends late = FailingAppendsAt(from + kSlowAppendsWindowNs);
  EXPECT_EQ(late.slow_appends, 1);
  EXPECT_GE(late.slowest_ns, int64_t{250} * 1000000);
  EXPECT_EQ(late.regions, 0) << "nothing failed";
  // A prompt answer is no slow one.
  Write(1, 1);
  ASSERT_TRUE(WaitAnswers(2));
  EXPECT_EQ(FailingAppendsAt(from + kSlowAppendsWindowNs).slow_appends, 1);
  EXPECT_EQ(FailingAppendsAt(now() + kSlowAppendsWindowNs + 1).slow_appends, 0) << "forgotten after the window";
}

// An append that fails only after a long wait (the chunk client's time-out
// of a hung store) was failing all along: health counts its run from when it
// was sent, not from the failure, and so does not say "fine" in between.
TEST_F(WalAppenderTest, AFailureAfterALongWaitCountsFromTheSend) {
  Start();
  fault_->ScriptAppends({Failing(-error::kErrorChunkClientConnectFail, 300), Held()});
  const int64_t sent = static_cast<int64_t>(common::PerfClock::FioNow());
  Write(0, 1);
  ASSERT_TRUE(loop_->WaitUntil([&] { return fault_->append_count() == 2; }));
  const FailingAppends f = FailingAppendsNow();
  EXPECT_GE(f.regions, 1);
  EXPECT_GE(f.longest_ns, int64_t{300} * 1000000);
  EXPECT_LE(f.longest_ns, static_cast<int64_t>(common::PerfClock::FioNow()) - sent);
  fault_->ReleaseHeld();
  ASSERT_TRUE(WaitAnswers(1));
  ExpectAnsweredInOrder(Answers(), {0});
}

// A store away for longer than the log's time-out: the run of failures goes
// on through the time-outs while writes keep failing (health must not see
// a fresh run at each), and ends once the log stops failing without a
// landed append: its linger runs out, it closes, or it is destroyed.
TEST_F(WalAppenderTest, AFailingRunOutlastsItsTimeOutsUntilTheLogStops) {
  constexpr int kTimeoutMs = 100;
  constexpr int64_t kMs = 1000000;
  for (const char* end : {"linger runs out", "closed", "destroyed"}) {
    SCOPED_TRACE(end);
    answers_.clear();
    Start(4, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", std::to_string(kTimeoutMs)}});
    fault_->FailAllAppends(-error::kErrorChunkClientConnectFail);
    Write(0, 1);
    ASSERT_TRUE(WaitAnswers(1));
    Write(1, 1);
    ASSERT_TRUE(WaitAnswers(2));
    // The second time-out came just before; its linger lasts 2 s from it.
    const auto timed_out = static_cast<int64_t>(common::PerfClock::FioNow());
    ExpectAnsweredInOrder(Answers(), {-error::kErrorChunkClientConnectFail, -error::kErrorChunkClientConnectFail});
    // Idle now: the retry after the time-out found nothing queued.
    ASSERT_TRUE(loop_->WaitUntil([&] { return appender_->appending_lsn() == 0; }));
    const auto now = static_cast<int64_t>(common::PerfClock::FioNow());
    const FailingAppends failing = FailingAppendsAt(now);
    EXPECT_EQ(failing.regions, 1);
    EXPECT_GE(failing.longest_ns, 2 * kTimeoutMs * kMs);
    if (std::string(end) == "linger runs out") {
      EXPECT_EQ(FailingAppendsAt(timed_out + 1000 * kMs).regions, 1);
      EXPECT_EQ(FailingAppendsAt(timed_out + 2001 * kMs).regions, 0);
    } else if (std::string(end) == "closed") {
      loop_->Run([&] { wal_->Close(); });
      EXPECT_EQ(FailingAppendsAt(now).regions, 0);
    } else {
      std::weak_ptr<AppendWAL> gone = appender_;
      TearDown();
      ASSERT_TRUE(gone.expired());
      EXPECT_EQ(FailingAppendsAt(now).regions, 0);
    }
    TearDown();
  }
}

TEST_F(WalAppenderTest, CloseAnswersQueuedIOsAndLetsTheFlightLand) {
  Start();
  fault_->ScriptAppends({Delayed(30)});
  loop_->Run([&] {
    WriteOnWorker(0, 1);  // in flight
    WriteOnWorker(1, 1);
    WriteOnWorker(2, 1);
    wal_->Close();
  });
  ASSERT_TRUE(WaitAnswers(3));
  ExpectAnsweredInOrder(Answers(), {0, -error::kErrorSSRegionClosed, -error::kErrorSSRegionClosed});
  // A later IO is answered at once.
  Write(3, 1);
  ASSERT_TRUE(WaitAnswers(4));
  EXPECT_EQ(Answers()[3].result, -error::kErrorSSRegionClosed);
  loop_->Run([&] { EXPECT_TRUE(StoredChunk(ids_[0])->sealed); });
}

// A full store backs a failed batch off for a second. A close meanwhile
// (a stopping server closes its slots, then stops the timer and the
// workers the retry needs) answers the batch and what queued behind it at
// once; the retry, when it still comes, appends nothing.
TEST_F(WalAppenderTest, CloseDuringARetryBackOffAnswersTheWaitingIOsAtOnce) {
  Start(3, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "30000"}});
  ::zelbo::tolm::test::ScopedCapture capture;
  fault_->ScriptAppends({Failing(-error::kErrorChunkDiskFull)});
  Write(0, 1);
  ASSERT_TRUE(loop_->WaitUntil([&] { return FailingAppendsNow().regions == 1; }));
  loop_->Run([&] {
    WriteOnWorker(1, 1);
    wal_->Close();
    // Answered inside the close, not a back-off later.
    ExpectAnsweredInOrder(Answers(), {-error::kErrorSSRegionClosed, -error::kErrorSSRegionClosed});
  });
  // The retry finds the log closed: no second answer, no append.
  const auto retried = [&] {
    for (const auto& r : capture.Records()) {
      if (r.message.find("lsn=[1:1], io_worker=") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(loop_->WaitUntil(retried, milliseconds(5000)));
  loop_->Run([] {});
  EXPECT_EQ(Answers().size(), 2u);
  EXPECT_EQ(fault_->append_count(), 1);
}

// The same for writes waiting for a chunk: the refill landing after the
// close neither answers them again nor appends them.
TEST_F(WalAppenderTest, CloseWhileWaitingForAChunkAnswersTheWaitingIOsAtOnce) {
  Start(0, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", "30000"}});
  scripted_->ScriptAlloc({{0, 3, true}});
  Write(0, 1);
  Write(1, 2);
  ASSERT_TRUE(loop_->WaitUntil([&] { return scripted_->alloc_calls() == 1; }));
  loop_->Run([&] {
    ASSERT_TRUE(appender_->waiting_for_chunk());
    wal_->Close();
    ExpectAnsweredInOrder(Answers(), {-error::kErrorSSRegionClosed, -error::kErrorSSRegionClosed});
    EXPECT_TRUE(scripted_->ReleaseAlloc());
  });
  loop_->Run([] {});
  EXPECT_EQ(Answers().size(), 2u);
  EXPECT_EQ(fault_->append_count(), 0);
}

TEST_F(WalAppenderTest, AfterCloseAndAFailedAppendNewIOsAreStillAnswered) {
  Start();
  fault_->ScriptAppends({Failing(-error::kErrorChunkClientNeedSeal, 30)});
  loop_->Run([&] {
    WriteOnWorker(0, 1);
    WriteOnWorker(1, 1);
    wal_->Close();
  });
  ASSERT_TRUE(WaitAnswers(2));
  Write(2, 1);
  ASSERT_TRUE(WaitAnswers(3));
  ExpectAnsweredInOrder(Answers(),
                        {-error::kErrorSSRegionClosed, -error::kErrorSSRegionClosed, -error::kErrorSSRegionClosed});
  loop_->Run([&] { EXPECT_EQ(appender_->appending_lsn(), 0); });
}

TEST_F(WalAppenderTest, AnIOLoggedFromACompletionIsAnsweredOnce) {
  struct Case {
    const char* name;
    bool close;
  } cases[] = {{"appending", false}, {"closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    Start();
    const bool close = c.close;
    if (close) loop_->Run([&] { wal_->Close(); });
    int rewrites = 0;
    // Every completion logs one more write, up to three.
    std::function<void()> again = [&] {
      if (++rewrites <= 3) WriteOnWorker(100 + rewrites, 1, 0, again);
    };
    Write(0, 1, 0, again);
    ASSERT_TRUE(WaitAnswers(4));
    std::this_thread::sleep_for(milliseconds(20));
    loop_->Run([&] {
      const int want = close ? -error::kErrorSSRegionClosed : 0;
      ExpectAnsweredInOrder(Answers(), {want, want, want, want});
    });
    TearDown();
  }
}

TEST_F(WalAppenderTest, UnusableChunksAreSkipped) {
  struct Case {
    const char* name;
    bool bad_size;  // else: no stripe length
  } cases[] = {{"no chunk size", true}, {"no stripe length", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    Start(2);
    uint64_t first = ids_[0];
    if (c.bad_size) {
      // Pool 0 does not exist: no size can be learned.
      first = 77;
      loop_->Run([&] {
        appender_ = std::make_shared<AppendWAL>(meta_);
        appender_->InitChunkList({first, ids_[0], ids_[1]});
        wal_ = std::make_shared<WAL>(0, appender_);
      });
    } else {
      fault_->SetStripe(first, 0);
    }
    Write(0, 1);
    ASSERT_TRUE(WaitAnswers(1));
    EXPECT_EQ(Answers()[0].result, 0);
    EXPECT_EQ(Answers()[0].chunk, c.bad_size ? ids_[0] : ids_[1]);
    TearDown();
  }
}

// A slot's move: its new owner replays the region's log (sealing every chunk
// listed from the checkpoint on) while the old owner, whose database the move
// froze, still logs. A write the old owner answers as written must be one the
// replay hands over; one reaching the store after the seals, or logged after
// them, must fail: its chunks are sealed and a new chunk cannot be recorded.
TEST_F(WalAppenderTest, AWriteAcrossANewOwnersReplayIsAnsweredWrittenOnlyWhenTheReplayHoldsIt) {
  constexpr int kTimeoutMs = 100;
  enum class When { kLandsBefore, kLandsAfter, kLoggedAfter };
  struct Case {
    const char* what;
    When when;
    bool written;
  } cases[] = {
      {"lands before the replay", When::kLandsBefore, true},
      {"lands after the replay", When::kLandsAfter, false},
      {"logged after the replay", When::kLoggedAfter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers_.clear();
    Start(3, ScriptedMemChunk::kDefaultChunkSize, {{"qn_wal_io_timeout_ms", std::to_string(kTimeoutMs)}});
    Write(0, 1);
    Write(1, 1);
    ASSERT_TRUE(WaitAnswers(2));
    if (c.when != When::kLoggedAfter) {
      Fault late = Held();
      late.sent_on_release = true;
      fault_->ScriptAppends({late});
      Write(2, 1);
    }
    // The move froze the old owner's database: no chunk list grows now. The
    // new owner finds what it stored: the first chunks and every refill.
    std::vector<uint64_t> stored;
    loop_->Run([&] {
      meta_->FailCommits(1 << 20, -error::kErrorSSSlotInEmigration);
      stored = ids_;
      for (const auto& commit : meta_->commits()) stored.insert(stored.end(), commit.begin(), commit.end());
    });
    meta_->SetChunkList(0, stored);
    if (c.when == When::kLandsBefore) {
      fault_->ReleaseHeld();
      ASSERT_TRUE(WaitAnswers(3));
    }

    std::mutex mu;
    std::vector<int64_t> replayed;  // guarded by mu
    bool ended = false;             // guarded by mu
    int replay_err = 1;             // guarded by mu
    auto replay = std::make_shared<ReplayWAL>(meta_);
    replay->Replay([&](int err, bool done, uint64_t, std::vector<OpMeta>&& ops, int64_t, int64_t) {
      std::lock_guard<std::mutex> lock(mu);
      for (const OpMeta& o : ops) replayed.push_back(o.lsn);
      if (err != 0 || done) {
        ended = true;
        replay_err = err;
      }
      return true;
    });
    ASSERT_TRUE(loop_->WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return ended;
    }));
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(replay_err, 0);
    }
    loop_->Run([&] {
      for (uint64_t id : stored) EXPECT_TRUE(StoredChunk(id)->sealed) << id;
    });

    if (c.when == When::kLandsAfter) fault_->ReleaseHeld();
    if (c.when == When::kLoggedAfter) Write(2, 1);
    ASSERT_TRUE(WaitAnswers(3, milliseconds(50 * kTimeoutMs)));
    const Answer third = Answers()[2];
    EXPECT_EQ(third.result == 0, c.written) << third.result;
    std::vector<int64_t> want{1, 2};
    if (c.written) want.push_back(3);
    std::lock_guard<std::mutex> lock(mu);
    // Every write answered as written, and nothing else, is the new owner's.
    EXPECT_EQ(replayed, want);
    for (const Answer& a : Answers()) {
      if (a.result != 0) continue;
      EXPECT_NE(std::find(replayed.begin(), replayed.end(), a.op.lsn), replayed.end()) << a.op.lsn;
    }
    // No refill may still be retrying into the next case's chunk client.
    meta_->FailCommits(0, 0);
    ASSERT_TRUE(loop_->WaitUntil([&] { return !appender_->waiting_for_chunk(); }));
    TearDown();
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal
