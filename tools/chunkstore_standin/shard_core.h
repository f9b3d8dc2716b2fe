// The chunk servers' shards, free of any transport: one chunk I/O request
// and its bytes in, one reply and its bytes out. The RPC front serves it
// now; a data-path front can serve the same core.
//
// Per (vdisk, chunk) it keeps a shard: its bytes and block metas (data /
// 64), a tombstone once purged, and for an erasure-coded code shard its
// parity (length P) and the temporary extent of the stripe not yet coded
// (logical start X, bytes E and their metas). Per chunk it keeps the
// logical size (the largest lc.chunk_size of accepted writes) and the
// seal, which holds for every shard of the chunk. Requests are checked
// whole before anything changes; every change is in the vdisk's journal
// before it is answered.
//
// The bytes stay in the journals (on disk with a state directory, else in
// memory files): a shard keeps where each of its appends lies there (24
// bytes an append, one piece again after a compaction), and reads come from
// the journal through a cache of bounded size. A change is written to its
// vdisk's journal and applied, and answered, once the journal is forced
// past it; the vdisk's lock is not held meanwhile, so each force covers
// every change written on the vdisk until it began (the vdisk's forcer
// threads run them: group commit; large appends have a file and a forcer
// of their own, so that a small change's force never waits for their
// bytes). A shard with a change under way takes
// its next one after it: with an on-disk journal such an append waits on
// the vdisk's writer thread, which takes them in the order they came, not
// on the caller; large appends are written there too. Reads see a change once applied.
// A seal and the appends of the same chunk on other vdisks wait for each
// other, so that an append is either within the sealed length or refused.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "chunk_server.pb.h"
#include "common/mutex.h"
#include "tools/chunkstore_standin/block_cache.h"
#include "tools/chunkstore_standin/journal.h"
#include "tools/chunkstore_standin/pool_map.h"

namespace zelbo::tolm::tools::chunkstore {

// Most segments and bytes one sparse read may ask for.
constexpr int kMaxSparseSegments = 256;
constexpr uint64_t kMaxSparseBytes = 2u << 20;

class EcCodec;

class ShardCore {
 public:
  // Serves these vdisks, each holding at most disk_bytes of data and metas,
  // of which the last reserve_bytes only appends with kIoFlagUseReserve may
  // fill; reads of on-disk journals keep up to cache_bytes of them in memory.
  // `own_rooms`: bytes of each vdisk that only the pool's shards fill, and
  // all they may fill, by pool id; the other pools share the rest, and the
  // reserve is kept of that.
  ShardCore(const std::vector<uint32_t>& vdisks, uint64_t disk_bytes, uint64_t cache_bytes = 0,
            uint64_t reserve_bytes = 0, std::map<uint32_t, uint64_t> own_rooms = {});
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
  // Journals in memory files instead, for a store kept nowhere.
  bool OpenMemoryJournals(std::string* error);
  // Test seam, set before the journals open: runs before each of their
  // forces to disk (journal.h).
  void set_sync_hook(JournalSyncHook hook);

  // One request to vdisk `served`. A disk_id other than it fails with 12122.
  // Read replies whose data covers a block of `flip_blocks` (4096-byte
  // blocks counted by shard offset) carry that block's first byte flipped.
  // `done` runs once the answer is in response and reply: before Serve
  // returns, or for a change (append, seal, purge) that waits for its force
  // on the vdisk's forcer thread, so that a slow disk holds up no caller.
  // The attachment and the flips are read during the call
  // only; response and reply must live until done.
  using Done = std::function<void()>;
  void Serve(uint32_t served, const ::store::ChunkIORequest& request, std::string_view attachment,
             ::store::ChunkIOResponse* response, std::string* reply, const std::set<uint32_t>* flip_blocks, Done done);
  // The same, returning once answered.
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
  // What appends other than GC copies may fill of a vdisk with shards of
  // the pool; and what appends of the pool, GC copies or not, may still add
  // on `vdisk` now (appends waiting for their force count as stored; 0 for
  // a vdisk not served here).
  uint64_t client_space(uint32_t pool_id) const;
  uint64_t room(uint32_t vdisk, uint32_t pool_id, bool gc_copy) const;
  // The pool's room of each vdisk, its own or the one it shares, reserve
  // included.
  uint64_t pool_space(uint32_t pool_id) const;
  // What clients' appends of the map's pool may still add on all its
  // vdisks: a group with a vdisk short of room refuses every client append
  // (GroupShortOfRoom), so a vdisk's room counts only while some group of
  // it has room on each of its vdisks.
  uint64_t client_room(const ::store::ChunkDistributionMap& map) const;
  // Flips one stored byte (data, or parity of a code shard) as every read
  // sees it (the journal keeps the bytes that came); flipped again, it is
  // whole. False when the shard holds no such byte.
  bool FlipStoredByte(uint32_t vdisk, uint64_t chunk_id, uint32_t offset);

