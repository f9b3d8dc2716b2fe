// The console's "health": what the server can do now, said in a few words
// per part (the RPC door, the data door, the master, the fs master when the
// slot databases are on the stream file system, the slots, the store)
// or as one JSON object, and a state: "fine"; "degraded" while it serves
// but a part is out (a slot it cannot open, not ready or not held, the GC
// server away);
// "unhealthy" while nothing can be served or written through it. Both
// console doors answer it; the console tool exits 1 only unhealthy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/cli/rpc_door_health.h"
#include "network/protocol/protocol_server.h"

namespace zelbo::tolm::kv::qn {
class Cluster;
namespace scheduler {
class Scheduler;
}  // namespace scheduler
class SlotService;
class SpaceCache;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::cli {

struct MasterFacts {
  std::string masters;  // qh_addr_list; empty: no master client
  std::string leader;   // empty: none known
  // Since the lease was last renewed; -1: never (never registered).
  int64_t contact_age_ms = -1;
  int64_t lease_ms = 0;
  bool slot_stream = false;
  // A keep-alive failed since the last renewal: when, and why; -1: none.
  int64_t keepalive_failed_ms_ago = -1;
  std::string keepalive_error;
};

// The stream file system client's lease, while the slot databases are on
// it: a client that loses it stops the process.
struct FsMasterFacts {
  std::string master;  // the fs master that renewed it last
  int64_t contact_age_ms = -1;
  int64_t lease_ms = 0;  // 0: the databases are not on the stream fs
  // A heartbeat failed since the last renewal: when, and why; -1: none.
  int64_t heartbeat_failed_ms_ago = -1;
  std::string heartbeat_error;
};

// A slot it holds that is not ready, and what it is doing ("closing").
struct NotReadySlot {
  int32_t sn = 0;
  std::string state;
};

struct SlotFacts {
  int held = 0;
  int ready = 0;
  // The held slots that are not ready (held - ready of them when known).
  std::vector<NotReadySlot> not_ready;
  // Slots whose last opening failed (the master tries again), and why.
  int failing_to_open = 0;
  std::vector<int32_t> failing_slots;  // their numbers; empty: not known
  std::string open_error;
  // Slots the master gave it that it does not hold and is not failing to
  // open: closed to be opened again, or the opening not begun yet.
  std::vector<int32_t> not_held;
};

// The memory store (-m) with its budget; budget 0: the chunks are in a
// chunk store, whose fill the space cache holds.
struct MemoryStoreFacts {
  uint64_t budget = 0;
  uint64_t held = 0;
};

// Less than this left of the memory store's budget takes no write (a 4 KiB
// block, its meta and the log's share of a batch).
inline constexpr uint64_t kMemoryStoreFullBytes = uint64_t{64} << 10;

// The regions whose chunk appends (or refills) keep failing, and for how
// long the oldest of those runs of failures lasts.
struct AppendFacts {
  int failing_regions = 0;
  int64_t failing_ms = 0;
  // Sent a second ago or more and not answered yet (a store that hangs).
  int unanswered_regions = 0;
  int64_t unanswered_ms = 0;
  // Answered lately, each a fifth of a second or more after its send (a
  // slow store), and the slowest's wait.
  int slow = 0;
  int64_t slowest_ms = 0;
};

// A run of failed appends shorter than this is one a retry mends: a write
// waits out a failing store for the log's time-out.
inline constexpr int64_t kAppendsFailingMs = 1000;

// A GC server a job or health's probe could not reach: no job runs, the
// store is not freed. The server degrades, serving all the same.
struct GcReachFacts {
  std::string endpoint;  // empty: none unreachable
  int64_t unreachable_ms = 0;
  // The one the master named last, and its last try; empty: none named yet.
  std::string named;
  bool named_reached = false;
  int64_t named_tried_ms_ago = 0;
};

// Whether the chunk store answers while nothing is written: health asks its
// masters whether one leads (the chunk store client's own question), at most
// once per kStoreAskEveryNs, one ask at a time; while they do not answer the
// node's main loop alone asks. An idle node appends nothing, and the appends
// alone would not tell a stopped store.
struct StoreAnswerFacts {
  std::string masters;  // cm_addr_list; empty: not asked (the memory store)
  bool answered = true;
  // Since the last answered ask (the first ask when none was answered).
  int64_t unanswered_ms = 0;
  // Since the last ask began; -1: never asked.
  int64_t asked_ms_ago = -1;
};
// A store going silent, and its return, are told within about this (one
// small call a second to each master, as the main loop wakes).
inline constexpr int64_t kStoreAskEveryNs = int64_t{1} * 1000 * 1000 * 1000;
inline constexpr int kStoreAskTimeoutMs = 1000;

// An I/O worker whose loop has not begun a turn for this long is not
// polling: the calls of its slots and connections wait. A turn's phases
// take 0.5 ms each, an idle turn sleeps 80 ms at most and the longest step
// a caller can ask takes under a second; the master's renewals come every
// 1.1 s of its 12 s lease, whose half health tells as running out.
inline constexpr int64_t kIoWorkerStallMs = 2000;

struct StalledWorker {
  std::string name;  // "ioworker:3"
  int64_t ms = 0;    // since its last turn began
};
struct IoWorkerFacts {
  int count = 0;  // 0: not told
  // Those past kIoWorkerStallMs, longest first.
  std::vector<StalledWorker> stalled;
};

// The disk under the slot databases' local tree: once full, their writes
// fail and their slots close, while the chunk store may have room.
struct LocalDiskFacts {
  std::string dir;  // empty: the databases are not on a local tree
  bool known = false;
  uint64_t free_bytes = 0;  // what an unprivileged writer may still take
  uint64_t total_bytes = 0;
};
// Less free than this share of the disk, and than kLocalDiskLowBytes, is
// said: a large disk's few percent still hold the databases' writes.
inline constexpr uint64_t kLocalDiskLowPercent = 5;
inline constexpr uint64_t kLocalDiskLowBytes = uint64_t{1} << 30;
// The file system holding `dir`; not known when it cannot be asked.
LocalDiskFacts StatLocalDisk(const std::string& dir);

struct HealthFacts {
  RpcDoorFacts rpc;
  network::ServerConnStats data;
  MasterFacts master;
  FsMasterFacts fs_master;
  SlotFacts slots;
  const SpaceCache* store = nullptr;  // the chunk store's fill; null: unknown
  MemoryStoreFacts memory;
  AppendFacts appends;
  GcReachFacts gc;
  StoreAnswerFacts store_answer;
  IoWorkerFacts io_workers;
  LocalDiskFacts db_disk;
};

// The server's objects the console's commands and "health" act on (not
// owned; they outlive the console). Null: none yet, and the commands that
// need it say so.
struct ServerObjects {
  SlotService* slots = nullptr;
  Cluster* cluster = nullptr;
  SpaceCache* space = nullptr;
  std::string chunk_masters;  // cm_addr_list, which health asks; empty: none
  // The I/O workers, whose turns health reads; null: not told.
  const scheduler::Scheduler* workers = nullptr;
  // The slot databases' local tree, whose disk health watches; empty: none.
  std::string local_db_dir{};
};

// The facts of the server's objects beside its RPC door.
HealthFacts GatherHealth(const common::rpc::Server& door, const ServerObjects& server);
// The workers of `workers` (null: none told) past kIoWorkerStallMs.
IoWorkerFacts GatherIoWorkers(const scheduler::Scheduler* workers);
// What a held slot in `state` (a SlotStatus_State) is doing; empty: ready.
std::string SlotNotReadyWhy(int state);
// Its store's alone: the memory store's budget under -m, else the fill of
// `space`; the GC servers' reach as last tried and the chunk store's last
// answer. Tries nothing itself.
void GatherStore(HealthFacts* facts, const SpaceCache* space);
// Tries the GC server the master names when due, on the calling thread (up
// to about a second), asking the master which one first while none is named
// or it was not reached; nothing under the memory store.
void ProbeGcServerWhenDue(const ServerObjects& server);

// The store's part: "store: ..." with what helps when it is short of room,
// or its JSON object (with "chunk_store"). Also what `perf --store` prints.
std::string StoreLine(const HealthFacts& facts);
std::string StoreJson(const HealthFacts& facts);

struct HealthAnswer {
  int code = 0;  // 0 fine or degraded, 1 unhealthy, 22 bad usage (the usage is the text)
  std::string text;
};
using HealthOptions = std::map<std::string, std::string>;
// `options`: none, or --format=json|text.
HealthAnswer AnswerHealth(const HealthFacts& facts, const HealthOptions& options);

// The masters of `masters` ("ip:port,..."), all at once; answered as soon
// as one answers, all within timeout_ms.
common::Error AskChunkStore(const std::string& masters, int timeout_ms);
// Runs `ask` on the calling thread when due and no ask runs; false when
// nothing was asked. Process-wide, as the store is.
bool ProbeChunkStore(const std::string& masters, const std::function<common::Error(const std::string&)>& ask,
                     int64_t now_ns);
StoreAnswerFacts ChunkStoreAnswerAt(int64_t now_ns);
// The real ask of `masters` when due, on the calling thread (up to about
// kStoreAskTimeoutMs); nothing under the memory store or without masters.
void ProbeChunkStoreWhenDue(const std::string& masters);

inline constexpr const char* kHealthUsage = "health [--format=json|text]";

}  // namespace zelbo::tolm::kv::qn::cli
