// The master's schema as its peers know it: services and rpcs in dispatch
// order, the size of the schema, the enumerations, the message order and the
// fields whose names or types look like slips but are the wire contract.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slotmasterrpc.pb.h"

namespace slotmasterpb {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Any message of the schema leads to its file, and Host serves for that. The descriptor lives as
// long as the process, so callers may keep the pointer.
const FileDescriptor* File() { return Host::descriptor()->file(); }

// Names are written without the package, which the test puts in front. One flag is enough for
// streaming because the test also checks that both sides agree.
struct MethodRow {
  const char* service;
  const char* name;
  const char* request;
  const char* response;
  bool streaming;  // stream on both sides
};

// Row order is the index within the service.
constexpr MethodRow kMethods[] = {
    {"QHClusterService", "QueryLeader", "QueryLeaderRequest", "QueryLeaderResponse", false},
    {"QHClusterService", "QueryPoolInfo", "QueryPoolInfoRequest", "QueryPoolInfoResponse", false},
    {"QHClusterService", "GetSpaceConfig", "GetSpaceConfigRequest", "GetSpaceConfigResponse", false},
    {"RegisterService", "Register", "RegisterRequest", "RegisterResponse", false},
    {"RegisterService", "KeepAlive", "KeepAliveRequest", "KeepAliveResponse", false},
    {"RegisterService", "Unregister", "UnregisterRequest", "UnregisterResponse", false},
    {"RegisterService", "ExchangeSlots", "ExchangeSlotsRequest", "ExchangeSlotsResponse", true},
    {"RegisterService", "ReportWaring", "ReportWaringRequest", "ReportWaringResponse", false},
    {"RegisterService", "ReportPerformance", "ReportPerformanceRequest", "ReportPerformanceResponse", false},
    {"RegisterService", "ReportConnections", "ReportConnectionsRequest", "ReportConnectionsResponse", false},
    {"DiscoveryService", "GetAllSlotsView", "GetAllSlotsViewRequest", "GetAllSlotsViewResponse", true},
    {"DiscoveryService", "GetSingleSlotView", "GetSingleSlotViewRequest", "GetSingleSlotViewResponse", true},
    {"DiscoveryService", "GetIndexServerSlotsView", "GetIndexServerSlotsViewRequest", "GetIndexServerSlotsViewResponse",
     true},
    {"DiscoveryService", "ReportClientStatData", "ReportClientStatDataRequest", "ReportClientStatDataResponse", true},
    {"DiscoveryService", "QueryFlag", "QueryFlagRequest", "QueryFlagResponse", false},
    {"RegionService", "CreateRegion", "CreateRegionRequest", "CreateRegionResponse", false},
    {"RegionService", "DeleteRegion", "DeleteRegionRequest", "DeleteRegionResponse", false},
    {"RegionService", "QueryRegionVersion", "QueryRegionVersionRequest", "QueryRegionVersionResponse", false},
    {"RegionService", "SetRegionVersion", "SetRegionVersionRequest", "SetRegionVersionResponse", false},
    {"RegionService", "UpdateEntityVersion", "UpdateEntityVersionRequest", "UpdateEntityVersionResponse", false},
    {"RegionService", "UpdateEntityVersionForSnapshot", "UpdateEntityVersionForSnapshotRequest",
     "UpdateEntityVersionForSnapshotResponse", false},
    {"RegionService", "DeleteEntityVersion", "DeleteEntityVersionRequest", "DeleteEntityVersionResponse", false},
    {"RegionService", "CopyEntityVersion", "CopyEntityVersionRequest", "CopyEntityVersionResponse", false},
    {"RegionService", "StartEntityRollback", "StartEntityRollbackRequest", "StartEntityRollbackResponse", false},
    {"RegionService", "GetEntityRollbackStatus", "GetEntityRollbackStatusRequest", "GetEntityRollbackStatusResponse",
     false},
    {"RegionService", "ComputerEntityVersionsCapacity", "ComputerEntityVersionsCapacityRequest",
     "ComputerEntityVersionsCapacityResponse", false},
    {"RegionService", "UpdateRegionVersionForGc", "UpdateRegionVersionForGcRequest", "UpdateRegionVersionForGcResponse",
     false},
    {"RegionService", "QueryRegionSnVersion", "QueryRegionSnVersionRequest", "QueryRegionSnVersionResponse", false},
    {"RegionService", "WatchKey", "WatchKeyRequest", "WatchKeyResponse", true},
    {"RegionService", "CancelWatch", "WatchKeyRequest", "WatchKeyResponse", false},
    {"RegionService", "NotifyKey", "NotifyKeyRequest", "NotifyKeyResponse", false},
    {"RegionService", "GetNotifyResult", "GetNotifyResultRequest", "GetNotifyResultResponse", false},
    {"RegionService", "ListWatch", "ListWatchRequest", "ListWatchResponse", false},
    {"RegionService", "PutKey", "PutKeyRequest", "PutKeyResponse", false},
    {"RegionService", "GetKey", "GetKeyRequest", "GetKeyResponse", false},
    {"RegionService", "GetEntityVersionLockStatus", "GetEntityVersionLockStatusRequest",
     "GetEntityVersionLockStatusResponse", false},
    {"RegionService", "ReleaseUpdateEntityVersionLock", "ReleaseUpdateEntityVersionLockRequest",
     "ReleaseUpdateEntityVersionLockResponse", false},
    {"RegionService", "RegionList", "ListRegionRequest", "ListRegionResponse", false},
    {"RegionService", "GetRegion", "GetRegionRequest", "GetRegionResponse", false},
    {"RegionService", "CreateRegionBatch", "CreateRegionBatchRequest", "CreateRegionBatchResponse", false},
    {"RegionService", "DeleteRegionBatch", "DeleteRegionBatchRequest", "DeleteRegionBatchResponse", false},
    {"RegionService", "GetImage", "GetImageRequest", "GetImageResponse", false},
    {"RegionService", "ListSpacesInfo", "ListSpacesInfoRequest", "ListSpacesInfoResponse", false},
    {"RegionService", "GetSpacesCapacityInfo", "GetSpacesCapacityInfoRequest", "GetSpacesCapacityInfoResponse", false},
    {"ReapNodeService", "Register", "ReapNodeRegisterRequest", "ReapNodeRegisterResponse", false},
    {"ReapNodeService", "KeepAlive", "ReapNodeKeepAliveRequest", "ReapNodeKeepAliveResponse", false},
    {"ReapNodeService", "UnRegister", "UnRegisterRequest", "UnRegisterResponse", false},
    {"ReapNodeService", "GetSnapShotVersionList", "SnapShotVersionListRequest", "SnapShotVersionListResponse", false},
    {"ReapNodeService", "GetRegionStatus", "GetRegionStatusRequest", "GetRegionStatusResponse", false},
    {"ReapNodeService", "ReportGcTaskStatus", "ReportGcTaskStatusRequest", "ReportGcTaskStatusResponse", false},
    {"ReapNodeDiscovery", "GetReapNodeInfo", "GetReapNodeInfoRequest", "GetReapNodeInfoResponse", false},
    {"GCService", "StartSpaceGC", "StartSpaceGCRequest", "StartSpaceGCResponse", false},
};

// "slotmasterpb.RegionService 14 CancelWatch(slotmasterpb.WatchKeyRequest) ->
// slotmasterpb.WatchKeyResponse": one line per method, so that a moved or
// renamed rpc shows in the diff.
std::string MethodLine(const std::string& service, int index, const std::string& name, const std::string& request,
                       const std::string& response, bool streaming) {
  // The index is part of the text, so inserting an rpc changes the lines of those after it in the
  // same service.
  return service + " " + std::to_string(index) + " " + name + "(" + request + ") -> " + response +
         (streaming ? " stream" : "");
}

// Builds one list of lines from kMethods and one from the linked descriptors, and compares them
// whole, so a missing, extra, moved or retyped rpc each makes them differ.
TEST(SlotMasterSchemaTest, ServicesAndMethodsInDispatchOrder) {
  std::vector<std::string> want;
  std::string last_service;
  int index = 0;
  for (const MethodRow& row : kMethods) {
    // The index restarts when the service name changes, so the rows of one service must stand
    // together in kMethods. The comparison is by content, as last_service is a std::string.
    if (row.service != last_service) index = 0;
    last_service = row.service;
    const std::string p = "slotmasterpb.";
    // The fourth RegisterService row gives "slotmasterpb.RegisterService 3
    // ExchangeSlots(slotmasterpb.ExchangeSlotsRequest) -> slotmasterpb.ExchangeSlotsResponse
    // stream".
    want.push_back(MethodLine(p + row.service, index++, row.name, p + row.request, p + row.response, row.streaming));
  }
  // Adding an rpc means changing this number as well as the table.
  ASSERT_EQ(52u, want.size());

  std::vector<std::string> got;
  for (int s = 0; s < File()->service_count(); ++s) {
    const auto* service = File()->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const auto* method = service->method(m);
      // The line below records only the client's side, so this check is what makes its " stream"
      // stand for both directions.
      EXPECT_EQ(method->client_streaming(), method->server_streaming()) << method->full_name();
      // Generated services dispatch by this index, so it has to be the position in the
      // declaration.
      EXPECT_EQ(m, method->index());
      got.push_back(MethodLine(service->full_name(), m, method->name(), method->input_type()->full_name(),
                               method->output_type()->full_name(), method->client_streaming()));
    }
  }
  EXPECT_EQ(want, got);

