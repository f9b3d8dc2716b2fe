#include "tools/chunkstore_standin/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/buffer/checksum.h"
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
std::string EncodeFixed(const JournalRecord& r) {
  std::string out;
  out.push_back(static_cast<char>(r.kind));
  Put64(&out, r.chunk_id);
  if (r.kind == JournalRecord::kWrite) {
    Put32(&out, r.offset);
    Put32(&out, r.lc_chunk_size);
    out.push_back(r.has_tx ? 1 : 0);
    Put32(&out, r.tx_offset);
    Put32(&out, r.tx_length);
    Put32(&out, static_cast<uint32_t>(r.data.size()));
    Put32(&out, static_cast<uint32_t>(r.metas.size()));
  } else if (r.kind == JournalRecord::kSeal) {
    Put32(&out, r.sealed_length);
  }
  return out;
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

}  // namespace

std::unique_ptr<Journal> Journal::Open(const std::string& path, const std::function<void(const JournalRecord&)>& apply,
                                       std::string* note, std::string* error) {
  common::crc32_init();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = Errno("journal " + path);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Errno("journal " + path);
    ::close(fd);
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
    apply(r);
    pos += static_cast<int64_t>(kHeaderBytes) + length;
  }
  if (pos < file_size) {
    if (::ftruncate(fd, pos) != 0 || ::fsync(fd) != 0) {
      *error = Errno("journal " + path + ": cutting at " + std::to_string(pos));
      ::close(fd);
      return nullptr;
    }
    *note = "journal " + path + ": " + why + " at byte " + std::to_string(pos) + ", " +
            std::to_string(file_size - pos) + " bytes cut";
  }
  return std::unique_ptr<Journal>(new Journal(fd, path, pos));
}

Journal::~Journal() {
  {
    std::lock_guard<std::mutex> l(mu_);
    std::string error;
    if (!FlushPendingLocked(&error)) std::fprintf(stderr, "chunkstore: %s\n", error.c_str());
  }
  ::close(fd_);
}

int64_t Journal::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return size_;
}

namespace {

// The record's header: magic, payload length and the payload's CRC-32C.
std::string RecordHeader(const std::string& fixed, const JournalRecord& record) {
  const size_t payload = fixed.size() + record.data.size() + record.metas.size();
  uint32_t crc = common::crc32v(fixed.data(), fixed.size());
  crc = common::crc32c(crc, record.data.data(), record.data.size());
  crc = common::crc32c(crc, record.metas.data(), record.metas.size());
  std::string header;
  Put32(&header, kMagic);
  Put32(&header, static_cast<uint32_t>(payload));
  Put32(&header, crc);
  return header;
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

}  // namespace

bool Journal::WriteRecord(int fd, int64_t pos, const JournalRecord& record, int64_t* length) {
  const std::string fixed = EncodeFixed(record);
  const std::string header = RecordHeader(fixed, record);
  const iovec parts[4] = {{const_cast<char*>(header.data()), header.size()},
                          {const_cast<char*>(fixed.data()), fixed.size()},
                          {const_cast<char*>(record.data.data()), record.data.size()},
                          {const_cast<char*>(record.metas.data()), record.metas.size()}};
  if (!WriteAll(fd, pos, parts, 4)) return false;
  *length = static_cast<int64_t>(header.size() + fixed.size() + record.data.size() + record.metas.size());
  return true;
}

void Journal::set_unsafe_ack_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> l(mu_);
  unsafe_ack_delay_ = delay;
}

bool Journal::FlushPendingLocked(std::string* error) {
  if (pending_.empty()) return true;
  const iovec part{pending_.data(), pending_.size()};
  const int64_t length = static_cast<int64_t>(pending_.size());
  const bool ok = WriteAll(fd_, size_, &part, 1) && ::fdatasync(fd_) == 0;
  pending_.clear();
  if (ok) {
    size_ += length;
    return true;
  }
  *error = Errno("journal " + path_);
  if (::ftruncate(fd_, size_) != 0) broken_ = true;
  return false;
}

