/*
 * Reports a failed assertion or check and then raises a signal. The texts and a stack trace are
 * printed first, then one fatal record is logged if the logger would take it. Assertions share one
 * path, while checks build their own message and print it to stderr. A process-wide flag picks
 * SIGABRT or SIGKILL; with SIGABRT, a handler that returns lets the failing statement return as
 * well.
 */
#include <atomic>
#include <boost/stacktrace.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tolm_log/fatal_assert.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::assertion {

namespace {

std::atomic<bool> g_raise_abort{true};

const char* Basename(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // "a/b.cc" gives "b.cc"; a path without a slash is returned as it is.
  return slash == nullptr ? path : slash + 1;
}

// The fatal record goes out only when a fatal statement would pass its tests.
bool FatalRecordWanted(const char* file, int line) {
  unsigned long count = 0;
  // The limiter is asked last, only when the other tests pass.
  return Logger::GetCoreSeverityLvl() <= logger::level::fatal && !logger::IsStopped() && Logger::Enabled() &&
         !LogShouldLimit(file, line, 0, 0, &count);
}

void LogFatal(const char* file, int line, const char* func, const std::string& message) {
  logger::WriteText(&common_logger::get, logger::level::fatal, file, line, func, 0, 0, 0, message);
  // Must come before the signal: SIGKILL cannot be caught, so no later code could write out
  // buffered records.
  Logger::Flush();
}

void Fail(bool abort_mode, const char* cond, const char* file, int line, const char* func, const char* pretty) {
  const char* word = abort_mode ? "abort" : "fatal";
  std::printf("tolm %s `%s' failed at %s:%d: %s.\n", word, cond, Basename(file), line, pretty);
  // Death by a signal does not flush stdio buffers.
  std::fflush(stdout);
  std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  std::fprintf(stderr, "%s\n", stack.c_str());
  std::fflush(stderr);
  if (FatalRecordWanted(file, line)) {
    LogFatal(file, line, func, std::string("tolm ") + word + " `" + cond + "':\n" + stack);
  }
  std::raise(abort_mode ? SIGABRT : SIGKILL);
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data.
bool RaiseAbort() { return g_raise_abort.load(std::memory_order_relaxed); }
void SetRaiseAbort(bool raise_abort) { g_raise_abort.store(raise_abort, std::memory_order_relaxed); }

void AssertFailed(const char* cond, const char* file, int line, const char* func, const char* pretty) {
  Fail(RaiseAbort(), cond, file, line, func, pretty);
}

void AssertFatalFailed(const char* cond, const char* file, int line, const char* func, const char* pretty) {
  // Ignores the flag: this kind of failure must not return through a SIGABRT handler.
  Fail(false, cond, file, line, func, pretty);
  std::abort();  // SIGKILL does not return; this keeps the [[noreturn]] promise for the compiler
}

void CheckFailed(const std::string& message, const char* file, int line, const char* func, const char* pretty) {
  std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  std::cerr << "tolm check failed at " << Basename(file) << ":" << line << " " << pretty << ": " << message << "\n"
            << stack << std::endl;
  if (FatalRecordWanted(file, line)) {
    LogFatal(file, line, func, "tolm check failed: " + message + "\n" + stack);
  }
  std::raise(RaiseAbort() ? SIGABRT : SIGKILL);
}

}  // namespace zelbo::tolm::common::assertion
