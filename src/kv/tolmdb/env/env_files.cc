/*
 * Implements the objects that the env hands to RocksDB: readable and appendable files, the
 * directory and lock handles, and a logger. A file is constructed, then opened, and its descriptor
 * decides whether it is usable; while open it is listed in the env's OpenFiles table, which its
 * Close leaves before the backend closes the descriptor. Reads and appends are split into pieces
 * of at most kFilePieceBytes. The appendable file remembers its first append or sync failure in
 * broken_ and refuses further writes.
 */
#include "kv/tolmdb/env/env_files.h"

#include <algorithm>
#include <cstdio>

#include "common/error.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::db {

// The file name becomes the first text of the status and the code's message the second. Callers
// pass the backend's code unchanged, with its negative sign.
rocksdb::Status ToIOError(const std::string& name, int code) {
  return rocksdb::Status::IOError(name, error::GetErrorMessage(code));
}

// ---------------------------------------------------------------- OpenFiles

bool OpenFiles::GetAllFiles(int fs_id, absl::flat_hash_map<int, std::string>* files) const {
  // Adds to the caller's map without clearing it, and keeps an entry already there for the same
  // descriptor. The paths are copied, so the result stays valid when the table changes.
  return ForEachOf(fs_id, [files](int fd, const std::string& path) {
    TOLM_ASSERT(files);
    files->try_emplace(fd, path);
  });
}

// ----------------------------------------------------- VantrelReadableFile

VantrelReadableFile::VantrelReadableFile(int fs_id, const std::string& fname, std::shared_ptr<FS> fs,
                                         OpenFiles* open_files)
    : fs_id_(fs_id), fname_(fname), fs_client_(std::move(fs)), open_files_(open_files) {}

// Needs the table behind open_files_, a plain pointer, to be still alive, so the env has to
// outlive its files. The client is held by a shared pointer of the file's own.
VantrelReadableFile::~VantrelReadableFile() { Close(); }

// Reports through err_ and file_id_, which the caller has to check afterwards.
void VantrelReadableFile::Open() {
  int r = fs_client_->OpenFile(fs_id_, fname_, kFileAuthRead);
  if (r < 0) {
    err_ = r;
    // Only the log level depends on the code; err_ is set either way.
    if (r == -error::kErrorInfoNotExist) {
      TLOG_WARN(db_logger, "env<{}>, fsclient<{} open readable file(fs_id={}, file='{}') -> r={} failed.",
                fmt::ptr(this), fmt::ptr(fs_client_.get()), fs_id_, fname_, r);
    } else {
      TLOG_ERROR(db_logger, "env<{}>, fsclient<{} open readable file(fs_id={}, file='{}') -> r={} failed.",
                 fmt::ptr(this), fmt::ptr(fs_client_.get()), fs_id_, fname_, r);
    }
    return;
  }
  file_id_ = r;
  // Descriptor 0 counts as "not opened": it is not listed here, and Close skips it.
  if (r != 0) open_files_->PutFile(fs_id_, r, fname_);
  TLOG_DEBUG(db_logger, "env={}, fsclient={} open readable file(fs_id={}, file='{}') -> file_id={} ok.", fmt::ptr(this),
             fmt::ptr(fs_client_.get()), fs_id_, fname_, r);
}

void VantrelReadableFile::Close() {
  // Makes Close harmless after a failed open and when repeated, as the destructor may do after an
  // explicit call.
  if (file_id_ <= 0) return;
  // Taken off the table while the number still belongs to this file; after the close another open
  // could have listed the same number.
  open_files_->RemoveFile(file_id_);
  int r = fs_client_->CloseFile(file_id_);
  if (r >= 0) {
    TLOG_DEBUG(db_logger, "env<{}>, fsclient<{} close readable file(file_id={}) ok. fs_id={}, filename='{}'",
               fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, fs_id_, fname_);
    file_id_ = 0;
    return;
  }
  if (r == -error::kErrorInfoNotExist) {
    TLOG_WARN(db_logger, "env<{}>, fsclient<{} close readable file(file_id={}) -> r={} failed. fs_id={}, filename='{}'",
              fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, r, fs_id_, fname_);
  } else {
    TLOG_ERROR(db_logger,
               "env<{}>, fsclient<{} close readable file(file_id={}) -> r={} failed. fs_id={}, filename='{}'",
               fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, r, fs_id_, fname_);
  }
  // A descriptor is closed once, whatever close answered: closing the number
  // again could close an unrelated file that has reused it.
  file_id_ = 0;
}

