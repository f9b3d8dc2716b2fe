// Version, capacity and index calls of the region service: the routines that
// build the replies, and the handlers through the real RPC layer on
// 127.0.0.1 with the slot service faked behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/service/region_service_routines.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/testing/counting_closure.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

using common::rpc::Controller;
using test::CountingClosure;
using test::HasRecord;
using test::LogCapture;

// The expected records below spell this address out, so the two have to change together.
const common::ServerAddress kRemote = [] {
  common::ServerAddress a;
  a = "127.0.0.1:4000";
  return a;
}();

// Runs fn on a fresh thread; a case's capture starts the call-site limiter
// afresh, so each case gets its own first record.
void OnFreshThread(const std::function<void()>& fn) {
  // The join makes it possible for fn to capture the case's locals by reference, and it ensures
  // that the record has been written before the capture is taken.
  std::thread t(fn);
  t.join();
}

// lba fills the chunk's own chunk_lba field. It is not the region LBA, which is the key under
// which a test stores the block, and the two often differ below.
slotdbpb::RegionBlock Chunk(uint64_t id, uint32_t lba, uint32_t crc) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(id);
  b.mutable_chunk()->set_chunk_lba(lba);
  b.mutable_chunk()->set_crc32(crc);
  b.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::GC);
  return b;
}
slotdbpb::RegionBlock Blank(uint32_t byte) {
  slotdbpb::RegionBlock b;
  b.mutable_blank()->set_byte(byte);
  return b;
}
// Takes a std::string, so a sequence with a zero byte in the middle keeps its full length.
slotdbpb::RegionBlock Repeated(const std::string& seq) {
  slotdbpb::RegionBlock b;
  b.mutable_repeated()->set_sequence(seq);
  return b;
}

// ---- ReadRegionIndex ----

TEST(RegionServiceIndexRoutine, ReadRegionIndexConversionTable) {
  // Six entries, of which the first two must vanish. The remaining keys 3 to 6 land at reply
  // positions 0 to 3, which is the shift the checks below rely on.
  auto entries = std::make_shared<RegionIndexEntries>();
  (*entries)[1] = {0, Chunk(1, 1, 1)};            // version 0: skipped
  (*entries)[2] = {-1, Chunk(2, 2, 2)};           // negative: skipped
  (*entries)[3] = {2, Blank(7)};                  // blank: byte dropped
  (*entries)[4] = {3, slotdbpb::RegionBlock()};   // no case: blank 0
  (*entries)[5] = {4, Chunk(0xABCDEF01, 5, 11)};  // chunk: source dropped
  (*entries)[6] = {5, Repeated(std::string("a\0b", 3))};

  // The routine does not select by these fields: the entries are handed in ready-made. They are
  // set so that the record can be checked for them.
  slotserverpb::ReadRegionIndexRequest req;
  req.set_slot_sn(1);
  req.set_region_sn(9);
  req.set_version(5);
  req.set_limit(100);
  slotserverpb::ReadRegionIndexResponse resp;
  CountingClosure done;
  LogCapture cap;
  OnFreshThread([&] {
    auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
    service::ReadRegionIndexRoutine(&req, &resp, guard, kRemote, 7, service::PerfNowUs(), 1, common::Error(0), entries);
  });
  const std::string logs = cap.Take();

  EXPECT_EQ(1, done.runs.load());
  EXPECT_FALSE(resp.has_header());
  // An assert rather than an expectation, since the lines below index into the reply and would
  // read past its end if entries were missing.
  ASSERT_EQ(4, resp.indexs_size());
  struct Want {
    uint32_t lba;
    int64_t version;
    slotserverpb::RegionIndex::BlockCase kind;
  };
  // The versions rise with the keys, so a mix-up of the entries shows in both columns.
  const Want want[] = {{3, 2, slotserverpb::RegionIndex::kBlank},
                       {4, 3, slotserverpb::RegionIndex::kBlank},
                       {5, 4, slotserverpb::RegionIndex::kChunk},
                       {6, 5, slotserverpb::RegionIndex::kRepeated}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].lba, resp.indexs(i).lba());
    EXPECT_EQ(want[i].version, resp.indexs(i).version());
    EXPECT_EQ(want[i].kind, resp.indexs(i).block_case());
  }
  // Went in as Blank(7) and comes out as 0: the conversion does not carry the byte. The next line
  // covers a block with no case set, which arrives as a blank too.
  EXPECT_EQ(0u, resp.indexs(0).blank().byte());
  EXPECT_EQ(0u, resp.indexs(1).blank().byte());
  EXPECT_EQ(0xABCDEF01u, resp.indexs(2).chunk().chunk_id());
  EXPECT_EQ(5u, resp.indexs(2).chunk().chunk_lba());
  EXPECT_EQ(11u, resp.indexs(2).chunk().crc32());
  // The length is given explicitly because a plain literal would end at the zero byte and compare
  // only "a".
  EXPECT_EQ(std::string("a\0b", 3), resp.indexs(3).repeated().sequence());
  // All six entries are counted as copied and four as valid; the request's numbers follow in the
  // same record.
  EXPECT_TRUE(HasRecord(logs, 2, "copy_num=6, valid_copy_num=4, slot_sn=1, region_sn=9, version=5")) << logs;
}

