// The vantrel_standin program run by the process tests: its standard input
// a pipe the test writes command lines into, its output in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelbo::tolm::tools::vantrel_standin::test {

// How many times longer waits are in slow (sanitized) builds.
int WaitScale();

// Not thread-safe: one thread at a time drives it.
class Program {
 public:
  Program() = default;
  ~Program();  // kills it when still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs `args` (args[0] the program) in `dir`; output goes to
  // dir/<name>.out and dir/<name>.err.
  bool Start(const std::vector<std::string>& args, const std::string& dir, const std::string& name);
  // Writes one line to its standard input; CloseInput ends it.
  bool Send(const std::string& line);
  void CloseInput();

  std::string Out() const;
  std::string Err() const;
  // Waits until the output holds `text`; false when it never did or the
  // program ended first.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The port of its first line "vantrel_standin: listen 127.0.0.1:<port>",
  // waited for; 0 when it never came.
  int WaitForPort();

  void Signal(int sig);
  // Exit status, or 128 + the signal that ended it; -1 when it did not end
  // in time (it is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool Running();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace zelbo::tolm::tools::vantrel_standin::test
