/*
 * Exercises the client's file system map through its public calls: routing of paths and inode
 * numbers, conversion to and from messages and bytes, the validity check, and the piecewise edits.
 * Most routing and codec tests build a response with the fixture helpers, install it with
 * DecodeFsMap and then query. DecodeFsMap accepts shard lists that CheckFsMapInfo would refuse,
 * and several tests rely on that to set up odd maps. Outputs are often preloaded with a marker
 * value, which shows whether a call replaces, appends to or leaves alone what it was given.
 * Refusals are checked by their log text, so rewording a message breaks these tests.
 */
#include "vantrel/common/FsMap.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "master_client.pb.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/common/FsMap_fixture.h"
#include "vantrel_type.pb.h"

namespace zelbo::tolm::vantrel {
namespace {

// The two versions differ so that a query filling map_ver and fs_ver the wrong way round fails.
// The path refusals expected below print 4, the file system version.
constexpr uint64_t kMapVer = 9;
constexpr uint64_t kFsVer = 4;

using Shard = test::FixtureShard;

::vantrel::GetFsMapResponse MapOf(const std::vector<Shard>& shards) { return test::FsMapOf(kMapVer, kFsVer, shards); }

::vantrel::GetFsMapResponse ThreeShards() { return test::ThreeShardMap(kMapVer, kFsVer); }

// Counts matching records, not occurrences: a record holding the text twice adds one. The text may
// be any part of the message, so callers can give just its beginning.
int Count(tolm::test::ScopedCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& r : capture.Records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The name-shard version tells which shard answered (11 is the first).
TEST(VtlFsMapRouting, PathsRouteToTheShardCoveringTheRawPath) {
  FSMap map;
  auto rsp = ThreeShards();
  map.DecodeFsMap(&rsp);
  struct Case {
    std::string path;
    int shard;        // -1: refused
    const char* log;  // the refusal's record
  };
  // Shards 0, 1 and 2 cover ["", fs1/g), [fs1/g, fs1/p) and [fs1/p, unbounded). "fs1" is a proper
  // prefix of "fs1/g" and so sorts below it, into shard 0. In "fs1//z" the fifth byte is '/'
  // (0x2f), below 'g' (0x67), which also gives shard 0, although the cleaned path "fs1/z" belongs
  // to shard 2. The byte 0xc3 would be negative as a signed char and would land in shard 0 instead
  // of 2.
  const Case cases[] = {
      {"fs1/a", 0, nullptr},
      {"fs1", 0, nullptr},
      {"fs1/g", 1, nullptr},  // a start goes to its shard
      {"fs1/h", 1, nullptr},
      {"fs1/p", 2, nullptr},         // an end goes to the next shard
      {"fs1/z", 2, nullptr},         // past the last start
      {"fs1/\xc3\xa9", 2, nullptr},  // bytes compare unsigned: above 'p'
      {"fs1//z", 0, nullptr},        // raw: "fs1//" sorts below "fs1/g"
      {"//fs1///a", 0, nullptr},     // passes the name check, looked up raw
      {"fs1/z/", 2, nullptr},
      {"fs2/a", -1, "fs name is error, path=fs2/a, parse_name=fs2, fs_name=fs1, fsmap_version=4"},
      {"fs10/a", -1, "fs name is error, path=fs10/a, parse_name=fs10, fs_name=fs1"},
      {"", -1, "path is error, path=, fsmap_version=4"},
      {"/", -1, "path is error, path=/, fsmap_version=4"},
      {"///", -1, "path is error, path=///"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh capture for each case keeps records of earlier refusals out of the count; "fs2/a"
    // and "fs10/a" log nearly the same text.
    tolm::test::ScopedCapture capture;
    PathInfo info;
    // No fixture shard belongs to server 77, so finding it afterwards proves that a refused query
    // wrote nothing here.
    info.mds_id = 77;
    const bool ok = map.QueryMdsByPath(c.path, &info);
    if (c.shard < 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(info.mds_id, 77u);  // untouched
      EXPECT_EQ(Count(capture, c.log), 1);
      continue;
    }
    ASSERT_TRUE(ok);
    // The fixture ties version, server and port to the shard's index: index 2 gives version 11 + 2
    // = 13, server 3 and port 7003. A change to the fixture's numbering has to be carried over
    // here.
    EXPECT_EQ(info.shard_ver, 11u + static_cast<uint64_t>(c.shard));
    EXPECT_EQ(info.mds_id, static_cast<uint32_t>(c.shard + 1));
    EXPECT_EQ(info.addr, "127.0.0.1:700" + std::to_string(c.shard + 1));
    EXPECT_EQ(info.map_ver, kMapVer);
    EXPECT_EQ(info.fs_ver, kFsVer);
  }
  tolm::test::ScopedCapture capture;
  EXPECT_FALSE(map.QueryMdsByPath("fs1/a", nullptr));
  EXPECT_FALSE(map.QueryMdsByPathForList("fs1/a", nullptr));
  // The braces choose the overload. A bare 5 is an int, which converts equally well to uint32_t
  // and uint64_t, so the call would be ambiguous and not compile.
  EXPECT_FALSE(map.QueryMdsByInode(uint32_t{5}, nullptr));
  EXPECT_EQ(Count(capture, "info is null"), 3);
}

TEST(VtlFsMapRouting, ASingleShardTakesEveryPathWhateverItsBounds) {
  FSMap map;
  // "fs1" and "fs1/a" sort below this shard's start and "fs1/z" above its end, yet all three route
  // to it. With one shard, the bounds play no part in the choice.
  auto rsp = MapOf({{"fs1/m", "fs1/n", 2}});
  map.DecodeFsMap(&rsp);
  for (const char* path : {"fs1", "fs1/a", "fs1/z"}) {
    PathInfo info;
    ASSERT_TRUE(map.QueryMdsByPath(path, &info)) << path;
    EXPECT_EQ(info.mds_id, 2u);
  }
}

TEST(VtlFsMapRouting, ListingsTakeTheOwnShardAndEveryFollowingShardItPrefixes) {
  // '0' (0x30) directly follows '/' (0x2f), so "fs1/dir0" is the first key after everything that
  // begins with "fs1/dir/". It is therefore a natural shard boundary, and it still begins with the
  // bytes "fs1/dir".
  const std::vector<Shard> five = {{"", "fs1/dir", 1},
                                   {"fs1/dir", "fs1/dir/m", 2},
                                   {"fs1/dir/m", "fs1/dir0", 3},
                                   {"fs1/dir0", "fs1/e", 1},
                                   {"fs1/e", "", 2}};
  const std::vector<Shard> three = {{"", "fs1/g", 1}, {"fs1/g", "fs1/p", 2}, {"fs1/p", "", 3}};
  struct Case {
    std::vector<Shard> shards;
    std::string path;
    std::vector<uint64_t> versions;  // of the shards listed, in order
  };
  // For "fs1/d" over the five shards, the own shard is the first one, because "fs1/d" sorts below
  // "fs1/dir". The next three starts begin with "fs1/d" and are listed too; "fs1/e" does not and
  // ends the list, giving 11 to 14. "fs1/a" over three shards gives 11 alone, since "fs1/g" does
  // not begin with it.
  const Case cases[] = {
      {three, "fs1", {11, 12, 13}},
      {three, "fs1/a", {11}},
      {three, "fs1/q", {13}},           // the last shard: one entry
      {five, "fs1/dir", {12, 13, 14}},  // fs1/dir0 is a raw-byte prefix match
      {five, "fs1", {11, 12, 13, 14, 15}},
      {five, "fs1/d", {11, 12, 13, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FSMap map;
    auto rsp = MapOf(c.shards);
    map.DecodeFsMap(&rsp);
    std::vector<PathInfo> infos(1);  // appended to, never cleared
    infos[0].shard_ver = 999;
    ASSERT_TRUE(map.QueryMdsByPathForList(c.path, &infos));
    std::vector<uint64_t> got;
    for (const PathInfo& i : infos) got.push_back(i.shard_ver);
    // The marker comes first in the expected list, so one comparison checks that the old entry
    // survived, that the new ones follow it, and that they are in shard order.
    std::vector<uint64_t> want = {999};
    want.insert(want.end(), c.versions.begin(), c.versions.end());
    EXPECT_EQ(got, want);
  }
}

TEST(VtlFsMapRouting, InodeNumbersRouteByTheirUpperHalfEvenOnAnInvalidMap) {
  FSMap map;
  PathInfo info;
  // Before the first decode nothing routes.
  EXPECT_FALSE(map.QueryMdsByPath("fs1/a", &info));
  // The number is 5 * 2^32 + 7 = 21474836487; shifted right by 32 bits it gives inode shard 5, and
  // the low half, 7, plays no part in routing.
  EXPECT_FALSE(map.QueryMdsByInode((uint64_t{5} << 32) + 7, &info));
  EXPECT_EQ(map.GetMapVersion(), 0u);

  auto rsp = ThreeShards();
  rsp.mutable_fsmap_info()->set_is_invalid(true);
  map.DecodeFsMap(&rsp);
  // Starts after the queries on the undecoded map, so their refusals are not among the records
  // counted below.
  tolm::test::ScopedCapture capture;
  EXPECT_FALSE(map.QueryMdsByPath("fs1/a", &info));
  EXPECT_FALSE(map.QueryMdsByPathForList("fs1", nullptr));
  // Two calls were refused but only one left this record: the list query was given a null output
  // and is turned away for that, not for the invalid mark.
  EXPECT_EQ(Count(capture, "fsmap is is invalid, name=fs1"), 1);
  ASSERT_TRUE(map.QueryMdsByInode((uint64_t{5} << 32) + 7, &info));
  EXPECT_EQ(info.mds_id, 2u);
  EXPECT_EQ(info.shard_ver, 105u);
  EXPECT_EQ(info.addr, "127.0.0.1:7002");
  EXPECT_EQ(info.map_ver, kMapVer);
  EXPECT_EQ(info.fs_ver, kFsVer);
  // The 32-bit overload takes the shard id itself, the 64-bit one a whole inode number. Passing an
  // id as uint64_t would look up its upper half, which is 0.
  ASSERT_TRUE(map.QueryMdsByInode(uint32_t{6}, &info));
  EXPECT_EQ(info.mds_id, 3u);
  info.mds_id = 42;
  EXPECT_FALSE(map.QueryMdsByInode(uint64_t{7} << 32, &info));
  EXPECT_EQ(info.mds_id, 42u);
  // Stays false when no record matches, so the final check fails both for a missing record and for
  // one logged at a severity other than 2.
  bool info_level = false;
  for (const auto& r : capture.Records()) {
    if (r.message.find("inode_prefix_id is not exist, id=7") != std::string::npos) info_level = r.severity == 2;
  }
  EXPECT_TRUE(info_level);
}

TEST(VtlFsMapRouting, ParsePathKeepsTheNonEmptyComponents) {
  // The last case shows that the delimiter is matched as a whole string: "::" splits "a::b:c",
  // while the single ':' stays inside "b:c".
  const struct {
    std::string path;
    std::string delim;
    std::vector<std::string> parts;
  } cases[] = {
      {"/fs1//a/b/", "/", {"fs1", "a", "b"}}, {"/", "/", {}}, {"", "/", {}}, {"fs1", "/", {"fs1"}},
      {"a::b:c", "::", {"a", "b:c"}},
  };
  for (const auto& c : cases) {
    // The leftover entry must be gone afterwards: ParsePath replaces the output, unlike the list
    // query, which appends.
    std::vector<std::string> out = {"stale"};
    FSMap::ParsePath(c.path, c.delim, &out);
    EXPECT_EQ(out, c.parts) << c.path;
  }
}

TEST(VtlFsMapCodec, DecodeTakesTheWireAsGiven) {
  FSMap map;
  auto rsp = MapOf({{"fs1/p", "", 3}, {"", "fs1/p", 1}});  // out of order: kept
  auto* info = rsp.mutable_fsmap_info();
  // The ids are wider in the message than in the map and keep only their low bits: 65537 = 65536 +
  // 1 becomes 1 in 16 bits, while 257 and 258 become 1 and 2 in 8 bits.
  info->set_fs_id(65537);
  info->set_data_pool_id(257);
  info->set_meta_pool_id(258);
  // The fixture already has inode shard 5 on server 2 and an address for server 2, so these two
  // come later in their lists and are the ones to be dropped.
  auto* dup_inode = info->add_inodeprefix_list();
  dup_inode->set_inode_prefix_id(5);
  dup_inode->set_mds_id(1);
  auto* dup_addr = info->add_mds_addr_list();
  dup_addr->set_mds_id(2);
  dup_addr->set_addr("127.0.0.1:9999");
  map.DecodeFsMap(&rsp);
  EXPECT_EQ(map.GetFsID(), 1);
  EXPECT_EQ(map.GetDataPoolID(), 1);
  EXPECT_EQ(map.GetMetaPoolID(), 2);
  EXPECT_EQ(map.GetFsName(), "fs1");
  std::vector<NamesShard> shards;
  map.GetAllNameShard(shards);
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[0].start, "fs1/p");
  InodesShard five;
  ASSERT_TRUE(map.GetInodeShard(5, five));
  EXPECT_EQ(five.mds_id, 2u);  // the first entry stays
  EXPECT_EQ(map.GetAddrByMdsid(2), "127.0.0.1:7002");
  EXPECT_EQ(map.GetAddrByMdsid(9), "");

  // No map in the answer empties the map; a null answer changes nothing.
  ::vantrel::GetFsMapResponse empty;
  map.DecodeFsMap(&empty);
  EXPECT_EQ(map.GetFsName(), "");
  EXPECT_EQ(map.GetMapVersion(), 0u);
  EXPECT_EQ(map.GetFSVersion(), 0u);
  EXPECT_EQ(map.GetNameShardSize(), 0u);
  EXPECT_EQ(map.GetInodeShardSize(), 0u);
  EXPECT_FALSE(map.GetInvalid());
  // The preloaded id has to disappear, which shows that GetMdsidList clears its output even when
  // the map has no addresses.
  std::vector<uint32_t> ids = {1};
  map.GetMdsidList(ids);
  EXPECT_TRUE(ids.empty());
  // Refills the map first; on an empty map, a null response that wrongly cleared it would go
  // unnoticed.
  map.DecodeFsMap(&rsp);
  tolm::test::ScopedCapture capture;
  map.DecodeFsMap(nullptr);
  map.EncodeFsMap(nullptr);
  EXPECT_EQ(Count(capture, "respone is null"), 2);
  EXPECT_EQ(map.GetNameShardSize(), 2u);
}

TEST(VtlFsMapCodec, EncodeAppendsAndTheStringFormRoundTrips) {
  FSMap map;
  auto rsp = ThreeShards();
  map.DecodeFsMap(&rsp);

  ::vantrel::GetFsMapResponse out;
  // One entry already in each list plus the map's three makes the four expected below, with the
  // earlier entry still at index 0.
  out.mutable_fsmap_info()->add_shardrange_list()->set_start("before");
  out.mutable_fsmap_info()->add_mds_addr_list()->set_mds_id(50);
  map.EncodeFsMap(&out);
  ASSERT_EQ(out.fsmap_info().shardrange_list_size(), 4);
  EXPECT_EQ(out.fsmap_info().shardrange_list(0).start(), "before");
  EXPECT_EQ(out.fsmap_info().shardrange_list(1).start(), "");
  EXPECT_EQ(out.fsmap_info().shardrange_list(3).start(), "fs1/p");
  EXPECT_EQ(out.fsmap_info().mds_addr_list_size(), 4);
  EXPECT_EQ(out.fsmap_info().mds_addr_list(0).mds_id(), 50u);

  std::string bytes = "stale";
  ASSERT_TRUE(map.FsMapEncodeToString(&bytes));
  FSMap copy;
  ASSERT_TRUE(copy.FsMapDecodeFromString(bytes));
  ::vantrel::GetFsMapResponse a;
  ::vantrel::GetFsMapResponse b;
  map.EncodeFsMap(&a);
  copy.EncodeFsMap(&b);
  // Inode shards and addresses live in hash maps, whose iteration order is unspecified, so those
  // two lists are compared as sets. Name shards are not: their order is what routing depends on
  // and has to survive the round trip.
  google::protobuf::util::MessageDifferencer same;
  const auto* fields = ::vantrel::FsMapInfo::descriptor();
  same.TreatAsSet(fields->FindFieldByName("inodeprefix_list"));
  same.TreatAsSet(fields->FindFieldByName("mds_addr_list"));
  EXPECT_TRUE(same.Compare(a.fsmap_info(), b.fsmap_info()));
  EXPECT_TRUE(same.Compare(a.fsmap_info(), rsp.fsmap_info()));

  // An empty map's string decodes to an empty map.
  FSMap empty;
  ASSERT_TRUE(empty.FsMapEncodeToString(&bytes));
  EXPECT_TRUE(bytes.empty());
  // Zero bytes count as a valid map, not as a parse failure, so this call succeeds and wipes the
  // three shards that the copy held.
  ASSERT_TRUE(copy.FsMapDecodeFromString(bytes));
  EXPECT_EQ(copy.GetNameShardSize(), 0u);
  EXPECT_EQ(copy.GetFsName(), "");
}

TEST(VtlFsMapCodec, BytesThatDoNotParseLeaveTheMapAndAreLoggedAsHex) {
  FSMap map;
  auto rsp = ThreeShards();
  map.DecodeFsMap(&rsp);
  std::string bytes;
  ASSERT_TRUE(map.FsMapEncodeToString(&bytes));
  // Field 1 (fs_name) claims 100 bytes and carries 3, one a control byte.
  const std::string cut = std::string("\x0a\x64") + "a\x01z";
  // The input above is joined from two literals because a hex escape takes every hex digit that
  // follows: written as one, "\x64a" would be read as a single escape.
  tolm::test::ScopedCapture capture;
  EXPECT_FALSE(map.FsMapDecodeFromString(cut));
  EXPECT_FALSE(map.FsMapDecodeFromString(bytes.substr(0, bytes.size() - 3)));
  EXPECT_EQ(map.GetNameShardSize(), 3u);
  EXPECT_EQ(map.GetMapVersion(), kMapVer);
  // The truncated real map also fails and is logged, but with a different length, so exactly one
  // record fits this text.
  EXPECT_EQ(Count(capture, "ParseFromString error: 5 bytes: 0a 64 61 01 7a"), 1);
  for (const auto& r : capture.Records()) EXPECT_EQ(r.message.find('\x01'), std::string::npos);
  // A long input shows its first 64 bytes only.
  std::string long_bad(300, '\xff');
  EXPECT_FALSE(map.FsMapDecodeFromString(long_bad));
  // The trailing " ..." pins the limit: if a 65th byte were printed, " ff" would stand in its
  // place and the text would not match.
  std::string shown = "ParseFromString error: 300 bytes:";
  for (int i = 0; i < 64; ++i) shown += " ff";
  EXPECT_EQ(Count(capture, shown + " ..."), 1);
}

TEST(VtlFsMapCodec, DumpText) {
  FSMap map;
  std::string text = "stale";
  map.DumpFsMap(text);
  EXPECT_EQ(text, "Version=0\nfs_name=, fs_id=0, fs_version=0\ndata_poolid=0, meta_poolid=0, invalid=0\n");

  ::vantrel::GetFsMapResponse rsp;
  auto* info = rsp.mutable_fsmap_info();
  info->set_fs_name("fs1");
  info->set_fs_id(7);
  info->set_data_pool_id(65);  // 'A' as a character: printed as a number
  // As a character, 10 would be a line break and split the dump line; uint8_t prints as a
  // character unless it is converted first.
  info->set_meta_pool_id(10);
  info->set_fs_version(3);
  info->set_map_version(8);
  info->set_is_invalid(true);
  auto* s = info->add_shardrange_list();
  s->set_start("");
  s->set_end("fs1/m");
  s->set_version(2);
  s->set_mds_id(1);
  s = info->add_shardrange_list();
  s->set_start("fs1/m");
  s->set_version(5);
  s->set_mds_id(1);
  // One inode shard and one address only: with more, the dump's line order would follow the hash
  // maps and the exact text could not be compared.
  auto* i = info->add_inodeprefix_list();
  i->set_inode_prefix_id(7);
  i->set_mds_id(1);
  i->set_version(4);
  auto* a = info->add_mds_addr_list();
  a->set_mds_id(1);
  a->set_addr("127.0.0.1:7001");
  map.DecodeFsMap(&rsp);
  map.DumpFsMap(text);
  EXPECT_EQ(text,
            "Version=8\n"
            "fs_name=fs1, fs_id=7, fs_version=3\n"
            "data_poolid=65, meta_poolid=10, invalid=1\n"
            "(NamesShard: start=, end=fs1/m, v=2, mds_id=1)\n"
            "(NamesShard: start=fs1/m, end=, v=5, mds_id=1)\n"
            "(InodesShard: id=7, mds_id=1, v=4)\n"
            "mdsid=1, addr=127.0.0.1:7001\n");
}

TEST(VtlFsMapCodec, CopyFromAddsWithoutClearingAndIgnoresItself) {
  FSMap source;
  auto rsp = ThreeShards();
  source.DecodeFsMap(&rsp);
  FSMap target;
  // Uses another port than the source's entry for server 1, so the check below can tell which of
  // the two was kept.
  target.InsertMdsAddr(1, "127.0.0.1:1111");
  target.CopyFrom(&source);
  std::string a;
  std::string b;
  EXPECT_EQ(target.GetNameShardSize(), 3u);
  EXPECT_EQ(target.GetMapVersion(), kMapVer);
  EXPECT_EQ(target.GetAddrByMdsid(1), "127.0.0.1:1111");  // present entries stay
  EXPECT_EQ(target.GetAddrByMdsid(3), "127.0.0.1:7003");
  EXPECT_EQ(target.GetInodeShardSize(), 2u);
  source.CopyFrom(&source);
  EXPECT_EQ(source.GetNameShardSize(), 3u);
  // Name shards are appended without looking for duplicates, 3 + 3 = 6, so a target that should
  // mirror the source has to be empty beforehand.
  target.CopyFrom(&source);
  EXPECT_EQ(target.GetNameShardSize(), 6u);  // appended again
}

TEST(VtlFsMapValidation, MapsThatBreakTheRoutingInvariantsAreRefused) {
  using Info = ::vantrel::FsMapInfo;
  struct Case {
    const char* name;
    std::function<void(Info*)> spoil;
    const char* why;  // empty: accepted
  };
  const Case cases[] = {
      {"well formed", [](Info*) {}, ""},
      {"no name shard", [](Info* m) { m->clear_shardrange_list(); }, "no name shard"},
      {"first start not empty", [](Info* m) { m->mutable_shardrange_list(0)->set_start("a"); },
       "the first name shard does not start at the empty key"},
      {"starts not ascending",
       [](Info* m) {
         // Both edits are needed: with only the start changed, shard 0 would still end at "fs1/g"
         // and break the rule that ends meet starts as well. Emptying that end too leaves the
         // ascending order as the one rule broken.
         m->mutable_shardrange_list(1)->set_start("");
         m->mutable_shardrange_list(0)->set_end("");
       },
       "name shard 1 does not start after shard 0"},
      {"gap", [](Info* m) { m->mutable_shardrange_list(0)->set_end("fs1/f"); },
       "name shard 0 does not end where shard 1 starts"},
      {"last end bounded", [](Info* m) { m->mutable_shardrange_list(2)->set_end("fs1/z"); },
       "the last name shard is bounded"},
      {"name shard owner without address", [](Info* m) { m->mutable_shardrange_list(1)->set_mds_id(9); },
       "name shard 1 belongs to mds 9 without address"},
      {"inode shard owner without address", [](Info* m) { m->mutable_inodeprefix_list(0)->set_mds_id(9); },
       "inode shard 5 belongs to mds 9 without address"},
      {"unix socket", [](Info* m) { m->mutable_mds_addr_list(0)->set_addr("unix:/tmp/mds.sock"); },
       "mds 1 has the address \"unix:/tmp/mds.sock\", not ip:port"},
      {"scheme before an address", [](Info* m) { m->mutable_mds_addr_list(0)->set_addr("ipv4:127.0.0.1:80"); },
       "not ip:port"},
      {"port 0", [](Info* m) { m->mutable_mds_addr_list(1)->set_addr("127.0.0.1:0"); }, "not ip:port"},
      {"port above 65535", [](Info* m) { m->mutable_mds_addr_list(1)->set_addr("127.0.0.1:65536"); }, "not ip:port"},
      {"host name", [](Info* m) { m->mutable_mds_addr_list(2)->set_addr("localhost:80"); }, "not ip:port"},
      {"leading zero", [](Info* m) { m->mutable_mds_addr_list(2)->set_addr("127.0.0.01:80"); }, "not ip:port"},
      {"a line break in an address",
       [](Info* m) { m->mutable_mds_addr_list(2)->set_addr("127.0.0.1:80\nforged line"); },
       "mds 3 has the address \"127.0.0.1:80\\x0aforged line\", not ip:port"},
      {"highest port", [](Info* m) { m->mutable_mds_addr_list(2)->set_addr("10.1.2.3:65535"); }, ""},
      {"marked invalid without name shards",
       [](Info* m) {
         m->set_is_invalid(true);
         m->clear_shardrange_list();
       },
       ""},
  };
  for (const Case& c : cases) {
    // Builds the map anew for each case, so one case's damage does not carry over into the next.
    auto rsp = ThreeShards();
    c.spoil(rsp.mutable_fsmap_info());
    const common::Error err = CheckFsMapInfo(rsp.fsmap_info());
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(err.Is(error::kErrorClientInternal)) << c.name << ": " << err.Code();
      EXPECT_NE(std::string(err.Message()).find(c.why), std::string::npos) << c.name << ": " << err.Message();
    }
  }
}

TEST(VtlFsMapEdit, InsertNameShardPlacesByTheNeighboursKeys) {
  using S = NamesShard;
  struct Case {
    const char* name;
    std::vector<S> before;
    S insert;
    bool ok;
    std::vector<S> after;
  };
  // Low and high together cover the whole key space, split at "m"; all covers it as one shard.
  const S all{"", "", 1, 1};
  const S low{"", "m", 1, 1};
  const S high{"m", "", 2, 2};
  // An empty map takes any bounds. Otherwise the shard must share a start or an end with a present
  // one, or fit exactly beside its neighbours: ["g","p") fills the hole between a shard ending at
  // "g" and one starting at "p", while ["g","h") stops short and is refused. Behind the last shard
  // only an empty end is accepted. Replacing by the same end also moves the start, so the
  // one-shard map ends up beginning at "m".
  const Case cases[] = {
      {"into an empty map", {}, {"x", "y", 3, 3}, true, {{"x", "y", 3, 3}}},
      {"same start overwrites", {low, high}, {"m", "", 9, 4}, true, {low, {"m", "", 9, 4}}},
      {"same end overwrites, start included", {all}, {"m", "", 5, 5}, true, {{"m", "", 5, 5}}},
      {"after the last shard", {{"", "m", 1, 1}}, {"m", "", 2, 2}, true, {low, high}},
      {"between two shards",
       {{"", "g", 1, 1}, {"p", "", 3, 3}},
       {"g", "p", 2, 2},
       true,
       {{"", "g", 1, 1}, {"g", "p", 2, 2}, {"p", "", 3, 3}}},
      {"nothing ends at its start", {low, high}, {"x", "y", 7, 7}, false, {low, high}},
      {"bounded after the last shard", {{"", "m", 1, 1}}, {"m", "q", 2, 2}, false, {{"", "m", 1, 1}}},
      {"does not reach the next shard",
       {{"", "g", 1, 1}, {"p", "", 3, 3}},
       {"g", "h", 2, 2},
       false,
       {{"", "g", 1, 1}, {"p", "", 3, 3}}},
  };
  for (const Case& c : cases) {
    FSMap map;
    ::vantrel::GetFsMapResponse rsp;
    // Decoding sets up the starting lists because inserting could not: with [ "", "g") present, a
    // shard from "p" touches no neighbour and would be refused.
    for (const S& s : c.before) {
      auto* out = rsp.mutable_fsmap_info()->add_shardrange_list();
      out->set_start(s.start);
      out->set_end(s.end);
      out->set_version(s.version);
      out->set_mds_id(s.mds_id);
    }
    map.DecodeFsMap(&rsp);
    EXPECT_EQ(map.InsertNameShard(c.insert), c.ok) << c.name;
    std::vector<S> got = {{"stale", "", 0, 0}};
    map.GetAllNameShard(got);
    EXPECT_EQ(got, c.after) << c.name;
  }
}

TEST(VtlFsMapEdit, SingleEntryEditsAndInspection) {
  FSMap map;
  ASSERT_TRUE(map.InsertNameShard({"", "m", 1, 1}));
  ASSERT_TRUE(map.InsertNameShard({"m", "", 2, 2}));
  // Update finds the shard by its start. It also moves this one to server 1, which from here on
  // owns both name shards.
  EXPECT_TRUE(map.UpdateNameShard({"m", "", 7, 1}));
  EXPECT_FALSE(map.UpdateNameShard({"q", "", 7, 1}));
  NamesShard s;
  ASSERT_TRUE(map.GetNameShard("m", s));
  EXPECT_EQ(s, (NamesShard{"m", "", 7, 1}));
  EXPECT_TRUE(map.IsExistNameShard(""));
  EXPECT_FALSE(map.IsExistNameShard("q"));
  ASSERT_TRUE(map.GetFirstNameShard(s));
  EXPECT_EQ(s.end, "m");
  std::vector<NamesShard> owned = {{"kept", "", 0, 0}};
  map.FindNameShardByMdsid(1, owned);
  // The kept entry plus the two shards of server 1: the search by server appends to its output.
  EXPECT_EQ(owned.size(), 3u);
  // Only the start is compared: the shard removed here ends at "m" and has version 1, neither of
  // which matches the argument.
  map.DeleteNameShard({"", "", 0, 0});
  map.DeleteNameShard({"zz", "", 0, 0});
  EXPECT_EQ(map.GetNameShardSize(), 1u);

  // 0 is the answer for a map without inode shards, so by itself it does not show that a shard
  // with id 0 exists.
  EXPECT_EQ(map.GetInodeShardMaxID(), 0u);
  InodesShard i;
  EXPECT_FALSE(map.GetFirstInodeShard(i));
  map.InsertInodeShard({4, 1, 1});
  map.InsertInodeShard({4, 2, 2});  // present: unchanged
  ASSERT_TRUE(map.GetInodeShard(4, i));
  EXPECT_EQ(i.mds_id, 1u);
  map.UpdateInodeShard({4, 3, 3});
  map.UpdateInodeShard({9, 3, 1});  // absent: added
  ASSERT_TRUE(map.GetInodeShard(4, i));
  EXPECT_EQ(i.mds_id, 3u);
  EXPECT_TRUE(map.IsExistInodeShard(9));
  EXPECT_EQ(map.GetInodeShardMaxID(), 9u);
  EXPECT_TRUE(map.GetFirstInodeShard(i));
  std::vector<InodesShard> inodes = {{1, 1, 1}};
  map.FindInodeShardByMdsid(3, inodes);
  // One entry was there and shards 4 and 9 both belong to server 3 by now. The GetAllInodeShard
  // call that follows replaces the list instead, leaving 2.
  EXPECT_EQ(inodes.size(), 3u);
  map.GetAllInodeShard(inodes);
  EXPECT_EQ(inodes.size(), 2u);
  // The id alone selects the entry; the zero server and version do not match shard 9 and do not
  // matter.
  map.DeleteInodeShard({9, 0, 0});
  EXPECT_EQ(map.GetInodeShardSize(), 1u);

  map.InsertMdsAddr(1, "127.0.0.1:1");
  // An insert never changes a present address. To move a server to a new one, delete its entry
  // first and then insert.
  map.InsertMdsAddr(1, "127.0.0.1:2");
  EXPECT_EQ(map.GetAddrByMdsid(1), "127.0.0.1:1");
  map.DeleteMdsAddr(5);
  EXPECT_TRUE(map.IsExistMds(1));
  map.DeleteMdsAddr(1);
  EXPECT_FALSE(map.IsExistMds(1));
  map.SetMapVersion(12);
  map.SetInvalid(true);
  EXPECT_EQ(map.GetMapVersion(), 12u);
  EXPECT_TRUE(map.GetInvalid());
}

}  // namespace
}  // namespace zelbo::tolm::vantrel
