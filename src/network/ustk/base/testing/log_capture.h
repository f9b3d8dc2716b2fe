// Test helpers for the stack log: what reaches stderr (through a pipe) and
// what an installed callback receives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "network/ustk/base/log.h"

namespace zelbo::tolm::network::ustk::test {

// Sends fd 2 into a pipe while alive; Take() returns what arrived.
class StderrPipe {
 public:
  StderrPipe() {
    fflush(stderr);
    saved_ = dup(2);
    if (pipe2(fds_, O_NONBLOCK) == 0) dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  std::string Take() {
    fflush(stderr);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

// Installs a callback that keeps each formatted line with its level; the
// stack's own threads may log at the same time as the test's.
class LogLines {
 public:
  struct Line {
    int level;
    std::string text;
  };
  LogLines() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_ = &lines;
    }
    ustk_log_open(&LogLines::Collect);
  }
  ~LogLines() {
    ustk_log_close();
    // A thread that took the callback before the close may still be in it.
    std::lock_guard<std::mutex> lock(mu_);
    lines_ = nullptr;
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::vector<Line> lines;

 private:
  static void Collect(int level, const char*, int, const char*, const char* format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> lock(mu_);
    if (lines_ != nullptr) lines_->push_back({level, buf});
  }
  static inline std::mutex mu_;
  static inline std::vector<Line>* lines_ = nullptr;
};

}  // namespace zelbo::tolm::network::ustk::test
