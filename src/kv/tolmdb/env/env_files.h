// RocksDB file objects over the database file-system interface, and the
// environment's table of open descriptors.
//
// The objects keep no data of their own (no buffer, no cache): reads land in
// RocksDB's scratch buffer and appends pass RocksDB's slice to the backend,
// in pieces of at most 512 KiB. Descriptors are 1 or more; 0 means "not
// open".
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <rocksdb/env.h>
#include <rocksdb/status.h>

#include <array>
#include <cstdarg>
#include <memory>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "kv/tolmdb/fs/fd_table.h"
#include "kv/tolmdb/fs/fs.h"

namespace zelbo::tolm::kv::db {

// Largest single backend request of a read or an append.
inline constexpr int64_t kFilePieceBytes = 524288;

// IOError(name, text of the program code): "IO error: <name>: <text>".
rocksdb::Status ToIOError(const std::string& name, int code);

// Which descriptors an environment holds open, by descriptor and by
// (fs id, path).
class OpenFiles : public ShardedFdTable<common::RwMutex> {
 public:
  // Adds every recorded descriptor of fs_id with its path to *files (a
  // descriptor already there is kept). False, *files untouched, when the
  // table is empty. Removes nothing.
  bool GetAllFiles(int fs_id, absl::flat_hash_map<int, std::string>* files) const;

  // Descriptors recorded for (fs_id, path); for tests and diagnostics.
  size_t CountPath(int fs_id, const std::string& path) const { return FileIdsOf(fs_id, path).size(); }
};

// RocksDB's sequential and random-access file in one class.
class VantrelReadableFile : public rocksdb::SequentialFile, public rocksdb::RandomAccessFile {
 public:
  VantrelReadableFile(int fs_id, const std::string& fname, std::shared_ptr<FS> fs, OpenFiles* open_files);
  ~VantrelReadableFile() override;

  // Opens read-only; on failure err() holds the code and file_id() stays 0.
  void Open();
  // Releases the descriptor, once: after a failed close it is forgotten too
  // (its number may already belong to another file).
  void Close();

  rocksdb::Status Read(size_t n, rocksdb::Slice* result, char* scratch) override;
  rocksdb::Status Skip(uint64_t n) override;
  rocksdb::Status Read(uint64_t offset, size_t n, rocksdb::Slice* result, char* scratch) const override;

  int file_id() const { return file_id_; }
  int err() const { return err_; }

 private:
  int fs_id_;
  int file_id_ = 0;
  std::string fname_;
  std::shared_ptr<FS> fs_client_;
  int err_ = 0;
  OpenFiles* open_files_;
};

// RocksDB's writable file: write-ahead logs, tables, manifests.
class VantrelAppendableFile : public rocksdb::WritableFile {
 public:
  VantrelAppendableFile(int fs_id, const std::string& fname, std::shared_ptr<FS> fs, OpenFiles* open_files,
                        const rocksdb::EnvOptions& options);
  ~VantrelAppendableFile() override;

  // Opens for writing, creating the file; on failure err() holds the code.
  void Open();

  // Once an append or a sync has failed, every later Append, Flush, Sync and
  // Close answers that failure without asking the backend: the file may end
  // in a torn piece, and the backend may have dropped what it held.
  rocksdb::Status Append(const rocksdb::Slice& data) override;
  // Releases the descriptor once; a failed close is reported (IOError) and the
  // descriptor is forgotten all the same.
  rocksdb::Status Close() override;
  // The data is with the backend once Append returns: nothing to flush.
  rocksdb::Status Flush() override;
  // Asks the backend to make the data durable (fdatasync on the local tree;
  // nothing more on the stream file system, whose appends are at every
  // replica when they return).
  rocksdb::Status Sync() override;

  int file_id() const { return file_id_; }
  int err() const { return err_; }

 private:
  int fs_id_;
  int file_id_ = 0;
  std::string fname_;
  std::shared_ptr<FS> fs_client_;
  int err_ = 0;
  OpenFiles* open_files_;
  rocksdb::Status broken_;  // the first failed append or sync; OK while none
};

class VantrelDirectory : public rocksdb::Directory {
 public:
  ~VantrelDirectory() override {}
  rocksdb::Status Fsync() override;
};

// The lock file held open by the environment; UnlockFile closes it.
class VantrelFileLock : public rocksdb::FileLock {
 public:
  VantrelFileLock(int fd, const std::string& fname) : fd_(fd), fname_(fname) {}
  ~VantrelFileLock() override;

  int fd_;
  std::string fname_;
};

// RocksDB's information log, forwarded into the database log channel as
// "[DB:<name>] <message>".
class VantrelLogger : public rocksdb::Logger {
 public:
  explicit VantrelLogger(const std::string& name, rocksdb::InfoLogLevel level = rocksdb::InfoLogLevel::HEADER_LEVEL);
  ~VantrelLogger() override;

  void Logv(const char* format, va_list ap) override;
  void Logv(const rocksdb::InfoLogLevel log_level, const char* format, va_list ap) override;

  const std::string& name() const { return name_; }

  // Formats printf-style without cutting long messages.
  static std::string FormatV(const char* format, va_list ap);

 private:
  std::string name_;
};

}  // namespace zelbo::tolm::kv::db
