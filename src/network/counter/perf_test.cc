// The thread's latency table and its dumps, the per-thread and global
// statistics dumps, the joined connection dumps and the transport's
// counting switch, over the fake transport.
#include "network/counter/perf.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/mutex.h"
#include "common/sysutils.h"
#include "common/testing/log_capture.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/protocol_server.h"
#include "network/testing/fake_network_start.h"
#include "network/transport/transport.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"

namespace zelbo::tolm::network::test {
namespace net_perf {
namespace {

// The handle the fake transport gives the client's connection; dumps print it in hex as 300.
constexpr uint64_t kClientConn = 0x300;

// Matches a substring at any severity, so the checks do not depend on the log level.
bool Logged(zelbo::tolm::test::ScopedCapture& capture, const std::string& text) {
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// getline yields no empty entry after a final newline, so a table of a header and fourteen rows
// gives exactly 15 lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs on a new thread because perf_logger is per thread: the test's main thread may already hold
// recordings from other cases, and then neither the zeros nor the null point at the end would
// hold.
TEST(NetPerf, AFreshThreadHasOneTableOfFourteenZeroRowsAndJsonOfStrings) {
  std::thread([] {
    const std::vector<std::string> lines = Lines(TlsDumpPerfTable());
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], fmt::format("{:>32}{:>13}{:>13}{:>13}{:>13}{:>13}{:>13}{:>13}{:>13}{:>13}", "name", "avg_time",
                                    "count(in)", "count(out)", "max_time", "p50_time", "p90_time", "p99_time",
                                    "p99.9_time", "p99.99_time"));
    std::string zeros;
    // Nine number columns, each a 0 right-aligned in 13 characters.
    for (int k = 0; k < 9; ++k) zeros += fmt::format("{:>13}", 0);
    for (int i = 0; i < kNetPointCount; ++i) EXPECT_EQ(lines[i + 1], fmt::format("{:>32}", PointName(i)) + zeros);
    EXPECT_EQ(PointName(kNetServerDispatch), std::string("net server dispatch"));

    const std::string json = TlsDumpPerfJson();
    const boost::json::value v = boost::json::parse(json);
    ASSERT_TRUE(v.is_array());
    ASSERT_EQ(v.as_array().size(), 14u);
    // Parsing and serializing again gives the same text only if the original had no extra
    // whitespace.
    EXPECT_EQ(json, boost::json::serialize(v)) << "compact";
    const std::vector<std::string> keys = {"name",     "avg_time", "count_in", "count_out",  "max_time",
                                           "p50_time", "p90_time", "p99_time", "p99.9_time", "p99.99_time"};
    for (size_t i = 0; i < 14; ++i) {
      const boost::json::object& o = v.as_array()[i].as_object();
      ASSERT_EQ(o.size(), keys.size());
      size_t k = 0;
      // boost::json objects iterate in insertion order, so comparing by position also checks the
      // order of the members.
      for (const auto& member : o) {
        EXPECT_EQ(std::string(member.key()), keys[k]);
        ASSERT_TRUE(member.value().is_string()) << member.key();
        // The first member is the point's name; the other nine are the string "0", not the number.
        EXPECT_EQ(std::string(member.value().as_string()), k == 0 ? PointName(static_cast<int>(i)) : "0");
        ++k;
      }
    }
    // Dumping allocated nothing.
    EXPECT_EQ(perf_logger.Point(kNetClientRtt), nullptr);
  }).join();
}

// A new thread starts enabled and without points, so the exact counts below come from this case
// alone.
TEST(NetPerf, StopAndStartChangeOnlyTheCallingThread) {
  std::thread([] {
    zelbo::tolm::test::ScopedCapture capture;
    perf_logger.Record(kNetPollApi, 1500);
    TlsStopPerf();
    perf_logger.Record(kNetPollApi, 1500);
    // One of two recordings counts: the second came while recording was off. Stopping kept the
    // first one readable.
    EXPECT_EQ(perf_logger.Point(kNetPollApi)->count_out, 1u);
    // The inner thread has its own logger, which starts enabled although the outer thread has
    // stopped its own. Its count of 1 also shows that the outer thread's recording is not visible
    // here.
    std::thread([] {
      perf_logger.Record(kNetPollApi, 10);
      EXPECT_EQ(perf_logger.Point(kNetPollApi)->count_out, 1u) << "another thread still records";
    }).join();
    TlsStartPerf();
    perf_logger.Record(kNetPollApi, 2500);
    EXPECT_EQ(perf_logger.Point(kNetPollApi)->count_out, 2u);
    // The recordings 1500 and 2500 average (1500 + 2500) / 2 = 2000 with a maximum of 2500. The
    // started count is 0 because Record was called without Begin, and the finished count is 2.
    EXPECT_NE(TlsDumpPerfTable().find(fmt::format("{:>32}{:>13}{:>13}{:>13}{:>13}", "net poll api", 2000, 0, 2, 2500)),
              std::string::npos)
        << TlsDumpPerfTable();
    EXPECT_TRUE(Logged(capture, "stop network perf. "));
    EXPECT_TRUE(Logged(capture, "start network perf. "));
  }).join();
}

// ---- over the library on the fake transport

// Takes the client's replies of type 2.
int g_replies = 0;
class ReplyCounter : public Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 2; }
  void MsgDispatch(Controller*, const iovec*, void*) override { ++g_replies; }
};

