/*
 * Runs a child process with a pipe as its input and files as its output. Running reaps the child
 * and records its status; the waits poll through it and reread the output files.
 */
#include "tools/vantrel_standin/testing/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/testing/files.h"

namespace zelbo::tolm::tools::vantrel_standin::test {

int WaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  const int n = s != nullptr ? std::atoi(s) : 1;
  // atoi gives 0 for text that is no number, so "abc", "0" and "-2" all mean 1.
  return n > 0 ? n : 1;
}

Program::~Program() {
  CloseInput();
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool Program::Start(const std::vector<std::string>& args, const std::string& dir, const std::string& name) {
  // `dir` only places the output files; the child keeps the caller's working directory.
  out_ = dir + "/" + name + ".out";
  err_ = dir + "/" + name + ".err";
  // A program that ended must not take the test with it on the next Send.
  ::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from seeing
  // end of input after CloseInput. The dup2 copies stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  status_ = -1;
  pid_ = ::fork();
  if (pid_ == 0) {
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(pipe_fds[0], 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  input_ = pipe_fds[1];
  return pid_ > 0;
}

bool Program::Send(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Program::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::string Program::Out() const { return zelbo::tolm::test::ReadFile(out_); }
std::string Program::Err() const { return zelbo::tolm::test::ReadFile(err_); }

bool Program::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Signal 9 gives 128 + 9 = 137. A status of 0 or more stops further waitpid calls on a pid that
  // is already reaped.
  if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

bool Program::WaitForOut(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit * WaitScale();
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) return true;
    // Read once more, as the text may have arrived between the check above and the exit.
    if (!Running()) return Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int Program::WaitForPort() {
  const std::string head = "vantrel_standin: listen 127.0.0.1:";
  // Waiting for the newline ensures the port is complete: 12345 might otherwise be read as 123.
  if (!WaitForOut("\n")) return 0;
  const std::string out = Out();
  if (out.compare(0, head.size(), head) != 0) return 0;
  return std::atoi(out.c_str() + head.size());
}

void Program::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

int Program::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit * WaitScale();
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // With both reset, Running is false and no later signal goes to the reaped pid.
      status_ = -1;
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace zelbo::tolm::tools::vantrel_standin::test
