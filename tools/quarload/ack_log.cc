/*
 * Keeps an append-only text log of writes and later turns it into a verdict on what the storage
 * holds. On the writing side a record becomes a line with its own checksum, is queued under a lock
 * in exchange for a ticket, and reaches the file through whichever waiting thread flushes first,
 * so the log must be opened before anyone waits on a ticket. On the checking side the log is
 * parsed back, reduced to the newest acknowledged write of each unit, and cut into reads. Several
 * readers can share that plan: each takes the next extent, and the units that come back are judged
 * and counted under one lock.
 */
#include "tools/quarload/ack_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "common/buffer/checksum.h"
#include "common/mutex.h"
#include "tools/quarload/block_pattern.h"

namespace zelbo::tolm::quarload {
namespace {

// Caps missing, changed and failed examples together; the counts themselves go on past it.
constexpr size_t kMaxExamples = 10;

uint32_t LineCrc(std::string_view text) { return common::crc32c(0, text.data(), text.size()); }

// Takes the next number off the front of *rest. It must end at a space or at the end of the text,
// so "12x" fails instead of reading as 12, and a value too large for T fails too. What remains is
// ready for the next call.
template <class T>
bool Field(std::string_view* rest, T* v) {
  while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
  const auto [end, ec] = std::from_chars(rest->data(), rest->data() + rest->size(), *v);
  if (ec != std::errc() || end == rest->data()) return false;
  rest->remove_prefix(static_cast<size_t>(end - rest->data()));
  return rest->empty() || rest->front() == ' ';
}

std::string Errno(int e) { return std::strerror(e) + (" (" + std::to_string(e) + ")"); }

}  // namespace

std::string FormatRecord(const AckRecord& r) {
  // The widest line fits: one letter, 11 characters of slot, four signed numbers of up to 20, a
  // seed of 20 and six spaces make 118.
  char text[160];
  const int n = std::snprintf(text, sizeof(text), "%c %d %lld %lld %lld %lld %llu",
                              r.acked ? 'A' : (r.refused ? 'R' : 'U'), r.slot, static_cast<long long>(r.region),
                              static_cast<long long>(r.lba), static_cast<long long>(r.length),
                              static_cast<long long>(r.version), static_cast<unsigned long long>(r.seed));
  std::string line(text, static_cast<size_t>(n));
  // One try is the line a log without first versions had.
  if (!r.acked && !r.refused && r.first_version > 0 && r.first_version < r.version) {
    line += " " + std::to_string(r.first_version);
  }
  char crc[16];
  // The checksum is taken after the optional first version is added, so it covers that field too.
  // It is zero-padded to eight digits because ParseRecord finds it by its width.
  std::snprintf(crc, sizeof(crc), " %08x\n", LineCrc(line));
  return line + crc;
}

// Checks the checksum before it looks at the fields, and fills *r only when the whole line holds,
// so a refused line leaves the caller's record as it was.
bool ParseRecord(std::string_view line, AckRecord* r) {
  const size_t last = line.rfind(' ');
  // Nine is the space and the eight hex digits after it; a line cut inside its checksum fails
  // here.
  if (last == std::string_view::npos || line.size() - last != 9) return false;
  uint32_t crc = 0;
  const std::string_view hex = line.substr(last + 1);
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), crc, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return false;
  const std::string_view text = line.substr(0, last);
  if (LineCrc(text) != crc || text.size() < 2 || (text[0] != 'A' && text[0] != 'U' && text[0] != 'R') ||
      text[1] != ' ') {
    return false;
  }
  AckRecord got;
  got.acked = text[0] == 'A';
  got.refused = text[0] == 'R';
  // The space after the letter stays in, as Field skips leading spaces.
  std::string_view rest = text.substr(1);
  if (!Field(&rest, &got.slot) || !Field(&rest, &got.region) || !Field(&rest, &got.lba) || !Field(&rest, &got.length) ||
      !Field(&rest, &got.version) || !Field(&rest, &got.seed)) {
    return false;
  }
  // Accepts just what FormatRecord can write: a trailing first version on an unknown write, above
  // 0 and below the last version. With a last version of 14, a first of 12 is taken, while 0 and
  // 15 are refused.
  if (!rest.empty() && (got.acked || got.refused || !Field(&rest, &got.first_version) || !rest.empty() ||
                        got.first_version <= 0 || got.first_version >= got.version)) {
    return false;
  }
  // PlanCheck divides the length into whole units, so a partial unit must not get past this point.
  if (got.lba < 0 || got.length <= 0 || got.length % static_cast<int64_t>(kUnit) != 0) return false;
  *r = got;
  return true;
}

