/*
 * Checks request validation, request conversion and capacity arithmetic for region control,
 * without a server or stored regions. Requests are built from protobuf text or field setters and
 * passed straight to the function under test, and results are compared with 0 or a negated error
 * code. Larger cases sit in row tables whose loops print the row's inputs or name on a mismatch.
 * The tests share no mutable state, so they can run in any order. Many rows sit exactly on a
 * limit, so a changed comparison or a reordered check shows up as a different code.
 */
#include "kv/quarnode/proto/region_control.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kv/quarnode/proto/proto_codes.h"
#include "kv/quarnode/proto/testing/schema_test_util.h"

namespace zelbo::tolm::kv::qn::proto {
namespace {

using test::WireHex;

// Builds a message from protobuf text format. EXPECT_TRUE does not stop the test, so after a bad
// text the caller goes on with whatever was parsed; the printed text shows which literal to look
// at.
template <class M>
M Parse(const char* text) {
  M msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

constexpr const char* kNetwork = "192.168.1.0/24";

// ---- Region and slot lifecycle ----

TEST(RegionControl, SingleRegionRequestsBecomeBatches) {
  // pool_id and object_size are filled in but do not appear in the expected batch request, while
  // the region's number, size and initial version move into one region_params entry.
  auto create = ToCreateSlotRegion(Parse<slotserverpb::NewRegionRequest>(
      "region_sn: 5 slot_sn: 9 pool_id: 2 region_size: 4096 object_size: 4096 view_version: 3 initial_version: 7"));
  // Comparing the whole printed message also catches a field that is set but should not be, which
  // separate field checks would miss.
  EXPECT_EQ(create.ShortDebugString(),
            "slot_sn: 9 region_params { region_sn: 5 region_size: 4096 initial_version: 7 } view_version: 3");
  auto del = ToDeleteSlotRegion(
      Parse<slotserverpb::DeleteRegionRequest>("region_sn: 5 slot_sn: 9 pool_id: 2 view_version: 3"));
  EXPECT_EQ(del.ShortDebugString(), "slot_sn: 9 region_sn: 5 view_version: 3");
  // Initial versions below 1 are raised to 1, and larger ones pass unchanged.
  EXPECT_EQ(InitialRegionVersion(0), 1);
  EXPECT_EQ(InitialRegionVersion(-5), 1);
  EXPECT_EQ(InitialRegionVersion(7), 7);
}

TEST(RegionControl, CreateChecksEachEntryAndRefusesRepeatedNumbers) {
  // The slot number is checked apart from the entries, so slot 9 passes here even with an empty
  // entry list.
  EXPECT_EQ(CheckCreateSlotRegionSlot(Parse<slotserverpb::CreateSlotRegionRequest>("slot_sn: 0")),
            -error::kErrorKvInvalidParameters);
  EXPECT_EQ(CheckCreateSlotRegionSlot(Parse<slotserverpb::CreateSlotRegionRequest>("slot_sn: 9")), 0);

  // The trailing numbers are entry indexes, the same ones passed to the check. Entry 6 reuses
  // number 5 and is refused while entry 0 still passes, so a repeat counts against the later
  // entry. Entry 8 holds 2^32 - 1 blocks of 4096 bytes, so its end LBA still fits in 32 bits.
  auto req = Parse<slotserverpb::CreateSlotRegionRequest>(
      "slot_sn: 9 "
      "region_params { region_sn: 5 region_size: 4096 } "              // 0: fine
      "region_params { region_sn: 6 region_size: 4095 } "              // 1: not whole blocks
      "region_params { region_sn: 7 region_size: 6000 } "              // 2: not whole blocks
      "region_params { region_sn: 8 region_size: 0 } "                 // 3: size below 1
      "region_params { region_sn: 9 region_size: -4096 } "             // 4: size below 1
      "region_params { region_sn: 0 region_size: 4096 } "              // 5: number below 1
      "region_params { region_sn: 5 region_size: 8192 } "              // 6: number of entry 0 again
      "region_params { region_sn: 10 region_size: 8192 } "             // 7: fine
      "region_params { region_sn: 11 region_size: 17592186040320 } "   // 8: 2^44 - 4096, the end LBA fits
      "region_params { region_sn: 12 region_size: 17592186044416 } "   // 9: 2^44, the end LBA is 2^32
      "region_params { region_sn: 13 region_size: 17592186048512 }");  // 10: one block more
  // Indexed like the entries above. The loop runs over the request's entries, so a new entry needs
  // its value here at the same position.
  const int want[] = {0,
                      -error::kErrorSSLengthUnaligned,
                      -error::kErrorSSLengthUnaligned,
                      -error::kErrorKvInvalidParameters,
                      -error::kErrorKvInvalidParameters,
                      -error::kErrorKvInvalidParameters,
                      -error::kErrorKvInvalidParameters,
                      0,
                      0,
                      -error::kErrorKvInvalidParameters,
                      -error::kErrorKvInvalidParameters};
  // Every entry gets its own verdict: the refusals at 1 to 6 do not keep 7 and 8 from passing.
  for (int i = 0; i < req.region_params_size(); ++i) EXPECT_EQ(CheckCreateSlotRegionEntry(req, i), want[i]) << i;
}

TEST(RegionControl, RegionCountLimits) {
  struct Row {
    int64_t total, deleted, fresh, undeleted_limit, number_limit;
    int want;
  };
  // Two limits are covered: undeleted plus new regions against undeleted_limit, and the total plus
  // new ones against number_limit. Reaching a limit is allowed: 499 + 1 = 500 passes and 499 + 2 =
  // 501 does not. In row five 600 - 200 + 2 = 402 stays under 500; in row six 7999 + 2 = 8001
  // exceeds 8000 although just 1001 regions would be undeleted.
  const Row rows[] = {
      {499, 0, 1, 500, 8000, 0},
      {499, 0, 2, 500, 8000, -error::kErrorSSTooManyRegions},  // before any entry is looked at
      {499, 0, 2, 0, 8000, 0},                                 // limit switched off
      {499, 0, 2, -1, 8000, 0},
      {600, 200, 2, 500, 8000, 0},                                  // deleted regions do not count here
      {7999, 7000, 2, 2000, 8000, -error::kErrorSSTooManyRegions},  // but do against the total
      {7999, 7000, 2, 2000, 0, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CheckRegionCountLimit(row.total, row.deleted, row.fresh, row.undeleted_limit, row.number_limit), row.want)
        << row.total << " " << row.deleted << " " << row.fresh;
  }
}

TEST(RegionControl, DeleteTakesNumbersAsASet) {
  // The leftover 99 proves that the call replaces the vector's contents instead of appending to
  // them.
  std::vector<int64_t> regions{99};
  EXPECT_EQ(CollectRegionsToDelete(Parse<slotserverpb::DeleteSlotRegionRequest>("slot_sn: 9 region_sn: [6, 5, 6, 5]"),
                                   &regions),
            0);
  // Repeats are dropped and the order of first appearance is kept, so 6, 5, 6, 5 gives 6, 5 and
  // not a sorted list.
  EXPECT_EQ(regions, (std::vector<int64_t>{6, 5}));
  // An empty list is no error here, unlike in the rollback and copy requests; it must still clear
  // the numbers left by the previous call.
  EXPECT_EQ(CollectRegionsToDelete(Parse<slotserverpb::DeleteSlotRegionRequest>("slot_sn: 9"), &regions), 0);
  EXPECT_TRUE(regions.empty());
  EXPECT_EQ(CollectRegionsToDelete(Parse<slotserverpb::DeleteSlotRegionRequest>("slot_sn: 0 region_sn: 5"), &regions),
            -error::kErrorKvInvalidParameters);
}

// ---- Rollback ----

TEST(RegionControl, RollbackRequestChecks) {
  // The slot number is valid here, so the refusal comes from the empty parameter list.
  EXPECT_EQ(CheckRollbackRequest(Parse<slotserverpb::RollbackRegionsVersionRequest>("slot_sn: 1")),
            -error::kErrorKvInvalidParameters);
  EXPECT_EQ(CheckRollbackRequest(Parse<slotserverpb::RollbackRegionsVersionRequest>("slot_sn: 0")),
            -error::kErrorKvInvalidParameters);  // the empty list is checked first
  // With a parameter present, slot 0 is reported as a slot that was not found, not as an invalid
  // parameter.
  EXPECT_EQ(CheckRollbackRequest(Parse<slotserverpb::RollbackRegionsVersionRequest>(
                "slot_sn: 0 rollback_paremeters { region_sn: 1 rollback_version: 3 new_version: 20 }")),
            -error::kErrorSSSlotNotFound);

  struct Row {
    int64_t region_sn, rollback_version, new_version;
    int want;
  };
  // The version to return to must be at least 1 and strictly below the new one: 3 with 20 passes,
  // 20 with 20 and 21 with 20 are refused.
  const Row rows[] = {
      {1, 3, 20, 0},
      {1, 5000000000, 5000000001, 0},  // 64-bit comparison
      {0, 3, 20, -error::kErrorKvInvalidParameters},
      {1, 0, 20, -error::kErrorKvInvalidParameters},
      {1, 20, 20, -error::kErrorKvInvalidParameters},
      {1, 21, 20, -error::kErrorKvInvalidParameters},
  };
  for (const Row& row : rows) {
    slotserverpb::RollbackRegionsVersionRequest::RollbackParameter p;
    p.set_region_sn(row.region_sn);
    p.set_rollback_version(row.rollback_version);
    p.set_new_version(row.new_version);
    EXPECT_EQ(CheckRollbackParameter(p), row.want) << row.rollback_version << " " << row.new_version;
  }
}

TEST(RegionControl, RollbackNeedsAFreshVersionUnlessItRepeatsItsPair) {
  struct Row {
    const char* name;
    int64_t new_version, current;
    bool repeats;
    int want;
  };
  // The repeats flag matters just when both versions are equal: 12 against 12 is refused as a
  // first request, 20 against 20 is accepted as a repeat. Below the current version the flag does
  // not help, and above it the flag is not needed.
  const Row rows[] = {
      {"above the current version", 15, 12, false, 0},
      {"below the current version", 10, 12, false, -error::kErrorSSRollbackVersionLess},
      {"below, even for a known pair", 10, 12, true, -error::kErrorSSRollbackVersionLess},
      // Would be accepted and then fail in the job on every poll.
      {"equal, first time", 12, 12, false, -error::kErrorSSRollbackVersionLess},
      // The pair already raised the version to new_version: poll or resume it.
      {"equal, repeating the recorded pair", 20, 20, true, 0},
      {"above, repeating the recorded pair", 20, 12, true, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CheckRollbackVersion(row.new_version, row.current, row.repeats), row.want) << row.name;
  }
}

// ---- Compaction ----

TEST(RegionControl, CompactionChecks) {
  struct Row {
    int64_t region_sn;
    int32_t slot_sn;
    int64_t start, end;
    int want;
  };
  // The start may be 0 but must lie strictly below the end, so 0 to 1 passes and 5 to 5 is
  // refused. The last two rows keep a valid range and zero one number, which ties the refusal to
  // the region or the slot.
  const Row rows[] = {
      {2, 1, 0, 1, 0},
      {2, 1, 2, 8, 0},
      {2, 1, 5, 5, -error::kErrorKvInvalidParameters},
      {2, 1, -1, 5, -error::kErrorKvInvalidParameters},
      {2, 1, 6, 5, -error::kErrorKvInvalidParameters},
      {0, 1, 0, 1, -error::kErrorKvInvalidParameters},
      {2, 0, 0, 1, -error::kErrorKvInvalidParameters},
  };
  for (const Row& row : rows) {
    slotserverpb::CompactRegionVersionRequest req;
    req.set_region_sn(row.region_sn);
    req.set_slot_sn(row.slot_sn);
    req.set_start_version(row.start);
    req.set_end_version(row.end);
    EXPECT_EQ(CheckCompactRegionVersion(req), row.want) << row.start << " " << row.end;
  }
}

// ---- Copy ----

TEST(RegionControl, CopyChecksNumbersAndTheSourceAddress) {
  // A copy request without parameters is refused even though its slot number is valid.
  EXPECT_EQ(CheckCopyRequest(Parse<slotserverpb::CopyRegionsVersionRequest>("slot_sn: 1")),
            -error::kErrorKvInvalidParameters);

  struct Row {
    int32_t slot_sn;
    const char* param;
    int want;
  };
  // Each refused row differs from the first in one field, so its code can be traced to that field.
  // The first row also shows that source and target may share slot 1 as long as the rest is valid.
  // Keep new rows to a single change, or one refusal can hide another.
  const Row rows[] = {
      {1, "source_slot_sn: 1 source_region_sn: 7 copy_version: 9 region_sn: 2 source_slot_addr: \"192.168.1.5:9000\"",
       0},
      {1,
       "source_slot_sn: 1 source_region_sn: 7 copy_version: 9 region_sn: 2 source_slot_addr: \"192.168.1.5:9000\" "
       "only_copy_index: true",
       0},
      {0, "source_slot_sn: 1 source_region_sn: 7 copy_version: 9 region_sn: 2 source_slot_addr: \"192.168.1.5:9000\"",
       -error::kErrorKvInvalidParameters},
      {1, "source_slot_sn: 1 source_region_sn: 7 copy_version: 0 region_sn: 2 source_slot_addr: \"192.168.1.5:9000\"",
       -error::kErrorKvInvalidParameters},
      {1, "source_slot_sn: 0 source_region_sn: 7 copy_version: 9 region_sn: 2 source_slot_addr: \"192.168.1.5:9000\"",
       -error::kErrorKvInvalidParameters},
      {1, "source_slot_sn: 1 source_region_sn: 0 copy_version: 9 region_sn: 2 source_slot_addr: \"192.168.1.5:9000\"",
       -error::kErrorKvInvalidParameters},
      {1, "source_slot_sn: 1 source_region_sn: 7 copy_version: 9 region_sn: 0 source_slot_addr: \"192.168.1.5:9000\"",
       -error::kErrorKvInvalidParameters},
      // Addresses: no port, not a dotted address, outside the cluster network.
      {1, "source_slot_sn: 1 source_region_sn: 7 copy_version: 9 region_sn: 2 source_slot_addr: \"192.168.1.5\"",
       -error::kErrorKvInvalidParameters},
      {1, "source_slot_sn: 1 source_region_sn: 7 copy_version: 9 region_sn: 2 source_slot_addr: \"peer:9000\"",
       -error::kErrorKvInvalidParameters},
      {1, "source_slot_sn: 1 source_region_sn: 7 copy_version: 9 region_sn: 2 source_slot_addr: \"10.0.0.5:9000\"",
       -error::kErrorKvInvalidParameters},
  };
  for (const Row& row : rows) {
    auto p = Parse<slotserverpb::CopyRegionsVersionRequest::CopyParameter>(row.param);
    // The slot number belongs to the whole request and not to the parameter message, so it is
    // passed beside it.
    EXPECT_EQ(CheckCopyParameter(row.slot_sn, p, kNetwork), row.want) << row.param;
  }
}

// ---- Diff ----

TEST(RegionControl, DiffChecks) {
  struct Row {
    int64_t offset, length, source, target;
    int want;
  };
  // A length of 0 passes this check; the range calculation tested next reports it as empty.
  // Offsets and lengths must be multiples of 4096, and the source version must differ from the
  // target. The last row breaks two rules at once to pin which code wins.
  const Row rows[] = {
      {8192, 16384, 3, 5, 0},
      {0, 0, 3, 5, 0},
      {100, 4096, 3, 5, -error::kErrorSSOffsetUnaligned},
      {0, 6000, 3, 5, -error::kErrorSSLengthUnaligned},
      {-4096, 4096, 3, 5, -error::kErrorKvInvalidParameters},
      {0, -4096, 3, 5, -error::kErrorKvInvalidParameters},
      {0, 4096, 5, 5, -error::kErrorKvInvalidParameters},
      {100, 4096, 5, 5, -error::kErrorKvInvalidParameters},  // the -13000 checks come first
  };
  for (const Row& row : rows) {
    slotserverpb::DiffRegionVersionRequest req;
    req.set_slot_sn(1);
    req.set_region_sn(2);
    req.set_offset(row.offset);
    req.set_length(row.length);
    req.set_source_version(row.source);
    req.set_target_version(row.target);
    EXPECT_EQ(CheckDiffRegionVersion(req), row.want) << row.offset << " " << row.length;
  }
  // The region number keeps its default of 0, while source version 0 and target version 1 still
  // differ, so equal versions cannot be the cause of the refusal.
  slotserverpb::DiffRegionVersionRequest no_region;
  no_region.set_slot_sn(1);
  no_region.set_target_version(1);
  EXPECT_EQ(CheckDiffRegionVersion(no_region), -error::kErrorKvInvalidParameters);
}

TEST(RegionControl, DiffRangeIsClampedBeforeBecomingLbas) {
  // The largest multiple of the block size that int64 holds, 2^63 - 4096. Adding it to itself
  // would overflow, which the last row relies on.
  const int64_t kMax = std::numeric_limits<int64_t>::max() / kBlockSize * kBlockSize;
  // A region of 64 blocks, so its LBAs run from 0 to 63 and its exclusive end is 64.
  const int64_t region = 64 * kBlockSize;
  const int64_t huge_region = int64_t{1} << 50;  // more blocks than 32-bit LBAs can name
  struct Row {
    const char* name;
    int64_t offset, length, region_size;
    bool nonempty;
    // The end is exclusive and can be 2^32, one more than uint32_t holds, so it is 64 bits wide
    // while the first LBA needs just 32.
    uint32_t first;
    uint64_t end;
  };
  // Byte ranges become block numbers by dividing by 4096: offset 8192 is LBA 2, and 8192 + 16384 =
  // 24576 is the exclusive end 6. Offset 60 blocks with length 100 blocks would end at 160 and is
  // cut to 64.
  const Row rows[] = {
      {"inside", 8192, 16384, region, true, 2, 6},
      {"empty length", 8192, 0, region, false, 0, 0},
      {"end clamped to the region", 60 * kBlockSize, 100 * kBlockSize, region, true, 60, 64},
      {"starts past the region", 64 * kBlockSize, kBlockSize, region, false, 0, 0},
      // 2^44 bytes is LBA 2^32: it must not wrap to LBA 0.
      {"offset of 2^44 in a small region", int64_t{1} << 44, kBlockSize, region, false, 0, 0},
      {"offset of 2^44 in a huge region", int64_t{1} << 44, kBlockSize, huge_region, false, 0, 0},
      {"huge range ends at the last LBA", 0, kMax, huge_region, true, 0, uint64_t{1} << 32},
      {"offset and length near the top", kMax, kMax, region, false, 0, 0},
  };
  for (const Row& row : rows) {
    uint32_t first = 0;
    uint64_t end = 0;
    EXPECT_EQ(DiffLbaRange(row.offset, row.length, row.region_size, &first, &end), row.nonempty) << row.name;
    // For an empty range the return value alone is checked; the zeros in those rows are
    // placeholders and promise nothing about the outputs.
    if (row.nonempty) {
      EXPECT_EQ(first, row.first) << row.name;
      EXPECT_EQ(end, row.end) << row.name;
    }
  }
  slotserverpb::DiffRegionVersionResponse reply;
  FillDiffOffsets({3, 0xFFFFFFFFu}, &reply);
  // Must be an ASSERT, since the next lines index the list and a shorter one must end the test
  // first.
  ASSERT_EQ(reply.diff_offsets_size(), 2);
  EXPECT_EQ(reply.diff_offsets(0), 12288);
  // The product, 2^44 - 4096, needs 64 bits; multiplying in 32 bits would lose the upper part.
  EXPECT_EQ(reply.diff_offsets(1), int64_t{0xFFFFFFFF} * 4096);
  slotserverpb::DiffRegionVersionResponse one;
  FillDiffOffsets({3}, &one);
  // Pins the packed encoding: 12 is field 2 with a length, 02 the two bytes that follow, and 80 60
  // the varint 12288, which is 0x60 shifted left by 7.
  EXPECT_EQ(WireHex(one), "12 02 80 60");
}

// ---- Capacities ----

TEST(RegionControl, VersionCapacityRequestChecks) {
  // The empty list is refused as an invalid parameter; the next case shows that slot 0 with a
  // non-empty list gets the slot code instead.
  EXPECT_EQ(CheckVersionCapacityRequest(Parse<slotserverpb::GetRegionsVersionCapacityRequest>("slot_sn: 1")),
            -error::kErrorKvInvalidParameters);
  EXPECT_EQ(CheckVersionCapacityRequest(Parse<slotserverpb::GetRegionsVersionCapacityRequest>(
                "slot_sn: 0 capacity_paremeters { region_sn: 1 versions: 3 }")),
            -error::kErrorSSSlotNotFound);

  struct Row {
    const char* param;
    int want;
  };
  // Repeated versions are accepted, but at least one is needed. The clone address, slot and region
  // are required just when clone is true: the rows leave out one of them at a time, then try an
  // address without a port and one outside the network.
  const Row rows[] = {
      {"region_sn: 1 versions: [5, 3, 5]", 0},
      {"region_sn: 1 versions: 3 clone_slot_addr: \"\" clone_slot_sn: 0", 0},  // clone fields unread without clone
      {"region_sn: 1", -error::kErrorKvInvalidParameters},
      {"region_sn: 0 versions: 3", -error::kErrorKvInvalidParameters},
      {"region_sn: 1 versions: 3 clone: true clone_slot_addr: \"192.168.1.5:9000\" clone_slot_sn: 2 "
       "clone_region_sn: 3",
       0},
      {"region_sn: 1 versions: 3 clone: true clone_slot_sn: 2 clone_region_sn: 3", -error::kErrorKvInvalidParameters},
      {"region_sn: 1 versions: 3 clone: true clone_slot_addr: \"192.168.1.5:9000\" clone_region_sn: 3",
       -error::kErrorKvInvalidParameters},
      {"region_sn: 1 versions: 3 clone: true clone_slot_addr: \"192.168.1.5:9000\" clone_slot_sn: 2",
       -error::kErrorKvInvalidParameters},
      // An address that cannot be used would fail every computation while the caller polls.
      {"region_sn: 1 versions: 3 clone: true clone_slot_addr: \"192.168.1.5\" clone_slot_sn: 2 clone_region_sn: 3",
       -error::kErrorKvInvalidParameters},
      {"region_sn: 1 versions: 3 clone: true clone_slot_addr: \"10.0.0.5:9000\" clone_slot_sn: 2 clone_region_sn: 3",
       -error::kErrorKvInvalidParameters},
  };
  for (const Row& row : rows) {
    auto p = Parse<slotserverpb::GetRegionsVersionCapacityRequest::CapacityParameter>(row.param);
    EXPECT_EQ(CheckCapacityParameter(p, kNetwork), row.want) << row.param;
  }
}

TEST(RegionControl, VersionSetsCompareAsSets) {
  auto a = Parse<slotserverpb::GetRegionsVersionCapacityRequest::CapacityParameter>("versions: [5, 3, 5]");
  auto b = Parse<slotserverpb::GetRegionsVersionCapacityRequest::CapacityParameter>("versions: [3, 5]");
  // Sets are equal as sorted lists without repeats, so a caller may resend its versions in another
  // order or with duplicates and still match.
  EXPECT_EQ(VersionSet(a.versions()), VersionSet(b.versions()));
  EXPECT_EQ(VersionSet(a.versions()), (std::vector<int64_t>{3, 5}));
}

TEST(RegionControl, VersionSetCapacityCountsWindowsPerRange) {
  // A window is 1024 blocks, so an LBA's window is LBA / 1024: 1023 is in window 0 and 1024 in
  // window 1.
  constexpr int64_t kWindow = 1024 * kBlockSize;  // 4 MiB
  // Versions 3 and 5: ranges 1..3 and 4..5.
  VersionSetCapacity cap(8 * kWindow, {3, 5});
  // A version belongs to the first listed version that is not below it: 1 to 3 fall into range 1,
  // 4 and 5 into range 2, and 6 into none. The flag must be true for the entry to count.
  cap.Add(0, 1, true);       // window 0, range 1
  cap.Add(1, 2, true);       // same window and range: counted once
  cap.Add(1, 4, true);       // window 0, range 2
  cap.Add(1024, 3, true);    // window 1, range 1
  cap.Add(2048, 6, true);    // above the last version: nothing
  cap.Add(3072, 0, true);    // version 0: nothing
  cap.Add(4096, 2, false);   // blank or repeated: nothing
  // LBA 5120 / 1024 is window 5. Base data carries no version and counts in the first range.
  cap.AddBaseLba(5 * 1024);  // a clone's base: window 5 in range 1
  cap.AddBaseLba(5);         // window 0 already counted in range 1
  // The counted pairs of window and range are (0, 1), (0, 2), (1, 1) and (5, 1). Window 0 counts
  // twice because both ranges hold data in it, giving 4 * 4 MiB = 16 MiB.
  EXPECT_EQ(cap.windows(), 4);
  EXPECT_EQ(cap.CapacityBytes(), 4 * kWindow);

  // Windows past the first 8192 (32 GiB) count like the others.
  VersionSetCapacity big(int64_t{1} << 44, {7});  // 16 TiB: 2^22 windows
  // LBA 8192 * 1024 lies in window 8192, the first one past 32 GiB; the unsigned literal matches
  // the 32-bit LBA.
  big.Add(8192u * 1024, 7, true);
  big.Add(0xFFFFFFFFu, 1, true);  // the last LBA's window
  EXPECT_EQ(big.windows(), 2);
  EXPECT_EQ(big.CapacityBytes(), 2 * kWindow);

  // A region size from the request is not trusted for the bitmap: LBAs are
  // 32-bit, so sizes past 2^32 blocks need no more windows than 2^22.
  for (const int64_t huge : {int64_t{1} << 62, INT64_MAX, INT64_MAX - kWindow + 1}) {
    SCOPED_TRACE(huge);
    VersionSetCapacity cap_huge(huge, {1, 2});
    cap_huge.Add(0, 1, true);
    cap_huge.Add(0xFFFFFFFFu, 2, true);
    // LBA 0 falls into window 0 and the last LBA into window 2^22 - 1, so both ends of the 32-bit
    // space must be countable.
    EXPECT_EQ(cap_huge.windows(), 2);
  }

  // LBAs past the region count nothing; an odd-sized last window counts.
  VersionSetCapacity small(kWindow + kBlockSize, {1});
  // The region has 1025 blocks, so LBA 1024 is its last one and sits alone in window 1. LBA 2048
  // would be in window 2, which the region does not have.
  small.Add(1024, 1, true);
  small.Add(2048, 1, true);
  EXPECT_EQ(small.windows(), 1);
}

TEST(RegionControl, RegionsCapacityRequest) {
  auto req =
      Parse<slotserverpb::GetRegionsCapacityRequest>("slot_sn: 1 region_sns: [9, 4, 9] capacity_type: kChunkUsage");
  EXPECT_EQ(CheckRegionsCapacityRequest(req), 0);
  // Region numbers come back sorted and without repeats, unlike the delete list above, which keeps
  // the request's order.
  EXPECT_EQ(ChunkUsageRegions(req), (std::vector<int64_t>{4, 9}));
  EXPECT_EQ(CheckRegionsCapacityRequest(Parse<slotserverpb::GetRegionsCapacityRequest>("slot_sn: 1")),
            -error::kErrorKvInvalidParameters);

  // The first positive value wins: 100 over the second argument, then 30000 when the first is 0,
  // and 25600 when neither is positive.
  EXPECT_EQ(ResolveRegionChunkLimit(100, 25600), 100);
  EXPECT_EQ(ResolveRegionChunkLimit(0, 30000), 30000);
  EXPECT_EQ(ResolveRegionChunkLimit(-1, 0), 25600);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::proto
