// The journal of one vdisk: every accepted change of its shards (appends
// with their data and metas, seals, purges) as a CRC-32C checked record,
// forced to disk before the change is answered. Replaying it at start
// rebuilds the vdisk; a record torn by a crash ends the replay and is cut
// off, so later appends never follow a torn one. The journal is also where
// the shards' bytes are read from: the vdisk keeps only where each record's
// data lies (JournalRecord::data_pos).
//
// On disk it is two files, each forced on its own: large appends go to
// "<path>.large", everything else to `path`, so that the force a small
// append waits for never carries a large one's bytes. Each record holds a
// sequence number of the vdisk; replay merges the two files in that order
// (records without one, as older journals hold and rewrites write, come
// first). A rewrite replaces both files.
//
// The main file keeps a zone of zeroes ahead of its last record, allocated
// and on disk (a thread of the journal's own writes it ahead, a piece at a
// time, off the forces' path): a small append lands on blocks the file
// already has, so its force writes the record and none of the file's size
// or extents. Replay reads a tail of zeroes as the journal's end. The large
// file has none: its records are large enough that their own bytes, not the
// size, bound their force, and zeroing ahead would write each block twice.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"

namespace zelbo::tolm::tools::chunkstore {

struct JournalRecord {
  enum Kind : uint8_t { kWrite = 1, kSeal = 2, kPurge = 3 };
  Kind kind = kWrite;
  uint64_t chunk_id = 0;
  // kWrite: the request's offset and logical chunk size, its extent (code
  // shards) and its bytes. The views stay valid during an Append or an
  // apply callback only.
  uint32_t offset = 0;
  uint32_t lc_chunk_size = 0;
  bool has_tx = false;
  uint32_t tx_offset = 0;
  uint32_t tx_length = 0;
  std::string_view data;
  std::string_view metas;
  // kSeal: the sealed length.
  uint32_t sealed_length = 0;
  // Replay only: where the record's data starts in the journal; its metas
  // follow the data.
  int64_t data_pos = -1;
};

// Positions in the large file: data_pos and the positions Read takes are
// this plus the offset in that file.
constexpr int64_t kJournalLargeLane = int64_t{1} << 62;
// Appends of at least this many bytes of data and metas go to the large
// file (a server's log append of 64 small blocks stays below it).
constexpr size_t kJournalLargeRecordBytes = 256 << 10;
// How far the main file's zone of zeroes reaches past its last record; it
// is written ahead again once less than half of it is left.
constexpr int64_t kJournalZoneBytes = 2 << 20;

// Runs before each force to disk: of the journal at `path` (or of its large
// file, "<path>.large", or of its rewrite's side file, "<path>.rewrite"), or
// with `directory` of the directory entry of `path`. A test's seam: it may
// count or hold them, and false fails the force as the disk would.
using JournalSyncHook = std::function<bool(const std::string& path, bool directory)>;

class Journal {
 public:
  // Opens path and its large file (each made 0600 when missing, their
  // directory then forced to disk so that the files themselves survive a
  // crash) and hands every whole record, in the order they were written, to
  // apply. A file's tail of zeroes (its zone) is its end; a torn or corrupt
  // tail of either file is cut off and described in *note. Null and *error on an I/O failure. A journal of one file
  // (older stand-ins wrote no large file) opens as it is.
  static std::unique_ptr<Journal> Open(const std::string& path, const std::function<void(const JournalRecord&)>& apply,
                                       std::string* note, std::string* error, JournalSyncHook sync_hook = nullptr);
  // A journal in an anonymous memory file (`name` for messages): nothing to
  // replay, nothing forced, rewritten like a file one; one file only.
  static std::unique_ptr<Journal> OpenInMemory(const std::string& name, std::string* error);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // How far a written record reaches: what SyncTo must have forced before
  // the record may be answered.
  struct Ticket {
    uint64_t generation = 0;
    int lane = 0;  // 1: the large file
    int64_t end = 0;
  };
  // Writes the record without forcing it, in the large file when it is an
  // append of kJournalLargeRecordBytes or more (and the knob below is off);
  // *data_pos: where its data starts.
  // On failure the journal is set back to its size before, so no later
  // record follows a broken one; *no_space tells a file system out of room
  // (ENOSPC, EDQUOT), which a later write may find again.
  bool Write(const JournalRecord& record, int64_t* data_pos, Ticket* ticket, std::string* error,
             bool* no_space = nullptr);
  // Returns once the ticket's file is on disk up to the ticket. One force
  // covers every record of that file written before it began: callers that
  // come while a force runs wait for it, or for the one after it that the
  // first of them runs (group commit); the two files' forces run apart. The
  // large file's bytes are pushed out a bounded piece at a time before its
  // force, each piece held back a little while a main file's force runs in
  // this process, so that no small append's force waits behind a long
  // writeback of them. A force that fails leaves the journal unusable: the
  // kernel may have dropped the pages it did not write, so a later force
  // could succeed without them.
  bool SyncTo(const Ticket& ticket, std::string* error);
  // Write, then SyncTo.
  bool Append(const JournalRecord& record, int64_t* data_pos, std::string* error);

