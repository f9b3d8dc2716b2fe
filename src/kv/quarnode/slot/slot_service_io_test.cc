// The slot service's data requests: the request objects, and where the
// service runs them or how it refuses them; its view version.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/slot_service_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"

namespace zelbo::tolm::kv::qn {
namespace {

struct WriteAnswer {
  int32_t code;
  uint32_t bytes;
};

TEST(SlotServiceIOTest, WriteCommitAnswersBytesForEveryCodeAndFreesTheRequest) {
  // Bytes 4095 and 4096 lie in two blocks, so written_ covers 8192 bytes for a request of 2. The
  // caller must hear its own 2, with the padding code as well as with success.
  for (int code : {0, -error::kErrorSSDataNeedPadding}) {
    SCOPED_TRACE(code);
    // The single strong reference moves into the callback, so the weak pointer expires exactly
    // when the callback is destroyed. That makes the freeing of the request visible without
    // touching freed memory.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::vector<WriteAnswer> answers;
    // Made with new and not deleted here: Commit ends the request's life, so io must not be used
    // after that call.
    auto* io = new SlotServiceWriteIO;
    io->type_ = kTypeWrite;
    io->offset_ = 4095;
    io->length_ = 2;
    io->written_.length = 8192;
    io->callback_ = [&answers, alive = std::move(alive)](int32_t c, uint32_t bytes) { answers.push_back({c, bytes}); };
    io->Commit(code);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(code, answers[0].code);
    EXPECT_EQ(2u, answers[0].bytes);
    EXPECT_TRUE(watch.expired());  // the request and its callback are gone
  }
}

TEST(SlotServiceIOTest, ReadCommitHandsOverTheReadData) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  int calls = 0;
  auto* io = new SlotServiceReadIO;
  // Bytes 3584 to 4607 touch blocks 0 and 1. last_lba_ is the exclusive end, 4608 / 4096 rounded
  // up, hence 2.
  io->read_.Init(3584, 1024);
  io->callback_ = [&calls, alive = std::move(alive)](int32_t code, const ReadData& rd) {
    ++calls;
    // The read data is handed over with an error code too, so a callback can still tell which
    // range failed.
    EXPECT_EQ(-error::kErrorSSRegionNotReady, code);
    EXPECT_EQ(3584, rd.offset_);
    EXPECT_EQ(2u, rd.last_lba_);
  };
  io->Commit(-error::kErrorSSRegionNotReady);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(watch.expired());
}

TEST(SlotServiceIOTest, ThrowingCallbackStillFreesTheRequest) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto* w = new SlotServiceWriteIO;
  // Captured by copy this time, so the test keeps a reference of its own and both requests can
  // share one counter.
  w->callback_ = [alive](int32_t, uint32_t) { throw std::runtime_error("callback"); };
  // The exception has to reach the caller of Commit and the request still has to be freed, so the
  // cleanup cannot simply be a statement after the callback.
  EXPECT_THROW(w->Commit(0), std::runtime_error);
  auto* r = new SlotServiceReadIO;
  r->callback_ = [alive](int32_t, const ReadData&) { throw std::runtime_error("callback"); };
  EXPECT_THROW(r->Commit(0), std::runtime_error);
  // Gives up the test's own reference. The watch then expires only if both requests, the write and
  // the read, destroyed their callbacks.
  alive.reset();
  EXPECT_TRUE(watch.expired());
}

