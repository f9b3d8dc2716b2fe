#include "kv/quarnode/cluster/masterstreamhandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/rpc/controller.h"
#include "common/rpc/stream.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/masterstub.h"
#include "kv/quarnode/cluster/migration_util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/counting_timer.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/loop_slot_service.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/queue_executor.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/stream_server.h"
#include "kv/quarnode/testing/task_thread.h"
#include "kv/quarnode/testing/test_workers.h"
#include "kv/quarnode/testing/wal_worker_loop.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace rpc = common::rpc;
using slotmasterpb::ExchangeSlotsRequest;
using slotmasterpb::ExchangeSlotsResponse;

constexpr std::chrono::seconds kWait(10);

slotmasterpb::Host Host(uint32_t addr, int32_t port) {
  slotmasterpb::Host h;
  h.set_addr(addr);
  h.set_port(port);
  return h;
}

const slotmasterpb::Host kHost = Host(0x0100007f, 9050);

// What the master's end of the stream received, decoded, in order. While
// `hold` is set the first batch is not consumed, so the server's window
// stays full.
struct MasterInbox : rpc::StreamInputHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ExchangeSlotsRequest> got;  // guarded by mu
  int undecodable = 0;                    // guarded by mu
  bool closed = false;                    // guarded by mu
  bool hold = false;                      // guarded by mu
  std::vector<std::string>* order = nullptr;

  int on_received_messages(rpc::StreamId, rpc::IOBuf* const m[], size_t n) override {
    std::unique_lock<std::mutex> l(mu);
    for (size_t i = 0; i < n; ++i) {
      ExchangeSlotsRequest req;
      if (req.ParseFromString(m[i]->to_string())) {
        got.push_back(std::move(req));
      } else {
        ++undecodable;
      }
    }
    cv.notify_all();
    cv.wait(l, [this] { return !hold; });
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    if (order != nullptr) order->push_back("closed");
    cv.notify_all();
  }

  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kWait, [&] { return got.size() >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return closed; });
  }
  std::vector<ExchangeSlotsRequest> Got() {
    std::lock_guard<std::mutex> l(mu);
    return got;
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(mu);
    return closed;
  }
};

// The master: ExchangeSlots accepts the server's stream into the inbox.
class MasterService : public slotmasterpb::RegisterService {
 public:
  explicit MasterService(MasterInbox* inbox) : inbox_(inbox) {}
  void ExchangeSlots(google::protobuf::RpcController* base, const ExchangeSlotsRequest*, ExchangeSlotsResponse*,
                     google::protobuf::Closure* done) override {
    auto* cntl = static_cast<rpc::Controller*>(base);
    rpc::StreamOptions o;
    o.handler = inbox_;
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    if (rpc::StreamAccept(&id, *cntl, &o) != 0) cntl->SetFailed(rpc::EREQUEST, "no stream");
    master_id = id;
    done->Run();
  }
  std::atomic<rpc::StreamId> master_id{rpc::INVALID_STREAM_ID};

 private:
  MasterInbox* inbox_;
};

