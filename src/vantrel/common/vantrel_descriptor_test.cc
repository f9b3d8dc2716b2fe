// The three schemas as the fs masters and metadata servers know them: file
// names, imports and options, the messages in declaration order with every
// field's number, label, type and name, the enums, and the methods in
// dispatch order. Reflection indexes and method indexes follow these orders,
// and the odd spellings and number gaps are the wire contract.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rpc/testing/schema_checks.h"
#include "master_client.pb.h"
#include "mds_client.pb.h"
#include "vantrel_type.pb.h"

namespace vantrel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// A message: "Name: number [repeated ]type name, ...". Types of this package
// go by their short names.
struct MessageRow {
  // The short message name without the package, as Descriptor::name() returns it. Rows are matched
  // to messages by position, so a new message needs its row at the same place as in the schema.
  const char* name;
  // Compared as one whole string with what FieldsText builds, so spacing and commas count as much
  // as the words. Fields stand in declaration order and numbers may skip: CloseFileRequest goes 1,
  // 2, 4.
  const char* fields;
};

// What one schema file should look like. The descriptor is the live side, owned by the generated
// code's pool and never freed here; the remaining members are the hand-written expectation it is
// held against.
struct FileRow {
  const FileDescriptor* file;
  const char* name;
  // Direct imports only, in the order of the import statements, joined with a comma and a space;
  // an empty string means the file imports nothing.
  const char* imports;
  const char* options;  // the file options in short text form
  std::vector<MessageRow> messages;
  std::vector<const char*> enums;    // "Name: VALUE=n, ..."
  // The service name stands in front of the index. An index counts within its own service, so a
  // second service in a file would start again at 0.
  std::vector<const char*> methods;  // "index Name(Request) -> Response", in index order
};

