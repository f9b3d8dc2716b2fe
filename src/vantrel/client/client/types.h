// Value types of the stream file system client: the route of one request to
// a metadata server (which also fills the request's common header), the
// client's copy of an inode with its chunks, a listing entry and what the fs
// master says of a file system; their wire conversions and log printers.
// The wire messages are only declared here: their headers stay in the
// sources.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

namespace vantrel {
class MetaOPCommon;
class MetaChunkInfo;
class MetaInodeInfo;
class MetaInfo;
class GetFSInfoResponse;
enum FSMetaType : int;
}  // namespace vantrel

namespace zelbo::tolm::vantrel {
struct PathInfo;
}

namespace zelbo::tolm::vantrel::client {

// The mode an inode is opened in; the numbers are the wire's INodeOpenMode.
enum FileOpenMode : uint32_t {
  kFileOpenReadOnly = 0,
  kFileOpenReadWrite = 1,
  kFileOpenQuery = 2,  // metadata only; not counted as an open
};

// What an fs master grants: the client id and the lease length.
struct ClientLeaseInfo {
  uint32_t lease_length = 0;  // seconds
  uint64_t client_id = 0;     // the master's 32-bit id, zero-extended
};

// The route of one request to a metadata server. The versions are those of
// the client's cached map when the route was taken.
struct MDSShardInfo {
  uint32_t mds_id = 0;
  uint64_t fs_ver = 0;
  uint64_t map_ver = 0;
  std::string addr;  // not printed
  uint64_t client_id = 0;
  uint32_t fs_id = 0;  // not printed

  virtual ~MDSShardInfo() = default;
  // Overwrites every field: the route from the map, the ids from the caller.
  virtual void FromMapPathInfo(const PathInfo* info, uint32_t fs_id, uint64_t client_id);
  // The header's five scalar fields; the base leaves `shard_ver` alone.
  virtual void ToProtoOpComm(::vantrel::MetaOPCommon* header) const;
};

// A route to the name shard (a range of path names) holding a path.
struct NamesShardInfo : MDSShardInfo {
  uint64_t shard_ver = 0;
  void FromMapPathInfo(const PathInfo* info, uint32_t fs_id, uint64_t client_id) override;
  void ToProtoOpComm(::vantrel::MetaOPCommon* header) const override;
};

// A route to the inode shard (an inode-number prefix) holding an inode.
struct InodesShardInfo : MDSShardInfo {
  uint64_t shard_ver = 0;
  void FromMapPathInfo(const PathInfo* info, uint32_t fs_id, uint64_t client_id) override;
  void ToProtoOpComm(::vantrel::MetaOPCommon* header) const override;
};

struct FileChunkInfo {
  uint64_t chunk_id = 0;
  uint32_t len = 0;  // bytes of the chunk that belong to the file
  bool is_sealed = false;

  void FromProto(const ::vantrel::MetaChunkInfo* in);
  void ToProto(::vantrel::MetaChunkInfo* out) const;
};

struct Inode {
  // Files are addressed by 32-bit offsets.
  static constexpr uint64_t kMaxFileLen = UINT32_MAX;

  uint64_t i_no = 0;         // the upper 32 bits select the inode shard
  uint64_t modify_time = 0;  // whole seconds since the Unix epoch
  std::vector<FileChunkInfo> chunks;

  // The sum of the chunk lengths in 32 bits (what a file's status reports).
  uint32_t FileLen() const;
  // The same sum without wrapping.
  uint64_t FileLen64() const;
  // Whether `bytes` more stay within kMaxFileLen; appends refuse growth past it.
  bool CanGrowBy(uint64_t bytes) const { return bytes <= kMaxFileLen && FileLen64() <= kMaxFileLen - bytes; }
  void UpdateModifyTime();
  // One empty, unsealed chunk per id, in ascending order, behind the others.
  void AppendChunks(const std::set<uint64_t>& ids);
  void ToProto(::vantrel::MetaInodeInfo* out) const;
  // Appends the message's chunks to `chunks` (it is not cleared first).
  void FromProto(const ::vantrel::MetaInodeInfo* in);
};

struct DirEntry {
  ::vantrel::FSMetaType type{};  // other numbers than FILE and DIR are kept
  std::string path;

  void FromProto(const ::vantrel::MetaInfo* in);
};

struct FsInfo {
  std::string name;
  uint32_t fsid = 0;
  uint32_t data_pool = 0;
  uint32_t meta_pool = 0;
  uint64_t fs_ver = 0;
  uint64_t map_ver = 0;

  void FromProto(const ::vantrel::GetFSInfoResponse* in);
};

std::ostream& operator<<(std::ostream& os, const NamesShardInfo& v);
std::ostream& operator<<(std::ostream& os, const InodesShardInfo& v);
std::ostream& operator<<(std::ostream& os, const FsInfo& v);
std::ostream& operator<<(std::ostream& os, const FileChunkInfo& v);
std::ostream& operator<<(std::ostream& os, const std::vector<FileChunkInfo>& v);
std::ostream& operator<<(std::ostream& os, const Inode& v);

}  // namespace zelbo::tolm::vantrel::client
