/*
 * Serves a client's file system calls from memory, and completes them on the calling thread before
 * returning unless opens are being held. ScriptedLayer installs hooks that make the file systems
 * and files, so it has to exist before a client mounts. A namespace operation first uses up a
 * scripted answer, if one is waiting, and otherwise falls back on its default behaviour. An open
 * leaves its path in opening_path, from which the file hook finds the data string. That string is
 * shared by the name table and the open files, and their reads and appends do not take mu_.
 */
#include "vantrel/client/testing/scripted_file_layer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/error.h"
#include "config/configs.h"
#include "vantrel/client/cc_wrapper/chunk_client_proxy.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/testing/mem_chunk_client_wrapper.h"

namespace zelbo::tolm::vantrel::client::test {

namespace {}  // namespace

// One answer is kept per operation, so a second call before the first is used replaces it. A
// negative code is used up but acts like no script. For CreateFile, 0 reports success without
// adding the name.
void ScriptedFileSystem::Answer(const std::string& op, int code) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[op] = code;
}

// Replaces the string under a known name rather than editing it, so files already open keep the
// old data.
void ScriptedFileSystem::AddFile(const std::string& path, std::string data) {
  std::lock_guard<std::mutex> l(mu_);
  files_[path] = std::make_shared<std::string>(std::move(data));
}

void ScriptedFileSystem::AddDir(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  dirs_.insert(path);
}

void ScriptedFileSystem::SetListing(std::vector<DirEntry> entries) {
  std::lock_guard<std::mutex> l(mu_);
  listing_ = std::move(entries);
}

std::shared_ptr<std::string> ScriptedFileSystem::Data(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

// Erasing the entry makes an answer good for one call. The lock is released on return, which lets
// callers take the non-recursive mu_ again for their default behaviour.
int ScriptedFileSystem::Scripted(const std::string& op) {
  ++ops;
  std::lock_guard<std::mutex> l(mu_);
  auto it = answers_.find(op);
  if (it == answers_.end()) return -1;
  const int code = it->second;
  answers_.erase(it);
  return code;
}

int ScriptedFileSystem::UpdateMapAsync(WaitMapUpdateCtx* ctx) {
  ++map_loads;
  // The callback runs before this returns, and a failing map_code reaches the caller only through
  // it; the return value stays 0.
  ctx->cb(map_code.load(), map_version.load(), 0);
  return 0;
}

int ScriptedFileSystem::SubmitUpdateMapAsync() {
  ++map_submits;
  return 0;
}

int ScriptedFileSystem::CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) {
  // Set ahead of both outcomes, so it is filled in when Complete runs even for a failure.
  // shared_from_this needs the object to be owned by a shared_ptr, as the layer's hook makes it.
  ctx->fs = std::static_pointer_cast<FileSystem>(shared_from_this());
  int r = Scripted("CreateFile");
  if (r < 0) {
    std::lock_guard<std::mutex> l(mu_);
    // The check and the insertion share one lock, so two creates of a path cannot both succeed.
    // Only files are looked at: a directory of the same name does not matter.
    r = files_.count(ctx->path) != 0 ? error::kErrorMdsFileExists : 0;
    if (r == 0) files_[ctx->path] = std::make_shared<std::string>();
  }
  // Runs after mu_ is released, so a completion that calls back into this object can lock it.
  ctx->Complete(r);
  return 0;
}

int ScriptedFileSystem::CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx) {
  int r = Scripted("CreateDir");
  if (r < 0) {
    std::lock_guard<std::mutex> l(mu_);
    r = dirs_.insert(ctx->path).second ? 0 : error::kErrorMdsDirExists;
  }
  ctx->Complete(r);
  return 0;
}

int ScriptedFileSystem::DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx) {
  int r = Scripted("DeleteFile");
  if (r < 0) {
    std::lock_guard<std::mutex> l(mu_);
    // Open files hold their own reference to the string and can still read it after the name is
    // gone.
    r = files_.erase(ctx->path) != 0 ? 0 : error::kErrorMdsFileNotExist;
  }
  ctx->Complete(r);
  return 0;
}

// Without a script this succeeds and leaves dirs_ as it is, so Access still finds the directory.
int ScriptedFileSystem::DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx) {
  const int r = Scripted("DeleteDir");
  ctx->Complete(r < 0 ? 0 : r);
  return 0;
}

int ScriptedFileSystem::RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx) {
  const int r = Scripted("RenameFile");
  ctx->Complete(r < 0 ? 0 : r);
  return 0;
}