  // Each generated class stands for the file's service at its position.
  const google::protobuf::ServiceDescriptor* classes[] = {
      QHClusterService::descriptor(), RegisterService::descriptor(), DiscoveryService::descriptor(),
      RegionService::descriptor(),    ReapNodeService::descriptor(), ReapNodeDiscovery::descriptor(),
      GCService::descriptor(),
  };
  // Must stop the test on a mismatch, because the loop below indexes both the file and the array
  // of seven up to 6.
  ASSERT_EQ(7, File()->service_count());
  // Comparing pointers is enough, as a pool holds one descriptor per service. A service declared
  // at another place in the file fails here even if its methods are unchanged.
  for (int s = 0; s < 7; ++s) EXPECT_EQ(File()->service(s), classes[s]) << s;
}

// Walks every message, nested ones included.
template <class F>
void ForEachMessage(const Descriptor* d, F&& f) {
  // The parent is visited before its nested messages, and those in declaration order. The expected
  // lists of oneofs and nested enums rely on this order. The same callable is passed down, so its
  // captured counters keep adding up.
  f(d);
  for (int i = 0; i < d->nested_type_count(); ++i) ForEachMessage(d->nested_type(i), f);
}

// Takes totals over the whole schema, so that an added or retyped field shows even when no other
// test names it. A deliberate change to the schema has to update the totals too.
TEST(SlotMasterSchemaTest, FileCensus) {
  const FileDescriptor* file = File();
  EXPECT_EQ("slotmasterrpc.proto", file->name());
  EXPECT_EQ("slotmasterpb", file->package());
  EXPECT_EQ(FileDescriptor::SYNTAX_PROTO3, file->syntax());
  EXPECT_EQ(0, file->dependency_count());
  EXPECT_EQ(0, file->extension_count());
  // Generic services are the one file option.
  google::protobuf::FileOptions options = file->options();
  // Checked on a copy, because the descriptor's own options are const. Once the one expected
  // option is cleared, any other one that is set still takes bytes, so a size of 0 proves there is
  // none.
  EXPECT_TRUE(options.cc_generic_services());
  options.clear_cc_generic_services();
  EXPECT_EQ(0u, options.ByteSizeLong()) << options.ShortDebugString();

  // These counters and the list of oneofs are captured by reference and run over all messages,
  // nested ones included.
  int nested_messages = 0, nested_enums = 0, strings = 0, bytes = 0, repeated_ints = 0;
  std::vector<std::string> oneofs;
  for (int i = 0; i < file->message_type_count(); ++i) {
    ForEachMessage(file->message_type(i), [&](const Descriptor* d) {
      // Only a message declared inside another has a containing type.
      if (d->containing_type() != nullptr) ++nested_messages;
      nested_enums += d->enum_type_count();
      // None of the three counts can be negative, so a sum of 0 means each is 0.
      EXPECT_EQ(0, d->extension_range_count() + d->reserved_range_count() + d->reserved_name_count()) << d->full_name();
      // A proto3 `optional` field would show up here too, since protobuf gives it a synthetic
      // oneof of its own.
      for (int o = 0; o < d->oneof_decl_count(); ++o) oneofs.push_back(d->oneof_decl(o)->full_name());
      for (int f = 0; f < d->field_count(); ++f) {
        const FieldDescriptor* fd = d->field(f);
        // A map field would also raise the count of nested messages, because protobuf represents
        // its entries as a nested message type.
        EXPECT_FALSE(fd->is_map()) << fd->full_name();
        EXPECT_EQ(0u, fd->options().ByteSizeLong()) << fd->full_name();
        // Implicit presence: of the singular fields only messages and oneof
        // members have it.
        if (!fd->is_repeated()) {
          // A scalar marked `optional` fails here: it has presence, but real_containing_oneof
          // leaves out the synthetic oneof and returns null. A message field passes with or
          // without a oneof.
          EXPECT_EQ(fd->has_presence(), fd->message_type() != nullptr || fd->real_containing_oneof() != nullptr)
              << fd->full_name();
        }
        if (fd->type() == FieldDescriptor::TYPE_STRING) ++strings;
        if (fd->type() == FieldDescriptor::TYPE_BYTES) ++bytes;
        // Counts int32 and int64 alone; repeated fields of other numeric types aren't in the
        // total.
        if (fd->is_repeated() &&
            (fd->type() == FieldDescriptor::TYPE_INT32 || fd->type() == FieldDescriptor::TYPE_INT64)) {
          ++repeated_ints;
          // Packing changes the bytes sent. For field 1 holding 1 and 2, packed is 0a 02 01 02,
          // and unpacked is 08 01 08 02.
          EXPECT_TRUE(fd->is_packed()) << fd->full_name();
        }
      }
    });
  }
  // Top-level messages only, so the highest index in MessageOrder is 147.
  EXPECT_EQ(148, file->message_type_count());
  EXPECT_EQ(1, nested_messages);
  // The nested message is named through its generated class, which joins the outer and inner names
  // with an underscore.
  EXPECT_EQ("slotmasterpb.ComputerEntityVersionsCapacityRequest.RegionIndex",
            ComputerEntityVersionsCapacityRequest_RegionIndex::descriptor()->full_name());
  // These six and the seven nested ones make up the thirteen lines that the Enumerations test
  // expects.
  EXPECT_EQ(6, file->enum_type_count());
  EXPECT_EQ(7, nested_enums);
  EXPECT_EQ(56, strings);
  EXPECT_EQ(4, bytes);
  EXPECT_EQ(21, repeated_ints);
  // Listed in the order of the walk, so the request has to be declared before the response.
  EXPECT_EQ((std::vector<std::string>{"slotmasterpb.ExchangeSlotsRequest.payload",
                                      "slotmasterpb.ExchangeSlotsResponse.payload"}),
            oneofs);
}