// One slot stream on loopback: the server's end is a MasterStreamHandler on
// a settable millisecond clock, the master's end the inbox. The handler's
// own idle ticks are off; tests call them.
class SlotStream {
 public:
  // `other`: a handler of the test's own in place of the MasterStreamHandler,
  // with idle ticks every `idle_ms`.
  explicit SlotStream(int64_t max_buf_size = 2 * 1024 * 1024, rpc::StreamInputHandler* other = nullptr,
                      int64_t idle_ms = -1) {
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    EXPECT_EQ(0, door_.Open({&service_}, co));
    if (other == nullptr) handler = new MasterStreamHandler(kHost, [now = now_] { return now->load(); });
    rpc::StreamOptions o;
    o.handler = other != nullptr ? other : handler;
    o.max_buf_size = max_buf_size;
    o.idle_timeout_ms = idle_ms;
    rpc::Controller cntl;
    EXPECT_EQ(0, rpc::StreamCreate(&id, cntl, &o));
    ExchangeSlotsRequest req;
    ExchangeSlotsResponse resp;
    slotmasterpb::RegisterService_Stub stub(&door_.channel);
    stub.ExchangeSlots(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  ~SlotStream() {
    rpc::StreamClose(id);
    // The master's end calls into the inbox until its on_closed: the inbox
    // must not go before, however slow the machine.
    EXPECT_TRUE(inbox.WaitClosed(std::chrono::hours(1)));
    // The server's end may still be handling its last batch: it must not
    // outlive what the test built for it.
    if (handler != nullptr) {
      EXPECT_TRUE(MasterStreamHandler::WaitAllDeleted(std::chrono::hours(1)));
    }
    door_.Close();
  }

  void SetNow(int64_t ms) { now_->store(ms); }
  rpc::StreamId master_id() const { return service_.master_id.load(); }
  // Pushes through the master's end of the stream.
  void Push(const ExchangeSlotsResponse& push) {
    rpc::IOBuf buf;
    buf.append(push.SerializeAsString());
    ASSERT_EQ(0, rpc::StreamWrite(service_.master_id.load(), buf));
  }
  // The first answer carrying call_id, waiting for it.
  std::optional<ExchangeSlotsRequest> Answer(uint64_t call_id) {
    std::optional<ExchangeSlotsRequest> out;
    common::test::WaitUntil([&] {
      for (const auto& r : inbox.Got()) {
        if (r.call_id() == call_id) {
          out = r;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // Everything the master received up to and including the answer to a
  // status query sent now: the stream keeps its order, so nothing the
  // handler wrote before is still on its way.
  std::vector<ExchangeSlotsRequest> Drain(uint64_t marker) {
    EXPECT_TRUE(MasterStreamHandler::ReportSlotStatus(id, marker, nullptr, kHost, {}).ok());
    EXPECT_TRUE(Answer(marker).has_value());
    std::vector<ExchangeSlotsRequest> got = inbox.Got();
    got.pop_back();
    return got;
  }

  MasterInbox inbox;
  MasterStreamHandler* handler = nullptr;  // owned by the stream
  rpc::StreamId id = rpc::INVALID_STREAM_ID;

 private:
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(1000);
  MasterService service_{&inbox};
  rpc::test::LoopbackDoor door_;
};

ExchangeSlotsResponse StatusPush(uint64_t call_id, std::vector<int> slots = {}) {
  ExchangeSlotsResponse p;
  p.set_call_id(call_id);
  auto* g = p.mutable_get_slot_status();
  for (int s : slots) g->add_slot_sn(s);
  return p;
}

std::vector<int> Sns(const google::protobuf::RepeatedPtrField<slotmasterpb::SlotStatus>& statuses) {
  std::vector<int> out;
  for (const auto& s : statuses) out.push_back(s.slot_sn());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> CallIds(const std::vector<ExchangeSlotsRequest>& got) {
  std::vector<uint64_t> out;
  for (const auto& r : got) out.push_back(r.call_id());
  return out;
}

// Runs on_received_messages with one batch of raw messages.
int Deliver(SlotStream& s, const std::vector<std::string>& raw) {
  std::vector<rpc::IOBuf> bufs(raw.size());
  std::vector<rpc::IOBuf*> ptrs;
  for (size_t i = 0; i < raw.size(); ++i) {
    bufs[i].append(raw[i]);
    ptrs.push_back(&bufs[i]);
  }
  return s.handler->on_received_messages(s.id, ptrs.data(), ptrs.size());
}

TEST(MasterStreamHandler, BatchesStopAtTheFirstRefusedPush) {
  test::ScopedStreamServer server;
  ExchangeSlotsResponse header_error = StatusPush(21);
  header_error.mutable_header()->mutable_err()->set_code(-5);
  header_error.mutable_header()->mutable_err()->set_msg("master says no");
  ExchangeSlotsResponse keepalive;
  keepalive.mutable_keepalive()->set_ttl_ms(9000);
  ExchangeSlotsResponse no_payload;
  no_payload.set_call_id(31);

  struct Case {
    const char* name;
    std::vector<std::string> batch;
    int want_rc;
    std::vector<uint64_t> want_answers;
    int severity;
    std::string log;
  };
  const Case cases[] = {
      {"bad second",
       {StatusPush(1).SerializeAsString(), "\xff\xff\xff", StatusPush(3).SerializeAsString()},
       -1,
       {1},
       4,
       "Parse slot push message failed"},
      {"header error",
       {header_error.SerializeAsString(), StatusPush(22).SerializeAsString()},
       5,
       {},
       3,
       "Received slot push pb header: err="},
      {"no payload",
       {no_payload.SerializeAsString(), StatusPush(32).SerializeAsString()},
       1,
       {},
       4,
       "unknown payload_case=0"},
      {"keepalive only", {keepalive.SerializeAsString()}, 0, {}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotStream s;
    s.SetNow(5000);
    test::LogCapture capture;
    EXPECT_EQ(Deliver(s, c.batch), c.want_rc);
    const std::string log = capture.Take();
    // Any batch is word from the master.
    EXPECT_EQ(s.handler->last_received_ms(), 5000);
    EXPECT_EQ(CallIds(s.Drain(1000)), c.want_answers);
    if (c.severity >= 0) {
      EXPECT_TRUE(test::HasRecord(log, c.severity, c.log)) << log;
    }
  }
  // The header's error is shown with its text.
  SlotStream s;
  test::LogCapture capture;
  EXPECT_EQ(s.handler->HandlePushPbMessage(s.id, header_error), -5);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "master says no"));
}

TEST(MasterStreamHandler, StoppingServerDropsBatchesWithoutRefresh) {
  test::ScopedStreamServer server;
  SlotStream s;
  server.set_stopping(true);
  s.SetNow(7000);
  EXPECT_EQ(Deliver(s, {StatusPush(1).SerializeAsString()}), -1);
  EXPECT_EQ(s.handler->last_received_ms(), 1000);
  server.set_stopping(false);
  EXPECT_TRUE(s.Drain(1000).empty());
}

// Pushes written by the master reach the handler through the stream.
TEST(MasterStreamHandler, PushesOnTheStreamAreAnsweredWithTheirCallId) {
  auto slots = std::make_shared<SlotService>();
  test::SlotTables::AddSlot(*slots, 4, std::nullopt, SlotStatus_State_READY);
  test::ScopedStreamServer server(slots);
  SlotStream s;
  s.Push(StatusPush(41, {4}));
  s.Push(StatusPush(42, {5}));
  std::optional<ExchangeSlotsRequest> a = s.Answer(41);
  ASSERT_TRUE(a);
  EXPECT_EQ(Sns(a->slot_status()), std::vector<int>{4});
  a = s.Answer(42);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->slot_status_size(), 0);
}

TEST(MasterStreamHandler, IdleTickTable) {
  auto slots = std::make_shared<SlotService>();
  test::SlotTables::AddSlot(*slots, 1, std::nullopt, SlotStatus_State_READY);
  test::SlotTables::AddSlot(*slots, 2, std::nullopt, SlotStatus_State_PRE_READY);
  test::ScopedStreamServer server(slots);
  enum Outcome { kNothing, kKeepalive, kClose };
  struct Case {
    const char* name;
    uint32_t timeout_ms;
    int64_t elapsed_ms;
    bool stopping;
    Outcome want;
  };
  const Case cases[] = {
      {"idle handling off", 0, 1000000, false, kNothing},
      {"off while stopping", 0, 0, true, kNothing},
      {"elapsed equals timeout", 300, 300, false, kKeepalive},
      {"silent one ms longer", 300, 301, false, kClose},
      {"stopping", 300, 0, true, kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlive the stream, whose close at the end records in them.
    std::vector<std::string> order;
    std::vector<uint64_t> reset_ids;
    SlotStream s;
    s.inbox.order = &order;
    s.handler->set_timeout_ms(c.timeout_ms);
    s.handler->set_reset_callback([&](uint64_t id) {
      reset_ids.push_back(id);
      order.push_back("reset");
    });
    s.SetNow(1000 + c.elapsed_ms);
    server.set_stopping(c.stopping);
    s.handler->on_idle_timeout(s.id);
    server.set_stopping(false);
    if (c.want == kClose) {
      EXPECT_TRUE(s.inbox.WaitClosed());
      EXPECT_EQ(reset_ids, std::vector<uint64_t>{s.id});
      EXPECT_EQ(order, (std::vector<std::string>{"reset", "closed"}));
      EXPECT_TRUE(s.inbox.Got().empty());
      continue;
    }
    EXPECT_TRUE(reset_ids.empty());
    const std::vector<ExchangeSlotsRequest> got = s.Drain(1000);
    EXPECT_FALSE(s.inbox.Closed());
    if (c.want == kNothing) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const ExchangeSlotsRequest& k = got[0];
    EXPECT_EQ(k.call_id(), 0u);
    EXPECT_EQ(k.role(), 0);  // unset
    EXPECT_EQ(k.view_version(), 0);
    EXPECT_EQ(k.slot_status_size(), 0);
    ASSERT_TRUE(k.has_keepalive());
    EXPECT_EQ(k.keepalive().host().SerializeAsString(), kHost.SerializeAsString());
    EXPECT_EQ(k.keepalive().role(), 0);
    EXPECT_EQ(Sns(k.keepalive().server_slot_status()), (std::vector<int>{1, 2}));
    for (const auto& st : k.keepalive().server_slot_status()) {
      EXPECT_EQ(st.host().SerializeAsString(), kHost.SerializeAsString());
      EXPECT_EQ(st.state(),
                st.slot_sn() == 1 ? slotmasterpb::SlotStatus_State_READY : slotmasterpb::SlotStatus_State_PRE_READY);
    }
  }
}

TEST(MasterStreamHandler, ReportWireForms) {
  struct Case {
    uint64_t call_id;
    int code;
    int retry_ms;
    int32_t want_retry;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {7, -13151, -5, 0},  // a negative retry stays unset
      {8, 0, 300, 300},
      {9, 13160, 1, 1},  // the code travels negative
  };
  SlotStream s;
  const slotmasterpb::Host other = Host(0x0a000001, 1234);
  for (const Case& c : cases) {
    EXPECT_TRUE(MasterStreamHandler::ReportSlotStatus(s.id, c.call_id, nullptr, kHost, 3,
                                                      slotmasterpb::SlotStatus_State_UP, common::Error(c.code),
                                                      c.retry_ms)
                    .ok());
  }
  // The list form replaces every host.
  slotmasterpb::SlotStatus foreign;
  foreign.set_slot_sn(5);
  *foreign.mutable_host() = other;
  EXPECT_TRUE(MasterStreamHandler::ReportSlotStatus(s.id, 10, nullptr, kHost, {foreign, foreign}).ok());
  ASSERT_TRUE(s.inbox.WaitCount(5));
  const std::vector<ExchangeSlotsRequest> got = s.inbox.Got();
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.call_id);
    const ExchangeSlotsRequest& r = got[i];
    EXPECT_EQ(r.call_id(), c.call_id);
    EXPECT_EQ(r.role(), slotmasterpb::slot_server);
    EXPECT_EQ(r.view_version(), 0);
    EXPECT_EQ(r.payload_case(), ExchangeSlotsRequest::PAYLOAD_NOT_SET);
    ASSERT_EQ(r.slot_status_size(), 1);
    EXPECT_EQ(r.slot_status(0).slot_sn(), 3);
    EXPECT_EQ(r.slot_status(0).state(), slotmasterpb::SlotStatus_State_UP);
    EXPECT_EQ(r.slot_status(0).code(), -std::abs(c.code));
    EXPECT_EQ(r.slot_status(0).retry_ms(), c.want_retry);
    EXPECT_EQ(r.slot_status(0).host().SerializeAsString(), kHost.SerializeAsString());
  }
  ASSERT_EQ(got[4].slot_status_size(), 2);
  for (const auto& st : got[4].slot_status()) {
    EXPECT_EQ(st.host().SerializeAsString(), kHost.SerializeAsString());
  }
}

// A write into a full window: the caller hears EAGAIN, the message goes out
// once the master reads again, exactly once.
TEST(MasterStreamHandler, FullWindowResendsOnceAfterTheDrain) {
  test::ScopedStreamServer server;
  // Room for both small answers once the first, large, report is consumed.
  SlotStream s(/*max_buf_size=*/1000);
  {
    std::lock_guard<std::mutex> l(s.inbox.mu);
    s.inbox.hold = true;
  }
  std::vector<slotmasterpb::SlotStatus> many(200);
  for (size_t i = 0; i < many.size(); ++i) many[i].set_slot_sn(static_cast<int>(i) + 1);
  EXPECT_TRUE(MasterStreamHandler::ReportSlotStatus(s.id, 1, nullptr, kHost, many).ok());
  ASSERT_TRUE(s.inbox.WaitCount(1));
  // The master holds the first message unconsumed: the window is full.
  EXPECT_EQ(MasterStreamHandler::ReportSlotStatus(s.id, 2, nullptr, kHost, {}).Code(), -11);
  ExchangeSlotsResponse balanced;
  balanced.set_call_id(3);
  balanced.mutable_query_balanced_slot_out()->set_out_slot_num(1);
  EXPECT_EQ(s.handler->HandleBalancedSlotOut(s.id, 3, balanced.query_balanced_slot_out()), 11);
  s.inbox.Release();
  ASSERT_TRUE(s.Answer(2));
  ASSERT_TRUE(s.Answer(3));
  std::vector<uint64_t> ids = CallIds(s.Drain(1000));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
}

// The handler deletes itself in on_closed, so the layer must end every
// stream with exactly one on_closed and call nothing after it, also when
// both ends close while messages and idle ticks are under way.
TEST(MasterStreamHandler, LayerEndsEveryStreamWithOneLastOnClosed) {
  struct Probe : rpc::StreamInputHandler {
    std::atomic<int> closed{0};
    std::atomic<int> after{0};
    std::atomic<int> received{0};
    int on_received_messages(rpc::StreamId, rpc::IOBuf* const[], size_t n) override {
      if (closed.load() != 0) ++after;
      received += static_cast<int>(n);
      return 0;
    }
    void on_idle_timeout(rpc::StreamId) override {
      if (closed.load() != 0) ++after;
    }
    void on_closed(rpc::StreamId) override { ++closed; }
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Probe probe;
    {
      SlotStream s(2 * 1024 * 1024, &probe, /*idle_ms=*/1);
      rpc::IOBuf m;
      m.append(StatusPush(1).SerializeAsString());
      for (int i = 0; i < 50; ++i) {
        (void)rpc::StreamWrite(s.master_id(), m);
        (void)rpc::StreamWrite(s.id, m);
      }
      // Both ends close at once, the master's from a thread of its own.
      std::thread master([&s] { rpc::StreamClose(s.master_id()); });
      rpc::StreamClose(s.id);
      master.join();
      ASSERT_TRUE(common::test::WaitUntil([&probe] { return probe.closed.load() != 0; }));
      // Late callbacks would land within a few idle periods.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(probe.closed.load(), 1);
    EXPECT_EQ(probe.after.load(), 0);
  }
}

// A started scheduler of two workers and an opened slot service over it,
// seen by the slot stream as the server's.
class SlotServer {
 public:
  SlotServer() {
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers.Install();
    EXPECT_EQ(2, scheduler::GetScheduler()->SetWorkerCount(2));
    EXPECT_EQ(0, scheduler::GetScheduler()->Start().Code());
    slots = std::make_shared<SlotService>();
    slots->Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    // The slot-writer step of a close runs where it is posted.
    test::SlotTables::SetInlineRunners(*slots);
    server.emplace(slots);
  }
  ~SlotServer() {
    server.reset();
    workers.Shutdown();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
  }

  std::shared_ptr<SlotService> slots;
  std::optional<test::ScopedStreamServer> server;
  test::TestWorkers workers;
};

TEST(SlotStreamStatusCommands, StatusAndViewTable) {
  SlotServer node;
  test::SlotTables::AddSlot(*node.slots, 1, 0);
  test::SlotTables::AddSlot(*node.slots, 2, 1);
  SlotStream s;

  struct Case {
    const char* name;
    std::vector<int> asked;
    bool stopping;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"held and not held", {1, 99}, false, {1}},
      {"every slot", {}, false, {1, 2}},
      {"stopping", {1}, true, {}},
  };
  uint64_t call_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.server->set_stopping(c.stopping);
    const slotmasterpb::GetSlotStatus cmd = StatusPush(0, c.asked).get_slot_status();
    EXPECT_EQ(s.handler->HandleGetSlotStatus(s.id, ++call_id, cmd), 0);
    std::optional<ExchangeSlotsRequest> a = s.Answer(call_id);
    ASSERT_TRUE(a);
    EXPECT_EQ(Sns(a->slot_status()), c.want);
    EXPECT_EQ(a->role(), slotmasterpb::slot_server);
    for (const auto& st : a->slot_status()) EXPECT_EQ(st.host().SerializeAsString(), kHost.SerializeAsString());
  }

  // The view holding exactly the server's slots: one immediate report with
  // their statuses and the push's call id.
  node.server->set_stopping(false);
  slotmasterpb::UpdateSlotView view;
  view.set_view_version(5);
  view.add_slot_sn(1);
  view.add_slot_sn(2);
  EXPECT_EQ(s.handler->HandleUpdateSlotView(s.id, 200, view), 0);
  std::optional<ExchangeSlotsRequest> a = s.Answer(200);
  ASSERT_TRUE(a);
  EXPECT_EQ(Sns(a->slot_status()), (std::vector<int>{1, 2}));
  for (const auto& st : a->slot_status()) EXPECT_EQ(st.state(), slotmasterpb::SlotStatus_State_READY);

  // A stopping server refuses the view, close-all and balanced-out without
  // a word, and touches no slot.
  node.server->set_stopping(true);
  EXPECT_EQ(s.handler->HandleUpdateSlotView(s.id, 301, view), -1);
  EXPECT_EQ(s.handler->HandleCloseAllSlots(s.id, 302, slotmasterpb::CloseAllSlot()), -1);
  slotmasterpb::QueryBalancedSlotOut one;
  one.set_out_slot_num(1);
  EXPECT_EQ(s.handler->HandleBalancedSlotOut(s.id, 303, one), -1);
  node.server->set_stopping(false);
  const std::vector<ExchangeSlotsRequest> got = s.Drain(1000);
  for (const auto& r : got) EXPECT_LT(r.call_id(), 301u);
  EXPECT_EQ(node.slots->ListSlot().size(), 2u);
}

TEST(SlotStreamStatusCommands, CloseAllReportsEachSlotUndefinedWithItsError) {
  SlotServer node;
  test::SlotTables::AddSlot(*node.slots, 1, 0);
  test::SlotTables::AddSlot(*node.slots, 2, 1, SlotStatus_State_CLOSING);  // refused: already closing
  test::SlotTables::AddSlot(*node.slots, 3, 0);
  SlotStream s;
  test::LogCapture capture;
  ExchangeSlotsResponse push;
  push.set_call_id(77);
  push.mutable_close_all_slots();
  s.Push(push);
  ASSERT_TRUE(s.inbox.WaitCount(3));
  std::vector<std::pair<int, int>> reports;  // (slot, code)
  for (const auto& r : s.inbox.Got()) {
    EXPECT_EQ(r.call_id(), 77u);
    ASSERT_EQ(r.slot_status_size(), 1);
    EXPECT_EQ(r.slot_status(0).state(), slotmasterpb::SlotStatus_State_UNDEFINED);
    reports.emplace_back(r.slot_status(0).slot_sn(), r.slot_status(0).code());
  }
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{1, 0}, {2, -13119}, {3, 0}}));
  EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "stream=" + std::to_string(s.id)));
}

