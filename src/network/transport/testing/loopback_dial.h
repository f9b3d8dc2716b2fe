// A blocking TCP connection from a loopback address of the test's choice,
// for cases whose peers must come from several addresses.
#pragma once

#include <cstdint>

namespace zelbo::tolm::network::transport::test {

// The connected socket from `src` (any port) to dst:port, or -1.
int DialFrom(const char* src, const char* dst, uint16_t port);

}  // namespace zelbo::tolm::network::transport::test
