/*
 * Checks the chunk client's process-wide set-up and finish, a client's own Init, and the
 * forwarding of chunk operations, on a fake network and fake pools. A set-up case writes a conf
 * file, names it with ChunkClientSetConfigFile, may choose RPC, and calls GlobalInit; the results
 * are read back from the ChunkClientOptions singleton and from what FakeNetwork recorded. The
 * options, the RPC layer's options, the fake network and the dispatcher registry are shared by the
 * whole process, so bodies that return run inside Fresh, which resets that state around them.
 * Cases where the set-up must stop end in an assertion instead and do not go through Fresh.
 */
#include "store/client/chunkclient/libchunkclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/rpc/brpc_options.h"
#include "common/testing/death.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/chunkclient/testing/forwarding_check.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"

namespace zelbo::tolm::store::cc {
namespace {

using test::FakeNetwork;
using test::LinesWith;
using zelbo::tolm::test::ScopedCapture;

// 0 and true must not pick each other's constructor, nor convert quietly.
static_assert(!std::is_convertible_v<bool, ChunkClient>);
// is_convertible looks at implicit conversion only, so both asserts hold just while the two
// constructors stay explicit. Direct construction still compiles, and the tests below spell the
// type out, ChunkClient(true) or ChunkClient(int32_t{5}), to pick one.
static_assert(!std::is_convertible_v<int32_t, ChunkClient>);

// Compares exactly these four fields; a field added to DomainInfo goes unchecked until it is added
// here too.
bool SameDomain(const network::DomainInfo& a, const network::DomainInfo& b) {
  return a.service_type == b.service_type && a.priority == b.priority && a.fc_enable == b.fc_enable &&
         a.io_depth == b.io_depth;
}

// The set-up is the process's: each body runs with it as a process starts
// with it, over a fresh fake network, and leaves it so (the RPC layer's
// timeouts the set-up copies included).
class ChunkClientSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this style Google Test runs the binary anew for a death test instead of going on in a
    // forked copy, which matters once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir_ = zelbo::tolm::test::MakeTempDir("chunkclient-setup");
  }
  void TearDown() override { zelbo::tolm::test::RemoveTempDir(dir_); }

  // A second call with the same name overwrites the file, so the rows of a table can share one
  // path.
  std::string WriteConf(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // set-up can open the path.
    std::ofstream(path) << text;
    return path;
  }

  // Runs the body between two resets. An ASSERT or a return in the body leaves only the lambda, so
  // the second reset and the restore still run and the caller's loop goes on to its next row. A
  // body that aborts the process never gets that far.
  static void Fresh(const std::function<void()>& body) {
    // A copy, not a reference: the set-up writes its timeouts into this singleton, and the copy is
    // what puts the old ones back.
    const common::BrpcOptions rpc = *common::BrpcOptions::GetInstance();
    ChunkClientResetForTest();
    FakeNetwork::Get().Reset();
    body();
    // Some bodies end with a GlobalFinit, after which asking for the options asserts. The reset
    // keeps that from reaching a later test of this process that reads the options without a
    // set-up.
    ChunkClientResetForTest();
    FakeNetwork::Get().Reset();
    *common::BrpcOptions::GetInstance() = rpc;
  }

  std::string dir_;
};