// Makes the test's own thread a network thread of the library, running on a fake transport. The
// fake is installed before GlobalInit, and the thread joins with ThreadLocalInit afterwards;
// TearDown undoes the thread's state before the base fixture finishes.
class NetPerfLib : public NetStartFixture {
 protected:
  void SetUp() override {
    fake_ = InstallFakeTransport(&record_);
    fake_->AcceptAnyWorker();
    fake_->SetOpenHandles(kClientConn);
    ASSERT_TRUE(GlobalInit(SmallNetOptions()).ok());
    sub_ = GetTlsSubQueueId();
    ThreadInitNetOption t;
    t.sub_queue = sub_;
    t.service_types = {1, 2};
    ASSERT_TRUE(ThreadLocalInit(t).ok());
    // The counters are the thread's: earlier cases of this process left
    // theirs (finished requests, perf switched off, other suites'
    // dispatchers).
    perf_logger.set_enabled(true);
    TlsResetPerf();
    DispatcherQueue::GetDispatcherQueue()->Clear();
    DispatcherQueue::GetDispatcherQueue()->AddDispatch(new ReplyCounter);
    g_replies = 0;
  }
  void TearDown() override {
    // Sends still pending are completed and polled first, while the thread's library state exists
    // to take them.
    fake_->CompleteSends(0);
    fake_->PollCompletion(static_cast<uint16_t>(sub_), 1, 0, 32);
    {
      // The set is global and outlives a case, so connections added by one would still be there
      // for the next. The inner scope releases the lock before the other clears run.
      zelbo::tolm::common::MutexLock l(g_server_conns_spin);
      g_server_conns.clear();
    }
    DispatcherQueue::GetDispatcherQueue()->Clear();
    common::ioslice::remove_tls_block_chain();
    ThreadLocalClear();
    NetStartFixture::TearDown();
  }

  FakeTransport* fake_ = nullptr;
  uint32_t sub_ = 0;
};

