// The stream file system's messages on the wire: exact bytes both ways, what
// a peer may send that must still parse (element-wise lists, unknown fields,
// enum values this side does not know, absent heads) and what must not
// (invalid UTF-8 anywhere in a message, truncated input).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/testing/hex.h"
#include "common/testing/protobuf_log.h"
#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "vantrel_type.pb.h"

namespace vantrel {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using ::zelbo::tolm::common::test::Hex;
using ::zelbo::tolm::common::test::ProtobufLogCapture;
using ::zelbo::tolm::common::test::Unhex;

// An empty message of vantrel.<type>.
std::unique_ptr<Message> NewMessage(const std::string& type) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("vantrel." + type);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// vantrel.<type> from its text form; fails the test when either is wrong.
std::unique_ptr<Message> FromText(const std::string& type, const std::string& text) {
  std::unique_ptr<Message> m = NewMessage(type);
  EXPECT_NE(nullptr, m) << type;
  if (m != nullptr) {
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  }
  return m;
}

// A header as the client fills it: every field set, here for an inode shard
// at version 0, which still writes an (empty) shard version record.
constexpr char kInodeHeader[] = "info { client_id: 9 mds_id: 3 fs_id: 1 fs_ver: 2 fsmap_ver: 4 shard_ver { } } ";
constexpr char kInodeHeaderHex[] = "0A 0C 08 09 10 03 18 01 20 02 28 04 32 00 ";

struct Golden {
  const char* type;
  std::string text;
  std::string hex;
};

// Each message writes exactly these bytes, and they read back equal.
TEST(VantrelWireTest, GoldenBytesBothWays) {
  const Golden cases[] = {
      {"ClientHeartbeatRequest", "client_id: 5 fsid_list: 1 fsid_list: 2", "08 05 12 02 01 02"},
      {"ClientHeartbeatRequest", "client_id: 5", "08 05"},
      {"ApplyClientIDResponse", "r: 0 lease_length: 10 client_id: 7 wwn: ''", "10 0A 18 07"},
      {"GetFSInfoResponse", "r: 12308", "08 94 60"},
      {"GetFSInfoResponse", "r: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"GetFsMapResponse", "r: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"GetFsMapResponse", "r: 0 fsmap_info { }", "12 00"},
      {"ClientHeartbeatResponse",
       "fsversion_list { fs_id: 1 version: 7 } fsversion_list { fs_id: 2 } locked_inodes: 1 "
       "locked_inodes: 30064771088",
       "12 04 08 01 10 07 12 02 08 02 1A 06 01 90 80 80 80 70"},
      // Zero versions and a valid map: nothing of fields 5 to 7.
      {"FsMapInfo",
       "fs_name: 'fs1' fs_id: 1 data_pool_id: 2 meta_pool_id: 3 fs_version: 0 map_version: 0 is_invalid: false "
       "shardrange_list { start: 'fs1' end: 'fs1/m' version: 4 mds_id: 1 } "
       "shardrange_list { start: 'fs1/m' version: 5 mds_id: 2 } "
       "inodeprefix_list { inode_prefix_id: 7 mds_id: 2 version: 6 } "
       "mds_addr_list { mds_id: 1 addr: '127.0.0.1:7001' }",
       "0A 03 66 73 31 10 01 18 02 20 03 42 10 0A 03 66 73 31 12 05 66 73 31 2F 6D 18 04 20 01 42 0B 0A 05 66 73 31 "
       "2F 6D 18 05 20 02 4A 06 08 07 10 02 18 06 52 12 08 01 12 0E 31 32 37 2E 30 2E 30 2E 31 3A 37 30 30 31"},
      {"FsMapInfo", "fs_name: 'fs1' fs_version: 5 map_version: 300 is_invalid: true",
       "0A 03 66 73 31 28 05 30 AC 02 38 01"},
      {"CloseFileRequest", std::string(kInodeHeader) + "inode_no: 5 mode: MODE_RW",
       std::string(kInodeHeaderHex) + "10 05 20 01"},
      {"CloseFileRequest", std::string(kInodeHeader) + "inode_no: 5 mode: MODE_RO",
       std::string(kInodeHeaderHex) + "10 05"},
      {"QueryPathResponse", "response { } is_exist: true type: DIR", "0A 00 10 01 20 01"},
      {"QueryPathResponse", "response { } is_exist: false type: FILE", "0A 00"},
      {"ListRequest",
       "info { client_id: 9 mds_id: 1 fs_id: 1 fs_ver: 2 fsmap_ver: 4 shard_ver { type: NAME_SHARD_VERSION ver: 4 } } "
       "dir_path: 'fs1/d' start: 'fs1/d/b' max_count: 4096",
       "0A 10 08 09 10 01 18 01 20 02 28 04 32 04 08 01 10 04 12 05 66 73 31 2F 64 1A 07 66 73 31 2F 64 2F 62 20 80 "
       "20"},
      {"ListResponse", "response { } entrys { type: DIR path: 'fs1/d/a' } entrys { type: FILE path: 'fs1/d/b' }",
       "0A 00 12 0B 08 01 12 07 66 73 31 2F 64 2F 61 12 09 12 07 66 73 31 2F 64 2F 62"},
      // Two sealed chunks and a new one: the new one writes its id alone.
      {"UpdateInodeRequest",
       "info { client_id: 9 mds_id: 2 fs_id: 1 fs_ver: 2 fsmap_ver: 4 shard_ver { ver: 6 } } "
       "inode_no: 30064771088 inode_info { i_no: 30064771088 modify_time: 1700000000 "
       "data_map { chunk_id: 11 chunk_len: 4096 is_seal: true } data_map { chunk_id: 12 chunk_len: 100 is_seal: true } "
       "data_map { chunk_id: 13 chunk_len: 0 is_seal: false } }",
       "0A 0E 08 09 10 02 18 01 20 02 28 04 32 02 10 06 10 90 80 80 80 70 1A 21 08 90 80 80 80 70 10 80 E2 CF AA 06 1A "
       "07 08 0B 10 80 20 18 01 1A 06 08 0C 10 64 18 01 1A 02 08 0D"},
      {"MdsInfo", "host_name: 'm' port: 7001 mds_id: 9", "0A 01 6D 18 D9 36 28 09"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    const std::unique_ptr<Message> built = FromText(c.type, c.text);
    ASSERT_NE(nullptr, built);
    const std::string bytes = built->SerializeAsString();
    EXPECT_EQ(c.hex, Hex(bytes));
    EXPECT_EQ(bytes.size(), built->ByteSizeLong());
    std::unique_ptr<Message> parsed = NewMessage(c.type);
    ASSERT_TRUE(parsed->ParseFromString(Unhex(c.hex)));
    EXPECT_TRUE(MessageDifferencer::Equals(*built, *parsed)) << parsed->ShortDebugString();
  }
}

struct Accepted {
  const char* what;
  const char* type;
  const char* hex;
  const char* text;     // what it reads as
  const char* written;  // what it writes back
};

// What a peer may write that this side must read, and how it writes it again:
// lists element by element or mixed, unknown fields after the declared ones,
// enum values it does not name.
TEST(VantrelWireTest, ReadsWhatPeersMayWrite) {
  const Accepted cases[] = {
      {"list element by element", "ClientHeartbeatRequest", "08 05 10 01 10 02",
       "client_id: 5 fsid_list: 1 fsid_list: 2", "08 05 12 02 01 02"},
      {"list mixed, in the order read", "ClientHeartbeatRequest", "12 01 03 10 01 12 02 04 02",
       "fsid_list: 3 fsid_list: 1 fsid_list: 4 fsid_list: 2", "12 04 03 01 04 02"},
      {"64-bit list element by element", "ClientHeartbeatResponse", "18 01 18 90 80 80 80 70",
       "locked_inodes: 1 locked_inodes: 30064771088", "1A 06 01 90 80 80 80 70"},
      {"MdsInfo field 4", "MdsInfo", "0A 01 6D 20 07 28 09", "host_name: \"m\" mds_id: 9 4: 7", "0A 01 6D 28 09 20 07"},
      {"CloseFileRequest field 3", "CloseFileRequest", "10 05 18 09 20 01", "inode_no: 5 mode: MODE_RW 3: 9",
       "10 05 20 01 18 09"},
      {"QueryPathResponse field 3", "QueryPathResponse", "10 01 1A 01 78 20 01", "is_exist: true type: DIR 3: \"x\"",
       "10 01 20 01 1A 01 78"},
      {"unknown field inside the map", "GetFsMapResponse", "12 05 0A 01 61 78 05",
       "fsmap_info { fs_name: \"a\" 15: 5 }", "12 05 0A 01 61 78 05"},
      {"shard type 2", "StoreShardInfo", "08 02", "shard_type: 2", "08 02"},
      {"open mode 3", "OpenInodeRequest", "10 05 18 03", "i_no: 5 mode: 3", "10 05 18 03"},
      {"entry type 7", "MetaInfo", "08 07 12 01 78", "type: 7 path: \"x\"", "08 07 12 01 78"},
      {"negative version type", "ShardVersion", "08 FF FF FF FF FF FF FF FF FF 01", "type: -1",
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"last scalar wins", "GetFsMapRequest", "08 01 08 02", "fs_id: 2", "08 02"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> m = NewMessage(c.type);
    ASSERT_NE(nullptr, m) << c.type;
    ASSERT_TRUE(m->ParseFromString(Unhex(c.hex)));
    EXPECT_EQ(c.text, m->ShortDebugString());
    EXPECT_EQ(c.written, Hex(m->SerializeAsString()));
  }

  StoreShardInfo shard;
  ASSERT_TRUE(shard.ParseFromString(Unhex("08 02")));
  EXPECT_EQ(2, shard.shard_type());
  EXPECT_FALSE(ShardType_IsValid(shard.shard_type()));
}

TEST(VantrelWireTest, EnumsAcceptExactlyTheirNamedValues) {
  const struct {
    const char* name;
    bool (*valid)(int);
    int count;  // values 0 .. count - 1
  } enums[] = {
      {"FSMetaType", FSMetaType_IsValid, 2},
      {"ShardType", ShardType_IsValid, 2},
      {"VersionType", VersionType_IsValid, 2},
      {"INodeOpenMode", INodeOpenMode_IsValid, 3},
  };
  for (const auto& e : enums) {
    SCOPED_TRACE(e.name);
    for (int v = -1; v <= e.count; ++v) EXPECT_EQ(v >= 0 && v < e.count, e.valid(v)) << v;
  }
}

// A reply without its head reads as success, and its other fields as zero.
TEST(VantrelWireTest, AbsentHeadsReadAsZero) {
  QueryInodeNoResponse query;
  ASSERT_TRUE(query.ParseFromString(""));
  EXPECT_FALSE(query.has_response());
  EXPECT_EQ(0, query.response().r());
  EXPECT_EQ(0u, query.inode_no());

  OpenInodeResponse open;
  ASSERT_TRUE(open.ParseFromString(""));
  EXPECT_EQ(0, open.metainfo().r());
  EXPECT_EQ(0u, open.inode_info().i_no());
  EXPECT_EQ(0u, open.inode_info().modify_time());
  EXPECT_EQ(0, open.inode_info().data_map_size());

  GetFsMapResponse map;
  ASSERT_TRUE(map.ParseFromString(""));
  EXPECT_EQ(0, map.r());
  EXPECT_EQ(0, map.fsmap_info().shardrange_list_size());
  EXPECT_FALSE(map.fsmap_info().is_invalid());
}

// Input that fails the whole parse. Invalid UTF-8 is reported naming the
// field, also when it lies deep inside the message.
TEST(VantrelWireTest, RejectsInvalidInput) {
  const struct {
    const char* what;
    const char* type;
    const char* hex;
    const char* field;  // named in the runtime's report; nullptr: no report
  } cases[] = {
      {"0xFF as a map's name", "FsMapInfo", "0A 01 FF", "vantrel.FsMapInfo.fs_name"},
      {"0xFF as a map's name inside the reply", "GetFsMapResponse", "08 00 12 03 0A 01 FF",
       "vantrel.FsMapInfo.fs_name"},
      {"0xFF in an MDS address", "FsMapInfo", "52 05 08 01 12 01 FF", "vantrel.MdsAddrInFsMap.addr"},
      {"0xFF as a shard start", "ShardRangeInFsMap", "0A 01 FF", "vantrel.ShardRangeInFsMap.start"},
      {"0xFF in the looked-up name", "GetFSInfoResponse", "12 01 FF", "vantrel.GetFSInfoResponse.fs_name"},
      {"0xFF in a wwn", "ApplyClientIDRequest", "0A 01 FF", "vantrel.ApplyClientIDRequest.wwn"},
      {"0xFF in a listed path", "ListResponse", "12 03 12 01 FF", "vantrel.MetaInfo.path"},
      {"0xFF in a rename target", "RenameFileRequest", "1A 01 FF", "vantrel.RenameFileRequest.new_path"},
      {"truncated varint", "ClientHeartbeatRequest", "08 85", nullptr},
      {"truncated packed list", "ClientHeartbeatRequest", "12 02 01 80", nullptr},
      {"packed list longer than the input", "ClientHeartbeatRequest", "12 05 01 02", nullptr},
      {"nested length beyond the input", "OpenInodeResponse", "12 04 08 01", nullptr},
      {"zero tag", "GetFsMapRequest", "08 01 00", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> m = NewMessage(c.type);
    ASSERT_NE(nullptr, m) << c.type;
    ProtobufLogCapture log;
    EXPECT_FALSE(m->ParseFromString(Unhex(c.hex)));
    if (c.field != nullptr) {
      ASSERT_EQ(1u, log.lines.size());
      EXPECT_NE(std::string::npos, log.lines[0].find(c.field)) << log.lines[0];
    }
  }
}

// Writing a string that is not UTF-8 still writes its bytes; the runtime
// reports the field.
TEST(VantrelWireTest, WritingInvalidUtf8KeepsTheBytesAndNamesTheField) {
  ListRequest request;
  request.set_dir_path("\xFF");
  ProtobufLogCapture log;
  EXPECT_EQ("12 01 FF", Hex(request.SerializeAsString()));
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_NE(std::string::npos, log.lines[0].find("vantrel.ListRequest.dir_path")) << log.lines[0];
}

}  // namespace
}  // namespace vantrel
