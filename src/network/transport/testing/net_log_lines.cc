/*
 * Collects formatted log lines in a process-wide list while a NetLogLines object exists, by
 * swapping the log handler on construction and restoring the stdout one on destruction. The list
 * outlives the object and is emptied by the next one.
 */
#include "network/transport/testing/net_log_lines.h"

#include <cstdio>
#include <mutex>

#include "network/transport/log.h"
#include "network/transport/log_limit.h"

namespace zelbo::tolm::network::transport::test {
namespace {

std::mutex g_lines_mu;
std::vector<NetLogLine> g_lines;

int Capture(const char*, const char*, int, int level, const char* format, va_list args) {
  char text[1024];
  // Text beyond 1023 characters is cut off.
  std::vsnprintf(text, sizeof(text), format, args);
  std::lock_guard<std::mutex> lock(g_lines_mu);
  g_lines.push_back({level, text});
  return 0;
}

}  // namespace

NetLogLines::NetLogLines() {
  // Lines an earlier case of the process logged count against no limit.
  qx_log_limits_reset();
  {
    std::lock_guard<std::mutex> lock(g_lines_mu);
    g_lines.clear();
  }
  SetNetLogHandler(&Capture);
}

NetLogLines::~NetLogLines() { SetNetLogHandler(&NetLogHandlerStdOut); }

std::vector<NetLogLine> NetLogLines::Lines() const {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  return g_lines;
}

int NetLogLines::Count(std::string_view part, int level) const {
  int n = 0;
  for (const NetLogLine& l : Lines()) {
    // A negative level matches every level, and a line counts once however often part occurs in
    // it.
    if ((level < 0 || l.level == level) && l.text.find(part) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace zelbo::tolm::network::transport::test
