// The program entry of quarnode: reads the command line, sets up logging and
// the process, creates the server object and the local console service,
// starts the server, serves the RPC door (region, GC and console services),
// joins the cluster, waits for SIGINT or SIGTERM and stops everything in
// order. Everything runs on the main thread.
//
//   quarnode [-n NODE] [-m] [-o]      run (memory store with -m, nop with -o)
//   quarnode -h | -v                  option list | build banner
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc/server.h"
#include "kv/quarnode/door_settings.h"

namespace zelbo::tolm::kv::qn {

namespace cli {
class CliService;
}
namespace scheduler {
class Scheduler;
}
namespace service {
class QuarNodeCommandServiceImpl;
}

class ServerMain {
 public:
  // The life of the program; it only moves forward (Init starts it over).
  enum LifeState : int32_t {
    kConstructed = 0,  // also after help, version or a bad command line
    kInitialized = 1,  // the server object and the console service exist
    kListening = 2,    // the RPC door listens
    kRunning = 3,      // in the main loop
    kStopped = 4,      // the server object was stopped (or is stopping)
    kDestroyed = 5,    // the server object was destroyed
  };

  // Sets kConstructed and runs Init.
  ServerMain(int argc, char** argv);
  // Stop, then Term; the RPC server (and the services it owns) and the
  // console service go with the object.
  ~ServerMain();
  ServerMain(const ServerMain&) = delete;
  ServerMain& operator=(const ServerMain&) = delete;

  // 0 once serving; otherwise the result kept since Init: 1 (bad command
  // line, a service not added, the console or the RPC door not started), -1
  // (an information request was answered) or the server object's negative
  // start error.
  int Start();
  // Waits for the quit signal, then stops the RPC door and the server.
  // Always 0.
  int Run();
  // Stops the server object once it served (kListening to kStopped).
  void Stop();
  // Stops what still runs, destroys the server object and stops logging.
  void Term();

  // The process exit status for the last result: 0 after a run, after help
  // or version and after a stop asked during the start, 1 for every failure.
  int ExitStatus(int last_result) const;

  // "quarnode built time: ...", the version with the source revision, and
  // the transport revision: three lines without a final line break.
  static std::string BuildBanner();

  // The RPC door's options from the door settings and the descriptor limit.
  static common::rpc::ServerOptions DoorOptions(const DoorSettings& door, uint64_t fd_limit);
  // The console's "health" answer for the RPC door: "fine; open
  // connections: N", or "unhealthy: <why>; open connections: N" while the
  // door is not serving, its accept loop is short of descriptors, or it is
  // full (at max_connections, or refusing connections for it lately).
  static std::string DoorHealth(const common::rpc::Server& door);
  // The TLS of the server's own channels, apart from the door's: the kinds
  // in client_tls_to present the client files, the others speak plain text
  // (the RPC layer's per-kind TLS for master, GC and peer channels; its
  // default for the chunk store's and the stream file system's).
  static void ApplyClientTls(const DoorSettings& door);

 private:
  void Init(int argc, char** argv);

  std::atomic<LifeState> state_{kConstructed};
  int32_t result_ = 0;
  bool info_answered_ = false;
  bool stopped_in_start_ = false;
  std::string server_name_;
  uint64_t fd_limit_ = 0;
  // The server object's I/O scheduler, handed to the services and the
  // console; null until the server object exists.
  scheduler::Scheduler* workers_ = nullptr;
  std::unique_ptr<cli::CliService> cli_service_;
  // Owned by the RPC server; null until added.
  service::QuarNodeCommandServiceImpl* command_service_ = nullptr;
  common::rpc::Server rpc_server_;
};

}  // namespace zelbo::tolm::kv::qn