  // Reads n bytes at pos (records kept by the knob below included). False
  // on an I/O error or a range past the end.
  bool Read(int64_t pos, size_t n, char* out) const;

  // Test knob, unsafe: with a positive delay Append only keeps the record in
  // memory; what is kept goes to disk (written and forced) at the first
  // Append once the oldest kept record is that old, and at destruction. A
  // kill -9 in between loses records the caller was told are written.
  // Zero (the default) is the sound behaviour above.
  void set_unsafe_ack_delay(std::chrono::milliseconds delay);

  // How far ahead of the main file's last record its zone of zeroes reaches
  // (kJournalZoneBytes until set; 0: none, the file then grows with each
  // record). A test's knob.
  void set_zone_bytes(int64_t bytes);

  // Bytes of live records on disk, both files (records kept in memory by
  // the knob not counted).
  int64_t size() const;
  // Where the file holding position `pos` ends (kJournalLargeLane counted):
  // its bytes before that never change until the next rewrite.
  int64_t EndOf(int64_t pos) const;
  bool in_memory() const { return memory_; }
  // Moves on with every rewrite swapped in: positions of before name other
  // bytes from then on.
  uint64_t generation() const;

  // Replaces the whole journal by the records the caller writes (the state
  // they rebuild is the caller's to match), without holding up Append, in
  // three steps. BeginRewrite, called while that state holds still, notes
  // where each file then ends (*base; *large_base, when given, the large
  // file's end as a position). Rewrite, called with no lock of the caller's
  // held, hands `each` a sink that writes records to a side file (their data
  // read piece by piece, so that no record is held whole in memory), then
  // copies the records appended to each file since its base to a side file
  // of its own and forces them. FinishRewrite, called while nothing is
  // appended (the caller's state held still again), copies what was
  // appended after that, forces it, renames the main side file over the
  // main file, forces the directory, then does the same with the large
  // one; a record of the old main file at p >= base is then at p + *shift,
  // one of the large file at p >= large_base at p + *large_shift. Until the
  // first rename the journal on disk is the old one, whole; between the two
  // it replays the same (the new main file names the least sequence number
  // of the large file's live records). One rewrite at a time: BeginRewrite
  // is false while one runs (*error empty) or when the journal is unusable.
  // On failure before the first rename the journal stays as it was, the
  // rewrite is over and *error says why; one after it (a directory not
  // forced, the large file not renamed) leaves the journal in use as the
  // shifts say, and unusable for writes. `before_sync`, when set, runs once
  // the side file holds the records and before it is forced (a test's gate).
  class Sink {
   public:
    // Fills `n` bytes of the record's data and metas (data first) from
    // offset `from` of them into `out`.
    using Fill = std::function<bool(uint64_t from, size_t n, char* out)>;
    // A record of data_length bytes of data and metas_length of metas
    // (record's views unused); *data_pos: where its data lands.
    bool Add(const JournalRecord& record, uint32_t data_length, uint32_t metas_length, const Fill& fill,
             int64_t* data_pos);
    // A record with its bytes in its views.
    bool Add(const JournalRecord& record, int64_t* data_pos);
    // Reads the old journal below base.
    bool ReadOld(int64_t pos, size_t n, char* out) const;

   private:
    friend class Journal;
    Sink(Journal* journal, int fd) : journal_(journal), fd_(fd) {}
    Journal* journal_;
    int fd_;
    int64_t size_ = 0;
    int64_t synced_ = 0;
  };
  bool BeginRewrite(int64_t* base, std::string* error, int64_t* large_base = nullptr);
  bool Rewrite(const std::function<bool(Sink&)>& each, std::string* error,
               const std::function<void()>& before_sync = nullptr);
  bool FinishRewrite(int64_t* shift, std::string* error, int64_t* large_shift = nullptr);

