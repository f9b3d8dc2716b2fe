/*
 * Checks the retry rules by plain calls, with no clock and no database: waited times, errors and
 * environment texts are passed in as values. Tables of cases cover the pauses of LockWait::Next,
 * the errors IsHeldLock accepts and the texts ReadSlotLockWait parses.
 */
#include "kv/quarnode/slot/lock_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace zelbo::tolm::kv::qn {
namespace {

using std::chrono::milliseconds;

TEST(LockWaitTest, PausesDoubleUpToTheMostAndTheLastEndsAtTheLimit) {
  const LockWait wait{milliseconds(12000), milliseconds(1000), milliseconds(5000)};
  struct Case {
    int refused;
    int64_t waited_ms;
    std::optional<int64_t> pause_ms;
  };
  // After 7000 ms the fourth pause is the full 5000, while after 8000 only 12000 - 8000 = 4000 is
  // left. At 11999 one millisecond remains, and at 12000 there is no further attempt.
  const Case cases[] = {
      {1, 0, 1000},         {2, 1000, 2000},          {3, 3000, 4000},
      {4, 7000, 5000},      {5, 8000, 4000},  // trimmed: the limit comes first
      {9, 11999, 1},        {6, 12000, std::nullopt}, {7, 20000, std::nullopt},
      {0, 0, std::nullopt},  // nothing refused yet: no pause to take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("refused=" + std::to_string(c.refused) + " waited=" + std::to_string(c.waited_ms));
    const std::optional<milliseconds> got = wait.Next(c.refused, milliseconds(c.waited_ms));
    // Presence is compared first, so that the values below are read only when both exist.
    ASSERT_EQ(c.pause_ms.has_value(), got.has_value());
    if (got) {
      EXPECT_EQ(*c.pause_ms, got->count());
    }
  }
  // No limit: never a second attempt.
  EXPECT_FALSE(LockWait{}.Next(1, milliseconds(0)));
}

TEST(LockWaitTest, OnlyALockHeldElsewhereIsWaitedFor) {
  struct Case {
    common::Error err;
    bool held;
  };
  // The text counts only together with code 5, and code 5 only with the text; the fs codes need no
  // text.
  const Case cases[] = {
      {common::Error::WithMessage(
           5, "IO error: index-3/LOCK: open lock failed: already locked by others, {code: -12505}."),
       true},
      {common::Error(-12505), true},  // the fs code itself
      {common::Error(-12410), true},  // "file is locked"
      {common::Error::WithMessage(5, "IO error: index-3/MANIFEST-000004: read failed"), false},
      {common::Error::WithMessage(4, "Invalid argument: already locked by others"), false},  // not an I/O error
      {common::Error(-13110), false},
      {common::Error(0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.held, IsHeldLock(c.err)) << c.err;
}

TEST(LockWaitTest, TheWaitFromTheEnvironment) {
  // 3600000 is the last value accepted; one more, a negative one or trailing letters give the
  // default, as does an empty text.
  const std::map<std::string, int64_t> cases = {
      {"", kDefaultSlotLockWait.count()},
      {"0", 0},
      {"90000", 90000},
      {"3600000", 3600000},
      {"3600001", kDefaultSlotLockWait.count()},
      {"-1", kDefaultSlotLockWait.count()},
      {"12s", kDefaultSlotLockWait.count()},
  };
  for (const auto& [text, want] : cases) {
    const milliseconds got = ReadSlotLockWait([&text = text](const char* name) -> const char* {
      return std::string(name) == "QUARNODE_SLOT_LOCK_WAIT_MS" ? text.c_str() : nullptr;
    });
    EXPECT_EQ(want, got.count()) << "'" << text << "'";
  }
  EXPECT_EQ(kDefaultSlotLockWait, ReadSlotLockWait([](const char*) -> const char* { return nullptr; }));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
