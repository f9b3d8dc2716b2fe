#include "kv/quarnode/message/io_message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "kv/communal/chunk/storechunk.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/message/flowcontrol.h"
#include "kv/quarnode/message/io_dispatcher.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/perf_report/collection.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/call_log.h"
#include "kv/quarnode/testing/fake_network.h"
#include "kv/quarnode/testing/fake_services.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/test_workers.h"
#include "kv/quarnode/worker_index.h"
#include "network/messages/message.h"
#include "network/network.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::CallLog;
using test::FakeNetwork;
using test::FakeServices;
using test::PublishConf;

// The software verbs device's directory for the cases on rdma: the test's
// own, not the system's.
std::string SoftRdmaDir() { return ::testing::TempDir() + "io_message_softverbs_" + std::to_string(::getpid()); }

// The options the server hands the data door for a snapshot with `keys`;
// kernel TCP unless they name another transport.
IoMessageOptions Options(std::map<std::string, std::string> keys = {}) {
  keys.emplace("qn_data_network_type", "kernel-tcp");
  keys.emplace("qn_soft_rdma_dir", SoftRdmaDir());
  IoMessageOptions options = MakeIoMessageOptions(*test::MakeConf(keys));
  // What the server hands in (the chunk client's installer is the fake's).
  options.install_transports = &network::transport::InstallDataTransports;
  options.install_chunk_client = &communal::chunk::InstallStoreChunkFactory;
  return options;
}

class IoMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNetwork::Get().Reset();
    FakeServices::Get().Reset();
    CallLog::Get().Clear();
    PublishConf({});
  }
  void TearDown() override {
    FakeNetwork::Get().Reset();
    perf::SetCollectWait(std::chrono::milliseconds(0));
    std::error_code ec;
    std::filesystem::remove_all(SoftRdmaDir(), ec);
  }
};

TEST_F(IoMessageTest, NetOptionsFollowTheConfiguration) {
  struct Case {
    std::map<std::string, std::string> keys;
    unsigned workers;
    std::vector<network::DomainInfo> domains;  // service_type, priority, fc_enable, io_depth
    std::string cpu_list;
    int32_t max_workers;
  };
  const Case cases[] = {
      {{{"enable_high_priority_channel", "false"}, {"qn_cpu_set", ""}}, 4, {{2, 0, 1, 1024}, {1, 0, 0, 4096}}, "[]", 8},
      {{{"enable_high_priority_channel", "true"},
        {"qn_fc_io_depth", "5"},
        {"cc_fc_io_depth", "9"},
        {"enable_flow_control", "false"},
        {"qn_cpu_set", "[2:4]"},
        {"qn_vantrel_client_num", "3"}},
       2,
       {{2, 0, 0, 5}, {1, 0, 0, 9}, {2, 1, 0, 2}, {1, 1, 0, 4}},
       "[2,3,4]",
       5},
      // Depths are the low 32 bits of the keys.
      {{{"enable_high_priority_channel", "true"}, {"qn_fc_io_depth", "4294967306"}, {"qn_cpu_set", "[7,5]"}},
       1,
       {{2, 0, 1, 10}, {1, 0, 0, 4096}, {2, 1, 1, 5}, {1, 1, 0, 2048}},
       "[7,5]",
       5},
      // A CPU text that does not parse gives the transport no CPU.
      {{{"enable_high_priority_channel", "false"}, {"qn_cpu_set", "[a:3]"}},
       3,
       {{2, 0, 1, 1024}, {1, 0, 0, 4096}},
       "[]",
       7},
  };
  for (const Case& c : cases) {
    const IoMessageOptions o = Options(c.keys);
    network::InitNetOption opt = MakeInitNetOptions(o, c.workers);
    ASSERT_EQ(opt.domains.size(), c.domains.size()) << c.cpu_list;
    for (size_t i = 0; i < c.domains.size(); ++i) {
      EXPECT_EQ(opt.domains[i].service_type, c.domains[i].service_type) << i;
      EXPECT_EQ(opt.domains[i].priority, c.domains[i].priority) << i;
      EXPECT_EQ(opt.domains[i].fc_enable, c.domains[i].fc_enable) << i;
      EXPECT_EQ(opt.domains[i].io_depth, c.domains[i].io_depth) << i;
    }
    EXPECT_EQ(o.cpu_list, c.cpu_list);
    EXPECT_EQ(opt.cpu_list, o.cpu_list.c_str());
    EXPECT_EQ(opt.max_io_worker_num, c.max_workers);
    EXPECT_TRUE(opt.init_dpdk);
  }
}