// Follows one request across a reset: started 1 and finished 0 before it, the same after it, and 1
// and 1 once the reply has arrived.
TEST_F(NetPerfLib, ResetKeepsTheRequestAwaitingItsReply) {
  ProtocolClient client(static_cast<int>(sub_));
  IoChannelOption o{"SHARED", "kernel-tcp", ""};
  ASSERT_TRUE(client.Open("127.0.0.2:9000", o).ok());
  InnerMsg head;
  head.SetType(1);
  iovec iov{&head, sizeof(head)};
  common::IOSlice data;
  data.append("request");
  ASSERT_TRUE(client.Send(0, 3, iov, data, nullptr).ok());
  // Fetched before the reset and read after it, which works because a reset changes the points in
  // place.
  const common::PerfPoint* rtt = perf_logger.Point(kNetClientRtt);
  ASSERT_NE(rtt, nullptr);
  EXPECT_EQ(rtt->count_in, 1u);

  zelbo::tolm::test::ScopedCapture capture;
  TlsResetPerf();
  EXPECT_EQ(rtt->count_in, 1u) << "the request still awaits its reply";
  EXPECT_EQ(rtt->count_out, 0u);
  // The send call had both started and finished, so the new period has nothing to carry over for
  // it.
  EXPECT_EQ(perf_logger.Point(kNetClientSendApi)->count_in, 0u) << "the send call has ended";
  EXPECT_TRUE(Logged(capture, "reset network perf. "));

  fake_->CompleteSends(0);
  fake_->PollCompletion(static_cast<uint16_t>(sub_), 1, 0, 32);
  InnerMsg reply;
  reply.SetType(2);
  // The reply takes the request's sequence number, read through iov after Send, so that it counts
  // as the answer to that request.
  reply.seq = static_cast<Message*>(iov.iov_base)->seq;
  iovec r[1] = {{&reply, sizeof(reply)}};
  transport::BufVectorT vec{r, 1};
  // The checksum is computed last, once the type and the sequence number are in place.
  CalcCrc32Io(g_net_option.crc_info, vec);
  ASSERT_TRUE(fake_->DeliverBatch(kClientConn, static_cast<uint16_t>(sub_), 0, {vec}));
  ASSERT_EQ(g_replies, 1);
  EXPECT_EQ(rtt->count_out, 1u);
  EXPECT_EQ(rtt->count_in, 1u);
  // The reply's buffer came and went: after a reset nothing is shown as
  // unreturned.
  std::ostringstream os;
  TlsDumpBufReferenceCount(os);
  // One buffer was received and returned; its 44 bytes are the reply's single entry,
  // sizeof(reply).
  EXPECT_EQ(os.str(), "\nIoSlice buf ref count:\n count: recv=1, ret=1\n bytes: recv=44, ret=44\n");
  TlsResetPerf();
  // Empties the stream; otherwise the next dump would be appended to the previous text.
  os.str("");
  TlsDumpBufReferenceCount(os);
  EXPECT_EQ(os.str(), "\nIoSlice buf ref count:\n count: recv=0, ret=0\n bytes: recv=0, ret=0\n");
}

// A send call that fails early and a request whose client ends before its
// reply came leave nothing counted in flight (they kept counting before).
TEST_F(NetPerfLib, RequestsThatEndWithoutAReplyLeaveNothingInFlight) {
  InnerMsg head;
  head.SetType(1);
  iovec iov{&head, sizeof(head)};
  common::IOSlice data;
  data.append("request");
  {
    // Open is not called on this client, so its Send fails before a request goes out.
    ProtocolClient unopened(static_cast<int>(sub_));
    EXPECT_FALSE(unopened.Send(0, 3, iov, data, nullptr).ok());
  }
  // The thread's points exist once used.
  const common::PerfPoint* api = perf_logger.Point(kNetClientSendApi);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->count_in, api->count_out) << "the failed call ended";
  // Declared outside the block so it can be read after the client is destroyed. The point belongs
  // to the thread, not to the client, so the pointer outlives it.
  const common::PerfPoint* rtt = nullptr;
  {
    ProtocolClient client(static_cast<int>(sub_));
    IoChannelOption o{"SHARED", "kernel-tcp", ""};
    ASSERT_TRUE(client.Open("127.0.0.2:9000", o).ok());
    ASSERT_TRUE(client.Send(0, 3, iov, data, nullptr).ok());
    rtt = perf_logger.Point(kNetClientRtt);
    ASSERT_NE(rtt, nullptr);
    // The difference is the number of requests in flight, so the check does not depend on the
    // totals.
    EXPECT_EQ(rtt->count_in - rtt->count_out, 1u);
    // Completing the send is not a reply: the round trip stays open until the client's destructor
    // ends it at the closing brace.
    fake_->CompleteSends(0);
    fake_->PollCompletion(static_cast<uint16_t>(sub_), 1, 0, 32);
  }
  EXPECT_EQ(rtt->count_in, rtt->count_out) << "the unanswered request ended with its client";
  EXPECT_EQ(api->count_in, api->count_out);
}

// Shows a received buffer in the counters first while a slice still holds it and then after the
// slice lets go.
TEST_F(NetPerfLib, BufferReferencesShowWhatIsStillHeld) {
  char bytes[100] = {};
  iovec entries[2] = {{bytes, 44}, {bytes + 44, 56}};
  // Just the second entry, 56 bytes, is passed as the data, yet the dump counts the whole message:
  // 44 + 56 = 100 bytes.
  common::IOSlice held = IoVecToIoSlice(entries + 1, 1, entries);
  std::ostringstream os;
  TlsDumpBufReferenceCount(os);
  // The unret figures are received minus returned, here 1 - 0 and 100 - 0. They are left out when
  // the two agree, as in the second dump.
  EXPECT_EQ(os.str(), "\nIoSlice buf ref count:\n count: recv=1, ret=0, unret=1\n bytes: recv=100, ret=0, unret=100\n");
  // Dropping the slice's data gives the buffer back, which moves ret to 1 and 100 bytes.
  held.clear();
  os.str("");
  TlsDumpBufReferenceCount(os);
  EXPECT_EQ(os.str(), "\nIoSlice buf ref count:\n count: recv=1, ret=1\n bytes: recv=100, ret=100\n");
}