// fdatasync reports through errno, while sync_ must return the error itself, with 0 for success.
AckLog::AckLog() : sync_([](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }) {}

AckLog::~AckLog() { Close(); }

std::string AckLog::Open(const std::string& path) {
  // O_APPEND keeps the records of earlier runs on the same path; the new ones follow them.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return "opening the ack log " + path + " failed: " + Errno(errno);
  return "";
}

// Flushes and syncs what is still queued before closing. The outcome is dropped here, so a caller
// that must know whether its records are durable has to ask WaitDurable first. A second call, such
// as the destructor's after an explicit Close, finds fd_ at -1 and does nothing.
void AckLog::Close() {
  if (fd_ >= 0) {
    uint64_t last = 0;
    {
      // The lock is released before WaitDurable, which takes it itself.
      common::MutexLock l(mu_);
      last = appended_;
    }
    (void)WaitDurable(last);
    ::close(fd_);
    fd_ = -1;
  }
}

// Queuing the line and numbering it under one lock makes ticket order the order of lines in the
// file. Tickets start at 1. Nothing is written until some thread waits.
uint64_t AckLog::Append(const AckRecord& r) {
  const std::string line = FormatRecord(r);
  common::MutexLock l(mu_);
  pending_ += line;
  return ++appended_;
}

std::string AckLog::WaitDurable(uint64_t ticket) { return Flush(ticket, true); }

std::string AckLog::WaitWritten(uint64_t ticket) { return Flush(ticket, false); }

// The group commit behind both waits. Each pass of the loop returns if the ticket is covered,
// returns the lasting error, sleeps while another thread flushes, or flushes itself and goes round
// again.
std::string AckLog::Flush(uint64_t ticket, bool sync) {
  common::MutexLock l(mu_);
  for (;;) {
    // Tested before failed_, so a ticket that was durable before a failure still succeeds
    // afterwards.
    if ((sync ? durable_ : written_) >= ticket) return "";
    if (!failed_.empty()) return failed_;
    if (flushing_) {
      // The running flush may have started before this ticket was queued, or may not sync, so the
      // conditions are tested afresh on waking.
      cv_.wait(l);
      continue;
    }
    // This caller writes (and syncs, if asked) everything queued so far: the
    // callers that come meanwhile wait for the next batch.
    flushing_ = true;
    std::string batch;
    batch.swap(pending_);
    // Read under the same lock as the swap, so it names exactly the last record in the batch. If
    // tickets 2 and 3 are queued while batch 1 syncs, the next flush has upto at 3 and serves both
    // waiters.
    const uint64_t upto = appended_;
    // Append can go on queuing during the slow file work; flushing_ keeps a second writer out, so
    // batches cannot interleave.
    l.unlock();
    std::string err;
    for (size_t at = 0; at < batch.size() && err.empty();) {
      // A write may take only part of the batch, so the loop resumes at the first byte not yet
      // written.
      const ssize_t n = ::write(fd_, batch.data() + at, batch.size() - at);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno and would make the loop spin, so it is turned into EIO.
      if (n <= 0) {
        err = "writing the ack log failed: " + Errno(n < 0 ? errno : EIO);
      } else {
        at += static_cast<size_t>(n);
      }
    }
    if (err.empty() && sync) {
      // The sync covers the whole file, including batches an earlier WaitWritten left unsynced.
      // That is why it runs even when this batch is empty, and why durable_ may then move up to
      // upto.
      if (const int e = sync_(fd_); e != 0) err = "syncing the ack log failed: " + Errno(e);
      syncs_.fetch_add(1);
    }
    l.lock();
    flushing_ = false;
    if (err.empty()) {
      written_ = upto;
      if (sync) durable_ = upto;
    } else {
      // The failed batch is not put back in pending_, so the error has to stick: later waiters get
      // it before they could write records after a gap.
      failed_ = err;
    }
    cv_.notify_all();
  }
}

