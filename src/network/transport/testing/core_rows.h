// Installing and removing the real transport core for the stand-in
// transports of the tests.
#pragma once

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport::test {

// The real core, with every poller row of the core table set to `poller`.
void InstallCoreWithPollers(qx_poller_op poller);
// Ends a transport left running, then removes every transport table and
// the core.
void RemoveCoreAndTransports();

}  // namespace zelbo::tolm::network::transport::test
