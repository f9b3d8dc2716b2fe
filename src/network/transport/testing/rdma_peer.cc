// The software device and its sysfs tree for the RDMA two-process tests.
#include "network/transport/testing/rdma_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/rdma_rc_transport.h"
#include "network/transport/rdma_xrc_transport.h"
#include "network/transport/softverbs/soft_rdma.h"
#include "network/transport/softverbs/softverbs.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"

namespace transport = zelbo::tolm::network::transport;

namespace qx_peer {
int StartRdmaFabric(const std::string& local, const std::string& fabric_dir, ibv_mtu mtu, bool no_srq) {
  transport::softverbs::SoftRdmaOptions o;
  o.dir = fabric_dir;
  o.addresses = {local};
  o.mtu = mtu;
  o.no_srq = no_srq;
  const zelbo::tolm::common::Error err = transport::softverbs::StartSoftRdma(o);
  if (!err.ok()) {
    std::fprintf(stderr, "software verbs device: %s\n", err.Message());
    return -1;
  }
  return 0;
}

void StopRdmaFabric() { transport::softverbs::StopSoftRdma(); }

std::string ReceiveCountsLeft(uint64_t conn) {
  transport::qx_ctx* ctx = transport::get_qx_ctx();
  // A null endpoint is an error only for a nonzero conn. Connection 0 asks for what is left after
  // the endpoint is gone, so the lookup is skipped and the worker's counts are still read.
  transport::qx_ep* ep = ctx != nullptr && conn != 0 ? transport::qx_ep_lookup(ctx, conn) : nullptr;
  if (ctx == nullptr || (conn != 0 && ep == nullptr)) {
    return "no connection";
  }
  std::string left;
  // Appends text only on a mismatch, so even counts leave the result empty. With 5 received and 4
  // returned it adds "worker 0 received 5 returned 4; ".
  auto uneven = [&left](const char* what, uint64_t received, uint64_t returned) {
    if (received != returned) {
      left +=
          std::string(what) + " received " + std::to_string(received) + " returned " + std::to_string(returned) + "; ";
    }
  };
  // Only worker 0 and domain 0 are compared here and for the endpoint below; traffic on another
  // worker or domain does not show in the result.
  const transport::qx_worker_domain_stat& w = ctx->workers[0].domain_stat[0];
  uneven("worker 0", w.received.load(), w.returned.load());
  if (ep != nullptr && ep->stats[0] != nullptr) {
    uneven("endpoint", ep->stats[0][0].received.load(), ep->stats[0][0].returned.load());
  }
  // Either counter above zero means a request has not come back. A null record counts as nothing
  // held, so callers may pass one for a queue that was not set up.
  auto held = [&left](const char* what, const transport::rx_info* rx) {
    if (rx != nullptr && (rx->received.load() != 0 || rx->app_hold.load() != 0)) {
      left += std::string(what) + " record received " + std::to_string(rx->received.load()) + " app_hold " +
              std::to_string(rx->app_hold.load()) + "; ";
    }
  };
  // With an endpoint its own type decides; without one, what decides is whether the context runs
  // XRC. Connection 0 on any other transport therefore reports worker counts alone.
  if (ep == nullptr ? ctx->transports[transport::kQxTransportXrc] != nullptr
                    : ep->transport_type == transport::kQxTransportXrc) {
    auto* xw = static_cast<transport::qx_xrc_worker*>(ctx->workers[0].priv[0]);
    held("xrc queue", xw != nullptr && xw->srq_chan[0] != nullptr ? &xw->srq_chan[0]->rx : nullptr);
  } else if (ep != nullptr) {
    transport::qx_ep_for_each_channel(ep, [&held](transport::qx_channel* ch) {
      // The downcast below is valid only for channels of kind 2, so the others are passed over.
      if (ch->kind == 2) {
        held("rc channel", static_cast<transport::qx_rc_channel*>(ch)->rx);
      }
      return true;
    });
  }
  return left;
}

namespace {

// A probe that closes its connection at once: the echo sees a peer that connects and leaves
// without a word. A failed socket call short-circuits to false.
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

// On false, whatever was already made stays in place until Stop, which the destructor also calls.
bool LocalRdmaEcho::Start(const std::string& local, int transport) {
  char tmpl[] = "/tmp/qx-echo.XXXXXX";
  // mkdtemp replaces the X's in place, so the template must be a writable array. dir_ is set
  // straight after, which lets Stop remove the directory even when the fabric then fails.
  if (::mkdtemp(tmpl) == nullptr) {
    return false;
  }
  dir_ = tmpl;
  if (StartRdmaFabric(local, dir_, IBV_MTU_4096) != 0) {
    return false;
  }
  local_ = local;
  // Set only once the fabric runs: Stop takes a value of 0 or more as the sign that there is a
  // fabric to stop and a transport to uninstall.
  transport_ = transport;
  SetPeerTransport(transport);
  port_ = transport::test::PickFreePort(local.c_str());
  // The address is captured by value because the thread can outlive the caller's string; port_ is
  // read through this and is set before the thread starts.
  thread_ = std::thread([this, local] { RunPosixEcho(local, port_, 2, 300, &stop_); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(local, port_)) {
      // The echo's start is over; taking the control lock, which the start
      // held, orders it before what this thread reads of the context.
      char stat[256];
      transport::QxDumpStat(stat, sizeof(stat));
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
  // The chain runs the exchange in order and stops at the first step that fails: connect, send the
  // handshake, read its answer, then send the channel message and the keepalive back to back.
  if (peer == nullptr || !peer->Write(test::LbMsg(f)) || test::MsgType(peer->ReadMessage()) != transport::kQxMsgLb ||
      !peer->Write(test::ChannelMsg(2, 0, kind, payload)) || !peer->Write(test::KeepaliveMsg())) {
    return {~0u};
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (types.empty() || types.back() != transport::kQxMsgKeepalive) {
    // The time left is worked out again for each message, so the limit covers the whole exchange
    // and not each read. At zero or below, an empty message ends the loop without reading.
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
    // With whole 64 and scale 3, the 64-byte payload gets 60 seconds and each other length 6.
    std::vector<uint32_t> types = SendNego(kind, p, std::chrono::seconds((p.size() == whole ? 20 : 2) * scale));
    if (!types.empty()) {
      // The key is the length alone: of two payloads of one size, the later answer replaces the
      // earlier.
      out[p.size()] = types;
    }
  }
  return out;
}

// The echo thread is joined before the fabric under it stops. Each step clears the mark it tests,
// so a second call, such as the destructor's, does nothing.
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
    // The error-code overload keeps a failed removal from throwing, which matters because the
    // destructor runs this.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace qx_peer
