#include "tools/vantrel_standin/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/buffer/checksum.h"
#include "tools/standin_common/files.h"

namespace zelbo::tolm::tools::vantrel_standin {

using standin_common::Errno;
using standin_common::WriteAll;

namespace {

constexpr char kJournalMagic[] = "vtlsj001";
constexpr char kSnapshotMagic[] = "vtlss001";
constexpr size_t kMagicBytes = 8;
constexpr size_t kFrameBytes = 8;
// No batch of this stand-in comes near it; a length above it is damage.
constexpr uint32_t kMaxRecordBytes = 1u << 30;

// The inverted form: a run of zero bytes never checks out.
uint32_t Crc(const std::string& payload) {
  return common::crc32c(0xFFFFFFFFu, payload.data(), payload.size()) ^ 0xFFFFFFFFu;
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string Frame(const Batch& batch) {
  std::string payload;
  batch.SerializeToString(&payload);
  std::string out;
  PutU32(&out, static_cast<uint32_t>(payload.size()));
  PutU32(&out, Crc(payload));
  return out + payload;
}

bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// One record at `offset` of `data`: 1 read (*next set), 0 incomplete or
// failing its checksum, -1 a checksum-valid payload that is no batch.
int ReadRecord(const std::string& data, size_t offset, Batch* batch, size_t* next) {
  if (data.size() - offset < kFrameBytes) return 0;
  const uint32_t len = GetU32(data.data() + offset);
  const uint32_t crc = GetU32(data.data() + offset + 4);
  // Every batch has a sequence number, so no payload is empty.
  if (len == 0 || len > kMaxRecordBytes || data.size() - offset - kFrameBytes < len) return 0;
  const std::string payload = data.substr(offset + kFrameBytes, len);
  if (Crc(payload) != crc) return 0;
  if (!batch->ParseFromString(payload)) return -1;
  *next = offset + kFrameBytes + len;
  return 1;
}

}  // namespace

Journal::~Journal() {
  ::close(fd_);  // drops the lock
  ::close(dir_fd_);
}

std::unique_ptr<Journal> Journal::Open(const std::string& dir, std::vector<Batch>* loaded,
                                       std::vector<std::string>* warnings, std::string* error) {
  loaded->clear();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno("state directory " + dir);
    return nullptr;
  }
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    *error = Errno("state directory " + dir);
    return nullptr;
  }
  const std::string jpath = JournalPath(dir);
  const int fd = ::openat(dir_fd, "journal", O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno("state " + jpath);
    ::close(dir_fd);
    return nullptr;
  }
  std::unique_ptr<Journal> j(new Journal(dir, dir_fd, fd));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "state directory " + dir + ": in use by another stand-in" : Errno("state " + jpath);
    return nullptr;
  }

  // The snapshot: only ever renamed into place whole, so any damage is an
  // error.
  uint64_t covered = 0;
  const std::string spath = SnapshotPath(dir);
  if (const int sfd = ::openat(dir_fd, "snapshot", O_RDONLY | O_NOFOLLOW | O_CLOEXEC); sfd >= 0) {
    std::string data;
    const bool read = ReadAll(sfd, &data);
    ::close(sfd);
    if (!read) {
      *error = Errno("state " + spath);
      return nullptr;
    }
    Batch b;
    size_t next = 0;
    if (data.compare(0, kMagicBytes, kSnapshotMagic) != 0 || data.size() < kMagicBytes ||
        ReadRecord(data, kMagicBytes, &b, &next) != 1 || next != data.size()) {
      *error = "state " + spath + ": damaged snapshot";
      return nullptr;
    }
    covered = b.seq();
    j->last_seq_ = covered;
    loaded->push_back(std::move(b));
  } else if (errno != ENOENT) {
    *error = Errno("state " + spath);
    return nullptr;
  }

  std::string data;
  if (!ReadAll(fd, &data)) {
    *error = Errno("state " + jpath);
    return nullptr;
  }
  if (data.size() < kMagicBytes) {
    // New, or cut before its header was complete: start it (again).
    if (data.compare(0, data.size(), kJournalMagic, data.size()) != 0) {
      *error = "state " + jpath + ": not a journal";
      return nullptr;
    }
    if (::ftruncate(fd, 0) != 0 || !WriteAll(fd, std::string(kJournalMagic, kMagicBytes)) || ::fdatasync(fd) != 0 ||
        ::fsync(dir_fd) != 0) {
      *error = Errno("state " + jpath);
      return nullptr;
    }
    j->size_ = kMagicBytes;
    return j;
  }
  if (data.compare(0, kMagicBytes, kJournalMagic) != 0) {
    *error = "state " + jpath + ": not a journal";
    return nullptr;
  }
  size_t offset = kMagicBytes;
  while (offset < data.size()) {
    Batch b;
    size_t next = 0;
    const int rc = ReadRecord(data, offset, &b, &next);
    if (rc < 0) {
      *error = "state " + jpath + ": record at byte " + std::to_string(offset) + " is no change batch";
      return nullptr;
    }
    if (rc == 0) {
      // Cut short or torn by the crash, when nothing follows it.
      const uint32_t len = data.size() - offset >= kFrameBytes ? GetU32(data.data() + offset) : 0;
      // A file system may also leave zeros where the crash cut a write off.
      const bool last = data.size() - offset < kFrameBytes ||
                        (len <= kMaxRecordBytes && data.size() - offset - kFrameBytes <= len) ||
                        data.find_first_not_of('\0', offset) == std::string::npos;
      if (!last) {
        *error = "state " + jpath + ": damaged record at byte " + std::to_string(offset) + " with records after it";
        return nullptr;
      }
      warnings->push_back("state " + jpath + ": torn last record of " + std::to_string(data.size() - offset) +
                          " bytes at byte " + std::to_string(offset) + " dropped");
      if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 || ::fdatasync(fd) != 0) {
        *error = Errno("state " + jpath);
        return nullptr;
      }
      data.resize(offset);
      break;
    }
    if (b.seq() > covered) {
      if (b.seq() != j->last_seq_ + 1) {
        *error = "state " + jpath + ": record " + std::to_string(b.seq()) + " follows record " +
                 std::to_string(j->last_seq_);
        return nullptr;
      }
      j->last_seq_ = b.seq();
      loaded->push_back(std::move(b));
    }
    offset = next;
  }
  j->size_ = static_cast<int64_t>(data.size());
  return j;
}

