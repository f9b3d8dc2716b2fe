/*
 * Turns a process's transport options into installed transports, and undoes that again.
 * InstallDataTransports checks the type list, brings up what the transports depend on (an RDMA
 * device, then DPDK when arguments for it are given), and fills the transport table only once
 * those steps have succeeded. What was started is recorded in g_started under g_mu, and
 * UninstallDataTransports reads that record to decide what to stop. The DPDK path also registers a
 * callback that later reads the area file's path from the same record.
 */
#include "network/transport/select/data_transports.h"

#include <rte_eal.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "common/ended_processes.h"
#include "common/mutex.h"
#include "network/net_types.h"
#include "network/transport/kovu_tcp_transport/kovu_tcp_transport.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/rdma_rc_transport.h"
#include "network/transport/rdma_xrc_transport.h"
#include "network/transport/softverbs/soft_rdma.h"
#include "network/transport/transport.h"
#include "network/transport/verbs_shim.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/driver_guard.h"
#include "network/ustk/device/ustk_wybuf.h"
#include "network/ustk/wybuf/wybuf.h"

namespace zelbo::tolm::network::transport {
namespace {

namespace us = network::ustk;

// What this process started, for UninstallDataTransports.
struct Started {
  bool soft_rdma = false;
  bool dpdk = false;
  // Asked of DPDK right after its start, because the directory is removed only after
  // rte_eal_cleanup has run.
  std::string dpdk_run_dir;
  std::string area_file;  // the packet memory's area file, kept for the allocator
};
common::Mutex g_mu;
Started g_started GUARDED_BY(g_mu);

bool HardwareRdmaPresent() {
  const qxv_table& v = qxv_libibverbs();
  int n = 0;
  ibv_device** list = v.get_device_list(&n);
  if (list != nullptr) {
    v.free_device_list(list);
  }
  // The list is already freed here; its pointer is only compared with null.
  return list != nullptr && n > 0;
}

common::Error BadParameter(const std::string& why) {
  return common::Error(error::kErrorNetworkBadParameter, why.c_str());
}
common::Error InitFailed(const std::string& why) { return common::Error(error::kErrorNetworkInitFailed, why.c_str()); }

// Decides between an adapter and the software device: "hardware" without an adapter is an error,
// "auto" falls back to the software device, and "software" takes it even beside an adapter. Only
// the software path writes to out and note.
common::Error StartRdmaDevice(const DataTransportOptions& o, DataTransports* out, std::string* note) {
  const std::string& dev = o.rdma_device;
  const bool hardware = HardwareRdmaPresent();
  if (dev == "hardware" || (dev == "auto" && hardware)) {
    if (!hardware) {
      return InitFailed("qn_rdma_device = hardware, but this host has no RDMA device");
    }
    return common::Error();
  }
  // An unknown value such as "soft" slips past the test above, which matches only "hardware" and
  // "auto", and is refused here before any device starts.
  if (dev != "software" && dev != "auto") {
    return BadParameter("qn_rdma_device '" + dev + "' is none of auto, hardware, software");
  }
  if (o.soft_rdma_dir.empty()) {
    return BadParameter("the software verbs device needs its directory (qn_soft_rdma_dir)");
  }
  softverbs::SoftRdmaOptions so;
  so.dir = o.soft_rdma_dir;
  so.addresses = o.addresses;
  // The device's own error code is passed on and only the message gets a prefix, so a caller can
  // still tell a malformed address from a failed start.
  if (common::Error err = softverbs::StartSoftRdma(so); !err.ok()) {
    return common::Error(err.Code(), (std::string("the software verbs device: ") + err.Message()).c_str());
  }
  out->soft_rdma = true;
  *note = "RDMA on the software verbs device in " + o.soft_rdma_dir +
          (dev == "auto" ? " (this host has no RDMA device)" : "") +
          ": it reaches only processes of this host that name the same directory";
  return common::Error();
}

// Splits at runs of white space, so blank text gives no words. Quotes have no meaning here: an
// argument cannot contain a space.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    out.push_back(w);
  }
  return out;
}

