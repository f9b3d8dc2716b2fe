/*
 * Gives callers a blocking, POSIX-like file API by forwarding each file operation to one shared
 * Client object. Init creates that object and waits until it holds a client id; after that an
 * operation logs its start, checks that client_ is set, forwards the call, logs result and
 * duration, and turns the client's code into the facade's negative form. Descriptors are shifted
 * by one on the way out and back on the way in, and 64-bit offsets and lengths are checked before
 * they are narrowed to 32 bits. client_ is the state the methods share and has no lock here, so
 * Init must have returned before other threads use the facade.
 */
#include "vantrel/client/libvantrelclient.h"

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/server_address.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"

namespace zelbo::tolm::store::fc {

namespace {

using vantrel::client::Client;
using vantrel::client::DirEntry;
using vantrel::client::FileOpenMode;

// 50 ms. Pread, Read and Append log a warning when one client call takes longer than this; a call
// of exactly 50000 us does not count as slow.
constexpr uint32_t kSlowIoUs = 50000;
// The first value that no longer fits in uint32_t. The shift is done on a uint64_t because
// shifting a 32-bit integer by 32 is undefined.
constexpr uint64_t kLimit32 = uint64_t{1} << 32;
constexpr auto kInitPoll = std::chrono::milliseconds(100);
// Counted in polls, so the interval follows kInitPoll: halving the poll period would also halve
// the time between warnings.
constexpr int kInitWarnPolls = 100;  // 10 s

using Clock = std::chrono::steady_clock;

// Whole microseconds since `start`, rounded down: 50,000,999 ns gives 50000. The 32-bit result
// covers about 71 minutes.
uint32_t Us(Clock::time_point start) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() /
                               1000);
}

// The client is stopped, or was never started: a clear code, not a crash.
int NotRunning(const char* op) {
  // Reached only while client_ is empty: before Init, or after an Init that `stopping` ended.
  // After UnInit client_ is still set, so a call goes on to the stopped client and gets its code
  // from there. The value returned is already negative and needs no StandardizeErrCode.
  TLOG_LIMIT(vantrelclient_logger, warning, 10, 1, "{} called on a client that is not running.", op);
  return -error::kErrorClientReleased;
}

// Joins the addresses with commas for a log line: "a:1" and "b:2" give "a:1,b:2", and an empty
// list gives an empty string.
std::string Joined(const std::vector<std::string>& addrs) {
  std::string s;
  for (const auto& a : addrs) {
    if (!s.empty()) s += ",";
    s += a;
  }
  return s;
}

}  // namespace

VantrelClient::VantrelClient() = default;
// The facade's destructor does not call Stop itself; it only drops this reference, and a holder of
// client() may keep the object alive. Stopping is the work of UnInit.
VantrelClient::~VantrelClient() = default;

int VantrelClient::GlobalInitOpt() { return Client::GlobalInit(1); }

// Works on the magnitude, so a code that is already negative keeps its meaning: 12529 and -12529
// both give -12529. 0 stays 0, which lets the operations pass every result through here without
// testing for success first.
int VantrelClient::StandardizeErrCode(int code) {
  const int m = code < 0 ? -code : code;
  int mapped = 0;
  if (m == error::kErrorMdsFileNotExist || m == error::kErrorMdsDirNotExist) {
    mapped = error::kErrorInfoNotExist;
  } else if (m == error::kErrorMdsInodeWrittenByOther) {
    mapped = error::kErrorFileNotClosed;
  }
  // 0 serves as the mark for "no mapping", which is why no code may be mapped to 0 here.
  if (mapped != 0) {
    TLOG_TRACE(vantrelclient_logger, "Error code '{}' was standardized to {}", code, mapped);
    return -mapped;
  }
  return -m;
}

