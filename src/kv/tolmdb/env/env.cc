/*
 * Connects RocksDB's Env interface to a file-system backend: the constructor takes a client,
 * mounts a named file system and keeps its id, which the file, directory and lock methods pass
 * along with their calls. They read the backend's integer answers and turn failures into a RocksDB
 * Status. Opened files and locks share the open_files_ table, so ReleaseOpenFiles can close what
 * is left before the client is handed back. Scheduling, threads and clocks are forwarded to
 * RocksDB's default environment. A constructor returns no status, so a failed setup shows in err_
 * and, without a client, in the IOError built by NoFs.
 */
#include "kv/tolmdb/env/env.h"

#include <boost/filesystem/path.hpp>

#include "common/error.h"
#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::db {

using rocksdb::Status;

// The configured type is compared before anything is built, so with another type no client is
// taken and nothing is mounted.
std::shared_ptr<VantrelEnv> VantrelEnv::GetEnv(int pool_id, const std::string& fs_name) {
  if (GetEnvType() != "VantrelEnv") return nullptr;
  return std::make_shared<VantrelEnv>(pool_id, fs_name);
}

// The files are closed explicitly because the pointer is shared: reset() destroys the env only
// when this was its last owner. An empty pointer is accepted, so a second call with the same
// variable does nothing.
void VantrelEnv::ReleaseEnv(std::shared_ptr<VantrelEnv>& env) {
  if (!env) return;
  env->ReleaseOpenFiles();
  env.reset();
}

VantrelEnv::VantrelEnv(int pool_id, const std::string& fs_name)
    : pool_(pool_id), fs_name_(fs_name), default_env_(rocksdb::Env::Default()) {
  fs_client_ = FS::GetFs();
  // Without a client fs_client_ stays empty, and the file methods test for that before each use.
  if (!fs_client_) {
    err_ = -1;
    TLOG_ERROR(db_logger, "env<{}> create fs_client_ failed!", fmt::ptr(this));
    return;
  }
  // A non-negative answer is the file system's id. Only the not-exist code leads to a creation;
  // any other negative answer falls through to the end and is stored in err_, so an unrelated
  // mount failure never creates anything.
  int r = fs_client_->MountFS(pool_id, fs_name);
  const char* how = "";
  if (r == -error::kErrorInfoNotExist) {
    // The slot databases of one file system open side by side: the envs of
    // this process create a missing one in turn, each mounting again first,
    // so one creates it and no other sees its creation fail.
    static common::Mutex creating;
    // Suppose envs A and B both found the file system missing. A enters, mounts again in vain,
    // creates and mounts; B waits here, and its own second mount then returns the id, logged as ",
    // created meanwhile". The lock is held until A's last mount is done, so B cannot look while A
    // is halfway.
    common::MutexLock lock(creating);
    r = fs_client_->MountFS(pool_id, fs_name);
    how = ", created meanwhile";
    if (r == -error::kErrorInfoNotExist) {
      const int c = fs_client_->CreateFS(pool_id, fs_name);
      // Mounted also when the creation failed: another process may have
      // created it since.
      r = fs_client_->MountFS(pool_id, fs_name);
      how = c == 0 ? ", created" : ", created meanwhile";
      // The creation's code is reported only when both calls failed, since it tells why there is
      // nothing to mount. A failed creation followed by a good mount counts as success, and a good
      // creation followed by a failed mount reports the mount's code below.
      if (c != 0 && r < 0) {
        err_ = c;
        TLOG_ERROR(db_logger, "env<{}>, fsclient<{}> createfs(pool={}, fs='{}') -> ret={}", fmt::ptr(this),
                   fmt::ptr(fs_client_.get()), pool_id, fs_name, c);
        return;
      }
    }
  }
  // Id 0 is accepted as a mounted file system, which is why "not mounted" is marked by -1.
  if (r >= 0) {
    fs_id_ = r;
    TLOG_INFO(db_logger, "env<{}>, fsclient<{}> mountfs(pool={}, fs='{}') -> fs_id={} ok{}.", fmt::ptr(this),
              fmt::ptr(fs_client_.get()), pool_id, fs_name, r, how);
    return;
  }
  err_ = r;
  TLOG_ERROR(db_logger, "env<{}>, fsclient<{}> mountfs(pool={}, fs='{}') -> ret={}", fmt::ptr(this),
             fmt::ptr(fs_client_.get()), pool_id, fs_name, r);
}