TEST_F(ChunkClientSetupTest, OptionsFromTheFile) {
  const struct {
    const char* name;
    std::string conf;
    bool use_brpc;
    std::vector<std::string> masters;
    std::vector<std::string> fs_masters;
    int64_t cm_rpc_timeout_ms;
    int64_t cs_rpc_timeout_ms;
    uint32_t updatecdmap_intervel_ms;
    std::vector<network::DomainInfo> domains;  // empty: the network library not started
  } cases[] = {
      {"lists with empty pieces, registry defaults",
       "[global]\ncm_addr_list=,127.0.0.1:9210,,127.0.0.2:9211,\nfm_addr_list=\n",
       false,
       {"127.0.0.1:9210", "127.0.0.2:9211"},
       {},
       10000,
       5000,
       3000,
       {{1, 1, 0, 2048}, {1, 0, 0, 4096}}},
      {"no high-priority channel; chunkclient wins over global",
       "[global]\ncm_addr_list=\ncm_rpc_timeout_ms=111\ncc_updatecdmap_intervel_ms=500\n"
       "[chunkclient]\nenable_high_priority_channel=false\ncm_rpc_timeout_ms=222\ncs_rpc_timeout_ms=700\n",
       false,
       {},
       {"127.0.0.1:9399"},
       222,
       700,
       500,
       {{1, 0, 0, 4096}}},
      {"over the RPC layer",
       "[chunkclient]\ncc_fc_io_depth=0\n",
       true,
       {"127.0.0.1:9210"},
       {"127.0.0.1:9399"},
       10000,
       5000,
       3000,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConf("a.conf", c.conf);
    Fresh([&] {
      ChunkClientSetConfigFile(path);
      // The choice of RPC has to come before GlobalInit, which acts on it. It also decides which
      // keys matter: the third row's cc_fc_io_depth=0 is accepted here because no network domain
      // is built from it, while on the data path a depth of 0 stops the set-up.
      if (c.use_brpc) ChunkClientSetUseBrpc();
      EXPECT_EQ(ChunkClient::GlobalInit(12), 0);
      const ChunkClientOptions* o = ChunkClientOptions::GetInstance();
      EXPECT_EQ(o->use_brpc, c.use_brpc);
      EXPECT_EQ(o->cm_addr_list, c.masters);
      EXPECT_EQ(o->fm_addr_list, c.fs_masters);
      EXPECT_EQ(o->cm_rpc_timeout_ms, c.cm_rpc_timeout_ms);
      EXPECT_EQ(o->cs_rpc_timeout_ms, c.cs_rpc_timeout_ms);
      // No row's conf sets a value for this or for the transport options below, so the same
      // defaults are expected of all rows.
      EXPECT_EQ(o->seal_txn_timeout_ms, 3000u);
      EXPECT_EQ(o->updatecdmap_intervel_ms, c.updatecdmap_intervel_ms);
      EXPECT_TRUE(o->vantrelclient_use_rdma);
      EXPECT_EQ(o->conn_type, "SHARED");
      EXPECT_EQ(o->channel_transport_type, "rdma");
      EXPECT_EQ(o->rdma_transport_mode, "XRC");
      // Two domains mean a normal and a high-priority channel. The RPC row has none, so the option
      // is expected to be false there although its conf does not turn the channel off.
      EXPECT_EQ(o->high_priority_channel, c.domains.size() == 2);
      FakeNetwork& net = FakeNetwork::Get();
      // The table's empty domain list stands for a network library left alone: no start and no
      // dispatcher registered.
      EXPECT_EQ(net.global_init_calls, c.domains.empty() ? 0 : 1);
      EXPECT_EQ(net.added.size(), c.domains.empty() ? 0u : 1u);
      if (!net.added.empty()) {
        EXPECT_NE(dynamic_cast<CCIODispatcher*>(net.added[0]), nullptr);
      }
      if (!c.domains.empty()) {
        const network::InitNetOption& n = net.last_option;
        // Must be an ASSERT: the loop below indexes both lists by the same i.
        ASSERT_EQ(n.domains.size(), c.domains.size());
        for (size_t i = 0; i < c.domains.size(); ++i) EXPECT_TRUE(SameDomain(n.domains[i], c.domains[i])) << i;
        // The 12 is the argument of GlobalInit above, not a key of the file.
        EXPECT_EQ(n.max_io_worker_num, 12);
        EXPECT_EQ(n.data_network_addr, "127.0.0.1");
        EXPECT_EQ(n.data_network_type, "rdma");
        EXPECT_EQ(n.rc_mem, 8589934592);
        EXPECT_EQ(n.tcp_mem, 4294967296);
        EXPECT_FALSE(n.tcp_full_conn);
        EXPECT_FALSE(n.init_dpdk);
      }
      // A second set-up, whatever it is given, changes nothing.
      std::ofstream(path) << "[global]\ncm_addr_list=10.9.9.9:1\n[chunkclient]\ncs_rpc_timeout_ms=1\n";
      EXPECT_EQ(ChunkClient::GlobalInit(3), 0);
      EXPECT_EQ(o->cm_addr_list, c.masters);
      EXPECT_EQ(o->cs_rpc_timeout_ms, c.cs_rpc_timeout_ms);
      EXPECT_EQ(net.global_init_calls, c.domains.empty() ? 0 : 1);
      EXPECT_EQ(net.added.size(), c.domains.empty() ? 0u : 1u);
    });
  }
}

// In the server the library is running before the client's set-up: the
// client starts nothing and its channels take the library's transport and
// domains, whatever the client's own keys say; a channel type the library
// does not run (it would never connect) stops the set-up when the library
// runs several and none is named.
TEST_F(ChunkClientSetupTest, ChannelsFollowTheLibraryTheHostStarted) {
  const std::vector<network::DomainInfo> both = {{1, 0, 0, 4096}, {1, 1, 0, 2048}, {2, 0, 0, 1024}};
  // Service 1 has only its priority 0 domain here. The priority 1 domain belongs to service 2, so
  // it must not switch on the client's high-priority channel; counting domains without looking at
  // the service would get this wrong.
  const std::vector<network::DomainInfo> normal_only = {{1, 0, 0, 4096}, {2, 0, 0, 1024}, {2, 1, 0, 512}};
  // When the host runs a single type it is taken even if the client's key says otherwise, as in
  // the first row, where the default is rdma and the result kernel-tcp. With several types the key
  // must name one of them: KERNEL-TCP matches kernel-tcp whatever the case and the host's spelling
  // is kept, while kovu-dpdk matches neither and stops the set-up.
  const struct {
    const char* name;
    std::string conf;
    std::string host_types;
    std::vector<network::DomainInfo> host_domains;
    const char* channel;  // nullptr: the set-up stops
    bool high_priority;
  } cases[] = {
      {"kernel TCP host, client keys at their defaults (rdma, high priority)", "", "kernel-tcp", both, "kernel-tcp",
       true},
      {"the host's one normal domain of the client's service", "", "kernel-tcp", normal_only, "kernel-tcp", false},
      {"a named type the host runs", "cc_channel_transport_type=KERNEL-TCP\n", "rdma,kernel-tcp", both, "kernel-tcp",
       true},
      {"several types, none named", "cc_channel_transport_type=kovu-dpdk\n", "rdma,kernel-tcp", both, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConf("host.conf", "[chunkclient]\n" + c.conf);
    // This row never returns from GlobalInit, so it cannot use Fresh, whose clean-up follows the
    // body.
    if (c.channel == nullptr) {
      TOLM_EXPECT_ASSERTION_FAILS(
          {
            FakeNetwork& net = FakeNetwork::Get();
            net.running = true;
            net.running_option.data_network_type = c.host_types;
            net.running_option.domains = c.host_domains;
            ChunkClientSetConfigFile(path);
            ChunkClient::GlobalInit(2);
          },
          "cc_channel_transport_type must be one of the data path's transports");
      continue;
    }
    Fresh([&] {
      FakeNetwork& net = FakeNetwork::Get();
      // Marks the library as already started. It is set inside the body because Fresh resets the
      // fake network just before calling it.
      net.running = true;
      net.running_option.data_network_type = c.host_types;
      net.running_option.domains = c.host_domains;
      ChunkClientSetConfigFile(path);
      EXPECT_EQ(ChunkClient::GlobalInit(12), 0);
      const ChunkClientOptions* o = ChunkClientOptions::GetInstance();
      EXPECT_EQ(o->channel_transport_type, c.channel);
      EXPECT_EQ(o->high_priority_channel, c.high_priority);
      EXPECT_EQ(net.global_init_calls, 0) << "the client started the library again";
      // Even when the host started the library, the client still registers its own dispatcher, or
      // replies would find no taker.
      ASSERT_EQ(net.added.size(), 1u);
      EXPECT_NE(dynamic_cast<CCIODispatcher*>(net.added[0]), nullptr);
    });
  }
}

TEST_F(ChunkClientSetupTest, TheRpcLayerTakesTheChunkClientTimeouts) {
  const std::string path = WriteConf("rpc.conf", "[chunkclient]\nconnect_timeout_ms=1234\ntimeout_ms=4321\n");
  Fresh([&] {
    ChunkClientSetConfigFile(path);
    ChunkClientSetUseBrpc();
    // The timeouts are copied during the set-up, so they can be checked only after this call.
    // Fresh puts the former ones back.
    ChunkClient::GlobalInit(1);
    EXPECT_EQ(common::BrpcOptions::GetInstance()->connect_timeout_ms(), 1234);
    EXPECT_EQ(common::BrpcOptions::GetInstance()->timeout_ms(), 4321);
  });
}

// A server in the same process registered its own dispatcher (of chunk
// I/O requests) first: the finish takes out only the chunk client's.
TEST_F(ChunkClientSetupTest, FinitUnregistersTheDataPathDispatcherOnly) {
  // Accepts requests only, while the chunk client's dispatcher takes replies. Looking up the
  // registry by message type therefore tells which of the two is still registered.
  struct ServerDispatcher : network::Dispatcher {
    bool MsgCanDispatch(int msg_type) override { return msg_type == network::ChunkIORequest::kType; }
  };
  const std::string path = WriteConf("a.conf", "");
  for (bool use_brpc : {false, true}) {
    SCOPED_TRACE(use_brpc);
    Fresh([&] {
      network::DispatcherQueue* registry = network::DispatcherQueue::GetDispatcherQueue();
      auto* server = new ServerDispatcher;
      registry->AddDispatch(server);
      ChunkClientSetConfigFile(path);
      if (use_brpc) ChunkClientSetUseBrpc();
      ChunkClient::GlobalInit(2);
      EXPECT_EQ(registry->GetDispatcher(network::ChunkIOReply::kType) != nullptr, !use_brpc);
      ChunkClient::GlobalFinit();
      // Clearing the whole registry would take the server's dispatcher out as well, so the finish
      // must remove its own entry alone.
      EXPECT_EQ(FakeNetwork::Get().clears, 0);
      // Over RPC the set-up registered no dispatcher, so the finish has none to delete.
      EXPECT_EQ(FakeNetwork::Get().dispatchers_deleted, use_brpc ? 0 : 1);
      EXPECT_EQ(registry->GetDispatcher(network::ChunkIORequest::kType), server);
      EXPECT_EQ(registry->GetDispatcher(network::ChunkIOReply::kType), nullptr);
      // Set up and finished again: the chunk client's new one goes, the
      // server's stays.
      if (use_brpc) ChunkClientSetUseBrpc();
      ChunkClient::GlobalInit(2);
      ChunkClient::GlobalFinit();
      // The counter runs on over both rounds: one deletion for each finish on the data path makes
      // 2.
      EXPECT_EQ(FakeNetwork::Get().dispatchers_deleted, use_brpc ? 0 : 2);
      EXPECT_EQ(registry->GetDispatcher(network::ChunkIORequest::kType), server);
    });
  }
}

// After a finish the library sets up afresh: the file (named again) is
// read again, the options start from their defaults, and the data path
// registers its dispatcher once more. A second set-up without a finish
// still changes nothing.
TEST_F(ChunkClientSetupTest, ASetUpAfterFinitReadsTheFileAgain) {
  const std::string first = WriteConf("first.conf", "[global]\ncm_addr_list=127.0.0.1:9210\n");
  const std::string second =
      WriteConf("second.conf", "[global]\ncm_addr_list=127.0.0.2:9211\n[chunkclient]\ncs_rpc_timeout_ms=77\n");
  for (bool use_brpc : {false, true}) {
    SCOPED_TRACE(use_brpc);
    Fresh([&] {
      ChunkClientSetConfigFile(first);
      if (use_brpc) ChunkClientSetUseBrpc();
      ChunkClient::GlobalInit(2);
      EXPECT_EQ(ChunkClientOptions::GetInstance()->cm_addr_list, std::vector<std::string>{"127.0.0.1:9210"});
      // second.conf does not name this key, so the value after the next set-up must be the default
      // 10000; a record carried over the finish would show 5.
      ChunkClientOptions::GetInstance()->cm_rpc_timeout_ms = 5;  // a default the next record must not keep
      ChunkClient::GlobalFinit();

      ChunkClientSetConfigFile(second);
      if (use_brpc) ChunkClientSetUseBrpc();
      ChunkClient::GlobalInit(2);
      const ChunkClientOptions* o = ChunkClientOptions::GetInstance();
      EXPECT_EQ(o->cm_addr_list, std::vector<std::string>{"127.0.0.2:9211"});
      EXPECT_EQ(o->cs_rpc_timeout_ms, 77);
      EXPECT_EQ(o->cm_rpc_timeout_ms, 10000);
      EXPECT_EQ(o->use_brpc, use_brpc);
      // Counts registrations since Fresh began, one for each of the two set-ups on the data path.
      EXPECT_EQ(FakeNetwork::Get().added.size(), use_brpc ? 0u : 2u);

      // No finish came before this set-up, so naming the first file again has no effect and the
      // second file's master stays.
      ChunkClientSetConfigFile(first);
      ChunkClient::GlobalInit(2);
      EXPECT_EQ(ChunkClientOptions::GetInstance()->cm_addr_list, std::vector<std::string>{"127.0.0.2:9211"});
    });
  }
}

// After a finish the options accessor asserts instead of handing out a new default record, so code
// that still reads options at that point stops at once.
TEST_F(ChunkClientSetupTest, NoOptionsAfterFinit) {
  const std::string path = WriteConf("a.conf", "");
  TOLM_EXPECT_ASSERTION_FAILS(
      {
        ChunkClientSetConfigFile(path);
        ChunkClient::GlobalInit(2);
        ChunkClient::GlobalFinit();
        ChunkClientOptions::GetInstance();
      },
      "p != nullptr");
}

// Values just outside the ranges, such as 0, or 715827883 where 715827882 is the largest allowed.
// The least cc_fc_io_depth depends on another key: 1 is refused while the high-priority channel is
// on, but is the lower bound once it is off. The rows with use_brpc show that the timeout and
// interval checks apply over RPC too.
TEST_F(ChunkClientSetupTest, UnworkableSettingsStopTheSetUp) {
  const struct {
    std::string conf;
    bool use_brpc;
    const char* check;
  } cases[] = {
      {"cm_rpc_timeout_ms=0", false, "cm_rpc_timeout_ms must be 1 to 715827882"},
      {"cm_rpc_timeout_ms=715827883", false, "cm_rpc_timeout_ms must be 1 to 715827882"},
      {"cs_rpc_timeout_ms=-5", true, "cs_rpc_timeout_ms must be 1 to 2147483647"},
      {"cc_updatecdmap_intervel_ms=0", false, "cc_updatecdmap_intervel_ms must be 1 to 4294967295"},
      {"cc_check_chunk_cnt_intervel_s=0", true, "cc_check_chunk_cnt_intervel_s must be 1 to 4294967295"},
      {"cc_fc_io_depth=1", false, "cc_fc_io_depth must be 2 to 4294967295 with enable_high_priority_channel"},
      {"enable_high_priority_channel=false\ncc_fc_io_depth=0", false, "cc_fc_io_depth must be 1 to 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    const std::string path = WriteConf("bad.conf", "[chunkclient]\n" + c.conf + "\n");
    // The statement runs in a child process, so the parent's options stay untouched and Fresh is
    // not needed. EXPECT_EXIT matches only the child's stderr; dup2 sends stdout there too, so the
    // message is found whichever stream carries it. Requiring SIGABRT tells the deliberate abort
    // from a crash or a plain exit.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          ChunkClientSetConfigFile(path);
          if (c.use_brpc) ChunkClientSetUseBrpc();
          ChunkClient::GlobalInit(2);
        },
        ::testing::KilledBySignal(SIGABRT), std::string("tolm abort `") + c.check + "' failed at");
  }
}

// The fake returns this error from the library's start; the set-up must abort on it rather than go
// on without a network.
TEST_F(ChunkClientSetupTest, AFailedNetworkStartStopsTheSetUp) {
  const std::string path = WriteConf("a.conf", "");
  TOLM_EXPECT_ASSERTION_FAILS(
      {
        FakeNetwork::Get().global_init_result = -error::kErrorNetworkBadParameter;
        ChunkClientSetConfigFile(path);
        ChunkClient::GlobalInit(2);
      },
      "network::GlobalInit Failed, abort");
}

TEST_F(ChunkClientSetupTest, ClientInitJoinsTheNetworkUnlessAllGoesOverRpc) {
  auto store = test::StartStandin();
  const std::string path = WriteConf("a.conf", "[global]\ncm_addr_list=" + store->master_address().as_str() +
                                                   "\n[chunkclient]\nenable_high_priority_channel=false\n");
  // process_rpc is chosen before GlobalInit for the whole process, core_rpc is what the one client
  // ends up with. A client alone over RPC still joins its thread to the network but never polls
  // it; with the whole process over RPC it does neither. In the last row the attempt to join is
  // counted, yet Init returns the client's own connect error, not the network's.
  const struct {
    const char* name;
    bool process_rpc;
    // A factory rather than a client, so that each one is constructed after its row's set-up and
    // not while the table is built.
    std::function<std::unique_ptr<ChunkClient>()> make;
    int thread_init_result;
    int ret;
    bool core_rpc;
    int32_t sub_queue;
    size_t thread_inits;
    size_t polls;
  } cases[] = {
      {"data path", false, [] { return std::make_unique<ChunkClient>(int32_t{5}); }, 0, 0, false, 5, 1, 1},
      {"this client over RPC", false, [] { return std::make_unique<ChunkClient>(true); }, 0, 0, true, 0, 1, 0},
      {"all over RPC", true, [] { return std::make_unique<ChunkClient>(); }, 0, 0, true, 0, 0, 0},
      {"the thread cannot join", false, [] { return std::make_unique<ChunkClient>(int32_t{5}); },
       -error::kErrorNetworkBadParameter, -error::kErrorChunkClientConnectFail, false, 5, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh([&] {
      ChunkClientSetConfigFile(path);
      if (c.process_rpc) ChunkClientSetUseBrpc();
      ChunkClient::GlobalInit(4);
      // Set after Fresh has reset the fake, and before Init, which makes the thread join.
      FakeNetwork::Get().thread_init_result = c.thread_init_result;
      ScopedCapture capture;
      std::unique_ptr<ChunkClient> client = c.make();
      EXPECT_EQ(client->Init(), c.ret);
      ChunkClientImpl* core = client->impl();
      EXPECT_EQ(core->use_brpc(), c.core_rpc);
      EXPECT_EQ(core->local_sub_queue(), c.sub_queue);
      FakeNetwork& net = FakeNetwork::Get();
      EXPECT_EQ(net.thread_inits.size(), c.thread_inits);
      if (!net.thread_inits.empty()) {
        // The thread joins with its own thread-local queue id, which is separate from the sub
        // queue 5 given to the client.
        EXPECT_EQ(net.thread_inits[0].sub_queue, network::GetTlsSubQueueId());
        EXPECT_EQ(net.thread_inits[0].service_types, std::vector<uint8_t>{1});
      }
      if (c.ret != 0) {
        EXPECT_EQ(LinesWith(capture, " NetWork ThreadLocalInit failed r=").size(), 1u);
        // Leaves the lambda only; Fresh still cleans up and the loop ends normally.
        return;
      }
      EXPECT_EQ(LinesWith(capture, " NetWork ThreadLocalInit success").size(), c.thread_inits);
      EXPECT_EQ(core->cm_addr_list(), std::vector<std::string>{store->master_address().as_str()});
      client->ProcessCompletion(4);
      EXPECT_EQ(net.Polls().size(), c.polls);
      if (c.polls != 0) {
        // The poll carries the client's sub queue first and the limit passed to ProcessCompletion
        // last: 5 and 4 in the data path row. With the high-priority channel off in the conf, one
        // call makes one poll.
        EXPECT_EQ(net.Polls()[0], (test::NetPoll{c.sub_queue, 1, 0, 4}));
      }
      EXPECT_EQ(client->GetSendAppendReqLat(), 0u);
    });
  }
}

// The chunk operations reach the core unchanged: on a pool with a map the
// core hands each to the pool, whose result comes back as it is; what the
// core answers itself comes back as it is too.
TEST(ChunkClientFacadeTest, ChunkOperationsForwardToTheCoreUnchanged) {
  auto store = test::StartStandin();
  ChunkClientOptions* opts = ChunkClientOptions::GetInstance();
  // No fixture here, so the process-wide options are copied and put back by hand at the end.
  const ChunkClientOptions saved = *opts;
  opts->cm_addr_list = {store->master_address().as_str()};
  // The constructor argument alone is not enough: as the second row of the Init table shows, a
  // client alone over RPC still joins the network, which this test never sets up.
  opts->use_brpc = true;
  test::FakePools& pools = test::FakePools::Get();
  pools.Reset();
  {
    // The inner scope destroys the client before the saved options are put back.
    ChunkClient client(true);
    ASSERT_EQ(client.Init(), 0);
    test::GiveOpenMap(client.impl(), 5);
    test::ExpectChunkOperationsForwarded(client, 5);

    // Nothing reaches a pool for these: the stripe width of the pool's
    // group, the asynchronous attribute change the core refuses, and
    // chunks of a pool without a map.
    const uint64_t chunk = zelbo::tolm::store::testing::ChunkId(5, 9);
    EXPECT_EQ(client.GetStripeSizeByChunkId(chunk), 3);
    // The width comes from one call to the pool. A count of 1 also relies on the forwarding check
    // above leaving no recorded calls behind.
    ASSERT_EQ(pools.Calls().size(), 1u);
    EXPECT_EQ(pools.Calls()[0].op, "GetStripeWidth");
    // Drops that call, so the last check covers only the refusals that follow.
    pools.Reset();
    AioSetChunkAttrContext attrs;
    attrs.chunk_id = chunk;
    EXPECT_EQ(client.AioSetChunkAttr(&attrs), -error::kErrorChunkClientWrongParameters);
    // Only pool 5 was given a map, so a chunk of pool 6 is refused before any pool is called.
    const uint64_t unmapped = zelbo::tolm::store::testing::ChunkId(6, 9);
    AioReadChunkContext read;
    read.chunk_id = unmapped;
    AioSealChunkContext seal;
    seal.chunk_id = unmapped;
    std::vector<uint64_t> ids;
    EXPECT_EQ(client.AioReadChunk(&read), -error::kErrorChunkClientPoolNotOpened);
    EXPECT_EQ(client.AioSealChunk(&seal), -error::kErrorChunkClientPoolNotOpened);
    EXPECT_EQ(client.SealChunk(unmapped, 1), -error::kErrorChunkClientPoolNotOpened);
    EXPECT_EQ(client.GetStripeSizeByChunkId(unmapped), -error::kErrorChunkClientPoolNotOpened);
    // Pool id 256 is rejected as a wrong parameter, not as a pool that is not open: the id's range
    // is checked ahead of the map.
    EXPECT_EQ(client.AllocChunk(256, 1, &ids), -error::kErrorChunkClientWrongParameters);
    EXPECT_TRUE(pools.Calls().empty());
  }
  *opts = saved;
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