// Fills *out only on success. An empty file is a valid log with no records.
std::string ReadAckLog(const std::string& path, LogContents* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "opening the ack log " + path + " failed: " + Errno(errno);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  LogContents got;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      // The last line, never finished: its write was never counted.
      ++got.torn;
      break;
    }
    AckRecord r;
    if (ParseRecord(std::string_view(text).substr(at, nl - at), &r)) {
      got.records.push_back(r);
    } else {
      // Counted and skipped, so the lines after it are still read. Unlike a torn last line, a
      // damaged one makes the check fail.
      ++got.damaged;
    }
    at = nl + 1;
  }
  *out = std::move(got);
  return "";
}

// Works unit by unit, since writes of different sizes may overlap, then joins neighbouring units
// into reads.
std::vector<CheckExtent> PlanCheck(const std::vector<AckRecord>& records, int64_t max_units, uint64_t* unknown_only) {
  struct Unit {
    bool acked = false;
    int64_t version = 0;
    uint64_t seed = 0;
    size_t at = 0;  // the acknowledged write's place in the log
    std::vector<std::pair<size_t, UnitWant::Tried>> unknown;
  };
  // Ordered by slot, region and LBA, so units that lie side by side in a region come out side by
  // side below.
  std::map<std::tuple<int32_t, int64_t, int64_t>, Unit> units;
  // A write's seed is its own (a discard's is shared): the unknown lines its
  // tries logged as they went are void once it is logged refused.
  std::set<std::tuple<int32_t, int64_t, int64_t, uint64_t>> refused;
  // A pass of its own, because a refused line comes after the unknown lines it voids.
  for (const AckRecord& r : records) {
    if (r.refused && r.seed != kDiscardSeed) refused.emplace(r.slot, r.region, r.lba, r.seed);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const AckRecord& r = records[i];
    // Nothing of a refused write was stored: its block holds what it held.
    if (r.refused || (!r.acked && refused.count({r.slot, r.region, r.lba, r.seed}) != 0)) continue;
    for (int64_t u = 0; u < r.length / static_cast<int64_t>(kUnit); ++u) {
      Unit& unit = units[{r.slot, r.region, r.lba + u}];
      if (!r.acked) {
        // A write tried once gets a range of one version; one resent from 12 to 14 keeps both
        // ends.
        unit.unknown.emplace_back(
            i, UnitWant::Tried{r.first_version > 0 ? r.first_version : r.version, r.version, r.seed});
      } else if (!unit.acked || r.version >= unit.version) {
        // The server refuses a write older than one it took, so the newest
        // is the highest version and, at one version, the last logged.
        unit.acked = true;
        unit.version = r.version;
        unit.seed = r.seed;
        unit.at = i;
      }
    }
  }
  std::vector<CheckExtent> plan;
  *unknown_only = 0;
  for (const auto& [key, unit] : units) {
    if (!unit.acked) {
      ++*unknown_only;
      continue;
    }
    const auto& [slot, region, lba] = key;
    UnitWant want;
    want.version = unit.version;
    want.seed = unit.seed;
    // An unknown write logged after the newest acknowledged one may have
    // replaced it, and so may one at a higher version (a timed-out call the
    // server carried out later).
    for (const auto& [at, tried] : unit.unknown) {
      // With the newest acknowledged write at version 11, an unknown one at 10 logged before it is
      // dropped, while one at 12 is kept wherever it stands in the log.
      if (at > unit.at || tried.version > unit.version) want.unknown.push_back(tried);
    }
    CheckExtent* last = plan.empty() ? nullptr : &plan.back();
    // One read covers one run of units at a single version, so a gap, a new region, another
    // version or a full extent starts the next. Nine adjoining units at one version with max_units
    // of 4 become reads of 4, 4 and 1.
    if (last == nullptr || last->slot != slot || last->region != region || last->version != unit.version ||
        last->lba + static_cast<int64_t>(last->units.size()) != lba ||
        static_cast<int64_t>(last->units.size()) >= max_units) {
      plan.push_back(CheckExtent{slot, region, lba, unit.version, {}});
      last = &plan.back();
    }
    last->units.push_back(std::move(want));
  }
  return plan;
}