// Covers an env that is dropped without going through ReleaseEnv.
VantrelEnv::~VantrelEnv() { ReleaseOpenFiles(); }

void VantrelEnv::ReleaseOpenFiles() {
  TLOG_INFO(db_logger, "env<{}>, fsclient<{}> mountfs(pool={}, fs='{}') -> r={}", fmt::ptr(this),
            fmt::ptr(fs_client_.get()), pool_, fs_name_, fs_id_);
  if (!fs_client_) return;
  // The table is copied into a local map first, so the loop below walks a snapshot and not the
  // table itself.
  absl::flat_hash_map<int, std::string> files;
  if (open_files_.GetAllFiles(fs_id_, &files)) {
    for (const auto& [fd, name] : files) {
      int c = fs_client_->CloseFile(fd);
      // A failed close is only logged and the loop goes on, so one bad descriptor does not keep
      // the others open.
      if (c < 0) {
        TLOG_ERROR(db_logger,
                   "env destruct<{}>, fsclient<{}> close file(file_id={}) -> r={} failed. fs_id={}, filename='{}'",
                   fmt::ptr(this), fmt::ptr(fs_client_.get()), fd, c, fs_id_, name);
      } else {
        TLOG_INFO(db_logger,
                  "env destruct<{}>, fsclient<{}> close file(file_id={}) -> r={} success. fs_id={}, filename='{}'",
                  fmt::ptr(this), fmt::ptr(fs_client_.get()), fd, c, fs_id_, name);
      }
    }
  }
  // This has to come last, because the closes above go through the same client.
  FS::PutFs(fs_client_);
}

int VantrelEnv::GetLeaseTime() const {
  TOLM_ASSERT(fs_client_);
  return fs_client_->GetLeaseTime();
}

// The path comes first and the reason second, which RocksDB prints as "IO error: /a/b: no file
// system" for the path /a/b.
Status VantrelEnv::NoFs(const std::string& name) const { return Status::IOError(name, "no file system"); }

// ------------------------------------------------------------------- files

namespace {

// A failed open's reason, which reaches the slot's open error and health;
// none for the "not opened" descriptor 0.
std::string Why(int code) { return code < 0 ? FsError(code).Message() : ""; }

// Shared by the sequential and the random-access open: VantrelReadableFile serves as both, and
// Base only selects the interface pointer handed out. The outcome goes to *err as well as to the
// returned status; relaxed order is enough because the code publishes no other data.
template <typename Base>
Status OpenReadable(VantrelEnv* env, int fs_id, const std::shared_ptr<FS>& fs, OpenFiles* open_files,
                    std::atomic<int>* err, const std::string& fname, std::unique_ptr<Base>* result, const char* what) {
  auto file = std::make_unique<VantrelReadableFile>(fs_id, fname, fs, open_files);
  file->Open();
  // Open() returns nothing, so the descriptor tells the outcome. Anything below 1 is a failure,
  // including a descriptor of 0.
  if (file->file_id() < 1) {
    // The code is copied out before file.reset() destroys the object that holds it.
    int code = file->err();
    err->store(code, std::memory_order_relaxed);
    file.reset();
    return Status::IOError(fmt::format("env<{}>, fc<{}> {}(fs_id={}, file='{}') -> r={}", fmt::ptr(env),
                                       fmt::ptr(fs.get()), what, fs_id, fname, code),
                           Why(code));
  }
  // Success clears the code, so err() reflects the latest open and not an older failure.
  err->store(0, std::memory_order_relaxed);
  // Ownership moves to the caller only here; a failed open never puts a file into *result.
  result->reset(file.release());
  return Status::OK();
}

}  // namespace

