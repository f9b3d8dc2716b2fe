/*
 * Turns SIGINT, and SIGTERM when configured, into one atomic flag that is set but not cleared
 * here. The first poll installs the handlers and saves the dispositions they replace, so that each
 * signal can be passed on to the earlier handler.
 */
#include "common/rpc/quit.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace zelbo::tolm::common::rpc {

namespace {

std::atomic<bool> g_asked_to_quit{false};
std::atomic<bool> g_quit_on_sigterm{false};

// Dispositions found when the handlers were installed; written once, before
// the handlers can run.
struct sigaction g_prev_int;
struct sigaction g_prev_term;

// SA_SIGINFO tells which of the two handler fields is valid; they may share storage, so only the
// matching one is read.
void RunPrevious(const struct sigaction& prev, int signo, siginfo_t* info, void* uctx) {
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(signo, info, uctx);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(signo);
  }
}

void QuitHandler(int signo, siginfo_t* info, void* uctx) {
  g_asked_to_quit.store(true);
  RunPrevious(signo == SIGTERM ? g_prev_term : g_prev_int, signo, info, uctx);
}

void Install(int signo, struct sigaction* prev) {
  struct sigaction sa {};
  sa.sa_sigaction = QuitHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signo, &sa, prev);
}

}  // namespace

bool IsAskedToQuit() {
  static std::once_flag once;
  // A second installation would save QuitHandler as its own predecessor, and RunPrevious would
  // then recurse without end.
  std::call_once(once, [] {
    Install(SIGINT, &g_prev_int);
    if (g_quit_on_sigterm.load()) Install(SIGTERM, &g_prev_term);
  });
  return g_asked_to_quit.load();
}

void AskToQuit() { g_asked_to_quit.store(true); }

void SetGracefulQuitOnSigterm(bool on) { g_quit_on_sigterm.store(on); }
bool GracefulQuitOnSigterm() { return g_quit_on_sigterm.load(); }

}  // namespace zelbo::tolm::common::rpc
