/*
 * Drives the settings through their text interface, SetFlag and GetFlag, and compares the result
 * with the typed getters. The settings are process-wide and the checks run in sequence, so those
 * that expect a default come before the first successful change of that setting.
 */
#include "common/rpc/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zelbo::tolm::common::rpc {
namespace {

TEST(RpcSettingsTest, FlagsByName) {
  std::string v;
  for (const char* name :
       {"bthread_concurrency", "socket_max_unwritten_bytes", "health_check_interval", "bvar_dump_interval",
        "rpc_queue_pollers", "rpc_queue_pollers_follow_load", "rpc_queue_reply_spin_us"}) {
    EXPECT_TRUE(rpc::GetFlag(name, &v)) << name;
  }
  EXPECT_FALSE(rpc::GetFlag("no_such_flag", &v));
  EXPECT_FALSE(rpc::SetFlag("no_such_flag", "1"));
  ASSERT_TRUE(rpc::GetFlag("health_check_interval", &v));
  // "3x" catches a parser that stops at the first non-digit. The value read into v before the loop
  // must still be there after all five refusals.
  for (const char* bad : {"0", "-1", "x", "3x", ""}) EXPECT_FALSE(rpc::SetFlag("health_check_interval", bad)) << bad;
  std::string after;
  rpc::GetFlag("health_check_interval", &after);
  EXPECT_EQ(v, after);
  EXPECT_FALSE(rpc::SetFlag("rpc_queue_pollers", "0"));
  // A boolean takes its four texts only, and reads back as true or false.
  EXPECT_TRUE(rpc::FlagRpcQueuePollersFollowLoad());  // the default
  for (const char* bad : {"2", "yes", "TRUE", ""}) {
    EXPECT_FALSE(rpc::SetFlag("rpc_queue_pollers_follow_load", bad)) << bad;
    EXPECT_TRUE(rpc::FlagRpcQueuePollersFollowLoad()) << bad;
  }
  // Each text flips the value left by the one before, starting from true, so a SetFlag that did
  // nothing would show. The last one leaves the default in place again.
  const std::pair<const char*, const char*> texts[] = {
      {"0", "false"}, {"true", "true"}, {"false", "false"}, {"1", "true"}};
  for (const auto& [text, read] : texts) {
    ASSERT_TRUE(rpc::SetFlag("rpc_queue_pollers_follow_load", text)) << text;
    ASSERT_TRUE(rpc::GetFlag("rpc_queue_pollers_follow_load", &v));
    EXPECT_EQ(read, v) << text;
  }
  EXPECT_TRUE(rpc::SetFlag("bvar_dump_interval", "0"));
  EXPECT_EQ(0, rpc::FlagBvarDumpInterval());
  // The reply look: off by default, never negative, at most 10 ms.
  EXPECT_EQ(0, rpc::FlagRpcQueueReplySpinUs());
  EXPECT_FALSE(rpc::SetFlag("rpc_queue_reply_spin_us", "-1"));
  // Too large a value is accepted and cut to the limit, not refused: 1000000 reads back as 10000.
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_reply_spin_us", "1000000"));
  EXPECT_EQ(rpc::kMaxReplySpinUs, rpc::FlagRpcQueueReplySpinUs());
  ASSERT_TRUE(rpc::SetFlag("rpc_queue_reply_spin_us", "0"));
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc
