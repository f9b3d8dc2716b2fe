// Wire behaviour of the schemas: golden bytes the peers and stored records
// depend on, round trips of every message with sample values, the proto3
// rules the handlers rely on, the schema compiler's decoding of hand-made
// replies, and the generated service machinery.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kv/quarnode/proto/testing/schema_test_util.h"
#include "qnslotdbpb.pb.h"
#include "slotdbpb.pb.h"
#include "slotmsgpb.pb.h"
#include "slotserverrpc.pb.h"
#include "ssmessage.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using zelbo::tolm::kv::qn::proto::test::Hex;
using zelbo::tolm::kv::qn::proto::test::Unhex;
using zelbo::tolm::kv::qn::proto::test::WireHex;

// Builds an empty message of a type given by full name, so one loop can serve rows of many types.
// The generated pool knows compiled-in schemas only, and an unknown name gives nullptr.
// GetPrototype returns a shared default instance that protobuf owns; New() makes a fresh message
// from it that the caller owns.
std::unique_ptr<Message> NewMessage(const std::string& type) {
  const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!d) return nullptr;
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// One message value in text form with its expected encoding. SamplesRoundTripWithTheirBytes checks
// the bytes and SamplesCoverEveryMessageAndField counts which types and fields the rows touch, so
// removing a row can fail the second test while the first still passes.
struct Sample {
  const char* type;
  const char* text;  // text format
  const char* hex;   // expected bytes, or "" where only the round trip is checked
};

