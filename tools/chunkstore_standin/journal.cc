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

constexpr uint32_t kMagic = 0x4B4A5343;  // "CSJK" in the file
constexpr size_t kHeaderBytes = 12;      // magic, payload length, CRC-32C of the payload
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
std::string EncodeFixed(const JournalRecord& r, uint32_t data_length, uint32_t metas_length) {
  std::string out;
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

std::string EncodeFixed(const JournalRecord& r) {
  return EncodeFixed(r, static_cast<uint32_t>(r.data.size()), static_cast<uint32_t>(r.metas.size()));
}

bool Decode(std::string_view payload, JournalRecord* r) {
  Reader in(payload);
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
    default:
      return false;
  }
  r->kind = static_cast<JournalRecord::Kind>(kind);
  return in.done();
}

bool ReadAt(int fd, int64_t pos, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out->data() + done, n - done, pos + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes every part at `pos` of `fd`, without forcing them.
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
  Put32(&header, kMagic);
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

}  // namespace

std::unique_ptr<Journal> Journal::Open(const std::string& path, const std::function<void(const JournalRecord&)>& apply,
                                       std::string* note, std::string* error, JournalSyncHook sync_hook) {
  common::crc32_init();
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    created = fd >= 0;
  }
  if (fd < 0) {
    *error = Errno("journal " + path);
    return nullptr;
  }
  std::unique_ptr<Journal> journal(new Journal(fd, path, 0, false, std::move(sync_hook)));
  // A journal made now must still be there after a crash before anything
  // it is told to keep is answered.
  if (created && (!journal->Sync(fd, path) || !journal->SyncDirectory())) {
    *error = Errno("journal " + path + ": forcing it into its directory");
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Errno("journal " + path);
    return nullptr;
  }
  const int64_t file_size = st.st_size;
  int64_t pos = 0;
  std::string header;
  std::string payload;
  std::string why;
  while (pos < file_size) {
    if (file_size - pos < static_cast<int64_t>(kHeaderBytes) || !ReadAt(fd, pos, kHeaderBytes, &header)) {
      why = "torn header";
      break;
    }
    Reader h(header);
    uint32_t magic = 0;
    uint32_t length = 0;
    uint32_t crc = 0;
    h.U32(&magic);
    h.U32(&length);
    h.U32(&crc);
    if (magic != kMagic || length > kMaxPayload) {
      why = "no record header";
      break;
    }
    if (file_size - pos - static_cast<int64_t>(kHeaderBytes) < length ||
        !ReadAt(fd, pos + static_cast<int64_t>(kHeaderBytes), length, &payload)) {
      why = "torn record";
      break;
    }
    JournalRecord r;
    if (common::crc32v(payload.data(), payload.size()) != crc || !Decode(payload, &r)) {
      why = "record fails its check";
      break;
    }
    if (r.kind == JournalRecord::kWrite) {
      r.data_pos = pos + static_cast<int64_t>(kHeaderBytes) + (r.data.data() - payload.data());
    }
    apply(r);
    pos += static_cast<int64_t>(kHeaderBytes) + length;
  }
  if (pos < file_size) {
    if (::ftruncate(fd, pos) != 0 || !journal->Sync(fd, path)) {
      *error = Errno("journal " + path + ": cutting at " + std::to_string(pos));
      return nullptr;
    }
    *note = "journal " + path + ": " + why + " at byte " + std::to_string(pos) + ", " +
            std::to_string(file_size - pos) + " bytes cut";
  }
  journal->size_ = pos;
  journal->synced_ = pos;
  return journal;
}

std::unique_ptr<Journal> Journal::OpenInMemory(const std::string& name, std::string* error) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    *error = Errno("journal " + name + " in memory");
    return nullptr;
  }
  return std::unique_ptr<Journal>(new Journal(fd, name, 0, true, nullptr));
}

Journal::~Journal() {
  {
    common::MutexLock l(mu_);
    std::string error;
    if (!FlushPendingLocked(&error)) std::fprintf(stderr, "chunkstore: %s\n", error.c_str());
    if (side_fd_ >= 0) {
      ::close(side_fd_);
      if (!memory_) ::unlink((path_ + ".rewrite").c_str());
    }
  }
  ::close(fd_);
}