TEST(SlotStreamStatusCommands, BalancedOutWithoutACountOrSlotsHasNoPayload) {
  SlotServer node;
  SlotStream s;
  struct Case {
    const char* name;
    bool with_slots;
    int32_t count;
  };
  // A count at or below 0 must not widen into "every slot".
  // Four slots on one of two workers: the balancer would give slots away
  // for a count widened from a negative one.
  const Case cases[] = {
      {"no slot held", false, 3},
      {"negative count", true, -1},
      {"lowest count", true, INT32_MIN},
      {"zero", true, 0},
  };
  uint64_t call_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_slots && node.slots->ListSlot().empty()) {
      for (int sn = 1; sn <= 4; ++sn) test::SlotTables::AddSlot(*node.slots, sn, 0);
    }
    slotmasterpb::QueryBalancedSlotOut q;
    q.set_out_slot_num(c.count);
    test::LogCapture capture;
    EXPECT_EQ(s.handler->HandleBalancedSlotOut(s.id, ++call_id, q), 0);
    std::optional<ExchangeSlotsRequest> a = s.Answer(call_id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role(), slotmasterpb::slot_server);
    EXPECT_EQ(a->payload_case(), ExchangeSlotsRequest::PAYLOAD_NOT_SET);
    EXPECT_EQ(a->slot_status_size(), 0);
    if (c.count <= 0) {
      EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "no slot given out"));
    }
  }
  // A positive count on a crowded worker gives slots out, in the balancer's
  // order.
  slotmasterpb::QueryBalancedSlotOut q;
  q.set_out_slot_num(2);
  const std::vector<int> expected = node.slots->BalancedOutSlot(2);
  ASSERT_FALSE(expected.empty());
  ASSERT_FALSE(node.slots->BalancedOutSlot(static_cast<size_t>(int64_t{-1})).empty());
  EXPECT_EQ(s.handler->HandleBalancedSlotOut(s.id, 50, q), 0);
  std::optional<ExchangeSlotsRequest> a = s.Answer(50);
  ASSERT_TRUE(a);
  const auto& out = a->balanced_slot_out().out_slot_sn();
  EXPECT_EQ(std::vector<int>(out.begin(), out.end()), expected);
}

