// The commands of the stand-in master's admin service, as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/server_address.h"

namespace zelbo::tolm::tools::standin {

struct AdminCommand {
  enum Kind { kMove, kView, kBalance };
  Kind kind = kView;
  int32_t slot = 0;
  // The move's new owner; unset (ip 0): the live server holding fewest slots.
  common::ServerAddress to;
};

// The longest command text taken, and the most of a refused text an answer
// quotes: an answer never grows with what a peer sent.
constexpr size_t kMaxAdminCommandBytes = 256;
constexpr size_t kMaxQuotedBytes = 64;

// "move SLOT IP:PORT", "move SLOT auto", "view" or "balance", words
// separated by blanks. "" and *command, or why the text is no command.
std::string ParseAdminCommand(std::string_view text, AdminCommand* command);

extern const char kAdminUsage[];

}  // namespace zelbo::tolm::tools::standin
