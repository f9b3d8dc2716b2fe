// The transport's statistics texts: the global dump over every worker and
// endpoint, a worker's own dump, and what both do with a short buffer.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/hook.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/testing/conn_record.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/stub_transport.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {
namespace {

// Dump hooks the way a transport writes them: at the position, within the
// room left, advancing the bytes used.
int AppendHookText(const char* what, int id, void* pos, void* room_left, void* used) {
  // The room left and the bytes used are ints shared through void pointers, so what one hook takes
  // is gone for the next. snprintf answers the length without the closing zero, hence the strict
  // comparison: "ep hook 0\n" has 10 characters and needs a room of at least 11. A text that does
  // not fit leaves both counts as they were.
  auto* room = static_cast<int*>(room_left);
  int n = std::snprintf(static_cast<char*>(pos), static_cast<size_t>(*room), "%s hook %d\n", what, id);
  if (n > 0 && n < *room) {
    *room -= n;
    *static_cast<int*>(used) += n;
  }
  // Any other answer would stop the hook run here and keep hooks of lower priority from adding
  // their text.
  return QX_HOOK_NOT_HANDLED;
}
// A worker hook gets the worker as its first argument, and its id tells in the text after which
// worker the hook ran.
int WorkerHook(void* w, void* pos, void* room, void* used, void*) {
  return AppendHookText("worker", static_cast<qx_worker*>(w)->id, pos, room, used);
}
int EpHook(void*, void* pos, void* room, void* used, void*) { return AppendHookText("ep", 0, pos, room, used); }
const qx_hook kDumpHooks[] = {
    {&WorkerHook, QX_HOOK_TYPE_DUMP_WORKER_STAT, 2},
    {&EpHook, QX_HOOK_TYPE_DUMP_EP_STAT, 2},
};

// Copies exactly the number of bytes the dump answered instead of stopping at the first zero byte,
// so a wrong answer shows in the comparison. The number must not be negative, since the cast would
// turn it into a huge size.
std::string Text(const char* buf, int n) { return std::string(buf, static_cast<size_t>(n)); }

// Gives the eight counters eight different values, so two fields swapped in the dump would show:
// base 100 gives 101 to 108. WorkerText expects them in this same order.
void Count(qx_worker* w, uint64_t base) {
  w->stat_tx = base + 1;
  w->stat_tx_done = base + 2;
  w->stat_rx = base + 3;
  w->stat_rx_done = base + 4;
  w->domain_stat[0].tx = base + 5;
  w->domain_stat[0].tx_done = base + 6;
  w->domain_stat[0].received = base + 7;
  w->domain_stat[0].returned = base + 8;
}

// Two workers and one client domain over the stand-in kernel TCP transport.
class QxDump : public testing::Test {
 protected:
  // Called by the tests themselves and not from SetUp, because two of them first check the dumps
  // without a context.
  void Start() {
    stub_.options().auto_connect = false;
    InitOptions o = test::TcpOptions(2, true, false);
    ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
    ctx_ = get_qx_ctx();
    Count(&ctx_->workers[0], 0);
    Count(&ctx_->workers[1], 100);
  }
  // One opened endpoint to a peer that took its connection.
  qx_ep* Open() {
    // The peer listens first, since the address to dial needs its port. The handle OpenConnection
    // returns is the endpoint's own address, which is why it can be cast at the end; null tells
    // the caller that there was no peer.
    peer_ = test::RawPeer::Listen("127.0.0.1");
    EXPECT_NE(peer_, nullptr);
    if (peer_ == nullptr) return nullptr;
    EntityAddrT a = test::Addr("127.0.0.1", peer_->port());
    ConnOptions opts{0, 1u << kQxTransportPosix};
    uint64_t conn = OpenConnection(&a, &opts, &test::ConnRecord::OnStatus, &record_);
    EXPECT_NE(conn, 0u);
    EXPECT_TRUE(peer_->Accept());
    EXPECT_EQ(test::MsgType(peer_->ReadMessage()), kQxMsgLb);
    return reinterpret_cast<qx_ep*>(conn);
  }
  // The text expected for a worker filled by Count with the same base. Both event queue figures
  // are fixed at 0, so it fits only a worker with nothing pending.
  static std::string WorkerText(int id, uint64_t base) {
    char s[512];
    std::snprintf(s, sizeof(s),
                  "=== worker %d ===\n"
                  "stat_tx = %llu stat_tx_done = %llu stat_rx = %llu stat_rx_done = %llu\n"
                  "domain 0 stat_tx = %llu stat_tx_done = %llu received = %llu returned = %llu tx_evq 0 rx_evq 0\n",
                  id, base + 1ULL, base + 2ULL, base + 3ULL, base + 4ULL, base + 5ULL, base + 6ULL, base + 7ULL,
                  base + 8ULL);
    return s;
  }

