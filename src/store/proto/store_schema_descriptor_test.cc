// The chunk store's schemas as their peers register them: file names and
// imports, type order, the rpcs in dispatch order, enumeration value names in
// their one package scope, and the fields the chunk store client sets and
// reads, checked against a table of the client's own expectations rather
// than against the schema files.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/rpc/testing/schema_checks.h"
#include "common/testing/wire_tables.h"
#include "store_type.pb.h"

namespace store {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using ::zelbo::tolm::common::test::ProtobufLogCapture;

// Looks a file up in the pool that generated code registers itself in, by the exact name protoc
// was given. The result is null when no file is registered under that name, so a schema compiled
// under a directory prefix would not be found as "store_type.proto". Callers assert on the pointer
// before they use it.
const FileDescriptor* FileNamed(const char* name) { return DescriptorPool::generated_pool()->FindFileByName(name); }

// Collects the names of n descriptors in index order, which is declaration order. The accessor is
// passed in because messages, enumerations and nested types each have their own count and index
// method. With n equal to 0 the accessor is not called and the result is empty, so a missing list
// shows up as a vector mismatch rather than a crash.
template <class D>
std::vector<std::string> Names(int n, const D& at) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(at(i)->name());
  return out;
}

// Covers the pair store_type.proto and chunk_server.proto; the two master files have a matching
// test further down. The null and count checks are ASSERTs because the later lines dereference
// those pointers or index by those counts, while the independent comparisons are EXPECTs so that
// one run reports as many differences as it can.
TEST(StoreSchemaDescriptorTest, FilesRegisterByBareNameWithTheirImports) {
  const FileDescriptor* types = FileNamed("store_type.proto");
  const FileDescriptor* server = FileNamed("chunk_server.proto");
  ASSERT_NE(nullptr, types);
  ASSERT_NE(nullptr, server);
  // Descriptors are unique within a pool, so comparing pointers proves that the generated class
  // ChunkInfo comes from the very file found by name, not from another file with equal content.
  EXPECT_EQ(types, ChunkInfo::descriptor()->file());
  EXPECT_EQ(server, ChunkIORequest::descriptor()->file());

  for (const FileDescriptor* f : {types, server}) {
    EXPECT_EQ("store", f->package()) << f->name();
    EXPECT_EQ(FileDescriptor::SYNTAX_PROTO3, f->syntax()) << f->name();
  }
  EXPECT_EQ(0, types->dependency_count());
  // Tests that the option is absent, not that it is false: writing it out as false in the schema
  // would also fail here.
  EXPECT_FALSE(types->options().has_cc_generic_services());
  // Stops the test unless there is exactly one import, since the next line indexes dependency 0.
  ASSERT_EQ(1, server->dependency_count());
  EXPECT_EQ(types, server->dependency(0));
  EXPECT_TRUE(server->options().cc_generic_services());
  // No option beyond generic services: the registered descriptor is the
  // peers' own.
  google::protobuf::FileOptions only_services;
  // File options keep track of which fields were set, so comparing serialized bytes catches an
  // additional option even when it is set to its default value. With this one option, field 16 as
  // a varint, the expected bytes are 80 01 01; a java_package or optimize_for line in the schema
  // would add more and break the equality.
  only_services.set_cc_generic_services(true);
  EXPECT_EQ(only_services.SerializeAsString(), server->options().SerializeAsString());

  EXPECT_EQ(std::vector<std::string>{"ChunkInfo"},
            Names(types->message_type_count(), [&](int i) { return types->message_type(i); }));
  // The vectors compare element by element, so a reordered, added, dropped or renamed enumeration
  // fails. A new type in the schema has to be entered here at the same position.
  EXPECT_EQ((std::vector<std::string>{"ChunkIORequestType", "FileAuthority", "PoolType", "PerformanceLevel",
                                      "ReplicaPlan", "ErrorCode", "FileType"}),
            Names(types->enum_type_count(), [&](int i) { return types->enum_type(i); }));

  // All 34 top-level messages in declaration order. The same number is one of the terms of the
  // message total checked in EveryFileIsPlainProto3, so adding a message means changing both
  // places.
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
  // Pointer identity ties the generated service class to the service at index 0 of this file.
  EXPECT_EQ(ChunkServerService::descriptor(), server->service(0));
}

