// vantrel_standin: an fs master and metadata server of the stream file system
// for one machine, so that the server's databases can live on the stream file
// system without a real cluster.
//
//   vantrel_standin                                   serve on 127.0.0.1:9399
//   vantrel_standin --probe=127.0.0.1:9399 --probe_fs=standin_meta
//                                                     look one file system up
//
// The first stdout line is "vantrel_standin: listen <ip:port>"; every later
// line is one event. Lines on stdin inject faults ("fail METHOD CODE N",
// "delay METHOD MS", "silence on|off", "reshard FS", "expire ID"). SIGINT or
// SIGTERM stops it.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/program_options.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tolm_log/tolm_log.h"
#include "tools/gcserver_standin/chunk_io.h"
#include "tools/standin_common/program.h"
#include "tools/vantrel_standin/probe.h"
#include "tools/vantrel_standin/standin_fs.h"
#include "tools/vantrel_standin/standin_options.h"

namespace {

namespace po = boost::program_options;
namespace sc = zelbo::tolm::tools::standin_common;
using namespace zelbo::tolm::tools::vantrel_standin;

// Reads command lines from stdin until it ends or `stop` is set; an ended
// stdin (a job started in the background) only ends the commands.
void ReadCommands(StandinFs* fs, const std::atomic<bool>* stop) {
  std::string pending;
  char buf[4096];
  while (!stop->load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) return;
    pending.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const CommandResult r = fs->Command(line);
      if (!r.ok) std::cerr << r.text << std::endl;
    }
    // A line without its end is no command; nothing that long is one.
    if (pending.size() > 4096) pending.clear();
  }
}

int Probe(const po::variables_map& vm) {
  ProbeOptions o;
  o.master = vm["probe"].as<std::string>();
  o.fs_name = vm["probe_fs"].as<std::string>();
  o.timeout = std::chrono::milliseconds(vm["probe_timeout_ms"].as<int64_t>());
  if (vm.count("tls_cert")) o.tls_cert = vm["tls_cert"].as<std::string>();
  if (vm.count("tls_key")) o.tls_key = vm["tls_key"].as<std::string>();
  if (vm.count("tls_ca")) o.tls_ca = vm["tls_ca"].as<std::string>();
  ::vantrel::GetFSInfoResponse info;
  ::vantrel::GetFsMapResponse map;
  bool map_asked = false;
  const std::string why = RunProbe(o, &info, &map, &map_asked);
  std::cout << "GetFSInfo: " << info.ShortDebugString() << std::endl;
  if (map_asked) std::cout << "GetFsMap: " << map.ShortDebugString() << std::endl;
  if (!why.empty()) {
    std::cerr << "vantrel_standin: probe: " << why << std::endl;
    return 1;
  }
  return 0;
}

int Serve(const po::variables_map& vm) {
  StandinFsOptions o;
  o.listen = vm["listen"].as<std::string>();
  o.allow_remote = vm["allow_remote"].as<bool>();
  if (vm.count("tls_cert")) o.tls_cert = vm["tls_cert"].as<std::string>();
  if (vm.count("tls_key")) o.tls_key = vm["tls_key"].as<std::string>();
  if (vm.count("tls_ca")) o.tls_ca = vm["tls_ca"].as<std::string>();
  if (vm.count("fs")) {
    o.file_systems.clear();
    for (const std::string& text : vm["fs"].as<std::vector<std::string>>()) {
      FsSpec params;
      if (std::string why = ParseFsSpec(text, &params); !why.empty()) {
        std::cerr << "vantrel_standin: " << why << std::endl;
        return 2;
      }
      o.file_systems.push_back(params);
    }
  }
  o.lease_s = vm["lease_s"].as<uint32_t>();
  o.break_silent_ms = vm["break_silent_ms"].as<int64_t>();
  if (vm.count("state_dir")) o.state_dir = vm["state_dir"].as<std::string>();
  o.journal_fold_bytes = vm["journal_fold_bytes"].as<int64_t>();
  // Used by the one thread that frees chunks.
  std::unique_ptr<zelbo::tolm::tools::gcserver::ChunkIo> freer;
  if (vm.count("chunkstore")) {
    // A delete is given up after three times 2 s; a chunk already gone counts as freed.
    freer = std::make_unique<zelbo::tolm::tools::gcserver::ChunkIo>(vm["chunkstore"].as<std::string>(), 2000);
    o.free_chunk = [f = freer.get()](uint64_t id) { return f->Delete(id); };
  }
  if (std::string why = CheckOptions(o); !why.empty()) {
    std::cerr << "vantrel_standin: " << why << std::endl;
    return 2;
  }

  // Before any thread starts: the signals are waited for, never handled.
  sc::BlockStopSignals();

  StandinFs fs(o);
  if (std::string why = fs.Start(); !why.empty()) {
    std::cerr << "vantrel_standin: " << why << std::endl;
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread commands(ReadCommands, &fs, &stop);
  sc::WaitForStopSignal();
  stop = true;
  commands.join();
  std::cout << "vantrel_standin: stop" << std::endl;
  fs.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The store client's own records (one per chunk freed) would bury the events.
  zelbo::tolm::Logger::SetCoreSeverityLvl(zelbo::tolm::logger::level::error);
  sc::LogRpcToStderr("vantrel_standin");
  po::options_description desc("vantrel_standin options");
  // clang-format off
  desc.add_options()
      ("help", "this text")
      ("listen", po::value<std::string>()->default_value("127.0.0.1:9399"),
       "ip:port to serve on (the map names it as the metadata server); port 0 takes a free one")
      ("allow_remote", po::value<bool>()->default_value(false)->implicit_value(true),
       "allow a --listen address outside 127.0.0.0/8 (nothing authenticates callers but TLS)")
      ("tls_cert", po::value<std::string>(), "PEM certificate: mutual TLS with --tls_key and --tls_ca")
      ("tls_key", po::value<std::string>(), "PEM private key of --tls_cert")
      ("tls_ca", po::value<std::string>(), "PEM CA that signs the peers' certificates")
      ("fs", po::value<std::vector<std::string>>()->composing(),
       "NAME:ID:POOL, repeatable: a file system (ID 1-65535) with its data in chunk store pool POOL (1-255); "
       "default standin_meta:1:1")
      ("lease_s", po::value<uint32_t>()->default_value(30),
       "client lease in seconds; a client silent for twice as long is expired")
      ("break_silent_ms", po::value<int64_t>()->default_value(3000),
       "a write open that meets a holder without a heartbeat for this long expires the holder and is granted "
       "(0: holds end only with the lease)")
      ("state_dir", po::value<std::string>(), "keep ids, file systems, namespaces, inodes and opens here")
      ("journal_fold_bytes", po::value<int64_t>()->default_value(int64_t{4} << 20),
       "journal size at which it folds into a snapshot")
      ("chunkstore", po::value<std::string>(),
       "ip:port of the chunk store's master: free a deleted file's chunks there once no client holds it open")
      ("probe", po::value<std::string>(), "look a file system up at the fs master ip:port and print the replies")
      ("probe_fs", po::value<std::string>()->default_value("standin_meta"), "the file system the probe looks up")
      ("probe_timeout_ms", po::value<int64_t>()->default_value(5000), "how long each probe call may take");
  // clang-format on
  po::variables_map vm;
  if (const int rc = sc::ParseCommandLine("vantrel_standin", argc, argv, desc, &vm); rc >= 0) return rc;
  if (vm.count("probe")) return Probe(vm);
  return Serve(vm);
}