// Sample values from the message descriptions and their edge cases. Each
// message type has at least one row; together the rows set every field.
const Sample kSamples[] = {
    {"slotserverpb.Error", "code: -13151", "08 BD CD 01"},
    {"slotserverpb.Error", "code: -13000 msg: \"kv layer received invalid parameters\"", ""},
    {"slotserverpb.ResponseHeader", "err { code: -13151 } view_version: 12", "0A 04 08 BD CD 01 10 0C"},
    // Region data.
    {"slotserverpb.QueryServerConfigRequest", "view_version: -3", ""},
    // 192.168.1.20:9051.
    {"slotserverpb.QueryServerConfigResponse", "io_addr: 335653056 io_port: 9051", "15 C0 A8 01 14 18 DB 46"},
    {"slotserverpb.QueryServerConfigResponse", "header { err { code: -13151 } }", ""},
    {"slotserverpb.SlotSubQueueRequest", "view_version: 7", "08 07"},
    {"slotserverpb.SlotSubQueueResponse", "header { } slot_subqueue { key: 7 value: 2 }", "0A 00 12 04 08 07 10 02"},
    {"slotserverpb.SlotSubQueueResponse", "header { view_version: 4 }", "0A 02 10 04"},
    {"slotserverpb.ReadRegionRequest", "region_sn: 1 offset: 8704 length: 1024 slot_sn: 3 version: 0 sparse: true", ""},
    {"slotserverpb.ReadRegionRequest", "region_sn: 2 offset: 0 length: 4096 slot_sn: 3 version: 5", ""},
    {"slotserverpb.ReadRegionResponse", "region_sn: 1 offset: 8704 length: 1024 read_length: 4096 valid_lbas: [2]", ""},
    {"slotserverpb.ReadRegionResponse", "header { err { code: -13151 } }", "0A 06 0A 04 08 BD CD 01"},
    {"slotserverpb.ReadRegionResponse", "region_sn: 1 version: 9 valid_lbas: [2, 3]", "10 01 30 09 3A 02 02 03"},
    {"slotserverpb.WriteRegionRequest", "region_sn: 1 offset: 512 length: 512 slot_sn: 3 version: 10005", ""},
    {"slotserverpb.WriteRegionResponse", "region_sn: 1 offset: 512 length: 512 written: 512 version: 1", ""},
    {"slotserverpb.WriteRegionResponse", "header { err { code: -13000 } }", "0A 06 0A 04 08 8F CB 01"},
    {"slotserverpb.DiscardRequest", "slot_sn: 3 region_sn: 1 version: 7 offset: 1000 length: 12000",
     "08 03 10 01 18 07 20 E8 07 28 E0 5D"},
    {"slotserverpb.DiscardResponse", "discarded_offset: 4096 discarded_length: 8192", "18 80 20 20 80 40"},
    {"slotserverpb.DiscardResponse", "header { err { code: -13168 } } region_version: 7", ""},
    // Pools and cluster.
    {"slotserverpb.GetPoolsCapacityInfoRequest", "pool_ids: [5, 1]", "0A 02 05 01"},
    {"slotserverpb.GetPoolsCapacityInfoResponse",
     "infos { pool_id: 1 available_capacity: 1000 total_capacity: 1000 } "
     "infos { pool_id: 2 available_capacity: -9223372036854775808 total_capacity: 1 } "
     "cluster_available_capacity: 1000 cluster_total_capacity: 1000",
     ""},
    {"slotserverpb.GetPoolsCapacityInfoResponse", "header { err { code: -12308 } }", ""},
    {"slotserverpb.PoolCapacityInfo", "pool_id: 1023 available_capacity: 1000 total_capacity: 1000", ""},
    {"slotserverpb.ListPoolsInfoRequest", "", ""},
    {"slotserverpb.ListPoolsInfoResponse", "infos { pool_id: 1 pool_name: \"hot\" } infos { pool_id: 2 }", ""},
    {"slotserverpb.ListPoolsInfoResponse", "header { err { code: -1 } }", ""},
    {"slotserverpb.PoolInfo", "pool_id: 3 pool_name: \"\"", ""},
    {"slotserverpb.GetClusterInfoRequest", "", ""},
    {"slotserverpb.GetClusterInfoResponse", "info { }", "12 00"},
    {"slotserverpb.GetClusterInfoResponse", "header { err { code: -12308 } }", ""},
    {"slotserverpb.ClusterInfo", "wwn: \"520b8c48-3988-4075-9a28-8fd2027c5421\"", ""},
    // Region and slot lifecycle.
    {"slotserverpb.NewRegionRequest",
     "region_sn: 5 slot_sn: 9 pool_id: 2 region_size: 4096 object_size: 4096 view_version: -1 initial_version: 7",
     "08 05 10 09 18 02 20 80 20 28 80 20 30 FF FF FF FF FF FF FF FF FF 01 38 07"},
    {"slotserverpb.NewRegionResponse", "header { err { code: -13161 } }", ""},
    {"slotserverpb.DeleteRegionRequest", "region_sn: 5 slot_sn: 9 pool_id: 2 view_version: 3", ""},
    {"slotserverpb.DeleteRegionResponse", "header { err { code: -13157 } }", ""},
    {"slotserverpb.CreateSlotRegionRequest",
     "slot_sn: 9 region_params { region_sn: 5 region_size: 4096 initial_version: 0 } "
     "region_params { region_sn: 6 region_size: 8192 initial_version: -5 } view_version: 2",
     ""},
    {"slotserverpb.CreateSlotRegionResponse", "header { err { code: -13117 } }", ""},
    {"slotserverpb.DeleteSlotRegionRequest", "slot_sn: 9 region_sn: [5, 5, 6] view_version: 2",
     "08 09 12 03 05 05 06 18 02"},
    {"slotserverpb.DeleteSlotRegionResponse", "header { err { code: -13153 } } deleted_region: [5]", ""},
    // Region version and snapshot.
    {"slotserverpb.QueryRegionVersionRequest", "region_sn: 5 slot_sn: 9", "08 05 10 09"},
    {"slotserverpb.QueryRegionVersionResponse", "header { } version: 12", "0A 00 10 0C"},
    {"slotserverpb.SetRegionVersionRequest", "region_sn: 5 slot_sn: 9 version: 12", "08 05 10 09 18 0C"},
    {"slotserverpb.SetRegionVersionResponse", "header { }", "0A 00"},
    {"slotserverpb.CreateRegionSnapshotPrepareRequest", "region_sn: 5 slot_sn: 9", "08 05 10 09"},
    {"slotserverpb.CreateRegionSnapshotPrepareResponse", "header { } version: 3", "0A 00 10 03"},
    {"slotserverpb.CreateRegionSnapshotCommitRequest", "region_sn: 5 slot_sn: 9 version: 3", "08 05 10 09 18 03"},
    {"slotserverpb.CreateRegionSnapshotCommitResponse", "header { } version: 3", "0A 00 10 03"},
    // Rollback, compaction, copy and diff.
    {"slotserverpb.RollbackRegionsVersionRequest",
     "slot_sn: 1 rollback_paremeters { region_sn: 2 rollback_version: 5000000000 new_version: 5000000001 }", ""},
    {"slotserverpb.RollbackRegionsVersionResponse",
     "results { slot_sn: 1 region_sn: 2 status: kProcessing_Rollback } "
     "results { slot_sn: 1 region_sn: 3 status: kFinish_Rollback }",
     "12 06 08 01 10 02 18 02 12 06 08 01 10 03 18 03"},
    {"slotserverpb.RollbackRegionsVersionResponse", "header { err { code: -13186 } }", ""},
    {"slotserverpb.CompactRegionVersionRequest", "region_sn: 2 slot_sn: 1 start_version: 0 end_version: 8",
     "08 02 10 01 20 08"},
    {"slotserverpb.CompactRegionVersionRequest", "region_sn: 2 slot_sn: 1 start_version: 2 end_version: 8", ""},
    {"slotserverpb.CompactRegionVersionResponse", "status: 1", "10 01"},
    {"slotserverpb.CompactRegionVersionResponse", "header { err { code: -13000 } }", ""},
    // Declared 1, 2, 4, 3, 6, 7; written in number order: 3 before 4.
    {"slotserverpb.CopyRegionsVersionRequest",
     "slot_sn: 1 copy_paremeters { source_slot_sn: 1 source_region_sn: 7 source_slot_addr: \"10.0.0.1:80\" "
     "copy_version: 9 region_sn: 2 only_copy_index: true }",
     "08 01 12 17 08 01 10 07 18 09 22 0B 31 30 2E 30 2E 30 2E 31 3A 38 30 30 02 38 01"},
    {"slotserverpb.CopyRegionsVersionResponse", "results { slot_sn: 1 region_sn: 2 status: kProcessing_Copy }",
     "12 06 08 01 10 02 18 02"},
    {"slotserverpb.CopyRegionsVersionResponse", "header { err { code: -13187 } }", ""},
    {"slotserverpb.DiffRegionVersionRequest",
     "slot_sn: 1 region_sn: 2 offset: 8192 length: 16384 source_version: 3 target_version: 5",
     "08 01 10 02 18 80 40 20 80 80 01 28 03 30 05"},
    {"slotserverpb.DiffRegionVersionResponse", "diff_offsets: [12288]", "12 02 80 60"},
    {"slotserverpb.DiffRegionVersionResponse", "header { err { code: -13190 } }", ""},
    // Capacities and chunk amounts.
    {"slotserverpb.GetRegionsVersionCapacityRequest",
     "slot_sn: 1 capacity_paremeters { region_sn: 2 versions: [5, 3, 5] clone: true clone_version: 4 "
     "clone_slot_addr: \"10.0.0.2:9000\" clone_slot_sn: 3 clone_region_sn: 4 }",
     ""},
    {"slotserverpb.GetRegionsVersionCapacityResponse",
     "results { slot_sn: 1 region_sn: 2 capacity: 8388608 status: kFinish_Capacity }", ""},
    {"slotserverpb.GetRegionsVersionCapacityResponse", "header { err { code: -13153 } }", ""},
    {"slotserverpb.GetRegionsCapacityRequest",
     "slot_sn: 1 region_sns: [9, 4, 9] versions: [3] capacity_type: kChunkUsage",
     "08 01 12 03 09 04 09 1A 01 03 20 03"},
    {"slotserverpb.GetRegionsCapacityResponse",
     "results { slot_sn: 1 region_sn: 4 capacity: 4096 } results { slot_sn: 1 region_sn: 9 capacity: 0 }", ""},
    {"slotserverpb.GetRegionsCapacityResponse", "header { err { code: -13000 } }", ""},
    {"slotserverpb.StartScanRegionChunkAmountRequest", "region_chunk_limit: 25600", "08 80 C8 01"},
    {"slotserverpb.StartScanRegionChunkAmountResponse", "state: SCAN_STATE_SCANNING", "10 02"},
    {"slotserverpb.StartScanRegionChunkAmountResponse", "header { }", ""},
    {"slotserverpb.GetResultOfRegionChunkAmountRequest", "", ""},
    {"slotserverpb.GetResultOfRegionChunkAmountResponse",
     "header { err { code: -13153 } } state: SCAN_STATE_FAILED "
     "amount { slot_sn: 1 region_sn: 2 chunk_amount: 25000 gc_chunk_amount: 600 }",
     ""},
    // Region index reads.
    {"slotserverpb.ReadRegionIndexRequest",
     "slot_sn: 1 region_sn: 2 version: 9 offset: 8192 length: 0 flush: true limit: 10000", ""},
    {"slotserverpb.ReadRegionIndexRequest", "slot_sn: 1 region_sn: 2 version: 9 offset: 16384 length: 4096 limit: 2",
     ""},
    {"slotserverpb.RegionIndex", "lba: 10 version: 4 chunk { chunk_id: 72057594037927937 chunk_lba: 100 crc32: 0 }",
     "08 0A 10 04 22 0B 09 01 00 00 00 00 00 00 01 10 64"},
    {"slotserverpb.RegionIndex", "lba: 7 version: 3 blank { byte: 0 }", "08 07 10 03 1A 00"},
    {"slotserverpb.RegionIndex", "lba: 8 version: 3 blank { byte: 7 }", ""},
    {"slotserverpb.RegionIndex", "lba: 9 version: 3 repeated { sequence: \"abc\" }",
     "08 09 10 03 2A 05 0A 03 61 62 63"},
    {"slotserverpb.RegionIndex", "lba: 9 version: 3 chunk { chunk_id: 5 chunk_lba: 1 crc32: 3735928559 }", ""},
    {"slotserverpb.ReadRegionIndexResponse",
     "indexs { lba: 0 version: 3 blank { } } indexs { lba: 1 version: 3 repeated { } }", ""},
    {"slotserverpb.ReadRegionIndexResponse", "header { err { code: -22 } }", "0A 04 0A 02 08 2B"},
    {"slotserverpb.ReadRegionIndexLbaRequest", "slot_sn: 1 region_sn: 2 version: 0 offset: 0 length: 0", ""},
    {"slotserverpb.ReadRegionIndexLbaRequest", "slot_sn: 1 region_sn: 2 version: 4 offset: 4096 length: 8192", ""},
    {"slotserverpb.ReadRegionIndexLbaResponse", "lbas: [3, 4]", "12 02 03 04"},
    {"slotserverpb.ReadRegionIndexLbaResponse", "header { err { code: -13158 } }", ""},
    // GC.
    {"slotserverpb.GcInfo",
     "valid_data_num: 1 valid_data_num_withoutsnap: 2 chunk_num_before_gc: 12 chunk_num_after_gc: 9 "
     "plan_move_data_num: 5 plan_remove_chunk_num: 6 plan_alloc_chunk_num: 7 moved_data_num2hot: 8 "
     "moved_data_num2warm: 9 moved_data_num2cold: 10 level: kIdleBitmap host: \"10.0.0.3:7000\" "
     "gc_status: kStatusDone slot_sn: 14 region_sn: 15 gc_join_queue_time: 16 gc_start_time: 1700000000 "
     "gc_start_loading_chunk_time: 18 gc_start_loading_index_time: 19 gc_start_scanning_time: 20 "
     "gc_start_replaying_time: 21 gc_end_time: 22 error_code: -13172 error_message: \"Record Gc chunk list failed\"",
     ""},
    {"slotserverpb.NewGcRequest",
     "gc_host: \"10.0.0.3:7000\" pool_id: 1 slot_sn: 2 region_sn: 3 gc_level: kDeep task_id: 99", ""},
    {"slotserverpb.NewGcResponse", "header { err { code: -13151 } }", ""},
    {"slotserverpb.StartFullGcRequest", "gc_host: \"10.0.0.3:7000\" pool_id: 1 gc_level: kIdle", ""},
    {"slotserverpb.StartFullGcResponse", "", ""},
    {"slotserverpb.StartFullGcResponse", "header { }", ""},
    {"slotserverpb.GetGcInfoRequest", "pool_id: 1 slot_sn: 2 region_sn: 3", "08 01 10 02 18 03"},
    // Success: header with an empty err, then the records.
    {"slotserverpb.GetGcInfoResponse",
     "header { err { } } cur_info { slot_sn: 2 region_sn: 3 } last_info { } region_size: 4096",
     "0A 02 0A 00 12 04 70 02 78 03 1A 00 20 80 20"},
    // Direct-read index reply.
    {"ssmessagepb.ReadRegionIndexRequest", "", ""},
    {"ssmessagepb.ReadRegionIndexResponse", "index { }", "0A 00"},
    {"ssmessagepb.ReadRegionIndexResponse",
     "index { index_map { key: 10 value { region_block { chunk { chunk_id: 1 chunk_lba: 100 } } "
     "length: 12288 version: 4 } } }",
     ""},
    {"slotmsgpb.RegionBlockExtent", "region_block { blank { } } length: 8192 version: 3", "0A 02 0A 00 10 80 40 18 03"},
    {"slotmsgpb.RegionBlockIndex",
     "index_map { key: 0 value { region_block { repeated { sequence: \"ab\" } } length: 4096 version: 1 } }", ""},
    // Slot database records.
    {"slotdbpb.RegionMeta", "slot_sn: 2 region_sn: 5 region_size: 4096 creation { }", "10 02 18 05 20 80 20 3A 00"},
    {"slotdbpb.RegionMeta",
     "pool_id: 0 slot_sn: 2 region_sn: 5 region_size: 4096 object_size: 0 deleted { deleted: true }",
     "10 02 18 05 20 80 20 32 02 08 01"},
    {"slotdbpb.RegionMeta", "pool_id: 1 object_size: 2", ""},
    {"slotdbpb.ChunkList", "chunk_id: [1, 2, 72057594037927937]",
     "0A 18 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 01"},
    {"slotdbpb.CheckPointVersion", "version: 12", "08 0C"},
    {"slotdbpb.CheckPoint", "chunk_id: 7 lsn: 300", "09 07 00 00 00 00 00 00 00 10 AC 02"},
    {"slotdbpb.GcCheckInfo", "gc_level: 1 slot_sn: 2 region_sn: 3 version: 4", "08 01 10 02 18 03 20 04"},
    {"slotdbpb.GcCheckInfo", "gc_level: 4 region_sn: 3 current_chunk_id: [9]", ""},
    {"slotdbpb.RegionBlock", "chunk { chunk_id: 1 chunk_lba: 3 crc32: 0 source: GC }",
     "1A 0D 09 01 00 00 00 00 00 00 00 10 03 20 01"},
    {"slotdbpb.RegionBlock", "chunk { chunk_id: 1 chunk_lba: 3 crc32: 305419896 source: COPY }", ""},
    {"slotdbpb.RegionBlock", "repeated { sequence: \"abc\" }", "12 05 0A 03 61 62 63"},
    {"slotdbpb.RegionBlock", "repeated { }", "12 00"},
    {"slotdbpb.RegionBlock", "blank { byte: 0 }", "0A 00"},
    {"slotdbpb.RegionBlock", "blank { byte: 7 }", ""},
    {"slotdbpb.BaseLba", "lbas: [1, 2, 1024]", "0A 04 01 02 80 08"},
    // Version-job records.
    {"qnslotdbpb.RollbackInfo", "region_sn: 1 rollback_version: 3 new_version: 20 rollback_status: FINISH",
     "08 01 10 03 18 14 20 01"},
    {"qnslotdbpb.RollbackInfo", "region_sn: 1 rollback_version: 3 new_version: 20 rollback_status: PROCESSING",
     "08 01 10 03 18 14"},
    {"qnslotdbpb.VersionCapacity", "version: 5 capacity: 4194304 status: FINISH sn: 2", ""},
    {"qnslotdbpb.CompactVersionList",
     "compact_versions { compact_key: \"1-5\" compact_status: FINISH } compact_versions { compact_key: \"0-8\" }", ""},
};

