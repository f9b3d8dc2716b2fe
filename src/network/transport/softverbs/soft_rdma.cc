/*
 * Runs at most one software verbs device in this process. StartSoftRdma checks the options,
 * prepares the private directory, writes a device tree that lists the addresses, serves the
 * device, and only then points the transport's lookup at that tree; StopSoftRdma takes these steps
 * back. g_running, guarded by g_mu, both owns the device and tells whether one runs.
 */
#include "network/transport/softverbs/soft_rdma.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "common/ended_processes.h"
#include "common/mutex.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/softverbs/softverbs.h"

namespace zelbo::tolm::network::transport::softverbs {
namespace {

// Its life is the device's life: constructing verbs installs the software back-end, and destroying
// it removes the back-end, ends its threads and unlinks its sockets.
struct Running {
  SoftVerbs verbs;
  std::string tree;  // the device tree, inside the directory
};

common::Mutex g_mu;
std::unique_ptr<Running> g_running GUARDED_BY(g_mu);

std::string Errno(int err) { return std::strerror(err); }

common::Error BadParameter(const std::string& why) {
  return common::Error(error::kErrorNetworkBadParameter, why.c_str());
}
common::Error InitFailed(const std::string& why) { return common::Error(error::kErrorNetworkInitFailed, why.c_str()); }

}  // namespace

common::Error PreparePrivateDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') {
    return BadParameter("'" + dir + "' is not an absolute path");
  }
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty()) {
    // The error is not looked at: if a parent is still missing, the mkdir below fails and reports
    // it.
    std::filesystem::create_directories(parent, ec);
  }
  // EEXIST is no failure, as the checks below judge whatever is there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return BadParameter("cannot make " + dir + ": " + Errno(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return BadParameter("cannot read " + dir + ": " + Errno(errno));
  }
  // Its sockets reach this process's memory: nobody else may place or
  // replace them.
  if (!S_ISDIR(st.st_mode)) {
    return BadParameter(dir + " is not a directory (a symbolic link is refused)");
  }
  if (st.st_uid != ::geteuid()) {
    return BadParameter(dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // For mode 0750 the masked bits are 0050, not zero, so the directory is refused with "0750" in
  // the message.
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return BadParameter(dir + " has mode " + mode + ": it must be 0700");
  }
  return common::Error();
}

common::Error StartSoftRdma(const SoftRdmaOptions& options) {
  common::MutexLock lock(g_mu);
  if (g_running != nullptr) {
    return InitFailed("the software verbs device already runs in this process");
  }
  if (options.addresses.empty()) {
    return BadParameter("no address for the software verbs device");
  }
  if (common::Error err = PreparePrivateDir(options.dir); !err.ok()) {
    return err;
  }
  SoftDeviceParams params;
  // Must match the directory name soft0 in the tree written below.
  params.name = "soft0";
  params.lid = 1;
  params.active_mtu = options.mtu;
  if (options.no_srq) {
    params.attr.max_srq = 0;
  }
  // The form is checked here because SoftGidOfIpv4 ignores the result of its own conversion. The
  // order matters: address i becomes GID i here and file gids/i in the tree.
  for (const std::string& a : options.addresses) {
    in_addr probe{};
    if (::inet_pton(AF_INET, a.c_str(), &probe) != 1) {
      return common::Error(error::kErrorNetworkIpAddr, ("'" + a + "' is not an IPv4 address").c_str());
    }
    params.gids.push_back(SoftGidOfIpv4(a.c_str()));
  }
  // From here on each early return destroys r and so takes the back-end away again; the tree on
  // disk has to be removed separately.
  auto r = std::make_unique<Running>();
  // The device tree of this process, next to the sockets: the lookup finds
  // the device by address there. Trees of processes gone (killed) go.
  common::RemoveEntriesOfEndedProcesses(options.dir, "dev-");
  r->tree = options.dir + "/dev-" + std::to_string(::getpid());
  std::error_code ec;
  // A tree under our own number can be left by an ended process that had the same pid. The sweep
  // above spares it, since that pid is running again, and mkdir would fail on it.
  std::filesystem::remove_all(r->tree, ec);
  if (::mkdir(r->tree.c_str(), 0700) != 0) {
    return InitFailed("cannot make the device tree in " + options.dir + ": " + Errno(errno));
  }
  const std::string port = r->tree + "/soft0/ports/1";
  std::filesystem::create_directories(port + "/gids", ec);
  std::filesystem::create_directories(port + "/gid_attrs/types", ec);
  for (size_t i = 0; i < options.addresses.size() && !ec; ++i) {
    std::ofstream(port + "/gids/" + std::to_string(i)) << "::ffff:" << options.addresses[i] << "\n";
    std::ofstream(port + "/gid_attrs/types/" + std::to_string(i)) << "RoCE v2\n";
  }
  if (ec) {
    std::filesystem::remove_all(r->tree, ec);
    return InitFailed("cannot write the device tree in " + options.dir);
  }
  // Has to precede ServeFabric, which makes one socket for each GID of the devices it finds.
  r->verbs.AddDevice(params);
  if (int err = r->verbs.ServeFabric(options.dir); err != 0) {
    std::filesystem::remove_all(r->tree, ec);
    return InitFailed(
        "cannot serve the device in " + options.dir + ": " +
        (err == -EADDRINUSE ? std::string("another running process serves one of its addresses") : Errno(-err)));
  }
  // The string stays where it is when r is moved, because only the ownership of the Running object
  // changes hands.
  qx_rdma_set_sysfs_root(r->tree.c_str());
  g_running = std::move(r);
  return common::Error();
}

void StopSoftRdma() {
  common::MutexLock lock(g_mu);
  if (g_running == nullptr) {
    return;
  }
  // The lookup lets go of the tree before the tree and its path string disappear.
  qx_rdma_set_sysfs_root(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(g_running->tree, ec);
  g_running.reset();
}

bool SoftRdmaRunning() {
  common::MutexLock lock(g_mu);
  return g_running != nullptr;
}

}  // namespace zelbo::tolm::network::transport::softverbs