// Reads on from the descriptor's current position until n bytes are there or the file ends. With n
// = 10 and 4 bytes left, the first call leaves 6 remaining, the next returns 0, and the slice gets
// 10 - 6 = 4 bytes with an OK status. For n = 0 the backend is not called.
rocksdb::Status VantrelReadableFile::Read(size_t n, rocksdb::Slice* result, char* scratch) {
  int64_t bytes_remain = static_cast<int64_t>(n);
  char* p = scratch;
  while (bytes_remain >= 1) {
    int64_t piece = std::min(bytes_remain, kFilePieceBytes);
    int64_t read_bytes = fs_client_->Read(file_id_, p, static_cast<uint64_t>(piece));
    // An error discards the pieces already read: the caller gets an empty slice, though the file
    // position may have moved.
    if (read_bytes < 0) {
      *result = rocksdb::Slice(scratch, 0);
      TLOG_ERROR(db_logger, "env<{}>, fsclient<{} read(file_id={}, length={}) -> r={} failed. filename='{}', fs_id={}",
                 fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, piece, read_bytes, fname_, fs_id_);
      return ToIOError(fname_, static_cast<int>(read_bytes));
    }
    if (read_bytes == 0) {
      TLOG_DEBUG(db_logger, "read file_id={} reached the end of '{}'", file_id_, fname_);
      break;
    }
    // Guards the caller's buffer count: an answer above the remaining bytes would make the
    // remainder negative and the slice longer than n.
    TOLM_ASSERT(bytes_remain >= read_bytes);
    bytes_remain -= read_bytes;
    p += read_bytes;
  }
  TOLM_ASSERT(bytes_remain >= 0 && bytes_remain <= static_cast<int64_t>(n));
  *result = rocksdb::Slice(scratch, n - static_cast<size_t>(bytes_remain));
  return rocksdb::Status::OK();
}

// The position travels in the arguments and no member changes, which suits RocksDB's use of one
// random-access file from several threads. After a short answer of 20 bytes for offset 100 and n =
// 50, the loop goes on at offset 120 with 30 bytes to read.
rocksdb::Status VantrelReadableFile::Read(uint64_t offset, size_t n, rocksdb::Slice* result, char* scratch) const {
  int64_t bytes_remain = static_cast<int64_t>(n);
  char* p = scratch;
  while (bytes_remain >= 1) {
    int64_t piece = std::min(bytes_remain, kFilePieceBytes);
    int64_t read_bytes = fs_client_->Pread(file_id_, offset, p, static_cast<uint64_t>(piece));
    if (read_bytes < 0) {
      *result = rocksdb::Slice(scratch, 0);
      TLOG_ERROR(db_logger,
                 "env<{}>, fsclient<{} pread(file_id={}', offset={}, length={}) -> r={} failed. filename='{}', "
                 "fs_id={}",
                 fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, offset, piece, read_bytes, fname_, fs_id_);
      return ToIOError(fname_, static_cast<int>(read_bytes));
    }
    if (read_bytes == 0) {
      TLOG_DEBUG(db_logger, "pread file_id={} reached the end of '{}' at offset {}", file_id_, fname_, offset);
      break;
    }
    TOLM_ASSERT(bytes_remain >= read_bytes);
    bytes_remain -= read_bytes;
    offset += static_cast<uint64_t>(read_bytes);
    p += read_bytes;
  }
  TOLM_ASSERT(bytes_remain >= 0 && bytes_remain <= int64_t(n));
  *result = rocksdb::Slice(scratch, n - static_cast<size_t>(bytes_remain));
  return rocksdb::Status::OK();
}

