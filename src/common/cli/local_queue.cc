#include "common/cli/local_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <cstring>

namespace zelbo::tolm::common::cli {

namespace bip = boost::interprocess;

std::unique_ptr<MessageQueue> OpenOwnQueue(const std::string& queue_name) {
  return std::make_unique<MessageQueue>(bip::open_or_create, queue_name.c_str(), kQueueMaxMsgs, kQueueMsgSize,
                                        bip::permissions(kQueuePermissions));
}

std::unique_ptr<MessageQueue> OpenPeerQueue(const std::string& queue_name) {
  return std::make_unique<MessageQueue>(bip::open_only, queue_name.c_str());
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

}  // namespace

common::Error QueueOwnerLock::Acquire(const std::string& queue_name) {
  if (Held()) return common::Error::NoError();
  const std::string name = "/" + queue_name + ".owner";
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kQueuePermissions);
    if (fd < 0) {
      const int err = errno;
      return common::Error(
          err, fmt::format("cannot open the owner lock of local console queue '{}': {}", queue_name, std::strerror(err))
                   .c_str());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const std::string holder = ReadOwnerPid(fd);
      ::close(fd);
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
