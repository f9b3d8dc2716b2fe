/*
 * Turns one admin text into an AdminCommand, or into a sentence saying why it was refused. The
 * size is checked first, then the words, then a move's slot and target. The caller's command is
 * written only after all checks pass, and any sender's text repeated in an answer goes through
 * Quote.
 */
#include "tools/quarhead_standin/admin_command.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "tools/quarhead_standin/standin_config.h"

namespace zelbo::tolm::tools::standin {

const char kAdminUsage[] =
    "commands: \"move SLOT IP:PORT\" (move the slot to that server), \"move SLOT auto\" (to the live server "
    "holding fewest slots), \"balance\" (move slots until the live servers' counts differ by one at most), "
    "\"view\" (the servers, their slots and states)";

namespace {

// At most kMaxQuotedBytes of a peer's text, control and high bytes as '?'.
std::string Quote(std::string_view text) {
  std::string out;
  for (char ch : text.substr(0, kMaxQuotedBytes)) out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  if (text.size() > kMaxQuotedBytes) out += "...";
  return "'" + out + "'";
}

}  // namespace

std::string ParseAdminCommand(std::string_view text, AdminCommand* command) {
  if (text.size() > kMaxAdminCommandBytes) {
    return "a command of " + std::to_string(text.size()) + " bytes is none (at most " +
           std::to_string(kMaxAdminCommandBytes) + "); " + kAdminUsage;
  }
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return std::string("no command; ") + kAdminUsage;
  AdminCommand c;
  if (words[0] == "view" && words.size() == 1) {
    c.kind = AdminCommand::kView;
  } else if (words[0] == "balance" && words.size() == 1) {
    c.kind = AdminCommand::kBalance;
  } else if (words[0] == "move" && words.size() == 3) {
    c.kind = AdminCommand::kMove;
    const std::string& slot = words[1];
    auto [end, ec] = std::from_chars(slot.data(), slot.data() + slot.size(), c.slot);
    // Each test catches a different input: two hundred digits overflow and set ec, "3x" stops
    // before the end, and "0" parses but is below 1.
    if (ec != std::errc() || end != slot.data() + slot.size() || c.slot < 1) {
      return "move: " + Quote(slot) + " is no slot (a number from 1)";
    }
    // "auto" leaves c.to unset, which means ip 0. An explicit address with ip 0 is refused, so it
    // cannot pass for "auto".
    if (words[2] != "auto" && (!ParseEndpoint(words[2], &c.to) || c.to.ip() == 0 || c.to.port() == 0)) {
      return "move: " + Quote(words[2]) + " is neither a server's ip:port nor auto";
    }
  } else {
    return Quote(text) + " is no command; " + kAdminUsage;
  }
  *command = c;
  return "";
}

}  // namespace zelbo::tolm::tools::standin