int64_t Journal::size() const {
  common::MutexLock l(mu_);
  return size_;
}

uint64_t Journal::generation() const {
  common::MutexLock l(mu_);
  return generation_;
}

bool Journal::Sync(int fd, const std::string& path) const {
  if (memory_) return true;
  if (sync_hook_ && !sync_hook_(path, false)) {
    errno = EIO;
    return false;
  }
  return ::fdatasync(fd) == 0;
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

bool Journal::WriteRecord(int fd, int64_t pos, const JournalRecord& record, int64_t* length, int64_t* data_pos) {
  const std::string fixed = EncodeFixed(record);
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
  common::MutexLock l(mu_);
  unsafe_ack_delay_ = delay;
}

bool Journal::FlushPendingLocked(std::string* error) {
  if (pending_.empty()) return true;
  const iovec part{pending_.data(), pending_.size()};
  const int64_t length = static_cast<int64_t>(pending_.size());
  const bool written = WriteAll(fd_, size_, &part, 1);
  pending_.clear();
  if (!written) {
    *error = Errno("journal " + path_);
    if (::ftruncate(fd_, size_) != 0) broken_ = true;
    return false;
  }
  size_ += length;
  if (!Sync(fd_, path_)) {
    *error = Errno("journal " + path_ + ": force");
    broken_ = true;
    return false;
  }
  synced_ = size_;
  return true;
}

bool Journal::WriteLocked(const JournalRecord& record, int64_t* data_pos, std::string* error) {
  if (broken_) {
    *error = "journal " + path_ + ": unusable after a failed write";
    return false;
  }
  if (unsafe_ack_delay_.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (pending_.empty()) pending_since_ = now;
    const std::string fixed = EncodeFixed(record);
    const std::string header = RecordHeader(fixed, record);
    // Where the record lands once written: the kept records go out in order.
    *data_pos = size_ + static_cast<int64_t>(pending_.size() + header.size() + fixed.size());
    pending_.append(header).append(fixed).append(record.data).append(record.metas);
    return now - pending_since_ < unsafe_ack_delay_ || FlushPendingLocked(error);
  }
  if (!FlushPendingLocked(error)) return false;
  int64_t length = 0;
  if (WriteRecord(fd_, size_, record, &length, data_pos)) {
    size_ += length;
    return true;
  }
  *error = Errno("journal " + path_);
  if (::ftruncate(fd_, size_) != 0) broken_ = true;
  return false;
}

bool Journal::Write(const JournalRecord& record, int64_t* data_pos, Ticket* ticket, std::string* error) {
  // One record at a time, its bytes copied without mu_: reads and forces go
  // on meanwhile (a write can wait for the kernel's writeback for long).
  // size_ moves past the record once it is written whole, so nothing
  // reads or forces it before.
  common::MutexLock w(write_mu_);
  common::MutexLock l(mu_);
  if (broken_ || unsafe_ack_delay_.count() > 0 || !pending_.empty()) {
    if (!WriteLocked(record, data_pos, error)) return false;
    // The knob's records wait for nothing: they are answered off disk.
    ticket->generation = generation_;
    ticket->end = pending_.empty() ? size_ : synced_;
    return true;
  }
  // fd_ and size_ change only under write_mu_ now.
  const int fd = fd_;
  const int64_t pos = size_;
  l.unlock();
  int64_t length = 0;
  const bool written = WriteRecord(fd, pos, record, &length, data_pos);
  const int written_errno = errno;
  l.lock();
  if (!written) {
    errno = written_errno;
    *error = Errno("journal " + path_);
    if (::ftruncate(fd_, size_) != 0) broken_ = true;
    return false;
  }
  size_ = pos + length;
  ticket->generation = generation_;
  ticket->end = size_;
  return true;
}

bool Journal::SyncTo(const Ticket& ticket, std::string* error) {
  common::MutexLock l(mu_);
  for (;;) {
    if (ticket.generation == generation_ && synced_ >= ticket.end) return true;
    if (broken_) {
      *error = "journal " + path_ + ": unusable after a failed write";
      return false;
    }
    // A rewrite swapped in forced every record written before it.
    if (ticket.generation != generation_) return true;
    if (!syncing_) break;
    sync_cv_.wait(l);
  }
  // This caller forces what is written by now, for every caller that waits.
  syncing_ = true;
  const int fd = fd_;
  const int64_t target = size_;
  l.unlock();
  const bool ok = Sync(fd, path_);
  const std::string why = ok ? std::string() : Errno("journal " + path_ + ": force");
  l.lock();
  syncing_ = false;
  if (ok) {
    synced_ = std::max(synced_, target);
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
  if (end > size_ + static_cast<int64_t>(pending_.size())) return false;
  size_t done = 0;
  while (pos + static_cast<int64_t>(done) < std::min(end, size_)) {
    const auto want = static_cast<size_t>(std::min(end, size_) - pos) - done;
    const ssize_t got = ::pread(fd_, out + done, want, pos + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  if (done < n) pending_.copy(out + done, n - done, static_cast<size_t>(pos + static_cast<int64_t>(done) - size_));
  return true;
}

bool Journal::BeginRewrite(int64_t* base, std::string* error) {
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
  base_ = size_;
  *base = size_;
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
  rewriting_ = false;
  return false;
}

bool Journal::Sink::Add(const JournalRecord& record, uint32_t data_length, uint32_t metas_length, const Fill& fill,
                        int64_t* data_pos) {
  const std::string fixed = EncodeFixed(record, data_length, metas_length);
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
  if (pos < 0 || pos + static_cast<int64_t>(n) > journal_->base_) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(journal_->fd_, out + done, n - done, pos + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool Journal::Rewrite(const std::function<bool(Sink&)>& each, std::string* error,
                      const std::function<void()>& before_sync) {
  const std::string side = path_ + ".rewrite";
  const int fd = memory_ ? ::memfd_create(side.c_str(), MFD_CLOEXEC)
                         : ::open(side.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return AbandonRewrite(Errno("journal " + side), error);
  int old_fd = -1;
  int64_t end = 0;
  {
    common::MutexLock l(mu_);
    side_fd_ = fd;
    // Only FinishRewrite changes fd_, and Append writes past size_ only:
    // the old journal's bytes before size_ stay as they are while they are
    // read here.
    old_fd = fd_;
    end = size_;
  }
  Sink sink(this, fd);
  if (!each(sink)) return AbandonRewrite(Errno("journal " + side), error);
  if (before_sync) before_sync();
  const int64_t records = sink.size_;
  int64_t size = sink.size_;
  // The records appended meanwhile, copied and forced with the rest before
  // the journal's lock is taken; what comes after that is copied under it.
  if (!CopyRange(old_fd, base_, end, fd, &size) || !Sync(fd, side)) {
    return AbandonRewrite(Errno("journal " + side), error);
  }
  common::MutexLock l(mu_);
  side_size_ = size;
  side_records_ = records;
  copied_to_ = end;
  return true;
}

bool Journal::FinishRewrite(int64_t* shift, std::string* error) {
  const std::string side = path_ + ".rewrite";
  common::MutexLock w(write_mu_);
  common::MutexLock l(mu_);
  // A force of the old file may still run; fd_ is swapped once it is over.
  sync_cv_.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !syncing_; });
  if (broken_) {
    l.unlock();
    return AbandonRewrite("journal " + path_ + ": unusable after a failed write", error);
  }
  int64_t size = side_size_;
  if (!CopyRange(fd_, copied_to_, size_, side_fd_, &size) || !Sync(side_fd_, side) ||
      (!memory_ && ::rename(side.c_str(), path_.c_str()) != 0)) {
    const std::string why = Errno("journal " + side);
    l.unlock();
    return AbandonRewrite(why, error);
  }
  ::close(fd_);
  fd_ = side_fd_;
  side_fd_ = -1;
  *shift = side_records_ - base_;
  size_ = size;
  synced_ = size;
  ++generation_;
  sync_cv_.notify_all();
  rewriting_ = false;
  // The rename must survive a crash before anything is appended to the new
  // file: appends to it would be lost with the old name's file back.
  if (!SyncDirectory()) {
    broken_ = true;
    *error = Errno("journal " + path_ + ": directory not forced after its rewrite");
    return false;
  }
  return true;
}

}  // namespace zelbo::tolm::tools::chunkstore
