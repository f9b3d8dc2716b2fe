// Helpers of the local console channel's tests.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli.pb.h"
#include "common/cli/local_cli_sender.h"

namespace zelbo::tolm::common::cli::test {

// The program name the senders of the tests give.
inline constexpr const char* kProgram = "quarlink";

// An endpoint name no other test (or test process) uses.
inline std::string UniqueName(const char* tag) {
  static int counter = 0;
  return fmt::format("t{}-{}-{}", ::getpid(), tag, ++counter);
}

// Sends `words` to `target` as the console tool would; the sender's result.
inline int Exec(LocalCliSender& sender, const std::string& target, const std::vector<std::string>& words,
                std::string* out) {
  std::vector<const char*> argv{kProgram, target.c_str()};
  for (const auto& w : words) argv.push_back(w.c_str());
  return sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), out);
}

// One piece of a segmented message, as the wire carries it.
inline std::string Piece(int64_t sn, int total, int index, const std::string& payload) {
  ::cli::Segment s;
  s.set_sn(sn);
  s.set_total(total);
  s.set_index(index);
  s.set_payload(payload);
  return s.SerializeAsString();
}

}  // namespace zelbo::tolm::common::cli::test
