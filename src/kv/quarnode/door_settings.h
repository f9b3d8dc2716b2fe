// Settings of the server's doors that come from the environment, not from
// the configuration file: read once, at start, so that no console command
// can change them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace zelbo::tolm::kv::qn {

// The largest legal request of the RPC door: a region write of 64 MiB with
// room for its protobuf part.
inline constexpr int64_t kDefaultMaxRequestBytes = (int64_t{64} << 20) + (int64_t{64} << 10);

// Eight of the largest requests at once.
inline constexpr int64_t kDefaultMaxHeldRequestBytes = 8 * kDefaultMaxRequestBytes;

// Limits of the RPC door's connections and calls (see DoorSettings).
inline constexpr int kDefaultMaxStreamsPerConnection = 128;
inline constexpr int kDefaultRequestBodyTimeoutMs = 30000;
inline constexpr int kDefaultIdleTimeoutMs = 120000;
inline constexpr int kDefaultHandshakeTimeoutMs = 10000;
// A client's time-outs cancel at most its open calls per time-out; a peer
// past this opens calls only to reset them.
inline constexpr int kDefaultMaxPeerCancelsPerSecond = 1000;
// A full door closes a connection idle this long to admit a new one.
inline constexpr int kDefaultEvictIdleMs = 1000;
// The door's calls are read by this many queue threads at once: one thread
// reading every connection in turn is the door's limit long before the I/O
// workers are (the RPC layer's own default stays 1, which suits a process
// with few calls).
inline constexpr int kDefaultQueuePollers = 2;
// The door's own completion queues (QUARNODE_RPC_DOOR_QUEUES): none by
// default. Two read two connections at once and lift the door's calls per
// second, at more CPU per call outside the I/O workers (each wake-up finds
// fewer calls), and gRPC's poll engine they need looks at every connection
// of a queue on each wake-up: opt in where the door serves tens of
// connections and calls per second count most.
inline constexpr int kDefaultDoorQueues = 0;
// Off: it saved wake-ups on a host slow to wake its CPUs, but cost CPU
// where the answers come slowly (the chunk store's round trips).
inline constexpr int kDefaultReplySpinUs = 0;

// The server's own channels by the peer they call: their names in
// QUARNODE_RPC_CLIENT_TLS_TO, and the RPC layer's peer kinds.
enum ClientChannelKind : uint32_t {
  kClientMaster = 1,   // "master": the cluster masters
  kClientGc = 2,       // "gc": GC servers
  kClientPeers = 4,    // "peers": other storage servers
  kClientStorage = 8,  // "storage": the chunk store and the stream file system
};
inline constexpr uint32_t kAllClientChannels = kClientMaster | kClientGc | kClientPeers | kClientStorage;
inline constexpr const char* kMasterPeerKind = "master";
inline constexpr const char* kGcPeerKind = "gc";
inline constexpr const char* kPeersPeerKind = "peers";

