// Settings of the stand-in cluster master and their checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/server_address.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::tools::standin {

// Catalogue numbers the stand-in answers with (sent negated on the wire).
constexpr int kErrInvalidParameters = error::kErrorKvInvalidParameters;
constexpr int kErrSerializeFailed = error::kErrorKvSerializeFailed;
constexpr int kErrNotLeader = error::kErrorQhNotLeader;

// Most slots one stand-in hands out; a larger list is a typo, not a cluster.
constexpr size_t kMaxSlots = 65536;
// Shortest lease handed out without --allow_kill_ttl: a server ends itself
// when a keep-alive's latency eats its whole lease.
constexpr int64_t kMinTtlMs = 100;

struct StandinOptions {
  // "ip:port" on a concrete IPv4 address; port 0 takes a free port.
  std::string listen = "127.0.0.1:9001";
  // Needed for a listen address outside 127.0.0.0/8: the stand-in has no
  // authentication, yet it can switch a server's I/O off.
  bool allow_remote = false;
  // Follower mode when set ("ip:port"): every method but QueryLeader is
  // refused as not leader, naming this address.
  std::string leader;
  int64_t ttl_ms = 12000;
  bool allow_kill_ttl = false;  // allows ttl_ms below kMinTtlMs, 0 included
  // Period of the keepalive pushes on slot streams; 0: ttl_ms / 12.
  int64_t stream_keepalive_ms = 0;
  // The cluster's slots, every slot >= 1: those nobody holds go to the
  // registered servers by count (each to the one holding fewest), once at
  // least expect_servers have registered.
  std::vector<int32_t> slots;
  int expect_servers = 1;
  // Where the servers keep their slot databases: "local" (each server's own
  // tree: a slot cannot change servers, so moves and takeovers are refused)
  // or "stream" (the shared stream file system: a slot moves through the
  // migration pushes, and the slots of a server whose lease ended go to the
  // live ones).
  std::string db_fs = "local";
  // How long each step of a move waits for the server's report.
  int64_t move_step_timeout_ms = 30000;
  // Moves the master starts by itself (with db_fs "stream") while the live
  // servers' slot counts differ by more than one, e.g. for a server that
  // registered new or again: at most balance_moves at once (0: none), the
  // first balance_delay_ms after the registration, the next as long after
  // the last began. Each moves one slot from a server holding most to one
  // holding fewest. An operator's moves, waiting or under way, count among
  // the balance_moves, and a slot an operator moves, or moved less than
  // balance_delay_ms ago, stays where the operator put it.
  int balance_moves = 1;
  int64_t balance_delay_ms = 5000;
  // A move of a slot that began to move less than this long ago is refused.
  int64_t move_interval_ms = 5000;
  // Admin moves and balances waiting for the mover; more are refused.
  int max_queued_moves = 16;
  // Keeps the view version, the slots by host and the region versions.
  std::string state_dir;
  int64_t region_version_default = 1;
  std::string reap_node;  // "ip:port" of the GC server, or none
  slotmasterpb::SpaceConfig space_config;
  bool io_switch_off = false;
  // A registered server without a keep-alive for ttl_ms is dropped.
  bool expire_servers = true;
  uint32_t report_interval_sec = 10;
  int64_t available_capacity = int64_t{1} << 40;
  int64_t total_capacity = int64_t{1} << 41;
  // The chunk store's leading master ("ip:port"): the capacity answered is
  // the store's (its PoolCapacity, every capacity_poll_ms) instead of the
  // two above; until the store answers, capacity requests fail.
  std::string chunkstore;
  int64_t capacity_poll_ms = 1000;
  // Unconsumed bytes at which a slot stream holds further pushes back.
  int64_t stream_max_buf_size = 2 * 1024 * 1024;
  // Receives every "standin: ..." line; null writes them to stdout.
  std::function<void(std::string_view)> log;

  StandinOptions();
};

// The configuration for memory-store mode: version 1, space 1, meta pool 1,
// data pool 2.
slotmasterpb::SpaceConfig DefaultSpaceConfig();

// "" when the configuration can be handed to servers, else the reason.
std::string CheckSpaceConfig(const slotmasterpb::SpaceConfig& config);
// Reads a text-format SpaceConfig and checks it; the error names the file.
bool LoadSpaceConfig(const std::string& path, slotmasterpb::SpaceConfig* config, std::string* error);

// "1-4", "1,2,7" or a mix ("1-3,8"); sorted, without duplicates.
bool ParseSlots(std::string_view text, std::vector<int32_t>* slots, std::string* error);

// Strict "a.b.c.d:port" (port 0..65535). False for anything else.
using common::ParseEndpoint;

// Most servers expect_servers may name.
constexpr int kMaxExpectServers = 1024;
// Most moves at once and admin moves queued.
constexpr int kMaxBalanceMoves = 64;
constexpr int kMaxQueuedMoves = 4096;

// "" when the options can start a stand-in, else the reason.
std::string CheckOptions(const StandinOptions& options);

// The keepalive push period the options give.
int64_t StreamKeepaliveMs(int64_t stream_keepalive_ms, int64_t ttl_ms);

}  // namespace zelbo::tolm::tools::standin
