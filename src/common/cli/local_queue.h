// The message queues of the local console channel (POSIX shared memory,
// Boost.Interprocess) and the rules of who may create, use and name them.
// Internal to the console channel.
#pragma once

#include <boost/interprocess/ipc/message_queue.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/cli/segment.h"
#include "common/error.h"

namespace zelbo::tolm::common::cli {

using MessageQueue = boost::interprocess::message_queue;

// Queues are readable and writable by their owner's user only: other local
// users may neither drive console commands nor take messages off them.
inline constexpr unsigned kQueuePermissions = 0600;
// Longest reply endpoint name that a command may carry.
inline constexpr std::size_t kMaxReplyEndpointLen = 128;

// Where the queues live (POSIX shared memory).
inline constexpr const char* kShmDir = "/dev/shm/";

// Opens the queue read by the calling endpoint, creating it (128 x 256 bytes,
// owner-only) when missing. A queue of that name owned by another user, or
// not a regular file, is refused and never used (its owner could read or
// forge the messages); one of ours with wider modes is removed and made
// afresh. Throws boost::interprocess::interprocess_exception.
std::unique_ptr<MessageQueue> OpenOwnQueue(const std::string& queue_name);
// Opens a peer's queue for writing; it must exist and be its owner's alone
// (no group or other mode bits), else it is refused. Throws as above.
std::unique_ptr<MessageQueue> OpenPeerQueue(const std::string& queue_name);
// Removes the queue's name; false when there was none.
bool RemoveQueue(const std::string& queue_name);
// Removes this user's reply queues ("...(<pid>)") whose process is gone,
// as a killed console tool or server leaves them. The number removed.
int RemoveDeadEndpointQueues();
// Removes this user's queues whose owner lock no process holds (a killed
// server leaves its queue and lock behind), each with its lock; a queue
// whose owner lives stays. The number removed.
int RemoveDeadOwnerQueues();

// Thrown by a timed queue send function when the peer's queue stayed full
// for the whole wait.
class QueueSendTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A send function for SegmentSend that writes each piece into `mq` with
// priority 0, waiting at most `wait` for room per piece, and counts the
// pieces written into `*sent` when given. `mq` and `sent` must outlive it.
SegmentSendFn TimedQueueSender(MessageQueue& mq, std::chrono::milliseconds wait, int* sent = nullptr);

// Whether a command's reply endpoint may be answered: "<name>(<decimal pid>)"
// with a non-empty name, no '/' or NUL, at most kMaxReplyEndpointLen bytes,
// and not the receiver's own endpoint.
bool IsValidReplyEndpoint(const std::string& cli_name, const std::string& own_endpoint);

// Ownership of a queue name by a live process: an exclusive lock on a
// companion shared-memory object "<queue name>.owner" that holds the owner's
// process id. The kernel drops the lock when its process ends, so a queue
// whose owner has gone can be replaced, and one whose owner lives cannot.
class QueueOwnerLock {
 public:
  QueueOwnerLock() = default;
  QueueOwnerLock(const QueueOwnerLock&) = delete;
  QueueOwnerLock& operator=(const QueueOwnerLock&) = delete;
  ~QueueOwnerLock() { Release(); }

  // Takes the lock of `queue_name`. Fails with EBUSY, naming the holder's
  // process id, when a live process holds it (this process included), and
  // with EPERM when the lock object belongs to another user. A stale lock
  // of ours with wider modes than the owner's is made afresh.
  common::Error Acquire(const std::string& queue_name);
  // Removes the companion object and drops the lock; no-op when not held.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  std::string shm_name_;
  int fd_ = -1;
};

}  // namespace zelbo::tolm::common::cli