 private:
  // One of the journal's files, written and forced on its own.
  struct Lane {
    // Taken before mu_: one Write at a time, and none while a rewrite is
    // swapped in.
    common::Mutex write_mu;
    int fd = -1;  // the main file's changed only by FinishRewrite, under both locks, while no force runs
    std::string path;
    int64_t size = 0;    // written whole up to here; changed under both locks
    int64_t synced = 0;  // on disk up to here
    // The zone: zeroes written from size up to here (the main file only);
    // changed under both locks.
    int64_t zone_end = 0;
    bool syncing = false;  // a SyncTo forces fd without mu_
    uint64_t generation = 0;
  };
  Journal(int fd, int large_fd, std::string path, bool memory, JournalSyncHook hook);
  // Writes one record at `pos` of `fd` without forcing it; its length and
  // where its data starts.
  static bool WriteRecord(int fd, int64_t pos, uint64_t seq, const JournalRecord& record, int64_t* length,
                          int64_t* data_pos);
  // fdatasync of fd (the journal at `path`), after the hook; none in memory.
  bool Sync(int fd, const std::string& path) const;
  // Writes back [from, to) of the large file a piece at a time, waiting for
  // each, so that its force carries little.
  bool WriteBack(int fd, int64_t from, int64_t to) const;
  // Written up to size: the rest of Write under mu_, in the main file.
  bool WriteLocked(const JournalRecord& record, int64_t* data_pos, std::string* error, bool* no_space);
  bool SyncDirectory() const;
  // Writes and forces the records the knob kept; on failure the file is cut
  // back to size (and the kept records are gone). mu_ is held.
  bool FlushPendingLocked(std::string* error);
  // Ends a rewrite that failed: its side file goes. *error gets `why`.
  bool AbandonRewrite(const std::string& why, std::string* error);
  // The zone's thread: writes the main file's zone ahead whenever less than
  // half of it is left, until the journal closes.
  void ZoneLoop();
  // Writes the zone up to zone_bytes_ past the last record, through *fd: a
  // file description of the main file's own (reopened when a rewrite swaps
  // the file), so that its writebacks and forces never take a failure of
  // the records' pages from the forces that answer appends. False with
  // *error on an I/O failure (the journal itself is not harmed).
  bool ExtendZone(int* fd, uint64_t* generation, std::string* error);

  mutable common::Mutex mu_;
  common::CondVar sync_cv_;  // a force ended
  const std::string path_;
  Lane lanes_[2];  // the main file, the large one (none in memory)
  const bool memory_;
  const JournalSyncHook sync_hook_;
  bool broken_ = false;
  bool rewriting_ = false;
  // The next record's sequence number, taken under its file's write_mu.
  std::atomic<uint64_t> next_seq_{1};
  // The rewrite's side file and what it holds, and the old journal's end
  // up to which Rewrite copied; used by one rewrite's steps in turn.
  int side_fd_ = -1;
  int64_t side_size_ = 0;
  int64_t side_records_ = 0;  // the records the sink wrote, before the copies
  int64_t base_ = 0;
  int64_t copied_to_ = 0;
  // The same of the large file's side file; and the least sequence number
  // of the records written since the rewrite began.
  int large_side_fd_ = -1;
  int64_t large_side_size_ = 0;
  int64_t large_base_ = 0;
  int64_t large_copied_to_ = 0;
  uint64_t large_floor_ = 0;
  std::atomic<bool> unsafe_ack_ = false;  // the knob is on: every record goes to the main file
  std::chrono::milliseconds unsafe_ack_delay_{0};
  std::string pending_;  // records kept in memory by the knob
  std::chrono::steady_clock::time_point pending_since_;
  int64_t zone_bytes_ = kJournalZoneBytes;
  bool zone_stop_ = false;
  // A small record was written since the start: a journal that takes none
  // (most of a test's, an idle vdisk's) writes no zone.
  bool zone_wanted_ = false;
  common::CondVar zone_cv_;  // the zone runs short, or the journal closes
  std::thread zone_thread_;  // none in memory
};

}  // namespace zelbo::tolm::tools::chunkstore
