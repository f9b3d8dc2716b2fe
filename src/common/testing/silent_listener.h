// A loopback socket that listens and is never served: the kernel completes
// the connections and nobody answers, as for a peer that is stopped
// (SIGSTOP) or wedged.
#pragma once

#include <sys/socket.h>

#include <string>

#include "common/testing/refusing_port.h"

namespace zelbo::tolm::test {

// A refusing port that listens.
struct SilentListener {
  RefusingPort bound;
  std::string endpoint;  // "127.0.0.1:port"; empty when no socket could listen
  SilentListener() {
    if (bound.port() != 0 && ::listen(bound.fd(), 16) == 0) endpoint = bound.address();
  }
};

}  // namespace zelbo::tolm::test
