/*
 * Gives file operations a strong reference to their file system and the route to an inode's
 * metadata server, turning the lack of either into an error code the operation can return.
 */
#include "vantrel/client/file_op.h"

#include "common/error.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/common/path_info.h"

namespace zelbo::tolm::vantrel::client {

// The base is initialized before file_, so `file` is still set when its file system is read.
CoFileOpBase::CoFileOpBase(std::shared_ptr<Client> client, std::shared_ptr<File> file)
    : CoClientOP(std::move(client), file ? file->fs() : nullptr), file_(std::move(file)) {}

CoFileOpBase::~CoFileOpBase() = default;

std::pair<std::shared_ptr<FileSystem>, int> CoFileOpBase::GetFsRef() {
  // The caller's strong reference keeps the file system alive for as long as it is held.
  std::shared_ptr<FileSystem> fs = file_ ? file_->fs() : nullptr;
  if (!fs) {
    TLOG_WARN(vantrelclient_logger, "Filesystem is already unmounted.");
    return {nullptr, error::kErrorFsNotMounted};
  }
  return {std::move(fs), 0};
}

int CoFileOpBase::GetInodeShardInfo(const std::shared_ptr<FileSystem>& fs, uint64_t i_no, InodesShardInfo& info) {
  PathInfo route;
  if (!fs || !fs->InodeNumMapping(i_no, route)) {
    TLOG_WARN(vantrelclient_logger, "Get inode shard info of i_no: {} failed.", i_no);
    return error::kErrorInodeShardMdsInfoFailed;
  }
  // Without a client the route carries client id 0.
  info.FromMapPathInfo(&route, fs->fs_id(), client_ ? client_->lease().client_id : 0);
  return 0;
}

}  // namespace zelbo::tolm::vantrel::client