// The packet memory on virtual devices: memory files at their virtual
// addresses, its area file beside the stack's configuration rather than in
// the shared /var/run/dpdk. Called back by the user-space transport's start,
// without g_mu: the start above set area_file before handing this over, and
// only a stop changes it again.
int WybufOnVirtualDevices(uint64_t total) NO_THREAD_SAFETY_ANALYSIS {
  us::wybuf_options base;
  base.area_file = g_started.area_file.c_str();
  us::wybuf_options o;
  // A gigabyte is plenty for virtual devices; the transport asks 2 GiB a port.
  const uint64_t gib = uint64_t{1} << 30;
  // The IOVA mode is that of the running EAL, so rte_eal_init must have finished before this is
  // called. A request for 2 GiB is cut to 1 GiB, one for 512 MiB stays as it is.
  if (us::wytcp_wybuf_options(total < gib ? total : gib, nullptr, base, rte_eal_iova_mode() == RTE_IOVA_VA, &o) != 0) {
    return -1;
  }
  return us::wytcp_wybuf_init_with(o);
}

// A memif device this process serves makes its socket file; one left by a
// process killed before stops the device from coming up. Removed only when
// it is a socket nobody listens on.
void RemoveStaleMemifSocket(const std::string& vdev) {
  if (vdev.rfind("--vdev=net_memif", 0) != 0) return;
  // These values hold for keys the argument leaves out, so a path is looked at only when
  // socket-abstract=no is spelled out. For example,
  // "--vdev=net_memif0,socket=/run/a.sock,socket-abstract=no" keeps the server role and yields
  // /run/a.sock.
  std::string role = "server", path, abstract = "yes";
  // Without a comma the text to parse is empty, path stays empty, and the check below returns.
  std::istringstream in(vdev.substr(vdev.find(',') == std::string::npos ? vdev.size() : vdev.find(',') + 1));
  for (std::string kv; std::getline(in, kv, ',');) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "role") role = v;
    if (k == "socket") path = v;
    if (k == "socket-abstract") abstract = v;
  }
  struct stat st {};
  // With lstat a symbolic link is seen as a link, fails the socket test and is left alone.
  if (role != "server" || abstract != "no" || path.empty() || ::lstat(path.c_str(), &st) != 0 ||
      !S_ISSOCK(st.st_mode)) {
    return;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An equal length is refused too: the copied path needs one byte left for its terminating zero,
  // which the zeroed structure supplies.
  if (path.size() >= sizeof(sa.sun_path)) return;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  // ECONNREFUSED means that the file exists but nobody listens. After another error, such as
  // EACCES, the file stays.
  if (!answers && err == ECONNREFUSED) ::unlink(path.c_str());
}

// DPDK's run directories of servers of this host that were killed
// ("quarnode_pid<pid>" of a process that has ended) go before a new one
// is made.
void RemoveRunDirsOfEndedServers() {
  // Follows DPDK's own choice of place: /var/run/dpdk for root, otherwise dpdk under
  // XDG_RUNTIME_DIR, or under /tmp when that is unset.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string base = ::geteuid() == 0 ? "/var/run/dpdk" : std::string(xdg != nullptr ? xdg : "/tmp") + "/dpdk";
  common::RemoveEntriesOfEndedProcesses(base, "quarnode_pid");
}

// DPDK on the CPUs of the core list with the configured arguments; the
// calling thread keeps its CPUs.
common::Error StartDpdkHere(const DataTransportOptions& o) EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  std::vector<std::string> cpus;
  std::vector<std::string> core;
  std::vector<int> ids;
  if (!KovuCoreOption(o.cpu_list.c_str(), &core, &ids) || ids.empty()) {
    return BadParameter("the user-space TCP transport needs the CPUs of its workers (qn_cpu_set), not '" + o.cpu_list +
                        "'");
  }
  // The first entry stands for the program name, since rte_eal_init reads the array like the argv
  // of main.
  std::vector<std::string> args = {"quarnode"};
  args.insert(args.end(), core.begin(), core.end());
  bool prefix = false;
  for (const std::string& w : Words(o.kovu_eal)) {
    if (w == "-l" || w == "-c" || w.rfind("--lcores", 0) == 0) {
      return BadParameter("qn_kovu_eal '" + o.kovu_eal + "' names CPUs: they come from qn_cpu_set");
    }
    prefix = prefix || w.rfind("--file-prefix", 0) == 0;
    RemoveStaleMemifSocket(w);
    args.push_back(w);
  }
  // A --file-prefix in the configured arguments wins: no second one is added, and the directories
  // of ended servers are left alone.
  if (!prefix) {
    RemoveRunDirsOfEndedServers();
    args.push_back("--file-prefix=quarnode_pid" + std::to_string(::getpid()));
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not grow or change after this loop.
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // rte_eal_init pins the calling thread to its main core. The old mask is put back even when the
  // start fails, so that threads created later from here do not inherit the pinning.
  const bool saved = sched_getaffinity(0, sizeof(mine), &mine) == 0;
  const int ret = rte_eal_init(static_cast<int>(argv.size()), argv.data());
  if (saved) {
    sched_setaffinity(0, sizeof(mine), &mine);
  }
  if (ret < 0) {
    return InitFailed("DPDK did not start with '" + o.kovu_eal + "' (" + std::string(rte_strerror(rte_errno)) + ")");
  }
  g_started.dpdk = true;
  g_started.dpdk_run_dir = rte_eal_get_runtime_dir();
  // A memif server's link comes up only once its peer connects: the
  // stack's start does not wait for it.
  us::dpdk_module_set_link_wait_ms(0);
  return common::Error();
}

}  // namespace

