#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "config/configs.h"
#include "tools/vantrel_standin/client/testing/standin_master.h"
#include "tools/vantrel_standin/standin_fs.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/rpc_fakes.h"
#include "vantrel/client/testing/scripted_file_layer.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::CoroutineBase;
using test::OnLoop;

// Waits up to 20 s for `done`.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

int Count(tolm::test::ScopedCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A loopback port with a bound socket that does not listen: connecting is
// refused at once.
class DeadPort {
 public:
  DeadPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~DeadPort() { close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

class ClientLeaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client_) client_->Stop();
  }
  uint32_t Failures() {
    return OnLoop(*client_, [this] { return client_->lease_work()->heartbeat_failures(); });
  }
  std::string AliveMaster() {
    return OnLoop(*client_, [this] { return client_->alive_master(); });
  }

  test::ScriptedLayer layer_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientLeaseTest, WithoutMastersTheClientKeepsAskingForAnId) {
  tolm::test::ScopedCapture capture;
  client_ = test::StartClient({}, false);
  EXPECT_TRUE(WaitFor([&] { return Count(capture, "Call Apply Client Id returns r=12308.") >= 3; }));
  EXPECT_EQ(client_->state().load(), Client::kStateNeedClientId);
}

TEST_F(ClientLeaseTest, AnUnreachableMasterIsSkippedAndTheGrantingOneBecomesAlive) {
  DeadPort dead;
  test::StandinMaster master;
  client_ = test::StartClient({dead.addr(), master.addr()});
  ASSERT_EQ(client_->state().load(), Client::kStateClientIdApplied);
  EXPECT_EQ(AliveMaster(), master.addr());
  EXPECT_EQ(OnLoop(*client_, [this] { return client_->lease().lease_length; }), 30u);
  // The heartbeats go to it.
  EXPECT_TRUE(WaitFor([&] { return master.fs().CallCount("DealClientHeartbeatRequest") >= 2; }));
}

TEST_F(ClientLeaseTest, AFirstAnswerThatIsAnErrorFailsTheAttempt) {
  tolm::test::ScopedCapture capture;
  test::StandinMaster a;
  test::StandinMaster b;
  ASSERT_TRUE(a.fs().InjectFailure("DealApplyClientIDRequest", 12601, 1));
  // B would grant, but later than A refuses.
  ASSERT_TRUE(b.fs().SetDelay("DealApplyClientIDRequest", 400));
  client_ = test::StartClient({a.addr(), b.addr()});
  ASSERT_EQ(client_->state().load(), Client::kStateClientIdApplied);
  EXPECT_EQ(Count(capture, "Call Apply Client Id returns r=12601. master_addr=" + a.addr()), 1);
  // The retry was granted by A, which answers at once now.
  EXPECT_EQ(AliveMaster(), a.addr());
}

TEST_F(ClientLeaseTest, ConnectionErrorsWithinTheLeaseBroadcastAndASuccessResets) {
  tolm::test::ScopedCapture capture;
  test::StandinMaster master;
  client_ = test::StartClient({master.addr()});
  ASSERT_EQ(client_->state().load(), Client::kStateClientIdApplied);
  // Replies later than the heartbeat's time-out: 12308.
  ASSERT_TRUE(master.fs().SetDelay("DealClientHeartbeatRequest", 800));
  ASSERT_TRUE(WaitFor([&] { return Failures() >= 2; }));
  EXPECT_EQ(client_->state().load(), Client::kStateClientIdApplied);
  EXPECT_GE(Count(capture, "SendHeartBeat got connecttion errors. master_addr=" + master.addr()), 2);
  EXPECT_GE(Count(capture, "Sending heartbeat failed 1 times. Use broadcast."), 1);
  ASSERT_TRUE(master.fs().SetDelay("DealClientHeartbeatRequest", 0));
  ASSERT_TRUE(WaitFor([&] { return Failures() == 0; }));
  EXPECT_GE(Count(capture, "Found alived duvezedo. add= " + master.addr()), 1);
  EXPECT_EQ(AliveMaster(), master.addr());
  EXPECT_FALSE(client_->dead());
}