TEST_F(NetPerfLib, ThreadStatisticsOfAThreadWithoutConnections) {
  // Gives the fake a recognizable worker text, expected at the very end of the dump.
  fake_->SetWorkerStat([] { return std::string("worker counters"); });
  // A new thread has message and buffer counters of its own, so they are zero whatever the
  // fixture's thread has done.
  std::thread([&] {
    const std::string text = TlsDumpStat();
    // Taken on the same thread as the dump, since the expected text names that thread twice.
    const std::string tid = std::to_string(common::sysutils::GetTid());
    const std::string counters =
        fmt::format("{:>25}{:>20}{:>20}{:>20}{:>20}\n{:>25}{:>20}{:>20}{:>20}{:>20}\n", "receive_msg_num",
                    "reply_success", "reply_failed", "reply_done_success", "reply_done_failed", 0, 0, 0, 0, 0);
    // The full text is compared, which fixes the order of the sections: context pools, message
    // counters, buffer references, transport. With no connections, the counters consist of the
    // thread's totals alone.
    const std::string want = "\nSendDataCtxPool: used=0 cached=1024\nSendMsgCtxPool: used=0 cached=1024\n\n" +
                             ("      thread id: " + tid + "\n") + counters +
                             "\nIoSlice buf ref count:\n count: recv=0, ret=0\n bytes: recv=0, ret=0\n" +
                             "\ntransport stat, thread id: " + tid + "\nworker counters\n";
    EXPECT_EQ(text, want);
    // The dump made this thread's context pools: freed as a network
    // thread's clear frees them.
    ProtocolClient::ClearPool();
  }).join();
}

// The connection set is shared by the process while the counters are per thread, so a thread can
// still hold counters for a connection that has gone. The dump is where they are dropped.
TEST_F(NetPerfLib, ServerCountersOfConnectionsThatLeftAreDroppedAtTheNextDump) {
  ASSERT_EQ(ProtocolServer::HandleNewConn(0xA1, nullptr, 0, nullptr), 0);
  ASSERT_EQ(ProtocolServer::HandleNewConn(0xB2, nullptr, 0, nullptr), 0);
  std::thread([] {
    // The second argument picks the column: 1 adds to receive_msg_num and 2 to reply_success. That
    // leaves a1 with one of each and b2 with one received message.
    IncMsgCount(0xA1, 1);
    IncMsgCount(0xA1, 2);
    IncMsgCount(0xB2, 1);
    std::ostringstream first;
    TlsDumpServerMsgStatus(first);
    // Checks that b2 is listed while connected; without this its absence later would prove
    // nothing.
    EXPECT_NE(first.str().find("      server:  conn: b2"), std::string::npos) << first.str();
    // Takes b2 out of the server's set; this thread's counter for it is dealt with by the dump
    // that follows.
    ProtocolServer::ConnStatusChangedCallback(nullptr, 0xB2, 3);
    std::ostringstream os;
    TlsDumpServerMsgStatus(os);
    const std::string text = os.str();
    EXPECT_EQ(text.find("conn: b2"), std::string::npos) << text;
    EXPECT_EQ(tls_server_conn_msg_counter.count(0xB2), 0u);
    const std::vector<std::string> lines = Lines(text);
    // Three lines for a1 (connection, column titles, numbers) and three for the thread (id,
    // titles, totals).
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "      server:  conn: a1 [local addr: 0.0.0.0:0, peer addr: 0.0.0.0:0], status: 1");
    EXPECT_EQ(lines[2], fmt::format("{:>25}{:>20}{:>20}{:>20}{:>20}", 1, 1, 0, 0, 0));
    EXPECT_EQ(lines[3], "      thread id: " + std::to_string(common::sysutils::GetTid()));
    // Two messages received, one from a1 and one from b2: dropping b2's own counter does not lower
    // the thread's totals.
    EXPECT_EQ(lines[5], fmt::format("{:>25}{:>20}{:>20}{:>20}{:>20}", 2, 1, 0, 0, 0)) << "totals keep everything";
  }).join();
}

