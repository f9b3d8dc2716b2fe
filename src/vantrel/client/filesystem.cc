#include "vantrel/client/filesystem.h"

#include <utility>

#include "common/error.h"

namespace zelbo::tolm::vantrel::client {

namespace {

// What the file layer has not given a body yet answers.
template <typename Ctx>
int NotYet(const std::shared_ptr<Ctx>& ctx) {
  ctx->Complete(error::kErrorClientNotSupported);
  return 0;
}

}  // namespace

FileSystem::FileSystem(uint32_t fs_id, const std::string& fs_name, const store::cc::PoolInfo& pool_info,
                       std::weak_ptr<Client> client, std::shared_ptr<ChunkClientWrapper> cc)
    : fs_id_(fs_id), fs_name_(fs_name), pool_info_(pool_info), client_(std::move(client)), cc_(std::move(cc)) {}

FileSystem::~FileSystem() = default;

uint64_t FileSystem::GetFsMapVersion() { return 0; }
int FileSystem::UpdateMapAsync(WaitMapUpdateCtx*) { return error::kErrorClientNotSupported; }
int FileSystem::SubmitUpdateMapAsync() { return error::kErrorClientNotSupported; }
void FileSystem::UpdateMapCB(int, const ::vantrel::GetFsMapResponse*) {}
bool FileSystem::PathMapping(const std::string&, PathInfo&) { return false; }
bool FileSystem::PathMapping(const std::string&, std::vector<PathInfo>&) { return false; }
bool FileSystem::InodeNumMapping(uint64_t, PathInfo&) { return false; }

int FileSystem::CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx) { return NotYet(ctx); }
int FileSystem::UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx) {
  ctx->Complete(error::kErrorClientNotSupported);
  return error::kErrorClientNotSupported;
}

}  // namespace zelbo::tolm::vantrel::client
