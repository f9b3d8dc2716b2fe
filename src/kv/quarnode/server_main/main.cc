// Program entry of the storage-node server.
#include <cstdio>
#include <cstdlib>

#include "common/rpc/settings.h"
#include "kv/quarnode/server_main/server_main.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  // Only test programs pay for abseil's lock graph inside gRPC's locks.
  zelbo::tolm::common::rpc::DisableMutexDeadlockDetection();
  int status = 0;
  {
    zelbo::tolm::kv::qn::ServerMain server(argc, argv);
    int result = server.Start();
    if (result == 0) result = server.Run();
    status = server.ExitStatus(result);
  }
  // Everything the server runs has stopped in order and the logs are
  // flushed. The RPC layer's threads (the completion-queue pollers, its
  // workers and timer) and gRPC's own are never joined: they run to the
  // process's end by design. Static destructors would run beside them (the
  // log core and its sink thread, the executor pools and their watchdogs,
  // the network library), and one that waits for a thread, or for a lock
  // an event still running holds, keeps a stopped server from ever
  // exiting. So the process ends here, without them.
  std::fflush(nullptr);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's report and exit status come from the normal exit.
  return status;
#else
#if defined(__SANITIZE_ADDRESS__)
  // The leak check that the normal exit would run (a leak ends with its
  // own status).
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
#endif
}