int ScriptedFileSystem::RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx) {
  const int r = Scripted("RenameDir");
  ctx->Complete(r < 0 ? 0 : r);
  return 0;
}

int ScriptedFileSystem::AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx) {
  const int r = Scripted("Access");
  {
    std::lock_guard<std::mutex> l(mu_);
    // Filled in even when a scripted error follows.
    ctx->exist = files_.count(ctx->path) != 0 || dirs_.count(ctx->path) != 0;
  }
  ctx->Complete(r < 0 ? 0 : r);
  return 0;
}

int ScriptedFileSystem::StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx) {
  int r = Scripted("Stat");
  if (r < 0) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(ctx->path);
    r = it == files_.end() ? error::kErrorMdsFileNotExist : 0;
    if (r == 0) {
      // Measured on the shared string, so appends made through an open file show up here.
      ctx->stat.file_len = static_cast<uint32_t>(it->second->size());
      ctx->stat.modify_time = 1700000000;
    }
  }
  ctx->Complete(r);
  return 0;
}

int ScriptedFileSystem::OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx) {
  // Held opens bypass Scripted, hence the separate count; an answer set for "OpenFile" stays
  // waiting for a later open.
  if (hold_opens.load()) {
    ++ops;
    std::lock_guard<std::mutex> l(mu_);
    held_.push_back(ctx);
    return 0;
  }
  int r = Scripted("OpenFile");
  // Only a positive answer ends the open here. A scripted 0 goes on to the real open, just like no
  // script.
  if (r > 0) {
    ctx->Complete(r);
    return 0;
  }
  std::shared_ptr<Client> client = ctx->client;
  r = client->OpenFilePrepare(ctx->path);
  if (r == 0) {
    // The file hook receives an inode but no path, so the path has to be in place before
    // OpenFileFinish. It is a plain member without a lock, which ties opens to one thread.
    opening_path = ctx->path;
    Inode inode;
    r = client->OpenFileFinish(ctx->path, inode, std::static_pointer_cast<FileSystem>(shared_from_this()), ctx->mode,
                               &ctx->file_id, nullptr);
  }
  ctx->Complete(r);
  return 0;
}

int ScriptedFileSystem::ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx) {
  const int r = Scripted("ListDir");
  {
    std::lock_guard<std::mutex> l(mu_);
    // The path is not consulted: one listing serves whatever directory is asked for.
    ctx->entries = listing_;
  }
  ctx->Complete(r < 0 ? 0 : r);
  return 0;
}

int ScriptedFileSystem::UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx) {
  std::shared_ptr<Client> client = ctx->client;
  // Probes ids 0 to 63, so a refusal covers files opened in that range. Comparing with this lets
  // files of other file systems stay open.
  for (uint32_t id = 0; id < 64; ++id) {
    std::shared_ptr<File> f;
    if (client->GetOpenedFile(id, &f) && f->fs().get() == this) {
      ctx->Complete(error::kErrorFileNotClosed);
      return error::kErrorFileNotClosed;
    }
  }
  client->ReleaseFileSystem(fs_id_);
  ctx->Complete(0);
  return 0;
}

ScriptedFile::ScriptedFile(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, const Inode& inode,
                           std::shared_ptr<std::string> data)
    : File(std::move(client), std::move(fs), inode), data_(std::move(data)) {}

namespace {

// Files hold their file system weakly: none left, no delay.
void IoDelay(const std::shared_ptr<FileSystem>& fs) {
  const auto* scripted = dynamic_cast<const ScriptedFileSystem*>(fs.get());
  const int ms = scripted != nullptr ? scripted->io_delay_ms.load() : 0;
  // Blocks the calling thread, so other work queued on it waits as well.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int ScriptedFile::PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) {
  IoDelay(fs_.lock());
  // Clamping the offset first keeps the subtraction below from wrapping. With 10 bytes, offset 7
  // and length 8 copy 3; offset 15 becomes 10 and copies 0, which still completes with 0.
  const size_t off = std::min<size_t>(ctx->offset, data_->size());
  const size_t n = std::min<size_t>(ctx->len, data_->size() - off);
  if (n > 0) std::memcpy(ctx->buf, data_->data() + off, n);
  ctx->done_len = static_cast<uint32_t>(n);
  ctx->Complete(0);
  return 0;
}

int ScriptedFile::ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) {
  IoDelay(fs_.lock());
  const size_t off = std::min<size_t>(offset_, data_->size());
  const size_t n = std::min<size_t>(ctx->len, data_->size() - off);
  if (n > 0) std::memcpy(ctx->buf, data_->data() + off, n);
  ctx->done_len = static_cast<uint32_t>(n);
  // Advances by what was copied, not by what was asked: reads of 8 from 10 bytes give 8, 2, then
  // 0.
  offset_ += static_cast<uint32_t>(n);
  ctx->Complete(0);
  return 0;
}

