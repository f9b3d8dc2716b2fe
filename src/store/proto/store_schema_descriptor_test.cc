// The chunk server's schema as its peers register it: file names and
// imports, type order, the rpcs in dispatch order, and the fields the chunk
// store client sets and reads, checked against a table of the client's own
// expectations rather than against the schema file.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunk_server.pb.h"
#include "store_type.pb.h"

namespace store {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const FileDescriptor* FileNamed(const char* name) { return DescriptorPool::generated_pool()->FindFileByName(name); }

template <class D>
std::vector<std::string> Names(int n, const D& at) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(at(i)->name());
  return out;
}

TEST(StoreSchemaDescriptorTest, FilesRegisterByBareNameWithTheirImports) {
  const FileDescriptor* types = FileNamed("store_type.proto");
  const FileDescriptor* server = FileNamed("chunk_server.proto");
  ASSERT_NE(nullptr, types);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(types, ChunkInfo::descriptor()->file());
  EXPECT_EQ(server, ChunkIORequest::descriptor()->file());

  for (const FileDescriptor* f : {types, server}) {
    EXPECT_EQ("store", f->package()) << f->name();
    EXPECT_EQ(FileDescriptor::SYNTAX_PROTO3, f->syntax()) << f->name();
  }
  EXPECT_EQ(0, types->dependency_count());
  EXPECT_FALSE(types->options().has_cc_generic_services());
  ASSERT_EQ(1, server->dependency_count());
  EXPECT_EQ(types, server->dependency(0));
  EXPECT_TRUE(server->options().cc_generic_services());
  // No option beyond generic services: the registered descriptor is the
  // peers' own.
  google::protobuf::FileOptions only_services;
  only_services.set_cc_generic_services(true);
  EXPECT_EQ(only_services.SerializeAsString(), server->options().SerializeAsString());

  EXPECT_EQ(std::vector<std::string>{"ChunkInfo"},
            Names(types->message_type_count(), [&](int i) { return types->message_type(i); }));
  EXPECT_EQ((std::vector<std::string>{"ChunkIORequestType", "FileAuthority", "PoolType", "PerformanceLevel",
                                      "ReplicaPlan", "ErrorCode", "FileType"}),
            Names(types->enum_type_count(), [&](int i) { return types->enum_type(i); }));

  EXPECT_EQ((std::vector<std::string>{
                "LogicalChunkInfo",
                "TempChunkExtentInfo",
                "PGVerCheckContext",
                "ReadSegment",
                "SealTxnParams",
                "ChunkIORequest",
                "ChunkIOResponse",
                "DupChunkRequest",
                "DupChunkResponse",
                "PasteChunkRequest",
                "PasteChunkResponse",
                "ListChunkRequest",
                "ChunkNodeInfo",
                "ListChunkResponse",
                "ECSubReadRequest",
                "ECSubReadResponse",
                "ECSubWriteRequest",
                "ECSubWriteResponse",
                "RecovFinishRequest",
                "RecovFinishResponse",
                "AdminCmdRequest",
                "AdminCmdResponse",
                "CalcChkSumRequest",
                "CalcChkSumResponse",
                "CreatePartitionRequest",
                "CreatePartitionResponse",
                "CreateDataDeviceRequest",
                "CreateDataDeviceResponse",
                "DeletePartitionRequest",
                "DeletePartitionResponse",
                "DeviceRange",
                "PartitionInfo",
                "DeviceInfo",
                "DataDeviceInfo",
            }),
            Names(server->message_type_count(), [&](int i) { return server->message_type(i); }));
  EXPECT_EQ((std::vector<std::string>{"PartitionType", "AdminCmdType"}),
            Names(server->enum_type_count(), [&](int i) { return server->enum_type(i); }));
  ASSERT_EQ(1, server->service_count());
  EXPECT_EQ(ChunkServerService::descriptor(), server->service(0));
}

TEST(StoreSchemaDescriptorTest, RpcsInDispatchOrder) {
  const char* const want[] = {
      "DealChunkIORequest(ChunkIORequest) -> ChunkIOResponse",
      "DealDupChunkRequest(DupChunkRequest) -> DupChunkResponse",
      "DealPasteChunkRequest(PasteChunkRequest) -> PasteChunkResponse",
      "DealListChunkRequest(ListChunkRequest) -> ListChunkResponse",
      "DealECSubWriteRequest(ECSubWriteRequest) -> ECSubWriteResponse",
      "DealECSubReadRequest(ECSubReadRequest) -> ECSubReadResponse",
      "DealRecovFinishRequest(RecovFinishRequest) -> RecovFinishResponse",
      "DealAdminCommand(AdminCmdRequest) -> AdminCmdResponse",
      "DealCreateWalPartition(CreatePartitionRequest) -> CreatePartitionResponse",
      "DealCreateDataDevice(CreateDataDeviceRequest) -> CreateDataDeviceResponse",
      "DealCalcChkSumRequest(CalcChkSumRequest) -> CalcChkSumResponse",
  };
  const auto* service = ChunkServerService::descriptor();
  EXPECT_EQ("store.ChunkServerService", service->full_name());
  ASSERT_EQ(11, service->method_count());
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    EXPECT_EQ(want[i], m->name() + "(" + m->input_type()->name() + ") -> " + m->output_type()->name()) << i;
  }
}

struct FieldRow {
  const char* message;
  const char* field;
  const char* type;  // scalar type name, or the full name of a message or enumeration
  int number;
  bool repeated;
};

