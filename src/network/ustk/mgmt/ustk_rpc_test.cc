// The management methods over the service of a running stack (ring port,
// scripted peer): the test thread is the stack core and polls the service
// itself, so that the control thread's work on the core gets done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/ustk/base/log.h"
#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/jsonrpc/rpc.h"
#include "network/ustk/jsonrpc/testing/rpc_testing.h"
#include "network/ustk/mgmt/ctl_thread.h"
#include "network/ustk/tcp/tcp_in.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/timer.h"
#include "network/ustk/testing/api_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::PeerConn;

// Hands its request to the control thread in a task of a type it does not know.
void test_unknown_task(ustk_jsonrpc_request* request, const ustk_json_val*) {
  ctl_task* task = alloc_and_init_ctl_task(9, request);
  if (send_ctl_cmd(task) != 0) {
    free_ctl_task(task);
    ustk_jsonrpc_send_error_response(request, -32603, "operation failed");
  }
}
USTK_RPC_REGISTER("test_unknown_task", test_unknown_task, USTK_RPC_STARTUP | USTK_RPC_RUNTIME);

class ManagementTest : public test::ApiPeerTest {
 protected:
  ManagementTest() {
    for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = ustk_log_get_next_flag(f)) {
      flags_.emplace_back(f, f->enabled);
    }
  }
  // The methods' settings are the process's: the next case finds them as
  // this one did.
  void TearDown() override {
    tcp_init_cwnd = init_cwnd_;
    tcp_max_syn_retry = syn_retries_;
    for (const auto& [flag, enabled] : flags_) flag->enabled = enabled;
    ustk_log_set_level(level_);
    ustk_log_set_print_level(print_level_);
    test::ApiPeerTest::TearDown();
  }
  std::string ExtraConf() override {
    log_dir_ = dir_ + "/logs";
    mkdir(log_dir_.c_str(), 0700);
    return "log_dir = \"" + log_dir_ + "\"; pcap_pool_size = 256; pcap_data_room = 2048;";
  }
  // One request and its reply line, the core and the service turning
  // meanwhile; "" when nothing came within 10 s.
  std::string Call(const std::string& method, const std::string& params = "") {
    test::RawConn conn(RpcPath());
    EXPECT_TRUE(conn.ok());
    std::string req = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\"";
    if (!params.empty()) req += ",\"params\":" + params;
    req += "}";
    EXPECT_TRUE(conn.Write(req));
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      Run();
      ustk_rpc_server_poll();
      out += conn.ReadAvailable();
    }
    return out;
  }
  static std::string Result(const std::string& reply) {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":";
    if (reply.compare(0, head.size(), head) != 0) return "not a result: " + reply;
    return reply.substr(head.size(), reply.size() - head.size() - 2);
  }
  static std::string Error(int code, const std::string& message) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
           "\"}}\n";
  }

  std::string log_dir_;
  const uint8_t init_cwnd_ = tcp_init_cwnd;
  const uint8_t syn_retries_ = tcp_max_syn_retry;
  const int level_ = ustk_log_get_level();
  const int print_level_ = ustk_log_get_print_level();
  std::vector<std::pair<ustk_log_flag*, bool>> flags_;
};

TEST_F(ManagementTest, TheControlThreadAnswersEchoAndCpuUsage) {
  EXPECT_EQ(Result(Call("rpc_echo")), "{\"head\":\"hello ustk\"}");
  // Cores 2 and 5 of the mask, whether they run or not.
  const cpu_set_t saved = CONFIG.cpu_mask;
  CPU_ZERO(&CONFIG.cpu_mask);
  CPU_SET(2, &CONFIG.cpu_mask);
  CPU_SET(5, &CONFIG.cpu_mask);
  EXPECT_TRUE(
      std::regex_match(Result(Call("rpc_get_cpu_usage")), std::regex(R"(\[\{"cpu\[2\]":\d+\},\{"cpu\[5\]":\d+\}\])")));
  // A core busy 99.99 % of the time reports 99 (whole percent, cut).
  CONFIG.cpu_mask = saved;
  ustk_manager* core = Core();
  core->busy = 1;
  core->busy_cycles = 1000000000000ull;
  core->idle_cycles = 100000000ull;
  core->last_tsc = rte_get_tsc_cycles();
  EXPECT_EQ(Result(Call("rpc_get_cpu_usage")), "[{\"cpu[" + std::to_string(Cpu(0)) + "]\":99}]");
}