  // What the core holds in memory, and on disk.
  struct Footprint {
    uint64_t shards = 0;  // shard entries, tombstones included
    uint64_t tombstones = 0;
    uint64_t pieces = 0;       // where appends lie in the journals
    uint64_t chunks = 0;       // chunk entries
    uint64_t index_bytes = 0;  // about what those take
    uint64_t cache_bytes = 0;  // journal blocks cached now
    uint64_t cache_capacity = 0;
    uint64_t used_bytes = 0;  // data and metas held, all vdisks
    uint64_t journal_bytes = 0;
  };
  Footprint footprint() const;

  // Whether every whole stripe of an erasure-coded chunk holds the parity
  // of its data, metas included; *why names the first that does not.
  bool VerifyParity(uint64_t chunk_id, std::string* why) const;

 private:
  // Bytes of an append in the journal: `length` bytes at data_pos hold the
  // shard's [offset, offset + length); its metas, when any came, are
  // length / 64 bytes at metas_pos and stand at offset / 64 of the shard's
  // metas. Metas that never came read as zeros.
  struct Piece {
    int64_t data_pos = 0;
    int64_t metas_pos = -1;  // -1: none came
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  struct ShardState {
    bool tombstone = false;
    uint32_t length = 0;  // data (parity of a code shard)
    std::vector<Piece> pieces;
    uint32_t extent_offset = 0;
    uint32_t extent_length = 0;
    std::vector<Piece> extent;  // offsets within the extent
    // Data and metas (data / 64) held, as the disk limit counts them.
    uint64_t bytes() const { return uint64_t{length} + (length >> 6) + extent_length + (extent_length >> 6); }
  };
  struct ChunkState {
    bool known = false;  // a change of it was applied (else only waiters)
    uint32_t logical_size = 0;
    bool sealed = false;
    uint32_t sealed_length = 0;
    // Appends of it being journalled on some vdisk, and a seal under way:
    // a seal waits for the appends, new appends wait for the seal.
    uint32_t writers = 0;
    bool sealing = false;
  };
  // A change written to a vdisk's journal, applied once forced.
  struct Pending {
    JournalRecord record;  // its views are not kept
    uint64_t data_length = 0;
    uint64_t metas_length = 0;
    int64_t data_pos = 0;
    Journal::Ticket ticket;
    std::function<void(int)> done;  // the change's outcome: 0 or 12104
  };
  struct Vdisk {
    uint32_t id = 0;
    common::Mutex mu;
    absl::flat_hash_map<uint64_t, ShardState> shards GUARDED_BY(mu);
    uint64_t used GUARDED_BY(mu) = 0;
    uint64_t pieces GUARDED_BY(mu) = 0;
    // Of used and pending_bytes, by pool (the chunk id's top byte).
    std::array<uint64_t, 256> pool_used GUARDED_BY(mu) = {};
    std::array<uint64_t, 256> pool_pending GUARDED_BY(mu) = {};
    std::unique_ptr<Journal> journal;
    std::set<std::pair<uint64_t, uint32_t>> flipped;  // (chunk, offset) seen flipped
    bool compaction_queued = false;  // under the core's compact_mu_, which the check cannot name from here
    // Changes written and not yet applied: their shards, their count and
    // the bytes of their appends (the disk limit counts them).
    absl::flat_hash_set<uint64_t> busy GUARDED_BY(mu);
    uint32_t pending GUARDED_BY(mu) = 0;
    uint64_t pending_bytes GUARDED_BY(mu) = 0;
    // A compaction notes or swaps the state: no change is written meanwhile.
    uint32_t quiesce GUARDED_BY(mu) = 0;
    common::CondVar cv;  // (with mu) a change applied, or a compaction done
    // The forcers, one a journal file (Journal::Ticket::lane): changes
    // written, waiting for their force.
    struct Forcer {
      common::Mutex mu;
      common::CondVar cv;
      std::deque<std::unique_ptr<Pending>> to_force GUARDED_BY(mu);
      bool stop GUARDED_BY(mu) = false;
      std::thread thread;
    };
    Forcer forcers[2];
    // The writer (on-disk journals): appends that would wait for their
    // shard, handed over by the callers, checked and written in the order
    // they came, then left to the forcer, so that no caller waits for them.
    // Taken before mu.
    common::Mutex write_mu;
    common::CondVar write_cv;
    std::deque<std::function<void()>> to_write GUARDED_BY(write_mu);
    // The shards of the appends queued or being written there: their next
    // appends queue behind them.
    absl::flat_hash_map<uint64_t, uint32_t> queued GUARDED_BY(write_mu);
    bool write_stop GUARDED_BY(write_mu) = false;
    std::thread writer;
  };

