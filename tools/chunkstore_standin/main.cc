// chunkstore_standin: a chunk store for one machine (chunk masters and
// chunk servers in one process), so that a quarnode and tests run against
// replicated and erasure-coded pools without a real one.
//
//   chunkstore_standin [--pools=FILE] [--state_dir=DIR] [flags]   serve
//   chunkstore_standin --probe=127.0.0.1:9210                     one Ask
//   chunkstore_standin --admin=127.0.0.1:PORT COMMAND             one fault switch
//
// --unsafe_ack_ms=MS is a test knob, never for data anyone keeps: changes
// are answered before they are on disk (journal.h), so that a crash test can
// show it notices acknowledged writes a kill -9 loses.
//
// The first stdout line is "chunkstore: listen IP:PORT", then one
// "chunkstore: server N IP:PORT disks IDS" per chunk server, then the
// followers, the admin address and, with --data_path, "chunkstore: data
// IP:PORT" (the chunk I/O messages of every chunk server, data_path.h;
// each vdisk's io_address is then "IP:PORT@0,<its RPC address>"). SIGINT
// or SIGTERM stops it.
#include <algorithm>
#include <atomic>
#include <boost/program_options.hpp>
#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/server_address.h"
#include "tolm_log/tolm_log.h"
#include "tools/chunkstore_standin/data_path.h"
#include "tools/chunkstore_standin/master_state.h"
#include "tools/chunkstore_standin/probe.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/standin_common/program.h"

