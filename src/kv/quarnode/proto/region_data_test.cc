/*
 * Pins the codes, range arithmetic and wire bytes of the region data checks and reply builders.
 * Row tables feed plain values through request setters, with many rows at the edges of 32-bit
 * lengths and of int64. Replies are mostly compared as serialized hex, which also shows whether a
 * field is absent or present but empty.
 */
#include "kv/quarnode/proto/region_data.h"

#include <gtest/gtest.h>

#include <limits>

#include "kv/quarnode/proto/proto_codes.h"
#include "kv/quarnode/proto/testing/schema_test_util.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

using test::WireHex;
// 2^63 - 1. Subtracting 511 gives 2^63 - 512, the largest multiple of 512 that fits, which the
// write rows use.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(RegionData, ReadParams) {
  struct Row {
    int64_t version, offset, length;
    int want;
  };
  // Offset 8704 is 17 sectors but no whole number of 4096-byte blocks, so reads need sector
  // alignment alone. 2^32 - 512 is the longest aligned length accepted.
  const Row rows[] = {
      {0, 8704, 1024, 0},
      {5, 0, 4096, 0},
      {-1, 0, 4096, -error::kErrorKvInvalidParameters},
      {0, -512, 4096, -error::kErrorKvInvalidParameters},
      {0, 0, 0, -error::kErrorKvInvalidParameters},
      // A negative multiple of 512 would become about 4 GiB in the read path.
      {0, 0, -512, -error::kErrorKvInvalidParameters},
      {0, 0, (int64_t{1} << 32) - 512, 0},
      {0, 0, int64_t{1} << 32, -error::kErrorKvInvalidParameters},  // wraps to 0 in 32 bits
      {0, 0, int64_t{1} << 40, -error::kErrorKvInvalidParameters},
      {0, 100, 4096, -error::kErrorSSOffsetUnaligned},
      {0, 0, 1000, -error::kErrorSSLengthUnaligned},
  };
  for (const Row& row : rows) {
    slotserverpb::ReadRegionRequest req;
    req.set_version(row.version);
    req.set_offset(row.offset);
    req.set_length(row.length);
    EXPECT_EQ(CheckReadParams(req), row.want) << row.version << " " << row.offset << " " << row.length;
  }
}

TEST(RegionData, WriteParamsAndAttachment) {
  struct Row {
    int64_t version, offset, length;
    int want;
  };
  // In the last two rows the offset is aligned, so the length decides: kI64Max - 100 leaves a
  // remainder of 411, kI64Max - 511 leaves none.
  const Row rows[] = {
      {5, 512, 512, 0},
      {10005, 0, 4096, 0},
      {-1, 0, 512, -error::kErrorKvInvalidParameters},
      {0, -512, 512, -error::kErrorKvInvalidParameters},
      {0, 0, -512, -error::kErrorKvInvalidParameters},
      {0, 0, 0, -error::kErrorSSWriteZeroLength},
      {0, 100, 4096, -error::kErrorSSOffsetUnaligned},
      {0, 512, 100, -error::kErrorSSLengthUnaligned},  // the end, 612, is unaligned
      {0, 512, 1024, 0},
      // The end check must not form offset + length.
      {0, kI64Max - 511, kI64Max - 100, -error::kErrorSSLengthUnaligned},
      {0, kI64Max - 511, kI64Max - 511, 0},  // aligned; the range check refuses it
  };
  for (const Row& row : rows) {
    slotserverpb::WriteRegionRequest req;
    req.set_version(row.version);
    req.set_offset(row.offset);
    req.set_length(row.length);
    EXPECT_EQ(CheckWriteParams(req), row.want) << row.version << " " << row.offset << " " << row.length;
  }
  slotserverpb::WriteRegionRequest req;
  req.set_length(4096);
  EXPECT_EQ(CheckWriteAttachment(req, 4096), 0);
  EXPECT_EQ(CheckWriteAttachment(req, 4095), -error::kErrorKvInvalidParameters);
  EXPECT_EQ(CheckWriteAttachment(req, 4097), -error::kErrorKvInvalidParameters);
  req.set_length(-1);
  // Cast to unsigned, -1 equals this attachment size, so the refusal must come from the sign
  // check.
  EXPECT_EQ(CheckWriteAttachment(req, std::numeric_limits<uint64_t>::max()), -error::kErrorKvInvalidParameters);
}

