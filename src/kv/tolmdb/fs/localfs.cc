/*
 * Implements the FS interface on a local directory tree with plain POSIX descriptors. MountFS
 * gives a file system's directory a number, and calls that take an fs id and a path turn them into
 * a full path through Resolve before touching the disk. OpenFile returns the descriptor itself as
 * the file id, so reads, writes and syncs do not consult the mount table, and a file stays usable
 * after its file system is unmounted. The mount table is the state shared between threads and is
 * guarded by mu_.
 */
#include "kv/tolmdb/fs/localfs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::db {

namespace bfs = boost::filesystem;
using boost::system::error_code;

namespace {

std::string Quoted(const bfs::path& p) { return "\"" + p.string() + "\""; }
// Gives category and number, for example "system:2" for a missing path. A value of 0 in a failure
// log means the call reported no error but had nothing to do.
std::string ErrText(const error_code& ec) { return fmt::format("{}:{}", ec.category().name(), ec.value()); }

// Explicit ranges keep the answer independent of the locale. '/' is not among them, so a name
// stays a single path component.
bool FsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// True when every component of `base` starts `p`.
bool IsInside(const bfs::path& base, const bfs::path& p) {
  // Compares whole components, not characters: "/a/b" does not contain "/a/bc". A path equal to
  // the base counts as inside.
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    // The end test comes first because a path shorter than the base must not be dereferenced past
    // its end.
    if (q == p.end() || *b != *q) return false;
  }
  return true;
}

// An error while reading the status counts as absent, with the reason left in ec for the caller's
// log.
bool Exists(const bfs::path& p, error_code* ec) {
  bfs::file_status st = bfs::status(p, *ec);
  return !*ec && bfs::exists(st);
}

}  // namespace

// Shared by all LocalFs objects, so two instances in one process do not hand out the same id. The
// first mount gets 1.
std::atomic<int> LocalFs::s_fs_id_{0};

LocalFs::LocalFs() : root_(kRoot) {}

bool LocalFs::IsValidFsName(const std::string& name) {
  // Dots are allowed characters, so "." and ".." need refusing by name: they would point at the
  // pool directory or the root.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!FsNameChar(c)) return false;
  }
  return true;
}

// Refuses an absolute path and any ".." component, even a harmless one as in "a/../b", while
// "a..b" passes. The empty path is accepted.
bool LocalFs::IsValidOpPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return false;
  // An embedded NUL would cut the path short once it is passed to open() as a C string.
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // The bound is inclusive so that the empty component after a trailing slash is also visited: for
  // "a/", start reaches 2, equal to the size, and the next step ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> LocalFs::GetFsPath(int fs_id) const {
  common::ReaderMutexLock lock(mu_);
  auto it = mounts_.find(fs_id);
  if (it == mounts_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the path after the lock is released, even if the entry
  // is erased meanwhile.
  return it->second;
}

// Writes *full only on success. An unknown fs id gives -1 and a refused path gives
// kFsErrInvalidArgument; callers return either unchanged.
int LocalFs::Resolve(int fs_id, const std::string& path, std::string* full) const {
  std::optional<std::string> dir = GetFsPath(fs_id);
  if (!dir) {
    TLOG_ERROR(db_logger, "fs id={} not exists.", fs_id);
    return -1;
  }
  if (!IsValidOpPath(path)) {
    TLOG_ERROR(db_logger, "refused path '{}' in fs id={}: not a relative path inside the file system", path, fs_id);
    return kFsErrInvalidArgument;
  }
  bfs::path base = bfs::path(*dir).lexically_normal();
  // An empty path stands for the file system's own directory, taken as mounted with nothing
  // appended.
  bfs::path joined = path.empty() ? bfs::path(*dir) : bfs::path(*dir) / path;
  // The normalized form serves only this comparison, which works on the text of the path without
  // reading the disk.
  if (!IsInside(base, joined.lexically_normal())) {
    TLOG_ERROR(db_logger, "refused path '{}' in fs id={}: it leaves the file system", path, fs_id);
    return kFsErrInvalidArgument;
  }
  *full = joined.string();
  return 0;
}