// The region reports the whole blocks it discarded in written_; the answer
// carries them as bytes, the offset computed in 64 bits.
TEST(SlotServiceIOTest, DiscardAnswersTheDiscardedWholeBlocks) {
  struct Case {
    int64_t offset;
    int64_t length;
    uint32_t written_lba;
    uint32_t written_length;
    int code;
    int64_t discarded_offset;
    int64_t discarded_length;
  };
  // Bytes 10 to 109 lie inside block 0, so nothing whole is discarded and the range is 0, 0. In
  // the second row LBA 1048576 * 4096 is 4294967296, or 2^32, which a 32-bit product would turn
  // into 0. The third row fails, yet still reports the range taken from written_.
  const Case cases[] = {
      {10, 100, 0, 0, 0, 0, 0},  // no whole block inside
      {4294967296, 4096, 1048576, 4096, 0, 4294967296, 4096},
      {4096, 8192, 1, 8192, -13157, 4096, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::pair<int32_t, SlotService::DiscardCallbackInfo>> answers;
    SlotServiceWriteIO* io = SlotService::NewDiscardRequest(
        3, 30, 77, c.offset, c.length,
        [&answers](int32_t code, const SlotService::DiscardCallbackInfo& info) { answers.emplace_back(code, info); });
    EXPECT_EQ(kTypeDiscard, io->type_);
    EXPECT_EQ(0, io->priority_);
    EXPECT_EQ(c.offset, io->offset_);
    EXPECT_EQ(c.length, io->length_);
    // A discard carries no data; its extent is in offset_ and length_ alone.
    EXPECT_EQ(0u, io->slice_.data().size());
    // The test plays the region's part here: it fills written_ before Commit, which turns it into
    // the answer, LBA 1 and 8192 bytes becoming offset 4096 and length 8192.
    io->written_.lba = c.written_lba;
    io->written_.length = c.written_length;
    io->Commit(c.code);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(c.code, answers[0].first);
    EXPECT_EQ(77, answers[0].second.version);
    EXPECT_EQ(c.discarded_offset, answers[0].second.discarded_offset);
    EXPECT_EQ(c.discarded_length, answers[0].second.discarded_length);
  }
}

TEST(SlotServiceIOTest, WriteAndReadRequestsCarryTheArguments) {
  const std::string bytes(5000, 'x');
  common::IOSlice data;
  ASSERT_EQ(0, data.append(bytes.data(), bytes.size()));
  SlotServiceWriteIO* w = SlotService::NewWriteRequest(2, 3, 30, 9, 8192, data, [](int32_t, uint32_t) {});
  // The factory takes no length; 5000 comes from the size of the data. Comparing all the fields as
  // one tuple also catches two neighbouring arguments that were swapped.
  EXPECT_EQ(
      (std::tuple<int32_t, int32_t, int32_t, int64_t, int64_t, int64_t, int64_t>{kTypeWrite, 2, 3, 30, 9, 8192, 5000}),
      std::make_tuple(w->type_, w->priority_, w->slot_sn_, w->region_sn_, w->version_, w->offset_, w->length_));
  // The slice is placed at the request's offset, so its position agrees with offset_.
  EXPECT_EQ(8192, w->slice_.offset());
  EXPECT_EQ(5000u, w->slice_.data().size());
  w->check_value();
  // Commit is also what releases the request, so it is called even though the answer does not
  // matter here.
  w->Commit(0);
  // Bytes 4097 to 4106 lie within block 1, so the range is first 1 and exclusive end 2.
  SlotServiceReadIO* r = SlotService::NewReadRequest(0, 3, 30, 9, 4097, 10, [](int32_t, const ReadData&) {});
  EXPECT_EQ(kTypeRead, r->type_);
  EXPECT_EQ(4097, r->read_.offset_);
  EXPECT_EQ(1u, r->read_.first_lba_);
  EXPECT_EQ(2u, r->read_.last_lba_);
  r->Commit(0);
}

using test::SlotTables;

TEST(SlotServiceViewTest, ViewVersionOnlyGrows) {
  struct Case {
    int64_t stored;
    int64_t given;
    int64_t want;
  };
  // A new version is taken if it is greater than the stored one and also positive: from -4, both
  // -1 and 0 are greater and still ignored, while 2 is taken. Equal and smaller values leave the
  // stored one as it is.
  const Case cases[] = {{0, 5, 5}, {5, 5, 5}, {5, 3, 5}, {5, 9, 9}, {-4, 2, 2}, {-4, -1, -4}, {-4, 0, -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} <- {}", c.stored, c.given));
    SlotService s;
    // Written directly into the service, because set_view_version could not bring about a negative
    // start value.
    SlotTables::SetViewVersion(s, c.stored);
    s.set_view_version(c.given);
    EXPECT_EQ(c.want, s.view_version());
  }
}

using test::FakeRegions;
using test::SlotServiceTest;

// Collects the answers by tag and keeps every one in a vector, so that a request answered twice
// shows as size 2 instead of overwriting the first. Add runs on the answering thread, which is how
// the worker index gets recorded.
struct RoutedAnswers {
  struct Answer {
    int code;
    int worker;
  };
  void Add(int tag, int code) {
    {
      std::lock_guard<std::mutex> l(mu);
      answers[tag].push_back({code, scheduler::IoWorker::GetTlsIndex()});
    }
    cv.notify_all();
  }
  // Blocks until the tag has at least one answer, then returns a copy made under the lock, which
  // the caller can examine without holding it.
  std::vector<Answer> Wait(int tag) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !answers[tag].empty(); });
    return answers[tag];
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<Answer>> answers;  // guarded by mu
};