TEST_F(IoMessageTest, NetOptionsCopyTheTransportKeys) {
  const IoMessageOptions o = Options({{"data_network_addr", "10.1.0.5;10.2.0.5"},
                                      {"qn_data_network_type", "kernel-tcp"},
                                      {"rdma_transport_mode", "RC"},
                                      {"enable_head_crc", "false"},
                                      {"enable_data_crc", "true"},
                                      {"data_crc_method", "full"},
                                      {"max_send_sge", "11"},
                                      {"max_rndv_sge", "0"},
                                      {"io_conn_timeout_s", "9"},
                                      {"enable_tcp_cross_comm", "false"},
                                      {"qn_xrc_mem", "123"},
                                      {"qn_rc_mem", "456"},
                                      {"qn_tcp_full_conn", "true"},
                                      {"qn_tcp_mem", "789"}});
  network::InitNetOption opt = MakeInitNetOptions(o, 2);
  EXPECT_EQ(opt.data_network_addr, "10.1.0.5;10.2.0.5");
  EXPECT_EQ(opt.data_network_type, "kernel-tcp");
  EXPECT_EQ(opt.rdma_transport_mode, "RC");
  EXPECT_FALSE(opt.enable_head_crc);
  EXPECT_TRUE(opt.enable_data_crc);
  EXPECT_EQ(opt.data_crc_method, "full");
  EXPECT_EQ(opt.max_send_sge, 11u);
  EXPECT_EQ(opt.max_rndv_sge, 0u);
  EXPECT_EQ(opt.io_conn_timeout_s, 9u);
  EXPECT_FALSE(opt.enable_tcp_cross_comm);
  EXPECT_EQ(opt.xrc_mem, 123);
  EXPECT_EQ(opt.rc_mem, 456);
  EXPECT_TRUE(opt.tcp_full_conn);
  EXPECT_EQ(opt.tcp_mem, 789);
}

TEST_F(IoMessageTest, InitializeOrderAndRpcChunkSwitch) {
  for (const char* use_rpc : {"0", "1", "-2"}) {
    CallLog::Get().Clear();
    FakeServices::Get().Reset();
    FakeNetwork::Get().Install();
    IoMessage io(Options({{"qn_use_rpc_chunk", use_rpc}, {"qn_cpu_set", "[3:4]"}}));
    ASSERT_EQ(io.Initialize(4), 0);
    // The health handler's registration is seen in HealthHandlerLogsTheWorkersNetworkTexts.
    std::vector<std::string> want = {"network.GlobalInit"};
    if (std::string(use_rpc) != "0") want.push_back("chunkstore.SetUseBrpc");
    want.push_back("chunkstore.GlobalInit");
    EXPECT_EQ(CallLog::Get().Calls(), want) << use_rpc;
    EXPECT_EQ(FakeServices::Get().chunk_global_init_args, std::vector<uint32_t>{12});
    EXPECT_EQ(FakeServices::Get().chunk_factory_installs, 1);
    EXPECT_EQ(FakeServices::Get().chunk_config_file, Conf::ConfigFilePath());
    // Flow control has an entry for each of the four workers, no more.
    std::thread([] {
      for (uint32_t w : {3u, 4u}) {
        message::flowcontrol::ThreadInit(w);
        message::flowcontrol::AddThreadIO(8);
        EXPECT_EQ(message::flowcontrol::GetThreadInflightIo(), w < 4 ? 1 : 0) << w;
        message::flowcontrol::SubThreadIO(8);
      }
    }).join();
    // The CPU text was alive while the library started.
    EXPECT_EQ(FakeNetwork::Get().last_cpu_list, "[3,4]");
    EXPECT_EQ(FakeNetwork::Get().record().Inits().back().options.worker_num, 8u);
  }
}

TEST_F(IoMessageTest, InitializeFailuresAreFatalRecords) {
  {
    FakeNetwork::Get().transport()->ScriptInit({-1});
    test::LogCapture capture;
    IoMessage io(Options());
    EXPECT_EQ(io.Initialize(2), -11821);
    std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, 5, "[io_message.cc:")) << log;
    EXPECT_TRUE(test::HasRecord(log, 5, "global init network err=")) << log;
    EXPECT_EQ(test::IndexOf(CallLog::Get().Calls(), "chunkstore.GlobalInit"), -1);
  }
  FakeNetwork::Get().Reset();
  CallLog::Get().Clear();
  FakeServices::Get().chunk_global_init_result = 5;
  test::LogCapture capture;
  IoMessage io(Options());
  EXPECT_EQ(io.Initialize(2), 5);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 5, "init chunk client err=5"));
}