// The fields set anywhere in `msg`, by full name, recursing into messages.
void CollectSetFields(const Message& msg, std::set<std::string>* out) {
  // ListFields returns plain proto3 scalars only when they are not zero, submessages when present
  // and repeated fields when not empty. A sample that says "version: 0" therefore does not count
  // as setting version; another row has to give it a nonzero value.
  std::vector<const FieldDescriptor*> fields;
  msg.GetReflection()->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    out->insert(f->full_name());
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Reflection has separate getters for repeated fields, and using the wrong one aborts. Map
    // fields pass here too, as repeated entries, so out also receives names like
    // SlotSubQueueResponse.SlotSubqueueEntry.key. They do no harm, because the coverage test only
    // asks whether the schema's fields are in this set.
    if (f->is_repeated()) {
      for (int i = 0; i < msg.GetReflection()->FieldSize(msg, f); ++i) {
        CollectSetFields(msg.GetReflection()->GetRepeatedMessage(msg, f, i), out);
      }
    } else {
      CollectSetFields(msg.GetReflection()->GetMessage(msg, f), out);
    }
  }
}

// Gathers the full names of the fields of d and of the messages those fields lead to. Nested types
// are found through the fields that use them, not by listing nested types. The caller passes one
// seen set for all files, so a type reached many times, such as ResponseHeader, is walked once.
void CollectAllFields(const Descriptor* d, std::set<std::string>* out, std::set<const Descriptor*>* seen) {
  // insert().second is false for a type already walked. This would also end the recursion on a
  // message that contains itself.
  if (!seen->insert(d).second) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->containing_type()->options().map_entry()) continue;
    out->insert(f->full_name());
    // A map field is recorded itself, but its entry message is not entered. The value type of
    // index_map, RegionBlockExtent, is still covered because it is a file-level message that the
    // test visits directly.
    if (f->message_type() && !f->message_type()->options().map_entry()) {
      CollectAllFields(f->message_type(), out, seen);
    }
  }
}

