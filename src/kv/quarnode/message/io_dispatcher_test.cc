// The data door's dispatcher over a slot service that holds what it is
// given: what is refused and how, what is charged to flow control, and what
// a completion releases and reports.
#include "kv/quarnode/message/io_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/message/flowcontrol.h"
#include "kv/quarnode/message/net_io.h"
#include "kv/quarnode/perf/reducer.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/testing/door_messages.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/worker_index.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace fc = message::flowcontrol;
using test::Block;
using test::Received;
using test::RecordingClosure;
using test::ReplyBuffer;

// The library's side of one request: its message, reply buffer and
// closure, alive until the request is answered.
struct Exchange {
  virtual ~Exchange() = default;
};

template <typename R>
struct ExchangeOf : Exchange {
  explicit ExchangeOf(std::string data) : in(std::move(data)), done(&reply.iov, &in.cntl) {}
  Received<R> in;
  ReplyBuffer reply;
  RecordingClosure done;
};

// Keeps every submitted request for the case to commit.
class HoldingDispatcher : public IoDispatcher {
 public:
  HoldingDispatcher() : IoDispatcher(nullptr, nullptr) {}
  std::vector<WriteIO*> writes;
  std::vector<ReadIO*> reads;
  std::vector<std::unique_ptr<Exchange>> exchanges;

 protected:
  void SubmitWrite(WriteIO* io) override { writes.push_back(io); }
  void SubmitRead(ReadIO* io) override { reads.push_back(io); }
  int64_t ViewVersion() const override { return 77; }
  // What the transport's default 4 MiB chunks carry.
  uint32_t ReplyDataLimit() const override { return kReplyLimit; }

 public:
  static constexpr uint32_t kReplyLimit = 4194176;
};

// What one request met.
struct Outcome {
  int runs = 0;
  std::vector<uint8_t> sent;  // the reply buffer when the closure ran
  int cntl_error = 0;
  size_t submitted = 0;
  int32_t inflight_io = 0;  // charged and not released after the dispatch
  int64_t inflight_mem = 0;

  template <typename T>
  T At(size_t offset) const {
    T v{};
    if (sent.size() >= offset + sizeof(T)) std::memcpy(&v, sent.data() + offset, sizeof(T));
    return v;
  }
};

// Dispatches one request of record type R, set up by `setup`, as a head
// buffer of `len` bytes (the record's size when 0) with `data`.
template <typename R>
Outcome Send(HoldingDispatcher& d, const std::function<void(R*)>& setup, size_t len = 0, std::string data = {}) {
  auto* x = new ExchangeOf<R>(std::move(data));
  d.exchanges.emplace_back(x);
  Received<R>& in = x->in;
  RecordingClosure& done = x->done;
  if (setup) setup(in.rec);
  const size_t before = d.writes.size() + d.reads.size();
  d.MsgDispatch(&in.cntl, in.Head(len == 0 ? sizeof(R) : len), &x->reply.iov, &done);
  Outcome o;
  o.runs = done.runs;
  o.sent = done.sent;
  o.cntl_error = in.cntl.ErrorCode();
  o.submitted = d.writes.size() + d.reads.size() - before;
  o.inflight_io = fc::GetThreadInflightIo();
  o.inflight_mem = fc::GetThreadInflightMem();
  return o;
}

// Runs `fn` on a thread that is I/O worker 0 with flow-control entry 0.
void OnWorker(const std::function<void()>& fn) {
  std::thread([&] {
    scheduler::SetCurrentWorkerIndex(0);
    fc::ThreadInit(0);
    fn();
    scheduler::SetCurrentWorkerIndex(-1);
  }).join();
}

// Commits and frees whatever the dispatcher holds; a successful write
// landed where it was asked to.
void CommitAll(HoldingDispatcher& d, int code) {
  for (WriteIO* io : d.writes) {
    if (code == 0 && io->type_ != kTypeDiscard) {
      io->written_.lba = static_cast<uint32_t>(io->slice_.offset() / 4096);
      io->written_.length = static_cast<uint32_t>(io->length_);
    }
    io->Commit(code);
  }
  for (ReadIO* io : d.reads) io->Commit(code);
  d.writes.clear();
  d.reads.clear();
}

class IoDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fc::GlobalInit(0);
    fc::GlobalInit(2);
    test::PublishConf({});
  }
  void TearDown() override {
    IoDispatcher::SetClockForTest(nullptr);
    fc::GlobalInit(0);
  }
};

TEST_F(IoDispatcherTest, AcceptsTheFiveRequestTypes) {
  HoldingDispatcher d;
  for (int type = 0; type <= 40; ++type) {
    const bool want = type == 1 || type == 3 || type == 31 || type == 33 || type == 35;
    EXPECT_EQ(d.MsgCanDispatch(type), want) << type;
  }
}

// A refused header gets no reply record: the reply buffer's stale header is
// zeroed, the code goes into the controller.
TEST_F(IoDispatcherTest, RefusedHeaders) {
  struct Case {
    const char* name;
    std::function<void(network::RegionWriteRequest*)> change;
    size_t len;
    int code;
    const char* log;
  };
  const Case cases[] = {
      {"43 bytes", nullptr, 43, -11803, "check header failed: -11803."},
      {"bad magic", [](network::RegionWriteRequest* r) { r->magic = 0x9EB5; }, 88, -11830,
       "check header failed: -11830."},
      {"version 0", [](network::RegionWriteRequest* r) { r->version = 0; }, 88, -11831, "check header failed: -11831."},
      {"type 0", [](network::RegionWriteRequest* r) { r->type = 0; }, 88, -11833, "check header failed: -11833."},
      {"type 37", [](network::RegionWriteRequest* r) { r->type = 37; }, 88, -11833, "check header failed: -11833."},
      {"type 2, a reply type", [](network::RegionWriteRequest* r) { r->type = 2; }, 88, -11833,
       "unknown header type: 2."},
      {"type 36", [](network::RegionWriteRequest* r) { r->type = 36; }, 88, -11833, "unknown header type: 36."},
  };
  // Each case on a worker of its own, its capture starting the limiters of
  // the warnings afresh (they count a statement over the process).
  for (const Case& c : cases) {
    OnWorker([&] {
      SCOPED_TRACE(c.name);
      HoldingDispatcher d;
      test::LogCapture capture;
      const Outcome o = Send<network::RegionWriteRequest>(d, c.change, c.len, Block('x'));
      EXPECT_EQ(o.runs, 1);
      EXPECT_EQ(o.cntl_error, c.code);
      ASSERT_GE(o.sent.size(), 44u);
      for (size_t i = 0; i < 44; ++i) ASSERT_EQ(o.sent[i], 0) << "stale reply byte " << i;
      EXPECT_EQ(network::CheckHeader(nullptr), -11801);
      EXPECT_EQ(o.submitted, 0u);
      EXPECT_EQ(o.inflight_io, 0);
      const std::string log = capture.Take();
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    });
  }
  OnWorker([&] {
    // No buffer at all.
    HoldingDispatcher d;
    network::Controller cntl;
    ReplyBuffer reply;
    RecordingClosure done(&reply.iov, &cntl);
    iovec none{nullptr, 88};
    d.MsgDispatch(&cntl, &none, &reply.iov, &done);
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(cntl.ErrorCode(), -11801);
  });
}

using WReq = network::RegionWriteRequest;
using RReq = network::RegionReadRequest;
using CReq = network::CloneRegionWriteRequest;
using DReq = network::RegionDirectReadRequest;
using XReq = network::RegionDiscardRequest;
using Sender = std::function<Outcome(HoldingDispatcher&)>;

// Senders of one request each for the refusal table, at region_version 6.
// A head of `len` bytes is the record's size when 0; a write carries `data`
// bytes behind its record and region_sn 9.
Sender WriteOf(int32_t length, size_t data, size_t len = 0, int64_t offset = 0) {
  return [=](HoldingDispatcher& d) {
    return Send<WReq>(
        d,
        [=](WReq* r) {
          r->offset = offset;
          r->length = length;
          r->region_version = 6;
          r->region_sn = 9;
        },
        len, Block('w', data));
  };
}

// A clone write whose data holds the parent's `head` and `tail` around it.
Sender CloneWriteOf(int64_t offset, int32_t length, int16_t head, int16_t tail, size_t data) {
  return [=](HoldingDispatcher& d) {
    return Send<CReq>(
        d,
        [=](CReq* r) {
          r->offset = offset;
          r->length = length;
          r->parent_head = head;
          r->parent_tail = tail;
          r->region_version = 6;
        },
        0, Block('c', data));
  };
}