TEST_F(IoMessageTest, HealthHandlerLogsTheWorkersNetworkTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's records go to a file named after the parent: the
  // transport's fatal event ends the child, which runs the case afresh.
  const pid_t parent = GTEST_FLAG_GET(internal_run_death_test).empty() ? ::getpid() : ::getppid();
  const std::string path = ::testing::TempDir() + "io_message_health_" + std::to_string(parent) + ".log";
  if (parent == ::getpid()) std::remove(path.c_str());
  // The workers are handed in as the server hands them: a cell filled once
  // they run.
  auto workers = std::make_shared<scheduler::SchedulerCell>(nullptr);
  IoMessageOptions options = Options();
  options.workers = workers;
  IoMessage io(std::move(options));
  network::test::FakeTransport* fake = FakeNetwork::Get().transport();
  ASSERT_EQ(io.Initialize(2), 0);
  // Two running workers, each answering with its own text.
  scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
  test::TestWorkers io_workers;
  io_workers.Install();
  ASSERT_EQ(scheduler::GetScheduler()->SetWorkerCount(2), 2);
  // The workers read their buckets when they start.
  perf::ThreadCounters::InitBuckets(2);
  // The texts are awaited, however slow the host: the limit is not what this
  // case is about.
  perf::SetCollectWait(std::chrono::hours(1));
  ASSERT_EQ(scheduler::GetScheduler()->Start().Code(), 0);
  workers->store(scheduler::GetScheduler());
  FakeNetwork::Get().SetWorkerStat([] { return fmt::format("w{} stats", scheduler::CurrentWorkerIndex()); });
  EXPECT_TRUE(fake->TriggerHealth(1)) << "other events return";
  EXPECT_EXIT(
      {
        ::zelbo::tolm::test::ScopedCapture capture(path);
        fake->TriggerHealth(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(path);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each worker's statistics, ending in its transport text, in worker order.
  const size_t all = log.find("network threads stat: [");
  ASSERT_NE(all, std::string::npos) << log;
  const size_t w0 = log.find("w0 stats", all);
  ASSERT_NE(w0, std::string::npos) << log;
  EXPECT_NE(log.find("w1 stats", w0), std::string::npos) << log;
  std::remove(path.c_str());
  workers->store(nullptr);
  io_workers.Shutdown();
  perf::ThreadCounters::DestroyBuckets();
  scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
}

// Runs Completion on a thread of its own, whose first snapshot read takes
// the one published now; flow control holds the thread back when `control`
// (one request in flight against a limit of one).
int CompleteOnNewThread(IoMessage& io, bool control) {
  int n = 0;
  std::thread t([&] {
    message::flowcontrol::ThreadInit(0);
    if (control) message::flowcontrol::AddThreadIO(4096);
    n = io.Completion();
    if (control) message::flowcontrol::SubThreadIO(4096);
  });
  t.join();
  return n;
}

TEST_F(IoMessageTest, CompletionBudgets) {
  struct Case {
    bool high_priority;
    const char* completion_num;
    bool control;
    std::vector<std::pair<int, int>> polls;  // (priority, budget) in order
    // Under control a worker shares its limits between its peers and polls
    // on (its transport's gate holds those at their shares back); without
    // sharing it polls nothing.
    const char* network = "rdma";
    const char* share = "true";
  };
  const Case cases[] = {
      {true, "12", false, {{1, 24}, {0, 12}}},
      {true, "0", false, {{1, 64}, {0, 32}}},
      {true, "-3", false, {{1, 64}, {0, 32}}},
      {true, "4294967297", false, {{1, 2}, {0, 1}}},  // low 32 bits
      // The high-priority channel's double stops at the largest budget.
      {true, "2147483647", false, {{1, 2147483647}, {0, 2147483647}}},
      {true, "1073741824", false, {{1, 2147483647}, {0, 1073741824}}},
      {true, "12", true, {{1, 24}, {0, 12}}},
      {false, "12", false, {{0, 12}}},
      {false, "-1", true, {{0, 32}}},
      {true, "12", true, {{1, 0}, {0, 0}}, "rdma", "false"},
      {true, "12", true, {{1, 24}, {0, 12}}, "kernel-tcp"},
      {false, "12", true, {{0, 0}}, "kernel-tcp", "false"},
  };
  for (const Case& c : cases) {
    FakeNetwork::Get().Install();
    const std::map<std::string, std::string> keys = {
        {"enable_high_priority_channel", c.high_priority ? "true" : "false"},
        {"qn_network_completion_num", c.completion_num},
        {"qn_fc_thread_inflight_io", "1"},
        {"qn_data_network_type", c.network},
        {"qn_fc_peer_share", c.share}};
    // The channel is configured once; the budget is read on every turn.
    PublishConf(keys);
    IoMessage io(Options(keys));
    ASSERT_EQ(io.Initialize(2), 0);
    // High priority polls first.
    FakeNetwork::Get().transport()->ScriptPolls(c.high_priority ? std::vector<int>{3, 4} : std::vector<int>{4});
    const int n = CompleteOnNewThread(io, c.control);
    auto polls = FakeNetwork::Get().Polls();
    ASSERT_EQ(polls.size(), c.polls.size()) << c.completion_num;
    int want = 0;
    for (size_t i = 0; i < polls.size(); ++i) {
      EXPECT_EQ(polls[i].service_type, 2);
      EXPECT_EQ(polls[i].channel_priority, c.polls[i].first) << c.completion_num << " poll " << i;
      EXPECT_EQ(polls[i].budget, c.polls[i].second) << c.completion_num << " poll " << i;
      want += c.polls[i].first == 1 ? 3 : 4;
    }
    EXPECT_EQ(n, want);
  }
}

TEST_F(IoMessageTest, ThreadInitRecordsOnlyAttachedWorkers) {
  IoMessage io(Options());
  ASSERT_EQ(io.Initialize(3), 0);
  // Worker 1's thread fails to attach.
  std::atomic<int> failing_sub{-1};
  FakeNetwork::Get().transport()->RefuseWorkers([&](uint16_t sub) { return sub == failing_sub.load(); });
  int subs[3] = {-1, -1, -1};
  int results[3] = {-1, -1, -1};
  int later_subs[3] = {-1, -1, -1};
  int charged[3] = {-1, -1, -1};
  for (unsigned w = 0; w < 3; ++w) {
    std::thread t([&, w] {
      if (w == 1) failing_sub = network::GetTlsSubQueueId();
      results[w] = io.InitThread(w);
      // Only an attached worker has a flow-control entry.
      message::flowcontrol::AddThreadIO(1);
      charged[w] = message::flowcontrol::GetThreadInflightIo();
      message::flowcontrol::SubThreadIO(1);
      subs[w] = network::GetTlsSubQueueId();
      // The chunk routine on the same worker asks again later.
      later_subs[w] = network::GetTlsSubQueueId();
    });
    t.join();
  }
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], -1741);
  EXPECT_EQ(results[2], 0);
  WorkerSubQueueMap want = {{0, subs[0]}, {2, subs[2]}};
  EXPECT_EQ(io.ListWorkerSubQueue(), want);
  EXPECT_EQ(ListWorkerSubQueue(), want);
  EXPECT_EQ(charged[0], 1);
  EXPECT_EQ(charged[1], 0);
  EXPECT_EQ(charged[2], 1);
  for (int w = 0; w < 3; ++w) EXPECT_EQ(later_subs[w], subs[w]);
  // Each thread asked for its own id with both service types.
  // Each attached thread asked for its own id with both service types; the
  // refused one asked too.
  EXPECT_EQ(FakeNetwork::Get().transport()->calls(network::test::FakeOp::kQxWorkerInit), 3);
  EXPECT_EQ(FakeNetwork::Get().record().WorkerInits(),
            (std::vector<uint16_t>{static_cast<uint16_t>(subs[0]), static_cast<uint16_t>(subs[2])}));
  EXPECT_EQ(FakeNetwork::Get().record().WorkerMasks(), (std::vector<uint16_t>{3, 3}));

  // A new front end starts from an empty map.
  IoMessage next(Options());
  ASSERT_EQ(next.Initialize(3), 0);
  EXPECT_TRUE(ListWorkerSubQueue().empty());
}

TEST_F(IoMessageTest, StartRegistersTheDispatcherOnlyOnSuccess) {
  {
    IoMessage io(Options());
    ASSERT_EQ(io.Initialize(6), 0);
    test::LogCapture capture;
    ASSERT_EQ(io.Start(), 0);
    FakeNetwork& f = FakeNetwork::Get();
    EXPECT_EQ(f.ServerStarts(), std::vector<std::string>{"127.0.0.1:9051"});
    EXPECT_EQ(f.ServerStartWorkers(), std::vector<int>{6});
    // A send callback was given: the server's reply completion became the
    // transport's default.
    EXPECT_EQ(f.transport()->SendCallback(0), &network::ProtocolServer::ReplyMsgCallBack);
    EXPECT_NE(dynamic_cast<IoDispatcher*>(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(1)), nullptr);
    EXPECT_TRUE(test::HasRecord(capture.Take(), 2, "start io server: ip_port= 127.0.0.1:9051 err=0"));
  }
  // It was registered: its front end took it out when it went.
  FakeNetwork::Get().Reset();
  EXPECT_EQ(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(1), nullptr);
  FakeNetwork::Get().transport()->ScriptServerStart(-1);  // the server answers -11812
  IoMessage io(Options());
  ASSERT_EQ(io.Initialize(6), 0);
  test::LogCapture capture;
  EXPECT_EQ(io.Start(), -11812);
  EXPECT_EQ(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(1), nullptr);
  std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 5, "start io server: 127.0.0.1:9051 err=-11812")) << log;
  EXPECT_EQ(log.find("ip_port="), std::string::npos) << log;
}