int VantrelClient::Init(const std::function<bool()>& stopping) {
  // A set client_ is the only test for "already initialized"; it does not look at the client's
  // state.
  if (client_) return 0;
  const std::string host = common::GetHostname();
  client_ = Client::CreateInstance(host);
  client_->Start();
  // The state is tested before `stopping`, so a client that already has its id returns without
  // asking. `polls` starts at 1 and is tested after the sleep: at polls = 100 a hundred sleeps of
  // 100 ms have passed, which gives the first warning after about 10 s, not after the first sleep.
  for (int polls = 1; client_->state().load() != Client::kStateClientIdApplied; ++polls) {
    // A process asked to stop while the fs masters are away ends its start.
    if (stopping && stopping()) {
      TLOG_WARN(vantrelclient_logger, "Stopped while waiting for a client id from the fs masters fm_addr_list={}",
                Joined(client_->fm_addr_list()));
      client_->Stop();
      // Dropping the client lets a later Init create a new one. If it stayed set, the next Init
      // would return 0 for a client that never got its id, and operations would go to it instead
      // of ending in NotRunning.
      client_.reset();
      return -error::kErrorClientReleased;
    }
    std::this_thread::sleep_for(kInitPoll);
    if (polls % kInitWarnPolls == 0) {
      TLOG_WARN(vantrelclient_logger, "Still waiting for a client id from the fs masters fm_addr_list={}",
                Joined(client_->fm_addr_list()));
    }
  }
  return 0;
}

void VantrelClient::UnInit() {
  // client_ stays set on purpose of order: other threads may be inside a call through this
  // pointer, and resetting it here would race with their reads.
  if (client_) client_->Stop();
}

// The code is returned positive and does not go through StandardizeErrCode, unlike the unsupported
// operations below.
int VantrelClient::GetLeaseTime() { return error::kErrorClientNotSupported; }

ClientLease VantrelClient::Lease() const {
  // The empty braces give the defaults of ClientLease, so renewed_ms_ago is -1, the same mark as
  // for a client without an id.
  if (!client_) return {};
  Client::LeaseView v = client_->LeaseNow();
  // Filled by position: the order here must match the order of the fields in ClientLease. Several
  // neighbours are integers, so a swapped pair would still compile.
  return {std::move(v.master), v.renewed_ms_ago, v.lease_ms, v.heartbeat_failed_ms_ago, v.heartbeat_error};
}

int VantrelClient::GetFSInfo(const std::string& fs_name, FSInfo* info) {
  TLOG_DEBUG(vantrelclient_logger, " GetFSInfo Begin: fs_name = {}", fs_name);
  // Positive, like the other failures of this method; NotRunning would return the negated code.
  if (!client_) return error::kErrorClientReleased;
  const auto start = Clock::now();
  vantrel::client::FsInfo got;
  const int r = client_->GetFsInfo(fs_name, &got);
  TLOG_DEBUG(vantrelclient_logger,
             " GetFSInfo End: ret = {} fs_name = {} fsid = {} data_pool_id = {} meta_pool_id = {} fs_version = {} "
             "map_version = {} duration = {}us",
             r, got.name, got.fsid, got.data_pool, got.meta_pool, got.fs_ver, got.map_ver, Us(start));
  // `info` is written only on success and may be null, in which case the call merely tells whether
  // the file system can be looked up.
  if (r == 0 && info != nullptr) {
    info->fs_id = got.fsid;
    info->fs_name = got.name;
    info->data_pool_id = got.data_pool;
    info->meta_pool_id = got.meta_pool;
  }
  return r;
}