namespace {

namespace po = boost::program_options;
namespace sc = zelbo::tolm::tools::standin_common;
using namespace zelbo::tolm::tools::chunkstore;
using zelbo::tolm::common::ServerAddress;

std::chrono::milliseconds Timeout(const po::variables_map& vm) {
  return std::chrono::milliseconds(vm["timeout_ms"].as<int64_t>());
}

int Probe(const po::variables_map& vm) {
  store::AskChunkMasterResponse reply;
  const std::string why = RunProbe(vm["probe"].as<std::string>(), Timeout(vm), &reply);
  if (!why.empty()) {
    std::cerr << "chunkstore_standin: " << why << std::endl;
    return 1;
  }
  std::cout << reply.ShortDebugString() << std::endl;
  return 0;
}

int Admin(const po::variables_map& vm) {
  if (!vm.count("command")) {
    std::cerr << "chunkstore_standin: --admin needs a command" << std::endl;
    return 2;
  }
  std::string command;
  for (const std::string& w : vm["command"].as<std::vector<std::string>>()) command += (command.empty() ? "" : " ") + w;
  std::string message;
  const std::string why = RunAdmin(vm["admin"].as<std::string>(), command, Timeout(vm), &message);
  if (!why.empty()) {
    std::cerr << "chunkstore_standin: " << why << std::endl;
    return 1;
  }
  std::cout << message << std::endl;
  return 0;
}

int Serve(const po::variables_map& vm) {
  StandinOptions o;
  o.listen = vm["listen"].as<std::string>();
  o.allow_remote = vm["allow_remote"].as<bool>();
  o.servers = vm["servers"].as<uint32_t>();
  o.followers = vm["followers"].as<uint32_t>();
  if (vm.count("server_ports")) {
    const std::string range = vm["server_ports"].as<std::string>();
    if (!zelbo::tolm::common::ParsePortRange(range, &o.server_ports_first, &o.server_ports_last)) {
      std::cerr << "chunkstore_standin: --server_ports: '" << range << "' is no FIRST-LAST range of ports" << std::endl;
      return 2;
    }
  }
  o.disk_bytes = vm["disk_bytes"].as<uint64_t>();
  const uint32_t reserve_percent = vm["gc_reserve_percent"].as<uint32_t>();
  if (reserve_percent > 50) {
    std::cerr << "chunkstore_standin: --gc_reserve_percent: at most 50, not " << reserve_percent << std::endl;
    return 2;
  }
  o.reserve_bytes = o.disk_bytes / 100 * reserve_percent;
  o.cache_bytes = vm["cache_bytes"].as<uint64_t>();
  o.wwn = vm["wwn"].as<std::string>();
  o.admin_listen = vm["admin_listen"].as<std::string>();
  if (o.admin_listen == "none") o.admin_listen.clear();
  if (vm.count("state_dir")) o.state_dir = vm["state_dir"].as<std::string>();
  o.unsafe_ack_ms = vm["unsafe_ack_ms"].as<int64_t>();
  if (o.unsafe_ack_ms > 0) {
    std::cerr << "chunkstore_standin: warning: --unsafe_ack_ms: writes are answered before they are on disk"
              << std::endl;
  }
  if (vm.count("fault")) o.faults = vm["fault"].as<std::vector<std::string>>();
  if (vm.count("pools")) {
    std::string why;
    if (!LoadPoolFile(vm["pools"].as<std::string>(), &o.pools, &why)) {
      std::cerr << "chunkstore_standin: " << why << std::endl;
      return 2;
    }
  }
  if (vm.count("pool_room")) {
    for (const std::string& room : vm["pool_room"].as<std::vector<std::string>>()) {
      const size_t colon = room.find(':');
      uint32_t id = 0;
      uint32_t percent = 0;
      const char* end = room.data() + room.size();
      const bool parsed = colon != std::string::npos &&
                          std::from_chars(room.data(), room.data() + colon, id).ptr == room.data() + colon &&
                          colon + 1 < room.size() && std::from_chars(room.data() + colon + 1, end, percent).ptr == end;
      auto pool = std::find_if(o.pools.begin(), o.pools.end(), [id](const auto& p) { return p.pool_id == id; });
      if (!parsed || pool == o.pools.end()) {
        std::cerr << "chunkstore_standin: --pool_room: '" << room << "' is no POOL:PERCENT of a pool served"
                  << std::endl;
        return 2;
      }
      pool->room_percent = percent;
    }
  }
  if (o.allow_remote) {
    std::cerr << "chunkstore_standin: warning: --allow_remote: the chunk store has no authentication" << std::endl;
  }

  // Before any thread starts: the signals are waited for, never handled.
  sc::BlockStopSignals();

  // The data path listens first, so that the maps name it; it answers
  // nothing before the store has started.
  DataPathFront data_path;
  std::atomic<StandinChunkStore*> serving{nullptr};
  if (vm["data_path"].as<bool>()) {
    // The message library logs about six debug lines per message: at that
    // level the log, not the chunk I/O, takes the worker's time.
    zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::info);
    ServerAddress at;
    ParseEndpoint(o.listen, &at);
    // The port of before, so that a server's connections find it again at
    // once (a state it cannot read, the store's start refuses below).
    MasterState kept;
    bool found = false;
    std::string unread;
    if (!o.state_dir.empty()) LoadMasterState(MasterStatePath(o.state_dir), &kept, &found, &unread);
    const std::string why = data_path.Start(
        at.ip_str(),
        [&serving](const store::ChunkIORequest& req, std::string_view attachment, store::ChunkIOResponse* resp,
                   std::string* reply, std::function<void()> done) {
          StandinChunkStore* s = serving.load();
          if (s == nullptr) {
            resp->set_r(zelbo::tolm::error::kErrorChunkClientConnectFail);
            return done();
          }
          s->ServeDataRequest(req, attachment, resp, reply, std::move(done));
        },
        kept.data_port);
    if (!why.empty()) {
      std::cerr << "chunkstore_standin: " << why << std::endl;
      return 1;
    }
    o.data_address = data_path.address();
  }

