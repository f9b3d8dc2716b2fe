/*
 * Adapts the stream client to the interface the database backend calls, and hands the backend two
 * function pointers: one for the process-wide start and one that makes a client.
 * RegisterVantrelFacade stores both, Vantrel::GlobalInit runs the first, and each default-built
 * Vantrel uses the second for a client of its own. Calls are forwarded one to one; only the lease,
 * the file stat and the open mode are converted between the two sides' types.
 */
#include "kv/tolmdb/fs/stream_client/vantrel_facade.h"

#include <string>
#include <utility>
#include <vector>

#include "store/client/chunkclient/libchunkclient.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/libvantrelclient.h"

namespace zelbo::tolm::kv::db {

namespace {

// Holds no state beyond its client and checks nothing itself: range checks, the table of open
// descriptors and the dead-client check are in Vantrel, one layer up.
class FacadeOps final : public VantrelClientOps {
 public:
  int Init(const StopHook& stopping) override { return c_.Init(stopping); }
  void UnInit() override { c_.UnInit(); }
  int GetLeaseTime() override { return c_.GetLeaseTime(); }
  ClientLease GetClientLease() const override {
    store::fc::ClientLease l = c_.Lease();
    return {std::move(l.master), l.renewed_ms_ago, l.lease_ms, l.heartbeat_failed_ms_ago, l.heartbeat_error};
  }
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
    // The number crosses as it is, so the values chosen in Vantrel::OpenFile must match the
    // client's enumeration.
    return c_.OpenFile(fs_id, path, static_cast<store::fc::FileAuth>(mode));
  }
  int CloseFile(int fd) override { return c_.CloseFile(fd); }
  int GetFileStat(int fs_id, const std::string& path, FileStat* stat) override {
    store::fc::FileStat s;
    // The fields are copied whatever the result, so *stat means something only when this returns
    // 0. Vantrel::GetFileStat passes a scratch value for that reason.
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

int GlobalInitVantrelClientLibrary(const std::string& config_file) {
  // Both configuration paths must be set before GlobalInitOpt, the process-wide start.
  vantrel::client::ClientConfigs::SetConfigFile(config_file);
  store::cc::ChunkClientSetConfigFile(config_file);
  return store::fc::VantrelClient::GlobalInitOpt();
}

std::unique_ptr<VantrelClientOps> MakeVantrelFacadeOps() { return std::make_unique<FacadeOps>(); }

// Both pointers go in with one SetVantrelFacade call, so a reader gets either the whole facade or
// the earlier one, not half of each.
void RegisterVantrelFacade() {
  VantrelFacade f;
  f.global_init = &GlobalInitVantrelClientLibrary;
  f.make_ops = &MakeVantrelFacadeOps;
  SetVantrelFacade(f);
}

}  // namespace zelbo::tolm::kv::db