// A view push's outcomes that come while the call builds its reply (here the
// failed opening of a new slot, reported at once on the general runner) go
// out after the reply: the master must never get the reply's older status
// of a slot after that slot's own outcome.
TEST(SlotStreamStatusCommands, ViewOutcomesFollowTheEndOfCallReply) {
  SlotServer node;
  test::SlotTables::AddSlot(*node.slots, 1, 0);
  SlotStream s;
  slotmasterpb::UpdateSlotView view;
  view.set_view_version(6);
  view.add_slot_sn(1);
  view.add_slot_sn(7);  // new: its opening fails, no index to load
  EXPECT_EQ(s.handler->HandleUpdateSlotView(s.id, 90, view), 0);
  // The failed opening closes slot 7 on its worker; wait for that.
  ASSERT_TRUE(common::test::WaitUntil([&] { return node.slots->ListSlot().size() == 1; }));
  std::vector<ExchangeSlotsRequest> got = s.Drain(1000);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r.call_id(), 90u);
  // First the reply, holding slot 1; then slot 7's own outcome.
  EXPECT_TRUE(std::any_of(got[0].slot_status().begin(), got[0].slot_status().end(),
                          [](const auto& st) { return st.slot_sn() == 1; }));
  ASSERT_EQ(got[1].slot_status_size(), 1);
  EXPECT_EQ(got[1].slot_status(0).slot_sn(), 7);
  EXPECT_EQ(got[1].slot_status(0).code(), -13001);
}