// Renders each method as "name(input) -> output" and compares it with the entry at the same index,
// so swapping two rpcs fails even though the set of rpcs is unchanged.
TEST(StoreSchemaDescriptorTest, RpcsInDispatchOrder) {
  // The order here is that of the service, not of the messages: the EC sub-write rpc comes before
  // the sub-read one, while their messages are declared the other way round. The delete-partition
  // messages have no rpc in this list.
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
  // The loop below runs to method_count() and indexes want with it, so this has to be an ASSERT:
  // with a twelfth method, want[11] would read past the end of the array. Change the number
  // together with the list.
  ASSERT_EQ(11, service->method_count());
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // Holds for unary rpcs only; a stream keyword on either side of a method makes it fail with
    // that method's name.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    // The right side is a std::string, so the text is compared and not the pointer. The short type
    // names carry no package, so "ChunkIORequest" stands here without "store.".
    EXPECT_EQ(want[i], m->name() + "(" + m->input_type()->name() + ") -> " + m->output_type()->name()) << i;
  }
}

// One expected field, kept as plain literals so that the expectation does not derive from the
// generated code it is compared with.
struct FieldRow {
  // Name without the package; the checking loop puts "store." in front before the lookup.
  const char* message;
  const char* field;
  const char* type;  // scalar type name, or the full name of a message or enumeration
  int number;
  // Kept apart from the type, because the type string is the element type: a repeated read_segs
  // and a single one would both be "store.ReadSegment".
  bool repeated;
};