// A request that records its answer in place of calling back. The base is WriteIO or ReadIO, so
// one class serves both paths through the service. It has to be created with new, since Commit
// deletes it.
template <class Base>
class RoutedIO : public Base {
 public:
  RoutedIO(RoutedAnswers* answers, int tag, int32_t slot, int64_t region) : answers_(answers), tag_(tag) {
    // The this-> is needed: the base depends on the template parameter, and its members are not
    // found by their bare names.
    this->slot_sn_ = slot;
    this->region_sn_ = region;
  }
  // Add comes before the delete because it reads answers_ and tag_, which are members of the
  // object being destroyed.
  void Commit(int code) override {
    answers_->Add(tag_, code);
    delete this;
  }

 private:
  RoutedAnswers* answers_;
  int tag_;
};

// Slot 1 lives on worker 1. Every refusal is answered once, on the thread
// the table names, for writes and reads alike.
TEST_F(SlotServiceTest, DataRequestsRouteToTheSlotsWorkerOrAnswerWhereRefused) {
  SlotTables::AddSlot(*service_, 1, 1);
  SlotTables::AddSlot(*service_, 3, 1);
  // This region is still opening, so even a request that is routed correctly ends in a refusal,
  // -13155, and no data I/O is started.
  AddRegion(1, 11, 1, region::Region::kStatePartial);
  AddRegion(1, 13, 1, region::Region::kStateDeleting);
  struct Case {
    const char* what;
    int32_t slot;
    int64_t region;
    int from_worker;  // -1: off the workers
    int code;
    int answer_worker;
  };
  // An unknown slot has no worker, so the caller's own thread answers, -1 or 0. A request made on
  // worker 0 for slot 1 is refused there and not passed on. Region 13 named under slot 3 gives
  // -13153 and not the -13157 of its state: whose region it is gets decided before its state is
  // looked at.
  const Case cases[] = {
      {"slot not held, off the workers", 7, 11, -1, -13151, -1},
      {"slot not held, on a worker", 7, 11, 0, -13151, 0},
      {"another worker's slot", 1, 11, 0, -13103, 0},
      {"region sn 0", 1, 0, -1, -13000, 1},
      {"region not in the map", 1, 99, -1, -13153, 1},
      {"deleting", 1, 13, -1, -13157, 1},
      {"opening", 1, 11, -1, -13155, 1},
      {"opening, asked on its worker", 1, 11, 1, -13155, 1},
      {"slot 1's region named under slot 3 of its worker", 3, 13, -1, -13153, 1},
      {"the same, asked on the worker", 3, 11, 1, -13153, 1},
  };
  RoutedAnswers answers;
  int tag = 0;
  for (const Case& c : cases) {
    for (bool write : {true, false}) {
      SCOPED_TRACE(fmt::format("{} write={}", c.what, write));
      // Each row uses two tags, one for the write and one for the read. The ten rows take 0 to 19,
      // clear of the 100s and 200s used further down.
      const int t = tag++;
      auto submit = [&, t] {
        if (write) {
          service_->Write(new RoutedIO<WriteIO>(&answers, t, c.slot, c.region));
        } else {
          service_->Read(new RoutedIO<ReadIO>(&answers, t, c.slot, c.region));
        }
        return 0;
      };
      if (c.from_worker < 0) {
        submit();
      } else {
        OnWorker(static_cast<size_t>(c.from_worker), submit);
      }
      const auto got = answers.Wait(t);
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(c.code, got[0].code);
      EXPECT_EQ(c.answer_worker, got[0].worker);
    }
  }

  // I/O switched off: refused on the slot's worker before the lookup.
  const uint64_t applied = ioswitch::AppliedUpdatesForTest();
  // The switch reaches the workers one by one and each counts the update it applied, so the test
  // waits until the count has grown by kWorkers. A request sent earlier could meet a worker that
  // still has I/O on.
  ioswitch::SwitchOff(scheduler::GetScheduler(), true);
  ASSERT_TRUE(common::test::WaitUntil([&] { return ioswitch::AppliedUpdatesForTest() >= applied + kWorkers; }));
  // Region 99 is not in the map and gave -13153 above. Getting -13189 now shows that the switch is
  // looked at before the region.
  service_->Write(new RoutedIO<WriteIO>(&answers, 100, 1, 99));
  service_->Read(new RoutedIO<ReadIO>(&answers, 101, 1, 99));
  for (int t : {100, 101}) {
    const auto got = answers.Wait(t);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(-13189, got[0].code);
    EXPECT_EQ(1, got[0].worker);
  }
  // The wait that follows counts from the same starting value, so it asks for 2 * kWorkers: one
  // round for switching off and one for switching on.
  ioswitch::SwitchOff(scheduler::GetScheduler(), false);
  ASSERT_TRUE(common::test::WaitUntil([&] { return ioswitch::AppliedUpdatesForTest() >= applied + 2 * kWorkers; }));

  // A refused post: answered at once on the calling thread.
  workers_.Shutdown();
  service_->Write(new RoutedIO<WriteIO>(&answers, 200, 1, 11));
  service_->Read(new RoutedIO<ReadIO>(&answers, 201, 1, 11));
  // Takes the lock directly instead of calling Wait: these answers were given before Write and
  // Read returned, and a missing one should fail the size check, not block the test.
  std::lock_guard<std::mutex> l(answers.mu);
  for (int t : {200, 201}) {
    ASSERT_EQ(1u, answers.answers[t].size());
    EXPECT_EQ(-13003, answers.answers[t][0].code);
    EXPECT_EQ(-1, answers.answers[t][0].worker);
  }
}