// Gives the values in declaration order with their numbers, as in "slotmasterpb.NotifyStatus: 0
// FINISH 1 PROCESSING". Renumbering, renaming and reordering each change the line.
std::string EnumLine(const EnumDescriptor* e) {
  std::string out = e->full_name() + ":";
  for (int i = 0; i < e->value_count(); ++i) {
    out += " " + std::to_string(e->value(i)->number()) + " " + e->value(i)->name();
  }
  return out;
}

// Compares names as well as numbers, so a corrected spelling such as that of kUknown fails here
// although the number stays the same.
TEST(SlotMasterSchemaTest, Enumerations) {
  // File-level enumerations come first, then nested ones in the order of their messages; a new one
  // has to be entered at its place. Adjacent literals join into one element, so a comma in the
  // middle of a long entry would split it in two.
  const char* want[] = {
      "slotmasterpb.RequestRole: 0 legacy_client 1 region_client 2 index_client 3 upgrade_tool_client 4 slot_server "
      "5 index_server 6 reap_node",
      "slotmasterpb.ComputerEntityVersionsStatusType: 0 kInit 1 kProcessing 2 kFinish 3 kError",
      "slotmasterpb.WatchEventType: 0 EVENT_PUT 1 EVENT_DELETE",
      "slotmasterpb.WatchMessageType: 0 MESSAGE_DATA 1 MESSAGE_HEARTBEAT",
      "slotmasterpb.NotifyStatus: 0 FINISH 1 PROCESSING",
      "slotmasterpb.EntityStatus: 0 NORMAL 1 GCSTOPPING 2 GCSTOPPED 3 ROLLBACKING 4 ROLLBACK_FINISH",
      "slotmasterpb.RegionStatus.State: 0 UNDEFINED 1 DOWN 2 UP 3 READY",
      "slotmasterpb.SlotStatus.State: 0 UNDEFINED 1 DOWN 2 UP 3 READY 4 READ_ONLY_DB 5 PRE_READY 6 FINAL_LOAD_LOG "
      "7 CLOSING 8 REPAIRING 9 STOPPED",
      "slotmasterpb.SlotServerStatus.State: 0 NORMAL 1 IN 2 FAULT 3 OUT 4 EXPAND 5 SHRINK",
      "slotmasterpb.ReportClientStatDataRequest.ClientRole: 0 BLOCK 1 QUARLINK",
      "slotmasterpb.GetEntityVersionLockStatusResponse.LockType: 0 kUknown 1 kSnapshot 2 kGc",
      "slotmasterpb.ReportGcTaskStatusRequest.Status: 0 kStatusQueueing 1 kStatusDoing 2 kStatusDone 3 kStatusError",
      "slotmasterpb.ReportGcTaskStatusRequest.JobLevel: 0 kJobLevelNormal 1 kJobLevelIdle 2 kJobLevelDeep "
      "3 kJobLevelDelete 4 kJobLevelIdleBitmap 5 kJobLevelNormalBitmap",
  };
  std::vector<std::string> got;
  // This loop has to run before the walk over the messages, to match the order of `want`.
  for (int i = 0; i < File()->enum_type_count(); ++i) got.push_back(EnumLine(File()->enum_type(i)));
  for (int i = 0; i < File()->message_type_count(); ++i) {
    ForEachMessage(File()->message_type(i), [&](const Descriptor* d) {
      for (int e = 0; e < d->enum_type_count(); ++e) got.push_back(EnumLine(d->enum_type(e)));
    });
  }
  // Copied into strings so that the text is compared and not the pointers.
  EXPECT_EQ(std::vector<std::string>(std::begin(want), std::end(want)), got);
}

