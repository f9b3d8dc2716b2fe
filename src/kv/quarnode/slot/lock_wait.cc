/*
 * Decides whether and when a slot's opening is tried again while its database lock is held
 * elsewhere. IsHeldLock picks the errors worth waiting for, LockWait::Next gives the pause before
 * the next attempt, and ReadSlotLockWait takes a wait time from the environment.
 */
#include "kv/quarnode/slot/lock_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// RocksDB's status code of an I/O error, which the slot database's open
// passes on as the error's code.
constexpr int kRocksIoError = 5;
constexpr int64_t kMaxLockWaitMs = 3'600'000;

}  // namespace

std::optional<std::chrono::milliseconds> LockWait::Next(int refused, std::chrono::milliseconds waited) const {
  if (refused < 1 || waited >= limit) return std::nullopt;
  std::chrono::milliseconds pause = std::max(first, std::chrono::milliseconds(1));
  // Stopping once `most` is reached keeps a large `refused` from overflowing the pause: 1000 ms
  // with a most of 5000 goes to 2000, 4000, 8000, and the next line cuts it to 5000.
  for (int i = 1; i < refused && pause < most; ++i) pause *= 2;
  pause = std::min({pause, std::max(most, first), limit - waited});
  return pause;
}

bool IsHeldLock(const common::Error& err) {
  if (err.Is(error::kErrorFileNotClosed) || err.Is(error::kErrorFsMasterFileLocked)) return true;
  const char* text = err.Message();
  return err.Is(kRocksIoError) && text != nullptr && std::strstr(text, "already locked by others") != nullptr;
}

std::chrono::milliseconds ReadSlotLockWait(const std::function<const char*(const char*)>& env_in) {
  const char* text = env_in ? env_in("QUARNODE_SLOT_LOCK_WAIT_MS") : std::getenv("QUARNODE_SLOT_LOCK_WAIT_MS");
  if (text == nullptr || text[0] == '\0') return kDefaultSlotLockWait;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE must be wiped first.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < 0 || v > kMaxLockWaitMs) {
    TLOG_ERROR(slot_logger, "QUARNODE_SLOT_LOCK_WAIT_MS: '{}' is not a number in 0..{}, default {} ms kept", text,
               kMaxLockWaitMs, kDefaultSlotLockWait.count());
    return kDefaultSlotLockWait;
  }
  return std::chrono::milliseconds(v);
}

}  // namespace zelbo::tolm::kv::qn
