/*
 * Prints log records to stderr. A failed assertion goes to stdout instead and ends the process
 * with a signal chosen by one process-wide flag.
 */
#include <csignal>
#include <cstdio>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {
namespace logger {
void StubWrite(const char* channel, boost::log::trivial::severity_level lvl, const char* file, int line,
               const char* func, const std::string& msg) {
  std::fprintf(stderr, "%s %d [%s:%d] [%s()] %s\n", channel, static_cast<int>(lvl), file, line, func, msg.c_str());
}
}  // namespace logger
namespace assertion {
static bool g_raise_abort = true;
bool RaiseAbort() { return g_raise_abort; }
void SetRaiseAbort(bool v) { g_raise_abort = v; }
void StubFail(const char* text, const char* file, int line, const char* func) {
  std::printf("tolm %s `%s' failed at %s:%d: %s.\n", g_raise_abort ? "abort" : "fatal", text, file, line, func);
  // Neither signal's default action flushes stdio buffers, so without this the line could be lost.
  std::fflush(stdout);
  std::raise(g_raise_abort ? SIGABRT : SIGKILL);
  std::abort();
}
}  // namespace assertion
}  // namespace zelbo::tolm