bool Journal::Append(Batch* batch, std::string* error) {
  if (broken_) {
    *error = "state " + JournalPath(dir_) + ": an earlier write could not be undone";
    return false;
  }
  batch->set_seq(last_seq_ + 1);
  const std::string record = Frame(*batch);
  if (WriteAll(fd_, record) && ::fdatasync(fd_) == 0) {
    size_ += static_cast<int64_t>(record.size());
    ++last_seq_;
    return true;
  }
  *error = Errno("state " + JournalPath(dir_));
  // A part of the record may be in the file: records after it would read as
  // damage, so it goes.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_) != 0) broken_ = true;
  return false;
}

bool Journal::Fold(const Batch& state, std::string* error) {
  Batch snapshot = state;
  snapshot.set_seq(last_seq_);
  if (!standin_common::ReplaceFileAt(dir_fd_, dir_, "snapshot",
                                     std::string(kSnapshotMagic, kMagicBytes) + Frame(snapshot), error)) {
    return false;
  }
  // The records are in the snapshot now; should emptying the journal fail,
  // the next start skips them by their sequence numbers.
  if (::ftruncate(fd_, static_cast<off_t>(kMagicBytes)) != 0 || ::fdatasync(fd_) != 0) {
    *error = Errno("state " + JournalPath(dir_));
    broken_ = true;
    return false;
  }
  size_ = kMagicBytes;
  return true;
}

}  // namespace zelbo::tolm::tools::vantrel_standin
