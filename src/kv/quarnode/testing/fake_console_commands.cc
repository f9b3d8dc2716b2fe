/*
 * Replaces the Execute methods of the console commands with a recorder. Each Execute passes its
 * class name and the command, and where it has them its object pointers, to
 * FakeConsoleCommands::Run, which logs the call and then answers with the programmed behaviour or
 * a default text. The log and the behaviours sit in one mutex-guarded State that lasts for the
 * whole process, so tests sharing it need Reset between them.
 */
#include "kv/quarnode/testing/fake_console_commands.h"

#include <mutex>

#include "cli.pb.h"
#include "kv/quarnode/cli/gc_cmd.h"
#include "kv/quarnode/cli/mem_cmd.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/cli/perf_cmd.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/cli/slot_cmd.h"

namespace zelbo::tolm::kv::qn::test {

namespace {

struct State {
  std::mutex mu;
  std::vector<ConsoleCall> calls;
  std::map<std::string, FakeConsoleCommands::Behaviour> behaviours;
};

// The State is never destroyed, so a command run during process exit still finds it.
State& GetState() {
  static State* s = new State;
  return *s;
}

}  // namespace

void FakeConsoleCommands::Reset() {
  State& s = GetState();
  std::lock_guard<std::mutex> l(s.mu);
  s.calls.clear();
  s.behaviours.clear();
}

void FakeConsoleCommands::Program(const std::string& command_class, Behaviour behaviour) {
  State& s = GetState();
  std::lock_guard<std::mutex> l(s.mu);
  s.behaviours[command_class] = std::move(behaviour);
}

std::vector<ConsoleCall> FakeConsoleCommands::Calls() {
  State& s = GetState();
  std::lock_guard<std::mutex> l(s.mu);
  return s.calls;
}

int FakeConsoleCommands::Run(const std::string& command_class, const ::cli::Command& cmd, std::string* output,
                             const void* slots, const void* cluster, const void* space) {
  State& s = GetState();
  Behaviour behaviour;
  {
    std::lock_guard<std::mutex> l(s.mu);
    ConsoleCall call{command_class, cmd.cmd(), {cmd.args().begin(), cmd.args().end()}, slots, cluster, space};
    s.calls.push_back(call);
    auto it = s.behaviours.find(command_class);
    if (it != s.behaviours.end()) behaviour = it->second;
  }
  // The behaviour runs as a copy outside the lock, so it can itself call Calls or Program without
  // deadlocking on mu. An empty function programmed for a class falls through to the default text.
  if (behaviour) return behaviour(cmd, output);
  std::string text = command_class + " " + cmd.cmd();
  // Protobuf map order is unspecified, so the options are sorted by key to keep the text stable:
  // cmd show of PerfCmd with b=2 and a=1 gives "PerfCmd show a=1,b=2".
  const std::map<std::string, std::string> args(cmd.args().begin(), cmd.args().end());
  char sep = ' ';
  for (const auto& [k, v] : args) {
    text += sep + k + "=" + v;
    sep = ',';
  }
  *output = text;
  return 0;
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn::cli {

using test::FakeConsoleCommands;

int PerfCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  return FakeConsoleCommands::Run("PerfCmd", cmd, output, slots_, nullptr, space_);
}
int SlotCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  return FakeConsoleCommands::Run("SlotCmd", cmd, output, slots_);
}
int RegionCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  return FakeConsoleCommands::Run("RegionCmd", cmd, output, slots_);
}
int GcCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  return FakeConsoleCommands::Run("GcCmd", cmd, output, nullptr, cluster_);
}
int MemCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  return FakeConsoleCommands::Run("MemCmd", cmd, output);
}
int MetaToolCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  return FakeConsoleCommands::Run("MetaToolCmd", cmd, output, slots_);
}

}  // namespace zelbo::tolm::kv::qn::cli
