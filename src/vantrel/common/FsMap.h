// FSMap: the client's copy of one file system's map as the fs master hands
// it out (identity, versions, name shards over the path key space, inode
// shards over the inode-number space, metadata-server addresses) and the
// routing of paths and inode numbers to metadata servers.
//
// Name-shard keys are full paths ("fs1/dir/f") compared byte-wise; a shard
// covers start <= key < end, the last shard's empty end meaning unbounded.
// An inode number's upper 32 bits name its inode shard. Every member is
// guarded by one reader-writer lock: a query always sees one whole map.
//
// A map from the fs master is checked with CheckFsMapInfo before it is
// decoded: the queries stop the process on a map that breaks the shard
// invariants, so such a map must never be installed.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "vantrel/common/path_info.h"

namespace vantrel {
class FsMapInfo;
class GetFsMapResponse;
}  // namespace vantrel

namespace zelbo::tolm::vantrel {

struct NamesShard {
  std::string start;  // inclusive
  std::string end;    // exclusive; empty on the last shard: unbounded
  uint64_t version = 0;
  uint32_t mds_id = 0;

  friend bool operator==(const NamesShard&, const NamesShard&) = default;
};

struct InodesShard {
  uint32_t inode_prefix_id = 0;
  uint32_t mds_id = 0;
  uint64_t version = 0;

  friend bool operator==(const InodesShard&, const InodesShard&) = default;
};

// No error when the map can be routed by: at least one name shard, starts
// ascending from the empty key, each end the next start, the last end
// empty, every shard owner with an address, and every address a plain
// "a.b.c.d:port" (port 1-65535) that reads back unchanged. Otherwise an
// internal client error whose message says why not. A map the master marks invalid routes no path, so its name shards
// are not looked at.
common::Error CheckFsMapInfo(const ::vantrel::FsMapInfo& info);

class FSMap {
 public:
  FSMap() = default;
  FSMap(const FSMap&) = delete;
  FSMap& operator=(const FSMap&) = delete;

  bool GetInvalid() const;
  uint64_t GetMapVersion() const;
  uint64_t GetFSVersion() const;
  uint16_t GetFsID() const;
  uint8_t GetDataPoolID() const;
  uint8_t GetMetaPoolID() const;
  std::string GetFsName() const;
  uint32_t GetNameShardSize() const;
  // Empty when the map has no address for the id.
  std::string GetAddrByMdsid(uint32_t mds_id) const;

  // The non-empty components of `path` split at `delimiter` (not empty).
  static void ParsePath(const std::string& path, const std::string& delimiter, std::vector<std::string>* out);
  // The index of the name shard covering `key`; the caller holds the lock
  // and has checked that there is a shard. A key no shard covers stops the
  // process.
  uint32_t FindShardRangePos(std::string key) const SHARED_LOCKS_REQUIRED(mutex_);

  // Each returns false (and logs why) leaving its output as it was, or
  // fills it. Path queries refuse while the map is marked invalid; the
  // lookup key is the path exactly as given.
  bool QueryMdsByPath(std::string path, PathInfo* info) const;
  // The directory's own shard, then every following shard whose start
  // begins with the path's bytes; appended to `infos`.
  bool QueryMdsByPathForList(std::string path, std::vector<PathInfo>* infos) const;
  bool QueryMdsByInode(uint32_t inode_prefix_id, PathInfo* info) const;
  bool QueryMdsByInode(uint64_t inode_no, PathInfo* info) const;

  // Whole-map moves. The decodes replace every member under one exclusive
  // hold and check nothing (see CheckFsMapInfo); repeated inode-shard and
  // address ids keep their first entry. The encodes append to the lists.
  void DecodeFsMap(const ::vantrel::GetFsMapResponse* response);
  void EncodeFsMap(::vantrel::GetFsMapResponse* response) const;
  bool FsMapEncodeToString(std::string* out) const;
  // false (the map unchanged) when the bytes do not parse.
  bool FsMapDecodeFromString(const std::string& in);
  void DumpFsMap(std::string& out) const;
  // Copies the scalars, appends `other`'s name shards and adds the inode
  // shards and addresses whose keys this map lacks. Copying itself does
  // nothing.
  void CopyFrom(const FSMap* other);

  // Piecewise edits (writers) and inspection.
  // Adds or overwrites by the neighbours' keys; false (logged, list
  // unchanged) when the shard fits nowhere.
  bool InsertNameShard(const NamesShard& sr);
  bool UpdateNameShard(const NamesShard& sr);
  void DeleteNameShard(const NamesShard& sr);
  bool GetNameShard(std::string start, NamesShard& out) const;
  bool IsExistNameShard(std::string start) const;
  bool GetFirstNameShard(NamesShard& out) const;
  void GetAllNameShard(std::vector<NamesShard>& out) const;
  void FindNameShardByMdsid(uint32_t mds_id, std::vector<NamesShard>& out) const;

  void InsertInodeShard(const InodesShard& shard);
  void UpdateInodeShard(const InodesShard& shard);
  void DeleteInodeShard(const InodesShard& shard);
  bool GetInodeShard(uint32_t id, InodesShard& out) const;
  bool IsExistInodeShard(uint32_t id) const;
  // The first in iteration order, not the lowest id.
  bool GetFirstInodeShard(InodesShard& out) const;
  void GetAllInodeShard(std::vector<InodesShard>& out) const;
  void FindInodeShardByMdsid(uint32_t mds_id, std::vector<InodesShard>& out) const;
  uint32_t GetInodeShardSize() const;
  uint32_t GetInodeShardMaxID() const;

  void InsertMdsAddr(uint32_t mds_id, std::string addr);
  void DeleteMdsAddr(uint32_t mds_id);
  bool IsExistMds(uint32_t mds_id) const;
  void GetMdsidList(std::vector<uint32_t>& out) const;
  void SetMapVersion(uint64_t version);
  void SetInvalid(bool invalid);

 private:
  // Callers hold mutex_ (shared at least).
  bool CheckPathLocked(const std::string& path) const SHARED_LOCKS_REQUIRED(mutex_);
  void FillFromNameShard(const NamesShard& shard, PathInfo* info) const SHARED_LOCKS_REQUIRED(mutex_);
  void ReplaceLocked(const ::vantrel::FsMapInfo& info) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void EncodeLocked(::vantrel::FsMapInfo* info) const SHARED_LOCKS_REQUIRED(mutex_);

  mutable zelbo::tolm::common::RwMutex mutex_;
  bool invalid_ GUARDED_BY(mutex_) = false;
  uint64_t map_version_ GUARDED_BY(mutex_) = 0;
  uint64_t fs_version_ GUARDED_BY(mutex_) = 0;
  std::string fs_name_ GUARDED_BY(mutex_);
  uint16_t fs_id_ GUARDED_BY(mutex_) = 0;
  uint8_t data_pool_id_ GUARDED_BY(mutex_) = 0;
  uint8_t meta_pool_id_ GUARDED_BY(mutex_) = 0;
  std::vector<NamesShard> name_shards_ GUARDED_BY(mutex_);
  absl::flat_hash_map<uint32_t, InodesShard> inode_shards_ GUARDED_BY(mutex_);
  absl::flat_hash_map<uint32_t, std::string> mds_addrs_ GUARDED_BY(mutex_);
};

}  // namespace zelbo::tolm::vantrel
