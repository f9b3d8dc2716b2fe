// quarhead_standin: a cluster master for one machine, so that a quarnode can
// register, keep its lease and get slots assigned without a real master.
//
//   quarhead_standin --slots=1-4                     serve on 127.0.0.1:9001
//   quarhead_standin --probe=127.0.0.1:9001 --probe_host=127.0.0.1:9050
//                                                    play a server once
//   quarhead_standin --admin=127.0.0.1:9001 move 3 127.0.0.2:9050
//                                                    an operator's command
//
// The first stdout line is "standin: listen <ip:port>"; every later line is
// one event ("standin: register host=...", "standin: assign ...",
// "standin: slot_state ..."). SIGINT or SIGTERM stops it.
#include <boost/program_options.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "tools/quarhead_standin/probe.h"
#include "tools/quarhead_standin/standin_config.h"
#include "tools/quarhead_standin/standin_master.h"
#include "tools/standin_common/program.h"

namespace {

namespace po = boost::program_options;
namespace sc = zelbo::tolm::tools::standin_common;
using namespace zelbo::tolm::tools::standin;

// Plays a server once and exits: 2 when --probe_host is missing, 1 when RunProbe gives a reason, 0
// after the push is printed. Reasons go to stderr, so stdout holds the push or nothing.
int Probe(const po::variables_map& vm) {
  if (!vm.count("probe_host")) {
    std::cerr << "quarhead_standin: --probe needs --probe_host=<ip:port>" << std::endl;
    return 2;
  }
  slotmasterpb::ExchangeSlotsResponse push;
  // An empty string means success, and push is read only then. The timeout needs no count() check
  // because main gives it a default. Each as<T>() must name exactly the type main declared for the
  // option: boost throws on a mismatch, even between int and int64_t.
  const std::string why = RunProbe(vm["probe"].as<std::string>(), vm["probe_host"].as<std::string>(),
                                   std::chrono::milliseconds(vm["probe_timeout_ms"].as<int64_t>()), &push);
  if (!why.empty()) {
    std::cerr << "quarhead_standin: probe: " << why << std::endl;
    return 1;
  }
  std::cout << push.ShortDebugString() << std::endl;
  return 0;
}

// Sends one operator command to a running master, with the same exit codes as Probe: 2 for a
// missing command, 1 when RunAdmin gives a reason, 0 once the answer is printed.
int Admin(const po::variables_map& vm) {
  if (!vm.count("command")) {
    std::cerr << "quarhead_standin: --admin needs a command (move SLOT IP:PORT|auto, balance, view)" << std::endl;
    return 2;
  }
  std::string command;
  for (const std::string& w : vm["command"].as<std::vector<std::string>>()) command += (command.empty() ? "" : " ") + w;
  std::string message;
  const std::string why = RunAdmin(vm["admin"].as<std::string>(), command,
                                   std::chrono::milliseconds(vm["admin_timeout_ms"].as<int64_t>()), &message);
  if (!why.empty()) {
    std::cerr << "quarhead_standin: " << why << std::endl;
    return 1;
  }
  // Ends the output with a newline without doubling one: "ok" gets one, "ok\n" is left alone and
  // an empty message prints a blank line. empty() has to be tested first, since back() on an empty
  // string is undefined.
  std::cout << message << (message.empty() || message.back() != '\n' ? "\n" : "") << std::flush;
  return 0;
}

// Copies the flags into StandinOptions, runs the master and blocks until a stop signal. Bad
// --slots or --space_config input returns 2 before the master exists; a failed Start returns 1.
// Numeric values are passed on as parsed, with no range check here. A new option needs both its
// declaration in main and a line here.
int Serve(const po::variables_map& vm) {
  StandinOptions o;
  o.listen = vm["listen"].as<std::string>();
  o.allow_remote = vm["allow_remote"].as<bool>();
  // leader has no default, so as<>() without the count() check would throw when the flag is
  // absent. The same holds for the other guarded options below; when their flag is missing, the
  // field keeps the value StandinOptions gave it. For an option with a default, count() is never 0
  // and would tell nothing.
  if (vm.count("leader")) o.leader = vm["leader"].as<std::string>();
  o.ttl_ms = vm["ttl_ms"].as<int64_t>();
  o.allow_kill_ttl = vm["allow_kill_ttl"].as<bool>();
  // 0 is handed on unchanged. Going by the help text, it stands for ttl_ms/12, so 1000 ms with the
  // default ttl_ms of 12000, and an explicit period must then stay below 4000 ms.
  o.stream_keepalive_ms = vm["stream_keepalive_ms"].as<int64_t>();
  std::string why;
  // The && keeps the parser from running without the flag. On failure, why carries the text for
  // stderr.
  if (vm.count("slots") && !ParseSlots(vm["slots"].as<std::string>(), &o.slots, &why)) {
    std::cerr << "quarhead_standin: " << why << std::endl;
    return 2;
  }
  o.expect_servers = vm["expect_servers"].as<int>();
  o.db_fs = vm["db_fs"].as<std::string>();
  o.move_step_timeout_ms = vm["move_step_timeout_ms"].as<int64_t>();
  o.balance_moves = vm["balance_moves"].as<int>();
  o.balance_delay_ms = vm["balance_delay_ms"].as<int64_t>();
  o.move_interval_ms = vm["move_interval_ms"].as<int64_t>();
  o.max_queued_moves = vm["max_queued_moves"].as<int>();
  if (vm.count("state_dir")) o.state_dir = vm["state_dir"].as<std::string>();
  o.region_version_default = vm["region_version_default"].as<int64_t>();
  if (vm.count("reap_node")) o.reap_node = vm["reap_node"].as<std::string>();
  if (vm.count("space_config") && !LoadSpaceConfig(vm["space_config"].as<std::string>(), &o.space_config, &why)) {
    std::cerr << "quarhead_standin: " << why << std::endl;
    return 2;
  }
  o.io_switch_off = vm["io_switch_off"].as<bool>();
  o.expire_servers = vm["expire_servers"].as<bool>();
  o.report_interval_sec = vm["report_interval_sec"].as<uint32_t>();
  o.available_capacity = vm["available_capacity"].as<int64_t>();
  o.total_capacity = vm["total_capacity"].as<int64_t>();
  if (vm.count("chunkstore")) o.chunkstore = vm["chunkstore"].as<std::string>();

  // Before any thread starts: the signals are waited for, never handled.
  sc::BlockStopSignals();

  StandinMaster master(o);
  // Reuses why: an empty result means the master is up, anything else is the reason it is not.
  why = master.Start();
  if (!why.empty()) {
    std::cerr << "quarhead_standin: " << why << std::endl;
    return 1;
  }
  std::cout << "standin: listen " << master.listen_address().as_str() << std::endl;
  // Holds the main thread here for the whole life of the server; it relies on BlockStopSignals
  // having run above.
  sc::WaitForStopSignal();
  std::cout << "standin: stop" << std::endl;
  // The "stop" line is printed before this call, so it marks the beginning of the shutdown, not
  // its end. A stop by signal exits with 0.
  master.Stop();
  return 0;
}

}  // namespace