// The expected contents of the three files, built afresh for each test that loops over them. Each
// file descriptor is reached through one of the file's own messages; which message is used makes
// no difference, since every one of them leads back to the same file. A deliberate schema change
// has to be made here too, in the same position.
std::vector<FileRow> Files() {
  return {
      {FsMapInfo::descriptor()->file(),
       "vantrel_type.proto",
       "",
       "",
       {
           {"ClientidInfo", "1 uint32 client_id, 2 uint64 version, 3 string wwn"},
           {"ReserveID", "1 uint32 fs_id, 2 uint32 prefix_id, 3 uint64 version"},
           {"ClientMapInfo", "1 uint64 version, 2 uint32 alloc_clientid, 3 repeated ClientidInfo client_list"},
           {"FsmapVer", "1 uint32 fs_id, 2 uint64 version"},
           {"MdsWWN", "1 string host_name, 2 string ip_addr, 3 uint32 port"},
           {"ShardRangeInfo",
            "1 string start, 2 string end, 3 uint32 mds_id, 4 uint32 fs_id, 5 uint32 meta_poolid, 6 uint64 version, "
            "7 uint64 fs_ver"},
           {"InodePrefixInfo",
            "1 uint32 inode_prefix_id, 2 uint32 mds_id, 3 uint32 fs_id, 4 uint32 meta_poolid, 5 uint64 version, "
            "6 uint64 fs_ver"},
           {"ShardRangeInFsMap", "1 string start, 2 string end, 3 uint64 version, 4 uint32 mds_id"},
           {"InodePrefixInFsMap", "1 uint32 inode_prefix_id, 2 uint32 mds_id, 3 uint64 version"},
           {"MdsAddrInFsMap", "1 uint32 mds_id, 2 string addr"},
           {"FsMapInfo",
            "1 string fs_name, 2 uint32 fs_id, 3 uint32 data_pool_id, 4 uint32 meta_pool_id, 5 uint64 fs_version, "
            "6 uint64 map_version, 7 bool is_invalid, 8 repeated ShardRangeInFsMap shardrange_list, "
            "9 repeated InodePrefixInFsMap inodeprefix_list, 10 repeated MdsAddrInFsMap mds_addr_list"},
           {"GetFsMapRequest", "1 uint32 fs_id"},
           {"GetFsMapResponse", "1 int32 r, 2 FsMapInfo fsmap_info"},
           {"MdsInfo", "1 string host_name, 2 string ip_addr, 3 uint32 port, 5 uint32 mds_id"},
           {"MdsInfoToETCD", "1 uint32 alloc_mds_id, 2 repeated MdsInfo mds_list"},
           {"ShardRangeCount", "1 string start, 2 uint64 dir_num, 3 uint64 file_num"},
           {"InodePrefixCount", "1 uint32 inode_prefix_id, 2 uint64 num_bytes, 3 uint64 num_bytes_del"},
           {"MoveNameShard", "1 string start, 2 uint32 source_mdsid, 3 uint32 target_mdsid"},
           {"MoveInodeShard", "1 uint32 prefix_id, 2 uint32 source_mdsid, 3 uint32 target_mdsid"},
           {"MoveShardInfoToETCD", "1 repeated MoveNameShard name_list, 2 repeated MoveInodeShard inode_list"},
           {"StoreShardInfo", "1 ShardType shard_type, 2 InodePrefixInfo inode_prefix, 3 ShardRangeInfo name_shard"},
       },
       {"FSMetaType: FILE=0, DIR=1", "ShardType: TYPE_NAME_SHARD=0, TYPE_INODE_SHARD=1"},
       {}},
      {ClientHeartbeatRequest::descriptor()->file(),
       "master_client.proto",
       "vantrel_type.proto",
       "cc_generic_services: true",
       {
           {"ApplyClientIDRequest", "1 string wwn"},
           {"ApplyClientIDResponse", "1 int32 r, 2 uint32 lease_length, 3 uint32 client_id, 4 string wwn"},
           {"ClientHeartbeatRequest", "1 uint32 client_id, 2 repeated uint32 fsid_list"},
           {"FsVersion", "1 uint32 fs_id, 2 uint64 version"},
           {"ClientHeartbeatResponse",
            "1 int32 r, 2 repeated FsVersion fsversion_list, 3 repeated uint64 locked_inodes"},
           {"GetFSInfoRequest", "1 string fs_name"},
           {"GetFSInfoResponse",
            "1 int32 r, 2 string fs_name, 3 uint32 fs_id, 4 uint32 data_pool_id, 5 uint32 meta_pool_id, "
            "6 uint64 fs_version, 7 uint64 map_version"},
       },
       {},
       {
           "ClientToDuVezedoService 0 DealApplyClientIDRequest(ApplyClientIDRequest) -> ApplyClientIDResponse",
           "ClientToDuVezedoService 1 DealClientHeartbeatRequest(ClientHeartbeatRequest) -> ClientHeartbeatResponse",
           "ClientToDuVezedoService 2 DealGetFSMapRequest(GetFsMapRequest) -> GetFsMapResponse",
           "ClientToDuVezedoService 3 DealGetFSInfoRequest(GetFSInfoRequest) -> GetFSInfoResponse",
       }},
      {ListRequest::descriptor()->file(),
       "mds_client.proto",
       "vantrel_type.proto",
       "cc_generic_services: true",
       {
           {"ShardVersion", "1 VersionType type, 2 uint64 ver"},
           {"MetaOPCommon",
            "1 uint64 client_id, 2 uint32 mds_id, 3 uint32 fs_id, 4 uint64 fs_ver, 5 uint64 fsmap_ver, "
            "6 ShardVersion shard_ver"},
           {"CommonResponse", "1 uint32 fs_id, 2 uint64 fs_ver, 3 uint64 fsmap_ver, 4 ShardVersion shard_ver"},
           {"MetaChunkInfo", "1 uint64 chunk_id, 2 uint32 chunk_len, 3 bool is_seal"},
           {"MetaInodeInfo", "1 uint64 i_no, 2 uint64 modify_time, 3 repeated MetaChunkInfo data_map"},
           {"MetaCommonReponseInfo", "1 int32 r, 2 CommonResponse common_info, 3 uint64 i_no"},
           {"CreateDirRequest", "1 MetaOPCommon info, 2 string path"},
           {"CreateDirResponse", "1 MetaCommonReponseInfo response"},
           {"CreateFileRequest", "1 MetaOPCommon info, 2 string path"},
           {"CreateFileResponse", "1 MetaCommonReponseInfo response"},
           {"QueryInodeNoRequest", "1 MetaOPCommon info, 2 string path"},
           {"QueryInodeNoResponse", "1 MetaCommonReponseInfo response, 2 uint64 inode_no"},
           {"CloseFileRequest", "1 MetaOPCommon info, 2 uint64 inode_no, 4 INodeOpenMode mode"},
           {"CloseFileResponse", "1 MetaCommonReponseInfo response"},
           {"DeleteFileRequest", "1 MetaOPCommon info, 2 string path"},
           {"DeleteFileResponse", "1 MetaCommonReponseInfo response"},
           {"DeleteDirRequest", "1 MetaOPCommon info, 2 string path"},
           {"DeleteDirResponse", "1 MetaCommonReponseInfo response"},
           {"RenameFileRequest", "1 MetaOPCommon info, 2 string old_path, 3 string new_path"},
           {"RenameFileResponse", "1 MetaCommonReponseInfo response"},
           {"RenameDirRequest", "1 MetaOPCommon info, 2 string old_path, 3 string new_path"},
           {"RenameDirResponse", "1 MetaCommonReponseInfo response"},
           {"MetaInfo", "1 FSMetaType type, 2 string path"},
           {"ListRequest", "1 MetaOPCommon info, 2 string dir_path, 3 string start, 4 uint32 max_count"},
           {"ListResponse", "1 MetaCommonReponseInfo response, 2 repeated MetaInfo entrys"},
           {"UpdateInodeRequest", "1 MetaOPCommon info, 2 uint64 inode_no, 3 MetaInodeInfo inode_info"},
           {"UpdateInodeResponse", "1 MetaCommonReponseInfo metainfo"},
           {"QueryPathRequest", "1 MetaOPCommon info, 2 string path"},
           {"QueryPathResponse", "1 MetaCommonReponseInfo response, 2 bool is_exist, 4 FSMetaType type"},
           {"OpenInodeRequest", "1 MetaOPCommon info, 2 uint64 i_no, 3 INodeOpenMode mode"},
           {"OpenInodeResponse", "1 MetaCommonReponseInfo metainfo, 2 MetaInodeInfo inode_info"},
       },
       {"VersionType: INODE_SHARD_VERSION=0, NAME_SHARD_VERSION=1",
        "INodeOpenMode: MODE_RO=0, MODE_RW=1, MODE_QUERY=2"},
       {
           "ClientToMdsMetaService 0 DealCreateDirRequest(CreateDirRequest) -> CreateDirResponse",
           "ClientToMdsMetaService 1 DealCreateFileRequest(CreateFileRequest) -> CreateFileResponse",
           "ClientToMdsMetaService 2 DealQueryInodeNoRequest(QueryInodeNoRequest) -> QueryInodeNoResponse",
           "ClientToMdsMetaService 3 DealCloseFileRequest(CloseFileRequest) -> CloseFileResponse",
           "ClientToMdsMetaService 4 DealDeleteFileRequest(DeleteFileRequest) -> DeleteFileResponse",
           "ClientToMdsMetaService 5 DealDeleteDirRequest(DeleteDirRequest) -> DeleteDirResponse",
           "ClientToMdsMetaService 6 DealRenameFileRequest(RenameFileRequest) -> RenameFileResponse",
           "ClientToMdsMetaService 7 DealRenameDirRequest(RenameDirRequest) -> RenameDirResponse",
           "ClientToMdsMetaService 8 DealListRequest(ListRequest) -> ListResponse",
           "ClientToMdsMetaService 9 DealUpdateInodeRequest(UpdateInodeRequest) -> UpdateInodeResponse",
           "ClientToMdsMetaService 10 DealQueryPathRequest(QueryPathRequest) -> QueryPathResponse",
           "ClientToMdsMetaService 11 DealOpenInodeRequest(OpenInodeRequest) -> OpenInodeResponse",
       }},
  };
}

