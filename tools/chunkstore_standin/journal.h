// The journal of one vdisk: every accepted change of its shards (appends
// with their data and metas, seals, purges) as a CRC-32C checked record,
// forced to disk before the change is answered. Replaying it at start
// rebuilds the vdisk; a record torn by a crash ends the replay and is cut
// off, so later appends never follow a torn one.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
};

class Journal {
 public:
  // Opens path (made 0600 when missing) and hands every whole record, in
  // order, to apply. A torn or corrupt tail is cut off and described in
  // *note. Null and *error on an I/O failure.
  static std::unique_ptr<Journal> Open(const std::string& path, const std::function<void(const JournalRecord&)>& apply,
                                       std::string* note, std::string* error);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Writes the record and forces it to disk. On failure the journal is set
  // back to its size before, so no later record follows a broken one.
  bool Append(const JournalRecord& record, std::string* error);

  // Test knob, unsafe: with a positive delay Append only keeps the record in
  // memory; what is kept goes to disk (written and forced) at the first
  // Append once the oldest kept record is that old, and at destruction. A
  // kill -9 in between loses records the caller was told are written.
  // Zero (the default) is the sound behaviour above.
  void set_unsafe_ack_delay(std::chrono::milliseconds delay);

  // Bytes on disk (records kept in memory by the knob not counted).
  int64_t size() const;

  // Replaces the whole journal by the records `each` hands to its sink (the
  // state they rebuild is the caller's to match), without holding up
  // Append: BeginRewrite, called while that state holds still, notes where
  // the journal then ends (*base); Rewrite, called with no lock of the
  // caller's held, writes the records to a side file, then the records
  // appended since base, forces it and renames it over the journal. Until
  // the rename the journal on disk is the old one, whole. One rewrite at a
  // time: BeginRewrite is false while one runs (*error empty) or when the
  // journal is unusable. On failure the journal stays as it was and *error
  // says why. `before_sync`, when set, runs once the side file holds the
  // records and before it is forced (a test's gate).
  using Sink = std::function<bool(const JournalRecord&)>;
  bool BeginRewrite(int64_t* base, std::string* error);
  bool Rewrite(int64_t base, const std::function<bool(const Sink&)>& each, std::string* error,
               const std::function<void()>& before_sync = nullptr);

 private:
  Journal(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  // Writes one record at `pos` of `fd` without forcing it; its length.
  static bool WriteRecord(int fd, int64_t pos, const JournalRecord& record, int64_t* length);
  // Writes and forces the records the knob kept; on failure the file is cut
  // back to size_ (and the kept records are gone). mu_ is held.
  bool FlushPendingLocked(std::string* error);

  mutable std::mutex mu_;
  int fd_;  // changed only by Rewrite, under mu_
  const std::string path_;
  int64_t size_;
  bool broken_ = false;
  bool rewriting_ = false;
  std::chrono::milliseconds unsafe_ack_delay_{0};
  std::string pending_;  // records kept in memory by the knob
  std::chrono::steady_clock::time_point pending_since_;
};

}  // namespace zelbo::tolm::tools::chunkstore