Status VantrelEnv::NewSequentialFile(const std::string& fname, std::unique_ptr<rocksdb::SequentialFile>* result,
                                     const rocksdb::EnvOptions&) {
  // Emptied before any check, so a failed call cannot leave an earlier file in the caller's
  // pointer.
  result->reset();
  if (!fs_client_) return NoFs(fname);
  Status s = OpenReadable(this, fs_id_, fs_client_, &open_files_, &err_, fname, result, "NewSequentialFile");
  if (s.ok()) {
    TLOG_LIMIT(db_logger, info, 1, 10, "env<{}>, fsclient<{}> NewSequentialFile(fs_id={}, file='{}') ok.",
               fmt::ptr(this), fmt::ptr(fs_client_.get()), fs_id_, fname);
  }
  return s;
}

Status VantrelEnv::NewRandomAccessFile(const std::string& fname, std::unique_ptr<rocksdb::RandomAccessFile>* result,
                                       const rocksdb::EnvOptions&) {
  result->reset();
  if (!fs_client_) return NoFs(fname);
  // Differs from NewSequentialFile only in the result type and the name given for messages;
  // checks, error codes and table entries are the same.
  Status s = OpenReadable(this, fs_id_, fs_client_, &open_files_, &err_, fname, result, "NewRandomAccessFile");
  if (s.ok()) {
    TLOG_LIMIT(db_logger, info, 1, 10, "NewRandomAccessFile(client={}, fs={}, file_name='{}') ok.",
               fmt::ptr(fs_client_.get()), fs_id_, fname);
  }
  return s;
}

Status VantrelEnv::NewWritableFile(const std::string& fname, std::unique_ptr<rocksdb::WritableFile>* result,
                                   const rocksdb::EnvOptions& options) {
  result->reset();
  if (!fs_client_) return NoFs(fname);
  // Opening for writing neither truncates nor appends on every backend, so
  // an old file of the same name goes first.
  int e = fs_client_->IsExist(fs_id_, fname);
  // IsExist has three outcomes here: 0 means there is an old file to delete, the not-exist code
  // means the name is free, and anything else is an error.
  if (e == 0) {
    int d = fs_client_->DeleteFile(fs_id_, fname);
    // The open does not go ahead over a file that could not be removed, since the new file might
    // then begin with old bytes.
    if (d != 0) {
      err_ = d;
      TLOG_ERROR(db_logger, "NewWritableFile could not remove the old file '{}', error={}", fname, d);
      return ToIOError(fname, d);
    }
  } else if (e != -error::kErrorInfoNotExist) {
    // When it is unknown whether an old file exists, the call fails here, for the same reason as a
    // failed deletion.
    err_ = e;
    TLOG_ERROR(db_logger, "IsExist call failed, filename: {}, error: {}", fname, e);
    return ToIOError(fname, e);
  }
  auto file = std::make_unique<VantrelAppendableFile>(fs_id_, fname, fs_client_, &open_files_, options);
  file->Open();
  // Same test as in OpenReadable: a descriptor below 1 is a failure, and its code is read before
  // the object is destroyed.
  if (file->file_id() < 1) {
    int code = file->err();
    err_ = code;
    file.reset();
    return Status::IOError(fmt::format("env<{}>, fc<{}> NewWritableFile(fs_id={}, file='{}') -> r={}", fmt::ptr(this),
                                       fmt::ptr(fs_client_.get()), fs_id_, fname, code),
                           Why(code));
  }
  err_ = 0;
  result->reset(file.release());
  TLOG_LIMIT(db_logger, info, 1, 10, "NewWritableFile(client={}, fs={}, file_name='{}') ok.",
             fmt::ptr(fs_client_.get()), fs_id_, fname);
  return Status::OK();
}

// ----------------------------------------------------- existence and lists

Status VantrelEnv::NewDirectory(const std::string& name, std::unique_ptr<rocksdb::Directory>* result) {
  if (!fs_client_) return NoFs(name);
  int c = fs_client_->IsExist(fs_id_, name);
  // The directory is only checked, never created; a missing one gives an IOError.
  // CreateDirIfMissing is the call that creates it.
  if (c == 0) {
    result->reset(new VantrelDirectory());
    return Status::OK();
  }
  TLOG_ERROR(db_logger, "NewDirectory IsExist call failed: dir {}, error: {}", name, c);
  return Status::IOError(fmt::format("NewDirectory/IsExist call failed with error {} on path {}.\n", c, name), "");
}