// Gives the string that FieldRow::type is compared with. The message and enumeration cases must
// come first, since type_name() would yield just "message" or "enum" for them and lose which one
// it is. So chunk_id gives "uint64", type gives "store.ChunkIORequestType" and lc gives
// "store.LogicalChunkInfo". Scalars that share an encoding, such as string and bytes or int32 and
// uint32, stay distinct.
std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// Every field of the messages the chunk store client builds and reads, as
// the client expects it; and the fields whose numbers or widths differ from
// their namesakes elsewhere.
TEST(StoreSchemaDescriptorTest, FieldsTheClientReliesOn) {
  // Fields with one name are not interchangeable between messages, so each row is checked on its
  // own. disk_id is uint32 number 4 in ChunkIORequest, uint32 number 1 in CalcChkSumRequest and
  // uint64 number 4 in RegisterDiskRequest; available_capacity is uint32 in PoolInfo but uint64 in
  // PoolCapInfo. Copying a row from a similar message without checking number and width would
  // state the wrong contract.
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
      // The chunk master requests and the map, as the client reads them.
      {"AskChunkMasterResponse", "success", "bool", 1, false},
      {"AskChunkMasterResponse", "cdmap_info", "store.CDMapInfo", 2, true},
      {"CDMapInfo", "pool_id", "uint32", 1, false},
      {"CDMapInfo", "cdmap_ver", "uint64", 2, false},
      {"CDMapInfo", "pool_ver", "uint64", 3, false},
      {"PoolListResponse", "r", "int32", 1, false},
      {"PoolListResponse", "pool_infos", "store.PoolInfo", 2, true},
      {"PoolInfo", "pool_id", "uint32", 1, false},
      {"PoolInfo", "pool_ver", "uint64", 2, false},
      {"PoolInfo", "pool_name", "string", 3, false},
      {"PoolInfo", "pool_type", "store.PoolSLAType", 4, false},
      {"PoolInfo", "chunk_size", "uint32", 5, false},
      {"PoolInfo", "available_capacity", "uint32", 6, false},
      {"PoolInfo", "total_capacity", "uint32", 7, false},
      {"PoolInfo", "total_pg_cnt", "uint32", 8, false},
      {"PoolInfo", "avail_pg_cnt", "uint32", 9, false},
      {"PoolInfo", "uncertain_read_flag", "uint32", 10, false},
      {"PoolInfo", "protect_table", "store.PoolProtectInfo", 11, true},
      {"PoolInfo", "topo_id", "uint32", 12, false},
      {"PoolInfo", "comp_alg", "uint32", 13, false},
      {"PoolInfo", "comp_uint_size", "uint32", 14, false},
      {"PoolCapacityRequest", "pool_ids", "uint32", 1, true},
      {"PoolCapacityResponse", "r", "int32", 1, false},
      {"PoolCapacityResponse", "available_cluster_capacity", "uint64", 2, false},
      {"PoolCapacityResponse", "total_cluster_capacity", "uint64", 3, false},
      {"PoolCapacityResponse", "pool_cap_infos", "store.PoolCapInfo", 4, true},
      {"PoolCapInfo", "pool_id", "uint32", 1, false},
      {"PoolCapInfo", "available_capacity", "uint64", 2, false},
      {"PoolCapInfo", "total_capacity", "uint64", 3, false},
      {"PoolCapInfo", "topo_id", "uint32", 4, false},
      {"ChunkAllocRequest", "pool_cdmap_ver", "uint64", 1, false},
      {"ChunkAllocRequest", "pool_id", "uint32", 2, false},
      {"ChunkAllocRequest", "chunk_cnt", "uint32", 3, false},
      {"ChunkAllocResponse", "r", "int32", 1, false},
      {"ChunkAllocResponse", "chunk_id", "uint64", 2, true},
      {"ChunkAllocResponse", "cdmap_rsp", "store.ChunkDistributionMapResponse", 3, false},
      {"ChunkDistributionMapRequest", "pool_cdmap_ver", "uint64", 1, false},
      {"ChunkDistributionMapRequest", "pool_id", "uint32", 2, false},
      {"ChunkDistributionMapResponse", "r", "int32", 1, false},
      {"ChunkDistributionMapResponse", "req_pool_cdmap_ver", "uint64", 2, false},
      {"ChunkDistributionMapResponse", "is_incremental", "bool", 3, false},
      {"ChunkDistributionMapResponse", "cdmap", "store.ChunkDistributionMap", 4, false},
      {"ChunkDistributionMap", "cdmap_ver", "uint64", 1, false},
      {"ChunkDistributionMap", "pool", "store.PoolInfo", 2, false},
      {"ChunkDistributionMap", "pgs_set", "store.ChunkProtectGroupSet", 3, false},
      {"ChunkDistributionMap", "vdisks_set", "store.VDiskSet", 4, false},
      {"PoolProtectInfo", "protect_level", "store.ProtectLevelInfo", 2, true},
      {"ProtectLevelInfo", "level", "uint32", 1, false},
      {"ProtectLevelInfo", "wr_policy", "store.WritePolicy", 2, false},
      {"ProtectLevelInfo", "protect_policy", "store.ProtectPolicy", 3, false},
      {"ProtectLevelInfo", "data_shard_cnt", "uint32", 4, false},
      {"ProtectLevelInfo", "parity_shard_cnt", "uint32", 5, false},
      {"ProtectLevelInfo", "min_shard_cnt", "uint32", 6, false},
      {"ProtectLevelInfo", "stripe_unit_size", "uint32", 7, false},
      {"ProtectLevelInfo", "degrade_shard_cnt", "uint32", 8, false},
      {"ProtectLevelInfo", "ec_type", "store.ECType", 9, false},
      {"ProtectLevelInfo", "folding_size", "int32", 10, false},
      {"ChunkProtectGroupSet", "pgs", "store.ChunkProtectGroup", 1, true},
      {"ChunkProtectGroup", "pg_id", "uint32", 1, false},
      {"ChunkProtectGroup", "cur_protect_idx", "uint32", 2, false},
      {"ChunkProtectGroup", "new_protect_idx", "uint32", 3, false},
      {"ChunkProtectGroup", "pg_status", "store.ChunkProtectGroupStatus", 4, false},
      {"ChunkProtectGroup", "init_set", "store.ShardInfo", 5, true},
      {"ChunkProtectGroup", "auth_set", "store.ShardInfo", 6, true},
      {"ChunkProtectGroup", "recovery_set", "store.ShardInfo", 7, true},
      {"ChunkProtectGroup", "migration_set", "store.ShardInfo", 8, true},
      {"ChunkProtectGroup", "pg_gen", "uint32", 9, false},
      {"ShardInfo", "vdisk_id", "uint32", 1, false},
      {"ShardInfo", "shard_idx", "uint32", 2, false},
      {"ShardInfo", "shard_gen", "uint64", 3, false},
      {"VDiskSet", "vdisks_set", "store.VDiskInfo", 1, true},
      {"VDiskInfo", "vdisk_id", "uint32", 1, false},
      {"VDiskInfo", "session_id", "uint64", 2, false},
      {"VDiskInfo", "io_address", "string", 3, false},
      {"VDiskInfo", "cma_address", "string", 4, false},
      {"ClusterInfoResponse", "r", "int32", 1, false},
      {"ClusterInfoResponse", "wwn", "string", 2, false},
      // The peers' messages: namesakes under other numbers or widths.
      {"ChunkDiskInfo", "disk_id", "uint32", 1, false},
      {"RegisterDiskRequest", "disk_id", "uint64", 4, false},
      {"RegisterDiskRequest", "cm_wwn", "string", 5, false},
      {"RegisterDiskAck", "disk_id", "uint64", 2, false},
      {"RegisterDiskAck", "cm_wwn", "string", 3, false},
      {"HeartbeatRequest", "register_info", "store.RegisterDiskRequest", 6, false},
      {"HeartbeatAck", "send_timestamp", "uint64", 4, false},
      {"BootstrapAck", "session_id", "uint64", 4, false},
      {"ChunkMasterAgentRequest", "r", "uint32", 1, false},
      {"BatchRegisterDiskRequest", "reqs", "store.RegisterDiskRequest", 1, true},
      {"BatchHeartbeatRequest", "req", "store.HeartbeatRequest", 1, true},
      {"VDiskCheckDownInfo", "session_id", "uint64", 1, false},
      {"VDiskCheckDownInfo", "vdisk_id", "uint32", 2, false},
      {"PGInfoCount", "rd_num_iops_16K_total", "uint64", 16, false},
      {"PGInfoCount", "rd_num_iops_greater_1M_total", "uint64", 23, false},
      {"DiskInfoCount", "small_threshold", "uint32", 24, false},
      {"DiskInfoCount", "vantrel_write", "store.IOStat", 32, false},
      {"DiskInfoCount", "backend_read", "store.IOStat", 35, false},
      {"DiskSmartLog", "data_units_read", "string", 6, false},
      {"DiskSmartLog", "num_err_log_entries", "string", 15, false},
      {"DiskSmartLog", "temp_sensor_1", "int32", 18, false},
      {"DiskSmartLog", "temp_sensor_8", "int32", 25, false},
      {"DiskSmartLog", "thm_temp2_total_time", "uint32", 29, false},
      {"ChunkMasterInfoCountResponse", "delay_internal", "int32", 2, false},
      {"ChunkChkSumInfo", "data_destoried", "bool", 2, false},
      {"ChunkShardScrubResult", "shard_idx", "int32", 3, false},
      {"ChunkScrubResult", "pg_id", "uint64", 3, false},
      {"ScrubResultPushRequest", "pg_id", "uint32", 2, false},
      {"PGChunkIDSentry", "chunk_id_sentry", "uint64", 3, false},
      {"DBPGInfo", "pg_fsm_table", "uint32", 5, true},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const FieldRow& row : rows) {
    // Every check in the loop prints this "message.field" label, since a failure would otherwise
    // show only two values out of a long table.
    const std::string where = std::string(row.message) + "." + row.field;
    // The pool is searched by full name, for example "store.ChunkIORequest". The rows may
    // therefore come from any of the four files without saying which.
    const auto* message = pool->FindMessageTypeByName(std::string("store.") + row.message);
    // A missing message or field ends the whole test, so rows after it go unchecked until it is
    // fixed; a wrong number, type or label is reported and the loop goes on.
    ASSERT_NE(nullptr, message) << where;
    const FieldDescriptor* f = message->FindFieldByName(row.field);
    ASSERT_NE(nullptr, f) << where;
    EXPECT_EQ(row.number, f->number()) << where;
    EXPECT_EQ(row.type, TypeOf(f)) << where;
    EXPECT_EQ(row.repeated, f->is_repeated()) << where;
    // In proto3 a singular scalar or enumeration has presence only if it is declared optional or
    // sits in a oneof, and then an explicit zero is sent on the wire instead of being left out.
    // Singular message fields have presence by nature, so they are exempt; repeated fields have
    // none and pass.
    EXPECT_FALSE(f->has_presence() && f->message_type() == nullptr) << where << " has presence";
  }
  // The request's fields and the reply's, nothing more.
  EXPECT_EQ(17, ChunkIORequest::descriptor()->field_count());
  // Together with the 17 request fields and 8 reply fields in the table, the counts close both
  // messages: the table alone would not notice an additional field.
  EXPECT_EQ(8, ChunkIOResponse::descriptor()->field_count());
  // The number 3 is unused in this message although name sits at 4. A field put into the gap fails
  // here.
  EXPECT_EQ(nullptr, DeletePartitionRequest::descriptor()->FindFieldByNumber(3));
  EXPECT_EQ(14, PoolInfo::descriptor()->field_count());
  // For this message and the two after it the table pins just a few fields, so the total is what
  // notices an added or dropped one among the rest.
  EXPECT_EQ(23, PGInfoCount::descriptor()->field_count());
  EXPECT_EQ(35, DiskInfoCount::descriptor()->field_count());
  EXPECT_EQ(29, DiskSmartLog::descriptor()->field_count());
  // These three requests carry no fields at all; giving one of them a field fails here under the
  // message's name.
  for (const auto* d :
       {PoolListRequest::descriptor(), ClusterInfoRequest::descriptor(), AskChunkMasterRequest::descriptor()}) {
    EXPECT_EQ(0, d->field_count()) << d->name();
  }
  // Map fields, not hand-written entry messages; packed scalars.
  EXPECT_TRUE(ChunkScrubResult::descriptor()->FindFieldByName("shards_results")->is_map());
  // is_map() holds for a field declared with map<> syntax. A repeated message with key and value
  // fields would have the same wire form but a different generated C++ interface, one without map
  // access.
  EXPECT_TRUE(ScrubResultPushRequest::descriptor()->FindFieldByName("scrub_results")->is_map());
  // Packing changes the bytes of a repeated number. Chunk ids 1 and 2 in field 2 are sent packed
  // as 12 02 01 02, and unpacked as 10 01 10 02.
  EXPECT_TRUE(ChunkAllocResponse::descriptor()->FindFieldByName("chunk_id")->is_packed());
  EXPECT_TRUE(PoolCapacityRequest::descriptor()->FindFieldByName("pool_ids")->is_packed());
  EXPECT_TRUE(DBPGInfo::descriptor()->FindFieldByName("pg_fsm_table")->is_packed());
  // protect_level is number 2 here, and number 1 stays empty; the next line holds the same kind of
  // gap at number 2 of PGChunkIDSentry.
  EXPECT_EQ(nullptr, PoolProtectInfo::descriptor()->FindFieldByNumber(1));
  EXPECT_EQ(nullptr, PGChunkIDSentry::descriptor()->FindFieldByNumber(2));
}