// The order of the tests matters: the acknowledged write is tried first, then the unknown ones,
// then a hole, and what is left is a loss.
Verdict Judge(int64_t region, int64_t lba, int64_t read_version, const UnitWant& want, const char* unit,
              std::string* found) {
  UnitHead h;
  // A block that is whole but names another region or LBA is not accepted as this unit's.
  const bool intact = ReadUnit(unit, &h) && h.region == region && h.lba == lba;
  if (intact) {
    if (h.version == want.version && h.seed == want.seed) return Verdict::kOk;
    // Each try of a write resent at a higher version carried its bytes at
    // that version, and any of them may have landed.
    for (const UnitWant::Tried& t : want.unknown) {
      if (h.seed == t.seed && h.version >= t.first && h.version <= t.version) return Verdict::kUnknown;
    }
    *found = "holds version " + std::to_string(h.version) + " seed " + std::to_string(h.seed);
    if (want.seed == kDiscardSeed) *found += " after its discard";
    return Verdict::kChanged;
  }
  // Zeros are judged apart from other contents, since they are right after a discard and may be
  // explained by an unknown write.
  const bool hole = std::all_of(unit, unit + kUnit, [](char c) { return c == 0; });
  if (hole && want.seed == kDiscardSeed) return Verdict::kOk;
  // Read at the acknowledged version, a write of unknown outcome at a higher
  // one that replaced the block may leave nothing to see there, and a
  // discard of unknown outcome a hole at any.
  for (const UnitWant::Tried& t : want.unknown) {
    // Read at 11, a hole is explained by a write last tried at 14, but not by one last tried at 11
    // unless that was a discard.
    if (hole && (t.version > read_version || t.seed == kDiscardSeed)) return Verdict::kUnknown;
  }
  if (hole) {
    *found = "reads as a hole";
    return Verdict::kMissing;
  }
  // Reads the head again only to tell a whole block that belongs elsewhere from plain garbage in
  // the message.
  if (ReadUnit(unit, &h)) {
    *found = "holds region " + std::to_string(h.region) + " LBA " + std::to_string(h.lba) + "'s block";
  } else {
    *found = "holds no intact block";
  }
  return Verdict::kChanged;
}

std::unique_ptr<CheckState> CheckState::FromLog(const std::string& path, int64_t max_units, CheckSummary* failed) {
  LogContents log;
  if (std::string err = ReadAckLog(path, &log); !err.empty()) {
    *failed = CheckSummary();
    failed->read_errors = 1;
    failed->examples.push_back(err);
    return nullptr;
  }
  CheckSummary start;
  start.records = log.records.size();
  start.torn = log.torn;
  start.damaged = log.damaged;
  // Units with only unknown writes go straight into start.unknown; Read later adds the units where
  // such a write is found, so the final count mixes both.
  std::vector<CheckExtent> plan = PlanCheck(log.records, max_units, &start.unknown);
  return std::make_unique<CheckState>(std::move(plan), std::move(start));
}

