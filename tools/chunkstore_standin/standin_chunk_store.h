// StandinChunkStore: a chunk store on one machine, for a quarnode and for
// tests. One or more chunk master endpoints (the first leads, the others
// answer as followers) serve store.ChunkMasterService; `servers` chunk
// servers, one vdisk each (vdisk N on server N), serve
// store.ChunkServerService.DealChunkIORequest over the shard core. Every
// other method keeps its generated "Method X() not implemented." failure.
//
// Neither service authenticates: everything listens on loopback unless
// allow_remote says otherwise, and the admin service only ever on loopback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "common/server_address.h"
#include "tools/chunkstore_standin/pool_map.h"
#include "tools/chunkstore_standin/shard_core.h"

namespace zelbo::tolm::tools::chunkstore {

// Most chunk ids one allocation may ask for (above: 12211).
constexpr uint32_t kMaxAllocCount = 512;
// Ids reserved in the state directory at a time.
constexpr uint64_t kIdBlock = 4096;

struct StandinOptions {
  // The leading master endpoint, "ip:port" (port 0: a free one). The chunk
  // servers and followers listen on the same address at free ports.
  std::string listen = "127.0.0.1:9210";
  bool allow_remote = false;  // needed for a listen address outside 127.0.0.0/8
  uint32_t servers = 4;
  uint32_t followers = 0;
  // Ports of the chunk servers and then the followers, in order, from
  // server_ports_first (a firewall's range); 0: free ports, kept across
  // restarts in the state directory.
  uint16_t server_ports_first = 0;
  uint16_t server_ports_last = 0;
  std::vector<PoolSpec> pools = DefaultPools();
  uint64_t disk_bytes = uint64_t{1} << 30;  // data and metas per vdisk
  // Of disk_bytes, what only GC copies (appends with kIoFlagUseReserve,
  // standin_common/chunk_io_flags.h) may fill; below disk_bytes.
  uint64_t reserve_bytes = 0;
  // Journal blocks read lately kept in memory, all vdisks together (with a
  // state directory; without one the journals are memory already).
  uint64_t cache_bytes = uint64_t{64} << 20;
  // Journals, ids, map versions, ports and down vdisks; empty: memory only.
  std::string state_dir;
  // Test knob, unsafe, 0 (off) by default: writes, seals and purges are
  // answered before they are on disk; the journals write them once the
  // oldest waiting is this many ms old (at the next change) or at a clean
  // stop, so a kill -9 loses acknowledged writes. For proving that a crash
  // test notices such a loss.
  int64_t unsafe_ack_ms = 0;
  std::string wwn = "chunkstore-standin";
  // The admin service's "ip:port" on loopback; empty: none.
  std::string admin_listen;
  // Fault commands applied once started (the --fault form).
  std::vector<std::string> faults;
  // The data path's "ip:port" (data_path.h), which every vdisk's
  // io_address then names as "data@0,control"; empty: RPC only.
  std::string data_address;
  // Receives every "chunkstore: ..." line written while serving; null: stdout.
  std::function<void(std::string_view)> log;
};

class StandinChunkStore {
 public:
  explicit StandinChunkStore(StandinOptions options);
  ~StandinChunkStore();  // Stop()
  StandinChunkStore(const StandinChunkStore&) = delete;
  StandinChunkStore& operator=(const StandinChunkStore&) = delete;

  // Checks the options, replays the state directory and listens. "" on
  // success, else why it cannot start (nothing is left running).
  std::string Start();
  // Answers every held call, stops every endpoint. Repeatable.
  void Stop();

  // Endpoint 0 leads unless moved; followers follow.
  std::vector<common::ServerAddress> master_addresses() const;
  common::ServerAddress master_address() const { return master_addresses().at(0); }
  common::ServerAddress server_address(uint32_t server) const;  // 1 to servers
  common::ServerAddress admin_address() const;
  // Lines about the start worth telling (journals cut at a torn record).
  std::vector<std::string> start_notes() const;

  std::shared_ptr<const MapSet> maps() const;
  std::optional<::store::ChunkDistributionMap> Map(uint32_t pool_id) const;
  ShardCore& core();
  bool VerifyParity(uint64_t chunk_id, std::string* why = nullptr) const;

  // --- Faults. The text form (fault_command.h) reaches the same switches. ---
  // The next `times` calls of op answer code (r, or a failed call for ask);
  // times 0 clears.
  void SetReplyCode(const std::string& op, int code, int times);
  void SetDelay(const std::string& op, int64_t ms);
  // The next `times` replies of op lose their last attachment byte, r 0.
  void SetShortReplies(const std::string& op, int times);
  // Holds every call to the server until released (or the stand-in stops).
  void SetServerHung(uint32_t server, bool hung);
  // Stops the server listening, or starts it again on its port with the
  // data it had. "" or why not.
  std::string SetServerGone(uint32_t server, bool gone);
  // Marks the vdisk down (its groups degraded, the shard out of auth_set,
  // calls to it failing) or up; the maps it is in move one version on.
  std::string SetVdiskDown(uint32_t vdisk, bool down);
  std::string MoveLeader(uint32_t endpoint);
  void SetFlipBlock(uint64_t chunk_id, uint32_t block, bool flip);
  void SetCheckShardVer(bool check);
  void ClearFaults();
  // Applies one text command; "" on success with *message telling what it
  // did, else why it was refused.
  std::string ApplyFault(std::string_view text, std::string* message = nullptr);

  // One chunk I/O request of the data path, on the data path's worker: as
  // the RPC front serves it (faults, flips and short replies included), but
  // never held or delayed; a vdisk marked down answers 12308. `done` runs
  // once answered, maybe on another thread (ShardCore::Serve).
  void ServeDataRequest(const ::store::ChunkIORequest& request, std::string_view attachment,
                        ::store::ChunkIOResponse* response, std::string* reply, std::function<void()> done);
  // Calls received per op (fault_command.h names), and calls held now.
  int64_t CallCount(const std::string& op) const;
  size_t HeldCalls() const;

  struct Core;

 private:
  std::shared_ptr<Core> impl_;
};

// Strict "a.b.c.d:port" (port 0 included); 0.0.0.0 parses, and callers that
// need a reachable address refuse it.
using common::ParseEndpoint;

// "" when the options can start a stand-in, else the reason.
std::string CheckOptions(const StandinOptions& options);

}  // namespace zelbo::tolm::tools::chunkstore
