// The text dump of the chunk distribution map and its size texts.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"

namespace zelbo::tolm::store {
namespace {

using testing::AddPg;
using testing::AddShard;
using testing::AddVdisk;
using testing::Answer;
using testing::Dump;
using testing::PoolAnswer;

// Pool 3 with two protect infos and six PGs, one in each state; PG 3.5 on
// vdisks 11, 12, 13, of which 11 and 13 are authoritative; vdisks 11 and 12
// described.
Answer GoldenAnswer() {
  Answer a = PoolAnswer(3, 17, 8, 6);
  auto* pool = a.mutable_cdmap()->mutable_pool();
  pool->set_pool_ver(4);
  pool->set_uncertain_read_flag(1);
  pool->set_comp_alg(2);
  pool->set_comp_uint_size(4096);
  // The helper's answer already has a protect info. It is cleared so that the two added below take
  // indexes 0 and 1 and the dump prints exactly two level rows.
  pool->clear_protect_table();
  auto* rep = pool->add_protect_table()->add_protect_level();
  rep->set_level(0);
  rep->set_wr_policy(::store::WRITE_POLICY_CONSISTENT_FIRST);
  rep->set_protect_policy(::store::PROTECT_POLICY_REP);
  rep->set_data_shard_cnt(3);
  rep->set_min_shard_cnt(2);
  rep->set_degrade_shard_cnt(2);
  rep->set_stripe_unit_size(1536);
  rep->set_ec_type(::store::EC_REED_SOL_VAN);
  // The entry keeps the low 8 bits, which still read as -1; the dump widens that to an unsigned
  // 32-bit number, so the golden row shows 4294967295.
  rep->set_folding_size(-1);
  auto* ec = pool->add_protect_table()->add_protect_level();
  ec->set_level(1);
  ec->set_wr_policy(::store::WRITE_POLICY_PERFORMANCE_FIRST);
  ec->set_protect_policy(::store::PROTECT_POLICY_EC);
  ec->set_data_shard_cnt(4);
  ec->set_parity_shard_cnt(2);
  ec->set_min_shard_cnt(5);
  ec->set_degrade_shard_cnt(5);
  ec->set_stripe_unit_size(65536);
  ec->set_ec_type(::store::EC_CAUCHY);
  ec->set_folding_size(3);
  // The index doubles as the status, so PG 3.0 prints INVALID and PG 3.4 RECONSTRUCTION. These PGs
  // need entries even without shards: an answer whose PG count differs from the 6 available is
  // refused.
  for (uint32_t idx = 0; idx < 5; ++idx) AddPg(a, idx, {}, static_cast<::store::ChunkProtectGroupStatus>(idx));
  auto* pg = AddPg(a, 5);
  AddShard(pg->mutable_init_set(), 11, 0);
  AddShard(pg->mutable_init_set(), 12, 1);
  AddShard(pg->mutable_init_set(), 13, 2);
  // Authority is kept as a flag on the init_set entry at the same position, not as a list of its
  // own, so the dump has to build its auth_set column, [11,13,], from those flags.
  AddShard(pg->mutable_auth_set(), 11, 0);
  AddShard(pg->mutable_auth_set(), 13, 2);
  // Vdisk 13 gets no description, and the golden text has no row for it: installing an answer adds
  // only the vdisks it describes.
  AddVdisk(a, 11, "10.0.0.11:9000@2,10.0.0.11:9001", 77, "10.0.0.11:9100");
  AddVdisk(a, 12, "10.0.0.12:9000", 78);
  return a;
}

// Columns are left-aligned and padded to their widths, the last one too.
constexpr const char* kGoldenHead =
    "--------------------------pool_info--------------------------\n"
    "cdmap_version:                  17\n"
    "pool_id:                        3\n"
    "pool_version:                   4\n"
    "chunk_size:                     64 MiB\n"
    "available_pg_cnt:               6\n"
    "total_pg_cnt:                   8\n"
    "uncertain_read_flag:            1\n"
    "comp_alg:                       2\n"
    "comp_uint_size:                 4096\n"
    "\n"
    "protect_level  wr_policy             protect_policy  data_shard_cnt  parity_shard_cnt  degrade_shard_cnt  "
    "min_size  stripe_unit_size  ec_type   folding_size     \n"
    "0              CONSISTENT_FIRST      REP             3               0                 2                  2       "
    "  1.50 KiB          van       4294967295       \n"
    "1              PERFORMANCE_FIRST     EC              4               2                 5                  5       "
    "  64 KiB            cauchy    3                \n"
    "\n"
    "pg_id           pg_status               init_set                        auth_set                        "
    "recovery_set                    migration_set                   \n"
    "3.0             INVALID                 []                              []                              []        "
    "                      []                              \n"
    "3.1             ACTIVE                  []                              []                              []        "
    "                      []                              \n"
    "3.2             DEGRADE                 []                              []                              []        "
    "                      []                              \n"
    "3.3             UNCERTAIN               []                              []                              []        "
    "                      []                              \n"
    "3.4             RECONSTRUCTION          []                              []                              []        "
    "                      []                              \n"
    "3.5             ACTIVE                  [11,12,13,]                     [11,13,]                        []        "
    "                      []                              \n"
    "\n"
    "--------------------------------------------------------------\n"
    "------------------------vdisk_map_info------------------------\n"
    "vdisk_id    io_address                                      cma_address                     session_id      \n";
constexpr const char* kGoldenVdisk11 =
    "11          10.0.0.11:9000@2,10.0.0.11:9001                 10.0.0.11:9100                  77              \n";
// A vdisk without a cma_address prints that column as blanks of full width, which keeps session_id
// under its heading.
constexpr const char* kGoldenVdisk12 =
    "12          10.0.0.12:9000                                                                  78              \n";

TEST(ChunkDistributionMapDumpTest, GoldenText) {
  ChunkDistributionMap map;
  map.Init();
  ASSERT_TRUE(map.InstallCDMap(GoldenAnswer()));
  // The vdisk table has no order.
  const std::string a = std::string(kGoldenHead) + kGoldenVdisk11 + kGoldenVdisk12 + "\n";
  const std::string b = std::string(kGoldenHead) + kGoldenVdisk12 + kGoldenVdisk11 + "\n";
  const std::string text = Dump(map);
  EXPECT_TRUE(text == a || text == b) << text;

  // Numbers stay decimal and columns left-aligned whatever the stream was
  // set to, and the stream gets its settings back.
  std::ostringstream os;
  // Each setting would show in the dump if it leaked in: version 17 would print as 11 in hex, and
  // short values would be padded on the left with stars.
  os << std::hex << std::right << std::setfill('*');
  os << map;
  EXPECT_TRUE(os.str() == a || os.str() == b) << os.str();
  // This empties the text but leaves the format flags and the fill. Below, ff shows that hex is
  // back, and ***1 shows right alignment and the star fill.
  os.str("");
  os << 255 << std::setw(4) << 1;
  EXPECT_EQ(os.str(), "ff***1");
}

// Both titles and the vdisk column heads print even with nothing installed, while the line of
// dashes that ends the pool part of the golden text does not.
TEST(ChunkDistributionMapDumpTest, EmptyMap) {
  ChunkDistributionMap map;
  map.Init();
  EXPECT_EQ(
      Dump(map),
      "--------------------------pool_info--------------------------\n"
      "------------------------vdisk_map_info------------------------\n"
      "vdisk_id    io_address                                      cma_address                     session_id      \n"
      "\n");
}

// Values without a name print as their number; a vdisk that a lookup added
// prints as an empty entry.
TEST(ChunkDistributionMapDumpTest, UnnamedValuesAndEmptyVdisks) {
  Answer a = PoolAnswer(1, 1, 1, 1);
  auto* level = a.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0);
  level->set_wr_policy(static_cast<::store::WritePolicy>(7));
  // Policy 200 is not PROTECT_POLICY_EC, so the limits for erasure-coded levels do not apply and
  // the stripe unit of 0 is accepted; it prints as 0 B.
  level->set_protect_policy(static_cast<::store::ProtectPolicy>(200));
  level->set_ec_type(static_cast<::store::ECType>(3));
  // Seven ids of three digits and one of two make 7 x 4 + 3 characters with their commas, 33 with
  // the brackets, one more than the 32 of the column. Status 255 still fits the 8 bits it is kept
  // in.
  AddPg(a, 0, {100, 101, 102, 103, 104, 105, 106, 42}, static_cast<::store::ChunkProtectGroupStatus>(255));
  ChunkDistributionMap map;
  map.Init();
  ASSERT_TRUE(map.InstallCDMap(a));
  std::vector<ShardInfoS> shards;
  // The id is pool 1 in the top 8 bits and PG index 0. The lookup must come before the dump,
  // because it is what adds the eight empty vdisk entries; the install added none.
  ASSERT_EQ(map.GetAddrsByPGId(1u << 24, &shards), 8u);

