#include "kv/tolmdb/fs/vantrel.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "common/error.h"
#include "common/mutex.h"
#include "tolm_log/fatal_assert.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::db {

namespace {

constexpr uint64_t kMaxClientValue = std::numeric_limits<uint32_t>::max();

// Each value is tested alone first so that the sum cannot wrap: offset UINT64_MAX with length 1
// would add up to 0 and pass. Once both fit in 32 bits the sum fits easily in 64. Offset
// 4294967295 with length 0 is accepted, with length 1 it is refused.
bool OutOfRange(uint64_t offset, uint64_t length) {
  return offset > kMaxClientValue || length > kMaxClientValue || offset + length > kMaxClientValue;
}

// Stands in for the client when no facade is registered: the program was
// linked without the stream client library.
class MissingFacadeOps final : public VantrelClientOps {
 public:
  int Init(const StopHook& /*stopping*/) override {
    TLOG_ERROR(db_logger,
               "db_fs_type 0: the stream file system client is not linked into this program "
               "(no facade registered)");
    return -error::kErrorClientNotSupported;
  }
  // Nothing was started, so Shutdown after a failed Initialize has nothing to undo.
  void UnInit() override {}
  int GetLeaseTime() override { return -error::kErrorClientNotSupported; }
  int CreateFS(uint32_t, const std::string&) override { return -error::kErrorClientNotSupported; }
  int DeleteFS(uint32_t, const std::string&) override { return -error::kErrorClientNotSupported; }
  int MountFS(uint32_t, const std::string&) override { return -error::kErrorClientNotSupported; }
  int UnMountFS(int) override { return -error::kErrorClientNotSupported; }
  int CreateDirectory(int, const std::string&) override { return -error::kErrorClientNotSupported; }
  int DeleteDirectory(int, const std::string&) override { return -error::kErrorClientNotSupported; }
  int CreateFile(int, const std::string&) override { return -error::kErrorClientNotSupported; }
  int DeleteFile(int, const std::string&) override { return -error::kErrorClientNotSupported; }
  int ListDirectory(int, const std::string&, std::vector<std::string>*) override {
    return -error::kErrorClientNotSupported;
  }
  int RenameFile(int, const std::string&, const std::string&) override { return -error::kErrorClientNotSupported; }
  int RenameDirectory(int, const std::string&, const std::string&) override { return -error::kErrorClientNotSupported; }
  int IsExist(int, const std::string&) override { return -error::kErrorClientNotSupported; }
  int OpenFile(int, const std::string&, uint32_t) override { return -error::kErrorClientNotSupported; }
  int CloseFile(int) override { return -error::kErrorClientNotSupported; }
  int GetFileStat(int, const std::string&, FileStat*) override { return -error::kErrorClientNotSupported; }
  int64_t Pread(int, uint64_t, uint64_t, void*) override { return -error::kErrorClientNotSupported; }
  int64_t Read(int, uint64_t, void*) override { return -error::kErrorClientNotSupported; }
  int64_t Append(int, const void*, uint64_t) override { return -error::kErrorClientNotSupported; }
  int Seek(int, uint64_t) override { return -error::kErrorClientNotSupported; }
  int64_t Tell(int) override { return -error::kErrorClientNotSupported; }
};

common::Mutex g_facade_mu;
VantrelFacade g_facade GUARDED_BY(g_facade_mu);

// Returns a copy, so the callers run the facade's functions without holding the mutex.
VantrelFacade RegisteredFacade() {
  common::MutexLock g(g_facade_mu);
  return g_facade;
}

std::unique_ptr<VantrelClientOps> MakeClientOps() {
  const VantrelFacade f = RegisteredFacade();
  if (f.make_ops == nullptr) return std::make_unique<MissingFacadeOps>();
  return f.make_ops();
}

}  // namespace

void SetVantrelFacade(const VantrelFacade& facade) {
  common::MutexLock g(g_facade_mu);
  g_facade = facade;
}

bool VantrelFacadeRegistered() {
  const VantrelFacade f = RegisteredFacade();
  // Both pointers are needed: GlobalInit depends on one, MakeClientOps on the other.
  return f.make_ops != nullptr && f.global_init != nullptr;
}

// ------------------------------------------------------------ OpenFileMap

bool OpenFileMap::GetAllFileIds(int fs_id, absl::flat_hash_set<int>* ids) const {
  return ForEachOf(fs_id, [ids](int fd, const std::string&) {
    TOLM_ASSERT(ids);
    ids->insert(fd);
  });
}

// ------------------------------------------------------------ dead client

int CheckFSClientDead(int ret) {
  TOLM_ASSERT_FATAL(ret != -error::kErrorClientDead);
  return ret;
}

// A separate 64-bit form, so that byte counts and positions are not narrowed to int on the way
// through.
int64_t CheckFSClientDead(int64_t ret) {
  TOLM_ASSERT_FATAL(ret != -error::kErrorClientDead);
  return ret;
}

// ---------------------------------------------------------------- Vantrel

Vantrel::Vantrel() : Vantrel(MakeClientOps()) {}

Vantrel::Vantrel(std::unique_ptr<VantrelClientOps> client)
    : client_(std::move(client)), open_files_(std::make_unique<OpenFileMap>()) {}

Vantrel::~Vantrel() = default;

int Vantrel::GlobalInit() {
  const VantrelFacade f = RegisteredFacade();
  if (f.global_init == nullptr) {
    TLOG_ERROR(db_logger,
               "db_fs_type 0: the stream file system client is not linked into this program "
               "(no facade registered)");
    return -error::kErrorClientNotSupported;
  }
  return f.global_init(GetConfigFile());
}

