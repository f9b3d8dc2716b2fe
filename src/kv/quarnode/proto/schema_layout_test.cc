// The schemas as the peers and the stored records know them: every message's
// field numbers, names and types, every enum's values, the files with their
// packages, imports and options, and the two services in method order.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "qnslotdbpb.pb.h"
#include "slotdbpb.pb.h"
#include "slotmsgpb.pb.h"
#include "slotserverrpc.pb.h"
#include "ssmessage.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Drops the package from a full type name. The dot belongs to the prefix, so a package whose name
// merely starts the same is not cut. "slotserverpb.GcInfo.GCStatus" in slotserverpb gives
// "GcInfo.GCStatus", while "slotdbpb.RegionBlock" seen from slotmsgpb keeps its package, as the
// tables show a type from another file.
std::string Strip(const std::string& full, const std::string& package) {
  std::string prefix = package + ".";
  // rfind with position 0 can match only at the start, so the package name deeper in the string
  // does not count.
  return full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full;
}

// Names a field's type as the tables spell it. type_name() would say just "message" or "enum" for
// fields of those kinds, so they are handled first, by the name of their type.
std::string TypeOf(const FieldDescriptor* f, const std::string& package) {
  if (f->message_type()) return Strip(f->message_type()->full_name(), package);
  if (f->enum_type()) return Strip(f->enum_type()->full_name(), package);
  // This gives the schema's scalar, not the C++ one. sint32 and int32 are the same type in C++ but
  // differ in bytes: -22 takes one byte as sint32 and ten as int32.
  return f->type_name();
}

// "1 name [repeated ][packed ]type[ oneof group]" per field, in declaration order.
std::string Signature(const Descriptor* d) {
  const std::string& package = d->file()->package();
  std::string out;
  // field(i) runs in declaration order, not by number. The CopyParameter row goes 1, 2, 4, 3, 6,
  // 7, so sorting those fields in the schema would change the signature although the wire format
  // stays the same.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // A message without fields skips the loop and yields "", as the rows of ListPoolsInfoRequest
    // and RegionMeta.CreationState expect.
    if (!out.empty()) out += ", ";
    out += std::to_string(f->number()) + " " + f->name() + " ";
    // A map field is a repeated field of a generated entry message, so it has to be caught before
    // the repeated check. Otherwise slot_subqueue would read "repeated
    // SlotSubQueueResponse.SlotSubqueueEntry" and not "map<int32,uint32>".
    if (f->is_map()) {
      out += "map<" + TypeOf(f->message_type()->map_key(), package) + "," +
             TypeOf(f->message_type()->map_value(), package) + ">";
      continue;
    }
    if (f->is_repeated()) out += "repeated ";
    // proto3 packs repeated numbers by default, so the word appears without any option in the
    // schema. Strings and messages cannot be packed: pool_ids is "repeated packed int32", infos
    // just "repeated PoolInfo". Turning packing off for a field changes its bytes and this word.
    if (f->is_packed()) out += "packed ";
    out += TypeOf(f, package);
    // real_containing_oneof() passes over the one-member oneofs that protobuf makes up for proto3
    // optional fields, so a group name here stems from a oneof written in the schema, such as
    // block in RegionIndex.
    if (f->real_containing_oneof()) out += " oneof " + f->real_containing_oneof()->name();
  }
  return out;
}

// Lists the values as "number name" in declaration order, the form used in kEnums. Renaming a
// value keeps the wire format but breaks the match.
std::string EnumSignature(const EnumDescriptor* e) {
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    if (!out.empty()) out += ", ";
    out += std::to_string(e->value(i)->number()) + " " + e->value(i)->name();
  }
  return out;
}

