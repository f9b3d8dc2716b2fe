#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/cli/segment.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/region_cmd_fixture.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using test::kSlotNotFound;
using test::RegionArgs;

class RegionDataCmdTest : public test::RegionCmdTest {
 protected:
  void SetUp() override {
    test::RegionCmdTest::SetUp();
    HoldSlot(4, 1);
    AddDataRegion(4, 21, 1);
  }

  // The hex dump of a read's output, or the whole output when it has none.
  static std::string HexOf(const std::string& out) {
    const std::string mark = "\nhex=\"\n";
    const size_t at = out.find(mark);
    if (at == std::string::npos || out.size() < at + mark.size() + 2) return out;
    return out.substr(at + mark.size(), out.size() - at - mark.size() - 2);
  }
};

TEST_F(RegionDataCmdTest, ArgumentsDefaultAndPickAsDocumented) {
  const std::string a(4096, 'a');
  const std::string b(4096, 'b');
  struct Case {
    RegionArgs args;
    int code;
    std::string out;  // the whole output, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      // Version 1 and offset 0 by default; the region and slot found.
      {{{"write", "21"}, {"data", a}},
       0,
       "write slot=4 region=21 version=1 offset=0 length=4096: written=4096, version=1"},
      // `region` beats the sub-command's value; `offset` beats `lba`.
      {{{"write", "x"}, {"region", "21"}, {"lba", "2"}, {"data", b}},
       0,
       "write slot=4 region=21 version=1 offset=8192 length=4096: written=4096, version=1"},
      {{{"write", "21"}, {"offset", "4096"}, {"lba", "3"}, {"data", b}, {"version", "1"}},
       0,
       "write slot=4 region=21 version=1 offset=4096 length=4096: written=4096, version=1"},
      // The text and the offset go to the slot service as given; it wants
      // whole blocks.
      {{{"write", "21"}, {"data", "hello"}},
       -13161,
       "write slot=4 region=21 version=1 offset=0 length=5: err={code: -13161, message: \"slot server length "
       "unaligned\"}"},
      {{{"write", "21"}, {"offset", "5000"}, {"data", b}},
       -13160,
       "write slot=4 region=21 version=1 offset=5000 length=4096: err={code: -13160, message: \"slot server offset "
       "unaligned\"}"},
      // Versions are listed per block.
      {{{"list-version", "21"}, {"offset", "5000"}},
       0,
       "list version region=21, slot=4, offset=4096: version list=[1]"},
      {{{"list-version", "21"}, {"lba", "2"}}, 0, "list version region=21, slot=4, offset=8192: version list=[1]"},
      {{{"read", "21"}, {"length", "5"}}, 0, "read slot=4 region=21 version=0 offset=0 length=5: ..."},
      {{{"read", "21"}}, 0, "read slot=4 region=21 version=0 offset=0 length=4096: ..."},
      {{{"read", "21"}, {"len", "16"}, {"length", "32"}}, 0, "read slot=4 region=21 version=0 offset=0 length=32: ..."},
      {{{"read", "21"}, {"len", "16"}}, 0, "read slot=4 region=21 version=0 offset=0 length=16: ..."},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.code, Run(c.args, &out)) << out;
    if (c.out.ends_with("...")) {
      EXPECT_EQ(c.out.substr(0, c.out.size() - 3), out.substr(0, c.out.size() - 3));
    } else {
      EXPECT_EQ(c.out, out);
    }
  }
  EXPECT_EQ("6161616161", HexOf(Output({{"read", "21"}, {"length", "5"}})));
  EXPECT_EQ("626262", HexOf(Output({{"read", "21"}, {"lba", "2"}, {"len", "3"}})));
  EXPECT_EQ(2 * 4096u, HexOf(Output({{"read", "21"}})).size());
  EXPECT_EQ(2 * 32u, HexOf(Output({{"read", "21"}, {"len", "16"}, {"length", "32"}})).size());
}

// The options of the usage's `sub` line as a user types them: the first of
// each "a | b", every option whose placeholder `values` fills.
RegionArgs UsageForm(const std::string& usage, const std::string& sub,
                     const std::map<std::string, std::string>& values) {
  const size_t at = usage.find("[--" + sub + "=");
  if (at == std::string::npos) return {};
  std::string line = usage.substr(at, usage.find('\n', at) - at);
  line = std::regex_replace(line, std::regex(R"( *\| *--[a-z-]+=<[^>]*>)"), "");
  RegionArgs args;
  const std::regex option(R"(--([a-z-]+)=<([^>]*)>)");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), option); it != std::sregex_iterator(); ++it) {
    if (auto v = values.find((*it)[2]); v != values.end()) args.emplace_back((*it)[1], v->second);
  }
  return args;
}