namespace {
int CheckFsName(int pool_id, const std::string& name) {
  if (pool_id < 0 || !LocalFs::IsValidFsName(name)) {
    TLOG_ERROR(db_logger, "refused file system name '{}' in pool {}", name, pool_id);
    return kFsErrInvalidArgument;
  }
  return 0;
}

// Pool 2 and name "a" give <root>/pool-2/a. Create, delete and mount must share this layout to
// find the same directory.
bfs::path FsDir(const std::string& root, int pool_id, const std::string& name) {
  return bfs::path(root) / ("pool-" + std::to_string(pool_id)) / name;
}
}  // namespace

int LocalFs::CreateFS(int pool_id, const std::string& name) {
  if (int r = CheckFsName(pool_id, name)) return r;
  bfs::path p = FsDir(root_, pool_id, name);
  error_code ec;
  // create_directories returns true only when it made something, so creating a file system that
  // already exists fails with -1.
  if (bfs::create_directories(p, ec) && !ec) {
    TLOG_TRACE(db_logger, "create fs success !fs path:{}", Quoted(p));
    return 0;
  }
  TLOG_ERROR(db_logger, "create fs error={}, path={}", ErrText(ec), Quoted(p));
  return -1;
}

int LocalFs::DeleteFS(int pool_id, const std::string& name) {
  if (int r = CheckFsName(pool_id, name)) return r;
  bfs::path p = FsDir(root_, pool_id, name);
  error_code ec;
  uintmax_t n = bfs::remove_all(p, ec);
  // remove_all counts what it removed; a count of 0 means the path was not there, which is
  // answered as a failure.
  if (!ec && n > 0) {
    TLOG_TRACE(db_logger, "delete fs success! fs path:{}", Quoted(p));
    return 0;
  }
  TLOG_ERROR(db_logger, "delete fs error={}, path={}", ErrText(ec), Quoted(p));
  return -1;
}

int LocalFs::MountFS(int pool_id, const std::string& name) {
  if (int r = CheckFsName(pool_id, name)) return r;
  bfs::path p = FsDir(root_, pool_id, name);
  error_code ec;
  if (!Exists(p, &ec)) {
    // A first start mounts before it creates: the caller decides whether
    // this is a failure.
    TLOG_INFO(db_logger, "fs path='{}' not exists! err={}", Quoted(p), ErrText(ec));
    return -error::kErrorInfoNotExist;
  }
  // Each mount takes a fresh id, so mounting one name twice gives two ids for the same directory,
  // each unmounted separately.
  int id = ++s_fs_id_;
  common::MutexLock lock(mu_);
  mounts_[id] = p.string();
  return id;
}

// An unknown id is not an error: unmounting twice also answers 0.
int LocalFs::UnMountFS(int fs_id) {
  common::UpgradeMutexLock lock(mu_);
  auto it = mounts_.find(fs_id);
  if (it != mounts_.end()) {
    // The iterator found before the upgrade is used after it, which relies on no other writer
    // changing the map in between.
    lock.upgrade();
    mounts_.erase(it);
    lock.downgrade();
  }
  return 0;
}

// Missing parents are created too, but a directory that already exists gives -1.
int LocalFs::CreateDirectory(int fs_id, const std::string& path) {
  std::string full;
  if (int r = Resolve(fs_id, path, &full)) return r;
  error_code ec;
  if (bfs::create_directories(full, ec) && !ec) {
    TLOG_TRACE(db_logger, "create directory success ! path:{}", Quoted(full));
    return 0;
  }
  TLOG_ERROR(db_logger, "create directory error={}, path={}", ErrText(ec), Quoted(full));
  return -1;
}

// Removes the whole subtree. An empty path means the file system's own directory, and its mount
// entry stays in the table.
int LocalFs::DeleteDirectory(int fs_id, const std::string& path) {
  std::string full;
  if (int r = Resolve(fs_id, path, &full)) return r;
  error_code ec;
  uintmax_t n = bfs::remove_all(full, ec);
  if (!ec && n > 0) {
    TLOG_TRACE(db_logger, "delete directory success ! path:{}", Quoted(full));
    return 0;
  }
  TLOG_ERROR(db_logger, "delete directory error={}, path:{}", ErrText(ec), Quoted(full));
  return -1;
}

// Nothing is made or checked here; the file comes into being when OpenFile opens it in a writing
// mode.
int LocalFs::CreateFile(int, const std::string&) { return 0; }