// Transcribed from the message tables, one row per message.
const std::map<std::string, std::string> kMessages = {
    // Reply header.
    {"slotserverpb.Error", "1 code sint32, 2 msg string"},
    {"slotserverpb.ResponseHeader", "1 err Error, 2 view_version int64"},
    // Region data.
    {"slotserverpb.QueryServerConfigRequest", "1 view_version int64"},
    {"slotserverpb.QueryServerConfigResponse", "1 header ResponseHeader, 2 io_addr fixed32, 3 io_port int32"},
    {"slotserverpb.SlotSubQueueRequest", "1 view_version int64"},
    {"slotserverpb.SlotSubQueueResponse", "1 header ResponseHeader, 2 slot_subqueue map<int32,uint32>"},
    {"slotserverpb.ReadRegionRequest",
     "1 region_sn int64, 2 offset int64, 3 length int64, 4 slot_sn int32, 5 version int64, 6 sparse bool"},
    {"slotserverpb.ReadRegionResponse",
     "1 header ResponseHeader, 2 region_sn int64, 3 offset int64, 4 length int64, 5 read_length int64, "
     "6 version int64, 7 valid_lbas repeated packed int64"},
    {"slotserverpb.WriteRegionRequest",
     "1 region_sn int64, 2 offset int64, 3 length int64, 4 slot_sn int32, 5 version int64"},
    {"slotserverpb.WriteRegionResponse",
     "1 header ResponseHeader, 2 region_sn int64, 3 offset int64, 4 length int64, 5 written int64, "
     "6 version int64"},
    {"slotserverpb.DiscardRequest",
     "1 slot_sn int32, 2 region_sn int64, 3 version int64, 4 offset int64, 5 length int64"},
    {"slotserverpb.DiscardResponse",
     "1 header ResponseHeader, 2 region_version int64, 3 discarded_offset int64, 4 discarded_length int64"},
    // Pools and cluster.
    {"slotserverpb.GetPoolsCapacityInfoRequest", "1 pool_ids repeated packed int32"},
    {"slotserverpb.GetPoolsCapacityInfoResponse",
     "1 header ResponseHeader, 2 infos repeated PoolCapacityInfo, 3 cluster_available_capacity int64, "
     "4 cluster_total_capacity int64"},
    {"slotserverpb.PoolCapacityInfo", "1 pool_id int32, 2 available_capacity int64, 3 total_capacity int64"},
    {"slotserverpb.ListPoolsInfoRequest", ""},
    {"slotserverpb.ListPoolsInfoResponse", "1 header ResponseHeader, 2 infos repeated PoolInfo"},
    {"slotserverpb.PoolInfo", "1 pool_id int32, 2 pool_name string"},
    {"slotserverpb.GetClusterInfoRequest", ""},
    {"slotserverpb.GetClusterInfoResponse", "1 header ResponseHeader, 2 info ClusterInfo"},
    {"slotserverpb.ClusterInfo", "1 wwn string"},
    // Region and slot lifecycle.
    {"slotserverpb.NewRegionRequest",
     "1 region_sn int64, 2 slot_sn int32, 3 pool_id int32, 4 region_size int64, 5 object_size int64, "
     "6 view_version int64, 7 initial_version int64"},
    {"slotserverpb.NewRegionResponse", "1 header ResponseHeader"},
    {"slotserverpb.DeleteRegionRequest", "1 region_sn int64, 2 slot_sn int32, 3 pool_id int32, 4 view_version int64"},
    {"slotserverpb.DeleteRegionResponse", "1 header ResponseHeader"},
    {"slotserverpb.CreateSlotRegionRequest",
     "1 slot_sn int32, 2 region_params repeated CreateSlotRegionRequest.RegionParameters, 3 view_version int64"},
    {"slotserverpb.CreateSlotRegionRequest.RegionParameters",
     "1 region_sn int64, 2 region_size int64, 3 initial_version int64"},
    {"slotserverpb.CreateSlotRegionResponse", "1 header ResponseHeader"},
    {"slotserverpb.DeleteSlotRegionRequest",
     "1 slot_sn int32, 2 region_sn repeated packed int64, 3 view_version int64"},
    {"slotserverpb.DeleteSlotRegionResponse", "1 header ResponseHeader, 2 deleted_region repeated packed int64"},
    // Region version and snapshot.
    {"slotserverpb.QueryRegionVersionRequest", "1 region_sn int64, 2 slot_sn int32"},
    {"slotserverpb.QueryRegionVersionResponse", "1 header ResponseHeader, 2 version int64"},
    {"slotserverpb.SetRegionVersionRequest", "1 region_sn int64, 2 slot_sn int32, 3 version int64"},
    {"slotserverpb.SetRegionVersionResponse", "1 header ResponseHeader"},
    {"slotserverpb.CreateRegionSnapshotPrepareRequest", "1 region_sn int64, 2 slot_sn int32"},
    {"slotserverpb.CreateRegionSnapshotPrepareResponse", "1 header ResponseHeader, 2 version int64"},
    {"slotserverpb.CreateRegionSnapshotCommitRequest", "1 region_sn int64, 2 slot_sn int32, 3 version int64"},
    {"slotserverpb.CreateRegionSnapshotCommitResponse", "1 header ResponseHeader, 2 version int64"},
    // Rollback, compaction, copy and diff.
    {"slotserverpb.RollbackRegionsVersionRequest",
     "1 slot_sn int32, 2 rollback_paremeters repeated RollbackRegionsVersionRequest.RollbackParameter"},
    {"slotserverpb.RollbackRegionsVersionRequest.RollbackParameter",
     "1 region_sn int64, 2 rollback_version int64, 3 new_version int64"},
    {"slotserverpb.RollbackRegionsVersionResponse",
     "1 header ResponseHeader, 2 results repeated RollbackRegionsVersionResponse.RollbackResult"},
    {"slotserverpb.RollbackRegionsVersionResponse.RollbackResult",
     "1 slot_sn int32, 2 region_sn int64, 3 status RollbackStatus"},
    {"slotserverpb.CompactRegionVersionRequest",
     "1 region_sn int64, 2 slot_sn int32, 3 start_version int64, 4 end_version int64"},
    {"slotserverpb.CompactRegionVersionResponse", "1 header ResponseHeader, 2 status int32"},
    {"slotserverpb.CopyRegionsVersionRequest",
     "1 slot_sn int32, 2 copy_paremeters repeated CopyRegionsVersionRequest.CopyParameter"},
    {"slotserverpb.CopyRegionsVersionRequest.CopyParameter",
     "1 source_slot_sn int32, 2 source_region_sn int64, 4 source_slot_addr string, 3 copy_version int64, "
     "6 region_sn int64, 7 only_copy_index bool"},
    {"slotserverpb.CopyRegionsVersionResponse",
     "1 header ResponseHeader, 2 results repeated CopyRegionsVersionResponse.CopyResult"},
    {"slotserverpb.CopyRegionsVersionResponse.CopyResult", "1 slot_sn int32, 2 region_sn int64, 3 status CopyStatus"},
    {"slotserverpb.DiffRegionVersionRequest",
     "1 slot_sn int32, 2 region_sn int64, 3 offset int64, 4 length int64, 5 source_version int64, "
     "6 target_version int64"},
    {"slotserverpb.DiffRegionVersionResponse", "1 header ResponseHeader, 2 diff_offsets repeated packed int64"},
    // Capacities and chunk amounts.
    {"slotserverpb.GetRegionsVersionCapacityRequest",
     "1 slot_sn int32, 2 capacity_paremeters repeated GetRegionsVersionCapacityRequest.CapacityParameter"},
    {"slotserverpb.GetRegionsVersionCapacityRequest.CapacityParameter",
     "1 region_sn int64, 2 versions repeated packed int64, 3 clone bool, 4 clone_version int64, "
     "5 clone_slot_addr string, 6 clone_slot_sn int32, 7 clone_region_sn int64"},
    {"slotserverpb.GetRegionsVersionCapacityResponse",
     "1 header ResponseHeader, 2 results repeated GetRegionsVersionCapacityResponse.CapacityResult"},
    {"slotserverpb.GetRegionsVersionCapacityResponse.CapacityResult",
     "1 slot_sn int32, 2 region_sn int64, 3 capacity int64, 4 status CapacityStatus"},
    {"slotserverpb.GetRegionsCapacityRequest",
     "1 slot_sn int32, 2 region_sns repeated packed int64, 3 versions repeated packed int64, "
     "4 capacity_type RegionCapacityType"},
    {"slotserverpb.GetRegionsCapacityResponse",
     "1 header ResponseHeader, 2 results repeated GetRegionsCapacityResponse.CapacityResult"},
    {"slotserverpb.GetRegionsCapacityResponse.CapacityResult", "1 slot_sn int32, 2 region_sn int64, 3 capacity int64"},
    {"slotserverpb.StartScanRegionChunkAmountRequest", "1 region_chunk_limit int64"},
    {"slotserverpb.StartScanRegionChunkAmountResponse", "1 header ResponseHeader, 2 state ScanRegionChunkAmountState"},
    {"slotserverpb.GetResultOfRegionChunkAmountRequest", ""},
    {"slotserverpb.GetResultOfRegionChunkAmountResponse",
     "1 header ResponseHeader, 2 state ScanRegionChunkAmountState, "
     "3 amount repeated GetResultOfRegionChunkAmountResponse.RegionChunkAmount"},
    {"slotserverpb.GetResultOfRegionChunkAmountResponse.RegionChunkAmount",
     "1 slot_sn int32, 2 region_sn int64, 3 chunk_amount int64, 4 gc_chunk_amount int64"},
    // Region index reads.
    {"slotserverpb.ReadRegionIndexRequest",
     "1 slot_sn int32, 2 region_sn int64, 3 version int64, 4 offset int64, 5 length int64, 6 flush bool, "
     "7 limit int64"},
    {"slotserverpb.RegionIndex",
     "1 lba uint32, 2 version int64, 3 blank RegionIndex.Blank oneof block, 4 chunk RegionIndex.Chunk oneof block, "
     "5 repeated RegionIndex.Repeated oneof block"},
    {"slotserverpb.RegionIndex.Blank", "1 byte uint32"},
    {"slotserverpb.RegionIndex.Chunk", "1 chunk_id fixed64, 2 chunk_lba uint32, 3 crc32 fixed32"},
    {"slotserverpb.RegionIndex.Repeated", "1 sequence bytes"},
    {"slotserverpb.ReadRegionIndexResponse", "1 header ResponseHeader, 2 indexs repeated RegionIndex"},
    {"slotserverpb.ReadRegionIndexLbaRequest",
     "1 slot_sn int32, 2 region_sn int64, 3 version int64, 4 offset int64, 5 length int64"},
    {"slotserverpb.ReadRegionIndexLbaResponse", "1 header ResponseHeader, 2 lbas repeated packed uint32"},
    // GC.
    {"slotserverpb.GcInfo",
     "1 valid_data_num int32, 2 valid_data_num_withoutsnap int32, 3 chunk_num_before_gc int32, "
     "4 chunk_num_after_gc int32, 5 plan_move_data_num int32, 6 plan_remove_chunk_num int32, "
     "7 plan_alloc_chunk_num int32, 8 moved_data_num2hot int32, 9 moved_data_num2warm int32, "
     "10 moved_data_num2cold int32, 11 level GcLevel, 12 host string, 13 gc_status GcInfo.GCStatus, "
     "14 slot_sn int32, 15 region_sn int64, 16 gc_join_queue_time int64, 17 gc_start_time int64, "
     "18 gc_start_loading_chunk_time int64, 19 gc_start_loading_index_time int64, "
     "20 gc_start_scanning_time int64, 21 gc_start_replaying_time int64, 22 gc_end_time int64, "
     "23 error_code int32, 24 error_message string"},
    {"slotserverpb.NewGcRequest",
     "1 gc_host string, 2 pool_id int32, 3 slot_sn int32, 4 region_sn int64, 5 gc_level GcLevel, 6 task_id int64"},
    {"slotserverpb.NewGcResponse", "1 header ResponseHeader"},
    {"slotserverpb.StartFullGcRequest", "1 gc_host string, 2 pool_id int32, 3 gc_level GcLevel"},
    {"slotserverpb.StartFullGcResponse", "1 header ResponseHeader"},
    {"slotserverpb.GetGcInfoRequest", "1 pool_id int32, 2 slot_sn int32, 3 region_sn int64"},
    {"slotserverpb.GetGcInfoResponse",
     "1 header ResponseHeader, 2 cur_info GcInfo, 3 last_info GcInfo, 4 region_size int64"},
    // Direct-read index reply.
    {"ssmessagepb.ReadRegionIndexRequest", ""},
    {"ssmessagepb.ReadRegionIndexResponse", "1 index slotmsgpb.RegionBlockIndex"},
    {"slotmsgpb.RegionBlockExtent", "1 region_block slotdbpb.RegionBlock, 2 length int64, 3 version int64"},
    {"slotmsgpb.RegionBlockIndex", "1 index_map map<uint32,RegionBlockExtent>"},
    // Slot database records.
    {"slotdbpb.RegionMeta",
     "1 pool_id int32, 2 slot_sn int32, 3 region_sn int64, 4 region_size int64, 5 object_size int64, "
     "6 deleted RegionMeta.DeletedState oneof state, 7 creation RegionMeta.CreationState oneof state"},
    {"slotdbpb.RegionMeta.DeletedState", "1 deleted bool"},
    {"slotdbpb.RegionMeta.CreationState", ""},
    {"slotdbpb.ChunkList", "1 chunk_id repeated packed fixed64"},
    {"slotdbpb.CheckPointVersion", "1 version int64"},
    {"slotdbpb.CheckPoint", "1 chunk_id fixed64, 2 lsn int64"},
    {"slotdbpb.GcCheckInfo",
     "1 gc_level int32, 2 slot_sn int32, 3 region_sn int64, 4 version int64, "
     "5 current_chunk_id repeated packed fixed64"},
    {"slotdbpb.RegionBlock",
     "1 blank RegionBlock.Blank oneof block, 2 repeated RegionBlock.Repeated oneof block, "
     "3 chunk RegionBlock.Chunk oneof block"},
    {"slotdbpb.RegionBlock.Blank", "1 byte uint32"},
    {"slotdbpb.RegionBlock.Repeated", "1 sequence bytes"},
    {"slotdbpb.RegionBlock.Chunk",
     "1 chunk_id fixed64, 2 chunk_lba uint32, 3 crc32 fixed32, 4 source RegionBlock.Chunk.Source"},
    {"slotdbpb.BaseLba", "1 lbas repeated packed uint32"},
    // Version-job records.
    {"qnslotdbpb.RollbackInfo",
     "1 region_sn int64, 2 rollback_version int64, 3 new_version int64, "
     "4 rollback_status RollbackInfo.RollbackStatus"},
    {"qnslotdbpb.VersionCapacity",
     "1 version int64, 2 capacity int64, 3 status VersionCapacity.CapacityStatus, 4 sn int64"},
    {"qnslotdbpb.CompactVersionList", "1 compact_versions repeated CompactVersionList.CompactVersion"},
    {"qnslotdbpb.CompactVersionList.CompactVersion",
     "1 compact_key string, 2 compact_status CompactVersionList.CompactStatus"},
};