// Declares the flags, parses them and picks one mode: --probe first, then --admin, otherwise
// serving. With both flags given, --probe wins.
int main(int argc, char** argv) {
  sc::LogRpcToStderr("quarhead_standin");
  po::options_description desc("quarhead_standin options");
  // clang-format off
  desc.add_options()
      ("help", "this text")
      ("listen", po::value<std::string>()->default_value("127.0.0.1:9001"),
       "ip:port to serve on; port 0 takes a free one")
      ("allow_remote", po::value<bool>()->default_value(false)->implicit_value(true),
       "allow a --listen address outside 127.0.0.0/8 (no authentication!)")
      ("leader", po::value<std::string>(), "follower mode: refuse everything but QueryLeader, naming this ip:port")
      ("ttl_ms", po::value<int64_t>()->default_value(12000), "lease handed to servers")
      ("allow_kill_ttl", po::value<bool>()->default_value(false)->implicit_value(true),
       "allow a ttl_ms below 100, 0 included (servers end themselves)")
      ("stream_keepalive_ms", po::value<int64_t>()->default_value(0),
       "keepalive push period; 0: ttl_ms/12; must stay below ttl_ms/3")
      ("slots", po::value<std::string>(), "the cluster's slots, e.g. 1-4 or 1,2,7 (from 1), dealt to the servers by count")
      ("expect_servers", po::value<int>()->default_value(1), "deal the slots once this many servers registered")
      ("db_fs", po::value<std::string>()->default_value("local"),
       "where the servers keep their slot databases: local (slots never change servers) or stream (moves and "
       "takeovers of the slots of a server whose lease ended)")
      ("move_step_timeout_ms", po::value<int64_t>()->default_value(30000), "how long a move's step waits for its report")
      ("balance_moves", po::value<int>()->default_value(1),
       "with --db_fs=stream: moves the master starts by itself at once while the live servers' slot counts differ "
       "by more than one (0: none); admin moves waiting or under way count among them")
      ("balance_delay_ms", po::value<int64_t>()->default_value(5000),
       "the first such move this long after a server registered, the next as long after the last began; a slot an "
       "admin move ended this long ago is not moved by the master")
      ("move_interval_ms", po::value<int64_t>()->default_value(5000),
       "refuse a move of a slot that began to move less than this long ago")
      ("max_queued_moves", po::value<int>()->default_value(16), "admin moves and balances waiting; more are refused")
      ("state_dir", po::value<std::string>(), "keep view version, slots and region versions here")
      ("region_version_default", po::value<int64_t>()->default_value(1), "version of a region never updated")
      ("reap_node", po::value<std::string>(), "ip:port named by GetReapNodeInfo")
      ("space_config", po::value<std::string>(), "text-format SpaceConfig file")
      ("io_switch_off", po::value<bool>()->default_value(false)->implicit_value(true),
       "tell servers to switch their I/O off")
      ("expire_servers", po::value<bool>()->default_value(true)->implicit_value(true),
       "drop a server silent for ttl_ms")
      ("report_interval_sec", po::value<uint32_t>()->default_value(10), "interval answered to reports")
      ("available_capacity", po::value<int64_t>()->default_value(int64_t{1} << 40), "bytes")
      ("total_capacity", po::value<int64_t>()->default_value(int64_t{1} << 41), "bytes")
      ("chunkstore", po::value<std::string>(),
       "ip:port of the chunk store's master: answer its capacity (polled every second) instead of the two above")
      ("probe", po::value<std::string>(), "play a server against the master at ip:port and print its first push")
      ("probe_host", po::value<std::string>(), "the ip:port the probe registers as")
      ("probe_timeout_ms", po::value<int64_t>()->default_value(10000), "how long the probe waits")
      ("admin", po::value<std::string>(),
       "send the command after the flags to the master at ip:port: move SLOT IP:PORT|auto, balance, view")
      ("admin_timeout_ms", po::value<int64_t>()->default_value(300000), "how long --admin waits for its command's end");
  // clang-format on
  po::options_description hidden;
  // Kept apart from desc because users type these words bare, not as --command. The vector type
  // lets several words collect under the one name.
  hidden.add_options()("command", po::value<std::vector<std::string>>(), "admin command");
  po::positional_options_description positional;
  // -1 sets no limit on the number of words. With a limit of 1, "move 3 auto" would be rejected at
  // its second word.
  positional.add("command", -1);
  po::variables_map vm;
  // A result of 0 or more is the exit code and ends the program here; a negative one means go on
  // with vm filled.
  if (const int rc = sc::ParseCommandLine("quarhead_standin", argc, argv, desc, &vm, &hidden, &positional); rc >= 0) {
    return rc;
  }
  if (vm.count("probe")) return Probe(vm);
  if (vm.count("admin")) return Admin(vm);
  // Without this check, "quarhead_standin view" would ignore the word and start a master. It must
  // come after the --admin branch, where such words are expected.
  if (vm.count("command")) {
    std::cerr << "quarhead_standin: a command goes with --admin" << std::endl;
    return 2;
  }
  return Serve(vm);
}