Status VantrelEnv::FileExists(const std::string& fname) {
  if (!fs_client_) return NoFs(fname);
  int c = fs_client_->IsExist(fs_id_, fname);
  if (c == 0) return Status::OK();
  // NotFound and IOError must stay distinct: RocksDB takes NotFound for its CURRENT file to mean
  // that no database exists yet and may create one, whereas an IOError makes the open fail.
  if (c == -error::kErrorInfoNotExist) return Status::NotFound();
  TLOG_ERROR(db_logger, "IsExist call failed, filename: {}, error: {}", fname, c);
  return Status::IOError(fmt::format("FileExists/IsExist call failed with error {} on path {}.\n", c, fname), "");
}

Status VantrelEnv::GetChildren(const std::string& dir, std::vector<std::string>* result) {
  if (!fs_client_) return NoFs(dir);
  int c = fs_client_->IsExist(fs_id_, dir);
  if (c == -error::kErrorInfoNotExist) return Status::NotFound();
  if (c != 0) {
    TLOG_ERROR(db_logger, "IsExist call failed, path: {}, error: {}", dir, c);
    return Status::IOError(fmt::format("GetChildren/IsExist call failed with error {} on path {}.\n", c, dir), "");
  }
  // Cleared only once the directory is known to exist, so the earlier returns leave the caller's
  // vector as it was, while a successful listing holds no names from before.
  result->clear();
  int r = fs_client_->ListDirectory(fs_id_, dir, result);
  if (r == 0) {
    TLOG_DEBUG(db_logger, "list directory '{}' -> {} entries", dir, result->size());
    return Status::OK();
  }
  TLOG_ERROR(db_logger, "ListDirectory call failed negative error, patch: {}, ret: {}", dir, r);
  // A directory that vanished meanwhile is missing; any other failure is an
  // I/O error, which must not read as "no such directory".
  if (r == -error::kErrorInfoNotExist) return Status::NotFound();
  return Status::IOError(fmt::format("GetChildren/ListDirectory call failed with error {} on path {}.\n", r, dir), "");
}

Status VantrelEnv::CreateDirIfMissing(const std::string& name) {
  if (!fs_client_) return NoFs(name);
  int c = fs_client_->IsExist(fs_id_, name);
  if (c == 0) return Status::OK();
  // Only a definite "missing" leads to a creation. Any other failure of the check is returned, as
  // it says nothing about whether the directory is there.
  if (c == -error::kErrorInfoNotExist) return CreateDir(name);
  TLOG_ERROR(db_logger, "CreateDirIfMissing IsExist call failed, name: {}, error: {}", name, c);
  return Status::IOError(fmt::format("CreateDirIfMissing/IsExist call failed with error {} on name {}.\n", c, name),
                         "");
}

// ------------------------------------------------------- direct operations

Status VantrelEnv::DeleteFile(const std::string& fname) {
  if (!fs_client_) return NoFs(fname);
  int c = fs_client_->DeleteFile(fs_id_, fname);
  TLOG_INFO(db_logger, "delete file =\"{}\".", fname);
  // Any nonzero answer becomes an IOError, also for a file that does not exist; unlike FileExists,
  // this method never returns NotFound.
  if (c != 0) {
    TLOG_ERROR(db_logger, "delete file =\"{}\" failed, error={}", fname, c);
    return ToIOError(fname, c);
  }
  TLOG_INFO(db_logger, "delete file =\"{}\" success", fname);
  return Status::OK();
}

Status VantrelEnv::CreateDir(const std::string& name) {
  if (!fs_client_) return NoFs(name);
  int c = fs_client_->CreateDirectory(fs_id_, name);
  if (c != 0) {
    TLOG_ERROR(db_logger, "create dir failed! name: {}", name);
    return ToIOError(name, c);
  }
  TLOG_DEBUG(db_logger, "create dir '{}' ok", name);
  return Status::OK();
}

Status VantrelEnv::DeleteDir(const std::string& name) {
  if (!fs_client_) return NoFs(name);
  int c = fs_client_->DeleteDirectory(fs_id_, name);
  if (c != 0) {
    TLOG_ERROR(db_logger, "delete dirfailed! name: {}", name);
    return ToIOError(name, c);
  }
  TLOG_DEBUG(db_logger, "delete dir '{}' ok", name);
  return Status::OK();
}

