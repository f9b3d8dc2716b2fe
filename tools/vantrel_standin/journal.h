// The state directory: a journal of change batches and a snapshot that the
// journal folds into.
//
//   DIR/journal   "vtlsj001", then records: u32 length, u32 CRC-32C of the
//                 payload (both little-endian), the payload (a Batch)
//   DIR/snapshot  "vtlss001", then one such record: the whole state
//
// A record is acknowledged only once written and fdatasync'd. At open, a last
// record that is incomplete or fails its checksum, or zeros up to the end,
// are a write the crash cut short: dropped (and cut off the file) with a
// warning. A damaged
// record with data after it, or a damaged snapshot, is an error: the state is
// not loaded rather than loaded with a hole. The directory is locked for as
// long as the journal is open, so two stand-ins never share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/vantrel_standin/records.h"

namespace zelbo::tolm::tools::vantrel_standin {

class Journal {
 public:
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (creating it 0700 when missing) and locks `dir`. *loaded gets the
  // batches to apply in order: the snapshot's first, then the journal's that
  // it does not cover. *warnings gets what was dropped. Null and *error when
  // the directory cannot be used.
  static std::unique_ptr<Journal> Open(const std::string& dir, std::vector<Batch>* loaded,
                                       std::vector<std::string>* warnings, std::string* error);

  // Appends the batch under the next sequence number (set into *batch) and
  // syncs it. False and *error when it is not kept; the journal is then as
  // before (or, when even that cannot be made sure, refuses every later
  // append).
  bool Append(Batch* batch, std::string* error);
  // Replaces the snapshot with `state` (covering every record appended so
  // far) and empties the journal.
  bool Fold(const Batch& state, std::string* error);

  int64_t bytes() const { return size_; }
  uint64_t last_seq() const { return last_seq_; }
  static std::string JournalPath(const std::string& dir) { return dir + "/journal"; }
  static std::string SnapshotPath(const std::string& dir) { return dir + "/snapshot"; }

 private:
  Journal(std::string dir, int dir_fd, int fd) : dir_(std::move(dir)), dir_fd_(dir_fd), fd_(fd) {}

  const std::string dir_;
  const int dir_fd_;
  const int fd_;
  int64_t size_ = 0;
  uint64_t last_seq_ = 0;
  bool broken_ = false;
};

}  // namespace zelbo::tolm::tools::vantrel_standin
