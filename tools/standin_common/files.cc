/*
 * Replaces state files whole and reads them back line by line. Both replace functions end in one
 * helper that works relative to an open directory descriptor: it clears the temporary name, writes
 * and syncs a new file, renames it over the old one and syncs the directory. Reading checks the
 * first line itself and leaves the meaning of later lines to the caller's function. A failed
 * system call is reported through errno, so its message must be built before another call can
 * change errno.
 */
#include "tools/standin_common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace zelbo::tolm::tools::standin_common {

namespace {

// `shown` names the file in errors.
bool Replace(int dir_fd, const std::string& dir, const std::string& name, const std::string& shown,
             std::string_view data, std::string* error) {
  const std::string tmp_name = name + ".tmp";
  const std::string tmp = shown + ".tmp";
  // A fresh file: never write through a left-over file or link.
  if (::unlinkat(dir_fd, tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
    *error = Errno("state " + tmp);
    return false;
  }
  // O_EXCL makes the open fail if something took the name again after the unlink.
  const int fd = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("state " + tmp);
    return false;
  }
  const bool written = WriteAll(fd, data) && ::fsync(fd) == 0;
  // Built before close and unlinkat, which may overwrite errno.
  const std::string write_error = written ? "" : Errno("state " + tmp);
  ::close(fd);
  if (!written) {
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    *error = write_error;
    return false;
  }
  // Reached only once the data is synced; renaming earlier could let a crash leave the name on a
  // file with missing contents.
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0) {
    *error = Errno("state " + shown);
    ::unlinkat(dir_fd, tmp_name.c_str(), 0);
    return false;
  }
  // The rename itself must survive a crash.
  if (::fsync(dir_fd) != 0) {
    *error = Errno("state directory " + dir);
    return false;
  }
  return true;
}

}  // namespace

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadStateLines(const std::string& path, const std::string& magic, const std::string& not_magic,
                    const std::function<std::string(const std::string& line)>& line, bool* exists, std::string* error) {
  *exists = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Success with *exists still false, so a caller must look at both.
    if (errno == ENOENT) return true;
    *error = Errno("state " + path);
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = Errno("state " + path);
    return false;
  }
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    const std::string why = number == 1 ? (text == magic ? "" : not_magic) : line(text);
    if (!why.empty()) {
      *error = "state " + path + ": line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  // getline stops the loop at end of file and on a read error alike; only bad() tells them apart.
  if (in.bad()) {
    *error = Errno("state " + path);
    return false;
  }
  if (number == 0) {
    *error = "state " + path + ": incomplete";
    return false;
  }
  *exists = true;
  return true;
}

bool ReplaceFile(const std::string& path, std::string_view data, std::string* error) {
  const size_t slash = path.rfind('/');
  // "state" gives ".", "/state" gives "/" and "/a/state" gives "/a".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    *error = Errno("state directory " + dir);
    return false;
  }
  const bool ok = Replace(dir_fd, dir, name, path, data, error);
  ::close(dir_fd);
  return ok;
}

bool ReplaceFileAt(int dir_fd, const std::string& dir, const std::string& name, std::string_view data,
                   std::string* error) {
  return Replace(dir_fd, dir, name, dir + "/" + name, data, error);
}

}  // namespace zelbo::tolm::tools::standin_common