// (slot, code, state, retry_ms) of one single-slot report.
using Outcome = std::tuple<int, int, int, int>;

Outcome OutcomeOf(const slotmasterpb::SlotStatus& st) {
  return {st.slot_sn(), st.code(), static_cast<int>(st.state()), st.retry_ms()};
}

// The slot service, seen by the slot stream as the server's; its openings
// load the fixture's index, or fail with the test's error and a retry of
// 2000 ms. The migration jobs' timer records only; their executor is the
// test's.
class SlotStreamMigrationTest : public test::LoopSlotServiceTest {
 protected:
  void SetUp() override {
    test::LoopSlotServiceTest::SetUp();
    server_.emplace(service_);
    auto jobs = std::make_shared<migration::MigrationServer>();
    jobs->timer = &timer_;
    jobs->executor = &jobs_;
    jobs->slot_flusher = &jobs_;
    migration::SetMigrationServer(jobs);
    stream_.emplace();
  }
  void TearDown() override {
    Settle();
    stream_.reset();
    migration::SetMigrationServer(nullptr);
    server_.reset();
    test::LoopSlotServiceTest::TearDown();
  }

  // Also what the jobs left on their executor.
  void Settle() {
    test::LoopSlotServiceTest::Settle([this] { jobs_.Drain(); });
  }

  void Push(uint64_t call_id, ExchangeSlotsResponse push) {
    push.set_call_id(call_id);
    stream_->Push(push);
  }

  // The single-slot reports carrying `call_id`, once there are `n`, sorted.
  std::vector<Outcome> Reports(uint64_t call_id, size_t n) {
    std::vector<Outcome> out;
    const bool done = common::test::WaitUntil([&] {
      jobs_.Drain();
      out.clear();
      for (const auto& r : stream_->inbox.Got()) {
        if (r.call_id() != call_id) continue;
        EXPECT_EQ(r.slot_status_size(), 1);
        for (const auto& st : r.slot_status()) {
          EXPECT_EQ(st.host().SerializeAsString(), kHost.SerializeAsString());
          out.push_back(OutcomeOf(st));
        }
      }
      return out.size() >= n;
    });
    EXPECT_TRUE(done) << "call " << call_id << ": " << out.size() << " of " << n;
    std::sort(out.begin(), out.end());
    return out;
  }

  SlotStatus_State StateOf(int32_t sn) {
    std::shared_ptr<Slot> slot;
    if (service_->GetSlot(sn, &slot) != 0) return SlotStatus_State_UNDEFINED;
    return slot->state.load();
  }

  test::CountingTimer timer_;
  test::QueueExecutor jobs_;
  std::optional<test::ScopedStreamServer> server_;
  std::optional<SlotStream> stream_;
};

constexpr int kReady = slotmasterpb::SlotStatus_State_READY;
constexpr int kUndefined = slotmasterpb::SlotStatus_State_UNDEFINED;

ExchangeSlotsResponse MigratePush(std::optional<slotmasterpb::Host> to, std::vector<int> slots) {
  ExchangeSlotsResponse p;
  slotmasterpb::MigrateSlot* m = p.mutable_migrate_slot();
  if (to) *m->mutable_to_server() = *to;
  for (int sn : slots) m->add_slot_sn(sn);
  return p;
}

// Before the server has a slot service every listed slot is still answered,
// so the master does not wait on it.
TEST(MasterStreamHandler, MigrateSlotWithoutSlotServiceAnswersEachSlot) {
  test::ScopedStreamServer server;
  SlotStream s;
  for (const slotmasterpb::Host& to : {kHost, Host(0x0a000001, 1)}) {
    const ExchangeSlotsResponse push = MigratePush(to, {4, 5});
    EXPECT_EQ(s.handler->HandleMigrateSlot(s.id, 66, push.migrate_slot()), 0);
  }
  std::vector<Outcome> got;
  for (const auto& r : s.Drain(1000)) {
    EXPECT_EQ(r.call_id(), 66u);
    for (const auto& st : r.slot_status()) got.push_back(OutcomeOf(st));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Outcome>{{4, -13001, kUndefined, 0},
                                       {4, -13001, kUndefined, 0},
                                       {5, -13001, kUndefined, 0},
                                       {5, -13001, kUndefined, 0}}));
}

