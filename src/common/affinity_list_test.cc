#include "common/affinity_list.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelbo::tolm::common::affinity_list {
namespace {

std::vector<int> Seq(int from, int to, int step = 1) {
  std::vector<int> v;
  for (int i = from; i <= to; i += step) {
    v.push_back(i);
  }
  return v;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  return cpus;
}

TEST(AffinityListParseTest, Forms) {
  struct Case {
    const char* text;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"[30:41:1]", Seq(30, 41)},
      {"[0:8:2]", {0, 2, 4, 6, 8}},
      {"[:3]", {0, 1, 2, 3}},
      {"[5:3]", {}},
      {"[4:]", Seq(4, get_nprocs())},  // one past the highest CPU, as configured texts expect
      {"  [ 1 , 3 ,5]  ", {1, 3, 5}},
      {"[2 : 4]", {2, 3, 4}},
      {"7", {7}},
      {"[7]", {7}},
      {"0-3,8", {}},
      {"1,2", {}},
      {"-1", {}},
      {"[ 7 ]", {}},
      {"", {}},
      {"   ", {}},
      {"[1:2:3:4]", {}},
      {"[-1,2]", {-1, 2}},
      {"[2x,3]", {2, 3}},  // numbers read like stoi: trailing text ignored
      {"[0:9:4]", {0, 4, 8}},
      // The last possible CPU id.
      {"[8190:8191]", {8190, 8191}},
      {"[0:8191:8191]", {0, 8191}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCPURangeString(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(AffinityListParseTest, BadNumbersAndStepsThrow) {
  for (const char* text : {"[1,,2]", "[1,x]", "[]", "[99999999999]", "[1:x]"}) {
    try {
      ParseCPURangeString(text);
      ADD_FAILURE() << text << " parsed";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "stoi") << text;
    }
  }
  for (const char* text : {"[0:8:0]", "[8:0:-1]", "[0:8:-2]"}) {
    EXPECT_THROW(ParseCPURangeString(text), std::invalid_argument) << text;
  }
  // Ranges past the possible CPU ids are refused instead of building a list of
  // up to 2^31 entries.
  for (const char* text : {"[0:2147483647]", "[2147483646:2147483647]", "[0:2147483647:2147483647]", "[0:8192]",
                           "[-2147483648:0]", "[-8192:0]"}) {
    EXPECT_THROW(ParseCPURangeString(text), std::out_of_range) << text;
  }
}

TEST(AffinityListParseTest, ArrayFormReplacesAndRangeFormAppends) {
  std::vector<int> list{9, 9};
  ParseNumberArrayString("[1,2]", &list);
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  EXPECT_THROW(ParseNumberArrayString("[3,x]", &list), std::invalid_argument);
  EXPECT_EQ(list, (std::vector<int>{1, 2}));  // unchanged on failure
  ParseNumberRangeString("[5:6]", &list);
  EXPECT_EQ(list, (std::vector<int>{1, 2, 5, 6}));
}

class AffinityListTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCPUs(); }
  void TearDown() override { ResetCPUs(); }

  // Runs SetSelfAffinity on a fresh thread; returns (result, CPUs the thread
  // may then run on).
  static std::pair<int, std::vector<int>> ClaimOnNewThread(bool twice = false) {
    std::pair<int, std::vector<int>> out;
    std::thread([&] {
      out.first = SetSelfAffinity(false);
      if (twice) {
        int again = SetSelfAffinity(false);
        EXPECT_EQ(again, out.first);
      }
      out.second = AllowedCpus();
    }).join();
    return out;
  }
};

TEST_F(AffinityListTest, BadTextsChangeNothing) {
  for (const char* text : {"[1,,2]", "[1,x]", "[]", "[99999999999]", "[0:8:0]", "0-3,8", "[0:2147483647]"}) {
    InitCPUs(std::string(text));
    EXPECT_EQ(SelectOneCPU(), -1) << text;
  }
  InitCPUs(std::string("[3,4]"));
  InitCPUs(std::string("[1,x]"));  // logged; the list stays 3, 4 and is not rewound
  EXPECT_EQ(SelectOneCPU(), 3);
  InitCPUs(std::string("[1,x]"));
  EXPECT_EQ(SelectOneCPU(), 4);
}

TEST_F(AffinityListTest, FirstListStaysLaterListsOnlyRewind) {
  InitCPUs(std::vector<int>{0, 1});
  EXPECT_EQ(SelectOneCPU(), 0);
  EXPECT_EQ(SelectOneCPU(), 1);
  EXPECT_EQ(SelectOneCPU(), -1);  // never wraps
  InitCPUs(std::vector<int>{5, 6});
  EXPECT_EQ(SelectOneCPU(), 0);
  InitCPUs(std::vector<int>{});  // an empty list does not even rewind
  EXPECT_EQ(SelectOneCPU(), 1);
  ResetCPUs();
  InitCPUs(std::vector<int>{5, 6});
  EXPECT_EQ(SelectOneCPU(), 5);
}

TEST_F(AffinityListTest, ThreadsClaimReservedCpusInOrderAndKeepThem) {
  std::vector<int> allowed = AllowedCpus();
  if (allowed.size() < 2) {
    GTEST_SKIP() << "needs two allowed CPUs";
  }
  int a = allowed.front(), b = allowed.back();
  InitCPUs(std::vector<int>{a, b});
  auto first = ClaimOnNewThread(/*twice=*/true);  // the second call keeps a
  auto second = ClaimOnNewThread();
  auto third = ClaimOnNewThread();
  EXPECT_EQ(first.first, a);
  EXPECT_EQ(first.second, std::vector<int>{a});
  EXPECT_EQ(second.first, b);
  EXPECT_EQ(second.second, std::vector<int>{b});
  EXPECT_EQ(third.first, -1);
  EXPECT_EQ(third.second, allowed);  // stays unbound
}

TEST_F(AffinityListTest, NegativeAndMissingCpusLeaveTheThreadUnbound) {
  std::vector<int> allowed = AllowedCpus();
  const int missing = static_cast<int>(std::thread::hardware_concurrency());
  InitCPUs(std::vector<int>{-1, missing, allowed.front()});
  auto neg = ClaimOnNewThread();
  EXPECT_EQ(neg.first, -1);
  EXPECT_EQ(neg.second, allowed);
  auto gone = ClaimOnNewThread();  // logs "select cpu=... not in system"
  EXPECT_EQ(gone.first, -1);
  EXPECT_EQ(gone.second, allowed);
  auto ok = ClaimOnNewThread();  // the failed entries stayed used
  EXPECT_EQ(ok.first, allowed.front());
  // A forced claim draws again even for a thread that holds a CPU.
  ResetCPUs();
  InitCPUs(std::vector<int>{allowed.front(), allowed.back()});
  std::thread([&] {
    EXPECT_EQ(SetSelfAffinity(false), allowed.front());
    EXPECT_EQ(SetSelfAffinity(true), allowed.back());
    EXPECT_EQ(GetSelfAffinity(), allowed.back());
  }).join();
}

// SetProcessAffinity changes the calling thread for good: check it in a
// child process. The child exits 0 when its CPUs are as expected.
void ExpectProcessAffinity(const std::vector<int>& listed) {
  std::vector<int> allowed = AllowedCpus();
  auto minus = [](std::vector<int> from, const std::vector<int>& drop) {
    std::vector<int> out;
    for (int c : from) {
      bool dropped = false;
      for (int d : drop) dropped |= c == d;
      if (!dropped) out.push_back(c);
    }
    return out;
  };
  std::vector<int> want = minus(minus(allowed, listed), {0, 1});
  if (want.empty()) want = minus(allowed, listed);
  if (want.empty()) want = allowed;
  EXPECT_EXIT(
      {
        ResetCPUs();
        InitCPUs(listed);
        SetProcessAffinity();
        std::vector<int> got;
        std::thread([&] { got = AllowedCpus(); }).join();  // inherited by new threads
        // The CPUs taken away stay the pinned threads' and the system's: the
        // count workers are sized by is the one before.
        const bool count = AllowedCpuCount() == allowed.size();
        _exit(got == want && AllowedCpus() == want && count ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AffinityListProcessDeathTest, MovesTheProcessOffReservedCpusAndCpus0And1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<int> allowed = AllowedCpus();
  ExpectProcessAffinity({});  // only CPUs 0 and 1 go
  if (allowed.size() >= 3) {
    ExpectProcessAffinity({allowed.back()});
  }
  // Reserving everything but 0 and 1 leaves the process on 0 and 1.
  std::vector<int> rest;
  for (int c : allowed) {
    if (c > 1) rest.push_back(c);
  }
  ExpectProcessAffinity(rest);
  ExpectProcessAffinity(allowed);       // nothing would be left: unchanged
  ExpectProcessAffinity({-1, 100000});  // numbers that fit no set are ignored
}

}  // namespace
}  // namespace zelbo::tolm::common::affinity_list
