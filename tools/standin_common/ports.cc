/*
 * Checks or picks listener ports through the shared test port helpers, for IPv4 addresses.
 */
#include "tools/standin_common/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/testing/test_ports.h"

namespace zelbo::tolm::tools::standin_common {

bool ListenPortFree(const std::string& ip, int port) {
  in_addr addr{};
  // The range test comes first, so 0 or 65536 never reaches the reservation or bind checks.
  return inet_pton(AF_INET, ip.c_str(), &addr) == 1 && port > 0 && port < 65536 &&
         !::zelbo::tolm::test::TestPortReserved(port) && ::zelbo::tolm::test::PortBinds(addr, port);
}

int ListenPort(const std::string& ip) { return ::zelbo::tolm::test::PickReservedPort(ip.c_str()); }

}  // namespace zelbo::tolm::tools::standin_common