// Typed as the usage spells it, a write lands where it says and the read
// form reads it there: an option the usage names that the command does not
// read would put the block at offset 0, over another, unnoticed.
TEST_F(RegionDataCmdTest, TheUsagesWriteAndReadFormsReachTheOffsetTheyName) {
  std::string usage;
  ASSERT_EQ(22, Run({}, &usage));
  const std::string text(4096, 'c');
  const std::map<std::string, std::string> values = {
      {"region sn", "21"}, {"offset", "8192"}, {"some text", text}, {"read length", "4096"}};
  std::string out;
  ASSERT_EQ(0, Run(UsageForm(usage, "write", values), &out)) << out;
  EXPECT_NE(std::string::npos, out.find(" offset=8192 length=4096: written=4096")) << out;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) hex += "63";
  EXPECT_EQ(hex, HexOf(Output(UsageForm(usage, "read", values))));
  EXPECT_EQ(hex, HexOf(Output({{"read", "21"}, {"lba", "2"}})));
  EXPECT_NE(hex, HexOf(Output({{"read", "21"}})));
}

TEST_F(RegionDataCmdTest, ReadDumpsExactlyTheRequestedBytes) {
  std::string block(4096, 'a');
  block.replace(100, 10, std::string("\x01\xab\xff", 3) + "0123456");
  std::string out;
  ASSERT_EQ(0, Run({{"write", "21"}, {"data", block}}, &out)) << out;
  EXPECT_EQ(0, Run({{"read", "21"}, {"offset", "100"}, {"length", "10"}}, &out));
  const std::string head = "read slot=4 region=21 version=0 offset=100 length=10: chunk={id: ";
  EXPECT_EQ(head, out.substr(0, head.size()));
  EXPECT_NE(std::string::npos, out.find(", source: REGION}, read version=0, current version=1, index version=1, lsn="))
      << out;
  EXPECT_TRUE(out.ends_with("\nhex=\"\n01abff30313233343536\n\"")) << out;

  // A block never written reads as zeros, located nowhere.
  EXPECT_EQ(0, Run({{"read", "21"}, {"lba", "40"}, {"length", "2"}}, &out));
  EXPECT_EQ(
      "read slot=4 region=21 version=0 offset=163840 length=2: chunk={id: 0, offset: 0, source: REGION}, "
      "read version=0, current version=1, index version=0, lsn=0\nhex=\"\n0000\n\"",
      out);
}

TEST_F(RegionDataCmdTest, RefusesRangesTheSlotServiceCannotTake) {
  struct Case {
    RegionArgs args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{{"read", "x"}}, "invalid region."},
      {{{"write", ""}, {"data", "a"}}, "invalid region."},
      {{{"list-version", "-x"}}, "invalid region."},
      {{{"read", "21"}, {"offset", "-1"}}, "invalid offset."},
      {{{"read", "21"}, {"lba", "-1"}}, "invalid offset."},
      {{{"read", "21"}, {"lba", "9223372036854775807"}}, "invalid offset."},
      {{{"write", "21"}, {"lba", "4611686018427387904"}}, "invalid offset."},
      {{{"read", "21"}, {"length", "-1"}}, "invalid length."},
      {{{"read", "21"}, {"len", "4294967296"}}, "invalid length."},
      // The aligned window, not the length, must fit 32 bits.
      {{{"read", "21"}, {"offset", "100"}, {"length", "4294963200"}}, "invalid length."},
      {{{"read", "21"}, {"offset", "9223372036854775800"}, {"length", "10"}}, "invalid length."},
      // Versions are kept per 32-bit block number: block 2^32 listed block 0's.
      {{{"list-version", "21"}, {"offset", "17592186044416"}}, "invalid offset."},
      {{{"list-version", "21"}, {"lba", "4294967296"}}, "invalid offset."},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(22, Run(c.args, &out)) << c.out;
    EXPECT_EQ(c.out, out);
  }
}

// The console's answer holds at most kMaxMessageBytes, the hex two bytes per
// byte read: a longer read could never be answered, and a huge one filled the
// worker's memory and ended the server.
TEST_F(RegionDataCmdTest, ReadsAreBoundByWhatTheConsoleCanAnswer) {
  AddRegionOf(4, 22, 1, test::RegionShape{.size = int64_t{64} << 20});
  const int64_t most = static_cast<int64_t>(common::cli::kMaxMessageBytes / 2) - 4096;
  std::string out;
  ASSERT_EQ(0, Run({{"read", "22"}, {"length", std::to_string(most)}}, &out));
  EXPECT_EQ(static_cast<size_t>(2 * most), HexOf(out).size());
  EXPECT_LT(out.size() + 64, common::cli::kMaxMessageBytes);
  for (const int64_t length : {most + 1, int64_t{4} << 20, int64_t{1} << 30}) {
    EXPECT_EQ(22, Run({{"read", "22"}, {"length", std::to_string(length)}}, &out)) << length;
    EXPECT_EQ("invalid length: a read gives at most 4190208 bytes (its hex fills the console's answer).",
              out.substr(0, 100));
  }
}

