#include "kv/tolmdb/fs/vantrel.h"

#include <absl/hash/hash.h>

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "common/error.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "tolm_log/fatal_assert.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/libvantrelclient.h"

namespace zelbo::tolm::kv::db {

namespace {

constexpr uint64_t kMaxClientValue = std::numeric_limits<uint32_t>::max();

bool OutOfRange(uint64_t offset, uint64_t length) {
  return offset > kMaxClientValue || length > kMaxClientValue || offset + length > kMaxClientValue;
}

class FacadeOps final : public VantrelClientOps {
 public:
  int Init() override { return c_.Init(); }
  void UnInit() override { c_.UnInit(); }
  int GetLeaseTime() override { return c_.GetLeaseTime(); }
  int CreateFS(uint32_t pool_id, const std::string& name) override { return c_.CreateFS(pool_id, name); }
  int DeleteFS(uint32_t pool_id, const std::string& name) override { return c_.DeleteFS(pool_id, name); }
  int MountFS(uint32_t pool_id, const std::string& name) override { return c_.MountFS(pool_id, name); }
  int UnMountFS(int fs_id) override { return c_.UnMountFS(fs_id); }
  int CreateDirectory(int fs_id, const std::string& path) override { return c_.CreateDirectory(fs_id, path); }
  int DeleteDirectory(int fs_id, const std::string& path) override { return c_.DeleteDirectory(fs_id, path); }
  int CreateFile(int fs_id, const std::string& path) override { return c_.CreateFile(fs_id, path); }
  int DeleteFile(int fs_id, const std::string& path) override { return c_.DeleteFile(fs_id, path); }
  int ListDirectory(int fs_id, const std::string& dir, std::vector<std::string>* names) override {
    return c_.ListDirectory(fs_id, dir, names);
  }
  int RenameFile(int fs_id, const std::string& from, const std::string& to) override {
    return c_.RenameFile(fs_id, from, to);
  }
  int RenameDirectory(int fs_id, const std::string& from, const std::string& to) override {
    return c_.RenameDirectory(fs_id, from, to);
  }
  int IsExist(int fs_id, const std::string& path) override { return c_.IsExist(fs_id, path); }
  int OpenFile(int fs_id, const std::string& path, uint32_t mode) override {
    return c_.OpenFile(fs_id, path, static_cast<store::fc::FileAuth>(mode));
  }
  int CloseFile(int fd) override { return c_.CloseFile(fd); }
  int GetFileStat(int fs_id, const std::string& path, FileStat* stat) override {
    store::fc::FileStat s;
    int r = c_.GetFileStat(fs_id, path, &s);
    stat->file_len = s.file_len;
    stat->last_modify = s.last_modify;
    return r;
  }
  int64_t Pread(int fd, uint64_t offset, uint64_t length, void* buffer) override {
    return c_.Pread(fd, offset, length, buffer);
  }
  int64_t Read(int fd, uint64_t length, void* buffer) override { return c_.Read(fd, length, buffer); }
  int64_t Append(int fd, const void* data, uint64_t length) override { return c_.Append(fd, data, length); }
  int Seek(int fd, uint64_t offset) override { return c_.Seek(fd, offset); }
  int64_t Tell(int fd) override { return c_.Tell(fd); }