// Checks ErrorCode by its numbers as a whole, then a handful of single names from the package with
// the exact spelling they are registered under.
TEST(StoreSchemaDescriptorTest, EnumerationValuesAsDeclared) {
  std::vector<int> codes;
  const auto* error_code = ErrorCode_descriptor();
  for (int i = 0; i < error_code->value_count(); ++i) codes.push_back(error_code->value(i)->number());
  // The expected list follows declaration order, not numeric order: 0 first, as proto3 demands of
  // an enumeration's first value, then 2100 to 2113, 2200 to 2215, and last the lower block 2016
  // to 2020. That makes 1 + 14 + 16 + 5 = 36 values. Sorting either side, or moving the last loop
  // up, would break the comparison.
  std::vector<int> want = {0};
  for (int c = 2100; c <= 2113; ++c) want.push_back(c);
  for (int c = 2200; c <= 2215; ++c) want.push_back(c);
  for (int c = 2016; c <= 2020; ++c) want.push_back(c);
  EXPECT_EQ(want, codes);

  // The spellings are the registered names, odd as some look. Correcting one here makes the lookup
  // return null, and correcting it in the schema renames the generated constant.
  const struct {
    const char* name;
    int number;
  } spelled[] = {{"MASTER_NODE_VAILID", 2212}, {"TYPE_NVALID", 0}, {"LEVEL_HIGHPERFOR", 4}, {"FOR_WAL", 0},
                 {"SPARSE_READ", 10},          {"FILE", 1}};
  for (const auto& s : spelled) {
    // Enumeration values are siblings of their type, not members of it, so the full name is
    // "store.SPARSE_READ" with no type name in between. The lookup therefore does not show which
    // enumeration owns the value.
    const auto* v = DescriptorPool::generated_pool()->FindEnumValueByName(std::string("store.") + s.name);
    ASSERT_NE(nullptr, v) << s.name;
    EXPECT_EQ(s.number, v->number()) << s.name;
  }
}

