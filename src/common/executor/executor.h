// The executor interface: closures posted by any thread run once on the
// executor's own threads.
#pragma once

#include <functional>
#include <string_view>

#include "common/executor/thread_owner.h"

namespace zelbo::tolm::common {

class Executor : public ThreadOwner {
 public:
  ~Executor() override = default;

  // Queues `fn` to run once on one of the executor's threads. `site` is the
  // caller's source file (text that lives for the whole process, normally
  // __FILE__) and `line` its line; a task that runs too long is reported with
  // them. True when the closure was accepted: it will run before Join
  // returns. False when the executor is not running (not started yet,
  // stopped or shut down); `fn` is then left untouched with the caller.
  virtual bool DoExecute(const std::string_view& site, int line, std::function<void()>&& fn) = 0;
};

}  // namespace zelbo::tolm::common
