/*
 * Runs ParseAdminCommand over a table of accepted and refused texts, then checks that refusals of
 * long texts stay short.
 */
#include "tools/quarhead_standin/admin_command.h"

#include <gtest/gtest.h>

namespace zelbo::tolm::tools::standin {
namespace {

TEST(AdminCommand, Parse) {
  struct Case {
    const char* text;
    const char* error;  // "": parses
    AdminCommand::Kind kind;
    int32_t slot;
    const char* to;  // "": auto
  };
  const Case cases[] = {
      {"view", "", AdminCommand::kView, 0, ""},
      {"  balance ", "", AdminCommand::kBalance, 0, ""},
      {"move 3 127.0.0.2:9050", "", AdminCommand::kMove, 3, "127.0.0.2:9050"},
      {"move 3 auto", "", AdminCommand::kMove, 3, ""},
      {"", "no command", AdminCommand::kView, 0, ""},
      {"move 0 auto", "is no slot", AdminCommand::kView, 0, ""},
      {"move 3x auto", "is no slot", AdminCommand::kView, 0, ""},
      {"move -1 auto", "is no slot", AdminCommand::kView, 0, ""},
      {"move 3 127.0.0.2", "neither a server's ip:port nor auto", AdminCommand::kView, 0, ""},
      {"move 3 127.0.0.2:0", "neither a server's ip:port nor auto", AdminCommand::kView, 0, ""},
      {"move 3", "is no command", AdminCommand::kView, 0, ""},
      {"view all", "is no command", AdminCommand::kView, 0, ""},
      {"rm -rf /", "is no command", AdminCommand::kView, 0, ""},
  };
  for (const Case& c : cases) {
    AdminCommand got;
    const std::string error = ParseAdminCommand(c.text, &got);
    // The error column is only a fragment to be found in the answer. For refused rows the
    // remaining columns are not compared.
    if (*c.error != '\0') {
      EXPECT_NE(std::string::npos, error.find(c.error)) << c.text << ": " << error;
      continue;
    }
    ASSERT_EQ("", error) << c.text;
    EXPECT_EQ(c.kind, got.kind) << c.text;
    EXPECT_EQ(c.slot, got.slot) << c.text;
    // An unset target has ip 0 and is compared as an empty string, the table's mark for "auto".
    EXPECT_EQ(std::string(c.to), got.to.ip() == 0 ? std::string() : got.to.as_str()) << c.text;
  }
}

// A refusal quotes a bounded piece of what was sent: a peer's 64 MiB text
// gets an answer of a few hundred bytes, never its own text back.
TEST(AdminCommand, RefusalsQuoteABoundedPiece) {
  const std::string usage = kAdminUsage;
  // Each text reaches another refusal: 64 MiB fails the size check, the 207-byte move fails on its
  // address, the 210-byte one on its slot, and 256 bytes is exactly the limit, so it is refused as
  // an unknown command.
  for (const std::string& text : {std::string(64 << 20, 'x'), "move 1 " + std::string(200, 'y'),
                                  "move " + std::string(200, '7') + " auto", std::string(kMaxAdminCommandBytes, 'z')}) {
    AdminCommand got;
    const std::string error = ParseAdminCommand(text, &got);
    ASSERT_FALSE(error.empty()) << text.size();
    // The allowance beyond the usage is 128 bytes. A quote takes at most 69 (64 bytes, three dots,
    // two quote marks), leaving 59 for the fixed wording.
    EXPECT_LE(error.size(), usage.size() + 2 * kMaxQuotedBytes) << error;
  }
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin
