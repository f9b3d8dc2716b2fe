// The slot databases on the stream file system (the server's db_fs_type 0):
// read read-only through the same database facade and environment the
// server uses (kv::db::DB over VantrelEnv), by a helper process of its own.
//
// The stream client stops its process when it loses its lease, so it never
// runs in the GC server: each job runs this program again with
// --read_slot_db, which takes a client id of its own, opens the slot's
// database read-only, writes the region's records to descriptor 3 and
// exits; its stdout and stderr are the reasons a failed read gives.
// A helper that dies, hangs past the time-out or writes an incomplete answer
// fails the job; the GC server goes on. The helper's client refuses every
// call that would change the file system (ReadOnlyClientOps), and its
// database open writes nothing: no info log, no lock, no directory.
//
// A database opened after the job's FlushDb answer sees what that flush made
// durable: a read-only open of a file another client appends to asks the
// chunk store for the length of its unsealed chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/gcserver_standin/slot_records.h"

namespace zelbo::tolm::kv::db {
class VantrelClientOps;
}  // namespace zelbo::tolm::kv::db

namespace zelbo::tolm::tools::gcserver {

// Where the slot databases are and how the helper reaches them. The slot
// database of slot N is the facade's "index-N" on the file system meta_fs of
// pool meta_pool_id, as the cluster master configures the server (the
// master stand-in's defaults).
struct StreamDbOptions {
  int32_t meta_pool_id = 1;
  std::string meta_fs = "standin_meta";
  // The fs masters (config key fm_addr_list) and the chunk store's master
  // (cm_addr_list).
  std::string fm_addr_list = "127.0.0.1:9399";
  std::string cm_addr_list = "127.0.0.1:9210";
  // The helper: this program, run with --read_slot_db.
  std::string program;
  int64_t timeout_ms = 60000;
};

// "" or why the options cannot name a slot database place.
std::string CheckStreamDbOptions(const StreamDbOptions& o);

// The configuration file the helper's client reads: the server's keys for
// these settings.
std::string StreamDbConfig(const StreamDbOptions& o);

// Wraps a facade client: calls that would change the file system answer
// -error::kErrorClientNotSupported without reaching it; read-only opens, reads, stats,
// listings and mounts pass.
std::unique_ptr<kv::db::VantrelClientOps> ReadOnlyClientOps(std::unique_ptr<kv::db::VantrelClientOps> inner);

// Registers the stream client facade with ReadOnlyClientOps around each
// client (instead of kv::db::RegisterVantrelFacade).
void RegisterReadOnlyStreamFacade();

// Opens slot `slot`'s database read-only through the facade (FS::GlobalInit
// first; any db_fs_type) on (pool, fs) and hands every record of region
// `region` to `each`, kind by kind (kRegionRecordKinds) in key order; with
// `others`, then every record of the other regions, kind by kind
// (kOtherRegionKinds), of this database and then of every other slot
// database ("index-<N>") at the file system's root, in slot order: a chunk
// can also be named by a region of another slot of the node. A failed open
// is tried again a few times (a file the server deleted meanwhile). "" or
// why not; another slot's database that cannot be read fails it too.
std::string ScanSlotDb(int32_t pool, const std::string& fs, int32_t slot, int64_t region,
                       const std::function<void(std::string_view key, std::string_view value)>& each,
                       bool others = false);

// The helper's answer: one frame per record (4-byte big-endian
// key length, key, 4-byte value length, value), then the end frame (length
// 0xffffffff and the 8-byte record count).
void PutRecordFrame(std::string* out, std::string_view key, std::string_view value);
void PutEndFrame(std::string* out, uint64_t records);
// Parses a whole answer into *records (region `region`) and, when `others`
// is given, the other regions' records into *others (without it they are
// refused). "" or why it is not a complete answer.
std::string ParseRecordFrames(std::string_view answer, int64_t region, RegionRecords* records,
                              OtherRegions* others = nullptr);

// The helper: FS::GlobalInit over the stream backend with the read-only
// facade, ScanSlotDb, the answer to descriptor 3, reasons to stderr. Its
// exit status.
int RunSlotDbHelper(const StreamDbOptions& o, int32_t slot, int64_t region, bool others = false);

// Runs the helper and reads its answer. `stop` (may be null) set, or the
// time-out passed: the helper is killed. "" or why not (its exit and the end
// of its stderr). `others` given: the other regions' records too.
std::string ReadRegionOverStream(const StreamDbOptions& o, int32_t slot, int64_t region, const std::atomic<bool>* stop,
                                 RegionRecords* out, OtherRegions* others = nullptr);

// The helper's command line, for tests.
std::vector<std::string> HelperArguments(const StreamDbOptions& o, int32_t slot, int64_t region, bool others = false);

}  // namespace zelbo::tolm::tools::gcserver