  Vdisk* Find(uint32_t vdisk) const;
  // Applies an accepted change to the vdisk's shard (its lock held) and to
  // the chunk (chunks_mu_ held) once it is in the journal at data_pos; an
  // append carried data_length bytes and metas_length of metas.
  void ApplyShardLocked(Vdisk& disk, const JournalRecord& record, uint64_t data_length, uint64_t metas_length,
                        int64_t data_pos) EXCLUSIVE_LOCKS_REQUIRED(disk.mu);
  void ApplyChunkLocked(const JournalRecord& record) EXCLUSIVE_LOCKS_REQUIRED(chunks_mu_);
  // Waits, under the vdisk's lock `l`, until no compaction holds the vdisk
  // still and no change of the chunk's shard is under way.
  void WaitShardLocked(Vdisk& disk, common::MutexLock<common::Mutex>& l, uint64_t chunk_id)
      EXCLUSIVE_LOCKS_REQUIRED(disk.mu);
  // Writes the change to the journal (the vdisk's lock held, not
  // chunks_mu_) and marks its shard busy: 0 or 12104.
  int BeginLocked(Vdisk& disk, const JournalRecord& record, Pending* pending) EXCLUSIVE_LOCKS_REQUIRED(disk.mu);
  // The same in two steps: the change counted as under way (its shard busy),
  // then, without the vdisk's lock, written: 0, or 12104 with the change
  // ended (12107 when the journal's file system is out of room).
  void ReserveLocked(Vdisk& disk, const JournalRecord& record, Pending* pending) EXCLUSIVE_LOCKS_REQUIRED(disk.mu);
  int WriteReserved(Vdisk& disk, const JournalRecord& record, Pending* pending);
  // Whether the change is on disk already (a journal in memory).
  bool Forced(const Vdisk& disk, const Pending& pending) const;
  // Applies the change when forced and ends it (takes the vdisk's lock).
  // compact: whether the journal is mostly dead records now.
  void Finish(Vdisk& disk, const Pending& pending, bool forced, bool* compact = nullptr);
  // Hands a written change to the vdisk's forcer (or finishes it at once
  // when it is on disk already), which answers it through pending->done.
  void Hand(Vdisk& disk, std::unique_ptr<Pending> pending);
  // A forcer thread of an on-disk journal: one force of its file for every
  // change queued meanwhile, then each is finished and answered.
  void ForcerLoop(Vdisk& disk, int lane);
  // The writer thread of an on-disk journal: runs what to_write holds.
  void WriterLoop(Vdisk& disk);
  void StopForcers();
  // Holds the vdisk still for a compaction (its lock held by l): waits
  // until no change is under way; changes go on once the Quiet is gone,
  // which must happen while the lock is held.
  class Quiet {
   public:
    explicit Quiet(Vdisk* disk) : disk_(disk) {}
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    Vdisk* disk_;
  };
  Quiet QuiesceLocked(Vdisk& disk, common::MutexLock<common::Mutex>& l) EXCLUSIVE_LOCKS_REQUIRED(disk.mu);
  // The cache's name of the vdisk's journal as it is now.
  uint64_t CacheFile(const Vdisk& disk) const;
  // Reads [off, off + n) of a shard's data (or extent) into out, off + n
  // within its length; the vdisk's lock is held. False on an I/O error.
  bool ReadBytes(const Vdisk& disk, const std::vector<Piece>& pieces, uint64_t off, size_t n, char* out) const;
  // Appends [moff, moff + n) of the metas of those pieces to out: zeros
  // where none came.
  bool ReadMetas(const Vdisk& disk, const std::vector<Piece>& pieces, uint64_t moff, size_t n, std::string* out) const;
  // The shard's bytes with the flips applied, for tests and the parity check.
  bool ShardBytes(const Vdisk& disk, uint64_t chunk_id, const ShardState& s, ShardView* view) const;
  // Whether the vdisk's journal is mostly dead records; its lock held.
  bool NeedsCompactionLocked(const Vdisk& disk) const EXCLUSIVE_LOCKS_REQUIRED(disk.mu);
  // Rewrites a journal mostly made of dead records from the vdisk's state.
  // Called without the core's locks; takes them to note that state, and
  // the vdisk's again to swap the new journal in.
  void Compact(Vdisk& disk);
  // Compactions run on the compactor thread, one at a time, so that the
  // purge that calls for one answers at once however slow the disk.
  void QueueCompaction(Vdisk& disk);
  void CompactorLoop();

