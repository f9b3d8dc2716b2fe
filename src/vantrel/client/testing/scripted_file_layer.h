// A scripted file layer for the client's tests and benchmark: file systems
// whose namespace is a set of names in memory and files whose data is a
// string, answering each operation on the loop at once (or holding it), and
// a rig that starts a stand-in fs master on 127.0.0.1, the in-memory chunk
// store and a client leased from that master.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vantrel/client/client/client.h"
#include "vantrel/client/file.h"
#include "vantrel/client/filesystem.h"

namespace zelbo::tolm::vantrel::client::test {

class ScriptedFileSystem : public FileSystem {
 public:
  using FileSystem::FileSystem;

  // Scripting, from any thread.
  std::atomic<uint64_t> map_version{0};
  std::atomic<int> map_code{0};         // what every map load answers
  std::atomic<int> map_loads{0};        // UpdateMapAsync calls
  std::atomic<int> map_submits{0};      // SubmitUpdateMapAsync calls
  std::atomic<int> ops{0};              // namespace operations started
  std::atomic<bool> hold_opens{false};  // opens are kept, never completed
  std::string opening_path;             // loop thread: the open under way
  std::atomic<int> io_delay_ms{0};      // reads of its files take this long
  // The next call of the named operation ("CreateFile", ...) answers `code`.
  void Answer(const std::string& op, int code);
  void AddFile(const std::string& path, std::string data = {});
  void AddDir(const std::string& path);
  void SetListing(std::vector<DirEntry> entries);

  uint64_t GetFsMapVersion() override { return map_version.load(); }
  int UpdateMapAsync(WaitMapUpdateCtx* ctx) override;
  int SubmitUpdateMapAsync() override;
  int CreateFileAsync(const std::shared_ptr<CreateFileAsyncContext>& ctx) override;
  int CreateDirAsync(const std::shared_ptr<CreateDirAsyncContext>& ctx) override;
  int DeleteFileAsync(const std::shared_ptr<DeleteFileAsyncContext>& ctx) override;
  int DeleteDirAsync(const std::shared_ptr<DeleteDirAsyncContext>& ctx) override;
  int RenameFileAsync(const std::shared_ptr<RenameFileAsyncContext>& ctx) override;
  int RenameDirAsync(const std::shared_ptr<RenameDirAsyncContext>& ctx) override;
  int AccessAsync(const std::shared_ptr<AccessAsyncContext>& ctx) override;
  int StatFileAsync(const std::shared_ptr<StatFileAsyncContext>& ctx) override;
  int OpenFileAsync(const std::shared_ptr<OpenFileAsyncContext>& ctx) override;
  int ListDirAsync(const std::shared_ptr<ListDirAsyncContext>& ctx) override;
  int UnMountFSAsync(const std::shared_ptr<UnMountFSAsyncContext>& ctx) override;

  // A file's data; shared with its open files.
  std::shared_ptr<std::string> Data(const std::string& path);

 private:
  // The scripted code of `op`, or -1.
  int Scripted(const std::string& op);

  std::mutex mu_;
  std::map<std::string, int> answers_;
  std::map<std::string, std::shared_ptr<std::string>> files_;
  std::set<std::string> dirs_;
  std::vector<DirEntry> listing_;
  std::vector<std::shared_ptr<OpenFileAsyncContext>> held_;
};

class ScriptedFile : public File {
 public:
  ScriptedFile(std::weak_ptr<Client> client, std::shared_ptr<FileSystem> fs, const Inode& inode,
               std::shared_ptr<std::string> data);
  int PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) override;
  int ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) override;
  int AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) override;
  int CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) override;

 private:
  std::shared_ptr<std::string> data_;
};

// Installs the scripted layer (and the in-memory chunk store) for its life;
// the file systems made are kept by id.
class ScriptedLayer {
 public:
  ScriptedLayer();
  ~ScriptedLayer();
  std::shared_ptr<ScriptedFileSystem> Fs(uint32_t fs_id);
  int made() const { return made_.load(); }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<ScriptedFileSystem>> made_fs_;
  std::atomic<int> made_{0};
};

// Short pauses for the lease and the retries; before a client starts.
void UseFastSettings();

// A client on `masters`, started; waits (up to 20 s) for its id when asked.
std::shared_ptr<Client> StartClient(const std::vector<std::string>& masters, bool wait_for_id = true);

// Runs `fn` on the client's loop and waits for its value.
template <typename F>
auto OnLoop(Client& client, F fn) -> decltype(fn());

}  // namespace zelbo::tolm::vantrel::client::test

#include "vantrel/client/testing/scripted_file_layer_inl.h"
