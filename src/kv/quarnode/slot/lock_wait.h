// How a slot's opening waits out the lock of its database that an earlier
// holder still has. On the stream file system the LOCK file of a server
// killed with -9 stays open under that server's fs client until the fs
// master expires the client's lease; an opening meanwhile fails with "open
// lock failed: already locked by others". Only that failure is tried
// again: any other one is a fault, and a lock that outlasts the wait is
// taken for a real second owner.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/error.h"

namespace zelbo::tolm::kv::qn {

// Three times the stand-in fs master's default expiry (a client silent for
// twice its 30 s lease).
inline constexpr std::chrono::milliseconds kDefaultSlotLockWait{180'000};

struct LockWait {
  // From the first refused attempt on; 0: no second attempt.
  std::chrono::milliseconds limit{0};
  // The pause after the first refusal, doubled after each further one up
  // to `most`.
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds most{5000};

  // The pause before the next attempt after `refused` (>= 1) refused
  // attempts, `waited` after the first refusal; empty when the limit has
  // passed. The last pause ends at the limit.
  std::optional<std::chrono::milliseconds> Next(int refused, std::chrono::milliseconds waited) const;
};

// An opening refused because another fs client holds the database's lock:
// the fs codes of a file held open elsewhere or locked, or RocksDB's I/O
// error of the LOCK file with its text.
bool IsHeldLock(const common::Error& err);

// QUARNODE_SLOT_LOCK_WAIT_MS from `env` (the process environment when
// empty): 0..3600000; unset, or a value out of range (logged), gives the
// default.
std::chrono::milliseconds ReadSlotLockWait(const std::function<const char*(const char*)>& env = {});

}  // namespace zelbo::tolm::kv::qn
