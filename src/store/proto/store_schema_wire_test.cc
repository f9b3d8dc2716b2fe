// Wire bytes of the package's messages, both ways, and how decoding treats
// what a peer may send: open enumerations, unknown fields, packed and
// unpacked lists, repeated and merged fields, invalid UTF-8 and malformed
// input. The chunk distribution map's and the chunk masters' messages are in
// store_map_schema_wire_test.cc.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "chunk_server.pb.h"
#include "common/testing/wire_tables.h"
#include "store_type.pb.h"

namespace store {
namespace {

using ::zelbo::tolm::common::test::Built;
using ::zelbo::tolm::common::test::ExpectDecodings;
using ::zelbo::tolm::common::test::ExpectRoundTrips;
using ::zelbo::tolm::common::test::Hex;
using ::zelbo::tolm::common::test::Unhex;
using ::zelbo::tolm::common::test::WireDecode;
using ::zelbo::tolm::common::test::WireRoundTrip;

// Each message encodes to exactly these bytes, and the bytes decode back to
// an equal message.
TEST(StoreSchemaWireTest, BytesBothWays) {
  // Each row is a name, a builder and the expected bytes in hex. A field's tag is its number
  // shifted left by 3, plus the wire type: 0 for a varint, 2 for a length-prefixed value. These
  // bytes are shared with peers, so renumbering a field or changing its type breaks a row even
  // when the code still compiles.
  const WireRoundTrip cases[] = {
      {"PURGE of chunk 5 on disk 3 with an empty lc",
       [] {
         // Read in pairs: 08 05 is field 1 (chunk_id), 18 05 field 3 (type, PURGE is 5), 20 03
         // field 4, 48 07 field 9, 50 01 field 10. Calling mutable_lc() is enough to make lc
         // present, so field 12 goes out as 62 00, a message of length zero, although nothing in
         // it was set.
         return Built<ChunkIORequest>([](auto* m) {
           m->set_chunk_id(5);
           m->set_type(PURGE);
           m->set_disk_id(3);
           m->set_shard_ver(7);
           m->set_is_client(true);
           m->mutable_lc();
         });
       },
       "08 05 18 05 20 03 48 07 50 01 62 00"},
      {"SEAL reply: already sealed at 4096",
       [] {
         // 12132 is 94 * 128 + 100. A varint sends the low seven bits first with the top bit
         // marking that more follow, so 100 becomes E4 and 94 becomes 5E. In the same way 4096 is
         // 32 * 128 and gives 80 20.
         return Built<ChunkIOResponse>([](auto* m) {
           m->set_r(12132);
           m->set_data_length(4096);
         });
       },
       "08 E4 5E 10 80 20"},
      {"empty txn_param takes a two-byte tag",
       [] { return Built<ChunkIORequest>([](auto* m) { m->mutable_txn_param(); }); }, "82 01 00"},
      {"SPARSE_READ segments in the caller's order",
       [] {
         // read_segs is field 17, and 17 * 8 + 2 = 138 no longer fits seven bits, hence the
         // two-byte tag 8A 01; fields 1 to 15 need one byte. The first segment is only 3 bytes
         // long because its zero offset is left out, while the second carries both fields in 6.
         return Built<ChunkIORequest>([](auto* m) {
           m->set_type(SPARSE_READ);
           auto* first = m->add_read_segs();
           first->set_offset(0);
           first->set_length(4096);
           auto* second = m->add_read_segs();
           second->set_offset(8192);
           second->set_length(4096);
         });
       },
       "18 0A 8A 01 03 10 80 20 8A 01 06 08 80 40 10 80 20"},
      {"meta-only READ of a replicated chunk",
       [] {
         // Fields go out by number and not in the order they were set: lc (12) precedes io_flag
         // (15). The largest uint32 in shard_idx takes five varint bytes, which with its tag makes
         // the length of 06.
         return Built<ChunkIORequest>([](auto* m) {
           m->set_type(READ);
           m->set_data_length(4096);
           m->set_meta_length(64);
           m->set_io_flag(2);
           m->mutable_lc()->set_shard_idx(0xFFFFFFFFu);
         });
       },
       "18 01 30 80 20 38 40 62 06 10 FF FF FF FF 0F 78 02"},
      {"extent read",
       [] {
         // Both mutable_tx() calls return the same submessage, so a single field 13 record holds
         // the offset and the length.
         return Built<ChunkIORequest>([](auto* m) {
           m->mutable_tx()->set_chunk_offset(8192);
           m->mutable_tx()->set_length(4096);
         });
       },
       "6A 06 08 80 40 10 80 20"},
      {"QUERY reply",
       [] {
         // lc is field 7 in the reply (tag 3A) but field 12 in the request (tag 62), so the two
         // messages can't be decoded as one another.
         return Built<ChunkIOResponse>([](auto* m) {
           m->set_cdmap_ver(9);
           m->set_is_sealed(true);
           m->mutable_lc()->set_chunk_size(12288);
         });
       },
       "28 09 30 01 3A 03 08 80 60"},
      {"chunk id 1<<56 of pool 1",
       [] { return Built<ChunkIORequest>([](auto* m) { m->set_chunk_id(uint64_t{1} << 56); }); },
       "08 80 80 80 80 80 80 80 80 01"},
      {"unknown operation 42 as it came",
       [] { return Built<ChunkIORequest>([](auto* m) { m->set_type(static_cast<ChunkIORequestType>(42)); }); },
       "18 2A"},
      {"all zero", [] { return std::make_unique<ChunkIORequest>(); }, ""},
      {"CalcChkSumRequest: disk first",
       [] {
         // The disk is field 1 and the chunk field 2, whereas ChunkIORequest has the chunk in
         // field 1. Both are varints, so a swap would decode without an error and exchange the two
         // ids.
         return Built<CalcChkSumRequest>([](auto* m) {
           m->set_disk_id(5);
           m->set_chunk_id(7);
         });
       },
       "08 05 10 07"},
      {"negative r takes ten bytes",
       [] {
         // A negative int32 is sign-extended to 64 bits before encoding, which gives nine FF bytes
         // and a final 01.
         return Built<DupChunkResponse>([](auto* m) {
           m->set_r(-1);
           m->set_wlen(4096);
         });
       },
       "08 FF FF FF FF FF FF FF FF FF 01 18 80 20"},
      {"two listed chunks",
       [] {
         // Every element of a repeated message field is its own record with tag 12 and a length.
         // An element is written even when it is all zero, as the next row shows with 12 00, so
         // the count survives.
         return Built<ListChunkResponse>([](auto* m) {
           m->add_chunks()->set_chunk_id(1);
           m->add_chunks()->set_chunk_id(2);
           m->set_left(3);
         });
       },
       "12 02 08 01 12 02 08 02 18 03"},
      {"one all-zero listed chunk", [] { return Built<ListChunkResponse>([](auto* m) { m->add_chunks(); }); }, "12 00"},
      {"ECSubWriteRequest: field 10 keeps a one-byte tag",
       [] { return Built<ECSubWriteRequest>([](auto* m) { m->mutable_txn_param(); }); }, "52 00"},
      {"ChunkNodeInfo flags",
       [] {
         // The two flags are neighbouring fields, 3 and 4, of the same wire type; setting both
         // pins which number each has.
         return Built<ChunkNodeInfo>([](auto* m) {
           m->set_is_prepare_seal(true);
           m->set_is_sealed(true);
         });
       },
       "18 01 20 01"},
      {"ListChunkRequest from 1<<56",
       [] {
         // 1<<56 has eight groups of seven zero bits below its one set bit, so it encodes as eight
         // 80 bytes and then 01. start_chunk_id is field 4.
         return Built<ListChunkRequest>([](auto* m) {
           m->set_disk_id(1);
           m->set_start_chunk_id(uint64_t{1} << 56);
         });
       },
       "08 01 20 80 80 80 80 80 80 80 80 01"},
      {"AdminCmdRequest without text",
       [] {
         // The message text is field 1 and stays unset, so the bytes begin at field 2. 300 is 2 *
         // 128 + 44, hence AC 02.
         return Built<AdminCmdRequest>([](auto* m) {
           m->set_disk_id(300);
           m->set_disk_status(true);
         });
       },
       "10 AC 02 18 01"},
      {"DeviceRange past 32 bits", [] { return Built<DeviceRange>([](auto* m) { m->set_end(uint64_t{1} << 32); }); },
       "10 80 80 80 80 10"},
      {"DataDeviceInfo with an empty meta_range",
       [] { return Built<DataDeviceInfo>([](auto* m) { m->mutable_meta_range(); }); }, "3A 00"},
      {"DataDeviceInfo with empty pt and journal_range",
       [] {
         // pt is field 1 and journal_range field 8. Both are present but empty, which differs on
         // the wire from absent: an absent one adds no bytes.
         return Built<DataDeviceInfo>([](auto* m) {
           m->mutable_pt();
           m->mutable_journal_range();
         });
       },
       "0A 00 42 00"},
      {"DeviceInfo with two empty partitions",
       [] {
         // Two empty elements give two records; the receiver sees a list of two and not an empty
         // one.
         return Built<DeviceInfo>([](auto* m) {
           m->add_pt_infos();
           m->add_pt_infos();
         });
       },
       "0A 00 0A 00"},
      {"FOR_WAL is not written", [] { return Built<PartitionInfo>([](auto* m) { m->set_type(FOR_WAL); }); }, ""},
      {"FOR_DATA", [] { return Built<DeletePartitionRequest>([](auto* m) { m->set_type(FOR_DATA); }); }, "28 02"},
  };
  ExpectRoundTrips(cases);
}

TEST(StoreSchemaWireTest, Decoding) {
  // In the accepted rows the third column is the input, the fourth the text form and the fifth the
  // bytes written back. F8 01 is 31 * 8, an unknown varint field 31, which is kept but moves
  // behind the known ones. 85 80 80 80 10 is 2^32 + 5, and the uint32 keeps 5. Two lc records with
  // one field each merge into one of length 4. The uuid takes FF FE because it is declared as
  // bytes; string fields must be valid UTF-8, and those rows name the field at fault.
  const WireDecode cases[] = {
      {"open enum keeps 42", "ChunkIORequest", "18 2A", "type: 42", "18 2A", nullptr},
      {"negative enum kept", "ChunkIORequest", "18 FF FF FF FF FF FF FF FF FF 01", "type: -1",
       "18 FF FF FF FF FF FF FF FF FF 01", nullptr},
      {"PURGE by name", "ChunkIORequest", "18 05", "type: PURGE", nullptr, nullptr},
      {"undeclared field written after the known ones", "ChunkIOResponse", "F8 01 05 08 01", "r: 1 31: 5",
       "08 01 F8 01 05", nullptr},
      {"unused number 3 of DeletePartitionRequest kept", "DeletePartitionRequest", "10 02 18 07 22 01 61",
       "pci_nsid: 2 name: \"a\" 3: 7", "10 02 22 01 61 18 07", nullptr},
      {"declared number, other wire type", "ChunkIORequest", "08 05 1A 01 02", "chunk_id: 5 3: \"\\002\"",
       "08 05 1A 01 02", nullptr},
      {"last scalar wins", "ChunkIOResponse", "08 01 08 02", "r: 2", "08 02", nullptr},
      {"message field twice merges", "ChunkIOResponse", "3A 02 08 05 3A 02 10 03", "lc { chunk_size: 5 shard_idx: 3 }",
       "3A 04 08 05 10 03", nullptr},
      {"any non-zero bool is true", "ChunkIOResponse", "30 02", "is_sealed: true", "30 01", nullptr},
      {"uint32 keeps the low 32 bits", "ChunkIOResponse", "10 85 80 80 80 10", "data_length: 5", "10 05", nullptr},
      {"negative r", "ChunkIOResponse", "08 FF FF FF FF FF FF FF FF FF 01", "r: -1", nullptr, nullptr},
      {"segments kept in order", "ChunkIORequest", "8A 01 02 08 07 8A 01 02 08 03",
       "read_segs { offset: 7 } read_segs { offset: 3 }", nullptr, nullptr},
      {"0xFF 0xFE in the bytes uuid", "SealTxnParams", "0A 02 FF FE", "uuid: \"\\377\\376\"", "0A 02 FF FE", nullptr},
      {"0xFF 0xFE in a request's txn_param", "ChunkIORequest", "82 01 04 0A 02 FF FE",
       "txn_param { uuid: \"\\377\\376\" }", nullptr, nullptr},
      {"0xFF 0xFE in the command text", "AdminCmdRequest", "0A 02 FF FE", nullptr, nullptr,
       "store.AdminCmdRequest.message"},
      {"0xFF 0xFE in a reason", "CreatePartitionResponse", "12 02 FF FE", nullptr, nullptr,
       "store.CreatePartitionResponse.reason"},
      {"0xFF in a nested partition name", "DeviceInfo", "0A 03 22 01 FF", nullptr, nullptr, "store.PartitionInfo.name"},
      {"zero tag", "ChunkIOResponse", "08 01 00", nullptr, nullptr, nullptr},
      {"end-group tag", "ChunkIOResponse", "08 01 0C", nullptr, nullptr, nullptr},
      {"truncated varint", "ChunkIOResponse", "08 E4", nullptr, nullptr, nullptr},
      {"over-long varint", "ChunkIOResponse", "08 FF FF FF FF FF FF FF FF FF FF 01", nullptr, nullptr, nullptr},
      {"length past the end", "ChunkIORequest", "8A 01 05 08 01", nullptr, nullptr, nullptr},
      {"malformed nested lc", "ChunkIOResponse", "08 05 3A 01 08", nullptr, nullptr, nullptr},
  };
  // The closing rows, with no text form, are refused outright. A tag of 00 has field number 0, 0C
  // ends a group that was never opened, E4 promises another byte that does not come, and a varint
  // may have at most ten bytes. A length of 5 with two bytes left overruns the input. An error
  // inside lc fails the whole message, even though r before it was well formed.
  ExpectDecodings("store", cases);
}

// Unknown fields travel with copies and merges and go with Clear; a merge
// never turns a field back to zero.
TEST(StoreSchemaWireTest, UnknownFieldsFollowCopiesAndMerges) {
  ChunkIOResponse from;
  // This is r = 7 followed by the undeclared field 31 = 5.
  ASSERT_TRUE(from.ParseFromString(Unhex("08 07 F8 01 05")));

  ChunkIOResponse copy(from);
  EXPECT_EQ("08 07 F8 01 05", Hex(copy.SerializeAsString()));

  ChunkIOResponse merged;
  // merged starts with a field that is zero in from, so the merge has to add r and the unknown
  // field while leaving 4096 alone.
  merged.set_data_length(4096);
  merged.MergeFrom(from);
  EXPECT_EQ("08 07 10 80 20 F8 01 05", Hex(merged.SerializeAsString()));
  ChunkIOResponse zero;
  // These scalars have no presence of their own: zero means not set, and MergeFrom skips it.
  // Zeroing a field therefore needs a setter or Clear.
  merged.MergeFrom(zero);
  EXPECT_EQ(7, merged.r());

  // Were the unknown field left behind, F8 01 05 would still be written here.
  merged.Clear();
  EXPECT_EQ("", Hex(merged.SerializeAsString()));
}

// The generated IsValid functions take a plain int, so checks for different enumerations fit one
// table and undeclared values need no cast.
struct Validity {
  const char* name;
  bool (*is_valid)(int);
  int value;
  bool valid;
};

TEST(StoreSchemaWireTest, EnumerationValidity) {
  // ErrorCode has gaps, so its groups 2016 to 2020, 2100 to 2113 and 2200 to 2215 are probed at
  // both ends and just outside. IsValid tells only whether a number is declared; decoding does not
  // apply it, and operation 42, invalid here, is kept when parsed.
  const Validity cases[] = {
      {"operation 0", ChunkIORequestType_IsValid, 0, true},
      {"SPARSE_READ", ChunkIORequestType_IsValid, 10, true},
      {"operation 42", ChunkIORequestType_IsValid, 42, false},
      {"operation -1", ChunkIORequestType_IsValid, -1, false},
      {"WRITE_ONLY", FileAuthority_IsValid, 3, true},
      {"authority 4", FileAuthority_IsValid, 4, false},
      {"TYPE_ERASURE", PoolType_IsValid, 2, true},
      {"pool type 3", PoolType_IsValid, 3, false},
      {"LEVEL_HIGHPERFOR", PerformanceLevel_IsValid, 4, true},
      {"level 5", PerformanceLevel_IsValid, 5, false},
      {"PLAN_MAJORITY", ReplicaPlan_IsValid, 2, true},
      {"plan 3", ReplicaPlan_IsValid, 3, false},
      {"DIRECTORY", FileType_IsValid, 2, true},
      {"file type -1", FileType_IsValid, -1, false},
      {"SUCCESS", ErrorCode_IsValid, 0, true},
      {"MASTER_CDMAP_NOT_EXIST", ErrorCode_IsValid, 2016, true},
      {"MASTER_SEAL_FAIL", ErrorCode_IsValid, 2020, true},
      {"CHUNK_BAD_OFFSET", ErrorCode_IsValid, 2100, true},
      {"CHUNK_INTERNAL_ERROR", ErrorCode_IsValid, 2113, true},
      {"MASTER_EXIST", ErrorCode_IsValid, 2200, true},
      {"MASTER_ADMIN_ERROR", ErrorCode_IsValid, 2215, true},
      {"below the short group", ErrorCode_IsValid, 2015, false},
      {"above the short group", ErrorCode_IsValid, 2021, false},
      {"below the chunk server group", ErrorCode_IsValid, 2099, false},
      {"above the chunk server group", ErrorCode_IsValid, 2114, false},
      {"below the master group", ErrorCode_IsValid, 2199, false},
      {"above the master group", ErrorCode_IsValid, 2216, false},
      {"where the short group is not", ErrorCode_IsValid, 2220, false},
      {"FOR_DATA", PartitionType_IsValid, 2, true},
      {"partition type 3", PartitionType_IsValid, 3, false},
      {"TYPE_PERF_RESET", AdminCmdType_IsValid, 5, true},
      {"command type 6", AdminCmdType_IsValid, 6, false},
  };
  for (const Validity& c : cases) {
    EXPECT_EQ(c.valid, c.is_valid(c.value)) << c.name;
  }
}

}  // namespace
}  // namespace store
