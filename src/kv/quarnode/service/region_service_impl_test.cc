// The region service through the real RPC layer on 127.0.0.1, with the slot
// service faked behind it.
#include "kv/quarnode/service/region_service_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "common/testing/no_block_memory.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/service/bytes_gate.h"
#include "kv/quarnode/service/rpc_frame.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

using common::rpc::Controller;
using test::FakeSlotIo;
using test::HasRecord;
using test::LogCapture;

// The door over the slot service, its slots holding regions whose data path
// runs for real.
class RegionServiceDataTest : public test::RpcDoorTest {
 protected:
  // gtest builds a fixture without arguments, so the door needs a default. RegionServiceCountTest
  // passes its own Door through this parameter to get the same helpers over a door with perf
  // buckets.
  explicit RegionServiceDataTest(Door door = Door{.data_regions = true}) : RpcDoorTest(door) {}

  // Offset 8192 and version 3 are fixed, so the tests that expect a write to succeed add their
  // region with version 3 and look for the bytes at 8192. The length is passed apart from the data
  // so that a case can make the two disagree.
  slotserverpb::WriteRegionResponse Write(int slot, int64_t length, const std::string& data, Controller* cntl,
                                          int64_t region = 5) {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::WriteRegionRequest req;
    req.set_slot_sn(slot);
    req.set_region_sn(region);
    req.set_offset(8192);
    req.set_length(length);
    req.set_version(3);
    // append adds to what the attachment already holds. Pass a fresh Controller for each call, or
    // a second write carries the first one's bytes as well and fails the length check.
    cntl->request_attachment().append(data);
    slotserverpb::WriteRegionResponse resp;
    // A null closure makes the call block until the reply is in, which is why resp can be returned
    // on the next line.
    stub.WriteRegion(cntl, &req, &resp, nullptr);
    return resp;
  }
  // The bytes that were read come back in cntl's response attachment, not in the returned message,
  // so the caller has to keep the Controller to check them. The version is fixed at 2, which the
  // regions set up for plain reads use too.
  slotserverpb::ReadRegionResponse Read(int slot, int64_t offset, int64_t length, bool sparse, Controller* cntl,
                                        int64_t region = 6) {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::ReadRegionRequest req;
    req.set_slot_sn(slot);
    req.set_region_sn(region);
    req.set_offset(offset);
    req.set_length(length);
    req.set_version(2);
    req.set_sparse(sparse);
    slotserverpb::ReadRegionResponse resp;
    stub.ReadRegion(cntl, &req, &resp, nullptr);
    return resp;
  }

  // Through the slot service, bypassing the door: the code.
  int Store(int slot, int64_t region, int64_t version, int64_t offset, const std::string& bytes) {
    common::IOSlice data;
    EXPECT_EQ(0, data.append(bytes.data(), bytes.size()));
    std::promise<int> answer;
    // The callback holds answer by reference and may run on another thread. The get() below keeps
    // this frame, and so the promise, in place until the callback has delivered the code.
    slots_.Write(0, slot, region, version, offset, data, [&answer](int32_t code, uint32_t) { answer.set_value(code); });
    return answer.get_future().get();
  }
  // (code, the bytes) of a read at the current version.
  std::pair<int, std::string> Load(int slot, int64_t region, int64_t offset, uint32_t length) {
    std::promise<std::pair<int, std::string>> answer;
    // The 0 stands where Store passes its version and asks for the current one. The data is merged
    // into one string only when the code is 0; a failed read gives an empty string, which cannot
    // pass for a block of zeros in a comparison.
    slots_.Read(0, slot, region, 0, offset, length, [&answer](int32_t code, const ReadData& rd) {
      answer.set_value({code, code == 0 ? rd.MergeFullData().to_string() : std::string()});
    });
    return answer.get_future().get();
  }
};