// The first and last message of each run of the file, at their indexes.
TEST(SlotMasterSchemaTest, MessageOrder) {
  // A message inserted or removed shifts the ones behind it: one added right after index 3 moves
  // SnapshotVersionsListPb from 11 to 12, and each later anchor with it. Only the indexes listed
  // here are compared, so a swap of two messages between anchors isn't noticed by this test.
  const struct {
    int index;
    const char* name;
  } anchors[] = {
      {0, "Error"},
      {3, "Host"},
      {11, "SnapshotVersionsListPb"},
      {12, "QueryLeaderRequest"},
      {26, "ExchangeSlotsRequest"},
      {36, "ExchangeSlotsResponse"},
      {37, "GetAllSlotsViewRequest"},
      {44, "ReportClientStatDataResponse"},
      {45, "CreateRegionRequest"},
      {50, "SetRegionVersionResponse"},
      {51, "UpdateEntityVersionRequest"},
      {72, "ReleaseUpdateEntityVersionLockResponse"},
      {73, "DeleteRegionRequest"},
      {92, "GetImageResponse"},
      {93, "ReapNodeRegisterRequest"},
      {110, "StartSpaceGCResponse"},
      {111, "WatchKeyRequest"},
      {125, "GetKeyResponse"},
      {126, "Latency"},
      {138, "P90Count"},
      {139, "SpaceConfig"},
      {147, "GetSpacesCapacityInfoResponse"},
  };
  for (const auto& a : anchors) {
    // message_type must not be called with an index past the end, so a schema that has become too
    // short ends the test here.
    ASSERT_LT(a.index, File()->message_type_count());
    EXPECT_EQ(a.name, File()->message_type(a.index)->name()) << a.index;
  }
}