// One row per enum, keyed by full name, nested enums under their message. Protobuf scopes value
// names beside the enum, not inside it, so the three status enums at file level in slotserverpb
// need distinct names (kInit_Rollback, kInit_Copy, kInit_Capacity), while PROCESSING can recur in
// qnslotdbpb because each enum there sits in its own message.
const std::map<std::string, std::string> kEnums = {
    {"slotserverpb.RollbackStatus", "0 kInit_Rollback, 1 kError_Rollback, 2 kProcessing_Rollback, 3 kFinish_Rollback"},
    {"slotserverpb.CopyStatus", "0 kInit_Copy, 1 kError_Copy, 2 kProcessing_Copy, 3 kFinish_Copy"},
    {"slotserverpb.CapacityStatus", "0 kInit_Capacity, 1 kError_Capacity, 2 kProcessing_Capacity, 3 kFinish_Capacity"},
    {"slotserverpb.RegionCapacityType", "0 kChunkCapacity, 1 kValidCapacity, 2 kTotalCapacity, 3 kChunkUsage"},
    {"slotserverpb.ScanRegionChunkAmountState",
     "0 SCAN_STATE_NONE, 1 SCAN_STATE_ARRANGED, 2 SCAN_STATE_SCANNING, 3 SCAN_STATE_FINISHED, 4 SCAN_STATE_FAILED"},
    {"slotserverpb.GcLevel", "0 kNormal, 1 kIdle, 2 kDeep, 3 kDelete, 4 kIdleBitmap, 5 kNormalBitmap"},
    {"slotserverpb.GcInfo.GCStatus",
     "0 kStatusQueueing, 1 kStatusScanning, 2 kStatusReplaying, 3 kStatusNotNeedGc, 4 kStatusDone, 5 kStatusError"},
    {"slotdbpb.RegionBlock.Chunk.Source", "0 REGION, 1 GC, 2 ROLLBACK, 3 COPY"},
    {"qnslotdbpb.RollbackInfo.RollbackStatus", "0 PROCESSING, 1 FINISH"},
    {"qnslotdbpb.VersionCapacity.CapacityStatus", "0 PROCESSING, 1 FINISH"},
    {"qnslotdbpb.CompactVersionList.CompactStatus", "0 PROCESSING, 1 FINISH"},
};