TEST_F(NetPerfLib, GlobalDumpsOfTheTransportAndTheConnections) {
  // Checked before a connection exists: both sides still appear, with empty lists.
  EXPECT_EQ(GlobalDumpConnInfoJson(), R"([{"role":"client","all conns":[]},{"role":"server","all conns":[]}])");
  EXPECT_EQ(GlobalDumpConnInfoTable(), "client\nserver\n");

  // The transport's text is cut to the buffer, whose last byte stays 0.
  fake_->SetGlobalStat(std::string(600000, 'g'));
  // 600000 characters do not fit. The buffer is 512 * 1024 = 524288 bytes, and with its last byte
  // kept at 0 that leaves 524287 for text.
  EXPECT_EQ(GlobalDumpStat(), "transport stat: \n" + std::string(524287, 'g') + "\n");
  // A short text after the long one shows that nothing of the earlier dump is left behind.
  fake_->SetGlobalStat("qx");
  EXPECT_EQ(GlobalDumpStat(), "transport stat: \nqx\n");

  ProtocolClient client(static_cast<int>(sub_));
  IoChannelOption o{"SHARED", "kernel-tcp", ""};
  ASSERT_TRUE(client.Open("127.0.0.2:9000", o).ok());
  ASSERT_EQ(ProtocolServer::HandleNewConn(0x501, nullptr, 0, nullptr), 0);
  // Starts with one unrelated entry to show that the dump appends instead of replacing; with a
  // client and a server connection added, the size becomes 3.
  std::vector<ConnDetail> details(1);
  details[0].conn_id = 77;
  GlobalDumpConnDetail(&details);
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0].conn_id, 77u) << "what the vector held stays first";
  EXPECT_EQ(details[1].conn_id, kClientConn);
  EXPECT_EQ(details[1].role, 0);
  EXPECT_EQ(details[2].conn_id, 0x501u);
  EXPECT_EQ(details[2].role, 1);
  // The addresses are zeros because no connection info was set on the fake for these handles.
  EXPECT_EQ(GlobalDumpConnInfoTable(),
            "client\n conn: 300 [local addr: 0.0.0.0:0, peer addr: 0.0.0.0:0]\n"
            "server\n conn: 501 [local addr: 0.0.0.0:0, peer addr: 0.0.0.0:0]\n");
}

TEST_F(NetPerfLib, TransportSwitchGoesThroughTheInterface) {
  zelbo::tolm::test::ScopedCapture capture;
  EXPECT_EQ(StartTransportPerf(), 0);
  // Makes the fake answer the stop with an error code, which must come back to the caller
  // unchanged.
  fake_->ScriptSet(-1741);
  EXPECT_EQ(StopTransportPerf(), -1741);
  // 1 for the start, then 0 for the stop: the failed call reached the transport as well.
  EXPECT_EQ(record_.PerfSwitches(), (std::vector<int>{1, 0}));
  EXPECT_TRUE(Logged(capture, "start transport perf. ret: 0"));
  EXPECT_TRUE(Logged(capture, "stop transport perf. ret: -1741"));
}

// Uses plain TEST, not the fixture, so that no transport is installed.
TEST(NetPerfNoTransport, DumpsLeaveTheTransportOutAndTheSwitchRefuses) {
  // The case depends on earlier ones having removed their transport, so it stops here if one is
  // left.
  ASSERT_EQ(TransportInterface::Get(), nullptr);
  EXPECT_EQ(GlobalDumpStat(), "transport stat: \n");
  const std::string text = TlsDumpStat();
  EXPECT_NE(text.find("SendMsgCtxPool: used="), std::string::npos);
  const std::string end = "\ntransport stat, thread id: " + std::to_string(common::sysutils::GetTid()) + "\n";
  ASSERT_GE(text.size(), end.size());
  // Compares the end of the text only, since the counters before it may hold values from other
  // cases on this thread.
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << "nothing of a transport after its heading";
  zelbo::tolm::test::ScopedCapture capture;
  // The same code the connection exports return without a transport; the refused switch is still
  // logged with it.
  EXPECT_EQ(StartTransportPerf(), -11839);
  EXPECT_EQ(StopTransportPerf(), -11839);
  EXPECT_TRUE(Logged(capture, "start transport perf. ret: -11839"));
}

}  // namespace
}  // namespace net_perf
}  // namespace zelbo::tolm::network::test