// The cases run in order against the same region 5, and stored follows its contents along. The
// refusals come first and expect zeros; after the success case the block holds 'w', and the last
// case, which writes 'f' to region 7, still expects 'w' in region 5. Moving a case means changing
// stored.
TEST_F(RegionServiceDataTest, WriteRegionTable) {
  HoldSlot(1, 1);
  AddRegionOf(1, 5, 1, {.version = 3});
  AddRegionOf(1, 7, 1, {.state = region::Region::kStateDeleting, .data = false});
  const std::string zeros(4096, '\0');
  struct Case {
    const char* name;
    int64_t region;
    int64_t length;
    std::string data;
    int want_code;  // header code, 0: no header
    bool reaches_slot;
    std::string stored;  // the bytes at 8192 afterwards
  };
  // The door compares the length with the attachment size: 4096 against 4097 or 4095 bytes is
  // refused, and so is -1 against 0 bytes. Length 0 with an empty attachment agrees, passes the
  // door and is refused further in with another code, -13162.
  const Case cases[] = {
      {"attachment one byte long", 5, 4096, std::string(4097, 'a'), -13000, false, zeros},
      {"attachment one byte short", 5, 4096, std::string(4095, 'a'), -13000, false, zeros},
      {"negative length, empty attachment", 5, -1, "", -13000, false, zeros},
      {"length 0, empty attachment: the region refuses it", 5, 0, "", -13162, true, zeros},
      {"success", 5, 4096, std::string(4096, 'w'), 0, true, std::string(4096, 'w')},
      {"region being deleted", 7, 4096, std::string(4096, 'f'), -13157, true, std::string(4096, 'w')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Controller cntl;
    slotserverpb::WriteRegionResponse resp = Write(1, c.length, c.data, &cntl, c.region);
    const std::string logs = capture.Take();
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // A successful write leaves the header unset. An unset header also reads as code 0, so the
    // code check on its own could not tell a missing header from one that was filled in with 0.
    EXPECT_EQ(c.want_code != 0, resp.has_header());
    EXPECT_EQ(c.want_code, resp.header().err().code());
    EXPECT_TRUE(resp.header().err().msg().empty());
    // The reply leaves its version at 0 in each case here, although the request carried version 3.
    EXPECT_EQ(0, resp.version());
    // The block is read back after refused writes too, to show that they stored nothing. The read
    // goes to region 5 even when the case wrote to region 7.
    EXPECT_EQ(c.stored, Load(1, 5, 8192, 4096).second);
    if (!c.reaches_slot) {
      EXPECT_EQ(0, resp.written());
      EXPECT_EQ(0, resp.region_sn());  // only the header
      EXPECT_EQ(std::string::npos, logs.find("WriteRegion:"));
      continue;
    }
    // Once the write got past the door, the reply echoes the request's region, offset and length
    // whether it succeeded or not; written is what tells the two apart, 4096 for the success case
    // and 0 for the others.
    EXPECT_EQ(c.region, resp.region_sn());
    EXPECT_EQ(8192, resp.offset());
    EXPECT_EQ(c.length, resp.length());
    EXPECT_EQ(c.want_code == 0 ? static_cast<int64_t>(c.data.size()) : 0, resp.written());
  }
}

// Many large writes in flight can hold every buffer the doors share: the
// write whose copy finds none is pushed back, stores nothing, and the door
// serves the next one.
TEST_F(RegionServiceDataTest, AWriteWithoutBufferMemoryIsRefusedAlone) {
  HoldSlot(1, 1);
  AddRegionOf(1, 5, 1, {.version = 3});
  // Longer than a block: the copy needs a new one whatever the worker's cache holds.
  const size_t n = 4 * size_t{common::ioslice::kDefaultBlockSize};
  {
    // The shortage lasts as long as this object. The inner scope ends it before the reads and the
    // second write further down, which need buffers again.
    common::test::NoBlockMemory none;
    LogCapture capture;
    Controller cntl;
    slotserverpb::WriteRegionResponse resp = Write(1, static_cast<int64_t>(n), std::string(n, 'x'), &cntl);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // Pushed back: the client sends it again once buffers came back.
    EXPECT_EQ(-error::kErrorSSWriteStall, resp.header().err().code());
    EXPECT_EQ(0, resp.written());
    EXPECT_NE(std::string::npos, capture.Take().find("no buffer for the write's 131072 bytes"));
  }
  // The region was not written before, so it reads as zeros. A partly stored write would show up
  // here as some 'x' bytes.
  EXPECT_EQ(std::string(n, '\0'), Load(1, 5, 8192, static_cast<uint32_t>(n)).second);
  Controller cntl;
  // The same size goes through once buffers are back, which shows that the refused write left
  // neither the slot nor the door stuck.
  EXPECT_EQ(static_cast<int64_t>(n), Write(1, static_cast<int64_t>(n), std::string(n, 'y'), &cntl).written());
  EXPECT_EQ(std::string(n, 'y'), Load(1, 5, 8192, static_cast<uint32_t>(n)).second);
}

// A long read of unwritten blocks is zeros the door makes: without the
// buffers for them the read is refused with -11001 (it once stopped the
// server), and the next one is answered.
TEST_F(RegionServiceDataTest, AReadWithoutBufferMemoryIsRefusedAlone) {
  HoldSlot(2, 0);
  // Nothing is stored in region 6, so the whole window is a hole and the answer consists of zeros
  // that have to be put into new buffers. That is the allocation this test makes fail.
  AddRegionOf(2, 6, 0, {.size = 16 << 20, .version = 2});
  const auto n = static_cast<int64_t>(4 * common::ioslice::kDefaultBlockSize);
  {
    common::test::NoBlockMemory none;
    Controller cntl;
    slotserverpb::ReadRegionResponse resp = Read(2, 0, n, false, &cntl);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(-error::kErrorNoMemory, resp.header().err().code());
    // The refusal must not carry a part of the answer: the length is 0 and the attachment is
    // empty, while the RPC itself succeeds and the code travels in the header.
    EXPECT_EQ(0, resp.read_length());
    EXPECT_EQ(0u, cntl.response_attachment().size());
  }
  Controller cntl;
  slotserverpb::ReadRegionResponse resp = Read(2, 0, n, false, &cntl);
  EXPECT_EQ(0, resp.header().err().code());
  EXPECT_EQ(std::string(static_cast<size_t>(n), '\0'), cntl.response_attachment().to_string());
}

// One RPC read in slot 1 at version 2, answered into its promise.
struct PendingRead {
  // The RPC layer writes into cntl and resp until the closure has run, so a PendingRead has to
  // stay alive at one address until answered is set. The tests that send several keep them behind
  // unique_ptr, so that a growing vector moves the pointers and not the objects.
  Controller cntl;
  slotserverpb::ReadRegionRequest req;
  slotserverpb::ReadRegionResponse resp;
  std::promise<void> answered;

  // Good for one call per object: the closure sets the promise, and setting it a second time would
  // throw. The call returns at once, and the caller waits on the future of answered.
  void Send(slotserverpb::RegionService_Stub& stub, int64_t region, int64_t length) {
    req.set_slot_sn(1);
    req.set_region_sn(region);
    req.set_offset(0);
    req.set_length(length);
    req.set_version(2);
    // The unary plus in the closure below turns the lambda into a plain function pointer, from
    // which NewCallback can deduce its argument types.
    stub.ReadRegion(&cntl, &req, &resp,
                    common::rpc::NewCallback(
                        +[](std::promise<void>* p) { p->set_value(); }, &answered));
  }
};

// A connection of its own to `address`: the door sees another client.
int OpenOtherPeer(const std::string& address, common::rpc::Channel* other) {
  common::rpc::ChannelOptions co;
  co.timeout_ms = 10000;
  co.max_retry = 0;
  co.connection_group = "other peer";
  return other->Init(address, &co);
}

// Keeps I/O worker 1 busy until the returned guard goes, however the case
// ends.
using WorkerBusy = std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)>;
WorkerBusy KeepWorkerBusy(std::promise<void>* busy) {
  // The future is shared because the closure given to the scheduler captures it by value and may
  // be copied, which a plain std::future does not allow.
  std::shared_future<void> busy_ends = busy->get_future().share();
  // The guard does not own the promise, it sets it from its deleter. Declare the promise before
  // the guard, so that it is destroyed after it. reset() clears the pointer, so a reset followed
  // by the destructor sets the promise once.
  WorkerBusy release(busy, [](std::promise<void>* p) { p->set_value(); });
  // The closure occupies the whole worker thread: work posted to worker 1 later, such as an
  // admitted read, stays queued behind it until the guard goes.
  EXPECT_TRUE(scheduler::GetScheduler()->Schedule(1, __FILE__, __LINE__, [busy_ends] { busy_ends.wait(); }));
  return release;
}