int Vantrel::Initialize(const StopHook& stopping) { return client_->Init(stopping); }
void Vantrel::Shutdown() { client_->UnInit(); }
int Vantrel::GetLeaseTime() { return client_->GetLeaseTime(); }

int Vantrel::CreateFS(int pool_id, const std::string& name) {
  return client_->CreateFS(static_cast<uint32_t>(pool_id), name);
}
int Vantrel::DeleteFS(int pool_id, const std::string& name) {
  return client_->DeleteFS(static_cast<uint32_t>(pool_id), name);
}
int Vantrel::MountFS(int pool_id, const std::string& name) {
  return CheckFSClientDead(client_->MountFS(static_cast<uint32_t>(pool_id), name));
}

int Vantrel::UnMountFS(int fs_id) {
  absl::flat_hash_set<int> ids;
  // The ids are collected first because CloseFile removes entries from the very table being
  // walked. Results of the closes are dropped: one that fails does not keep the unmount from being
  // tried.
  if (open_files_->GetAllFileIds(fs_id, &ids)) {
    for (int fd : ids) CloseFile(fd);
  }
  return CheckFSClientDead(client_->UnMountFS(fs_id));
}

int Vantrel::CreateDirectory(int fs_id, const std::string& path) { return client_->CreateDirectory(fs_id, path); }
int Vantrel::DeleteDirectory(int fs_id, const std::string& path) { return client_->DeleteDirectory(fs_id, path); }
int Vantrel::CreateFile(int fs_id, const std::string& path) {
  return CheckFSClientDead(client_->CreateFile(fs_id, path));
}

int Vantrel::DeleteFile(int fs_id, const std::string& path) {
  // Closes come before the delete, and their results are dropped; the caller gets the answer of
  // the delete alone.
  for (int fd : open_files_->FileIdsOf(fs_id, path)) CloseFile(fd);
  return CheckFSClientDead(client_->DeleteFile(fs_id, path));
}

int Vantrel::ListDirectory(int fs_id, const std::string& path, std::vector<std::string>* names) {
  return CheckFSClientDead(client_->ListDirectory(fs_id, path, names));
}

int Vantrel::RenameFile(int fs_id, const std::string& from, const std::string& to) {
  // The table knows a descriptor by its path, so an entry kept across the rename would still carry
  // the old name. Users of such a descriptor must open the file again under the new one.
  for (int fd : open_files_->FileIdsOf(fs_id, from)) CloseFile(fd);
  return CheckFSClientDead(client_->RenameFile(fs_id, from, to));
}

int Vantrel::RenameDirectory(int fs_id, const std::string& from, const std::string& to) {
  return CheckFSClientDead(client_->RenameDirectory(fs_id, from, to));
}

int Vantrel::IsExist(int fs_id, const std::string& path) { return CheckFSClientDead(client_->IsExist(fs_id, path)); }

int Vantrel::OpenFile(int fs_id, const std::string& path, FileAuth mode) {
  // Read becomes 0, write 2 and anything else, such as the read-write mode of lock files, 1.
  const uint32_t m = mode == kFileAuthRead ? 0u : mode == kFileAuthWrite ? 2u : 1u;
  const int r = CheckFSClientDead(client_->OpenFile(fs_id, path, m));
  // Only descriptors from 1 up are recorded. Any other answer goes back to the caller without an
  // entry, so a CloseFile on it does nothing.
  if (r >= 1) open_files_->PutFile(fs_id, r, path);
  return r;
}

int Vantrel::CloseFile(int file_id) {
  // The table decides whether the client is asked. A descriptor already closed, for instance by
  // DeleteFile or UnMountFS, answers 0 here, so the owner's own later close does no harm. The
  // entry is gone even if the client's close then fails.
  if (!open_files_->RemoveFile(file_id)) return 0;
  return CheckFSClientDead(client_->CloseFile(file_id));
}

int Vantrel::GetFileStat(int fs_id, const std::string& path, FileStat* stat) {
  *stat = FileStat{0, 0};
  // The client may write its output even when it fails, so it gets a scratch value. The caller
  // sees either the full result or the zeros set above.
  FileStat local{0, 0};
  const int r = CheckFSClientDead(client_->GetFileStat(fs_id, path, &local));
  if (r != 0) return r;
  *stat = local;
  return 0;
}

int64_t Vantrel::Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) {
  if (OutOfRange(offset, length)) return kFsErrInvalidArgument;
  // The client takes the length before the buffer, the reverse of this method's own order; Read
  // swaps them the same way.
  return CheckFSClientDead(client_->Pread(file_id, offset, length, buffer));
}

int Vantrel::Seek(int file_id, uint64_t offset) {
  // A seek moves no bytes, so only the offset counts: 4294967295 passes and 4294967296 is refused.
  if (OutOfRange(offset, 0)) return kFsErrInvalidArgument;
  return CheckFSClientDead(client_->Seek(file_id, offset));
}

int64_t Vantrel::Tell(int file_id) { return CheckFSClientDead(client_->Tell(file_id)); }

int64_t Vantrel::Read(int file_id, void* buffer, uint64_t length) {
  // The current position is not among the arguments, so the check covers the length alone.
  if (OutOfRange(0, length)) return kFsErrInvalidArgument;
  return CheckFSClientDead(client_->Read(file_id, length, buffer));
}

int64_t Vantrel::Append(int file_id, const void* data, uint64_t length) {
  // Refused as a whole before anything is written: an append of 4294967296 bytes is not split, so
  // a caller with that much data has to cut it up.
  if (OutOfRange(0, length)) return kFsErrInvalidArgument;
  return CheckFSClientDead(client_->Append(file_id, data, length));
}

}  // namespace zelbo::tolm::kv::db