// Gives the tests the pool of compiled-in schemas. The descriptor() calls are made for their
// effect and their results dropped: each refers to a generated file, which keeps a static link
// from leaving that file out together with its registration.
const DescriptorPool* Pool() {
  // Touch one type of every file so that all are registered and built.
  slotserverpb::Error::descriptor();
  slotdbpb::RegionMeta::descriptor();
  slotmsgpb::RegionBlockIndex::descriptor();
  ssmessagepb::ReadRegionIndexResponse::descriptor();
  qnslotdbpb::RollbackInfo::descriptor();
  // The pool belongs to protobuf, so callers delete neither it nor the descriptors they get from
  // it.
  return DescriptorPool::generated_pool();
}

// FindFileByName compares with the name a file was compiled under, so these carry no directory.
// FilesHoldExactlyTheTabledTypes looks at the files in this list and no others; a new schema file
// belongs here, in Pool() and in the tables.
const char* const kFiles[] = {"slotserverrpc.proto", "qnslotdbpb.proto", "ssmessage.proto", "slotdbpb.proto",
                              "slotmsgpb.proto"};

// Adds the full names of d, of the messages nested in it at any depth, and of their enums to the
// two sets. Enums at file level do not hang on a message, so the caller adds those itself. The
// sets are not cleared, which lets one pair gather several files.
void CollectTypes(const Descriptor* d, std::set<std::string>* messages, std::set<std::string>* enums) {
  // Entry messages come from the compiler, and the tables show them as map<...>. Without this test
  // SlotSubQueueResponse.SlotSubqueueEntry and RegionBlockIndex.IndexMapEntry would count as
  // untabled types.
  if (!d->options().map_entry()) messages->insert(d->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) CollectTypes(d->nested_type(i), messages, enums);
  for (int i = 0; i < d->enum_type_count(); ++i) enums->insert(d->enum_type(i)->full_name());
}