Status VantrelEnv::GetFileSize(const std::string& fname, uint64_t* file_size) {
  *file_size = 0;
  // The size was set to 0 before this check, so a caller that overlooks the status reads 0 and not
  // an uninitialized value.
  if (!fs_client_) return NoFs(fname);
  FileStat st;
  int c = fs_client_->GetFileStat(fs_id_, fname, &st);
  if (c != 0) {
    TLOG_ERROR(db_logger, "get file size failed! fname: {}", fname);
    return ToIOError(fname, c);
  }
  *file_size = st.file_len;
  TLOG_DEBUG(db_logger, "file '{}' size {}", fname, st.file_len);
  return Status::OK();
}

Status VantrelEnv::GetFileModificationTime(const std::string& fname, uint64_t* file_mtime) {
  // Unlike GetFileSize, a failure here leaves *file_mtime untouched, so the output may be read
  // only after an OK status.
  if (!fs_client_) return NoFs(fname);
  FileStat st;
  int c = fs_client_->GetFileStat(fs_id_, fname, &st);
  if (c != 0) {
    TLOG_ERROR(db_logger, "get file modify time failed! fname: {}", fname);
    return ToIOError(fname, c);
  }
  *file_mtime = st.last_modify;
  TLOG_DEBUG(db_logger, "file '{}' modified at {}", fname, st.last_modify);
  return Status::OK();
}

Status VantrelEnv::RenameFile(const std::string& src, const std::string& target) {
  if (!fs_client_) return NoFs(src);
  // Whether an existing target is replaced is up to the backend. This matters to RocksDB, which
  // installs a new CURRENT file by renaming a temporary one over it.
  int c = fs_client_->RenameFile(fs_id_, src, target);
  if (c != 0) {
    TLOG_ERROR(db_logger, "rename failed! src name:{}, target:{}", src, target);
    return ToIOError(src, c);
  }
  TLOG_DEBUG(db_logger, "rename '{}' to '{}' ok", src, target);
  return Status::OK();
}

// Hard links are refused with NotSupported and not with an IOError, which lets RocksDB's
// checkpoint code fall back to copying the files.
Status VantrelEnv::LinkFile(const std::string&, const std::string&) { return Status::NotSupported(); }

// ------------------------------------------------------------------- locks

Status VantrelEnv::LockFile(const std::string& fname, rocksdb::FileLock** lock) {
  *lock = nullptr;
  if (!fs_client_) return NoFs(fname);
  // The open descriptor is the lock: opening for reading and writing fails with the "not closed"
  // code while another holder has the file open. Descriptor 0 is accepted here, unlike in the file
  // classes.
  int r = fs_client_->OpenFile(fs_id_, fname, kFileAuthReadWrite);
  if (r >= 0) {
    // Listed like an ordinary file, so ReleaseOpenFiles also closes, and thereby releases, a lock
    // that was never unlocked.
    open_files_.PutFile(fs_id_, r, fname);
    *lock = new VantrelFileLock(r, fname);
    TLOG_INFO(db_logger, "lock file success! fname:{} fd:{}", fname, r);
    return Status::OK();
  }
  const common::Error e = FsError(r);
  std::string msg;
  if (r == -error::kErrorFileNotClosed) {
    // A slot's opening tries again while an earlier holder keeps the lock.
    TLOG_LIMIT(db_logger, error, 1, 10, "open lock failed! '{}' locked already, err: {}", fname, e);
    msg = fmt::format("open lock failed: already locked by others, {}.", e);
  } else {
    TLOG_ERROR(db_logger, "open lock failed! '{}', err: {}", fname, e);
    msg = fmt::format("open lock failed: {}.", e);
  }
  return Status::IOError(fname, msg);
}