TEST_F(SlotStreamMigrationTest, MigrateSlotNamingThisServerOpensEachListedSlot) {
  test::SlotTables::AddSlot(*service_, 7, 0);  // already held
  // Only address and port decide: the other fields of the host differ.
  slotmasterpb::Host me = kHost;
  me.set_hostname("elsewhere");
  me.set_node_name("other-node");
  test::LogCapture capture;
  Push(61, MigratePush(me, {4, 5, 7, 0}));
  EXPECT_EQ(
      Reports(61, 4),
      (std::vector<Outcome>{{0, -13000, kUndefined, 0}, {4, 0, kReady, 0}, {5, 0, kReady, 0}, {7, -13152, kReady, 0}}));
  const std::string log = capture.Take();
  // One line per listed slot, in list order.
  size_t pos = 0;
  for (const char* sn : {"4", "5", "7", "0"}) {
    SCOPED_TRACE(sn);
    const std::string line = std::string("slot migrate in:") + sn + "\n";
    const size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << log;
    pos = at + line.size();
  }
  EXPECT_EQ(test::CountOf(log, "slot migrate in:"), 4);
  EXPECT_TRUE(test::HasRecord(log, 2, "slot migrate in:4")) << log;
  EXPECT_EQ(StateOf(4), SlotStatus_State_READY);
  EXPECT_EQ(StateOf(5), SlotStatus_State_READY);
}

TEST_F(SlotStreamMigrationTest, MigrateSlotNamingAnotherServerClosesHere) {
  struct Case {
    const char* name;
    std::optional<slotmasterpb::Host> to;
  };
  const Case cases[] = {
      {"other address", Host(0x0a000001, kHost.port())},
      {"other port", Host(kHost.addr(), kHost.port() + 1)},
      {"no to_server", std::nullopt},
  };
  int base = 0;
  uint64_t call_id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += 10;
    test::SlotTables::AddSlot(*service_, base + 1, 0);
    test::SlotTables::AddSlot(*service_, base + 2, 0, SlotStatus_State_UP);
    test::SlotTables::AddSlot(*service_, base + 3, 0, SlotStatus_State_CLOSING);
    test::LogCapture capture;
    Push(++call_id, MigratePush(c.to, {base + 1, base + 2, base + 3, base + 9}));
    const std::vector<Outcome> got = Reports(call_id, 4);
    Settle();
    ASSERT_EQ(got.size(), 4u);
    // The held READY slot closed and left the table.
    EXPECT_EQ(std::get<0>(got[0]), base + 1);
    EXPECT_EQ(std::get<1>(got[0]), 0);
    EXPECT_EQ(StateOf(base + 1), SlotStatus_State_UNDEFINED);
    EXPECT_EQ(got[1], Outcome(base + 2, -13118, slotmasterpb::SlotStatus_State_UP, 0));
    EXPECT_EQ(got[2], Outcome(base + 3, -13119, slotmasterpb::SlotStatus_State_CLOSING, 0));
    EXPECT_EQ(got[3], Outcome(base + 9, -13151, kUndefined, 0));
    EXPECT_EQ(StateOf(base + 2), SlotStatus_State_UP);
    EXPECT_EQ(test::CountOf(capture.Take(), "slot migrate in:"), 0);
  }
}

TEST_F(SlotStreamMigrationTest, MigrateSlotWithNothingToDoIsSilent) {
  test::SlotTables::AddSlot(*service_, 1, 0);
  struct Case {
    const char* name;
    std::optional<slotmasterpb::Host> to;
    std::vector<int> slots;
    bool stopping;
    int want_rc;
  };
  const Case cases[] = {
      {"empty list, this server", kHost, {}, false, 0},
      {"empty list, another server", Host(0x0a000001, 1), {}, false, 0},
      {"stopping, this server", kHost, {4}, true, -1},
      {"stopping, another server", Host(0x0a000001, 1), {1}, true, -1},
  };
  uint64_t call_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_stopping(c.stopping);
    const ExchangeSlotsResponse push = MigratePush(c.to, c.slots);
    EXPECT_EQ(stream_->handler->HandleMigrateSlot(stream_->id, ++call_id, push.migrate_slot()), c.want_rc);
    server_->set_stopping(false);
    Settle();
  }
  EXPECT_TRUE(stream_->Drain(1000).empty());
  EXPECT_EQ(StateOf(1), SlotStatus_State_READY);
  EXPECT_EQ(service_->ListSlot().size(), 1u);
}

// Each scale push hands its slot to its job, also on a stopping server, and
// the job's answer comes back with the push's call id in the push's shape.
// The pushes are dispatched here: the stream itself drops every batch while
// the server stops.
TEST_F(SlotStreamMigrationTest, ScalePushesReportThroughTheirJobs) {
  ExchangeSlotsResponse out_prepare;
  out_prepare.mutable_scale_migrate_out_prepare()->set_slot_sn(9);
  ExchangeSlotsResponse out;
  out.mutable_scale_migrate_out()->set_slot_sn(9);
  ExchangeSlotsResponse in;
  in.mutable_scale_migrate_in()->set_slot_sn(8);
  ExchangeSlotsResponse in_final;
  in_final.mutable_scale_migrate_in_final()->set_slot_sn(9);
  struct Case {
    const char* name;
    const ExchangeSlotsResponse& push;
    bool stopping;
    common::Error load_error;
    Outcome want;
  };
  const Case cases[] = {
      // Slot 9 is not held: the prepare reports the lookup, the commit has
      // nothing left to close, the completion nothing to complete.
      {"out prepare, stopping", out_prepare, true, {}, {9, -13151, kUndefined, 0}},
      {"out, stopping", out, true, {}, {9, 0, kUndefined, 0}},
      {"in final, stopping", in_final, true, {}, {9, -13151, kUndefined, 0}},
      {"in, failing with a retry",
       in,
       false,
       common::Error(error::kErrorKvNotInitialized),
       {8, -13001, slotmasterpb::SlotStatus_State_DOWN, 2000}},
  };
  uint64_t call_id = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_stopping(c.stopping);
    load_error_ = c.load_error;
    ExchangeSlotsResponse push = c.push;
    push.set_call_id(++call_id);
    EXPECT_EQ(stream_->handler->HandlePushPbMessage(stream_->id, push), 0);
    EXPECT_EQ(Reports(call_id, 1), std::vector<Outcome>{c.want});
    Settle();
    server_->set_stopping(false);
  }
  // The failed opening closed its slot again.
  EXPECT_TRUE(common::test::WaitUntil([this] { return service_->ListSlot().empty(); }));
  EXPECT_TRUE(timer_.delays().empty());
}

