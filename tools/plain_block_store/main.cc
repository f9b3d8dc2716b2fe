// plain_block_store: the plain gRPC baseline of scripts/bench-door.sh.
//   plain_block_store [--listen=127.0.0.1:0]
// Prints "plain_block_store: listen <ip:port>" once it serves; SIGTERM or
// SIGINT stops it (exit 0).
#include <absl/synchronization/mutex.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/plain_block_store/plain_region_service.h"

int main(int argc, char** argv) {
  // Like quarnode: no abseil lock graph inside gRPC's locks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--listen=", 0) == 0) {
      listen = a.substr(9);
    } else {
      std::cerr << "usage: plain_block_store [--listen=ip:port]" << std::endl;
      return 22;
    }
  }
  // Blocked before gRPC starts its threads, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zelbo::tolm::plainstore::PlainRegionServer server;
  const int port = server.Start(listen);
  if (port == 0) {
    std::cerr << "plain_block_store: cannot listen on " << listen << std::endl;
    return 1;
  }
  const std::string host = listen.substr(0, listen.rfind(':'));
  std::cout << "plain_block_store: listen " << host << ":" << port << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown();
  return 0;
}