  // Members are destroyed in reverse order, so the transport goes before the record its status
  // callback writes to.
  test::ConnRecord record_;
  test::NetLogLines lines_;
  test::StubTransport stub_;
  std::unique_ptr<test::RawPeer> peer_;
  qx_ctx* ctx_ = nullptr;
};

TEST_F(QxDump, TheGlobalDumpShowsEveryWorkerThenEveryEndpoint) {
  char buf[4096];
  // With no context the dump answers 0 bytes and logs one error.
  EXPECT_EQ(QxDumpStat(buf, sizeof(buf)), 0);
  EXPECT_EQ(lines_.Count("QX transport not initialized or already exit.\n", kQxLogError), 1);

  Start();
  qx_ep* ep = Open();
  ASSERT_NE(ep, nullptr);
  ASSERT_NE(ep->stats[0], nullptr);
  for (int w = 0; w < 2; ++w) {
    qx_ep_stat& st = ep->stats[0][w];
    // Worker 0 gets 1 to 4 and worker 1 gets 11 to 14, so a line that mixes up workers or fields
    // is seen.
    st.tx = 10 * w + 1;
    st.tx_done = 10 * w + 2;
    st.received = 10 * w + 3;
    st.returned = 10 * w + 4;
  }
  ASSERT_EQ(qx_hooks_register(kDumpHooks, 2), 0);
  const int n = QxDumpStat(buf, sizeof(buf));
  qx_hooks_deregister(kDumpHooks, 2);

  char ep_line[256];
  std::snprintf(ep_line, sizeof(ep_line), "=== ep 0x%lx: local 127.0.0.1:%d  remote 127.0.0.1:%d ===\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ep)), ntohs(ep->local_sin.Load().sin_port),
                peer_->port());
  // The order is part of what is checked: each worker's lines are followed at once by its hook
  // text, and the endpoint's hook text comes once, after the lines of both workers.
  const std::string want = WorkerText(0, 0) + "worker hook 0\n" + WorkerText(1, 100) + "worker hook 1\n" + ep_line +
                           "domain 0 worker 0 tx = 1 tx_done = 2 received = 3 returned = 4.\n"
                           "domain 0 worker 1 tx = 11 tx_done = 12 received = 13 returned = 14.\n"
                           "ep hook 0\n";
  EXPECT_EQ(Text(buf, n), want);
  EXPECT_NE(ntohs(ep->local_sin.Load().sin_port), 0);
  // The worker dump the health checks use writes the same lines.
  ASSERT_NE(qx_core().dump_worker_stat, nullptr);
  EXPECT_EQ(Text(buf, qx_core().dump_worker_stat(ctx_, &ctx_->workers[1], buf, sizeof(buf))), WorkerText(1, 100));
}

// A dump on another thread reads a worker's send backlog while the worker
// itself appends and delivers sends (the race shows under TSan).
TEST_F(QxDump, TheSendBacklogIsReadWhileItsWorkerChangesIt) {
  Start();
  qx_worker* w = &ctx_->workers[0];
  // Start already set this counter to 6, so the check at the end compares with a base and expects
  // 5006.
  const uint64_t delivered = w->domain_stat[0].tx_done.load();
  std::atomic<bool> done{false};
  std::thread owner([&] {
    // One request serves all rounds because it is delivered before it is added again. It goes in
    // with done_count 0 and is deliverable once that is 1, so the backlog swings between 0 and 1.
    qx_rdma_wr wr{};
    for (int i = 0; i < 5000; ++i) {
      wr.done_count = 0;
      qx_rdma_pending_add(ctx_, w, 0, &wr);
      wr.done_count = 1;
      EXPECT_EQ(qx_poller_process_tx_done(ctx_, w, 0, w, 64), 1);
    }
    done.store(true);
  });
  char buf[4096];
  int dumps = 0;
  // The second condition makes sure of one dump even when the other thread finishes first.
  while (!done.load() || dumps == 0) {
    const std::string text = Text(buf, QxDumpStat(buf, sizeof(buf)));
    // Workers are dumped in order, so the first match belongs to worker 0. The searched text has 7
    // characters, and the digit after it is the whole number, as at most one send is pending.
    const size_t at = text.find("tx_evq ");
    ASSERT_NE(at, std::string::npos) << text;
    const char backlog = text[at + 7];
    EXPECT_TRUE(backlog == '0' || backlog == '1') << text;
    ++dumps;
  }
  owner.join();
  EXPECT_EQ(w->domain_stat[0].tx_done.load(), delivered + 5000);
}

// As soon as the position reaches the length the dump stops and answers the
// length; the last line is then cut.
TEST_F(QxDump, AShortBufferIsFilledAndItsLengthAnswered) {
  Start();
  char buf[4096];
  const std::string full = Text(buf, QxDumpStat(buf, sizeof(buf)));
  ASSERT_EQ(full, WorkerText(0, 0) + WorkerText(1, 100));
  const int len = static_cast<int>(full.size());
  struct Case {
    int length;
    int result;
  };
  // The first line, "=== worker 0 ===\n", has 17 characters. Length 17 therefore shows 16 of them
  // and a zero byte, while 18 shows the line whole. Only from len + 1 on does the full text fit
  // with its zero byte.
  for (const Case& c : {Case{1, 1}, Case{5, 5}, Case{17, 17}, Case{18, 18}, Case{60, 60}, Case{len, len},
                        Case{len + 1, len}, Case{len + 100, len}}) {
    SCOPED_TRACE(c.length);
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(QxDumpStat(buf, c.length), c.result);
    // A result below the length means a complete text; a result equal to it means that one byte
    // went to the closing zero. Length 5 shows 4 characters, and len + 100 shows len.
    const size_t shown = static_cast<size_t>(std::min(c.result, c.length - 1));
    EXPECT_EQ(std::string(buf, shown), full.substr(0, shown));
    EXPECT_EQ(buf[shown], '\0');
    EXPECT_EQ(buf[c.length], 'x') << "nothing written past the length";
  }
  EXPECT_EQ(QxDumpStat(buf, 0), 0);
  EXPECT_EQ(qx_core().dump_worker_stat(ctx_, &ctx_->workers[0], buf, 5), 5);
  EXPECT_EQ(qx_core().dump_worker_stat(ctx_, &ctx_->workers[0], buf, 0), 0);
}

TEST_F(QxDump, AWorkersOwnDumpFindsItByItsThreadId) {
  char buf[4096];
  EXPECT_EQ(QxDumpWorkerStat(buf, sizeof(buf)), 0);
  EXPECT_EQ(lines_.Count("QX transport not initialized or already exit or worker.\n", kQxLogError), 1);
  Start();
  // A length of 0 is refused with the same error line as a missing context, so its count goes up
  // to 2.
  EXPECT_EQ(QxDumpWorkerStat(buf, 0), 0);
  EXPECT_EQ(lines_.Count("QX transport not initialized or already exit or worker.\n", kQxLogError), 2);

  const int tid = static_cast<int>(syscall(SYS_gettid));
  EXPECT_EQ(QxDumpWorkerStat(buf, sizeof(buf)), 0) << "this thread is no worker";
  EXPECT_EQ(lines_.Count("Could't get the target worker, cur tid " + std::to_string(tid) + ".\n", kQxLogError), 1);

  std::string own;
  std::string own_measured;
  std::string cut;
  // The worker is found by the thread that asks, so its dumps are made on its own thread and
  // compared after the join.
  std::thread worker([&] {
    WorkerInitOptions w{1};
    ASSERT_EQ(QxWorkerInit(1, &w), 0);
    char text[8192];
    own = Text(text, QxDumpWorkerStat(text, sizeof(text)));
    SetOptions s{1};
    EXPECT_EQ(QxSet(&s, 1), 0);
    own_measured = Text(text, QxDumpWorkerStat(text, sizeof(text)));
    cut = Text(text, QxDumpWorkerStat(text, 10));
    s.measure_pollers = 0;
    EXPECT_EQ(QxSet(&s, 1), 0);
    EXPECT_EQ(QxWorkerExit(1), 0);
  });
  worker.join();
  // This dump writes "received 107" where the global one writes "received = 107", so WorkerText
  // cannot be used here.
  EXPECT_EQ(own,
            "=== worker 1 ===\n"
            "stat_tx = 101 stat_tx_done = 102 stat_rx = 103 stat_rx_done = 104\n"
            "domain 0 stat_tx = 105 stat_tx_done = 106 received 107 returned 108 tx_evq 0 rx_evq 0\n");
  // With latency collection on, the scheduler's poller table follows.
  EXPECT_EQ(own_measured.rfind(own, 0), 0u) << own_measured;
  EXPECT_NE(own_measured.find(" pollers stat--\n", own.size()), std::string::npos) << own_measured;
  // Text copies as many bytes as were answered, so this checks the answer of 10 and not the
  // characters.
  EXPECT_EQ(cut.size(), 10u);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
