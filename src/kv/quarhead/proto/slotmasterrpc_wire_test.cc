// Wire bytes of the master's messages, both ways, and how decoding treats
// what a peer may send: repeated and merged fields, oneof members, open
// enumerations, unknown fields, invalid UTF-8 and malformed input.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "common/testing/wire_tables.h"
#include "kv/quarhead/proto/testing/fakes.h"
#include "slotmasterrpc.pb.h"

namespace slotmasterpb {
namespace {

using test::Hex;
using test::Unhex;
using ::zelbo::tolm::common::test::Built;
using ::zelbo::tolm::common::test::ExpectDecodings;
using ::zelbo::tolm::common::test::ExpectRoundTrips;
using ::zelbo::tolm::common::test::WireDecode;
using ::zelbo::tolm::common::test::WireRoundTrip;

Host MakeHost(const char* ip, int port) {
  Host h;
  in_addr a{};
  EXPECT_EQ(1, inet_pton(AF_INET, ip, &a)) << ip;
  h.set_addr(a.s_addr);  // network byte order, as a socket address holds it
  h.set_port(port);
  return h;
}

// Each message encodes to exactly these bytes, and the bytes decode back to
// an equal message.
TEST(SlotMasterWireTest, BytesBothWays) {
  const WireRoundTrip cases[] = {
      {"gc version request, region 5",
       [] {
         return Built<UpdateRegionVersionForGcRequest>([](auto* m) {
           m->set_pool_id(1);
           m->set_region_sn(5);
         });
       },
       "08 01 10 05"},
      {"region version query, region 300",
       [] {
         return Built<QueryRegionSnVersionRequest>([](auto* m) {
           m->set_pool_id(1);
           m->set_region_sn(300);
         });
       },
       "08 01 10 AC 02"},
      {"GC server query without host",
       [] { return Built<GetReapNodeInfoRequest>([](auto* m) { m->set_region_sn(12); }); }, "10 0C"},
      {"GC task report",
       [] {
         return Built<ReportGcTaskStatusRequest>([](auto* m) {
           m->set_task_id(7);
           m->set_region_sn(9);
           m->set_status(ReportGcTaskStatusRequest::kStatusDone);
           m->set_gc_level(ReportGcTaskStatusRequest::kJobLevelIdle);
           m->set_version(41);
         });
       },
       "10 07 18 09 20 02 28 01 30 29"},
      {"GC task report at zero status and level",
       [] { return Built<ReportGcTaskStatusRequest>([](auto* m) { m->set_task_id(7); }); }, "10 07"},
      {"entity region indexes, packed",
       [] {
         return Built<UpdateEntityVersionRequest>([](auto* m) {
           for (int i : {0, 1, 2}) m->add_region_indexs(i);
         });
       },
       "1A 03 00 01 02"},
      {"host 192.168.1.20:9000", [] { return std::make_unique<Host>(MakeHost("192.168.1.20", 9000)); },
       "08 A8 46 15 C0 A8 01 14"},
      {"host 127.0.0.1:9001", [] { return std::make_unique<Host>(MakeHost("127.0.0.1", 9001)); },
       "08 A9 46 15 7F 00 00 01"},
      {"empty get_slot_status member",
       [] { return Built<ExchangeSlotsResponse>([](auto* m) { m->mutable_get_slot_status(); }); }, "42 00"},
      {"not-leader error, zigzag", [] { return Built<Error>([](auto* m) { m->set_code(-13212); }); }, "08 B7 CE 01"},
      {"failed slot step",
       [] {
         return Built<SlotStatus>([](auto* m) {
           m->set_slot_sn(7);
           m->set_state(SlotStatus::READY);
           m->set_code(-13151);
         });
       },
       "08 07 10 03 20 BD CD 01"},
      {"leader query as slot server",
       [] { return Built<QueryLeaderRequest>([](auto* m) { m->set_role(slot_server); }); }, "08 04"},
      {"leader query as legacy client", [] { return std::make_unique<QueryLeaderRequest>(); }, ""},
      {"empty slot stream message", [] { return std::make_unique<ExchangeSlotsRequest>(); }, ""},
      {"space list request", [] { return std::make_unique<ListSpacesInfoRequest>(); }, ""},
      {"all-zero latency", [] { return std::make_unique<Latency>(); }, ""},
      // The idle keep-alive: only the keepalive member, no role anywhere.
      {"idle keep-alive on the slot stream",
       [] {
         return Built<ExchangeSlotsRequest>([](auto* m) {
           auto* k = m->mutable_keepalive();
           *k->mutable_host() = MakeHost("127.0.0.1", 9001);
           auto* s = k->add_server_slot_status();
           s->set_slot_sn(3);
           s->set_state(SlotStatus::READY);
           *s->mutable_host() = MakeHost("127.0.0.1", 9001);
         });
       },
       "2A 1A 0A 08 08 A9 46 15 7F 00 00 01 12 0E 08 03 10 03 1A 08 08 A9 46 15 7F 00 00 01"},
      // Packed lists: one record with the field's length-delimited tag.
      {"GetSlotStatus.slot_sn",
       [] {
         return Built<GetSlotStatus>([](auto* m) {
           m->add_slot_sn(1);
           m->add_slot_sn(2);
         });
       },
       "0A 02 01 02"},
      {"ReplyBalancedSlotOut.out_slot_sn",
       [] { return Built<ReplyBalancedSlotOut>([](auto* m) { m->add_out_slot_sn(5); }); }, "0A 01 05"},
      {"MigrateSlot.slot_sn",
       [] {
         return Built<MigrateSlot>([](auto* m) {
           m->add_slot_sn(1);
           m->add_slot_sn(2);
         });
       },
       "1A 02 01 02"},
      {"QueryPoolInfoResponse.data_pool_id",
       [] { return Built<QueryPoolInfoResponse>([](auto* m) { m->add_data_pool_id(3); }); }, "1A 01 03"},
      {"MigrateRegion.region_sn", [] { return Built<MigrateRegion>([](auto* m) { m->add_region_sn(300); }); },
       "1A 02 AC 02"},
      {"UpdateSlotView.slot_sn", [] { return Built<UpdateSlotView>([](auto* m) { m->add_slot_sn(4); }); }, "22 01 04"},
      {"CreateRegionBatchRequest.region_index",
       [] { return Built<CreateRegionBatchRequest>([](auto* m) { m->add_region_index(1); }); }, "2A 01 01"},
      {"GetSpacesCapacityInfoRequest.space_ids",
       [] { return Built<GetSpacesCapacityInfoRequest>([](auto* m) { m->add_space_ids(9); }); }, "0A 01 09"},
      {"lock held for GC, no header",
       [] {
         return Built<GetEntityVersionLockStatusResponse>([](auto* m) {
           m->set_lock(true);
           m->set_lock_type(GetEntityVersionLockStatusResponse::kGc);
         });
       },
       "10 01 18 02"},
      {"client role QUARLINK",
       [] {
         return Built<ReportClientStatDataRequest>([](auto* m) { m->set_role(ReportClientStatDataRequest::QUARLINK); });
       },
       "20 01"},
      {"present but empty region status",
       [] { return Built<GetRegionResponse>([](auto* m) { m->mutable_region_status(); }); }, "12 00"},
      {"present but empty client host",
       [] { return Built<GetAllSlotsViewRequest>([](auto* m) { m->mutable_slotclient(); }); }, "0A 00"},
      {"notify without field 3",
       [] {
         return Built<NotifyKeyRequest>([](auto* m) {
           m->set_key("k");
           m->set_type(EVENT_DELETE);
         });
       },
       "0A 01 6B 20 01"},
      // Declared 1, 2, 3, 11, 4, ..., 10, 13; written by number.
      {"thread stat in number order",
       [] {
         return Built<ServerThreadStat>([](auto* m) {
           m->set_small_io_size(64);
           m->mutable_small_read_lat()->set_count(1);
           m->set_write_chunk_call_lat_us(1500);
           m->set_worker_index(2);
         });
       },
       "08 02 50 DC 0B 5A 02 08 01 68 40"},
  };
  ExpectRoundTrips(cases);
}

TEST(SlotMasterWireTest, Decoding) {
  const WireDecode cases[] = {
      {"sint32 varint 1", "Error", "08 01", "code: -1", nullptr, nullptr},
      {"sint32 varint 2", "Error", "08 02", "code: 1", nullptr, nullptr},
      {"fixed32 address", "Host", "15 7F 00 00 01", "addr: 16777343", nullptr, nullptr},
      {"packed slot list", "GetSlotStatus", "0A 02 01 02", "slot_sn: 1 slot_sn: 2", nullptr, nullptr},
      {"unpacked slot list", "GetSlotStatus", "08 01 08 02", "slot_sn: 1 slot_sn: 2", "0A 02 01 02", nullptr},
      {"mixed slot list keeps wire order", "GetSlotStatus", "08 01 0A 02 02 03 08 04",
       "slot_sn: 1 slot_sn: 2 slot_sn: 3 slot_sn: 4", "0A 04 01 02 03 04", nullptr},
      {"unpacked region indexes", "CreateRegionBatchRequest", "28 01 28 02", "region_index: 1 region_index: 2", nullptr,
       nullptr},
      {"last scalar wins", "Host", "08 01 08 02", "port: 2", nullptr, nullptr},
      {"oneof: last member wins", "ExchangeSlotsResponse", "1A 00 5A 02 10 05", "keepalive { ttl_ms: 5 }",
       "5A 02 10 05", nullptr},
      {"oneof: same member twice merges", "ExchangeSlotsResponse", "5A 02 10 05 5A 04 10 09 18 07",
       "keepalive { ttl_ms: 9 pool_version: 7 }", nullptr, nullptr},
      {"message field twice merges", "GetSpaceConfigResponse", "12 08 08 01 22 01 61 6A 01 05 12 06 22 01 62 6A 01 07",
       "space_conf { space_id: 1 space_name: \"b\" data_pools: 5 data_pools: 7 }", nullptr, nullptr},
      {"open enum keeps 42", "SlotStatus", "10 2A", "state: 42", "10 2A", nullptr},
      {"open nested enum keeps 7", "ReportClientStatDataRequest", "20 07", "role: 7", "20 07", nullptr},
      {"unknown field number", "Host", "08 01 7A 01 41", "port: 1 15: \"A\"", "08 01 7A 01 41", nullptr},
      {"known number, other wire type", "Host", "08 03 0A 01 05", "port: 3 1: \"\\005\"", "08 03 0A 01 05", nullptr},
      {"notify field 3 kept", "NotifyKeyRequest", "0A 01 6B 18 05 20 01", "key: \"k\" type: EVENT_DELETE 3: 5",
       "0A 01 6B 20 01 18 05", nullptr},
      {"0xFF in bytes", "Host", "1A 01 FF", "addr_6: \"\\377\"", "1A 01 FF", nullptr},
      {"0xFF in bytes value", "WatchKeyMessage", "2A 01 FF", "value: \"\\377\"", "2A 01 FF", nullptr},
      {"0xFF in a string", "Host", "22 01 FF", nullptr, nullptr, "slotmasterpb.Host.hostname"},
      {"0xFF in a string value", "WatchKeyResponse", "1A 01 FF", nullptr, nullptr,
       "slotmasterpb.WatchKeyResponse.value"},
      {"0xFF in entity_id", "UpdateEntityVersionRequest", "12 01 FF", nullptr, nullptr,
       "slotmasterpb.UpdateEntityVersionRequest.entity_id"},
      {"0xFF in a pushed view fails the push", "ExchangeSlotsResponse", "4A 03 1A 01 FF", nullptr, nullptr,
       "slotmasterpb.UpdateSlotView.meta_fs"},
      {"zero tag", "Host", "08 01 00", nullptr, nullptr, nullptr},
      {"end-group tag", "Host", "08 01 0C", nullptr, nullptr, nullptr},
      {"truncated length", "Host", "22 05 61", nullptr, nullptr, nullptr},
      {"truncated fixed32", "Host", "15 7F 00", nullptr, nullptr, nullptr},
      {"truncated varint", "Host", "08 A9", nullptr, nullptr, nullptr},
      {"nested length beyond the input", "QueryLeaderResponse", "12 05 08 05", nullptr, nullptr, nullptr},
  };
  ExpectDecodings("slotmasterpb", cases);
}

TEST(SlotMasterWireTest, PayloadCaseIsTheMemberNumber) {
  const struct {
    const char* hex;
    int response_case;
  } pushed[] = {{"", 0},       {"0A 00 10 01", 0},  {"1A 00", 3}, {"42 00", 8},
                {"52 00", 10}, {"1A 00 5A 00", 11}, {"62 00", 12}};
  for (const auto& p : pushed) {
    ExchangeSlotsResponse m;
    ASSERT_TRUE(m.ParseFromString(Unhex(p.hex))) << p.hex;
    EXPECT_EQ(p.response_case, m.payload_case()) << p.hex;
  }

  ExchangeSlotsRequest r;
  EXPECT_EQ(ExchangeSlotsRequest::PAYLOAD_NOT_SET, r.payload_case());
  r.mutable_keepalive()->set_role(slot_server);
  EXPECT_EQ(ExchangeSlotsRequest::kKeepalive, r.payload_case());
  EXPECT_EQ(5, r.payload_case());
  r.mutable_balanced_slot_out()->add_out_slot_sn(4);
  EXPECT_EQ(6, r.payload_case());
  EXPECT_FALSE(r.has_keepalive());
  EXPECT_EQ("32 03 0A 01 04", Hex(r.SerializeAsString()));
}

}  // namespace
}  // namespace slotmasterpb
