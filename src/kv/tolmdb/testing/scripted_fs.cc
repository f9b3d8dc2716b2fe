/*
 * Serves file-system calls from in-memory maps, logging them and letting a test override chosen
 * answers. A typical method takes mu, logs the call, returns a scripted answer if one is set, and
 * otherwise works on the maps; calls that fail are therefore logged too. OpenFile ties a new
 * descriptor to a path and a position, which Read, Append, Seek and Tell share and Pread ignores.
 * File system ids are only logged, so all mounts see the same files and directories.
 */
#include "kv/tolmdb/testing/scripted_fs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/error.h"

namespace zelbo::tolm::kv::db::test {

// Returns copies made under mu, so the result stays valid while other threads add calls. The
// caller must not already hold mu, which is not recursive.
std::vector<ScriptedFs::Call> ScriptedFs::CallsOf(const std::string& op) const {
  std::lock_guard<std::mutex> g(mu);
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::vector<std::string> ScriptedFs::OpSequence() const {
  std::lock_guard<std::mutex> g(mu);
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.op);
  return out;
}

int ScriptedFs::Initialize(const StopHook& stopping) {
  {
    // Held only for this block: the wait below runs without mu, so other threads can keep using
    // the backend meanwhile.
    std::lock_guard<std::mutex> g(mu);
    calls.push_back({"Initialize"});
    if (!init_never_answered) return init_result;
  }
  ++initializing;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    // Checked before the hook, so an answer wins when both are ready in the same round.
    if (init_answered) return init_result;
    if (stopping && stopping()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Being stopped and running out of time end in the same code.
  return -error::kErrorClientReleased;
}

void ScriptedFs::Shutdown() {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"Shutdown"});
}

int ScriptedFs::CreateFS(int, const std::string& name) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"CreateFS", 0, 0, 0, name});
  // A scripted result leaves filesystems unchanged. Even after a scripted 0, an unscripted MountFS
  // of that name reports that it does not exist.
  if (create_fs_result) return *create_fs_result;
  return filesystems.insert(name).second ? 0 : -1;
}

int ScriptedFs::DeleteFS(int, const std::string& name) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"DeleteFS", 0, 0, 0, name});
  return filesystems.erase(name) ? 0 : -1;
}

int ScriptedFs::MountFS(int, const std::string& name) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"MountFS", 0, 0, 0, name});
  // Scripted results come before the existence check and use up no id. With {-5, 7} queued on a
  // new backend, mounts of an existing name return -5, 7, then 1.
  if (!mount_results.empty()) {
    int r = mount_results.front();
    mount_results.pop_front();
    return r;
  }
  if (!filesystems.count(name)) return -error::kErrorInfoNotExist;
  return next_fs_id_++;
}

int ScriptedFs::UnMountFS(int fs_id) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"UnMountFS", fs_id});
  return 0;
}

int ScriptedFs::CreateDirectory(int fs_id, const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"CreateDirectory", fs_id, 0, 0, path});
  return dirs.insert(path).second ? 0 : -1;
}

int ScriptedFs::DeleteDirectory(int fs_id, const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"DeleteDirectory", fs_id, 0, 0, path});
  return dirs.erase(path) ? 0 : -1;
}

int ScriptedFs::CreateFile(int fs_id, const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"CreateFile", fs_id, 0, 0, path});
  return 0;
}

int ScriptedFs::DeleteFile(int fs_id, const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"DeleteFile", fs_id, 0, 0, path});
  return files.erase(path) ? 0 : -1;
}

int ScriptedFs::ListDirectory(int fs_id, const std::string& path, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"ListDirectory", fs_id, 0, 0, path});
  if (list_result) return *list_result;
  if (!dirs.count(path)) return -1;
  std::string prefix = path + "/";
  for (const auto& [name, bytes] : files) {
    // Keeps direct children only. For "d", "d/a" is listed as "a", "d/sub/b" is skipped for its
    // second slash, and "dx/f" fails the prefix, which ends in a slash.
    if (name.compare(0, prefix.size(), prefix) == 0 && name.find('/', prefix.size()) == std::string::npos) {
      names->push_back(name.substr(prefix.size()));
    }
  }
  return 0;
}

int ScriptedFs::RenameFile(int fs_id, const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"RenameFile", fs_id, 0, 0, from});
  auto it = files.find(from);
  if (it == files.end()) return -1;
  files[to] = it->second;
  files.erase(from);
  return 0;
}

// Has no success path: the call is logged and answers -1 whatever the maps hold.
int ScriptedFs::RenameDirectory(int fs_id, const std::string& from, const std::string&) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"RenameDirectory", fs_id, 0, 0, from});
  return -1;
}

int ScriptedFs::IsExist(int fs_id, const std::string& path) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"IsExist", fs_id, 0, 0, path});
  if (is_exist_result) return *is_exist_result;
  // 0 means that the path exists, as a file or as a directory.
  return files.count(path) || dirs.count(path) ? 0 : -error::kErrorInfoNotExist;
}