// A type's name as the rows write it: short within the package.
std::string TypeName(const std::string& full_name) {
  // The dot is part of the prefix, so a package whose name merely begins with the same letters is
  // not shortened.
  const std::string package = "vantrel.";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. "vantrel.FsVersion" becomes "FsVersion", while a type of another package keeps its full
  // name and so stands out in a comparison.
  return full_name.rfind(package, 0) == 0 ? full_name.substr(package.size()) : full_name;
}

// Writes one field the way the rows do. Field 3 of ClientMapInfo, a repeated message, gives "3
// repeated ClientidInfo client_list"; field 1 of the same message gives "1 uint64 version".
std::string FieldText(const FieldDescriptor* f) {
  // For a scalar this is already the final word, such as "uint32". For a message or enum field it
  // is only the kind, "message" or "enum", so the next two lines replace it with the name of the
  // type. At most one of them applies, as the descriptor returns null for the kind a field does
  // not have.
  std::string type = f->type_name();
  if (f->message_type() != nullptr) type = TypeName(f->message_type()->full_name());
  if (f->enum_type() != nullptr) type = TypeName(f->enum_type()->full_name());
  // Only the repeated label is spelled out; a singular field gets a single space in its place.
  return std::to_string(f->number()) + (f->is_repeated() ? " repeated " : " ") + type + " " + f->name();
}

// Goes through the fields by declaration index, not by number, so moving a field within its
// message changes the text even when its number stays. A message without fields gives an empty
// string.
std::string FieldsText(const Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) out += (i ? ", " : "") + FieldText(d->field(i));
  return out;
}

// Used for import lists and enum values. The separator depends on whether anything has been
// written yet, which works because the names passed in are never empty; no parts at all give an
// empty string, matching a row without imports.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