// Once the master's lease ended the server may no longer own its slots: a
// request that comes then (one queued while the process stood still) is
// refused as not ready, before the region lookup, and served again once a
// keep-alive moved the lease on.
TEST_F(SlotServiceTest, DataRequestsAfterTheLeaseAreRefused) {
  SlotTables::AddSlot(*service_, 1, 1);
  AddRegion(1, 11, 1, region::Region::kStatePartial);
  // Read once before the loop. The clock cannot go back, so when a request is handled it is at or
  // past this value, and a lease ending at now counts as ended.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  struct Case {
    const char* what;
    int64_t lease_end;
    int code;
  };
  // -13155 is the answer for the opening region, so it means that the request got past the lease
  // check; -13120 is the lease's refusal. The last row adds 3.6e12 ns, one hour, and shows that an
  // ended lease does not stay in force once a later end is set.
  const Case cases[] = {
      {"no lease granted", SlotService::kNoLease, -13155},
      {"lease ended", now - 1, -13120},
      {"lease ends right now", now, -13120},
      {"lease renewed", now + 3'600'000'000'000, -13155},
  };
  RoutedAnswers answers;
  int tag = 0;
  for (const Case& c : cases) {
    service_->set_lease_end_ns(c.lease_end);
    for (bool write : {true, false}) {
      SCOPED_TRACE(fmt::format("{} write={}", c.what, write));
      const int t = tag++;
      if (write) {
        service_->Write(new RoutedIO<WriteIO>(&answers, t, 1, 11));
      } else {
        service_->Read(new RoutedIO<ReadIO>(&answers, t, 1, 11));
      }
      const auto got = answers.Wait(t);
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(c.code, got[0].code);
      // Lease refusals come on worker 1 as well, so the lease is checked when the slot's worker
      // takes up the request, not when the caller submits it. That is what catches one that sat in
      // the queue while the lease ran out.
      EXPECT_EQ(1, got[0].worker);
    }
  }
}