// Does for the map and master files what the first test does for the other pair. The single import
// runs from master to map, so neither of them can refer to a type in store_type.proto or
// chunk_server.proto.
TEST(StoreSchemaDescriptorTest, MasterFilesRegisterWithTheirImportsAndOrder) {
  const FileDescriptor* map = FileNamed("chunk_distribution_map.proto");
  const FileDescriptor* master = FileNamed("chunk_master.proto");
  ASSERT_NE(nullptr, map);
  ASSERT_NE(nullptr, master);
  EXPECT_EQ(map, PoolInfo::descriptor()->file());
  EXPECT_EQ(master, CDMapInfo::descriptor()->file());
  EXPECT_EQ(0, map->dependency_count());
  ASSERT_EQ(1, master->dependency_count());
  EXPECT_EQ(map, master->dependency(0));
  for (const FileDescriptor* f : {map, master}) {
    EXPECT_EQ("store", f->package()) << f->name();
    // Both files must carry the generic services option and nothing else. That includes the map
    // file, although it declares no service, as the service count further down shows.
    google::protobuf::FileOptions only_services;
    only_services.set_cc_generic_services(true);
    EXPECT_EQ(only_services.SerializeAsString(), f->options().SerializeAsString()) << f->name();
  }

  // The 25 messages of the map file in declaration order; the pool, allocation, capacity and
  // cluster requests live here too, and the master service takes them from this import.
  EXPECT_EQ((std::vector<std::string>{
                "VDiskInfo",
                "VDiskSet",
                "ShardInfo",
                "ChunkProtectGroup",
                "PoolProtectInfo",
                "ProtectLevelInfo",
                "PoolInfo",
                "ChunkProtectGroupSet",
                "ChunkDistributionMap",
                "ChunkDistributionMapResponse",
                "ChunkDistributionMapRequest",
                "ChunkAllocRequest",
                "ChunkAllocResponse",
                "PoolListRequest",
                "PoolListResponse",
                "PoolCapInfo",
                "PoolCapacityRequest",
                "PoolCapacityResponse",
                "ClusterInfoRequest",
                "ClusterInfoResponse",
                "DBShardInfo",
                "DBPGInfo",
                "DBCDMapInfo",
                "PGChunkIDSentry",
                "PoolChunkIDSentry",
            }),
            Names(map->message_type_count(), [&](int i) { return map->message_type(i); }));
  EXPECT_EQ(
      (std::vector<std::string>{"ECType", "ProtectPolicy", "ChunkProtectGroupStatus", "PoolSLAType", "WritePolicy"}),
      Names(map->enum_type_count(), [&](int i) { return map->enum_type(i); }));
  EXPECT_EQ(0, map->service_count());

  // The 39 messages of the master file in declaration order. A new one belongs at its declared
  // position, and the total in EveryFileIsPlainProto3 has to grow with it.
  EXPECT_EQ((std::vector<std::string>{
                "ChunkDiskInfo",
                "RegisterDiskRequest",
                "RegisterDiskAck",
                "HeartbeatRequest",
                "HeartbeatAck",
                "BootstrapRequest",
                "BootstrapAck",
                "BatchBootstrapRequest",
                "CDMapInfo",
                "BatchBootstrapAck",
                "BatchHeartbeatRequest",
                "BatchHeartbeatAck",
                "AskChunkMasterRequest",
                "AskChunkMasterResponse",
                "ChunkMasterAgentRequest",
                "ChunkMasterAgentResponse",
                "PGInfoCount",
                "DiskPxxCount",
                "IOStat",
                "DiskInfoCount",
                "Connection",
                "ConnectionInfosRequest",
                "ConnectionInfosResponse",
                "DiskSmartLog",
                "DiskSmartInfo",
                "SmartInfoCountRequest",
                "SmartInfoCountResponse",
                "ChunkMasterInfoCountRequest",
                "ChunkMasterInfoCountResponse",
                "ChunkChkSumInfo",
                "ChunkShardScrubResult",
                "ChunkScrubResult",
                "ScrubResultPushRequest",
                "ScrubResultPushResponse",
                "BatchRegisterDiskRequest",
                "BatchRegisterDiskAck",
                "VDiskCheckDownInfo",
                "VDisksCheckDownRequest",
                "VDisksCheckDownResponse",
            }),
            Names(master->message_type_count(), [&](int i) { return master->message_type(i); }));
  EXPECT_EQ(std::vector<std::string>{"DiskType"},
            Names(master->enum_type_count(), [&](int i) { return master->enum_type(i); }));
  // The two map fields bring the only nested types.
  EXPECT_EQ(std::vector<std::string>{"ShardsResultsEntry"},
            Names(ChunkScrubResult::descriptor()->nested_type_count(),
                  [&](int i) { return ChunkScrubResult::descriptor()->nested_type(i); }));
  // protoc derives the entry type's name from the field: scrub_results becomes ScrubResultsEntry.
  // Renaming the map field therefore changes this name as well.
  EXPECT_EQ(std::vector<std::string>{"ScrubResultsEntry"},
            Names(ScrubResultPushRequest::descriptor()->nested_type_count(),
                  [&](int i) { return ScrubResultPushRequest::descriptor()->nested_type(i); }));
  ASSERT_EQ(1, master->service_count());
  EXPECT_EQ(ChunkMasterService::descriptor(), master->service(0));
}

