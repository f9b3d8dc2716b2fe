// The chunk servers' shards, free of any transport: one chunk I/O request
// and its bytes in, one reply and its bytes out. The RPC front serves it
// now; a data-path front can serve the same core.
//
// Per (vdisk, chunk) it keeps the shard's bytes and block metas (data / 64),
// a tombstone once purged, and for an erasure-coded code shard its parity
// (length P) and the temporary extent of the stripe not yet coded (logical
// start X, bytes E and their metas). Per chunk it keeps the logical size
// (the largest lc.chunk_size of accepted writes) and the seal, which holds
// for every shard of the chunk. Requests are checked whole before anything
// changes; with journals every change is on disk before it is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "chunk_server.pb.h"
#include "tools/chunkstore_standin/journal.h"
#include "tools/chunkstore_standin/pool_map.h"

namespace zelbo::tolm::tools::chunkstore {

// Most segments and bytes one sparse read may ask for.
constexpr int kMaxSparseSegments = 256;
constexpr uint64_t kMaxSparseBytes = 2u << 20;

class EcCodec;

class ShardCore {
 public:
  // Serves these vdisks, each holding at most disk_bytes of data and metas.
  ShardCore(const std::vector<uint32_t>& vdisks, uint64_t disk_bytes);
  ~ShardCore();
  ShardCore(const ShardCore&) = delete;
  ShardCore& operator=(const ShardCore&) = delete;

  void SetMaps(std::shared_ptr<const MapSet> maps);
  std::shared_ptr<const MapSet> maps() const;

  // Requests whose shard_ver is not the shard's generation fail with 12122
  // (on by default).
  void set_check_shard_ver(bool check);
  // Whether the master may have handed the id out. A seal at length 0 of
  // such an id that holds no bytes yet seals it empty, as a chunk server
  // knows its chunks from their allocation; unset: no id counts as handed
  // out, and such a seal answers 12102. Called without the core's locks.
  void set_allocated(std::function<bool(uint64_t chunk_id)> allocated);

  // Test gate: a compaction calls it with none of the core's locks held,
  // once the new journal is written and before it is forced and swapped in.
  void set_compaction_hold(std::function<void()> hold);
  // Waits until no compaction is queued or running.
  void WaitForCompactions();

  // Replays each vdisk's journal in `dir` ("vdisk-<id>.journal") and keeps
  // journalling there. Notes name the journals cut at a torn record. A
  // positive unsafe_ack_delay is the journals' test knob (journal.h):
  // changes are answered before they are on disk.
  bool OpenJournals(const std::string& dir, std::vector<std::string>* notes, std::string* error,
                    std::chrono::milliseconds unsafe_ack_delay = std::chrono::milliseconds(0));

  // One request to vdisk `served`. A disk_id other than it fails with 12122.
  // Read replies whose data covers a block of `flip_blocks` (4096-byte
  // blocks counted by shard offset) carry that block's first byte flipped.
  void Serve(uint32_t served, const ::store::ChunkIORequest& request, std::string_view attachment,
             ::store::ChunkIOResponse* response, std::string* reply, const std::set<uint32_t>* flip_blocks = nullptr);

  // --- What tests look at. ---
  struct ShardView {
    bool tombstone = false;
    std::string data;  // parity of a code shard
    std::string metas;
    uint32_t extent_offset = 0;
    std::string extent;
    std::string extent_metas;
  };
  std::optional<ShardView> Shard(uint32_t vdisk, uint64_t chunk_id) const;
  struct ChunkView {
    uint32_t logical_size = 0;
    bool sealed = false;
    uint32_t sealed_length = 0;
  };
  std::optional<ChunkView> Chunk(uint64_t chunk_id) const;
  uint64_t used_bytes(uint32_t vdisk) const;
  // Flips one stored byte (data, or parity of a code shard); false when the
  // shard holds no such byte.
  bool FlipStoredByte(uint32_t vdisk, uint64_t chunk_id, uint32_t offset);