struct DoorSettings {
  // QUARNODE_RPC_MAX_CONNECTIONS: open connections of the RPC door in total;
  // 0: half the descriptor limit.
  int max_connections = 0;
  // QUARNODE_RPC_MAX_CONNECTIONS_PER_PEER: open connections from one address.
  int max_connections_per_peer = 256;
  // QUARNODE_RPC_FULL_EVICT_IDLE_MS: at max_connections, the connection
  // longest without a call, once for this long, is closed to admit a new
  // one; 0: a full door refuses.
  int evict_idle_after_ms = kDefaultEvictIdleMs;
  // QUARNODE_RPC_MAX_REQUEST_BYTES: largest request message read.
  int64_t max_request_bytes = kDefaultMaxRequestBytes;
  // QUARNODE_RPC_MAX_HELD_REQUEST_BYTES: bytes of requests the RPC door
  // holds at once (received, not yet answered); more calls fail with ELIMIT.
  int64_t max_held_request_bytes = kDefaultMaxHeldRequestBytes;
  // QUARNODE_RPC_MEMORY_QUOTA_BYTES: memory the transport may hold for the
  // door's connections (requests arriving and held, read buffers); 0: twice
  // max_held_request_bytes.
  int64_t memory_quota_bytes = 0;
  // QUARNODE_RPC_MAX_STREAMS_PER_CONNECTION: calls open at once on one
  // connection.
  int max_streams_per_connection = kDefaultMaxStreamsPerConnection;
  // QUARNODE_RPC_MAX_PEER_CANCELS: a connection whose peer cancels more
  // calls than this within a second is closed; 0: no limit.
  int max_peer_cancels_per_second = kDefaultMaxPeerCancelsPerSecond;
  // QUARNODE_RPC_REQUEST_BODY_TIMEOUT_MS: time from a call's headers to the
  // end of its request; later ones are cancelled.
  int request_body_timeout_ms = kDefaultRequestBodyTimeoutMs;
  // QUARNODE_RPC_IDLE_TIMEOUT_MS: connections without a call this long are
  // closed; silent ones with calls are pinged.
  int idle_timeout_ms = kDefaultIdleTimeoutMs;
  // QUARNODE_RPC_HANDSHAKE_TIMEOUT_MS: connections that have not finished
  // their TLS and HTTP/2 handshake this long after accept are closed.
  int handshake_timeout_ms = kDefaultHandshakeTimeoutMs;
  // QUARNODE_RPC_QUEUE_POLLERS: with door_queues 0, threads that read the
  // door's connections and run its handlers at once (the RPC layer's
  // rpc_queue_pollers, set before the first call).
  int queue_pollers = kDefaultQueuePollers;
  // QUARNODE_RPC_DOOR_QUEUES: completion queues of the door's own, each
  // with threads of its own of which one reads at a time; the connections
  // go to them in turn and each is read on its queue's thread only (the
  // RPC layer's poll engine, chosen at start). 0: the process's shared
  // queue, read by queue_pollers threads from one epoll set.
  int door_queues = kDefaultDoorQueues;
  // QUARNODE_RPC_REPLY_SPIN_US: microseconds a thread reading the door's
  // connections that finds nothing to read looks again without waiting,
  // while calls handed to the I/O workers are not answered yet (the RPC
  // layer's rpc_queue_reply_spin_us): the answer then needs no wake-up of a
  // thread. 0 (the default) waits at once.
  int reply_spin_us = kDefaultReplySpinUs;
  // QUARNODE_RPC_TLS_CERT, QUARNODE_RPC_TLS_KEY, QUARNODE_RPC_TLS_CA: PEM
  // files of mutual TLS at the RPC door. All three or none.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
  // QUARNODE_RPC_CLIENT_TLS_CERT, QUARNODE_RPC_CLIENT_TLS_KEY,
  // QUARNODE_RPC_CLIENT_TLS_CA: PEM files of mutual TLS on the server's own
  // channels, apart from the door's (a TLS door beside a plain-text master).
  // All three or none: none, every channel speaks plain text.
  std::string client_tls_cert;
  std::string client_tls_key;
  std::string client_tls_ca;
  // QUARNODE_RPC_CLIENT_TLS_TO: the channels that speak the client TLS, by
  // their peers: kClientTlsPeers, or'ed; every kind by default.
  uint32_t client_tls_to = kAllClientChannels;
  // QUARNODE_RPC_CLIENT_PLAINTEXT=1: the server's own channels speak plain
  // text although the door speaks TLS, asked for. Without it such a start is
  // refused (ClientTlsProblem): a TLS deployment never falls back to plain
  // text toward a peer unasked.
  bool client_plaintext = false;
  // QUARNODE_CONSOLE_REMOTE_CHANGES=1: the console RPC service takes
  // commands that change settings, state or data from peers other than
  // loopback.
  bool console_remote_changes = false;

  bool tls() const { return !tls_cert.empty() || !tls_key.empty() || !tls_ca.empty(); }
  bool client_tls() const { return !client_tls_cert.empty() || !client_tls_key.empty() || !client_tls_ca.empty(); }
};

using EnvLookup = std::function<const char*(const char* name)>;

// The settings from `env` (the process environment by default). A value
// that does not parse is logged and the default kept.
DoorSettings ReadDoorSettings(const EnvLookup& env = EnvLookup());

// Why the server must not start with these TLS settings
// (kErrorInvalidArguments), or OK: a TLS door whose server's own channels
// (master, GC, peers, storage) would speak plain text without
// QUARNODE_RPC_CLIENT_PLAINTEXT=1, or that setting beside client TLS files.
common::Error ClientTlsProblem(const DoorSettings& settings);

// The process's settings: read on first use, then fixed.
const DoorSettings& GetDoorSettings();
// Tests: replaces the process's settings.
void SetDoorSettingsForTest(const DoorSettings& settings);

// Raises the soft limit of open descriptors to the hard limit; the limit
// in force afterwards.
uint64_t RaiseDescriptorLimit();

}  // namespace zelbo::tolm::kv::qn