Sender ReadOf(int64_t offset, int32_t length, uint8_t flags, size_t len = 0) {
  return [=](HoldingDispatcher& d) {
    return Send<RReq>(
        d,
        [=](RReq* r) {
          r->offset = offset;
          r->length = length;
          r->flags = flags;
          r->region_version = 6;
        },
        len);
  };
}

Sender DirectReadOf(int64_t offset, int32_t length, uint8_t flags) {
  return [=](HoldingDispatcher& d) {
    return Send<DReq>(d, [=](DReq* r) {
      r->offset = offset;
      r->length = length;
      r->flags = flags;
      r->region_version = 6;
    });
  };
}

Sender DiscardOf(uint32_t length, size_t len = 0) {
  return [=](HoldingDispatcher& d) {
    return Send<XReq>(
        d,
        [=](XReq* r) {
          r->length = length;
          r->region_version = 6;
        },
        len);
  };
}

// Refused records and parameters are answered in result_code; nothing is
// charged or submitted. A record refusal carries nothing else; a parameter
// refusal carries the request's ids, priority and region_version and the
// server's view version.
TEST_F(IoDispatcherTest, RefusedRecordsAndParameters) {
  struct Case {
    const char* name;
    Sender send;
    int result;  // 0: accepted and submitted
    bool record_refusal;
    size_t reply_size;
  };
  const Case cases[] = {
      {"write of 87 bytes", WriteOf(4096, 4096, 87), -11803, true, 84},
      {"write of 88 bytes", WriteOf(4096, 4096, 88), 0, false, 84},
      {"write of 128 bytes", WriteOf(4096, 4096, 128), 0, false, 84},
      {"write of 129 bytes", WriteOf(4096, 4096, 129), -11804, true, 84},
      {"a 70-byte write record", WriteOf(4096, 4096, 70), -11803, true, 84},
      {"write whose length is one above its data", WriteOf(4096, 4095), -13000, false, 84},
      {"write of length 0", WriteOf(0, 0), -13000, false, 84},
      {"write of negative length", WriteOf(-4096, 0), -13000, false, 84},
      {"read of length 0", ReadOf(0, 0, 0), -13000, false, 104},
      {"read of 129 bytes", ReadOf(0, 4096, 0, 129), -11804, true, 104},
      {"sparse read over 128 blocks", ReadOf(0, 128 * 4096, 1), 0, false, 104},
      {"sparse read over 129 blocks", ReadOf(2048, 128 * 4096, 1), -13000, false, 104},
      {"sparse read at the end of the offsets", ReadOf(INT64_MAX - 100, 4096, 1), -13000, false, 104},
      {"full read over 129 blocks", ReadOf(2048, 128 * 4096, 0), 0, false, 104},
      // A reply carries at most one transport buffer of data.
      {"full read of the largest reply", ReadOf(0, HoldingDispatcher::kReplyLimit, 0), 0, false, 104},
      {"full read of 4 MiB", ReadOf(0, 4 << 20, 0), -11841, false, 104},
      {"full read of 64 MiB", ReadOf(0, 64 << 20, 0), -11841, false, 104},
      {"direct read of 64 MiB of data", DirectReadOf(0, 64 << 20, 1), -11841, false, 80},
      {"direct read of a 64 MiB window's index", DirectReadOf(0, 64 << 20, 0), 0, false, 80},
      // Windows no region holds, whose ends would overflow.
      {"sparse read at the lowest offset", ReadOf(INT64_MIN, 4096, 1), -13000, false, 104},
      {"full read at a negative offset", ReadOf(-4096, 4096, 0), -13000, false, 104},
      {"full read past the end of the offsets", ReadOf(INT64_MAX - 100, 4096, 0), -13000, false, 104},
      {"direct read past the end of the offsets", DirectReadOf(INT64_MAX - 100, 4096, 0), -13000, false, 80},
      {"write past the end of the offsets", WriteOf(4096, 4096, 0, INT64_MAX - 100), -13000, false, 84},
      {"clone write past the end of the offsets", CloneWriteOf(INT64_MAX - 1023, 2048, 0, 0, 2048), -13000, false, 88},
      {"direct read of length 0",
       [](HoldingDispatcher& d) { return Send<DReq>(d, [](DReq* r) { r->region_version = 6; }); }, -13000, false, 80},
      {"direct read of 87 bytes",
       [](HoldingDispatcher& d) {
         return Send<DReq>(
             d, [](DReq* r) { r->length = 1; }, 87);
       },
       -11803, true, 80},
      {"discard of 79 bytes", DiscardOf(4096, 79), -11803, true, 80},
      {"discard of 80 bytes", DiscardOf(4096, 80), 0, false, 80},
      {"discard of length 0", DiscardOf(0), 0, false, 80},
      {"clone write without parent content", CloneWriteOf(1024, 2048, 0, 0, 2048), 0, false, 88},
      {"clone write with its head", CloneWriteOf(1024, 8192, 4096, 0, 12288), 0, false, 88},
      {"clone write with head and tail", CloneWriteOf(1024, 8192, 4096, 4096, 16384), 0, false, 88},
      {"clone write with head -1", CloneWriteOf(1024, 2048, -1, 0, 2047), -13000, false, 88},
      {"clone write whose sum is one short", CloneWriteOf(1024, 2048, 4096, 0, 6143), -13000, false, 88},
      {"clone write whose sum is one long", CloneWriteOf(1024, 2048, 4096, 0, 6145), -13000, false, 88},
      {"clone write with a 100-byte head", CloneWriteOf(1024, 2048, 100, 0, 2148), -13000, false, 88},
      {"clone write with a head for an aligned start", CloneWriteOf(4096, 2048, 4096, 0, 6144), -13000, false, 88},
      {"clone write with a tail for an aligned end", CloneWriteOf(2048, 2048, 0, 4096, 6144), -13000, false, 88},
      {"clone write of length 0", CloneWriteOf(0, 0, 0, 0, 0), -13000, false, 88},
  };
  OnWorker([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HoldingDispatcher d;
      const Outcome o = c.send(d);
      if (c.result == 0) {
        EXPECT_EQ(o.runs, 0) << "answered before the region";
        EXPECT_EQ(o.submitted, 1u);
        EXPECT_EQ(o.inflight_io, 1);
        CommitAll(d, 0);
        EXPECT_EQ(fc::GetThreadInflightIo(), 0);
        EXPECT_EQ(fc::GetThreadInflightMem(), 0);
        continue;
      }
      EXPECT_EQ(o.runs, 1);
      EXPECT_EQ(o.submitted, 0u);
      EXPECT_EQ(o.inflight_io, 0);
      EXPECT_EQ(o.inflight_mem, 0);
      EXPECT_EQ(o.cntl_error, 0);
      EXPECT_EQ(o.sent.size(), c.reply_size);
      EXPECT_EQ(o.At<uint16_t>(0), network::kMessageMagic);
      EXPECT_EQ(o.At<int32_t>(44), c.result);
      if (c.record_refusal) {
        EXPECT_EQ(o.At<int64_t>(48), 0) << "region_sn";
        EXPECT_EQ(o.At<int64_t>(56), 0) << "offset";
      }
      EXPECT_EQ(o.At<uint8_t>(14), c.record_refusal ? 0 : 5) << "priority";
      if (c.reply_size != 80) {  // the length field of write and read replies
        EXPECT_EQ(o.At<int32_t>(64), 0);
        EXPECT_EQ(o.At<int64_t>(68), c.record_refusal ? 0 : 6) << "region_version";
        EXPECT_EQ(o.At<int64_t>(76), c.record_refusal ? 0 : 77) << "view_version";
      }
    }
  });
}