// What the master gave the server is its view, less what its commands took
// away since: a slot moved out, or every slot.
TEST_F(SlotStreamMigrationTest, TheAssignmentIsTheViewLessTheSlotsMovedAway) {
  for (int32_t sn : {1, 2, 3}) test::SlotTables::AddSlot(*service_, sn, 0);
  ExchangeSlotsResponse view;
  for (int32_t sn : {3, 1, 2}) view.mutable_update_slot_view()->add_slot_sn(sn);
  Push(90, view);
  ASSERT_TRUE(common::test::WaitUntil([&] { return service_->AssignedSlots().size() == 3; }));
  EXPECT_EQ(service_->AssignedSlots(), (std::vector<int32_t>{1, 2, 3}));

  Push(91, MigratePush(Host(0x0a000001, kHost.port()), {1}));
  ASSERT_EQ(Reports(91, 1).size(), 1u);
  EXPECT_EQ(service_->AssignedSlots(), (std::vector<int32_t>{2, 3}));
  ExchangeSlotsResponse out;
  out.mutable_scale_migrate_out()->set_slot_sn(2);
  Push(92, out);
  ASSERT_EQ(Reports(92, 1).size(), 1u);
  EXPECT_EQ(service_->AssignedSlots(), (std::vector<int32_t>{3}));
  ExchangeSlotsResponse all;
  all.mutable_close_all_slots();
  Push(93, all);
  ASSERT_EQ(Reports(93, 1).size(), 1u);
  EXPECT_TRUE(service_->AssignedSlots().empty());
}

TEST_F(SlotStreamMigrationTest, ScaleInThenInFinalReachesReady) {
  ExchangeSlotsResponse in;
  in.mutable_scale_migrate_in()->set_slot_sn(6);
  Push(91, in);
  EXPECT_EQ(Reports(91, 1), (std::vector<Outcome>{{6, 0, slotmasterpb::SlotStatus_State_PRE_READY, 0}}));
  EXPECT_EQ(StateOf(6), SlotStatus_State_PRE_READY);
  // The watchdog of the prepared slot.
  ASSERT_TRUE(common::test::WaitUntil([this] { return timer_.delays().size() == 1; }));
  ExchangeSlotsResponse in_final;
  in_final.mutable_scale_migrate_in_final()->set_slot_sn(6);
  Push(92, in_final);
  EXPECT_EQ(Reports(92, 1), (std::vector<Outcome>{{6, 0, kReady, 0}}));
  EXPECT_EQ(StateOf(6), SlotStatus_State_READY);
}

// A master that accepts every slot stream the server's stub opens, each into
// an inbox of its own, in order.
class MasterOfStreams : public slotmasterpb::RegisterService {
 public:
  void ExchangeSlots(google::protobuf::RpcController* base, const ExchangeSlotsRequest*, ExchangeSlotsResponse*,
                     google::protobuf::Closure* done) override {
    auto* cntl = static_cast<rpc::Controller*>(base);
    auto inbox = std::make_unique<MasterInbox>();
    rpc::StreamOptions o;
    o.handler = inbox.get();
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    if (rpc::StreamAccept(&id, *cntl, &o) != 0) {
      cntl->SetFailed(rpc::EREQUEST, "no stream");
    } else {
      std::lock_guard<std::mutex> l(mu_);
      streams_.push_back({id, std::move(inbox)});
    }
    done->Run();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return streams_.size();
  }
  MasterInbox& inbox(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return *streams_.at(i).inbox;
  }
  void Push(size_t i, const ExchangeSlotsResponse& push) {
    rpc::StreamId id = rpc::INVALID_STREAM_ID;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = streams_.at(i).id;
    }
    rpc::IOBuf buf;
    buf.append(push.SerializeAsString());
    ASSERT_EQ(0, rpc::StreamWrite(id, buf));
  }

 private:
  struct Accepted {
    rpc::StreamId id;
    std::unique_ptr<MasterInbox> inbox;
  };
  std::mutex mu_;
  std::vector<Accepted> streams_;
};

// The server's stub to that master on loopback, as 127.0.0.1:9050 (kHost).
struct StubOnLoopback {
  StubOnLoopback() {
    rpc::ChannelOptions co;
    co.timeout_ms = 5000;
    EXPECT_EQ(0, door.Open({&master}, co));
    MasterStubOptions options;
    options.connect_timeout_ms = 2000;
    options.request_timeout_ms = 5000;
    options.master_addr = common::ServerAddress(door.address.c_str());
    options.local_addr = common::ServerAddress("127.0.0.1:9050");
    stub = std::make_shared<MasterStub>(options);
    EXPECT_TRUE(stub->Open().ok());
  }
  ~StubOnLoopback() {
    stub->Close();
    for (size_t i = 0; i < master.count(); ++i) EXPECT_TRUE(master.inbox(i).WaitClosed(std::chrono::hours(1)));
    door.Close();
  }
  // A new slot stream, made current; the master's index of it.
  size_t Subscribe() {
    std::promise<common::Error> done;
    stub->SubscribeSlots(60000, [&done](common::Error err, common::ServerAddress) { done.set_value(err); });
    EXPECT_TRUE(done.get_future().get().ok());
    return master.count() - 1;
  }

  MasterOfStreams master;
  rpc::test::LoopbackDoor door;
  std::shared_ptr<MasterStub> stub;
};

// The slots and states the inbox got in reports without a call id.
std::vector<std::pair<int, int>> UncalledReports(MasterInbox& inbox) {
  std::vector<std::pair<int, int>> out;
  for (const auto& r : inbox.Got()) {
    if (r.call_id() != 0 || r.has_keepalive()) continue;
    for (const auto& st : r.slot_status()) out.emplace_back(st.slot_sn(), static_cast<int>(st.state()));
  }
  return out;
}