  // Whether every whole stripe of an erasure-coded chunk holds the parity
  // of its data, metas included; *why names the first that does not.
  bool VerifyParity(uint64_t chunk_id, std::string* why) const;

 private:
  struct ShardState {
    bool tombstone = false;
    std::string data;
    std::string metas;  // data.size() / 64 bytes, zeros where none came
    uint32_t extent_offset = 0;
    std::string extent;
    std::string extent_metas;
    uint64_t bytes() const { return data.size() + metas.size() + extent.size() + extent_metas.size(); }
  };
  struct ChunkState {
    uint32_t logical_size = 0;
    bool sealed = false;
    uint32_t sealed_length = 0;
  };
  struct Vdisk {
    std::mutex mu;
    absl::flat_hash_map<uint64_t, ShardState> shards;
    uint64_t used = 0;
    std::unique_ptr<Journal> journal;
    bool compaction_queued = false;  // guarded by compact_mu_
  };

  Vdisk* Find(uint32_t vdisk) const;
  // Applies an accepted change; the vdisk's lock and chunks_mu_ are held.
  void ApplyLocked(Vdisk& disk, const JournalRecord& record);
  // Journals the change (when journalling), then applies it: 0 or 12104.
  int CommitLocked(Vdisk& disk, const JournalRecord& record);
  // Whether the vdisk's journal is mostly dead records; both locks held.
  bool NeedsCompactionLocked(const Vdisk& disk) const;
  // Rewrites a journal mostly made of dead records from the vdisk's state.
  // Called without the core's locks; takes them only to copy that state.
  void Compact(Vdisk& disk);
  // Compactions run on the compactor thread, one at a time, so that the
  // purge that calls for one answers at once however slow the disk.
  void QueueCompaction(Vdisk& disk);
  void CompactorLoop();

  // The chunk, written somewhere and not purged on this vdisk: 0, else
  // 12102 or 12117. Both locks are held.
  int FindChunkLocked(Vdisk& disk, uint64_t chunk_id, const ChunkState** chunk) const;
  int Write(Vdisk& disk, const ShardPlace& place, const ::store::ChunkIORequest& req, std::string_view attachment);
  int Read(Vdisk& disk, const ShardPlace& place, const ::store::ChunkIORequest& req, ::store::ChunkIOResponse* resp,
           std::string* reply, const std::set<uint32_t>* flip_blocks);
  int Seal(Vdisk& disk, const ::store::ChunkIORequest& req, ::store::ChunkIOResponse* resp);
  int Query(Vdisk& disk, const ::store::ChunkIORequest& req, ::store::ChunkIOResponse* resp);
  int Purge(Vdisk& disk, const ::store::ChunkIORequest& req);
  // The purge itself: takes the locks, journals and applies it;
  // *compact: the journal is left mostly dead.
  int PurgeShard(Vdisk& disk, const ::store::ChunkIORequest& req, bool* compact);

  const uint64_t disk_bytes_;
  absl::flat_hash_map<uint32_t, std::unique_ptr<Vdisk>> vdisks_;  // fixed after construction
  mutable std::mutex maps_mu_;
  std::shared_ptr<const MapSet> maps_;
  bool check_shard_ver_ = true;              // guarded by maps_mu_
  std::function<bool(uint64_t)> allocated_;  // guarded by maps_mu_
  std::function<void()> compaction_hold_;    // guarded by maps_mu_
  // Taken after a vdisk's lock, never before it.
  mutable std::mutex chunks_mu_;
  absl::flat_hash_map<uint64_t, ChunkState> chunks_;

  std::mutex compact_mu_;
  std::condition_variable compact_cv_;
  std::deque<Vdisk*> compact_queue_;  // guarded by compact_mu_
  bool compacting_ = false;           // guarded by compact_mu_
  bool compact_stop_ = false;         // guarded by compact_mu_
  std::thread compactor_;             // started by the first queued compaction
};

}  // namespace zelbo::tolm::tools::chunkstore
