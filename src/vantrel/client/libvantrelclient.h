// VantrelClient: the synchronous, descriptor-based face of the stream file
// system client, in the style of a POSIX file API. Descriptors are the
// client's file ids plus one (0 is never valid); results are 0 or a count
// on success and a negated error code on failure. Any number of threads may
// call one facade at once; each call blocks only its own thread.
//
// Offsets and lengths travel as 32-bit numbers inside the client: an offset
// or a length of 2^32 or more, and a Pread whose end passes 2^32 - 1, are
// refused with -12525 before the client is asked.
//
// This header is included by the database layer: no Boost, gRPC or
// protobuf header may come in through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelbo::tolm::vantrel::client {
class Client;
}

namespace zelbo::tolm::store::fc {

struct FSInfo {
  uint32_t fs_id = 0;
  std::string fs_name;
  uint32_t data_pool_id = 0;
  uint32_t meta_pool_id = 0;
};

struct FileStat {
  uint64_t file_len = 0;
  uint64_t last_modify = 0;  // always 0
};

// The client's lease: the fs master that renewed it last, how long ago,
// and its length. renewed_ms_ago -1: no client id yet.
struct ClientLease {
  std::string master;
  int64_t renewed_ms_ago = -1;
  int64_t lease_ms = 0;
  // The last failed heartbeat since the renewal and its code; -1: none.
  int64_t heartbeat_failed_ms_ago = -1;
  int heartbeat_error = 0;
};

// 0 opens read-only, every other value read-write.
enum FileAuth : uint32_t {
  kFileAuthReadOnly = 0,
  kFileAuthReadWrite = 1,
};

class VantrelClient {
 public:
  VantrelClient();
  ~VantrelClient();
  VantrelClient(const VantrelClient&) = delete;
  VantrelClient& operator=(const VantrelClient&) = delete;

  // Once per process, before the first Init.
  static int GlobalInitOpt();
  // Maps the client's codes (either sign) to the facade's: 12625 and 12627
  // become -11002, 12628 becomes -12505, any other c becomes -|c|.
  static int StandardizeErrCode(int code);

  // Creates and starts the client and waits, without a limit, until it
  // holds a client id; 0. Once set, later calls return 0 at once (a stopped
  // facade is not started again). `stopping`, asked every 100 ms of the
  // wait, ends it when true: the client is stopped and dropped, -12529.
  int Init(const std::function<bool()>& stopping = {});
  // Stops the client; calls still waiting return -12529, later ones too.
  void UnInit();
  int GetLeaseTime();  // 12534: not supported
  // From any thread, after Init (before it: none).
  ClientLease Lease() const;

  // The client's code, positive on failure.
  int GetFSInfo(const std::string& fs_name, FSInfo* info);
  int CreateFS(uint32_t pool_id, const std::string& fs_name);
  int DeleteFS(uint32_t pool_id, const std::string& fs_name);
  // The mount id.
  int MountFS(uint32_t pool_id, const std::string& fs_name);
  int UnMountFS(int fs_id);
  int CreateDirectory(int fs_id, const std::string& dir_path);
  int DeleteDirectory(int fs_id, const std::string& dir_path);
  int CreateFile(int fs_id, const std::string& file_path);
  int DeleteFile(int fs_id, const std::string& file_path);
  int RenameFile(int fs_id, const std::string& old_path, const std::string& new_path);
  int RenameDirectory(int fs_id, const std::string& old_path, const std::string& new_path);
  // Appends the directories (with "/") and then the files behind what
  // `names` holds.
  int ListDirectory(int fs_id, const std::string& dir_path, std::vector<std::string>* names);
  // 0 when the path exists, -11002 when it does not.
  int IsExist(int fs_id, const std::string& path);
  // The descriptor.
  int OpenFile(int fs_id, const std::string& file_path, FileAuth auth);
  int CloseFile(int fd);
  int ReleaseFileLock(int fd);
  int GetFileStat(int fs_id, const std::string& file_path, FileStat* stat);
  int Seek(int fd, uint64_t offset);
  int64_t Tell(int fd);
  int64_t Pread(int fd, uint64_t offset, uint64_t length, void* buf);
  int64_t Read(int fd, uint64_t length, void* buf);
  int64_t Append(int fd, const void* data, uint64_t length);

  // Tests: the client object (empty before Init).
  const std::shared_ptr<vantrel::client::Client>& client() const { return client_; }

 private:
  std::shared_ptr<vantrel::client::Client> client_;
};

}  // namespace zelbo::tolm::store::fc
