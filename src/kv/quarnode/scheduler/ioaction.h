// One unit of work posted to an I/O worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace zelbo::tolm::kv::qn::scheduler {

struct IOAction {
  IOAction(std::string_view caller_site, int32_t caller_line, std::function<void()>&& fn)
      : caller(caller_site), line(caller_line), closure(std::move(fn)) {}

  // Runs the closure and warns when it ran for at least the larger of 1 ms
  // and ss_io_action_slow_ms (at most one warning a second per thread).
  void Do();
  // The check Do makes after the closure ran for `elapsed_ns`.
  static void WarnIfSlow(std::string_view caller, int32_t line, uint64_t elapsed_ns);

  std::string_view caller;  // posting site, normally __FILE__; not copied
  int32_t line;             // posting line
  std::function<void()> closure;
};

}  // namespace zelbo::tolm::kv::qn::scheduler
