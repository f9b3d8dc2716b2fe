// The journal of one vdisk: every accepted change of its shards (appends
// with their data and metas, seals, purges) as a CRC-32C checked record,
// forced to disk before the change is answered. Replaying it at start
// rebuilds the vdisk; a record torn by a crash ends the replay and is cut
// off, so later appends never follow a torn one. The journal is also where
// the shards' bytes are read from: the vdisk keeps only where each record's
// data lies (JournalRecord::data_pos).
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

// Runs before each force to disk: of the journal at `path` (or of its
// rewrite's side file, "<path>.rewrite"), or with `directory` of the
// directory entry of `path`. A test's seam: it may count or hold them, and
// false fails the force as the disk would.
using JournalSyncHook = std::function<bool(const std::string& path, bool directory)>;

class Journal {
 public:
  // Opens path (made 0600 when missing, its directory then forced to disk
  // so that the file itself survives a crash) and hands every whole record,
  // in order, to apply. A torn or corrupt tail is cut off and described in
  // *note. Null and *error on an I/O failure.
  static std::unique_ptr<Journal> Open(const std::string& path, const std::function<void(const JournalRecord&)>& apply,
                                       std::string* note, std::string* error, JournalSyncHook sync_hook = nullptr);
  // A journal in an anonymous memory file (`name` for messages): nothing to
  // replay, nothing forced, rewritten like a file one.
  static std::unique_ptr<Journal> OpenInMemory(const std::string& name, std::string* error);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // How far a written record reaches: what SyncTo must have forced before
  // the record may be answered.
  struct Ticket {
    uint64_t generation = 0;
    int64_t end = 0;
  };
  // Writes the record without forcing it; *data_pos: where its data starts.
  // On failure the journal is set back to its size before, so no later
  // record follows a broken one.
  bool Write(const JournalRecord& record, int64_t* data_pos, Ticket* ticket, std::string* error);
  // Returns once the journal is on disk up to the ticket. One force covers
  // every record written before it began: callers that come while a force
  // runs wait for it, or for the one after it that the first of them runs
  // (group commit). A force that fails leaves the journal unusable: the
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

  // Bytes on disk (records kept in memory by the knob not counted).
  int64_t size() const;
  bool in_memory() const { return memory_; }
  // Moves on with every rewrite swapped in: positions of before name other
  // bytes from then on.
  uint64_t generation() const;

  // Replaces the whole journal by the records the caller writes (the state
  // they rebuild is the caller's to match), without holding up Append, in
  // three steps. BeginRewrite, called while that state holds still, notes
  // where the journal then ends (*base). Rewrite, called with no lock of the
  // caller's held, hands `each` a sink that writes records to a side file
  // (their data read piece by piece, so that no record is held whole in
  // memory), then copies the records appended since base and forces the
  // file. FinishRewrite, called while nothing is appended (the caller's
  // state held still again), copies what was appended after that, forces
  // it, renames it over the journal and forces the directory; a record of
  // the old journal at p >= base is then at p + *shift. Until the rename
  // the journal on disk is the old one, whole. One rewrite at a time:
  // BeginRewrite is false while one runs (*error empty) or when the journal
  // is unusable. On failure the journal stays as it was, the rewrite is
  // over and *error says why. `before_sync`, when set, runs once the side
  // file holds the records and before it is forced (a test's gate).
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
  bool BeginRewrite(int64_t* base, std::string* error);
  bool Rewrite(const std::function<bool(Sink&)>& each, std::string* error,
               const std::function<void()>& before_sync = nullptr);
  bool FinishRewrite(int64_t* shift, std::string* error);

 private:
  Journal(int fd, std::string path, int64_t size, bool memory, JournalSyncHook hook)
      : fd_(fd), path_(std::move(path)), size_(size), synced_(size), memory_(memory), sync_hook_(std::move(hook)) {}
  // Writes one record at `pos` of `fd` without forcing it; its length and
  // where its data starts.
  static bool WriteRecord(int fd, int64_t pos, const JournalRecord& record, int64_t* length, int64_t* data_pos);
  // fdatasync of fd (the journal at `path`), after the hook; none in memory.
  bool Sync(int fd, const std::string& path) const;
  // Written up to size_: the rest of Write under mu_.
  bool WriteLocked(const JournalRecord& record, int64_t* data_pos, std::string* error);
  bool SyncDirectory() const;
  // Writes and forces the records the knob kept; on failure the file is cut
  // back to size_ (and the kept records are gone). mu_ is held.
  bool FlushPendingLocked(std::string* error);
  // Ends a rewrite that failed: its side file goes. *error gets `why`.
  bool AbandonRewrite(const std::string& why, std::string* error);

  // Taken before mu_: one Write at a time, and none while a rewrite is
  // swapped in.
  common::Mutex write_mu_;
  mutable common::Mutex mu_;
  common::CondVar sync_cv_;  // a force ended
  int fd_;                   // changed only by FinishRewrite, under both locks, while no force runs
  const std::string path_;
  int64_t size_;          // written whole up to here; changed under both locks
  int64_t synced_;        // on disk up to here
  bool syncing_ = false;  // a SyncTo forces fd_ without mu_
  const bool memory_;
  const JournalSyncHook sync_hook_;
  uint64_t generation_ = 0;
  bool broken_ = false;
  bool rewriting_ = false;
  // The rewrite's side file and what it holds, and the old journal's end
  // up to which Rewrite copied; used by one rewrite's steps in turn.
  int side_fd_ = -1;
  int64_t side_size_ = 0;
  int64_t side_records_ = 0;  // the records the sink wrote, before the copies
  int64_t base_ = 0;
  int64_t copied_to_ = 0;
  std::chrono::milliseconds unsafe_ack_delay_{0};
  std::string pending_;  // records kept in memory by the knob
  std::chrono::steady_clock::time_point pending_since_;
};

}  // namespace zelbo::tolm::tools::chunkstore
