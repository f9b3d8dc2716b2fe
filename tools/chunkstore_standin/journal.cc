#include "tools/chunkstore_standin/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/mutex.h"
#include "tools/standin_common/files.h"

namespace zelbo::tolm::tools::chunkstore {

using standin_common::Errno;

namespace {

// A record's header: magic, payload length, CRC-32C of the payload. A
// record of kMagicSeq starts its payload with its sequence number; older
// stand-ins wrote kMagic records, which have none.
constexpr uint32_t kMagic = 0x4B4A5343;     // "CSJK" in the file
constexpr uint32_t kMagicSeq = 0x514A5343;  // "CSJQ"
constexpr size_t kHeaderBytes = 12;
// A record of the main file, first in a rewrite's: the least sequence
// number of the large file's live records (those before it are in the
// rewrite's state). Never handed to apply.
constexpr uint8_t kLargeFloor = 4;
// A payload larger than any request can make is corruption, not a record.
constexpr uint32_t kMaxPayload = 256u << 20;

void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void Put64(std::string* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(uint8_t* v) {
    if (in_.size() < 1) return false;
    *v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t* v) {
    if (in_.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= uint32_t{static_cast<uint8_t>(in_[i])} << (8 * i);
    in_.remove_prefix(4);
    return true;
  }
  bool U64(uint64_t* v) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (!U32(&lo) || !U32(&hi)) return false;
    *v = lo | (uint64_t{hi} << 32);
    return true;
  }
  bool Bytes(uint32_t n, std::string_view* v) {
    if (in_.size() < n) return false;
    *v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// The payload without the bytes, which follow it.
std::string EncodeFixed(uint64_t seq, const JournalRecord& r, uint32_t data_length, uint32_t metas_length) {
  std::string out;
  Put64(&out, seq);
  out.push_back(static_cast<char>(r.kind));
  Put64(&out, r.chunk_id);
  if (r.kind == JournalRecord::kWrite) {
    Put32(&out, r.offset);
    Put32(&out, r.lc_chunk_size);
    out.push_back(r.has_tx ? 1 : 0);
    Put32(&out, r.tx_offset);
    Put32(&out, r.tx_length);
    Put32(&out, data_length);
    Put32(&out, metas_length);
  } else if (r.kind == JournalRecord::kSeal) {
    Put32(&out, r.sealed_length);
  }
  return out;
}

std::string EncodeFixed(uint64_t seq, const JournalRecord& r) {
  return EncodeFixed(seq, r, static_cast<uint32_t>(r.data.size()), static_cast<uint32_t>(r.metas.size()));
}

// *large_floor: of a kLargeFloor record (-1 for the others).
bool Decode(std::string_view payload, bool has_seq, uint64_t* seq, JournalRecord* r, int64_t* large_floor) {
  Reader in(payload);
  *seq = 0;
  *large_floor = -1;
  if (has_seq && !in.U64(seq)) return false;
  uint8_t kind = 0;
  if (!in.U8(&kind) || !in.U64(&r->chunk_id)) return false;
  switch (kind) {
    case JournalRecord::kWrite: {
      uint8_t tx = 0;
      uint32_t data = 0;
      uint32_t metas = 0;
      if (!in.U32(&r->offset) || !in.U32(&r->lc_chunk_size) || !in.U8(&tx) || !in.U32(&r->tx_offset) ||
          !in.U32(&r->tx_length) || !in.U32(&data) || !in.U32(&metas) || !in.Bytes(data, &r->data) ||
          !in.Bytes(metas, &r->metas) || tx > 1) {
        return false;
      }
      r->has_tx = tx == 1;
      break;
    }
    case JournalRecord::kSeal:
      if (!in.U32(&r->sealed_length)) return false;
      break;
    case JournalRecord::kPurge:
      break;
    case kLargeFloor: {
      uint64_t floor = 0;
      if (!has_seq || !in.U64(&floor) || floor > static_cast<uint64_t>(INT64_MAX) || !in.done()) return false;
      *large_floor = static_cast<int64_t>(floor);
      return true;
    }
    default:
      return false;
  }
  r->kind = static_cast<JournalRecord::Kind>(kind);
  return in.done();
}

// Reads n bytes at `pos` of `fd` into out; false on an error or a short file.
bool ReadAll(int fd, int64_t pos, size_t n, char* out) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, pos + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ReadAt(int fd, int64_t pos, size_t n, std::string* out) {
  out->resize(n);
  return ReadAll(fd, pos, n, out->data());
}

// Writes every part at `pos` of `fd`, without forcing them.
// A file system out of room, for the writer or for everyone.
bool IsNoSpace(int e) { return e == ENOSPC || e == EDQUOT; }

bool WriteAll(int fd, int64_t pos, const iovec* parts, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += parts[i].iov_len;
  size_t done = 0;
  while (done < total) {
    // Skip what was written already.
    std::vector<iovec> rest;
    size_t skip = done;
    for (size_t i = 0; i < count; ++i) {
      const iovec& p = parts[i];
      if (skip >= p.iov_len) {
        skip -= p.iov_len;
        continue;
      }
      rest.push_back({static_cast<char*>(p.iov_base) + skip, p.iov_len - skip});
      skip = 0;
    }
    const ssize_t n = ::pwritev(fd, rest.data(), static_cast<int>(rest.size()), pos + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The record's header: magic, payload length and the payload's CRC-32C.
std::string RecordHeader(size_t payload, uint32_t crc) {
  std::string header;
  Put32(&header, kMagicSeq);
  Put32(&header, static_cast<uint32_t>(payload));
  Put32(&header, crc);
  return header;
}

std::string RecordHeader(const std::string& fixed, const JournalRecord& record) {
  uint32_t crc = common::crc32v(fixed.data(), fixed.size());
  crc = common::crc32c(crc, record.data.data(), record.data.size());
  crc = common::crc32c(crc, record.metas.data(), record.metas.size());
  return RecordHeader(fixed.size() + record.data.size() + record.metas.size(), crc);
}

// Copies [from, to) of `in` to `out` at *out_size.
bool CopyRange(int in, int64_t from, int64_t to, int out, int64_t* out_size) {
  constexpr int64_t kStep = 1 << 20;
  std::string buf;
  for (int64_t pos = from; pos < to; pos += kStep) {
    const auto n = static_cast<size_t>(std::min(kStep, to - pos));
    if (!ReadAt(in, pos, n, &buf)) return false;
    const iovec part{buf.data(), n};
    if (!WriteAll(out, *out_size, &part, 1)) return false;
    *out_size += static_cast<int64_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How much of a rewrite's side file is written between its syncs.
constexpr int64_t kRewriteSyncBytes = 8 << 20;
// The piece a streamed record's bytes are filled in.
constexpr size_t kFillStep = 1 << 20;

// Reads a journal file's records in order from `pos`; a kLargeFloor
// record is one only first in a main file (`main`), damage elsewhere.
class Scan {
 public:
  Scan(int fd, int64_t pos, int64_t file_size, bool main) : fd_(fd), pos_(pos), file_size_(file_size), main_(main) {}
  // Reads the next whole record: false at the end or at a torn or corrupt
  // one (why() then says which). The record's views stay valid until the
  // next call.
  bool Next() {
    has_ = false;
    if (pos_ >= file_size_) return false;
    if (file_size_ - pos_ < static_cast<int64_t>(kHeaderBytes) || !ReadAt(fd_, pos_, kHeaderBytes, &header_)) {
      why_ = "torn header";
      return false;
    }
    Reader h(header_);
    uint32_t magic = 0;
    uint32_t length = 0;
    uint32_t crc = 0;
    h.U32(&magic);
    h.U32(&length);
    h.U32(&crc);
    if ((magic != kMagic && magic != kMagicSeq) || length > kMaxPayload) {
      why_ = "no record header";
      return false;
    }
    if (file_size_ - pos_ - static_cast<int64_t>(kHeaderBytes) < length ||
        !ReadAt(fd_, pos_ + static_cast<int64_t>(kHeaderBytes), length, &payload_)) {
      why_ = "torn record";
      return false;
    }
    record_ = JournalRecord();
    if (common::crc32v(payload_.data(), payload_.size()) != crc ||
        !Decode(payload_, magic == kMagicSeq, &seq_, &record_, &large_floor_) ||
        (large_floor_ >= 0 && (!main_ || pos_ != 0))) {
      why_ = "record fails its check";
      return false;
    }
    if (record_.kind == JournalRecord::kWrite && large_floor_ < 0) {
      record_.data_pos = pos_ + static_cast<int64_t>(kHeaderBytes) + (record_.data.data() - payload_.data());
    }
    pos_ += static_cast<int64_t>(kHeaderBytes) + length;
    has_ = true;
    return true;
  }
  bool has() const { return has_; }
  uint64_t seq() const { return seq_; }
  JournalRecord& record() { return record_; }
  int64_t large_floor() const { return large_floor_; }
  // Where the whole records read so far end.
  int64_t end() const { return pos_; }
  int64_t file_size() const { return file_size_; }
  const std::string& why() const { return why_; }

 private:
  const int fd_;
  int64_t pos_;
  const int64_t file_size_;
  std::string header_;
  std::string payload_;
  JournalRecord record_;
  uint64_t seq_ = 0;
  int64_t large_floor_ = -1;
  const bool main_;
  bool has_ = false;
  std::string why_;
};

// Whether [from, to) of `fd` holds zeroes only: *zeroes. False on an I/O
// error.
bool ZeroesFrom(int fd, int64_t from, int64_t to, bool* zeroes) {
  constexpr int64_t kStep = 1 << 20;
  std::string buf;
  *zeroes = false;
  for (int64_t pos = from; pos < to; pos += kStep) {
    const auto n = static_cast<size_t>(std::min(kStep, to - pos));
    if (!ReadAt(fd, pos, n, &buf)) return false;
    if (std::any_of(buf.begin(), buf.end(), [](char c) { return c != 0; })) return true;
  }
  *zeroes = true;
  return true;
}

// The zone is written ahead this much at a time, each piece written back
// before the next: a force of the file meanwhile finds one piece to write
// at most.
constexpr int64_t kZonePiece = 128 << 10;

// Opens `path`, made when missing (*created).
int OpenFile(const std::string& path, bool* created) {
  *created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    *created = fd >= 0;
  }
  return fd;
}

}  // namespace

Journal::Journal(int fd, int large_fd, std::string path, bool memory, JournalSyncHook hook)
    : path_(std::move(path)), memory_(memory), sync_hook_(std::move(hook)) {
  lanes_[0].fd = fd;
  lanes_[0].path = path_;
  lanes_[1].fd = large_fd;
  lanes_[1].path = path_ + ".large";
}

std::unique_ptr<Journal> Journal::Open(const std::string& path, const std::function<void(const JournalRecord&)>& apply,
                                       std::string* note, std::string* error, JournalSyncHook sync_hook) {
  common::crc32_init();
  bool created = false;
  const int fd = OpenFile(path, &created);
  if (fd < 0) {
    *error = Errno("journal " + path);
    return nullptr;
  }
  bool large_created = false;
  const int large_fd = OpenFile(path + ".large", &large_created);
  if (large_fd < 0) {
    *error = Errno("journal " + path + ".large");
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Journal> journal(new Journal(fd, large_fd, path, false, std::move(sync_hook)));
  Lane& main = journal->lanes_[0];
  Lane& large = journal->lanes_[1];
  // A file made now must still be there after a crash before anything it
  // is told to keep is answered.
  if ((created && !journal->Sync(fd, path)) || (large_created && !journal->Sync(large_fd, large.path)) ||
      ((created || large_created) && !journal->SyncDirectory())) {
    *error = Errno("journal " + path + ": forcing it into its directory");
    return nullptr;
  }
  struct stat st {};
  struct stat large_st {};
  if (::fstat(fd, &st) != 0 || ::fstat(large_fd, &large_st) != 0) {
    *error = Errno("journal " + path);
    return nullptr;
  }
  Scan m(fd, 0, st.st_size, true);
  m.Next();
  // A kill -9 between a rewrite's two renames leaves the new main file
  // beside the old large file: its records the new state holds are skipped.
  uint64_t large_floor = 0;
  if (m.has() && m.large_floor() >= 0) {
    large_floor = static_cast<uint64_t>(m.large_floor());
    m.Next();
  }
  Scan l(large_fd, 0, large_st.st_size, false);
  while (l.Next() && l.seq() < large_floor) {
  }
  uint64_t last_seq = 0;
  // In the order the records were written: each file holds them in order
  // of their sequence numbers.
  while (m.has() || l.has()) {
    const bool from_main = !l.has() || (m.has() && m.seq() <= l.seq());
    Scan& s = from_main ? m : l;
    JournalRecord& r = s.record();
    if (!from_main && r.kind == JournalRecord::kWrite) r.data_pos += kJournalLargeLane;
    apply(r);
    last_seq = std::max(last_seq, s.seq());
    s.Next();
  }
  std::vector<std::string> cuts;
  auto cut = [&](Lane& lane, const Scan& s) {
    const int64_t pos = s.end();
    lane.zone_end = pos;
    bool zeroes = false;
    if (pos < s.file_size() && !ZeroesFrom(lane.fd, pos, s.file_size(), &zeroes)) {
      *error = Errno("journal " + lane.path + ": reading its end");
      return false;
    }
    if (zeroes) {
      // Its zone: what a crash leaves of it, however far it was written, is
      // zeroes, and the records go on over it.
      lane.zone_end = s.file_size();
    } else if (pos < s.file_size()) {
      if (::ftruncate(lane.fd, pos) != 0 || !journal->Sync(lane.fd, lane.path)) {
        *error = Errno("journal " + lane.path + ": cutting at " + std::to_string(pos));
        return false;
      }
      cuts.push_back("journal " + lane.path + ": " + s.why() + " at byte " + std::to_string(pos) + ", " +
                     std::to_string(s.file_size() - pos) + " bytes cut");
    }
    lane.size = pos;
    lane.synced = pos;
    return true;
  };
  if (!cut(main, m) || !cut(large, l)) return nullptr;
  // A rewrite's side files that a crash left: never part of the journal
  // (it is whole without them before its renames and after the first), and
  // as large as the state they copied.
  for (const Lane* lane : {&main, &large}) ::unlink((lane->path + ".rewrite").c_str());
  journal->next_seq_ = std::max(last_seq, large_floor) + 1;
  for (size_t i = 0; i < cuts.size(); ++i) *note += (i == 0 ? "" : "; ") + cuts[i];
  journal->zone_thread_ = std::thread([j = journal.get()] { j->ZoneLoop(); });
  return journal;
}

std::unique_ptr<Journal> Journal::OpenInMemory(const std::string& name, std::string* error) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    *error = Errno("journal " + name + " in memory");
    return nullptr;
  }
  return std::unique_ptr<Journal>(new Journal(fd, -1, name, true, nullptr));
}

Journal::~Journal() {
  {
    common::MutexLock l(mu_);
    zone_stop_ = true;
  }
  zone_cv_.notify_all();
  if (zone_thread_.joinable()) zone_thread_.join();
  {
    common::MutexLock l(mu_);
    std::string error;
    if (!FlushPendingLocked(&error)) std::fprintf(stderr, "chunkstore: %s\n", error.c_str());
    if (side_fd_ >= 0) {
      ::close(side_fd_);
      if (!memory_) ::unlink((path_ + ".rewrite").c_str());
    }
    if (large_side_fd_ >= 0) {
      ::close(large_side_fd_);
      ::unlink((lanes_[1].path + ".rewrite").c_str());
    }
  }
  for (const Lane& lane : lanes_) {
    if (lane.fd >= 0) ::close(lane.fd);
  }
}

int64_t Journal::size() const {
  common::MutexLock l(mu_);
  return lanes_[0].size + lanes_[1].size;
}

int64_t Journal::EndOf(int64_t pos) const {
  common::MutexLock l(mu_);
  return pos >= kJournalLargeLane ? kJournalLargeLane + lanes_[1].size : lanes_[0].size;
}

uint64_t Journal::generation() const {
  common::MutexLock l(mu_);
  return lanes_[0].generation;
}

bool Journal::Sync(int fd, const std::string& path) const {
  if (memory_) return true;
  if (sync_hook_ && !sync_hook_(path, false)) {
    errno = EIO;
    return false;
  }
  return ::fdatasync(fd) == 0;
}

namespace {

// The main files' forces running in this process. Its journals share one
// disk (the store's state directory), and a small append's force waits for
// whatever that disk is writing: while any main file is forced, the large
// files' writeback holds back before each of its pieces and before its own
// force, for kYieldAtMost at most each time, so that it slows down beside
// small appends but never stops.
struct MainForces {
  common::Mutex mu;
  common::CondVar cv;  // the last one ended
  int running GUARDED_BY(mu) = 0;
};
MainForces& Running() {
  static MainForces forces;
  return forces;
}
constexpr auto kYieldAtMost = std::chrono::milliseconds(2);

void YieldToMainForces() {
  MainForces& f = Running();
  common::MutexLock l(f.mu);
  f.cv.wait_for(l, kYieldAtMost, [&]() EXCLUSIVE_LOCKS_REQUIRED(f.mu) { return f.running == 0; });
}

// Counts a main file's force while it lives.
class MainForce {
 public:
  explicit MainForce(bool counted) : counted_(counted) {
    if (!counted_) return;
    common::MutexLock l(Running().mu);
    ++Running().running;
  }
  ~MainForce() {
    if (!counted_) return;
    MainForces& f = Running();
    common::MutexLock l(f.mu);
    if (--f.running == 0) f.cv.notify_all();
  }
  MainForce(const MainForce&) = delete;
  MainForce& operator=(const MainForce&) = delete;

 private:
  const bool counted_;
};

}  // namespace

bool Journal::WriteBack(int fd, int64_t from, int64_t to) const {
  // Pieces of 64 KiB, each waited for: a force of a main file that starts
  // meanwhile finds one piece in flight at most, not the whole batch's bytes
  // (which its force would wait behind on the disk's queue).
  constexpr int64_t kPiece = 64 << 10;
  for (int64_t pos = from; pos < to; pos += kPiece) {
    YieldToMainForces();
    const int64_t n = std::min(kPiece, to - pos);
    if (::sync_file_range(fd, pos, n,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      return false;
    }
  }
  YieldToMainForces();
  return true;
}

bool Journal::SyncDirectory() const {
  if (memory_) return true;
  if (sync_hook_ && !sync_hook_(path_, true)) {
    errno = EIO;
    return false;
  }
  const int dfd = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

bool Journal::WriteRecord(int fd, int64_t pos, uint64_t seq, const JournalRecord& record, int64_t* length,
                          int64_t* data_pos) {
  const std::string fixed = EncodeFixed(seq, record);
  const std::string header = RecordHeader(fixed, record);
  const iovec parts[4] = {{const_cast<char*>(header.data()), header.size()},
                          {const_cast<char*>(fixed.data()), fixed.size()},
                          {const_cast<char*>(record.data.data()), record.data.size()},
                          {const_cast<char*>(record.metas.data()), record.metas.size()}};
  if (!WriteAll(fd, pos, parts, 4)) return false;
  *length = static_cast<int64_t>(header.size() + fixed.size() + record.data.size() + record.metas.size());
  *data_pos = pos + static_cast<int64_t>(header.size() + fixed.size());
  return true;
}

void Journal::set_unsafe_ack_delay(std::chrono::milliseconds delay) {
  // Taken with the main file's write lock: no Write is between choosing
  // its file and writing it.
  common::MutexLock w(lanes_[0].write_mu);
  common::MutexLock l(mu_);
  unsafe_ack_delay_ = delay;
  unsafe_ack_ = delay.count() > 0;
}

bool Journal::FlushPendingLocked(std::string* error) {
  if (pending_.empty()) return true;
  Lane& lane = lanes_[0];
  const iovec part{pending_.data(), pending_.size()};
  const int64_t length = static_cast<int64_t>(pending_.size());
  const bool written = WriteAll(lane.fd, lane.size, &part, 1);
  pending_.clear();
  if (!written) {
    *error = Errno("journal " + path_);
    if (::ftruncate(lane.fd, lane.size) != 0) broken_ = true;
    lane.zone_end = lane.size;
    return false;
  }
  lane.size += length;
  if (!Sync(lane.fd, path_)) {
    *error = Errno("journal " + path_ + ": force");
    broken_ = true;
    return false;
  }
  lane.synced = lane.size;
  return true;
}

bool Journal::WriteLocked(const JournalRecord& record, int64_t* data_pos, std::string* error, bool* no_space) {
  Lane& lane = lanes_[0];
  if (broken_) {
    *error = "journal " + path_ + ": unusable after a failed write";
    return false;
  }
  const uint64_t seq = next_seq_++;
  if (unsafe_ack_delay_.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (pending_.empty()) pending_since_ = now;
    const std::string fixed = EncodeFixed(seq, record);
    const std::string header = RecordHeader(fixed, record);
    // Where the record lands once written: the kept records go out in order.
    *data_pos = lane.size + static_cast<int64_t>(pending_.size() + header.size() + fixed.size());
    pending_.append(header).append(fixed).append(record.data).append(record.metas);
    return now - pending_since_ < unsafe_ack_delay_ || FlushPendingLocked(error);
  }
  if (!FlushPendingLocked(error)) return false;
  int64_t length = 0;
  if (WriteRecord(lane.fd, lane.size, seq, record, &length, data_pos)) {
    lane.size += length;
    return true;
  }
  *error = Errno("journal " + path_);
  if (no_space != nullptr) *no_space = IsNoSpace(errno);
  if (::ftruncate(lane.fd, lane.size) != 0) broken_ = true;
  lane.zone_end = lane.size;
  return false;
}

bool Journal::Write(const JournalRecord& record, int64_t* data_pos, Ticket* ticket, std::string* error,
                    bool* no_space) {
  if (no_space != nullptr) *no_space = false;
  // Large appends go to their own file, forced apart from the others. With
  // the knob on everything goes to the main file, kept in order in memory.
  const bool large = !memory_ && !unsafe_ack_ && record.kind == JournalRecord::kWrite &&
                     record.data.size() + record.metas.size() >= kJournalLargeRecordBytes;
  const int index = large ? 1 : 0;
  Lane& lane = lanes_[index];
  // One record of a file at a time, its bytes copied without mu_: reads and
  // forces go on meanwhile (a write can wait for the kernel's writeback for
  // long). size moves past the record once it is written whole, so nothing
  // reads or forces it before.
  common::MutexLock w(lane.write_mu);
  common::MutexLock l(mu_);
  if (!large && (broken_ || unsafe_ack_delay_.count() > 0 || !pending_.empty())) {
    if (!WriteLocked(record, data_pos, error, no_space)) return false;
    // The knob's records wait for nothing: they are answered off disk.
    ticket->generation = lane.generation;
    ticket->lane = 0;
    ticket->end = pending_.empty() ? lane.size : lane.synced;
    return true;
  }
  if (broken_) {
    *error = "journal " + path_ + ": unusable after a failed write";
    return false;
  }
  // The file's fd and size change only under its write_mu now; the
  // sequence number is taken under it too, so that each file holds its
  // records in the order of their numbers.
  const int fd = lane.fd;
  const int64_t pos = lane.size;
  const uint64_t seq = next_seq_++;
  l.unlock();
  int64_t length = 0;
  const bool written = WriteRecord(fd, pos, seq, record, &length, data_pos);
  const int written_errno = errno;
  l.lock();
  if (!written) {
    errno = written_errno;
    *error = Errno("journal " + lane.path);
    if (no_space != nullptr) *no_space = IsNoSpace(written_errno);
    if (::ftruncate(lane.fd, lane.size) != 0) broken_ = true;
    lane.zone_end = lane.size;
    return false;
  }
  lane.size = pos + length;
  if (!large && (!zone_wanted_ || lane.zone_end - lane.size < zone_bytes_ / 2)) {
    zone_wanted_ = true;
    zone_cv_.notify_one();
  }
  if (large) *data_pos += kJournalLargeLane;
  ticket->generation = lane.generation;
  ticket->lane = index;
  ticket->end = lane.size;
  return true;
}

bool Journal::SyncTo(const Ticket& ticket, std::string* error) {
  Lane& lane = lanes_[ticket.lane == 1 ? 1 : 0];
  common::MutexLock l(mu_);
  for (;;) {
    if (ticket.generation == lane.generation && lane.synced >= ticket.end) return true;
    if (broken_) {
      *error = "journal " + path_ + ": unusable after a failed write";
      return false;
    }
    // A rewrite swapped in forced every record written before it.
    if (ticket.generation != lane.generation) return true;
    if (!lane.syncing) break;
    sync_cv_.wait(l);
  }
  // This caller forces what is written by now, for every caller that waits.
  lane.syncing = true;
  const int fd = lane.fd;
  const int64_t from = lane.synced;
  const int64_t target = lane.size;
  const bool large = &lane == &lanes_[1];
  l.unlock();
  bool ok = false;
  {
    const MainForce counted(!large && !memory_);
    ok = (!large || memory_ || WriteBack(fd, from, target)) && Sync(fd, lane.path);
  }
  const std::string why = ok ? std::string() : Errno("journal " + lane.path + ": force");
  l.lock();
  lane.syncing = false;
  if (ok) {
    lane.synced = std::max(lane.synced, target);
  } else {
    broken_ = true;
    *error = why;
  }
  sync_cv_.notify_all();
  return ok;
}

bool Journal::Append(const JournalRecord& record, int64_t* data_pos, std::string* error) {
  Ticket ticket;
  return Write(record, data_pos, &ticket, error) && SyncTo(ticket, error);
}

bool Journal::Read(int64_t pos, size_t n, char* out) const {
  common::MutexLock l(mu_);
  if (pos < 0) return false;
  const int64_t end = pos + static_cast<int64_t>(n);
  if (pos >= kJournalLargeLane) {
    const Lane& lane = lanes_[1];
    const int64_t at = pos - kJournalLargeLane;
    if (lane.fd < 0 || end - kJournalLargeLane > lane.size) return false;
    return ReadAll(lane.fd, at, n, out);
  }
  const Lane& lane = lanes_[0];
  if (end > lane.size + static_cast<int64_t>(pending_.size())) return false;
  // On disk up to the file's size, the rest in the records the knob keeps.
  const size_t done = pos < lane.size ? static_cast<size_t>(std::min(end, lane.size) - pos) : 0;
  if (!ReadAll(lane.fd, pos, done, out)) return false;
  if (done < n) pending_.copy(out + done, n - done, static_cast<size_t>(pos + static_cast<int64_t>(done) - lane.size));
  return true;
}

bool Journal::BeginRewrite(int64_t* base, std::string* error, int64_t* large_base) {
  // With no record being written: every record before the bases has a
  // lower sequence number than every one after them.
  Lane& main = lanes_[0];
  Lane& large = lanes_[1];
  common::MutexLock w(main.write_mu);
  common::MutexLock wl(large.write_mu);
  common::MutexLock l(mu_);
  error->clear();
  if (rewriting_) return false;
  if (broken_) {
    *error = "journal " + path_ + ": unusable after a failed write";
    return false;
  }
  // Records the knob kept are in the caller's state: on disk before base.
  if (!FlushPendingLocked(error)) return false;
  rewriting_ = true;
  base_ = main.size;
  large_base_ = large.size;
  large_floor_ = next_seq_;
  *base = base_;
  if (large_base != nullptr) *large_base = kJournalLargeLane + large_base_;
  return true;
}

bool Journal::AbandonRewrite(const std::string& why, std::string* error) {
  *error = why;
  common::MutexLock l(mu_);
  if (side_fd_ >= 0) {
    ::close(side_fd_);
    side_fd_ = -1;
    if (!memory_) ::unlink((path_ + ".rewrite").c_str());
  }
  if (large_side_fd_ >= 0) {
    ::close(large_side_fd_);
    large_side_fd_ = -1;
    ::unlink((lanes_[1].path + ".rewrite").c_str());
  }
  rewriting_ = false;
  return false;
}

bool Journal::Sink::Add(const JournalRecord& record, uint32_t data_length, uint32_t metas_length, const Fill& fill,
                        int64_t* data_pos) {
  // Sequence number 0: the rewritten state comes before every record
  // appended since.
  const std::string fixed = EncodeFixed(0, record, data_length, metas_length);
  const int64_t at = size_;
  const int64_t body = at + static_cast<int64_t>(kHeaderBytes);
  const iovec fixed_part{const_cast<char*>(fixed.data()), fixed.size()};
  if (!WriteAll(fd_, body, &fixed_part, 1)) return false;
  uint32_t crc = common::crc32v(fixed.data(), fixed.size());
  const uint64_t total = uint64_t{data_length} + metas_length;
  std::string buf;
  for (uint64_t from = 0; from < total; from += kFillStep) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kFillStep, total - from));
    buf.resize(n);
    if (!fill(from, n, buf.data())) return false;
    crc = common::crc32c(crc, buf.data(), n);
    const iovec part{buf.data(), n};
    if (!WriteAll(fd_, body + static_cast<int64_t>(fixed.size() + from), &part, 1)) return false;
  }
  const std::string header = RecordHeader(fixed.size() + total, crc);
  const iovec header_part{const_cast<char*>(header.data()), header.size()};
  if (!WriteAll(fd_, at, &header_part, 1)) return false;
  *data_pos = body + static_cast<int64_t>(fixed.size());
  size_ = body + static_cast<int64_t>(fixed.size() + total);
  // Forced a piece at a time: one sync of the whole file at the end would
  // hold up every append's own sync on the same disk while it runs.
  if (size_ - synced_ >= kRewriteSyncBytes) {
    if (!journal_->Sync(fd_, journal_->path_ + ".rewrite")) return false;
    synced_ = size_;
  }
  return true;
}

bool Journal::Sink::Add(const JournalRecord& record, int64_t* data_pos) {
  const std::string_view data = record.data;
  const std::string_view metas = record.metas;
  return Add(
      record, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(metas.size()),
      [&](uint64_t from, size_t n, char* out) {
        size_t done = 0;
        if (from < data.size()) done = data.copy(out, n, from);
        if (done < n) metas.copy(out + done, n - done, from + done - data.size());
        return true;
      },
      data_pos);
}

bool Journal::Sink::ReadOld(int64_t pos, size_t n, char* out) const {
  if (pos < 0) return false;
  // The old records: each file's before its base.
  const bool large = pos >= kJournalLargeLane;
  const int64_t at = large ? pos - kJournalLargeLane : pos;
  const Lane& lane = journal_->lanes_[large ? 1 : 0];
  if (at + static_cast<int64_t>(n) > (large ? journal_->large_base_ : journal_->base_)) return false;
  return ReadAll(lane.fd, at, n, out);
}

bool Journal::Rewrite(const std::function<bool(Sink&)>& each, std::string* error,
                      const std::function<void()>& before_sync) {
  const std::string side = path_ + ".rewrite";
  const std::string large_side = lanes_[1].path + ".rewrite";
  const int fd = memory_ ? ::memfd_create(side.c_str(), MFD_CLOEXEC)
                         : ::open(side.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return AbandonRewrite(Errno("journal " + side), error);
  const int large_fd =
      memory_ ? -1 : ::open(large_side.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  int old_fd = -1;
  int old_large_fd = -1;
  int64_t end = 0;
  int64_t large_end = 0;
  {
    common::MutexLock l(mu_);
    side_fd_ = fd;
    large_side_fd_ = large_fd;
    // Only FinishRewrite changes the files' fds, and Append writes past
    // their sizes only: the old journal's bytes before them stay as they
    // are while they are read here.
    old_fd = lanes_[0].fd;
    end = lanes_[0].size;
    old_large_fd = lanes_[1].fd;
    large_end = lanes_[1].size;
  }
  if (!memory_ && large_fd < 0) return AbandonRewrite(Errno("journal " + large_side), error);
  Sink sink(this, fd);
  // First: the large file's records the state holds, which a replay skips
  // should the old large file be the one there.
  std::string floor;
  Put64(&floor, 0);
  floor.push_back(static_cast<char>(kLargeFloor));
  Put64(&floor, 0);
  Put64(&floor, large_floor_);
  const std::string header = RecordHeader(floor.size(), common::crc32v(floor.data(), floor.size()));
  const iovec floor_parts[2] = {{const_cast<char*>(header.data()), header.size()}, {floor.data(), floor.size()}};
  if (!WriteAll(fd, 0, floor_parts, 2)) return AbandonRewrite(Errno("journal " + side), error);
  sink.size_ = static_cast<int64_t>(header.size() + floor.size());
  if (!each(sink)) return AbandonRewrite(Errno("journal " + side), error);
  if (before_sync) before_sync();
  const int64_t records = sink.size_;
  int64_t size = sink.size_;
  int64_t large_size = 0;
  // The records appended meanwhile, copied and forced with the rest before
  // the journal's locks are taken; what comes after that is copied under
  // them.
  if (!CopyRange(old_fd, base_, end, fd, &size) || !Sync(fd, side)) {
    return AbandonRewrite(Errno("journal " + side), error);
  }
  if (large_fd >= 0 &&
      (!CopyRange(old_large_fd, large_base_, large_end, large_fd, &large_size) || !Sync(large_fd, large_side))) {
    return AbandonRewrite(Errno("journal " + large_side), error);
  }
  common::MutexLock l(mu_);
  side_size_ = size;
  side_records_ = records;
  copied_to_ = end;
  large_side_size_ = large_size;
  large_copied_to_ = large_end;
  return true;
}

bool Journal::FinishRewrite(int64_t* shift, std::string* error, int64_t* large_shift) {
  const std::string side = path_ + ".rewrite";
  Lane& main = lanes_[0];
  Lane& large = lanes_[1];
  const std::string large_side = large.path + ".rewrite";
  common::MutexLock w(main.write_mu);
  common::MutexLock wl(large.write_mu);
  common::MutexLock l(mu_);
  // A force of an old file may still run; the fds are swapped once it is
  // over.
  sync_cv_.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !main.syncing && !large.syncing; });
  if (broken_) {
    l.unlock();
    return AbandonRewrite("journal " + path_ + ": unusable after a failed write", error);
  }
  int64_t size = side_size_;
  if (!CopyRange(main.fd, copied_to_, main.size, side_fd_, &size) || !Sync(side_fd_, side)) {
    const std::string why = Errno("journal " + side);
    l.unlock();
    return AbandonRewrite(why, error);
  }
  int64_t large_size = large_side_size_;
  if (large_side_fd_ >= 0 && (!CopyRange(large.fd, large_copied_to_, large.size, large_side_fd_, &large_size) ||
                              !Sync(large_side_fd_, large_side))) {
    const std::string why = Errno("journal " + large_side);
    l.unlock();
    return AbandonRewrite(why, error);
  }
  // The main file first, and on disk before the large one is replaced: a
  // new large file beside the old main one would lack records that only
  // the new main file holds.
  if (!memory_ && ::rename(side.c_str(), path_.c_str()) != 0) {
    const std::string why = Errno("journal " + side);
    l.unlock();
    return AbandonRewrite(why, error);
  }
  ::close(main.fd);
  main.fd = side_fd_;
  side_fd_ = -1;
  *shift = side_records_ - base_;
  main.size = size;
  main.synced = size;
  main.zone_end = size;
  ++main.generation;
  sync_cv_.notify_all();
  zone_cv_.notify_one();
  if (large_shift != nullptr) *large_shift = 0;
  rewriting_ = false;
  // The rename must survive a crash before anything is appended to the new
  // file: appends to it would be lost with the old name's file back. From
  // here on the new main file is in use whatever fails (the records read
  // as the shifts say), and a failure leaves the journal unusable.
  if (!SyncDirectory()) {
    broken_ = true;
    std::fprintf(stderr, "chunkstore: %s\n",
                 Errno("journal " + path_ + ": directory not forced after its rewrite").c_str());
    return true;
  }
  if (large_side_fd_ >= 0) {
    // Until this rename the old large file replays the same: the new main
    // file's floor skips its records before base.
    if (::rename(large_side.c_str(), large.path.c_str()) != 0) {
      broken_ = true;
      std::fprintf(stderr, "chunkstore: %s\n", Errno("journal " + large_side).c_str());
      return true;
    }
    ::close(large.fd);
    large.fd = large_side_fd_;
    large_side_fd_ = -1;
    if (large_shift != nullptr) *large_shift = -large_base_;
    large.size = large_size;
    large.synced = large_size;
    large.zone_end = large_size;
    ++large.generation;
    if (!SyncDirectory()) {
      broken_ = true;
      std::fprintf(stderr, "chunkstore: %s\n",
                   Errno("journal " + large.path + ": directory not forced after its rewrite").c_str());
    }
  }
  return true;
}

void Journal::set_zone_bytes(int64_t bytes) {
  {
    common::MutexLock l(mu_);
    zone_bytes_ = std::max<int64_t>(bytes, 0);
  }
  zone_cv_.notify_all();
}

void Journal::ZoneLoop() {
  if (memory_) return;
  const Lane& main = lanes_[0];
  int fd = -1;
  uint64_t generation = 0;
  bool failing = false;
  common::MutexLock l(mu_);
  for (;;) {
    zone_cv_.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return zone_stop_ || (zone_wanted_ && !broken_ && zone_bytes_ > 0 && main.zone_end - main.size < zone_bytes_ / 2);
    });
    if (zone_stop_) break;
    l.unlock();
    std::string why;
    const bool ok = ExtendZone(&fd, &generation, &why);
    l.lock();
    if (ok) {
      failing = false;
      continue;
    }
    // Appends go on without it, each growing the file; tried again later.
    if (!failing) std::fprintf(stderr, "chunkstore: %s; appends grow the file until it is written\n", why.c_str());
    failing = true;
    zone_cv_.wait_for(l, std::chrono::seconds(1), [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return zone_stop_; });
    if (zone_stop_) break;
  }
  l.unlock();
  if (fd >= 0) ::close(fd);
}

bool Journal::ExtendZone(int* fd, uint64_t* generation, std::string* error) {
  static const std::string kZeroes(kZonePiece, '\0');
  Lane& main = lanes_[0];
  bool wrote = false;
  bool allocated = false;
  for (;;) {
    int64_t from = 0;
    int64_t n = 0;
    int64_t goal = 0;
    {
      // No record is written meanwhile, and the file stays the same: the
      // zeroes land past every record, and the next one goes over them.
      common::MutexLock w(main.write_mu);
      {
        common::MutexLock l(mu_);
        if (zone_stop_ || broken_) return true;
        from = std::max(main.zone_end, main.size);
        goal = main.size + zone_bytes_;
        n = std::min(kZonePiece, goal - from);
        if (n <= 0) break;
        if (*fd < 0 || *generation != main.generation) {
          if (*fd >= 0) ::close(*fd);
          *fd = ::open(("/proc/self/fd/" + std::to_string(main.fd)).c_str(), O_RDWR | O_CLOEXEC);
          *generation = main.generation;
          wrote = false;
          allocated = false;
          if (*fd < 0) {
            *error = Errno("journal " + path_ + ": opening it for its zone");
            return false;
          }
        }
      }
      if (!allocated) {
        // The step's blocks reserved whole and together first, without the
        // write lock (the file's size stays, and a record written meanwhile
        // keeps its bytes): the allocation may wait for the file system's
        // own journal.
        w.unlock();
        if (::fallocate(*fd, FALLOC_FL_KEEP_SIZE, from, goal - from) != 0 && errno != EOPNOTSUPP) {
          *error = Errno("journal " + path_ + ": allocating its zone at " + std::to_string(from));
          return false;
        }
        allocated = true;
        continue;
      }
      const iovec part{const_cast<char*>(kZeroes.data()), static_cast<size_t>(n)};
      if (!WriteAll(*fd, from, &part, 1)) {
        *error = Errno("journal " + path_ + ": writing its zone at " + std::to_string(from));
        return false;
      }
      common::MutexLock l(mu_);
      main.zone_end = from + n;
    }
    wrote = true;
    YieldToMainForces();
    if (::sync_file_range(*fd, from, n,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      *error = Errno("journal " + path_ + ": writing back its zone");
      return false;
    }
  }
  // The file's new size and extents, on disk before a record's force needs
  // them.
  if (wrote && ::fdatasync(*fd) != 0) {
    *error = Errno("journal " + path_ + ": forcing its zone");
    return false;
  }
  return true;
}

}  // namespace zelbo::tolm::tools::chunkstore