  // Whether a vdisk of the shard's group (on `disk`) holds too little room
  // for a client's append: less than kGroupRoomBytes, or a 64th of what
  // clients may fill of a vdisk when that is less (small test disks), its
  // forced appends counted. Such an append is refused on every shard alike,
  // as a real store blocks writes to a group with a full disk: a shard that
  // took the bytes while another refused them would leave a chunk its
  // writer can neither retry nor use, and it would move to a new one.
  bool GroupShortOfRoom(Vdisk& disk, const ShardPlace& place, uint64_t chunk_id) const;
  // A generous bound on one append's share of a shard, metas included.
  static constexpr uint64_t kGroupRoomBytes = (4 << 20) + (64 << 10);
  // The chunk, written somewhere and not purged on this vdisk: 0, else
  // 12102 or 12117. Both locks are held.
  int FindChunkLocked(Vdisk& disk, uint64_t chunk_id, const ChunkState** chunk) const
      EXCLUSIVE_LOCKS_REQUIRED(disk.mu, chunks_mu_);
  // Answer through done or answer (0 or a code), maybe on the forcer
  // thread.
  void Write(Vdisk& disk, const ShardPlace& place, const ::store::ChunkIORequest& req, std::string_view attachment,
             std::function<void(int)> done);
  // The append's shard checks, journal write and hand-over to the forcer:
  // on the caller, or on the vdisk's writer for one that would wait.
  void WriteShard(Vdisk& disk, const ShardPlace& place, const ::store::ChunkIORequest& req, std::string_view attachment,
                  std::function<void(int)> done);
  // The chunk's append has ended on this vdisk.
  void EndWriter(uint64_t chunk_id);
  int Read(Vdisk& disk, const ShardPlace& place, const ::store::ChunkIORequest& req, ::store::ChunkIOResponse* resp,
           std::string* reply, const std::set<uint32_t>* flip_blocks);
  void Seal(Vdisk& disk, const ::store::ChunkIORequest& req, ::store::ChunkIOResponse* resp,
            std::function<void(int)> answer);
  // The chunk's seal has ended, forced or not.
  void EndSeal(uint64_t chunk_id);
  int Query(Vdisk& disk, const ::store::ChunkIORequest& req, ::store::ChunkIOResponse* resp);
  void Purge(Vdisk& disk, const ::store::ChunkIORequest& req, std::function<void(int)> answer);
  // The purge itself: takes the locks and writes it to the journal as
  // *pending, for Hand to force and apply.
  int PurgeShard(Vdisk& disk, const ::store::ChunkIORequest& req, Pending* pending);

  const uint64_t disk_bytes_;
  const uint64_t reserve_bytes_;
  // By pool: its own room of each vdisk, 0 for a pool that shares.
  std::array<uint64_t, 256> own_room_ = {};
  uint64_t shared_bytes_ = 0;
  // What the pool's appends hold of its room on the vdisk (those waiting
  // for their force too when `pending`), and what they may hold (GC copies:
  // the reserve too).
  uint64_t HeldLocked(const Vdisk& disk, uint32_t pool_id, bool pending = true) const EXCLUSIVE_LOCKS_REQUIRED(disk.mu);
  uint64_t Space(uint32_t pool_id, bool gc_copy) const;
  mutable BlockCache cache_;
  absl::flat_hash_map<uint32_t, std::unique_ptr<Vdisk>> vdisks_;  // fixed after construction
  JournalSyncHook sync_hook_;                                     // set before the journals open
  mutable common::Mutex maps_mu_;
  std::shared_ptr<const MapSet> maps_ GUARDED_BY(maps_mu_);
  bool check_shard_ver_ GUARDED_BY(maps_mu_) = true;
  std::function<bool(uint64_t)> allocated_ GUARDED_BY(maps_mu_);
  std::function<void()> compaction_hold_ GUARDED_BY(maps_mu_);
  // Taken after a vdisk's lock, never before it, and never held while a
  // journal writes.
  mutable common::Mutex chunks_mu_;
  common::CondVar chunks_cv_;  // a chunk's writers or seal ended
  absl::flat_hash_map<uint64_t, ChunkState> chunks_ GUARDED_BY(chunks_mu_);

  common::Mutex compact_mu_;
  common::CondVar compact_cv_;
  std::deque<Vdisk*> compact_queue_ GUARDED_BY(compact_mu_);
  bool compacting_ GUARDED_BY(compact_mu_) = false;
  bool compact_stop_ GUARDED_BY(compact_mu_) = false;
  std::thread compactor_;  // started by the first queued compaction
};

}  // namespace zelbo::tolm::tools::chunkstore
