// An opened file of the client: a copy of its inode, the current offset and
// the open mode, with its asynchronous data operations. Loop thread only.
// The data operations are the file layer's (until then they answer 12534);
// Seek and Tell are complete.
#pragma once

#include <cstdint>
#include <memory>

#include "vantrel/client/client/async_context.h"
#include "vantrel/client/client/types.h"

namespace zelbo::tolm::vantrel::client {

class Client;
class FileSystem;

class File : public std::enable_shared_from_this<File> {
 public:
  File(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, const Inode& inode);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  FileOpenMode open_mode() const { return open_mode_; }
  void set_open_mode(FileOpenMode mode) { open_mode_ = mode; }
  Inode& inode() { return inode_; }
  uint32_t offset() const { return offset_; }
  const std::shared_ptr<FileSystem>& fs() const { return fs_; }

  // Both complete at once with 0; Seek does not bound the offset.
  virtual int Seek(const std::shared_ptr<SeekAsyncContext>& ctx);
  virtual int Tell(const std::shared_ptr<TellAsyncContext>& ctx);
  virtual int PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx);
  virtual int ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx);
  virtual int AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx);
  virtual int CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx);

 protected:
  std::weak_ptr<Client> client_;
  std::shared_ptr<FileSystem> fs_;
  Inode inode_;
  uint32_t offset_ = 0;
  FileOpenMode open_mode_ = kFileOpenReadOnly;
};

}  // namespace zelbo::tolm::vantrel::client