TEST_F(ManagementTest, ATaskOfAnUnknownTypeIsNeverAnsweredNorHeld) {
  test::RawConn conn(RpcPath());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"test_unknown_task\"}"));
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) {
    Run();
    ustk_rpc_server_poll();
    out += conn.ReadAvailable();
  }
  EXPECT_EQ(out, "");
  // The thread serves on, and the service's stop does not wait for the
  // dropped request (it would for ever).
  EXPECT_EQ(Result(Call("rpc_echo")), "{\"head\":\"hello ustk\"}");
  const auto start = std::chrono::steady_clock::now();
  ustk_rpc_close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(ManagementTest, LogMethodsAndTheirOldNames) {
  {
    test::StderrPipe err;
    EXPECT_EQ(Result(Call("log_set_print_level", "{\"level\":\"debug\"}")), "true");
    USTK_LOG(kUstkLogDebug, "a debug line\n");
    const std::string text = err.Take();
    EXPECT_NE(text.find("USTK DEBUG]"), std::string::npos) << text;
    EXPECT_NE(text.find("a debug line"), std::string::npos) << text;
    ustk_log_set_print_level(-1);
  }
  const int level = ustk_log_get_level();
  EXPECT_EQ(Call("log_set_level", "{\"level\":\"TRACE\"}"), Error(-32602, "invalid log level"));
  EXPECT_EQ(ustk_log_get_level(), level);
  EXPECT_EQ(Call("log_get_level", "{}"), Error(-32602, "log_get_level requires no parameters"));
  // Name order, all off at the start; "ALL" sets every one.
  const std::string off = Result(Call("log_get_flags"));
  EXPECT_EQ(off,
            "{\"api\":false,\"epoll\":false,\"flow\":false,\"fstat\":false,\"json_util\":false,\"log\":false,"
            "\"lport\":false,\"neighbour\":false,\"round\":false,\"rpc\":false,\"rpc_client\":false,\"state\":false,"
            "\"tcpin\":false,\"tcpout\":false,\"zcbuf\":false}");
  EXPECT_EQ(Result(Call("log_set_flag", "{\"flag\":\"ALL\"}")), "true");
  EXPECT_EQ(Result(Call("log_get_flags")), std::regex_replace(off, std::regex("false"), "true"));
  EXPECT_EQ(Result(Call("log_set_flag", "{\"flag\":\"nosuchflag\"}")), "true");
  EXPECT_EQ(Call("log_set_flag", "{}"), Error(-32602, "invalid flag 0"));
  // Each old name answers as its method does.
  struct Pair {
    const char* method;
    const char* alias;
    const char* params;
  } pairs[] = {
      {"log_clear_flag", "clear_log_flag", "{\"flag\":\"api\"}"},
      {"log_get_flags", "get_log_flags", ""},
      {"log_set_flag", "set_log_flag", "{\"flag\":\"api\"}"},
      {"log_set_level", "set_log_level", "{\"level\":\"notice\"}"},
      {"log_get_level", "get_log_level", ""},
      {"log_set_print_level", "set_log_print_level", "{\"level\":\"Error\"}"},
      {"log_get_print_level", "get_log_print_level", ""},
      {"log_set_level", "set_log_level", "{\"level\":\"TRACE\"}"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.alias);
    const std::string by_method = Call(p.method, p.params);
    EXPECT_EQ(Call(p.alias, p.params), by_method);
  }
  EXPECT_EQ(Result(Call("log_get_level")), "\"NOTICE\"");
  ustk_log_set_print_level(-1);
}

