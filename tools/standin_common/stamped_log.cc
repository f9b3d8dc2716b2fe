/*
 * Appends time-stamped lines to a file and renames it aside when it grows too big. Write is the
 * way in: it reopens a closed file, reports earlier losses, then passes the line to Append, which
 * calls Rotate when needed. bytes_ tracks the length of whole lines in the file and serves both as
 * the measure for rotation and as the point to cut back to after a failed write. CopyLines feeds
 * Write from a descriptor.
 */
#include "tools/standin_common/stamped_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "tools/standin_common/files.h"

namespace zelbo::tolm::tools::standin_common {

std::string TimeStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::system_clock::from_time_t(secs)).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // tm counts years from 1900 and months from 0. A time before the epoch can leave a negative
  // remainder, which is shown as 000.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? 0 : ms));
  return buf;
}

StampedLog::StampedLog(StampedLogOptions options) : options_(std::move(options)) {}

StampedLog::~StampedLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StampedLog::Open() {
  if (options_.keep < 1) return "log " + options_.path + ": keep at least one old file";
  if (options_.max_bytes < 1) return "log " + options_.path + ": max_bytes below 1";
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return Errno("log " + options_.path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Errno("log " + options_.path);
  // Starts from what an earlier run left, so the size limit holds across restarts.
  bytes_ = st.st_size;
  return "";
}

std::string StampedLog::Rotate() {
  ::close(fd_);
  // Marks the file as closed, so that after an early return below the next Write opens it again
  // and the destructor does not close it twice.
  fd_ = -1;
  const std::string& p = options_.path;
  // Goes from the oldest down so that no file is overwritten before it has moved. With keep = 3,
  // .2 becomes .3 (replacing the old .3), .1 becomes .2, and then the current file becomes .1. A
  // gap in the series is fine, hence ENOENT is passed over.
  for (int i = options_.keep - 1; i >= 1; --i) {
    const std::string from = p + "." + std::to_string(i);
    if (::rename(from.c_str(), (p + "." + std::to_string(i + 1)).c_str()) != 0 && errno != ENOENT) {
      return Errno("log " + from + ": rotate");
    }
  }
  if (::rename(p.c_str(), (p + ".1").c_str()) != 0 && errno != ENOENT) return Errno("log " + p + ": rotate");
  return Open();
}

std::string StampedLog::Append(std::string_view line) {
  std::string out(line);
  out += " @";
  out += TimeStamp(options_.clock ? options_.clock() : std::chrono::system_clock::now());
  out += '\n';
  const auto size = static_cast<int64_t>(out.size());
  // With 30-byte lines and a limit of 60, the second line fits exactly (30 + 30) and the third (60
  // + 30) rotates. An empty file is not rotated, so a line longer than the limit still gets
  // written.
  if (bytes_ > 0 && bytes_ + size > options_.max_bytes) {
    if (std::string why = Rotate(); !why.empty()) return why;
  }
  if (!WriteAll(fd_, out)) {
    // The reason is taken first, as ftruncate may change errno.
    std::string why = Errno("log " + options_.path);
    // What part of the line got in goes again: the next line starts whole.
    (void)::ftruncate(fd_, bytes_);
    return why;
  }
  bytes_ += size;
  return "";
}

std::string StampedLog::Write(std::string_view line) {
  // A rotation that could not open the new file leaves it closed.
  if (fd_ < 0) {
    if (std::string why = Open(); !why.empty()) {
      ++lost_;
      lost_why_ = why;
      return why;
    }
  }
  if (lost_ > 0) {
    const std::string note =
        "standin_log: " + std::to_string(lost_) + (lost_ == 1 ? " line" : " lines") + " lost: " + lost_why_;
    if (std::string why = Append(note); !why.empty()) {
      ++lost_;
      return why;
    }
    lost_ = 0;
  }
  if (std::string why = Append(line); !why.empty()) {
    ++lost_;
    lost_why_ = why;
    return why;
  }
  return "";
}

std::string CopyLines(int in, StampedLog* log, size_t max_line,
                      const std::function<void(const std::string&)>& on_loss) {
  bool losing = false;
  auto write = [&](std::string_view piece) {
    const std::string why = log->Write(piece);
    if (!why.empty() && !losing && on_loss) on_loss(why);
    losing = !why.empty();
  };
  // Holds the unfinished line between reads, since a read may end anywhere in it.
  std::string pending;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(in, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errno("read");
    if (got == 0) break;
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view rest = std::string_view(pending).substr(start, nl - start);
      do {  // an empty line is a line too
        // max_line must be at least 1, or `rest` would not shrink. With 5, "0123456789ab" gives
        // "01234", "56789" and "ab".
        const std::string_view piece = rest.substr(0, max_line);
        write(piece);
        rest.remove_prefix(piece.size());
      } while (!rest.empty());
    }
    pending.erase(0, start);
    // Keeps `pending` below max_line, so input without newlines does not pile up in memory.
    while (pending.size() >= max_line) {
      write(std::string_view(pending).substr(0, max_line));
      pending.erase(0, max_line);
    }
  }
  if (!pending.empty()) write(pending);
  return "";
}

}  // namespace zelbo::tolm::tools::standin_common