bool Journal::Append(const JournalRecord& record, std::string* error) {
  std::lock_guard<std::mutex> l(mu_);
  if (broken_) {
    *error = "journal " + path_ + ": unusable after a failed write";
    return false;
  }
  if (unsafe_ack_delay_.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (pending_.empty()) pending_since_ = now;
    const std::string fixed = EncodeFixed(record);
    pending_.append(RecordHeader(fixed, record)).append(fixed).append(record.data).append(record.metas);
    return now - pending_since_ < unsafe_ack_delay_ || FlushPendingLocked(error);
  }
  if (!FlushPendingLocked(error)) return false;
  int64_t length = 0;
  if (WriteRecord(fd_, size_, record, &length) && ::fdatasync(fd_) == 0) {
    size_ += length;
    return true;
  }
  *error = Errno("journal " + path_);
  if (::ftruncate(fd_, size_) != 0) broken_ = true;
  return false;
}

namespace {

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

}  // namespace

bool Journal::BeginRewrite(int64_t* base, std::string* error) {
  std::lock_guard<std::mutex> l(mu_);
  error->clear();
  if (rewriting_) return false;
  if (broken_) {
    *error = "journal " + path_ + ": unusable after a failed write";
    return false;
  }
  // Records the knob kept are in the caller's state: on disk before base.
  if (!FlushPendingLocked(error)) return false;
  rewriting_ = true;
  *base = size_;
  return true;
}

namespace {
// How much of a rewrite's side file is written between its syncs.
constexpr int64_t kRewriteSyncBytes = 8 << 20;
}  // namespace

bool Journal::Rewrite(int64_t base, const std::function<bool(const Sink&)>& each, std::string* error,
                      const std::function<void()>& before_sync) {
  const std::string side = path_ + ".rewrite";
  int fd = ::open(side.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  auto fail = [&](const std::string& what) {
    *error = what;
    if (fd >= 0) ::close(fd);
    ::unlink(side.c_str());
    std::lock_guard<std::mutex> l(mu_);
    rewriting_ = false;
    return false;
  };
  if (fd < 0) return fail(Errno("journal " + side));
  // Only this call changes fd_, and Append writes past size_ only: the old
  // journal's bytes before size_ stay as they are while they are read here.
  int old_fd = -1;
  int64_t end = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    old_fd = fd_;
    end = size_;
  }
  int64_t size = 0;
  int64_t synced = 0;
  const bool written = each([&](const JournalRecord& r) {
    int64_t length = 0;
    if (!WriteRecord(fd, size, r, &length)) return false;
    size += length;
    // Forced a piece at a time: one sync of the whole file at the end would
    // hold up every append's own sync on the same disk while it runs.
    if (size - synced >= kRewriteSyncBytes) {
      if (::fdatasync(fd) != 0) return false;
      synced = size;
    }
    return true;
  });
  if (!written) return fail(Errno("journal " + side));
  if (before_sync) before_sync();
  // The records appended meanwhile, copied and forced with the rest before
  // the journal's lock is taken; what comes after that is copied under it.
  if (!CopyRange(old_fd, base, end, fd, &size) || ::fdatasync(fd) != 0) return fail(Errno("journal " + side));
  std::lock_guard<std::mutex> l(mu_);
  rewriting_ = false;
  if (broken_) {
    *error = "journal " + path_ + ": unusable after a failed write";
    ::close(fd);
    ::unlink(side.c_str());
    return false;
  }
  if (!CopyRange(fd_, end, size_, fd, &size) || ::fdatasync(fd) != 0 || ::rename(side.c_str(), path_.c_str()) != 0) {
    *error = Errno("journal " + side);
    ::close(fd);
    ::unlink(side.c_str());
    return false;
  }
  // The rename itself must survive a crash before anything is appended to
  // the new file.
  const std::string dir = path_.substr(0, path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/'));
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  ::close(fd_);
  fd_ = fd;
  size_ = size;
  return true;
}

}  // namespace zelbo::tolm::tools::chunkstore
