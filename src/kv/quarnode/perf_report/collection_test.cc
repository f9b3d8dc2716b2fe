/*
 * Exercises the walks and collections with three workers and checks what they deliver, on which
 * worker, and what the caller's storage holds when the limit passes. Slots get counters on chosen
 * workers, samples are recorded there, and a collection from the test thread must bring back
 * matching sums or texts. The time limit is tested by holding a worker on a promise, collecting
 * with 100 ms, then releasing the promise. An empty closure run afterwards on the same worker lets
 * the test look again once the late work is over.
 */
#include "kv/quarnode/perf_report/collection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <tuple>

#include "common/testing/wait_until.h"
#include "kv/quarnode/testing/perf_workers.h"
#include "kv/quarnode/worker_index.h"
#include "network/counter/perf.h"

namespace zelbo::tolm::kv::qn::perf {
namespace {

using test::FakeNetwork;

TEST(Collection, NothingToVisitAnswersAtOnce) {
  // No worker bucket and no slot: nothing is posted (there is no scheduler).
  int calls = 0;
  EXPECT_EQ(IterateWorkersPerf(
                scheduler::GetScheduler(), [&](WorkerCounters&, int, bool) { ++calls; }, 1000),
            0);
  SlotService slots;
  EXPECT_EQ(IterateSlotsPerf(
                scheduler::GetScheduler(), slots, [&](SlotCounters*, int, bool) { ++calls; }, 1000),
            0);
  // One sample is put in beforehand, so that a collection clearing or replacing the total would
  // show. The total is replaced when a first slot arrives, and with no slots that moment does not
  // come.
  SlotCounters total(4);
  total.read_logger.Record(0, 100);
  EXPECT_EQ(GetSlotsPerf(scheduler::GetScheduler(), slots, &total), 0);
  EXPECT_EQ(total.read_logger.Point(0)->count_out, 1u);  // untouched
  std::vector<std::string> texts{"kept"};
  EXPECT_EQ(CollectNetwork(scheduler::GetScheduler(), &texts), 0);
  EXPECT_EQ(texts, std::vector<std::string>{"kept"});
  EXPECT_EQ(calls, 0);
}

class CollectionTest : public test::PerfWorkersTest {};

TEST_F(CollectionTest, WorkersOneAfterTheOtherOnTheirOwnThreads) {
  // (index, first, running worker, the view's bucket is the worker's own)
  std::vector<std::tuple<int, bool, int, bool>> calls;
  EXPECT_EQ(IterateWorkersPerf(
                scheduler::GetScheduler(),
                [&](WorkerCounters& v, int i, bool first) {
                  EXPECT_EQ(v.worker_count, kWorkers);
                  // A failed ASSERT leaves just this callback, not the test. The worker then adds
                  // no tuple, and the comparison of the calls below fails as well.
                  ASSERT_NE(v.latencies, nullptr);
                  EXPECT_EQ(v.latencies->send_append_req_lat, 0u);  // no chunk client
                  // The view is compared here, on the worker, because the reference is handed in
                  // for the call. The bool keeps the answer for the check on the test thread.
                  calls.emplace_back(i, first, scheduler::CurrentWorkerIndex(),
                                     v.counters == ThreadCounters::GetCounter(i));
                },
                kLongLimitMs),
            0);
  EXPECT_EQ(calls, (std::vector<std::tuple<int, bool, int, bool>>{
                       {0, true, 0, true}, {1, false, 1, true}, {2, false, 2, true}}));
}

TEST_F(CollectionTest, SlotsByWorkerWithOneFirstCallAcrossGroups) {
  AddSlot(7, 2);
  AddSlot(3, 0);
  AddSlot(5, 2);
  AddSlot(9, 1);
  // A slot that is in the service but has no worker. It gets counters all the same, so its absence
  // from the names below is due to the missing worker and not to missing counters.
  std::shared_ptr<Slot> unlisted = test::SlotTables::AddSlot(*slots_, 11, std::nullopt);  // no worker
  unlisted->counters = std::make_shared<SlotCounters>(11);
  std::vector<std::tuple<int, bool, int>> calls;  // (worker, first, running worker)
  std::set<std::string> names;
  EXPECT_EQ(IterateSlotsPerf(
                scheduler::GetScheduler(), *slots_,
                [&](SlotCounters* c, int worker, bool first) {
                  calls.emplace_back(worker, first, scheduler::CurrentWorkerIndex());
                  names.insert(c->read_logger.name());
                },
                kLongLimitMs),
            0);
  // Four slots on three workers give four calls: slot 3 on worker 0, slot 9 on worker 1, then 7
  // and 5 on worker 2. The first flag belongs to the whole walk, so the groups of workers 1 and 2
  // both start with false.
  EXPECT_EQ(calls,
            (std::vector<std::tuple<int, bool, int>>{{0, true, 0}, {1, false, 1}, {2, false, 2}, {2, false, 2}}));
  // A set, because the order of slots 5 and 7 within worker 2 is not part of this check.
  EXPECT_EQ(names, (std::set<std::string>{"slot-3", "slot-5", "slot-7", "slot-9"}));
}

TEST_F(CollectionTest, SlotSumsAreCopiesOfTheLiveCounters) {
  std::shared_ptr<Slot> a = AddSlot(3, 0);
  std::shared_ptr<Slot> b = AddSlot(4, 1);
  OnWorker(0, [&] {
    a->counters->read_logger.Record(kReadPointDb, 1000);
    a->counters->wal.perf_logger.Record(5, 300);
  });
  OnWorker(1, [&] {
    b->counters->read_logger.Record(kReadPointDb, 3000);
    b->counters->write_logger.Record(kWritePointWal, 50);
  });

  SlotCounters total;
  ASSERT_EQ(GetSlotsPerf(scheduler::GetScheduler(), *slots_, &total), 0);
  EXPECT_FALSE(total.read_logger.enabled());
  EXPECT_FALSE(total.write_logger.enabled());
  // Samples of 1000 on worker 0 and 3000 on worker 1 merge to a count of 2, a total of 4000 and a
  // maximum of 3000. The sums come out disabled although the live loggers are enabled.
  EXPECT_EQ(total.read_logger.Point(kReadPointDb)->count_out, 2u);
  EXPECT_EQ(total.read_logger.Point(kReadPointDb)->total_time, 4000u);
  EXPECT_EQ(total.read_logger.Point(kReadPointDb)->max_time, 3000u);
  EXPECT_EQ(total.write_logger.Point(kWritePointWal)->count_out, 1u);
  EXPECT_EQ(total.wal.perf_logger.Point(5)->total_time, 300u);
  EXPECT_TRUE(a->counters->read_logger.enabled());  // the live ones stay as they are

  // One slot merged into fresh counters gives a copy of it.
  SlotCounters one(4);
  ASSERT_EQ(GetSlotPerf(scheduler::GetScheduler(), *slots_, 4, &one), 0);
  EXPECT_EQ(one.read_logger.Point(kReadPointDb)->total_time, 3000u);
  EXPECT_EQ(one.write_logger.Point(kWritePointWal)->count_out, 1u);
  EXPECT_FALSE(one.read_logger.enabled());
}

TEST_F(CollectionTest, UnknownSlotIsRefusedWithoutPosting) {
  // Every worker is held: a post would time out instead.
  std::vector<std::shared_ptr<std::promise<void>>> held;
  for (size_t w = 0; w < kWorkers; ++w) held.push_back(Block(w));
  SlotCounters c;
  // The expected value is the negated not-found code. With every worker held, a posted closure
  // could only end in -110, so this code proves that the lookup came first.
  EXPECT_EQ(GetSlotPerf(scheduler::GetScheduler(), *slots_, 42, &c), -13151);
  for (auto& h : held) h->set_value();
}

TEST_F(CollectionTest, BlockedWorkerTimesOutAndTheWalkStillEnds) {
  std::shared_ptr<std::promise<void>> release = Block(0);
  // The callback holds a copy of the token. Once the test drops its own, the weak pointer expires
  // exactly when the last copy of the callback is destroyed, which shows that the walk has been
  // freed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  int calls = 0;
  EXPECT_EQ(IterateWorkersPerf(
                scheduler::GetScheduler(), [token, &calls](WorkerCounters&, int, bool) { ++calls; }, 100),
            -110);
  // Dropped before the release: while the test kept its token, the wait below could not succeed.
  token.reset();
  release->set_value();
  // The closures run to the last worker, skipping the late callbacks, and
  // then drop the walk with its callback.
  EXPECT_TRUE(common::test::WaitUntil([&] { return alive.expired(); }));
  EXPECT_EQ(calls, 0);
}

TEST_F(CollectionTest, LateSlotAnswerLeavesTheCallersCountersAlone) {
  SetCollectWait(std::chrono::milliseconds(100));
  std::shared_ptr<Slot> slot = AddSlot(3, 0);
  slot->counters->read_logger.Record(0, 500);
  std::shared_ptr<std::promise<void>> release = Block(0);
  auto mine = std::make_unique<SlotCounters>(3);
  EXPECT_EQ(GetSlotPerf(scheduler::GetScheduler(), *slots_, 3, mine.get()), -110);
  release->set_value();
  OnWorker(0, [] {});  // the late closure has run
  // A late merge would have left a count of 1 and, as with the fresh counters merged above, a
  // disabled logger. Both checks together show that nothing was merged.
  EXPECT_EQ(mine->read_logger.Point(0)->count_out, 0u);
  EXPECT_TRUE(mine->read_logger.enabled());
}

// The worker's table (whose counters the collection resets) and then its
// statistics, which end in the transport's worker text.
bool IsNetworkText(const std::string& text, int worker) {
  const std::string tail = fmt::format("transport stat, thread id: ");
  const std::string end = fmt::format("\nstat{}\n", worker);
  // Searching backwards from position 0 is a test for a prefix. The size is compared before the
  // subtraction, which would wrap around for a text shorter than the expected end.
  return text.rfind(fmt::format("{:>32}", "name"), 0) == 0 && text.find("net poll interval") != std::string::npos &&
         text.find(tail) != std::string::npos && text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(CollectionTest, NetworkTextsOfTheWorkers) {
  FakeNetwork::Get().SetWorkerStat([] { return fmt::format("stat{}", scheduler::CurrentWorkerIndex()); });
  FakeNetwork::Get().SetGlobalStat("global");
  // Marks a worker's network table with one sample of a point nothing else
  // records there; the collection of the worker's text resets it.
  auto MarkNetworkTable = [&](int worker) {
    OnWorker(worker, [] { network::perf_logger.Record(network::kNetServerReplyDone, 7); });
  };
  auto NetworkTableMarked = [&](int worker) {
    bool marked = false;
    OnWorker(worker, [&] {
      const common::PerfPoint* p = network::perf_logger.Point(network::kNetServerReplyDone);
      marked = p != nullptr && p->count_out != 0;
    });
    return marked;
  };
  for (int w = 0; w < 3; ++w) MarkNetworkTable(w);

  std::string text;
  EXPECT_EQ(CollectNetwork(&text), 0);
  EXPECT_EQ(text, "transport stat: \nglobal\n");
  EXPECT_TRUE(NetworkTableMarked(1)) << "the global text resets nothing";
  EXPECT_EQ(CollectNetwork(scheduler::GetScheduler(), 1, &text), 0);
  EXPECT_TRUE(IsNetworkText(text, 1)) << text;
  // The mark is gone on worker 1 and still there on worker 0, so the reset reaches the collected
  // worker's table alone. Worker 1 is marked again, so that the collection from all workers has
  // three marks to clear.
  EXPECT_FALSE(NetworkTableMarked(1));
  EXPECT_TRUE(NetworkTableMarked(0));
  MarkNetworkTable(1);
  std::vector<std::string> texts{"earlier"};
  EXPECT_EQ(CollectNetwork(scheduler::GetScheduler(), &texts), 0);
  // The one text already there and three new ones: worker w is found at index w + 1.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "earlier");
  for (int w = 0; w < 3; ++w) {
    EXPECT_TRUE(IsNetworkText(texts[static_cast<size_t>(w) + 1], w)) << texts[static_cast<size_t>(w) + 1];
    EXPECT_FALSE(NetworkTableMarked(w)) << w;
  }
}

TEST_F(CollectionTest, NetworkTextsOfABlockedWorkerTimeOut) {
  FakeNetwork::Get().SetWorkerStat([] { return fmt::format("stat{}", scheduler::CurrentWorkerIndex()); });
  SetCollectWait(std::chrono::milliseconds(100));
  // Workers 0 and 1 are free to answer, yet their texts must not be appended while worker 2 is
  // missing.
  std::shared_ptr<std::promise<void>> release = Block(2);
  std::vector<std::string> texts{"earlier"};
  EXPECT_EQ(CollectNetwork(scheduler::GetScheduler(), &texts), -110);
  EXPECT_EQ(texts, std::vector<std::string>{"earlier"});
  release->set_value();
  OnWorker(2, [] {});
  EXPECT_EQ(texts, std::vector<std::string>{"earlier"});
  // The worker answers again once free; this is no case of the limit (a
  // loaded host may not run it within 100 ms).
  SetCollectWait(std::chrono::milliseconds(kLongLimitMs));
  // The old content must be replaced, not extended: the check wants the table's heading at the
  // very start of the string.
  std::string one = "kept";
  EXPECT_EQ(CollectNetwork(scheduler::GetScheduler(), 2, &one), 0);
  EXPECT_TRUE(IsNetworkText(one, 2)) << one;
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::perf
