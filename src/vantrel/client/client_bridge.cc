// The blocking entry points of the client: each makes its call's context,
// queues one job at priority 1 and sleeps until the operation completes
// the context on the loop. Calls still waiting when the client stops are
// completed by the stop with 12529.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/file.h"
#include "vantrel/client/filesystem.h"

namespace zelbo::tolm::vantrel::client {

// Turns blocking calls into asynchronous ones by way of three layers. A public method picks the
// context type and the FileSystem or File method as template arguments, and supplies lambdas that
// fill the context and read it back. FileSystemOp and FileOp wrap these with a job that resolves
// the id when it runs, and RunBlocking carries the call through. Prepare runs on the caller's
// thread before the job is queued and finish runs there after the wake-up, so both may capture the
// caller's arguments by reference; the job may not.
template <typename Ctx, typename Base, typename Job>
int Client::RunBlocking(const std::function<void(Base*)>& prepare, const std::function<void(Base*)>& finish, Job job) {
  SyncToAsyncHelper waiter;
  std::shared_ptr<Ctx> ctx = std::make_shared<Ctx>();
  ctx->client = shared_from_this();
  // BeginCall ties the context to the waiter and can refuse the call. Its code then goes straight
  // back, with nothing queued and the caller's output arguments untouched.
  if (const int r = BeginCall(ctx, waiter)) return r;
  if (prepare) prepare(ctx.get());
  // The job holds its own reference and copies, not the caller's frame: a
  // stop may release the caller while the job is still queued.
  if (!wq_->SubmitJob([job = std::move(job), c = ctx] { job(c); }, kJobPrio1)) {
    // BeginCall has already registered this context, so a refused job has to be taken back with
    // AbandonCall before returning. Nothing would complete the call otherwise, and finish is
    // skipped.
    AbandonCall(ctx.get());
    TLOG_WARN(vantrelclient_logger, "Client is busy!");
    return error::kErrorClientBusy;
  }
  waiter.WaitCond();
  // Finish runs whatever ctx->ret says, so after a failed operation the outputs receive what the
  // context holds at that point. Callers must check the return code before using them.
  if (finish) finish(ctx.get());
  return ctx->ret;
}

// The filesystem is looked up inside the job, not when the call is made. An id unmounted while the
// job waits in the queue therefore ends as kErrorFsNotMounted.
template <typename Ctx, int (FileSystem::*Method)(const std::shared_ptr<Ctx>&)>
int Client::FileSystemOp(uint32_t fs_id, const FsPrepFn& prepare, const FsPrepFn& finish) {
  return RunBlocking<Ctx>(prepare, finish, [this, fs_id](const std::shared_ptr<Ctx>& c) {
    std::shared_ptr<FileSystem> target;
    if (!GetMountedFS(fs_id, &target)) {
      TLOG_WARN(vantrelclient_logger, "No mounted filesystem with id={} found!", fs_id);
      // The caller is asleep in WaitCond, so a path that never reaches Method must complete the
      // context itself or the caller would not wake for it.
      c->Complete(error::kErrorFsNotMounted);
      return;
    }
    (void)((*target).*Method)(c);
  });
}

// Works as FileSystemOp does, but looks the id up among the opened files and also hands the file
// to the context.
template <typename Ctx, int (File::*Method)(const std::shared_ptr<Ctx>&)>
int Client::FileOp(uint32_t file_id, const FilePrepFn& prepare, const FilePrepFn& finish) {
  return RunBlocking<Ctx>(prepare, finish, [this, file_id](const std::shared_ptr<Ctx>& c) {
    std::shared_ptr<File> target;
    if (!GetOpenedFile(file_id, &target)) {
      TLOG_WARN(vantrelclient_logger, "No opened file with file_id={} found!", file_id);
      c->Complete(error::kErrorFileNotOpened);
      return;
    }
    // The local target goes away when the job returns, possibly before an asynchronous method has
    // finished, so the context is given the file before Method starts.
    c->file = target;
    (void)((*target).*Method)(c);
  });
}

namespace {

// The cast is unchecked. T must be the same Ctx that was given to FileSystemOp or FileOp, because
// that is the type RunBlocking created.
template <typename T, typename B>
T* As(B* base) {
  return static_cast<T*>(base);
}

}  // namespace

int Client::Stat(uint32_t fs_id, const std::string& path, FileStat& stat) {
  return FileSystemOp<StatFileAsyncContext, &FileSystem::StatFileAsync>(
      fs_id, [&](FileSystemOpAsyncContext* c) { As<StatFileAsyncContext>(c)->path = path; },
      [&](FileSystemOpAsyncContext* c) { stat = As<StatFileAsyncContext>(c)->stat; });
}

int Client::DeleteFile(uint32_t fs_id, const std::string& path) {
  return FileSystemOp<DeleteFileAsyncContext, &FileSystem::DeleteFileAsync>(
      fs_id, [&](FileSystemOpAsyncContext* c) { As<DeleteFileAsyncContext>(c)->path = path; }, nullptr);
}

// The id comes back through finish, so file_id is also assigned when the open fails; it means
// something only with return code 0.
int Client::OpenFile(uint32_t fs_id, const std::string& path, uint32_t& file_id, FileOpenMode mode) {
  return FileSystemOp<OpenFileAsyncContext, &FileSystem::OpenFileAsync>(
      fs_id,
      [&](FileSystemOpAsyncContext* c) {
        As<OpenFileAsyncContext>(c)->path = path;
        As<OpenFileAsyncContext>(c)->mode = mode;
      },
      [&](FileSystemOpAsyncContext* c) { file_id = As<OpenFileAsyncContext>(c)->file_id; });
}

int Client::Access(uint32_t fs_id, const std::string& path, bool* exist) {
  return FileSystemOp<AccessAsyncContext, &FileSystem::AccessAsync>(
      fs_id, [&](FileSystemOpAsyncContext* c) { As<AccessAsyncContext>(c)->path = path; },
      [&](FileSystemOpAsyncContext* c) {
        // The return code and the answer are separate: exist is written after any completed call,
        // and a caller that needs just the code may pass null.
        if (exist != nullptr) *exist = As<AccessAsyncContext>(c)->exist;
      });
}

int Client::DeleteDir(uint32_t fs_id, const std::string& path) {
  return FileSystemOp<DeleteDirAsyncContext, &FileSystem::DeleteDirAsync>(
      fs_id, [&](FileSystemOpAsyncContext* c) { As<DeleteDirAsyncContext>(c)->path = path; }, nullptr);
}

int Client::CreateFile(uint32_t fs_id, const std::string& path) {
  return FileSystemOp<CreateFileAsyncContext, &FileSystem::CreateFileAsync>(
      fs_id, [&](FileSystemOpAsyncContext* c) { As<CreateFileAsyncContext>(c)->path = path; }, nullptr);
}

int Client::CreateDir(uint32_t fs_id, const std::string& path) {
  return FileSystemOp<CreateDirAsyncContext, &FileSystem::CreateDirAsync>(
      fs_id, [&](FileSystemOpAsyncContext* c) { As<CreateDirAsyncContext>(c)->path = path; }, nullptr);
}

// The id is all this operation needs. RunBlocking tests both functions before calling them, so
// null is allowed for either.
int Client::UnMountFS(uint32_t fs_id) {
  return FileSystemOp<UnMountFSAsyncContext, &FileSystem::UnMountFSAsync>(fs_id, nullptr, nullptr);
}

int Client::RenameFile(uint32_t fs_id, const std::string& path, const std::string& new_path) {
  return FileSystemOp<RenameFileAsyncContext, &FileSystem::RenameFileAsync>(
      fs_id,
      [&](FileSystemOpAsyncContext* c) {
        As<RenameFileAsyncContext>(c)->path = path;
        As<RenameFileAsyncContext>(c)->new_path = new_path;
      },
      nullptr);
}

int Client::ListDir(uint32_t fs_id, const std::string& path, std::vector<DirEntry>& entries) {
  // The result replaces what the caller's vector held; nothing is appended. Moving avoids a copy,
  // as the context is not read again by this call.
  return FileSystemOp<ListDirAsyncContext, &FileSystem::ListDirAsync>(
      fs_id, [&](FileSystemOpAsyncContext* c) { As<ListDirAsyncContext>(c)->path = path; },
      [&](FileSystemOpAsyncContext* c) { entries = std::move(As<ListDirAsyncContext>(c)->entries); });
}

int Client::RenameDir(uint32_t fs_id, const std::string& path, const std::string& new_path) {
  return FileSystemOp<RenameDirAsyncContext, &FileSystem::RenameDirAsync>(
      fs_id,
      [&](FileSystemOpAsyncContext* c) {
        As<RenameDirAsyncContext>(c)->path = path;
        As<RenameDirAsyncContext>(c)->new_path = new_path;
      },
      nullptr);
}

int Client::Seek(uint32_t file_id, uint32_t offset) {
  return FileOp<SeekAsyncContext, &File::Seek>(
      file_id, [&](FileOpAsyncContext* c) { As<SeekAsyncContext>(c)->offset = offset; }, nullptr);
}

int Client::CloseFile(uint32_t file_id) {
  // The id is used twice: FileOp captures it to find the file, and the context carries it for
  // CloseAsync.
  return FileOp<CloseFileAsyncContext, &File::CloseAsync>(
      file_id, [&](FileOpAsyncContext* c) { As<CloseFileAsyncContext>(c)->file_id = file_id; }, nullptr);
}

int Client::Read(uint32_t file_id, uint32_t len, void* buf, uint32_t* read_len) {
  return FileOp<ReadAsyncContext, &File::ReadAsync>(
      file_id,
      [&](FileOpAsyncContext* c) {
        As<ReadAsyncContext>(c)->len = len;
        // Just the pointer travels in the context, so buf has to stay valid for as long as the
        // read may use it. No copy of the data is made here.
        As<ReadAsyncContext>(c)->buf = buf;
      },
      [&](FileOpAsyncContext* c) {
        if (read_len != nullptr) *read_len = As<ReadAsyncContext>(c)->done_len;
      });
}

// The signed id is cast before the lookup: -1 becomes 4294967295 and is searched for like any
// other id, giving kErrorFileNotOpened if no such file is open.
int Client::Tell(int32_t file_id, uint32_t& offset) {
  return FileOp<TellAsyncContext, &File::Tell>(static_cast<uint32_t>(file_id), nullptr, [&](FileOpAsyncContext* c) {
    offset = As<TellAsyncContext>(c)->offset;
  });
}

int Client::Append(uint32_t file_id, const void* data, uint32_t len, uint32_t* written) {
  return FileOp<AppendAsyncContext, &File::AppendAsync>(
      file_id,
      [&](FileOpAsyncContext* c) {
        As<AppendAsyncContext>(c)->len = len;
        // The context's buf is a non-const pointer, so the const of the caller's data has to be
        // cast away to store it.
        As<AppendAsyncContext>(c)->buf = const_cast<void*>(data);
      },
      [&](FileOpAsyncContext* c) {
        // Also set when the append returns an error, so a caller can see the done_len the context
        // recorded in that case.
        if (written != nullptr) *written = As<AppendAsyncContext>(c)->done_len;
      });
}

int Client::PRead(uint32_t file_id, uint32_t offset, uint32_t len, void* buf, uint32_t* read_len) {
  return FileOp<PReadAsyncContext, &File::PReadAsync>(
      file_id,
      [&](FileOpAsyncContext* c) {
        // The position travels with the call, whereas Read hands over no offset at all.
        As<PReadAsyncContext>(c)->offset = offset;
        As<PReadAsyncContext>(c)->len = len;
        As<PReadAsyncContext>(c)->buf = buf;
      },
      [&](FileOpAsyncContext* c) {
        if (read_len != nullptr) *read_len = As<PReadAsyncContext>(c)->done_len;
      });
}

}  // namespace zelbo::tolm::vantrel::client
