// The region I/O records of the data door: byte layout, construction into a
// reused head buffer, and the text form of the logs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "network/messages/message.h"

namespace zelbo::tolm::network {
namespace {

// A head buffer as the library reuses it: bytes of an earlier message left.
struct DirtyHead {
  DirtyHead() { std::memset(bytes, 0xFF, sizeof(bytes)); }
  alignas(8) uint8_t bytes[128];
  iovec iov{bytes, sizeof(bytes)};
};

struct FieldCase {
  std::string name;
  size_t offset;
  size_t width;
  // Stores a value whose little-endian bytes are 1, 2, 3, ... into a record
  // built at the start of the buffer.
  std::function<void(uint8_t*)> store;
};

template <typename R, typename F>
FieldCase Field(const char* name, size_t offset, F R::*member) {
  return {name, offset, sizeof(F), [member](uint8_t* buf) {
            R* r = ::new (buf) R();
            using U = std::make_unsigned_t<F>;
            U v = 0;
            for (size_t i = 0; i < sizeof(F); ++i) v |= static_cast<U>(static_cast<U>(i + 1) << (8 * i));
            // Through the member's address: a member pointer drops the
            // record's packing, so a plain store would assume F's alignment.
            const F value = static_cast<F>(v);
            std::memcpy(static_cast<void*>(&(r->*member)), &value, sizeof(F));
          }};
}

struct RecordCase {
  const char* record;
  size_t size;
  uint8_t type;
  uint16_t version;
  std::function<void(iovec*)> build;  // WritableMessage of the record
  std::vector<FieldCase> fields;
};

template <typename R>
std::function<void(iovec*)> Build() {
  return [](iovec* iov) { WritableMessage<R> w(iov); };
}

std::vector<RecordCase> Records() {
  using WReq = RegionWriteRequest;
  using RReq = RegionReadRequest;
  using CReq = CloneRegionWriteRequest;
  using DReq = RegionDirectReadRequest;
  using XReq = RegionDiscardRequest;
  using WRep = RegionWriteReply;
  using RRep = RegionReadReply;
  using CRep = CloneRegionWriteReply;
  using DRep = RegionDirectReadResponse;
  using XRep = RegionDiscardResponse;
  return {
      {"RegionWriteRequest",
       88,
       1,
       1,
       Build<WReq>(),
       {Field("local_sub_queue", 44, &WReq::local_sub_queue), Field("slot_sn", 45, &WReq::slot_sn),
        Field("region_sn", 49, &WReq::region_sn), Field("offset", 57, &WReq::offset),
        Field("length", 65, &WReq::length), Field("region_version", 69, &WReq::region_version),
        Field("view_version", 77, &WReq::view_version)}},
      {"RegionReadRequest",
       88,
       3,
       1,
       Build<RReq>(),
       {Field("local_sub_queue", 44, &RReq::local_sub_queue), Field("slot_sn", 45, &RReq::slot_sn),
        Field("region_sn", 49, &RReq::region_sn), Field("offset", 57, &RReq::offset),
        Field("length", 65, &RReq::length), Field("region_version", 69, &RReq::region_version),
        Field("view_version", 77, &RReq::view_version), Field("flags", 85, &RReq::flags)}},
      {"CloneRegionWriteRequest",
       88,
       31,
       1,
       Build<CReq>(),
       {Field("slot_sn", 44, &CReq::slot_sn), Field("region_sn", 48, &CReq::region_sn),
        Field("offset", 56, &CReq::offset), Field("length", 64, &CReq::length),
        Field("region_version", 68, &CReq::region_version), Field("view_version", 76, &CReq::view_version),
        Field("parent_head", 84, &CReq::parent_head), Field("parent_tail", 86, &CReq::parent_tail)}},
      {"RegionDirectReadRequest",
       88,
       33,
       1,
       Build<DReq>(),
       {Field("slot_sn", 44, &DReq::slot_sn), Field("region_sn", 48, &DReq::region_sn),
        Field("offset", 56, &DReq::offset), Field("length", 64, &DReq::length),
        Field("region_version", 68, &DReq::region_version), Field("view_version", 76, &DReq::view_version),
        Field("flags", 84, &DReq::flags)}},
      {"RegionDiscardRequest",
       80,
       35,
       1,
       Build<XReq>(),
       {Field("slot_sn", 44, &XReq::slot_sn), Field("region_sn", 48, &XReq::region_sn),
        Field("offset", 56, &XReq::offset), Field("length", 64, &XReq::length),
        Field("region_version", 68, &XReq::region_version)}},
      {"RegionWriteReply",
       84,
       2,
       1,
       Build<WRep>(),
       {Field("result_code", 44, &WRep::result_code), Field("region_sn", 48, &WRep::region_sn),
        Field("offset", 56, &WRep::offset), Field("written", 64, &WRep::written),
        Field("region_version", 68, &WRep::region_version), Field("view_version", 76, &WRep::view_version)}},
      {"RegionReadReply",
       104,
       4,
       1,
       Build<RRep>(),
       {Field("result_code", 44, &RRep::result_code),
        Field("region_sn", 48, &RRep::region_sn),
        Field("offset", 56, &RRep::offset),
        Field("read_length", 64, &RRep::read_length),
        Field("region_version", 68, &RRep::region_version),
        Field("view_version", 76, &RRep::view_version),
        Field("flags", 84, &RRep::flags),
        {"sparse_bitmap", 85, 16,
         [](uint8_t* buf) {
           auto* r = ::new (buf) RRep();
           for (int i = 0; i < 16; ++i) r->sparse_bitmap[i] = static_cast<uint8_t>(i + 1);
         }}}},
      {"CloneRegionWriteReply",
       88,
       32,
       2,
       Build<CRep>(),
       {Field("result_code", 44, &CRep::result_code), Field("region_sn", 48, &CRep::region_sn),
        Field("offset", 56, &CRep::offset), Field("written", 64, &CRep::written),
        Field("region_version", 68, &CRep::region_version), Field("view_version", 76, &CRep::view_version),
        Field("sparse_bitmap", 84, &CRep::sparse_bitmap)}},
      {"RegionDirectReadResponse",
       80,
       34,
       1,
       Build<DRep>(),
       {Field("result_code", 44, &DRep::result_code),
        Field("region_sn", 48, &DRep::region_sn),
        Field("offset", 56, &DRep::offset),
        Field("region_version", 64, &DRep::region_version),
        Field("view_version", 72, &DRep::view_version),
        {"index_length", 22, 4, [](uint8_t* buf) { (::new (buf) DRep())->set_index_length(0x04030201); }}}},
      {"RegionDiscardResponse",
       80,
       36,
       1,
       Build<XRep>(),
       {Field("result_code", 44, &XRep::result_code), Field("region_sn", 48, &XRep::region_sn),
        Field("offset", 56, &XRep::offset), Field("discarded_len", 64, &XRep::discarded_len),
        Field("region_version", 68, &XRep::region_version)}},
  };
}

// Built over a buffer full of an earlier message's bytes, a record is
// magic, version and type over zeros, exactly its size long; each field
// lands at its offset and nowhere else.
TEST(RegionIoRecords, LayoutOfTheTenRecords) {
  const std::vector<RecordCase> records = Records();
  ASSERT_EQ(records.size(), 10u);
  for (const RecordCase& rc : records) {
    SCOPED_TRACE(rc.record);
    DirtyHead head;
    rc.build(&head.iov);
    ASSERT_EQ(head.iov.iov_len, rc.size);
    for (size_t i = 0; i < rc.size; ++i) {
      uint8_t want = 0;
      if (i == 0) want = 0x9E;
      if (i == 1) want = 0xB5;
      if (i == 10) want = static_cast<uint8_t>(rc.version);
      if (i == 13) want = rc.type;
      EXPECT_EQ(head.bytes[i], want) << "offset " << i;
    }
    EXPECT_EQ(head.bytes[rc.size], 0xFF) << "wrote past the record";
    for (const FieldCase& f : rc.fields) {
      SCOPED_TRACE(f.name);
      alignas(8) uint8_t set[128] = {};
      f.store(set);
      // The record's own header bytes as a plain build of it.
      DirtyHead plain;
      rc.build(&plain.iov);
      for (size_t i = 0; i < rc.size; ++i) {
        const bool inside = i >= f.offset && i < f.offset + f.width;
        const uint8_t want = inside ? static_cast<uint8_t>(i - f.offset + 1) : plain.bytes[i];
        ASSERT_EQ(set[i], want) << "offset " << i;
      }
    }
  }
}

TEST(RegionIoRecords, Printers) {
  struct Case {
    const char* name;
    std::function<std::string()> print;
    std::string want_meta;
  };
  auto meta = [](const auto& msg) {
    std::ostringstream os;
    os << msg;
    // What follows the header's own text.
    const std::string s = os.str();
    const size_t at = s.find(" META: ");
    return at == std::string::npos ? s : s.substr(at);
  };
  const Case cases[] = {
      {"write request, one-byte sub-queue as a number",
       [&] {
         RegionWriteRequest m;
         m.local_sub_queue = 65;
         m.slot_sn = 3;
         m.region_sn = 4;
         m.offset = 8192;
         m.length = 4096;
         m.region_version = -1;
         m.view_version = 9;
         return meta(m);
       },
       " META: {local_sub_queue: 65, slot_sn: 3, region_sn: 4, offset: 8192, length: 4096, region_version: -1, "
       "view_version: 9}"},
      {"read request, flags in hex",
       [&] {
         RegionReadRequest m;
         m.length = 12;
         m.flags = 0x2b;
         return meta(m);
       },
       " META: {local_sub_queue: 0, slot_sn: 0, region_sn: 0, offset: 0, length: 12, region_version: 0, "
       "view_version: 0, flags: 2b}"},
      {"clone write request: the header's sub-queue",
       [&] {
         CloneRegionWriteRequest m;
         m.SetLocalSubQueue(7);
         m.parent_head = 4096;
         m.parent_tail = -1;
         return meta(m);
       },
       " META: {local_sub_queue: 7, slot_sn: 0, region_sn: 0, offset: 0, length: 0, region_version: 0, "
       "view_version: 0, parent_head: 4096, parent_tail: -1}"},
      {"direct read request: no sub-queue",
       [&] {
         RegionDirectReadRequest m;
         m.slot_sn = 1;
         m.flags = 0x10;
         return meta(m);
       },
       " META: {slot_sn: 1, region_sn: 0, offset: 0, length: 0, region_version: 0, view_version: 0, flags: 10}"},
      {"discard request: a length with the top bit set is unsigned",
       [&] {
         RegionDiscardRequest m;
         m.SetLocalSubQueue(2);
         m.length = 2147483648u;
         return meta(m);
       },
       " META: {local_sub_queue: 2, slot_sn: 0, region_sn: 0, offset: 0, length: 2147483648, region_version: 0}"},
      {"write reply",
       [&] {
         RegionWriteReply m;
         m.result_code = -13168;
         m.written = 0;
         return meta(m);
       },
       " META: {result_code: -13168, region_sn: 0, offset: 0, written: 0, region_version: 0, view_version: 0}"},
      {"clone write reply: two upper-case digits",
       [&] {
         CloneRegionWriteReply m;
         m.sparse_bitmap = 3;
         return meta(m);
       },
       " META: {result_code: 0, region_sn: 0, offset: 0, written: 0, region_version: 0, view_version: 0, "
       "sparse_bitmap: 03}"},
      {"read reply: no flags, no bitmap",
       [&] {
         RegionReadReply m;
         m.read_length = 4096;
         m.flags = 1;
         m.sparse_bitmap[0] = 1;
         return meta(m);
       },
       " META: {result_code: 0, region_sn: 0, offset: 0, read_length: 4096, region_version: 0, view_version: 0}"},
      {"discard response",
       [&] {
         RegionDiscardResponse m;
         m.discarded_len = 8192;
         m.region_version = 5;
         return meta(m);
       },
       " META: {result_code: 0, region_sn: 0, offset: 0, discarded_len: 8192, region_version: 5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.print(), c.want_meta);
  }
}

// The printers leave the stream as they found it: decimal after flags,
// no upper case or fill after the clone reply's bitmap.
TEST(RegionIoRecords, PrintersRestoreTheStream) {
  std::ostringstream os;
  RegionReadRequest r;
  r.flags = 0xff;
  CloneRegionWriteReply c;
  c.sparse_bitmap = 0xa;
  os << r << c;
  const std::string printed = os.str();
  EXPECT_NE(printed.find("flags: ff}"), std::string::npos) << printed;
  EXPECT_NE(printed.find("sparse_bitmap: 0A}"), std::string::npos) << printed;
  std::ostringstream after;
  after.copyfmt(os);
  after << std::setw(3) << 255 << ' ' << std::hex << 255;
  EXPECT_EQ(after.str(), "255 ff");
}

// The header part is the header's own printer.
TEST(RegionIoRecords, APrintedRecordBeginsWithItsHeader) {
  RegionWriteReply m;
  m.seq = 42;
  std::ostringstream whole;
  whole << m;
  std::ostringstream head;
  head << static_cast<const Message&>(m);
  EXPECT_EQ(whole.str().rfind(head.str() + " META: {result_code: ", 0), 0u) << whole.str();
}

}  // namespace
}  // namespace zelbo::tolm::network