// Puts number, type and label into one string, so that a single comparison covers all three.
// SlotStatus.code gives "4 sint32 singular".
std::string FieldLine(const FieldDescriptor* f) {
  std::string type;
  // For these two kinds type_name() would say only "message" or "enum", which can't tell one type
  // from another, so the full name of the type is used.
  if (f->message_type() != nullptr) {
    type = f->message_type()->full_name();
  } else if (f->enum_type() != nullptr) {
    type = f->enum_type()->full_name();
  } else {
    type = f->type_name();
  }
  // Repeated is tested first, as a oneof can't hold a repeated field. A proto3 `optional` field
  // reads as "singular", because its synthetic oneof isn't a real one.
  std::string label = f->is_repeated() ? "repeated" : f->real_containing_oneof() != nullptr ? "oneof" : "singular";
  return std::to_string(f->number()) + " " + type + " " + label;
}

// Fields that a tidy-up would "fix" and thereby break the peers.
TEST(SlotMasterSchemaTest, FieldsThatLookLikeSlips) {
  // The scalar type decides the encoding even where the C++ type is the same. A code of -1 takes
  // one byte as sint32 (01) but ten as int32, and a peer reading one as the other gets a different
  // number. String and bytes share a wire form, but proto3 parsers check strings for valid UTF-8,
  // so a value that is arbitrary bytes can't simply become a string.
  const struct {
    const char* field;
    const char* want;
  } cases[] = {
      {"Host.port", "1 int32 singular"},
      {"Host.addr", "2 fixed32 singular"},
      {"Host.addr_6", "3 bytes singular"},
      {"Error.code", "1 sint32 singular"},
      {"SlotStatus.code", "4 sint32 singular"},
      {"SlotStatus.retry_ms", "5 int32 singular"},
      {"SpaceConfig.space_id", "1 uint32 singular"},
      {"SpaceCapacityInfo.space_id", "1 int32 singular"},
      {"GetSpacesCapacityInfoRequest.space_ids", "1 int32 repeated"},
      {"CreateRegionRequest.type", "3 int64 singular"},
      {"CreateRegionBatchRequest.type", "3 int32 singular"},
      {"StartSpaceGCRequest.gc_level", "2 int32 singular"},
      {"ReportGcTaskStatusRequest.gc_level", "5 slotmasterpb.ReportGcTaskStatusRequest.JobLevel singular"},
      {"SnapShotVersionListRequest.pool", "2 int32 singular"},
      {"NotifyKeyRequest.value", "2 bytes singular"},
      {"NotifyKeyRequest.type", "4 slotmasterpb.WatchEventType singular"},
      {"WatchKeyMessage.value", "5 bytes singular"},
      {"WatchKeyMessage.pre_value", "6 bytes singular"},
      {"WatchKeyResponse.value", "3 string singular"},
      {"PutKeyRequest.value", "2 string singular"},
      {"GetKeyResponse.value", "2 string singular"},
      {"GetRegionStatusResponse.region_status", "2 slotmasterpb.EntityStatus singular"},
      {"GetRegionResponse.region_status", "2 slotmasterpb.RegionStatus singular"},
      {"GetImageResponse.regions_status", "2 slotmasterpb.RegionStatus repeated"},
      {"ReportClientStatDataRequest.role", "4 slotmasterpb.ReportClientStatDataRequest.ClientRole singular"},
      {"ExchangeSlotsRequest.role", "4 slotmasterpb.RequestRole singular"},
      {"ExchangeSlotsRequest.keepalive", "5 slotmasterpb.KeepAliveRequest oneof"},
      {"ExchangeSlotsRequest.balanced_slot_out", "6 slotmasterpb.ReplyBalancedSlotOut oneof"},
      {"ExchangeSlotsResponse.call_id", "2 uint64 singular"},
      {"ExchangeSlotsResponse.close_all_slots", "10 slotmasterpb.CloseAllSlot oneof"},
      {"ExchangeSlotsResponse.keepalive", "11 slotmasterpb.KeepAliveResponse oneof"},
      {"ExchangeSlotsResponse.query_balanced_slot_out", "12 slotmasterpb.QueryBalancedSlotOut oneof"},
      {"ReapNodesRegionsViewPb.slotservers_slots", "2 slotmasterpb.ReapNodesRegionsPb repeated"},
      {"GetManagedRegionsResponse.regions_sn", "2 int64 repeated"},
      {"CopyEntityVersionResponse.success_region_indexs_num", "2 int32 singular"},
      {"ComputerEntityVersionsCapacityRequest.region_indexs", "3 int32 repeated"},
      {"ComputerEntityVersionsCapacityRequest.region_indexs_info",
       "5 slotmasterpb.ComputerEntityVersionsCapacityRequest.RegionIndex repeated"},
      {"ServerThreadStat.read_chunk_call_lat_us", "6 uint64 singular"},
      {"ServerThreadStat.write_chunk_call_lat_us", "10 uint64 singular"},
      {"SlotStat.cache_hints_lru", "8 uint64 singular"},
      {"SlotStat.cache_hints_write", "9 uint64 singular"},
  };
  // The generated pool knows the schemas linked into this program, and finds a field by its full
  // name, such as "slotmasterpb.Host.port".
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    const FieldDescriptor* f = pool->FindFieldByName(std::string("slotmasterpb.") + c.field);
    // A renamed or removed field is not found and gives null. The assertion ends the test before
    // FieldLine would dereference it, so the rows after that one aren't checked in that run.
    ASSERT_NE(nullptr, f) << c.field;
    EXPECT_EQ(c.want, FieldLine(f)) << c.field;
  }
  // No field 3 in NotifyKeyRequest.
  EXPECT_EQ(nullptr, NotifyKeyRequest::descriptor()->FindFieldByNumber(3));
}

// Declaration order differs from the numbers; the wire order follows the
// numbers (see the wire tests).
TEST(SlotMasterSchemaTest, StatDeclarationOrder) {
  // field(i) counts by position in the declaration, while number() is what goes on the wire, so
  // the list shows where the two orders part.
  const auto numbers = [](const Descriptor* d) {
    std::vector<int> out;
    for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
    return out;
  };
  // Both messages use the numbers 1 to 13, but 11 is declared after 3 here and after 4 in
  // SlotStat. One list therefore can't serve for both, and sorting either declaration by number
  // fails the test.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 11, 4, 5, 6, 7, 12, 8, 9, 10, 13}), numbers(ServerThreadStat::descriptor()));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 11, 5, 6, 7, 12, 8, 9, 10, 13}), numbers(SlotStat::descriptor()));
}

}  // namespace
}  // namespace slotmasterpb
