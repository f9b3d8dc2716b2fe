// A data-door job's wait between polls that found nothing: more jobs than
// CPUs that all poll take turns polling nothing while the job a reply came
// for waits for its time slice, and the run's IOPS fall far below what one
// job a CPU reaches. After a short spin a quiet job sleeps instead, as the
// server's I/O workers do with their idle sleep set.
#pragma once

#include <sys/prctl.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "common/idle_sleep.h"

namespace zelbo::tolm::quarload {

class IdleWait {
 public:
  using Clock = std::chrono::steady_clock;

  // sleep 0: busy-polls (never sleeps). On the job's own thread: its
  // timer slack (50 us by default) would round a 50 us sleep up to twice
  // that, so it is set to a microsecond.
  IdleWait(std::chrono::microseconds spin, std::chrono::microseconds sleep) : spin_(spin), sleep_(sleep) {
    if (sleep_.count() > 0) ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  }

  // After each turn of the job's loop: `worked` when it polled or sent
  // anything; a quiet turn past the spin sleeps. Any other quiet turn
  // yields: a server's worker sharing the job's CPU (a server on the same
  // host) answers now, not after the job's whole time slice of polling.
  void Turn(bool worked) {
    if (worked) {
      quiet_ = false;
      return;
    }
    if (sleep_.count() > 0) {
      const Clock::time_point now = Clock::now();
      if (!quiet_) {
        quiet_ = true;
        since_ = now;
      } else if (const std::chrono::nanoseconds quiet = now - since_; quiet > spin_) {
        std::this_thread::sleep_for(common::IdleTurnSleep(sleep_, quiet));
        return;
      }
    }
    std::this_thread::yield();
  }

 private:
  std::chrono::microseconds spin_;
  std::chrono::microseconds sleep_;
  bool quiet_ = false;
  Clock::time_point since_;
};

}  // namespace zelbo::tolm::quarload