// Takes each row through text, message, bytes, message and bytes again. Rows without expected
// bytes still have to survive the trip.
TEST(SchemaWire, SamplesRoundTripWithTheirBytes) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(std::string(s.type) + " {" + s.text + "}");
    auto msg = NewMessage(s.type);
    ASSERT_NE(msg, nullptr);
    // The text parser rejects field and enum names that the schema does not have, so a renamed
    // field shows up here first.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(s.text, msg.get()));
    // Fields are written by number, not in the order of the text. Map entries have no fixed order,
    // which does not matter here as each map in the samples has a single entry; expected bytes for
    // several entries could differ between runs.
    std::string bytes = msg->SerializeAsString();
    if (*s.hex) {
      // For example, io_addr 335653056 is 0x1401A8C0, and fixed32 is little-endian, so 15 C0 A8 01
      // 14 carries 192, 168, 1, 20 in reading order. io_port 9051 is 70 * 128 + 91, giving the
      // varint DB 46 after tag 18.
      EXPECT_EQ(Hex(bytes), s.hex);
    }
    auto back = NewMessage(s.type);
    ASSERT_TRUE(back->ParseFromString(bytes));
    // Equals also compares presence: a header { } that came back as no header would differ.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*msg, *back));
    EXPECT_EQ(back->SerializeAsString(), bytes);
  }
}

