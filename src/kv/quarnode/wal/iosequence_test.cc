/*
 * Checks the log's batching queue by driving it by hand and comparing what its callbacks were
 * told. The fixture's IOs carry a callback that appends to `calls_` and may then run a hook, which
 * is how a test queues new IOs from inside a completion. IOs enter through add_io, or are placed
 * directly in the waiting queue or the batch when a test needs a state add_io would not produce.
 * Time rules are tested mostly with explicit times; two tests use the process clock and published
 * configuration on a thread of their own. The last test checks that broken preconditions end the
 * process.
 */
#include "kv/quarnode/wal/iosequence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn::wal::append {
namespace test {
namespace {

// One completion as the callback saw it. A failure passes chunk 0 and leaves chunk_lba and length
// as they were in the queued op, so a failed call is expected as {lsn, code, 0, 0, 0}.
struct Call {
  int64_t lsn;
  int result;
  uint64_t chunk;
  uint32_t chunk_lba;
  uint32_t length;
  // Lets whole vectors be compared, so the order of the completions is checked along with their
  // contents.
  bool operator==(const Call&) const = default;
};

// gtest finds this by argument-dependent lookup when it prints a mismatch, so it has to stay in
// the namespace of `Call`.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{lsn " << c.lsn << ", result " << c.result << ", chunk " << c.chunk << ", chunk_lba " << c.chunk_lba
            << ", length " << c.length << "}";
}

// Whole zero blocks of `bytes` bytes with their 64-byte metas.
common::IOSlice Blocks(uint32_t bytes) {
  common::IOSlice s;
  s.resize(bytes);
  return s;
}

// Leaves chunk_lba and length alone, as finish_all fills them in on success. 8192 bytes give a
// count of 2; a start_ns of 0 makes an op that never times out.
Op MakeOp(int64_t lsn, uint32_t bytes, int64_t start_ns) {
  Op op;
  op.op = kIOWrite;
  op.version = 1;
  op.lba = 0;
  op.count = bytes / kBlockSize;
  op.lsn = lsn;
  op.start_ns = start_ns;
  return op;
}

}  // namespace
}  // namespace test

namespace {

using test::Call;

// A sequence whose callbacks record what they are told, and may run a hook
// (to queue more IOs from inside a completion).
class IOSequenceTest : public ::testing::Test {
 public:  // the case tables drive the fixture through a pointer
  // The lambda keeps a pointer to the fixture, so it must not run after the fixture is gone.
  AppendDone Done() {
    return [this](int result, uint64_t chunk, const Op& op) {
      // Recorded before the hook runs, so completions a hook sets off come later in `calls_`. The
      // fields are copied because the IO that owns `op` is deleted once its completion is over.
      calls_.push_back(Call{op.lsn, result, chunk, op.chunk_lba, op.length});
      // find, not operator[]: the latter would insert an empty function for an LSN without a hook,
      // and calling that throws.
      auto hook = hooks_.find(op.lsn);
      if (hook != hooks_.end()) hook->second();
    };
  }

  // Through add_io: the first IO of an idle sequence enters the batch.
  bool Add(int64_t lsn, uint32_t bytes, int64_t start_ns = 0) {
    // The meta is sized from the block count: 8192 bytes are 2 blocks and so 128 bytes of meta.
    const uint32_t blocks = bytes / kBlockSize;
    return seq_.add_io(test::MakeOp(lsn, bytes, start_ns), test::Blocks(bytes), test::Blocks(blocks * kBlockMetaSize),
                       Done());
  }

  // Straight into the waiting queue, whatever the batch holds.
  void Wait(int64_t lsn, uint32_t bytes, int64_t start_ns = 0) {
    // Allows IOs to wait while the batch is empty, where add_io would have put the first one into
    // the batch. That is the state in which prepare_to_append builds a batch from nothing.
    auto io = std::make_unique<IO>();
    io->op = test::MakeOp(lsn, bytes, start_ns);
    io->data = test::Blocks(bytes);
    io->meta = test::Blocks(bytes / kBlockSize * kBlockMetaSize);
    io->done = Done();
    seq_.buffer.ios.push_back(std::move(io));
  }