// Seek takes an absolute position, so the current one is asked for first: at position 100,
// skipping 28 seeks to 128. The target is not compared with the file's length.
rocksdb::Status VantrelReadableFile::Skip(uint64_t n) {
  TLOG_DEBUG(db_logger, "skip readable file=\"{}\" by {}", fname_, n);
  int64_t pos = fs_client_->Tell(file_id_);
  if (pos < 0) {
    TLOG_ERROR(db_logger, "Skip readable file=\"{}\" failed. offset={} error={}", fname_, n, pos);
    return ToIOError(fname_, static_cast<int>(pos));
  }
  int rc = fs_client_->Seek(file_id_, static_cast<uint64_t>(pos) + n);
  if (rc < 0) {
    TLOG_ERROR(db_logger, "Seek readable file=\"{}\" failed. error={}", fname_, rc);
    return ToIOError(fname_, rc);
  }
  TLOG_DEBUG(db_logger, "skip readable file=\"{}\" to offset {}", fname_, static_cast<uint64_t>(pos) + n);
  return rocksdb::Status::OK();
}

// --------------------------------------------------- VantrelAppendableFile

VantrelAppendableFile::VantrelAppendableFile(int fs_id, const std::string& fname, std::shared_ptr<FS> fs,
                                             OpenFiles* open_files, const rocksdb::EnvOptions& options)
    : rocksdb::WritableFile(options),
      fs_id_(fs_id),
      fname_(fname),
      fs_client_(std::move(fs)),
      open_files_(open_files) {}

// A destructor cannot return the status, so a failure at this point is only logged.
// PermitUncheckedError marks it as deliberately ignored for RocksDB builds that check for unread
// statuses. Callers who need the result must call Close themselves.
VantrelAppendableFile::~VantrelAppendableFile() { Close().PermitUncheckedError(); }

// Opens without truncating; NewWritableFile has removed any old file of that name beforehand.
void VantrelAppendableFile::Open() {
  int r = fs_client_->OpenFile(fs_id_, fname_, kFileAuthWrite);
  if (r < 0) {
    err_ = r;
    TLOG_ERROR(db_logger, "env<{}>, fsclient<{}> open appendable file(fs_id={}, file='{}') -> r={} failed.",
               fmt::ptr(this), fmt::ptr(fs_client_.get()), fs_id_, fname_, r);
    return;
  }
  file_id_ = r;
  if (r != 0) open_files_->PutFile(fs_id_, r, fname_);
  TLOG_DEBUG(db_logger, "env<{}>, fsclient<{}> open appendable file(fs_id={}, file='{}') -> file_id={} ok.",
             fmt::ptr(this), fmt::ptr(fs_client_.get()), fs_id_, fname_, r);
}

rocksdb::Status VantrelAppendableFile::Append(const rocksdb::Slice& data) {
  // After a failed append the end of the file is uncertain, so later data could land behind a gap
  // or a partial record. The first error is therefore returned again for each further append.
  if (!broken_.ok()) return broken_;
  uint64_t remain = data.size();
  const char* p = data.data();
  uint64_t written = 0;
  while (remain != 0) {
    uint64_t piece = std::min<uint64_t>(remain, kFilePieceBytes);
    int64_t got = fs_client_->Append(file_id_, p, piece);
    // Unlike a short read, a short append is not continued but counts as a failure. Empty data
    // never gets here and returns OK.
    if (got != static_cast<int64_t>(piece)) {
      TLOG_ERROR(db_logger,
                 "env<{}>, fsclient<{}> append(file_id={}', length={}) -> r={} failed. filename='{}', fs_id={}",
                 fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, data.size(), got, fname_, fs_id_);
      // A negative answer is an error code with a message; a smaller count has none, so the text
      // gives the numbers, such as "short append: 3 of 10 bytes".
      broken_ = got < 0 ? ToIOError(fname_, static_cast<int>(got))
                        : rocksdb::Status::IOError(fname_, fmt::format("short append: {} of {} bytes", got, piece));
      return broken_;
    }
    written += piece;
    p += piece;
    remain -= piece;
  }
  TLOG_DEBUG(db_logger, "env<{}>, fsclient<{}> append(file_id={}', length={}) -> acutal={}. filename='{}', fs_id={}",
             fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, data.size(), written, fname_, fs_id_);
  return rocksdb::Status::OK();
}

