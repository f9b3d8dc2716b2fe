/*
 * Turns console command texts into calls on the server's objects and sends each result back as a
 * code and a text. Start binds a handler to each text and then starts the receiver, whose thread
 * runs the handlers. Most handlers build a command object for that one call from the pointers they
 * were given, so nothing is kept in it between commands. The log and config handlers pass the
 * arguments on as options instead. Stop followed by Join ends the thread, after which Start may be
 * called again.
 */
#include "kv/quarnode/cli/cli_service.h"

#include <utility>

#include "cli.pb.h"
#include "common/cli/console_request.h"
#include "kv/quarnode/cli/gc_cmd.h"
#include "kv/quarnode/cli/mem_cmd.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/cli/perf_cmd.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/cli/slot_cmd.h"
#include "kv/quarnode/service/config_command.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {

common::console::CommandOptions OrderedArgs(const ::cli::Command& cmd) {
  return common::console::CommandOptions(cmd.args().begin(), cmd.args().end());
}

// Only the key's presence counts, not its value. Keys carry no dashes, so "config dump -h" arrives
// as "h" and is answered with the usage and code 22.
bool WantsHelp(const common::console::CommandOptions& options) {
  return options.count("help") != 0 || options.count("h") != 0;
}

}  // namespace

int HandlePerfCommand(scheduler::Scheduler* workers, const ServerObjects& server, ::cli::Command&& cmd,
                      std::string* output) {
  return PerfCmd(workers, server.slots, server.space).Execute(cmd, output);
}
int HandleSlotCommand(const ServerObjects& server, ::cli::Command&& cmd, std::string* output) {
  return SlotCmd(server.slots).Execute(cmd, output);
}
int HandleRegionCommand(scheduler::Scheduler* workers, const ServerObjects& server, ::cli::Command&& cmd,
                        std::string* output) {
  return RegionCmd(workers, server.slots).Execute(cmd, output);
}
int HandleGcCommand(const ServerObjects& server, ::cli::Command&& cmd, std::string* output) {
  return GcCmd(server.cluster).Execute(cmd, output);
}
int HandleMemCommand(const std::string& log_dir, ::cli::Command&& cmd, std::string* output) {
  return MemCmd(log_dir).Execute(cmd, output);
}
int HandleMeTaCommand(scheduler::Scheduler* workers, const ServerObjects& server, ::cli::Command&& cmd,
                      std::string* output) {
  return MetaToolCmd(workers, server.slots).Execute(cmd, output);
}

int HandleLogCommand(::cli::Command&& cmd, std::string* output) {
  const common::console::CommandOptions options = OrderedArgs(cmd);
  return common::console::ExecuteLogCommand(&options, output, "local console " + cmd.cli_name());
}

int HandleConfigDumpCommand(::cli::Command&& cmd, std::string* output) {
  const auto options = OrderedArgs(cmd);
  return service::ConfigDump(WantsHelp(options), options, output);
}

int HandleConfigGetCommand(::cli::Command&& cmd, std::string* output) {
  const auto options = OrderedArgs(cmd);
  return service::ConfigGet(WantsHelp(options), options, output);
}

int HandleConfigSetCommand(::cli::Command&& cmd, std::string* output) {
  const auto options = OrderedArgs(cmd);
  // The caller text names the sender in the log: one made as "clitest" shows as "local console
  // clitest(<pid>)".
  return service::ConfigSet(WantsHelp(options), options, "local console " + cmd.cli_name(), output);
}

CliService::CliService(std::string server_name, scheduler::Scheduler* workers, std::string log_dir,
                       ServerObjects server)
    : receiver_(std::move(server_name)), workers_(workers), log_dir_(std::move(log_dir)), server_(server) {}

common::Error CliService::Start() {
  // The running thread reads the handler table without a lock: leave it
  // alone (it already holds these handlers).
  if (started_) return common::Error::NoError();
  // Local copies let the lambdas capture values rather than `this`. What the pointers refer to
  // must still outlive the receiver thread.
  scheduler::Scheduler* workers = workers_;
  const ServerObjects server = server_;
  auto perf = [workers, server](::cli::Command&& cmd, std::string* output) {
    return HandlePerfCommand(workers, server, std::move(cmd), output);
  };
  // The three texts share one handler, and the command tells them apart by the text it carries.
  // "perf transport" alone matches none of them and is refused with 22.
  receiver_.SetHandler("perf transport start", perf);
  receiver_.SetHandler("perf transport stop", perf);
  receiver_.SetHandler("perf", perf);
  receiver_.SetHandler("slot", [server](::cli::Command&& cmd, std::string* output) {
    return HandleSlotCommand(server, std::move(cmd), output);
  });
  receiver_.SetHandler("region", [workers, server](::cli::Command&& cmd, std::string* output) {
    return HandleRegionCommand(workers, server, std::move(cmd), output);
  });
  receiver_.SetHandler("log", HandleLogCommand);
  receiver_.SetHandler("gc", [server](::cli::Command&& cmd, std::string* output) {
    return HandleGcCommand(server, std::move(cmd), output);
  });
  receiver_.SetHandler("mem", [log_dir = log_dir_](::cli::Command&& cmd, std::string* output) {
    return HandleMemCommand(log_dir, std::move(cmd), output);
  });
  receiver_.SetHandler("meta", [workers, server](::cli::Command&& cmd, std::string* output) {
    return HandleMeTaCommand(workers, server, std::move(cmd), output);
  });
  receiver_.SetHandler("config dump", HandleConfigDumpCommand);
  receiver_.SetHandler("config get", HandleConfigGetCommand);
  receiver_.SetHandler("config set", HandleConfigSetCommand);
  // The check is copied here, so one set after this binding does not reach the handler. It runs on
  // the receiver thread, so whatever it reads must allow that.
  receiver_.SetHandler("health", [facts = health_](::cli::Command&& cmd, std::string* output) {
    if (!facts) {
      *output = service::kNoHealthCheck;
      return 1;
    }
    // The facts are gathered anew for each command: when the doors start serving between two
    // calls, the code goes from 1 to 0.
    HealthAnswer a = AnswerHealth(facts(), OrderedArgs(cmd));
    *output = std::move(a.text);
    return a.code;
  });
  common::Error err = receiver_.Start();
  // Set only on success, so a failed Start can be tried again.
  started_ = err.Code() == 0;
  return err;
}

// `started_` stays set until Join, so a Start between the two returns success without starting a
// thread.
void CliService::Stop() { receiver_.Stop(); }

void CliService::Join() {
  receiver_.Join();
  // Cleared only after the wait, when no thread reads the handler table and Start may bind it
  // again.
  started_ = false;
}

}  // namespace zelbo::tolm::kv::qn::cli