// The bytes charged: a write's data part, a read's and a clone write's
// length (without the parent's blocks), nothing for a discard; released
// when the reply has gone, whatever the outcome.
TEST_F(IoDispatcherTest, ChargesAndReleases) {
  struct Case {
    const char* name;
    std::function<Outcome(HoldingDispatcher&)> send;
    int64_t charged;
  };
  const Case cases[] = {
      {"write",
       [](HoldingDispatcher& d) {
         return Send<network::RegionWriteRequest>(
             d, [](network::RegionWriteRequest* r) { r->length = 8192; }, 0, Block('w', 8192));
       },
       8192},
      {"clone write",
       [](HoldingDispatcher& d) {
         return Send<network::CloneRegionWriteRequest>(
             d,
             [](network::CloneRegionWriteRequest* r) {
               r->offset = 1024;
               r->length = 2048;
               r->parent_head = 4096;
             },
             0, Block('c', 6144));
       },
       2048},
      {"read",
       [](HoldingDispatcher& d) {
         return Send<network::RegionReadRequest>(d, [](network::RegionReadRequest* r) { r->length = 12288; });
       },
       12288},
      {"direct read",
       [](HoldingDispatcher& d) {
         return Send<network::RegionDirectReadRequest>(d, [](network::RegionDirectReadRequest* r) { r->length = 100; });
       },
       100},
      {"discard",
       [](HoldingDispatcher& d) {
         return Send<network::RegionDiscardRequest>(d, [](network::RegionDiscardRequest* r) { r->length = 1 << 20; });
       },
       0},
  };
  OnWorker([&] {
    for (const Case& c : cases) {
      for (const int code : {0, -13000}) {
        SCOPED_TRACE(std::string(c.name) + " committed with " + std::to_string(code));
        HoldingDispatcher d;
        const Outcome o = c.send(d);
        EXPECT_EQ(o.inflight_io, 1);
        EXPECT_EQ(o.inflight_mem, c.charged);
        CommitAll(d, code);
        EXPECT_EQ(fc::GetThreadInflightIo(), 0);
        EXPECT_EQ(fc::GetThreadInflightMem(), 0);
      }
    }
    // A read that bypasses the block-index cache; never a direct read.
    HoldingDispatcher d;
    Send<network::RegionReadRequest>(d, [](network::RegionReadRequest* r) {
      r->length = 1;
      r->flags = 0x02;
    });
    Send<network::RegionDirectReadRequest>(d, [](network::RegionDirectReadRequest* r) {
      r->length = 1;
      r->flags = 0xFF;
    });
    ASSERT_EQ(d.reads.size(), 2u);
    EXPECT_TRUE(d.reads[0]->bypass_cache_);
    EXPECT_FALSE(d.reads[1]->bypass_cache_);
    EXPECT_EQ(d.reads[1]->type_, kTypeDirectRead);
    CommitAll(d, 0);
  });
}

