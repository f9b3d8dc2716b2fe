// The stand-ins' log files as the run scripts keep them: every line with
// the time it was written, appended across restarts, rotated by size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelbo::tolm::tools::standin_common {

struct StampedLogOptions {
  std::string path;
  // The file is rotated before a line would take it past this many bytes:
  // path.1 is the newest old file, path.<keep> the oldest kept.
  int64_t max_bytes = int64_t{64} << 20;
  int keep = 3;
  // The clock of the stamps; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// "2026-12-30T20:20:06.648" in local time.
std::string TimeStamp(std::chrono::system_clock::time_point t);

// The stamp goes at the end of the line (" @<stamp>"), so that a line still
// begins with the program's own event text that readers look for.
class StampedLog {
 public:
  explicit StampedLog(StampedLogOptions options);
  ~StampedLog();
  StampedLog(const StampedLog&) = delete;
  StampedLog& operator=(const StampedLog&) = delete;

  // Opens (creates, or appends to) the file. "" or why not.
  std::string Open();
  // Writes one line (without its newline) and its stamp. "" or why not: the
  // line is then lost whole (nothing of it stays in the file), and the next
  // line written says how many were lost before it.
  std::string Write(std::string_view line);

 private:
  std::string Rotate();
  std::string Append(std::string_view line);

  StampedLogOptions options_;
  int fd_ = -1;
  int64_t bytes_ = 0;
  int64_t lost_ = 0;
  std::string lost_why_;
};

// Copies `in` line by line into the log until it ends; a last line without
// its newline is written too, a line longer than `max_line` in pieces. Lines
// the file does not take (a full disk) are dropped and the copy goes on, so
// the writer never finds its output closed; `on_loss` hears why at the
// first line of each run of lost ones. "" or why reading stopped.
std::string CopyLines(int in, StampedLog* log, size_t max_line = 65536,
                      const std::function<void(const std::string&)>& on_loss = {});

}  // namespace zelbo::tolm::tools::standin_common