// A given option that does not read, or names no slot, block or version,
// is refused before anything is read or written; it is never taken as its
// default (offset 0, version 1, the region's own slot).
TEST_F(RegionDataCmdTest, MalformedOptionsAreRefusedNotDefaulted) {
  const std::string block(4096, 'z');
  struct Case {
    RegionArgs args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{{"write", "21"}, {"offset", "abc"}, {"data", block}}, "invalid offset."},
      {{{"write", "21"}, {"offset", "-4096"}, {"data", block}}, "invalid offset."},
      {{{"write", "21"}, {"offset", "x"}, {"lba", "2"}, {"data", block}}, "invalid offset."},
      {{{"write", "21"}, {"lba", "2x"}, {"data", block}}, "invalid offset."},
      {{{"read", "21"}, {"offset", "abc"}}, "invalid offset."},
      {{{"list-version", "21"}, {"offset", "abc"}}, "invalid offset."},
      {{{"list-version", "21"}, {"lba", "-1"}}, "invalid offset."},
      {{{"write", "21"}, {"version", "abc"}, {"data", block}}, "invalid version."},
      {{{"write", "21"}, {"version", "-1"}, {"data", block}}, "invalid version."},
      {{{"read", "21"}, {"version", "x"}}, "invalid version."},
      {{{"write", "21"}, {"slot", "x"}, {"data", block}}, "invalid slot."},
      {{{"write", "21"}, {"slot", "-1"}, {"data", block}}, "invalid slot."},
      {{{"read", "21"}, {"slot", "0"}}, "invalid slot."},
      {{{"list-version", "21"}, {"slot", "4x"}}, "invalid slot."},
      {{{"read", "21"}, {"length", "abc"}}, "invalid length."},
      {{{"read", "21"}, {"len", "x"}}, "invalid length."},
      {{{"write", "0"}, {"data", block}}, "invalid region."},
      {{{"write", "x"}, {"region", "21x"}, {"data", block}}, "invalid region."},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(22, Run(c.args, &out)) << c.out;
    EXPECT_EQ(c.out, out);
  }
  // Nothing was written: region 21 still holds no version of block 0.
  std::string out;
  EXPECT_EQ(0, Run({{"list-version", "21"}}, &out));
  EXPECT_EQ("list version region=21, slot=4, offset=0: version list=[]", out);
}

TEST_F(RegionDataCmdTest, MissingSlotAnswersSlotNotFound) {
  struct Case {
    RegionArgs args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{{"write", "21"}, {"slot", "9"}},
       std::string("write slot=9 region=21 version=1 offset=0 length=0: err=") + kSlotNotFound},
      {{{"list-version", "21"}, {"slot", "9"}},
       std::string("list version region=21, slot=9, offset=0: err=") + kSlotNotFound},
      {{{"read", "21"}, {"slot", "9"}, {"version", "3"}},
       std::string("read slot=9 region=21 version=3 offset=0 length=4096: chunk={id: 0, offset: 0, source: REGION}, "
                   "read version=3, current version=0, index version=0, lsn=0, err=") +
           kSlotNotFound},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(-13151, Run(c.args, &out)) << c.out;
    EXPECT_EQ(c.out, out);
  }
}

// A region named without --slot that no slot holds is not found: no slot
// was named, and none is missing.
TEST_F(RegionDataCmdTest, ARegionNoSlotHoldsAnswersRegionNotFound) {
  constexpr const char* kRegionNotFound = "{code: -13153, message: \"slot server region not found\"}";
  struct Case {
    RegionArgs args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{{"write", "77"}, {"data", "abc"}},
       std::string("write slot=0 region=77 version=1 offset=0 length=3: err=") + kRegionNotFound},
      {{{"read", "77"}}, std::string("read slot=0 region=77 version=0 offset=0 length=4096: err=") + kRegionNotFound},
      {{{"list-version", "77"}}, std::string("list version region=77, slot=0, offset=0: err=") + kRegionNotFound},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(-13153, Run(c.args, &out)) << c.out;
    EXPECT_EQ(c.out, out);
  }
}

TEST_F(RegionDataCmdTest, SilentSlotServiceTimesOut) {
  // The slot's worker is held busy: nothing it is asked answers in time.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(scheduler::GetScheduler()->Schedule(1, __FILE__, __LINE__, [released] { released.wait(); }));

  struct Case {
    RegionArgs args;
    std::string out;
  };
  const std::string timed_out = "{code: -110";
  const std::vector<Case> cases = {
      {{{"list-version", "99"}, {"slot", "4"}}, "list version region=99, slot=4, offset=0: timedout."},
      {{{"write", "99"}, {"slot", "4"}, {"data", "a"}}, "write slot=4 region=99 version=1 offset=0 length=1: err="},
      {{{"read", "99"}, {"slot", "4"}},
       "read slot=4 region=99 version=0 offset=0 length=4096: chunk={id: 0, offset: 0, source: REGION}, "
       "read version=0, current version=0, index version=0, lsn=0, err="},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(-110, Run(c.args, &out, std::chrono::milliseconds(50))) << c.out;
    EXPECT_EQ(c.out, out.substr(0, c.out.size()));
    if (!c.out.ends_with("timedout.")) {
      EXPECT_EQ(timed_out, out.substr(c.out.size(), timed_out.size())) << out;
    }
  }
  // The late answers go to rendezvous nobody reads any more.
  release.set_value();
  DrainWorkers();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
