// The log of acknowledged writes (--ack_log) and its check (--check_log).
//
// Each write the server acknowledged is appended as a line and made durable
// (group-committed: one sync for the writes that came meanwhile) before the
// run counts it as done; each try is logged as unknown before it is sent
// (written, not synced: a killed run leaves it there), and a write that
// failed or timed out as unknown again. The check reads each logged block back and judges it against
// the newest acknowledged write of the block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace zelbo::tolm::quarload {

// The seed a discard is logged with: its blocks read as holes at its
// version and above. No write has it (RunState::NextSeed).
constexpr uint64_t kDiscardSeed = 0;

struct AckRecord {
  bool acked = true;  // false: the write failed or timed out, its outcome unknown
  int32_t slot = 0;
  int64_t region = 0;
  int64_t lba = 0;     // the first 4 KiB unit
  int64_t length = 0;  // bytes, a multiple of 4 KiB
  int64_t version = 0;
  uint64_t seed = 0;
  // An unknown write's first try's version, when it was resent at higher
  // ones (refused as older): any of its tries may have landed. 0: one try.
  int64_t first_version = 0;
  // Not acknowledged, and known unstored: the server refused it before
  // taking it (RefusedUnstored), at every try. The check expects nothing
  // of it: a block holding its bytes is changed.
  bool refused = false;
};

// "A|U|R slot region lba length version seed [first_version] crc\n" (the
// first version only on an unknown write resent); the CRC-32C (hex) covers
// the text before it, so a torn or damaged line is never taken.
std::string FormatRecord(const AckRecord& r);
// The line without its newline; false when it is not a whole record.
bool ParseRecord(std::string_view line, AckRecord* r);

class AckLog {
 public:
  // Makes what was written durable; 0 or an errno. The default is
  // fdatasync; tests put a seam here.
  using SyncFn = std::function<int(int fd)>;

  AckLog();
  ~AckLog();  // Close()
  AckLog(const AckLog&) = delete;
  AckLog& operator=(const AckLog&) = delete;

  // Opens (creating) the file for appending. "" or what failed.
  std::string Open(const std::string& path);
  void Close();
  void set_sync(SyncFn fn) { sync_ = std::move(fn); }

  // Queues a record; the ticket to wait for. Any thread.
  uint64_t Append(const AckRecord& r);
  // Returns once every record up to `ticket` is written and synced: "", or
  // what failed (then no later record is durable either).
  std::string WaitDurable(uint64_t ticket);
  // Returns once every record up to `ticket` is written to the file, not
  // synced: it outlives this process, not the host.
  std::string WaitWritten(uint64_t ticket);
  uint64_t syncs() const { return syncs_.load(); }

 private:
  SyncFn sync_;
  int fd_ = -1;
  common::Mutex mu_;
  common::CondVar cv_;
  std::string pending_ GUARDED_BY(mu_);
  uint64_t appended_ GUARDED_BY(mu_) = 0;
  uint64_t written_ GUARDED_BY(mu_) = 0;
  uint64_t durable_ GUARDED_BY(mu_) = 0;
  bool flushing_ GUARDED_BY(mu_) = false;
  std::string failed_ GUARDED_BY(mu_);
  std::atomic<uint64_t> syncs_{0};

  std::string Flush(uint64_t ticket, bool sync);
};

// A log read back: its records in order, a torn last line (a write the run
// never counted) and damaged lines before it.
struct LogContents {
  std::vector<AckRecord> records;
  uint64_t torn = 0;
  uint64_t damaged = 0;
};
std::string ReadAckLog(const std::string& path, LogContents* out);

// What one 4 KiB unit must hold: the newest acknowledged write, or a write
// of unknown outcome that may have replaced it.
struct UnitWant {
  int64_t version = 0;
  uint64_t seed = 0;
  struct Tried {
    int64_t first = 0;    // its first try's version
    int64_t version = 0;  // its last
    uint64_t seed = 0;
  };
  std::vector<Tried> unknown;
};

// Units a check read covers at most: 1 MiB over the RPC door, 128 KiB
// over the data door (what one reply of the message library carries).
constexpr int64_t kCheckUnits = 256;
constexpr int64_t kDataDoorCheckUnits = 32;

// One read of the check: consecutive units of a region, read at the version
// of their newest acknowledged write.
struct CheckExtent {
  int32_t slot = 0;
  int64_t region = 0;
  int64_t lba = 0;
  int64_t version = 0;
  std::vector<UnitWant> units;
};

// The reads that check the log, at most max_units each; *unknown_only counts
// the units only written with unknown outcome (nothing to read: any content
// is theirs or an older one).
std::vector<CheckExtent> PlanCheck(const std::vector<AckRecord>& records, int64_t max_units, uint64_t* unknown_only);

enum class Verdict { kOk, kUnknown, kMissing, kChanged };

// Judges a unit read back at `read_version`; *found says what it holds
// when it is not the newest acknowledged write.
Verdict Judge(int64_t region, int64_t lba, int64_t read_version, const UnitWant& want, const char* unit,
              std::string* found);

// The check's counts, in 4 KiB units.
struct CheckSummary {
  uint64_t records = 0;
  uint64_t torn = 0;
  uint64_t damaged = 0;
  uint64_t blocks = 0;  // units with an acknowledged write, read back
  uint64_t ok = 0;
  uint64_t unknown = 0;  // landed unknown writes, and units only written so
  uint64_t missing = 0;
  uint64_t changed = 0;
  uint64_t read_errors = 0;           // reads that failed (their units are not judged)
  std::vector<std::string> examples;  // the first missing, changed or failed ones

  bool Passed() const { return missing == 0 && changed == 0 && read_errors == 0 && damaged == 0; }
};

// What the check's readers share: the plan, the next extent, the counts.
class CheckState {
 public:
  CheckState(std::vector<CheckExtent> plan, CheckSummary start) : plan_(std::move(plan)), s_(std::move(start)) {}
  // Reads the log at `path` and plans its check (max_units per read); null
  // when the log cannot be read, *failed then saying so as a failed read.
  static std::unique_ptr<CheckState> FromLog(const std::string& path, int64_t max_units, CheckSummary* failed);
  // The next extent to read, or null.
  const CheckExtent* Next();
  // One extent read back (data of all its units).
  void Read(const CheckExtent& e, const char* data, size_t len);
  // One extent whose read failed.
  void Failed(const CheckExtent& e, const std::string& why);
  CheckSummary Take();

 private:
  void Example(std::string line) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::vector<CheckExtent> plan_;
  std::atomic<size_t> next_{0};
  common::Mutex mu_;
  CheckSummary s_ GUARDED_BY(mu_);
};

// The check's summary as text lines or as one JSON object.
std::string FormatCheck(const CheckSummary& s, bool json);

}  // namespace zelbo::tolm::quarload
