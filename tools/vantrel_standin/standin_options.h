// Settings of the stand-in fs master and metadata server and their checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/server_address.h"

namespace zelbo::tolm::tools::vantrel_standin {

// The id the map gives the one metadata server; the fs master and the
// metadata server share the process and its port.
constexpr uint32_t kMdsId = 1;
// Limits of what one request may carry: a full listing page of the longest
// paths must still fit one reply.
constexpr size_t kMaxPathBytes = 2048;
constexpr size_t kMaxDataMapChunks = 65536;
constexpr uint32_t kMaxListCount = 65536;
constexpr size_t kMaxWwnBytes = 256;
constexpr uint32_t kMaxLeaseSeconds = 86400;

// One file system served: its name (one plain path element), its id
// (1-65535: the client keeps 16 bits) and the chunk store pool of its data
// (1-255: the top 8 bits of a chunk id).
struct FsSpec {
  std::string name;
  uint32_t id = 0;
  uint32_t pool = 0;

  friend bool operator==(const FsSpec&, const FsSpec&) = default;
};

// The master stand-in's meta_fs on its meta pool.
FsSpec DefaultFs();

// "NAME:ID:POOL". "" on success, else the reason.
std::string ParseFsSpec(std::string_view text, FsSpec* params);

// Strict "a.b.c.d:port" (port 0-65535); false for anything else.
bool ParseListen(std::string_view text, common::ServerAddress* address);

struct StandinFsOptions {
  // "ip:port" on a concrete IPv4 address; port 0 takes a free one. The
  // map names this address (with the bound port) as the metadata server.
  std::string listen = "127.0.0.1:9399";
  // Needed for a listen address outside 127.0.0.0/8: nothing authenticates
  // a caller but TLS.
  bool allow_remote = false;
  // Mutual TLS when all three PEM files are given.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_ca;
  std::vector<FsSpec> file_systems = {DefaultFs()};
  // Lease handed to clients, in seconds; a client silent for twice as long
  // is expired.
  uint32_t lease_s = 30;
  // A write open that meets another client's write open whose holder has
  // sent no heartbeat for this long expires that holder and is granted: a
  // server killed with its databases open leaves them to their next owner
  // within seconds, not after twice the lease. The holder stays fenced: its
  // calls answer 12664 from then on, and the new writer seals every chunk
  // it could still append to. 0: only the lease expiry ends a hold.
  int64_t break_silent_ms = 3000;
  // Journal and snapshot live here when set; nothing is kept otherwise.
  std::string state_dir;
  // A journal larger than this folds into a snapshot.
  int64_t journal_fold_bytes = int64_t{4} << 20;
  // Frees one chunk of a deleted file in the chunk store: 0 once it is gone
  // (already gone included), else the code. Set, a deleted file's chunks
  // are freed once no client holds it open, each one that no other file
  // names; the inode is kept (and journaled) until then, so a restart
  // finishes what a stop cut short. Null: deleted files' chunks stay.
  std::function<int(uint64_t chunk_id)> free_chunk;
  // A free that failed is tried again this much later.
  int64_t free_retry_ms = 1000;
  // Receives every "vantrel_standin: ..." event line; null writes them to
  // stdout.
  std::function<void(std::string_view)> log;
  // The clock of leases; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// "" when the options can start a stand-in, else the reason.
std::string CheckOptions(const StandinFsOptions& options);

// Text from a peer made fit for one log line: control bytes and bytes
// above 0x7e become \xNN, and at most `max` bytes are kept.
std::string Printable(std::string_view text, size_t max = kMaxWwnBytes);

}  // namespace zelbo::tolm::tools::vantrel_standin