// The plain forms build their requests and answer through them: refused
// off the workers on the calling thread, each callback once.
TEST_F(SlotServiceTest, PlainFormsAnswerOnceWhereRefused) {
  SlotTables::AddSlot(*service_, 1, 1);
  AddRegion(1, 13, 1, region::Region::kStateDeleting);
  struct Answer {
    int calls = 0;
    int32_t code = 1;
    int worker = -2;
    std::string detail;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Answer> answers;  // guarded by mu
  // Records one answer under its name, on the thread that gives it. The detail is text, so that
  // writes, reads and discards with their different results can share one map and one check.
  auto note = [&](const std::string& what, int32_t code, const std::string& detail) {
    {
      std::lock_guard<std::mutex> l(mu);
      Answer& a = answers[what];
      ++a.calls;
      a.code = code;
      a.worker = scheduler::IoWorker::GetTlsIndex();
      a.detail = detail;
    }
    cv.notify_all();
  };
  // Sends a write, a read and a discard under one tag. Their callbacks can run after this returns,
  // so they hold the tag by value; the mutex and the map belong to the test and outlive them.
  auto submit = [&](const std::string& tag, int32_t slot, int64_t region) {
    common::IOSlice data;
    data.append(std::string(100, 'w'));
    service_->Write(0, slot, region, 9, 4096, data,
                    [&, tag](int32_t code, uint32_t bytes) { note(tag + " write", code, std::to_string(bytes)); });
    service_->Read(0, slot, region, 9, 4097, 100, [&, tag](int32_t code, const ReadData& rd) {
      note(tag + " read", code, fmt::format("{} {} {} {}", rd.offset_, rd.first_lba_, rd.last_lba_, rd.blocks_.size()));
    });
    service_->Discard(slot, region, 9, 10, 100, [&, tag](int32_t code, const SlotService::DiscardCallbackInfo& info) {
      note(tag + " discard", code, fmt::format("{} {} {}", info.version, info.discarded_offset, info.discarded_length));
    });
  };
  auto wait = [&](const std::string& what) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return answers[what].calls > 0; });
    return answers[what];
  };
  struct Case {
    const char* tag;
    int32_t slot;
    int64_t region;
    int code;
    int worker;
  };
  const Case cases[] = {
      {"slot not held", 7, 11, -13151, -1},
      {"deleting", 1, 13, -13157, 1},
  };
  for (const Case& c : cases) {
    submit(c.tag, c.slot, c.region);
    const std::string tag = c.tag;
    // What a refused request still reports: the write 0 bytes, although 100 were given; the read
    // its offset 4097, blocks 1 up to 2 and no data blocks; the discard its version 9 with an
    // empty range.
    for (const auto& [what, detail] : std::map<std::string, std::string>{
             {tag + " write", "0"}, {tag + " read", "4097 1 2 0"}, {tag + " discard", "9 0 0"}}) {
      SCOPED_TRACE(what);
      const Answer a = wait(what);
      EXPECT_EQ(c.code, a.code);
      EXPECT_EQ(c.worker, a.worker);
      EXPECT_EQ(detail, a.detail);
    }
  }
  // A refused post: at once, on the calling thread.
  workers_.Shutdown();
  submit("stopped", 1, 13);
  // No waiting here: with the workers stopped, submit has already run the callbacks on this
  // thread. The lock is taken after submit, since note needs the same mutex.
  std::lock_guard<std::mutex> l(mu);
  for (const char* what : {"stopped write", "stopped read", "stopped discard"}) {
    EXPECT_EQ(-13003, answers[what].code) << what;
    EXPECT_EQ(-1, answers[what].worker) << what;
  }
  // Counted at the very end, after the workers stopped, so no late answer can be missed: three
  // submits with three requests each, every one answered once.
  for (const auto& [what, a] : answers) EXPECT_EQ(1, a.calls) << what;
}

TEST_F(SlotServiceTest, StateReport) {
  // The returned pointer keeps the slot alive, so its state can still be read after the service
  // has dropped it from the table.
  auto slot = SlotTables::AddSlot(*service_, 3, 0, SlotStatus_State_UP);
  SlotTables::Report(*service_, 3, SlotStatus_State_READ_ONLY_DB);
  EXPECT_EQ(SlotStatus_State_READ_ONLY_DB, slot->state.load());
  // Not in the table: only reported.
  SlotTables::Report(*service_, 9, SlotStatus_State_DOWN);
  EXPECT_EQ((std::vector<std::pair<int32_t, SlotStatus_State>>{{3, SlotStatus_State_READ_ONLY_DB},
                                                               {9, SlotStatus_State_DOWN}}),
            Reports());
  // DOWN for a slot in the table closes it without a report.
  SlotTables::Report(*service_, 3, SlotStatus_State_DOWN);
  // The slot is closed in the background, so the test polls until the lookup fails before it
  // checks the final state.
  ASSERT_TRUE(common::test::WaitUntil([&] {
    std::shared_ptr<Slot> s;
    return service_->GetSlot(3, &s) != 0;
  }));
  EXPECT_EQ(SlotStatus_State_DOWN, slot->state.load());
  // Still the two reports from before: closing the slot added none.
  EXPECT_EQ(2u, Reports().size());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