// The server's connection to the master was replaced while a slot a push
// named was still opening: the opening's outcome must reach the master on
// the stream that replaced the push's, or, when it came while there was no
// stream at all, as the slot's state on the next stream. A stream that
// stays carries the outcome itself, with the push's call id.
TEST_F(SlotStreamMigrationTest, LaterOutcomesFollowTheReplacedStream) {
  enum Replaced { kKept, kBeforeOutcome, kNoStreamAtOutcome };
  struct Case {
    const char* name;
    bool migrate;  // a migrate-in push instead of a view push
    Replaced replaced;
  };
  const Case cases[] = {
      {"view, stream kept", false, kKept},
      {"view, replaced before the outcome", false, kBeforeOutcome},
      {"view, outcome while no stream", false, kNoStreamAtOutcome},
      {"migrate in, replaced before the outcome", true, kBeforeOutcome},
  };
  StubOnLoopback loop;
  MasterOfStreams& master = loop.master;
  MasterStub* stub = loop.stub.get();
  auto subscribe = [&loop] { (void)loop.Subscribe(); };
  ExchangeSlotsResponse view;
  view.mutable_update_slot_view()->set_view_version(3);
  int32_t sn = 40;
  uint64_t call_id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++sn;
    ++call_id;
    subscribe();
    const size_t old_stream = master.count() - 1;
    // A view names the slots of the earlier cases too, which it would close.
    view.mutable_update_slot_view()->add_slot_sn(sn);
    ExchangeSlotsResponse push = c.migrate ? MigratePush(kHost, {sn}) : view;
    push.set_call_id(call_id);
    // The opening waits on the general executor until the stream is gone.
    general_.Hold(true);
    master.Push(old_stream, push);
    if (!c.migrate) {
      ASSERT_TRUE(master.inbox(old_stream).WaitCount(1));
      EXPECT_EQ(master.inbox(old_stream).Got().back().call_id(), call_id);
    } else {
      ASSERT_TRUE(common::test::WaitUntil([&] { return StateOf(sn) == SlotStatus_State_UP; }));
    }
    if (c.replaced != kKept) {
      stub->Reset();  // as the idle stream's end: the old stream closes
      ASSERT_TRUE(master.inbox(old_stream).WaitClosed());
    }
    if (c.replaced == kBeforeOutcome) subscribe();
    general_.Hold(false);
    ASSERT_TRUE(common::test::WaitUntil([&] {
      Settle();
      return StateOf(sn) == SlotStatus_State_READY;
    }));
    Settle();  // the report the opening posted when it was done
    if (c.replaced == kNoStreamAtOutcome) subscribe();
    MasterInbox* now = &master.inbox(old_stream);
    if (c.replaced == kKept) {
      ASSERT_TRUE(now->WaitCount(2));
      const ExchangeSlotsRequest outcome = now->Got().back();
      EXPECT_EQ(outcome.call_id(), call_id);
      ASSERT_EQ(outcome.slot_status_size(), 1);
      EXPECT_EQ(OutcomeOf(outcome.slot_status(0)), Outcome(sn, 0, kReady, 0));
    } else {
      ASSERT_EQ(master.count(), old_stream + 2);
      now = &master.inbox(old_stream + 1);
      EXPECT_TRUE(common::test::WaitUntil([&] { return !UncalledReports(*now).empty(); }));
    }
    EXPECT_EQ(UncalledReports(*now), (c.replaced == kKept ? std::vector<std::pair<int, int>>{}
                                                          : std::vector<std::pair<int, int>>{{sn, kReady}}));
    for (const auto& r : now->Got()) {
      for (const auto& st : r.slot_status()) EXPECT_EQ(st.host().SerializeAsString(), kHost.SerializeAsString());
    }
    stub->Reset();
    ASSERT_TRUE(now->WaitClosed());
  }
}

// The stub's side of an outcome that found no stream: the slots' states as
// they are when sent, each held slot once, on whichever stream is current by
// then; never on the stream that failed it.
TEST_F(SlotStreamMigrationTest, DeferredSlotReportsGoOnceOnTheNextStream) {
  test::SlotTables::AddSlot(*service_, 1, 0);
  test::SlotTables::AddSlot(*service_, 2, 0, SlotStatus_State_UP);
  StubOnLoopback loop;
  const size_t first = loop.Subscribe();
  const rpc::StreamId failed = loop.stub->CurrentStream();
  // Seen current and failed: held for the next stream, also across a Reset.
  loop.stub->DeferSlotReport({2, 1, 2, 9}, failed);
  loop.stub->Reset();
  loop.stub->DeferSlotReport({1}, rpc::INVALID_STREAM_ID);  // while there is none
  const size_t second = loop.Subscribe();
  MasterInbox& next = loop.master.inbox(second);
  ASSERT_TRUE(next.WaitCount(1));
  const ExchangeSlotsRequest flushed = next.Got().front();
  EXPECT_EQ(flushed.call_id(), 0u);
  EXPECT_EQ(Sns(flushed.slot_status()), (std::vector<int>{1, 2}));  // 9 is not held here
  for (const auto& st : flushed.slot_status()) {
    EXPECT_EQ(st.state(), st.slot_sn() == 1 ? kReady : slotmasterpb::SlotStatus_State_UP);
  }
  // A stream made current after the caller looked: sent on it at once.
  loop.stub->DeferSlotReport({1}, failed);
  ASSERT_TRUE(next.WaitCount(2));
  EXPECT_EQ(Sns(next.Got().back().slot_status()), (std::vector<int>{1}));
  // Nothing is held any more: what a third stream gets first is the empty
  // report sent after it became current.
  loop.stub->Reset();
  MasterInbox& third = loop.master.inbox(loop.Subscribe());
  ASSERT_TRUE(loop.stub->ReportSlotStatus({}).ok());
  ASSERT_TRUE(third.WaitCount(1));
  EXPECT_EQ(third.Got().front().slot_status_size(), 0);
  EXPECT_TRUE(loop.master.inbox(first).Got().empty());
}

TEST(MasterStreamHandler, WaitAllDeletedWaitsForTheLastClose) {
  auto* first = new MasterStreamHandler(kHost);
  auto* last = new MasterStreamHandler(kHost);
  EXPECT_FALSE(MasterStreamHandler::WaitAllDeleted(std::chrono::milliseconds(0)));
  first->on_closed(1);
  EXPECT_FALSE(MasterStreamHandler::WaitAllDeleted(std::chrono::milliseconds(0)));
  std::atomic<bool> closing{false};
  std::thread rpc_thread([&] {
    closing = true;
    last->on_closed(2);
  });
  EXPECT_TRUE(MasterStreamHandler::WaitAllDeleted(std::chrono::hours(1)));
  EXPECT_TRUE(closing.load());
  rpc_thread.join();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
