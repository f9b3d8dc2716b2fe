// The console command RPC service behind a real RPC server on 127.0.0.1,
// with the local console service (command fakes behind it) for forwarding.
#include "kv/quarnode/service/command_service_impl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli.pb.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "common/rpc/testing/loopback_door.h"
#include "kv/quarnode/cli/cli_service.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/config_command.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/command_service_fixture.h"
#include "kv/quarnode/testing/fake_console_commands.h"
#include "kv/quarnode/testing/fake_region_versions.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

using cmd_testing::CommandServiceTest;
using cmd_testing::ConsoleCase;
using cmd_testing::ForwardedCases;
using test::FakeConsoleCommands;
using test::FakeVersionOps;

TEST_F(CommandServiceTest, ConfigGetAndDumpAnswerFromTheSnapshot) {
  struct Case {
    std::vector<std::string> words;
    std::string result;
    int code;  // 22 with a usage, as the local channel answers it
  };
  const std::vector<Case> cases = {
      // First occurrence of a key wins, the value is ignored.
      {{"config", "get", "--qn_io_threads", "--qn_io_threads=1"}, "qn_io_threads=5\n", 0},
      {{"config", "get", "--qn_cntl_port", "--cluster_network"},
       "cluster_network=127.0.0.1/24\nqn_cntl_port=9050\n",
       0},
      {{"config", "get", "--no_such_key"}, "get 'no_such_key' error: no such key\n", 1},
      {{"config", "get", "--qn_io_thread"}, "get 'qn_io_thread' error: no such key (did you mean qn_io_threads?)\n", 1},
      {{"config", "get", "--qn_io_threads", "plain"}, "Invalid parameter format.", 22},
      {{}, "Invalid parameter format.", 22},
      {{"config", "get", "-h"}, "cmd: tolm quarnode --server=ip:port config get --<option name>", 22},
      {{"config", "dump", "--format"}, "Only support parameter: --format=json", 22},
      {{"config", "dump", "--format=xml"}, "Only support parameter: --format=json", 22},
      {{"config", "dump", "-h"}, "cmd: tolm quarnode --server=ip:port config dump [--format=json]", 22},
      {{"config", "set", "--help"},
       "cmd: tolm quarnode --server=ip:port config set --<option name>=<option value>",
       22},
      {{"gc", "io", "count", "-h"}, "cmd: tolm quarnode --server=ip:port gc io count --slot --region", 22},
  };
  for (const auto& c : cases) {
    int code = -1;
    EXPECT_EQ(c.result, Call(c.words, nullptr, &code)) << fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(c.code, code) << fmt::format("{}", fmt::join(c.words, " "));
  }

  const std::string text = Call({"config", "dump"});
  EXPECT_NE(std::string::npos, text.find("\nqn_io_threads=5\n"));
  EXPECT_NE(std::string::npos, text.find("\nqn_cntl_port=9050\n"));
  for (const char* format : {"--format=json", "--format=JSON"}) {
    boost::json::value v = boost::json::parse(Call({"config", "dump", format}));
    EXPECT_EQ(5, v.as_object().at("qn_io_threads").as_int64()) << format;
    EXPECT_EQ("127.0.0.1/24", v.as_object().at("cluster_network").as_string()) << format;
  }
}

// The keys the server reads nowhere are named on the plain dump's last line,
// a comment, so that a dump kept as a configuration file still reads; a set
// of one says that it would change nothing.
TEST_F(CommandServiceTest, ConfigDumpAndSetNameTheKeysWithoutEffect) {
  const std::string text = Call({"config", "dump"});
  ASSERT_EQ('\n', text.back());
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(0u, last.rfind("# no effect in this server", 0)) << last;
  for (const char* key : {" qn_slot_capacity_woker ", " qn_signal_threads_min ", " db_blockcache_max_level\n"}) {
    EXPECT_NE(std::string::npos, last.find(key)) << key << last;
  }
  EXPECT_EQ(std::string::npos, last.find(" qn_signal_threads_max")) << last;
  int code = -1;
  const std::string set = Call({"config", "set", "--qn_slot_capacity_woker=3"}, nullptr, &code);
  EXPECT_EQ(1, code);
  EXPECT_EQ(0u, set.rfind("set 'qn_slot_capacity_woker=3' error: no effect in this server: nothing reads it\n", 0))
      << set;
}

