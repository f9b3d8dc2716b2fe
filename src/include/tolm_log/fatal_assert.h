// The fatal form of an assertion: for programming errors after which the
// process must not go on in any mode. It prints "tolm fatal `cond' failed at
// ...", logs the stack trace, flushes the log and raises SIGKILL whatever
// common::assertion::RaiseAbort() says (no handler can catch it, no core
// is written).
#pragma once

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::assertion {

[[noreturn]] void AssertFatalFailed(const char* cond, const char* file, int line, const char* func, const char* pretty);

}  // namespace zelbo::tolm::common::assertion

#define TOLM_ASSERT_FATAL(cond)                                                                        \
  (__builtin_expect(static_cast<bool>(cond), 1) ? (void)0                                              \
                                                : ::zelbo::tolm::common::assertion::AssertFatalFailed( \
                                                      #cond, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__))
