// Wire bytes of the chunk distribution map, the chunk master requests, the
// chunk masters' records and the chunk servers' reports, both ways, and how
// decoding treats what a peer may send (invalid UTF-8 in a map or a pool list
// too); and the two map fields under deterministic output and merges.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "chunk_server.pb.h"
#include "common/testing/protobuf_log.h"
#include "common/testing/wire_tables.h"
#include "store_type.pb.h"

namespace store {
namespace {

using ::zelbo::tolm::common::test::Built;
using ::zelbo::tolm::common::test::ExpectDecodings;
using ::zelbo::tolm::common::test::ExpectRoundTrips;
using ::zelbo::tolm::common::test::Hex;
using ::zelbo::tolm::common::test::ProtobufLogCapture;
using ::zelbo::tolm::common::test::WireDecode;
using ::zelbo::tolm::common::test::WireRoundTrip;

// Each row holds a label, a builder for the message and its exact bytes in hex. A tag is the field
// number times 8 plus the wire type, so 08 is field 1 as a varint and 12 is field 2 with a length.
// Changing a field's number or type in the schema breaks its row, and would equally break peers
// and stored records that use the old bytes.
TEST(StoreMapSchemaWireTest, BytesBothWays) {
  // Negative 32-bit values are sign-extended to 64 bits before encoding, so -1 takes ten bytes,
  // nine FF and a final 01. An empty hex string means that the message writes nothing, while a
  // submessage that was merely touched is still written, with length 0, as in 22 00.
  const WireRoundTrip cases[] = {
      {"allocated ids, packed",
       [] {
         // A packed list has one tag for the whole field: 12 is the tag, 02 the length in bytes,
         // then the ids 7 and 9.
         return Built<ChunkAllocResponse>([](auto* m) {
           m->add_chunk_id(7);
           m->add_chunk_id(9);
         });
       },
       "12 02 07 09"},
      {"a chunk id of pool 1",
       [] { return Built<ChunkAllocResponse>([](auto* m) { m->add_chunk_id((uint64_t{1} << 56) | 1); }); },
       "12 09 81 80 80 80 80 80 80 80 01"},
      {"negative r", [] { return Built<ChunkAllocResponse>([](auto* m) { m->set_r(-1); }); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"capacities of pools 1 and 2",
       [] {
         return Built<PoolCapacityRequest>([](auto* m) {
           m->add_pool_ids(1);
           m->add_pool_ids(2);
         });
       },
       "0A 02 01 02"},
      {"map reply without a map", [] { return std::make_unique<ChunkDistributionMapResponse>(); }, ""},
      {"map reply with an empty map",
       [] { return Built<ChunkDistributionMapResponse>([](auto* m) { m->mutable_cdmap(); }); }, "22 00"},
      {"map request for pool 3", [] { return Built<ChunkDistributionMapRequest>([](auto* m) { m->set_pool_id(3); }); },
       "10 03"},
      {"Ask: leader with one pool",
       [] {
         // The outer message writes success as 08 01, then the nested info as field 2 with length
         // 6. Those six bytes are three pairs of tag and value: pool 1, map version 2, pool
         // version 1.
         return Built<AskChunkMasterResponse>([](auto* m) {
           m->set_success(true);
           auto* info = m->add_cdmap_info();
           info->set_pool_id(1);
           info->set_cdmap_ver(2);
           info->set_pool_ver(1);
         });
       },
       "08 01 12 06 08 01 10 02 18 01"},
      {"empty Ask request", [] { return std::make_unique<AskChunkMasterRequest>(); }, ""},
      {"empty pool list request", [] { return std::make_unique<PoolListRequest>(); }, ""},
      {"empty cluster request", [] { return std::make_unique<ClusterInfoRequest>(); }, ""},
      {"a vdisk with one address",
       [] {
         return Built<VDiskInfo>([](auto* m) {
           m->set_vdisk_id(4);
           m->set_io_address("127.0.0.1:9300");
         });
       },
       "08 04 1A 0E 31 32 37 2E 30 2E 30 2E 31 3A 39 33 30 30"},
      {"a group of one shard",
       [] {
         return Built<ChunkProtectGroup>([](auto* m) {
           // A varint carries seven bits per byte, lowest first. Here 82 gives 2 with the
           // continuation bit, two 80 bytes give zeros, and 08 is 8 shifted by 21, which is 1 <<
           // 24.
           m->set_pg_id((1u << 24) | 2);
           m->set_pg_status(PG_STATUS_ACTIVE);
           auto* shard = m->add_init_set();
           shard->set_vdisk_id(4);
           shard->set_shard_gen(1);
         });
       },
       "08 82 80 80 08 20 01 2A 04 08 04 18 01"},
      {"pool 256 is the reader's to refuse", [] { return Built<PoolInfo>([](auto* m) { m->set_pool_id(256); }); },
       "08 80 02"},
      {"PoolInfo capacity at 32 bits",
       [] { return Built<PoolInfo>([](auto* m) { m->set_available_capacity(0xFFFFFFFFu); }); }, "30 FF FF FF FF 0F"},
      {"PoolCapInfo capacity past 32 bits",
       [] { return Built<PoolCapInfo>([](auto* m) { m->set_available_capacity(uint64_t{1} << 32); }); },
       "10 80 80 80 80 10"},
      {"negative folding size", [] { return Built<ProtectLevelInfo>([](auto* m) { m->set_folding_size(-1); }); },
       "50 FF FF FF FF FF FF FF FF FF 01"},
      {"pg_fsm_table {0}", [] { return Built<DBPGInfo>([](auto* m) { m->add_pg_fsm_table(0); }); }, "2A 01 00"},
      {"pg_fsm_table {1, 300}",
       [] {
         return Built<DBPGInfo>([](auto* m) {
           m->add_pg_fsm_table(1);
           // 300 is 44 + 2 * 128, so it takes two bytes, AC 02. The length 03 before the list
           // therefore counts bytes, not the two elements.
           m->add_pg_fsm_table(300);
         });
       },
       "2A 03 01 AC 02"},
      {"empty pg_fsm_table", [] { return std::make_unique<DBPGInfo>(); }, ""},
      {"stored map with an empty pool", [] { return Built<DBCDMapInfo>([](auto* m) { m->mutable_pool_info(); }); },
       "12 00"},
      {"sentries before the pool version",
       [] {
         return Built<PoolChunkIDSentry>([](auto* m) {
           // The version is set first but written last: output follows field numbers, and the
           // sentries are field 1 while the version is field 2.
           m->set_pool_ver(5);
           m->add_all_chunk_id_sentry()->set_pg_id(1);
           m->add_all_chunk_id_sentry()->set_pg_id(2);
         });
       },
       "0A 02 08 01 0A 02 08 02 10 05"},
      {"scrub result {0: empty}",
       [] { return Built<ChunkScrubResult>([](auto* m) { (*m->mutable_shards_results())[0]; }); }, "22 04 08 00 12 00"},
      {"empty checksum info", [] { return Built<ChunkShardScrubResult>([](auto* m) { m->mutable_chksum_info(); }); },
       "32 00"},
      {"shard index -1", [] { return Built<ChunkShardScrubResult>([](auto* m) { m->set_shard_idx(-1); }); },
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"two-byte tag of field 16",
       [] {
         return Built<PGInfoCount>([](auto* m) {
           m->set_pgid(5);
           // Field 16 is the first whose tag needs two bytes: 16 * 8 is 128, which no longer fits
           // in seven bits and becomes 80 01.
           m->set_rd_num_iops_16k_total(1);
         });
       },
       "08 05 80 01 01"},
      {"fields 15 and 23",
       [] {
         return Built<PGInfoCount>([](auto* m) {
           // Field 15 still has a one-byte tag, 15 * 8 = 120 = 78 in hex. Field 23 gives 184,
           // written as B8 01.
           m->set_rd_num_iops_8k_total(1);
           m->set_rd_num_iops_greater_1m_total(1);
         });
       },
       "78 01 B8 01 01"},
      {"an empty p50 block is written", [] { return Built<DiskInfoCount>([](auto* m) { m->mutable_p50_info(); }); },
       "8A 01 00"},
      {"I/O blocks and the small threshold",
       [] {
         return Built<DiskInfoCount>([](auto* m) {
           m->set_small_threshold(1);
           // Calling the mutable accessor is enough to make a submessage present. The four
           // untouched blocks therefore appear as fields 32 to 35, each with a two-byte tag and
           // length 0.
           m->mutable_vantrel_write();
           m->mutable_vantrel_read();
           m->mutable_backend_write();
           m->mutable_backend_read();
         });
       },
       "C0 01 01 82 02 00 8A 02 00 92 02 00 9A 02 00"},
      {"temperature -1", [] { return Built<DiskSmartLog>([](auto* m) { m->set_temp_sensor_1(-1); }); },
       "90 01 FF FF FF FF FF FF FF FF FF 01"},
      {"one all-zero connection", [] { return Built<ConnectionInfosRequest>([](auto* m) { m->add_conns(); }); },
       "12 00"},
      {"heartbeat with an empty register_info",
       [] { return Built<HeartbeatRequest>([](auto* m) { m->mutable_register_info(); }); }, "32 00"},
      {"heartbeat with an empty disk_info",
       [] { return Built<HeartbeatRequest>([](auto* m) { m->mutable_disk_info(); }); }, "0A 00"},
      {"heartbeat without either", [] { return Built<HeartbeatRequest>([](auto* m) { m->set_session_id(3); }); },
       "18 03"},
      {"bootstrap with an empty register_info",
       [] { return Built<BootstrapRequest>([](auto* m) { m->mutable_register_info(); }); }, "32 00"},
      {"agent r at 32 bits", [] { return Built<ChunkMasterAgentRequest>([](auto* m) { m->set_r(0xFFFFFFFFu); }); },
       "08 FF FF FF FF 0F"},
      {"agent reply r -1", [] { return Built<ChunkMasterAgentResponse>([](auto* m) { m->set_r(-1); }); },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"down check: session first",
       [] {
         return Built<VDiskCheckDownInfo>([](auto* m) {
           m->set_session_id(1);
           m->set_vdisk_id(2);
         });
       },
       "08 01 10 02"},
      {"registration acks in order",
       [] {
         return Built<BatchRegisterDiskAck>([](auto* m) {
           // Repeated messages keep the order in which they were added. Disk 2 stays before disk
           // 1, so nothing sorts the acks by id.
           m->add_acks()->set_disk_id(2);
           m->add_acks()->set_disk_id(1);
         });
       },
       "0A 02 10 02 0A 02 10 01"},
      {"SMR disk", [] { return Built<RegisterDiskRequest>([](auto* m) { m->set_disk_type(TYPE_SMR); }); }, "40 04"},
      {"empty batch", [] { return std::make_unique<BatchHeartbeatAck>(); }, ""},
  };
  ExpectRoundTrips(cases);
}

// Each row gives a label, the message type, the input bytes, the text form expected, the bytes
// when written again, and the field named by a UTF-8 error. Rows for input that must be refused
// have no expected text.
TEST(StoreMapSchemaWireTest, Decoding) {
  // Repeated numbers are accepted packed, one per tag or mixed, but are written back packed.
  // Unknown fields survive and move behind the known ones: 08 05 12 00 comes back as 12 00 08 05.
  // A 32-bit field drops the high bits, so 4294967301 reads as 5. A second map entry with the same
  // key replaces the first instead of merging, which is why chunk_id 1 disappears in the duplicate
  // row.
  const WireDecode cases[] = {
      {"allocated ids one per tag", "ChunkAllocResponse", "10 07 10 09", "chunk_id: 7 chunk_id: 9", "12 02 07 09",
       nullptr},
      {"allocated ids mixed, in wire order", "ChunkAllocResponse", "10 07 12 02 09 0B 10 0D",
       "chunk_id: 7 chunk_id: 9 chunk_id: 11 chunk_id: 13", "12 04 07 09 0B 0D", nullptr},
      {"pg_fsm_table unpacked", "DBPGInfo", "28 01 28 AC 02", "pg_fsm_table: 1 pg_fsm_table: 300", "2A 03 01 AC 02",
       nullptr},
      {"PoolProtectInfo keeps field 1", "PoolProtectInfo", "08 05 12 00", "protect_level { } 1: 5", "12 00 08 05",
       nullptr},
      {"PGChunkIDSentry keeps field 2", "PGChunkIDSentry", "08 01 10 07 18 09", "pg_id: 1 chunk_id_sentry: 9 2: 7",
       "08 01 18 09 10 07", nullptr},
      {"HeartbeatRequest keeps fields 4 and 5", "HeartbeatRequest", "20 01 28 02", "4: 1 5: 2", "20 01 28 02", nullptr},
      {"unknown group state 7", "ChunkProtectGroup", "20 07", "pg_status: 7", "20 07", nullptr},
      {"unknown protect policy", "ProtectLevelInfo", "18 09", "protect_policy: 9", "18 09", nullptr},
      {"unknown disk type", "RegisterDiskRequest", "40 07", "disk_type: 7", "40 07", nullptr},
      {"ChunkDiskInfo.disk_id keeps the low 32 bits", "ChunkDiskInfo", "08 85 80 80 80 10", "disk_id: 5", "08 05",
       nullptr},
      {"RegisterDiskAck.disk_id keeps all 64", "RegisterDiskAck", "10 85 80 80 80 10", "disk_id: 4294967301",
       "10 85 80 80 80 10", nullptr},
      {"a pool id past 255 is kept", "ChunkDistributionMap", "12 03 08 AC 02", "pool { pool_id: 300 }", nullptr,
       nullptr},
      {"a map entry with its value first", "ScrubResultPushRequest", "1A 06 12 02 08 01 08 05",
       "scrub_results { key: 5 value { chunk_id: 1 } }", "1A 06 08 05 12 02 08 01", nullptr},
      {"a map entry without a key", "ScrubResultPushRequest", "1A 04 12 02 08 01",
       "scrub_results { key: 0 value { chunk_id: 1 } }", "1A 06 08 00 12 02 08 01", nullptr},
      {"a duplicate map key keeps the second entry", "ScrubResultPushRequest",
       "1A 06 08 05 12 02 08 01 1A 06 08 05 12 02 10 02", "scrub_results { key: 5 value { result_flags: 2 } }",
       "1A 06 08 05 12 02 10 02", nullptr},
      {"0xFF in io_address", "VDiskInfo", "1A 01 FF", nullptr, nullptr, "store.VDiskInfo.io_address"},
      {"0xFF in cma_address", "VDiskInfo", "22 01 FF", nullptr, nullptr, "store.VDiskInfo.cma_address"},
      {"0xFF in a pool name", "PoolInfo", "1A 01 FF", nullptr, nullptr, "store.PoolInfo.pool_name"},
      {"0xFF in the cluster name", "ClusterInfoResponse", "12 01 FF", nullptr, nullptr,
       "store.ClusterInfoResponse.wwn"},
      {"0xFF deep in a map reply fails the reply", "ChunkDistributionMapResponse", "08 00 22 07 22 05 0A 03 1A 01 FF",
       nullptr, nullptr, "store.VDiskInfo.io_address"},
      {"0xFF in one pool of a list fails the list", "PoolListResponse", "12 02 08 01 12 03 1A 01 FF", nullptr, nullptr,
       "store.PoolInfo.pool_name"},
      {"0xFF in a heartbeat's registration", "BatchHeartbeatRequest", "0A 05 32 03 0A 01 FF", nullptr, nullptr,
       "store.RegisterDiskRequest.disk_uuid"},
      {"0xFF in a SMART counter", "DiskSmartLog", "32 01 FF", nullptr, nullptr, "store.DiskSmartLog.data_units_read"},
      {"a map cut short", "ChunkDistributionMapResponse", "22 05 08 01", nullptr, nullptr, nullptr},
      {"a packed list cut short", "ChunkAllocResponse", "12 03 07 09", nullptr, nullptr, nullptr},
  };
  ExpectDecodings("store", cases);
}

// Writing a string that is not UTF-8 does not fail: its bytes go out as they
// are, and the runtime reports the field by its full name.
TEST(StoreMapSchemaWireTest, WritingInvalidUtf8KeepsTheBytesAndNamesTheField) {
  const struct {
    const char* field;
    // The rows build different message types, so each builder returns the common base class.
    std::function<std::unique_ptr<google::protobuf::Message>()> build;
    const char* hex;
  } cases[] = {
      {"store.VDiskInfo.io_address", [] { return Built<VDiskInfo>([](auto* m) { m->set_io_address("\xFF"); }); },
       "1A 01 FF"},
      {"store.PoolInfo.pool_name", [] { return Built<PoolInfo>([](auto* m) { m->set_pool_name("\xFF\xFE"); }); },
       "1A 02 FF FE"},
      {"store.AdminCmdRequest.message", [] { return Built<AdminCmdRequest>([](auto* m) { m->set_message("\xFF"); }); },
       "0A 01 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::unique_ptr<google::protobuf::Message> m = c.build();
    // The capture starts after the message is built and is new for each row, so its lines come
    // from this row's serialization alone.
    ProtobufLogCapture log;
    // The bytes 1A 01 FF written here for io_address are the same ones that the Decoding test
    // expects a reader to refuse. A successful write is thus no proof that a peer can parse the
    // result.
    EXPECT_EQ(c.hex, Hex(m->SerializeAsString()));
    // One report is expected per bad field, not per bad byte: the pool name has two of them. The
    // ASSERT also protects the access to element 0 below.
    ASSERT_EQ(1u, log.lines.size());
    // Only the field name is searched for, so the rest of the runtime's wording may change.
    EXPECT_NE(std::string::npos, log.lines[0].find(c.field)) << log.lines[0];
  }
}

TEST(StoreMapSchemaWireTest, DiskTypeValidity) {
  // The values 0 to 4 are declared without a gap, and 4 is TYPE_SMR, as its row in BytesBothWays
  // shows. The checks after the loop take the neighbours on both sides, 5 and -1.
  for (int v = 0; v <= 4; ++v) EXPECT_TRUE(DiskType_IsValid(v)) << v;
  EXPECT_FALSE(DiskType_IsValid(5));
  EXPECT_FALSE(DiskType_IsValid(-1));
  EXPECT_TRUE(ChunkProtectGroupStatus_IsValid(4));
  // Parsing does not apply this check: the Decoding test keeps group state 7 as it came. Code that
  // needs a known state has to test for it.
  EXPECT_FALSE(ChunkProtectGroupStatus_IsValid(7));
}

std::string Deterministic(const google::protobuf::Message& m) {
  std::string out;
  {
    // The inner block matters: the coded stream may have enlarged the string beyond what it wrote,
    // and its destructor gives the unused tail back. `out` has its final length only after the
    // block ends.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Deterministic order is a setting of this stream, not of the message, and must be made before
    // serializing.
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

// Map entries come out by ascending key only when the output asks for it.
TEST(StoreMapSchemaMapTest, DeterministicOutputOrdersKeys) {
  ScrubResultPushRequest push;
  // Indexing a map field creates the entry with an empty value, so each entry is just a key
  // followed by 12 00. The keys go in out of order on purpose for the check below.
  for (uint64_t key : {uint64_t{5}, uint64_t{1}, uint64_t{1} << 63}) (*push.mutable_scrub_results())[key];
  // Keys compare as unsigned numbers, so 1 << 63 comes last; a signed comparison would put it
  // first. That key takes ten bytes, which makes its entry 13 bytes long, 0D in hex.
  EXPECT_EQ(
      "1A 04 08 01 12 00 "
      "1A 04 08 05 12 00 "
      "1A 0D 08 80 80 80 80 80 80 80 80 80 01 12 00",
      Hex(Deterministic(push)));

  ChunkScrubResult shards;
  // Each value repeats its key in disk_id, so the expected bytes also show that sorting keeps
  // every value with its own key.
  for (uint32_t key : {7u, 2u, 5u}) (*shards.mutable_shards_results())[key].set_disk_id(key);
  EXPECT_EQ(
      "22 06 08 02 12 02 10 02 "
      "22 06 08 05 12 02 10 05 "
      "22 06 08 07 12 02 10 07",
      Hex(Deterministic(shards)));
}

// A merge replaces a map value whole, while a singular message field merges
// field by field.
TEST(StoreMapSchemaMapTest, MergeReplacesMapValuesWhole) {
  ChunkScrubResult into;
  ChunkShardScrubResult& kept = (*into.mutable_shards_results())[3];
  kept.set_disk_id(9);
  // Key 3 gets a plain field and a nested one, so that a replacement can be told from a merge at
  // both levels.
  kept.mutable_chksum_info()->set_chksum(77);
  (*into.mutable_shards_results())[4].set_len(1);

  ChunkScrubResult from;
  ChunkShardScrubResult& incoming = (*from.mutable_shards_results())[3];
  // The incoming value sets only fields that the kept value leaves unset. A field-by-field merge
  // would therefore end with the fields of both, and a replacement with these alone.
  incoming.set_valid(true);
  incoming.mutable_chksum_info()->set_valid(true);

  into.MergeFrom(from);
  ASSERT_EQ(2u, into.shards_results().size());
  const ChunkShardScrubResult& merged = into.shards_results().at(3);
  EXPECT_TRUE(merged.valid());
  // The 9 set before the merge is gone, and so is the checksum 77 on the next line: both read as
  // zero because the incoming value never set them.
  EXPECT_EQ(0u, merged.disk_id());
  EXPECT_EQ(0u, merged.chksum_info().chksum());
  // Key 4 occurs only in the target, so the merge leaves it as it was; replacement works per key,
  // not on the whole map.
  EXPECT_EQ(1u, into.shards_results().at(4).len());

  ChunkShardScrubResult shard;
  shard.set_disk_id(9);
  shard.mutable_chksum_info()->set_chksum(77);
  // The same pair of values is now merged as plain messages, outside a map, for contrast.
  shard.MergeFrom(incoming);
  // The incoming disk_id is unset and so does not overwrite 9. The nested checksum info is merged
  // too, taking `valid` from the incoming side and keeping 77.
  EXPECT_EQ(9u, shard.disk_id());
  EXPECT_TRUE(shard.chksum_info().valid());
  EXPECT_EQ(77u, shard.chksum_info().chksum());
}

}  // namespace
}  // namespace store