  const std::string text = Dump(map);
  EXPECT_NE(text.find("0              7                     200             3               0                 0        "
                      "          0         0 B               3         0                \n"),
            std::string::npos)
      << text;
  // Lists longer than their column show how each is closed.
  EXPECT_NE(text.find("\n1.0             255                     [100,101,102,103,104,105,106,42,] "
                      "[100,101,102,103,104,105,106,42,][]                              []"),
            std::string::npos)
      << text;
  // Eight shard vdisks added by the lookup, none described.
  const std::string empty_vdisk =
      "\n0                                                                                           0               "
      "\n";
  // The search resumes one character after the start of a match, not behind its end. The pattern
  // starts and ends with a newline that neighbouring rows share, so stepping over whole matches
  // would find 4 of the 8 rows. The rows print id 0 because an added entry keeps its default
  // vdisk_id.
  size_t count = 0;
  for (size_t at = text.find(empty_vdisk); at != std::string::npos; at = text.find(empty_vdisk, at + 1)) ++count;
  EXPECT_EQ(count, 8u) << text;
}

TEST(ChunkDistributionMapDumpTest, SizeTextTable) {
  // The unit is picked before rounding: 1048575 is below 1 MiB and stays in KiB although it rounds
  // to 1024. Whole multiples print without decimals; 4294967295 is one byte short of 4 GiB and so
  // prints as 4.00 GiB, not 4 GiB.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {500, "500 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.50 KiB"},
      {1000000, "976.56 KiB"},
      {1048575, "1024.0 KiB"},  // "1024.00 KiB" would be 11 characters
      {67108864, "64 MiB"},
      {4294967295, "4.00 GiB"},
      {uint64_t{3} << 40, "3 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(CDMapSizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace zelbo::tolm::store
