// The process's quit indication, in brpc's manner: the main loop of a server
// program polls IsAskedToQuit() and stops once it turns true.
//
// The first IsAskedToQuit() installs a handler for SIGINT, and for SIGTERM
// when the setting "graceful_quit_on_sigterm" is on at that moment. The
// handler raises the indication and then runs the handler that was installed
// for that signal before it (a default or ignored disposition is not run).
#pragma once

namespace zelbo::tolm::common::rpc {

// True once a quit was asked for. Installs the signal handlers on its first
// call. Any thread.
bool IsAskedToQuit();
// Raises the indication without a signal.
void AskToQuit();

// The setting "graceful_quit_on_sigterm" (also through SetFlag, with "true",
// "false", "1" or "0"); off by default. Counts only until the handlers are
// installed.
void SetGracefulQuitOnSigterm(bool on);
bool GracefulQuitOnSigterm();

}  // namespace zelbo::tolm::common::rpc