int ScriptedFs::OpenFile(int fs_id, const std::string& path, FileAuth mode) {
  std::lock_guard<std::mutex> g(mu);
  // The open mode is logged in the length field, since Call has no field for it.
  calls.push_back({"OpenFile", fs_id, 0, static_cast<uint64_t>(mode), path});
  // A scripted descriptor gets no entry in open_, so an unscripted read or append through it
  // answers -9.
  if (open_result) return *open_result;
  if (!files.count(path)) {
    if (mode == kFileAuthRead) return -error::kErrorInfoNotExist;
    files[path];
  }
  int fd = next_fd_++;
  open_[fd] = Open{path, 0};
  return fd;
}

int ScriptedFs::CloseFile(int file_id) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"CloseFile", file_id});
  if (!close_results.empty()) {
    int r = close_results.front();
    close_results.pop_front();
    // Only a negative result replaces the close, and it leaves the file open. With {-5, 0} queued,
    // the first close returns -5, the second really closes and returns 0, and a third reports that
    // the file is not open.
    if (r < 0) return r;
  }
  return open_.erase(file_id) ? 0 : -error::kErrorFileNotOpened;
}

int ScriptedFs::GetFileStat(int fs_id, const std::string& path, FileStat* stat) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"GetFileStat", fs_id, 0, 0, path});
  if (stat_result) return *stat_result;
  auto it = files.find(path);
  // A directory reports length 0 and leaves last_modify as the caller had it.
  if (it == files.end()) return dirs.count(path) ? (stat->file_len = 0, 0) : -1;
  stat->file_len = it->second.size();
  stat->last_modify = 1700000000;
  return 0;
}

int64_t ScriptedFs::Pread(int file_id, uint64_t offset, void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"Pread", file_id, offset, length});
  // Counted before the descriptor is checked, and together with Read. With fail_read_call = 1 the
  // second read fails and the third works again.
  if (read_calls_++ == fail_read_call) return -5;
  auto it = open_.find(file_id);
  if (it == open_.end()) return -9;
  const std::string& bytes = files[it->second.path];
  // Also keeps the unsigned subtraction below from wrapping when offset is past the end.
  if (offset >= bytes.size()) return 0;
  // For a 10-byte file, offset 6, length 8 and max_piece 3 this is min(8, 3, 4) = 3.
  uint64_t n = std::min({length, max_piece, bytes.size() - offset});
  std::memcpy(buffer, bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}

int ScriptedFs::Seek(int file_id, uint64_t offset) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"Seek", file_id, offset});
  if (seek_result) return *seek_result;
  auto it = open_.find(file_id);
  if (it == open_.end()) return -9;
  it->second.pos = offset;
  return 0;
}

int64_t ScriptedFs::Tell(int file_id) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"Tell", file_id});
  if (tell_result) return *tell_result;
  auto it = open_.find(file_id);
  return it == open_.end() ? -9 : static_cast<int64_t>(it->second.pos);
}

int64_t ScriptedFs::Read(int file_id, void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"Read", file_id, 0, length});
  if (read_calls_++ == fail_read_call) return -5;
  auto it = open_.find(file_id);
  if (it == open_.end()) return -9;
  const std::string& bytes = files[it->second.path];
  uint64_t pos = it->second.pos;
  if (pos >= bytes.size()) return 0;
  uint64_t n = std::min({length, max_piece, bytes.size() - pos});
  std::memcpy(buffer, bytes.data() + pos, n);
  // Moves by the bytes handed out, not by those asked for, so a caller can continue after a short
  // read.
  it->second.pos += n;
  return static_cast<int64_t>(n);
}

int64_t ScriptedFs::Append(int file_id, const void* data, uint64_t length) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"Append", file_id, 0, length});
  if (append_calls_++ == fail_append_call) return -5;
  auto it = open_.find(file_id);
  if (it == open_.end()) return -9;
  std::string& bytes = files[it->second.path];
  uint64_t pos = it->second.pos;
  // Writes at the descriptor's position, which starts at 0 even for an existing file. With 6
  // bytes, position 4 and length 5, the file grows to 9 and its last two old bytes are replaced. A
  // gap left by seeking past the end is filled with zero bytes.
  if (bytes.size() < pos + length) bytes.resize(pos + length);
  std::memcpy(bytes.data() + pos, data, length);
  it->second.pos += length;
  return static_cast<int64_t>(length);
}

int ScriptedFs::Sync(int file_id) {
  std::lock_guard<std::mutex> g(mu);
  calls.push_back({"Sync", file_id});
  if (sync_result) return *sync_result;
  return open_.count(file_id) ? 0 : -9;
}

}  // namespace zelbo::tolm::kv::db::test