// Every file-level message needs a row, and every field has to be set somewhere to a nonzero or
// present value. A field added to a schema fails here until some sample sets it.
TEST(SchemaWire, SamplesCoverEveryMessageAndField) {
  std::set<std::string> set_fields, all_fields, sampled;
  std::set<const Descriptor*> seen;
  for (const Sample& s : kSamples) {
    auto msg = NewMessage(s.type);
    ASSERT_NE(msg, nullptr) << s.type;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(s.text, msg.get())) << s.type;
    CollectSetFields(*msg, &set_fields);
    sampled.insert(s.type);
  }
  for (const char* file_name :
       {"slotserverrpc.proto", "qnslotdbpb.proto", "ssmessage.proto", "slotdbpb.proto", "slotmsgpb.proto"}) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file_name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      // Only file-level types need a row of their own; nested ones such as RegionIndex.Chunk are
      // covered through the fields that use them.
      EXPECT_TRUE(sampled.count(file->message_type(i)->full_name())) << file->message_type(i)->full_name();
      CollectAllFields(file->message_type(i), &all_fields, &seen);
    }
  }
  for (const std::string& f : all_fields) EXPECT_TRUE(set_fields.count(f)) << "no sample sets " << f;
}

// ---- proto3 rules the handlers and the stored records rely on ----

TEST(SchemaWire, ZeroScalarsAreNotWrittenButMessagesArePresent) {
  slotserverpb::SlotSubQueueResponse sub;
  // mutable_header() marks the header present; setting view_version to 0 adds nothing, since 0 is
  // also the value of an unset scalar. What remains is tag 0A with length 00: a reader learns that
  // a header came, but not that a zero was set.
  sub.mutable_header()->set_view_version(0);
  EXPECT_EQ(WireHex(sub), "0A 00");
  slotserverpb::SlotSubQueueResponse back;
  ASSERT_TRUE(back.ParseFromString(sub.SerializeAsString()));
  EXPECT_TRUE(back.has_header());
  EXPECT_EQ(back.header().view_version(), 0);

  // Getters on an absent submessage return a shared default instance and do not create one, so
  // chained reads need no null check. has_header() is the way to tell "no header" from "header
  // with code 0".
  slotserverpb::ReadRegionResponse none;
  EXPECT_FALSE(none.has_header());
  EXPECT_EQ(none.header().err().code(), 0);  // an absent header reads as all zero
}