TEST_F(CommandServiceTest, ConfigSetChangesOnlyRuntimeKeysAndLogsEachChange) {
  const std::shared_ptr<Conf> before = Conf::GetConf();
  test::LogCapture capture;
  const std::string start_only = "read at start only: set it in the configuration file and restart";
  // The code the console tool exits with comes back beside the text.
  int code = -1;
  const std::string text =
      Call({"config", "set", "--qn_wal_io_timeout_ms=36070", "--qn_cntl_port=9060", "--qn_wal_buffer_full=abc",
            "--no_such_key=1", "--config_file=/tmp/x", "--qn_io_threads=8", "--qn_wal_io_timout_ms=1"},
           nullptr, &code);
  EXPECT_EQ(1, code);
  EXPECT_EQ("set 'config_file=/tmp/x' error: " + start_only +
                "\n"
                "set 'no_such_key=1' error: no such key\n"
                "set 'qn_cntl_port=9060' error: " +
                start_only +
                "\n"
                "set 'qn_io_threads=8' error: " +
                start_only +
                "\n"
                "set 'qn_wal_buffer_full=abc' error: not a whole number (int: decimal digits with an optional sign, "
                "-9223372036854775808 to 9223372036854775807)\n"
                "set 'qn_wal_io_timeout_ms=36070' not applied: another key of the set was refused\n"
                "set 'qn_wal_io_timout_ms=1' error: no such key (did you mean qn_wal_io_timeout_ms?)\n",
            text.substr(0, text.find("keys that apply at run time:")));
  // The keys that may change follow, on one line.
  const std::string keys = text.substr(text.find("keys that apply at run time:"));
  EXPECT_NE(std::string::npos, keys.find(" qn_wal_io_timeout_ms ")) << keys;
  EXPECT_EQ(std::string::npos, keys.find(" qn_io_threads ")) << keys;
  EXPECT_EQ('\n', keys.back());
  std::string log = capture.Take();
  // A refusal applies nothing of the set: no snapshot is published.
  EXPECT_EQ(before.get(), Conf::GetConf().get());
  EXPECT_EQ(3607, Conf::GetConf()->qn_wal_io_timeout_ms);
  EXPECT_EQ("qn_wal_io_timeout_ms=36070\n", Call({"config", "set", "--qn_wal_io_timeout_ms=36070"}, nullptr, &code));
  EXPECT_EQ(0, code);
  log += capture.Take();
  const std::shared_ptr<Conf> after = Conf::GetConf();
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(36070, after->qn_wal_io_timeout_ms);
  EXPECT_EQ(5, after->qn_io_threads);
  EXPECT_EQ(9050, after->qn_cntl_port);
  EXPECT_EQ(before->qn_wal_buffer_full, after->qn_wal_buffer_full);
  EXPECT_EQ(before->config_file, after->config_file);

  const std::string change = test::LineWith(log, "qn_wal_io_timeout_ms changed from '3607' to '36070'");
  EXPECT_TRUE(test::HasRecord(log, 3, "qn_wal_io_timeout_ms changed from '3607' to '36070'")) << log;
  EXPECT_NE(std::string::npos, change.find("config set by console rpc 127.0.0.1:")) << change;
  EXPECT_TRUE(test::HasRecord(log, 3, "refused: config_file=/tmp/x: " + start_only)) << log;
  EXPECT_TRUE(test::HasRecord(log, 3, "refused: qn_io_threads=8: " + start_only)) << log;
  EXPECT_TRUE(test::HasRecord(log, 3, "failed: qn_wal_buffer_full=abc")) << log;

  // Only keys that apply at run time: 0, and no list.
  EXPECT_EQ("qn_wal_buffer_full=900\n", Call({"config", "set", "--qn_wal_buffer_full=900"}, nullptr, &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(900, Conf::GetConf()->qn_wal_buffer_full);
  // A get of a key that is none fails as well.
  Call({"config", "get", "--qn_io_threads", "--qn_io_thread"}, nullptr, &code);
  EXPECT_EQ(1, code);
  Call({"config", "get", "--qn_io_threads"}, nullptr, &code);
  EXPECT_EQ(0, code);

  // No option: an equal snapshot is published all the same.
  EXPECT_EQ("", Call({"config", "set"}));
  EXPECT_NE(after.get(), Conf::GetConf().get());
  EXPECT_EQ(36070, Conf::GetConf()->qn_wal_io_timeout_ms);
}

// A live key set by the console reaches an I/O worker's readers by its next
// turn, a loop's by its next iteration (and not inside the one under way),
// and a thread without turns at its next read.
TEST_F(CommandServiceTest, ConfigSetReachesEachThreadKindByItsNextTurn) {
  using Read = std::function<std::string(const LiveSettings&)>;
  struct Case {
    std::string key, value;
    Read read;
  };
  const std::vector<Case> cases = {
      {"qn_wal_buffer_full", "17", [](const LiveSettings& l) { return std::to_string(l.qn_wal_buffer_full); }},
      {"ss_perf_small_threshold", "8192",
       [](const LiveSettings& l) { return std::to_string(l.ss_perf_small_threshold); }},
      {"qn_fc_peer_share", "false", [](const LiveSettings& l) { return l.qn_fc_peer_share ? "true" : "false"; }},
      {"qn_gc_idle_interval", "3", [](const LiveSettings& l) { return std::to_string(l.qn_gc_idle_interval); }},
  };
  // Counts the worker's turns: a routine runs right after a turn's start.
  struct TurnCount : scheduler::Routine {
    explicit TurnCount(std::atomic<uint64_t>* n) : n(n) {}
    int CycleRun() override {
      n->fetch_add(1);
      return 0;
    }
    std::atomic<uint64_t>* n;
  };
  std::atomic<uint64_t> turns{0};
  scheduler::IoWorker worker(0, 16);
  worker.AddRoutine(std::make_unique<TurnCount>(&turns));
  std::promise<int> started;
  ASSERT_EQ(worker.Start([&started](uint32_t, int rc) { started.set_value(rc); }).Code(), 0);
  ASSERT_EQ(started.get_future().get(), 0);
  // Reads in a turn that began after the call.
  auto on_worker = [&worker, &turns](const Read& read) {
    const uint64_t now = turns.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (turns.load() == now && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::promise<std::string> seen;
    EXPECT_TRUE(worker.Schedule(__FILE__, __LINE__, [&] { seen.set_value(read(LiveSettings::Get())); }));
    return seen.get_future().get();
  };
  // A loop with turns, stepped by the test: each step reads, then waits for
  // the next; a step with `turn` set begins an iteration first.
  std::mutex mu;
  std::condition_variable cv;
  const Read* loop_read = nullptr;
  bool loop_turn = false, loop_done = false;
  std::string loop_seen;
  std::thread loop([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return loop_read != nullptr || loop_done; });
      if (loop_read == nullptr) return;
      if (loop_turn) LiveSettings::TakeNewest();
      loop_seen = (*loop_read)(LiveSettings::Get());
      loop_read = nullptr;
      cv.notify_all();
    }
  });
  auto on_loop = [&](const Read& read, bool turn) {
    std::unique_lock lock(mu);
    loop_read = &read;
    loop_turn = turn;
    cv.notify_all();
    cv.wait(lock, [&] { return loop_read == nullptr; });
    return loop_seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string before = c.read(LiveSettings::Get());
    ASSERT_NE(before, c.value);
    ASSERT_EQ(on_worker(c.read), before);
    ASSERT_EQ(on_loop(c.read, true), before);
    std::promise<std::string> first, second;
    std::promise<void> set_done;
    std::thread plain([&] {
      first.set_value(c.read(LiveSettings::Get()));
      set_done.get_future().wait();
      second.set_value(c.read(LiveSettings::Get()));
    });
    EXPECT_EQ(first.get_future().get(), before);

    int code = -1;
    EXPECT_EQ(c.key + "=" + c.value + "\n", Call({"config", "set", "--" + c.key + "=" + c.value}, nullptr, &code));
    EXPECT_EQ(0, code);
    set_done.set_value();
    EXPECT_EQ(second.get_future().get(), c.value);
    plain.join();
    EXPECT_EQ(on_worker(c.read), c.value);
    EXPECT_EQ(on_loop(c.read, false), before) << "an iteration under way keeps its snapshot";
    EXPECT_EQ(on_loop(c.read, true), c.value);
  }
  {
    std::lock_guard lock(mu);
    loop_done = true;
  }
  cv.notify_all();
  loop.join();
}

