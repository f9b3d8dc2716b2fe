#include "tools/chunkstore_standin/master_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zelbo::tolm::tools::chunkstore {

namespace {

constexpr const char* kMagic = "chunkstore_standin master 1";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

template <typename T>
bool Number(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && p == end;
}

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

}  // namespace

std::string MasterStatePath(const std::string& state_dir) { return state_dir + "/master.state"; }

bool PrepareStateDir(const std::string& dir, std::string* error) {
  if (dir.empty()) {
    *error = "state_dir is empty";
    return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("state_dir " + dir);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    *error = Errno("state_dir " + dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    *error = "state_dir " + dir + ": not a directory of this user's that only it may write";
    return false;
  }
  return true;
}

bool LoadMasterState(const std::string& path, MasterState* state, bool* found, std::string* error) {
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
  MasterState s;
  std::string line;
  int number = 0;
  bool magic = false;
  bool end = false;
  auto fail = [&](const std::string& why) {
    *error = "state " + path + ": line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (!magic) {
      if (line != kMagic) return fail("not a chunkstore_standin state file");
      magic = true;
      continue;
    }
    if (end) return fail("lines after the end");
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() == 1 && w[0] == "end") {
      end = true;
    } else if (w.size() == 8 && w[0] == "pool" && w[2] == "seq_limit" && w[4] == "cdmap_ver" && w[6] == "map_crc") {
      uint32_t id = 0;
      MasterState::Pool p;
      if (!Number(w[1], &id) || !Number(w[3], &p.seq_limit) || !Number(w[5], &p.cdmap_ver) ||
          !Number(w[7], &p.map_crc)) {
        return fail("bad pool line");
      }
      if (!s.pools.emplace(id, p).second) return fail("pool listed twice");
    } else if (w.size() == 3 && w[0] == "port") {
      uint32_t who = 0;
      uint16_t port = 0;
      if (!Number(w[1], &who) || !Number(w[2], &port)) return fail("bad port line");
      if (!s.ports.emplace(who, port).second) return fail("port listed twice");
    } else if (w.size() == 2 && w[0] == "down") {
      uint32_t v = 0;
      if (!Number(w[1], &v)) return fail("bad down line");
      s.down_vdisks.insert(v);
    } else {
      return fail("unknown line");
    }
  }
  if (in.bad()) {
    *error = Errno("state " + path);
    return false;
  }
  if (!end) {
    *error = "state " + path + ": incomplete";
    return false;
  }
  *state = std::move(s);
  *found = true;
  return true;
}

bool SaveMasterState(const std::string& path, const MasterState& state, std::string* error) {
  std::string text = std::string(kMagic) + "\n";
  for (const auto& [id, p] : state.pools) {
    text += "pool " + std::to_string(id) + " seq_limit " + std::to_string(p.seq_limit) + " cdmap_ver " +
            std::to_string(p.cdmap_ver) + " map_crc " + std::to_string(p.map_crc) + "\n";
  }
  for (const auto& [who, port] : state.ports) text += "port " + std::to_string(who) + " " + std::to_string(port) + "\n";
  for (uint32_t v : state.down_vdisks) text += "down " + std::to_string(v) + "\n";
  text += "end\n";

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // A fresh file: never write through a left-over file or link.
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    *error = Errno("state " + tmp);
    return false;
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    *error = Errno("state directory " + dir);
    if (dfd >= 0) ::close(dfd);
    return false;
  }
  ::close(dfd);
  return true;
}

}  // namespace zelbo::tolm::tools::chunkstore