TEST(VantrelSchemaTest, FilesImportsAndOptions) {
  for (const FileRow& row : Files()) {
    // Adds the schema's name to every failure inside this round of the loop, since the checks
    // themselves look the same for all files.
    SCOPED_TRACE(row.name);
    const FileDescriptor* file = row.file;
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(row.name, file->name());
    EXPECT_EQ("vantrel", file->package());
    EXPECT_EQ(FileDescriptor::SYNTAX_PROTO3, file->syntax());
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(row.imports, Joined(imports));
    // The short text form prints only options that are set, so any option added to a schema shows
    // up here. cc_generic_services is what makes protoc generate the C++ service and stub classes;
    // vantrel_type.proto declares no service and does without it.
    EXPECT_EQ(row.options, file->options().ShortDebugString());
    EXPECT_EQ(0, file->extension_count());
    // The files are found by their bare names, as imports name them.
    EXPECT_EQ(file, google::protobuf::DescriptorPool::generated_pool()->FindFileByName(row.name));
  }
}

// Declaration order, and every field as the peers number, label, type and
// name it. Nothing beyond plain fields: no nesting, oneofs, reserved ranges,
// presence keywords or JSON names; repeated integers are packed.
TEST(VantrelSchemaTest, MessagesAndFieldsInDeclarationOrder) {
  for (const FileRow& row : Files()) {
    SCOPED_TRACE(row.name);
    const FileDescriptor* file = row.file;
    // Must be an ASSERT: the loop below indexes the rows by message position and would run past
    // their end if the schema had more messages. A mismatch ends the whole test, so the files
    // after this one are then not compared.
    ASSERT_EQ(row.messages.size(), static_cast<size_t>(file->message_type_count()));
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      const MessageRow& want = row.messages[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(want.name, d->name());
      EXPECT_EQ(i, d->index());
      // Number, label, type and name are checked in one comparison, and a failure prints both full
      // field lists side by side.
      EXPECT_EQ(want.fields, FieldsText(d));
      // This rules out map fields as well, because protobuf represents each one by a nested entry
      // message.
      EXPECT_EQ(0, d->nested_type_count());
      ::zelbo::tolm::common::rpc::test::ExpectPlainProto3(d);
    }
  }
}

TEST(VantrelSchemaTest, EnumsAndTheirValues) {
  for (const FileRow& row : Files()) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got;
    // Counts the enums declared at file level, in declaration order; one declared inside a message
    // would not appear here.
    for (int i = 0; i < row.file->enum_type_count(); ++i) {
      const auto* e = row.file->enum_type(i);
      std::vector<std::string> values;
      for (int v = 0; v < e->value_count(); ++v) {
        // Both name and number are kept, so renumbering a value fails as surely as renaming it.
        // VersionType comes out as "VersionType: INODE_SHARD_VERSION=0, NAME_SHARD_VERSION=1".
        values.push_back(e->value(v)->name() + "=" + std::to_string(e->value(v)->number()));
      }
      got.push_back(e->name() + ": " + Joined(values));
    }
    // The row is copied into strings because vectors of char pointers would compare addresses.
    // Comparing whole vectors needs no size check first: a missing, extra or misplaced enum fails,
    // and a file with an empty row must declare none.
    EXPECT_EQ(std::vector<std::string>(row.enums.begin(), row.enums.end()), got);
  }
}

TEST(VantrelSchemaTest, MethodsInDispatchOrder) {
  for (const FileRow& row : Files()) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got;
    // A file without services skips this loop and leaves the list empty, which is what the row of
    // vantrel_type.proto expects.
    for (int s = 0; s < row.file->service_count(); ++s) {
      const auto* service = row.file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        // Each method must be a plain call with one request and one response.
        EXPECT_FALSE(method->client_streaming() || method->server_streaming()) << method->full_name();
        EXPECT_EQ("", method->options().ShortDebugString()) << method->full_name();
        // The index is the method's place within its service, and the generated CallMethod selects
        // the handler by it. A method inserted in the middle would shift all later ones: anything
        // placed before DealListRequest moves it from 8 to 9 and fails here.
        got.push_back(service->name() + " " + std::to_string(method->index()) + " " + method->name() + "(" +
                      TypeName(method->input_type()->full_name()) + ") -> " +
                      TypeName(method->output_type()->full_name()));
      }
    }
    EXPECT_EQ(std::vector<std::string>(row.methods.begin(), row.methods.end()), got);
  }
  // Compares pointers: the generated service class must hand out the very descriptor that its file
  // lists first, not just an equal one.
  EXPECT_EQ(ClientToDuVezedoService::descriptor(), ClientHeartbeatRequest::descriptor()->file()->service(0));
  EXPECT_EQ(ClientToMdsMetaService::descriptor(), ListRequest::descriptor()->file()->service(0));
}

}  // namespace
}  // namespace vantrel