const CheckExtent* CheckState::Next() {
  // The atomic counter hands each index to one caller. The pointer refers into plan_, so it must
  // not outlive this object.
  const size_t i = next_.fetch_add(1);
  return i < plan_.size() ? &plan_[i] : nullptr;
}

void CheckState::Example(std::string line) {
  if (s_.examples.size() < kMaxExamples) s_.examples.push_back(std::move(line));
}

void CheckState::Read(const CheckExtent& e, const char* data, size_t len) {
  common::MutexLock l(mu_);
  for (size_t i = 0; i < e.units.size(); ++i) {
    const UnitWant& want = e.units[i];
    const int64_t lba = e.lba + static_cast<int64_t>(i);
    ++s_.blocks;
    std::string found;
    // A short reply fails only the units it does not fully cover: with 10000 bytes for three
    // 4096-byte units, the first two are judged and the third counts as missing.
    const Verdict v = (i + 1) * kUnit <= len ? Judge(e.region, lba, e.version, want, data + i * kUnit, &found)
                                             : (found = "was not read back", Verdict::kMissing);
    switch (v) {
      case Verdict::kOk:
        ++s_.ok;
        break;
      case Verdict::kUnknown:
        ++s_.unknown;
        break;
      case Verdict::kMissing:
      case Verdict::kChanged:
        ++(v == Verdict::kMissing ? s_.missing : s_.changed);
        Example(std::string(v == Verdict::kMissing ? "missing" : "changed") + ": slot " + std::to_string(e.slot) +
                " region " + std::to_string(e.region) + " LBA " + std::to_string(lba) + " " + found +
                ", acknowledged at version " + std::to_string(want.version) + " seed " + std::to_string(want.seed));
        break;
    }
  }
}

void CheckState::Failed(const CheckExtent& e, const std::string& why) {
  common::MutexLock l(mu_);
  // Counts one failed read however many units it spans, and leaves them out of blocks.
  ++s_.read_errors;
  Example("read failed: slot " + std::to_string(e.slot) + " region " + std::to_string(e.region) + " LBA " +
          std::to_string(e.lba) + " (" + std::to_string(e.units.size()) + " blocks) at version " +
          std::to_string(e.version) + ": " + why);
}

CheckSummary CheckState::Take() {
  common::MutexLock l(mu_);
  return s_;
}

std::string FormatCheck(const CheckSummary& s, bool json) {
  char buf[512];
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  if (json) {
    std::string examples = "[";
    for (const std::string& e : s.examples) {
      if (examples.size() > 1) examples += ",";
      examples += "\"";
      for (char c : e) examples += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
      examples += "\"";
    }
    examples += "]";
    // Only the counts, whose width is bounded, go through the fixed buffer; the examples have no
    // set length and are appended as a string.
    std::snprintf(buf, sizeof(buf),
                  "{\"records\":%llu,\"torn\":%llu,\"damaged\":%llu,\"blocks\":%llu,\"ok\":%llu,\"unknown\":%llu,"
                  "\"missing\":%llu,\"changed\":%llu,\"read_errors\":%llu,\"examples\":",
                  u(s.records), u(s.torn), u(s.damaged), u(s.blocks), u(s.ok), u(s.unknown), u(s.missing), u(s.changed),
                  u(s.read_errors));
    return std::string(buf) + examples + "}\n";
  }
  std::snprintf(buf, sizeof(buf),
                "check: records=%llu torn=%llu damaged=%llu\n"
                "  blocks=%llu ok=%llu unknown=%llu missing=%llu changed=%llu read_errors=%llu\n",
                u(s.records), u(s.torn), u(s.damaged), u(s.blocks), u(s.ok), u(s.unknown), u(s.missing), u(s.changed),
                u(s.read_errors));
  std::string out = buf;
  for (const std::string& e : s.examples) out += "  " + e + "\n";
  return out;
}

}  // namespace zelbo::tolm::quarload
