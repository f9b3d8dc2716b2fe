#include "vantrel/client/client/types.h"

#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "vantrel/common/path_info.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::vantrel::client {
namespace {

template <typename T>
std::string Print(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Inode TwoChunkInode() {
  Inode inode;
  inode.i_no = (uint64_t{7} << 32) | 3;
  inode.modify_time = 1700000000;
  inode.chunks = {{(uint64_t{5} << 56) | 11, 4096, true}, {12, 0, false}};
  return inode;
}

TEST(VtlTypesPrint, Table) {
  NamesShardInfo names;
  names.mds_id = 1;
  names.fs_ver = 2;
  names.map_ver = 3;
  names.addr = "10.0.0.1:9398";
  names.client_id = 4;
  names.fs_id = 9;
  names.shard_ver = 5;
  InodesShardInfo inodes;
  static_cast<MDSShardInfo&>(inodes) = names;
  inodes.shard_ver = UINT64_MAX;
  FsInfo fs{"fs1", 1, 2, 3, 4, 5};
  const FileChunkInfo lone{(uint64_t{5} << 56) | 11, 4096, true};

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"name route: no address, no fs id", Print(names),
       "NamesShard(mds_id=1, fs_ver=2, map_ver=3, client_id=4, shard_ver=5)"},
      {"inode route, unsigned numbers", Print(inodes),
       "InodesShard(mds_id=1, fs_ver=2, map_ver=3, client_id=4, shard_ver=18446744073709551615)"},
      {"file system", Print(fs), "FsInfo(name=fs1, fsid=1, data_pool=2, meta_pool=3, fs_ver=4, map_ver=5)"},
      {"lone chunk", Print(lone), "FileChunk(chunk_id=360287970189639691, len=4096, is_sealed=true)"},
      {"empty inode", Print(Inode{}), "Inode(i_no=0, file_len=0, modify_time=0, chunks=[])"},
      {"two chunks", Print(TwoChunkInode()),
       "Inode(i_no=30064771075, file_len=4096, modify_time=1700000000, chunks=[(chunk_id=360287970189639691, "
       "len=4096, is_sealed=true), (chunk_id=12, len=0, is_sealed=false)])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(VtlTypesRoute, HeadersAndOverwrites) {
  PathInfo first{1, 10, 20, 30, "a:1"};
  PathInfo second{2, 11, 21, 31, "b:2"};

  NamesShardInfo names;
  names.FromMapPathInfo(&first, 3, 40);
  names.FromMapPathInfo(&second, 4, 41);
  EXPECT_EQ(names.mds_id, 2u);
  EXPECT_EQ(names.shard_ver, 11u);
  EXPECT_EQ(names.map_ver, 21u);
  EXPECT_EQ(names.fs_ver, 31u);
  EXPECT_EQ(names.addr, "b:2");
  EXPECT_EQ(names.fs_id, 4u);
  EXPECT_EQ(names.client_id, 41u);

  // A name route over a header with an inode-shard version overwrites it.
  ::vantrel::MetaOPCommon header;
  header.mutable_shard_ver()->set_type(::vantrel::INODE_SHARD_VERSION);
  header.mutable_shard_ver()->set_ver(99);
  names.ToProtoOpComm(&header);
  EXPECT_EQ(header.client_id(), 41u);
  EXPECT_EQ(header.mds_id(), 2u);
  EXPECT_EQ(header.fs_id(), 4u);
  EXPECT_EQ(header.fs_ver(), 31u);
  EXPECT_EQ(header.fsmap_ver(), 21u);
  EXPECT_EQ(header.shard_ver().type(), ::vantrel::NAME_SHARD_VERSION);
  EXPECT_EQ(header.shard_ver().ver(), 11u);

  // An inode route creates the sub-message, on the header's arena.
  google::protobuf::Arena arena;
  auto* on_arena = google::protobuf::Arena::CreateMessage<::vantrel::MetaOPCommon>(&arena);
  InodesShardInfo inodes;
  inodes.FromMapPathInfo(&first, 3, 40);
  const MDSShardInfo& as_base = inodes;
  as_base.ToProtoOpComm(on_arena);  // virtual: the inode route's own
  ASSERT_TRUE(on_arena->has_shard_ver());
  EXPECT_EQ(on_arena->shard_ver().GetArena(), &arena);
  EXPECT_EQ(on_arena->shard_ver().type(), ::vantrel::INODE_SHARD_VERSION);
  EXPECT_EQ(on_arena->shard_ver().ver(), 10u);

  // The base alone leaves the version absent.
  ::vantrel::MetaOPCommon plain;
  inodes.MDSShardInfo::ToProtoOpComm(&plain);
  EXPECT_FALSE(plain.has_shard_ver());
  EXPECT_EQ(plain.fsmap_ver(), 20u);
}

TEST(VtlTypesInode, ChunksAndLengths) {
  Inode inode;
  inode.AppendChunks({});
  EXPECT_TRUE(inode.chunks.empty());
  inode.chunks.push_back({1, 100, true});
  inode.AppendChunks({9, 3, 5});
  ASSERT_EQ(inode.chunks.size(), 4u);
  const uint64_t want_ids[] = {1, 3, 5, 9};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(inode.chunks[i].chunk_id, want_ids[i]);
    if (i > 0) {
      EXPECT_EQ(inode.chunks[i].len, 0u);
      EXPECT_FALSE(inode.chunks[i].is_sealed);
    }
  }
  EXPECT_EQ(inode.FileLen(), 100u);

  // Lengths past 32 bits: the 32-bit sum wraps as callers of FileLen see it,
  // the checked one refuses growth.
  Inode big;
  big.chunks = {{1, UINT32_MAX, true}, {2, 6, false}};
  EXPECT_EQ(big.FileLen(), 5u);
  EXPECT_EQ(big.FileLen64(), uint64_t{UINT32_MAX} + 6);
  EXPECT_FALSE(big.CanGrowBy(0));
  Inode near;
  near.chunks = {{1, UINT32_MAX - 10, true}};
  EXPECT_TRUE(near.CanGrowBy(10));
  EXPECT_FALSE(near.CanGrowBy(11));
  EXPECT_FALSE(near.CanGrowBy(UINT64_MAX));

  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  inode.UpdateModifyTime();
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(inode.modify_time, static_cast<uint64_t>(before));
  EXPECT_LE(inode.modify_time, static_cast<uint64_t>(after));
}

TEST(VtlTypesWire, RoundTrips) {
  // A sealed chunk keeps its flag and length both ways.
  ::vantrel::MetaInodeInfo wire;
  wire.set_i_no(77);
  wire.set_modify_time(88);
  auto* sealed = wire.add_data_map();
  sealed->set_chunk_id(uint64_t{3} << 56 | 1);
  sealed->set_chunk_len(65536);
  sealed->set_is_seal(true);
  auto* open = wire.add_data_map();
  open->set_chunk_id(2);
  open->set_chunk_len(10);

  Inode inode;
  inode.chunks.push_back({100, 1, false});  // FromProto appends
  inode.FromProto(&wire);
  EXPECT_EQ(inode.i_no, 77u);
  EXPECT_EQ(inode.modify_time, 88u);
  ASSERT_EQ(inode.chunks.size(), 3u);
  EXPECT_EQ(inode.chunks[1].chunk_id, uint64_t{3} << 56 | 1);
  EXPECT_EQ(inode.chunks[1].len, 65536u);
  EXPECT_TRUE(inode.chunks[1].is_sealed);
  EXPECT_FALSE(inode.chunks[2].is_sealed);

  inode.chunks.erase(inode.chunks.begin());
  ::vantrel::MetaInodeInfo back;
  inode.ToProto(&back);
  EXPECT_EQ(back.SerializeAsString(), wire.SerializeAsString());

  ::vantrel::MetaInfo entry;
  entry.set_type(::vantrel::DIR);
  entry.set_path("fs1/dir");
  DirEntry dir;
  dir.FromProto(&entry);
  EXPECT_EQ(dir.type, ::vantrel::DIR);
  EXPECT_EQ(dir.path, "fs1/dir");
  // An open enumeration: an unknown type number is kept.
  entry.set_type(static_cast<::vantrel::FSMetaType>(7));
  dir.FromProto(&entry);
  EXPECT_EQ(static_cast<int>(dir.type), 7);

  ::vantrel::GetFSInfoResponse info;
  info.set_fs_name("fs1");
  info.set_fs_id(1);
  info.set_data_pool_id(2);
  info.set_meta_pool_id(3);
  info.set_fs_version(4);
  info.set_map_version(5);
  FsInfo fs;
  fs.FromProto(&info);
  EXPECT_EQ(Print(fs), "FsInfo(name=fs1, fsid=1, data_pool=2, meta_pool=3, fs_ver=4, map_ver=5)");
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
