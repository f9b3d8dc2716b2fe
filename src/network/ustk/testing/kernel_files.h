// The kernel's neighbour and route files as the test writes them, in the
// kernel's own layout, and the stack's port entries they refer to.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "network/ustk/config.h"

namespace zelbo::tolm::network::ustk::test {

// A port entry named `name` with DPDK port id `ifindex` and address `ip`.
inline void AddPortEntry(const char* name, int ifindex, const char* ip) {
  eth_entry& e = CONFIG.eths[CONFIG.eth_nums++];
  e = {};
  snprintf(e.dev_name, sizeof(e.dev_name), "%s", name);
  e.ifindex = ifindex;
  e.ip_addr = inet_addr(ip);
}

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