TEST_F(CommandServiceTest, ConcurrentSetsOfDifferentKeysAreBothKept) {
  for (int round = 0; round < 20; ++round) {
    auto a = std::async(std::launch::async, [&] {
      return Call({"config", "set", "--qn_wal_io_timeout_ms=" + std::to_string(round)});
    });
    auto b = std::async(std::launch::async, [&] {
      return Call({"config", "set", "--qn_wal_buffer_full=" + std::to_string(100 + round)});
    });
    a.get();
    b.get();
    EXPECT_EQ(round, Conf::GetConf()->qn_wal_io_timeout_ms);
    EXPECT_EQ(100 + round, Conf::GetConf()->qn_wal_buffer_full);
  }
}

bool SecretBufferFull(const std::string& key) { return key == "qn_wal_buffer_full"; }

TEST_F(CommandServiceTest, SecretValuesAreMaskedWhereverShown) {
  SetSecretKeyCheckForTest(SecretBufferFull);
  EXPECT_EQ("qn_wal_buffer_full=******\n", Call({"config", "get", "--qn_wal_buffer_full"}));
  EXPECT_NE(std::string::npos, Call({"config", "dump"}).find("\nqn_wal_buffer_full=******\n"));
  boost::json::value v = boost::json::parse(Call({"config", "dump", "--format=json"}));
  EXPECT_EQ("******", v.as_object().at("qn_wal_buffer_full").as_string());
  test::LogCapture capture;
  EXPECT_EQ("qn_wal_buffer_full=******\n", Call({"config", "set", "--qn_wal_buffer_full=42424242"}));
  const std::string log = capture.Take();
  EXPECT_EQ(std::string::npos, log.find("42424242")) << log;
  EXPECT_NE(std::string::npos, log.find("qn_wal_buffer_full changed from '******' to '******'")) << log;
  EXPECT_EQ(42424242, Conf::GetConf()->qn_wal_buffer_full);
}