  std::vector<int64_t> BatchLsns() const {
    std::vector<int64_t> out;
    for (const auto& io : seq_.append.ios) out.push_back(io->op.lsn);
    return out;
  }
  std::vector<int64_t> WaitingLsns() const {
    std::vector<int64_t> out;
    for (const auto& io : seq_.buffer.ios) out.push_back(io->op.lsn);
    return out;
  }
  // How many times each LSN was answered.
  std::map<int64_t, int> Answers() const {
    // An IO answered twice shows up as 2 and one never answered has no entry, so a single map
    // comparison catches both.
    std::map<int64_t, int> out;
    for (const Call& c : calls_) ++out[c.lsn];
    return out;
  }

  // Replacing or destroying the sequence drops its IOs without calling back, so tests can leave
  // IOs behind and start afresh by assignment.
  IOSequence seq_;
  std::vector<Call> calls_;
  std::map<int64_t, std::function<void()>> hooks_;
};

TEST_F(IOSequenceTest, FirstIOOfAnIdleSequenceGoesStraightIntoTheBatch) {
  EXPECT_TRUE(Add(1, 8192));
  EXPECT_EQ(BatchLsns(), std::vector<int64_t>{1});
  EXPECT_EQ(seq_.append.data.size(), 8192u);
  EXPECT_EQ(seq_.append.meta.size(), 2u * kBlockMetaSize);
  // With nothing waiting, preparing moves nothing and reports the batch.
  EXPECT_EQ(seq_.prepare_to_append(131072, 1u << 30, 0, 16384), 8192u);
  // While a batch is in flight, and while IOs wait, new IOs wait.
  EXPECT_FALSE(Add(2, 4096));
  // The return value is the highest LSN completed. The batch is empty now, but IO 2 still waits.
  EXPECT_EQ(seq_.finish_append(0, 5, 0), 1);
  // An empty batch is not enough for the direct path: IO 3 has to queue behind IO 2, or it would
  // be written ahead of a lower LSN.
  EXPECT_FALSE(Add(3, 4096));
  EXPECT_EQ(BatchLsns(), std::vector<int64_t>{});
  EXPECT_EQ(WaitingLsns(), (std::vector<int64_t>{2, 3}));
}

// Which waiting IOs join the batch: the longest prefix within the limit
// that ends the chunk on a stripe boundary, else as much as fits (all when
// all fit); an empty batch always takes the front IO.
TEST_F(IOSequenceTest, PrepareToAppendCutsBatches) {
  struct Case {
    const char* name;
    std::vector<uint32_t> batch;  // already in flight
    std::vector<uint32_t> waiting;
    uint32_t max_batch;
    uint32_t free;
    uint32_t written;
    uint32_t stripe;
    size_t taken;
    uint32_t result;
  };
  // Large enough that the chunk's free space never limits a batch, leaving max_batch as the only
  // bound.
  constexpr uint32_t kBig = 1u << 30;
  // A cut is judged on written + batch, not on the batch alone. In the mid-stripe row, 4096 bytes
  // are written and the stripe is 8192: the running ends are 8192, 12288 and 16384, so the cut
  // moves from the first IO to the third. With max 0 the early return for a full batch is skipped
  // and the limit becomes 0, so the front IO overflows at once; only an empty batch takes it.
  const std::vector<Case> cases = {
      {"all fit: those past the stripe cut wait", {}, {4096, 12288, 8192}, 131072, kBig, 16384, 16384, 2, 16384},
      {"all fit: the later cut wins", {}, {4096, 12288, 8192, 8192, 4096}, 131072, kBig, 0, 16384, 4, 32768},
      {"all fit: a chunk mid-stripe is brought back to a boundary",
       {},
       {4096, 4096, 4096},
       131072,
       kBig,
       4096,
       8192,
       3,
       12288},
      {"all fit and end on a boundary: all join", {}, {4096, 4096, 8192}, 131072, kBig, 0, 16384, 3, 16384},
      {"a lone IO goes though it ends mid-stripe", {}, {4096}, 131072, kBig, 0, 8192, 1, 4096},
      {"overflow: the stripe cut leaves the rest", {}, {4096, 12288, 8192, 8192}, 24576, kBig, 16384, 16384, 2, 16384},
      {"overflow: the later cut wins", {}, {4096, 12288, 8192, 8192, 8192}, 36864, kBig, 16384, 16384, 4, 32768},
      {"no aligned prefix takes all", {}, {4096, 4096}, 131072, kBig, 16384, 16384, 2, 8192},
      {"chunk space bounds the batch", {}, {4096, 4096, 4096}, 131072, 8192, 0, 16384, 2, 8192},
      {"byte limit bounds the batch", {}, {4096, 4096, 8192}, 12288, kBig, 4096, 16384, 2, 8192},
      {"cut before the overflow wins", {}, {8192, 4096, 8192}, 16384, kBig, 0, 8192, 1, 8192},
      {"last cut within the limit", {}, {4096, 4096, 4096, 4096}, 12288, kBig, 0, 4096, 3, 12288},
      {"cut counts the batch in flight", {4096}, {12288, 4096, 8192}, 24576, kBig, 0, 16384, 1, 16384},
      {"full chunk: empty batch takes the front", {}, {8192, 4096}, 131072, 0, 16384, 16384, 1, 8192},
      {"full chunk: busy batch takes nothing", {4096}, {4096}, 131072, 0, 16384, 16384, 0, 4096},
      {"max 0: empty batch takes the front", {}, {4096, 4096}, 0, kBig, 0, 16384, 1, 4096},
      {"max 0: busy batch takes nothing", {4096}, {4096}, 0, kBig, 0, 16384, 0, 4096},
      {"batch at the limit takes nothing", {8192}, {4096}, 8192, kBig, 0, 16384, 0, 8192},
  };
  for (const Case& c : cases) {
    // IOs left over from the row before are dropped unanswered, which keeps `calls_` empty over
    // the whole table.
    seq_ = IOSequence();
    int64_t lsn = 0;
    for (uint32_t bytes : c.batch) {
      auto io = std::make_unique<IO>();
      io->op = test::MakeOp(++lsn, bytes, 0);
      io->data = test::Blocks(bytes);
      io->meta = test::Blocks(bytes / kBlockSize * kBlockMetaSize);
      io->done = Done();
      // Added to the batch directly, since going through the sequence would let only the first IO
      // in.
      seq_.append.add_io(std::move(io));
    }
    // LSNs run on from the batch into the waiting IOs, so the expected split is two adjacent
    // ranges. With one IO in the batch, three waiting and one taken, the batch is 1 to 2 and 3 to
    // 4 still wait.
    const int64_t first_waiting = lsn + 1;
    uint64_t waiting_meta = 0;
    for (uint32_t bytes : c.waiting) Wait(++lsn, bytes);
    for (size_t i = 0; i < c.taken; ++i) waiting_meta += c.waiting[i] / kBlockSize * kBlockMetaSize;

    EXPECT_EQ(seq_.prepare_to_append(c.max_batch, c.free, c.written, c.stripe), c.result) << c.name;
    std::vector<int64_t> want_batch;
    for (int64_t l = 1; l < first_waiting + static_cast<int64_t>(c.taken); ++l) want_batch.push_back(l);
    std::vector<int64_t> want_waiting;
    for (int64_t l = first_waiting + static_cast<int64_t>(c.taken); l <= lsn; ++l) want_waiting.push_back(l);
    EXPECT_EQ(BatchLsns(), want_batch) << c.name;
    EXPECT_EQ(WaitingLsns(), want_waiting) << c.name;
    EXPECT_EQ(seq_.append.data.size(), c.result) << c.name;
    uint64_t batch_meta = 0;
    for (uint32_t bytes : c.batch) batch_meta += bytes / kBlockSize * kBlockMetaSize;
    // Metas have to move together with their data: 64 bytes for each block now in the batch, and
    // none for IOs still waiting.
    EXPECT_EQ(seq_.append.meta.size(), batch_meta + waiting_meta) << c.name;
  }
  // Gathering a batch only moves IOs; it completes none.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(IOSequenceTest, FinishAppendPlacesEachOpInLsnOrder) {
  ASSERT_TRUE(Add(5, 8192));
  ASSERT_FALSE(Add(6, 4096));
  // The end, 16384 + 12288 = 28672, is not on a stripe boundary, but everything fits and no
  // shorter prefix is aligned, so both go.
  ASSERT_EQ(seq_.prepare_to_append(131072, 1u << 30, 16384, 16384), 12288u);
  EXPECT_EQ(seq_.finish_append(0, 77, 16384), 6);
  // chunk_lba counts blocks from the start of the chunk: 16384 / 4096 = 4 for the first IO, then
  // (16384 + 8192) / 4096 = 6 for the second.
  EXPECT_EQ(calls_, (std::vector<Call>{{5, 0, 77, 4, 8192}, {6, 0, 77, 6, 4096}}));
  EXPECT_TRUE(seq_.append.empty());
  EXPECT_TRUE(seq_.append.data.empty());
  EXPECT_TRUE(seq_.append.meta.empty());
  EXPECT_EQ(seq_.finish_append(0, 77, 0), 0) << "an empty batch completes nothing";
}

TEST_F(IOSequenceTest, FailedAppendAnswersEveryOpWithTheCode) {
  ASSERT_TRUE(Add(5, 8192));
  ASSERT_FALSE(Add(6, 4096));
  ASSERT_FALSE(Add(7, 4096));
  // IO 6 brings the batch to exactly 12288, which still fits as the limit is inclusive; IO 7 would
  // make it 16384 and stays behind.
  ASSERT_EQ(seq_.prepare_to_append(8192 + 4096, 1u << 30, 0, 16384), 12288u);
  EXPECT_EQ(seq_.append.from_to_lsn(), (std::pair<int64_t, int64_t>{5, 6}));
  // The chunk and offset given here must not reach the callbacks, since nothing landed there. The
  // 0 returned means no LSN was completed, although two IOs were answered.
  EXPECT_EQ(seq_.finish_append(-13156, 77, 16384), 0);
  EXPECT_EQ(calls_, (std::vector<Call>{{5, -13156, 0, 0, 0}, {6, -13156, 0, 0, 0}}));
  EXPECT_TRUE(seq_.append.data.empty());
  EXPECT_EQ(WaitingLsns(), std::vector<int64_t>{7});
  EXPECT_EQ(seq_.append.from_to_lsn(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(IOSequenceTest, FailedAllFailsTheBatchThenTheWaitingIOs) {
  ASSERT_TRUE(Add(5, 4096));
  ASSERT_FALSE(Add(6, 4096));
  ASSERT_FALSE(Add(7, 4096));
  seq_.failed_all(-13156);
  EXPECT_EQ(calls_, (std::vector<Call>{{5, -13156, 0, 0, 0}, {6, -13156, 0, 0, 0}, {7, -13156, 0, 0, 0}}));
  EXPECT_TRUE(seq_.append.empty());
  EXPECT_TRUE(seq_.buffer.empty());
}

// A completion may log a new IO at once (a released write). That IO must be
// neither lost nor answered twice: it waits for the next cycle.
TEST_F(IOSequenceTest, IOQueuedByACallbackIsAnsweredExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(IOSequenceTest*)> run;
    std::vector<int64_t> answered;  // by the call
    std::vector<int64_t> queued;    // by the callbacks, answered next cycle
  };
  const std::vector<Case> cases = {
      {"finish_append",
       [](IOSequenceTest* t) {
         ASSERT_TRUE(t->Add(5, 4096));
         // The batch's IOs stay in place until the last callback returns, so add_io sees a busy
         // batch and makes IO 7 wait.
         t->hooks_[5] = [t] { EXPECT_FALSE(t->Add(7, 4096)) << "joined a batch being completed"; };
         EXPECT_EQ(t->seq_.finish_append(0, 3, 0), 5);
       },
       {5},
       {7}},
      {"failed_all",
       [](IOSequenceTest* t) {
         ASSERT_TRUE(t->Add(5, 4096));
         ASSERT_FALSE(t->Add(6, 4096));
         t->hooks_[5] = [t] { t->Add(7, 4096); };  // while the batch fails: waits, fails with the buffer
         // By now the batch is cleared and the waiting IOs have been swapped into a local
         // container, so IO 8 finds the sequence idle and enters the batch directly. The walk over
         // the local container does not reach it.
         t->hooks_[6] = [t] { t->Add(8, 4096); };  // while the buffer fails: kept for later
         t->seq_.failed_all(-13156);
       },
       {5, 6, 7},
       {8}},
      {"fail_timedout",
       [](IOSequenceTest* t) {
         t->Wait(5, 4096, 100);
         t->Wait(6, 4096, 100);
         t->hooks_[5] = [t] {
           // An answered IO no longer counts against the buffer-full limit.
           EXPECT_EQ(t->seq_.buffer.size(), 1u);
           // Queued behind IO 6 with no start stamp, so the walk that fails IO 6 stops here
           // instead of failing IO 7 too.
           t->Add(7, 4096, 0);
         };
         EXPECT_EQ(t->seq_.buffer.fail_timedout(-13156, 1000, 50), 2u);
       },
       {5, 6},
       {7}},
  };
  for (const Case& c : cases) {
    seq_ = IOSequence();
    calls_.clear();
    hooks_.clear();
    // A failed ASSERT inside `run` returns from that lambda only; the checks below still go ahead.
    c.run(this);
    std::map<int64_t, int> want;
    for (int64_t lsn : c.answered) want[lsn] = 1;
    EXPECT_EQ(Answers(), want) << c.name;
    hooks_.clear();
    // Stands in for the next cycle. `calls_` is kept, so an IO answered in both rounds would be
    // counted twice.
    seq_.failed_all(-1);
    for (int64_t lsn : c.queued) want[lsn] = 1;
    EXPECT_EQ(Answers(), want) << c.name;
    EXPECT_TRUE(seq_.append.empty() && seq_.buffer.empty()) << c.name;
  }
}

TEST(WalIoSequence, IsTimesUpAtTheDeadlineAndNeverForUnstamped) {
  struct Case {
    int64_t start, timeout, now;
    bool up;
  };
  // The deadline itself counts as late: 100 + 50 is up at 150 but not at 149. A start of -5 is
  // treated as unstamped, and a time-out of 0 is up at the moment of the start.
  const std::vector<Case> cases = {
      {100, 50, 149, false},   {100, 50, 150, true}, {100, 50, 1000, true},
      {0, 50, 1000000, false}, {-5, 0, 100, false},  {1, 0, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTimesUp(c.start, c.timeout, c.now), c.up) << c.start << " + " << c.timeout << " at " << c.now;
  }
}

TEST_F(IOSequenceTest, TimedOutWaitersFailOnlyAsAPrefix) {
  // Timeout 50 at time 1000: started at 100 is late, at 990 is not, 0 never.
  Wait(1, 4096, 990);
  Wait(2, 4096, 100);
  EXPECT_TRUE(seq_.buffer.has_timeout(1000, 50)) << "any waiting IO counts";
  EXPECT_EQ(seq_.buffer.fail_timedout(-13156, 1000, 50), 0u) << "the young front IO shields the rest";
  EXPECT_TRUE(calls_.empty());

  seq_ = IOSequence();
  Wait(1, 4096, 100);
  Wait(2, 4096, 100);
  Wait(3, 4096, 990);
  Wait(4, 4096, 100);
  Wait(5, 4096, 0);
  // IOs 1 and 2 are late, 150 against 1000. IO 3 is due at 1040 and ends the walk, so IO 4 stays
  // queued although it is late as well.
  EXPECT_EQ(seq_.buffer.fail_timedout(-13156, 1000, 50), 2u);
  EXPECT_EQ(calls_, (std::vector<Call>{{1, -13156, 0, 0, 0}, {2, -13156, 0, 0, 0}}));
  EXPECT_EQ(WaitingLsns(), (std::vector<int64_t>{3, 4, 5}));

  seq_ = IOSequence();
  calls_.clear();
  Wait(1, 4096, 0);
  Wait(2, 4096, 100);
  EXPECT_TRUE(seq_.buffer.has_timeout(1000, 50));
  EXPECT_EQ(seq_.buffer.fail_timedout(-13156, 1000, 50), 0u) << "an unstamped front IO stops the walk";
  EXPECT_FALSE(IOBuffer().has_timeout(1000, 50));
}

TEST_F(IOSequenceTest, BatchDeadlineFollowsItsNewestIO) {
  // The IOs carry no data or meta, as the deadline depends only on the start of the last IO added.
  auto batch = [this](std::vector<int64_t> starts) {
    seq_ = IOSequence();
    int64_t lsn = 0;
    for (int64_t s : starts) {
      auto io = std::make_unique<IO>();
      io->op = test::MakeOp(++lsn, 4096, s);
      io->done = Done();
      seq_.append.add_io(std::move(io));
    }
  };
  batch({100, 990});
  EXPECT_FALSE(seq_.append.deadline_up(1000, 50)) << "an old first IO alone does not give the batch up";
  batch({990, 100});
  EXPECT_TRUE(seq_.append.deadline_up(1000, 50));
  batch({100, 0});
  EXPECT_FALSE(seq_.append.deadline_up(1000, 50)) << "an unstamped newest IO never times out";
  batch({});
  EXPECT_FALSE(seq_.append.deadline_up(1000, 50));
}

// The forms without a time read the process clock and qn_wal_io_timeout_ms.
TEST_F(IOSequenceTest, ClockFormsUseTheConfiguredTimeout) {
  // A thread of its own takes the snapshot published now, not one cached by
  // an earlier case.
  std::thread t([this] {
    qn::test::PublishConf({{"qn_wal_io_timeout_ms", "5"}});
    EXPECT_EQ(IOTimeoutNs(), 5000000);
    while (common::PerfClock::FioNow() < 6000000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Due at 5000001 ns, which the wait above has already passed.
    const int64_t old = 1;
    // An hour ahead of the clock, so a slow run cannot make it late.
    const int64_t young = static_cast<int64_t>(common::PerfClock::FioNow()) + 3600LL * 1000000000;
    EXPECT_TRUE(IsTimesUp(old));
    EXPECT_FALSE(IsTimesUp(young));
    EXPECT_FALSE(IsTimesUp(0));

    // Batch young, one waiting IO late.
    ASSERT_TRUE(Add(1, 4096, young));
    ASSERT_FALSE(Add(2, 4096, old));
    EXPECT_FALSE(seq_.append.deadline_up());
    EXPECT_FALSE(seq_.append.fail_deadline(-13156));
    EXPECT_TRUE(seq_.buffer.has_timeout());
    EXPECT_TRUE(seq_.has_timeout());
    EXPECT_EQ(seq_.buffer.fail_timedout(-13156), 1u);
    EXPECT_FALSE(seq_.has_timeout());

    // A late newest IO gives the batch up.
    ASSERT_FALSE(Add(3, 4096, old));
    // IO 3 joins behind IO 1 and becomes the newest in the batch, so its old start now decides for
    // the whole batch.
    ASSERT_EQ(seq_.prepare_to_append(131072, 1u << 30, 0, 16384), 8192u);
    EXPECT_TRUE(seq_.has_timeout());
    EXPECT_TRUE(seq_.append.fail_deadline(-13156));
    EXPECT_TRUE(seq_.append.empty());
    qn::test::PublishConf({});
  });
  // Joined before `calls_` is read, so the two threads never touch the fixture at the same time.
  t.join();
  // IO 2 failed first, from the waiting queue; then the batch was given up in LSN order, taking
  // the young IO 1 along with IO 3.
  EXPECT_EQ(calls_, (std::vector<Call>{{2, -13156, 0, 0, 0}, {1, -13156, 0, 0, 0}, {3, -13156, 0, 0, 0}}));
}

// A time-out too long for nanoseconds waits as long as it can: it never
// wraps round to one that fails a write at once.
TEST(WalIoSequence, ATimeOutBeyondTheClockWaitsInsteadOfWrappingRound) {
  std::thread t([] {
    const struct {
      const char* ms;
      bool up_at_once;  // a write failing since the clock's start times out now
    } cases[] = {
        {"10000000000000", false},       // 317 years: 1e19 ns wrapped below 0
        {"9223372036854775807", false},  // the largest a key takes
        {"1", true},
        {"0", true},
        {"-5", true},
        {"-9223372036854775807", true},
    };
    while (common::PerfClock::FioNow() < 10000000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock has passed 10 ms, so a start of 1 with a 1 ms time-out is late. Negative settings
    // act as 0 and are late at once. The two huge ones are clamped to 4611686018427 ms, about
    // 4.6e18 ns, which leaves room to add a start without overflow.
    for (const auto& c : cases) {
      qn::test::PublishConf({{"qn_wal_io_timeout_ms", c.ms}});
      EXPECT_GE(IOTimeoutNs(), 0) << c.ms;
      EXPECT_EQ(IsTimesUp(1), c.up_at_once) << c.ms;
    }
    qn::test::PublishConf({});
  });
  t.join();
}

TEST(WalIoSequenceDeathTest, MisuseIsFatal) {
  // Makes gtest run each death test in a freshly executed copy of the test binary instead of
  // continuing straight from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The callback has to be set even for a fatal case: with two IOs, the first completes before the
  // second trips the check.
  auto io = [](int64_t lsn) {
    auto out = std::make_unique<IO>();
    out->op = test::MakeOp(lsn, 4096, 0);
    out->data = test::Blocks(4096);
    out->done = [](int, uint64_t, const Op&) {};
    return out;
  };
  // gtest matches only the child's stderr, so each body first points stdout at it and a message on
  // either stream is seen. The queued IO matters: with nothing waiting, prepare_to_append returns
  // before it checks the stripe length.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        IOSequence seq;
        seq.buffer.ios.push_back(io(1));
        seq.prepare_to_append(131072, 1u << 20, 0, 0);
      },
      "stripe_length > 0");
  // The pattern is the text of the asserted expression, so renaming the local `ret` would break
  // the match.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        IOSequence seq;
        seq.failed_all(0);
      },
      "ret != 0");
  // Called on the buffer itself, because through the sequence the outer check would fire first.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        IOBuffer buffer;
        buffer.failed_all(0);
      },
      "ret != 0");
  // LSNs must rise strictly. The first 5 passes against 0 and becomes the maximum; the second then
  // fails 5 < 5.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        IOAppend batch;
        batch.add_io(io(5));
        batch.add_io(io(5));
        batch.finish_all(0, 1, 0);
      },
      "max_lsn < op.lsn");
  // On the failure path the maximum stays 0, so the check comes down to the LSN being above 0, and
  // an LSN of 0 trips it.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        IOAppend batch;
        batch.add_io(io(0));
        batch.finish_all(-1, 0, 0);
      },
      "max_lsn < io->op.lsn");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::wal::append