int LocalFs::DeleteFile(int fs_id, const std::string& path) {
  std::string full;
  if (int r = Resolve(fs_id, path, &full)) return r;
  error_code ec;
  // remove returns false for a missing file, so deleting one twice fails the second time.
  if (bfs::remove(full, ec) && !ec) {
    TLOG_TRACE(db_logger, "delete file success ! path:{}", Quoted(full));
    return 0;
  }
  TLOG_ERROR(db_logger, "delete file error={}, path:{}", ErrText(ec), Quoted(full));
  return -1;
}

int LocalFs::ListDirectory(int fs_id, const std::string& path, std::vector<std::string>* names) {
  std::string full;
  if (int r = Resolve(fs_id, path, &full)) return r;
  error_code ec;
  if (!bfs::is_directory(full, ec) || ec) {
    TLOG_ERROR(db_logger, "'{}' not a directory", Quoted(full));
    return -1;
  }
  // Collected apart, so a listing that fails part way leaves the caller's
  // vector as it was.
  std::vector<std::string> found;
  bfs::directory_iterator it(full, ec);
  // increment(ec) reports a failure through ec where ++ would throw. ec is tested first, so the
  // loop stops at the first error.
  for (; !ec && it != bfs::directory_iterator(); it.increment(ec)) {
    found.push_back(it->path().filename().string());
  }
  if (ec) {
    TLOG_ERROR(db_logger, "list directory error={}, path:{}", ErrText(ec), Quoted(full));
    return -1;
  }
  // Replaces whatever the caller's vector held. Entries are bare names in no particular order.
  names->swap(found);
  return 0;
}

int LocalFs::RenameFile(int fs_id, const std::string& from, const std::string& to) {
  std::string src, dst;
  if (int r = Resolve(fs_id, from, &src)) return r;
  if (int r = Resolve(fs_id, to, &dst)) return r;
  error_code ec;
  // Looked up first so that a missing source is logged as a warning, apart from a rename that
  // fails.
  if (!Exists(src, &ec)) {
    TLOG_WARN(db_logger, "{} not exists. err={}", Quoted(src), ErrText(ec));
    return -1;
  }
  // On POSIX this replaces an existing file at the destination.
  bfs::rename(src, dst, ec);
  if (ec) {
    TLOG_ERROR(db_logger, "rename file error={}, from {} to {}", ErrText(ec), Quoted(src), Quoted(dst));
    return -1;
  }
  return 0;
}

int LocalFs::RenameDirectory(int fs_id, const std::string& from, const std::string& to) {
  std::string src, dst;
  if (int r = Resolve(fs_id, from, &src)) return r;
  if (int r = Resolve(fs_id, to, &dst)) return r;
  error_code ec;
  bfs::rename(src, dst, ec);
  return ec ? -1 : 0;
}

// 0 means the path exists, so the result must not be read as a boolean. Resolve's own codes can
// come back as well.
int LocalFs::IsExist(int fs_id, const std::string& path) {
  std::string full;
  if (int r = Resolve(fs_id, path, &full)) return r;
  error_code ec;
  return Exists(full, &ec) ? 0 : -error::kErrorInfoNotExist;
}

int LocalFs::OpenFile(int fs_id, const std::string& path, FileAuth mode) {
  std::string full;
  if (int r = Resolve(fs_id, path, &full)) return r;
  // Read-only mode carries no O_CREAT, so opening a missing file for reading fails.
  int flags = O_RDONLY;
  if (mode == kFileAuthReadWrite)
    flags = O_RDWR | O_CREAT;
  else if (mode == kFileAuthWrite)
    flags = O_WRONLY | O_CREAT;
  // The system's reason goes back (a read-only tree, no descriptors left):
  // a bare -1 reads as "Operation not permitted" up to the console.
  int fd = ::open(full.c_str(), flags | O_CLOEXEC, 0700);
  if (fd < 0) {
    // Saved before logging, which may itself change errno.
    const int err = errno;
    TLOG_ERROR(db_logger, "open file={} failed: {}", Quoted(full), std::strerror(err));
    return -err;
  }
  if (fd == 0) {
    // Descriptor 0 means "not opened" to the file classes: move it up.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // Saved before close() can overwrite it; the original descriptor is closed whether or not the
    // move worked.
    const int err = errno;
    ::close(fd);
    if (moved < 0) {
      TLOG_ERROR(db_logger, "open file={} failed: {}", Quoted(full), std::strerror(err));
      return -err;
    }
    fd = moved;
  }
  // Only read-write opens take the lock, without waiting. A flock belongs to the open file, so a
  // second read-write open is refused even within this process, and closing the descriptor
  // releases it. It comes after the move, so it is taken on the descriptor that is returned.
  if (mode == kFileAuthReadWrite && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // A held lock gets its own code, so the caller can tell a file still in use from a system
    // error.
    if (err == EWOULDBLOCK) {
      TLOG_ERROR(db_logger, "open file={} failed: locked by another holder", Quoted(full));
      return -error::kErrorFileNotClosed;
    }
    TLOG_ERROR(db_logger, "open file={} failed: flock: {}", Quoted(full), std::strerror(err));
    return -err;
  }
  TLOG_TRACE(db_logger, "open file={} success, fd={}", Quoted(full), fd);
  return fd;
}