TEST(SchemaWire, OneofKeepsOneMember) {
  slotdbpb::RegionMeta meta;
  meta.set_slot_sn(2);
  meta.set_region_sn(5);
  meta.set_region_size(4096);
  meta.mutable_creation();
  // The members of a oneof exclude each other: mutable_deleted() discards the creation set just
  // before. In the bytes, field 6 (32 02 08 01) is there and field 7 (3A 00) is not.
  meta.mutable_deleted()->set_deleted(true);
  EXPECT_FALSE(meta.has_creation());
  EXPECT_EQ(WireHex(meta), "10 02 18 05 20 80 20 32 02 08 01");

  // A reader that meets several members keeps the last one.
  slotdbpb::RegionBlock block;
  // 0A 00 is an empty blank, 1A 02 10 05 a chunk with chunk_lba 5. A single message is written
  // with one member, but bytes like these can arise when two encodings are joined.
  ASSERT_TRUE(block.ParseFromString(Unhex("0A 00 1A 02 10 05")));
  ASSERT_TRUE(block.has_chunk());
  EXPECT_EQ(block.chunk().chunk_lba(), 5u);

  slotdbpb::RegionMeta plain;
  plain.set_region_sn(5);
  // Neither member set is a third state besides deleted and creation, so a switch over
  // state_case() has to handle it.
  EXPECT_EQ(plain.state_case(), slotdbpb::RegionMeta::STATE_NOT_SET);
}

TEST(SchemaWire, ReadersAcceptUnpackedRepeatedNumbers) {
  slotserverpb::ReadRegionResponse resp;
  // Tag 38 is field 7 as a single varint; the packed form of the same values, which the samples
  // expect from the writer, is 3A 02 02 03. The parser takes either, so a peer that writes them
  // one by one can still be read.
  ASSERT_TRUE(resp.ParseFromString(Unhex("38 02 38 03")));  // valid_lbas 2, 3 one by one
  ASSERT_EQ(resp.valid_lbas_size(), 2);
  EXPECT_EQ(resp.valid_lbas(1), 3);
  slotdbpb::ChunkList list;
  // Tag 09 is field 1 as one fixed64 of eight little-endian bytes; packed, both numbers would
  // follow a single 0A 10.
  ASSERT_TRUE(list.ParseFromString(Unhex("09 01 00 00 00 00 00 00 00 09 02 00 00 00 00 00 00 00")));
  ASSERT_EQ(list.chunk_id_size(), 2);
  EXPECT_EQ(list.chunk_id(1), 2u);
}

TEST(SchemaWire, MapDuplicateKeyLastWins) {
  slotserverpb::SlotSubQueueResponse resp;
  // Two entries with key 7, holding 2 and then 5. On the wire a map is a plain repeated field, so
  // the format allows duplicates; the later one stays.
  ASSERT_TRUE(resp.ParseFromString(Unhex("12 04 08 07 10 02 12 04 08 07 10 05")));
  ASSERT_EQ(resp.slot_subqueue().size(), 1u);
  EXPECT_EQ(resp.slot_subqueue().at(7), 5u);

  slotmsgpb::RegionBlockIndex index;
  ASSERT_TRUE(index.ParseFromString(Unhex("0A 06 08 03 12 02 18 01 0A 06 08 03 12 02 18 02")));
  ASSERT_EQ(index.index_map().size(), 1u);
  EXPECT_EQ(index.index_map().at(3).version(), 2);
}

TEST(SchemaWire, OpenEnumsKeepUnknownNumbers) {
  slotserverpb::NewGcRequest req;
  // 99 is no declared GcLevel, but a proto3 enum field keeps the number and writes it like an
  // int32, here as 28 63. Code that switches over a received level needs a default case.
  req.set_gc_level(static_cast<slotserverpb::GcLevel>(99));
  slotserverpb::NewGcRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.gc_level(), 99);
  // IsValid tells whether a number is declared. The lines after this one probe the last declared
  // value or the one after it, so adding the next value to an enum checked one past its end turns
  // that expectation around.
  EXPECT_FALSE(slotserverpb::GcLevel_IsValid(99));
  EXPECT_TRUE(slotserverpb::RollbackStatus_IsValid(3));
  EXPECT_FALSE(slotserverpb::RollbackStatus_IsValid(4));
  EXPECT_FALSE(slotserverpb::CopyStatus_IsValid(4));
  EXPECT_FALSE(slotserverpb::CapacityStatus_IsValid(4));
  EXPECT_FALSE(slotserverpb::RegionCapacityType_IsValid(4));
  EXPECT_TRUE(slotserverpb::ScanRegionChunkAmountState_IsValid(4));
  EXPECT_FALSE(slotserverpb::ScanRegionChunkAmountState_IsValid(5));
}