  StandinChunkStore store(o);
  const std::string why = store.Start();
  if (!why.empty()) {
    std::cerr << "chunkstore_standin: " << why << std::endl;
    return 1;
  }
  serving.store(&store);
  const auto masters = store.master_addresses();
  std::cout << "chunkstore: listen " << masters.at(0).as_str() << "\n";
  for (uint32_t n = 1; n <= o.servers; ++n) {
    std::cout << "chunkstore: server " << n << " " << store.server_address(n).as_str() << " disks " << n << "\n";
  }
  for (size_t e = 1; e < masters.size(); ++e) {
    std::cout << "chunkstore: follower " << e << " " << masters[e].as_str() << "\n";
  }
  if (!o.admin_listen.empty()) std::cout << "chunkstore: admin " << store.admin_address().as_str() << "\n";
  if (!o.data_address.empty()) std::cout << "chunkstore: data " << o.data_address << "\n";
  for (const std::string& note : store.start_notes()) std::cout << "chunkstore: " << note << "\n";
  std::cout << std::flush;
  sc::WaitForStopSignal();
  std::cout << "chunkstore: stop" << std::endl;
  serving.store(nullptr);
  data_path.Stop();
  store.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sc::LogRpcToStderr("chunkstore_standin");
  po::options_description desc("chunkstore_standin options");
  // clang-format off
  desc.add_options()
      ("help", "this text")
      ("listen", po::value<std::string>()->default_value("127.0.0.1:9210"),
       "ip:port of the leading chunk master; port 0 takes a free one (with --state_dir: the one of before)")
      ("allow_remote", po::value<bool>()->default_value(false)->implicit_value(true),
       "allow a --listen address outside 127.0.0.0/8 (no authentication!)")
      ("servers", po::value<uint32_t>()->default_value(4), "chunk servers, one vdisk each")
      ("followers", po::value<uint32_t>()->default_value(0), "master endpoints that do not lead")
      ("server_ports", po::value<std::string>(),
       "FIRST-LAST: the chunk servers' ports, then the followers', in order (default: free ports, kept in "
       "--state_dir); the data path's port comes from QX_TCP_LISTEN_PORTS")
      ("pools", po::value<std::string>(), "INI pool file (see pools.example.ini)")
      ("pool_room", po::value<std::vector<std::string>>(),
       "POOL:PERCENT: a share of each vdisk for that pool's shards alone, and all they may fill (repeatable; the "
       "pool file's room_percent); the other pools share the rest")
      ("disk_bytes", po::value<uint64_t>()->default_value(uint64_t{1} << 30), "data and metas a vdisk holds")
      ("gc_reserve_percent", po::value<uint32_t>()->default_value(3),
       "share of each vdisk that only GC copies may fill: a store full of garbage can still be collected")
      ("cache_bytes", po::value<uint64_t>()->default_value(uint64_t{64} << 20),
       "memory for journal blocks read lately, all vdisks together (the shards' bytes stay in the journals "
       "under --state_dir); 0: none")
      ("state_dir", po::value<std::string>(), "keep shards, ids, map versions and ports here")
      ("wwn", po::value<std::string>()->default_value("chunkstore-standin"), "the cluster's name")
      ("admin_listen", po::value<std::string>()->default_value("127.0.0.1:0"),
       "loopback ip:port of the admin service; none: no admin service")
      ("fault", po::value<std::vector<std::string>>(), "a fault switch to start with (repeatable)")
      ("unsafe_ack_ms", po::value<int64_t>()->default_value(0),
       "test knob, unsafe: answer changes before they are on disk, journalling them MS ms later "
       "(a kill -9 loses acknowledged writes); 0: off")
      ("probe", po::value<std::string>(), "ask the master at ip:port once and print its answer")
      ("admin", po::value<std::string>(), "send COMMAND to the admin service at ip:port")
      ("data_path", po::value<bool>()->default_value(false)->implicit_value(true),
       "also serve chunk I/O messages over kernel TCP at a free port of the listen address (with "
       "--state_dir: the one of before)")
      ("timeout_ms", po::value<int64_t>()->default_value(5000), "how long --probe and --admin wait");
  // clang-format on
  po::options_description hidden;
  hidden.add_options()("command", po::value<std::vector<std::string>>(), "admin command");
  po::positional_options_description positional;
  positional.add("command", -1);
  po::variables_map vm;
  if (const int rc = sc::ParseCommandLine("chunkstore_standin", argc, argv, desc, &vm, &hidden, &positional); rc >= 0) {
    return rc;
  }
  if (vm.count("probe")) return Probe(vm);
  if (vm.count("admin")) return Admin(vm);
  if (vm.count("command")) {
    std::cerr << "chunkstore_standin: a command goes with --admin" << std::endl;
    return 2;
  }
  return Serve(vm);
}
