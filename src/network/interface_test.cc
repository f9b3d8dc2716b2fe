/*
 * Exercises the three slots, the scatter-gather limits and the forwarding to the transport. The
 * slot rules are the same for each interface, so one template checks them with counting mocks. The
 * limit cases install a fake transport with chosen figures and mostly call from new threads,
 * because the cache belongs to the thread. The remaining cases put the real objects over the real
 * core with fake tables, and judge the outcome by return values, dumped text and captured log
 * lines. The fixture's TearDown undoes all of this, so that each case begins with empty slots.
 */
#include "network/interface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/network.h"
#include "network/testing/fake_transport.h"
#include "network/transport/base/log.h"
#include "network/transport/buf.h"
#include "network/transport/testing/fake_transport.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {
namespace {

using test::FakeOp;
using test::FakeTransport;
using test::FakeTransportRecord;

// Runs `fn` on a thread of its own: the scatter-gather figures are cached
// per thread.
template <typename Fn>
void OnFreshThread(Fn fn) {
  std::thread t(fn);
  // Waiting here lets the function capture the caller's locals by reference and makes its results
  // visible to the caller.
  t.join();
}

// A stub whose one visible effect is its destruction. The counter lives outside the object because
// it is read after the object is gone.
class CountingBuf : public BufInterface {
 public:
  explicit CountingBuf(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~CountingBuf() override { destroyed_->fetch_add(1); }
  qx_buf_t* GetBuf(int, uint32_t, uint64_t) override { return nullptr; }
  void PutBuf(qx_buf_t*) override {}
  int DumpBuf(qx_buf_stats_t*) override { return 0; }
  int AllocDomainId() override { return -1; }
  void FreeDomainId(int) override {}

 private:
  std::atomic<int>* destroyed_;
};

class CountingLogger : public LoggerInterface {
 public:
  explicit CountingLogger(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~CountingLogger() override { destroyed_->fetch_add(1); }
  void EnableNetLog(bool) override {}
  void SetNetLogLevels(int) override {}
  void SetNetLogHandler(QxLogHandler) override {}

 private:
  std::atomic<int>* destroyed_;
};

// The same life for the three interfaces: Init keeps an installed mock,
// Clear deletes whatever is installed, SetMockPtr forgets the one before.
template <typename Interface, typename Impl, typename Mock>
void ExpectSingletonLife() {
  // A leftover object would be kept by Init, and the cast to the real type below would then fail.
  ASSERT_EQ(Interface::Get(), nullptr);
  Interface::Init();
  Interface* real = Interface::Get();
  ASSERT_NE(dynamic_cast<Impl*>(real), nullptr);
  Interface::Init();
  // The same pointer shows that the second Init neither replaced nor rebuilt the object.
  EXPECT_EQ(Interface::Get(), real);
  Interface::Clear();
  EXPECT_EQ(Interface::Get(), nullptr);
  Interface::Clear();  // nothing installed: nothing to do

  std::atomic<int> destroyed_m{0};
  auto* m = new Mock(&destroyed_m);
  Interface::SetMockPtr(m);
  Interface::Init();
  EXPECT_EQ(Interface::Get(), m);
  Interface::Clear();
  EXPECT_EQ(destroyed_m.load(), 1) << "Clear deletes the mock too";
  EXPECT_EQ(Interface::Get(), nullptr);

  std::atomic<int> destroyed_a{0};
  std::atomic<int> destroyed_b{0};
  auto* a = new Mock(&destroyed_a);
  auto* b = new Mock(&destroyed_b);
  Interface::SetMockPtr(a);
  Interface::SetMockPtr(b);
  EXPECT_EQ(destroyed_a.load(), 0) << "the object replaced is neither deleted nor remembered";
  EXPECT_EQ(Interface::Get(), b);
  // Empties the slot without deleting b, so the Clear that follows finds nothing and both mocks
  // have to be deleted by hand.
  Interface::SetMockPtr(nullptr);
  EXPECT_EQ(Interface::Get(), nullptr);
  Interface::Clear();
  EXPECT_EQ(destroyed_b.load(), 0);
  delete a;
  delete b;
}

// Adds a destruction counter to the complete fake, as the shared template constructs each mock
// from such a counter.
class FakeTransportMock : public FakeTransport {
 public:
  explicit FakeTransportMock(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~FakeTransportMock() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;
};

// The transport's log lines, through the logger interface's handler.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;

int KeepLine(const char*, const char*, int, int, const char* format, va_list args) {
  // Longer lines are cut to 511 characters plus the terminating zero, so searched texts must lie
  // within that length.
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  // Taken after the formatting, so the lock covers only the append.
  std::lock_guard<std::mutex> lock(g_lines_mu);
  g_lines.emplace_back(line);
  return 0;
}

// Counts lines, not occurrences: a line that contains the part twice adds 1.
int CountLines(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  int n = 0;
  for (const std::string& l : g_lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Removes what a case installed, also when it fails half-way. InstallReal
// puts the real objects over the real transport core (with fake transport
// tables); Start starts it with one worker and one client domain of normal
// priority.
class NetIface : public testing::Test {
 protected:
  void TearDown() override {
    // Only InstallReal fills fakes_, so cases with a mock skip the exit. It has to come before the
    // Clear calls, as it needs the installed object.
    if (fakes_.has_value() && TransportInterface::Get() != nullptr) {
      TransportInterface::Get()->QxExit();
    }
    // Calls the transport directly, because a case that installed only a transport mock has no
    // logger object to go through.
    transport::SetNetLogHandler(&transport::NetLogHandlerStdOut);
    transport::SetNetLogLevels(transport::kQxLogInfo);
    TransportInterface::Clear();
    BufInterface::Clear();
    LoggerInterface::Clear();
    // The fake tables are kept until the transport has exited and its object is gone.
    fakes_.reset();
    // Some cases change max_rndv_sge; the default options keep that from reaching the next case.
    g_net_option = NetOption{};
    std::lock_guard<std::mutex> lock(g_lines_mu);
    g_lines.clear();
  }
  void InstallReal() {
    // The fake tables are in place before Start can bring up the core.
    fakes_.emplace();
    TransportInterface::Init();
    BufInterface::Init();
    LoggerInterface::Init();
    LoggerInterface::Get()->SetNetLogHandler(&KeepLine);
    // The most detailed level is chosen so that the lines the cases search for are not filtered
    // out.
    LoggerInterface::Get()->SetNetLogLevels(transport::kQxLogTrace);
    LoggerInterface::Get()->EnableNetLog(true);
  }
  int Start() {
    transport::InitOptions o;
    o.worker_num = 1;
    o.domain_num = 1;
    o.domain[0] = {0, 0, 1, 64};
    o.transport = 1u << transport::kQxTransportPosix;
    o.ip_addr_num = 1;
    inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
    return TransportInterface::Get()->QxInit(&o, transport::kQxOptWorkerNum | transport::kQxOptDomainNum |
                                                     transport::kQxOptTransport | transport::kQxOptIpAddrNum |
                                                     transport::kQxOptIpAddr);
  }

  std::optional<transport::test::FakeTransports> fakes_;
};

TEST_F(NetIface, InitKeepsAnInstalledObjectAndClearDeletesIt) {
  {
    // Names the interface in a failure message, since the failing line in the shared template is
    // the same for all three.
    SCOPED_TRACE("transport");
    ExpectSingletonLife<TransportInterface, TransportImpl, FakeTransportMock>();
  }
  {
    SCOPED_TRACE("buffers");
    ExpectSingletonLife<BufInterface, BufImpl, CountingBuf>();
  }
  {
    SCOPED_TRACE("logger");
    ExpectSingletonLife<LoggerInterface, LoggerImpl, CountingLogger>();
  }
}

TEST_F(NetIface, EagerUpToTheRawLengthRendezvousBeyond) {
  auto* fake = new FakeTransport;
  // The figures are, in this order, max_send_sge, max_rndv_sge and raw_len.
  fake->SetTransInfo(0, {6, 105, 16896});
  // The slot now owns the fake; the Clear in TearDown deletes it.
  TransportInterface::SetMockPtr(fake);
  struct Case {
    uint32_t override_sge;
    uint32_t size;
    int max_sge;
    int io_max_sge;
  };
  // Sizes 16896 and 16897 lie on the two sides of the raw length. The rows with 32 show that the
  // override leaves the eager side alone, and an override of 1 gives 2 pieces, one of them for
  // data.
  const Case cases[] = {
      {0, 0, 6, 5},      {0, 44, 6, 5},       {0, 16896, 6, 5}, {0, 16897, 106, 105}, {0, 1u << 30, 106, 105},
      {32, 16896, 6, 5}, {32, 16897, 33, 32}, {1, 16897, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "override " << c.override_sge << ", size " << c.size);
    g_net_option.max_rndv_sge = c.override_sge;
    // The new thread has an empty record, so no row depends on figures read by an earlier one.
    OnFreshThread([&] {
      EXPECT_EQ(GetMaxSge(c.size), c.max_sge);
      EXPECT_EQ(GetIoMaxSge(c.size), c.io_max_sge);
    });
  }
}

// The figures are read on a thread's first success and kept; until then
// every call asks again and answers 0.
TEST_F(NetIface, EachThreadReadsTheFiguresOnceOnItsFirstSuccess) {
  OnFreshThread([] {
    EXPECT_EQ(GetMaxSge(100), 0) << "no interface installed";
    EXPECT_EQ(GetIoMaxSge(100), 0);
    EXPECT_EQ(GetMaxSge(20000), 0);
    EXPECT_EQ(GetIoMaxSge(20000), 0);
  });

  auto* fake = new FakeTransport;
  fake->SetTransInfo(transport::kQxErrInvalid, {});  // installed, the transport not up
  TransportInterface::SetMockPtr(fake);
  OnFreshThread([&] {
    EXPECT_EQ(GetMaxSge(100), 0);
    EXPECT_EQ(GetIoMaxSge(100), 0);
    // Two failed calls make two queries: GetIoMaxSge asks through GetMaxSge, and a failure leaves
    // nothing cached.
    EXPECT_EQ(fake->calls(FakeOp::kGetTransInfo), 2);
    fake->SetTransInfo(0, {6, 105, 16896});
    EXPECT_EQ(GetMaxSge(100), 6) << "the same thread asks again";
    fake->SetTransInfo(0, {9, 50, 100});
    EXPECT_EQ(GetMaxSge(100), 6) << "and keeps what it read";
    EXPECT_EQ(GetMaxSge(20000), 106);
    EXPECT_EQ(GetIoMaxSge(100), 5);
    // The third query was the first to succeed; the later calls were answered from the thread's
    // record, even after the fake's figures changed.
    EXPECT_EQ(fake->calls(FakeOp::kGetTransInfo), 3);
  });
  OnFreshThread([&] {
    EXPECT_EQ(GetMaxSge(100), 9) << "another thread reads the figures of now";
    // 101 is just past the raw length of 100, so the rendezvous limit applies: 50 plus 1.
    EXPECT_EQ(GetMaxSge(101), 51);
    EXPECT_EQ(fake->calls(FakeOp::kGetTransInfo), 4);
  });
}

// A new start may bring a transport with other figures: a thread that
// read them under the last start reads them again.
TEST_F(NetIface, ANewStartMakesAThreadReadTheFiguresAgain) {
  auto* fake = new FakeTransport;
  fake->SetTransInfo(0, {6, 105, 16896});
  TransportInterface::SetMockPtr(fake);
  OnFreshThread([&] {
    EXPECT_EQ(GetMaxSge(100), 6);
    fake->SetTransInfo(0, {9, 50, 100});
    EXPECT_EQ(GetMaxSge(100), 6) << "kept within a start";
    // Although the fake stays, the start counter moves on, which outdates the figures this thread
    // holds.
    TransportInterface::Init();  // keeps the installed object
    EXPECT_EQ(GetMaxSge(100), 9) << "read again under the new start";
    EXPECT_EQ(GetMaxSge(101), 51);
  });
}

TEST_F(NetIface, PollCompletionPassesTheLowBytesOfServiceTypeAndPriority) {
  InstallReal();
  ASSERT_EQ(Start(), 0);
  TransportInterface* t = TransportInterface::Get();
  EXPECT_EQ(t->PollCompletion(0, 0x201, 0x100, 64), 0);
  EXPECT_EQ(CountLines("could not get domain id"), 0) << "0x201/0x100 name the domain (1, 0)";
  // The low bytes are 1 and 2, for which no domain was configured. The poll returns 0 here as
  // well, so the log line is what tells the two calls apart.
  EXPECT_EQ(t->PollCompletion(0, 0x101, 0x102, 64), 0);
  EXPECT_EQ(CountLines("could not get domain id, service type 1, channel priority 2."), 1);
}

TEST_F(NetIface, TheScatterLimitsComeFromTheRunningTransport) {
  InstallReal();
  OnFreshThread([] { EXPECT_EQ(GetMaxSge(16896), 0) << "not started yet"; });
  ASSERT_EQ(Start(), 0);
  // A new thread queries the running transport: 16896 still gets the eager limit, one byte more
  // gets 105 plus 1.
  OnFreshThread([] {
    EXPECT_EQ(GetMaxSge(16896), 6);
    EXPECT_EQ(GetMaxSge(16897), 106);
    EXPECT_EQ(GetIoMaxSge(16897), 105);
  });
  transport::TransInfo info;
  // Asks the transport directly, past the per-thread record that GetMaxSge keeps.
  EXPECT_EQ(GetTransportInfo(&info), 0);
  EXPECT_EQ(info.raw_len, 16896u);
}

TEST_F(NetIface, BufferDomainsAndDumpsReachTheTransport) {
  InstallReal();
  // An earlier case of this process may have set up its own buffer area,
  // whose domain table is kept for the process on purpose.
  if (!qx_buf_domains_ready()) {
    EXPECT_EQ(BufInterface::Get()->AllocDomainId(), -1) << "no domain table before the start";
  }
  char text[256];
  // Before the start the dump gives 0 and the reason appears only in the log, which the next check
  // counts.
  EXPECT_EQ(TransportInterface::Get()->QxDumpStat(text, sizeof(text)), 0);
  EXPECT_EQ(CountLines("QX transport not initialized or already exit.\n"), 1);
  ASSERT_EQ(Start(), 0);
  const int id = BufInterface::Get()->AllocDomainId();
  EXPECT_GE(id, 0);
  // Gives the id back, so the case leaves no domain taken.
  BufInterface::Get()->FreeDomainId(id);
  EXPECT_GT(TransportInterface::Get()->QxDumpStat(text, sizeof(text)), 0);
  // Checks the beginning of the text only, since the figures after the heading may vary.
  EXPECT_EQ(std::string(text).rfind("=== worker 0 ===\n", 0), 0u) << text;
  EXPECT_EQ(TransportInterface::Get()->QxDumpWorkerStat(text, sizeof(text)), 0) << "this thread is no worker";
}

}  // namespace
}  // namespace zelbo::tolm::network