std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// Every field of the messages the chunk store client builds and reads, as
// the client expects it; and the fields whose numbers or widths differ from
// their namesakes elsewhere.
TEST(StoreSchemaDescriptorTest, FieldsTheClientReliesOn) {
  const FieldRow rows[] = {
      {"ChunkIORequest", "chunk_id", "uint64", 1, false},
      {"ChunkIORequest", "cdmap_ver", "uint64", 2, false},
      {"ChunkIORequest", "type", "store.ChunkIORequestType", 3, false},
      {"ChunkIORequest", "disk_id", "uint32", 4, false},
      {"ChunkIORequest", "offset", "uint32", 5, false},
      {"ChunkIORequest", "data_length", "uint32", 6, false},
      {"ChunkIORequest", "meta_length", "uint32", 7, false},
      {"ChunkIORequest", "pool_ver", "uint64", 8, false},
      {"ChunkIORequest", "shard_ver", "uint64", 9, false},
      {"ChunkIORequest", "is_client", "bool", 10, false},
      {"ChunkIORequest", "is_decode_in_ec", "bool", 11, false},
      {"ChunkIORequest", "lc", "store.LogicalChunkInfo", 12, false},
      {"ChunkIORequest", "tx", "store.TempChunkExtentInfo", 13, false},
      {"ChunkIORequest", "pgver_check", "store.PGVerCheckContext", 14, false},
      {"ChunkIORequest", "io_flag", "uint64", 15, false},
      {"ChunkIORequest", "txn_param", "store.SealTxnParams", 16, false},
      {"ChunkIORequest", "read_segs", "store.ReadSegment", 17, true},
      {"ChunkIOResponse", "r", "int32", 1, false},
      {"ChunkIOResponse", "data_length", "uint32", 2, false},
      {"ChunkIOResponse", "meta_length", "uint32", 3, false},
      {"ChunkIOResponse", "ex_length", "uint32", 4, false},
      {"ChunkIOResponse", "cdmap_ver", "uint64", 5, false},
      {"ChunkIOResponse", "is_sealed", "bool", 6, false},
      {"ChunkIOResponse", "lc", "store.LogicalChunkInfo", 7, false},
      {"ChunkIOResponse", "flags", "uint64", 8, false},
      {"LogicalChunkInfo", "chunk_size", "uint32", 1, false},
      {"LogicalChunkInfo", "shard_idx", "uint32", 2, false},
      {"LogicalChunkInfo", "prev_chunk_size", "uint32", 3, false},
      {"LogicalChunkInfo", "trim_size", "uint32", 4, false},
      {"TempChunkExtentInfo", "chunk_offset", "uint32", 1, false},
      {"TempChunkExtentInfo", "length", "uint32", 2, false},
      {"ReadSegment", "offset", "uint32", 1, false},
      {"ReadSegment", "length", "uint32", 2, false},
      // Namesakes under other numbers or widths.
      {"SealTxnParams", "uuid", "bytes", 1, false},
      {"CalcChkSumRequest", "disk_id", "uint32", 1, false},
      {"CalcChkSumRequest", "chunk_id", "uint64", 2, false},
      {"ListChunkRequest", "start_chunk_id", "uint64", 4, false},
      {"ChunkNodeInfo", "is_sealed", "bool", 4, false},
      {"ChunkNodeInfo", "lc", "store.LogicalChunkInfo", 5, false},
      {"ChunkNodeInfo", "ex_length", "uint32", 6, false},
      {"ChunkNodeInfo", "flags", "uint64", 7, false},
      {"ECSubWriteRequest", "txn_param", "store.SealTxnParams", 10, false},
      {"DataDeviceInfo", "disk_id", "uint32", 5, false},
      {"DataDeviceInfo", "bucket_id", "uint32", 9, false},
      {"DeletePartitionRequest", "name", "string", 4, false},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const FieldRow& row : rows) {
    const std::string where = std::string(row.message) + "." + row.field;
    const auto* message = pool->FindMessageTypeByName(std::string("store.") + row.message);
    ASSERT_NE(nullptr, message) << where;
    const FieldDescriptor* f = message->FindFieldByName(row.field);
    ASSERT_NE(nullptr, f) << where;
    EXPECT_EQ(row.number, f->number()) << where;
    EXPECT_EQ(row.type, TypeOf(f)) << where;
    EXPECT_EQ(row.repeated, f->is_repeated()) << where;
    EXPECT_FALSE(f->has_presence() && f->message_type() == nullptr) << where << " has presence";
  }
  // The request's fields and the reply's, nothing more.
  EXPECT_EQ(17, ChunkIORequest::descriptor()->field_count());
  EXPECT_EQ(8, ChunkIOResponse::descriptor()->field_count());
  EXPECT_EQ(nullptr, DeletePartitionRequest::descriptor()->FindFieldByNumber(3));
}

TEST(StoreSchemaDescriptorTest, EnumerationValuesAsDeclared) {
  std::vector<int> codes;
  const auto* error_code = ErrorCode_descriptor();
  for (int i = 0; i < error_code->value_count(); ++i) codes.push_back(error_code->value(i)->number());
  std::vector<int> want = {0};
  for (int c = 2100; c <= 2113; ++c) want.push_back(c);
  for (int c = 2200; c <= 2215; ++c) want.push_back(c);
  for (int c = 2016; c <= 2020; ++c) want.push_back(c);
  EXPECT_EQ(want, codes);

  const struct {
    const char* name;
    int number;
  } spelled[] = {{"MASTER_NODE_VAILID", 2212}, {"TYPE_NVALID", 0}, {"LEVEL_HIGHPERFOR", 4}, {"FOR_WAL", 0},
                 {"SPARSE_READ", 10},          {"FILE", 1}};
  for (const auto& s : spelled) {
    const auto* v = DescriptorPool::generated_pool()->FindEnumValueByName(std::string("store.") + s.name);
    ASSERT_NE(nullptr, v) << s.name;
    EXPECT_EQ(s.number, v->number()) << s.name;
  }
}

}  // namespace
}  // namespace store