TEST_F(CommandServiceTest, GcIoCountChecksItsOptionsAndReadsTheRegion) {
  test::SlotTables::AddSlot(slots_, 1, 0);
  test::SlotTables::AddSlot(slots_, 3, 0);
  FakeVersionOps& ops = FakeVersionOps::Get();
  auto counted = ops.AddRegion(1, 2, 0, 0);
  auto also_counted = ops.AddRegion(3, 4, 0, 0);
  ops.AddRegion(1, 5, 0, 0);  // nothing counted
  ops.AddRegion(1, 6, 0, 0, 0, 0, region::Region::kStateDeleting);
  // Plain counting: 77 blocks of garbage.
  counted->normal_gc()->StatisticRegionWrite(0, 77, false);
  also_counted->normal_gc()->StatisticRegionWrite(0, 77, false);
  // The code is what quarcli exits with: a refusal must not read as success.
  struct Case {
    std::vector<std::string> options;
    std::string result;
    int code;
  };
  const std::vector<Case> cases = {
      {{"--slot=1"}, "Missing region parameter, must specify region.", 22},
      {{"--region=2"}, "Missing slot parameter, must specify slot.", 22},
      {{"--slot", "--region=2"}, "Missing slot parameter, must specify slot.", 22},
      {{"--slot=abc", "--region=2"}, "Invalid slot parameter: abc", 22},
      {{"--slot=99999999999", "--region=2"}, "Invalid slot parameter: 99999999999", 22},
      {{"--slot=1", "--region=x9"}, "Invalid region parameter: x9", 22},
      {{"--slot=1", "--region=99999999999999999999"}, "Invalid region parameter: 99999999999999999999", 22},
      // The slot service refuses region 0, a slot not held, a region being
      // deleted.
      {{"--slot=1", "--region=0"}, "Get Region failed.", -error::kErrorKvInvalidParameters},
      {{"--slot=9", "--region=2"}, "Get Region failed.", -error::kErrorSSSlotNotFound},
      {{"--slot=1", "--region=6"}, "Get Region failed.", -error::kErrorSSRegionDeleting},
      {{"--slot=1", "--region=5"}, "use bitmap:0 io count = 0", 0},
      {{"--slot=1", "--region=2"}, "use bitmap:0 io count = 77", 0},
      // strtol-style reading: blanks before, text after the digits.
      {{"--slot= 3abc", "--region=4kb"}, "use bitmap:0 io count = 77", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"gc", "io", "count"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    int code = -1;
    EXPECT_EQ(c.result, Call(words, nullptr, &code)) << fmt::format("{}", fmt::join(c.options, " "));
    EXPECT_EQ(c.code, code) << fmt::format("{}", fmt::join(c.options, " "));
  }
}

// From loopback a settings change is taken, and logged even with the log
// switched off; the peer check key stays fixed even there.
TEST_F(CommandServiceTest, SettingsChangesFromLoopbackAreLogged) {
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  test::LogCapture quiet;
  EXPECT_EQ("log disabled", Call({"log", "--disable"}));
  const std::string set = Call({"config", "set", "--cluster_network=0.0.0.0/0"});
  EXPECT_EQ(0u, set.rfind("set 'cluster_network=0.0.0.0/0' error: read at start only: set it in the configuration "
                          "file and restart\nkeys that apply at run time: ",
                          0))
      << set;
  EXPECT_EQ("qn_wal_io_timeout_ms=7\n", Call({"config", "set", "--qn_wal_io_timeout_ms=7"}));
  EXPECT_EQ("log enabled", Call({"log", "--enable"}));
  const std::string log = quiet.Take();
  EXPECT_TRUE(test::HasRecord(log, 3, "qn_wal_io_timeout_ms changed from '3607' to '7'")) << log;
  EXPECT_TRUE(test::HasRecord(log, 3, "refused: cluster_network=0.0.0.0/0: read at start only")) << log;
  EXPECT_TRUE(test::HasRecord(log, 3, "log disabled by local console tolm-rpc-")) << log;
  EXPECT_EQ("127.0.0.1/24", Conf::GetConf()->cluster_network);
}

// Every console command that changes settings, state or data is refused to
// a peer on the network unless the operator allowed it (changes there would
// open the peer checks, silence the log, or rewrite regions and slots),
// picking the sub-command as the local handlers do (they run a change even
// beside --help); reads are served. A refused command reaches no handler.
TEST_F(CommandServiceTest, ChangesOnlyFromLoopbackUnlessAllowed) {
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  std::vector<ConsoleCase> cases = {
      {{"config", "set", "--qn_wal_io_timeout_ms=9"}, true},
      {{"config", "set", "--cluster_network=0.0.0.0/0"}, true},
      {{"log", "--disable"}, true},
      {{"log", "--enable"}, true},
      {{"log", "--set_level=fatal"}, true},
      {{"log", "--status", "--disable"}, true},
      {{"config", "set", "--help"}, false},
      {{"config", "get", "--qn_io_threads"}, false},
      {{"config", "dump"}, false},
      {{"log", "--status"}, false},
      {{"log", "--get_level"}, false},
      {{"health"}, false},
      // Commands this door does not know are not served to the network.
      {{"snapshot", "--take"}, true},
      {{"--help"}, false},
  };
  cases.insert(cases.end(), ForwardedCases().begin(), ForwardedCases().end());
  test::LogCapture capture;
  for (const ConsoleCase& c : cases) {
    const std::string line = fmt::format("{}", fmt::join(c.words, " "));
    const size_t calls = FakeConsoleCommands::Calls().size();
    int code = 0;
    const std::string result = CallFromNetwork(c.words, &code);
    if (c.changes) {
      EXPECT_EQ(kRemoteChangeRefused, result) << line;
      // A refusal, not a success: the console tool exits with it.
      EXPECT_EQ(1, code) << line;
      EXPECT_EQ(calls, FakeConsoleCommands::Calls().size()) << line;
    } else {
      EXPECT_NE(kRemoteChangeRefused, result) << line;
    }
  }
  EXPECT_EQ(3607, Conf::GetConf()->qn_wal_io_timeout_ms);
  EXPECT_TRUE(Logger::Enabled());
  EXPECT_TRUE(
      test::HasRecord(capture.Take(), 3, "console rpc refused 'log --disable' from 0.0.0.0:0: not a loopback peer"));
  // Reads are answered as from this host.
  EXPECT_EQ(kConfigSetUsage, CallFromNetwork({"config", "set", "--help"}));
  EXPECT_EQ("qn_io_threads=5\n", CallFromNetwork({"config", "get", "--qn_io_threads"}));
  EXPECT_EQ("enabled", CallFromNetwork({"log", "--status"}));
  EXPECT_EQ("SlotCmd slot list=", CallFromNetwork({"slot", "--list"}));

  // The log switches below end with the log on; the level is put back.
  const int level = Logger::GetCoreSeverityLvl();
  service_->SetRemoteChanges(true);
  for (const ConsoleCase& c : cases) {
    EXPECT_NE(kRemoteChangeRefused, CallFromNetwork(c.words)) << fmt::format("{}", fmt::join(c.words, " "));
  }
  Logger::SetCoreSeverityLvl(level);
  EXPECT_TRUE(Logger::Enabled());
  EXPECT_EQ(9, Conf::GetConf()->qn_wal_io_timeout_ms);
  EXPECT_EQ("RegionCmd region delete=9", CallFromNetwork({"region", "--delete=9"}));
}

TEST_F(CommandServiceTest, HealthIsAnsweredByTheGivenCheckWithItsCode) {
  int code = 0;
  EXPECT_EQ("unknown: no health check", Call({"health"}, nullptr, &code));
  EXPECT_EQ(1, code);
  rpc_.Close();
  service_ = new QuarNodeCommandServiceImpl(name_, ServiceSettings{}, &slots_);
  // The check gets the command's options (--format) and gives the code the
  // local channel gives: 1 unhealthy, 22 a bad option.
  service_->SetHealthCheck([](const common::console::CommandOptions& options, int* code) {
    const std::string format = options.count("format") ? options.at("format") : "";
    *code = format == "xml" ? 22 : format == "json" ? 1 : 0;
    return *code == 22 ? std::string("health [--format=json|text]") : "fine; open connections: 3; " + format;
  });
  common::rpc::ChannelOptions co;
  co.timeout_ms = 30000;
  ASSERT_EQ(0, reopened_.Open({service_}, co, common::rpc::SERVER_OWNS_SERVICE));
  call_channel_ = &reopened_.channel;
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {{"health"}, 0, "fine; open connections: 3; "},
      {{"health", "--format=json"}, 1, "fine; open connections: 3; json"},
      {{"health", "--format=xml"}, 22, "health [--format=json|text]"},
  };
  for (const Case& c : cases) {
    code = -1;
    EXPECT_EQ(c.text, Call(c.words, nullptr, &code)) << c.words.back();
    EXPECT_EQ(c.code, code) << c.words.back();
  }
  reopened_.Close();
}

TEST_F(CommandServiceTest, PeerOutsideTheAllowListGetsNothing) {
  test::LogCapture capture;
  Reopen("10.0.0.0/8");
  int code = 0;
  EXPECT_EQ("", Call({"config", "set", "--qn_wal_io_timeout_ms=9"}, &code));
  EXPECT_EQ(common::rpc::ERPCAUTH, code);
  EXPECT_EQ(3607, Conf::GetConf()->qn_wal_io_timeout_ms);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "peer not in the allowed list"));
  Reopen("127.0.0.0/8");
  EXPECT_EQ("qn_io_threads=5\n", Call({"config", "get", "--qn_io_threads"}));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