int ScriptedFile::AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) {
  // Changes the string shared with other opens of the name and leaves offset_ alone. Growth may
  // move the bytes, so a read must not run at the same time on another thread.
  data_->append(static_cast<const char*>(ctx->buf), ctx->len);
  ctx->done_len = ctx->len;
  ctx->Complete(0);
  return 0;
}

int ScriptedFile::CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) {
  // Taken off the client's list before completion, so an unmount started from there no longer
  // finds this file.
  ctx->client->RemoveOpenedFile(ctx->file_id);
  ctx->Complete(0);
  return 0;
}

ScriptedLayer::ScriptedLayer() {
  ChunkClientWrapper::SetFactoryForTest([] { return new MemChunkClientWrapper; });
  Client::SetFileLayerForTest(
      [this](const FileSystemParams& p) {
        auto fs = std::make_shared<ScriptedFileSystem>(p.fs_id, p.fs_name, p.pool_info, p.client, p.cc);
        // Counts repeated mounts too: two mounts of one id make made() 2 but leave one entry in
        // made_fs_.
        ++made_;
        std::lock_guard<std::mutex> l(mu_);
        // The first one made for an id is the one a repeated mount keeps.
        made_fs_.emplace(p.fs_id, fs);
        return fs;
      },
      [](std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, const Inode& inode) {
        // The cast relies on the file system coming from the hook above. The raw pointer is used
        // before fs is moved into the file.
        auto* scripted = static_cast<ScriptedFileSystem*>(fs.get());
        // An open file shares the data of its name; an unknown name starts empty.
        std::shared_ptr<std::string> data = scripted->Data(scripted->opening_path);
        if (!data) data = std::make_shared<std::string>();
        return std::make_shared<ScriptedFile>(std::move(client), std::move(fs), inode, std::move(data));
      });
}

// Clears the hooks while mu_ and made_fs_ still exist, since the file system hook uses both
// through this.
ScriptedLayer::~ScriptedLayer() {
  Client::SetFileLayerForTest(nullptr, nullptr);
  ChunkClientWrapper::SetFactoryForTest(nullptr);
}

// Null for an id not mounted yet. The layer's own reference keeps a file system readable after its
// unmount.
std::shared_ptr<ScriptedFileSystem> ScriptedLayer::Fs(uint32_t fs_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = made_fs_.find(fs_id);
  return it == made_fs_.end() ? nullptr : it->second;
}

namespace {

void Fast(Configs& c) {
  c.vtl_client_apply_id_retry_msec = 20;
  c.vtl_client_heartbeat_retry_interval_msec = 20;
  c.vtl_client_heartbeat_timeout_ms = 300;
  c.vtl_client_heartbeat_connect_timeout_ms = 300;
  c.vtl_client_op_max_retry = 3;
  c.vtl_client_op_retry_period_ms = 5;
  c.vtl_client_brpc_timeout_ms = 2000;
}

}  // namespace

std::shared_ptr<Configs> FastConfigs() {
  // Works on a copy, so the defaults keep their values.
  auto c = std::make_shared<Configs>(*ClientSettings::Defaults().configs);
  Fast(*c);
  return c;
}

// Edits the shared instance in place, so the values stay for whatever runs later in the process.
void UseFastSettings() { Fast(*ClientConfigs::GetInstance()->configs); }

ClientSettings SettingsOf(const std::shared_ptr<Configs>& configs) {
  ClientSettings s = ClientSettings::Snapshot();
  // The settings refer to the caller's object, not to a copy of it.
  s.configs = configs;
  return s;
}

std::shared_ptr<Client> StartClient(const std::vector<std::string>& masters, bool wait_for_id,
                                    std::shared_ptr<Configs> configs) {
  auto client = Client::CreateInstance("host", SettingsOf(configs != nullptr ? configs : FastConfigs()));
  client->set_fm_addr_list(masters);
  client->Start();
  if (wait_for_id) {
    // Running out of rounds is not reported: the client is returned either way, so a test that
    // depends on the id checks the state itself.
    for (int i = 0; i < 2000 && client->state().load() != Client::kStateClientIdApplied; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return client;
}

}  // namespace zelbo::tolm::vantrel::client::test
