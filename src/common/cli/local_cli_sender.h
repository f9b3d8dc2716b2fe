// The client end of the local console channel: sends one console command
// line to an endpoint's queue on this host and waits for its result on a
// reply queue of its own, "tolmlocalcli-<name>(<pid>)".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelbo::tolm::common::cli {

class LocalCliSender {
 public:
  // Removes a leftover reply queue of this name and process.
  explicit LocalCliSender(const std::string& name);
  LocalCliSender(const LocalCliSender&) = delete;
  LocalCliSender& operator=(const LocalCliSender&) = delete;
  // Removes the reply queue.
  ~LocalCliSender();

  // argv: program name, target endpoint name, then the command words.
  // Returns 22 with a usage text (too few arguments, words that do not
  // parse, or the target's own usage answer), 7 (E2BIG) with a text when the
  // command is larger than a receiver takes (kMaxMessageBytes; nothing is
  // sent), -1 when the target's queue cannot be opened or written (a line
  // goes to stderr), 110 when no reply message arrives within the reply
  // wait, otherwise the target's code with its text in `*output` (125 when
  // the cancel check ended the wait; 7 when the answer was larger than a
  // receiver takes). Blocks for the whole exchange; one command at a time
  // per sender. Failures of the own reply queue throw
  // boost::interprocess::interprocess_exception.
  int ExecuteCommand(int argc, const char* const argv[], std::string* output);

  // Longest quiet period while waiting for the reply (default 20 s, counted
  // from the current whole second).
  void SetReplyWait(std::chrono::milliseconds wait);
  // How long each piece of the command may wait for room in the target's
  // full queue before the send fails (default 20 s).
  void SetSendWait(std::chrono::milliseconds wait);
  // Checked at least every 100 ms while waiting for the reply: once it
  // answers true the wait ends and ExecuteCommand returns 125 (canceled).
  void SetCancel(std::function<bool()> canceled);

  // "<name>(<pid>)", the endpoint that replies are addressed to.
  const std::string& CliName() const;
  // Sequence number of the last command sent (0 before the first).
  int64_t LastSn() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelbo::tolm::common::cli