// Covers the replies built from a null map. Codes of either sign must reach the header as
// negative, and success must give an empty reply, not a crash on the missing map.
TEST(RegionServiceIndexRoutine, ReadRegionIndexWithoutMap) {
  struct Case {
    const char* name;
    int code;
    int want_header;  // 0: no header
  };
  const Case cases[] = {{"failed before the index was read", -13151, -13151},
                        {"positive code", 13153, -13153},
                        {"success without a map", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slotserverpb::ReadRegionIndexRequest req;
    slotserverpb::ReadRegionIndexResponse resp;
    CountingClosure done;
    LogCapture cap;
    OnFreshThread([&] {
      auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
      service::ReadRegionIndexRoutine(&req, &resp, guard, kRemote, 0, service::PerfNowUs(), 0, common::Error(c.code),
                                      nullptr);
    });
    const std::string logs = cap.Take();
    EXPECT_EQ(1, done.runs.load());
    EXPECT_EQ(0, resp.indexs_size());
    // A reply without a header returns the default message here, whose code is 0, so one
    // comparison serves both the failed and the successful cases.
    EXPECT_EQ(c.want_header, resp.header().err().code());
    // The number is 2^64 - 1, the mark for a map that did not come. It appears in the success case
    // as well, so it is tied to the null map and not to the error.
    EXPECT_TRUE(HasRecord(logs, 2, "copy_num=18446744073709551615, valid_copy_num=0")) << logs;
  }
}

// ---- the four list routines ----

// One list routine driven by the table: fills `results` (two entries) and
// calls the routine with `code`; returns (header code, results in reply).
struct ListCase {
  const char* name;
  // Returns plain numbers because the request and reply types differ per routine and live only
  // inside the function.
  std::function<std::pair<int, int>(const Guard&, int code)> run;
  const char* record;
};

// Req, Resp and Result are named by the caller, while Routine is deduced from the function passed
// in. The generated function hides the three types, which lets routines of different signatures
// share one table.
template <class Req, class Resp, class Result, class Routine>
ListCase MakeListCase(const char* name, Routine routine, const char* record) {
  return ListCase{name,
                  [routine](const Guard& guard, int code) {
                    Req req;
                    req.set_slot_sn(4);
                    Resp resp;
                    // Two entries with different region numbers are enough to show a swapped
                    // order. They are passed with error codes as well, to prove that the routine
                    // drops them.
                    std::vector<Result> results(2);
                    results[0].set_region_sn(10);
                    results[1].set_region_sn(11);
                    routine(&req, &resp, guard, kRemote, 3, service::PerfNowUs(), 2, code, results);
                    // The order is checked only when both entries came through. Any other size
                    // counts as in order here and is left to the caller, which compares the
                    // returned size with the number it expects.
                    int order_ok = resp.results_size() == 2
                                       ? (resp.results(0).region_sn() == 10 && resp.results(1).region_sn() == 11)
                                       : 1;
                    EXPECT_TRUE(order_ok);
                    return std::make_pair(resp.header().err().code(), resp.results_size());
                  },
                  record};
}

// Crosses each routine with a positive code, a negative code and success, then calls each once
// more on a guard that has already answered. The record texts must match character for character,
// including their uneven punctuation.
TEST(RegionServiceIndexRoutine, ListRoutineTable) {
  const ListCase routines[] = {
      MakeListCase<slotserverpb::GetRegionsVersionCapacityRequest, slotserverpb::GetRegionsVersionCapacityResponse,
                   slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>(
          "GetRegionsVersionCapacity", service::GetRegionsVersionCapacityRoutine,
          "GetRegionsVersionCapacityRoutine. remote=127.0.0.1:4000=, io_worker<2, slot=4, latency(us)=3"),
      MakeListCase<slotserverpb::RollbackRegionsVersionRequest, slotserverpb::RollbackRegionsVersionResponse,
                   slotserverpb::RollbackRegionsVersionResponse_RollbackResult>(
          "RollbackRegionsVersion", service::RollbackRegionsVersionRoutine,
          "RollbackRegionsVersionRoutine, remote=127.0.0.1:4000slot=4, io_worker=2>: latency(us)=3"),
      MakeListCase<slotserverpb::CopyRegionsVersionRequest, slotserverpb::CopyRegionsVersionResponse,
                   slotserverpb::CopyRegionsVersionResponse_CopyResult>(
          "CopyRegionsVersion", service::CopyRegionVersionRoutine,
          "CopyRegionVersionRoutine. remote=127.0.0.1:4000, io_worker=2slot=4, latency(us)=3"),
      MakeListCase<slotserverpb::GetRegionsCapacityRequest, slotserverpb::GetRegionsCapacityResponse,
                   slotserverpb::GetRegionsCapacityResponse_CapacityResult>(
          "GetRegionsCapacity", service::GetRegionsCapacityRoutine,
          "GetRegionsCapacityRoutine, remote=127.0.0.1:4000, io_worker2, slot=4, latency(us)=3"),
  };
  struct CodeCase {
    int code;
    int want_header;
    int want_results;
    const char* record_tail;
  };
  // The record tail says results.size=2 in all three rows although only the last one sends them:
  // the log shows what was delivered and the code as it was received, with its sign.
  const CodeCase codes[] = {{13151, -13151, 0, "results.size=2, code=13151"},
                            {-13151, -13151, 0, "results.size=2, code=-13151"},
                            {0, 0, 2, "results.size=2, code=0"}};
  for (const ListCase& r : routines) {
    for (const CodeCase& c : codes) {
      SCOPED_TRACE(std::string(r.name) + " code " + std::to_string(c.code));
      CountingClosure done;
      std::pair<int, int> got;
      LogCapture cap;
      // The capture is started before the thread, so the record written on that thread falls
      // inside it.
      OnFreshThread([&] {
        auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
        got = r.run(guard, c.code);
      });
      const std::string logs = cap.Take();
      EXPECT_EQ(1, done.runs.load());
      EXPECT_EQ(c.want_header, got.first);
      EXPECT_EQ(c.want_results, got.second);
      EXPECT_TRUE(HasRecord(logs, 2, r.record)) << logs;
      EXPECT_TRUE(HasRecord(logs, 2, c.record_tail)) << logs;
    }
    // A reply that has gone already is neither touched nor logged again.
    SCOPED_TRACE(std::string(r.name) + " after the reply");
    CountingClosure done;
    std::pair<int, int> got;
    LogCapture cap;
    OnFreshThread([&] {
      auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
      // Sends the reply before the routine is called, as happens when something else has finished
      // the call first. The routine is then given code 0 and two results, so any write to the
      // reply would be visible.
      guard->Run();
      got = r.run(guard, 0);
    });
    // The one run is the explicit guard->Run() above. A second would mean that the routine
    // answered again.
    EXPECT_EQ(1, done.runs.load());
    EXPECT_EQ(0, got.second);
    EXPECT_FALSE(HasRecord(cap.Take(), 2, r.record));
  }
}

// The reply frees the request: a done that overwrites it stands in for the
// free, so every record written after the reply must show the values the
// request held before it.
class ScribblingClosure : public google::protobuf::Closure {
 public:
  explicit ScribblingClosure(std::function<void()> scribble) : scribble_(std::move(scribble)) {}
  // The closure does not delete itself, unlike closures made for a single use, because the tests
  // keep it on the stack and read runs afterwards.
  void Run() override {
    ++runs;
    scribble_();
  }
  // A plain int is enough: the thread that runs done is joined before the test reads it.
  int runs = 0;

 private:
  std::function<void()> scribble_;
};

// Each case logs after its reply, so a routine that still read the request at that point would
// print 999999 in place of the original number.
TEST(RegionServiceIndexRoutine, RecordsReadTheRequestAsItWasBeforeTheReply) {
  struct Case {
    const char* name;
    // Runs the routine with a request of slot 4 (region 6, offset 8192)
    // whose done overwrites every field with 9s.
    std::function<int()> run;
    const char* record;
  };
  // Takes the messages by value, so every call works on fresh ones. The scribble refers to this
  // local req, which outlives the routine since the thread is joined before the lambda returns.
  auto list = [](auto routine, auto req, auto resp, auto results) {
    req.set_slot_sn(4);
    ScribblingClosure done([&req] { req.set_slot_sn(999999); });
    OnFreshThread([&] {
      auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
      routine(&req, &resp, guard, kRemote, 3, service::PerfNowUs(), 2, 0, results);
    });
    return done.runs;
  };
  // The four list cases borrow the list lambda by reference, which works because the table is used
  // up inside this test. The other cases build their own requests, as they have more fields to
  // overwrite.
  const Case cases[] = {
      {"GetRegionsVersionCapacity",
       [&] {
         return list(service::GetRegionsVersionCapacityRoutine, slotserverpb::GetRegionsVersionCapacityRequest(),
                     slotserverpb::GetRegionsVersionCapacityResponse(),
                     std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>(1));
       },
       "GetRegionsVersionCapacityRoutine. remote=127.0.0.1:4000=, io_worker<2, slot=4,"},
      {"RollbackRegionsVersion",
       [&] {
         return list(service::RollbackRegionsVersionRoutine, slotserverpb::RollbackRegionsVersionRequest(),
                     slotserverpb::RollbackRegionsVersionResponse(),
                     std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>(1));
       },
       "remote=127.0.0.1:4000slot=4, io_worker=2>"},
      {"CopyRegionsVersion",
       [&] {
         return list(service::CopyRegionVersionRoutine, slotserverpb::CopyRegionsVersionRequest(),
                     slotserverpb::CopyRegionsVersionResponse(),
                     std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>(1));
       },
       "io_worker=2slot=4, latency"},
      {"GetRegionsCapacity",
       [&] {
         return list(service::GetRegionsCapacityRoutine, slotserverpb::GetRegionsCapacityRequest(),
                     slotserverpb::GetRegionsCapacityResponse(),
                     std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult>(1));
       },
       "io_worker2, slot=4, latency"},
      {"DiffRegionVersion",
       [] {
         slotserverpb::DiffRegionVersionRequest req;
         req.set_slot_sn(4);
         req.set_offset(8192);
         req.set_length(4096);
         slotserverpb::DiffRegionVersionResponse resp;
         ScribblingClosure done([&req] {
           req.set_slot_sn(999999);
           req.set_offset(999999);
           req.set_length(999999);
         });
         OnFreshThread([&] {
           auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
           // One changed block is passed with code 0, so the success path is taken and the record
           // comes after a filled reply. offset, length and slot_sn each need a copy taken before
           // done.
           service::DiffRegionVersionRoutine(&req, &resp, guard, kRemote, 3, service::PerfNowUs(), 2, common::Error(0),
                                             {1});
         });
         return done.runs;
       },
       "offset=8192, len=4096slot=4, latency"},
      {"ReadRegionIndex",
       [] {
         // version and flush are not set, which is why the expected record shows version=0 and
         // flush=0.
         slotserverpb::ReadRegionIndexRequest req;
         req.set_slot_sn(4);
         req.set_region_sn(6);
         req.set_offset(8192);
         req.set_limit(5);
         slotserverpb::ReadRegionIndexResponse resp;
         ScribblingClosure done([&req] {
           req.set_slot_sn(999999);
           req.set_region_sn(999999);
           req.set_offset(999999);
           req.set_limit(999999);
         });
         OnFreshThread([&] {
           auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
           // An empty map and not a null one: the routine goes through its loop without adding an
           // entry, and the request fields are all that the case looks at.
           service::ReadRegionIndexRoutine(&req, &resp, guard, kRemote, 3, service::PerfNowUs(), 2, common::Error(0),
                                           std::make_shared<RegionIndexEntries>());
         });
         return done.runs;
       },
       "slot_sn=4, region_sn=6, version=0, offset=8192, flush=0, limit=5"},
      {"ReadRegionIndexLba",
       [] {
         slotserverpb::ReadRegionIndexLbaRequest req;
         req.set_slot_sn(4);
         req.set_region_sn(6);
         req.set_offset(8192);
         req.set_length(4096);
         slotserverpb::ReadRegionIndexLbaResponse resp;
         ScribblingClosure done([&req] {
           req.set_slot_sn(999999);
           req.set_region_sn(999999);
           req.set_offset(999999);
           req.set_length(999999);
         });
         OnFreshThread([&] {
           auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
           // An empty result with code 0 still produces a record, so the copied fields can be
           // checked without any block.
           service::ReadRegionIndexLbaRoutine(&req, &resp, guard, kRemote, 3, service::PerfNowUs(), 2, 0,
                                              ReadIndexResult());
         });
         return done.runs;
       },
       "slot_sn=4, region_sn=6, version=0, offset=8192, length=4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    // The capture is created just before and must exist when the routine logs. The 1 confirms that
    // done, and with it the scribble, really ran.
    EXPECT_EQ(1, c.run());
    const std::string logs = cap.Take();
    EXPECT_TRUE(HasRecord(logs, 2, c.record)) << logs;
    // A field's value: records carry thread ids, which could hold the digits.
    EXPECT_EQ(std::string::npos, logs.find("=999999")) << logs;
  }
}

// ---- diff offsets and index LBAs ----

TEST(RegionServiceIndexRoutine, DiffOffsetsAndIndexLbas) {
  {
    slotserverpb::DiffRegionVersionRequest req;
    slotserverpb::DiffRegionVersionResponse resp;
    CountingClosure done;
    auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
    // The braces list the LBAs out of order on purpose: the set sorts them, so the offsets are
    // expected as 0, 12288, 28672 and finally 17592186040320.
    service::DiffRegionVersionRoutine(&req, &resp, guard, kRemote, 0, service::PerfNowUs(), 0, common::Error(0),
                                      {7, 3, 0, 0xFFFFFFFFu});
    ASSERT_EQ(4, resp.diff_offsets_size());
    EXPECT_EQ(0, resp.diff_offsets(0));
    EXPECT_EQ(12288, resp.diff_offsets(1));
    EXPECT_EQ(7 * 4096, resp.diff_offsets(2));
    EXPECT_EQ(int64_t{0xFFFFFFFF} * 4096, resp.diff_offsets(3));  // no 32-bit overflow
  }
  {
    slotserverpb::DiffRegionVersionRequest req;
    slotserverpb::DiffRegionVersionResponse resp;
    CountingClosure done;
    auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
    // An LBA is passed along with the error. It must not appear in the reply, which then holds
    // only the header.
    service::DiffRegionVersionRoutine(&req, &resp, guard, kRemote, 0, service::PerfNowUs(), 0, common::Error(-13190),
                                      {3});
    EXPECT_EQ(0, resp.diff_offsets_size());
    EXPECT_EQ(-13190, resp.header().err().code());
  }
  {
    // Each block but the first breaks one condition: 2 has version 0, 3 is a blank, 4 is a
    // repeated sequence and 5 has a negative version. Only LBA 1 remains, giving copy_num=5 and
    // valid_copy_num=1.
    ReadIndexResult result;
    result.blocks[1] = {1, Chunk(1, 0, 0)};
    result.blocks[2] = {0, Chunk(2, 0, 0)};
    result.blocks[3] = {2, Blank(0)};
    result.blocks[4] = {2, Repeated("ab")};
    result.blocks[5] = {-3, Chunk(3, 0, 0)};
    slotserverpb::ReadRegionIndexLbaRequest req;
    slotserverpb::ReadRegionIndexLbaResponse resp;
    CountingClosure done;
    LogCapture cap;
    OnFreshThread([&] {
      auto guard = std::make_shared<ReplyGuard>(&done, nullptr);
      service::ReadRegionIndexLbaRoutine(&req, &resp, guard, kRemote, 0, service::PerfNowUs(), 0, 0, result);
    });
    ASSERT_EQ(1, resp.lbas_size());
    EXPECT_EQ(1u, resp.lbas(0));
    EXPECT_TRUE(HasRecord(cap.Take(), 2, "copy_num=5, valid_copy_num=1"));
  }
}

// ---- through the door ----

class RegionServiceIndexDoorTest : public test::RpcDoorTest {
 protected:
  RegionServiceIndexDoorTest() : RpcDoorTest(kVersionDoor) {}
};

// Calls the handler object directly and not through the stub, so that the test's own closure is
// the done that runs and can tell which thread sent the reply.
TEST_F(RegionServiceIndexDoorTest, ReadRegionIndexRepliesFromTheExecutor) {
  HoldSlot(3, 2);
  test::FakeIndexBackend* backend = nullptr;
  AddRegionOf(3, 12, 2, {.version = 4, .data = false}, &backend);
  // The read starts at byte 8192, which is LBA 2, and asks for version 4. LBA 1 lies before the
  // start and LBA 9 was written at version 5, so LBA 8 is the only entry that fits.
  backend->StoreEntry(1, 1, Chunk(4, 0, 0));  // before the offset
  backend->StoreEntry(8, 1, Chunk(5, 0, 0));
  backend->StoreEntry(9, 5, Chunk(6, 0, 0));  // above the version
  slotserverpb::ReadRegionIndexRequest req;
  req.set_slot_sn(3);
  req.set_region_sn(12);
  req.set_version(4);
  req.set_offset(8192);
  req.set_flush(true);
  req.set_limit(50);
  // The handler does not pass the length on. A value that is not a multiple of the block size
  // shows that it has no influence on the result.
  req.set_length(999);
  slotserverpb::ReadRegionIndexResponse resp;
  Controller cntl;
  CountingClosure done;
  region_service_->ReadRegionIndex(&cntl, &req, &resp, &done);
  // The reply is sent from another thread, so neither resp nor the closure's fields may be read
  // before this returns.
  done.Wait();
  EXPECT_EQ(-1, done.worker_index.load());  // not an I/O worker
  EXPECT_NE(std::this_thread::get_id(), done.thread);
  EXPECT_FALSE(resp.has_header());
  ASSERT_EQ(1, resp.indexs_size());
  EXPECT_EQ(8u, resp.indexs(0).lba());
  // One call to the limited read shows that the request took this path and was not split or
  // repeated.
  EXPECT_EQ(1, backend->CallCount("ReadBlockIndexLimit"));
}

TEST_F(RegionServiceIndexDoorTest, SlotBoundCallsRunOnTheSlotsWorker) {
  // Slot 5 is put on worker 1 and not on 0, because 0 is also the fallback for unknown slots and
  // would hide a handler that ignores the slot.
  HoldSlot(5, 1);
  test::FakeIndexBackend* backend = nullptr;
  AddRegionOf(5, 9, 1, {.data = false}, &backend);
  backend->StoreEntry(2, 1, Chunk(7, 0, 0));
  slotserverpb::RegionService_Stub stub(&channel_);
  {
    // Any other worker would answer that it does not own the slot.
    slotserverpb::ReadRegionIndexLbaRequest req;
    req.set_slot_sn(5);
    req.set_region_sn(9);
    req.set_version(1);
    // Byte 4096 with length 8192 covers LBAs 1 and 2. The entry stored at LBA 2 sits in the last
    // block of the range, so a range cut one block short would lose it.
    req.set_offset(4096);
    req.set_length(8192);
    slotserverpb::ReadRegionIndexLbaResponse resp;
    Controller cntl;
    // With a null done the stub returns only once the answer is there, so the reply can be checked
    // on the next lines.
    stub.ReadRegionIndexLba(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_FALSE(resp.has_header()) << resp.header().err().code();
    EXPECT_EQ(std::vector<uint32_t>{2}, std::vector<uint32_t>(resp.lbas().begin(), resp.lbas().end()));
  }
  struct Case {
    int slot;
    int want;
  };
  // Slot 77 is not held: worker 0 reports it. Slot 5's capacity is read on
  // its worker (a debug build stops on any other).
  for (const Case& c : {Case{77, -13151}, Case{5, 0}}) {
    SCOPED_TRACE(c.slot);
    slotserverpb::GetRegionsCapacityRequest req;
    req.set_slot_sn(c.slot);
    // Region 9 is named for both slots. For slot 77 that makes no difference, since the slot
    // itself is not found.
    req.add_region_sns(9);
    req.set_capacity_type(slotserverpb::kTotalCapacity);
    slotserverpb::GetRegionsCapacityResponse resp;
    Controller cntl;
    stub.GetRegionsCapacity(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(c.want, resp.header().err().code());
    EXPECT_EQ(c.want == 0 ? 1 : 0, resp.results_size());
  }
}

// A capacity reply of more entries than the worker answers in a step is
// built and sent off the worker, whole and in request order; a short one
// still answers from the worker.
TEST_F(RegionServiceIndexDoorTest, LargeCapacityRepliesLeaveTheWorker) {
  HoldSlot(5, 1);
  AddRegionOf(5, 9, 1, {.data = false});
  AddRegionOf(5, 10, 1, {.data = false});
  // The first size stays well within one step and the second is the smallest that exceeds it, so
  // an off-by-one in the limit would keep the second reply on the worker.
  for (const int n : {3, SlotService::kCapacityStepEntries + 1}) {
    SCOPED_TRACE(n);
    slotserverpb::GetRegionsCapacityRequest req;
    req.set_slot_sn(5);
    // Alternates regions 9 and 10, so three requests read 9, 10, 9. The repeated numbers show that
    // duplicates are each answered, and the alternation makes a reordered or shortened reply
    // visible.
    for (int i = 0; i < n; ++i) req.add_region_sns(9 + i % 2);
    req.set_capacity_type(slotserverpb::kTotalCapacity);
    slotserverpb::GetRegionsCapacityResponse resp;
    Controller cntl;
    CountingClosure done;
    region_service_->GetRegionsCapacity(&cntl, &req, &resp, &done);
    done.Wait();
    // 1 is the worker the slot was placed on and -1 stands for a thread that is no I/O worker. n >
    // 3 is true only for the long request.
    EXPECT_EQ(n > 3 ? -1 : 1, done.worker_index.load());
    EXPECT_FALSE(resp.has_header()) << resp.header().err().code();
    ASSERT_EQ(n, resp.results_size());
    for (int i = 0; i < n; ++i) ASSERT_EQ(9 + i % 2, resp.results(i).region_sn()) << i;

    // The version capacity call takes the same road with its own message types. It gets a
    // controller and a closure of its own, so the first call cannot influence what is checked.
    slotserverpb::GetRegionsVersionCapacityRequest vreq;
    vreq.set_slot_sn(5);
    for (int i = 0; i < n; ++i) {
      // clone stays unset, so the handler skips the address check and the missing address does no
      // harm.
      auto* p = vreq.add_capacity_paremeters();
      p->set_region_sn(9 + i % 2);
      p->add_versions(1);
    }
    slotserverpb::GetRegionsVersionCapacityResponse vresp;
    Controller vcntl;
    CountingClosure vdone;
    region_service_->GetRegionsVersionCapacity(&vcntl, &vreq, &vresp, &vdone);
    vdone.Wait();
    EXPECT_EQ(n > 3 ? -1 : 1, vdone.worker_index.load());
    EXPECT_FALSE(vresp.has_header()) << vresp.header().err().code();
    ASSERT_EQ(n, vresp.results_size());
    for (int i = 0; i < n; ++i) ASSERT_EQ(9 + i % 2, vresp.results(i).region_sn()) << i;
  }
}

// The LBAs of an index read are turned into the reply, and the walk's
// entries freed, off the worker once there are more than it answers in a
// step; a short answer still comes from the worker.
TEST_F(RegionServiceIndexDoorTest, LargeIndexLbaRepliesLeaveTheWorker) {
  HoldSlot(5, 1);
  // Each round gets a region of its own. If the second round reused region 9, the entries stored
  // in the first would mix with its own.
  int64_t region_sn = 9;
  for (const int n : {3, SlotService::kCapacityStepEntries + 1}) {
    SCOPED_TRACE(n);
    test::FakeIndexBackend* backend = nullptr;
    // 2^21 bytes make 512 blocks, and LBAs 0 to n - 1 must fit inside them. A larger step size
    // would need a larger region here.
    AddRegionOf(5, region_sn, 1, {.size = int64_t{1} << 21, .data = false}, &backend);
    for (int lba = 0; lba < n; ++lba) backend->StoreEntry(static_cast<uint32_t>(lba), 1, Chunk(7, 0, 0));
    slotserverpb::ReadRegionIndexLbaRequest req;
    req.set_slot_sn(5);
    req.set_region_sn(region_sn++);
    req.set_version(1);
    req.set_offset(0);
    // Offset 0 with length 0 asks for the whole region, so every stored entry is walked and
    // counted against the step limit.
    req.set_length(0);
    slotserverpb::ReadRegionIndexLbaResponse resp;
    Controller cntl;
    CountingClosure done;
    region_service_->ReadRegionIndexLba(&cntl, &req, &resp, &done);
    done.Wait();
    EXPECT_EQ(n > 3 ? -1 : 1, done.worker_index.load());
    EXPECT_FALSE(resp.has_header()) << resp.header().err().code();
    ASSERT_EQ(n, resp.lbas_size());
    // The LBAs are expected in ascending order, both from the worker and from the executor.
    for (int i = 0; i < n; ++i) ASSERT_EQ(static_cast<uint32_t>(i), resp.lbas(i)) << i;
  }
}

// A region has up to 2^44 bytes, 2^32 blocks. A whole-region read (length
// 0: what a clone asks its source for) of the largest ones answers instead
// of stopping the server on a range counted in 32 bits, and the last
// block's LBA comes back whole.
TEST_F(RegionServiceIndexDoorTest, IndexLbasOfTheLargestRegions) {
  HoldSlot(5, 1);
  slotserverpb::RegionService_Stub stub(&channel_);
  using Lbas = std::vector<uint32_t>;
  // Returns the header code and a copied list, as the reply message is gone when the lambda ends.
  // The version is left at 0, and the entry stored below at version 1 is still expected back.
  auto read = [&stub](int64_t region_sn, int64_t offset) {
    slotserverpb::ReadRegionIndexLbaRequest req;
    req.set_slot_sn(5);
    req.set_region_sn(region_sn);
    req.set_offset(offset);
    req.set_length(0);
    slotserverpb::ReadRegionIndexLbaResponse resp;
    Controller cntl;
    stub.ReadRegionIndexLba(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return std::make_pair(resp.header().err().code(), Lbas(resp.lbas().begin(), resp.lbas().end()));
  };
  struct Case {
    const char* name;
    int64_t size;
  };
  // The sizes sit around the limits of 32-bit arithmetic: 2^31 blocks, 2^32 - 1 blocks and 2^32
  // blocks. The last block count no longer fits in 32 bits although its highest LBA does.
  const Case cases[] = {
      {"2^43", int64_t{1} << 43}, {"2^44 - 4096", (int64_t{1} << 44) - 4096}, {"2^44", int64_t{1} << 44}};
  int64_t region_sn = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++region_sn;
    test::FakeIndexBackend* backend = nullptr;
    AddRegionOf(5, region_sn, 1, {.size = c.size, .version = 2, .data = false}, &backend);
    ASSERT_NE(nullptr, backend);
    // The empty region is read in full before anything is stored. This is the case where the range
    // has its greatest length.
    EXPECT_EQ(std::make_pair(0, Lbas{}), read(region_sn, 0));
    // The division and the subtraction are done in 64 bits and only the result is narrowed. For
    // 2^44 bytes that is 4294967296 - 1 = 4294967295, the largest value a uint32_t holds.
    const uint32_t last = static_cast<uint32_t>(c.size / 4096 - 1);
    backend->StoreEntry(last, 1, Chunk(9, 0, 0));
    // Starts at the last block, so the range is one block long and must return just that LBA.
    EXPECT_EQ(std::make_pair(0, Lbas{last}), read(region_sn, c.size - 4096));
    // An offset equal to the size is already outside the region. It is refused with -13158, not
    // answered as an empty range.
    EXPECT_EQ(std::make_pair(-13158, Lbas{}), read(region_sn, c.size));
  }
}

TEST_F(RegionServiceIndexDoorTest, CompactionStatusOnlyOnSuccess) {
  HoldSlot(2, 0);
  AddRegionOf(2, 3, 0, {.data = false});
  // Region 4 exists but is not open, so its request fails at the lookup and not for lack of a
  // region.
  AddRegionOf(2, 4, 0, {.state = region::Region::kStateNotOpen, .data = false});
  slotserverpb::RegionService_Stub stub(&channel_);
  auto compact = [&](int64_t region_sn) {
    slotserverpb::CompactRegionVersionRequest req;
    req.set_slot_sn(2);
    req.set_region_sn(region_sn);
    req.set_start_version(0);
    req.set_end_version(1);
    slotserverpb::CompactRegionVersionResponse resp;
    Controller cntl;
    stub.CompactRegionVersion(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // status() reads 0 when the field is not set. A failed call and one that is still in progress
    // therefore look alike in the second number and differ only in the first.
    return std::make_pair(resp.header().err().code(), resp.status());
  };
  // A refused lookup carries no status; the first request of a range
  // answers "in progress" and a later one "finished" once the commit ran.
  EXPECT_EQ(std::make_pair(-13155, 0), compact(4));
  // Has to be the first request for region 3: a later one could already find the range finished
  // and answer 1.
  EXPECT_EQ(std::make_pair(0, 0), compact(3));
  // Every poll sends the same compaction request again, and the loop ends at the first one that
  // answers code 0 with status 1.
  EXPECT_TRUE(common::test::WaitUntil([&] { return compact(3) == std::make_pair(0, 1); }));
}

// Copy sources and clone sources make this server connect to them: only
// peers on the cluster network pass the door.
TEST_F(RegionServiceIndexDoorTest, NamedPeersMustLieOnTheClusterNetwork) {
  HoldSlot(1, 0);
  slotserverpb::RegionService_Stub stub(&channel_);
  struct Case {
    const char* addr;
    bool passes;
  };
  // The second address has a valid form but lies outside the network. The last two, one without a
  // port and one empty, are refused with the same code.
  const Case cases[] = {{"127.0.0.9:9050", true}, {"10.1.2.3:9050", false}, {"127.0.0.9", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    {
      slotserverpb::CopyRegionsVersionRequest req;
      req.set_slot_sn(1);
      auto* p = req.add_copy_paremeters();
      p->set_source_slot_addr(c.addr);
      p->set_source_slot_sn(1);
      p->set_source_region_sn(1);
      p->set_copy_version(1);
      p->set_region_sn(4);  // not held: a request past the door finds no region
      slotserverpb::CopyRegionsVersionResponse resp;
      Controller cntl;
      stub.CopyRegionsVersion(&cntl, &req, &resp, nullptr);
      ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
      // The two codes tell how far the request came: -13153 is the missing region found behind the
      // door, -13000 the refusal at the door itself.
      EXPECT_EQ(c.passes ? -13153 : -13000, resp.header().err().code());
    }
    {
      slotserverpb::GetRegionsVersionCapacityRequest req;
      req.set_slot_sn(1);
      // This entry has an empty address, which the table above lists as refused. When the second
      // entry passes, the call still gets through, so the check must have skipped this one.
      auto* plain = req.add_capacity_paremeters();  // no clone: its address is not looked at
      plain->set_region_sn(4);
      plain->add_versions(1);
      auto* p = req.add_capacity_paremeters();
      // Setting the flag is what makes the address count. The refused cases here depend on the
      // second entry alone, so a check that stopped after the first would let them through.
      p->set_clone(true);
      p->set_clone_slot_addr(c.addr);
      slotserverpb::GetRegionsVersionCapacityResponse resp;
      Controller cntl;
      stub.GetRegionsVersionCapacity(&cntl, &req, &resp, nullptr);
      ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
      EXPECT_EQ(c.passes ? -13153 : -13000, resp.header().err().code());
    }
  }
}

// Every method of the region service answers an empty request through the
// door (the layer frees the request once the reply has gone: an
// AddressSanitizer build of this binary catches any read after that).
TEST_F(RegionServiceIndexDoorTest, EveryMethodAnswersAnEmptyRequest) {
  // The methods are taken from the service descriptor, so one added to the service later is
  // covered without a change here.
  const google::protobuf::ServiceDescriptor* sd = slotserverpb::RegionService::descriptor();
  for (int i = 0; i < sd->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = sd->method(i);
    SCOPED_TRACE(m->name());
    // The prototypes supply the right message type for each method, and New() hands over objects
    // that the unique_ptrs free at the end of the round.
    std::unique_ptr<google::protobuf::Message> req(region_service_->GetRequestPrototype(m).New());
    std::unique_ptr<google::protobuf::Message> resp(region_service_->GetResponsePrototype(m).New());
    Controller cntl;
    channel_.CallMethod(m, &cntl, req.get(), resp.get(), nullptr);
    // Some methods refuse an empty request at the RPC level; none may leave
    // the call unanswered.
    EXPECT_NE(common::rpc::ERPCTIMEDOUT, cntl.ErrorCode()) << cntl.ErrorText();
  }
}

// The region service behind a door of its own, counting the calls whose
// handler has returned (its work is then queued on a worker).
class CountingRegionService : public slotserverpb::RegionService {
 public:
  // inner is borrowed and must outlive this object.
  explicit CountingRegionService(google::protobuf::Service* inner) : inner_(inner) {}
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    // The count goes up only after the inner call has returned, so a counted call has already made
    // its post. Counting first would let the test stop the server while some calls were still on
    // their way to the queue.
    inner_->CallMethod(method, controller, request, response, done);
    handled.fetch_add(1);
  }
  // Handlers may return on several RPC threads while the test thread reads the number, hence the
  // atomic.
  std::atomic<int> handled{0};

 private:
  google::protobuf::Service* inner_;
};

// The server stops its door, then its workers, then joins the door: calls
// still queued on a stopped worker are failed, so the join ends.
TEST_F(RegionServiceIndexDoorTest, StopWithQueuedCallsFailsThemAndJoins) {
  constexpr int kCalls = 2000;
  HoldSlot(1, 0);
  CountingRegionService counting(region_service_.get());
  common::rpc::test::LoopbackDoor door;
  common::rpc::ChannelOptions co;
  // Longer than the waits below are expected to take, so that a call does not end by its own
  // timeout and pass for one failed by the stop.
  co.timeout_ms = 120000;
  // Without retries each call reaches the service at most once, which lets the test compare
  // handled with kCalls.
  co.max_retry = 0;
  ASSERT_EQ(0, door.Open({&counting}, co));

  // blocked tells the test that the worker is busy, and release lets it go on. The task holds a
  // copy of the shared future but refers to blocked in this frame.
  std::promise<void> blocked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(scheduler::GetScheduler()->Schedule(0, __FILE__, __LINE__, [&blocked, released] {
    blocked.set_value();
    released.wait();
  }));
  // From here on worker 0, to which slot 1 belongs, is occupied, so every call sent below stays in
  // its queue.
  blocked.get_future().wait();

  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;  // guarded by mu
  struct Answered : google::protobuf::Closure {
    std::mutex* mu = nullptr;
    std::condition_variable* cv = nullptr;
    int* answered = nullptr;
    void Run() override {
      std::lock_guard<std::mutex> l(*mu);
      ++*answered;
      // Notified with the lock still held: the waiting test cannot leave its wait and destroy the
      // condition variable before this call is finished.
      cv->notify_all();
    }
  };
  struct Call {
    slotserverpb::DiffRegionVersionRequest req;
    slotserverpb::DiffRegionVersionResponse resp;
    Controller cntl;
    Answered done;
  };
  // Each call is allocated separately, because the RPC layer keeps pointers to its request, reply,
  // controller and closure while the vector grows and moves its elements.
  std::vector<std::unique_ptr<Call>> calls;
  slotserverpb::RegionService_Stub stub(&door.channel);
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    Call* c = calls.back().get();
    c->req.set_slot_sn(1);
    c->done.mu = &mu;
    c->done.cv = &cv;
    c->done.answered = &answered;
    stub.DiffRegionVersion(&c->cntl, &c->req, &c->resp, &c->done);
  }
  const auto all_queued = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls until each handler has returned or two minutes have passed. The assert after the loop
  // tells the two apart.
  while (counting.handled.load() < kCalls && std::chrono::steady_clock::now() < all_queued) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kCalls, counting.handled.load());

  // The order matters: the door stops first, then the scheduler while its worker is still blocked,
  // and only then is the worker released. It wakes up already stopped with the calls still queued,
  // which is the situation under test.
  door.server.Stop(0);
  scheduler::GetScheduler()->Stop();
  release.set_value();
  // The join runs on a thread of its own so that the test can put a time limit on it and report a
  // hang.
  auto joined = std::async(std::launch::async, [&door] { return door.server.Join(); });
  // A bound that only a hang reaches.
  const bool ended = joined.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the door's join waits for calls queued on a stopped worker";
  if (!ended) scheduler::ShutdownScheduler();  // frees the queue, so the join can end
  // Waited for even after a failure, because the task refers to door, which must not be destroyed
  // while it is being joined.
  joined.wait();
  {
    std::unique_lock<std::mutex> l(mu);
    // The server's join says nothing about closures on the client side, so the test waits for all
    // of them before it reads the controllers or lets the calls go.
    cv.wait(l, [&] { return answered == kCalls; });
  }
  // Each call failed: refused by the stopping worker (ELOGOFF) or canceled
  // by the stopping door, never answered as a success.
  for (const auto& c : calls) EXPECT_TRUE(c->cntl.Failed());
}

// A stopped scheduler refuses every post: each handler answers at once with
// -13003 in its reply header (no result, no dropped call), one case per
// reply shape.
TEST_F(RegionServiceIndexDoorTest, RefusedPostAnswersShutdownAtOnce) {
  HoldSlot(1, 0);
  // After the scheduler's join no post is accepted, which sends each handler down the refusal
  // branch of PostOrRefuse.
  scheduler::GetScheduler()->Join();
  RegionServiceImpl* svc = region_service_.get();
  struct Case {
    const char* name;
    // Calls the handler; the header code and whether anything but the
    // header was answered.
    std::function<std::pair<int, bool>(Controller*, CountingClosure*)> call;
  };
  const Case cases[] = {
      {"GetRegionsVersionCapacity",
       [svc](Controller* cntl, CountingClosure* done) {
         // Request and reply are locals of the case. That works only because a refused post is
         // answered before the handler returns; a late reply would write into objects that no
         // longer exist.
         slotserverpb::GetRegionsVersionCapacityRequest req;
         req.set_slot_sn(1);
         req.add_capacity_paremeters()->set_region_sn(4);
         slotserverpb::GetRegionsVersionCapacityResponse resp;
         svc->GetRegionsVersionCapacity(cntl, &req, &resp, done);
         return std::make_pair(resp.header().err().code(), resp.results_size() > 0);
       }},
      {"RollbackRegionsVersion",
       [svc](Controller* cntl, CountingClosure* done) {
         slotserverpb::RollbackRegionsVersionRequest req;
         req.set_slot_sn(1);
         slotserverpb::RollbackRegionsVersionResponse resp;
         svc->RollbackRegionsVersion(cntl, &req, &resp, done);
         return std::make_pair(resp.header().err().code(), resp.results_size() > 0);
       }},
      {"CopyRegionsVersion",
       [svc](Controller* cntl, CountingClosure* done) {
         slotserverpb::CopyRegionsVersionRequest req;
         req.set_slot_sn(1);
         // The address lies on the cluster network, so the call passes the peer check and reaches
         // the post. A refused one would answer -13000 and miss the point of the test.
         req.add_copy_paremeters()->set_source_slot_addr("127.0.0.9:9050");
         slotserverpb::CopyRegionsVersionResponse resp;
         svc->CopyRegionsVersion(cntl, &req, &resp, done);
         return std::make_pair(resp.header().err().code(), resp.results_size() > 0);
       }},
      {"GetRegionsCapacity",
       [svc](Controller* cntl, CountingClosure* done) {
         slotserverpb::GetRegionsCapacityRequest req;
         req.set_slot_sn(1);
         slotserverpb::GetRegionsCapacityResponse resp;
         svc->GetRegionsCapacity(cntl, &req, &resp, done);
         return std::make_pair(resp.header().err().code(), resp.results_size() > 0);
       }},
      {"CompactRegionVersion",
       [svc](Controller* cntl, CountingClosure* done) {
         slotserverpb::CompactRegionVersionRequest req;
         req.set_slot_sn(1);
         slotserverpb::CompactRegionVersionResponse resp;
         svc->CompactRegionVersion(cntl, &req, &resp, done);
         // This reply has no list, so the status stands in for it: it must still be 0, as no
         // compaction answered.
         return std::make_pair(resp.header().err().code(), resp.status() != 0);
       }},
      {"ReadRegionIndex",
       [svc](Controller* cntl, CountingClosure* done) {
         slotserverpb::ReadRegionIndexRequest req;
         req.set_slot_sn(1);
         slotserverpb::ReadRegionIndexResponse resp;
         svc->ReadRegionIndex(cntl, &req, &resp, done);
         // This handler normally answers from the executor. A refusal comes before that stage, so
         // it too is answered on the calling thread.
         return std::make_pair(resp.header().err().code(), resp.indexs_size() > 0);
       }},
      {"ReadRegionIndexLba",
       [svc](Controller* cntl, CountingClosure* done) {
         slotserverpb::ReadRegionIndexLbaRequest req;
         req.set_slot_sn(1);
         slotserverpb::ReadRegionIndexLbaResponse resp;
         svc->ReadRegionIndexLba(cntl, &req, &resp, done);
         return std::make_pair(resp.header().err().code(), resp.lbas_size() > 0);
       }},
      {"DiffRegionVersion",
       [svc](Controller* cntl, CountingClosure* done) {
         slotserverpb::DiffRegionVersionRequest req;
         req.set_slot_sn(1);
         slotserverpb::DiffRegionVersionResponse resp;
         svc->DiffRegionVersion(cntl, &req, &resp, done);
         return std::make_pair(resp.header().err().code(), resp.diff_offsets_size() > 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller cntl;
    CountingClosure done;
    const auto [code, more] = c.call(&cntl, &done);
    // Read without waiting for the closure: a reply sent later from another thread would leave the
    // count at 0 here.
    EXPECT_EQ(1, done.runs.load());  // answered inside the call
    // The RPC succeeds and the refusal is carried in the reply header, so a client has to look at
    // both to learn the outcome.
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(-13003, code);
    EXPECT_FALSE(more);
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