TEST_F(ManagementTest, ParameterConventionsAndPortStatistics) {
  struct Case {
    const char* method;
    const char* params;
    std::string reply;
    bool logged;  // "ustk_json_decode_object failed"
  } cases[] = {
      {"rpc_tcp_stats", "{}", Error(-32602, "Invalid parameters"), true},
      {"rpc_get_flow_cnt", "[]", Error(-32602, "Invalid parameters"), false},
      {"rpc_pcap_list_caps", "{}", Error(-32602, "Invalid parameters"), false},
      {"rpc_get_hw_stats", "{\"port_id\":70000}", Error(-32602, "Invalid parameters"), true},
      {"rpc_get_hw_stats", "{}", Error(-32602, "Invalid parameters"), true},
      {"rpc_get_hw_stats", "", Error(-32602, "Invalid parameters"), true},
      {"rpc_get_hw_stats", "{\"port_id\":31}", Error(-32603, "Method failed"), false},
      {"rpc_get_hw_xstats", "{\"port_id\":31}", Error(-32603, "Method failed"), false},
      {"rpc_proc_tun", "{\"init_cwnd\":0,\"syn_max_retry\":3,\"rcv_buf_sz\":0}", Error(-32602, "Invalid parameters"),
       false},
      {"rpc_dump_session", "", Error(-32602, "Invalid parameters"), false},
      {"rpc_debug", "{\"cmd\":\"close\",\"ctx\":0}", Error(-32602, "Invalid parameters"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    test::LogLines log;
    EXPECT_EQ(Call(c.method, c.params), c.reply);
    EXPECT_EQ(log.Count("ustk_json_decode_object failed"), c.logged ? 1u : 0u);
  }
  const std::string stats = Result(Call("rpc_tcp_stats"));
  EXPECT_NE(stats.find("\"debug statistics\":{\"nr delay freed sessions\":0}"), std::string::npos) << stats;
  const std::string port = std::to_string(Peer().port());
  EXPECT_TRUE(std::regex_match(Result(Call("rpc_get_hw_stats", "{\"port_id\":" + port + "}")),
                               std::regex(R"(\{"ipackets":\d+,"opackets":\d+,"ibytes":\d+,"obytes":\d+,"imissed":\d+,)"
                                          R"("ierrors":\d+,"oerrors":\d+,"rx_nombuf":\d+\})")));
  // One queue's generic counters are kept, under their driver_ names.
  const std::string monitor = Result(Call("rpc_monitor_stats", "{\"port_id\":" + port + ",\"max_q_number\":0}"));
  EXPECT_EQ(monitor.find("driver_rx_q0"), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("\"net_nr delay freed sessions\":0"), std::string::npos) << monitor;
  const std::string one = Result(Call("rpc_monitor_stats", "{\"port_id\":" + port + ",\"max_q_number\":1}"));
  EXPECT_NE(one.find("\"driver_rx_q0_packets\""), std::string::npos) << one;
  EXPECT_NE(one.find("\"mem_total_sz_numa[0]\""), std::string::npos) << one;
  EXPECT_EQ(Result(Call("rpc_get_flow_cnt")), "[{\"flow cnt\":0,\"max flow\":64}]");
}

TEST_F(ManagementTest, TuningKeepsZerosCutsTheWindowToEightBitsAndRefusesTinyBuffersAndSynRetriesAtTheLimit) {
  EXPECT_EQ(Result(Call("rpc_proc_tun", "{\"init_cwnd\":0,\"syn_max_retry\":3,\"rcv_buf_sz\":0,\"snd_buf_sz\":0}")),
            "{\"init_cwnd\":1,\"syn_max_retry\":3,\"rcv_buf_size\":87380,\"snd_buf_size\":16384}");
  EXPECT_EQ(Result(Call("rpc_proc_tun", "{\"init_cwnd\":300,\"syn_max_retry\":0,\"rcv_buf_sz\":0,\"snd_buf_sz\":0}")),
            "{\"init_cwnd\":44,\"syn_max_retry\":3,\"rcv_buf_size\":87380,\"snd_buf_size\":16384}");
  EXPECT_EQ(tcp_init_cwnd, 44);
  EXPECT_EQ(Call("rpc_proc_tun", "{\"init_cwnd\":0,\"syn_max_retry\":0,\"rcv_buf_sz\":1000,\"snd_buf_sz\":0}"),
            Error(-32602, "buffer sizes below 4096 are refused"));
  EXPECT_EQ(CONFIG.rcvbuf_size, 87380);
  EXPECT_EQ(Result(Call("rpc_proc_tun", "{\"init_cwnd\":0,\"syn_max_retry\":0,\"rcv_buf_sz\":8192,\"snd_buf_sz\":0}")),
            "{\"init_cwnd\":44,\"syn_max_retry\":3,\"rcv_buf_size\":8192,\"snd_buf_size\":16384}");
  // SYN retries stay below the retransmission limit (16): nothing cut, the
  // call changes nothing.
  for (const char* retries : {"16", "300", "65535"}) {
    EXPECT_EQ(Call("rpc_proc_tun", std::string("{\"init_cwnd\":0,\"syn_max_retry\":") + retries +
                                       ",\"rcv_buf_sz\":0,\"snd_buf_sz\":0}"),
              Error(-32602, "syn_max_retry above 15 is refused"))
        << retries;
  }
  EXPECT_EQ(tcp_max_syn_retry, 3);
  EXPECT_EQ(Result(Call("rpc_proc_tun", "{\"init_cwnd\":0,\"syn_max_retry\":15,\"rcv_buf_sz\":0,\"snd_buf_sz\":0}")),
            "{\"init_cwnd\":44,\"syn_max_retry\":15,\"rcv_buf_size\":8192,\"snd_buf_size\":16384}");
}

TEST_F(ManagementTest, StreamDumpsShortAndDetailedAndTheDebugClose) {
  PeerConn c;
  const int id = ApiConnected(c);
  const int waiting = NewSocket();
  PeerConn c2;
  c2.port = 5001;
  StartConnect(waiting, c2);
  tcp_stream* s = StreamOfSocket(id);
  tcp_stream* syn = StreamOfSocket(waiting);
  auto name = [](const tcp_stream* t) { return std::to_string(t->id >> 24) + ":" + std::to_string(t->id & 0xFFFFFF); };
  const std::string all = Result(Call("rpc_dump_session", "{}"));
  for (const tcp_stream* t : {s, syn}) {
    EXPECT_NE(
        all.find("{\"session id\":\"" + name(t) +
                 "\",\"saddr\":\"10.66.0.1\",\"daddr\":\"10.66.0.2\",\"sport\":" + std::to_string(ntohs(t->sport)) +
                 ",\"dport\":" + std::to_string(ntohs(t->dport)) + ",\"state\":\"" + TCPStateToString(t) + "\"}"),
        std::string::npos)
        << all;
  }
  const std::string one = Result(Call("rpc_dump_session", "{\"session_id\":" + std::to_string(s->id) + "}"));
  EXPECT_EQ(one.find("\"session id\":\"" + name(syn)), std::string::npos) << one;
  EXPECT_NE(one.find("\"SendSocket\":{"), std::string::npos) << one;
  EXPECT_NE(one.find("\"wscale\":\""), std::string::npos) << one;
  // Waiting for its SYN|ACK: no receive queue, nothing readable.
  const std::string waiting_dump = Result(Call("rpc_dump_session", "{\"session_id\":" + std::to_string(syn->id) + "}"));
  EXPECT_EQ(waiting_dump.find("RecvSocket"), std::string::npos) << waiting_dump;
  EXPECT_NE(waiting_dump.find("\"Recv-Q\":0,\"Recv-Total-Q\":0"), std::string::npos) << waiting_dump;
  EXPECT_EQ(Result(Call("rpc_dump_session", "{\"session_id\":999999}")), "[]");
  // An id is the core in its top 8 bits and the core's count below.
  const uint32_t saved = syn->id;
  syn->id = 33554437;
  EXPECT_NE(Result(Call("rpc_dump_session", "{\"session_id\":33554437}")).find("[{\"session id\":\"2:5\","),
            std::string::npos);
  syn->id = saved;
  EXPECT_EQ(Result(Call("rpc_log_stream", "{\"enable\":true,\"id\":" + std::to_string(s->id) + "}")), "true");
  EXPECT_EQ(s->log_on, 1);
  EXPECT_EQ(Result(Call("rpc_log_stream", "{\"id\":" + std::to_string(s->id) + ",\"enable\":false}")), "true");
  EXPECT_EQ(s->log_on, 0);

  const std::string cpu = std::to_string(Cpu(0));
  EXPECT_EQ(Result(Call("rpc_debug", "{\"cmd\":\"closed\",\"ctx\":" + cpu + ",\"arg\":" + std::to_string(id) + "}")),
            "-1");
  EXPECT_EQ(Core()->smap[id].type, USTK_SOCK_STREAM);
  EXPECT_EQ(Result(Call("rpc_debug", "{\"cmd\":\"close\",\"ctx\":" + cpu + ",\"arg\":" + std::to_string(id) + "}")),
            "0");
  EXPECT_EQ(Core()->smap[id].type, USTK_SOCK_UNUSED);
  EXPECT_EQ(Result(Call("rpc_debug", "{\"cmd\":\"close\",\"ctx\":255,\"arg\":3}")), "-1");
}

TEST_F(ManagementTest, DumpsWhileTheCoreOpensAndClosesStreamsHoldWholeEntries) {
  // The core makes and destroys streams between the turns in which the
  // dumps copy its table.
  int made = 0;
  std::vector<tcp_stream*> live;
  // At most 60 at once: the core takes 64.
  for (int round = 0; round < 25; ++round) {
    for (int i = 0; i < 40; ++i, ++made) {
      tcp_stream* t = NewStream(static_cast<uint16_t>(31000 + made % 1500), static_cast<uint16_t>(6000 + made));
      ASSERT_NE(t, nullptr);
      live.push_back(t);
    }
    while (live.size() > 20) {
      DestroyTCPStream(Core(), live.front());
      live.erase(live.begin());
    }
    const std::string dump = Result(Call("rpc_dump_session", "{}"));
    const std::regex entry(
        R"(\{"session id":"\d+:\d+","saddr":"[0-9.]+","daddr":"[0-9.]+","sport":\d+,"dport":\d+,"state":"\w+"\})");
    const std::string rest = std::regex_replace(dump, entry, "E");
    EXPECT_TRUE(std::regex_match(rest, std::regex(R"(\[(E(,E)*)?\])"))) << dump;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), 'E'), static_cast<long>(live.size()));
  }
  EXPECT_EQ(made, 1000);
  for (tcp_stream* t : live) DestroyTCPStream(Core(), t);
}

