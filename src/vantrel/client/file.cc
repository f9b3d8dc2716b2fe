#include "vantrel/client/file.h"

#include <utility>

#include "common/error.h"
#include "vantrel/client/filesystem.h"

namespace zelbo::tolm::vantrel::client {

File::File(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, const Inode& inode)
    : client_(std::move(client)), fs_(std::move(fs)), inode_(inode) {}

File::~File() = default;

int File::Seek(const std::shared_ptr<SeekAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  offset_ = ctx->offset;
  ctx->Complete(0);
  return 0;
}

int File::Tell(const std::shared_ptr<TellAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  ctx->offset = offset_;
  ctx->Complete(0);
  return 0;
}

int File::PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  ctx->Complete(error::kErrorClientNotSupported);
  return 0;
}

int File::ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  ctx->Complete(error::kErrorClientNotSupported);
  return 0;
}

int File::AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  ctx->Complete(error::kErrorClientNotSupported);
  return 0;
}

int File::CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) {
  ctx->file = shared_from_this();
  ctx->Complete(error::kErrorClientNotSupported);
  return 0;
}

}  // namespace zelbo::tolm::vantrel::client
