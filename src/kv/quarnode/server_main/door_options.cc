// The RPC door's options and its health answer: apart from the rest of the
// program so that they are tested without a running server.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "common/rpc/channel.h"
#include "kv/quarnode/cli/rpc_door_health.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/server_main/server_main.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

common::rpc::ServerOptions ServerMain::DoorOptions(const DoorSettings& door, uint64_t fd_limit) {
  common::rpc::ServerOptions options;
  options.max_request_bytes = door.max_request_bytes;
  options.max_held_request_bytes = door.max_held_request_bytes;
  options.memory_quota_bytes =
      door.memory_quota_bytes > 0 ? door.memory_quota_bytes : 2 * std::max<int64_t>(door.max_held_request_bytes, 0);
  options.max_streams_per_connection = door.max_streams_per_connection;
  options.request_body_timeout_ms = door.request_body_timeout_ms;
  options.idle_timeout_ms = door.idle_timeout_ms;
  options.handshake_timeout_ms = door.handshake_timeout_ms;
  options.max_connections = door.max_connections > 0
                                ? door.max_connections
                                : static_cast<int>(std::clamp<uint64_t>(fd_limit / 2, 64, 1 << 20));
  options.max_connections_per_peer = door.max_connections_per_peer;
  options.evict_idle_after_ms = door.evict_idle_after_ms;
  options.max_peer_cancels_per_second = door.max_peer_cancels_per_second;
  // Refused peers are closed at accept, before any byte of a call is read.
  options.accept_peer = [](const common::ServerAddress& peer) {
    const std::shared_ptr<Conf> conf = Conf::GetConf();
    return !conf || conf->rpc_allowed_peers.Allows(peer.ip());
  };
  options.own_queues = door.door_queues;
  // The region I/O comes in bursts (a client's whole queue depth at once);
  // the rest of the door's methods are control calls.
  options.busy_methods = {"ReadRegion", "WriteRegion", "Discard"};
  options.cert_file = door.tls_cert;
  options.key_file = door.tls_key;
  options.ca_file = door.tls_ca;
  return options;
}

void ServerMain::ApplyClientTls(const DoorSettings& s) {
  auto files = [&s](uint32_t kind) {
    const bool on = s.client_tls() && (s.client_tls_to & kind) != 0;
    return std::array<std::string, 3>{on ? s.client_tls_cert : std::string(), on ? s.client_tls_key : std::string(),
                                      on ? s.client_tls_ca : std::string()};
  };
  const std::pair<const char*, uint32_t> kinds[] = {
      {kMasterPeerKind, kClientMaster}, {kGcPeerKind, kClientGc}, {kPeersPeerKind, kClientPeers}};
  for (const auto& [name, kind] : kinds) {
    const auto f = files(kind);
    common::rpc::SetChannelTlsFor(name, f[0], f[1], f[2]);
  }
  const auto f = files(kClientStorage);
  common::rpc::SetDefaultChannelTls(f[0], f[1], f[2]);
  if (s.client_tls()) {
    TLOG_INFO(slot_logger, "rpc channels: TLS to{}{}{}{}, plain text to the others",
              (s.client_tls_to & kClientMaster) ? " master" : "", (s.client_tls_to & kClientGc) ? " gc" : "",
              (s.client_tls_to & kClientPeers) ? " peers" : "", (s.client_tls_to & kClientStorage) ? " storage" : "");
  }
}

std::string ServerMain::DoorHealth(const common::rpc::Server& door) { return cli::RpcDoorLine(cli::RpcDoorOf(door)); }

}  // namespace zelbo::tolm::kv::qn