// Goes from the tables to the schema: a tabled type that is missing or has another signature
// fails. A type that the schema has and the tables lack goes unnoticed here and is caught by
// FilesHoldExactlyTheTabledTypes, so the two tests need each other.
TEST(SchemaLayout, EveryMessageHasItsFieldsAsTabled) {
  const DescriptorPool* pool = Pool();
  for (const auto& [name, expected] : kMessages) {
    const Descriptor* d = pool->FindMessageTypeByName(name);
    // ASSERT leaves the test at once, since Signature would dereference the null pointer. The
    // EXPECT after it lets the loop go on, so one run can report several messages that differ.
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(Signature(d), expected) << name;
  }
  // Enums need a lookup of their own, because the message lookup returns null for the name of an
  // enum.
  for (const auto& [name, expected] : kEnums) {
    const EnumDescriptor* e = pool->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(EnumSignature(e), expected) << name;
  }
}

// Goes from the schema files to the tables and compares names only; the signatures are left to the
// test above.
TEST(SchemaLayout, FilesHoldExactlyTheTabledTypes) {
  std::set<std::string> messages, enums;
  for (const char* name : kFiles) {
    const FileDescriptor* file = Pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->message_type_count(); ++i) CollectTypes(file->message_type(i), &messages, &enums);
    // File-level enums such as GcLevel are added here; CollectTypes has already added nested ones
    // such as GcInfo.GCStatus.
    for (int i = 0; i < file->enum_type_count(); ++i) enums.insert(file->enum_type(i)->full_name());
  }
  std::set<std::string> tabled_messages, tabled_enums;
  for (const auto& [name, sig] : kMessages) tabled_messages.insert(name);
  for (const auto& [name, sig] : kEnums) tabled_enums.insert(name);
  // Set equality works both ways: a type added to a schema without a row fails, and so does a row
  // whose type has left these files. Declaration order plays no part, as the sets sort by name.
  EXPECT_EQ(messages, tabled_messages);
  EXPECT_EQ(enums, tabled_enums);
}

