// Call-recording fakes of the console command classes (PerfCmd, SlotCmd,
// RegionCmd, GcCmd, MemCmd, MetaToolCmd) for tests. By default a command
// answers 0 with "<class> <cmd text> k=v,k=v" of its options; a test may
// program another answer per class.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn::test {

struct ConsoleCall {
  std::string command_class;  // "PerfCmd", ...
  std::string cmd;
  std::map<std::string, std::string> args;
  // The server's objects the command was made with (null: none).
  const void* slots = nullptr;
  const void* cluster = nullptr;
  const void* space = nullptr;
};

class FakeConsoleCommands {
 public:
  using Behaviour = std::function<int(const ::cli::Command& cmd, std::string* output)>;

  // Forgets the calls and the programmed answers.
  static void Reset();
  static void Program(const std::string& command_class, Behaviour behaviour);
  static std::vector<ConsoleCall> Calls();

  // Used by the fakes, with the server's objects the command holds.
  static int Run(const std::string& command_class, const ::cli::Command& cmd, std::string* output,
                 const void* slots = nullptr, const void* cluster = nullptr, const void* space = nullptr);
};

}  // namespace zelbo::tolm::kv::qn::test