// Same rendering and index-by-index comparison as for the chunk server's service, here over a
// service whose message types come from two files.
TEST(StoreSchemaDescriptorTest, MasterRpcsInDispatchOrder) {
  // Rpc names do not follow from message names: DealAskRequest takes AskChunkMasterRequest, and
  // DealPoolCapRequest takes PoolCapacityRequest. Each line has to be copied from the schema, not
  // built from a pattern.
  const char* const want[] = {
      "DealBatchBootstrap(BatchBootstrapRequest) -> BatchBootstrapAck",
      "DealBatchHeartbeat(BatchHeartbeatRequest) -> BatchHeartbeatAck",
      "DealBatchRegister(BatchRegisterDiskRequest) -> BatchRegisterDiskAck",
      "DealChunkMasterAgentRequest(ChunkMasterAgentRequest) -> ChunkMasterAgentResponse",
      "DealScrubResultPushRequest(ScrubResultPushRequest) -> ScrubResultPushResponse",
      "DealChunkAllocRequest(ChunkAllocRequest) -> ChunkAllocResponse",
      "DealPoolListRequest(PoolListRequest) -> PoolListResponse",
      "DealChunkDistributionMapRequest(ChunkDistributionMapRequest) -> ChunkDistributionMapResponse",
      "DealPoolCapRequest(PoolCapacityRequest) -> PoolCapacityResponse",
      "DealClusterInfoRequest(ClusterInfoRequest) -> ClusterInfoResponse",
      "DealAskRequest(AskChunkMasterRequest) -> AskChunkMasterResponse",
      "DealInfoCountRequest(ChunkMasterInfoCountRequest) -> ChunkMasterInfoCountResponse",
      "DealSmartInfoCountRequest(SmartInfoCountRequest) -> SmartInfoCountResponse",
      "DealConnectionInfosRequest(ConnectionInfosRequest) -> ConnectionInfosResponse",
      "DealVDisksCheckDownRequest(VDisksCheckDownRequest) -> VDisksCheckDownResponse",
  };
  const auto* service = ChunkMasterService::descriptor();
  EXPECT_EQ("store.ChunkMasterService", service->full_name());
  // Equals the length of want and keeps want[i] within bounds in the loop below.
  ASSERT_EQ(15, service->method_count());
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    EXPECT_EQ(want[i], m->name() + "(" + m->input_type()->name() + ") -> " + m->output_type()->name()) << i;
  }
}