 private:
  store::fc::VantrelClient c_;
};

}  // namespace

std::unique_ptr<VantrelClientOps> MakeVantrelFacadeOps() { return std::make_unique<FacadeOps>(); }

// ------------------------------------------------------------ OpenFileMap

size_t OpenFileMap::ShardOf(int fd) { return absl::Hash<int>()(fd) % kShards; }
size_t OpenFileMap::ShardOf(const PathKey& key) { return absl::Hash<PathKey>()(key) % kShards; }

void OpenFileMap::PutFile(int fs_id, int fd, const std::string& path) {
  PathKey key(fs_id, path);
  {
    FdShard& s = fd_map_[ShardOf(fd)];
    std::unique_lock<common::SharedSpinLock> lock(s.mu);
    s.map.insert_or_assign(fd, key);
  }
  PathShard& s = path_map_[ShardOf(key)];
  std::unique_lock<common::SharedSpinLock> lock(s.mu);
  s.map[key].insert(fd);
}

bool OpenFileMap::RemoveFile(int fd) {
  PathKey key;
  {
    FdShard& s = fd_map_[ShardOf(fd)];
    std::unique_lock<common::SharedSpinLock> lock(s.mu);
    auto it = s.map.find(fd);
    if (it == s.map.end()) return false;
    key = std::move(it->second);
    s.map.erase(it);
  }
  PathShard& s = path_map_[ShardOf(key)];
  std::unique_lock<common::SharedSpinLock> lock(s.mu);
  auto it = s.map.find(key);
  if (it != s.map.end()) {
    it->second.erase(fd);
    if (it->second.empty()) s.map.erase(it);
  }
  return true;
}

bool OpenFileMap::GetAllFileIds(int fs_id, absl::flat_hash_set<int>* ids) const {
  bool empty = true;
  for (const FdShard& s : fd_map_) {
    std::shared_lock<common::SharedSpinLock> lock(s.mu);
    if (!s.map.empty()) {
      empty = false;
      break;
    }
  }
  if (empty) return false;
  TOLM_ASSERT(ids);
  for (const FdShard& s : fd_map_) {
    std::shared_lock<common::SharedSpinLock> lock(s.mu);
    for (const auto& [fd, key] : s.map) {
      if (key.first == fs_id) ids->insert(fd);
    }
  }
  return true;
}

absl::flat_hash_set<int> OpenFileMap::FileIdsOf(int fs_id, const std::string& path) const {
  PathKey key(fs_id, path);
  const PathShard& s = path_map_[ShardOf(key)];
  std::shared_lock<common::SharedSpinLock> lock(s.mu);
  auto it = s.map.find(key);
  return it == s.map.end() ? absl::flat_hash_set<int>{} : it->second;
}

// ------------------------------------------------------------ dead client

int CheckFSClientDead(int ret) {
  TOLM_ASSERT_FATAL(ret != -error::kErrorClientDead);
  return ret;
}

int64_t CheckFSClientDead(int64_t ret) {
  TOLM_ASSERT_FATAL(ret != -error::kErrorClientDead);
  return ret;
}

// ---------------------------------------------------------------- Vantrel

Vantrel::Vantrel() : Vantrel(MakeVantrelFacadeOps()) {}

Vantrel::Vantrel(std::unique_ptr<VantrelClientOps> client)
    : client_(std::move(client)), open_files_(std::make_unique<OpenFileMap>()) {}

Vantrel::~Vantrel() = default;

int Vantrel::GlobalInit() {
  const std::string file = GetConfigFile();
  vantrel::client::ClientConfigs::SetConfigFile(file);
  store::cc::ChunkClientSetConfigFile(file);
  return store::fc::VantrelClient::GlobalInitOpt();
}

int Vantrel::Initialize() { return client_->Init(); }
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
  for (int fd : open_files_->FileIdsOf(fs_id, path)) CloseFile(fd);
  return CheckFSClientDead(client_->DeleteFile(fs_id, path));
}

int Vantrel::ListDirectory(int fs_id, const std::string& path, std::vector<std::string>* names) {
  return CheckFSClientDead(client_->ListDirectory(fs_id, path, names));
}

int Vantrel::RenameFile(int fs_id, const std::string& from, const std::string& to) {
  for (int fd : open_files_->FileIdsOf(fs_id, from)) CloseFile(fd);
  return CheckFSClientDead(client_->RenameFile(fs_id, from, to));
}

int Vantrel::RenameDirectory(int fs_id, const std::string& from, const std::string& to) {
  return CheckFSClientDead(client_->RenameDirectory(fs_id, from, to));
}

int Vantrel::IsExist(int fs_id, const std::string& path) { return CheckFSClientDead(client_->IsExist(fs_id, path)); }

int Vantrel::OpenFile(int fs_id, const std::string& path, FileAuth mode) {
  const uint32_t m = mode == kFileAuthRead ? 0u : mode == kFileAuthWrite ? 2u : 1u;
  const int r = CheckFSClientDead(client_->OpenFile(fs_id, path, m));
  if (r >= 1) open_files_->PutFile(fs_id, r, path);
  return r;
}

int Vantrel::CloseFile(int file_id) {
  if (!open_files_->RemoveFile(file_id)) return 0;
  return CheckFSClientDead(client_->CloseFile(file_id));
}

int Vantrel::GetFileStat(int fs_id, const std::string& path, FileStat* stat) {
  *stat = FileStat{0, 0};
  FileStat local{0, 0};
  const int r = CheckFSClientDead(client_->GetFileStat(fs_id, path, &local));
  if (r != 0) return r;
  *stat = local;
  return 0;
}

int64_t Vantrel::Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) {
  if (OutOfRange(offset, length)) return kFsErrInvalidArgument;
  return CheckFSClientDead(client_->Pread(file_id, offset, length, buffer));
}

int Vantrel::Seek(int file_id, uint64_t offset) {
  if (OutOfRange(offset, 0)) return kFsErrInvalidArgument;
  return CheckFSClientDead(client_->Seek(file_id, offset));
}

int64_t Vantrel::Tell(int file_id) { return CheckFSClientDead(client_->Tell(file_id)); }

int64_t Vantrel::Read(int file_id, void* buffer, uint64_t length) {
  if (OutOfRange(0, length)) return kFsErrInvalidArgument;
  return CheckFSClientDead(client_->Read(file_id, length, buffer));
}

int64_t Vantrel::Append(int file_id, const void* data, uint64_t length) {
  if (OutOfRange(0, length)) return kFsErrInvalidArgument;
  return CheckFSClientDead(client_->Append(file_id, data, length));
}

}  // namespace zelbo::tolm::kv::db
