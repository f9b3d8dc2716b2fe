#include "network/messages/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>

namespace zelbo::tolm::network {
namespace {

TEST(MessageHeaderTest, SettersWriteTheirOneByteAndNothingElse) {
  Message m;
  uint8_t before[sizeof(Message)];
  std::memcpy(before, &m, sizeof(m));
  m.SetLocalSubQueue(255);
  m.SetPriority(7);
  uint8_t after[sizeof(Message)];
  std::memcpy(after, &m, sizeof(m));
  for (size_t i = 0; i < sizeof(Message); ++i) {
    if (i == 16) {
      EXPECT_EQ(after[i], 255) << "sub-queue byte";
    } else if (i == 14) {
      EXPECT_EQ(after[i], 7) << "priority byte";
    } else {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(before[0], 0x9E);
  EXPECT_EQ(before[1], 0xB5);
  m.SetLocalSubQueue(0);
  EXPECT_EQ(m.subqueue, 0);
}

TEST(MessageHeaderDeathTest, ValuesThatAreNoByteEndTheProcessWithSigkill) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Message m;
  // The failure line goes to standard output.
  auto die = [&m](bool priority, int value) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (priority) {
      m.SetPriority(value);
    } else {
      m.SetLocalSubQueue(value);
    }
  };
  EXPECT_EXIT(die(false, 256), ::testing::KilledBySignal(SIGKILL), "tolm fatal `sub >= 0 && sub <= UINT8_MAX'");
  EXPECT_EXIT(die(false, -1), ::testing::KilledBySignal(SIGKILL), "tolm fatal `sub >= 0 && sub <= UINT8_MAX'");
  EXPECT_EXIT(die(true, 256), ::testing::KilledBySignal(SIGKILL), "tolm fatal `pri >= 0 && pri <= UINT8_MAX'");
}

}  // namespace
}  // namespace zelbo::tolm::network