// Counts what slotserverrpc.proto declares. A type added together with its table row passes the
// two tests above but still changes these numbers.
TEST(SchemaLayout, ServerSchemaCensus) {
  const FileDescriptor* file = Pool()->FindFileByName("slotserverrpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->service_count(), 2);
  // 29 methods with a request and a response each make 58; Error, ResponseHeader,
  // PoolCapacityInfo, PoolInfo, ClusterInfo, RegionIndex and GcInfo make 65. A new rpc with its
  // own pair of messages raises this by 2.
  EXPECT_EQ(file->message_type_count(), 65);
  EXPECT_EQ(file->enum_type_count(), 6);
  int nested = 0, map_entries = 0, nested_enums = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    nested += d->nested_type_count();
    nested_enums += d->enum_type_count();
    for (int j = 0; j < d->nested_type_count(); ++j) {
      // map_entry() is a bool that adds 0 or 1, so the sum is the number of map fields in these
      // messages.
      map_entries += d->nested_type(j)->options().map_entry();
      // Nesting stops at one level, so looking at the direct children of each file-level message
      // sees them all.
      EXPECT_EQ(d->nested_type(j)->nested_type_count(), 0);
    }
  }
  // 12 nested messages plus the entry message of slot_subqueue.
  EXPECT_EQ(nested, 13);
  EXPECT_EQ(map_entries, 1);
  // The compiler forms the entry's name from the field: slot_subqueue becomes SlotSubqueue plus
  // "Entry", with a small q, although the message around it is SlotSubQueueResponse. Renaming the
  // field renames this type.
  EXPECT_NE(Pool()->FindMessageTypeByName("slotserverpb.SlotSubQueueResponse.SlotSubqueueEntry"), nullptr);
  EXPECT_NE(Pool()->FindMessageTypeByName("slotmsgpb.RegionBlockIndex.IndexMapEntry"), nullptr);
  EXPECT_EQ(nested_enums, 1);  // GcInfo.GCStatus
}

