// The RDMA side of the two-process transport tests and qx_test_peer: a
// software verbs device named "soft0" whose port 1 has the GID of one local
// IPv4 address (RoCE v2, in a sysfs tree of its own that the device lookup
// reads), serving its queue pairs to other processes through sockets in a
// directory both processes name. One at a time per process.
#pragma once

#include <infiniband/verbs.h>

#include <string>

namespace qx_peer {

// 0, or -1 when the tree or the fabric cannot be made. `no_srq`: a device
// without shared receive queues (max_srq 0).
int StartRdmaFabric(const std::string& local, const std::string& fabric_dir, ibv_mtu mtu, bool no_srq = false);
void StopRdmaFabric();

}  // namespace qx_peer