TEST_F(ClientLeaseTest, AReplyThatComesAfterTheClientIsGoneFindsItsEnvironment) {
  test::StandinMaster master;
  client_ = test::StartClient({master.addr()});
  ASSERT_EQ(client_->state().load(), Client::kStateClientIdApplied);
  ASSERT_TRUE(master.fs().SetDelay("DealClientHeartbeatRequest", 150));
  const int64_t beats = master.fs().CallCount("DealClientHeartbeatRequest");
  ASSERT_TRUE(WaitFor([&] { return master.fs().CallCount("DealClientHeartbeatRequest") > beats; }));
  // A heartbeat is held at the master; the client goes before its reply.
  std::weak_ptr<Client> gone = client_;
  client_->Stop();
  client_.reset();
  EXPECT_TRUE(gone.expired());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

// The lease's clock stands still but for the test's moves.
struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1000000000000ull);
  Client::NowFn fn() const {
    return [n = now] { return n->load(); };
  }
};

// What another thread (the server's health) sees of the lease: its
// length, the master that renewed it last and the client's time since. It
// follows the failing heartbeats and a renewal that found another master.
TEST_F(ClientLeaseTest, TheLeaseAsAnotherThreadSeesIt) {
  test::StandinMaster a;
  test::StandinMaster b;
  ManualClock clock;
  client_ = Client::CreateInstance("host", test::SettingsOf(test::FastConfigs()));
  EXPECT_EQ(-1, client_->LeaseNow().renewed_ms_ago) << "no id yet";
  EXPECT_EQ(0, client_->LeaseNow().lease_ms);
  client_->SetClock(clock.fn());
  client_->set_fm_addr_list({a.addr(), b.addr()});
  client_->Start();
  ASSERT_TRUE(WaitFor([&] { return client_->state().load() == Client::kStateClientIdApplied; }));
  const bool a_granted = AliveMaster() == a.addr();
  test::StandinMaster& first = a_granted ? a : b;
  test::StandinMaster& other = a_granted ? b : a;
  Client::LeaseView v = client_->LeaseNow();
  EXPECT_EQ(first.addr(), v.master);
  EXPECT_EQ(0, v.renewed_ms_ago);
  EXPECT_EQ(30000, v.lease_ms);

  // Both answer later than the heartbeat waits: no renewal after the first
  // failures.
  ASSERT_TRUE(first.fs().SetDelay("DealClientHeartbeatRequest", 800));
  ASSERT_TRUE(other.fs().SetDelay("DealClientHeartbeatRequest", 800));
  EXPECT_EQ(-1, v.heartbeat_failed_ms_ago) << "none failed yet";
  ASSERT_TRUE(WaitFor([&] { return Failures() >= 2; }));
  *clock.now += uint64_t{7500} * 1000000;
  v = client_->LeaseNow();
  EXPECT_EQ(first.addr(), v.master);
  EXPECT_EQ(7500, v.renewed_ms_ago);
  // The failures are told at once, with their code, while the lease holds.
  EXPECT_GE(v.heartbeat_failed_ms_ago, 0);
  EXPECT_LE(v.heartbeat_failed_ms_ago, 7500);
  EXPECT_EQ(12308, v.heartbeat_error);

  // The first gone, the broadcast finds the other, which renews it.
  first.fs().Stop();
  ASSERT_TRUE(other.fs().SetDelay("DealClientHeartbeatRequest", 0));
  ASSERT_TRUE(WaitFor([&] { return client_->LeaseNow().master == other.addr(); }));
  EXPECT_EQ(0, client_->LeaseNow().renewed_ms_ago);
  EXPECT_EQ(-1, client_->LeaseNow().heartbeat_failed_ms_ago) << "renewed since";
  EXPECT_FALSE(client_->dead());
}