int VantrelClient::CreateFS(uint32_t pool_id, const std::string& fs_name) {
  TLOG_DEBUG(vantrelclient_logger, " CreateFS Begin: pool_id = {} fs_name = {}", pool_id, fs_name);
  const auto start = Clock::now();
  // The outcome is fixed and the client is not asked, so the answer, -12534, is the same before
  // and after Init.
  const int r = error::kErrorClientNotSupported;
  TLOG_DEBUG(vantrelclient_logger, " CreateFS End: pool_id = {} fs_name = {} ret = {} duration = {}us", pool_id,
             fs_name, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::DeleteFS(uint32_t pool_id, const std::string& fs_name) {
  TLOG_DEBUG(vantrelclient_logger, " DeleteFS Begin: pool_id = {} fs_name = {}", pool_id, fs_name);
  const auto start = Clock::now();
  // As in CreateFS, nothing is sent and client_ is not needed.
  const int r = error::kErrorClientNotSupported;
  TLOG_DEBUG(vantrelclient_logger, " DeleteFS End: pool_id = {} fs_name = {} ret = {} duration = {}us", pool_id,
             fs_name, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::MountFS(uint32_t pool_id, const std::string& fs_name) {
  TLOG_DEBUG(vantrelclient_logger, " MountFS Begin: pool_id = {} fs_name = {}", pool_id, fs_name);
  if (!client_) return NotRunning("MountFS");
  const auto start = Clock::now();
  uint32_t fs_id = 0;
  // pool_id plays no part in the mount; it appears in the log lines only.
  const int r = client_->MountFS(fs_name, fs_id);
  TLOG_DEBUG(vantrelclient_logger, " MountFS End: pool_id = {} fs_name = {} ret = {} duration = {}us", pool_id, fs_name,
             r, Us(start));
  // The mount id and the error codes share one return value: callers must treat a negative result
  // as a failure and pass any other on as fs_id.
  return r == 0 ? static_cast<int>(fs_id) : StandardizeErrCode(r);
}

int VantrelClient::UnMountFS(int fs_id) {
  TLOG_DEBUG(vantrelclient_logger, " UnMountFS Begin: fs_id = {}", fs_id);
  if (!client_) return NotRunning("UnMountFS");
  const auto start = Clock::now();
  // fs_id should be a value MountFS returned. A negative error code passed on by mistake turns
  // into a large unsigned id here, for example -1 into 4294967295.
  const int r = client_->UnMountFS(static_cast<uint32_t>(fs_id));
  TLOG_DEBUG(vantrelclient_logger, " UnMountFS End: fs_id = {} ret = {} duration = {}us", fs_id, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::CreateDirectory(int fs_id, const std::string& dir_path) {
  TLOG_DEBUG(vantrelclient_logger, " CreateDirectory Begin: fs_id = {} dir_path = {}", fs_id, dir_path);
  if (!client_) return NotRunning("CreateDirectory");
  const auto start = Clock::now();
  const int r = client_->CreateDir(static_cast<uint32_t>(fs_id), dir_path);
  TLOG_DEBUG(vantrelclient_logger, " CreateDirectory End: fs_id = {} dir_path = {} ret = {} duration = {}us", fs_id,
             dir_path, r, Us(start));
  // A directory that is already there counts as success, so the call can be repeated. The End line
  // above still shows the client's own code.
  return r == error::kErrorMdsDirExists ? 0 : StandardizeErrCode(r);
}

int VantrelClient::DeleteDirectory(int fs_id, const std::string& dir_path) {
  TLOG_DEBUG(vantrelclient_logger, " DeleteDirectory Begin: fs_id = {} dir_path = {}", fs_id, dir_path);
  if (!client_) return NotRunning("DeleteDirectory");
  const auto start = Clock::now();
  const int r = client_->DeleteDir(static_cast<uint32_t>(fs_id), dir_path);
  TLOG_DEBUG(vantrelclient_logger, " DeleteDirectory End: fs_id = {} dir_path = {} ret = {} duration = {}us", fs_id,
             dir_path, r, Us(start));
  // Deleting is not softened the way creating is: a "directory does not exist" code from the
  // client reaches the caller as -11002.
  return StandardizeErrCode(r);
}

int VantrelClient::CreateFile(int fs_id, const std::string& file_path) {
  TLOG_DEBUG(vantrelclient_logger, " CreateFile Begin: fs_id = {} file_path = {}", fs_id, file_path);
  if (!client_) return NotRunning("CreateFile");
  const auto start = Clock::now();
  const int r = client_->CreateFile(static_cast<uint32_t>(fs_id), file_path);
  TLOG_DEBUG(vantrelclient_logger, " CreateFile End: fs_id = {} file_path = {} ret = {} duration = {}us", fs_id,
             file_path, r, Us(start));
  // The caller cannot tell from the 0 whether the file is new or was there before.
  return r == error::kErrorMdsFileExists ? 0 : StandardizeErrCode(r);
}

int VantrelClient::DeleteFile(int fs_id, const std::string& file_path) {
  TLOG_DEBUG(vantrelclient_logger, " DeleteFile Begin: fs_id = {} file_path = {}", fs_id, file_path);
  if (!client_) return NotRunning("DeleteFile");
  const auto start = Clock::now();
  const int r = client_->DeleteFile(static_cast<uint32_t>(fs_id), file_path);
  TLOG_DEBUG(vantrelclient_logger, " DeleteFile End: fs_id = {} file_path = {} ret = {} duration = {}us", fs_id,
             file_path, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::RenameFile(int fs_id, const std::string& old_path, const std::string& new_path) {
  TLOG_DEBUG(vantrelclient_logger, " RenameFile Begin: fs_id = {} old_file_path = {} new_file_path = {}", fs_id,
             old_path, new_path);
  if (!client_) return NotRunning("RenameFile");
  const auto start = Clock::now();
  // Both paths are taken within the one mount fs_id, so a move between two file systems cannot be
  // expressed.
  const int r = client_->RenameFile(static_cast<uint32_t>(fs_id), old_path, new_path);
  TLOG_DEBUG(vantrelclient_logger,
             " RenameFile End: fs_id = {} old_file_path = {} new_file_path = {} ret = {} duration = {}us", fs_id,
             old_path, new_path, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::RenameDirectory(int fs_id, const std::string& old_path, const std::string& new_path) {
  TLOG_DEBUG(vantrelclient_logger, " RenameDirectory Begin: fs_id = {} old_dir_path = {} new_dir_path = {}", fs_id,
             old_path, new_path);
  if (!client_) return NotRunning("RenameDirectory");
  const auto start = Clock::now();
  const int r = client_->RenameDir(static_cast<uint32_t>(fs_id), old_path, new_path);
  TLOG_DEBUG(vantrelclient_logger,
             " RenameDirectory End: fs_id = {} old_dir_path = {} new_dir_path = {} ret = {} duration = {}us", fs_id,
             old_path, new_path, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::ListDirectory(int fs_id, const std::string& dir_path, std::vector<std::string>* names) {
  TLOG_DEBUG(vantrelclient_logger, " ListDirectory Begin: fs_id = {} dir_path = {}", fs_id, dir_path);
  if (!client_) return NotRunning("ListDirectory");
  const auto start = Clock::now();
  std::vector<DirEntry> entries;
  const int r = client_->ListDir(static_cast<uint32_t>(fs_id), dir_path, entries);
  if (r == 0 && names != nullptr) {
    // Two lists, so that directories come before files while each group keeps the client's order:
    // directory b, file a, directory c become "b/", "c/", "a". Entries of a type other than 0 and
    // 1 are left out.
    std::vector<std::string> dirs, files;
    for (const DirEntry& e : entries) {
      if (static_cast<int>(e.type) == 0) {
        files.push_back(e.path);
      } else if (static_cast<int>(e.type) == 1) {
        dirs.push_back(e.path + "/");
      }
    }
    // On failure this is not reached and `names` stays as it was. Earlier content is kept, and the
    // number in the End line counts it too.
    names->insert(names->end(), dirs.begin(), dirs.end());
    names->insert(names->end(), files.begin(), files.end());
  }
  TLOG_DEBUG(vantrelclient_logger, " ListDirectory End: fs_id = {} dir_path = {} dirs/files num = {} duration = {}us",
             fs_id, dir_path, names != nullptr ? names->size() : 0, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::IsExist(int fs_id, const std::string& path) {
  TLOG_DEBUG(vantrelclient_logger, " IsExist Begin: fs_id = {} file_path = {}", fs_id, path);
  if (!client_) return NotRunning("IsExist");
  const auto start = Clock::now();
  bool exist = false;
  const int r = client_->Access(static_cast<uint32_t>(fs_id), path, &exist);
  TLOG_DEBUG(vantrelclient_logger, " IsExist End: fs_id = {} file_path = {} ret = {} existed = {} duration = {}us",
             fs_id, path, r, exist ? 1 : 0, Us(start));
  if (r != 0) return StandardizeErrCode(r);
  // The lookup itself worked and found nothing. This shares the negative range with a failed
  // lookup, so only -11002 may be read as "absent"; another code leaves the question open.
  return exist ? 0 : StandardizeErrCode(error::kErrorInfoNotExist);
}

int VantrelClient::OpenFile(int fs_id, const std::string& file_path, FileAuth auth) {
  TLOG_DEBUG(vantrelclient_logger, " OpenFile Begin: fs_id = {} file_path = {} file_auth = {}", fs_id, file_path,
             static_cast<uint32_t>(auth));
  if (!client_) return NotRunning("OpenFile");
  const auto start = Clock::now();
  uint32_t file_id = 0;
  const FileOpenMode mode = auth != 0 ? vantrel::client::kFileOpenReadWrite : vantrel::client::kFileOpenReadOnly;
  const int r = client_->OpenFile(static_cast<uint32_t>(fs_id), file_path, file_id, mode);
  // File id 0 becomes descriptor 1, which keeps 0 free. Every method that takes an fd subtracts
  // the one again before it calls the client.
  const int fd = r == 0 ? static_cast<int>(file_id + 1) : 0;
  TLOG_INFO(vantrelclient_logger,
            " OpenFile End: fs_id = {} file_path = {} file_auth = {} ret = {} fd = {} duration = {}us", fs_id,
            file_path, static_cast<uint32_t>(auth), r, fd, Us(start));
  return r == 0 ? fd : StandardizeErrCode(r);
}

int VantrelClient::CloseFile(int fd) {
  TLOG_DEBUG(vantrelclient_logger, " CloseFile Begin: file_id = {}", fd);
  if (!client_) return NotRunning("CloseFile");
  const auto start = Clock::now();
  // The subtraction is done on an unsigned value, so it cannot overflow a signed int: fd 1 gives
  // file id 0, and fd 0 gives 4294967295 and not the id of the first file.
  const int r = client_->CloseFile(static_cast<uint32_t>(fd) - 1);
  TLOG_INFO(vantrelclient_logger, " CloseFile End: file_id = {} ret = {} duration = {}us", fd, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::ReleaseFileLock(int fd) {
  TLOG_DEBUG(vantrelclient_logger, " ReleaseFileLock Begin: file_id = {}", fd);
  const auto start = Clock::now();
  // Answers without the client and without looking at fd.
  const int r = error::kErrorClientNotSupported;
  TLOG_DEBUG(vantrelclient_logger, " ReleaseFileLock End: file_id = {} ret = {} duration = {}us", fd, r, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::GetFileStat(int fs_id, const std::string& file_path, FileStat* stat) {
  TLOG_DEBUG(vantrelclient_logger, " GetFileStat Begin: fs_id = {} file_path = {}", fs_id, file_path);
  if (!client_) return NotRunning("GetFileStat");
  const auto start = Clock::now();
  vantrel::client::FileStat got;
  const int r = client_->Stat(static_cast<uint32_t>(fs_id), file_path, got);
  // Filled whatever the call returned, so the caller must check the result before using `stat`.
  // The client's modify_time goes to the log only.
  if (stat != nullptr) {
    stat->file_len = got.file_len;
    stat->last_modify = 0;
  }
  TLOG_DEBUG(vantrelclient_logger,
             " GetFileStat End: fs_id = {} file_path = {} ret = {} file_len = {} last_modify = {} duration = {}us",
             fs_id, file_path, r, got.file_len, got.modify_time, Us(start));
  return StandardizeErrCode(r);
}

int VantrelClient::Seek(int fd, uint64_t offset) {
  TLOG_DEBUG(vantrelclient_logger, " Seek Begin: file_id = {} offset = {}", fd, offset);
  if (!client_) return NotRunning("Seek");
  // Must come before the narrowing cast below: an offset of 2^32 + 5 would otherwise become a seek
  // to 5. The largest offset let through is 4294967295.
  if (offset >= kLimit32) {
    TLOG_WARN(vantrelclient_logger, "Seek refused: file_id = {} offset = {} is past the client's 32-bit files.", fd,
              offset);
    return -error::kErrorInvalidInputParam;
  }
  const auto start = Clock::now();
  const int r = client_->Seek(static_cast<uint32_t>(fd) - 1, static_cast<uint32_t>(offset));
  TLOG_DEBUG(vantrelclient_logger, " Seek End: file_id = {} offset = {} ret = {} duration = {}us", fd, offset, r,
             Us(start));
  return StandardizeErrCode(r);
}

int64_t VantrelClient::Tell(int fd) {
  TLOG_DEBUG(vantrelclient_logger, " Tell Begin: file_id = {}", fd);
  if (!client_) return NotRunning("Tell");
  const auto start = Clock::now();
  uint32_t offset = 0;
  // The client's Tell takes a signed id, hence the second cast; the subtraction is still done
  // unsigned as in the other methods.
  const int r = client_->Tell(static_cast<int32_t>(static_cast<uint32_t>(fd) - 1), offset);
  TLOG_DEBUG(vantrelclient_logger, " Tell End: file_id = {} ret = {} duration = {}us", fd, r, Us(start));
  // The result is 64 bits wide because an offset can reach 4294967295, which an int could not hold
  // next to negative codes.
  return r == 0 ? static_cast<int64_t>(offset) : StandardizeErrCode(r);
}

int64_t VantrelClient::Pread(int fd, uint64_t offset, uint64_t length, void* buf) {
  TLOG_DEBUG(vantrelclient_logger, " Pread Begin: file_id = {} offset = {} length = {}", fd, offset, length);
  if (!client_) return NotRunning("Pread");
  // The first two tests keep both values below 2^32, so the sum in the third cannot wrap around 64
  // bits. Offset 4294967290 with length 5 ends at 4294967295 and passes; length 6 is refused.
  if (offset >= kLimit32 || length >= kLimit32 || offset + length > kLimit32 - 1) {
    TLOG_WARN(vantrelclient_logger,
              "Pread refused: file_id = {} offset = {} length = {} reaches past the client's 32-bit files.", fd, offset,
              length);
    return -error::kErrorInvalidInputParam;
  }
  const auto start = Clock::now();
  uint32_t done = 0;
  const int r = client_->PRead(static_cast<uint32_t>(fd) - 1, static_cast<uint32_t>(offset),
                               static_cast<uint32_t>(length), buf, &done);
  // Taken once, so that the slow-call test and both log lines show the same duration.
  const uint32_t us = Us(start);
  if (us > kSlowIoUs) {
    TLOG_LIMIT(vantrelclient_logger, warning, 10, 1,
               "{}us was costed for PReading. file_id = {} offset = {} length = {} bytes_read = {} ret = {}", us, fd,
               offset, length, done, r);
  }
  TLOG_DEBUG(vantrelclient_logger,
             " Pread End: file_id = {} offset = {} length = {} bytes_read = {} ret = {} duration = {}us", fd, offset,
             length, done, r, us);
  // The count may be trusted as a result only with r == 0. After a failure the bytes in `done`
  // show up in the log but are not returned.
  return r == 0 ? static_cast<int64_t>(done) : StandardizeErrCode(r);
}

int64_t VantrelClient::Read(int fd, uint64_t length, void* buf) {
  TLOG_DEBUG(vantrelclient_logger, " Read Begin: file_id = {} length = {}", fd, length);
  if (!client_) return NotRunning("Read");
  // Only the length can be checked here, since the position is kept by the client and not passed
  // in.
  if (length >= kLimit32) {
    TLOG_WARN(vantrelclient_logger, "Read refused: file_id = {} length = {} is past the client's 32-bit files.", fd,
              length);
    return -error::kErrorInvalidInputParam;
  }
  const auto start = Clock::now();
  uint32_t done = 0;
  const int r = client_->Read(static_cast<uint32_t>(fd) - 1, static_cast<uint32_t>(length), buf, &done);
  const uint32_t us = Us(start);
  if (us > kSlowIoUs) {
    TLOG_WARN(vantrelclient_logger, "{}us was costed for Reading. file_id = {} length = {} ret = {}", us, fd, length,
              r);
  }
  TLOG_DEBUG(vantrelclient_logger, " Read End: file_id = {} length = {} ret = {} duration = {}us", fd, length, r, us);
  return r == 0 ? static_cast<int64_t>(done) : StandardizeErrCode(r);
}

int64_t VantrelClient::Append(int fd, const void* data, uint64_t length) {
  TLOG_DEBUG(vantrelclient_logger, " Append Begin: file_id = {} data_length = {}", fd, length);
  if (!client_) return NotRunning("Append");
  // Without this test a length of exactly 2^32 would be narrowed to 0, and the client would be
  // asked to append nothing.
  if (length >= kLimit32) {
    TLOG_WARN(vantrelclient_logger, "Append refused: file_id = {} data_length = {} is past the client's 32-bit files.",
              fd, length);
    return -error::kErrorInvalidInputParam;
  }
  const auto start = Clock::now();
  uint32_t done = 0;
  const int r = client_->Append(static_cast<uint32_t>(fd) - 1, data, static_cast<uint32_t>(length), &done);
  const uint32_t us = Us(start);
  if (us > kSlowIoUs) {
    TLOG_LIMIT(vantrelclient_logger, warning, 10, 1,
               "{}us was costed for Appending. file_id = {} data_length = {} ret = {}", us, fd, length, r);
  }
  TLOG_DEBUG(vantrelclient_logger, " Append End: file_id = {} data_length = {} ret = {} duration = {}us", fd, length, r,
             us);
  // The client's own count is returned, not `length`, so a caller should compare the two.
  return r == 0 ? static_cast<int64_t>(done) : StandardizeErrCode(r);
}

}  // namespace zelbo::tolm::store::fc
