// The server's end of the local console channel: the receiver of the queue
// "tolmlocalcli-<server name>" with the server's console commands bound to
// it. The console tool on this host and the server's own console RPC service
// (for the commands it does not answer itself) send commands here.
#pragma once

#include <functional>
#include <string>

#include "common/cli/local_cli_receiver.h"
#include "common/error.h"
#include "kv/quarnode/cli/health.h"

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn::scheduler {
class Scheduler;
}

namespace zelbo::tolm::kv::qn::cli {

// Console command handlers: each takes the received command and fills
// `*output`; 0 success, 22 invalid usage (the usage text is the output),
// other codes as the command gives them. Those that reach the I/O workers
// take the server's scheduler.
int HandlePerfCommand(scheduler::Scheduler* workers, const ServerObjects& server, ::cli::Command&& cmd,
                      std::string* output);
int HandleSlotCommand(const ServerObjects& server, ::cli::Command&& cmd, std::string* output);
int HandleRegionCommand(scheduler::Scheduler* workers, const ServerObjects& server, ::cli::Command&& cmd,
                        std::string* output);
int HandleLogCommand(::cli::Command&& cmd, std::string* output);
int HandleGcCommand(const ServerObjects& server, ::cli::Command&& cmd, std::string* output);
int HandleMemCommand(const std::string& log_dir, ::cli::Command&& cmd, std::string* output);
int HandleMeTaCommand(scheduler::Scheduler* workers, const ServerObjects& server, ::cli::Command&& cmd,
                      std::string* output);
// "config dump", "config get" and "config set" on the configuration
// snapshot, as the console RPC service answers them; a set is logged with
// the sender's reply endpoint as the caller.
int HandleConfigDumpCommand(::cli::Command&& cmd, std::string* output);
int HandleConfigGetCommand(::cli::Command&& cmd, std::string* output);
int HandleConfigSetCommand(::cli::Command&& cmd, std::string* output);

class CliService {
 public:
  // Takes the name of the queue "tolmlocalcli-<server_name>". A leftover
  // queue of an earlier process is removed; the queue of a live process
  // (another server started with the same name) is left alone and Start
  // then fails. The commands reach the I/O workers of `workers`, the
  // server's scheduler (not owned; it outlives the receiver thread), and act
  // on `server`'s objects. `log_dir` is where "mem --heap-profiler" writes
  // (the server's log_dir).
  CliService(std::string server_name, scheduler::Scheduler* workers, std::string log_dir, ServerObjects server = {});
  CliService(const CliService&) = delete;
  CliService& operator=(const CliService&) = delete;
  // Stops and joins the receiver thread and removes the queue.
  ~CliService() = default;

  // What the command "health" reads (cli/health.h); without it the answer
  // is "unknown: no health check", code 1. Before Start.
  void SetHealthCheck(std::function<HealthFacts()> facts) { health_ = std::move(facts); }

  // Binds the command texts "perf transport start", "perf transport stop",
  // "perf", "slot", "region", "log", "gc", "mem", "meta", "config dump",
  // "config get", "config set" and "health" to their handlers and starts the receiver
  // thread "cli-receiver". Commands are answered from here on, one at a
  // time. A second call while the thread runs does nothing. Fails when the
  // queue belongs to another live process or cannot be opened. Main thread.
  common::Error Start();
  // Asks the receiver thread to end (it notices within 100 ms); returns at
  // once.
  void Stop();
  // Waits for the receiver thread when one was started.
  void Join();

  const std::string& QueueName() const { return receiver_.QueueName(); }

 private:
  common::cli::LocalCliReceiver receiver_;
  scheduler::Scheduler* const workers_;
  const std::string log_dir_;
  const ServerObjects server_;
  bool started_ = false;
  std::function<HealthFacts()> health_;
};

}  // namespace zelbo::tolm::kv::qn::cli
