#include "common/cli/local_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace zelbo::tolm::common::cli {

namespace bip = boost::interprocess;

namespace {

std::string ShmPath(const std::string& name) { return std::string(kShmDir) + name; }

// Why the object at `path` may not be used, or "" when it may: it must be
// a regular file of this process's user, readable and writable by that
// user only. `*exists` tells whether there was one.
std::string Unfit(const std::string& path, bool* exists) {
  struct stat st {};
  *exists = ::lstat(path.c_str(), &st) == 0;
  if (!*exists) return "";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return fmt::format("belongs to user {}", st.st_uid);
  if ((st.st_mode & 0777 & ~kQueuePermissions) != 0) return fmt::format("has mode {:o}", st.st_mode & 0777);
  return "";
}

[[noreturn]] void Refuse(const std::string& queue_name, const std::string& why) {
  // (With an error number the exception would show only that number's text.)
  throw bip::interprocess_exception(fmt::format("local console queue '{}' {}: refused", queue_name, why).c_str());
}

bool OwnedByUs(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The process a text names (decimal digits within pid_t), or 0.
pid_t PidNamed(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const long pid = std::stol(std::string(digits));
  return pid > INT32_MAX ? 0 : static_cast<pid_t>(pid);
}

// Whether process `pid` runs (or is not ours to signal: kept as running).
bool Lives(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::unique_ptr<MessageQueue> OpenOwnQueue(const std::string& queue_name) {
  const std::string path = ShmPath(queue_name);
  bool exists = false;
  if (std::string why = Unfit(path, &exists); !why.empty()) {
    // A leftover of our own with wider modes goes; anyone else's stays and
    // is never adopted (its owner could read or forge our messages).
    if (!OwnedByUs(path) || !RemoveQueue(queue_name)) Refuse(queue_name, why);
  }
  auto mq = std::make_unique<MessageQueue>(bip::open_or_create, queue_name.c_str(), kQueueMaxMsgs, kQueueMsgSize,
                                           bip::permissions(kQueuePermissions));
  // Another user may have made one between the check and the open.
  if (std::string why = Unfit(path, &exists); !why.empty()) Refuse(queue_name, why);
  return mq;
}

std::unique_ptr<MessageQueue> OpenPeerQueue(const std::string& queue_name) {
  // The peer's queue must be its owner's alone: one that others may read or
  // write is not where a console command or its answer goes.
  const std::string path = ShmPath(queue_name);
  auto check = [&] {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) Refuse(queue_name, "is not a regular file");
    if ((st.st_mode & 0777 & ~kQueuePermissions) != 0)
      Refuse(queue_name, fmt::format("has mode {:o}", st.st_mode & 0777));
  };
  check();
  auto mq = std::make_unique<MessageQueue>(bip::open_only, queue_name.c_str());
  check();
  return mq;
}

int RemoveDeadEndpointQueues() {
  int removed = 0;
  DIR* dir = ::opendir(kShmDir);
  if (dir == nullptr) return 0;
  const std::string prefix = LocalCliName("");
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.empty() || name.back() != ')') continue;
    const std::size_t open = name.rfind('(');
    if (open == std::string::npos || open + 2 >= name.size()) continue;
    const pid_t pid = PidNamed(std::string_view(name).substr(open + 1, name.size() - open - 2));
    if (pid <= 0 || !OwnedByUs(ShmPath(name))) continue;
    // Only a process that is gone: a live one (or one we may not signal)
    // keeps its queue.
    if (Lives(pid)) continue;
    if (RemoveQueue(name)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

bool RemoveQueue(const std::string& queue_name) { return MessageQueue::remove(queue_name.c_str()); }

SegmentSendFn TimedQueueSender(MessageQueue& mq, std::chrono::milliseconds wait, int* sent) {
  return [&mq, wait, sent](const void* data, int size) {
    const auto deadline =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(wait.count());
    if (!mq.timed_send(data, static_cast<std::size_t>(size), 0, deadline)) {
      throw QueueSendTimeout(fmt::format("queue stayed full for {} ms", wait.count()));
    }
    if (sent != nullptr) ++*sent;
  };
}

bool IsValidReplyEndpoint(const std::string& cli_name, const std::string& own_endpoint) {
  if (cli_name.empty() || cli_name.size() > kMaxReplyEndpointLen || cli_name == own_endpoint) return false;
  if (cli_name.find('/') != std::string::npos || cli_name.find('\0') != std::string::npos) return false;
  if (cli_name.back() != ')') return false;
  const std::size_t open = cli_name.rfind('(');
  if (open == std::string::npos || open == 0) return false;
  const std::size_t digits = cli_name.size() - open - 2;
  if (digits == 0 || digits > 10) return false;
  for (std::size_t i = open + 1; i + 1 < cli_name.size(); ++i) {
    if (cli_name[i] < '0' || cli_name[i] > '9') return false;
  }
  return true;
}

namespace {

constexpr std::string_view kOwnerSuffix = ".owner";
constexpr int kOwnerAttempts = 16;

std::string ReadOwnerPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return "unknown";
  std::string pid(buf, static_cast<std::size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\0')) pid.pop_back();
  return pid.empty() ? "unknown" : pid;
}

// Whether `fd` is still the object linked under `name` (an owner that
// released it may have unlinked it between our open and our lock).
bool StillLinked(int fd, const std::string& name) {
  const int again = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (again < 0) return false;
  struct stat a {
  }, b{};
  const bool same = ::fstat(fd, &a) == 0 && ::fstat(again, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::close(again);
  return same;
}

// Removes the queue of `owner_shm` ("/<queue>.owner") and the lock itself
// when no process holds the lock. The queue goes while we hold the lock,
// so a newcomer cannot have made a fresh one yet.
bool TakeDeadOwnerQueue(const std::string& owner_shm) {
  const int fd = ::shm_open(owner_shm.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 0777) == kQueuePermissions;
  if (!ours || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillLinked(fd, owner_shm)) {
    ::close(fd);
    return false;
  }
  RemoveQueue(owner_shm.substr(1, owner_shm.size() - 1 - kOwnerSuffix.size()));
  ::shm_unlink(owner_shm.c_str());
  ::close(fd);
  return true;
}

}  // namespace

int RemoveDeadOwnerQueues() {
  std::vector<std::string> owners;
  DIR* dir = ::opendir(kShmDir);
  if (dir == nullptr) return 0;
  const std::string prefix = LocalCliName("");
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + kOwnerSuffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(kOwnerSuffix)) {
      continue;
    }
    owners.push_back("/" + std::string(name));
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& owner : owners) removed += TakeDeadOwnerQueue(owner) ? 1 : 0;
  return removed;
}

common::Error QueueOwnerLock::Acquire(const std::string& queue_name) {
  if (Held()) return common::Error::NoError();
  const std::string name = "/" + queue_name + std::string(kOwnerSuffix);
  for (int attempt = 0; attempt < kOwnerAttempts; ++attempt) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kQueuePermissions);
    if (fd < 0) {
      const int err = errno;
      bool exists = false;
      const std::string why = Unfit(ShmPath(name.substr(1)), &exists);
      if (!why.empty()) {
        return common::Error(
            EPERM, fmt::format("the owner lock of local console queue '{}' {}: refused", queue_name, why).c_str());
      }
      return common::Error(
          err, fmt::format("cannot open the owner lock of local console queue '{}': {}", queue_name, std::strerror(err))
                   .c_str());
    }
    // Another user's lock (made before us to block or to share the name)
    // is refused; our own one with wider modes is replaced below.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
      ::close(fd);
      return common::Error(EPERM, fmt::format("the owner lock of local console queue '{}' belongs to user {}: refused",
                                              queue_name, st.st_uid)
                                      .c_str());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const std::string holder = ReadOwnerPid(fd);
      ::close(fd);
      const pid_t holder_pid = PidNamed(holder);
      if (err == EWOULDBLOCK && (holder_pid <= 0 || !Lives(holder_pid)) && attempt + 1 < kOwnerAttempts) {
        // Held, but not by the process it names: another server's start
        // removing this dead owner's queue (for a moment), or an owner
        // that has not written its pid yet. Asked again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (err == EWOULDBLOCK) {
        return common::Error(
            EBUSY, fmt::format("local console queue '{}' is in use by live process {}", queue_name, holder).c_str());
      }
      return common::Error(
          err, fmt::format("cannot lock the owner lock of local console queue '{}': {}", queue_name, std::strerror(err))
                   .c_str());
    }
    if (!StillLinked(fd, name)) {
      ::close(fd);
      continue;
    }
    if ((st.st_mode & 0777 & ~kQueuePermissions) != 0) {
      // A stale lock of ours that others could open: made afresh.
      ::shm_unlink(name.c_str());
      ::close(fd);
      continue;
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The pid is only for the message of a refused owner; the lock holds.
    }
    shm_name_ = name;
    fd_ = fd;
    return common::Error::NoError();
  }
  return common::Error(EBUSY, fmt::format("local console queue '{}' changes owners too fast", queue_name).c_str());
}

void QueueOwnerLock::Release() {
  if (fd_ < 0) return;
  // Unlinked while still locked, so that a newcomer either waits for us or
  // finds a fresh object.
  ::shm_unlink(shm_name_.c_str());
  ::close(fd_);
  fd_ = -1;
  shm_name_.clear();
}

}  // namespace zelbo::tolm::common::cli