// Where the lease waits when its client stops.
struct LeaseWait {
  const char* name;
  const char* held;  // the master method that holds its call, or null
  bool granted;      // the client has its id before the call is held
  int masters;
  uint32_t pause_ms;  // between heartbeats
};

// Masters that hold `w.held` for 8 s, and a started client on them whose
// calls would wait 20 s: at return the lease waits where `w` says (false
// when it never got there). `clock`, when set, is the client's.
bool StartAndWait(const LeaseWait& w, std::vector<std::unique_ptr<test::StandinMaster>>& masters,
                  std::shared_ptr<Client>& client, const ManualClock* clock = nullptr) {
  std::vector<std::string> addrs;
  for (int i = 0; i < w.masters; ++i) {
    masters.push_back(std::make_unique<test::StandinMaster>());
    addrs.push_back(masters.back()->addr());
  }
  std::shared_ptr<Configs> settings = test::FastConfigs();
  settings->vtl_client_heartbeat_timeout_ms = 20000;
  settings->vtl_client_brpc_timeout_ms = 20000;
  settings->vtl_client_heartbeat_retry_interval_msec = w.pause_ms;
  client = Client::CreateInstance("host", test::SettingsOf(settings));
  if (clock != nullptr) client->SetClock(clock->fn());
  client->set_fm_addr_list(addrs);
  auto held_calls = [&] {
    int64_t n = 0;
    for (auto& m : masters) n += w.held != nullptr ? m->fs().CallCount(w.held) : 0;
    return n;
  };
  if (!w.granted) {
    for (auto& m : masters) m->fs().SetDelay(w.held, 8000);
    client->Start();
    return WaitFor([&] { return held_calls() >= w.masters; });
  }
  client->Start();
  if (!WaitFor([&] { return client->state().load() == Client::kStateClientIdApplied; })) return false;
  if (w.held == nullptr) {
    // The first heartbeat's answer takes far less than this.
    const bool beat = WaitFor([&] { return masters[0]->fs().CallCount("DealClientHeartbeatRequest") >= 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return beat;
  }
  // A call counted after the delay is set is held.
  for (auto& m : masters) m->fs().SetDelay(w.held, 8000);
  const int64_t before = held_calls();
  return WaitFor([&] { return held_calls() > before; });
}

// Wherever the lease waits, a stop ends it at once (the calls a master
// holds are cancelled) and the client takes the lease's frame with it.
TEST_F(ClientLeaseTest, AStopEndsTheLeaseWhereverItWaits) {
  const LeaseWait waits[] = {
      {"in its pause", nullptr, true, 1, 60000},
      {"in a held heartbeat", "DealClientHeartbeatRequest", true, 1, 20},
      {"asking two masters for an id", "DealApplyClientIDRequest", false, 2, 20},
  };
  for (const LeaseWait& w : waits) {
    SCOPED_TRACE(w.name);
    std::vector<std::unique_ptr<test::StandinMaster>> masters;
    ASSERT_TRUE(StartAndWait(w, masters, client_));
    std::weak_ptr<CoroutineBase> lease = client_->lease_work();
    const auto start = std::chrono::steady_clock::now();
    client_->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4));
    ASSERT_FALSE(lease.expired());
    EXPECT_EQ(lease.lock()->state(), CoroutineBase::kFinished);
    EXPECT_FALSE(client_->dead());
    EXPECT_EQ(client_->state().load(), w.granted ? Client::kStateClientIdApplied : Client::kStateNeedClientId);
    client_.reset();
    EXPECT_TRUE(lease.expired()) << "the lease's frame outlived its client";
  }
}