Status VantrelEnv::UnlockFile(rocksdb::FileLock* lock) {
  // The cast is unchecked, so the pointer must come from LockFile of this class.
  auto* file_lock = static_cast<VantrelFileLock*>(lock);
  // Takes the lock object over on every path, so it is deleted even when unlocking fails and the
  // caller must not use the pointer again.
  std::unique_ptr<VantrelFileLock> owned(file_lock);
  if (!fs_client_) return NoFs(file_lock->fname_);
  // Removed before the close: afterwards the backend may give the same number to another file,
  // whose entry would then be erased.
  open_files_.RemoveFile(file_lock->fd_);
  int c = fs_client_->CloseFile(file_lock->fd_);
  if (c >= 0) {
    TLOG_INFO(db_logger, "unlock file success! fname:{} fd:{}", file_lock->fname_, file_lock->fd_);
    return Status::OK();
  }
  const common::Error e = FsError(c);
  std::string msg;
  if (c == -error::kErrorFileNotOpened) {
    TLOG_ERROR(db_logger, "unlock failed! file already close. '{}', err: {}", file_lock->fname_, e);
    msg = fmt::format("unlock failed: file already close, {}.", e);
  } else {
    TLOG_ERROR(db_logger, "unlock failed! '{}', err: {}", file_lock->fname_, e);
    msg = fmt::format("unlock failed: {}.", e);
  }
  return Status::IOError(file_lock->fname_, msg);
}

// ------------------------------------------------------------- delegation

void VantrelEnv::Schedule(void (*function)(void*), void* arg, Priority pri, void* tag, void (*unsched)(void*)) {
  // The work lands in the pools of the default environment, which other users of that environment
  // share. The tag is what UnSchedule later uses to find the queued jobs.
  default_env_->Schedule(function, arg, pri, tag, unsched);
}
int VantrelEnv::UnSchedule(void* tag, Priority pri) { return default_env_->UnSchedule(tag, pri); }
void VantrelEnv::StartThread(void (*function)(void*), void* arg) { default_env_->StartThread(function, arg); }
// Waits for the threads started through the default environment, not just for those started
// through this env.
void VantrelEnv::WaitForJoin() { default_env_->WaitForJoin(); }
unsigned int VantrelEnv::GetThreadPoolQueueLen(Priority pri) const { return default_env_->GetThreadPoolQueueLen(pri); }
// The path comes from the default environment and is not checked against the mounted file system.
Status VantrelEnv::GetTestDirectory(std::string* path) { return default_env_->GetTestDirectory(path); }

// Opens no log file: only the directory part of fname is kept, as a label for the messages. For
// "/a/slot7/LOG" the logger's lines begin with "[DB:/a/slot7] ".
Status VantrelEnv::NewLogger(const std::string& fname, std::shared_ptr<rocksdb::Logger>* result) {
  *result = std::make_shared<VantrelLogger>(boost::filesystem::path(fname).parent_path().string());
  return Status::OK();
}

uint64_t VantrelEnv::NowMicros() { return default_env_->NowMicros(); }
void VantrelEnv::SleepForMicroseconds(int micros) { default_env_->SleepForMicroseconds(micros); }
Status VantrelEnv::GetHostName(char* name, uint64_t len) { return default_env_->GetHostName(name, len); }
Status VantrelEnv::GetCurrentTime(int64_t* unix_time) { return default_env_->GetCurrentTime(unix_time); }
// On POSIX a path with a leading slash comes back as it is, and a relative one is put behind the
// process's working directory, which has no relation to the backend. Paths for the backend are
// therefore best given as absolute.
Status VantrelEnv::GetAbsolutePath(const std::string& db_path, std::string* output_path) {
  return default_env_->GetAbsolutePath(db_path, output_path);
}
// Changes the shared pool, so a number set through one env holds for the other databases on the
// default environment too.
void VantrelEnv::SetBackgroundThreads(int number, Priority pri) { default_env_->SetBackgroundThreads(number, pri); }
int VantrelEnv::GetBackgroundThreads(Priority pri) { return default_env_->GetBackgroundThreads(pri); }
void VantrelEnv::IncBackgroundThreadsIfNeeded(int number, Priority pri) {
  default_env_->IncBackgroundThreadsIfNeeded(number, pri);
}
std::string VantrelEnv::TimeToString(uint64_t time) { return default_env_->TimeToString(time); }
// The id is the same for all threads, so it cannot be used to tell them apart.
uint64_t VantrelEnv::GetThreadID() const { return 0; }

}  // namespace zelbo::tolm::kv::db
