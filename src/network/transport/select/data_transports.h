// The transports of a process's data path, as its configuration names
// them: the transport core and the table of every transport the type list
// holds ("rdma" with its RC or XRC mode, "kovu-dpdk", "kernel-tcp"), with
// what each needs before the transport starts: for RDMA the verbs device
// (an adapter, or the software verbs device standing in for one), for the
// user-space TCP transport its stack's directory and, on virtual devices,
// DPDK started here.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace zelbo::tolm::network::transport {

struct DataTransportOptions {
  std::string types;      // "rdma", "kovu-dpdk", "kernel-tcp", joined by ','
  std::string rdma_mode;  // "rc" or "xrc", any case
  // The data-network addresses (the transport's devices), dotted IPv4.
  std::vector<std::string> addresses;
  // RDMA: "auto" (an adapter when one is present, else the software
  // device), "hardware" or "software".
  std::string rdma_device = "auto";
  // The software device's private directory, shared by a server and its
  // clients.
  std::string soft_rdma_dir;
  // User-space TCP: the stack's configuration directory ("": the
  // transport's /etc/tolm/kovu).
  std::string kovu_conf_dir;
  // User-space TCP on virtual devices: DPDK's arguments (vdevs, memory);
  // DPDK then starts here before the transport, on the CPUs of `cpu_list`.
  // Empty: the transport starts DPDK itself for the adapters behind the
  // addresses.
  std::string kovu_eal;
  std::string cpu_list;  // "[2,3]"
};

// What InstallDataTransports put in place.
struct DataTransports {
  bool rdma = false;
  bool rc = false;  // else XRC, with rdma
  bool kovu = false;
  bool posix = false;
  bool soft_rdma = false;  // the software verbs device serves
  bool dpdk_here = false;  // DPDK was started here (the transport must not)
  std::string note;        // a line worth logging at start ("" for none)
};

// Installs the core and every transport the options name, after checking
// their form; OK, or an error whose message is a line saying what is
// refused or missing (nothing is left installed or running then): a setting
// (kErrorNetworkBadParameter, kErrorNetworkIpAddr) or a device or DPDK that
// did not start (kErrorNetworkInitFailed). The library's start (GlobalInit)
// comes next, with init_dpdk cleared when `out->dpdk_here`.
common::Error InstallDataTransports(const DataTransportOptions& options, DataTransports* out);
// After the library's stop: ends the software device and DPDK when they
// were started here. Harmless when nothing was.
void UninstallDataTransports();

// The addresses of a data_network_addr value ("," or ";" between them,
// blanks trimmed, empty ones dropped).
std::vector<std::string> SplitAddresses(const std::string& list);

}  // namespace zelbo::tolm::network::transport