TEST_F(ManagementTest, CaptureFilesOnlyAsNewPlainNamesBelowTheLogDirectory) {
  const std::string base =
      "\"capture_point\":\"PKT_CAPTURE_DRIVER_RX\",\"count\":0,\"src\":0,\"dst\":0,\"src_port\":0,\"dst_port\":0,"
      "\"cpu\":0";
  close(open((log_dir_ + "/taken").c_str(), O_CREAT | O_WRONLY, 0600));
  const std::string long_name(256, 'n');
  for (const std::string& file : {std::string("../x"), std::string("a/b"), std::string(".."), std::string("."),
                                  std::string(""), std::string("taken"), long_name}) {
    SCOPED_TRACE(file);
    const std::string reply = Call("rpc_pcap_create", "{" + base + ",\"file\":\"" + file + "\"}");
    EXPECT_EQ(reply.find("{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32602"), 0u) << reply;
  }
  EXPECT_EQ(Call("rpc_pcap_create",
                 "{\"capture_point\":\"PKT_CAPTURE_DRIVER_TXX\",\"file\":\"x\",\"count\":0,"
                 "\"src\":0,\"dst\":0,\"src_port\":0,\"dst_port\":0,\"cpu\":0}"),
            Error(-32602, "Unsupported capture point"));
  // Nothing was made anywhere.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
  EXPECT_FALSE(std::filesystem::exists(log_dir_ + "/a"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(log_dir_), {}), 1);
  // Session ids count on over the process's life: the first is the next.
  const std::string id = Result(Call("rpc_pcap_create", "{" + base + ",\"file\":\"ok.pcap\"}"));
  ASSERT_TRUE(std::regex_match(id, std::regex(R"(\d+)"))) << id;
  struct stat st {};
  ASSERT_EQ(stat((log_dir_ + "/ok.pcap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Result(Call("rpc_pcap_list_sessions")).find("\"capture point\":\"PKT_CAPTURE_DRIVER_RX\""),
            std::string::npos);
  EXPECT_EQ(Result(Call("rpc_pcap_destroy", "{\"session_id\":" + id + "}")), "0");
  EXPECT_EQ(Result(Call("rpc_pcap_destroy", "{\"session_id\":" + std::to_string(std::stoul(id) + 7) + "}")), "-1");
  // Without log_dir no capture file is made at all.
  CONFIG.log_dir[0] = '\0';
  const std::string reply = Call("rpc_pcap_create", "{" + base + ",\"file\":\"y\"}");
  EXPECT_NE(reply.find("log_dir"), std::string::npos) << reply;
  EXPECT_EQ(Result(Call("rpc_sync_arp")), "0");
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