TEST(SchemaWire, UnknownFieldsSurviveARoundTrip) {
  // A newer peer's field 9 inside a header this schema does not declare.
  std::string bytes = Unhex("0A 04 0A 02 08 03 48 2A");
  // The first six bytes are the header, with err code -2 (zigzag 3). The 48 2A after it is field 9
  // with value 42, on the reply itself.
  slotserverpb::NewRegionResponse resp;
  ASSERT_TRUE(resp.ParseFromString(bytes));
  // Unknown fields are kept and written after the known ones, which is where this one stood, so
  // the bytes match exactly. Reading a message and writing it again therefore keeps what a newer
  // writer added.
  EXPECT_EQ(resp.SerializeAsString(), bytes);
}

TEST(SchemaWire, StringFieldsMustBeUtf8) {
  // Error.msg = "\xff": the whole parse fails.
  slotserverpb::ReadRegionResponse resp;
  // Lengths 5, 3 and 1 nest header, err and msg around the single byte FF. One bad string spoils
  // the whole reply, code included, so text put into msg has to be UTF-8.
  EXPECT_FALSE(resp.ParseFromString(Unhex("0A 05 0A 03 12 01 FF")));
  slotserverpb::CopyRegionsVersionRequest copy;
  EXPECT_FALSE(copy.ParseFromString(Unhex("12 03 22 01 FF")));
  qnslotdbpb::CompactVersionList list;
  EXPECT_FALSE(list.ParseFromString(Unhex("0A 03 0A 01 FF")));
  // bytes fields carry any octet.
  slotdbpb::RegionBlock block;
  // The same shape, but sequence is declared bytes. Changing its type to string would keep the
  // encoding and start to reject data like this.
  ASSERT_TRUE(block.ParseFromString(Unhex("12 03 0A 01 FF")));
  EXPECT_EQ(block.repeated().sequence(), "\xff");
}

TEST(SchemaWire, TruncatedMessagesDoNotParse) {
  slotserverpb::ReadRegionResponse resp;
  // The header claims 6 bytes and 4 follow; besides, BD has its high bit set and so announces
  // another varint byte.
  EXPECT_FALSE(resp.ParseFromString(Unhex("0A 06 0A 04 08 BD")));
  slotdbpb::ChunkList list;
  // Packed length 0x18 is 24 bytes, three chunk ids of eight, and only 3 bytes follow. The parse
  // fails and does not pass off a shorter list as complete.
  EXPECT_FALSE(list.ParseFromString(Unhex("0A 18 01 00 00")));
}

// ---- The schema compiler reads hand-made bytes the same way ----

std::string RunProtocDecode(const std::string& type, const std::string& file, const std::string& bytes) {
  // A writable array, not a pointer to a literal: mkstemp replaces the six X characters in place,
  // and the resulting name is used again for the command and for unlink.
  char path[] = "/tmp/qn_decode_XXXXXX";
  int fd = mkstemp(path);
  // Failures come back as if they were decoded text, so the caller's comparison fails and prints
  // the reason.
  if (fd < 0) return "mkstemp failed";
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return "write failed";
  }
  close(fd);
  // Both directories are searched, as ssmessage.proto imports slotmsgpb.proto, which imports
  // slotdbpb.proto. The bytes go in on standard input; 2>&1 folds protoc's messages into the
  // output, so a warning or an error also makes the text differ.
  std::string cmd = std::string(QN_PROTOC_PATH) + " -I " + QN_SERVER_PROTO_DIR + " -I " + QN_COMMUNAL_PROTO_DIR +
                    " --decode=" + type + " " + file + " < " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // A nonzero exit status adds a marker, so output that looks right still fails the comparison.
    if (pclose(p) != 0) out += "[protoc failed]";
  }
  // Comes after pclose, which waits for the command: the shell opens the file by name and must
  // find it there.
  unlink(path);
  return out;
}

// Reads the bytes with protoc from the schema text, independently of the generated C++ classes the
// other tests use.
TEST(SchemaWire, ProtocDecodesHandMadeReplies) {
  struct Row {
    const char* type;
    const char* file;
    const char* hex;
    // Exactly what protoc prints: two spaces per level and a newline at the end. A present but
    // empty err shows as a pair of braces, so presence can be read from the text.
    const char* text;
  };
  const Row rows[] = {
      {"slotserverpb.ReadRegionResponse", "slotserverrpc.proto", "0A 06 0A 04 08 BD CD 01",
       "header {\n  err {\n    code: -13151\n  }\n}\n"},
      {"slotserverpb.GetGcInfoResponse", "slotserverrpc.proto", "0A 02 0A 00", "header {\n  err {\n  }\n}\n"},
      {"slotserverpb.QueryServerConfigResponse", "slotserverrpc.proto", "15 C0 A8 01 14 18 DB 46",
       "io_addr: 335653056\nio_port: 9051\n"},
      {"slotdbpb.RegionMeta", "slotdbpb.proto", "3A 00", "creation {\n}\n"},
      {"ssmessagepb.ReadRegionIndexResponse", "ssmessage.proto", "0A 00", "index {\n}\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunProtocDecode(row.type, row.file, Unhex(row.hex)), row.text) << row.type;
  }
}

// ---- Generated services ----

class RecordingController : public google::protobuf::RpcController {
 public:
  void Reset() override { failed_ = false, text_.clear(); }
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return text_; }
  void StartCancel() override {}
  // Called by the generated service code when a method is not implemented; the text kept here is
  // what UnservedRpcsFailWithTheirNameAndRunDone compares.
  void SetFailed(const std::string& reason) override { failed_ = true, text_ = reason; }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

 private:
  bool failed_ = false;
  std::string text_;
};