// A heartbeat cut short by the stop after the lease ran out is not a lost
// lease: the process lives on.
TEST(ClientLeaseDeathTest, AStopDuringAHeartbeatPastTheLeaseKillsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::ScriptedLayer layer;
        ManualClock clock;
        std::vector<std::unique_ptr<test::StandinMaster>> masters;
        std::shared_ptr<Client> client;
        if (!StartAndWait({"held", "DealClientHeartbeatRequest", true, 1, 20}, masters, client, &clock)) std::_Exit(3);
        *clock.now += uint64_t{31} * 1000 * 1000000;
        client->Stop();
        std::_Exit(client->dead() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A client on a stopped master, its last success `late_ms` back on a 10 s
// lease: it must live below the lease and die beyond it.
void LoseTheMasterAndWait(uint32_t late_ms) {
  test::ScriptedLayer layer;
  test::StandinMaster master(10);
  ManualClock clock;
  auto client = Client::CreateInstance("host", test::SettingsOf(test::FastConfigs()));
  client->SetClock(clock.fn());
  client->set_fm_addr_list({master.addr()});
  client->Start();
  if (!WaitFor([&] { return client->state().load() == Client::kStateClientIdApplied; })) std::_Exit(3);
  master.fs().Stop();
  auto failures = [&] { return OnLoop(*client, [&] { return client->lease_work()->heartbeat_failures(); }); };
  if (!WaitFor([&] { return failures() >= 1; })) std::_Exit(4);
  *clock.now += uint64_t{late_ms} * 1000000;
  const uint32_t seen = failures();
  if (!WaitFor([&] { return failures() >= seen + 3; })) std::_Exit(5);
  client->Stop();
  std::_Exit(0);
}

TEST(ClientLeaseDeathTest, ConnectionErrorsBeyondTheLeaseKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoseTheMasterAndWait(10500), ::testing::KilledBySignal(SIGKILL), "AssertFatalFailed.*SendHeartBeat");
  EXPECT_EXIT(LoseTheMasterAndWait(9500), ::testing::ExitedWithCode(0), "");
}

// Any answer of the master but 0 ends the client at once, the lease still
// fresh: an error, a refusal that has the number of the client's own busy
// queue, and the answer to an id the master has expired.
TEST(ClientLeaseDeathTest, AHeartbeatAnsweredWithAnErrorKillsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* what;
    std::function<void(tools::vantrel_standin::StandinFs&, uint32_t)> refuse;
  };
  const Row rows[] = {
      {"an error", [](auto& fs, uint32_t) { fs.InjectFailure("DealClientHeartbeatRequest", 12601, 1); }},
      {"the master busy", [](auto& fs, uint32_t) { fs.InjectFailure("DealClientHeartbeatRequest", 12530, 1); }},
      {"the id expired", [](auto& fs, uint32_t id) { fs.Expire(id); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EXIT(
        {
          test::ScriptedLayer layer;
          test::StandinMaster master;
          auto client = test::StartClient({master.addr()});
          if (client->state().load() != Client::kStateClientIdApplied) std::_Exit(3);
          row.refuse(master.fs(), static_cast<uint32_t>(OnLoop(*client, [&] { return client->lease().client_id; })));
          std::this_thread::sleep_for(std::chrono::seconds(20));
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "AssertFatalFailed.*SendHeartBeat");
  }
}

// A heartbeat due while the client's queue is full cannot start; it never
// reached the master and the lease still stands: the process lives on and
// heartbeats go out again once the queue has room.
TEST(ClientLeaseDeathTest, AHeartbeatAFullQueueRefusesKillsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tolm::test::ScopedCapture capture;
        test::ScriptedLayer layer;
        test::StandinMaster master;
        auto client = test::StartClient({master.addr()});  // a heartbeat every 20 ms
        if (client->state().load() != Client::kStateClientIdApplied) std::_Exit(3);
        const char* refused = "SendHeartBeat could not start: the client is busy.";
        // Each job queues another as it runs: between any two jobs, and so
        // whenever a heartbeat falls due, the queue is full. Filled only in
        // the lease's pause: a heartbeat's answer would wait behind the jobs.
        std::atomic<bool> refill{true};
        std::function<void()> job = [&] {
          if (refill.load()) (void)client->work_queue()->SubmitJob(job, kJobPrio0);
        };
        bool filled = false;
        for (int i = 0; i < 2000 && !filled; ++i) {
          filled = OnLoop(*client, [&] {
            if (!client->lease_work()->pausing()) return false;
            while (client->work_queue()->SubmitJob(job, kJobPrio0)) {
            }
            return true;
          });
        }
        if (!filled) std::_Exit(7);
        (void)WaitFor([&] { return Count(capture, refused) >= 3; });
        refill.store(false);
        if (Count(capture, refused) == 0) std::_Exit(4);
        const int64_t beats = master.fs().CallCount("DealClientHeartbeatRequest");
        if (!WaitFor([&] { return master.fs().CallCount("DealClientHeartbeatRequest") >= beats + 3; })) std::_Exit(5);
        if (client->dead()) std::_Exit(6);
        client->Stop();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ClientLeaseTest, AnyDifferenceOfTheMapVersionStartsARefresh) {
  test::StandinMaster master;
  client_ = test::StartClient({master.addr()});
  ASSERT_EQ(client_->state().load(), Client::kStateClientIdApplied);
  FsInfo info;
  ASSERT_EQ(client_->GetFsInfo("fs1", &info), 0);
  // Local map versions against the master's: older, newer (9 against 7),
  // equal.
  struct Case {
    int64_t delta;
    bool refresh;
  };
  const Case cases[] = {{-2, true}, {2, true}, {0, false}};
  uint32_t id = 0;
  ASSERT_EQ(client_->MountFS("fs1", id), 0);
  auto fs = layer_.Fs(1);
  ASSERT_TRUE(fs);
  for (const Case& c : cases) {
    fs->map_version = info.map_ver + c.delta;
    // The reply to a heartbeat the master already counted may still be
    // compared with the old version. The client sends its next heartbeat
    // only once that comparison is over, so one more heartbeat settles it.
    const int64_t sent = master.fs().CallCount("DealClientHeartbeatRequest");
    ASSERT_TRUE(WaitFor([&] { return master.fs().CallCount("DealClientHeartbeatRequest") >= sent + 1; }));
    const int before = fs->map_submits.load();
    const int64_t beats = master.fs().CallCount("DealClientHeartbeatRequest");
    ASSERT_TRUE(WaitFor([&] { return master.fs().CallCount("DealClientHeartbeatRequest") >= beats + 3; }));
    EXPECT_EQ(fs->map_submits.load() > before, c.refresh) << c.delta;
  }
}

TEST_F(ClientLeaseTest, HeartbeatsListTheMountedFileSystemsAscending) {
  test::FakeMaster fake;
  ::vantrel::ApplyClientIDResponse grant;
  grant.set_client_id(5);
  grant.set_lease_length(30);
  fake.apply.Reply(grant);
  test::FakeServer server;
  ASSERT_EQ(server.Start({&fake}), 0);
  client_ = test::StartClient({server.addr()});
  ASSERT_EQ(client_->state().load(), Client::kStateClientIdApplied);
  ASSERT_TRUE(WaitFor([&] { return !fake.heartbeat.Requests().empty(); }));
  EXPECT_EQ(fake.heartbeat.Requests().front().fsid_list_size(), 0);
  OnLoop(*client_, [&] {
    for (uint32_t id : {3u, 1u}) {
      client_->AddMountedFS(id, std::make_shared<FileSystem>(id, "fs", store::cc::PoolInfo{}, client_, nullptr));
    }
    return 0;
  });
  const size_t seen = fake.heartbeat.Requests().size();
  ASSERT_TRUE(WaitFor([&] { return fake.heartbeat.Requests().size() > seen + 1; }));
  const auto last = fake.heartbeat.Requests().back();
  EXPECT_EQ(last.client_id(), 5u);
  ASSERT_EQ(last.fsid_list_size(), 2);
  EXPECT_EQ(last.fsid_list(0), 1u);
  EXPECT_EQ(last.fsid_list(1), 3u);
  client_->Stop();
  server.Stop();
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
