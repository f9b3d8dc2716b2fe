// The software device and its sysfs tree for the RDMA two-process tests.
#include "network/transport/testing/rdma_peer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "network/transport/rdma_internal.h"
#include "network/transport/testing/softverbs.h"

namespace transport = zelbo::tolm::network::transport;

namespace qx_peer {
namespace {

struct Fabric {
  transport::test::SoftVerbs verbs;
  std::string root;
};
std::unique_ptr<Fabric> g_fabric;

}  // namespace

int StartRdmaFabric(const std::string& local, const std::string& fabric_dir, ibv_mtu mtu, bool no_srq) {
  namespace fs = std::filesystem;
  auto f = std::make_unique<Fabric>();
  // The device's sysfs tree goes inside the fabric's directory, which its
  // test removes: a peer process killed at the end never removes its own.
  std::string tmpl = fabric_dir + "/sysfs-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return -1;
  }
  f->root = tmpl;
  std::string port = f->root + "/soft0/ports/1";
  std::error_code ec;
  fs::create_directories(port + "/gids", ec);
  fs::create_directories(port + "/gid_attrs/types", ec);
  std::ofstream(port + "/gids/0") << "::ffff:" << local << "\n";
  std::ofstream(port + "/gid_attrs/types/0") << "RoCE v2\n";
  transport::test::SoftDeviceParams params;
  params.name = "soft0";
  params.gids = {transport::test::SoftGidOfIpv4(local.c_str())};
  params.lid = 1;
  params.active_mtu = mtu;
  if (no_srq) {
    params.attr.max_srq = 0;
  }
  f->verbs.AddDevice(params);
  if (f->verbs.ServeFabric(fabric_dir) != 0) {
    fs::remove_all(f->root, ec);
    return -1;
  }
  transport::qx_rdma_set_sysfs_root(f->root.c_str());
  g_fabric = std::move(f);
  return 0;
}

void StopRdmaFabric() {
  if (g_fabric == nullptr) {
    return;
  }
  transport::qx_rdma_set_sysfs_root(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(g_fabric->root, ec);
  g_fabric.reset();
}

}  // namespace qx_peer