// A server that, like the real one, leaves the four version and snapshot rpcs
// to the generated defaults.
class NoVersionRpcs : public slotserverpb::RegionService {};

// Drives the generated service without a server or network. CallMethod uses the method's index to
// pick a virtual function; NoVersionRpcs overrides none, so the generated default runs, which
// marks the controller failed and then runs done.
TEST(SchemaServices, UnservedRpcsFailWithTheirNameAndRunDone) {
  NoVersionRpcs service;
  // In schema order these are QueryRegionVersion, SetRegionVersion, CreateRegionSnapshotPrepare
  // and CreateRegionSnapshotCommit. Inserting an rpc before them would point the numbers at other
  // methods.
  for (int index : {9, 10, 11, 12}) {
    const auto* method = service.GetDescriptor()->method(index);
    RecordingController cntl;
    std::unique_ptr<Message> req(service.GetRequestPrototype(method).New());
    std::unique_ptr<Message> resp(service.GetResponsePrototype(method).New());
    bool done_ran = false;
    // A closure from NewCallback deletes itself when run, so done is a bare pointer and must run
    // exactly once. The plus sign before the lambda turns it into a function pointer, which
    // NewCallback needs to work out its template arguments.
    auto* done = google::protobuf::NewCallback(
        +[](bool* ran) { *ran = true; }, &done_ran);
    service.CallMethod(method, &cntl, req.get(), resp.get(), done);
    EXPECT_TRUE(done_ran);
    EXPECT_TRUE(cntl.Failed());
    // For index 10 the text is "Method SetRegionVersion() not implemented."
    EXPECT_EQ(cntl.ErrorText(), "Method " + method->name() + "() not implemented.");
    // A reply without a header reads as code 0, the same as success, so a caller has to look at
    // the failed call before the reply.
    EXPECT_EQ(resp->ByteSizeLong(), 0u);  // the reply stays untouched
  }
}

class CountingChannel : public google::protobuf::RpcChannel {
 public:
  // This channel sends nothing: it notes the call and counts its own destruction. The counter
  // lives outside, since it is read after the channel may be gone.
  explicit CountingChannel(int* destroyed) : destroyed_(destroyed) {}
  ~CountingChannel() override { ++*destroyed_; }
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController*,
                  const Message* request, Message*, google::protobuf::Closure* done) override {
    last_method = method;
    last_request = request->SerializeAsString();
    // done may be null, as in the stub calls below; when given, it runs before CallMethod returns.
    if (done) done->Run();
  }
  // Points to a descriptor owned by the pool, so it stays valid after the stub is gone. Null until
  // the first call.
  const google::protobuf::MethodDescriptor* last_method = nullptr;
  std::string last_request;

 private:
  int* destroyed_;
};

// A stub method only forwards to its channel with the descriptor at its index, so a recording
// channel shows which method each call names.
TEST(SchemaServices, StubsCallTheChannelWithTheMethodOfTheirIndex) {
  int destroyed = 0;
  CountingChannel channel(&destroyed);
  {
    // The inner block ends the stubs' lives before the count is read. The channel is a local
    // object, which a stub must not delete.
    slotserverpb::RegionService_Stub stub(&channel);
    RecordingController cntl;
    slotserverpb::ReadRegionIndexRequest req;
    // A nonzero limit gives the request some bytes, 38 90 4E, so the comparison below is not
    // between two empty strings.
    req.set_limit(10000);
    slotserverpb::ReadRegionIndexResponse resp;
    stub.ReadRegionIndex(&cntl, &req, &resp, nullptr);
    ASSERT_NE(channel.last_method, nullptr);
    EXPECT_EQ(channel.last_method->full_name(), "slotserverpb.RegionService.ReadRegionIndex");
    EXPECT_EQ(channel.last_method->index(), 19);
    EXPECT_EQ(channel.last_request, req.SerializeAsString());

    // Stubs of two services can share a channel. The full name tells their calls apart, as both
    // services count indexes from 0.
    slotserverpb::GcService_Stub gc(&channel);
    slotserverpb::NewGcRequest gc_req;
    slotserverpb::NewGcResponse gc_resp;
    gc.NewGc(&cntl, &gc_req, &gc_resp, nullptr);
    EXPECT_EQ(channel.last_method->full_name(), "slotserverpb.GcService.NewGc");
  }
  EXPECT_EQ(destroyed, 0);  // a stub built from a channel alone leaves it alive

  int owned_destroyed = 0;
  // The flag that hands over the channel has the value 0, so it must not be read as a false that
  // means "not owned".
  EXPECT_EQ(static_cast<int>(google::protobuf::Service::STUB_OWNS_CHANNEL), 0);
  // The stub is deleted at once, without a call; its destructor deletes the channel it was given,
  // which raises the counter. A channel handed over this way must be on the heap and not be
  // deleted by anyone else.
  delete new slotserverpb::RegionService_Stub(new CountingChannel(&owned_destroyed),
                                              google::protobuf::Service::STUB_OWNS_CHANNEL);
  EXPECT_EQ(owned_destroyed, 1);
}

}  // namespace
