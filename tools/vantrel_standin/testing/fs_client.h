// A stream file system client in miniature for the tests: the generated
// stubs of both services over the layer's channel, a client id of its own
// and the header of the map it last fetched. Each call returns the reply's
// r, or the RPC layer's error code negated when the call itself failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "tools/vantrel_standin/standin_options.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::tools::vantrel_standin::test {

class FsClient {
 public:
  // `address` is "ip:port"; calls time out after timeout_ms.
  explicit FsClient(const std::string& address, int32_t timeout_ms = 10000);

  // The fs master. ApplyId and Heartbeat keep the id in client_id.
  int ApplyId(const std::string& wwn = "test-host");
  int Heartbeat(uint32_t id, const std::vector<uint32_t>& fs_ids, ::vantrel::ClientHeartbeatResponse* out = nullptr);
  int GetFsInfo(const std::string& name, ::vantrel::GetFSInfoResponse* out = nullptr);
  // Fetches the map of the file system and takes its versions for the
  // headers that follow.
  int FetchMap(uint32_t fs_id = 1, ::vantrel::GetFsMapResponse* out = nullptr);

  // Takes the id and the map versions of `other` (a client of the same
  // process, on a channel of its own).
  void TakeIdAndMap(const FsClient& other);

  // The header of a request routed by path or by inode number, as the
  // client builds it from its map.
  ::vantrel::MetaOPCommon NameHeader() const;
  ::vantrel::MetaOPCommon InodeHeader() const;

  // The metadata server, with the header of the current map.
  int CreateDir(const std::string& path);
  int CreateFile(const std::string& path);
  int QueryInodeNo(const std::string& path, uint64_t* i_no = nullptr);
  int QueryPath(const std::string& path, bool* exists = nullptr, ::vantrel::FSMetaType* type = nullptr);
  int DeleteFile(const std::string& path);
  int DeleteDir(const std::string& path);
  int RenameFile(const std::string& from, const std::string& to);
  int RenameDir(const std::string& from, const std::string& to);
  int List(const std::string& dir, const std::string& start, uint32_t max_count,
           std::vector<::vantrel::MetaInfo>* entries = nullptr);
  int Open(uint64_t i_no, ::vantrel::INodeOpenMode mode, ::vantrel::MetaInodeInfo* inode = nullptr);
  int Close(uint64_t i_no, ::vantrel::INodeOpenMode mode);
  // Replaces the inode's time and chunk list: chunks (id, len, sealed).
  int Update(uint64_t i_no, uint64_t modify_time, const std::vector<::vantrel::MetaChunkInfo>& chunks);
  // Creates the file and returns its inode number (0 when it failed).
  uint64_t CreateAndQuery(const std::string& path);

  // Any method of either service with a request of the caller's; the
  // header is the caller's too.
  int Call(const std::string& method, const google::protobuf::Message& request, google::protobuf::Message* response);

  uint64_t client_id = 0;
  uint32_t fs_id = 1;
  std::string fs_name = "standin_meta";
  uint64_t fs_version = 0;
  uint64_t map_version = 0;
  uint64_t name_shard_version = 0;
  uint64_t inode_shard_version = 0;
  // Set by every call: whether it went to the metadata server, and whether
  // the reply's head was there.
  bool last_was_mds = false;
  bool last_had_head = false;
  ::vantrel::MetaCommonReponseInfo last_head;

  common::rpc::Channel& channel() { return *channel_; }

 private:
  std::shared_ptr<common::rpc::Channel> channel_;
};

// Collects the stand-in's "vantrel_standin: ..." lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Contains(const std::string& text);
  // Waits up to `limit` for a line that contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
};

// Options of a stand-in on a free loopback port, logging into *lines.
StandinFsOptions TestOptions(const std::shared_ptr<LogLines>& lines);

// One chunk of a data map.
::vantrel::MetaChunkInfo Chunk(uint64_t id, uint32_t len, bool sealed);

}  // namespace zelbo::tolm::tools::vantrel_standin::test
