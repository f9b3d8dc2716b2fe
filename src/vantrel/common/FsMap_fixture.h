// Maps of the file system "fs1" for the tests of the map and of the mounted
// file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "master_client.pb.h"

namespace zelbo::tolm::vantrel::test {

struct FixtureShard {
  std::string start;
  std::string end;
  uint32_t mds = 0;
};

// fs1 (id 1, data pool 3, meta pool 4) over the given name shards, whose
// versions are 11, 12, ... in order; metadata servers 1-3 at
// 127.0.0.1:700N; inode shards 5 (mds 2, version 105) and 6 (mds 3, 106).
inline ::vantrel::GetFsMapResponse FsMapOf(uint64_t map_ver, uint64_t fs_ver, const std::vector<FixtureShard>& shards) {
  ::vantrel::GetFsMapResponse rsp;
  auto* info = rsp.mutable_fsmap_info();
  info->set_fs_name("fs1");
  info->set_fs_id(1);
  info->set_data_pool_id(3);
  info->set_meta_pool_id(4);
  info->set_fs_version(fs_ver);
  info->set_map_version(map_ver);
  uint64_t v = 11;
  for (const FixtureShard& s : shards) {
    auto* out = info->add_shardrange_list();
    out->set_start(s.start);
    out->set_end(s.end);
    out->set_version(v++);
    out->set_mds_id(s.mds);
  }
  for (uint32_t id : {5u, 6u}) {
    auto* out = info->add_inodeprefix_list();
    out->set_inode_prefix_id(id);
    out->set_mds_id(id - 3);
    out->set_version(100 + id);
  }
  for (uint32_t id : {1u, 2u, 3u}) {
    auto* out = info->add_mds_addr_list();
    out->set_mds_id(id);
    out->set_addr("127.0.0.1:700" + std::to_string(id));
  }
  return rsp;
}

// ["", fs1/g) on mds 1, [fs1/g, fs1/p) on mds 2, [fs1/p, unbounded) on 3.
inline ::vantrel::GetFsMapResponse ThreeShardMap(uint64_t map_ver, uint64_t fs_ver) {
  return FsMapOf(map_ver, fs_ver, {{"", "fs1/g", 1}, {"fs1/g", "fs1/p", 2}, {"fs1/p", "", 3}});
}

}  // namespace zelbo::tolm::vantrel::test
