// The software device and its sysfs tree for the RDMA two-process tests.
#include "network/transport/testing/rdma_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "network/transport/connection.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"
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

namespace {

bool CanConnect(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

}  // namespace

bool LocalRdmaEcho::Start(const std::string& local, int transport) {
  char tmpl[] = "/tmp/qx-echo.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    return false;
  }
  dir_ = tmpl;
  if (StartRdmaFabric(local, dir_, IBV_MTU_4096) != 0) {
    return false;
  }
  local_ = local;
  transport_ = transport;
  SetPeerTransport(transport);
  port_ = transport::test::PickFreePort(local.c_str());
  thread_ = std::thread([this, local] { RunPosixEcho(local, port_, 2, 300, &stop_); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(local, port_)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<uint32_t> LocalRdmaEcho::SendNego(uint8_t kind, const std::vector<uint8_t>& payload,
                                              std::chrono::milliseconds limit) {
  namespace test = transport::test;
  std::vector<uint32_t> types;
  auto peer = test::RawPeer::Connect(local_.c_str(), port_);
  test::LbFields f;
  f.mask = static_cast<uint16_t>(1u << transport_);
  f.type = static_cast<uint8_t>(transport_);
  if (peer == nullptr || !peer->Write(test::LbMsg(f)) || test::MsgType(peer->ReadMessage()) != transport::kQxMsgLb ||
      !peer->Write(test::ChannelMsg(2, 0, kind, payload)) || !peer->Write(test::KeepaliveMsg())) {
    return {~0u};
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (types.empty() || types.back() != transport::kQxMsgKeepalive) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    test::Bytes m = left.count() > 0 ? peer->ReadMessage(left) : test::Bytes{};
    if (m.empty()) {
      break;
    }
    types.push_back(test::MsgType(m));
  }
  return types;
}

std::map<size_t, std::vector<uint32_t>> LocalRdmaEcho::Answers(uint8_t kind,
                                                               const std::vector<std::vector<uint8_t>>& payloads,
                                                               size_t whole, int scale) {
  std::map<size_t, std::vector<uint32_t>> out;
  for (const std::vector<uint8_t>& p : payloads) {
    std::vector<uint32_t> types = SendNego(kind, p, std::chrono::seconds((p.size() == whole ? 20 : 2) * scale));
    if (!types.empty()) {
      out[p.size()] = types;
    }
  }
  return out;
}

void LocalRdmaEcho::Stop() {
  if (thread_.joinable()) {
    stop_.store(true);
    thread_.join();
  }
  if (transport_ >= 0) {
    StopRdmaFabric();
    SetPeerTransport(transport::kQxTransportPosix);
    transport::qx_install_transport(transport_, nullptr);
    transport_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace qx_peer