// Checks per file what the message tables leave out: package, imports, syntax and options. The
// package is part of each full type name, so changing it renames all types and services of the
// file.
TEST(SchemaLayout, FilesPackagesImportsAndOptions) {
  struct Row {
    const char* file;
    const char* package;
    // In the order of the import lines, since the vectors are compared element by element.
    std::vector<std::string> imports;
    // Whether the schema sets cc_generic_services, which makes the compiler write C++ service and
    // stub classes. slotserverrpc.proto needs it for RegionService, GcService and their stubs.
    bool generic_services;
  };
  const Row rows[] = {
      {"slotserverrpc.proto", "slotserverpb", {}, true},
      {"qnslotdbpb.proto", "qnslotdbpb", {}, false},
      {"ssmessage.proto", "ssmessagepb", {"slotmsgpb.proto"}, true},
      {"slotdbpb.proto", "slotdbpb", {}, false},
      {"slotmsgpb.proto", "slotmsgpb", {"slotdbpb.proto"}, true},
  };
  for (const Row& row : rows) {
    const FileDescriptor* file = Pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr) << row.file;
    EXPECT_EQ(file->package(), row.package) << row.file;
    // The syntax decides rules that the bytes depend on: proto3 packs repeated numbers, keeps
    // unknown enum numbers and leaves zero scalars out.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << row.file;
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports) << row.file;
    EXPECT_EQ(file->options().cc_generic_services(), row.generic_services) << row.file;
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // No option beyond generic services (no extensions, no custom options).
    google::protobuf::FileOptions expected;
    // Set only when true. FileOptions is a proto2 message and records that a field was set, so an
    // explicit false would write three bytes and differ from a file without the option.
    if (row.generic_services) expected.set_cc_generic_services(true);
    // The serialized options hold whatever was set, unknown options included. With generic
    // services on, the expected bytes are 80 01 01 (field 16, value true); with them off there are
    // none. A java_package line added to a schema would fail here.
    EXPECT_EQ(proto.options().SerializeAsString(), expected.SerializeAsString()) << row.file;
    EXPECT_EQ(proto.extension_size(), 0) << row.file;
  }
}

// One expected rpc. Names stand without the package; the test puts "slotserverpb." in front.
struct MethodRow {
  const char* service;
  // Counted from 0 within its service, so GcService starts again at 0. Inserting an rpc in the
  // middle of a service shifts the index of those after it, and the generated code picks methods
  // by this number.
  int index;
  // Does not follow from the message names in every row: GetRegionChunkAmount takes
  // GetResultOfRegionChunkAmountRequest.
  const char* name;
  const char* request;
  const char* response;
};

// Rows 0 to 25 of RegionService and 0 to 2 of GcService, without gaps. Together with the method
// counts in the test, that leaves no room for an untabled method.
const MethodRow kMethods[] = {
    {"RegionService", 0, "QueryServerConfig", "QueryServerConfigRequest", "QueryServerConfigResponse"},
    {"RegionService", 1, "NewRegion", "NewRegionRequest", "NewRegionResponse"},
    {"RegionService", 2, "DeleteRegion", "DeleteRegionRequest", "DeleteRegionResponse"},
    {"RegionService", 3, "CreateSlotRegion", "CreateSlotRegionRequest", "CreateSlotRegionResponse"},
    {"RegionService", 4, "DeleteSlotRegion", "DeleteSlotRegionRequest", "DeleteSlotRegionResponse"},
    {"RegionService", 5, "SlotSubQueue", "SlotSubQueueRequest", "SlotSubQueueResponse"},
    {"RegionService", 6, "ReadRegion", "ReadRegionRequest", "ReadRegionResponse"},
    {"RegionService", 7, "WriteRegion", "WriteRegionRequest", "WriteRegionResponse"},
    {"RegionService", 8, "Discard", "DiscardRequest", "DiscardResponse"},
    {"RegionService", 9, "QueryRegionVersion", "QueryRegionVersionRequest", "QueryRegionVersionResponse"},
    {"RegionService", 10, "SetRegionVersion", "SetRegionVersionRequest", "SetRegionVersionResponse"},
    {"RegionService", 11, "CreateRegionSnapshotPrepare", "CreateRegionSnapshotPrepareRequest",
     "CreateRegionSnapshotPrepareResponse"},
    {"RegionService", 12, "CreateRegionSnapshotCommit", "CreateRegionSnapshotCommitRequest",
     "CreateRegionSnapshotCommitResponse"},
    {"RegionService", 13, "GetRegionsVersionCapacity", "GetRegionsVersionCapacityRequest",
     "GetRegionsVersionCapacityResponse"},
    {"RegionService", 14, "RollbackRegionsVersion", "RollbackRegionsVersionRequest", "RollbackRegionsVersionResponse"},
    {"RegionService", 15, "CompactRegionVersion", "CompactRegionVersionRequest", "CompactRegionVersionResponse"},
    {"RegionService", 16, "GetPoolsCapacityInfo", "GetPoolsCapacityInfoRequest", "GetPoolsCapacityInfoResponse"},
    {"RegionService", 17, "ListPoolsInfo", "ListPoolsInfoRequest", "ListPoolsInfoResponse"},
    {"RegionService", 18, "GetClusterInfo", "GetClusterInfoRequest", "GetClusterInfoResponse"},
    {"RegionService", 19, "ReadRegionIndex", "ReadRegionIndexRequest", "ReadRegionIndexResponse"},
    {"RegionService", 20, "ReadRegionIndexLba", "ReadRegionIndexLbaRequest", "ReadRegionIndexLbaResponse"},
    {"RegionService", 21, "CopyRegionsVersion", "CopyRegionsVersionRequest", "CopyRegionsVersionResponse"},
    {"RegionService", 22, "DiffRegionVersion", "DiffRegionVersionRequest", "DiffRegionVersionResponse"},
    {"RegionService", 23, "GetRegionsCapacity", "GetRegionsCapacityRequest", "GetRegionsCapacityResponse"},
    {"RegionService", 24, "StartScanRegionChunkAmount", "StartScanRegionChunkAmountRequest",
     "StartScanRegionChunkAmountResponse"},
    {"RegionService", 25, "GetRegionChunkAmount", "GetResultOfRegionChunkAmountRequest",
     "GetResultOfRegionChunkAmountResponse"},
    {"GcService", 0, "NewGc", "NewGcRequest", "NewGcResponse"},
    {"GcService", 1, "GetGcInfo", "GetGcInfoRequest", "GetGcInfoResponse"},
    {"GcService", 2, "StartFullGc", "StartFullGcRequest", "StartFullGcResponse"},
};