rocksdb::Status VantrelAppendableFile::Close() {
  // Nothing is open, or it was closed before; an earlier write error is still reported.
  if (file_id_ <= 0) return broken_;
  open_files_->RemoveFile(file_id_);
  int r = fs_client_->CloseFile(file_id_);
  if (r >= 0) {
    TLOG_DEBUG(db_logger, "env<{}>, fsclient<{}> close appendable file(file_id={}) ok. fs_id={}, filename='{}'",
               fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, fs_id_, fname_);
    file_id_ = 0;
    // A successful close does not hide an earlier failed append or sync.
    return broken_;
  }
  TLOG_ERROR(db_logger,
             "env<{}>, fsclient<{}> close appendable file(file_id={}) -> r={} failed. fs_id={}, filename='{}'",
             fmt::ptr(this), fmt::ptr(fs_client_.get()), file_id_, r, fs_id_, fname_);
  // Closed once, whatever close answered (see VantrelReadableFile::Close).
  file_id_ = 0;
  return ToIOError(fname_, r);
}

// This class buffers nothing, as Append hands the data straight to the backend. Only Sync asks for
// durability.
rocksdb::Status VantrelAppendableFile::Flush() { return broken_; }

rocksdb::Status VantrelAppendableFile::Sync() {
  if (!broken_.ok()) return broken_;
  // Without an open descriptor there is nothing to sync, which counts as success.
  if (file_id_ <= 0) return rocksdb::Status::OK();
  int r = fs_client_->Sync(file_id_);
  if (r < 0) {
    TLOG_ERROR(db_logger, "sync appendable file(file_id={}) -> r={} failed. fs_id={}, filename='{}'", file_id_, r,
               fs_id_, fname_);
    // Kept like an append error: it is unknown which bytes were stored, and a later successful
    // sync must not suggest that they all were.
    broken_ = ToIOError(fname_, r);
    return broken_;
  }
  return rocksdb::Status::OK();
}

// Makes no backend call.
rocksdb::Status VantrelDirectory::Fsync() { return rocksdb::Status::OK(); }

// Closes nothing: the lock is released by closing its descriptor in UnlockFile or
// ReleaseOpenFiles.
VantrelFileLock::~VantrelFileLock() {
  fd_ = -1;
  fname_.clear();
}

// ----------------------------------------------------------- VantrelLogger

VantrelLogger::VantrelLogger(const std::string& name, rocksdb::InfoLogLevel level)
    : rocksdb::Logger(level), name_(name) {}

VantrelLogger::~VantrelLogger() = default;

// Formats twice, first to learn the length and then to write. A va_list cannot be reused once
// consumed, so each pass works on its own copy. "%d files" with 12 gives a length of 8, a buffer
// of 9 for the terminating zero, and a result cut back to 8.
std::string VantrelLogger::FormatV(const char* format, va_list ap) {
  va_list sizing;
  va_copy(sizing, ap);
  int len = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  // Covers a formatting error (negative) and an empty message alike.
  if (len <= 0) return std::string();
  std::string out(static_cast<size_t>(len) + 1, '\0');
  va_list writing;
  va_copy(writing, ap);
  std::vsnprintf(out.data(), out.size(), format, writing);
  va_end(writing);
  out.resize(static_cast<size_t>(len));
  return out;
}

// A message without a level is logged at the logger's own configured level.
void VantrelLogger::Logv(const char* format, va_list ap) { Logv(GetInfoLogLevel(), format, ap); }

void VantrelLogger::Logv(const rocksdb::InfoLogLevel log_level, const char* format, va_list ap) {
  // RocksDB's messages carry their own layout: no thread, source or function
  // prefix, and no per-call-site limiter.
  const std::string msg = "[DB:" + name_ + "] " + FormatV(format, ap);
  // RocksDB's levels move up by one: DEBUG_LEVEL 0 becomes 1 and FATAL_LEVEL 4 becomes 5.
  // HEADER_LEVEL and values out of range are written as trace. No message is dropped here by
  // level.
  const int raw = static_cast<int>(log_level);
  const int lvl = raw >= 0 && raw < static_cast<int>(rocksdb::InfoLogLevel::HEADER_LEVEL)
                      ? raw + 1
                      : ::zelbo::tolm::logger::level::trace;
  ::zelbo::tolm::logger::WriteBare(&::zelbo::tolm::db_logger::get, lvl, msg);
}

}  // namespace zelbo::tolm::kv::db
