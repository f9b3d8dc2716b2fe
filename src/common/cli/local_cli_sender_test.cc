/*
 * Drives ExecuteCommand with nobody serving the target, so the results come from the sender
 * itself: usage errors, a queue that cannot be opened, and a reply that does not come.
 */
#include "common/cli/local_cli_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/cli/local_queue.h"
#include "common/cli/segment.h"
#include "common/cli/testing/local_cli_util.h"

namespace zelbo::tolm::common::cli {
namespace {

using namespace std::chrono_literals;
using test::Exec;
using test::UniqueName;

TEST(LocalCliSenderTest, LocalErrors) {
  LocalCliSender sender("errtest");
  std::string out = "untouched";
  const char* one[] = {"tool"};
  EXPECT_EQ(sender.ExecuteCommand(1, one, &out), 22);
  EXPECT_EQ(out, "usage:\n  tool [module] [set/log/perf/stat] [--arg0=value]");
  const char* two[] = {"tool", "node9"};
  EXPECT_EQ(sender.ExecuteCommand(2, two, &out), 22);
  EXPECT_EQ(out, "usage:\n  tool quarlink [set/log/perf/stat] [--arg0=value]");

  // The words are checked before the target: its queue does not exist, yet the bad format gives 22
  // rather than -1.
  const std::string missing = UniqueName("missing");
  EXPECT_EQ(Exec(sender, missing, {"slot", "--list", "7"}, &out), 22);
  EXPECT_EQ(out, "Invalid parameter format.");
  EXPECT_EQ(sender.LastSn(), 0);  // nothing was sent

  // Well-formed words get as far as opening the queue, so the code is now -1 and the text goes to
  // stderr instead of the output.
  out = "untouched";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Exec(sender, missing, {"slot"}, &out), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Send command to node '" + missing + "' error: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(out, "untouched");
}

TEST(LocalCliSenderTest, NoAnswerTimesOut) {
  const std::string ep = UniqueName("mute");
  auto mute = OpenOwnQueue(LocalCliName(ep));  // exists, but nobody serves it
  LocalCliSender sender("mutetest");
  sender.SetReplyWait(300ms);
  std::string out = "untouched";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exec(sender, ep, {"slot"}, &out), 110);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(out, "untouched");
  // With no reader the command's single piece is still queued, which shows that the timeout came
  // after a completed send.
  EXPECT_EQ(mute->get_num_msg(), 1u);
  mute.reset();
  RemoveQueue(LocalCliName(ep));
}

}  // namespace
}  // namespace zelbo::tolm::common::cli