// Looks each row up by service and index and then compares the names. Going by index is what makes
// the order part of the check.
TEST(SchemaLayout, ServicesDeclareTheirMethodsInOrder) {
  EXPECT_EQ(slotserverpb::RegionService::descriptor()->full_name(), "slotserverpb.RegionService");
  EXPECT_EQ(slotserverpb::GcService::descriptor()->full_name(), "slotserverpb.GcService");
  EXPECT_EQ(slotserverpb::RegionService::descriptor()->method_count(), 26);
  EXPECT_EQ(slotserverpb::GcService::descriptor()->method_count(), 3);
  for (const MethodRow& row : kMethods) {
    const auto* service = Pool()->FindServiceByName(std::string("slotserverpb.") + row.service);
    ASSERT_NE(service, nullptr);
    // method() expects an index within the service, so the bound is checked first.
    ASSERT_LT(row.index, service->method_count());
    const auto* m = service->method(row.index);
    EXPECT_EQ(m->name(), row.name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("slotserverpb.") + row.request) << row.name;
    EXPECT_EQ(m->output_type()->full_name(), std::string("slotserverpb.") + row.response) << row.name;
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << row.name;
    google::protobuf::MethodDescriptorProto proto;
    m->CopyTo(&proto);
    // Zero bytes holds for a method without options as well as for one with an empty block, so
    // both spellings in the schema pass.
    EXPECT_EQ(proto.options().ByteSizeLong(), 0u) << row.name;  // an empty option block
    // Every reply begins with the header.
    const FieldDescriptor* header = m->output_type()->FindFieldByNumber(1);
    ASSERT_NE(header, nullptr) << row.name;
    EXPECT_EQ(header->name(), "header");
    // Comparing pointers is enough, as a pool holds one descriptor per type.
    EXPECT_EQ(header->message_type(), slotserverpb::ResponseHeader::descriptor());
  }
}

// The schema text itself: one "rpc" line per method, 26 inside RegionService.
TEST(SchemaLayout, SchemaTextDeclaresEveryRpcOnItsOwnLine) {
  // QN_SERVER_PROTO_DIR is defined outside this source and names the directory of the schema. This
  // test reads the .proto text, so it needs that file at run time, unlike the tests above, which
  // use compiled-in descriptors.
  std::ifstream in(std::string(QN_SERVER_PROTO_DIR) + "/slotserverrpc.proto");
  ASSERT_TRUE(in.good());
  // Only white space may stand before rpc, so a commented-out line such as "// rpc Foo" is not
  // counted. Two rpcs on one line would count as one.
  const std::regex rpc_line(R"(^\s*rpc )");
  const std::regex service_line(R"(^\s*service (\w+))");
  std::map<std::string, int> per_service;
  std::string line, service;
  int total = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    // The last service line seen owns the rpc lines after it. The match refers into line, so the
    // name is copied out before the next getline overwrites it.
    if (std::regex_search(line, m, service_line)) service = m[1];
    if (std::regex_search(line, rpc_line)) {
      ++total;
      // operator[] starts a new service at 0. An rpc line before any service line would be counted
      // under the empty name.
      ++per_service[service];
    }
  }
  // 29 = 26 + 3. The total also notices rpc lines that fall under some other service.
  EXPECT_EQ(total, 29);
  EXPECT_EQ(per_service["RegionService"], 26);
  EXPECT_EQ(per_service["GcService"], 3);
}

}  // namespace
