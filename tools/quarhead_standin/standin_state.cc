#include "tools/quarhead_standin/standin_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/quarhead_standin/standin_config.h"

namespace zelbo::tolm::tools::standin {

namespace {

constexpr const char* kMagic = "quarhead_standin state 1";

bool ToInt64(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && p == end;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string StateFilePath(const std::string& state_dir) { return state_dir + "/standin.state"; }

bool LoadState(const std::string& path, StandinState* state, bool* found, std::string* error) {
  *found = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = Errno("state " + path);
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    *error = Errno("state " + path);
    return false;
  }
  StandinState s;
  std::string line;
  int number = 0;
  bool magic = false;
  bool version = false;
  auto fail = [&](const std::string& why) {
    *error = "state " + path + ": line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (!magic) {
      if (line != kMagic) return fail("not a stand-in state file");
      magic = true;
      continue;
    }
    std::istringstream words(line);
    std::string kind;
    std::string a;
    std::string b;
    std::string extra;
    words >> kind >> a >> b;
    if (words >> extra) return fail("trailing words");
    if (kind == "view_version" && b.empty()) {
      if (!ToInt64(a, &s.view_version) || s.view_version < 1) return fail("bad view_version");
      version = true;
    } else if (kind == "host" && !b.empty()) {
      common::ServerAddress host;
      if (!ParseEndpoint(a, &host) || host.ip() == 0 || host.port() == 0) return fail("bad host");
      std::vector<int32_t> slots;
      std::string why;
      if (b != "-" && !ParseSlots(b, &slots, &why)) return fail(why);
      if (!s.slots_by_host.emplace(host, std::move(slots)).second) return fail("host listed twice");
    } else if (kind == "region" && !b.empty()) {
      int64_t sn = 0;
      int64_t v = 0;
      if (!ToInt64(a, &sn) || !ToInt64(b, &v)) return fail("bad region");
      if (!s.region_versions.emplace(sn, v).second) return fail("region listed twice");
    } else {
      return fail("unknown line");
    }
  }
  if (in.bad()) {
    *error = Errno("state " + path);
    return false;
  }
  if (!magic || !version) {
    *error = "state " + path + ": incomplete";
    return false;
  }
  *state = std::move(s);
  *found = true;
  return true;
}

bool SaveState(const std::string& path, const StandinState& state, std::string* error) {
  std::string text = std::string(kMagic) + "\n";
  text += "view_version " + std::to_string(state.view_version) + "\n";
  for (const auto& [host, slots] : state.slots_by_host) {
    std::string list;
    for (int32_t s : slots) list += (list.empty() ? "" : ",") + std::to_string(s);
    text += "host " + host.as_str() + " " + (list.empty() ? "-" : list) + "\n";
  }
  for (const auto& [sn, v] : state.region_versions) {
    text += "region " + std::to_string(sn) + " " + std::to_string(v) + "\n";
  }

  const std::string dir = DirOf(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("state directory " + dir);
    return false;
  }
  // A fresh file: never write through a left-over file or link.
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    *error = Errno("state " + tmp);
    return false;
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("state " + tmp);
    return false;
  }
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const std::string write_error = written ? "" : Errno("state " + tmp);
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    *error = write_error;
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = Errno("state " + path);
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself must survive a crash.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace zelbo::tolm::tools::standin