// Two servers one after the other in one process: the first one's
// dispatcher stays registered through its stop (workers may still poll)
// and goes with its front end, so the second one's requests reach the
// second one's dispatcher, not a stale one ahead of it.
TEST_F(IoMessageTest, ASecondServerInTheProcessAnswersWithItsOwnDispatcher) {
  network::DispatcherQueue* registry = network::DispatcherQueue::GetDispatcherQueue();
  const int types[] = {network::RegionWriteRequest::kType, network::RegionReadRequest::kType};
  {
    IoMessage first(Options());
    ASSERT_EQ(first.Initialize(2), 0);
    ASSERT_EQ(first.Start(), 0);
    ASSERT_NE(first.dispatcher(), nullptr);
    first.Stop();
    for (int type : types) EXPECT_EQ(registry->GetDispatcher(type), first.dispatcher()) << type;
  }
  for (int type : types) EXPECT_EQ(registry->GetDispatcher(type), nullptr) << type;
  FakeNetwork::Get().Install();  // the first one's library stop took the transport
  IoMessage second(Options());
  ASSERT_EQ(second.Initialize(2), 0);
  ASSERT_EQ(second.Start(), 0);
  const network::Dispatcher* own = second.dispatcher();
  ASSERT_NE(own, nullptr);
  for (int type : types) EXPECT_EQ(registry->GetDispatcher(type), own) << type;
  // A second start keeps the one dispatcher.
  second.Stop();
  ASSERT_EQ(second.Start(), 0);
  EXPECT_EQ(second.dispatcher(), own);
  for (int type : types) EXPECT_EQ(registry->GetDispatcher(type), own) << type;
}

TEST_F(IoMessageTest, StartRefusesAnAddressOutsideTheClusterNetwork) {
  for (const char* addr : {"", "0.0.0.0:9051"}) {
    FakeNetwork::Get().Install();
    IoMessageOptions o = Options();
    o.data_addr = addr;
    IoMessage io(o);
    ASSERT_EQ(io.Initialize(2), 0);
    EXPECT_EQ(io.Start(), -11811) << addr;
    EXPECT_TRUE(FakeNetwork::Get().ServerStarts().empty()) << addr;
  }
}

TEST_F(IoMessageTest, DestructionDeletesTheServerThenClearsTheLibrary) {
  {
    IoMessage io(Options());
    ASSERT_EQ(io.Initialize(2), 0);
    ASSERT_EQ(io.Start(), 0);
    io.Stop();
    io.Stop();
    CallLog::Get().Clear();
  }
  // The server goes without touching the transport; only the first stop
  // reached it.
  EXPECT_EQ(CallLog::Get().Calls(), (std::vector<std::string>{"network.GlobalClear"}));
  EXPECT_EQ(FakeNetwork::Get().ServerStops(), 1);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