std::vector<std::string> SplitAddresses(const std::string& list) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, list, boost::algorithm::is_any_of(",;"));
  std::vector<std::string> out;
  for (std::string& p : parts) {
    boost::algorithm::trim(p);
    if (!p.empty()) {
      out.push_back(p);
    }
  }
  return out;
}

common::Error InstallDataTransports(const DataTransportOptions& o, DataTransports* out) {
  *out = DataTransports{};
  // Comes before the lock and before any start, so a refused list has no effect beyond resetting
  // *out.
  if (common::Error err = CheckTypeList(o.types, o.rdma_mode); !err.ok()) {
    return common::Error(err.Code(), (std::string("qn_data_network_type: ") + err.Message()).c_str());
  }
  common::MutexLock lock(g_mu);
  out->rdma = IsSupportRDMA(o.types);
  out->rc = out->rdma && IsRdmaModeRc(o.rdma_mode);
  out->kovu = IsSupportDpdk(o.types);
  out->posix = IsSupportTcp(o.types);
  std::string note;
  if (out->rdma) {
    if (common::Error err = StartRdmaDevice(o, out, &note); !err.ok()) {
      return err;
    }
  }
  if (out->kovu && !o.kovu_eal.empty()) {
    const std::string dir = o.kovu_conf_dir.empty() ? "/etc/tolm/kovu" : o.kovu_conf_dir;
    g_started.area_file = dir + "/wybuf_conf";
    if (common::Error err = StartDpdkHere(o); !err.ok()) {
      // The software device is not yet in g_started at this point, so a later uninstall would not
      // know of it: it has to be stopped here.
      if (out->soft_rdma) {
        softverbs::StopSoftRdma();
      }
      return err;
    }
    out->dpdk_here = true;
    KovuPlatform platform;
    platform.wybuf_init = &WybufOnVirtualDevices;
    KovuSetPlatform(&platform);
  }
  g_started.soft_rdma = out->soft_rdma;
  qx_install_transport_core();
  if (out->rdma) {
    out->rc ? qx_install_rdma_rc_transport() : qx_install_rdma_xrc_transport();
  }
  if (out->kovu) {
    // An empty setting goes on as null; the default path above serves only to locate the area
    // file.
    KovuSetConfDir(o.kovu_conf_dir.empty() ? nullptr : o.kovu_conf_dir.c_str());
    qx_install_kovu_tcp_transport();
  }
  if (out->posix) {
    qx_install_posix_tcp_transport();
  }
  out->note = note;
  return common::Error();
}

void UninstallDataTransports() {
  common::MutexLock lock(g_mu);
  if (g_started.soft_rdma) {
    softverbs::StopSoftRdma();
  }
  if (g_started.dpdk) {
    us::DropDriverCallbacks();
    rte_eal_cleanup();
    // With an error_code remove_all does not throw, so a directory that cannot be removed does not
    // interrupt the rest.
    std::error_code ec;
    std::filesystem::remove_all(g_started.dpdk_run_dir, ec);
    KovuSetPlatform(nullptr);
  }
  // Clearing the record makes a second call do nothing.
  g_started = Started{};
}

}  // namespace zelbo::tolm::network::transport