std::atomic<uint64_t> g_now{5000000000ULL};
uint64_t Now() { return g_now.load(); }

// Requests that take more than a second are warned about once a second:
// the counted kinds only while the worker's counters are on, a discard
// always.
TEST_F(IoDispatcherTest, SlowRequests) {
  perf::ThreadCounters::InitBuckets(1);
  IoDispatcher::SetClockForTest(&Now);
  auto write = [](HoldingDispatcher& d) {
    Send<network::RegionWriteRequest>(
        d,
        [](network::RegionWriteRequest* r) {
          r->length = 4096;
          r->region_sn = 12;
          r->region_version = 3;
          r->offset = 8192;
        },
        0, Block('w'));
  };
  auto discard = [](HoldingDispatcher& d) {
    Send<network::RegionDiscardRequest>(d, [](network::RegionDiscardRequest* r) { r->length = 4096; });
  };
  OnWorker([&] {
    perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
    ASSERT_NE(counters, nullptr);
    {
      HoldingDispatcher d;
      write(d);
      write(d);
      g_now += 1500000000ULL;
      test::LogCapture capture;
      CommitAll(d, 0);
      const std::string log = capture.Take();
      EXPECT_EQ(test::CountOf(log, "slow write 1500 ms: seq=1234 region=12 version=3 offset=8192 length=4096."), 1)
          << log;
      EXPECT_EQ(counters->write_latency_.count().WindowSum(perf::NowSecond()), 2);
    }
    {
      // Exactly one second is not slow.
      HoldingDispatcher d;
      discard(d);
      g_now += 1000000000ULL;
      test::LogCapture capture;
      CommitAll(d, 0);
      EXPECT_EQ(capture.Take().find("slow discard"), std::string::npos);
    }
    counters->logger_.set_enabled(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the limiter's second
    {
      HoldingDispatcher d;
      write(d);
      discard(d);
      g_now += 2000000000ULL;
      test::LogCapture capture;
      CommitAll(d, 0);
      const std::string log = capture.Take();
      EXPECT_EQ(log.find("slow write"), std::string::npos) << log;
      EXPECT_NE(log.find("slow discard 2000 ms: seq=1234"), std::string::npos) << log;
    }
    counters->logger_.set_enabled(true);
  });
  perf::ThreadCounters::DestroyBuckets();
}

// Each request is charged to its connection too: at the worker's limits the
// connection that holds them waits while another goes on, until its
// requests are answered.
TEST_F(IoDispatcherTest, ChargesEachConnection) {
  test::PublishConf({{"qn_fc_thread_inflight_mem", "16384"}, {"qn_fc_small_io_bytes", "0"}});
  OnWorker([] {
    HoldingDispatcher d;
    fc::BeginPoll(false, true);
    for (int i = 0; i < 4; ++i) {
      auto* x = new ExchangeOf<network::RegionWriteRequest>(Block('w', 4096));
      d.exchanges.emplace_back(x);
      x->in.cntl.conn = 41;
      x->in.rec->length = 4096;
      d.MsgDispatch(&x->in.cntl, x->in.Head(sizeof(network::RegionWriteRequest)), &x->reply.iov, &x->done);
    }
    ASSERT_EQ(d.writes.size(), 4u);
    ASSERT_TRUE(fc::BeginPoll(fc::IsControl(), true));
    EXPECT_FALSE(fc::PeerGate(nullptr, 41, 4096, true, 0, 0));
    EXPECT_TRUE(fc::PeerGate(nullptr, 42, 4096, true, 0, 0));
    CommitAll(d, 0);
    ASSERT_TRUE(fc::BeginPoll(fc::IsControl(), true));
    EXPECT_TRUE(fc::PeerGate(nullptr, 41, 4096, true, 0, 0));
  });
}

// Answered requests whose replies have not left (a peer that does not read
// its socket) still count against that peer: at its share it waits, the
// others go on, until the replies leave.
TEST_F(IoDispatcherTest, RepliesCountAgainstTheirPeerUntilTheyLeave) {
  test::PublishConf({{"qn_fc_thread_inflight_mem", "16384"}, {"qn_fc_small_io_bytes", "0"}});
  OnWorker([] {
    HoldingDispatcher d;
    fc::BeginPoll(false, true);
    std::vector<ExchangeOf<network::RegionReadRequest>*> kept;
    for (int i = 0; i < 4; ++i) {
      auto* x = new ExchangeOf<network::RegionReadRequest>("");
      d.exchanges.emplace_back(x);
      kept.push_back(x);
      x->done.reply_leaves = false;
      x->in.cntl.conn = 41;
      x->in.cntl.gated = true;
      x->in.rec->length = 4096;
      d.MsgDispatch(&x->in.cntl, x->in.Head(sizeof(network::RegionReadRequest)), &x->reply.iov, &x->done);
    }
    ASSERT_EQ(d.reads.size(), 4u);
    CommitAll(d, -13000);
    for (auto* x : kept) ASSERT_EQ(x->done.runs, 1) << "answered";
    EXPECT_EQ(fc::GetThreadInflightIo(), 4) << "the replies have not left";
    EXPECT_EQ(fc::GetThreadInflightMem(), 16384);
    ASSERT_TRUE(fc::BeginPoll(fc::IsControl(), true));
    EXPECT_FALSE(fc::PeerGate(nullptr, 41, 0, false, 0, 0));
    EXPECT_TRUE(fc::PeerGate(nullptr, 42, 0, false, 0, 0));
    for (auto* x : kept) x->in.cntl.ReplyGone();
    EXPECT_EQ(fc::GetThreadInflightIo(), 0);
    EXPECT_EQ(fc::GetThreadInflightMem(), 0);
    ASSERT_TRUE(fc::BeginPoll(fc::IsControl(), true));
    EXPECT_TRUE(fc::PeerGate(nullptr, 41, 0, false, 0, 0));
  });
}

// A peer the transport cannot hold back (RDMA) that stops reading: its
// answered requests are released at the answer, not when their replies
// leave, or its unsent replies would keep the worker at its limits and,
// with no gate to hold that peer alone, stop it taking any peer's request.
// Its replies wait in the transport, as many as it sent requests.
TEST_F(IoDispatcherTest, UngatedPeersUnsentRepliesHoldNoOne) {
  test::PublishConf({{"qn_fc_thread_inflight_mem", "16384"}, {"qn_fc_small_io_bytes", "0"}});
  OnWorker([] {
    HoldingDispatcher d;
    fc::BeginPoll(false, false);
    std::vector<ExchangeOf<network::RegionWriteRequest>*> kept;
    for (int i = 0; i < 4; ++i) {
      auto* x = new ExchangeOf<network::RegionWriteRequest>(Block('w', 4096));
      d.exchanges.emplace_back(x);
      kept.push_back(x);
      x->done.reply_leaves = false;
      x->in.cntl.conn = 41;
      x->in.rec->length = 4096;
      d.MsgDispatch(&x->in.cntl, x->in.Head(sizeof(network::RegionWriteRequest)), &x->reply.iov, &x->done);
    }
    ASSERT_EQ(d.writes.size(), 4u);
    EXPECT_TRUE(fc::IsControl()) << "at the limit while they are handled";
    EXPECT_FALSE(fc::BeginPoll(fc::IsControl(), false));
    CommitAll(d, 0);
    for (auto* x : kept) ASSERT_EQ(x->done.runs, 1) << "answered";
    EXPECT_EQ(fc::GetThreadInflightIo(), 0) << "unsent replies charged";
    EXPECT_EQ(fc::GetThreadInflightMem(), 0);
    EXPECT_FALSE(fc::IsControl());
    EXPECT_TRUE(fc::BeginPoll(fc::IsControl(), false)) << "the worker takes the other peers' requests";
    for (auto* x : kept) x->in.cntl.ReplyGone();
    EXPECT_EQ(fc::GetThreadInflightIo(), 0) << "released twice";
    EXPECT_EQ(fc::GetThreadInflightMem(), 0);
  });
}

// The large lane's turns go only to large requests that came through the
// gate (the controller tells), and their completion gives the turn back:
// beside ungated large writes in flight a gated peer's large one is let in,
// beside a gated one no other.
TEST_F(IoDispatcherTest, OnlyGatedLargeRequestsTakeTurns) {
  constexpr uint32_t M = 1 << 20;
  static std::atomic<uint64_t> now_ns{1000000000ULL};
  fc::SetClockForTest(+[]() -> uint64_t { return now_ns.load(); });
  // The lanes alone, without the worker's memory limit.
  test::PublishConf({{"qn_fc_thread_inflight_mem", "0"}});
  OnWorker([] {
    HoldingDispatcher d;
    auto poll_after = [](uint64_t us) {
      now_ns += us * 1000;
      fc::BeginPoll(false, true);
    };
    auto write = [&d](uint64_t conn, bool gated, uint32_t bytes) {
      auto* x = new ExchangeOf<network::RegionWriteRequest>(Block('w', bytes));
      d.exchanges.emplace_back(x);
      x->in.cntl.conn = conn;
      x->in.cntl.gated = gated;
      x->in.rec->length = bytes;
      d.MsgDispatch(&x->in.cntl, x->in.Head(sizeof(network::RegionWriteRequest)), &x->reply.iov, &x->done);
    };
    fc::BeginPoll(false, true);
    write(42, true, 4096);
    for (int i = 0; i < 4; ++i) write(51, false, M);
    poll_after(5000);  // a busy window, small ones in flight
    EXPECT_TRUE(fc::PeerGate(nullptr, 41, M, true, 0, 0)) << "beside ungated large ones";
    write(41, true, M);
    poll_after(100);
    EXPECT_FALSE(fc::PeerGate(nullptr, 43, M, true, 0, 0)) << "beside a gated one";
    CommitAll(d, 0);
    poll_after(101);  // past the wait as long as the gated turn
    EXPECT_TRUE(fc::PeerGate(nullptr, 43, M, true, 0, 0)) << "its completion gave the turn back";
    write(41, true, M);
    poll_after(1);
    EXPECT_FALSE(fc::PeerGate(nullptr, 43, M, true, 0, 0)) << "the ungated ones' completions took none back";
    CommitAll(d, 0);
    EXPECT_EQ(fc::GetThreadInflightIo(), 0);
  });
  fc::SetClockForTest(nullptr);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
