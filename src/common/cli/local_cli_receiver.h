// The server's end of the local console channel.
//
// Owns the queue "tolmlocalcli-<endpoint>", runs the thread "cli-receiver"
// that reassembles cli::Command messages from it, runs the handler registered
// under the command text and sends the handler's code and output back as a
// cli::Result to the queue named by the command's cli_name. Commands run one
// at a time on that thread. An answer larger than a sender takes
// (kMaxMessageBytes) goes as code 7 (E2BIG) with a text saying so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "cli.pb.h"
#include "common/error.h"

namespace zelbo::tolm::common::cli {

class QueueOwnerLock;

class LocalCliReceiver {
 public:
  // Takes `Command` by value (moved in) and fills `*output`; returns 0, 22
  // for bad usage, or its own code.
  using Handler = std::function<int(::cli::Command&& cmd, std::string* output)>;

  // Takes ownership of the endpoint's queue name and removes a leftover queue
  // of an earlier process. When a live process owns that queue, nothing is
  // touched and Start reports the failure.
  explicit LocalCliReceiver(const std::string& endpoint);
  LocalCliReceiver(const LocalCliReceiver&) = delete;
  LocalCliReceiver& operator=(const LocalCliReceiver&) = delete;
  // Stop, Join, then removes the queue when this receiver owns it.
  ~LocalCliReceiver();

  // Registers `handler` under the exact command text, replacing an earlier
  // one. Call before Start, from the owning thread.
  void SetHandler(const std::string& cmd, Handler handler);

  // Starts the receiver thread and returns once its queue is open. Fails,
  // with no thread left running, when the queue belongs to another live
  // process or cannot be opened. A second call while running does nothing.
  common::Error Start();
  // Asks the thread to end; it sees the request within one 100 ms wait, or
  // when the command being handled finishes.
  void Stop();
  void Join();

  // How long a reply piece may wait for room in a full reply queue before
  // the rest of that reply is dropped (default 3 s).
  void SetReplySendWait(std::chrono::milliseconds wait) { reply_send_wait_ = wait; }

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& QueueName() const { return queue_name_; }

 private:
  void Run();
  void HandleCommand(int64_t sn, ::cli::Command&& cmd);
  void Response(int64_t sn, int code, const std::string& output, const std::string& cli_name);

  std::string endpoint_;
  std::string queue_name_;
  std::unordered_map<std::string, Handler> handlers_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unique_ptr<QueueOwnerLock> owner_;
  common::Error owner_error_;
  common::Error run_error_;  // written by the thread before it clears ready_
  std::chrono::milliseconds reply_send_wait_{3000};
};

}  // namespace zelbo::tolm::common::cli
