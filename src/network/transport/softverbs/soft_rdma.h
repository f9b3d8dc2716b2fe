// The software verbs device standing in for an RDMA adapter in a process:
// one device "soft0" whose port 1 has a RoCE v2 GID per local address, in
// a device tree of its own that the transport's device lookup reads, and
// serving this process's queue pairs to the other processes of the same
// directory (a server and its clients name the same one).
//
// The directory is private: made 0700 when missing; an existing one must
// be a real directory (no symlink), ours and 0700, or the start is refused.
// Only processes of our user (or root) are answered on its sockets.
//
// One at a time per process; it installs itself as the verbs back-end.
#pragma once

#include <infiniband/verbs.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace zelbo::tolm::network::transport::softverbs {

struct SoftRdmaOptions {
  std::string dir;                     // the private directory
  std::vector<std::string> addresses;  // dotted IPv4, one GID each
  ibv_mtu mtu = IBV_MTU_4096;
  bool no_srq = false;  // a device without shared receive queues
};

// OK once the device serves, else an error saying why not (nothing is left
// running): a bad setting (kErrorNetworkBadParameter, kErrorNetworkIpAddr)
// or a start that failed (kErrorNetworkInitFailed).
common::Error StartSoftRdma(const SoftRdmaOptions& options);
// Stops the device and removes its tree and sockets; harmless when none.
void StopSoftRdma();
bool SoftRdmaRunning();

// Makes `dir` (and its parents) when missing, 0700; OK, or
// kErrorNetworkBadParameter saying why it cannot be the device's directory.
common::Error PreparePrivateDir(const std::string& dir);

}  // namespace zelbo::tolm::network::transport::softverbs
