// The kernel's neighbour and route files as the test writes them, in the
// kernel's own layout.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zelbo::tolm::network::ustk::test {

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char* kArpHeader = "IP address       HW type     Flags       HW address            Mask     Device\n";

inline void WriteKernelArp(const std::string& path, const std::string& lines) {
  std::ofstream(path) << kArpHeader << lines;
}
// Lines of (interface, destination, gateway, mask), routes that are up.
inline void WriteKernelRoutes(const std::string& path, const std::vector<std::vector<const char*>>& routes) {
  std::ofstream out(path);
  out << kRouteHeader;
  for (const auto& r : routes) {
    char line[256];
    snprintf(line, sizeof(line), "%s\t%08X\t%08X\t0003\t0\t0\t0\t%08X\t0\t0\t0\n", r[0], inet_addr(r[1]),
             inet_addr(r[2]), inet_addr(r[3]));
    out << line;
  }
}

}  // namespace zelbo::tolm::network::ustk::test