// Plain proto3 throughout, as the peers' descriptors are.
TEST(StoreSchemaDescriptorTest, EveryFileIsPlainProto3) {
  int messages = 0;
  for (const char* name :
       {"store_type.proto", "chunk_server.proto", "chunk_distribution_map.proto", "chunk_master.proto"}) {
    const FileDescriptor* file = FileNamed(name);
    ASSERT_NE(nullptr, file) << name;
    // Counts extensions declared at file level; one nested inside a message would not appear in
    // this number.
    EXPECT_EQ(0, file->extension_count()) << name;
    // The counter advances together with i but is not reset between files, so it ends as the total
    // over all four.
    for (int i = 0; i < file->message_type_count(); ++i, ++messages) {
      ::zelbo::tolm::common::rpc::test::ExpectPlainProto3(file->message_type(i));
    }
  }
  // One term per file in the order of the loop, 99 in all. The total also shows that the loop
  // really visited the messages, since a file with none would pass silently. Nested types, such as
  // the map entries, are not part of it.
  EXPECT_EQ(1 + 34 + 25 + 39, messages);
}

// Enumeration value names share the package's scope across all four files,
// also across files that do not import each other: protoc does not see a
// clash there, only a pool that holds them all does. Every file is built
// again into one fresh pool here, and a duplicate name is shown to fail.
TEST(StoreSchemaDescriptorTest, AllFourFilesBuildInOnePool) {
  // The order matters: BuildFile resolves imports against files already in the same pool.
  // store_type.proto has to precede chunk_server.proto, and chunk_distribution_map.proto has to
  // precede chunk_master.proto; the other way round the build returns null.
  const char* const files[] = {"store_type.proto", "chunk_server.proto", "chunk_distribution_map.proto",
                               "chunk_master.proto"};
  // Starts empty and is separate from the generated pool, so each file is validated anew against
  // the ones built before it.
  DescriptorPool pool;
  std::set<std::string> value_names;
  int values = 0;
  for (const char* name : files) {
    const FileDescriptor* generated = FileNamed(name);
    ASSERT_NE(nullptr, generated) << name;
    // Declared inside the loop so that every copy starts from an empty message and nothing carries
    // over from the file before.
    FileDescriptorProto proto;
    generated->CopyTo(&proto);
    // Returns null when the file does not validate, for instance when a value name is already
    // taken in the package. A clash between the four files thus stops the test right here, with
    // the file's name.
    const FileDescriptor* built = pool.BuildFile(proto);
    ASSERT_NE(nullptr, built) << name;
    // Visits top-level enumerations only. Values of an enumeration nested in a message would be
    // scoped to that message and could not clash with these.
    for (int e = 0; e < built->enum_type_count(); ++e) {
      for (int v = 0; v < built->enum_type(e)->value_count(); ++v) {
        value_names.insert(built->enum_type(e)->value(v)->name());
        ++values;
      }
    }
  }
  // Every value counted, against the distinct names on the next line: equal numbers mean no name
  // occurs twice. That it matches the 99 messages of the test above is a coincidence; the two
  // totals change independently.
  EXPECT_EQ(99, values);
  EXPECT_EQ(99u, value_names.size());

  // A fifth file of the package that imports none of them and repeats a
  // value name of PoolSLAType.
  FileDescriptorProto clash;
  // File name and enumeration name are both new to the pool, which leaves the repeated value name
  // as the reason for the failure.
  clash.set_name("clash.proto");
  clash.set_package("store");
  clash.set_syntax("proto3");
  auto* e = clash.add_enum_type();
  e->set_name("Clash");
  auto* v = e->add_value();
  v->set_name("TYPE_CAPACITY");
  // proto3 requires the first value to be 0. With another number the build would fail for that
  // reason, and the check would prove nothing about names.
  v->set_number(0);
  // BuildFile without an error collector logs its reason for failing. The object has to exist
  // before the call below and live through it.
  ProtobufLogCapture quiet;
  // The file is valid by itself and would build in an empty pool. It fails in this one because
  // TYPE_CAPACITY is already registered as "store.TYPE_CAPACITY", even though nothing is imported.
  EXPECT_EQ(nullptr, pool.BuildFile(clash));
}

}  // namespace
}  // namespace store
