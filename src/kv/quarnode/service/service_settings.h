// The fixed settings of the RPC door's services, handed to each service when
// it is built: the program copies them from the configuration it loaded at
// start, so no handler reads the process-wide snapshot. None of them can
// change while the server runs (the console refuses these keys, and the
// allow-list is no key at all).
#pragma once

#include <functional>
#include <string>

#include "common/server_address.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/peer_allowlist.h"

namespace zelbo::tolm::kv::qn::service {

struct ServiceSettings {
  // The subnet the peers a request names (GC hosts, copy sources) must lie
  // in.
  std::string cluster_network = Conf::Defaults().cluster_network;
  // "a.b.c.d:port" of this server's data door, as QueryServerConfig answers
  // it; empty: none (the answer is address 0, port 0).
  std::string data_addr;
  // The peers the door serves; the default serves every peer.
  PeerAllowList allowed_peers;
  // The bytes of RPC writes held at once before more are pushed back (see
  // bytes_gate.h); 0: no bound. The server takes an eighth of its
  // transport buffer area.
  uint64_t rpc_write_hold_bytes = 0;
  // The same for the bytes of RPC reads admitted and not yet answered; the
  // server takes another eighth.
  uint64_t rpc_read_hold_bytes = 0;
  // True while the door's held bytes (requests, and answers not yet
  // written) are at its bound and the calling peer holds its share of them:
  // its read whose turn comes then is refused rather than made, since a peer
  // that does not read would otherwise get every read it queued made into
  // answers. Unset: never.
  std::function<bool(const common::ServerAddress& peer)> answers_held_full;

  // The services' settings in a loaded snapshot.
  static ServiceSettings Of(const Conf& conf) {
    ServiceSettings s;
    s.cluster_network = conf.cluster_network;
    s.data_addr = conf.data_addr;
    s.allowed_peers = conf.rpc_allowed_peers;
    return s;
  }
};

}  // namespace zelbo::tolm::kv::qn::service