// Reads admitted while the slot's worker is busy, their answers not yet
// made: the bytes past the read bound wait at the door, none refused, and go
// once the answers before them left room.
TEST_F(RegionServiceDataTest, ReadsPastTheBoundWaitForEarlierAnswers) {
  constexpr int64_t kL = 64 << 10;
  struct Case {
    const char* name;
    uint64_t bound;
    std::vector<std::pair<int64_t, int64_t>> reads;  // region, length
    uint64_t held;
    size_t waiting;
  };
  // With a bound of 128 KiB, two of five 64 KiB reads are held and three wait. A read of 192 KiB
  // over a 64 KiB bound goes in because nothing is held; otherwise it could never be served.
  // Region 99 does not exist, yet its read takes a place in the queue. A bound of 0 means no
  // limit, so three reads hold 192 KiB and none waits.
  const std::vector<Case> cases = {
      {"past the bound waits", 2 * kL, {{6, kL}, {6, kL}, {6, kL}, {6, kL}, {6, kL}}, 2 * kL, 3},
      {"alone, larger than the bound", kL, {{6, 3 * kL}, {6, kL}}, 3 * kL, 1},
      {"an unknown region waits its turn", kL, {{6, kL}, {99, kL}, {6, kL}}, kL, 2},
      {"no bound", 0, {{6, kL}, {6, kL}, {6, kL}}, 3 * kL, 0},
  };
  // The second argument puts slot 1 on worker 1, the one KeepWorkerBusy blocks. On another worker
  // the reads would be answered right away and the held bytes could not be observed.
  HoldSlot(1, 1);
  AddRegionOf(1, 6, 1, {.version = 2});
  for (const Case& c : cases) {
    // The bound is fixed when the door is built, so each case opens a door of its own, whose gate
    // starts at zero.
    auto door = OpenDoorWith(Snapshot{.rpc_read_hold_bytes = c.bound});
    ASSERT_NE(nullptr, door);
    std::promise<void> busy;
    WorkerBusy release = KeepWorkerBusy(&busy);
    std::vector<std::unique_ptr<PendingRead>> calls;
    std::vector<std::future<void>> answers;
    slotserverpb::RegionService_Stub stub(&door->rpc.channel);
    const BytesGate& gate = door->region_service->read_gate();
    for (const auto& [region, length] : c.reads) {
      auto call = std::make_unique<PendingRead>();
      // Taken before the send, since the read may reach the gate before Send returns. An admitted
      // read changes held and a queued one changes waiting, so the loop below compares both.
      const std::pair<uint64_t, size_t> before{gate.held(), gate.waiting()};
      call->Send(stub, region, length);
      answers.push_back(call->answered.get_future());
      calls.push_back(std::move(call));
      // In the order sent: the next goes once this one reached the gate
      // (admitted behind the busy worker, or waiting).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < until && std::make_pair(gate.held(), gate.waiting()) == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    EXPECT_EQ(c.held, gate.held()) << c.name;
    EXPECT_EQ(c.waiting, gate.waiting()) << c.name;
    // A wait of zero seconds only polls. With the worker blocked, no read may be answered yet,
    // whether it was admitted or is waiting, and none may have been refused early.
    for (auto& a : answers) EXPECT_EQ(std::future_status::timeout, a.wait_for(std::chrono::seconds(0))) << c.name;
    release.reset();
    for (size_t i = 0; i < calls.size(); ++i) {
      const PendingRead& call = *calls[i];
      ASSERT_EQ(std::future_status::ready, answers[i].wait_for(std::chrono::seconds(10))) << c.name << " read " << i;
      ASSERT_FALSE(call.cntl.Failed()) << c.name << " read " << i << ": " << call.cntl.ErrorText();
      // Region 99 is answered with an error code and no bytes, but like the others after its turn.
      // The reads queued behind it must still succeed, so a failed read has to give its bytes back
      // to the gate too.
      if (c.reads[i].first == 6) {
        EXPECT_EQ(0, call.resp.header().err().code()) << c.name << " read " << i;
        EXPECT_EQ(c.reads[i].second, call.resp.read_length()) << c.name << " read " << i;
      } else {
        EXPECT_NE(0, call.resp.header().err().code()) << c.name << " read " << i;
        EXPECT_EQ(0, call.resp.read_length()) << c.name << " read " << i;
      }
    }
    // The last hold goes on the worker just after its answer was handed on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && gate.held() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(0u, gate.held()) << c.name;
    EXPECT_EQ(0u, gate.waiting()) << c.name;
  }
}

// Two peers at the read bound, one with a queue of reads: the other's read
// goes in at its turn, not after that whole queue. Each admitted read is
// let through on the worker one at a time, so the order they are answered
// in is the order the gate let them in.
TEST_F(RegionServiceDataTest, APeersReadGoesInBeforeAnotherPeersQueueAtTheBound) {
  constexpr int64_t kL = 64 << 10;
  constexpr int kQueued = 8;
  // Shared with the callback stored in the door, so the semaphore and the flag live as long as
  // whichever of the two, the door or this test, lets go last.
  auto step = std::make_shared<std::counting_semaphore<>>(0);
  auto open = std::make_shared<std::atomic<bool>>(false);
  HoldSlot(1, 1);
  AddRegionOf(1, 6, 1, {.version = 2});
  // The bound equals one read, so the gate lets one in at a time. The answers_held_full callback
  // serves as a brake here: it stops the worker until the test hands out a permit, then returns
  // false so that no read is refused.
  auto door = OpenDoorWith(Snapshot{.rpc_read_hold_bytes = kL, .answers_held_full = [step, open](const auto&) {
                                      if (!open->load()) step->acquire();
                                      return false;
                                    }});
  ASSERT_NE(nullptr, door);
  // However the case ends, no read stays stopped on the worker.
  std::unique_ptr<void, std::function<void(void*)>> unstop(this, [step, open](void*) {
    // The flag goes up before the permits are released. A read that comes later passes without a
    // permit, and one that saw the flag still down finds a permit among the nine, one for each
    // read of the test.
    open->store(true);
    step->release(kQueued + 1);
  });
  common::rpc::Channel other;
  ASSERT_EQ(0, OpenOtherPeer(door->rpc.address, &other));
  slotserverpb::RegionService_Stub stub(&door->rpc.channel);
  slotserverpb::RegionService_Stub other_stub(&other);
  const BytesGate& gate = door->region_service->read_gate();
  std::vector<std::unique_ptr<PendingRead>> calls;
  std::vector<std::future<void>> answers;
  for (int i = 0; i <= kQueued; ++i) {
    // Read 0 is admitted and the following ones queue, so waiting reaches i once read i has
    // arrived: 1 to 7 for the first peer's reads, 8 with the other peer's. Waiting for that count
    // before the next send fixes the arrival order.
    calls.push_back(std::make_unique<PendingRead>());
    calls.back()->Send(i < kQueued ? stub : other_stub, 6, kL);
    answers.push_back(calls.back()->answered.get_future());
    // The other peer's read last, once the queue is there.
    ASSERT_TRUE(common::test::WaitUntil([&] { return gate.waiting() == static_cast<size_t>(i); }));
  }
  auto answered = [&] {
    size_t n = 0;
    for (auto& a : answers) n += a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  // Each step is one permit followed by one more answer. Step 1 answers the first peer's read that
  // was already in, step 2 its next one, step 3 the other peer's read. A gate that went by arrival
  // alone would need nine steps.
  int steps = 0;
  while (answers[kQueued].wait_for(std::chrono::seconds(0)) != std::future_status::ready && steps <= kQueued) {
    step->release();
    ++steps;
    ASSERT_TRUE(common::test::WaitUntil([&] { return answered() == static_cast<size_t>(steps); }));
  }
  // The queue's first read was in; one more of it had the next turn.
  EXPECT_EQ(3, steps) << "the read waited for " << steps - 1 << " of the other peer's " << kQueued;
  EXPECT_FALSE(calls[kQueued]->cntl.Failed()) << calls[kQueued]->cntl.ErrorText();
  EXPECT_EQ(kL, calls[kQueued]->resp.read_length());
  // Hands out the permits not used yet, 9 - 3 = 6, one for each read still to be answered. Without
  // them the worker would stay stopped and the waits below would run into their timeout.
  step->release(kQueued + 1 - steps);
  for (auto& a : answers) ASSERT_EQ(std::future_status::ready, a.wait_for(std::chrono::seconds(10)));
  for (auto& call : calls) EXPECT_FALSE(call->cntl.Failed()) << call->cntl.ErrorText();
  EXPECT_TRUE(common::test::WaitUntil([&] { return gate.held() == 0; }));
}

// A peer that never reads its answers fills the door's held bytes; the reads
// it queued behind the bound must not all be made into answers beside them,
// and another peer's reads still are.
TEST_F(RegionServiceDataTest, ReadsWhoseTurnComesWhileUnwrittenAnswersFillTheDoorAreRefused) {
  constexpr int64_t kL = 64 << 10;
  // Stands for the state of the door's unwritten answers. The test switches it by hand instead of
  // sending enough data to a client that does not read.
  auto full = std::make_shared<std::atomic<bool>>(false);
  // The first caller is the peer holding its share of the door.
  auto hog = std::make_shared<std::atomic<uint64_t>>(0);
  HoldSlot(1, 1);
  AddRegionOf(1, 6, 1, {.version = 2});
  auto door = OpenDoorWith(
      Snapshot{.rpc_read_hold_bytes = kL, .answers_held_full = [full, hog](const common::ServerAddress& peer) {
                 const uint64_t me = uint64_t{peer.ip()} << 16 | peer.port();
                 uint64_t none = 0;
                 // Records the first peer and leaves later ones out, as the exchange succeeds only
                 // while hog is 0. A failed exchange overwrites its first argument, so none has to
                 // be a fresh local for every call.
                 hog->compare_exchange_strong(none, me);
                 // The door counts as full for the recorded peer alone. That is what lets the
                 // other client's read succeed further down while full is still set.
                 return full->load() && hog->load() == me;
               }});
  ASSERT_NE(nullptr, door);
  std::promise<void> busy;
  WorkerBusy release = KeepWorkerBusy(&busy);
  slotserverpb::RegionService_Stub stub(&door->rpc.channel);
  const BytesGate& gate = door->region_service->read_gate();
  std::vector<std::unique_ptr<PendingRead>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::make_unique<PendingRead>());
    calls.back()->Send(stub, 6, kL);
  }
  // One admitted behind the busy worker, two waiting; then the door fills.
  ASSERT_TRUE(common::test::WaitUntil([&] { return gate.waiting() == 2; }));
  // The flag has to be set before the worker is let go. The other way round, the worker could
  // answer the first read while the door still had room, and the call would not fail as expected.
  full->store(true);
  release.reset();
  for (auto& call : calls) {
    ASSERT_EQ(std::future_status::ready, call->answered.get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(call->cntl.Failed());
    // The refusal is a failure of the RPC itself, not a code in the reply header. It also hits the
    // read that had been admitted before the door filled, so admission by the gate alone does not
    // guarantee an answer.
    EXPECT_EQ(common::rpc::ELIMIT, call->cntl.ErrorCode()) << call->cntl.ErrorText();
    EXPECT_EQ(0, call->resp.read_length());
  }
  common::rpc::Channel other;
  ASSERT_EQ(0, OpenOtherPeer(door->rpc.address, &other));
  slotserverpb::RegionService_Stub other_stub(&other);
  PendingRead others;
  // The three refused reads must have given their room back: the bound is one read, so this one
  // could not go in if any of them were still held.
  others.Send(other_stub, 6, kL);
  ASSERT_EQ(std::future_status::ready, others.answered.get_future().wait_for(std::chrono::seconds(10)));
  ASSERT_FALSE(others.cntl.Failed()) << others.cntl.ErrorText();
  EXPECT_EQ(kL, others.resp.read_length());
  // Once the peer read them, its reads are made again.
  full->store(false);
  // The first client is served again over the same connection, so the earlier refusals left no
  // lasting mark against it.
  PendingRead again;
  again.Send(stub, 6, kL);
  ASSERT_EQ(std::future_status::ready, again.answered.get_future().wait_for(std::chrono::seconds(10)));
  ASSERT_FALSE(again.cntl.Failed()) << again.cntl.ErrorText();
  EXPECT_EQ(kL, again.resp.read_length());
  EXPECT_TRUE(common::test::WaitUntil([&] { return gate.held() == 0; }));
}

TEST_F(RegionServiceDataTest, WriteRecordOfAnUnknownSlot) {
  // A slot this server does not hold goes to worker 0, whose data path fails
  // it; the reply carries that code.
  LogCapture capture;
  Controller cntl;
  // The length of 3 matches the three bytes, so the request passes the door's check and the
  // failure comes from the missing slot instead.
  slotserverpb::WriteRegionResponse resp = Write(9, 3, "abc", &cntl);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(-13151, resp.header().err().code());
  EXPECT_EQ(0, resp.written());
  const std::string logs = capture.Take();
  // The record names operator()() because it is written by the callback that answers, which is a
  // lambda, and not in the body of the handler. The text stops before the client's port, which
  // differs from run to run.
  EXPECT_TRUE(HasRecord(logs, 2, "[operator()()] [1/10:1] WriteRegion: remote=127.0.0.1:")) << logs;
  // The latency varies too, so the record is checked in pieces: the fields before its value here
  // and the code after it below.
  EXPECT_NE(std::string::npos, logs.find(", io_worker=0, slot=9, region=5, offset=8192,len=3, version=3, latency(us)="))
      << logs;
  EXPECT_NE(std::string::npos, logs.find(", code=-13151\n")) << logs;
}

// The same door with the workers' performance counters.
class RegionServiceCountTest : public RegionServiceDataTest {
 protected:
  RegionServiceCountTest() : RegionServiceDataTest(Door{.data_regions = true, .perf_buckets = true}) {}
};

// The slot's worker counts every read and write that succeeded through this
// door, as the data door's are, in the rows of `perf --worker`.
TEST_F(RegionServiceCountTest, ReadsAndWritesCountOnTheSlotsWorker) {
  HoldSlot(1, 1);
  AddRegionOf(1, 5, 1, {.version = 3});
  AddRegionOf(1, 7, 1, {.state = region::Region::kStateDeleting, .data = false});
  for (int i = 0; i < 3; ++i) {
    Controller cntl;
    EXPECT_EQ(4096, Write(1, 4096, std::string(4096, 'w'), &cntl).written());
  }
  Controller refused;
  // Region 7 is being deleted and refuses the write. This attempt must not raise the worker's
  // count, which is why three writes and not four are expected below.
  EXPECT_EQ(-13157, Write(1, 4096, std::string(4096, 'f'), &refused, 7).header().err().code());
  for (int i = 0; i < 2; ++i) {
    Controller cntl;
    EXPECT_EQ(4096, Read(1, 8192, 4096, false, &cntl, 5).read_length());
  }
  // The counters belong to the thread that asks for them, so they are read in a closure that runs
  // on worker 1. Asked from the test's thread, GetTlCounter would not give the worker's row.
  const boost::json::object row = OnWorker(1, [] { return perf::ToJSON(perf::ThreadCounters::GetTlCounter()); });
  EXPECT_EQ(row.at("w_count").as_int64(), 3) << row;
  EXPECT_EQ(row.at("r_count").as_int64(), 2) << row;
  // Worker 0 served no slot here and must show no reads or writes. This rules out counting on
  // whichever thread happened to send or receive the call.
  const boost::json::object other = OnWorker(0, [] { return perf::ToJSON(perf::ThreadCounters::GetTlCounter()); });
  EXPECT_EQ(other.at("w_count").as_int64() + other.at("r_count").as_int64(), 0) << other;
}

TEST_F(RegionServiceDataTest, ReadRegionTable) {
  HoldSlot(2, 0);
  // Three regions for three purposes: 6 holds the small data cases, 16 is not ready and refuses,
  // and 17 has 512 MiB, so a window of 256 MiB lies well inside it and the refusal can come from
  // the bound and not from the region's end.
  AddRegionOf(2, 6, 0, {.size = 16 << 20, .version = 2});
  AddRegionOf(2, 16, 0, {.state = region::Region::kStatePartial, .data = false});
  AddRegionOf(2, 17, 0, {.size = int64_t{512} << 20, .version = 2});
  const std::string b0(4096, 'x'), b1(4096, 'w'), b2(4096, 'y'), b5(4096, 'z');
  const std::string zeros(4096, '\0');
  // Writes blocks 0, 2, 5, 8 and 9 and leaves 1, 3 and 4 as holes. Blocks 8 and 9 get different
  // letters so that a read across their boundary shows where one ends.
  for (const auto& [lba, bytes] : std::map<int64_t, std::string>{{0, b0}, {2, b2}, {5, b5}, {8, b0}, {9, b1}}) {
    ASSERT_EQ(0, Store(2, 6, 2, lba * 4096, bytes)) << lba;
  }
  // Blocks at both ends of the largest answer, and one just past it.
  constexpr int64_t kMost = int64_t{255} << 20;
  ASSERT_EQ(0, Store(2, 17, 2, 0, b0));
  ASSERT_EQ(0, Store(2, 17, 2, kMost - 4096, b5));
  ASSERT_EQ(0, Store(2, 17, 2, kMost, b1));
  // The window is widened to whole blocks before it is judged. Length 2^32 - 1 from 0 ends in the
  // last block and becomes 2^32. Offset 512 with length 2^32 - 4096 starts at 0 after widening and
  // ends at 2^32. Both are refused with -13000; one block less, aligned, gets the other code,
  // -13159.
  constexpr int64_t k4G = int64_t{1} << 32;
  struct Case {
    const char* name;
    int64_t region;
    int64_t offset;
    int64_t length;
    bool sparse;
    int want_code;
    std::string want_data;
    std::vector<int64_t> want_lbas;
  };
  // The boundary case starts 3584 bytes into block 8, so 4096 - 3584 = 512 bytes are 'x' and the
  // other 512 of its 1024 come from block 9. For the largest answer, 255 MiB / 4096 is 65280
  // blocks, so the last listed block is 65279; the block stored at 255 MiB itself must not appear.
  // Adding an offset of 512 to that length touches one more block and is over the bound.
  const Case cases[] = {
      {"sparse", 6, 0, 6 * 4096, true, 0, b0 + b2 + b5, {0, 2, 5}},
      {"full, zeros for the hole", 6, 0, 3 * 4096, false, 0, b0 + zeros + b2, {}},
      {"full, across a block boundary",
       6,
       8 * 4096 + 3584,
       1024,
       false,
       0,
       std::string(512, 'x') + std::string(512, 'w'),
       {}},
      {"region not ready", 16, 0, 3 * 4096, false, -13155, "", {}},
      {"length 2^32", 6, 0, k4G, false, -13000, "", {}},
      {"length 2^32 - 1: a 4 GiB window", 6, 0, k4G - 1, false, -13000, "", {}},
      {"unaligned offset widens the window to 4 GiB", 6, 512, k4G - 4096, false, -13000, "", {}},
      {"largest window under 4 GiB", 6, 0, k4G - 4096, true, -13159, "", {}},
      // The RPC layer sends no answer over 256 MiB: a read it could not
      // send is refused before any work.
      {"256 MiB", 17, 0, int64_t{256} << 20, false, -13159, "", {}},
      {"an unaligned offset widens the window past the bound", 17, 512, kMost, true, -13159, "", {}},
      {"largest sparse answer", 17, 0, kMost, true, 0, b0 + b5, {0, kMost / 4096 - 1}},
      {"length 0", 6, 0, 0, false, -13000, "", {}},
      {"negative length", 6, 0, -4096, false, -13000, "", {}},
      {"negative offset", 6, -4096, 4096, false, -13000, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller cntl;
    slotserverpb::ReadRegionResponse resp = Read(2, c.offset, c.length, c.sparse, &cntl, c.region);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(c.want_code, resp.header().err().code());
    EXPECT_EQ(c.want_code != 0, resp.has_header());
    EXPECT_EQ(c.want_data, cntl.response_attachment().to_string());
    // read_length counts the bytes sent, not the window asked for. The sparse case asks for six
    // blocks, 24576 bytes, and gets three, 12288; the length echoed below is still 24576.
    EXPECT_EQ(static_cast<int64_t>(c.want_data.size()), resp.read_length());
    // The block list is filled for sparse reads alone. A full read fills its holes with zeros, so
    // there is nothing for the client to place.
    EXPECT_EQ(c.want_lbas, std::vector<int64_t>(resp.valid_lbas().begin(), resp.valid_lbas().end()));
    EXPECT_EQ(0, resp.version());
    if (c.want_code == -13000) continue;  // refused by the door: only the header
    EXPECT_EQ(c.region, resp.region_sn());
    EXPECT_EQ(c.offset, resp.offset());
    EXPECT_EQ(c.length, resp.length());
  }
}

TEST_F(RegionServiceDataTest, FailedReadLogsNoData) {
  HoldSlot(2, 0);
  AddRegionOf(2, 6, 0, {.state = region::Region::kStatePartial, .data = false});
  LogCapture capture;
  Controller cntl;
  // A reply to a refused read must carry no bytes, and the log must say so: the record below has
  // length=4096, as asked for, next to data_len=0, as sent.
  slotserverpb::ReadRegionResponse resp = Read(2, 4096, 4096, false, &cntl);
  ASSERT_FALSE(cntl.Failed());
  EXPECT_TRUE(cntl.response_attachment().empty());
  EXPECT_EQ(0, resp.read_length());
  const std::string logs = capture.Take();
  EXPECT_TRUE(HasRecord(logs, 2, "[operator()()] [1/10:1] ReadRegion. remote=127.0.0.1:")) << logs;
  EXPECT_NE(std::string::npos,
            logs.find(", io_worker=0, slot=2, region=6, offset=4096, length=4096, version=2, data_len=0, "
                      "latency(us)="))
      << logs;
  EXPECT_NE(std::string::npos, logs.find(", code=-13155\n")) << logs;
}

TEST_F(RegionServiceDataTest, DiscardTable) {
  HoldSlot(3, 1);
  AddRegionOf(3, 4, 1, {.version = 7});
  // Region 14 is a single block long. The offset of 5000 sent below lies past its end, while the
  // same request fits region 4.
  AddRegionOf(3, 14, 1, {.size = 4096, .version = 7});
  ASSERT_EQ(0, Store(3, 4, 7, 0, std::string(4 * 4096, 'd')));
  struct Case {
    const char* name;
    int64_t region;
    int code;
  };
  for (const Case& c : {Case{"success", 4, 0}, Case{"offset past the region", 14, -13158}}) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::DiscardRequest req;
    req.set_slot_sn(3);
    req.set_region_sn(c.region);
    req.set_version(7);
    // The range is narrowed to whole blocks: 5000 rounds up to 8192, its end 14000 rounds down to
    // 12288, and 4096 bytes are left to discard. Reads widen their window, a discard shrinks it,
    // so bytes outside the request are not lost.
    req.set_offset(5000);
    req.set_length(9000);
    slotserverpb::DiscardResponse resp;
    Controller cntl;
    stub.Discard(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const std::string logs = capture.Take();
    if (c.code == 0) {
      EXPECT_FALSE(resp.has_header());
      // The region's version is reported beside an error alone: 0 here and 7 in the failed case
      // below, although the region's version is 7 in both.
      EXPECT_EQ(0, resp.region_version());
      // Only the one whole block inside [5000, 14000).
      EXPECT_EQ(8192, resp.discarded_offset());
      EXPECT_EQ(4096, resp.discarded_length());
      // Blocks 1 and 3 are partly covered by the request, from 5000 to 8191 and from 12288 to
      // 13999, and must keep their data in full. Block 2 alone reads as zeros.
      EXPECT_EQ(std::string(4096, 'd') + std::string(4096, 'd') + std::string(4096, '\0') + std::string(4096, 'd'),
                Load(3, 4, 0, 4 * 4096).second);
      EXPECT_TRUE(HasRecord(logs, 2, "[operator()()] [1/10:1] Discard: remote=127.0.0.1:")) << logs;
      EXPECT_NE(std::string::npos, logs.find(" ret=0\n")) << logs;
    } else {
      EXPECT_EQ(c.code, resp.header().err().code());
      EXPECT_EQ(7, resp.region_version());
      EXPECT_EQ(0, resp.discarded_offset());
      EXPECT_EQ(0, resp.discarded_length());
      EXPECT_TRUE(HasRecord(logs, 3, "[operator()()] [1/1:1] Discard: remote=127.0.0.1:")) << logs;
      EXPECT_NE(std::string::npos,
                logs.find(" io_worker=1 slot=3 region=14 offset=5000 length=9000 version=7 latency(us)="))
          << logs;
      EXPECT_NE(std::string::npos, logs.find(" ret=-13158\n")) << logs;
    }
  }
}

// Work dropped unrun is answered once, as an RPC failure, never as an empty
// success.
TEST_F(RegionServiceDataTest, DroppedWorkFailsTheCall) {
  HoldSlot(1, 0);
  // The workers stop: the posted closures are destroyed unrun.
  scheduler::GetScheduler()->Join();
  // The call must come back even though the closure with the answer was destroyed without running;
  // a blocking call would otherwise hang. Several rounds show that later calls fail the same way
  // as the first.
  for (int i = 0; i < 3; ++i) {
    Controller cntl;
    Write(1, 3, "abc", &cntl);
    ASSERT_TRUE(cntl.Failed());
    EXPECT_EQ(common::rpc::ELOGOFF, cntl.ErrorCode());
    EXPECT_EQ("request dropped: server stopping", cntl.ErrorText());
    Controller rc;
    Read(1, 0, 4096, false, &rc);
    EXPECT_EQ(common::rpc::ELOGOFF, rc.ErrorCode());
  }
  // Asynchronous callers get their done exactly once.
  std::atomic<int> dones{0};
  {
    slotserverpb::RegionService_Stub stub(&channel_);
    // Only the slot is set, as the work is not run and the other fields do not come into play.
    slotserverpb::DiscardRequest req;
    req.set_slot_sn(1);
    slotserverpb::DiscardResponse resp;
    Controller cntl;
    std::promise<void> p;
    stub.Discard(&cntl, &req, &resp,
                 common::rpc::NewCallback(
                     +[](std::atomic<int>* d, std::promise<void>* p) {
                       // Counts each run but sets the promise on the first one alone. A second run
                       // then shows up as a wrong count in the check below, instead of throwing
                       // from set_value on a thread of the RPC layer.
                       if (d->fetch_add(1) == 0) p->set_value();
                     },
                     &dones, &p));
    ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(common::rpc::ELOGOFF, cntl.ErrorCode());
  }
  EXPECT_EQ(1, dones.load());
}

TEST_F(RegionServiceDataTest, MethodsNotImplementedFailWithTheirNames) {
  // RegionServiceImpl does not override these methods, so the base class generated by protobuf
  // answers them: it fails the controller with this text and runs the closure. A method that gets
  // a handler has to leave this test.
  slotserverpb::RegionService_Stub stub(&channel_);
  {
    Controller cntl;
    slotserverpb::QueryRegionVersionRequest req;
    slotserverpb::QueryRegionVersionResponse resp;
    stub.QueryRegionVersion(&cntl, &req, &resp, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ("Method QueryRegionVersion() not implemented.", cntl.ErrorText());
  }
  {
    Controller cntl;
    slotserverpb::SetRegionVersionRequest req;
    slotserverpb::SetRegionVersionResponse resp;
    stub.SetRegionVersion(&cntl, &req, &resp, nullptr);
    EXPECT_EQ("Method SetRegionVersion() not implemented.", cntl.ErrorText());
  }
  {
    Controller cntl;
    slotserverpb::CreateRegionSnapshotPrepareRequest req;
    slotserverpb::CreateRegionSnapshotPrepareResponse resp;
    stub.CreateRegionSnapshotPrepare(&cntl, &req, &resp, nullptr);
    EXPECT_EQ("Method CreateRegionSnapshotPrepare() not implemented.", cntl.ErrorText());
  }
  {
    Controller cntl;
    slotserverpb::CreateRegionSnapshotCommitRequest req;
    slotserverpb::CreateRegionSnapshotCommitResponse resp;
    stub.CreateRegionSnapshotCommit(&cntl, &req, &resp, nullptr);
    EXPECT_EQ("Method CreateRegionSnapshotCommit() not implemented.", cntl.ErrorText());
  }
}

// ---- control ----

class RegionServiceControlTest : public test::RpcDoorTest {};

// The answers of the real slot service reach the reply header.
TEST_F(RegionServiceControlTest, LifecycleTable) {
  // The setup gives each refusal its own cause: slot 4 is ready, slot 7 is held but not ready, and
  // region 12 exists already. Slots 5 and 6 are not held.
  HoldSlot(4, 1);
  HoldSlot(7, 0, SlotStatus_State_PRE_READY);
  AddRegionOf(4, 12, 1, {.data = false});
  slotserverpb::RegionService_Stub stub(&channel_);
  struct Case {
    const char* name;
    std::function<int(Controller*)> call;  // the reply's header code
    int want_code;
  };
  auto new_region = [&](int slot, int64_t region) {
    // The returned closure runs after this factory has returned, so slot and region are copied
    // into it. The stub outlives the cases and is captured by reference.
    return [&stub, slot, region](Controller* cntl) {
      slotserverpb::NewRegionRequest req;
      req.set_slot_sn(slot);
      req.set_region_sn(region);
      req.set_region_size(1 << 20);
      slotserverpb::NewRegionResponse resp;
      stub.NewRegion(cntl, &req, &resp, nullptr);
      return resp.header().err().code();
    };
  };
  auto delete_region = [&](int slot, int64_t region) {
    return [&stub, slot, region](Controller* cntl) {
      slotserverpb::DeleteRegionRequest req;
      req.set_slot_sn(slot);
      req.set_region_sn(region);
      slotserverpb::DeleteRegionResponse resp;
      stub.DeleteRegion(cntl, &req, &resp, nullptr);
      return resp.header().err().code();
    };
  };
  auto create_empty = [&stub](Controller* cntl) {
    slotserverpb::CreateSlotRegionRequest req;
    req.set_slot_sn(99);  // not held, but an empty batch succeeds first
    slotserverpb::CreateSlotRegionResponse resp;
    stub.CreateSlotRegion(cntl, &req, &resp, nullptr);
    return resp.has_header() ? resp.header().err().code() : 0;
  };
  // Slot 0 is refused as an invalid parameter, -13000, and not as an unknown slot, -13151, so that
  // check comes before the lookup. A slot that is held but not ready has a code of its own.
  const Case cases[] = {
      {"NewRegion slot 0", new_region(0, 11), -13000},
      {"NewRegion unknown slot", new_region(5, 11), -13151},
      {"NewRegion on a slot not ready", new_region(7, 11), -13120},
      {"NewRegion of a ready region", new_region(4, 12), -13154},
      {"DeleteRegion of a region not held", delete_region(4, 11), -13153},
      {"DeleteRegion unknown slot", delete_region(6, 11), -13151},
      {"CreateSlotRegion empty", create_empty, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller cntl;
    EXPECT_EQ(c.want_code, c.call(&cntl));
    // A refusal by the service is a normal reply with a code in its header. The controller fails
    // for trouble at the RPC level alone, so clients have to look at both.
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
}

// The calls that change regions log their method and caller at the door;
// the others, the data calls among them, do not.
TEST_F(RegionServiceControlTest, OnlyTheCallsThatChangeRegionsAreAudited) {
  HoldSlot(4, 1);
  slotserverpb::RegionService_Stub stub(&channel_);
  struct Case {
    const char* method;
    std::function<void(Controller*)> call;
    bool audited;
  };
  const Case cases[] = {
      {"NewRegion",
       [&](Controller* c) {
         slotserverpb::NewRegionRequest req;
         req.set_slot_sn(4);
         req.set_region_sn(21);
         req.set_region_size(1 << 20);
         slotserverpb::NewRegionResponse resp;
         stub.NewRegion(c, &req, &resp, nullptr);
       },
       true},
      {"DeleteRegion",
       [&](Controller* c) {
         // Region 22 is not held, and neither is slot 99 in the DeleteSlotRegion case. Their calls
         // are logged all the same, as the audit goes by the method and not by the outcome.
         slotserverpb::DeleteRegionRequest req;
         req.set_slot_sn(4);
         req.set_region_sn(22);
         slotserverpb::DeleteRegionResponse resp;
         stub.DeleteRegion(c, &req, &resp, nullptr);
       },
       true},
      {"DeleteSlotRegion",
       [&](Controller* c) {
         slotserverpb::DeleteSlotRegionRequest req;
         req.set_slot_sn(99);
         slotserverpb::DeleteSlotRegionResponse resp;
         stub.DeleteSlotRegion(c, &req, &resp, nullptr);
       },
       true},
      {"WriteRegion",
       [&](Controller* c) {
         slotserverpb::WriteRegionRequest req;
         req.set_slot_sn(4);
         req.set_region_sn(21);
         req.set_length(1);
         c->request_attachment().append("x");
         slotserverpb::WriteRegionResponse resp;
         stub.WriteRegion(c, &req, &resp, nullptr);
       },
       false},
      {"ReadRegion",
       [&](Controller* c) {
         slotserverpb::ReadRegionRequest req;
         req.set_slot_sn(4);
         req.set_region_sn(21);
         req.set_length(4096);
         slotserverpb::ReadRegionResponse resp;
         stub.ReadRegion(c, &req, &resp, nullptr);
       },
       false},
      {"QueryServerConfig",
       [&](Controller* c) {
         slotserverpb::QueryServerConfigRequest req;
         slotserverpb::QueryServerConfigResponse resp;
         stub.QueryServerConfig(c, &req, &resp, nullptr);
       },
       false},
  };
  DoorAudit().Clear();  // no window of an earlier case's calls
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture capture;
    Controller cntl;
    c.call(&cntl);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const std::string logs = capture.Take();
    const std::string line = std::string("slotserverpb.RegionService.") + c.method + " from 127.0.0.1:";
    // Checked in both directions: a missing line for a call that changes regions fails the case,
    // and so does a line for a data call or a query.
    EXPECT_EQ(c.audited, logs.find(line) != std::string::npos) << logs;
  }
}

TEST_F(RegionServiceControlTest, DeleteSlotRegionCollapsesDuplicates) {
  HoldSlot(4, 0);
  LogCapture capture;
  slotserverpb::RegionService_Stub stub(&channel_);
  slotserverpb::DeleteSlotRegionRequest req;
  req.set_slot_sn(4);
  // Region 5 is named twice, so three entries shrink to two regions, the count the log record
  // below shows.
  for (int64_t r : {5, 5, 7}) req.add_region_sn(r);
  slotserverpb::DeleteSlotRegionResponse resp;
  Controller cntl;
  stub.DeleteSlotRegion(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed());
  EXPECT_EQ(-13153, resp.header().err().code());  // neither region is held
  EXPECT_EQ(0, resp.deleted_region_size());
  const std::string logs = capture.Take();
  EXPECT_TRUE(HasRecord(logs, 2, "[DeleteSlotRegion()] [1/10:1] remote<127.0.0.1:")) << logs;
  EXPECT_NE(std::string::npos, logs.find(", slot=4, region count: 2\n")) << logs;
  // The caller of every region-changing call is logged at the door.
  EXPECT_TRUE(HasRecord(logs, 2, "] slotserverpb.RegionService.DeleteSlotRegion from 127.0.0.1:")) << logs;
}

TEST_F(RegionServiceControlTest, CreateSlotRegionKeepsRequestOrder) {
  HoldSlot(4, 0);
  LogCapture capture;
  slotserverpb::RegionService_Stub stub(&channel_);
  slotserverpb::CreateSlotRegionRequest req;
  req.set_slot_sn(4);
  // The order is neither rising nor falling, so sorting the regions on the way would change the
  // logged list. The test takes the order from the log of the slot service, since the reply is not
  // asked for it.
  for (int64_t r : {9, 3, 6}) {
    auto* p = req.add_region_params();
    p->set_region_sn(r);
    p->set_region_size(4096);
  }
  slotserverpb::CreateSlotRegionResponse resp;
  Controller cntl;
  stub.CreateSlotRegion(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed());
  const std::string logs = capture.Take();
  EXPECT_NE(std::string::npos,
            logs.find("start create region: slot=4, region_args<region_sn, size, initial_version>=[(9, 4096, 1), (3, "
                      "4096, 1), (6, 4096, 1)]"))
      << logs;
}

TEST_F(RegionServiceControlTest, QueryServerConfigAndSlotSubQueue) {
  HoldSlot(1, 0);
  HoldSlot(2, 1);
  // Gives worker 0 the sub-queue 6 and worker 1 the sub-queue 5. With slot 1 on worker 0 and slot
  // 2 on worker 1, the reply further down maps slot 1 to 6 and slot 2 to 5. The numbers differ
  // from the worker ids so that a mix-up shows.
  SetSubQueues({{0, 6}, {1, 5}});
  slots_.set_view_version(42);
  {
    const auto door = OpenDoorWith({.data_addr = "10.0.0.5:9051"});
    ASSERT_NE(nullptr, door);
    slotserverpb::RegionService_Stub stub(&door->rpc.channel);
    for (int64_t vv : {0, 99}) {  // the request's view version is not read
      slotserverpb::QueryServerConfigRequest req;
      req.set_view_version(vv);
      slotserverpb::QueryServerConfigResponse resp;
      Controller cntl;
      stub.QueryServerConfig(&cntl, &req, &resp, nullptr);
      ASSERT_FALSE(cntl.Failed());
      EXPECT_EQ(0x0500000Au, resp.io_addr());
      EXPECT_EQ(9051, resp.io_port());
      EXPECT_FALSE(resp.has_header());
    }
  }
  {
    const auto door = OpenDoorWith({.data_addr = ""});  // no address on the cluster network
    ASSERT_NE(nullptr, door);
    slotserverpb::RegionService_Stub stub(&door->rpc.channel);
    slotserverpb::QueryServerConfigRequest req;
    slotserverpb::QueryServerConfigResponse resp;
    Controller cntl;
    stub.QueryServerConfig(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed());
    EXPECT_EQ(0u, resp.io_addr());
    EXPECT_EQ(0, resp.io_port());
  }
  slotserverpb::RegionService_Stub stub(&channel_);
  slotserverpb::SlotSubQueueRequest req;
  req.set_view_version(1);
  slotserverpb::SlotSubQueueResponse resp;
  Controller cntl;
  stub.SlotSubQueue(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed());
  EXPECT_EQ(2u, resp.slot_subqueue().size());
  EXPECT_EQ(6u, resp.slot_subqueue().at(1));
  EXPECT_EQ(5u, resp.slot_subqueue().at(2));
  // The view version is the slot service's 42, not the 1 sent in the request. The header is
  // therefore present on success too, and a client has to test for err and not for the header.
  EXPECT_EQ(42, resp.header().view_version());
  EXPECT_FALSE(resp.header().has_err());
}

// Handlers called on one thread: log ids grow by one across methods.
TEST_F(RegionServiceControlTest, LogIdsSharedAcrossMethods) {
  service::RegionServiceImpl svc(&slots_, scheduler::GetScheduler(), SettingsOf(Snapshot{}));
  // Counts its runs and does not delete itself, so one object on the stack can serve all six
  // calls.
  struct Done : google::protobuf::Closure {
    void Run() override { ++runs; }
    int runs = 0;
  };
  Done done;
  LogCapture capture;
  // A thread of its own: the call-site limiter is per thread.
  std::thread([&] {
    // The first round draws ids 0, 1 and 2, the second 3, 4 and 5. The second round's records are
    // held back by the limiter, which is why log id<3> must be absent below.
    for (int round = 0; round < 2; ++round) {
      Controller c1, c2, c3;
      slotserverpb::NewRegionRequest nr;  // slot 0: answered at once
      slotserverpb::NewRegionResponse nresp;
      svc.NewRegion(&c1, &nr, &nresp, &done);
      EXPECT_EQ(-13000, nresp.header().err().code());
      slotserverpb::SlotSubQueueRequest sr;
      slotserverpb::SlotSubQueueResponse sresp;
      svc.SlotSubQueue(&c2, &sr, &sresp, &done);
      slotserverpb::QueryServerConfigRequest qr;
      slotserverpb::QueryServerConfigResponse qresp;
      svc.QueryServerConfig(&c3, &qr, &qresp, &done);
    }
  }).join();
  // Two rounds of three calls. The handlers used here have answered by the time they return, so
  // after the join the count is final and needs no wait.
  EXPECT_EQ(6, done.runs);
  const std::string logs = capture.Take();
  // One record per call site in 10 s: the first round's ids.
  EXPECT_TRUE(HasRecord(logs, 2, "[NewRegion()] [1/10:1] remote<0.0.0.0:0>, log id<0>: latency=")) << logs;
  EXPECT_NE(std::string::npos, logs.find(", pool=0, slot=0, region=0, region_size=0, object_size=0")) << logs;
  EXPECT_TRUE(HasRecord(logs, 2, "[operator()()] [1/10:1] remote<0.0.0.0:0>, log id<0>: latency=")) << logs;
  EXPECT_TRUE(HasRecord(logs, 2, "[SlotSubQueue()] [1/10:1] remote<0.0.0.0:0>, log id<1>: latency=")) << logs;
  EXPECT_NE(std::string::npos, logs.find("us, view_version=0\n")) << logs;
  EXPECT_TRUE(HasRecord(logs, 2, "[QueryServerConfig()] [1/10:1] remote<0.0.0.0:0>, log id<2>: latency=")) << logs;
  EXPECT_EQ(std::string::npos, logs.find("log id<3>")) << logs;
}

// ---- the door ----

TEST_F(RegionServiceControlTest, PeerOutsideTheAllowListIsRefused) {
  HoldSlot(1, 0);
  // Region sn 0: the slot service refuses it, so a served call answers that.
  auto write = [](common::rpc::Channel* channel, Controller* cntl) {
    slotserverpb::RegionService_Stub stub(channel);
    slotserverpb::WriteRegionRequest req;
    req.set_slot_sn(1);
    req.set_length(1);
    cntl->request_attachment().append("x");
    slotserverpb::WriteRegionResponse resp;
    stub.WriteRegion(cntl, &req, &resp, nullptr);
    // A call refused at the door leaves resp untouched, so this returns 0 for it. For a served
    // call it returns the slot service's refusal, so here a code other than 0 is the sign that the
    // peer was let in.
    return resp.header().err().code();
  };
  test::FakeVersionOps::Get().AddRegion(1, 5, 0, 0, 0, 0, region::Region::kStateDeleting);
  // A second service on the same server. Its calls are checked beside the writes, since an
  // allow-list that covered the region service alone would leave the other one open.
  auto new_gc = [](common::rpc::Channel* channel, Controller* cntl) {
    slotserverpb::GcService_Stub gc(channel);
    slotserverpb::NewGcRequest req;
    req.set_slot_sn(1);
    req.set_region_sn(5);
    req.set_gc_host("127.0.0.1:7000");
    slotserverpb::NewGcResponse resp;
    gc.NewGc(cntl, &req, &resp, nullptr);
  };
  struct Case {
    const char* list;
    bool served;
  };
  const Case cases[] = {
      {"10.0.0.0/8", false},
      {"10.0.0.0/8, 127.0.0.0/8", true},
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"not-a-network", false},
      {"", true},
      {"192.168.0.0/16;127.0.0.0/31", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const auto door = OpenDoorWith({.allowed_peers = c.list});
    ASSERT_NE(nullptr, door);
    // The fake GC is shared by the cases, so its starts are cleared first; otherwise a served case
    // would leave its start behind for the next one, which may expect none.
    WithGc([](test::FakeGc& g) { g.gc_starts.clear(); });
    LogCapture capture;
    Controller w, g;
    const int written = write(&door->rpc.channel, &w);
    new_gc(&door->rpc.channel, &g);
    EXPECT_EQ(c.served, !w.Failed()) << w.ErrorText();
    EXPECT_EQ(c.served, !g.Failed()) << g.ErrorText();
    EXPECT_EQ(c.served ? -13000 : 0, written);
    WithGc([&](test::FakeGc& g) { EXPECT_EQ(c.served ? 1u : 0u, g.gc_starts.size()); });
    if (!c.served) {
      EXPECT_EQ(common::rpc::ERPCAUTH, w.ErrorCode());
      // Comparing the position with 0 requires the text to begin with the peer, not just to
      // contain it.
      EXPECT_EQ(0u, w.ErrorText().find("peer 127.0.0.1:")) << w.ErrorText();
      const std::string logs = capture.Take();
      EXPECT_NE(std::string::npos, logs.find("refused slotserverpb.RegionService.WriteRegion from 127.0.0.1:")) << logs;
    }
  }
}

// The door's settings are fixed when its services are built: a snapshot
// published later with another allow-list, data address and cluster network
// changes none of the answers.
TEST_F(RegionServiceControlTest, ServicesKeepTheSettingsTheyWereBuiltWith) {
  HoldSlot(1, 0);
  test::FakeVersionOps::Get().AddRegion(1, 5, 0, 0, 0, 0, region::Region::kStateDeleting);
  const auto door =
      OpenDoorWith({.allowed_peers = "127.0.0.0/8", .data_addr = "10.0.0.5:9051", .cluster_network = "127.0.0.0/8"});
  ASSERT_NE(nullptr, door);
  PublishConf({.allowed_peers = "10.0.0.0/8", .data_addr = "", .cluster_network = "10.0.0.0/8"});

  slotserverpb::RegionService_Stub stub(&door->rpc.channel);
  slotserverpb::QueryServerConfigRequest query;
  slotserverpb::QueryServerConfigResponse config;
  Controller q;
  stub.QueryServerConfig(&q, &query, &config, nullptr);
  ASSERT_FALSE(q.Failed()) << q.ErrorText();
  EXPECT_EQ(0x0500000Au, config.io_addr());
  EXPECT_EQ(9051, config.io_port());

  // A GC host on the services' cluster network, outside the published one.
  slotserverpb::GcService_Stub gc(&door->rpc.channel);
  slotserverpb::NewGcRequest req;
  req.set_slot_sn(1);
  req.set_region_sn(5);
  req.set_gc_host("127.0.0.9:7000");
  slotserverpb::NewGcResponse resp;
  Controller g;
  gc.NewGc(&g, &req, &resp, nullptr);
  ASSERT_FALSE(g.Failed()) << g.ErrorText();
  EXPECT_EQ(0, resp.header().err().code());
  WithGc([](test::FakeGc& f) { EXPECT_EQ(1u, f.gc_starts.size()); });

  // A copy source outside the services' cluster network, inside the
  // published one, is refused.
  slotserverpb::CopyRegionsVersionRequest copy;
  copy.set_slot_sn(1);
  // The reverse of the GC case: this address lies in the published network and outside the one the
  // services keep. Together the two cases rule out a check that accepts either network or none.
  copy.add_copy_paremeters()->set_source_slot_addr("10.0.0.7:9050");
  slotserverpb::CopyRegionsVersionResponse copied;
  Controller c;
  stub.CopyRegionsVersion(&c, &copy, &copied, nullptr);
  ASSERT_FALSE(c.Failed()) << c.ErrorText();
  EXPECT_EQ(-13000, copied.header().err().code());  // -kErrorKvInvalidParameters
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