// Answers a bare -1 on failure, unlike OpenFile or Sync, which return -errno.
int LocalFs::CloseFile(int file_id) { return ::close(file_id); }

int LocalFs::GetFileStat(int fs_id, const std::string& path, FileStat* stat) {
  std::string full;
  if (int r = Resolve(fs_id, path, &full)) return r;
  error_code ec;
  bfs::file_status st = bfs::status(full, ec);
  if (ec || !bfs::exists(st)) {
    TLOG_ERROR(db_logger, "file='{}' not exists, err={}", path, ErrText(ec));
    return -1;
  }
  // A directory reports length 0; file_size is asked only for regular files.
  uint64_t len = 0;
  if (bfs::is_regular_file(st)) {
    len = bfs::file_size(full, ec);
  } else if (!bfs::is_directory(st)) {
    TLOG_ERROR(db_logger, "file='{}' is neither a file nor a directory", path);
    return -1;
  }
  // Skipped when file_size failed, so that its error is still in ec for the check below.
  std::time_t mtime = ec ? 0 : bfs::last_write_time(full, ec);
  if (ec) {
    TLOG_ERROR(db_logger, "file='{}' stat failed, err={}", path, ErrText(ec));
    return -1;
  }
  // The caller's struct is filled only once both values are known.
  stat->file_len = len;
  stat->last_modify = static_cast<uint64_t>(mtime);
  return 0;
}

namespace {
// A failed call answers -errno: its text then says why (a full disk,
// mostly), where -1 would read "Operation not permitted".
int64_t OrErrno(int64_t r) { return r < 0 ? -errno : r; }
}  // namespace

// Reads at the given offset without moving the file position, so it does not disturb Seek, Read or
// Append. The count may be less than length, and 0 means end of file.
int64_t LocalFs::Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) {
  return OrErrno(::pread(file_id, buffer, length, static_cast<off_t>(offset)));
}

// Answers 0 rather than the new position, which might not fit an int; Tell gives the position in
// 64 bits.
int LocalFs::Seek(int file_id, uint64_t offset) {
  return ::lseek(file_id, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int64_t LocalFs::Tell(int file_id) { return ::lseek(file_id, 0, SEEK_CUR); }

int64_t LocalFs::Read(int file_id, void* buffer, uint64_t length) { return OrErrno(::read(file_id, buffer, length)); }

// Writes at the current file position, since OpenFile does not set O_APPEND; an earlier Seek or
// Read decides where the data lands.
int64_t LocalFs::Append(int file_id, const void* data, uint64_t length) {
  // A write cut short goes on: the next part says why it stopped (ENOSPC),
  // where a short count would name no reason.
  const char* p = static_cast<const char*>(data);
  // With length 10 and a first write of 4, the next write starts at p + 4 with 6 bytes left. A
  // length of 0 returns 0 without a system call.
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(file_id, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // The error replaces the count, so bytes written by earlier rounds stay in the file without
    // being reported.
    if (n < 0) return -errno;
    if (n == 0) return static_cast<int64_t>(done);
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

// fdatasync flushes the data and the metadata needed to read it back, such as a new length, but
// may leave out timestamps.
int LocalFs::Sync(int file_id) { return ::fdatasync(file_id) == 0 ? 0 : -errno; }

}  // namespace zelbo::tolm::kv::db