TEST(RegionData, DiscardParams) {
  slotserverpb::DiscardRequest req;
  req.set_offset(100);
  req.set_length(4000);
  EXPECT_EQ(CheckDiscardParams(req), 0);  // no alignment asked for
  req.set_length(0);
  EXPECT_EQ(CheckDiscardParams(req), -error::kErrorSSWriteZeroLength);
  req.set_length(-4096);
  EXPECT_EQ(CheckDiscardParams(req), -error::kErrorSSWriteZeroLength);
  // A valid length again, so the negative version is what gets refused.
  req.set_length(10);
  req.set_version(-1);
  EXPECT_EQ(CheckDiscardParams(req), -error::kErrorKvInvalidParameters);
}

TEST(RegionData, RangeAgainstRegionSize) {
  struct Row {
    int64_t offset, length, region_size;
    int want;
  };
  // A length of 0 inside the region passes, but an offset equal to the region size is refused. In
  // the last row a single byte remains after the offset.
  const Row rows[] = {
      {0, 4096, 4096, 0},
      {4096, 0, 8192, 0},
      {4096, 4096, 4096, -error::kErrorSSOffsetOutOfRange},
      {4096, 4097, 8192, -error::kErrorSSLengthOutOfRange},
      // offset + length would overflow int64.
      {4096, kI64Max, 8192, -error::kErrorSSLengthOutOfRange},
      {kI64Max - 1, kI64Max, kI64Max, -error::kErrorSSLengthOutOfRange},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CheckRegionRange(row.offset, row.length, row.region_size), row.want) << row.offset << " " << row.length;
  }
}

TEST(RegionData, DiscardNarrowsToWholeBlocks) {
  struct Row {
    int64_t offset, length, want_offset, want_length;
  };
  // In the last row the start rounds up to 2^63 - 4096 and the end, 2^63 - 1, rounds down to the
  // same value, so nothing is left.
  const Row rows[] = {
      {100, 4000, 0, 0},          // inside block 0: nothing
      {1000, 12000, 4096, 8192},  // blocks 1 and 2
      {1000, 10000, 4096, 4096},  // block 1 only
      {0, 4096, 0, 4096},        {4096, 8191, 4096, 4096},
      {0, 4095, 0, 0},           {kI64Max - 4096, 4096, 0, 0},  // no overflow at the top
  };
  for (const Row& row : rows) {
    BlockRange r = NarrowToBlocks(row.offset, row.length);
    EXPECT_EQ(r.offset, row.want_offset) << row.offset << " " << row.length;
    EXPECT_EQ(r.length, row.want_length) << row.offset << " " << row.length;
  }
}

TEST(RegionData, ServerConfigReply) {
  struct Row {
    const char* address;
    const char* hex;
  };
  // 15 tags the fixed32 address, whose bytes follow in dotted order; 18 tags the port, and DB 46
  // is the varint 9051. Zero values are not sent, so a refused port or address drops its own field
  // and leaves the other.
  const Row rows[] = {
      {"192.168.1.20:9051", "15 C0 A8 01 14 18 DB 46"},
      {"", ""},                                  // no address on the cluster network
      {"192.168.1.20:65535", "15 C0 A8 01 14"},  // port refused
      {"bogus:9051", "18 DB 46"},
  };
  for (const Row& row : rows) {
    slotserverpb::QueryServerConfigResponse reply;
    FillServerConfig(row.address, &reply);
    EXPECT_EQ(WireHex(reply), row.hex) << row.address;
  }
}

TEST(RegionData, SlotSubQueueAlwaysCarriesTheHeader) {
  slotserverpb::SlotSubQueueResponse none;
  FillSlotSubQueue(0, {}, &none);
  // 0A 00 is a header that is present with no content; a missing header would give no bytes.
  EXPECT_EQ(WireHex(none), "0A 00");

  slotserverpb::SlotSubQueueResponse one;
  FillSlotSubQueue(0, {{7, 2}}, &one);
  // After the header comes one map entry of four bytes: key 7, then value 2.
  EXPECT_EQ(WireHex(one), "0A 00 12 04 08 07 10 02");

  slotserverpb::SlotSubQueueResponse viewed;
  FillSlotSubQueue(12, {{7, 2}, {8, 2}}, &viewed);
  // Checked through accessors because protobuf does not fix the order of map entries on the wire.
  EXPECT_EQ(viewed.header().view_version(), 12);
  EXPECT_FALSE(viewed.header().has_err());
  // Two slots may share sub-queue 2 and still keep separate entries.
  EXPECT_EQ(viewed.slot_subqueue().size(), 2u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::proto
