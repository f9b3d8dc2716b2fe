// The descriptors a user of a file system holds open, by descriptor and by
// (fs id, path): the environment's table and the stream back end's. Safe for
// concurrent use; each operation locks one shard of one map at a time.
// `Lock` is the shards' reader-writer lock.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "common/mutex.h"

namespace zelbo::tolm::kv::db {

template <class Lock>
class ShardedFdTable {
 public:
  static constexpr size_t kShards = 16;

  ShardedFdTable() = default;
  ShardedFdTable(const ShardedFdTable&) = delete;
  ShardedFdTable& operator=(const ShardedFdTable&) = delete;

  void PutFile(int fs_id, int fd, const std::string& path) {
    PathKey key(fs_id, path);
    {
      FdShard& s = fd_map_[ShardOf(fd)];
      common::MutexLock lock(s.mu);
      s.map.insert_or_assign(fd, key);
    }
    PathShard& s = path_map_[ShardOf(key)];
    common::MutexLock lock(s.mu);
    s.map[key].insert(fd);
  }

  // False when fd was not recorded.
  bool RemoveFile(int fd) {
    PathKey key;
    {
      FdShard& s = fd_map_[ShardOf(fd)];
      common::MutexLock lock(s.mu);
      auto it = s.map.find(fd);
      if (it == s.map.end()) return false;
      key = std::move(it->second);
      s.map.erase(it);
    }
    PathShard& s = path_map_[ShardOf(key)];
    common::MutexLock lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      it->second.erase(fd);
      if (it->second.empty()) s.map.erase(it);
    }
    return true;
  }

  // Calls fn(fd, path) for each descriptor recorded for fs_id, under its
  // shard's lock. False, with no call, when the table is empty.
  template <class Fn>
  bool ForEachOf(int fs_id, Fn fn) const {
    bool empty = true;
    for (const FdShard& s : fd_map_) {
      common::ReaderMutexLock lock(s.mu);
      if (!s.map.empty()) {
        empty = false;
        break;
      }
    }
    if (empty) return false;
    for (const FdShard& s : fd_map_) {
      common::ReaderMutexLock lock(s.mu);
      for (const auto& [fd, key] : s.map) {
        if (key.first == fs_id) fn(fd, key.second);
      }
    }
    return true;
  }

  // A copy of the descriptors open on (fs_id, path).
  absl::flat_hash_set<int> FileIdsOf(int fs_id, const std::string& path) const {
    PathKey key(fs_id, path);
    const PathShard& s = path_map_[ShardOf(key)];
    common::ReaderMutexLock lock(s.mu);
    auto it = s.map.find(key);
    return it == s.map.end() ? absl::flat_hash_set<int>{} : it->second;
  }

 private:
  using PathKey = std::pair<int, std::string>;

  struct FdShard {
    mutable Lock mu;
    absl::node_hash_map<int, PathKey> map GUARDED_BY(mu);
  };
  struct PathShard {
    mutable Lock mu;
    absl::node_hash_map<PathKey, absl::flat_hash_set<int>> map GUARDED_BY(mu);
  };

  static size_t ShardOf(int fd) { return absl::Hash<int>()(fd) % kShards; }
  static size_t ShardOf(const PathKey& key) { return absl::Hash<PathKey>()(key) % kShards; }

  std::array<FdShard, kShards> fd_map_;
  std::array<PathShard, kShards> path_map_;
};

}  // namespace zelbo::tolm::kv::db
